// The event loop: one GLFW window drawn by Dear ImGui.
//
// The loop sleeps in glfwWaitEvents, so an idle window costs no CPU. A
// closure posted from a background task wakes it (glfwPostEmptyEvent); the
// loop then runs every queued closure in order and draws. After each wake it
// draws two more frames: ImGui needs them to finish a click.
//
// Sizes follow the monitor's content scale (Xft.dpi on X11, the monitor's
// DPI on Windows): the window is made at its size in layout units times the
// scale, and the style and the glyphs are made at that scale. When the
// window moves to a monitor of another scale, the next frame restyles and
// rebuilds the glyphs.
#include <GLFW/glfw3.h>
#include <imgui/backends/imgui_impl_glfw.h>
#include <imgui/backends/imgui_impl_opengl3.h>
#include <imgui/imgui.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/tray.h"
#include "ui/app.h"
#include "ui/glyph_atlas.h"
#include "ui/icon.h"
#include "ui/theme.h"
#include "ui/view.h"
#include "ui/window_test_hooks.h"

namespace ui {
namespace {

void quitNow() {
  std::fflush(nullptr);
  platform::ExitProcess(0);
}

class WindowHost {
 public:
  explicit WindowHost(App& app) : app_(app), view_(app, glyphs_) {}

  // Opens the window; false when it cannot be made, and failure() says why.
  bool open() {
    glfwSetErrorCallback([](int code, const char* text) {
      std::fprintf(stderr, "GLFW error %d: %s\n", code, text);
      lastGlfwError() = code;
    });
    if (!glfwInit()) return false;
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    // The application's unique identifier, where the system has a place for
    // it (the X11 window class).
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "com.tamrix.client");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "rozivoveru");
    // The size below is in layout units: GLFW multiplies it by the content
    // scale of the monitor the window opens on, and follows later moves
    // where the system leaves that to the program (Windows).
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    win_ = glfwCreateWindow(kWidth, kHeight, app_.windowTitle.c_str(), nullptr, nullptr);
    if (!win_) return false;
    glfwSetWindowUserPointer(win_, this);
    glfwSetWindowContentScaleCallback(win_, [](GLFWwindow* w, float, float) {
      static_cast<WindowHost*>(glfwGetWindowUserPointer(w))->scaleChanged_ = true;
    });
    glfwMakeContextCurrent(win_);
    glfwSwapInterval(1);
    setWakeHook([] { glfwPostEmptyEvent(); });

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;               // nothing written beside the program
    io.ConfigInputTextCursorBlink = false;  // a blinking caret would need a timer
    applyScale();
    ImGui_ImplGlfw_InitForOpenGL(win_, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    glyphs_.build(io.Fonts);
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    tests_ = WindowTestHooks::FromEnvironment();
    return true;
  }

  // Why open() failed, for a person who started the program from the
  // desktop and would see no line on standard error.
  static std::string failure() {
    const int code = lastGlfwError();
    if (code == GLFW_VERSION_UNAVAILABLE || code == GLFW_API_UNAVAILABLE) {
      return "无法创建窗口: 本机的显卡驱动不支持 OpenGL 3.0。\n请安装或更新显卡驱动后重试; 不需要窗口时可用 --login "
             "在控制台模式下运行。";
    }
    return "无法创建窗口 (GLFW 错误 " + std::to_string(code) + ")。";
  }

  GLFWwindow* window() const { return win_; }
  App& app() const { return app_; }

  [[noreturn]] void loop() {
    for (;;) {
      waitForEvents();
      runPending();
      sync();
      // Nothing to draw while the window sits in the tray or is minimised.
      if (!app_.windowShown) continue;
      int width = 0, height = 0;
      glfwGetFramebufferSize(win_, &width, &height);
      if (width <= 0 || height <= 0) continue;
      newFrameAndDrawView();
      render(width, height);
      glfwSwapBuffers(win_);
      afterFrameShown();
    }
  }

 private:
  // Sleeps until an event comes, except for the frames still owed after the
  // last wake: those only poll.
  void waitForEvents() {
    if (framesOwed_ > 0) {
      glfwPollEvents();
      --framesOwed_;
    } else {
      glfwWaitEvents();
      framesOwed_ = 2;
    }
  }

  void newFrameAndDrawView() {
    RunFrame(
        view_, glyphs_,
        [] {
          ImGui_ImplOpenGL3_NewFrame();
          ImGui_ImplGlfw_NewFrame();
        },
        [this] {
          ImGui_ImplOpenGL3_DestroyFontsTexture();
          ImGui_ImplOpenGL3_CreateFontsTexture();
          glyphsMade_ = true;
        });
  }

  void afterFrameShown() {
    tests_.frameShown(win_, view_);
    // New glyphs leave the font pages they read and the old atlas's memory
    // behind; handed back once the frame is out, not while it waits.
    if (glyphsMade_) {
      glyphsMade_ = false;
      glyphs_.releaseFontPages();
      platform::ReleaseFreeHeap();
    }
  }

  void render(int width, int height) {
    glViewport(0, 0, width, height);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  }

  // Styles the window for the scale of the monitor it is on. The glyphs are
  // made for the display's pixels; the layout is in window coordinates,
  // which are those pixels on X11 and Windows but may be coarser (Wayland,
  // macOS: the system scales the window up), and then only the glyphs grow.
  void applyScale() {
    float sx = 1, sy = 1;
    glfwGetWindowContentScale(win_, &sx, &sy);
    const float pixels = sx > 0 ? sx : 1.0f;  // pixels per unit
    int ww = 0, wh = 0, fw = 0, fh = 0;
    glfwGetWindowSize(win_, &ww, &wh);
    glfwGetFramebufferSize(win_, &fw, &fh);
    const float pixelsPerCoord = ww > 0 && fw > 0 ? static_cast<float>(fw) / ww : 1.0f;
    const float layout = pixels / pixelsPerCoord;  // window coordinates per unit
    if (pixels == pixels_ && layout == layout_) return;
    const bool moved = pixels_ > 0;
    pixels_ = pixels;
    layout_ = layout;
    ImGuiStyle& style = ImGui::GetStyle();
    style = ImGuiStyle();
    theme::Apply(style, layout);
    ImGui::GetIO().FontGlobalScale = 1.0f / pixelsPerCoord;
    glyphs_.setScale(pixels);  // rebuilt before the next frame (RunFrame)
    view_.scale = layout;
    const auto coords = [layout](int units) { return static_cast<int>(std::lround(units * layout)); };
    if (moved) {
      // On another monitor the system resizes the window for the new scale,
      // but not below the old scale's least size: from a finer monitor to a
      // coarser one it stays too large, and grows with every trip back. The
      // old limit goes first, then the window takes its size for this scale.
      glfwSetWindowSizeLimits(win_, GLFW_DONT_CARE, GLFW_DONT_CARE, GLFW_DONT_CARE, GLFW_DONT_CARE);
      glfwSetWindowSize(win_, coords(kWidth), coords(kHeight));
    }
    // Resizable, but not below what the rows need.
    glfwSetWindowSizeLimits(win_, coords(kMinWidth), coords(kMinHeight), GLFW_DONT_CARE, GLFW_DONT_CARE);
  }

  // Brings the GLFW window in line with App's state.
  void sync() {
    if (scaleChanged_) {
      scaleChanged_ = false;
      applyScale();
    }
    if (app_.iconRevision != iconSeen_) {
      iconSeen_ = app_.iconRevision;
      const Resource& r = app_.windowIcon.bytes.empty() ? app_.appIcon : app_.windowIcon;
      auto img = image::DecodePNG(r.name, r.bytes);
      if (img.ok()) {
        GLFWimage gi{img->width, img->height, img->rgba.data()};
        glfwSetWindowIcon(win_, 1, &gi);
      }
    }
    if (app_.titleBarRevision != titleSeen_) {
      titleSeen_ = app_.titleBarRevision;
      uploadLogo();
    }
    const bool visible = glfwGetWindowAttrib(win_, GLFW_VISIBLE) != 0;
    if (app_.windowShown && !visible) glfwShowWindow(win_);
    if (!app_.windowShown && visible) glfwHideWindow(win_);
    if (app_.windowFocusRequests != focusSeen_) {
      focusSeen_ = app_.windowFocusRequests;
      if (glfwGetWindowAttrib(win_, GLFW_ICONIFIED)) glfwRestoreWindow(win_);
      glfwFocusWindow(win_);
    }
    if (app_.windowIconifyRequests != iconifySeen_) {
      iconifySeen_ = app_.windowIconifyRequests;
      glfwIconifyWindow(win_);
    }
  }

  void uploadLogo() {
    if (logoTex_) {
      glDeleteTextures(1, &logoTex_);
      logoTex_ = 0;
    }
    view_.logoTexture = nullptr;
    if (!app_.titleBar.logo) return;
    const Image& img = *app_.titleBar.logo;
    if (img.width <= 0 || img.height <= 0) return;
    glGenTextures(1, &logoTex_);
    glBindTexture(GL_TEXTURE_2D, logoTex_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, img.width, img.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
    view_.logoTexture = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(logoTex_));
  }

  static int& lastGlfwError() {
    static int code = 0;
    return code;
  }

  // The window in layout units: its first size and the least it may shrink to.
  static constexpr int kWidth = 440, kHeight = 520;
  static constexpr int kMinWidth = 360, kMinHeight = 470;

  App& app_;
  GlyphAtlas glyphs_;
  View view_;
  GLFWwindow* win_ = nullptr;
  GLuint logoTex_ = 0;
  uint64_t iconSeen_ = ~0ull;
  uint64_t titleSeen_ = ~0ull;
  uint64_t focusSeen_ = 0;
  uint64_t iconifySeen_ = 0;
  int framesOwed_ = 2;      // the first frames come before any event
  bool glyphsMade_ = true;  // the atlas was built since the last frame
  // The scale styled for (0: not yet) and whether the monitor's changed.
  float pixels_ = 0, layout_ = 0;
  bool scaleChanged_ = false;
  WindowTestHooks tests_;
};

}  // namespace

void App::setupTray() {
  std::vector<platform::TrayItem> items;
  items.push_back({"显示主界面", [this] { showWindow(); }});
  // The tray always shows the built-in icon; quitting ends the process at
  // once, whatever tasks still run.
  tray = platform::CreateTray("上网认证", BuiltinIconPNG(), std::move(items), quitNow);
  updateTray();  // the status from the start, not only from its first change
}

void App::Run() {
  setupTray();
  // Lives until the process ends: quitting never returns here.
  auto* host = new WindowHost(*this);
  if (!host->open()) {
    const std::string why = WindowHost::failure();
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(nullptr);
    platform::ShowNotice("上网认证", why);
    platform::ExitProcess(1);
  }
  // Closing the window hides it into the tray, or asks what to do where no
  // tray shows it (onWindowClose).
  glfwSetWindowCloseCallback(host->window(), [](GLFWwindow* w) {
    glfwSetWindowShouldClose(w, GLFW_FALSE);
    static_cast<WindowHost*>(glfwGetWindowUserPointer(w))->app().onWindowClose();
  });
  onStart();
  showWindow();
  host->loop();
}

}  // namespace ui
