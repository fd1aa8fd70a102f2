// The tray icon and its menu. Linux: a StatusNotifierItem on the D-Bus
// session bus with a com.canonical.dbusmenu menu. Windows: Shell_NotifyIconW
// with a right-click menu.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct TrayItem {
  std::string label;             // UTF-8
  std::function<void()> action;  // runs on the tray's own thread
  bool enabled = true;           // a disabled item is shown greyed and does nothing
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Whether a panel shows the icon right now. On Linux this follows the
  // StatusNotifierWatcher: false while none runs, true once one took the
  // item. Any thread.
  virtual bool Visible() const = 0;

  // Waits until it is known whether a panel shows the icon (on Linux the
  // watcher's answer to the registration, or that none runs), at most the
  // time given, then answers Visible(). Any thread.
  virtual bool WaitUntilKnown(std::chrono::milliseconds timeout) = 0;

  // Enables or disables the menu's item at index (as handed to CreateTray).
  // Any thread.
  virtual void SetItemEnabled(size_t index, bool enabled) = 0;

  // Replaces the icon (PNG bytes) and the tooltip. Any thread.
  virtual void SetState(std::string_view iconPng, const std::string& tooltip) = 0;

  // A desktop notification (Linux: the freedesktop notification service;
  // Windows: the icon's balloon). Clicking it does what a click on the icon
  // does: the first item's action. Any thread; nothing happens where the
  // system has no notification service.
  virtual void Notify(const std::string& title, const std::string& body) = 0;
};

// Shows the icon (PNG bytes) with the title as its tooltip, and a menu of
// the items followed by a separator and "Quit", whose action is onQuit.
// Actions run on the tray's own thread; callers hand them to their UI
// thread. Returns null when the system offers no tray: on Linux only when
// there is no session bus; a StatusNotifierWatcher that starts later (or
// again) gets the item then, and Visible() tells whether one has it.
std::unique_ptr<Tray> CreateTray(const std::string& title, std::string_view iconPng, std::vector<TrayItem> items,
                                 std::function<void()> onQuit);

}  // namespace platform
