// The console mode of the real executable (`--login`) against the bundled
// server, with --status and --logout asking it over the one-client channel.
// The heartbeat and the pause before a new login are shortened through the
// program's test switches, so a session drops and comes back in
// milliseconds. Linux only: the program is started with fork/exec and ended
// with SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "build_config.h"
#include "config/config.h"
#include "platform/platform.h"
#include "support/child_process_linux.h"
#include "support/portal_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_for.h"

namespace {

#ifdef ROZ_EXE

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::WaitFor;

constexpr auto kLimit = 60s;
// Never typed anywhere but into the settings file and standard input.
const std::string kPassword = "Pw-7f3Kq9!console";

struct Ended {
  int status = -1;
  std::string err;
};

class ConsoleMode : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::PortalServerOptions so;
    so.accounts = {{"alice", kPassword}};
    // Beats of no online session are answered "session unknown"; the
    // captive-portal probes reach the server's gateway, which lets them
    // through until a test makes it redirect.
    so.scenarios = {"udp_session", "gateway_online"};
    so.gateway = true;
    srv = std::make_unique<testsupport::PortalServer>(so);
    ASSERT_FALSE(srv->start());
    for (const char* d : {"home", "tmp", "local", "roaming", "run"}) fs::create_directories(root / d);
    // The channel's directory admits its owner alone.
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (root / "home").string()},
        {"TMPDIR", (root / "tmp").string()},
        {"LOCALAPPDATA", (root / "local").string()},
        {"APPDATA", (root / "roaming").string()},
        // The one-client channel of this test alone.
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"ROZ_PROBE_CONNECTTEST_URL", srv->gatewayURL("/connecttest.txt")},
        {"ROZ_PROBE_WEBSITE_URL", srv->gatewayURL("/")},
        {"ROZ_PROBE_FIXED_URL", srv->gatewayURL("")},
        {"ROZ_HEARTBEAT_FIRST_MS", "20"},
        {"ROZ_HEARTBEAT_PERIOD_MS", "40"},
        {"ROZ_RELOGIN_PAUSE_MS", "100"},
    };
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (platform::IsEnvSet(keep)) env[keep] = platform::Getenv(keep);
    }
  }

  // Settings as the window saves them after a login with 记住密码.
  void saveSettings(bool withPassword, bool withServer = true) {
    testsupport::ScopedEnv local("LOCALAPPDATA", env["LOCALAPPDATA"]);
    config::Config c = config::DefaultConfig();
    if (withServer) c.ServerIPAddress = srv->addr() + ":" + std::to_string(srv->portalPort());
    c.Account = "alice";
    c.AuthMode = 0;
    if (withPassword) {
      c.Password = kPassword;
      c.SavePwd = 1;
    }
    ASSERT_FALSE(config::NewConfigManager(build::kConfigKey).Save(c));
    settingsFile = config::NewConfigManager(build::kConfigKey).configFile();
  }

  testsupport::ChildOptions options(const std::vector<std::string>& args, const std::string& errFile,
                                    const std::string& stdinText = "") {
    testsupport::ChildOptions o;
    o.argv = {ROZ_EXE};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env.emplace();
    for (auto& [k, v] : env) o.env->push_back(k + "=" + v);
    o.out = (root / (errFile + ".out")).string();
    o.err = (root / errFile).string();
    o.dir = root.string();
    if (!stdinText.empty()) {
      o.in = (root / (errFile + ".in")).string();
      EXPECT_FALSE(platform::WriteFile(o.in, stdinText, 0600));
    }
    allArgs.insert(allArgs.end(), o.argv.begin(), o.argv.end());
    return o;
  }

  // A console mode left running.
  std::unique_ptr<testsupport::ChildProcess> start(const std::vector<std::string>& args, const std::string& errFile,
                                                   const std::string& stdinText = "") {
    auto child = std::make_unique<testsupport::ChildProcess>();
    EXPECT_FALSE(child->start(options(args, errFile, stdinText)));
    return child;
  }

  // A command run to its end.
  Ended run(const std::vector<std::string>& args, const std::string& errFile, const std::string& stdinText = "") {
    testsupport::ChildProcess child;
    Ended r;
    if (child.start(options(args, errFile, stdinText))) {
      ADD_FAILURE() << "cannot start " << ROZ_EXE;
      return r;
    }
    EXPECT_TRUE(child.wait(kLimit)) << ROZ_EXE << " did not end";
    r.status = child.exitStatus();
    r.err = testsupport::ReadWholeFile((root / errFile).string());
    return r;
  }

  std::string errOf(const std::string& errFile) { return testsupport::ReadWholeFile((root / errFile).string()); }

  bool aliceOnline() { return srv->state()["online"].dump().find("\"alice\"") != std::string::npos; }

  size_t unknownBeats() {
    size_t n = 0;
    for (const auto& b : srv->beats()) n += b.value("session_unknown", false) ? 1 : 0;
    return n;
  }

  // The password is in no argument, no line printed and no file under the
  // test's root but the settings file, which holds it sealed.
  void expectPasswordNowhere() {
    for (const auto& a : allArgs) EXPECT_EQ(a.find(kPassword), std::string::npos) << a;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.path().string() == settingsFile) continue;
      if (e.path().extension() == ".in") continue;  // what the test typed as standard input
      auto text = platform::ReadFile(e.path().string());
      ASSERT_TRUE(text.ok()) << e.path();
      EXPECT_EQ(text->find(kPassword), std::string::npos) << e.path();
    }
    EXPECT_EQ(srv->output().find(kPassword), std::string::npos);
  }

  testsupport::TempDir dir{"roz-console-test"};
  const fs::path root = fs::path(dir.path());
  std::unique_ptr<testsupport::PortalServer> srv;
  std::map<std::string, std::string> env;
  std::string settingsFile;
  std::vector<std::string> allArgs;
};

TEST_F(ConsoleMode, StaysOnlineLogsInAgainAfterTheServerDropsTheSessionAndLogsOffOnSigterm) {
  saveSettings(true);
  auto client = start({"--login"}, "login.err");
  // Online, and two heartbeats the server knows.
  ASSERT_TRUE(WaitFor([&] { return aliceOnline() && srv->beats().size() >= 2; }, kLimit)) << errOf("login.err");
  EXPECT_EQ(unknownBeats(), 0u);
  ASSERT_EQ(srv->requestsTo("login").size(), 1u);

  // The server forgets every session: the next beat is answered "session
  // unknown", and after the pause the client logs in again on its own.
  ASSERT_FALSE(srv->reset());
  ASSERT_TRUE(WaitFor([&] { return srv->requestsTo("login").size() == 1 && aliceOnline(); }, kLimit))
      << errOf("login.err");
  EXPECT_GE(unknownBeats(), 1u);
  ASSERT_TRUE(WaitFor([&] { return srv->beats().size() > unknownBeats(); }, kLimit)) << "no beat after the new login";

  // SIGTERM (systemctl stop): logged off at the server, status 0.
  ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
  ASSERT_TRUE(client->wait(kLimit));
  EXPECT_EQ(client->exitStatus(), 0);
  EXPECT_EQ(srv->requestsTo("logout").size(), 1u);
  EXPECT_FALSE(aliceOnline());

  // One line per change, each with the local time, in the window's words.
  const std::string err = errOf("login.err");
  for (const char* line : {"正在登录...\n", "已连接: 登录成功!\n", "错误: 连接已断开: 服务器已注销本次在线会话\n",
                           "未连接: 100毫秒后重新登录\n", "正在注销...\n", "已断开: 已注销\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  std::istringstream in(err);
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // "2026-12-16 08:30:00 "
    EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[13] == ':' && line[19] == ' ') << line;
  }
  EXPECT_GE(lines, 7u);
  EXPECT_EQ(testsupport::ReadWholeFile((root / "login.err.out").string()), "") << "nothing else, without --verbose";
  expectPasswordNowhere();
}

// The client's memory holds the password: it writes no core file, even when
// whoever started it allows them.
TEST_F(ConsoleMode, TheRunningClientWritesNoCoreFile) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  if (saved.rlim_max == 0) GTEST_SKIP() << "core files are off for this test already: nothing to show";
  rlimit allowed = saved;
  allowed.rlim_cur = saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
  saveSettings(true);
  auto client = start({"--login"}, "login.err");
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &saved), 0);
  ASSERT_TRUE(WaitFor([&] { return aliceOnline(); }, kLimit)) << errOf("login.err");
  // "Max core file size  <soft>  <hard>  bytes"
  auto limits = platform::ReadFile("/proc/" + std::to_string(client->pid()) + "/limits");
  ASSERT_TRUE(limits.ok()) << limits.error();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*limits, m, std::regex(R"(Max core file size\s+(\S+)\s+(\S+))"))) << *limits;
  EXPECT_EQ(m[1], "0");
  EXPECT_EQ(m[2], "0");
  ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
  ASSERT_TRUE(client->wait(kLimit));
  EXPECT_EQ(client->exitStatus(), 0);
}

TEST_F(ConsoleMode, FindsTheServerAndLogsInAgainWhenTheGatewaySendsItToThePortalAgain) {
  saveSettings(true, false);
  // The gateway catches the probes and redirects them to the portal page.
  ASSERT_FALSE(srv->setScenario({{"gateway", {{"mode", "redirect"}}}}));
  env["ROZ_PORTAL_PROBE_MS"] = "50";
  auto client = start({"--login"}, "login.err");
  // Found by the redirect, as the window finds it, and kept for next time.
  ASSERT_TRUE(WaitFor([&] { return srv->requestsTo("login").size() >= 1; }, kLimit)) << errOf("login.err");
  {
    testsupport::ScopedEnv local("LOCALAPPDATA", env["LOCALAPPDATA"]);
    auto saved = config::NewConfigManager(build::kConfigKey).Load();
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->PortalServerIP, srv->addr());
    EXPECT_EQ(saved->PortalServerPort, srv->portalPort());
  }
  // Online, yet the gateway still sends it to the portal page: the session
  // is gone there, so it is logged off and logged in again.
  ASSERT_TRUE(
      WaitFor([&] { return !srv->requestsTo("logout").empty() && srv->requestsTo("login").size() >= 2; }, kLimit))
      << errOf("login.err");
  EXPECT_NE(errOf("login.err").find("已断开: 认证页面再次出现, 需要重新登录\n"), std::string::npos)
      << errOf("login.err");

  // The gateway lets it through again: it stays online.
  ASSERT_FALSE(srv->setScenario(nlohmann::json::object()));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string err = errOf("login.err");
        return aliceOnline() && err.size() > 20 &&
               err.rfind("已连接: 登录成功!\n") == err.size() - std::string("已连接: 登录成功!\n").size();
      },
      kLimit))
      << errOf("login.err");
  ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
  ASSERT_TRUE(client->wait(kLimit));
  EXPECT_EQ(client->exitStatus(), 0) << errOf("login.err");
  EXPECT_FALSE(aliceOnline());
  expectPasswordNowhere();
}

TEST_F(ConsoleMode, ASecondCtrlCEndsAtOnceWhileTheLogoffWaits) {
  saveSettings(true);
  // The server holds its answer to the logoff far longer than the test.
  ASSERT_FALSE(srv->setScenario({{"name", "slow_logout"}, {"delay_ms", 30000}}));
  auto client = start({"--login"}, "login.err");
  ASSERT_TRUE(WaitFor([&] { return aliceOnline(); }, kLimit)) << errOf("login.err");
  ASSERT_EQ(::kill(client->pid(), SIGINT), 0);
  ASSERT_TRUE(WaitFor([&] { return srv->requestsTo("logout").size() == 1; }, kLimit)) << errOf("login.err");
  EXPECT_TRUE(client->running()) << "the first Ctrl+C waits for the logoff";
  ASSERT_EQ(::kill(client->pid(), SIGINT), 0);
  ASSERT_TRUE(client->wait(kLimit));
  EXPECT_EQ(client->exitStatus(), 130);
}

TEST_F(ConsoleMode, ARefusalEndsWithStatusTwoAndNeverTriesAgain) {
  saveSettings(false);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdinText;
    size_t logins;
    const char* says;
  } cases[] = {
      {"password refused by the server",
       {"--login", "--password-stdin"},
       "wrong-password\n",
       1,
       "服务器拒绝了用户名或密码, 不再重试"},
      {"account refused by the server",
       {"--login", "--account", "mallory", "--password-stdin"},
       kPassword + "\n",
       1,
       "服务器拒绝了用户名或密码, 不再重试"},
      {"password on the command line", {"--login", "--password", "x"}, "", 0, "--password-stdin"},
      {"no password anywhere", {"--login"}, "", 0, "请输入密码"},
      {"unknown method", {"--login", "--method", "wifi"}, "", 0, "未知的认证方式: wifi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(srv->reset());
    Ended r = run(c.args, "refused.err", c.stdinText);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(srv->requestsTo("login").size(), c.logins);
  }
  expectPasswordNowhere();
}

TEST_F(ConsoleMode, StatusAndLogoutAskTheRunningClient) {
  saveSettings(false);
  // Nothing runs yet.
  Ended none = run({"--status"}, "status0.err");
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.err, "没有正在运行的客户端\n");

  // The options of the run: the server and the password from standard input.
  env["ROZ_HEARTBEAT_PERIOD_MS"] = "60000";
  auto client = start(
      {"--login", "--server", srv->addr() + ":" + std::to_string(srv->portalPort()), "--password-stdin", "--verbose"},
      "login.err", kPassword + "\n");
  ASSERT_TRUE(WaitFor([&] { return aliceOnline(); }, kLimit)) << errOf("login.err");
  ASSERT_TRUE(WaitFor([&] { return errOf("login.err").find("已连接") != std::string::npos; }, kLimit));
  Ended online = run({"--status"}, "status1.err");
  EXPECT_EQ(online.status, 0);
  EXPECT_EQ(online.err, "已连接\n");

  // A second client does not start beside it, console mode or window.
  Ended second = run({"--login"}, "second.err");
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("已有客户端在运行"), std::string::npos) << second.err;
  Ended window = run({}, "window.err");
  EXPECT_EQ(window.status, 1);
  EXPECT_EQ(window.err, "已有客户端在运行, 但未能显示其窗口: 客户端正在控制台模式运行, 没有窗口\n");
  EXPECT_EQ(srv->requestsTo("login").size(), 1u);

  // --logout: the running console mode logs off and ends with status 0.
  Ended out = run({"--logout"}, "logout.err");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.err, "已注销\n");
  ASSERT_TRUE(client->wait(kLimit));
  EXPECT_EQ(client->exitStatus(), 0);
  EXPECT_EQ(srv->requestsTo("logout").size(), 1u);
  EXPECT_FALSE(aliceOnline());
  EXPECT_EQ(run({"--status"}, "status2.err").status, 3);

  // No client runs: --logout asks the portal of the saved settings itself.
  ASSERT_FALSE(srv->reset());
  Ended direct = run({"--logout"}, "direct.err");
  EXPECT_EQ(direct.status, 0) << direct.err;
  EXPECT_EQ(direct.err, "已注销\n");
  const auto logouts = srv->requestsTo("logout");
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_NE(logouts[0].dump().find("alice"), std::string::npos) << logouts[0].dump();
  expectPasswordNowhere();
}

#endif  // ROZ_EXE

}  // namespace
