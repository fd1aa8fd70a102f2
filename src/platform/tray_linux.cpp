// The tray on Linux: a StatusNotifierItem (the protocol KDE, GNOME's
// AppIndicator extension, XFCE and most panels speak) exported on the D-Bus
// session bus, with its menu as a com.canonical.dbusmenu object.
//
// One helper thread owns the connection after start-up: it sleeps in poll on
// the connection's socket and an eventfd, with no time-out, and answers the
// panel's calls. Menu actions run on that thread. A message another thread
// sends is written at once (no thread holds the connection while the helper
// sleeps); what could not be written wakes the helper through the eventfd,
// so an idle tray costs no wake-up at all. The item lives on the bus whether or not a
// watcher (the panel) runs: it registers whenever one appears, so a panel
// started after the program, or restarted, still shows it.
//
// Desktop notifications go to org.freedesktop.Notifications on the same
// connection; their "default" action (a click on the bubble) does what a
// click on the icon does.
#include "platform/session_bus_linux.h"
#include "platform/tray.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "image/decode.h"
#include "platform/dbus_api_linux.h"

namespace platform {
namespace {

const char kItemPath[] = "/StatusNotifierItem";
const char kMenuPath[] = "/MenuBar";
const char kItemIface[] = "org.kde.StatusNotifierItem";
const char kMenuIface[] = "com.canonical.dbusmenu";
const char kPropsIface[] = "org.freedesktop.DBus.Properties";
const char kIntrospectIface[] = "org.freedesktop.DBus.Introspectable";
const char kWatcherName[] = "org.kde.StatusNotifierWatcher";
const char kNotifyName[] = "org.freedesktop.Notifications";
const char kNotifyPath[] = "/org/freedesktop/Notifications";

const char kItemXml[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node><interface name=\"org.kde.StatusNotifierItem\">"
    "<property name=\"Category\" type=\"s\" access=\"read\"/>"
    "<property name=\"Id\" type=\"s\" access=\"read\"/>"
    "<property name=\"Title\" type=\"s\" access=\"read\"/>"
    "<property name=\"Status\" type=\"s\" access=\"read\"/>"
    "<property name=\"WindowId\" type=\"i\" access=\"read\"/>"
    "<property name=\"IconName\" type=\"s\" access=\"read\"/>"
    "<property name=\"IconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
    "<property name=\"OverlayIconName\" type=\"s\" access=\"read\"/>"
    "<property name=\"OverlayIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
    "<property name=\"AttentionIconName\" type=\"s\" access=\"read\"/>"
    "<property name=\"AttentionIconPixmap\" type=\"a(iiay)\" access=\"read\"/>"
    "<property name=\"AttentionMovieName\" type=\"s\" access=\"read\"/>"
    "<property name=\"ToolTip\" type=\"(sa(iiay)ss)\" access=\"read\"/>"
    "<property name=\"ItemIsMenu\" type=\"b\" access=\"read\"/>"
    "<property name=\"Menu\" type=\"o\" access=\"read\"/>"
    "<method name=\"ContextMenu\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
    "<method name=\"Activate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
    "<method name=\"SecondaryActivate\"><arg name=\"x\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"y\" type=\"i\" direction=\"in\"/></method>"
    "<method name=\"Scroll\"><arg name=\"delta\" type=\"i\" direction=\"in\"/>"
    "<arg name=\"orientation\" type=\"s\" direction=\"in\"/></method>"
    "<signal name=\"NewIcon\"/><signal name=\"NewTitle\"/><signal name=\"NewToolTip\"/>"
    "<signal name=\"NewStatus\"><arg name=\"status\" type=\"s\"/></signal>"
    "</interface>"
    "<interface name=\"org.freedesktop.DBus.Properties\">"
    "<method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
    "<arg type=\"v\" direction=\"out\"/></method>"
    "<method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"out\"/></method>"
    "</interface>"
    "<interface name=\"org.freedesktop.DBus.Introspectable\">"
    "<method name=\"Introspect\"><arg type=\"s\" direction=\"out\"/></method></interface></node>\n";

const char kMenuXml[] =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node><interface name=\"com.canonical.dbusmenu\">"
    "<property name=\"Version\" type=\"u\" access=\"read\"/>"
    "<property name=\"TextDirection\" type=\"s\" access=\"read\"/>"
    "<property name=\"Status\" type=\"s\" access=\"read\"/>"
    "<property name=\"IconThemePath\" type=\"as\" access=\"read\"/>"
    "<method name=\"GetLayout\"><arg type=\"i\" name=\"parentId\" direction=\"in\"/>"
    "<arg type=\"i\" name=\"recursionDepth\" direction=\"in\"/>"
    "<arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>"
    "<arg type=\"u\" name=\"revision\" direction=\"out\"/>"
    "<arg type=\"(ia{sv}av)\" name=\"layout\" direction=\"out\"/></method>"
    "<method name=\"GetGroupProperties\"><arg type=\"ai\" name=\"ids\" direction=\"in\"/>"
    "<arg type=\"as\" name=\"propertyNames\" direction=\"in\"/>"
    "<arg type=\"a(ia{sv})\" name=\"properties\" direction=\"out\"/></method>"
    "<method name=\"GetProperty\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
    "<arg type=\"s\" name=\"name\" direction=\"in\"/><arg type=\"v\" name=\"value\" direction=\"out\"/></method>"
    "<method name=\"Event\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
    "<arg type=\"s\" name=\"eventId\" direction=\"in\"/><arg type=\"v\" name=\"data\" direction=\"in\"/>"
    "<arg type=\"u\" name=\"timestamp\" direction=\"in\"/></method>"
    "<method name=\"EventGroup\"><arg type=\"a(isvu)\" name=\"events\" direction=\"in\"/>"
    "<arg type=\"ai\" name=\"idErrors\" direction=\"out\"/></method>"
    "<method name=\"AboutToShow\"><arg type=\"i\" name=\"id\" direction=\"in\"/>"
    "<arg type=\"b\" name=\"needUpdate\" direction=\"out\"/></method>"
    "<method name=\"AboutToShowGroup\"><arg type=\"ai\" name=\"ids\" direction=\"in\"/>"
    "<arg type=\"ai\" name=\"updatesNeeded\" direction=\"out\"/>"
    "<arg type=\"ai\" name=\"idErrors\" direction=\"out\"/></method>"
    "<signal name=\"ItemsPropertiesUpdated\"><arg type=\"a(ia{sv})\"/><arg type=\"a(ias)\"/></signal>"
    "<signal name=\"LayoutUpdated\"><arg type=\"u\"/><arg type=\"i\"/></signal>"
    "</interface>"
    "<interface name=\"org.freedesktop.DBus.Properties\">"
    "<method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/>"
    "<arg type=\"v\" direction=\"out\"/></method>"
    "<method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" direction=\"out\"/></method>"
    "</interface>"
    "<interface name=\"org.freedesktop.DBus.Introspectable\">"
    "<method name=\"Introspect\"><arg type=\"s\" direction=\"out\"/></method></interface></node>\n";

// ---- small writers for D-Bus values ----

void putString(DBusMessageIter* it, const std::string& s) {
  const char* p = s.c_str();
  dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &p);
}

template <class F>
void putVariant(DBusMessageIter* it, const char* sig, F&& body) {
  DBusMessageIter v;
  dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, sig, &v);
  body(&v);
  dbus_message_iter_close_container(it, &v);
}

template <class F>
void putDictEntry(DBusMessageIter* dict, const char* key, const char* sig, F&& body) {
  DBusMessageIter e;
  dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
  dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, &key);
  putVariant(&e, sig, body);
  dbus_message_iter_close_container(dict, &e);
}

void putStringEntry(DBusMessageIter* dict, const char* key, const std::string& value) {
  putDictEntry(dict, key, "s", [&](DBusMessageIter* v) { putString(v, value); });
}

void putBoolEntry(DBusMessageIter* dict, const char* key, bool value) {
  dbus_bool_t b = value;
  putDictEntry(dict, key, "b", [&](DBusMessageIter* v) { dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &b); });
}

// RGBA rows → ARGB32 in network byte order, as IconPixmap carries it.
std::vector<unsigned char> toARGB(std::string_view png, int& w, int& h) {
  auto img = image::DecodePNG("tray icon", png);
  if (!img) {
    w = h = 0;
    return {};
  }
  w = img->width;
  h = img->height;
  const unsigned char* px = img->rgba.data();
  std::vector<unsigned char> out(img->rgba.size());
  for (size_t i = 0; i < out.size(); i += 4) {
    out[i] = px[i + 3];
    out[i + 1] = px[i];
    out[i + 2] = px[i + 1];
    out[i + 3] = px[i + 2];
  }
  return out;
}

class SniTray : public Tray {
 public:
  SniTray(DBusConnection* conn, std::string busName, std::string title, std::vector<unsigned char> argb, int w, int h,
          std::vector<TrayItem> items, std::function<void()> onQuit)
      : conn_(conn),
        busName_(std::move(busName)),
        title_(std::move(title)),
        argb_(std::move(argb)),
        w_(w),
        h_(h),
        items_(std::move(items)),
        enabled_(new std::atomic<bool>[items_.size()]),
        onQuit_(std::move(onQuit)) {
    tooltip_ = title_;
    for (size_t i = 0; i < items_.size(); ++i) enabled_[i] = items_[i].enabled;
  }

  ~SniTray() override {
    stop_ = true;
    wakeHelper(this);
    if (thread_.joinable()) thread_.join();
    if (wake_ >= 0) ::close(wake_);
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }

  bool start() {
    static const DBusObjectPathVTable itemTable = {nullptr, &SniTray::onItemMessage, nullptr, nullptr, nullptr,
                                                   nullptr};
    static const DBusObjectPathVTable menuTable = {nullptr, &SniTray::onMenuMessage, nullptr, nullptr, nullptr,
                                                   nullptr};
    int socket = -1;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || !dbus_connection_get_unix_fd(conn_, &socket)) return false;
    if (!dbus_connection_register_object_path(conn_, kItemPath, &itemTable, this)) return false;
    if (!dbus_connection_register_object_path(conn_, kMenuPath, &menuTable, this)) return false;
    // Register again whenever a watcher (the panel) appears later.
    dbus_bus_add_match(conn_,
                       "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                       "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                       nullptr);
    // A click on one of our notifications.
    dbus_bus_add_match(conn_,
                       "type='signal',interface='org.freedesktop.Notifications',member='ActionInvoked',"
                       "path='/org/freedesktop/Notifications'",
                       nullptr);
    dbus_connection_add_filter(conn_, &SniTray::onSignal, this, nullptr);
    // libdbus calls this when a message sent from another thread is still
    // queued: the helper writes it.
    dbus_connection_set_wakeup_main_function(conn_, &SniTray::wakeHelper, this, nullptr);
    // Sent even when no watcher runs yet: the error answer then says so,
    // and a watcher appearing meanwhile is caught by the match above.
    registerWithWatcher();
    thread_ = std::thread([this, socket] { serve(socket); });
    return true;
  }

  bool Visible() const override { return visible_.load(); }

  bool WaitUntilKnown(std::chrono::milliseconds timeout) override {
    std::unique_lock<std::mutex> lock(knownMu_);
    knownCv_.wait_for(lock, timeout, [&] { return known_; });
    return visible_.load();
  }

  void SetItemEnabled(size_t index, bool enabled) override {
    if (index >= items_.size() || enabled_[index].exchange(enabled) == enabled) return;
    // The panel reads the menu again on this.
    if (DBusMessage* m = dbus_message_new_signal(kMenuPath, kMenuIface, "LayoutUpdated")) {
      const dbus_uint32_t revision = ++revision_;
      const dbus_int32_t parent = 0;
      dbus_message_append_args(m, DBUS_TYPE_UINT32, &revision, DBUS_TYPE_INT32, &parent, DBUS_TYPE_INVALID);
      dbus_connection_send(conn_, m, nullptr);
      dbus_message_unref(m);
    }
  }

  void SetState(std::string_view iconPng, const std::string& tooltip) override {
    int w = 0, h = 0;
    std::vector<unsigned char> argb = toARGB(iconPng, w, h);
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      if (!argb.empty()) {
        argb_ = std::move(argb);
        w_ = w;
        h_ = h;
      }
      tooltip_ = tooltip;
    }
    // The panel reads the properties again on these.
    emitItemSignal("NewIcon");
    emitItemSignal("NewToolTip");
  }

  void Notify(const std::string& title, const std::string& body) override {
    DBusMessage* m = dbus_message_new_method_call(kNotifyName, kNotifyPath, kNotifyName, "Notify");
    if (!m) return;
    DBusMessageIter it, arr, dict;
    dbus_message_iter_init_append(m, &it);
    putString(&it, title_);  // the application's name
    // A new message replaces the last one still on screen instead of piling
    // up beside it.
    dbus_uint32_t replaces = lastNotification_.load();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces);
    putString(&it, "");  // no icon file
    putString(&it, title);
    putString(&it, body);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
    putString(&arr, "default");
    putString(&arr, items_.empty() ? std::string() : items_[0].label);
    dbus_message_iter_close_container(&it, &arr);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    dbus_message_iter_close_container(&it, &dict);
    dbus_int32_t timeout = -1;  // the server's default
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &timeout);
    // The answer (the notification's number) comes on the helper thread.
    sendWithReply(m, &SniTray::onNotifyReply, nullptr);
    dbus_message_unref(m);
  }

 private:
  // The helper thread: handles what arrived, writes what is queued, then
  // sleeps until the socket or the eventfd has something. No time-out: the
  // tray has nothing to do on a clock.
  void serve(int socket) {
    while (!stop_) {
      while (dbus_connection_dispatch(conn_) == DBUS_DISPATCH_DATA_REMAINS) {
      }
      if (!dbus_connection_read_write(conn_, 0)) return;  // the bus went away
      if (dbus_connection_get_dispatch_status(conn_) == DBUS_DISPATCH_DATA_REMAINS) continue;
      const short out = dbus_connection_has_messages_to_send(conn_) ? POLLOUT : 0;
      pollfd fds[2] = {{socket, static_cast<short>(POLLIN | out), 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
      }
    }
  }

  static void wakeHelper(void* v) {
    auto* self = static_cast<SniTray*>(v);
    const uint64_t one = 1;
    if (self->wake_ < 0) return;
    [[maybe_unused]] auto r = ::write(self->wake_, &one, sizeof one);
  }

  int separatorId() const { return static_cast<int>(items_.size()) + 1; }
  int quitId() const { return static_cast<int>(items_.size()) + 2; }

  void registerWithWatcher() {
    DBusMessage* m = dbus_message_new_method_call(kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                                                  "RegisterStatusNotifierItem");
    if (!m) return;
    const char* name = busName_.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    // Never start a watcher through the bus: only a running panel shows
    // the item.
    dbus_message_set_auto_start(m, FALSE);
    // Never waited for here: the watcher may call back into this item
    // before it replies. Only the answer to the newest registration counts.
    sendWithReply(m, &SniTray::onRegisterReply, new uint64_t(++registrations_));
    dbus_message_unref(m);
  }

  // Sends a call whose answer runs done(self, reply, data) on the helper
  // thread; data (may be null) is a uint64_t the call owns.
  using ReplyHandler = void (*)(SniTray*, DBusMessage*, uint64_t*);
  struct PendingReply {
    SniTray* self;
    ReplyHandler done;
    uint64_t* data;
  };
  void sendWithReply(DBusMessage* m, ReplyHandler done, uint64_t* data) {
    DBusPendingCall* pending = nullptr;
    if (!dbus_connection_send_with_reply(conn_, m, &pending, DBUS_TIMEOUT_USE_DEFAULT) || !pending) {
      delete data;
      return;
    }
    auto* p = new PendingReply{this, done, data};
    dbus_pending_call_set_notify(pending, &SniTray::onPendingDone, p, [](void* v) {
      auto* pr = static_cast<PendingReply*>(v);
      delete pr->data;
      delete pr;
    });
    // The helper thread may have taken the answer before the notify was
    // set; the reply can be taken only once, so this never runs twice.
    if (dbus_pending_call_get_completed(pending)) onPendingDone(pending, p);
    dbus_pending_call_unref(pending);  // the connection keeps it until it completes
    // No flush: see emitItemSignal.
  }

  static void onPendingDone(DBusPendingCall* pending, void* v) {
    auto* p = static_cast<PendingReply*>(v);
    DBusMessage* reply = dbus_pending_call_steal_reply(pending);
    if (!reply) return;
    p->done(p->self, reply, p->data);
    dbus_message_unref(reply);
  }

  static void onRegisterReply(SniTray* self, DBusMessage* reply, uint64_t* sentAs) {
    if (*sentAs != self->registrations_.load()) return;  // a newer one is under way
    self->visible_ = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    {
      std::lock_guard<std::mutex> lock(self->knownMu_);
      self->known_ = true;
    }
    self->knownCv_.notify_all();
  }

  static void onNotifyReply(SniTray* self, DBusMessage* reply, uint64_t*) {
    dbus_uint32_t id = 0;
    if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID))
      self->lastNotification_ = id;
  }

  void emitItemSignal(const char* name) {
    DBusMessage* m = dbus_message_new_signal(kItemPath, kItemIface, name);
    if (!m) return;
    // Not flushed: written at once when the socket takes it, else by the
    // helper, which the connection wakes (wakeHelper).
    dbus_connection_send(conn_, m, nullptr);
    dbus_message_unref(m);
  }

  // ---- the item ----

  // Under stateMu_.
  void putPixmaps(DBusMessageIter* it) {
    DBusMessageIter arr, st, bytes;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(iiay)", &arr);
    if (!argb_.empty()) {
      dbus_message_iter_open_container(&arr, DBUS_TYPE_STRUCT, nullptr, &st);
      dbus_int32_t w = w_, h = h_;
      dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &w);
      dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &h);
      dbus_message_iter_open_container(&st, DBUS_TYPE_ARRAY, "y", &bytes);
      const unsigned char* p = argb_.data();
      dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &p, static_cast<int>(argb_.size()));
      dbus_message_iter_close_container(&st, &bytes);
      dbus_message_iter_close_container(&arr, &st);
    }
    dbus_message_iter_close_container(it, &arr);
  }

  void putEmptyPixmaps(DBusMessageIter* it) {
    DBusMessageIter arr;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "(iiay)", &arr);
    dbus_message_iter_close_container(it, &arr);
  }

  // Writes the item property's value into a variant; false for an unknown
  // name.
  bool putItemProperty(DBusMessageIter* it, const std::string& name) {
    auto str = [&](const std::string& s) { putVariant(it, "s", [&](DBusMessageIter* v) { putString(v, s); }); };
    if (name == "Category")
      str("ApplicationStatus");
    else if (name == "Id")
      str("rozivoveru");
    else if (name == "Title")
      str(title_);
    else if (name == "Status")
      str("Active");
    else if (name == "IconName" || name == "OverlayIconName" || name == "AttentionIconName" ||
             name == "AttentionMovieName")
      str("");
    else if (name == "WindowId") {
      dbus_int32_t id = 0;
      putVariant(it, "i", [&](DBusMessageIter* v) { dbus_message_iter_append_basic(v, DBUS_TYPE_INT32, &id); });
    } else if (name == "IconPixmap") {
      std::lock_guard<std::mutex> lock(stateMu_);
      putVariant(it, "a(iiay)", [&](DBusMessageIter* v) { putPixmaps(v); });
    } else if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
      putVariant(it, "a(iiay)", [&](DBusMessageIter* v) { putEmptyPixmaps(v); });
    } else if (name == "ToolTip") {
      putVariant(it, "(sa(iiay)ss)", [&](DBusMessageIter* v) {
        DBusMessageIter st;
        dbus_message_iter_open_container(v, DBUS_TYPE_STRUCT, nullptr, &st);
        putString(&st, "");
        putEmptyPixmaps(&st);
        std::string tip;
        {
          std::lock_guard<std::mutex> lock(stateMu_);
          tip = tooltip_;
        }
        putString(&st, tip);
        putString(&st, "");
        dbus_message_iter_close_container(v, &st);
      });
    } else if (name == "ItemIsMenu") {
      dbus_bool_t b = TRUE;
      putVariant(it, "b", [&](DBusMessageIter* v) { dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &b); });
    } else if (name == "Menu") {
      const char* path = kMenuPath;
      putVariant(it, "o", [&](DBusMessageIter* v) { dbus_message_iter_append_basic(v, DBUS_TYPE_OBJECT_PATH, &path); });
    } else {
      return false;
    }
    return true;
  }

  static const char* const* itemPropertyNames() {
    static const char* const names[] = {"Category",
                                        "Id",
                                        "Title",
                                        "Status",
                                        "WindowId",
                                        "IconName",
                                        "IconPixmap",
                                        "OverlayIconName",
                                        "OverlayIconPixmap",
                                        "AttentionIconName",
                                        "AttentionIconPixmap",
                                        "AttentionMovieName",
                                        "ToolTip",
                                        "ItemIsMenu",
                                        "Menu",
                                        nullptr};
    return names;
  }

  static DBusHandlerResult onItemMessage(DBusConnection*, DBusMessage* msg, void* self) {
    return static_cast<SniTray*>(self)->handleItem(msg);
  }

  DBusHandlerResult handleItem(DBusMessage* msg) {
    std::string in, m;
    if (!readMethodCall(msg, in, m)) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    if (m == "Introspect" && (in.empty() || in == kIntrospectIface)) return replyString(msg, kItemXml);
    if (in == kPropsIface && (m == "Get" || m == "GetAll"))
      return replyProperties(msg, m == "GetAll", kItemIface, itemPropertyNames(), &SniTray::putItemProperty);
    if (in == kItemIface || in.empty()) {
      if (m == "Activate") {
        // A click on the icon does what the first menu entry does.
        if (!items_.empty() && items_[0].action) items_[0].action();
        return replyEmpty(msg);
      }
      if (m == "SecondaryActivate" || m == "ContextMenu" || m == "Scroll") return replyEmpty(msg);
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // ---- the menu ----

  void putMenuProperties(DBusMessageIter* it, int id) {
    DBusMessageIter dict;
    dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    if (id == 0) {
      putStringEntry(&dict, "children-display", "submenu");
    } else if (id == separatorId()) {
      putStringEntry(&dict, "type", "separator");
      putBoolEntry(&dict, "visible", true);
    } else {
      putStringEntry(&dict, "label", id == quitId() ? std::string("Quit") : items_[id - 1].label);
      putBoolEntry(&dict, "enabled", id == quitId() || enabled_[id - 1].load());
      putBoolEntry(&dict, "visible", true);
    }
    dbus_message_iter_close_container(it, &dict);
  }

  void putLayout(DBusMessageIter* it, int id, int depth) {
    DBusMessageIter st, children;
    dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &st);
    dbus_int32_t i = id;
    dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &i);
    putMenuProperties(&st, id);
    dbus_message_iter_open_container(&st, DBUS_TYPE_ARRAY, "v", &children);
    if (id == 0 && depth != 0) {
      for (int c = 1; c <= quitId(); ++c) {
        putVariant(&children, "(ia{sv}av)", [&](DBusMessageIter* v) { putLayout(v, c, depth - 1); });
      }
    }
    dbus_message_iter_close_container(&st, &children);
    dbus_message_iter_close_container(it, &st);
  }

  bool validId(int id) const { return id >= 0 && id <= quitId(); }

  void fire(int id) {
    if (id == quitId()) {
      if (onQuit_) onQuit_();
    } else if (id >= 1 && id <= static_cast<int>(items_.size())) {
      if (enabled_[id - 1].load() && items_[id - 1].action) items_[id - 1].action();
    }
  }

  static DBusHandlerResult onMenuMessage(DBusConnection*, DBusMessage* msg, void* self) {
    return static_cast<SniTray*>(self)->handleMenu(msg);
  }

  DBusHandlerResult handleMenu(DBusMessage* msg) {
    std::string in, m;
    if (!readMethodCall(msg, in, m)) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    if (m == "Introspect" && (in.empty() || in == kIntrospectIface)) return replyString(msg, kMenuXml);
    if (in == kPropsIface && (m == "Get" || m == "GetAll"))
      return replyProperties(msg, m == "GetAll", kMenuIface, menuPropertyNames(), &SniTray::putMenuObjectProperty);
    if (!in.empty() && in != kMenuIface) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    if (m == "GetLayout") return replyLayout(msg);
    if (m == "GetGroupProperties") return replyGroupProperties(msg);
    if (m == "GetProperty") return replyEntryProperty(msg);
    if (m == "Event") return onEvent(msg);
    if (m == "EventGroup") return onEventGroup(msg);
    if (m == "AboutToShow") return replyAboutToShow(msg);
    if (m == "AboutToShowGroup") return replyAboutToShowGroup(msg);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // GetLayout(parentId, recursionDepth, propertyNames): the revision, then
  // the entry and its children down to the depth asked.
  DBusHandlerResult replyLayout(DBusMessage* msg) {
    dbus_int32_t parent = 0, depth = -1;
    if (!dbus_message_get_args(msg, nullptr, DBUS_TYPE_INT32, &parent, DBUS_TYPE_INT32, &depth, DBUS_TYPE_INVALID) ||
        !validId(parent))
      return replyError(msg, DBUS_ERROR_INVALID_ARGS, "unknown menu item");
    DBusMessage* reply = dbus_message_new_method_return(msg);
    DBusMessageIter it;
    dbus_message_iter_init_append(reply, &it);
    dbus_uint32_t revision = revision_.load();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &revision);
    putLayout(&it, parent, depth);
    return sendReply(reply);
  }

  // GetGroupProperties(ids, propertyNames): every property of each known
  // entry; unknown ids are left out.
  DBusHandlerResult replyGroupProperties(DBusMessage* msg) {
    DBusMessageIter args;
    dbus_message_iter_init(msg, &args);
    DBusMessage* reply = dbus_message_new_method_return(msg);
    DBusMessageIter it, arr, ids;
    dbus_message_iter_init_append(reply, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ia{sv})", &arr);
    if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
      dbus_message_iter_recurse(&args, &ids);
      while (dbus_message_iter_get_arg_type(&ids) == DBUS_TYPE_INT32) {
        dbus_int32_t id;
        dbus_message_iter_get_basic(&ids, &id);
        if (validId(id)) {
          DBusMessageIter st;
          dbus_message_iter_open_container(&arr, DBUS_TYPE_STRUCT, nullptr, &st);
          dbus_message_iter_append_basic(&st, DBUS_TYPE_INT32, &id);
          putMenuProperties(&st, id);
          dbus_message_iter_close_container(&arr, &st);
        }
        dbus_message_iter_next(&ids);
      }
    }
    dbus_message_iter_close_container(&it, &arr);
    return sendReply(reply);
  }

  // GetProperty(id, name): an entry's label, or the separator's type.
  DBusHandlerResult replyEntryProperty(DBusMessage* msg) {
    dbus_int32_t id = 0;
    const char* name = nullptr;
    if (!dbus_message_get_args(msg, nullptr, DBUS_TYPE_INT32, &id, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
        !validId(id))
      return replyError(msg, DBUS_ERROR_INVALID_ARGS, "unknown menu item");
    std::string n = name;
    DBusMessage* reply = dbus_message_new_method_return(msg);
    DBusMessageIter it;
    dbus_message_iter_init_append(reply, &it);
    if (n == "label" && id != 0 && id != separatorId()) {
      std::string label = id == quitId() ? "Quit" : items_[id - 1].label;
      putVariant(&it, "s", [&](DBusMessageIter* v) { putString(v, label); });
    } else if (n == "type" && id == separatorId()) {
      putVariant(&it, "s", [&](DBusMessageIter* v) { putString(v, "separator"); });
    } else {
      dbus_message_unref(reply);
      return replyError(msg, DBUS_ERROR_INVALID_ARGS, "no such property");
    }
    return sendReply(reply);
  }

  // Event(id, eventId, data, timestamp): a click runs the entry's action.
  DBusHandlerResult onEvent(DBusMessage* msg) {
    DBusMessageIter args;
    dbus_message_iter_init(msg, &args);
    dbus_int32_t id = 0;
    const char* eventId = nullptr;
    if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_INT32) {
      dbus_message_iter_get_basic(&args, &id);
      dbus_message_iter_next(&args);
      if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&args, &eventId);
    }
    // Answer first: the quit action ends the process.
    replyEmpty(msg);
    dbus_connection_flush(conn_);
    if (eventId && std::strcmp(eventId, "clicked") == 0) fire(id);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  // EventGroup(events): Event for several entries at once; no id is ever
  // reported as an error.
  DBusHandlerResult onEventGroup(DBusMessage* msg) {
    DBusMessageIter args;
    dbus_message_iter_init(msg, &args);
    std::vector<int> clicked;
    DBusMessageIter arr, st;
    if (dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
      dbus_message_iter_recurse(&args, &arr);
      while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT) {
        dbus_message_iter_recurse(&arr, &st);
        dbus_int32_t id = 0;
        const char* eventId = nullptr;
        if (dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_INT32) dbus_message_iter_get_basic(&st, &id);
        dbus_message_iter_next(&st);
        if (dbus_message_iter_get_arg_type(&st) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&st, &eventId);
        if (eventId && std::strcmp(eventId, "clicked") == 0) clicked.push_back(id);
        dbus_message_iter_next(&arr);
      }
    }
    DBusMessage* reply = dbus_message_new_method_return(msg);
    DBusMessageIter it, errs;
    dbus_message_iter_init_append(reply, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "i", &errs);
    dbus_message_iter_close_container(&it, &errs);
    // Answer first here too: the quit action ends the process.
    sendReply(reply);
    dbus_connection_flush(conn_);
    for (int id : clicked) fire(id);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  // AboutToShow(id): the menu never changes, so no update is needed.
  DBusHandlerResult replyAboutToShow(DBusMessage* msg) {
    DBusMessage* reply = dbus_message_new_method_return(msg);
    dbus_bool_t no = FALSE;
    dbus_message_append_args(reply, DBUS_TYPE_BOOLEAN, &no, DBUS_TYPE_INVALID);
    return sendReply(reply);
  }

  // AboutToShowGroup(ids): no entry needs an update, no id is an error.
  DBusHandlerResult replyAboutToShowGroup(DBusMessage* msg) {
    DBusMessage* reply = dbus_message_new_method_return(msg);
    DBusMessageIter it, a;
    dbus_message_iter_init_append(reply, &it);
    for (int k = 0; k < 2; ++k) {
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "i", &a);
      dbus_message_iter_close_container(&it, &a);
    }
    return sendReply(reply);
  }

  // The properties of the menu object itself (not of its entries).
  bool putMenuObjectProperty(DBusMessageIter* it, const std::string& n) {
    if (n == "Version") {
      dbus_uint32_t v = 3;
      putVariant(it, "u", [&](DBusMessageIter* x) { dbus_message_iter_append_basic(x, DBUS_TYPE_UINT32, &v); });
    } else if (n == "TextDirection") {
      putVariant(it, "s", [&](DBusMessageIter* x) { putString(x, "ltr"); });
    } else if (n == "Status") {
      putVariant(it, "s", [&](DBusMessageIter* x) { putString(x, "normal"); });
    } else if (n == "IconThemePath") {
      putVariant(it, "as", [&](DBusMessageIter* x) {
        DBusMessageIter a;
        dbus_message_iter_open_container(x, DBUS_TYPE_ARRAY, "s", &a);
        dbus_message_iter_close_container(x, &a);
      });
    } else {
      return false;
    }
    return true;
  }

  static const char* const* menuPropertyNames() {
    static const char* const names[] = {"Version", "TextDirection", "Status", "IconThemePath", nullptr};
    return names;
  }

  // ---- what both objects share ----

  // The interface (empty when the caller named none) and member of a method
  // call; false for any other message.
  static bool readMethodCall(DBusMessage* msg, std::string& iface, std::string& member) {
    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) return false;
    const char* i = dbus_message_get_interface(msg);
    const char* m = dbus_message_get_member(msg);
    if (!m) return false;
    iface = i ? i : "";
    member = m;
    return true;
  }

  // Writes one property's value into a variant; false for an unknown name.
  using PropertyWriter = bool (SniTray::*)(DBusMessageIter*, const std::string&);

  // org.freedesktop.DBus.Properties Get or GetAll on one object. GetAll
  // lists names (ending in nullptr) when asked for iface, else nothing.
  DBusHandlerResult replyProperties(DBusMessage* msg, bool all, const char* iface, const char* const* names,
                                    PropertyWriter put) {
    const char* ifaceArg = nullptr;
    const char* prop = nullptr;
    bool ok = all ? dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &ifaceArg, DBUS_TYPE_INVALID)
                  : dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &ifaceArg, DBUS_TYPE_STRING, &prop,
                                          DBUS_TYPE_INVALID);
    if (!ok) return replyError(msg, DBUS_ERROR_INVALID_ARGS, "bad arguments");
    DBusMessage* reply = dbus_message_new_method_return(msg);
    DBusMessageIter it;
    dbus_message_iter_init_append(reply, &it);
    if (!all) {
      if (!(this->*put)(&it, prop)) {
        dbus_message_unref(reply);
        return replyError(msg, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
      }
    } else {
      DBusMessageIter dict;
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
      if (std::string(ifaceArg) == iface) {
        for (const char* const* n = names; *n; ++n) {
          DBusMessageIter e;
          dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &e);
          dbus_message_iter_append_basic(&e, DBUS_TYPE_STRING, n);
          (this->*put)(&e, *n);
          dbus_message_iter_close_container(&dict, &e);
        }
      }
      dbus_message_iter_close_container(&it, &dict);
    }
    return sendReply(reply);
  }

  // ---- the watcher coming back ----

  static DBusHandlerResult onSignal(DBusConnection*, DBusMessage* msg, void* v) {
    auto* self = static_cast<SniTray*>(v);
    if (dbus_message_is_signal(msg, "org.freedesktop.DBus", "NameOwnerChanged")) {
      const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
      if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                                &newOwner, DBUS_TYPE_INVALID) &&
          std::strcmp(name, kWatcherName) == 0) {
        if (newOwner[0] != '\0') {
          self->registerWithWatcher();
        } else {
          // The panel went away, and the icon with it.
          ++self->registrations_;  // an answer still on its way no longer counts
          self->visible_ = false;
        }
      }
    } else if (dbus_message_is_signal(msg, kNotifyName, "ActionInvoked")) {
      dbus_uint32_t id = 0;
      const char* key = nullptr;
      if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_UINT32, &id, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID) &&
          id != 0 && id == self->lastNotification_.load() && std::strcmp(key, "default") == 0 &&
          !self->items_.empty() && self->items_[0].action) {
        self->items_[0].action();
      }
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // ---- replies ----

  DBusHandlerResult sendReply(DBusMessage* reply) {
    if (reply) {
      dbus_connection_send(conn_, reply, nullptr);
      dbus_message_unref(reply);
    }
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  DBusHandlerResult replyEmpty(DBusMessage* msg) { return sendReply(dbus_message_new_method_return(msg)); }
  DBusHandlerResult replyString(DBusMessage* msg, const char* s) {
    DBusMessage* reply = dbus_message_new_method_return(msg);
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID);
    return sendReply(reply);
  }
  DBusHandlerResult replyError(DBusMessage* msg, const char* name, const char* text) {
    return sendReply(dbus_message_new_error(msg, name, text));
  }

  DBusConnection* conn_;
  std::string busName_;
  std::string title_;
  // The icon and the tooltip: SetState writes them on the caller's thread,
  // the helper thread reads them for the panel.
  std::mutex stateMu_;
  std::vector<unsigned char> argb_;
  int w_, h_;
  std::string tooltip_;
  std::atomic<bool> visible_{false};
  std::atomic<uint64_t> registrations_{0};
  std::atomic<dbus_uint32_t> lastNotification_{0};
  std::vector<TrayItem> items_;
  std::unique_ptr<std::atomic<bool>[]> enabled_;  // of each item; the UI thread sets them
  std::atomic<dbus_uint32_t> revision_{1};        // of the menu's layout
  // Whether the first registration has been answered.
  std::mutex knownMu_;
  std::condition_variable knownCv_;
  bool known_ = false;
  std::function<void()> onQuit_;
  std::atomic<bool> stop_{false};
  int wake_ = -1;  // eventfd: wakes the helper thread
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Tray> CreateTray(const std::string& title, std::string_view iconPng, std::vector<TrayItem> items,
                                 std::function<void()> onQuit) {
  // libdbus is loaded here, at the tray's first use.
  if (!dbusapi::Available()) return nullptr;
  dbus_threads_init_default();
  DBusError err;
  dbus_error_init(&err);
  const std::string address = sessionbus::Address();
  if (address.empty()) return nullptr;
  DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
  if (!conn) {
    dbus_error_free(&err);
    return nullptr;
  }
  if (!dbus_bus_register(conn, &err)) {
    dbus_error_free(&err);
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return nullptr;
  }
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  auto fail = [&]() -> std::unique_ptr<Tray> {
    dbus_error_free(&err);
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return nullptr;
  };
  // The first free instance number: another tray of this process may still
  // hold "-1".
  std::string busName;
  for (int n = 1; n <= 64 && busName.empty(); ++n) {
    std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(n);
    const int got = dbus_bus_request_name(conn, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    if (dbus_error_is_set(&err)) return fail();
    if (got == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) busName = name;
  }
  if (busName.empty()) return fail();
  int w = 0, h = 0;
  std::vector<unsigned char> argb = toARGB(iconPng, w, h);
  auto tray =
      std::make_unique<SniTray>(conn, busName, title, std::move(argb), w, h, std::move(items), std::move(onQuit));
  if (!tray->start()) return nullptr;  // the destructor closes the connection
  return tray;
}

}  // namespace platform
