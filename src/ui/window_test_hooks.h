// What the window reports for the tests and the start-up benchmark, and
// nothing else: the frame loop hands each finished frame here and stays free
// of test switches.
//
//   ROZ_REPORT_FIRST_FRAME=1  prints "[frame] first cjk=N builds=B" once
//                             the first frame is on screen, N the Chinese
//                             characters it could draw (the benchmark times
//                             start-up by it, and shows that the form was
//                             there), B the atlas builds it took; and
//                             "[frame] shown K cjk=N builds=B" for the first
//                             frame of the window made again the K-th time.
//   ROZ_E2E_LAYOUT=1          prints where each widget is, in window pixels,
//                             whenever that changes (the window tests click
//                             by it).
#pragma once

#include <map>
#include <string>

#include "ui/view.h"

struct GLFWwindow;

namespace ui {

class WindowTestHooks {
 public:
  // Reads the switches from the environment, once.
  static WindowTestHooks FromEnvironment();

  // Called when the window has been made (again).
  void windowOpened();
  // Called after every frame swapped to the screen, with the atlas builds
  // of this window so far.
  void frameShown(GLFWwindow* win, const View& view, int atlasBuilds);

 private:
  void printLayout(GLFWwindow* win, const View& view);

  bool reportFirstFrame_ = false;
  bool reportNext_ = false;  // the next frame is a new window's first
  int opened_ = 0;           // windows made so far
  bool printLayout_ = false;
  // The last layout printed, so an unchanged one is not printed again.
  std::map<std::string, WidgetRect> printed_;
  int winX_ = -1, winY_ = -1;
};

}  // namespace ui
