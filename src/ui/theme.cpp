/*
 * Gives the window its look: Apply fills an ImGui style with light colours and the program's
 * sizes, and ForImportance picks the colours of an enabled button. Apply expects a fresh style at
 * each change of scale, because ScaleAllSizes multiplies whatever sizes it finds, including those
 * not set here.
 */
#include "ui/theme.h"

namespace ui::theme {
namespace {

// Channels run from 0 to 255, alpha from 0 to 1.
ImVec4 rgb(int r, int g, int b, float a = 1.0f) { return ImVec4(r / 255.f, g / 255.f, b / 255.f, a); }

// A factor below 1 darkens; alpha is kept.
ImVec4 shade(ImVec4 c, float f) { return ImVec4(c.x * f, c.y * f, c.z * f, c.w); }

}  // namespace

void Apply(ImGuiStyle& style, float scale) {
  // Fixed to the light variant: a dark system preference changes nothing.
  ImGui::StyleColorsLight(&style);
  // Plain units, set before ScaleAllSizes: the frame padding (8, 6) becomes (12, 9) at scale 1.5.
  // Border widths are not touched by that call and stay as set.
  style.WindowPadding = ImVec2(2 * kPadding, 2 * kPadding);
  style.FramePadding = ImVec2(kPadding + 2, kPadding);
  style.ItemSpacing = ImVec2(kPadding + 2, kPadding + 2);
  style.ItemInnerSpacing = ImVec2(kPadding, kPadding);
  style.FrameRounding = 4.0f;
  style.WindowRounding = 0.0f;
  style.PopupRounding = 4.0f;
  style.GrabRounding = 4.0f;
  style.FrameBorderSize = 1.0f;
  style.WindowBorderSize = 0.0f;
  style.PopupBorderSize = 1.0f;
  style.DisabledAlpha = 0.5f;
  // ImGui's own sizes (scroll bars, grabs, indents) grow with ours.
  if (scale != 1.0f) style.ScaleAllSizes(scale);

  ImVec4* c = style.Colors;
  c[ImGuiCol_WindowBg] = rgb(250, 250, 250);
  c[ImGuiCol_PopupBg] = rgb(255, 255, 255);
  c[ImGuiCol_Text] = rgb(33, 33, 33);
  c[ImGuiCol_TextDisabled] = rgb(150, 150, 150);
  c[ImGuiCol_Border] = rgb(200, 200, 200);
  c[ImGuiCol_FrameBg] = rgb(255, 255, 255);
  c[ImGuiCol_FrameBgHovered] = rgb(245, 248, 255);
  c[ImGuiCol_FrameBgActive] = rgb(235, 242, 255);
  c[ImGuiCol_CheckMark] = rgb(41, 111, 246);
  c[ImGuiCol_Button] = rgb(230, 230, 230);
  c[ImGuiCol_ButtonHovered] = rgb(215, 215, 215);
  c[ImGuiCol_ButtonActive] = rgb(200, 200, 200);
  c[ImGuiCol_Separator] = rgb(215, 215, 215);
  c[ImGuiCol_TitleBg] = rgb(235, 235, 235);
  c[ImGuiCol_TitleBgActive] = rgb(225, 232, 245);
  c[ImGuiCol_ModalWindowDimBg] = rgb(0, 0, 0, 0.25f);
  c[ImGuiCol_TextSelectedBg] = rgb(41, 111, 246, 0.30f);
}

ButtonColors ForImportance(Importance imp) {
  ImVec4 base;
  switch (imp) {
    case Importance::High: base = rgb(41, 111, 246); break;
    case Importance::Danger: base = rgb(244, 67, 54); break;
    case Importance::Warning: base = rgb(255, 152, 0); break;
    // The same greys and text colour that Apply sets, so plain enabled buttons match disabled ones
    // before dimming.
    case Importance::None:
    default: return {rgb(230, 230, 230), rgb(215, 215, 215), rgb(200, 200, 200), rgb(33, 33, 33)};
  }
  // The blue (41, 111, 246) becomes about (33, 89, 197) while held down.
  return {base, shade(base, 0.9f), shade(base, 0.8f), rgb(255, 255, 255)};
}

}  // namespace ui::theme
