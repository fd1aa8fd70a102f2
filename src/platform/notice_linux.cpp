// A notice for a person at the desktop, where there is no window to show
// it in: a desktop notification on the session bus.
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/dbus_api_linux.h"
#include "platform/platform.h"
#include "platform/session_bus_linux.h"

namespace platform {

namespace sessionbus {

// An address set in the environment wins. Otherwise the socket in the runtime directory is used,
// but only if it exists: /run/user/1000 gives "unix:path=/run/user/1000/bus". Empty means no
// session bus was found.
std::string Address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    const std::string sock = std::string(run) + "/bus";
    if (::access(sock.c_str(), F_OK) == 0) return "unix:path=" + sock;
  }
  return {};
}

}  // namespace sessionbus

bool ShowNotice(const std::string& title, const std::string& body) {
  const std::string address = sessionbus::Address();
  // Checked before the first libdbus call below.
  if (address.empty() || !dbusapi::Available()) return false;
  DBusError err;
  dbus_error_init(&err);
  // A private connection is shared with no other user of libdbus in the process, so this function
  // must both close it and drop its reference.
  DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
  if (!conn) {
    dbus_error_free(&err);
    return false;
  }
  // With this flag on, libdbus would end the whole process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(conn, FALSE);
  bool shown = false;
  // The bus accepts no other message from a connection until it has registered.
  if (dbus_bus_register(conn, &err)) {
    const char* name = "org.freedesktop.Notifications";
    DBusMessage* m = dbus_message_new_method_call(name, "/org/freedesktop/Notifications", name, "Notify");
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(m, &it);
    const char* app = "上网认证";
    const char* icon = "";
    const char* summary = title.c_str();
    const char* text = body.c_str();
    // 0 replaces no earlier notification, and the timeout of -1 leaves the display time to the
    // desktop.
    const dbus_uint32_t replaces = 0;
    const dbus_int32_t timeout = -1;
    // The order and types of the arguments must match Notify's signature, susssasa{sv}i.
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &app);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &icon);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &summary);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text);
    // No actions and no hints, but both empty arrays must still be appended or the signature would
    // not match.
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
    dbus_message_iter_close_container(&it, &arr);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &arr);
    dbus_message_iter_close_container(&it, &arr);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &timeout);
    // A short wait: the program ends right after, and a desktop without a
    // notification service must not hold it up.
    if (DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, m, 2000, &err)) {
      // Only a real reply counts as shown; an error reply or a time-out comes back as null.
      shown = true;
      dbus_message_unref(reply);
    }
    dbus_message_unref(m);
  }
  dbus_error_free(&err);
  // libdbus requires a private connection to be closed before its last reference goes.
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
  return shown;
}

}  // namespace platform
