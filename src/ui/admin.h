// Whether the process has administrator rights (PPPoE and 802.1X need them).
#pragma once

namespace ui {

// On Windows: whether a file can be created in the system directory. On
// Linux: whether the process runs as root.
bool CheckAdmin();

}  // namespace ui
