#include "support/xvfb_linux.h"

#include <chrono>
#include <random>
#include <thread>

#include "platform/platform.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace testsupport {

bool Xvfb::start(const std::string& screen) {
  stop();
  static std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string d = ":" + std::to_string(std::uniform_int_distribution<int>(100, 8000)(rng));
    ChildOptions o;
    // -noreset: the server keeps its state (the resource database of
    // mergeResources) when its last client disconnects, as a desktop's does.
    o.argv = {"Xvfb", d, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    o.out = "/dev/null";
    o.errToOut = true;
    if (server_.start(o)) continue;
    for (int i = 0; i < 200; ++i) {
      if (!server_.running()) break;  // gave up: the number was taken
      if (Display* dpy = XOpenDisplay(d.c_str())) {
        XCloseDisplay(dpy);
        display_ = d;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    server_.stop();
  }
  return false;
}

void Xvfb::stop() {
  server_.stop();
  display_.clear();
}

bool Xvfb::mergeResources(const std::string& lines) const {
  if (display_.empty()) return false;
  Display* dpy = XOpenDisplay(display_.c_str());
  if (!dpy) return false;
  // The root window's RESOURCE_MANAGER property is the database every
  // client reads. Its readers keep the last line for a name, so lines added
  // at the end replace earlier ones.
  const char* current = XResourceManagerString(dpy);
  std::string text = current ? current : "";
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text += lines;
  if (text.back() != '\n') text.push_back('\n');
  XChangeProperty(dpy, RootWindow(dpy, 0), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

bool Xvfb::screenshot(const std::string& pngPath) const {
  if (display_.empty()) return false;
  auto r = platform::RunHidden("import", {"-display", display_, "-window", "root", pngPath});
  return r.started && r.exitCode == 0;
}

}  // namespace testsupport
