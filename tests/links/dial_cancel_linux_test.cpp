// Cancelling a PPPoE or 802.1X login from another thread, with stand-in
// tools on PATH that would keep the dial waiting for a minute: the dial ends,
// nothing reports the link up, and the hang-up that follows runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "links/dot1x.h"
#include "links/link_fixtures.h"
#include "links/link_tools.h"
#include "links/pppoe.h"
#include "links/wired_iface.h"
#include "support/wait_for.h"

namespace {

using linktest::Call;
using linktest::ReportLog;
using linktest::StandIns;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Whether a process still runs (a zombie no longer counts).
bool running(int pid) {
  auto stat = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z' &&
         (*stat)[close + 2] != 'X';
}

bool hasCall(const std::vector<Call>& calls, const Call& want) {
  for (const auto& c : calls) {
    if (c == want) return true;
  }
  return false;
}

// One link method behind the same three calls, so every case runs the same
// steps.
struct Method {
  std::function<common::MaybeError()> login;
  std::function<void()> cancel;
  std::function<common::MaybeError()> logout;
  std::function<bool()> connected;
};

class DialCancel : public ::testing::Test {
 protected:
  void SetUp() override {
    net.add("eth0", "1\n", "52:54:00:12:34:56\n");
    links::SetNetClassDir(net.path());
  }
  void TearDown() override {
    links::SetToolTimeouts({});
    links::SetLinkToolset(links::DefaultLinkToolset());
    links::SetNetClassDir(links::kSysClassNet);
  }

  // A body for a stand-in that writes its process ID where the test finds
  // it, then becomes a sleep of a minute under the same ID.
  std::string sleeper() const {
    return "echo $$ > " + StandIns::quote(pidFile() + ".tmp") + "; mv " + StandIns::quote(pidFile() + ".tmp") + " " +
           StandIns::quote(pidFile()) + "; exec sleep 60";
  }
  std::string pidFile() const { return tools.keep("dial.pid"); }
  int dialPid() const {
    auto text = platform::ReadFile(pidFile());
    return text ? std::atoi(text->c_str()) : 0;
  }

  // The stand-ins of each tool set: everything answers at once and
  // successfully except the dial itself, which sleeps.
  void windowsTools() {
    links::SetLinkToolset(links::LinkToolset::Windows);
    tools.simple("rasphone.exe", "", 0);
    tools.simple("sc", "", 0);
    // rasdial dials when given the entry, the account and the password.
    tools.tool("rasdial.exe", "[ \"$#\" = 3 ] && { " + sleeper() + "; }\nexit 0");
    // netsh hands the profile over (the step that waits here) and reconnects.
    tools.tool("netsh", "[ \"$2\" = add ] && { " + sleeper() + "; }\nexit 0");
  }
  void networkManagerTools() {
    links::SetLinkToolset(links::LinkToolset::NetworkManager);
    tools.tool("nmcli",
               "[ \"$1\" = --wait ] && shift 2\n[ \"$1 $2\" = 'connection up' ] && { " + sleeper() + "; }\nexit 0");
  }

  Method pppoe(std::chrono::milliseconds pause) {
    auto p = std::make_shared<links::AuthPPPoE>(&reports, "tamrix-pppoe", pause);
    return {[p] { return p->Login("user", "pw"); }, [p] { p->Cancel(); }, [p] { return p->Logout(); },
            [p] { return p->Connected(); }};
  }
  Method eapol() {
    auto a = std::make_shared<links::Auth8021x>(&reports);
    return {[a] { return a->Login("user", "pw"); }, [a] { a->Cancel(); }, [a] { return a->Logout(); },
            [a] { return a->Connected(); }};
  }

  TempDir tmp, roam, all;
  ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  ScopedEnv appdata{"APPDATA", roam.path()};
  ScopedEnv allusers{"ALLUSERSPROFILE", all.path()};
  linktest::FakeNetDir net;
  StandIns tools;
  ReportLog reports;
};

// Runs the login on a thread of its own, waits until the condition shows it
// is where the test wants it, cancels from this thread and waits for the
// login to end. False when the condition never held.
bool cancelWhen(Method& m, const std::function<bool()>& ready, common::MaybeError& result) {
  std::thread login([&] { result = m.login(); });
  const bool seen = testsupport::WaitFor(ready, std::chrono::seconds(30));
  m.cancel();
  login.join();  // the stand-in would keep it for a minute if Cancel did nothing
  return seen;
}

TEST_F(DialCancel, CancelEndsTheRunningDialAndTheHangUpFollows) {
  struct Case {
    const char* name;
    bool networkManager;
    bool isPPPoE;
    std::vector<std::string> reportsBeforeHangUp;
    Call hangUp;  // one call the hang-up makes
  } cases[] = {
      {"PPPoE, rasdial", false, true, {"progress: 正在PPPoE拨号..."}, {"rasdial.exe", "/disconnect"}},
      {"PPPoE, nmcli",
       true,
       true,
       {"progress: 正在PPPoE拨号..."},
       {"nmcli", "--wait", "10", "connection", "down", "tamrix-pppoe"}},
      {"802.1X, netsh", false, false, {"progress: 正在802.1X认证..."}, {"netsh", "lan", "disconnect", "eth0"}},
      {"802.1X, nmcli",
       true,
       false,
       {"progress: 正在802.1X认证..."},
       {"nmcli", "--wait", "10", "connection", "down", "tamrix-8021x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.clearCalls();
    platform::RemoveFile(pidFile());
    if (c.networkManager) {
      networkManagerTools();
    } else {
      windowsTools();
    }
    Method m = c.isPPPoE ? pppoe(std::chrono::milliseconds(1)) : eapol();
    size_t before = reports.lines().size();

    common::MaybeError result;
    testing::internal::CaptureStdout();
    const bool dialing = cancelWhen(
        m, [&] { return dialPid() > 0; }, result);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(dialing);

    EXPECT_EQ(result, std::string(links::kErrDialCancelled));
    EXPECT_FALSE(m.connected());
    EXPECT_FALSE(running(dialPid()));
    auto lines = reports.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              c.reportsBeforeHangUp);

    if (c.networkManager) {
      // The activation was asked with a bound, and its one-time secret file
      // is gone although nmcli never ended by itself.
      auto calls = tools.calls();
      ASSERT_FALSE(calls.empty());
      const Call& up = calls.back();
      ASSERT_EQ(up.size(), 8u);
      EXPECT_EQ(Call(up.begin(), up.begin() + 5), (Call{"nmcli", "--wait", "30", "connection", "up"}));
      EXPECT_FALSE(platform::PathExists(up[7]));
    }

    tools.clearCalls();
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.logout(), std::nullopt);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(hasCall(tools.calls(), c.hangUp)) << "hang-up missing";
    EXPECT_EQ(reports.lines().back(), std::string("down: ") + (c.isPPPoE ? "PPPoE已断开" : "802.1X已断开"));
  }
}

TEST_F(DialCancel, CancelBeforeLoginEndsItAtOnceWithoutAnyToolOrReport) {
  struct Case {
    const char* name;
    bool networkManager;
    bool isPPPoE;
  } cases[] = {
      {"PPPoE, rasdial", false, true},
      {"PPPoE, nmcli", true, true},
      {"802.1X, netsh", false, false},
      {"802.1X, nmcli", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.clearCalls();
    if (c.networkManager) {
      networkManagerTools();
    } else {
      windowsTools();
    }
    Method m = c.isPPPoE ? pppoe(std::chrono::milliseconds(1)) : eapol();
    size_t before = reports.lines().size();
    m.cancel();
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.login(), std::string(links::kErrDialCancelled));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tools.calls(), std::vector<Call>{});
    EXPECT_EQ(reports.lines().size(), before);
    EXPECT_FALSE(m.connected());

    // The hang-up is not cancelled with the login.
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.logout(), std::nullopt);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(tools.calls().empty());
  }
}

TEST_F(DialCancel, CancelDuringThePauseSkipsTheDial) {
  struct Case {
    const char* name;
    bool networkManager;
    Call firstCall;  // made before the pause
    Call dialStart;  // the first words of the dial, never made
  } cases[] = {
      {"rasdial", false, {"rasphone.exe", "-h", "tamrix-pppoe"}, {"rasdial.exe", "tamrix-pppoe", "user"}},
      {"nmcli",
       true,
       {"nmcli", "--wait", "10", "connection", "down", "tamrix-pppoe"},
       {"nmcli", "--wait", "30", "connection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools.clearCalls();
    if (c.networkManager) {
      networkManagerTools();
    } else {
      windowsTools();
    }
    // A pause far longer than the test may take.
    Method m = pppoe(std::chrono::minutes(1));
    common::MaybeError result;
    testing::internal::CaptureStdout();
    const bool paused = cancelWhen(
        m, [&] { return hasCall(tools.calls(), c.firstCall); }, result);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(paused);
    EXPECT_EQ(result, std::string(links::kErrDialCancelled));
    for (const auto& call : tools.calls()) {
      EXPECT_FALSE(call.size() >= c.dialStart.size() &&
                   Call(call.begin(), call.begin() + c.dialStart.size()) == c.dialStart)
          << "the dial ran";
    }
    auto lines = reports.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "progress: 正在PPPoE拨号...");
  }
}

// Every tool hangs (a dialer waiting on a driver, a NetworkManager that does
// not answer): each run is stopped at its bound, so the login ends with a
// failure of its own (not as cancelled) and the hang-up that follows ends
// too, instead of holding the method's lock for good.
TEST_F(DialCancel, ToolsThatHangAreStoppedAtTheirBound) {
  struct Case {
    const char* name;
    bool networkManager;
    bool isPPPoE;
    std::optional<std::string> loginResult;
  } cases[] = {
      {"PPPoE, rasdial", false, true, "PPPoE拨号失败: 拨号程序超时未结束"},
      {"PPPoE, nmcli", true, true, "PPPoE拨号失败: 拨号程序超时未结束"},
      // Windows only triggers the service; a step that hung is not an error there.
      {"802.1X, netsh", false, false, std::nullopt},
      {"802.1X, nmcli", true, false, "NetworkManager 超时未完成认证"},
  };
  links::SetToolTimeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
  const std::string pids = tools.keep("hung.pids");
  const std::string hang = "echo $$ >> " + StandIns::quote(pids) + "; exec sleep 60";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::RemoveFile(pids);
    if (c.networkManager) {
      links::SetLinkToolset(links::LinkToolset::NetworkManager);
      tools.tool("nmcli", hang);
    } else {
      links::SetLinkToolset(links::LinkToolset::Windows);
      for (const char* t : {"rasphone.exe", "rasdial.exe", "sc", "netsh"}) tools.tool(t, hang);
    }
    Method m = c.isPPPoE ? pppoe(std::chrono::milliseconds(1)) : eapol();
    testing::internal::CaptureStdout();
    // On threads of their own: without a bound each would wait for the
    // minute the stand-ins sleep.
    common::MaybeError loginResult, logoutResult;
    std::atomic<int> done{0};
    std::thread login([&] {
      loginResult = m.login();
      logoutResult = m.logout();
      ++done;
    });
    const bool ended = testsupport::WaitFor([&] { return done.load() == 1; }, std::chrono::seconds(30));
    login.join();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << "a hung tool held the login or the hang-up";
    EXPECT_EQ(loginResult, c.loginResult);
    EXPECT_EQ(logoutResult, std::nullopt);
    EXPECT_FALSE(m.connected());
    EXPECT_EQ(reports.lines().back(), std::string("down: ") + (c.isPPPoE ? "PPPoE已断开" : "802.1X已断开"));
    // Every stand-in that hung was stopped.
    auto list = platform::ReadFile(pids);
    ASSERT_TRUE(list.ok());
    std::istringstream in(*list);
    int pid = 0, count = 0;
    while (in >> pid) {
      ++count;
      EXPECT_TRUE(testsupport::WaitFor([&] { return !running(pid); }, std::chrono::seconds(10))) << pid;
    }
    EXPECT_GT(count, 1);
  }
}

}  // namespace
