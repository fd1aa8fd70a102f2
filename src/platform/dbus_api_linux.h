// libdbus is loaded at its first use (dbus_api_linux.cpp). Internal to the
// platform package (Linux).
#pragma once

namespace platform::dbusapi {

// Loads libdbus once; false when it cannot be loaded or lacks a function
// the program calls, and then no D-Bus call does anything.
bool Available();

}  // namespace platform::dbusapi
