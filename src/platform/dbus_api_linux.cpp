// libdbus, loaded at its first use rather than linked.
//
// Only the window's tray and the desktop notices speak D-Bus; the console
// mode (--login) and the console commands never do, and linked, libdbus
// (with libsystemd and the libraries it brings) would be mapped into every
// one of them. So the program defines the libdbus functions it calls, each
// a forwarder to the library's own function, looked up in one table filled
// at the first call. The tray and the notice code call libdbus as they
// would a linked one.
//
// Where libdbus cannot be loaded every forwarder answers nothing (0, false,
// null): CreateTray and ShowNotice ask DBusAvailable() first and give up.
#include <dbus/dbus.h>

#include <cstdarg>
#include <mutex>

#include "platform/dbus_api_linux.h"
#include "platform/platform.h"

namespace {

// Each libdbus function the platform package calls: its result, name,
// parameters and the arguments handed on. The two taking "..." are written
// out below, through their va_list forms.
#define ROZ_DBUS_FUNCTIONS(X)                                                                                         \
  X(dbus_bool_t, dbus_threads_init_default, (void), ())                                                               \
  X(void, dbus_error_init, (DBusError * e), (e))                                                                      \
  X(void, dbus_error_free, (DBusError * e), (e))                                                                      \
  X(dbus_bool_t, dbus_error_is_set, (const DBusError* e), (e))                                                        \
  X(DBusConnection*, dbus_connection_open_private, (const char* a, DBusError* e), (a, e))                             \
  X(void, dbus_connection_close, (DBusConnection * c), (c))                                                           \
  X(void, dbus_connection_unref, (DBusConnection * c), (c))                                                           \
  X(void, dbus_connection_set_exit_on_disconnect, (DBusConnection * c, dbus_bool_t b), (c, b))                        \
  X(dbus_bool_t, dbus_connection_register_object_path,                                                                \
    (DBusConnection * c, const char* p, const DBusObjectPathVTable* v, void* d), (c, p, v, d))                        \
  X(dbus_bool_t, dbus_connection_add_filter,                                                                          \
    (DBusConnection * c, DBusHandleMessageFunction f, void* d, DBusFreeFunction ff), (c, f, d, ff))                   \
  X(dbus_bool_t, dbus_connection_send, (DBusConnection * c, DBusMessage * m, dbus_uint32_t * s), (c, m, s))           \
  X(dbus_bool_t, dbus_connection_send_with_reply, (DBusConnection * c, DBusMessage * m, DBusPendingCall * *p, int t), \
    (c, m, p, t))                                                                                                     \
  X(DBusMessage*, dbus_connection_send_with_reply_and_block,                                                          \
    (DBusConnection * c, DBusMessage * m, int t, DBusError* e), (c, m, t, e))                                         \
  X(void, dbus_connection_flush, (DBusConnection * c), (c))                                                           \
  X(dbus_bool_t, dbus_connection_read_write, (DBusConnection * c, int t), (c, t))                                     \
  X(DBusDispatchStatus, dbus_connection_dispatch, (DBusConnection * c), (c))                                          \
  X(DBusDispatchStatus, dbus_connection_get_dispatch_status, (DBusConnection * c), (c))                               \
  X(dbus_bool_t, dbus_connection_get_unix_fd, (DBusConnection * c, int* fd), (c, fd))                                 \
  X(dbus_bool_t, dbus_connection_has_messages_to_send, (DBusConnection * c), (c))                                     \
  X(void, dbus_connection_set_wakeup_main_function,                                                                   \
    (DBusConnection * c, DBusWakeupMainFunction f, void* d, DBusFreeFunction ff), (c, f, d, ff))                      \
  X(dbus_bool_t, dbus_bus_register, (DBusConnection * c, DBusError * e), (c, e))                                      \
  X(void, dbus_bus_add_match, (DBusConnection * c, const char* r, DBusError* e), (c, r, e))                           \
  X(int, dbus_bus_request_name, (DBusConnection * c, const char* n, unsigned int f, DBusError* e), (c, n, f, e))      \
  X(const char*, dbus_bus_get_unique_name, (DBusConnection * c), (c))                                                 \
  X(void, dbus_pending_call_unref, (DBusPendingCall * p), (p))                                                        \
  X(DBusMessage*, dbus_pending_call_steal_reply, (DBusPendingCall * p), (p))                                          \
  X(dbus_bool_t, dbus_pending_call_set_notify,                                                                        \
    (DBusPendingCall * p, DBusPendingCallNotifyFunction f, void* d, DBusFreeFunction ff), (p, f, d, ff))              \
  X(dbus_bool_t, dbus_pending_call_get_completed, (DBusPendingCall * p), (p))                                         \
  X(DBusMessage*, dbus_message_new_method_call, (const char* b, const char* p, const char* i, const char* m),         \
    (b, p, i, m))                                                                                                     \
  X(DBusMessage*, dbus_message_new_method_return, (DBusMessage * m), (m))                                             \
  X(DBusMessage*, dbus_message_new_signal, (const char* p, const char* i, const char* n), (p, i, n))                  \
  X(DBusMessage*, dbus_message_new_error, (DBusMessage * m, const char* n, const char* t), (m, n, t))                 \
  X(void, dbus_message_unref, (DBusMessage * m), (m))                                                                 \
  X(int, dbus_message_get_type, (DBusMessage * m), (m))                                                               \
  X(const char*, dbus_message_get_member, (DBusMessage * m), (m))                                                     \
  X(const char*, dbus_message_get_interface, (DBusMessage * m), (m))                                                  \
  X(dbus_bool_t, dbus_message_is_signal, (DBusMessage * m, const char* i, const char* n), (m, i, n))                  \
  X(void, dbus_message_set_no_reply, (DBusMessage * m, dbus_bool_t b), (m, b))                                        \
  X(void, dbus_message_set_auto_start, (DBusMessage * m, dbus_bool_t b), (m, b))                                      \
  X(dbus_bool_t, dbus_message_append_args_valist, (DBusMessage * m, int t, va_list a), (m, t, a))                     \
  X(dbus_bool_t, dbus_message_get_args_valist, (DBusMessage * m, DBusError * e, int t, va_list a), (m, e, t, a))      \
  X(dbus_bool_t, dbus_message_iter_init, (DBusMessage * m, DBusMessageIter * i), (m, i))                              \
  X(void, dbus_message_iter_init_append, (DBusMessage * m, DBusMessageIter * i), (m, i))                              \
  X(int, dbus_message_iter_get_arg_type, (DBusMessageIter * i), (i))                                                  \
  X(void, dbus_message_iter_get_basic, (DBusMessageIter * i, void* v), (i, v))                                        \
  X(dbus_bool_t, dbus_message_iter_next, (DBusMessageIter * i), (i))                                                  \
  X(void, dbus_message_iter_recurse, (DBusMessageIter * i, DBusMessageIter * s), (i, s))                              \
  X(dbus_bool_t, dbus_message_iter_append_basic, (DBusMessageIter * i, int t, const void* v), (i, t, v))              \
  X(dbus_bool_t, dbus_message_iter_append_fixed_array, (DBusMessageIter * i, int t, const void* v, int n),            \
    (i, t, v, n))                                                                                                     \
  X(dbus_bool_t, dbus_message_iter_open_container, (DBusMessageIter * i, int t, const char* s, DBusMessageIter* c),   \
    (i, t, s, c))                                                                                                     \
  X(dbus_bool_t, dbus_message_iter_close_container, (DBusMessageIter * i, DBusMessageIter * c), (i, c))

// One pointer for each function in the list above, named after the function it holds. Within this
// file `a->dbus_message_unref` is therefore the library's own function, while a plain
// `dbus_message_unref` is the forwarder defined further down. The slots start out null and are
// filled in api() alone.
struct DBusApi {
// The type is taken from the header's declaration, so a slot cannot disagree with dbus.h:
// dbus_message_get_type gives an `int (*)(DBusMessage*)`. The leading `::` is needed because the
// member has the same name as the function. The other three macro parameters go unused here.
#define ROZ_DBUS_SLOT(ret, name, params, args) decltype(&::name) name = nullptr;
  // A row added to the list yields a slot here, a lookup in api() and a forwarder below, so the
  // three stay in step.
  ROZ_DBUS_FUNCTIONS(ROZ_DBUS_SLOT)
#undef ROZ_DBUS_SLOT
};

// The table, loaded once by whichever thread asks first; null when libdbus
// cannot be loaded or lacks a function (one older than the program needs).
const DBusApi* api() {
  // Initialising a local static runs the lambda once, and threads that arrive meanwhile wait for
  // it to finish. A failure is kept as well: a null result stands until the process ends, with no
  // second attempt. Code run from the lambda must not call a forwarder, as that would enter this
  // same initialisation again.
  static const DBusApi* const loaded = []() -> const DBusApi* {
    // The name carries the ABI number, as the runtime library is installed; the bare
    // "libdbus-1.so" usually comes with the development files only.
    auto lib = platform::OpenSharedLibrary("libdbus-1.so.3");
    if (!lib.ok()) return nullptr;
    // Static because its address outlives the lambda. It is written only during this
    // initialisation and handed out as const, so the forwarders can read it without a lock.
    static DBusApi table;
    // Shared by all the lookups and tested once after the last. If one of them left anything in
    // it, the whole table is given up, so that no forwarder is left to call through an empty slot.
    std::string missing;
// `#name` makes the symbol's text from the same word that picks the slot, so a function cannot
// land in another one's place.
#define ROZ_DBUS_FIND(ret, name, params, args) platform::FindSharedLibraryFunction(*lib, #name, table.name, missing);
    // Runs through the whole list even after a lookup has failed; the decision comes afterwards.
    ROZ_DBUS_FUNCTIONS(ROZ_DBUS_FIND)
#undef ROZ_DBUS_FIND
    return missing.empty() ? &table : nullptr;
  }();
  return loaded;
}

// The answer of a forwarder without a table. T() is zero for numbers, FALSE for dbus_bool_t and
// null for pointers. For DBusDispatchStatus zero means DBUS_DISPATCH_DATA_REMAINS, so a loop that
// dispatches until the data is used up must not be entered unless Available() was true.
template <typename T>
T nothing() {
  return T();
}
// Lets void functions share the forwarder's one `return nothing<ret>()` line, since a void
// function may return a void expression.
template <>
void nothing<void>() {}

}  // namespace

namespace platform::dbusapi {

// Looks at the same table as the forwarders, so its answer matches what they do and does not
// change later in the process.
bool Available() { return api() != nullptr; }

}  // namespace platform::dbusapi

extern "C" {

// Without a table a forwarder returns before touching its arguments, so output parameters keep
// their old contents: dbus_error_init leaves the DBusError unset, and dbus_connection_get_unix_fd
// does not write the descriptor. The underscore in `table_` keeps it apart from the parameter
// names in the list.
#define ROZ_DBUS_FORWARD(ret, name, params, args) \
  ret name params {                               \
    const DBusApi* table_ = api();                \
    if (!table_) return nothing<ret>();           \
    return table_->name args;                     \
  }
// These definitions have C linkage and follow the header's declarations, so a row whose parameters
// differ from dbus.h fails to compile.
ROZ_DBUS_FUNCTIONS(ROZ_DBUS_FORWARD)
#undef ROZ_DBUS_FORWARD

dbus_bool_t dbus_message_append_args(DBusMessage* m, int first, ...) {
  const DBusApi* a = api();
  // Leaves before va_start, so there is no va_list to end on this path.
  if (!a) return FALSE;
  va_list args;
  // A "..." cannot be handed on as it is, only as a va_list. For (m, DBUS_TYPE_STRING, &s,
  // DBUS_TYPE_INVALID), `first` is DBUS_TYPE_STRING and `args` begins at &s, which is why the call
  // below passes both.
  va_start(args, first);
  const dbus_bool_t ok = a->dbus_message_append_args_valist(m, first, args);
  // Must run in the function that called va_start, so the result is held in `ok` until then. After
  // the call `args` may not be read again.
  va_end(args);
  return ok;
}

// The reading counterpart: here the variable arguments are type codes and addresses to store
// values at, closed by DBUS_TYPE_INVALID.
dbus_bool_t dbus_message_get_args(DBusMessage* m, DBusError* e, int first, ...) {
  const DBusApi* a = api();
  // Neither `e` nor the caller's variables are written here, so a caller has to go by the FALSE
  // and not by an error text.
  if (!a) return FALSE;
  va_list args;
  va_start(args, first);
  // `e` is passed by name and stays outside the va_list, which again starts just after `first`.
  const dbus_bool_t ok = a->dbus_message_get_args_valist(m, e, first, args);
  va_end(args);
  return ok;
}

}  // extern "C"
