// The per-user data directory and the built-in application icon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ui {

// The 64 x 64 PNG built into the program (the window's and the tray's icon
// at start, and the file InstallIconFile writes).
std::string_view BuiltinIconPNG();

// The built-in icon with its blue disc painted in another colour (RGB), the
// white bars kept: the tray shows the login state by it. PNG bytes; the
// built-in icon itself should its decoding ever fail.
std::string StatusIconPNG(uint8_t r, uint8_t g, uint8_t b);

// Directory of the program's per-user data ("rozivoveru"): under APPDATA,
// else under USERPROFILE\AppData\Roaming; on Linux without either, under the
// XDG data directory. Not created here.
std::string AppDataDir();

// Writes the built-in icon to AppDataDir()/icon.png (directory created with
// its parents) and returns that path. Failures are ignored.
std::string InstallIconFile();

}  // namespace ui
