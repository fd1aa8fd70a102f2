// The font atlas holds only the characters the window draws. Every text is
// noted before it is drawn; when a character appears that the atlas lacks,
// the atlas is rebuilt with it before the frame is shown. Loading all CJK
// glyphs at start would cost seconds and tens of megabytes.
#pragma once

#include <imgui/imgui.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ui {

// A set of BMP code points, one bit each in 64-bit words: the atlas's ranges
// are found a word at a time. (A std::vector<bool> walked bit by bit over
// all 65536 cost milliseconds of every start in the size-optimised build.)
class CodePoints {
 public:
  static constexpr uint32_t kEnd = 0x10000;
  bool has(uint32_t c) const { return (words_[c / 64] >> (c % 64)) & 1; }
  void add(uint32_t c) { words_[c / 64] |= uint64_t{1} << (c % 64); }
  // The first code point from `c` on that is in the set (`in`) or not in it;
  // kEnd when there is none.
  uint32_t next(uint32_t c, bool in) const;

 private:
  std::array<uint64_t, kEnd / 64> words_{};
};

class GlyphAtlas {
 public:
  // Picks the fonts: DejaVu Sans for Latin text, and for Chinese the font
  // named by ROZ_FONT when it is a readable font file with Chinese glyphs
  // other than our own extracted copy, else the embedded Droid Sans Fallback.
  // A window made again starts from the characters its last atlas held
  // (noted()), so its first frame needs no second build.
  explicit GlyphAtlas(const CodePoints& noted = {});

  // Pixels per layout unit of the glyphs: the fonts are made at their size
  // in units times this, so text on a scaled display is drawn from glyphs
  // of its real size, never stretched. A change marks the atlas stale; the
  // characters it holds stay the same.
  void setScale(float scale);
  float scale() const { return scale_; }

  // Records the characters of a UTF-8 text.
  void note(std::string_view utf8);
  // A character was noted that the atlas was not built with.
  bool stale() const { return stale_; }
  // Every character noted so far.
  const CodePoints& noted() const { return seen_; }
  // Atlas builds so far (the first one included).
  int builds() const { return builds_; }
  // Clears the atlas and builds it with every character noted so far (and
  // printable ASCII); the renderer must upload the texture again afterwards.
  bool build(ImFontAtlas* atlas);
  // The fonts are read only while the atlas is built, and reading a few
  // hundred glyphs touches megabytes of a 4 MB font: after a build, the
  // embedded fonts' pages can go back to the system until the next one.
  void releaseFontPages();

  ImFont* body() const { return body_; }
  ImFont* title() const { return title_; }
  // Where the Chinese glyphs come from ("embedded" or a path).
  const std::string& cjkSource() const { return cjkSource_; }

 private:
  CodePoints seen_;
  bool stale_ = true;
  int builds_ = 0;
  float scale_ = 1.0f;
  std::string cjkFile_;  // content of the ROZ_FONT file when used
  std::string_view latin_;
  std::string_view cjk_;
  std::string cjkSource_;
  ImVector<ImWchar> ranges_;  // must outlive the build
  ImFont* body_ = nullptr;
  ImFont* title_ = nullptr;
};

}  // namespace ui
