// The real program under Xvfb: a private X server, a private session bus with
// a minimal tray watcher, and the bundled server on loopback. xdotool types
// the account and password and presses "登录"; the server records the login,
// and a screenshot shows the status dot in online green. Closing the window
// hides it while the process runs on; the tray brings it back, and the tray's
// "Quit" ends the process with status 0.
//
// Screenshots stay in <build>/e2e-artifacts for a look after the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "config/config.h"
#include "platform/platform.h"
#include "support/dbus_session.h"
#include "support/portal_server.h"
#include "ui/app.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Xvfb on a display number of its own choosing.
class Xvfb {
 public:
  ~Xvfb() { stop(); }
  // Xvfb on a display number picked at random: tests run side by side,
  // and inside a network namespace Xvfb's own choice (-displayfd) does not
  // see the others' displays.
  bool start() {
    static std::mt19937 rng(std::random_device{}());
    const int n = std::uniform_int_distribution<int>(100, 4000)(rng);
    display_ = ":" + std::to_string(n);
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0;
  }
  // Another X server starting at the same moment may take the display
  // number this one announced; then start over on a fresh one.
  bool startUsable() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start()) {
        for (int i = 0; i < 100; ++i) {
          if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;  // gave up (the number was taken)
            break;
          }
          if (Display* d = XOpenDisplay(display_.c_str())) {
            XCloseDisplay(d);
            return true;
          }
          std::this_thread::sleep_for(50ms);
        }
      }
      stop();
    }
    return false;
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::string& display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The program, its standard output read line by line.
class Program {
 public:
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }

  bool start(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        out_.append(buf, n);
      }
      close(fd);
    });
    return pid_ > 0;
  }

  std::string output() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }

  // The widget rectangles of the last complete layout block.
  std::map<std::string, Rect> layout() const {
    std::string out = output();
    size_t end = out.rfind("[layout] end");
    if (end == std::string::npos) return {};
    size_t begin = out.rfind("[layout] window", end);
    std::map<std::string, Rect> rects;
    std::istringstream in(out.substr(begin, end - begin));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string tag, name;
      Rect r;
      ls >> tag >> name >> r.x >> r.y >> r.w >> r.h;
      if (name != "window") rects[name] = r;
    }
    return rects;
  }

  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  // The exit status once it ended; -1 while it runs or after a signal.
  int exitStatus() {
    running();
    return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  int pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string out_;
};

std::string run(const std::string& program, const std::vector<std::string>& args) {
  auto r = platform::RunHidden(program, args);
  return r.started && r.exitCode == 0 ? r.output : std::string();
}

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    artifacts_ = std::string(ROZ_BINARY_DIR) + "/e2e-artifacts";
    std::filesystem::create_directories(artifacts_);
    char tmpl[] = "/tmp/roz-e2e-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    home_ = tmpl;
    ASSERT_TRUE(xvfb_.startUsable()) << "Xvfb did not start";
    ASSERT_FALSE(bus_.start());
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
    setenv("LOCALAPPDATA", (home_ + "/local").c_str(), 1);
    setenv("APPDATA", (home_ + "/roaming").c_str(), 1);
    setenv("TMPDIR", home_.c_str(), 1);
    setenv("ROZ_E2E_LAYOUT", "1", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // Probes where nothing answers, unless a test points them at the
    // bundled gateway.
    setenv("ROZ_PROBE_CONNECTTEST_URL", "http://127.0.0.1:9/connecttest.txt", 1);
    setenv("ROZ_PROBE_WEBSITE_URL", "http://127.0.0.1:9/", 1);
    setenv("ROZ_PROBE_FIXED_URL", "http://127.0.0.1:9", 1);
    unsetenv("ROZ_FONT");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  std::string windowId(bool visibleOnly) {
    std::vector<std::string> args = {"search"};
    if (visibleOnly) args.push_back("--onlyvisible");
    args.insert(args.end(), {"--name", "^上网认证$"});
    std::string out = run("/usr/bin/xdotool", args);
    return out.substr(0, out.find('\n'));
  }

  void clickAt(const std::string& win, const Rect& r) {
    run("/usr/bin/xdotool", {"mousemove", "--window", win, std::to_string(r.x + r.w / 2),
                             std::to_string(r.y + r.h / 2)});
    std::this_thread::sleep_for(100ms);
    run("/usr/bin/xdotool", {"click", "1"});
    std::this_thread::sleep_for(200ms);
  }

  // The colour of one pixel of a fresh screenshot, kept as name.png.
  std::vector<int> pixel(const std::string& name, int x, int y) {
    const std::string path = artifacts_ + "/" + name + ".png";
    run("/usr/bin/import", {"-display", xvfb_.display(), "-window", "root", path});
    auto bytes = platform::ReadFile(path);
    if (!bytes.ok()) return {};
    auto img = ui::DecodeImage(name, *bytes);
    if (!img.ok() || x >= img->width || y >= img->height) return {};
    const unsigned char* p = &img->rgba[(static_cast<size_t>(y) * img->width + x) * 4];
    return {p[0], p[1], p[2]};
  }

  // A close request as a window manager sends it (WM_DELETE_WINDOW).
  void requestClose(const std::string& win) {
    Display* d = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_TRUE(d);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = std::stoul(win);
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
  }

  std::string artifacts_;
  std::string home_;
  Xvfb xvfb_;
  testsupport::SessionBus bus_;
};

TEST_F(WindowTest, LoginCloseShowAgainAndQuitFromTheTray) {
  testsupport::PortalServerOptions so;
  so.gateway = true;
  testsupport::PortalServer srv(so);
  ASSERT_FALSE(srv.start());
  // No saved settings: the probes reach the bundled gateway, whose redirect
  // to the portal page tells the client the server.
  setenv("ROZ_PROBE_CONNECTTEST_URL", srv.gatewayURL("/connecttest.txt").c_str(), 1);
  setenv("ROZ_PROBE_WEBSITE_URL", srv.gatewayURL("/").c_str(), 1);
  setenv("ROZ_PROBE_FIXED_URL", srv.gatewayURL("").c_str(), 1);
  const std::string discovered = srv.addr() + ":" + std::to_string(srv.portalPort());

  testsupport::SniWatcher watcher(bus_.address());
  ASSERT_FALSE(watcher.start());

  Program prog;
  ASSERT_TRUE(prog.start(std::string(ROZ_BINARY_DIR) + "/src/rozivoveru"));
  const std::string item = watcher.waitForItem(60s);
  ASSERT_FALSE(item.empty()) << "the tray never registered\n" << prog.output();
  ASSERT_TRUE(waitFor([&] { return prog.layout().count("login"); }, 120s)) << prog.output();
  // Discovery finds the server and applies it: "未连接" with the grey dot,
  // the server in the server field (the login below types no server).
  ASSERT_TRUE(waitFor([&] { return prog.output().find("[Portal] 配置: " + discovered) != std::string::npos; }, 60s))
      << prog.output();
  EXPECT_NE(prog.output().find("[Portal] 发现认证服务器: " + discovered + " ACID=1 HTTPS=false\n"), std::string::npos)
      << prog.output();
  std::string win;
  ASSERT_TRUE(waitFor([&] { return !(win = windowId(true)).empty(); }, 30s));
  {
    const Rect idleDot = prog.layout()["status.dot"];
    const std::vector<int> grey{204, 204, 204};
    EXPECT_TRUE(waitFor([&] { return pixel("0-discovered", idleDot.x + idleDot.w / 2, idleDot.y + idleDot.h / 2) == grey; },
                        30s))
        << "status dot is not idle grey after discovery";
  }

  auto rects = prog.layout();
  clickAt(win, rects["account"]);
  run("/usr/bin/xdotool", {"type", "--delay", "30", "demo"});
  clickAt(win, rects["password"]);
  run("/usr/bin/xdotool", {"type", "--delay", "30", "demo123"});
  pixel("1-typed", 0, 0);
  clickAt(win, rects["login"]);

  ASSERT_TRUE(waitFor([&] { return srv.requestsTo("login").size() == 1; }, 30s)) << prog.output();
  const auto login = srv.requestsTo("login")[0];
  EXPECT_NE(login.dump().find("demo"), std::string::npos) << login.dump();
  // The window lives at the screen's origin (no window manager), so window
  // pixels are screen pixels.
  const Rect dot = prog.layout()["status.dot"];
  const std::vector<int> green{0, 204, 0};
  EXPECT_TRUE(waitFor([&] { return pixel("2-online", dot.x + dot.w / 2, dot.y + dot.h / 2) == green; }, 30s))
      << "status dot is not online green";

  // Closing hides the window; the program and the login go on.
  requestClose(win);
  EXPECT_TRUE(waitFor([&] { return windowId(true).empty(); }, 10s)) << "the window is still shown";
  EXPECT_TRUE(prog.running());
  pixel("3-closed", 0, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(prog.running());
  EXPECT_EQ(srv.requestsTo("logout").size(), 0u);

  // "显示主界面" brings it back as it was.
  auto menu = watcher.menu(item);
  ASSERT_TRUE(menu.ok()) << menu.error();
  ASSERT_EQ(menu->size(), 3u);
  EXPECT_EQ((*menu)[0].label, "显示主界面");
  EXPECT_EQ((*menu)[1].type, "separator");
  EXPECT_EQ((*menu)[2].label, "Quit");
  ASSERT_FALSE(watcher.click(item, (*menu)[0].id));
  EXPECT_TRUE(waitFor([&] { return !windowId(true).empty(); }, 10s)) << "the window did not come back";
  EXPECT_TRUE(waitFor([&] { return pixel("4-shown-again", dot.x + dot.w / 2, dot.y + dot.h / 2) == green; }, 30s));

  // "Quit" ends the process at once with status 0, without a logout.
  ASSERT_FALSE(watcher.click(item, (*menu)[2].id));
  EXPECT_TRUE(waitFor([&] { return !prog.running(); }, 10s));
  EXPECT_EQ(prog.exitStatus(), 0);
  EXPECT_EQ(srv.requestsTo("logout").size(), 0u);
}

TEST_F(WindowTest, WithoutATrayTheWindowStillRuns) {
  // No watcher on the bus: no tray, the window works all the same.
  Program prog;
  ASSERT_TRUE(prog.start(std::string(ROZ_BINARY_DIR) + "/src/rozivoveru"));
  ASSERT_TRUE(waitFor([&] { return prog.layout().count("login"); }, 120s)) << prog.output();
  // No saved settings: discovery ends in the manual dialog.
  ASSERT_TRUE(waitFor([&] { return prog.layout().count("dialog.confirm"); }, 60s)) << prog.output();
  std::string win = windowId(true);
  ASSERT_FALSE(win.empty());
  pixel("5-manual-dialog", 0, 0);
  EXPECT_TRUE(prog.running());
}

}  // namespace
