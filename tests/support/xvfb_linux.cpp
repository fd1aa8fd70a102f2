#include "support/xvfb_linux.h"

#include <chrono>
#include <random>
#include <thread>

#include "platform/platform.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace testsupport {

bool Xvfb::start(const std::string& screen) {
  stop();
  static std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string d = ":" + std::to_string(std::uniform_int_distribution<int>(100, 8000)(rng));
    ChildOptions o;
    o.argv = {"Xvfb", d, "-screen", "0", screen, "-nolisten", "tcp"};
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

bool Xvfb::screenshot(const std::string& pngPath) const {
  if (display_.empty()) return false;
  auto r = platform::RunHidden("import", {"-display", display_, "-window", "root", pngPath});
  return r.started && r.exitCode == 0;
}

}  // namespace testsupport
