/*
 * Starts a session bus daemon and plays two desktop services on it, a tray watcher and a
 * notification server, so that tests can observe and drive a client. Each service owns its bus
 * name on a private connection; a thread dispatches that connection and a filter answers calls and
 * records them under a mutex. The watcher has a second connection, on which the test's thread
 * makes blocking calls into a registered item. The bus must be started first, since its address is
 * given to both services, and each service records only after its own start().
 */
#ifndef _WIN32

#include "support/dbus_session.h"

#include <dbus/dbus.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

namespace testsupport {

// ---- the bus ----

SessionBus::~SessionBus() {
  // pid_ stays -1 until start() succeeds, and kill() with -1 would signal every process this one
  // is permitted to signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // dbus-daemon --fork is not our child; nothing to reap.
  }
}

common::MaybeError SessionBus::start() {
  // --fork: the daemon detaches once it listens; it prints its address and
  // pid first, so both are known when popen's output ends.
  FILE* f = popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1", "r");
  if (!f) return std::string("cannot run dbus-daemon");
  char line[512];
  std::vector<std::string> lines;
  // Line ends are stripped and empty lines dropped, so the list holds just the address and then
  // the pid.
  while (fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (!s.empty()) lines.push_back(s);
  }
  int status = pclose(f);
  // The exit status alone is not enough: both lines are needed, one to connect to the bus and one
  // to end it later.
  if (status != 0 || lines.size() < 2) return std::string("dbus-daemon did not start");
  address_ = lines[0];
  pid_ = std::stoi(lines[1]);
  return std::nullopt;
}

// ---- the watcher ----

namespace {

const char kWatcher[] = "org.kde.StatusNotifierWatcher";

// Opens a connection of the caller's own and registers it with the bus, which must happen before
// it can own a name or call others. Returns null with the reason in err on failure. The caller
// must close the connection as well as unref it, which libdbus requires for private connections.
DBusConnection* connect(const std::string& address, std::string* err) {
  DBusError e;
  dbus_error_init(&e);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &e);
  if (c && !dbus_bus_register(c, &e)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    c = nullptr;
  }
  if (!c) *err = e.message ? e.message : "cannot connect";
  dbus_error_free(&e);
  // Keeps libdbus from ending the whole test process when the bus goes away.
  if (c) dbus_connection_set_exit_on_disconnect(c, FALSE);
  return c;
}

// Reads a basic-typed value or a variant holding one.
bool readString(DBusMessageIter* it, std::string* out) {
  // Property values arrive wrapped in a variant, method arguments do not; the recursion lets one
  // function read both. Any other type, including the invalid type at the end of an array, returns
  // false and leaves out untouched.
  if (dbus_message_iter_get_arg_type(it) == DBUS_TYPE_VARIANT) {
    DBusMessageIter v;
    dbus_message_iter_recurse(it, &v);
    return readString(&v, out);
  }
  int t = dbus_message_iter_get_arg_type(it);
  if (t != DBUS_TYPE_STRING && t != DBUS_TYPE_OBJECT_PATH) return false;
  // libdbus hands out a pointer into the message, so the text is copied before the message can be
  // released.
  const char* s = nullptr;
  dbus_message_iter_get_basic(it, &s);
  *out = s;
  return true;
}

}  // namespace

// State shared by the test's thread and the serving thread. mu guards items and stop is atomic;
// the connections are set before the thread starts and closed after it is joined. Keeping call
// apart from serve means that a blocking call does not compete with the dispatch loop for incoming
// messages.
struct SniWatcher::Impl {
  std::string address;
  DBusConnection* serve = nullptr;  // the watcher's name, served by the thread
  DBusConnection* call = nullptr;   // blocking calls from the test
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<std::string> items;

  // Runs on the serving thread for each message dispatched there. self is the Impl passed when the
  // filter was added.
  static DBusHandlerResult filter(DBusConnection* c, DBusMessage* m, void* self) {
    auto* impl = static_cast<Impl*>(self);
    if (dbus_message_is_method_call(m, kWatcher, "RegisterStatusNotifierItem")) {
      const char* service = nullptr;
      if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID)) {
        std::lock_guard<std::mutex> lock(impl->mu);
        impl->items.push_back(service);
      }
      // The reply is sent even if the argument was not a string, so the caller does not wait for a
      // time-out; such a call is just not recorded.
      DBusMessage* r = dbus_message_new_method_return(m);
      dbus_connection_send(c, r, nullptr);
      dbus_message_unref(r);
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Leaves other messages to libdbus's further handling.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  // Sends a call and blocks up to 5000 ms for the reply. It takes over the reference to m in both
  // outcomes. On success the caller owns the reply and must unref it; an error reply or a time-out
  // comes back as an error text.
  common::Result<DBusMessage*> callMethod(DBusMessage* m) {
    DBusError e;
    dbus_error_init(&e);
    DBusMessage* r = dbus_connection_send_with_reply_and_block(call, m, 5000, &e);
    dbus_message_unref(m);
    if (!r) {
      std::string msg = e.message ? e.message : "call failed";
      dbus_error_free(&e);
      return common::Result<DBusMessage*>::Err(msg);
    }
    return common::Result<DBusMessage*>::Ok(r);
  }

  common::Result<DBusMessage*> getProperty(const std::string& service, const char* path, const char* iface,
                                           const std::string& name) {
    DBusMessage* m = dbus_message_new_method_call(service.c_str(), path, "org.freedesktop.DBus.Properties", "Get");
    // libdbus takes the address of a char pointer for each string argument, hence the local
    // variables.
    const char* i = iface;
    const char* n = name.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &i, DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID);
    return callMethod(m);
  }
};

SniWatcher::SniWatcher(std::string address) : impl_(std::make_unique<Impl>()) { impl_->address = std::move(address); }

SniWatcher::~SniWatcher() {
  // The loop looks at the flag after each wait of at most 100 ms, so the join is short when the
  // bus is idle. The thread must be gone before serve is closed under it. Either connection is
  // null if start() failed early.
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  for (DBusConnection* c : {impl_->serve, impl_->call}) {
    if (c) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
  }
}

common::MaybeError SniWatcher::start() {
  // Must precede the connections, because libdbus is then used from more than one thread.
  dbus_threads_init_default();
  std::string err;
  impl_->serve = connect(impl_->address, &err);
  if (!impl_->serve) return err;
  impl_->call = connect(impl_->address, &err);
  if (!impl_->call) return err;
  DBusError e;
  dbus_error_init(&e);
  // Without queueing, a name that another connection holds is an immediate failure, not a later
  // takeover.
  if (dbus_bus_request_name(impl_->serve, kWatcher, DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    dbus_error_free(&e);
    return std::string("cannot own ") + kWatcher;
  }
  // Nothing is dispatched until the thread runs, so a registration that arrives between owning the
  // name and this line waits in the queue and still reaches the filter.
  dbus_connection_add_filter(impl_->serve, &Impl::filter, impl_.get(), nullptr);
  impl_->thread = std::thread([impl = impl_.get()] {
    // Each pass waits up to 100 ms for traffic and dispatches; a false return means that the
    // connection was lost, which also ends the thread.
    while (!impl->stop && dbus_connection_read_write_dispatch(impl->serve, 100)) {
    }
  });
  return std::nullopt;
}

std::vector<std::string> SniWatcher::registered() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->items;
}

// Polls every 20 ms with copies from registered(), so the lock is not held while sleeping. With
// several registrations it returns the earliest.
std::string SniWatcher::waitForItem(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto items = registered();
    if (!items.empty()) return items.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::string();
}

common::Result<std::string> SniWatcher::stringProperty(const std::string& service, const std::string& name) {
  using R = common::Result<std::string>;
  auto r = impl_->getProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
  if (!r.ok()) return R::Err(r.error());
  DBusMessageIter it;
  std::string out;
  // readString copies the text into out, so the reply can be released before the result is built.
  bool ok = dbus_message_iter_init(*r, &it) && readString(&it, &out);
  dbus_message_unref(*r);
  return ok ? R::Ok(out) : R::Err("not a string: " + name);
}

common::Result<std::string> SniWatcher::objectProperty(const std::string& service, const std::string& name) {
  return stringProperty(service, name);
}

// Walks the reply step by step: variant, array, struct of width, height and bytes. Each step runs
// only if the type before it fitted, and just the first image in the array is read. An empty array
// shows an invalid element type and so ends in the error.
common::Result<Pixmap> SniWatcher::iconPixmap(const std::string& service) {
  using R = common::Result<Pixmap>;
  auto r = impl_->getProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  if (!r.ok()) return R::Err(r.error());
  Pixmap px;
  DBusMessageIter it, v, arr, st, bytes;
  bool ok = dbus_message_iter_init(*r, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT;
  if (ok) {
    dbus_message_iter_recurse(&it, &v);
    ok = dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_ARRAY;
  }
  if (ok) {
    dbus_message_iter_recurse(&v, &arr);
    ok = dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRUCT;
  }
  if (ok) {
    dbus_message_iter_recurse(&arr, &st);
    dbus_int32_t w = 0, h = 0;
    dbus_message_iter_get_basic(&st, &w);
    dbus_message_iter_next(&st);
    dbus_message_iter_get_basic(&st, &h);
    dbus_message_iter_next(&st);
    dbus_message_iter_recurse(&st, &bytes);
    const unsigned char* data = nullptr;
    int n = 0;
    // data points into the reply and n counts bytes, so the pixels are copied before the unref
    // below. In ARGB32 a 22 by 22 image takes 22 * 22 * 4 = 1936 bytes.
    dbus_message_iter_get_fixed_array(&bytes, &data, &n);
    px.width = w;
    px.height = h;
    px.argb.assign(reinterpret_cast<const char*>(data), n);
  }
  dbus_message_unref(*r);
  return ok ? R::Ok(px) : R::Err("IconPixmap has no image");
}

common::Result<std::string> SniWatcher::toolTip(const std::string& service) {
  using R = common::Result<std::string>;
  auto r = impl_->getProperty(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip");
  if (!r.ok()) return R::Err(r.error());
  // (icon name, icon pixmaps, title, description): the title.
  DBusMessageIter it, v, st;
  std::string out;
  bool ok = dbus_message_iter_init(*r, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT;
  if (ok) {
    dbus_message_iter_recurse(&it, &v);
    ok = dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_STRUCT;
  }
  if (ok) {
    dbus_message_iter_recurse(&v, &st);
    // Two steps, past the icon name and the icon pixmaps, leave the iterator on the title.
    dbus_message_iter_next(&st);
    dbus_message_iter_next(&st);
    ok = readString(&st, &out);
  }
  dbus_message_unref(*r);
  return ok ? R::Ok(out) : R::Err("ToolTip has no title");
}

// Asks the item for the object path of its menu, fetches the layout from there and flattens the
// root's direct children into a list. Entries nested deeper are in the reply but are not visited.
common::Result<std::vector<MenuEntry>> SniWatcher::menu(const std::string& service) {
  using R = common::Result<std::vector<MenuEntry>>;
  auto path = objectProperty(service, "Menu");
  if (!path.ok()) return R::Err(path.error());
  DBusMessage* m = dbus_message_new_method_call(service.c_str(), path->c_str(), "com.canonical.dbusmenu", "GetLayout");
  // Parent 0 is the root entry and depth -1 sets no limit. The empty name array that follows asks
  // for all properties; it still has to be opened and closed so that the call has its third
  // argument.
  dbus_int32_t parent = 0, depth = -1;
  DBusMessageIter a, names;
  dbus_message_iter_init_append(m, &a);
  dbus_message_iter_append_basic(&a, DBUS_TYPE_INT32, &parent);
  dbus_message_iter_append_basic(&a, DBUS_TYPE_INT32, &depth);
  dbus_message_iter_open_container(&a, DBUS_TYPE_ARRAY, "s", &names);
  dbus_message_iter_close_container(&a, &names);
  auto r = impl_->callMethod(m);
  if (!r.ok()) return R::Err(r.error());

  std::vector<MenuEntry> out;
  DBusMessageIter it, root, children;
  dbus_message_iter_init(*r, &it);
  dbus_message_iter_next(&it);  // revision
  dbus_message_iter_recurse(&it, &root);
  dbus_message_iter_next(&root);  // id
  dbus_message_iter_next(&root);  // properties
  dbus_message_iter_recurse(&root, &children);
  // Each child is a variant around a struct of id, properties and its own children. The type turns
  // invalid after the last one, which ends the loop.
  while (dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT) {
    DBusMessageIter v, item, props;
    dbus_message_iter_recurse(&children, &v);
    dbus_message_iter_recurse(&v, &item);
    MenuEntry e;
    dbus_int32_t id = 0;
    dbus_message_iter_get_basic(&item, &id);
    e.id = id;
    dbus_message_iter_next(&item);
    dbus_message_iter_recurse(&item, &props);
    // Property order does not matter, and keys not looked for are skipped. Missing ones keep the
    // defaults of MenuEntry.
    while (dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY) {
      DBusMessageIter kv;
      dbus_message_iter_recurse(&props, &kv);
      const char* key = nullptr;
      dbus_message_iter_get_basic(&kv, &key);
      dbus_message_iter_next(&kv);
      std::string value;
      if (std::string(key) == "label") readString(&kv, &e.label);
      if (std::string(key) == "type") readString(&kv, &e.type);
      // The value is a variant, so it is opened before its type is checked; anything but a boolean
      // counts as enabled.
      if (std::string(key) == "enabled") {
        DBusMessageIter b;
        dbus_message_iter_recurse(&kv, &b);
        dbus_bool_t on = TRUE;
        if (dbus_message_iter_get_arg_type(&b) == DBUS_TYPE_BOOLEAN) dbus_message_iter_get_basic(&b, &on);
        e.enabled = on;
      }
      dbus_message_iter_next(&props);
    }
    out.push_back(e);
    dbus_message_iter_next(&children);
  }
  dbus_message_unref(*r);
  return R::Ok(out);
}

// The Event arguments are the entry id, the event name, a variant with data and a timestamp. The
// call blocks until the item answers, so an error reply is returned to the test.
common::MaybeError SniWatcher::click(const std::string& service, int id) {
  auto path = objectProperty(service, "Menu");
  if (!path.ok()) return path.error();
  DBusMessage* m = dbus_message_new_method_call(service.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event");
  dbus_int32_t i = id;
  const char* event = "clicked";
  dbus_uint32_t ts = 0;
  DBusMessageIter a, v;
  dbus_message_iter_init_append(m, &a);
  dbus_message_iter_append_basic(&a, DBUS_TYPE_INT32, &i);
  dbus_message_iter_append_basic(&a, DBUS_TYPE_STRING, &event);
  // The variant must have a value, so an empty string fills it, and it must be closed before the
  // timestamp can be appended.
  dbus_message_iter_open_container(&a, DBUS_TYPE_VARIANT, "s", &v);
  const char* empty = "";
  dbus_message_iter_append_basic(&v, DBUS_TYPE_STRING, &empty);
  dbus_message_iter_close_container(&a, &v);
  dbus_message_iter_append_basic(&a, DBUS_TYPE_UINT32, &ts);
  auto r = impl_->callMethod(m);
  if (!r.ok()) return r.error();
  dbus_message_unref(*r);
  return std::nullopt;
}

// ---- the notification server ----

struct NotificationServer::Impl {
  std::string address;
  DBusConnection* conn = nullptr;
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<Notification> got;
  // Starts at 1 because 0 in a Notify call means that nothing is replaced. Guarded by mu.
  uint32_t nextId = 1;

  static DBusHandlerResult filter(DBusConnection* c, DBusMessage* m, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const char* iface = "org.freedesktop.Notifications";
    DBusMessage* r = nullptr;
    if (dbus_message_is_method_call(m, iface, "Notify")) {
      Notification n;
      DBusMessageIter it, arr;
      // The arguments are read by position: application name, replaced id, icon, summary, body,
      // actions. The iterator moves on even when a value had another type, so one odd argument
      // does not shift the rest.
      dbus_message_iter_init(m, &it);
      readString(&it, &n.appName);
      dbus_message_iter_next(&it);
      dbus_uint32_t replaces = 0;
      if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) dbus_message_iter_get_basic(&it, &replaces);
      dbus_message_iter_next(&it);
      dbus_message_iter_next(&it);  // icon
      readString(&it, &n.summary);
      dbus_message_iter_next(&it);
      readString(&it, &n.body);
      dbus_message_iter_next(&it);
      if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
        dbus_message_iter_recurse(&it, &arr);
        std::string a;
        // readString returns false at the end of the array, which ends the loop; keys and labels
        // stay alternating as sent.
        while (readString(&arr, &a)) {
          n.actions.push_back(a);
          dbus_message_iter_next(&arr);
        }
      }
      {
        std::lock_guard<std::mutex> lock(impl->mu);
        // A replacement keeps its id and does not use up a new one: calls replacing 0, 0 and 1 get
        // ids 1, 2 and 1, and nextId is then 3.
        n.id = replaces != 0 ? replaces : impl->nextId++;
      }
      r = dbus_message_new_method_return(m);
      dbus_uint32_t id = n.id;
      dbus_message_append_args(r, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
      // Answered before it is seen as received: a click the test sends
      // afterwards then reaches the caller after its answer, as on a desktop.
      dbus_connection_send(c, r, nullptr);
      dbus_message_unref(r);
      std::lock_guard<std::mutex> lock(impl->mu);
      // A replacement is appended as a further entry with the same id, so the earlier text stays
      // visible to the test. The lock is taken anew here, so it is not held while the answer is
      // sent.
      impl->got.push_back(n);
      return DBUS_HANDLER_RESULT_HANDLED;
    } else if (dbus_message_is_method_call(m, iface, "GetCapabilities")) {
      r = dbus_message_new_method_return(m);
      DBusMessageIter it, arr;
      dbus_message_iter_init_append(r, &it);
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
      // Announces that actions are supported, for clients that ask before adding any. The reply is
      // sent by the shared code below.
      for (const char* cap : {"actions", "body"}) dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &cap);
      dbus_message_iter_close_container(&it, &arr);
    }
    if (!r) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    dbus_connection_send(c, r, nullptr);
    dbus_message_unref(r);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
};

NotificationServer::NotificationServer(std::string address) : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
}

NotificationServer::~NotificationServer() {
  // Same order as in the watcher: the thread is stopped and joined before the connection it
  // dispatches is closed.
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->conn) {
    dbus_connection_close(impl_->conn);
    dbus_connection_unref(impl_->conn);
  }
}

common::MaybeError NotificationServer::start() {
  dbus_threads_init_default();
  std::string err;
  impl_->conn = connect(impl_->address, &err);
  if (!impl_->conn) return err;
  DBusError e;
  dbus_error_init(&e);
  if (dbus_bus_request_name(impl_->conn, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE, &e) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    dbus_error_free(&e);
    return std::string("cannot own org.freedesktop.Notifications");
  }
  // The filter is in place before the thread starts to dispatch, so the first Notify is already
  // recorded.
  dbus_connection_add_filter(impl_->conn, &Impl::filter, impl_.get(), nullptr);
  impl_->thread = std::thread([impl = impl_.get()] {
    while (!impl->stop && dbus_connection_read_write_dispatch(impl->conn, 100)) {
    }
  });
  return std::nullopt;
}

std::vector<Notification> NotificationServer::received() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->got;
}

// Called from the test's thread on the connection that the serving thread dispatches, which relies
// on the thread setup in start(); conn is null before that. The id is one from received().
void NotificationServer::clickDefault(uint32_t id) {
  DBusMessage* m =
      dbus_message_new_signal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
  dbus_uint32_t i = id;
  const char* key = "default";
  dbus_message_append_args(m, DBUS_TYPE_UINT32, &i, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
  dbus_connection_send(impl_->conn, m, nullptr);
  // Sending only queues the signal; the flush blocks until it is written out, so the click does
  // not wait for the serving loop.
  dbus_connection_flush(impl_->conn);
  dbus_message_unref(m);
}

}  // namespace testsupport

#endif
