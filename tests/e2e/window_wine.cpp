// The Windows program (rozivoveru.exe) under Wine, on a private Xvfb, against
// the bundled server on loopback: the window comes up with its Chinese font
// extracted (Wine has no Chinese system font), the tray icon is added, a
// login through the window turns the status dot green and 注销 turns it grey
// again, and the server sees both; --quit ends the window, logged off.
//
// Built natively but run only by scripts/windows-test.sh, inside its
// loopback-only namespace with its own wineserver: the program needs the
// cross-built executable (ROZ_WIN_EXE) and the Wine settings of
// scripts/wine-env.sh, and attaches to the server that script started
// (ROZ_TEST_SERVER_ADDR). Screenshots go to ROZ_E2E_ARTIFACTS.
//
// Wine maps the Windows screen onto the X root window one to one, so the
// window position and widget rectangles the program prints (ROZ_E2E_LAYOUT)
// are screen pixels once added together.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "platform/platform.h"
#include "support/child_process_linux.h"
#include "support/png_fixtures.h"
#include "support/portal_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/window_driver_linux.h"
#include "support/xembed_tray_linux.h"
#include "support/xvfb_linux.h"
#include "ui/app.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;

// Conditions here start programs or take screenshots: ask every 100 ms.
constexpr auto kPoll = 100ms;

using Rect = testsupport::ScreenRect;
using testsupport::ClickAt;

std::string run(const std::string& program, const std::vector<std::string>& args) {
  auto r = platform::RunHidden(program, args);
  return r.started && r.exitCode == 0 ? r.output : std::string();
}

// The program's standard output, read as it grows.
class Output {
 public:
  explicit Output(std::string path) : path_(std::move(path)) {}
  std::string text() const { return testsupport::ReadWholeFile(path_); }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

  // Each widget's rectangle in screen pixels, from the last layout block.
  std::map<std::string, Rect> layout() const { return testsupport::ParseLayout(text()); }

 private:
  std::string path_;
};

class WineWindowTest : public testing::Test {
 protected:
  void SetUp() override {
    exe_ = platform::Getenv("ROZ_WIN_EXE");
    ASSERT_FALSE(exe_.empty()) << "ROZ_WIN_EXE names no program: scripts/windows-test.sh runs this test";
    ASSERT_TRUE(std::filesystem::exists(exe_)) << exe_;
    ASSERT_FALSE(platform::Getenv("WINEPREFIX").empty()) << "no Wine prefix: source scripts/wine-env.sh first";
    artifacts_ = platform::Getenv("ROZ_E2E_ARTIFACTS");
    if (artifacts_.empty()) artifacts_ = (std::filesystem::path(exe_).parent_path().parent_path() / "e2e-artifacts");
    std::filesystem::create_directories(artifacts_);
    ASSERT_TRUE(xvfb_.start("800x600x24")) << "Xvfb did not start";
    env_.set("DISPLAY", xvfb_.display());
    env_.set("ROZ_E2E_LAYOUT", "1");
    env_.unset("ROZ_FONT");
  }

  // After a failure: what the program printed and what the server was asked,
  // one line per request.
  void TearDown() override {
    prog_.stop();
    // The Wine prefix is shared: the settings of this run do not stay there
    // for the next program that starts in it.
    if (!exe_.empty() && std::filesystem::exists(exe_)) {
      EXPECT_EQ(runConsoleCommand("--delete-config"), 0) << testsupport::ReadWholeFile(tmp_ / "command.out");
    }
    if (!HasFailure()) return;
    std::cerr << "--- program output:\n"
              << out_.text() << "--- program errors:\n"
              << testsupport::ReadWholeFile(errPath_) << "--- server log:\n";
    if (!srv_) return;
    for (const auto& e : srv_->log()) {
      std::cerr << e.value("seq", 0) << " " << e.value("kind", "") << " " << e.value("endpoint", "") << " "
                << e.value("method", "") << " " << e.value("target", "") << " -> " << e.value("status", 0) << "\n";
    }
  }

  // The colour at the middle of a rectangle in a fresh screenshot, kept as
  // name.png.
  std::vector<int> colourAt(const std::string& name, const Rect& r) {
    const std::string path = artifacts_ + "/" + name + ".png";
    if (!xvfb_.screenshot(path)) return {};
    auto bytes = platform::ReadFile(path);
    if (!bytes.ok()) return {};
    auto img = image::DecodePNG(name, *bytes, testsupport::kScreenshotLimits);
    const int x = r.x + r.w / 2, y = r.y + r.h / 2;
    if (!img.ok() || x < 0 || y < 0 || x >= img->width || y >= img->height) return {};
    const unsigned char* p = &img->rgba[(static_cast<size_t>(y) * img->width + x) * 4];
    return {p[0], p[1], p[2]};
  }

  std::string windowId() { return testsupport::FindWindow("^上网认证$"); }

  // A file under one of the Windows user's folders (%TEMP%, ...), as a
  // Linux path; empty when Wine cannot say.
  static std::string windowsUserFile(const std::string& folderVar, const std::string& name) {
    std::string dir = run("wine", {"cmd", "/c", "echo %" + folderVar + "%"});
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
    if (dir.empty() || dir.find('%') != std::string::npos) return std::string();
    std::string unixPath = run("winepath", {"-u", dir + "\\" + name});
    while (!unixPath.empty() && unixPath.back() == '\n') unixPath.pop_back();
    return unixPath;
  }

  // The program's own console command, run to its end; its exit status.
  int runConsoleCommand(const std::string& arg) {
    testsupport::ChildProcess c;
    testsupport::ChildOptions o;
    o.argv = {"wine", exe_, arg};
    o.out = tmp_ / "command.out";
    o.errToOut = true;
    if (c.start(o) || !c.wait(120s)) return -1;
    return c.exitStatus();
  }

  std::string exe_, artifacts_;
  testsupport::TempDir tmp_{"roz-wine-e2e"};
  const std::string errPath_ = tmp_ / "program.err";
  Output out_{tmp_ / "program.out"};
  testsupport::Xvfb xvfb_;
  testsupport::ScopedEnv env_;
  std::unique_ptr<testsupport::PortalServer> srv_;
  testsupport::ChildProcess prog_;
};

TEST_F(WineWindowTest, PortalLoginAndLogoutThroughTheWindow) {
  testsupport::PortalServerOptions so;
  so.gateway = true;
  srv_ = std::make_unique<testsupport::PortalServer>(so);
  ASSERT_FALSE(srv_->start());
  // Nothing typed for the server: the probes reach the bundled gateway,
  // whose redirect to the portal page tells the client where it is.
  env_.set("ROZ_PROBE_CONNECTTEST_URL", srv_->gatewayURL("/connecttest.txt"));
  env_.set("ROZ_PROBE_WEBSITE_URL", srv_->gatewayURL("/"));
  env_.set("ROZ_PROBE_FIXED_URL", srv_->gatewayURL(""));
  const std::string discovered = srv_->addr() + ":" + std::to_string(srv_->portalPort());

  // A tray on the display before the program starts: Wine docks each
  // notification-area icon there.
  testsupport::XEmbedTray tray;
  ASSERT_FALSE(tray.start(xvfb_.display()));

  // Wine gives every program the shared prefix's user folders, whatever the
  // environment says: start without settings left there, as the window tests
  // on Linux start with a fresh home.
  ASSERT_EQ(runConsoleCommand("--delete-config"), 0) << testsupport::ReadWholeFile(tmp_ / "command.out");
  // Wine has no Chinese font of its own: the program writes out its bundled
  // one at each start unless it finds it there already.
  const std::string font = windowsUserFile("TEMP", "tamrix_font.ttf");
  ASSERT_FALSE(font.empty()) << "no Windows temporary directory";
  std::filesystem::remove(font);

  testsupport::ChildOptions o;
  o.argv = {"wine", exe_};
  o.out = tmp_ / "program.out";
  o.err = errPath_;
  ASSERT_FALSE(prog_.start(o));

  ASSERT_TRUE(WaitFor([&] { return out_.layout().count("login"); }, 120s, kPoll));
  std::string win;
  ASSERT_TRUE(WaitFor([&] { return !(win = windowId()).empty(); }, 30s, kPoll)) << "no window titled 上网认证";
  EXPECT_NE(tray.waitForDock(30s), 0u) << "the tray icon was never added";
  EXPECT_EQ(tray.docked().size(), 1u);

  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(font); }, 10s, kPoll)) << font;
  auto extracted = platform::ReadFile(font);
  auto bundled = platform::ReadFile(ROZ_BUNDLED_FONT);
  ASSERT_TRUE(extracted.ok() && bundled.ok());
  EXPECT_TRUE(*extracted == *bundled) << font << " is not the bundled font";

  ASSERT_TRUE(WaitFor([&] { return out_.has("[Portal] 配置: " + discovered); }, 60s, kPoll));
  const std::vector<int> grey{204, 204, 204}, green{0, 204, 0};
  EXPECT_TRUE(WaitFor([&] { return colourAt("wine-0-discovered", out_.layout()["status.dot"]) == grey; }, 30s, kPoll))
      << "status dot is not idle grey after discovery";

  auto rects = out_.layout();
  ClickAt(rects["account"]);
  testsupport::TypeText("demo");
  ClickAt(rects["password"]);
  testsupport::TypeText("demo123");
  ClickAt(rects["login"]);

  ASSERT_TRUE(WaitFor([&] { return srv_->requestsTo("login").size() == 1; }, 30s, kPoll));
  EXPECT_TRUE(WaitFor([&] { return colourAt("wine-1-online", out_.layout()["status.dot"]) == green; }, 30s, kPoll))
      << "status dot is not online green";
  // The server let in exactly the account typed.
  const auto online = srv_->state()["online"];
  ASSERT_EQ(online.size(), 1u) << online.dump();
  EXPECT_EQ(online[0].value("account", ""), "demo") << online.dump();

  ClickAt(out_.layout()["logout"]);
  ASSERT_TRUE(WaitFor([&] { return srv_->requestsTo("logout").size() == 1; }, 30s, kPoll));
  EXPECT_TRUE(WaitFor([&] { return colourAt("wine-2-offline", out_.layout()["status.dot"]) == grey; }, 30s, kPoll))
      << "status dot is not grey after 注销";
  EXPECT_TRUE(WaitFor([&] { return srv_->state()["online"].empty(); }, 10s, kPoll)) << srv_->state().dump();
  EXPECT_TRUE(prog_.running());

  // Online again, then --quit, as the installer runs it before it replaces
  // the program: the window logs off, ends with status 0, and the command
  // returns only once its process has gone.
  ClickAt(out_.layout()["login"]);
  ASSERT_TRUE(WaitFor([&] { return srv_->requestsTo("login").size() == 2; }, 30s, kPoll));
  ASSERT_TRUE(WaitFor([&] { return srv_->state()["online"].size() == 1; }, 30s, kPoll)) << srv_->state().dump();
  EXPECT_EQ(runConsoleCommand("--quit"), 0) << testsupport::ReadWholeFile(tmp_ / "command.out");
  EXPECT_EQ(testsupport::ReadWholeFile(tmp_ / "command.out"), "客户端已退出\n");
  EXPECT_EQ(srv_->requestsTo("logout").size(), 2u);
  EXPECT_TRUE(srv_->state()["online"].empty()) << srv_->state().dump();
  ASSERT_TRUE(prog_.wait(30s)) << "the window still runs after --quit";
  EXPECT_EQ(prog_.exitStatus(), 0);
}

}  // namespace
