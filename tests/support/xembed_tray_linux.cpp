/*
 * Claims the tray selection with a small unmapped window, then leaves the X connection to a thread
 * that collects dock requests. start() makes its X calls before that thread exists and stop()
 * makes its own after joining it, so one thread at a time uses the connection. The list of docked
 * icons is shared with callers under mu_, and stop_ ends the loop.
 */
#include "support/xembed_tray_linux.h"

#include <poll.h>

#include "support/wait_for.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace testsupport {
namespace {

constexpr long kRequestDock = 0;  // SYSTEM_TRAY_REQUEST_DOCK

Display* asDisplay(void* d) { return static_cast<Display*>(d); }

}  // namespace

common::MaybeError XEmbedTray::start(const std::string& display) {
  stop();
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return "cannot open display " + display;
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  Atom selection = XInternAtom(d, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
  // XSetSelectionOwner would take the selection away from a present owner, so that is asked first.
  if (XGetSelectionOwner(d, selection) != None) {
    XCloseDisplay(d);
    return std::string("another tray already owns the display");
  }
  Window w = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  // Icons are drawn in the default visual, laid out side by side.
  long orientation = 0;  // _NET_SYSTEM_TRAY_ORIENTATION_HORZ
  // Xlib takes the data of a format 32 property as an array of long, even where long has 64 bits,
  // hence the type of both values.
  XChangeProperty(d, w, XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&orientation), 1);
  long visual = static_cast<long>(XVisualIDFromVisual(DefaultVisual(d, screen)));
  XChangeProperty(d, w, XInternAtom(d, "_NET_SYSTEM_TRAY_VISUAL", False), XA_VISUALID, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&visual), 1);
  XSetSelectionOwner(d, selection, w, CurrentTime);
  // XSetSelectionOwner does not tell whether it succeeded, so the owner is read back before the
  // tray is announced.
  if (XGetSelectionOwner(d, selection) != w) {
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return std::string("could not take the tray selection");
  }
  // The MANAGER announcement tells programs already waiting for a tray.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = root;
  ev.xclient.message_type = XInternAtom(d, "MANAGER", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = static_cast<long>(selection);
  ev.xclient.data.l[2] = static_cast<long>(w);
  XSendEvent(d, root, False, StructureNotifyMask, &ev);
  opcode_ = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  XFlush(d);
  display_ = d;
  window_ = w;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return std::nullopt;
}

// Dock requests arrive as client messages sent to the selection owner.
void XEmbedTray::run() {
  Display* d = asDisplay(display_);
  pollfd pfd{ConnectionNumber(d), POLLIN, 0};
  while (!stop_) {
    // poll() watches the socket alone: an event already in Xlib's queue would not wake it, so the
    // queue is emptied first.
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == opcode_ && ev.xclient.data.l[1] == kRequestDock) {
        std::lock_guard<std::mutex> lock(mu_);
        docked_.push_back(static_cast<unsigned long>(ev.xclient.data.l[2]));
      }
    }
    // A short wait so that stop() is seen without a wake-up of its own.
    poll(&pfd, 1, 100);
  }
}

void XEmbedTray::stop() {
  if (!display_) return;
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  Display* d = asDisplay(display_);
  // Destroying the owner window frees the selection, so a later start() on this display can take
  // it.
  XDestroyWindow(d, window_);
  XCloseDisplay(d);
  display_ = nullptr;
  window_ = 0;
}

std::vector<unsigned long> XEmbedTray::docked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return docked_;
}

unsigned long XEmbedTray::waitForDock(std::chrono::milliseconds timeout) const {
  unsigned long win = 0;
  WaitFor(
      [&] {
        // docked() copies the list under the lock and lets go, so run() can add to it while this
        // waits.
        auto d = docked();
        if (!d.empty()) win = d.front();
        return win != 0;
      },
      timeout, std::chrono::milliseconds(50));
  return win;
}

}  // namespace testsupport
