// The user's D-Bus session bus, as the tray and the notices find it.
// Internal to the platform package (Linux).
#pragma once

#include <string>

namespace platform::sessionbus {

// The session bus from the environment, or the per-user bus socket; empty
// when there is none. Never libdbus's X11 autolaunch: it would start a
// private bus nobody watches.
std::string Address();

}  // namespace platform::sessionbus
