#include "ui/glyph_atlas.h"

#include <bit>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#endif
#include <stb/stb_truetype.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include "common/utf8.h"
#include "platform/platform.h"
#include "ui/fonts_embed.h"
#include "ui/theme.h"

namespace ui {
namespace {

// A font that stb_truetype can open and that draws Chinese.
bool usableCJKFont(std::string_view data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int offset = stbtt_GetFontOffsetForIndex(bytes, 0);
  if (offset < 0) return false;
  stbtt_fontinfo info;
  if (!stbtt_InitFont(&info, bytes, offset)) return false;
  return stbtt_FindGlyphIndex(&info, 0x8BA4) != 0;  // 认
}

// ImGui copies font data that it is told is not its own, at every add: the
// 4 MB Chinese font at two sizes would be two fresh copies at start and again
// at every rebuild, costing tens of milliseconds of page faults and megabytes
// held for nothing. So it is handed the bytes as its own, which it keeps by
// pointer, and the kept entry is then marked as not its own, so it never
// frees them. The bytes (embedded, or held by GlyphAtlas) outlive the atlas.
ImFont* addFont(ImFontAtlas* atlas, std::string_view data, float size, ImFontConfig cfg, const ImWchar* ranges) {
  cfg.FontDataOwnedByAtlas = true;
  ImFont* f =
      atlas->AddFontFromMemoryTTF(const_cast<char*>(data.data()), static_cast<int>(data.size()), size, &cfg, ranges);
  atlas->ConfigData.back().FontDataOwnedByAtlas = false;
  return f;
}

ImFont* addMerged(ImFontAtlas* atlas, std::string_view latin, std::string_view cjk, float size, const ImWchar* ranges) {
  ImFontConfig cfg;
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  ImFont* f = addFont(atlas, latin, size, cfg, ranges);
  cfg.MergeMode = true;
  addFont(atlas, cjk, size, cfg, ranges);
  return f;
}

}  // namespace

uint32_t CodePoints::next(uint32_t c, bool in) const {
  while (c < kEnd) {
    // The word holding c, with the bits below c taken as not wanted.
    uint64_t word = in ? words_[c / 64] : ~words_[c / 64];
    word &= ~uint64_t{0} << (c % 64);
    if (word != 0) return c / 64 * 64 + static_cast<uint32_t>(std::countr_zero(word));
    c = (c / 64 + 1) * 64;
  }
  return kEnd;
}

GlyphAtlas::GlyphAtlas(const CodePoints& noted) : seen_(noted) {
  latin_ = fonts::DejaVuSans();
  cjk_ = fonts::DroidSansFallback();
  cjkSource_ = "embedded";
  // The entry sets ROZ_FONT to a system font or to the extracted copy of the
  // embedded one; the copy is the same bytes we already hold.
  const std::string path = platform::Getenv("ROZ_FONT");
  // The copy is known by its size, before reading: reading 4 MB only to
  // drop them cost a tenth of the start-up time.
  const auto size = path.empty() ? std::nullopt : platform::FileSize(path);
  if (size && *size != cjk_.size()) {
    auto data = platform::ReadFile(path);
    if (data.ok() && usableCJKFont(*data)) {
      cjkFile_ = std::move(*data);
      cjk_ = cjkFile_;
      cjkSource_ = path;
    }
  }
  for (uint32_t c = 0x20; c < 0x7F; ++c) seen_.add(c);
  seen_.add(0xFFFD);  // drawn for characters no font has
}

void GlyphAtlas::setScale(float scale) {
  if (scale <= 0 || scale == scale_) return;
  scale_ = scale;
  stale_ = true;
}

void GlyphAtlas::note(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    const uint32_t cp = common::utf8::Next(utf8, i);
    if (cp < 0x20 || cp >= 0x10000) continue;  // controls; beyond what ImWchar holds
    if (!seen_.has(cp)) {
      seen_.add(cp);
      stale_ = true;
    }
  }
}

bool GlyphAtlas::build(ImFontAtlas* atlas) {
  ranges_.clear();
  for (uint32_t c = seen_.next(1, true); c < CodePoints::kEnd; c = seen_.next(c, true)) {
    const uint32_t end = seen_.next(c, false);  // one past the run
    ranges_.push_back(static_cast<ImWchar>(c));
    ranges_.push_back(static_cast<ImWchar>(end - 1));
    c = end;
  }
  ranges_.push_back(0);

  atlas->Clear();
  body_ = addMerged(atlas, latin_, cjk_, theme::kTextSize * scale_, ranges_.Data);
  title_ = addMerged(atlas, latin_, cjk_, theme::kTitleSize * scale_, ranges_.Data);
  stale_ = false;
  ++builds_;
  return atlas->Build();
}

void GlyphAtlas::releaseFontPages() {
  platform::ReleaseBuiltInPages(latin_);
  if (cjkFile_.empty()) platform::ReleaseBuiltInPages(cjk_);
}

}  // namespace ui
