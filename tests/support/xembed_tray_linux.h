// A system tray as X desktops had it before D-Bus trays (Linux only): owns
// the _NET_SYSTEM_TRAY_S0 selection of an X display and records each icon
// window a program asks it to dock (SYSTEM_TRAY_REQUEST_DOCK). Wine shows a
// Windows program's notification-area icons this way: with a tray on the
// display, every Shell_NotifyIconW(NIM_ADD) becomes one dock request.
//
// It only records: nothing is embedded, so the icon windows stay unmapped.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace testsupport {

class XEmbedTray {
 public:
  XEmbedTray() = default;
  ~XEmbedTray() { stop(); }
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

  // Takes the selection on the display (":N") and announces it as a tray
  // manager does; fails when the display cannot be opened or another tray
  // already owns it.
  common::MaybeError start(const std::string& display);
  void stop();

  // The X ids of the icon windows asked to be docked so far, in order.
  std::vector<unsigned long> docked() const;
  // Waits for the first dock request; 0 on time-out.
  unsigned long waitForDock(std::chrono::milliseconds timeout) const;

 private:
  void run();

  void* display_ = nullptr;  // Display*, kept out of this header (Xlib macros)
  unsigned long window_ = 0;
  unsigned long opcode_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<unsigned long> docked_;
};

}  // namespace testsupport
