// The tray icon and its menu. Linux: a StatusNotifierItem on the D-Bus
// session bus with a com.canonical.dbusmenu menu. Windows: Shell_NotifyIconW
// with a right-click menu.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct TrayItem {
  std::string label;             // UTF-8
  std::function<void()> action;  // runs on the tray's own thread
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// Shows the icon (PNG bytes) with the title as its tooltip, and a menu of
// the items followed by a separator and "Quit", whose action is onQuit.
// Actions run on the tray's own thread; callers hand them to their UI
// thread. Returns null when the system offers no tray (on Linux: no session
// bus, or no StatusNotifierWatcher on it).
std::unique_ptr<Tray> CreateTray(const std::string& title, std::string_view iconPng,
                                 std::vector<TrayItem> items, std::function<void()> onQuit);

}  // namespace platform
