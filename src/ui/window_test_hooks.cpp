/*
 * Turns finished frames into stdout lines that another process can wait for and parse.
 * windowOpened() has to run before a window's first frameShown(): it arms the one-shot frame
 * report and forgets the remembered layout, so both are printed afresh. With both switches off,
 * frameShown() prints nothing.
 */
#include "ui/window_test_hooks.h"

#include <GLFW/glfw3.h>
#include <imgui/imgui.h>

#include <cstdio>

#include "platform/platform.h"

namespace ui {

WindowTestHooks WindowTestHooks::FromEnvironment() {
  WindowTestHooks hooks;
  hooks.printLayout_ = platform::Getenv("ROZ_E2E_LAYOUT") == "1";
  hooks.reportFirstFrame_ = platform::Getenv("ROZ_REPORT_FIRST_FRAME") == "1";
  return hooks;
}

void WindowTestHooks::windowOpened() {
  reportNext_ = reportFirstFrame_;
  ++opened_;
  // A new window: its layout is printed again, whatever the last one was.
  printed_.clear();
  // An empty layout equals the cleared map, so then only the position can trigger the print.
  winX_ = winY_ = -1;
}

void WindowTestHooks::frameShown(GLFWwindow* win, const View& view, int atlasBuilds) {
  if (reportNext_) {
    int cjk = 0;
    // Needs at least one font in the atlas; glyphs of later fonts are not counted.
    for (const ImFontGlyph& g : ImGui::GetIO().Fonts->Fonts[0]->Glyphs) {
      cjk += g.Codepoint >= 0x4E00 && g.Codepoint <= 0x9FFF;
    }
    if (opened_ == 1) {
      std::printf("[frame] first cjk=%d builds=%d\n", cjk, atlasBuilds);
    } else {
      // opened_ includes the first window, so the third one prints "shown 2".
      std::printf("[frame] shown %d cjk=%d builds=%d\n", opened_ - 1, cjk, atlasBuilds);
    }
    // A piped stdout is block-buffered: unflushed, the line would reach its reader late.
    std::fflush(stdout);
    reportNext_ = false;
  }
  if (printLayout_) printLayout(win, view);
}

// One block per change: the window's screen position, then one line per
// named widget, then an end line.
void WindowTestHooks::printLayout(GLFWwindow* win, const View& view) {
  int x = 0, y = 0;
  glfwGetWindowPos(win, &x, &y);
  const auto& rects = view.rects();
  if (rects == printed_ && x == winX_ && y == winY_) return;
  printed_ = rects;
  winX_ = x;
  winY_ = y;
  std::printf("[layout] window %d %d\n", x, y);
  for (const auto& [name, r] : rects) {
    std::printf("[layout] %s %d %d %d %d\n", name.c_str(), static_cast<int>(r.x), static_cast<int>(r.y),
                static_cast<int>(r.w), static_cast<int>(r.h));
  }
  std::printf("[layout] end\n");
  std::fflush(stdout);
}

}  // namespace ui
