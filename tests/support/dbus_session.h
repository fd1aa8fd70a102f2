// A private D-Bus session bus and a minimal StatusNotifierWatcher on it, for
// the tray tests (Linux only): what a desktop panel does, reduced to taking
// registrations and reading and clicking the item's menu. And a minimal
// notification server, which records what it is asked to show.
#pragma once

#ifndef _WIN32

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace testsupport {

// dbus-daemon --session for the life of the object.
class SessionBus {
 public:
  SessionBus() = default;
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  common::MaybeError start();
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  int pid_ = -1;
};

struct MenuEntry {
  int id = 0;
  std::string label;    // empty for a separator
  std::string type;     // "separator" or empty
  bool enabled = true;  // as the item says; true when it does not say
};

struct Pixmap {
  int width = 0, height = 0;
  std::string argb;  // ARGB32, network byte order
};

// Owns org.kde.StatusNotifierWatcher on the bus and records every
// RegisterStatusNotifierItem; also calls into registered items.
class SniWatcher {
 public:
  explicit SniWatcher(std::string address);
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  common::MaybeError start();
  // The services registered so far.
  std::vector<std::string> registered() const;
  // Waits for the first registration; empty on time-out.
  std::string waitForItem(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  common::Result<std::string> stringProperty(const std::string& service, const std::string& name);
  common::Result<std::string> objectProperty(const std::string& service, const std::string& name);
  common::Result<Pixmap> iconPixmap(const std::string& service);
  // The tooltip's title text.
  common::Result<std::string> toolTip(const std::string& service);
  // The entries under the root of the item's menu, in order.
  common::Result<std::vector<MenuEntry>> menu(const std::string& service);
  // Sends the "clicked" event for a menu entry.
  common::MaybeError click(const std::string& service, int id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Notification {
  uint32_t id = 0;
  std::string appName, summary, body;
  std::vector<std::string> actions;  // key, label, key, label, ...
};

// Owns org.freedesktop.Notifications on the bus and records every Notify.
class NotificationServer {
 public:
  explicit NotificationServer(std::string address);
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  common::MaybeError start();
  // The notifications asked for so far, oldest first.
  std::vector<Notification> received() const;
  // What a click on a notification sends: ActionInvoked(id, "default").
  void clickDefault(uint32_t id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport

#endif
