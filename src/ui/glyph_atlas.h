// The font atlas holds only the characters the window draws. Every text is
// noted before it is drawn; when a character appears that the atlas lacks,
// the atlas is rebuilt with it before the frame is shown. Loading all CJK
// glyphs at start would cost seconds and tens of megabytes.
#pragma once

#include <imgui/imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace ui {

class GlyphAtlas {
 public:
  // Picks the fonts: DejaVu Sans for Latin text, and for Chinese the font
  // named by ROZ_FONT when it is a readable font file with Chinese glyphs
  // other than our own extracted copy, else the embedded Droid Sans Fallback.
  // A window made again starts from the characters its last atlas held
  // (noted()), so its first frame needs no second build.
  explicit GlyphAtlas(std::vector<bool> noted = {});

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
  // One bit per BMP code point: every character noted so far.
  const std::vector<bool>& noted() const { return seen_; }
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
  std::vector<bool> seen_;  // one bit per BMP code point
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
