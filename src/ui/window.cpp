// The event loop: one GLFW window drawn by Dear ImGui.
//
// The loop sleeps in glfwWaitEvents, so an idle window costs no CPU. A
// closure posted from a background task wakes it (glfwPostEmptyEvent); the
// loop then runs every queued closure in order and draws. After each wake it
// draws two more frames: ImGui needs them to finish a click. While the
// online time is shown it also wakes when that text's second changes.
//
// Most of its life the client sits in the tray. Hidden, it keeps no window:
// the GLFW window, the GL context, ImGui's context and the glyph atlas are
// destroyed, GLFW is terminated and let go (and the X and GL libraries with
// it), and the loop sleeps on the UI queue alone (ui::waitForPosted), with
// no time-out: a tray click, the channel's "show" or a report wakes it.
// Shown again, they are made anew from App's state, which never left; the
// atlas starts with the characters the last one held.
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

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/platform.h"
#include "platform/tray.h"
#include "ui/app.h"
#include "ui/glfw_api.h"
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

// The GL functions the window calls itself, asked of GLFW once its context
// is current: the program links no GL library (ImGui's backend loads its
// own).
struct GlCalls {
  decltype(&::glViewport) viewport = nullptr;
  decltype(&::glClearColor) clearColor = nullptr;
  decltype(&::glClear) clear = nullptr;
  decltype(&::glGenTextures) genTextures = nullptr;
  decltype(&::glDeleteTextures) deleteTextures = nullptr;
  decltype(&::glBindTexture) bindTexture = nullptr;
  decltype(&::glTexParameteri) texParameteri = nullptr;
  decltype(&::glPixelStorei) pixelStorei = nullptr;
  decltype(&::glTexImage2D) texImage2D = nullptr;

  bool load() {
    const auto get = [](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(glfwGetProcAddress(name));
      return fn != nullptr;
    };
    return get(viewport, "glViewport") & get(clearColor, "glClearColor") & get(clear, "glClear") &
           get(genTextures, "glGenTextures") & get(deleteTextures, "glDeleteTextures") &
           get(bindTexture, "glBindTexture") & get(texParameteri, "glTexParameteri") &
           get(pixelStorei, "glPixelStorei") & get(texImage2D, "glTexImage2D");
  }
};

class WindowHost {
 public:
  explicit WindowHost(App& app) : app_(app), tests_(WindowTestHooks::FromEnvironment()) {}

  // Runs once the first frame is on screen.
  std::function<void()> afterFirstFrame;

  [[noreturn]] void loop() {
    for (;;) {
      if (!shown_) {
        // In the tray: nothing but the UI queue can ask anything of us.
        if (!app_.windowShown) {
          waitForPosted();
          runPending();
        }
        if (app_.windowShown) open();
        continue;
      }
      waitForEvents();
      runPending();
      if (!app_.windowShown) {
        close();
        continue;
      }
      sync();
      int width = 0, height = 0;
      glfwGetFramebufferSize(win_, &width, &height);
      // Nothing to draw while minimised.
      if (width <= 0 || height <= 0) continue;
      app_.refreshOnlineTime(std::chrono::steady_clock::now());
      newFrameAndDrawView();
      render(width, height);
      glfwSwapBuffers(win_);
      afterFrameShown();
    }
  }

 private:
  // What exists only while the window is on screen.
  struct Shown {
    explicit Shown(App& app, const CodePoints& noted) : glyphs(noted), view(app, glyphs) {}
    GlyphAtlas glyphs;
    View view;
  };

  [[noreturn]] static void cannotOpen(const std::string& why) {
    std::string text = "无法创建窗口" + (why.empty() ? std::string() : ": " + why);
    const int code = lastGlfwError();
    if (code == GLFW_VERSION_UNAVAILABLE || code == GLFW_API_UNAVAILABLE) {
      text =
          "无法创建窗口: 本机的显卡驱动不支持 OpenGL 3.0。\n请安装或更新显卡驱动后重试; 不需要窗口时可用 --login "
          "在控制台模式下运行。";
    } else if (why.empty() && code != 0) {
      text += " (GLFW 错误 " + std::to_string(code) + ")";
    }
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(nullptr);
    // Started from the desktop, nobody reads standard error: say it there.
    platform::ShowNotice("上网认证", text);
    platform::ExitProcess(1);
  }

  static int& lastGlfwError() {
    static int code = 0;
    return code;
  }

  // Makes the window, its GL context, ImGui and the atlas, shown at once:
  // made hidden and shown afterwards, it would wait for the X server twice.
  void open() {
    // What was mapped and in memory before anything of the window was
    // loaded or drawn: what the window leaves behind after close() goes back
    // (Mesa's LLVM may not be unloaded, and the window's own code is not
    // needed until it is shown again).
    mappedBefore_ = platform::NoteMappedFiles();
    std::string why;
    if (!glfwapi::Load(&why)) cannotOpen(why);
    glfwSetErrorCallback([](int code, const char* text) {
      std::fprintf(stderr, "GLFW error %d: %s\n", code, text);
      lastGlfwError() = code;
    });
    if (!glfwInit()) cannotOpen("");
    glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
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
    if (!win_) cannotOpen("");
    glfwSetWindowUserPointer(win_, this);
    glfwSetWindowContentScaleCallback(win_, [](GLFWwindow* w, float, float) {
      static_cast<WindowHost*>(glfwGetWindowUserPointer(w))->scaleChanged_ = true;
    });
    // Closing the window hides it into the tray, or asks what to do where no
    // tray shows it (onWindowClose).
    glfwSetWindowCloseCallback(win_, [](GLFWwindow* w) {
      glfwSetWindowShouldClose(w, GLFW_FALSE);
      static_cast<WindowHost*>(glfwGetWindowUserPointer(w))->app_.onWindowClose();
    });
    glfwMakeContextCurrent(win_);
    glfwSwapInterval(1);
    if (!gl_.load()) cannotOpen("OpenGL");
    setWakeHook([] { glfwPostEmptyEvent(); });

    shown_ = std::make_unique<Shown>(app_, noted_);
    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;               // nothing written beside the program
    io.ConfigInputTextCursorBlink = false;  // a blinking caret would need a timer
    pixels_ = layout_ = 0;
    applyScale();
    ImGui_ImplGlfw_InitForOpenGL(win_, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    // The first atlas holds the form's texts: the first frame draws them
    // without a second build.
    app_.refreshOnlineTime(std::chrono::steady_clock::now());
    shown_->view.noteForm();
    shown_->glyphs.build(io.Fonts);
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    // The icon and the logo go to the new window.
    iconSeen_ = titleSeen_ = ~0ull;
    framesOwed_ = 2;  // the first frames come before any event
    glyphsMade_ = true;
    tests_.windowOpened();
  }

  // Lets go of everything open() made, down to the libraries, and hands the
  // freed memory back: what stays is App's state and the characters noted.
  void close() {
    setWakeHook(nullptr);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    if (logoTex_) gl_.deleteTextures(1, &logoTex_);
    logoTex_ = 0;
    noted_ = shown_->glyphs.noted();
    shown_.reset();
    glfwDestroyWindow(win_);
    win_ = nullptr;
    glfwTerminate();
    gl_ = GlCalls{};
    glfwapi::Unload();
    // The heap last: the look at the mappings allocates too.
    platform::ReleasePagesMappedSince(mappedBefore_);
    platform::ReleaseFreeHeap();
  }

  // Sleeps until an event comes, except for the frames still owed after the
  // last wake: those only poll. While the online time is shown, it wakes
  // for the next second of it too.
  void waitForEvents() {
    if (framesOwed_ > 0) {
      glfwPollEvents();
      --framesOwed_;
      return;
    }
    if (auto tick = app_.untilOnlineTimeTick(std::chrono::steady_clock::now())) {
      glfwWaitEventsTimeout(std::chrono::duration<double>(*tick).count());
    } else {
      glfwWaitEvents();
    }
    framesOwed_ = 2;
  }

  void newFrameAndDrawView() {
    RunFrame(
        shown_->view, shown_->glyphs,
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
    tests_.frameShown(win_, shown_->view, shown_->glyphs.builds());
    if (auto first = std::move(afterFirstFrame)) {
      afterFirstFrame = nullptr;
      first();
    }
    // New glyphs leave the font pages they read and the old atlas's memory
    // behind; handed back once the frame is out, not while it waits.
    if (glyphsMade_) {
      glyphsMade_ = false;
      shown_->glyphs.releaseFontPages();
      platform::ReleaseFreeHeap();
    }
  }

  void render(int width, int height) {
    gl_.viewport(0, 0, width, height);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    gl_.clearColor(bg.x, bg.y, bg.z, 1.0f);
    gl_.clear(GL_COLOR_BUFFER_BIT);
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
    shown_->glyphs.setScale(pixels);  // rebuilt before the next frame (RunFrame)
    shown_->view.scale = layout;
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
      gl_.deleteTextures(1, &logoTex_);
      logoTex_ = 0;
    }
    shown_->view.logoTexture = nullptr;
    if (!app_.titleBar.logo) return;
    const Image& img = *app_.titleBar.logo;
    if (img.width <= 0 || img.height <= 0) return;
    gl_.genTextures(1, &logoTex_);
    gl_.bindTexture(GL_TEXTURE_2D, logoTex_);
    gl_.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl_.texParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl_.pixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl_.pixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl_.texImage2D(GL_TEXTURE_2D, 0, GL_RGBA, img.width, img.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
    shown_->view.logoTexture = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(logoTex_));
  }

  // The window in layout units: its first size and the least it may shrink to.
  static constexpr int kWidth = 440, kHeight = 520;
  static constexpr int kMinWidth = 360, kMinHeight = 470;

  App& app_;
  std::unique_ptr<Shown> shown_;        // null while hidden
  CodePoints noted_;                    // the characters of the atlas, kept while hidden
  platform::MappedFiles mappedBefore_;  // what was mapped before the window was made
  GLFWwindow* win_ = nullptr;
  GlCalls gl_;
  GLuint logoTex_ = 0;
  uint64_t iconSeen_ = ~0ull;
  uint64_t titleSeen_ = ~0ull;
  uint64_t focusSeen_ = 0;
  uint64_t iconifySeen_ = 0;
  int framesOwed_ = 2;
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
  // Enabled by updateTray: 登录 with a saved account and password while
  // offline, 注销 while online.
  items.push_back({"登录", [this] { onUi([this] { loginFromTray(); }); }, false});
  items.push_back({"注销", [this] { onUi([this] { onLogout(); }); }, false});
  // The tray always shows the built-in icon; quitting ends the process at
  // once, whatever tasks still run.
  tray = platform::CreateTray("上网认证", BuiltinIconPNG(), std::move(items), quitNow);
  updateTray();  // the status from the start, not only from its first change
}

void App::Run(bool minimized) {
  // Lives until the process ends: quitting never returns here.
  auto* host = new WindowHost(*this);
  // --minimized: straight to the tray, where a panel shows it (the window
  // is then not made until 显示主界面); minimised where none does, or it
  // could never be found again. Only then is the tray needed before the
  // window.
  if (minimized) setupTray();
  if (!minimized || !tray || !tray->WaitUntilKnown(kTrayAnswerWait)) {
    showWindow();
    if (minimized) ++windowIconifyRequests;
    // The tray loads libdbus and the search libcurl, and a library loading
    // on a task holds the loader's lock the window's GL stack needs: both
    // start once the form is on screen.
    host->afterFirstFrame = [this, minimized] {
      if (!minimized) setupTray();
      onStart();
    };
  } else {
    onStart();
  }
  host->loop();
}

}  // namespace ui
