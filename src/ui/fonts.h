// Choosing a font that can draw Chinese before the window starts.
#pragma once

#include <string>

namespace ui {

// The font-override variable of our toolkit: the path of a TrueType font
// that the window loads for Chinese text.
inline constexpr char kFontEnvVar[] = "ROZ_FONT";

// Sets ROZ_FONT unless it already holds a value: to a Chinese font of the
// Windows font directory, else to the extracted built-in font. Never fails:
// at worst the variable stays unset and the window uses its built-in font.
void SetupFont();

// Full path of the first of msyh.ttc, msyhbd.ttc, simsun.ttc, simhei.ttf in
// the Windows font directory (WINDIR, else C:\Windows, joined with "Fonts"),
// or empty. Outside Windows only a set WINDIR is looked at.
std::string findWindowsCJKFont();

// Path of tamrix_font.ttf in the temporary directory holding the built-in
// font (written only when no file of the font's size is there), or empty
// when it cannot be written.
std::string extractBundledFont();

}  // namespace ui
