// The real program under Xvfb: a private X server, a private session bus with
// a minimal tray watcher, and the bundled server on loopback. xdotool types
// the account and password and presses "登录"; the server records the login,
// and a screenshot shows the status dot in online green. Closing the window
// hides it while the process runs on; the tray brings it back, and the tray's
// "Quit" ends the process with status 0.
//
// At 192 dpi (Xft.dpi) the window and its text are twice as large and as
// sharp; the launcher written by --install-desktop opens the window.
//
// Screenshots stay in <build>/e2e-artifacts for a look after the run
// (scale-1x.png and scale-2x.png for the scaled window, 7-launched.png).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "build_config.h"
#include "config/config.h"
#include "image/decode.h"
#include "platform/instance.h"
#include "platform/platform.h"
#include "support/child_process_linux.h"
#include "support/dbus_session.h"
#include "support/desktop_entry.h"
#include "support/png_fixtures.h"
#include "support/portal_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/window_driver_linux.h"
#include "support/xvfb_linux.h"
#include "session/access_method.h"
#include "ui/app.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;

// Conditions here start programs or take screenshots: ask every 50 ms.
constexpr auto kPoll = 50ms;
using testsupport::kScreenshotLimits;

using Rect = testsupport::ScreenRect;
using testsupport::ClickAt;
using testsupport::XdoTool;

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    artifacts_ = std::string(ROZ_BINARY_DIR) + "/e2e-artifacts";
    std::filesystem::create_directories(artifacts_);
    ASSERT_TRUE(xvfb_.start(screen_)) << "Xvfb did not start";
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
  void startProgram(testsupport::WindowProgram& prog, const std::string& outName = "program.out") {
    auto err = prog.start({std::string(ROZ_BINARY_DIR) + "/src/rozivoveru"}, tmp_ / outName);
    ASSERT_FALSE(err) << *err;
  }

  // The window's size as the X server has it ("Geometry: 440x520").
  std::pair<int, int> windowSize(const std::string& win) {
    const std::string out = XdoTool({"getwindowgeometry", win});
    const size_t at = out.find("Geometry: ");
    if (at == std::string::npos) return {0, 0};
    int w = 0, h = 0;
    if (std::sscanf(out.c_str() + at, "Geometry: %dx%d", &w, &h) != 2) return {0, 0};
    return {w, h};
  }

  // A fresh screenshot kept as name.png, decoded.
  ui::Image screenshot(const std::string& name) {
    const std::string path = artifacts_ + "/" + name + ".png";
    if (!xvfb_.screenshot(path)) return {};
    auto bytes = platform::ReadFile(path);
    if (!bytes.ok()) return {};
    auto img = image::DecodePNG(name, *bytes, kScreenshotLimits);
    return img.ok() ? *img : ui::Image{};
  }

  std::string windowId(bool visibleOnly) { return testsupport::FindWindow("^上网认证$", visibleOnly); }

  // The colour of one pixel of a fresh screenshot, kept as name.png.
  std::vector<int> pixel(const std::string& name, int x, int y) {
    const std::string path = artifacts_ + "/" + name + ".png";
    xvfb_.screenshot(path);
    auto bytes = platform::ReadFile(path);
    if (!bytes.ok()) return {};
    auto img = image::DecodePNG(name, *bytes, kScreenshotLimits);
    if (!img.ok() || x >= img->width || y >= img->height) return {};
    const unsigned char* p = &img->rgba[(static_cast<size_t>(y) * img->width + x) * 4];
    return {p[0], p[1], p[2]};
  }

  // A close request as a window manager sends it (WM_DELETE_WINDOW).
  void requestClose(const std::string& win) { ASSERT_TRUE(testsupport::RequestClose(xvfb_.display(), win)); }

  // The Xvfb screen: fixtures that need more room set it before SetUp.
  std::string screen_ = "800x600x24";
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

  testsupport::WindowProgram prog;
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
  ClickAt(rects["account"]);
  testsupport::TypeText("demo");
  ClickAt(rects["password"]);
  testsupport::TypeText("demo123");
  pixel("1-typed", 0, 0);
  ClickAt(rects["login"]);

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
  ASSERT_EQ(menu->size(), 5u);
  EXPECT_EQ((*menu)[0].label, "显示主界面");
  EXPECT_EQ((*menu)[1].label, "登录");
  EXPECT_EQ((*menu)[2].label, "注销");
  EXPECT_EQ((*menu)[3].type, "separator");
  EXPECT_EQ((*menu)[4].label, "Quit");
  ASSERT_FALSE(watcher.click(item, (*menu)[0].id));
  EXPECT_TRUE(WaitFor([&] { return !windowId(true).empty(); }, 10s, kPoll)) << "the window did not come back";
  EXPECT_TRUE(
      WaitFor([&] { return pixel("4-shown-again", dot.x + dot.w / 2, dot.y + dot.h / 2) == green; }, 30s, kPoll));

  // "Quit" ends the process at once with status 0, without a logout.
  ASSERT_FALSE(watcher.click(item, (*menu)[4].id));
  EXPECT_TRUE(WaitFor([&] { return !prog.running(); }, 10s, kPoll));
  EXPECT_EQ(prog.exitStatus(), 0);
  EXPECT_EQ(srv.requestsTo("logout").size(), 0u);
}

TEST_F(WindowTest, WithoutATrayTheWindowStillRunsAndClosingAsks) {
  // No watcher on the bus: no tray, the window works all the same.
  testsupport::WindowProgram prog;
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
  ASSERT_TRUE(WaitFor(
      [&] {
        auto l = prog.layout();
        return l.count("dialog.dismiss") && !l.count("dialog.row0");
      },
      30s, kPoll))
      << prog.output();
  pixel("6-close-asks", 0, 0);
  EXPECT_FALSE(windowId(true).empty());
  // "退出": offline, so the process ends at once with status 0.
  ClickAt(prog.layout().at("dialog.confirm"));
  EXPECT_TRUE(WaitFor([&] { return !prog.running(); }, 30s, kPoll)) << prog.output();
  EXPECT_EQ(prog.exitStatus(), 0);
}

TEST_F(WindowTest, ASecondStartShowsTheRunningWindowAndEnds) {
  // A panel shows the tray, so closing hides the window there.
  testsupport::SniWatcher watcher(bus_.address());
  ASSERT_FALSE(watcher.start());
  testsupport::WindowProgram prog;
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
  // The running client's window came back (made anew: a hidden one is not
  // kept) and has the focus (with no window manager the X server's input
  // focus is what the client set).
  ASSERT_TRUE(WaitFor([&] { return !(win = windowId(true)).empty(); }, 30s, kPoll)) << "the window did not come back";
  EXPECT_TRUE(WaitFor([&] { return XdoTool({"getwindowfocus"}) == win + "\n"; }, 30s, kPoll))
      << "the window does not have the focus";
  // Still one window of the client: the second start made none.
  EXPECT_EQ(XdoTool({"search", "--name", "^上网认证$"}), win + "\n");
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

// The title's ink in a screenshot: the blue title text over the window's
// background, measured by how much of the way from the one colour to the
// other each pixel has gone (its red channel: 250 background, 51 title).
struct TitleInk {
  Rect box;       // bounding box of the pixels more ink than background
  int inked = 0;  // those pixels
  int edge = 0;   // pixels between 15 % and 85 % ink: the glyphs' soft edges
  // Soft edge per inked pixel: a glyph drawn at its size keeps a one-pixel
  // edge however large it is, so the share falls as glyphs grow; a small
  // glyph stretched up blurs its edge as wide as it was stretched.
  double softness() const { return inked ? static_cast<double>(edge) / inked : 0; }
};

TitleInk titleInk(const ui::Image& img, const Rect& region) {
  TitleInk ink;
  int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
  for (int y = std::max(0, region.y); y < std::min(img.height, region.y + region.h); ++y) {
    for (int x = std::max(0, region.x); x < std::min(img.width, region.x + region.w); ++x) {
      const unsigned char* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
      const double cover = (250.0 - p[0]) / (250.0 - 51.0);
      if (cover > 0.15 && cover < 0.85) ++ink.edge;
      if (cover <= 0.5) continue;
      ++ink.inked;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  if (ink.inked) ink.box = Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  return ink;
}

// Room for the window at twice its size.
class ScaledWindowTest : public WindowTest {
 protected:
  ScaledWindowTest() { screen_ = "1000x1200x24"; }
};

// A display at 192 dpi (Xft.dpi, as a desktop sets it for a 200 % screen)
// gets a window twice as large as at 96 dpi, with text twice as large and
// still sharp: the fonts are made at that size, not stretched.
TEST_F(ScaledWindowTest, TwiceTheDpiMakesTheWindowAndItsSharpTextTwiceAsLarge) {
  // Saved settings on PPPoE: no discovery, so no dialog dims the title.
  {
    config::Config cfg = config::DefaultConfig();
    for (const session::AccessMethod& m : session::kAccessMethods) {
      if (m.usePPPoE) cfg.AuthMode = m.savedMode;
    }
    ASSERT_FALSE(config::NewConfigManager(build::kConfigKey).Save(cfg));
  }
  struct Look {
    std::pair<int, int> size;
    TitleInk ink;
  };
  auto look = [&](const std::string& name, Look& out) {
    // A channel of its own for each run: the one before may have left its
    // socket behind.
    env_.set("XDG_RUNTIME_DIR", home_ + "/" + name);
    std::filesystem::create_directories(home_ + "/" + name);
    std::filesystem::permissions(home_ + "/" + name, std::filesystem::perms::owner_all);
    testsupport::WindowProgram prog;
    startProgram(prog, name + ".out");
    if (HasFatalFailure()) return;
    std::string win;
    ASSERT_TRUE(WaitFor([&] { return prog.layout().count("title") && !(win = windowId(true)).empty(); }, 120s, kPoll))
        << prog.output();
    const Rect title = prog.layout()["title"];
    // A few pixels of background around the text's box.
    const Rect region{title.x - 4, title.y - 4, title.w + 8, title.h + 8};
    ASSERT_TRUE(WaitFor([&] { return (out.ink = titleInk(screenshot(name), region)).inked > 0; }, 30s, kPoll))
        << "no title on the screen";
    out.size = windowSize(win);
    prog.stop();
  };

  Look one, two;
  look("scale-1x", one);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(xvfb_.mergeResources("Xft.dpi: 192"));
  look("scale-2x", two);
  if (HasFatalFailure()) return;

  // The measures, for a look in the test's XML report.
  for (const auto& [name, l] : {std::pair{"1x", &one}, std::pair{"2x", &two}}) {
    RecordProperty(std::string("title_") + name, std::to_string(l->ink.box.w) + "x" + std::to_string(l->ink.box.h) +
                                                     " edge " + std::to_string(l->ink.edge) + "/" +
                                                     std::to_string(l->ink.inked));
  }
  // At 96 dpi the window is as it always was.
  EXPECT_EQ(one.size, std::make_pair(440, 520));
  EXPECT_EQ(two.size, std::make_pair(2 * one.size.first, 2 * one.size.second));
  // The title's glyphs: twice as wide and tall, within a few pixels.
  EXPECT_NEAR(two.ink.box.w, 2 * one.ink.box.w, 0.08 * 2 * one.ink.box.w) << one.ink.box.w << " -> " << two.ink.box.w;
  EXPECT_NEAR(two.ink.box.h, 2 * one.ink.box.h, 0.08 * 2 * one.ink.box.h) << one.ink.box.h << " -> " << two.ink.box.h;
  // And as sharp: glyphs made at twice the size keep edges a pixel wide, so
  // the soft edge's share of the ink about halves (a 1x glyph stretched to
  // twice the size keeps the share it had).
  EXPECT_LE(two.ink.softness(), 0.75 * one.ink.softness())
      << "edge " << one.ink.edge << "/" << one.ink.inked << " -> " << two.ink.edge << "/" << two.ink.inked;
}

using testsupport::DesktopExecArguments;

TEST(DesktopExec, ArgumentsAreReadAsALauncherReadsThem) {
  const struct {
    std::string value;
    std::vector<std::string> args;
  } cases[] = {
      {"/opt/roz/rozivoveru", {"/opt/roz/rozivoveru"}},
      {"/usr/bin/pkexec /opt/roz/rozivoveru", {"/usr/bin/pkexec", "/opt/roz/rozivoveru"}},
      {R"("/opt/my apps/roz")", {"/opt/my apps/roz"}},
      {R"("/opt/a\\\\b/\\$x\\"y" %U)", {"/opt/a\\b/$x\"y"}},
      {"/opt/100%%/roz %f", {"/opt/100%/roz"}},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopExecArguments(c.value), c.args) << c.value;
}

// The launcher written by --install-desktop, started as a desktop session
// starts it: its Exec command run as it stands, with the session's display
// and home and nothing the tests add. A window comes up.
TEST_F(WindowTest, TheInstalledLauncherOpensTheWindow) {
  const std::string exe = std::string(ROZ_BINARY_DIR) + "/src/rozivoveru";
  {
    testsupport::ChildProcess install;
    testsupport::ChildOptions o;
    o.argv = {exe, "--install-desktop"};
    o.out = tmp_ / "install.out";
    o.errToOut = true;
    ASSERT_FALSE(install.start(o));
    ASSERT_TRUE(install.wait(60s));
    ASSERT_EQ(install.exitStatus(), 0) << testsupport::ReadWholeFile(tmp_ / "install.out");
  }
  auto entry = platform::ReadFile(home_ + "/.local/share/applications/tamrix.desktop");
  ASSERT_TRUE(entry.ok()) << testsupport::ReadWholeFile(tmp_ / "install.out");
  std::string exec, icon;
  std::istringstream lines(*entry);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
    if (line.rfind("Icon=", 0) == 0) icon = line.substr(5);
  }
  const std::vector<std::string> argv = DesktopExecArguments(exec);
  ASSERT_FALSE(argv.empty()) << *entry;
  // The icon is an image the desktop can show.
  auto iconBytes = platform::ReadFile(icon);
  ASSERT_TRUE(iconBytes.ok()) << icon;
  auto iconImage = image::DecodePNG(icon, *iconBytes);
  ASSERT_TRUE(iconImage.ok()) << iconImage.error();
  EXPECT_GT(iconImage->width, 0);

  // What a session hands a program it starts: the display, the home and
  // runtime directories, the search path. (The probes stay on loopback, and
  // the temporary directory is the test's.)
  testsupport::ChildOptions o;
  o.argv = argv;
  o.env = std::vector<std::string>{
      "DISPLAY=" + xvfb_.display(),
      "HOME=" + home_,
      "XDG_RUNTIME_DIR=" + home_,
      "TMPDIR=" + home_,
      "PATH=/usr/bin:/bin",
      "ROZ_PROBE_CONNECTTEST_URL=http://127.0.0.1:9/connecttest.txt",
      "ROZ_PROBE_WEBSITE_URL=http://127.0.0.1:9/",
      "ROZ_PROBE_FIXED_URL=http://127.0.0.1:9",
      "ASAN_OPTIONS=detect_leaks=0",
  };
  o.out = tmp_ / "launched.out";
  o.errToOut = true;
  testsupport::ChildProcess launched;
  ASSERT_FALSE(launched.start(o));
  EXPECT_TRUE(WaitFor([&] { return !windowId(true).empty(); }, 120s, kPoll))
      << "no window from " << exec << "\n"
      << testsupport::ReadWholeFile(tmp_ / "launched.out");
  screenshot("7-launched");
  EXPECT_TRUE(launched.running()) << testsupport::ReadWholeFile(tmp_ / "launched.out");
  launched.stop();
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
  testsupport::WindowProgram prog;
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
  // Enter in the password field is 登录 (the other window test clicks it).
  ClickAt(prog.layout().at("password"));
  XdoTool({"key", "Return"});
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

// The window as it was, pixel for pixel, and where each widget is: the
// screenshot's part the window covers (it lives at the screen's origin) and
// the layout it printed last.
struct Look {
  std::vector<unsigned char> pixels;
  std::map<std::string, Rect> layout;
};

class TrayWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    env_.set("ROZ_REPORT_FIRST_FRAME", "1");
    ASSERT_FALSE(srv_.start());
    // Saved as after an earlier login with 记住密码: the tray's 登录 uses it.
    config::Config c = config::DefaultConfig();
    c.ServerIPAddress = srv_.addr() + ":" + std::to_string(srv_.portalPort());
    c.PortalServerIP = srv_.addr();
    c.PortalServerPort = srv_.portalPort();
    c.PortalACID = "1";
    c.Account = "demo";
    c.Password = "demo123";
    c.SavePwd = 1;
    ASSERT_FALSE(config::NewConfigManager(build::kConfigKey).Save(c));
    watcher = std::make_unique<testsupport::SniWatcher>(bus_.address());
    ASSERT_FALSE(watcher->start());
  }

  // The tray's menu entry of that label; fails the test when there is none.
  testsupport::MenuEntry entry(const std::string& item, const std::string& label) {
    auto menu = watcher->menu(item);
    EXPECT_TRUE(menu.ok()) << menu.error();
    if (menu.ok()) {
      for (const auto& e : *menu) {
        if (e.label == label) return e;
      }
    }
    ADD_FAILURE() << "no tray entry " << label;
    return {};
  }

  Look look(testsupport::WindowProgram& prog, const std::string& name) {
    Look l;
    l.layout = prog.layout();
    const ui::Image img = screenshot(name);
    const auto [w, h] = windowSize(windowId(true));
    for (int y = 0; y < std::min(h, img.height); ++y) {
      const unsigned char* row = &img.rgba[static_cast<size_t>(y) * img.width * 4];
      l.pixels.insert(l.pixels.end(), row, row + std::min(w, img.width) * 4);
    }
    return l;
  }

  // Closes the window into the tray and waits until no window of the
  // client is left at all, not even an unmapped one.
  void hide(testsupport::WindowProgram& prog) {
    const std::string win = windowId(true);
    ASSERT_FALSE(win.empty());
    requestClose(win);
    ASSERT_TRUE(WaitFor([&] { return windowId(false).empty(); }, 20s, kPoll)) << "a window is left\n" << prog.output();
    EXPECT_TRUE(prog.running());
  }

  // 显示主界面, and the window made again draws its first frame.
  void showAgain(testsupport::WindowProgram& prog, const std::string& item, int times) {
    ASSERT_FALSE(watcher->click(item, entry(item, "显示主界面").id));
    const std::string line = "[frame] shown " + std::to_string(times) + " ";
    ASSERT_TRUE(WaitFor([&] { return prog.printed(line); }, 60s, kPoll)) << prog.output();
    ASSERT_TRUE(WaitFor([&] { return !windowId(true).empty(); }, 30s, kPoll));
    // Its first frame needed no second atlas build: the form's characters
    // were kept while it was gone.
    const std::string out = prog.output();
    const size_t at = out.find(line);
    EXPECT_NE(out.find(" builds=1\n", at), std::string::npos) << out.substr(at, 80);
  }

  std::string status() { return platform::AskInstance("rozivoveru", "status", 5000).value_or(""); }

  testsupport::PortalServer srv_;  // demo / demo123
  std::unique_ptr<testsupport::SniWatcher> watcher;
};

// Hidden in the tray, the window is gone (no X window, no GL); shown again it
// is what it was: the same pixels, every field, box and status as left. A
// login from the tray's menu while it is hidden is shown when it comes
// back, with its online time ticking.
TEST_F(TrayWindowTest, HiddenItIsGoneShownAgainItIsAsItWasAndTheTrayLogsInAndOff) {
  testsupport::WindowProgram prog;
  startProgram(prog);
  if (HasFatalFailure()) return;
  const std::string item = watcher->waitForItem(60s);
  ASSERT_FALSE(item.empty()) << "the tray never registered\n" << prog.output();
  ASSERT_TRUE(WaitFor([&] { return prog.layout().count("login") && !windowId(true).empty(); }, 120s, kPoll))
      << prog.output();
  // The first frame came from the first atlas: it was built with the form's
  // characters.
  ASSERT_TRUE(WaitFor([&] { return prog.printed("[frame] first "); }, 30s, kPoll));
  EXPECT_TRUE(prog.printed(" builds=1\n")) << prog.output();

  // Offline with a saved password: 登录 can be chosen, 注销 cannot.
  ASSERT_TRUE(WaitFor([&] { return entry(item, "登录").enabled; }, 30s, kPoll));
  EXPECT_FALSE(entry(item, "注销").enabled);

  // Something typed and the method changed, the field then left: state the
  // settings file does not hold.
  auto rects = prog.layout();
  ClickAt(rects["account"]);
  testsupport::TypeText("x");
  ClickAt(rects.at("radio.PPPoE"));
  ClickAt(rects.at("status"));
  std::this_thread::sleep_for(500ms);
  const Look before = look(prog, "8-before-hiding");

  hide(prog);
  if (HasFatalFailure()) return;
  showAgain(prog, item, 1);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(500ms);
  const Look after = look(prog, "9-shown-again");
  EXPECT_EQ(after.layout.size(), before.layout.size());
  for (const auto& [name, r] : before.layout) {
    ASSERT_TRUE(after.layout.count(name)) << name;
    EXPECT_EQ(after.layout.at(name).x, r.x) << name;
    EXPECT_EQ(after.layout.at(name).y, r.y) << name;
  }
  ASSERT_FALSE(before.pixels.empty());
  EXPECT_TRUE(after.pixels == before.pixels) << "the window shown again differs from the one hidden";

  // Back to Portal, hidden, and 登录 from the tray: the saved account goes
  // to the server.
  ClickAt(prog.layout().at("radio.Portal"));
  hide(prog);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(watcher->click(item, entry(item, "登录").id));
  ASSERT_TRUE(WaitFor([&] { return srv_.requestsTo("login").size() == 1; }, 30s, kPoll)) << prog.output();
  ASSERT_FALSE(srv_.requestsTo("challenge").empty());
  EXPECT_EQ(srv_.requestsTo("challenge").back().value("username", ""), "demo") << "not the saved account";
  ASSERT_TRUE(WaitFor([&] { return status() == session::StatusAnswer(auth::kOnline); }, 30s, kPoll)) << prog.output();
  EXPECT_TRUE(windowId(false).empty()) << "the login made a window";
  ASSERT_TRUE(WaitFor([&] { return entry(item, "注销").enabled && !entry(item, "登录").enabled; }, 30s, kPoll));

  // Shown again: online, green, the online time there and ticking.
  showAgain(prog, item, 2);
  if (HasFatalFailure()) return;
  const Rect dot = prog.layout()["status.dot"];
  const std::vector<int> green{0, 204, 0};
  EXPECT_TRUE(WaitFor([&] { return pixel("10-online", dot.x + dot.w / 2, dot.y + dot.h / 2) == green; }, 30s, kPoll));
  ASSERT_TRUE(WaitFor([&] { return prog.layout().count("onlineTime"); }, 30s, kPoll)) << prog.output();
  const Rect timeRect = prog.layout()["onlineTime"];
  const auto timeText = [&](const std::string& name) {
    const ui::Image img = screenshot(name);
    std::vector<unsigned char> px;
    for (int y = timeRect.y; y < std::min(img.height, timeRect.y + timeRect.h); ++y) {
      const unsigned char* row = &img.rgba[(static_cast<size_t>(y) * img.width + timeRect.x) * 4];
      px.insert(px.end(), row, row + std::min(timeRect.w, img.width - timeRect.x) * 4);
    }
    return px;
  };
  const auto first = timeText("11-time");
  EXPECT_TRUE(WaitFor([&] { return timeText("12-time-later") != first; }, 5s, 300ms)) << "the online time stood still";

  // 注销 from the tray.
  ASSERT_FALSE(watcher->click(item, entry(item, "注销").id));
  ASSERT_TRUE(WaitFor([&] { return srv_.requestsTo("logout").size() == 1; }, 30s, kPoll)) << prog.output();
  EXPECT_TRUE(WaitFor([&] { return status().rfind("offline ", 0) == 0; }, 30s, kPoll));
  EXPECT_TRUE(WaitFor([&] { return !prog.layout().count("onlineTime"); }, 30s, kPoll)) << "the online time stayed";
}

// --minimized with a panel showing the tray: the tray item is there and no
// window is ever made until 显示主界面.
TEST_F(TrayWindowTest, MinimizedStartsInTheTrayWithoutAWindow) {
  testsupport::WindowProgram prog;
  auto err = prog.start({std::string(ROZ_BINARY_DIR) + "/src/rozivoveru", "--minimized"}, tmp_ / "minimized.out");
  ASSERT_FALSE(err) << *err;
  const std::string item = watcher->waitForItem(60s);
  ASSERT_FALSE(item.empty()) << "the tray never registered\n" << prog.output();
  // Running and answering, and no window: not a mapped one, not a hidden one.
  ASSERT_TRUE(WaitFor([&] { return status().rfind("offline ", 0) == 0; }, 60s, kPoll)) << prog.output();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(windowId(false).empty()) << "a window was made";
  EXPECT_FALSE(prog.printed("[frame]")) << prog.output();

  ASSERT_FALSE(watcher->click(item, entry(item, "显示主界面").id));
  ASSERT_TRUE(WaitFor([&] { return prog.printed("[frame] first "); }, 60s, kPoll)) << prog.output();
  EXPECT_TRUE(WaitFor([&] { return !windowId(true).empty(); }, 30s, kPoll));
  EXPECT_TRUE(prog.printed(" builds=1\n")) << prog.output();
}

}  // namespace
