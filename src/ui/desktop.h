// The Linux desktop launcher: it starts the program as the session's user,
// with the session's display.
#pragma once

namespace ui {

// Writes ~/.local/share/applications/tamrix.desktop and prints the result on
// standard error.
void installDesktopFile();

}  // namespace ui
