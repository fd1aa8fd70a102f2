// The console mode of the real executable (`--login`) against the bundled
// server, with --status and --logout asking it over the one-client channel.
// The heartbeat and the pause before a new login are shortened through the
// program's test switches, so a session drops and comes back in
// milliseconds. Linux only: the program is started with fork/exec and ended
// with SIGTERM.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "config/config.h"
#include "platform/platform.h"
#include "support/child_process_linux.h"
#include "support/dbus_session.h"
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

// The console mode opens no window, and no window's library is mapped into
// it: no GL, X, GLFW or D-Bus, even in a desktop session that has a display
// and a session bus to offer.
TEST_F(ConsoleMode, OnlineItMapsNoLibraryOfTheWindowTheTrayOrTheNotices) {
  saveSettings(true);
  env["DISPLAY"] = ":97";
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root / "run" / "bus").string();
  auto client = start({"--login"}, "maps.err");
  ASSERT_TRUE(WaitFor([&] { return aliceOnline() && srv->beats().size() >= 2; }, kLimit)) << errOf("maps.err");
  const std::string maps = testsupport::ReadWholeFile("/proc/" + std::to_string(client->pid()) + "/maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << "not the maps of a running program:\n" << maps;
  for (const char* library : {"/libGL.so", "/libGLX", "/libGLdispatch", "/libOpenGL", "/libEGL", "/libX11.so",
                              "/libxcb.so", "/libglfw.so", "/libdbus-1.so"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  }
  ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
  ASSERT_TRUE(client->wait(kLimit));
  EXPECT_EQ(client->exitStatus(), 0);
}

TEST_F(ConsoleMode, AFailureThatMayPassIsTriedAgainAfterThePause) {
  // Each answer comes once; the next login meets the server as it should be.
  // None of them refuses the password, so none may end the run.
  struct Case {
    const char* name;
    nlohmann::json login;
  } cases[] = {
      {"a proxy's 503 page", {{"status", 503}, {"body", "<html><body>503 Service Unavailable</body></html>"}}},
      {"an empty answer", {{"body", ""}}},
      {"an unknown text", {{"body", "radius timeout, try later"}}},
      {"an E-code", {{"body", "E2531: challenge expired"}}},
      {"the connection dropped", {{"drop", true}}},
      // A refusal holding terminal controls: said, but never obeyed.
      {"escape sequences", {{"body", "\x1b]0;pwned\x07\x1b[2J\x1b[31mno"}}},
  };
  saveSettings(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(srv->reset());
    nlohmann::json once = c.login;
    once["times"] = 1;
    ASSERT_FALSE(srv->setScenario({{"merge", true}, {"routes", {{"login", once}}}}));
    auto client = start({"--login"}, "fault.err");
    ASSERT_TRUE(WaitFor([&] { return srv->requestsTo("login").size() >= 2 && aliceOnline(); }, kLimit))
        << errOf("fault.err");
    EXPECT_TRUE(client->running()) << errOf("fault.err");
    EXPECT_NE(errOf("fault.err").find("未连接: 100毫秒后重新登录"), std::string::npos) << errOf("fault.err");
    EXPECT_EQ(errOf("fault.err").find('\x1b'), std::string::npos) << "a raw escape reached the terminal";
    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    ASSERT_TRUE(client->wait(kLimit));
    EXPECT_EQ(client->exitStatus(), 0) << errOf("fault.err");
  }
}

TEST_F(ConsoleMode, LogoutSaysSoWhenTheRunningClientCouldNotEndTheSession) {
  saveSettings(true);
  env["ROZ_HEARTBEAT_PERIOD_MS"] = "60000";
  auto client = start({"--login"}, "login.err");
  ASSERT_TRUE(WaitFor([&] { return aliceOnline(); }, kLimit)) << errOf("login.err");
  // The server drops the connection instead of answering the logoff: the
  // client cannot know the session ended, so it must not say so.
  ASSERT_FALSE(srv->setScenario({{"merge", true}, {"routes", {{"logout", {{"drop", true}}}}}}));
  Ended out = run({"--logout"}, "logout.err");
  EXPECT_EQ(out.status, 1) << out.err;
  EXPECT_NE(out.err.find("注销失败"), std::string::npos) << out.err;
  EXPECT_EQ(out.err.find("已注销"), std::string::npos) << out.err;
  ASSERT_TRUE(client->wait(kLimit));
  EXPECT_EQ(client->exitStatus(), 1);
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

TEST_F(ConsoleMode, AnHttpsPortalFoundOnceIsStillHttpsAtTheNextStart) {
  // A server whose portal port speaks TLS only: a plain-http login to it
  // fails, so a second start that forgot the scheme could not log in.
  testsupport::PortalServerOptions so;
  so.accounts = {{"alice", kPassword}};
  so.scenarios = {"udp_session", "gateway_online"};
  so.gateway = true;
  so.https = true;
  srv = std::make_unique<testsupport::PortalServer>(so);
  ASSERT_FALSE(srv->start());
  env["ROZ_PROBE_CONNECTTEST_URL"] = srv->gatewayURL("/connecttest.txt");
  env["ROZ_PROBE_WEBSITE_URL"] = srv->gatewayURL("/");
  env["ROZ_PROBE_FIXED_URL"] = srv->gatewayURL("");
  saveSettings(true, false);
  ASSERT_FALSE(srv->setScenario(
      {{"gateway",
        {{"mode", "redirect"}, {"scheme", "https"}, {"port", srv->portalPort()}, {"page", "index_2.html"}}}}));

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    const std::string errFile = "https" + std::to_string(round) + ".err";
    auto client = start({"--login"}, errFile);
    ASSERT_TRUE(WaitFor([&] { return aliceOnline() && errOf(errFile).find("已连接") != std::string::npos; }, kLimit))
        << errOf(errFile);
    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    ASSERT_TRUE(client->wait(kLimit));
    EXPECT_EQ(client->exitStatus(), 0) << errOf(errFile);
    testsupport::ScopedEnv local("LOCALAPPDATA", env["LOCALAPPDATA"]);
    auto saved = config::NewConfigManager(build::kConfigKey).Load();
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->PortalServerPort, srv->portalPort());
    EXPECT_EQ(saved->PortalUseHTTPS, 1);
    // Logged in there, and the key of its certificate kept.
    EXPECT_EQ(saved->PortalLoginOK, 1);
    EXPECT_EQ(saved->PortalKey.rfind("sha256//", 0), 0u) << saved->PortalKey;
    // The next start finds no redirect: only the saved setting tells it.
    ASSERT_FALSE(srv->setScenario(nlohmann::json::object()));
  }
  EXPECT_EQ(srv->requestsTo("login").size(), 2u);

  // Someone else's certificate in the server's place: the key differs, the
  // login stops before anything is sent and says how to accept a new key;
  // the run goes on trying, as for any fault that may pass.
  {
    testsupport::ScopedEnv local("LOCALAPPDATA", env["LOCALAPPDATA"]);
    auto mgr = config::NewConfigManager(build::kConfigKey);
    auto saved = mgr.Load();
    ASSERT_TRUE(saved.ok());
    const std::string kept = saved->PortalKey;
    saved->PortalKey = "sha256//" + std::string(43, 'A') + "=";
    ASSERT_FALSE(mgr.Save(*saved));
    auto client = start({"--login"}, "changed.err");
    ASSERT_TRUE(WaitFor([&] { return errOf("changed.err").find("后重新登录") != std::string::npos; }, kLimit))
        << errOf("changed.err");
    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    ASSERT_TRUE(client->wait(kLimit));
    const std::string err = errOf("changed.err");
    EXPECT_NE(err.find("服务器证书的公钥与上次成功登录时不同"), std::string::npos) << err;
    EXPECT_NE(err.find("请在窗口中登录一次并接受新证书"), std::string::npos) << err;
    EXPECT_EQ(srv->requestsTo("login").size(), 2u) << "no password went out";
    EXPECT_FALSE(aliceOnline());
    auto after = mgr.Load();
    ASSERT_TRUE(after.ok());
    EXPECT_NE(after->PortalKey, kept) << "the refused key is not taken";
  }
}

TEST_F(ConsoleMode, CtrlCAtThePasswordPromptEndsItAndGivesTheEchoBack) {
  saveSettings(false);
  // The prompt on a terminal of its own, as a person at a shell sees it.
  int master = -1;
  std::vector<std::string> envText;
  for (auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = ROZ_EXE, login = "--login", pwStdin = "--password-stdin";
  char* argv[] = {exe.data(), login.data(), pwStdin.data(), nullptr};
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(exe.c_str(), argv, envp.data());
    ::_exit(127);
  }
  std::string seen;
  const auto echoOn = [&] {
    termios t{};
    return ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        char buf[256];
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0) {
          const ssize_t n = ::read(master, buf, sizeof buf);
          if (n <= 0) break;
          seen.append(buf, static_cast<size_t>(n));
        }
        return seen.find("密码: ") != std::string::npos && !echoOn();
      },
      kLimit))
      << seen;
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kLimit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "Ctrl+C at the prompt must end the program";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(echoOn()) << "the terminal is left without echo";
  ::close(master);
  EXPECT_TRUE(srv->requestsTo("login").empty());
}

TEST_F(ConsoleMode, StartedBeforeTheGatewayAnswersItFindsThePortalLater) {
  // No server saved, and the gateway answers without naming its portal
  // (as before it is up): the search fails, and is tried again after the
  // pause until the portal can be found.
  saveSettings(true, false);
  ASSERT_FALSE(srv->setScenario({{"gateway", {{"mode", "no_location"}}}}));
  auto client = start({"--login", "--verbose"}, "boot.err");
  ASSERT_TRUE(WaitFor([&] { return srv->requestsTo("probe").size() >= 2; }, kLimit)) << errOf("boot.err");
  EXPECT_TRUE(client->running()) << errOf("boot.err");
  EXPECT_NE(errOf("boot.err").find("后重试"), std::string::npos) << errOf("boot.err");
  EXPECT_TRUE(srv->requestsTo("login").empty());

  // The gateway comes up: online without a hand.
  ASSERT_FALSE(srv->setScenario({{"gateway", {{"mode", "redirect"}}}}));
  ASSERT_TRUE(WaitFor([&] { return aliceOnline(); }, kLimit)) << errOf("boot.err");
  ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
  ASSERT_TRUE(client->wait(kLimit));
  EXPECT_EQ(client->exitStatus(), 0) << errOf("boot.err");
  // --verbose: the search's diagnostics are on standard error, in order
  // with the run's own lines; nothing on standard output.
  EXPECT_NE(errOf("boot.err").find("[Portal] 发现认证服务器: "), std::string::npos) << errOf("boot.err");
  EXPECT_EQ(testsupport::ReadWholeFile((root / "boot.err.out").string()), "");
}

TEST_F(ConsoleMode, AStopWhileSearchingEndsAtOnce) {
  saveSettings(true, false);
  ASSERT_FALSE(srv->setScenario({{"gateway", {{"mode", "no_location"}}}}));
  env["ROZ_RELOGIN_PAUSE_MS"] = "60000";
  auto client = start({"--login"}, "stop.err");
  ASSERT_TRUE(WaitFor([&] { return errOf("stop.err").find("后重试") != std::string::npos; }, kLimit))
      << errOf("stop.err");
  ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
  ASSERT_TRUE(client->wait(kLimit));
  EXPECT_EQ(client->exitStatus(), 0) << errOf("stop.err");
}

// The start-up search through the real program, with the bundled gateway
// answering as deployed gateways do: the portal comes from the Location or,
// when there is none to use, from the page; a page without a URL fails the
// search as before.
TEST_F(ConsoleMode, FindsThePortalFromEveryFormOfAnswerAGatewayGives) {
  // A server of its own: TLS and plain HTTP on the portal port, and the TCP
  // ports also on the IPv6 loopback address.
  testsupport::PortalServerOptions so;
  so.accounts = {{"alice", kPassword}};
  so.gateway = true;
  so.dual = true;
  so.ipv6Loopback = true;
  srv = std::make_unique<testsupport::PortalServer>(so);
  ASSERT_FALSE(srv->start());
  env["ROZ_PROBE_CONNECTTEST_URL"] = srv->gatewayURL("/connecttest.txt");
  env["ROZ_PROBE_WEBSITE_URL"] = srv->gatewayURL("/");
  env["ROZ_PROBE_FIXED_URL"] = srv->gatewayURL("");
  const std::string a = srv->addr();
  const int64_t p = srv->portalPort();
  using nlohmann::json;
  struct Case {
    json gateway;
    std::string host;  // found: the server the login goes to and the settings keep
    int64_t port;
    std::string acid;
    bool https;
    std::string error;  // not found: the reason on standard error
  } cases[] = {
      {{{"mode", "redirect"}, {"page", "index_2.html"}}, a, p, "2", false, ""},
      {{{"mode", "page"}, {"page", "index_3.html"}}, a, p, "3", false, ""},
      {{{"mode", "page"}, {"page_form", "meta_upper"}, {"page", "index_4.html"}}, a, p, "4", false, ""},
      {{{"mode", "page"}, {"page_form", "location_href"}, {"page", "index_5.html"}}, a, p, "5", false, ""},
      {{{"mode", "page"}, {"page_form", "window_location"}, {"page", "index_6.html"}}, a, p, "6", false, ""},
      {{{"mode", "page"}, {"page_form", "location_replace"}, {"page", "index_7.html"}}, a, p, "7", false, ""},
      {{{"mode", "page"}, {"page_form", "top_location"}, {"page", "index_8.html"}}, a, p, "8", false, ""},
      {{{"mode", "page"}, {"page_form", "location_assign"}, {"page", "index_9.html"}}, a, p, "9", false, ""},
      {{{"mode", "page"}, {"escape", "named"}, {"page", "index_10.html?a=1&b=2"}}, a, p, "10", false, ""},
      {{{"mode", "page"}, {"escape", "hex"}, {"page_form", "location_href"}, {"page", "index_11.html"}},
       a,
       p,
       "11",
       false,
       ""},
      {{{"mode", "no_location"}, {"page_form", "location_replace"}, {"page", "index_12.html"}}, a, p, "12", false, ""},
      {{{"mode", "page"}, {"scheme", "https"}, {"page", "index_13.html"}}, a, p, "13", true, ""},
      {{{"mode", "page"}, {"scheme", "https"}, {"host", "::1"}, {"page", "index_14.html"}}, "::1", p, "14", true, ""},
      // a body far larger than what is read, held open: the URL in its first
      // bytes is found without waiting for the rest
      {{{"mode", "page"}, {"pad_after", 1000000}, {"stall_ms", 30000}, {"page", "index_15.html"}},
       a,
       p,
       "15",
       false,
       ""},
      // the connectivity test's own text names no portal
      {{{"mode", "online"}}, "", 0, "", false, "not redirected: 200"},
      {{{"mode", "page"}, {"page_form", "none"}}, "", 0, "", false, "not redirected: 200"},
      {{{"mode", "no_location"}, {"page_form", "none"}}, "", 0, "", false, "no location header"},
      // the URL lies beyond the part that is read
      {{{"mode", "page"}, {"pad_before", 70000}, {"stall_ms", 30000}}, "", 0, "", false, "not redirected: 200"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway.dump());
    ASSERT_FALSE(srv->reset());
    ASSERT_FALSE(srv->setScenario({{"gateway", c.gateway}}));
    saveSettings(true, false);
    const std::string errFile = "row" + std::to_string(++row) + ".err";
    if (!c.error.empty()) {
      // Not found: said with the reason, and searched again after the pause.
      auto client = start({"--login"}, errFile);
      const std::string line = "错误: 未找到认证服务器: 无法发现认证服务器: " + c.error + " (可用 --server 指定), ";
      EXPECT_TRUE(WaitFor([&] { return errOf(errFile).find(line) != std::string::npos; }, kLimit)) << errOf(errFile);
      ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
      ASSERT_TRUE(client->wait(kLimit));
      EXPECT_TRUE(srv->requestsTo("challenge").empty());
      continue;
    }
    auto client = start({"--login"}, errFile);
    ASSERT_TRUE(WaitFor([&] { return !srv->requestsTo("login").empty(); }, kLimit)) << errOf(errFile);
    const auto login = srv->requestsTo("login")[0];
    EXPECT_EQ(login.value("tls", false), c.https) << login.dump();
    EXPECT_EQ(login.value("peer_addr", "") == "::1", c.host == "::1") << login.dump();
    EXPECT_EQ(login.value("local_port", 0), c.port);
    {
      testsupport::ScopedEnv local("LOCALAPPDATA", env["LOCALAPPDATA"]);
      auto saved = config::NewConfigManager(build::kConfigKey).Load();
      ASSERT_TRUE(saved.ok());
      EXPECT_EQ(saved->PortalServerIP, c.host);
      EXPECT_EQ(saved->PortalServerPort, c.port);
      EXPECT_EQ(saved->PortalACID, c.acid);
    }
    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    ASSERT_TRUE(client->wait(kLimit));
  }
  expectPasswordNowhere();
}

// Online, the console mode keeps probing: the connectivity test's own text
// is the way out, a gateway's page in its place (with or without a way to
// the portal) is a drop, as a redirect to the portal is.
TEST_F(ConsoleMode, AGatewayPageInPlaceOfTheConnectivityTestIsADrop) {
  saveSettings(true);
  env["ROZ_PORTAL_PROBE_MS"] = "50";
  auto client = start({"--login"}, "login.err");
  ASSERT_TRUE(WaitFor([&] { return aliceOnline() && srv->requestsTo("probe").size() >= 4; }, kLimit))
      << errOf("login.err");
  EXPECT_TRUE(srv->requestsTo("logout").empty()) << "the expected text is no drop";

  using nlohmann::json;
  const json pages[] = {
      {{"mode", "page"}},
      {{"mode", "page"}, {"page_form", "none"}},
      {{"mode", "online"}, {"body", "<html><body>请先登录</body></html>"}},
  };
  for (const auto& g : pages) {
    SCOPED_TRACE(g.dump());
    const size_t logouts = srv->requestsTo("logout").size();
    const size_t logins = srv->requestsTo("login").size();
    ASSERT_FALSE(srv->setScenario({{"gateway", g}}));
    ASSERT_TRUE(WaitFor([&] { return srv->requestsTo("logout").size() > logouts; }, kLimit)) << errOf("login.err");
    // The gateway lets it through again: logged in anew, and it stays.
    ASSERT_FALSE(srv->setScenario(nlohmann::json::object()));
    ASSERT_TRUE(WaitFor([&] { return aliceOnline() && srv->requestsTo("login").size() > logins; }, kLimit))
        << errOf("login.err");
  }
  const size_t logouts = srv->requestsTo("logout").size();
  const size_t probes = srv->requestsTo("probe").size();
  ASSERT_TRUE(WaitFor([&] { return srv->requestsTo("probe").size() >= probes + 4; }, kLimit));
  EXPECT_EQ(srv->requestsTo("logout").size(), logouts);
  const std::string err = errOf("login.err");
  size_t drops = 0;
  for (size_t at = err.find("已断开: 认证页面再次出现, 需要重新登录\n"); at != std::string::npos;
       at = err.find("已断开: 认证页面再次出现, 需要重新登录\n", at + 1)) {
    ++drops;
  }
  EXPECT_GE(drops, 3u) << err;
  ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
  ASSERT_TRUE(client->wait(kLimit));
  EXPECT_EQ(client->exitStatus(), 0) << errOf("login.err");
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
      // Only the portal's password_error refuses the credentials outright
      // (a wrong password answered with an E-code is tried again, as any
      // other code: the client cannot know what a server's codes mean).
      {"password refused by the server",
       {"--login", "--password-stdin"},
       "wrong-password\n",
       1,
       "服务器拒绝了用户名或密码, 不再重试"},
      {"password on the command line", {"--login", "--password", "x"}, "", 0, "--password-stdin"},
      {"no password anywhere", {"--login"}, "", 0, "请输入密码"},
      {"unknown method", {"--login", "--method", "wifi"}, "", 0, "未知的认证方式: wifi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(srv->reset());
    ASSERT_FALSE(srv->setScenario({{"merge", true}, {"name", "password_error"}}));
    Ended r = run(c.args, "refused.err", c.stdinText);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(srv->requestsTo("login").size(), c.logins);
  }
  expectPasswordNowhere();
}

// PPPoE and 802.1X through a stand-in nmcli and made-up wired interface: a
// wrong password (the tool's own words) ends the run with status 2 after one
// dial; a link that drops by itself is noticed, said, and dialled again.
TEST_F(ConsoleMode, LinkMethodsStopOnAWrongPasswordAndDialAgainWhenTheLinkDrops) {
  saveSettings(false);
  const fs::path bin = root / "bin", net = root / "net";
  fs::create_directories(bin);
  fs::create_directories(net / "eth0");
  ASSERT_FALSE(platform::WriteFile((net / "eth0" / "carrier").string(), "1\n", 0644));
  ASSERT_FALSE(platform::WriteFile((net / "eth0" / "address").string(), "52:54:00:12:34:56\n", 0644));
  // "up" is the link; "refuse" makes activation fail as NetworkManager does
  // for a wrong secret. Every call is one line of calls.log.
  const std::string state = (root / "link").string();
  ASSERT_FALSE(platform::WriteFile(
      (bin / "nmcli").string(),
      "#!/bin/sh\n"
      "echo \"$*\" >> '" +
          state +
          ".calls'\n"
          "case \"$*\" in\n"
          "*'show --active'*) [ -e '" +
          state + ".up' ] && cat '" + state +
          ".up'; exit 0;;\n"
          "*'connection up '*) if [ -e '" +
          state +
          ".refuse' ]; then\n"
          "  echo 'Error: Connection activation failed: Secrets were required, but not provided'; exit 4; fi\n"
          "  printf '%s\\n' \"$5\" > '" +
          state +
          ".up'; exit 0;;\n"
          "*'connection down'*) rm -f '" +
          state +
          ".up'; exit 0;;\n"
          "esac\nexit 0\n",
      0755));
  fs::permissions(bin / "nmcli", fs::perms(0755));
  env["PATH"] = bin.string() + ":/usr/bin:/bin";
  env["ROZ_NET_CLASS_DIR"] = net.string();
  env["ROZ_LINK_WATCH_MS"] = "30";
  const auto dials = [&] {
    auto calls = platform::ReadFile(state + ".calls");
    size_t n = 0;
    for (size_t at = 0; calls.ok() && (at = calls->find("connection up ", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  for (const char* method : {"pppoe", "8021x"}) {
    SCOPED_TRACE(method);
    for (const char* f : {".calls", ".up", ".refuse"}) platform::RemoveFile(state + f);

    ASSERT_FALSE(platform::WriteFile(state + ".refuse", "", 0644));
    Ended refused = run({"--login", "--method", method, "--password-stdin"}, std::string(method) + "-refused.err",
                        "wrong-password\n");
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("用户名或密码错误"), std::string::npos) << refused.err;
    EXPECT_EQ(dials(), 1u);
    platform::RemoveFile(state + ".refuse");

    const std::string errFile = std::string(method) + "-drop.err";
    auto client = start({"--login", "--method", method, "--password-stdin"}, errFile, kPassword + "\n");
    ASSERT_TRUE(WaitFor([&] { return errOf(errFile).find("已连接") != std::string::npos; }, kLimit)) << errOf(errFile);
    ASSERT_EQ(dials(), 2u);
    // The link goes away under the client's feet.
    platform::RemoveFile(state + ".up");
    ASSERT_TRUE(WaitFor([&] { return dials() == 3 && platform::ReadFile(state + ".up").ok(); }, kLimit))
        << errOf(errFile);
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string err = errOf(errFile);
          return err.find("连接已断开: ") != std::string::npos && err.rfind("已连接") > err.find("连接已断开: ");
        },
        kLimit))
        << errOf(errFile);
    Ended status = run({"--status"}, std::string(method) + "-status.err");
    EXPECT_EQ(status.status, 0) << status.err;
    ASSERT_EQ(::kill(client->pid(), SIGTERM), 0);
    ASSERT_TRUE(client->wait(kLimit));
    EXPECT_EQ(client->exitStatus(), 0) << errOf(errFile);
    EXPECT_FALSE(platform::ReadFile(state + ".up").ok()) << "hung up at the end";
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
  // A window start has nobody reading its standard error: it says so on the
  // desktop too.
  testsupport::SessionBus bus;
  ASSERT_FALSE(bus.start());
  testsupport::NotificationServer notices(bus.address());
  ASSERT_FALSE(notices.start());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  Ended window = run({}, "window.err");
  EXPECT_EQ(window.status, 1);
  EXPECT_EQ(window.err, "已有客户端在运行, 但未能显示其窗口: 客户端正在控制台模式运行, 没有窗口\n");
  const auto shown = notices.received();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "上网认证");
  EXPECT_EQ(shown[0].body, "已有客户端在运行, 但未能显示其窗口: 客户端正在控制台模式运行, 没有窗口");
  // The autostart entry's start (--minimized) beside a running client asks
  // for no window: it ends quietly, with no error and no notice.
  Ended autostart = run({"--minimized"}, "minimized.err");
  EXPECT_EQ(autostart.status, 0) << autostart.err;
  EXPECT_EQ(autostart.err, "");
  EXPECT_EQ(notices.received().size(), 1u);
  env.erase("DBUS_SESSION_BUS_ADDRESS");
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

TEST_F(ConsoleMode, QuitLogsTheRunningClientOffAndReturnsOnceItHasEnded) {
  saveSettings(true);
  // Nothing runs: nothing to end, and that is no failure.
  Ended none = run({"--quit"}, "quit0.err");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "没有正在运行的客户端\n");

  env["ROZ_HEARTBEAT_PERIOD_MS"] = "60000";
  auto client = start({"--login"}, "login.err");
  ASSERT_TRUE(WaitFor([&] { return aliceOnline(); }, kLimit)) << errOf("login.err");
  ASSERT_TRUE(WaitFor([&] { return errOf("login.err").find("已连接") != std::string::npos; }, kLimit));

  Ended quit = run({"--quit"}, "quit1.err");
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(quit.err, "客户端已退出\n");
  // By the time --quit returns the client has logged off and ended: its
  // exit status is there to collect at once.
  EXPECT_TRUE(client->wait(0ms));
  EXPECT_EQ(client->exitStatus(), 0);
  EXPECT_EQ(srv->requestsTo("logout").size(), 1u);
  EXPECT_FALSE(aliceOnline());
  EXPECT_EQ(run({"--status"}, "status.err").status, 3);
  expectPasswordNowhere();
}

#endif  // ROZ_EXE

}  // namespace
