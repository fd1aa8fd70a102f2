// What the window reports for the tests and the start-up benchmark, and
// nothing else: the frame loop hands each finished frame here and stays free
// of test switches.
//
//   ROZ_REPORT_FIRST_FRAME=1  prints "[frame] first cjk=N" once the first
//                             frame is on screen, N the Chinese characters
//                             it could draw (the benchmark times start-up
//                             by it, and shows that the form was there).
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

  // Called after every frame swapped to the screen.
  void frameShown(GLFWwindow* win, const View& view);

 private:
  void printLayout(GLFWwindow* win, const View& view);

  bool reportFirstFrame_ = false;
  bool printLayout_ = false;
  // The last layout printed, so an unchanged one is not printed again.
  std::map<std::string, WidgetRect> printed_;
  int winX_ = -1, winY_ = -1;
};

}  // namespace ui
