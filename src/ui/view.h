// The thin ImGui view: draws App's state and turns clicks into App calls.
// Nothing here decides anything about logins or settings.
#pragma once

#include <imgui/imgui.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ui/app.h"
#include "ui/glyph_atlas.h"

namespace ui {

struct WidgetRect {
  float x = 0, y = 0, w = 0, h = 0;
  bool operator==(const WidgetRect&) const = default;
};

class View {
 public:
  View(App& app, GlyphAtlas& glyphs);

  // Builds the widgets of one frame (between ImGui::NewFrame and Render).
  void draw();
  // Notes every text the form and its open dialogs show now, so the atlas
  // built before the first frame already holds them: a first frame that
  // met new characters would be drawn twice.
  void noteForm();

  // Texture of the title bar's logo, set by whoever uploads it (the window).
  ImTextureID logoTexture = nullptr;
  // Window coordinates per layout unit (the display's scale), set by the
  // window; the style and the fonts are scaled alike.
  float scale = 1.0f;

  // Rectangles of the named widgets in the last frame, in window pixels
  // ("server", "account", "password", "savePwd", "radio.Portal", "login",
  // "logout", "clear", "status.dot", "dialog.confirm", "dialog.dismiss",
  // "dialog.row0", ...). The window test clicks by them.
  const std::map<std::string, WidgetRect>& rects() const { return rects_; }
  // Every text handed to ImGui in the last frame.
  const std::vector<std::string>& drawnTexts() const { return drawn_; }

 private:
  void titleBar();
  // A labelled field; true when Enter was pressed in it this frame.
  bool formRow(const char* label, const char* id, Entry& e, float labelWidth);
  void buttonRow();
  bool button(const Button& b, const char* id);
  void statusRow();
  void dialogs();
  void boldText(ImFont* font, const std::string& text, ImU32 colour);
  float u(float units) const { return units * scale; }  // units to window coordinates
  const char* t(const std::string& s);                  // notes and returns s.c_str()
  void record(const std::string& name);

  App& app_;
  GlyphAtlas& glyphs_;
  std::map<std::string, WidgetRect> rects_;
  std::vector<std::string> drawn_;
};

// One frame: runs the backends' NewFrame, ImGui::NewFrame and the view; when
// the view met characters the atlas lacks, the frame is thrown away, the
// atlas rebuilt (fontsRebuilt re-uploads the texture) and the frame drawn
// again, so no text is ever shown without its glyphs. Ends with
// ImGui::Render().
void RunFrame(View& view, GlyphAtlas& glyphs, const std::function<void()>& backendNewFrame,
              const std::function<void()>& fontsRebuilt);

}  // namespace ui
