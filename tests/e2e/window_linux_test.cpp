// The real program under Xvfb: a private X server, a private session bus with
// a minimal tray watcher, and the bundled server on loopback. xdotool types
// the account and password and presses "登录"; the server records the login,
// and a screenshot shows the status dot in online green. Closing the window
// hides it while the process runs on; the tray brings it back, and the tray's
// "Quit" ends the process with status 0.
//
// Screenshots stay in <build>/e2e-artifacts for a look after the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "config/config.h"
#include "platform/platform.h"
#include "support/child_process_linux.h"
#include "support/dbus_session.h"
#include "support/portal_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/xvfb_linux.h"
#include "ui/app.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with other headers.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;

// Conditions here start programs or take screenshots: ask every 50 ms.
constexpr auto kPoll = 50ms;

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// The program, its standard output in a file, read as it grows.
class Program {
 public:
  bool start(const std::string& path, const std::string& outPath) {
    outPath_ = outPath;
    testsupport::ChildOptions o;
    o.argv = {path};
    o.out = outPath;
    auto err = child_.start(o);
    if (err) ADD_FAILURE() << *err;
    return !err;
  }

  std::string output() const { return outPath_.empty() ? std::string() : testsupport::ReadWholeFile(outPath_); }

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

  bool running() { return child_.running(); }
  // The exit status once it ended; -1 while it runs or after a signal.
  int exitStatus() { return child_.exitStatus(); }

 private:
  testsupport::ChildProcess child_;
  std::string outPath_;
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
    ASSERT_TRUE(xvfb_.start("800x600x24")) << "Xvfb did not start";
    ASSERT_FALSE(bus_.start());
    env_.set("DISPLAY", xvfb_.display());
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    env_.set("HOME", home_);
    env_.set("LOCALAPPDATA", home_ + "/local");
    env_.set("APPDATA", home_ + "/roaming");
    env_.set("TMPDIR", home_);
    // The one-client channel of this test alone: tests run side by side.
    env_.set("XDG_RUNTIME_DIR", home_);
    env_.set("ROZ_E2E_LAYOUT", "1");
    env_.set("ASAN_OPTIONS", "detect_leaks=0");
    // Probes where nothing answers, unless a test points them at the
    // bundled gateway.
    env_.set("ROZ_PROBE_CONNECTTEST_URL", "http://127.0.0.1:9/connecttest.txt");
    env_.set("ROZ_PROBE_WEBSITE_URL", "http://127.0.0.1:9/");
    env_.set("ROZ_PROBE_FIXED_URL", "http://127.0.0.1:9");
    env_.unset("ROZ_FONT");
  }

  // The program, started with this test's environment.
  void startProgram(Program& prog) {
    ASSERT_TRUE(prog.start(std::string(ROZ_BINARY_DIR) + "/src/rozivoveru", tmp_ / "program.out"));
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
    xvfb_.screenshot(path);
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
  testsupport::TempDir tmp_{"roz-e2e"};
  const std::string home_ = tmp_.path();
  testsupport::Xvfb xvfb_;
  testsupport::SessionBus bus_;
  testsupport::ScopedEnv env_;
};

TEST_F(WindowTest, LoginCloseShowAgainAndQuitFromTheTray) {
  testsupport::PortalServerOptions so;
  so.gateway = true;
  testsupport::PortalServer srv(so);
  ASSERT_FALSE(srv.start());
  // No saved settings: the probes reach the bundled gateway, whose redirect
  // to the portal page tells the client the server.
  env_.set("ROZ_PROBE_CONNECTTEST_URL", srv.gatewayURL("/connecttest.txt"));
  env_.set("ROZ_PROBE_WEBSITE_URL", srv.gatewayURL("/"));
  env_.set("ROZ_PROBE_FIXED_URL", srv.gatewayURL(""));
  const std::string discovered = srv.addr() + ":" + std::to_string(srv.portalPort());

  testsupport::SniWatcher watcher(bus_.address());
  ASSERT_FALSE(watcher.start());

  Program prog;
  startProgram(prog);
  if (HasFatalFailure()) return;
  const std::string item = watcher.waitForItem(60s);
  ASSERT_FALSE(item.empty()) << "the tray never registered\n" << prog.output();
  ASSERT_TRUE(WaitFor([&] { return prog.layout().count("login"); }, 120s, kPoll)) << prog.output();
  // Discovery finds the server and applies it: "未连接" with the grey dot,
  // the server in the server field (the login below types no server).
  ASSERT_TRUE(
      WaitFor([&] { return prog.output().find("[Portal] 配置: " + discovered) != std::string::npos; }, 60s, kPoll))
      << prog.output();
  EXPECT_NE(prog.output().find("[Portal] 发现认证服务器: " + discovered + " ACID=1 HTTPS=false\n"), std::string::npos)
      << prog.output();
  std::string win;
  ASSERT_TRUE(WaitFor([&] { return !(win = windowId(true)).empty(); }, 30s, kPoll));
  {
    const Rect idleDot = prog.layout()["status.dot"];
    const std::vector<int> grey{204, 204, 204};
    EXPECT_TRUE(
        WaitFor([&] { return pixel("0-discovered", idleDot.x + idleDot.w / 2, idleDot.y + idleDot.h / 2) == grey; },
                30s, kPoll))
        << "status dot is not idle grey after discovery";
  }

  auto rects = prog.layout();
  clickAt(win, rects["account"]);
  run("/usr/bin/xdotool", {"type", "--delay", "30", "demo"});
  clickAt(win, rects["password"]);
  run("/usr/bin/xdotool", {"type", "--delay", "30", "demo123"});
  pixel("1-typed", 0, 0);
  clickAt(win, rects["login"]);

  ASSERT_TRUE(WaitFor([&] { return srv.requestsTo("login").size() == 1; }, 30s, kPoll)) << prog.output();
  const auto login = srv.requestsTo("login")[0];
  EXPECT_NE(login.dump().find("demo"), std::string::npos) << login.dump();
  // The window lives at the screen's origin (no window manager), so window
  // pixels are screen pixels.
  const Rect dot = prog.layout()["status.dot"];
  const std::vector<int> green{0, 204, 0};
  EXPECT_TRUE(WaitFor([&] { return pixel("2-online", dot.x + dot.w / 2, dot.y + dot.h / 2) == green; }, 30s, kPoll))
      << "status dot is not online green";

  // Closing hides the window; the program and the login go on.
  requestClose(win);
  EXPECT_TRUE(WaitFor([&] { return windowId(true).empty(); }, 10s, kPoll)) << "the window is still shown";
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
  EXPECT_TRUE(WaitFor([&] { return !windowId(true).empty(); }, 10s, kPoll)) << "the window did not come back";
  EXPECT_TRUE(
      WaitFor([&] { return pixel("4-shown-again", dot.x + dot.w / 2, dot.y + dot.h / 2) == green; }, 30s, kPoll));

  // "Quit" ends the process at once with status 0, without a logout.
  ASSERT_FALSE(watcher.click(item, (*menu)[2].id));
  EXPECT_TRUE(WaitFor([&] { return !prog.running(); }, 10s, kPoll));
  EXPECT_EQ(prog.exitStatus(), 0);
  EXPECT_EQ(srv.requestsTo("logout").size(), 0u);
}

TEST_F(WindowTest, WithoutATrayTheWindowStillRunsAndClosingAsks) {
  // No watcher on the bus: no tray, the window works all the same.
  Program prog;
  startProgram(prog);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return prog.layout().count("login"); }, 120s, kPoll)) << prog.output();
  // No saved settings: discovery ends in the manual dialog.
  ASSERT_TRUE(WaitFor([&] { return prog.layout().count("dialog.confirm"); }, 60s, kPoll)) << prog.output();
  std::string win = windowId(true);
  ASSERT_FALSE(win.empty());
  pixel("5-manual-dialog", 0, 0);
  EXPECT_TRUE(prog.running());

  // Closing cannot hide it into a tray nobody shows: it asks instead, over
  // the manual dialog, and the window stays.
  requestClose(win);
  ASSERT_TRUE(WaitFor([&] {
    auto l = prog.layout();
    return l.count("dialog.dismiss") && !l.count("dialog.row0");
  }, 30s, kPoll)) << prog.output();
  pixel("6-close-asks", 0, 0);
  EXPECT_FALSE(windowId(true).empty());
  // "退出": offline, so the process ends at once with status 0.
  clickAt(win, prog.layout().at("dialog.confirm"));
  EXPECT_TRUE(WaitFor([&] { return !prog.running(); }, 30s, kPoll)) << prog.output();
  EXPECT_EQ(prog.exitStatus(), 0);
}

TEST_F(WindowTest, ASecondStartShowsTheRunningWindowAndEnds) {
  // A panel shows the tray, so closing hides the window there.
  testsupport::SniWatcher watcher(bus_.address());
  ASSERT_FALSE(watcher.start());
  Program prog;
  startProgram(prog);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(watcher.waitForItem(60s).empty()) << "the tray never registered\n" << prog.output();
  std::string win;
  ASSERT_TRUE(WaitFor([&] { return !(win = windowId(true)).empty(); }, 120s, kPoll)) << prog.output();
  // Closed to the tray, as a user would have left it.
  requestClose(win);
  ASSERT_TRUE(WaitFor([&] { return windowId(true).empty(); }, 10s, kPoll)) << "the window is still shown";

  // Another start of the same program, as from the desktop launcher.
  const std::string exe = std::string(ROZ_BINARY_DIR) + "/src/rozivoveru";
  auto startAgain = [&](const std::vector<std::string>& args, const std::string& out, int& status) {
    testsupport::ChildProcess again;
    testsupport::ChildOptions o;
    o.argv = {exe};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.out = out;
    o.errToOut = true;
    ASSERT_FALSE(again.start(o));
    ASSERT_TRUE(again.wait(60s)) << "it kept running: a second client\n" << testsupport::ReadWholeFile(out);
    status = again.exitStatus();
  };
  int status = -1;
  startAgain({}, tmp_ / "second.out", status);
  if (HasFatalFailure()) return;
  EXPECT_EQ(status, 0) << testsupport::ReadWholeFile(tmp_ / "second.out");
  // The running client's own window came back and has the focus (with no
  // window manager the X server's input focus is what the client set).
  EXPECT_TRUE(WaitFor([&] { return windowId(true) == win; }, 30s, kPoll)) << "the window did not come back";
  EXPECT_TRUE(WaitFor([&] { return run("/usr/bin/xdotool", {"getwindowfocus"}) == win + "\n"; }, 30s, kPoll))
      << "the window does not have the focus";
  // Still one window of the client: the second start made none.
  EXPECT_EQ(run("/usr/bin/xdotool", {"search", "--name", "^上网认证$"}), win + "\n");
  EXPECT_TRUE(prog.running());

  // A console command still runs in the process that was started.
  startAgain({"--version"}, tmp_ / "version.out", status);
  if (HasFatalFailure()) return;
  EXPECT_EQ(status, 0);
  EXPECT_NE(testsupport::ReadWholeFile(tmp_ / "version.out").find(std::string("上网认证客户端 v") + build::kVersion),
            std::string::npos)
      << testsupport::ReadWholeFile(tmp_ / "version.out");
  EXPECT_TRUE(prog.running());
}

TEST_F(WindowTest, StatusAndLogoutAskTheRunningWindow) {
  testsupport::PortalServer srv;  // demo / demo123
  ASSERT_FALSE(srv.start());
  {
    // Saved as after an earlier login with 记住密码: only 登录 is left to press.
    config::Config c = config::DefaultConfig();
    c.ServerIPAddress = srv.addr() + ":" + std::to_string(srv.portalPort());
    c.PortalServerIP = srv.addr();
    c.PortalServerPort = srv.portalPort();
    c.PortalACID = "1";
    c.Account = "demo";
    c.Password = "demo123";
    c.SavePwd = 1;
    ASSERT_FALSE(config::NewConfigManager(build::kConfigKey).Save(c));
  }
  Program prog;
  startProgram(prog);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return prog.layout().count("login"); }, 120s, kPoll)) << prog.output();
  std::string win;
  ASSERT_TRUE(WaitFor([&] { return !(win = windowId(true)).empty(); }, 30s, kPoll));

  const std::string exe = std::string(ROZ_BINARY_DIR) + "/src/rozivoveru";
  int n = 0;
  // A console command run to its end: its status and what it said.
  auto command = [&](const std::string& arg) {
    const std::string out = tmp_ / ("command" + std::to_string(++n) + ".out");
    testsupport::ChildProcess c;
    testsupport::ChildOptions o;
    o.argv = {exe, arg};
    o.out = out;
    o.errToOut = true;
    EXPECT_FALSE(c.start(o));
    EXPECT_TRUE(c.wait(60s));
    return std::make_pair(c.exitStatus(), testsupport::ReadWholeFile(out));
  };

  using Said = std::pair<int, std::string>;
  EXPECT_EQ(command("--status"), Said(1, "未连接\n"));
  clickAt(win, prog.layout().at("login"));
  ASSERT_TRUE(WaitFor([&] { return srv.requestsTo("login").size() == 1; }, 30s, kPoll)) << prog.output();
  EXPECT_TRUE(WaitFor([&] { return command("--status") == Said(0, "已连接\n"); }, 30s, kPoll));

  // --logout is 注销 pressed in the window.
  EXPECT_EQ(command("--logout"), Said(0, "已注销\n"));
  EXPECT_EQ(srv.requestsTo("logout").size(), 1u);
  EXPECT_EQ(command("--status"), Said(1, "未连接\n"));
  EXPECT_EQ(command("--logout"), Said(1, "当前未登录\n"));
  EXPECT_EQ(srv.requestsTo("logout").size(), 1u);
  EXPECT_TRUE(prog.running()) << "the window stays after a logout";
}

}  // namespace
