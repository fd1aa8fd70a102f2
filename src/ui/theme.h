// mirnTheme: the window's look. Light colours always, whatever the system
// prefers; one font (DejaVu Sans with a CJK font merged in) for every text
// style; the title in bold blue at 20 pixels.
#pragma once

#include <imgui/imgui.h>

#include "ui/app.h"

namespace ui::theme {

inline constexpr float kTextSize = 15.0f;   // every text style
inline constexpr float kTitleSize = 20.0f;  // the title text
inline constexpr float kPadding = 6.0f;     // the standard padding
inline constexpr float kDotSize = 16.0f;    // the status dot

// ImGui's light style with our tweaks; sets the colours of every widget.
void Apply(ImGuiStyle& style);

inline ImU32 ToU32(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// Background and text colours of an enabled button of that importance.
struct ButtonColors {
  ImVec4 normal, hovered, active, text;
};
ButtonColors ForImportance(Importance imp);

}  // namespace ui::theme
