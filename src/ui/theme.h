// mirnTheme: the window's look. Light colours always, whatever the system
// prefers; one font (DejaVu Sans with a CJK font merged in) for every text
// style; the title in bold blue at 20 units.
//
// Every size here and in the view is in layout units: one unit is one pixel
// on a display at 96 dpi (content scale 1) and as many pixels as the
// monitor's content scale elsewhere, so the window looks the same on a
// 200 % laptop screen, only sharper.
#pragma once

#include <imgui/imgui.h>

#include "ui/app.h"

namespace ui::theme {

inline constexpr float kTextSize = 15.0f;   // every text style
inline constexpr float kTitleSize = 20.0f;  // the title text
inline constexpr float kPadding = 6.0f;     // the standard padding
inline constexpr float kDotSize = 16.0f;    // the status dot

// ImGui's light style with our tweaks; sets the colours of every widget and
// its sizes (padding, spacing, rounding, borders) at `scale` pixels per
// unit. At 1 the sizes are exactly the units.
void Apply(ImGuiStyle& style, float scale = 1.0f);

inline ImU32 ToU32(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Background and text colours of an enabled button of that importance.
struct ButtonColors {
  ImVec4 normal, hovered, active, text;
};
ButtonColors ForImportance(Importance imp);

}  // namespace ui::theme
