// The real program against a server that answers badly on purpose: pictures
// that are no PNG, cut short or claiming 30000 x 30000 pixels whose data
// inflates in full, and answers that never end (login, update manifest,
// method setting, error table). Each row of the table is one start of the
// window under Xvfb in this loopback-only namespace; the program must still
// run, stay small (its peak resident memory, VmHWM, is checked against a
// generous bound as a fault check and printed), keep its built-in logo,
// save nothing that failed a check, and say why on its console lines. An
// endless login answer ends the login with an error, and the window (and
// the console mode) can log in again at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "config/config.h"
#include "crypto/base64.h"
#include "image/decode.h"
#include "platform/platform.h"
#include "support/child_process_linux.h"
#include "support/png_fixtures.h"
#include "support/portal_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"
#include "support/window_driver_linux.h"
#include "support/xvfb_linux.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::WaitFor;

constexpr auto kPoll = 50ms;

// Far above what the program needs (the figures are printed), far below
// what an unbounded answer or decoded bomb takes (gigabytes).
constexpr uint64_t kPeakBound = 300ull * 1024 * 1024;

json base64Body(const std::string& bytes) {
  return {{"body_base64", crypto::base64EncodeWithTable(bytes, crypto::kStdBase64Alphabet)}};
}

json endless(const std::string& piece) { return {{"status", 200}, {"body", piece}, {"endless", true}}; }

const std::string& bombPNG() {
  static const std::string png = testsupport::MakeInflatingPNG(30000, 30000);
  return png;
}

std::string truncatedPNG() {
  std::string rgba;
  for (int i = 0; i < 260 * 64; ++i) rgba += std::string{char(i), char(i >> 3), char(i >> 6), '\xff'};
  std::string png = testsupport::MakeRGBAPNG(260, 64, rgba);
  return png.substr(0, png.size() / 2);
}

class HostileServer : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::PortalServerOptions so;
    so.gateway = true;
    srv_ = std::make_unique<testsupport::PortalServer>(so);
    ASSERT_FALSE(srv_->start());
    ASSERT_TRUE(xvfb_.start("800x600x24")) << "Xvfb did not start";
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
  }

  std::string appData() const { return (fs::path(root_.path()) / "home" / "roaming" / "rozivoveru").string(); }

  std::vector<std::string> environment() const {
    const std::string home = root_ / "home";
    return {
        "PATH=" + platform::Getenv("PATH"),
        "HOME=" + home,
        "DISPLAY=" + xvfb_.display(),
        "APPDATA=" + home + "/roaming",
        "LOCALAPPDATA=" + home + "/local",
        "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_DATA_HOME=" + home + "/data",
        "XDG_RUNTIME_DIR=" + root_.path(),
        "TMPDIR=" + (root_ / "tmp"),
        "ROZ_E2E_LAYOUT=1",
        "ROZ_PROBE_CONNECTTEST_URL=" + srv_->gatewayURL("/connecttest.txt"),
        "ROZ_PROBE_WEBSITE_URL=" + srv_->gatewayURL("/"),
        "ROZ_PROBE_FIXED_URL=" + srv_->gatewayURL(""),
        "ROZ_RELOGIN_PAUSE_MS=100",
        "LIBGL_ALWAYS_SOFTWARE=1",
        // The software renderer's threads follow the machine's cores, and
        // so would the memory measured: the same two everywhere.
        "LP_NUM_THREADS=2",
        "ASAN_OPTIONS=detect_leaks=0",
    };
  }

  void start(testsupport::ChildProcess& prog, const std::string& outName, std::vector<std::string> args = {},
             const std::string& stdinText = "") {
    testsupport::ChildOptions run;
    run.argv = {std::string(ROZ_BINARY_DIR) + "/src/rozivoveru"};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.env = environment();
    run.out = root_ / outName;
    run.errToOut = true;
    if (!stdinText.empty()) {
      run.in = root_ / (outName + ".in");
      ASSERT_FALSE(platform::WriteFile(run.in, stdinText, 0600));
    }
    ASSERT_EQ(prog.start(run), std::nullopt);
  }

  std::string output(const std::string& outName) const { return testsupport::ReadWholeFile(root_ / outName); }

  // Still running, no sanitizer report, and the peak memory under the
  // bound; the figure is printed for the record.
  void expectAliveAndSmall(testsupport::ChildProcess& prog, const std::string& outName, const std::string& what) {
    ASSERT_TRUE(prog.running()) << what << ": the program ended\n" << output(outName);
    const uint64_t peak = testsupport::PeakResidentBytes(prog.pid());
    ASSERT_GT(peak, 0u);
    std::printf("[ peak RSS ] %s: %.1f MiB\n", what.c_str(), peak / (1024.0 * 1024.0));
    EXPECT_LT(peak, kPeakBound) << what;
    EXPECT_EQ(output(outName).find("Sanitizer"), std::string::npos) << output(outName);
  }

  testsupport::TempDir root_{"roz-hostile"};
  std::unique_ptr<testsupport::PortalServer> srv_;
  testsupport::Xvfb xvfb_;
};

// Each row: what the side port serves instead of its own files, a logo
// saved by an earlier run, the lines the program must print and must not,
// and whether logo.png and icon.png exist afterwards.
TEST_F(HostileServer, BadPicturesAndEndlessAnswersAreRefusedAndNothingIsSaved) {
  const std::string side = "\"http://" + srv_->addr() + ":8090/";
  const std::string tooLong = "answer larger than 65536 bytes";
  struct Row {
    const char* name;
    json routes;
    std::string savedLogo;  // written before the start when not empty
    std::vector<std::string> printed;
    std::vector<std::string> notPrinted;
    bool logoSaved;
    bool iconSaved;
  } rows[] = {
      {"the server's own pictures (control)",
       json::object(),
       "",
       {"[Logo] 已下载（将在下次操作时应用）\n", "[Icon] 已更新\n"},
       {"图片无效"},
       true,
       true},
      {"30000 x 30000 logo, JPEG icon, endless manifest, setting and error table",
       {{"/logo.png", base64Body(bombPNG())},
        {"/icon.png", base64Body(testsupport::JPEGStart())},
        {"/update.json", endless(R"({"version":"9.9.9"} )")},
        {"/setting.json", endless(R"({"auth_type":"portal"} )")},
        {"/error_msg.json", endless(R"({"E1":"x"} )")}},
       "",
       {"[Logo] 图片无效, 未保存: logo.png: picture 30000 x 30000 over the bounds",
        "[Icon] 图片无效, 未保存: icon.png: not a PNG\n",
        "[Update] 无法获取更新清单: Get " + side + "update.json\": " + tooLong + "\n",
        "[Setting] 获取失败(使用默认三个按钮): Get " + side + "setting.json\": " + tooLong + "\n",
        "[ErrorMsg] 获取失败: Get " + side + "error_msg.json\": " + tooLong + "\n"},
       {"[Logo] 已下载", "[Icon] 已更新", "[Update] 服务端版本"},
       false,
       false},
      {"JPEG logo, truncated icon",
       {{"/logo.png", base64Body(testsupport::JPEGStart())}, {"/icon.png", base64Body(truncatedPNG())}},
       "",
       {"[Logo] 图片无效, 未保存: logo.png: not a PNG\n",
        "[Icon] 图片无效, 未保存: icon.png: truncated PNG: a chunk of "},
       {"[Logo] 已下载", "[Icon] 已更新"},
       false,
       false},
      {"truncated logo, endless icon",
       {{"/logo.png", base64Body(truncatedPNG())}, {"/icon.png", endless("x")}},
       "",
       {"[Logo] 图片无效, 未保存: logo.png: truncated PNG: a chunk of ",
        "[Icon] 下载失败: Get " + side + "icon.png\": answer larger than 1048576 bytes\n"},
       {"[Logo] 已下载", "[Icon] 已更新"},
       false,
       false},
      {"a 30000 x 30000 logo saved by an earlier client",
       {{"/icon.png", {{"status", 404}, {"body", ""}}}},
       bombPNG(),
       {"[Logo] 加载失败: logo.png: picture 30000 x 30000 over the bounds"},
       {"[Logo] 已更新标题栏", "[Logo] 尝试下载"},
       true,
       false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(srv_->reset());
    ASSERT_FALSE(srv_->setScenario({{"routes", row.routes}}));
    fs::remove_all(root_ / "home");
    fs::create_directories(appData());
    if (!row.savedLogo.empty()) {
      ASSERT_FALSE(platform::WriteFile(appData() + "/logo.png", row.savedLogo, 0644));
    }

    const std::string out = "assets-" + std::to_string(++n) + ".out";
    testsupport::ChildProcess prog;
    start(prog, out);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::string text = output(out);
          for (const auto& line : row.printed) {
            if (text.find(line) == std::string::npos) return !prog.running();
          }
          // The update check ends last of the tasks that matter here.
          return text.find("[Update] ") != std::string::npos && text.find("[Setting] ") != std::string::npos;
        },
        90s, kPoll))
        << output(out);
    // A little longer for anything that would still arrive.
    std::this_thread::sleep_for(300ms);
    expectAliveAndSmall(prog, out, row.name);
    const std::string text = output(out);
    for (const auto& line : row.printed) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    for (const auto& line : row.notPrinted) EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(fs::exists(appData() + "/logo.png"), row.logoSaved) << text;
    EXPECT_EQ(fs::exists(appData() + "/icon.png"), row.iconSaved) << text;
    if (!row.savedLogo.empty()) {
      EXPECT_EQ(testsupport::ReadWholeFile(appData() + "/logo.png"), row.savedLogo);
    }
    prog.stop();
  }
}

// An answer to the login that never ends: the window's login ends in an
// error (the status dot red), and 登录 is usable again: the next press
// logs in.
TEST_F(HostileServer, EndlessLoginAnswerEndsTheLoginAndTheWindowLogsInAgain) {
  ASSERT_FALSE(
      srv_->setScenario({{"routes", {{"login", {{"body", "{\"error\":\"ok\"} "}, {"endless", true}, {"times", 1}}}}}}));
  testsupport::ScopedEnv display("DISPLAY", xvfb_.display());
  {
    // Settings as a login with 记住密码 leaves them.
    testsupport::ScopedEnv local("LOCALAPPDATA", (fs::path(root_.path()) / "home" / "local").string());
    config::Config c = config::DefaultConfig();
    c.ServerIPAddress = srv_->addr() + ":" + std::to_string(srv_->portalPort());
    c.Account = "demo";
    c.Password = "demo123";
    c.SavePwd = 1;
    ASSERT_FALSE(config::NewConfigManager(build::kConfigKey).Save(c));
  }
  testsupport::ChildProcess prog;
  start(prog, "login.out");
  if (HasFatalFailure()) return;
  const std::string discovered = srv_->addr() + ":" + std::to_string(srv_->portalPort());
  ASSERT_TRUE(WaitFor([&] { return output("login.out").find("[Portal] 配置: " + discovered) != std::string::npos; },
                      120s, kPoll))
      << output("login.out");
  auto layout = [&] { return testsupport::ParseLayout(output("login.out")); };
  ASSERT_TRUE(WaitFor([&] { return layout().count("login") && layout().count("status.dot"); }, 60s, kPoll));

  // The dot's colour, from a fresh screenshot (the window is at the origin).
  auto dotColour = [&](const std::string& name) -> std::vector<int> {
    const auto dot = layout()["status.dot"];
    const std::string path = root_ / (name + ".png");
    if (!xvfb_.screenshot(path)) return {};
    auto bytes = platform::ReadFile(path);
    if (!bytes) return {};
    auto img = image::DecodePNG(name, *bytes, testsupport::kScreenshotLimits);
    const int x = dot.x + dot.w / 2, y = dot.y + dot.h / 2;
    if (!img || x >= img->width || y >= img->height) return {};
    const unsigned char* p = &img->rgba[(static_cast<size_t>(y) * img->width + x) * 4];
    return {p[0], p[1], p[2]};
  };

  ASSERT_TRUE(WaitFor([&] { return !testsupport::FindWindow("^上网认证$", true).empty(); }, 30s, kPoll));
  // Presses 登录 until the server has seen `logins` login requests: a click
  // may land before the window takes the pointer, never twice on one login.
  auto pressLoginUntil = [&](size_t logins) {
    for (int attempt = 0; attempt < 10 && srv_->requestsTo("login").size() < logins; ++attempt) {
      testsupport::ClickAt(layout()["login"]);
      WaitFor([&] { return srv_->requestsTo("login").size() >= logins; }, 3s, kPoll);
    }
    return srv_->requestsTo("login").size() == logins;
  };

  // The saved account and password fill the form; 登录 sends them.
  ASSERT_TRUE(pressLoginUntil(1)) << output("login.out");
  const std::vector<int> red{255, 0, 0}, green{0, 204, 0};
  EXPECT_TRUE(WaitFor([&] { return dotColour("endless-failed") == red; }, 60s, kPoll)) << "no failure shown";
  expectAliveAndSmall(prog, "login.out", "window, endless login answer");

  // 登录 again: enabled, and this time the server answers as usual.
  ASSERT_TRUE(pressLoginUntil(2)) << "登录 could not be pressed again\n" << output("login.out");
  EXPECT_TRUE(WaitFor([&] { return dotColour("endless-then-online") == green; }, 60s, kPoll));
  prog.stop();
}

// The console mode: the endless answer is an error line with its reason,
// and the next login (after the pause) brings it online.
TEST_F(HostileServer, EndlessLoginAnswerIsAnErrorLineInTheConsoleMode) {
  ASSERT_FALSE(
      srv_->setScenario({{"routes", {{"login", {{"body", "{\"error\":\"ok\"} "}, {"endless", true}, {"times", 1}}}}}}));
  testsupport::ChildProcess prog;
  start(prog, "console.out",
        {"--login", "--method", "portal", "--server", srv_->addr() + ":" + std::to_string(srv_->portalPort()),
         "--account", "demo", "--password-stdin"},
        "demo123\n");
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      WaitFor([&] { return output("console.out").find("已连接") != std::string::npos || !prog.running(); }, 60s, kPoll))
      << output("console.out");
  const std::string text = output("console.out");
  EXPECT_NE(text.find("服务器的回答超过 64 KiB, 已中止"), std::string::npos) << text;
  EXPECT_EQ(srv_->requestsTo("login").size(), 2u);
  expectAliveAndSmall(prog, "console.out", "console mode, endless login answer");
  prog.stop();
}

}  // namespace
