// The Linux desktop launcher that starts the program through an elevation
// tool (PPPoE and 802.1X need root).
#pragma once

namespace ui {

// Writes ~/.local/share/applications/tamrix.desktop and prints the result on
// standard error; without pkexec or kdesu it prints how to run it instead.
void installDesktopFile();

}  // namespace ui
