/*
 * Finds widgets in the text a window program prints and acts on them through xdotool, while a
 * request to close goes straight through Xlib. A test starts a WindowProgram, reads layout() from
 * the growing output file and passes a rectangle to ClickAt. The output is read afresh at each
 * call, so a later layout block replaces an earlier one.
 */
#include "support/window_driver_linux.h"

#include <sstream>
#include <thread>

#include "platform/platform.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace testsupport {

std::map<std::string, ScreenRect> ParseLayout(const std::string& out) {
  // Searching backwards from the last end marker passes over a block still being written: after
  // "window A, end, window B" the result is A's block.
  const size_t end = out.rfind("[layout] end");
  if (end == std::string::npos) return {};
  const size_t begin = out.rfind("[layout] window", end);
  if (begin == std::string::npos) return {};
  std::map<std::string, ScreenRect> rects;
  std::istringstream in(out.substr(begin, end - begin));
  std::string line;
  int wx = 0, wy = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tag, name;
    ls >> tag >> name;
    // The window line comes first, so its position is known when the widgets follow: a window at
    // 100 50 and a widget at 10 20 give 110 70.
    if (name == "window") {
      ls >> wx >> wy;
      continue;
    }
    ScreenRect r;
    ls >> r.x >> r.y >> r.w >> r.h;
    r.x += wx;
    r.y += wy;
    rects[name] = r;
  }
  return rects;
}

common::MaybeError WindowProgram::start(const std::vector<std::string>& argv, const std::string& outPath,
                                        const std::string& errPath) {
  outPath_ = outPath;
  ChildOptions o;
  o.argv = argv;
  o.out = outPath;
  o.err = errPath;
  return child_.start(o);
}

std::string WindowProgram::output() const { return outPath_.empty() ? std::string() : ReadWholeFile(outPath_); }

std::string XdoTool(const std::vector<std::string>& args) {
  auto r = platform::RunHidden("/usr/bin/xdotool", args);
  return r.started && r.exitCode == 0 ? r.output : std::string();
}

std::string FindWindow(const std::string& titlePattern, bool visibleOnly) {
  std::vector<std::string> args = {"search"};
  if (visibleOnly) args.push_back("--onlyvisible");
  args.insert(args.end(), {"--name", titlePattern});
  const std::string out = XdoTool(args);
  return out.substr(0, out.find('\n'));
}

void ClickAt(const ScreenRect& r, std::chrono::milliseconds pause) {
  XdoTool({"mousemove", std::to_string(r.x + r.w / 2), std::to_string(r.y + r.h / 2)});
  std::this_thread::sleep_for(pause);
  XdoTool({"click", "1"});
  std::this_thread::sleep_for(pause * 2);
}

void TypeText(const std::string& text) { XdoTool({"type", "--delay", "30", text}); }

bool RequestClose(const std::string& display, const std::string& window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  // The window must be given as a number: stoul throws on the "" that FindWindow returns for no
  // match.
  ev.xclient.window = std::stoul(window);
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}

}  // namespace testsupport
