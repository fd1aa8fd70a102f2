/*
 * Builds each frame of the main window from App's state and hands clicks and typed text back to
 * it. RunFrame starts a frame and calls View::draw, which lays out the form from top to bottom and
 * then the newest dialog. Text has to pass through t() or the atlas's note(), since that is how
 * RunFrame learns that glyphs are lacking and the frame must be drawn again. Button actions and
 * dialog answers run only after the widgets they belong to are finished, because they may change
 * the state being drawn.
 */
#include "ui/view.h"

#include <imgui/imgui_stdlib.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "ui/theme.h"

namespace ui {
namespace {

const char* kPortalLabel = "服务器";
const char* kAccountLabel = "用户名";
const char* kPasswordLabel = "密  码";
const char* kAccountHeading = "账号信息";
const char* kStatusHeading = "状态";
const char* kMethodLabel = "上网方式:";

// The theme's "confirm" icon: a check mark in a square of side s.
void drawConfirmIcon(ImDrawList* dl, ImVec2 p, float s, ImU32 col) {
  // The points are fractions of s: at s = 15 the stroke runs from (1.8, 7.8) through (6, 12) to
  // (13.5, 3.3), 2.4 wide.
  const ImVec2 pts[3] = {ImVec2(p.x + s * 0.12f, p.y + s * 0.52f), ImVec2(p.x + s * 0.40f, p.y + s * 0.80f),
                         ImVec2(p.x + s * 0.90f, p.y + s * 0.22f)};
  dl->AddPolyline(pts, 3, col, 0, s * 0.16f);
}

// The theme's "cancel" icon: a cross in a square of side s.
void drawCancelIcon(ImDrawList* dl, ImVec2 p, float s, ImU32 col) {
  const float a = s * 0.2f, b = s * 0.8f, w = s * 0.15f;
  dl->AddLine(ImVec2(p.x + a, p.y + a), ImVec2(p.x + b, p.y + b), col, w);
  dl->AddLine(ImVec2(p.x + b, p.y + a), ImVec2(p.x + a, p.y + b), col, w);
}

}  // namespace

// Both are kept as references and must outlive the view.
View::View(App& app, GlyphAtlas& glyphs) : app_(app), glyphs_(glyphs) {}

// The pointer belongs to s, not to the copy kept in drawn_. With a literal the string is a
// temporary that dies at the end of the full expression, so pass the result straight to ImGui and
// store it only when s itself lives on.
const char* View::t(const std::string& s) {
  glyphs_.note(s);
  drawn_.push_back(s);
  return s.c_str();
}

void View::record(const std::string& name) {
  // ImGui reports the rectangle of the last item submitted, so this must directly follow the
  // widget it names. Corners (10, 20) and (110, 44) are stored as 10, 20, 100, 24.
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  rects_[name] = WidgetRect{a.x, a.y, b.x - a.x, b.y - a.y};
}

namespace {
// The size a font's text is drawn at in window coordinates: its glyphs are
// made for the display's pixels, which may be finer than the coordinates.
float drawnSize(ImFont* f) { return f->FontSize * ImGui::GetIO().FontGlobalScale; }
}  // namespace

// Draws straight into the window's draw list, which moves no cursor; the Dummy at the end reserves
// the room. A null font means the current one.
void View::boldText(ImFont* font, const std::string& text, ImU32 colour) {
  t(text);
  ImFont* f = font ? font : ImGui::GetFont();
  const float px = drawnSize(f);
  ImVec2 size = f->CalcTextSizeA(px, FLT_MAX, 0.0f, text.c_str());
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // No bold face in the font: two passes one unit apart read as bold.
  const float dx = std::max(1.0f, std::floor(u(1) + 0.5f));
  // dx is one unit rounded to whole coordinates, at least 1: scale 1.25 gives 1, scale 1.5 gives
  // 2.
  dl->AddText(f, px, p, colour, text.c_str());
  dl->AddText(f, px, ImVec2(p.x + dx, p.y), colour, text.c_str());
  ImGui::Dummy(ImVec2(size.x + dx, size.y));
}

void View::draw() {
  // Emptied on every pass, so a hidden widget has no rectangle and a discarded pass leaves nothing
  // behind.
  rects_.clear();
  drawn_.clear();
  ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##main", nullptr, flags);

  titleBar();          // 1
  ImGui::Separator();  // 2
  float labelWidth = 0;
  // The widest label sets the column, so the three fields start at the same x.
  for (const char* l : {kPortalLabel, kAccountLabel, kPasswordLabel}) {
    glyphs_.note(l);  // measured here, drawn below
    labelWidth = std::max(labelWidth, ImGui::CalcTextSize(l).x);
  }
  labelWidth += ImGui::GetStyle().ItemSpacing.x;
  formRow(kPortalLabel, "server", app_.serverEntry, labelWidth);          // 3
  ImGui::Separator();                                                     // 4
  boldText(nullptr, kAccountHeading, ImGui::GetColorU32(ImGuiCol_Text));  // 5
  formRow(kAccountLabel, "account", app_.accountEntry, labelWidth);       // 6
  // Enter in the password field is 登录, as the last step of filling in
  // the form; it runs after the rows are drawn, as a button's action does.
  const bool enterInPassword = formRow(kPasswordLabel, "password", app_.passwordEntry, labelWidth);

  // 7: the check boxes side by side. Check boxes and radio buttons get a
  // tighter frame than the fields.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(u(theme::kPadding), u(2)));
  bool first = true;
  for (auto [check, id] : {std::pair{&app_.savePwdCheck, "savePwd"}, std::pair{&app_.autoLoginCheck, "autoLogin"},
                           std::pair{&app_.startWithSystemCheck, "startWithSystem"}}) {
    if (!check->visible) continue;
    // Only a box that follows a visible one joins its line; a hidden first box leaves no gap.
    if (!first) ImGui::SameLine();
    first = false;
    // ImGui toggles a copy, so the change reaches App through SetChecked alone.
    bool v = check->checked;
    if (ImGui::Checkbox(t(check->label), &v)) check->SetChecked(v);
    record(id);
  }

  // 8: the access method.
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(t(kMethodLabel));
  // Loops over a copy, so the iteration stays valid even if a selection leads to the options being
  // replaced.
  for (const std::string& opt : std::vector<std::string>(app_.protocolRadio.options)) {
    ImGui::SameLine();
    ImGui::PushID(opt.c_str());
    if (ImGui::RadioButton(t(opt), app_.protocolRadio.selected == opt)) app_.protocolRadio.SetSelected(opt);
    ImGui::PopID();
    record("radio." + opt);
  }
  ImGui::PopStyleVar();

  buttonRow();  // 9
  // Enter passes the same gate as a click: the button enabled, no dialog open and a handler set.
  // Tested after buttonRow, it sees what a button's action has just changed. Calling an empty
  // std::function would throw.
  if (enterInPassword && app_.loginBtn.enabled && app_.dialogs.empty() && app_.loginBtn.onTapped) {
    app_.loginBtn.onTapped();
  }
  ImGui::Separator();                                                    // 10
  boldText(nullptr, kStatusHeading, ImGui::GetColorU32(ImGuiCol_Text));  // 11
  statusRow();                                                           // 12

  // 13-15: the message line (wrapping) and the two hidden counters.
  if (app_.infoLabel.visible) {
    // 0 wraps at the right edge of the content region.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(t(app_.infoLabel.text));
    ImGui::PopTextWrapPos();
    record("info");
  }
  for (auto [l, id] : {std::pair{&app_.trafficLabel, "traffic"}, std::pair{&app_.onlineTimeLabel, "onlineTime"}}) {
    if (!l->visible) continue;
    ImGui::TextUnformatted(t(l->text));
    record(id);
  }
  ImGui::Dummy(ImVec2(0, ImGui::GetTextLineHeight()));  // 16

  // 17: the version at the right edge.
  const char* footer = t(app_.footerLabel.text);
  float fw = ImGui::CalcTextSize(footer).x;
  // A footer too wide for the line starts at the left margin instead of off the window.
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - fw));
  ImGui::TextUnformatted(footer);
  record("footer");

  // Comes after the form's actions, so a dialog they open appears in this same frame.
  dialogs();
  ImGui::End();
}

// Makes no ImGui calls and leaves drawn_ alone, so it can run before a frame has begun. Hidden
// widgets and all open dialogs are included, not just the newest. A text newly added to draw()
// belongs here too, or the first frame may need a second pass.
void View::noteForm() {
  for (const char* s : {kPortalLabel, kAccountLabel, kPasswordLabel, kAccountHeading, kStatusHeading, kMethodLabel}) {
    glyphs_.note(s);
  }
  glyphs_.note(app_.titleBar.text);
  for (const Entry* e : {&app_.serverEntry, &app_.accountEntry, &app_.passwordEntry}) {
    glyphs_.note(e->placeholder);
    glyphs_.note(e->text);
  }
  for (const Check* c : {&app_.savePwdCheck, &app_.autoLoginCheck, &app_.startWithSystemCheck}) glyphs_.note(c->label);
  for (const std::string& o : app_.protocolRadio.options) glyphs_.note(o);
  for (const Button* b : {&app_.loginBtn, &app_.logoutBtn, &app_.clearBtn}) glyphs_.note(b->label);
  for (const Label* l :
       {&app_.statusLabel, &app_.infoLabel, &app_.trafficLabel, &app_.onlineTimeLabel, &app_.footerLabel}) {
    glyphs_.note(l->text);
  }
  for (const Dialog& d : app_.dialogs) {
    for (const std::string* s : {&d.title, &d.message, &d.confirmText, &d.dismissText}) glyphs_.note(*s);
    for (const FormRow& r : d.rows) {
      glyphs_.note(r.label);
      glyphs_.note(r.entry.placeholder);
      glyphs_.note(r.entry.text);
    }
  }
}

void View::titleBar() {
  const float pad = u(2 * theme::kPadding);
  ImGui::Dummy(ImVec2(0, pad));
  const float avail = ImGui::GetContentRegionAvail().x;
  const float x0 = ImGui::GetCursorPosX();
  // Needs both the decoded picture, for its size, and the uploaded texture; without either the
  // title is written as text.
  if (app_.titleBar.logo && logoTexture) {
    const Image& img = *app_.titleBar.logo;
    const float bw = u(TitleBar::kMinWidth), bh = u(TitleBar::kMinHeight);
    // Centres the box: 400 available and a box of 300 shift it by 50. A box wider than the line
    // stays at the left.
    ImGui::SetCursorPosX(x0 + std::max(0.0f, (avail - bw) / 2));
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(bw, bh));
    record("title.logo");
    // Guards the divisions below against a zero size.
    if (img.width > 0 && img.height > 0) {
      // "Contain": as large as fits in the box, aspect kept, centred.
      float s = std::min(bw / img.width, bh / img.height);
      // A 200 x 50 picture in a 100 x 50 box gets s = 0.5, is drawn 100 x 25 and sits 12.5 below
      // the box's top.
      float w = img.width * s, h = img.height * s;
      ImVec2 a(p.x + (bw - w) / 2, p.y + (bh - h) / 2);
      ImGui::GetWindowDrawList()->AddImage(logoTexture, a, ImVec2(a.x + w, a.y + h));
    }
  } else {
    ImFont* f = glyphs_.title();
    const std::string& text = app_.titleBar.text;
    // Measured at the size boldText draws with, or the centring would be off.
    float w = f ? f->CalcTextSizeA(drawnSize(f), FLT_MAX, 0.0f, text.c_str()).x : 0;
    ImGui::SetCursorPosX(x0 + std::max(0.0f, (avail - w) / 2));
    boldText(f, text, theme::ToU32(kTitleBlue));
    record("title");
  }
  ImGui::Dummy(ImVec2(0, pad));
}

// A hidden entry draws and records nothing and reports no Enter.
bool View::formRow(const char* label, const char* id, Entry& e, float labelWidth) {
  if (!e.visible) return false;
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(t(label));
  // After the label the cursor's x is back at the start of the line, so the offset is the left
  // margin plus the column: 12 + 60 puts the field at 72, however short its own label is.
  ImGui::SameLine(ImGui::GetCursorPosX() + labelWidth);
  // A tiny negative width stretches the field to the right edge.
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::BeginDisabled(!e.enabled);
  // ImGui draws these two itself, so they are noted here by hand.
  t(e.placeholder);
  t(e.text);
  ImGuiInputTextFlags flags = e.password ? ImGuiInputTextFlags_Password : 0;
  // "##" gives the field an ID without a visible label. Edits go directly into e.text.
  if (ImGui::InputTextWithHint((std::string("##") + id).c_str(), e.placeholder.c_str(), &e.text, flags)) {
    t(e.text);  // typed characters are drawn in this very frame
  }
  // Enter ends the field's editing but leaves it focused, so the key is
  // still seen here in the frame it was pressed.
  const bool entered = e.enabled && ImGui::IsItemFocused() &&
                       (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
  ImGui::EndDisabled();
  record(id);
  return entered;
}

// ImGui supplies an unlabelled button of the computed size; the icon and text are painted over it.
// Returns whether it was pressed and leaves running the action to the caller.
bool View::button(const Button& b, const char* id) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float icon = b.icon == ButtonIcon::None ? 0.0f : ImGui::GetFontSize();
  const float gap = icon > 0 ? st.ItemInnerSpacing.x : 0.0f;
  ImVec2 ts = ImGui::CalcTextSize(t(b.label));
  // A 30 x 15 label with a 15 icon, a gap of 6 and padding (8, 6) makes 30 + 15 + 6 + 16 = 67 by
  // 27.
  ImVec2 size(ts.x + icon + gap + 2 * st.FramePadding.x, ts.y + 2 * st.FramePadding.y);

  // Counts the colours pushed, so the pop at the end matches; a disabled button pushes none and
  // keeps the theme's grey.
  int pushed = 0;
  if (b.enabled) {
    theme::ButtonColors c = theme::ForImportance(b.importance);
    ImGui::PushStyleColor(ImGuiCol_Button, c.normal);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, c.hovered);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, c.active);
    ImGui::PushStyleColor(ImGuiCol_Text, c.text);
    pushed = 4;
  }
  ImGui::BeginDisabled(!b.enabled);
  bool pressed = ImGui::Button((std::string("##") + id).c_str(), size);
  record(id);
  ImVec2 p = ImGui::GetItemRectMin();
  // Must be read before EndDisabled and PopStyleColor: GetColorU32 applies the current alpha,
  // which dims the icon and label of a disabled button along with its background.
  ImU32 col = ImGui::GetColorU32(ImGuiCol_Text);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 ip(p.x + st.FramePadding.x, p.y + (size.y - icon) / 2);
  if (b.icon == ButtonIcon::Confirm) drawConfirmIcon(dl, ip, icon, col);
  if (b.icon == ButtonIcon::Cancel) drawCancelIcon(dl, ip, icon, col);
  dl->AddText(ImVec2(ip.x + icon + gap, p.y + st.FramePadding.y), col, b.label.c_str());
  ImGui::EndDisabled();
  ImGui::PopStyleColor(pushed);
  return pressed && b.enabled;
}

void View::buttonRow() {
  const ImGuiStyle& st = ImGui::GetStyle();
  float total = 0;
  for (const Button* b : {&app_.loginBtn, &app_.logoutBtn, &app_.clearBtn}) {
    float icon = b->icon == ButtonIcon::None ? 0.0f : ImGui::GetFontSize() + st.ItemInnerSpacing.x;
    // Has to add up to the width button() computes, or the row is no longer centred.
    total += ImGui::CalcTextSize(b->label.c_str()).x + icon + 2 * st.FramePadding.x;
  }
  // Two gaps between three buttons.
  total += 2 * st.ItemSpacing.x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (ImGui::GetContentRegionAvail().x - total) / 2));
  // The actions may change the buttons; they run after the row is drawn.
  std::function<void()> action;
  // A copy of the handler, which stays intact should the action replace onTapped.
  if (button(app_.loginBtn, "login")) action = app_.loginBtn.onTapped;
  ImGui::SameLine();
  if (button(app_.logoutBtn, "logout")) action = app_.logoutBtn.onTapped;
  ImGui::SameLine();
  if (button(app_.clearBtn, "clear")) action = app_.clearBtn.onTapped;
  if (action) action();
}

void View::statusRow() {
  const float d = u(theme::kDotSize);
  // The taller of dot and text sets the row's height, and both are centred in it.
  const float lineH = std::max(d, ImGui::GetTextLineHeight());
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(d, lineH));
  record("status.dot");
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + d / 2, p.y + lineH / 2), d / 2,
                                              theme::ToU32(app_.statusColor), 24);
  ImGui::SameLine();
  // SameLine returns to the top of the row; a 15 high text beside a 16 high dot moves down by 0.5.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (lineH - ImGui::GetTextLineHeight()) / 2);
  ImGui::TextUnformatted(t(app_.statusLabel.text));
  record("status");
}

void View::dialogs() {
  if (app_.dialogs.empty()) return;
  // Only the last dialog is drawn; earlier ones wait until it is gone.
  Dialog& d = app_.dialogs.back();
  // ImGui takes the ID from "###" onwards, so a changed title keeps the same popup, while another
  // dialog's id makes a new one.
  const std::string name = d.title + "###dialog" + std::to_string(d.id);
  t(d.title);
  if (!ImGui::IsPopupOpen(name.c_str())) ImGui::OpenPopup(name.c_str());

  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // In units at scale 1: a display 440 wide gives 360, 360 gives 320, and 220 gives the minimum of
  // 200.
  const float width = std::min(u(360), std::max(u(200), display.x - u(40)));
  ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  // Equal minimum and maximum fix the width; the height follows the content.
  ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(width, FLT_MAX));
  const ImGuiWindowFlags flags =
      ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove;
  // EndPopup may be called only when this returned true.
  if (!ImGui::BeginPopupModal(name.c_str(), nullptr, flags)) return;
  {
    // A window's rectangle, not an item's, so record() cannot take it.
    ImVec2 a = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
    rects_["dialog"] = WidgetRect{a.x, a.y, s.x, s.y};
  }

  if (d.kind == Dialog::Kind::Form) {
    float lw = 0;
    for (const FormRow& r : d.rows) {
      glyphs_.note(r.label);
      lw = std::max(lw, ImGui::CalcTextSize(r.label.c_str()).x);
    }
    lw += ImGui::GetStyle().ItemSpacing.x;
    for (size_t i = 0; i < d.rows.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      formRow(d.rows[i].label.c_str(), ("dialog.row" + std::to_string(i)).c_str(), d.rows[i].entry, lw);
      ImGui::PopID();
    }
  } else {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(t(d.message));
    ImGui::PopTextWrapPos();
  }
  ImGui::Dummy(ImVec2(0, u(theme::kPadding)));

  // Buttons at the right: dismiss, then confirm.
  const ImGuiStyle& st = ImGui::GetStyle();
  // The same width button() gives a label without an icon.
  auto bw = [&](const std::string& s) { return ImGui::CalcTextSize(t(s)).x + 2 * st.FramePadding.x; };
  float total = bw(d.confirmText);
  if (!d.dismissText.empty()) total += bw(d.dismissText) + st.ItemSpacing.x;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - total));
  // -1 while unanswered, 0 for dismiss, 1 for confirm.
  int answer = -1;
  if (!d.dismissText.empty()) {
    Button dismiss{d.dismissText, true, Importance::None, ButtonIcon::None, {}};
    if (button(dismiss, "dialog.dismiss")) answer = 0;
    ImGui::SameLine();
  }
  Button confirm{d.confirmText, true, Importance::High, ButtonIcon::None, {}};
  if (button(confirm, "dialog.confirm")) answer = 1;
  // Escape counts as dismiss, so a dialog that offers only confirm ignores it. A button pressed in
  // the same frame wins.
  if (answer < 0 && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)) && !d.dismissText.empty()) answer = 0;
  if (answer >= 0) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    // Called after EndPopup, with ImGui's popup closed, because the answer may change the list
    // that d refers to; d must not be used afterwards.
    app_.answerDialog(answer == 1);
    return;
  }
  ImGui::EndPopup();
}

void RunFrame(View& view, GlyphAtlas& glyphs, const std::function<void()>& backendNewFrame,
              const std::function<void()>& fontsRebuilt) {
  for (int pass = 0;; ++pass) {
    // Built only between frames, as ImGui uses the atlas from NewFrame to EndFrame.
    if (glyphs.stale()) {
      glyphs.build(ImGui::GetIO().Fonts);
      if (fontsRebuilt) fontsRebuilt();
    }
    if (backendNewFrame) backendNewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // ImGui asserts that the time step is above zero.
    if (io.DeltaTime <= 0.0f) io.DeltaTime = 1e-4f;  // a redrawn frame may come within the timer's tick
    ImGui::NewFrame();
    view.draw();
    // A pass's actions may open a dialog with new text; three passes settle
    // any chain a click can start.
    if (!glyphs.stale() || pass >= 2) break;
    // Ends the pass without rendering it. If pass 0 meets a new character, pass 1 rebuilds the
    // atlas first and normally finishes. After pass 2 the frame is rendered even if still stale,
    // and the next call starts with the build. Actions that ran in a discarded pass keep their
    // effect.
    ImGui::EndFrame();
  }
  ImGui::Render();
}

}  // namespace ui
