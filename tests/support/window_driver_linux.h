// Driving the real window from outside, as a user would (Linux only): the
// program started with ROZ_E2E_LAYOUT=1 prints where each widget is, and
// xdotool moves the pointer there, clicks and types. The window tests and
// the window benchmark use it, for the native program and the one under
// Wine alike.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/child_process_linux.h"

namespace testsupport {

// A widget's rectangle in screen pixels.
struct ScreenRect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The last complete layout block of the program's output: each named
// widget's rectangle, moved by the window's screen position.
std::map<std::string, ScreenRect> ParseLayout(const std::string& output);

// The program started with its standard output in a file, read as it grows.
class WindowProgram {
 public:
  // argv[0] is the program. Standard error goes to errPath, or where this
  // process's goes when that is empty.
  common::MaybeError start(const std::vector<std::string>& argv, const std::string& outPath,
                           const std::string& errPath = "");
  std::string output() const;
  bool printed(const std::string& text) const { return output().find(text) != std::string::npos; }
  std::map<std::string, ScreenRect> layout() const { return ParseLayout(output()); }

  pid_t pid() const { return child_.pid(); }
  bool running() { return child_.running(); }
  // Ends it (SIGTERM, then SIGKILL) and waits for it.
  void stop() { child_.stop(); }
  void kill() { child_.kill(); }
  // The exit status once it ended; -1 while it runs or after a signal.
  int exitStatus() { return child_.exitStatus(); }

 private:
  ChildProcess child_;
  std::string outPath_;
};

// xdotool with these arguments; its output, or "" when it failed.
std::string XdoTool(const std::vector<std::string>& args);

// The first window whose title matches the pattern (an xdotool --name
// regular expression), "" when none does.
std::string FindWindow(const std::string& titlePattern, bool visibleOnly = true);

// A click in the middle of the rectangle: the pointer moves there, and the
// button goes down and up after the pause (a frame or two of the window).
void ClickAt(const ScreenRect& r, std::chrono::milliseconds pause = std::chrono::milliseconds(100));

// Types ASCII text into the focused field.
void TypeText(const std::string& text);

// Asks the window to close as a window manager does (WM_DELETE_WINDOW), on
// the display given (":N"); false when the display could not be opened.
bool RequestClose(const std::string& display, const std::string& window);

}  // namespace testsupport
