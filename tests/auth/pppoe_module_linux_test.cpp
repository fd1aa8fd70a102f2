// The link-layer methods through AuthModule: which method wins, the error
// codes of failed logins, and hang-ups that never run on the caller's thread.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "auth/module.h"
#include "auth_helpers.h"
#include "links/link_fixtures.h"
#include "links/link_tools.h"
#include "links/pppoe.h"
#include "links/wired_iface.h"
#include "support/callback_recorder.h"
#include "support/wait_for.h"

namespace {

using linktest::Call;
using linktest::StandIns;
using testsupport::CallbackRecorder;
using testsupport::ErrorReport;
using testsupport::LoginReport;
using testsupport::LogoutReport;
using testsupport::Report;
using testsupport::ScopedEnv;
using testsupport::StatusReport;
using testsupport::TempDir;

// Drives the module as the program does: Login and Logout return at once, the work runs in a task,
// and results arrive through the recorder. Hence the pattern in the tests: start, wait for the
// report, wait for the task to end, and only then read calls and status.
class ThroughModule : public ::testing::Test {
 protected:
  // Windows is the tool set unless a test picks another. sc and netsh succeed silently, which is
  // all the 802.1X path needs; rasdial.exe is left to the tests that dial.
  void SetUp() override {
    links::SetLinkToolset(links::LinkToolset::Windows);
    net.add("eth0", "1\n", "52:54:00:00:00:00\n");
    links::SetNetClassDir(net.path());
    tools.simple("rasphone.exe", "", 0);
    tools.simple("sc", "", 0);
    tools.simple("netsh", "", 0);
    module->SetCallback(&rec);
  }
  void TearDown() override {
    links::SetLinkToolset(links::DefaultLinkToolset());
    links::SetNetClassDir(links::kSysClassNet);
  }
  // Sets both switches in one reconfiguration. Callers normally turn on exactly one; passing true
  // for both is how the precedence is tested.
  void select(bool pppoe, bool eapol) {
    authtest::reconfigure(*module, [&](auth::Settings& s) {
      s.UsePPPoE = pppoe;
      s.Use8021x = eapol;
    });
  }
  // Waits (bounded) for the login task to end.
  bool taskEnded() { return authtest::loginFinished(*module); }

  TempDir tmp, roam, all;
  ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  ScopedEnv appdata{"APPDATA", roam.path()};
  ScopedEnv allusers{"ALLUSERSPROFILE", all.path()};
  linktest::FakeNetDir net;
  StandIns tools;
  CallbackRecorder rec;
  // After the recorder: the module waits for its tasks when it goes, and
  // they report to the recorder until then.
  std::unique_ptr<auth::AuthModule> module =
      std::make_unique<auth::AuthModule>(auth::Timings{.dialPause = std::chrono::milliseconds(1)});
};

// With both methods enabled, PPPoE must be the one that runs, first for the login and then for the
// logout.
TEST_F(ThroughModule, PPPoEWinsOverEapolAndHangsUpOffTheCallersThread) {
  tools.simple("rasdial.exe", "Connected.", 0);
  select(true, true);
  testing::internal::CaptureStdout();
  // No error here only means that the login was accepted. Whether the dial worked is known from
  // the callback later.
  ASSERT_EQ(module->Login("user", "pw"), std::nullopt);
  ASSERT_TRUE(rec.waitFor(Report::LoginSuccess));
  ASSERT_TRUE(taskEnded());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rec.reports(), (std::vector<Report>{StatusReport("正在PPPoE拨号..."), LoginReport("PPPoE拨号成功")}));
  EXPECT_EQ(authtest::statusOf(*module), auth::kOnline);
  // A call to netsh or sc in this list would mean that 802.1X had been tried as well.
  for (const auto& c : tools.calls()) EXPECT_TRUE(c[0] == "rasphone.exe" || c[0] == "rasdial.exe") << c[0];

  // Both records are emptied so that the checks below see the hang-up alone: its three tool calls
  // and its single report.
  rec.clear();
  tools.clearCalls();
  testing::internal::CaptureStdout();
  ASSERT_EQ(module->Logout(), std::nullopt);
  ASSERT_TRUE(rec.waitFor(Report::LogoutSuccess));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(tools.calls().size(), 3u);
  auto reports = rec.reports();
  ASSERT_EQ(reports, std::vector<Report>{LogoutReport("PPPoE已断开")});
  // The recorder notes the thread each report came from. A different id from the test's own shows
  // that the hang-up did not block the caller of Logout.
  EXPECT_NE(reports[0].thread, std::this_thread::get_id());
  // The status is polled, not read once, so the test does not depend on whether it changes before
  // or after the report arrives.
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return authtest::statusOf(*module) == auth::kIdle; }, std::chrono::seconds(20)));
}

TEST_F(ThroughModule, FailedDialIsReportedWithCodeOneAndLeavesTheModuleIdle) {
  tools.simple("rasdial.exe", "Remote Access error 691 - The remote connection was denied", 1);
  select(true, false);
  testing::internal::CaptureStdout();
  // Even a dial bound to fail starts without an error; the refusal by rasdial.exe is reported
  // afterwards with code 1.
  ASSERT_EQ(module->Login("user", "bad"), std::nullopt);
  ASSERT_TRUE(rec.waitFor(Report::Error));
  ASSERT_TRUE(taskEnded());
  testing::internal::GetCapturedStdout();
  // The message carries two prefixes: the module puts its own in front of the complete text that
  // the dial returned.
  EXPECT_EQ(rec.reports(),
            (std::vector<Report>{StatusReport("正在PPPoE拨号..."),
                                 ErrorReport(1, "PPPoE认证失败: PPPoE拨号失败: 用户名或密码错误 (691)")}));
  EXPECT_EQ(authtest::statusOf(*module), auth::kIdle);
}

TEST_F(ThroughModule, EapolFailureIsCodeThreeAndItsHangUpRunsOffTheCallersThread) {
  select(false, true);
  std::string absent = net.dir / "absent";
  // With no interface directory the login fails before it has announced a status or run a tool, so
  // the error is the only report and the call list stays empty.
  links::SetNetClassDir(absent);
  ASSERT_EQ(module->Login("user", "pw"), std::nullopt);
  ASSERT_TRUE(rec.waitFor(Report::Error));
  ASSERT_TRUE(taskEnded());
  EXPECT_EQ(rec.reports(), std::vector<Report>{ErrorReport(
                               3, "802.1X认证失败: 无可用有线网卡: open " + absent + ": no such file or directory")});
  EXPECT_EQ(authtest::statusOf(*module), auth::kIdle);
  EXPECT_TRUE(tools.calls().empty());

  rec.clear();
  // Logout is asked for although the login failed and the module is idle; the hang-up runs and is
  // reported all the same.
  ASSERT_EQ(module->Logout(), std::nullopt);
  ASSERT_TRUE(rec.waitFor(Report::LogoutSuccess));
  // The last argument is empty: the interface directory is still absent, and the disconnect is
  // issued nevertheless.
  EXPECT_EQ(tools.calls(), (std::vector<Call>{{"netsh", "lan", "disconnect", ""}}));
  auto reports = rec.reports();
  ASSERT_EQ(reports, std::vector<Report>{LogoutReport("802.1X已断开")});
  EXPECT_NE(reports[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(
      testsupport::WaitFor([&] { return authtest::statusOf(*module) == auth::kIdle; }, std::chrono::seconds(20)));
}

TEST_F(ThroughModule, LogoutDuringADialThatHangsEndsTheDialAndHangsUp) {
  // The guard makes the tool hang on the dial but answer the hang-up. rasdial.exe gets three
  // arguments when dialing (entry, user, password) but two or one when disconnecting. For netsh
  // the second argument is "add" during the login and "disconnect" during the hang-up.
  struct Case {
    const char* name;
    bool pppoe;
    const char* hangingTool;  // the stand-in that never answers the dial
    const char* guard;        // the arguments it hangs on
    const char* hangUp;       // "PPPoE已断开" or "802.1X已断开"
  } cases[] = {
      {"PPPoE", true, "rasdial.exe", "[ \"$#\" = 3 ]", "PPPoE已断开"},
      {"802.1X", false, "netsh", "[ \"$2\" = add ]", "802.1X已断开"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.clear();
    tools.clearCalls();
    const std::string pidFile = tools.keep("dial.pid");
    // A pid file left from the previous case would satisfy the wait below at once and name the
    // wrong process.
    platform::RemoveFile(pidFile);
    // The pid is written to a side file and then renamed, so a reader that finds the final name
    // finds it complete. exec replaces the shell with sleep under the same pid, so the recorded
    // number is that of the process that hangs.
    tools.tool(c.hangingTool, std::string(c.guard) + " && { echo $$ > " + StandIns::quote(pidFile + ".tmp") + "; mv " +
                                  StandIns::quote(pidFile + ".tmp") + " " + StandIns::quote(pidFile) +
                                  "; exec sleep 60; }\nexit 0");
    select(c.pppoe, !c.pppoe);
    ASSERT_EQ(module->Login("user", "pw"), std::nullopt);
    // Logout must come while the dial is stuck in its tool, and the pid file is the sign that it
    // has got that far.
    ASSERT_TRUE(testsupport::WaitFor([&] { return platform::ReadFile(pidFile).ok(); }, std::chrono::seconds(30)));
    // atoi stops at the newline that echo added. The pid is probed further down with signal 0,
    // which delivers nothing and only tells whether the process still exists.
    const int pid = std::atoi(platform::ReadFile(pidFile)->c_str());

    ASSERT_EQ(module->Logout(), std::nullopt);
    ASSERT_TRUE(rec.waitFor(Report::LogoutSuccess));
    ASSERT_TRUE(taskEnded());
    // The dial's tool is gone, not left to its minute.
    EXPECT_TRUE(testsupport::WaitFor([&] { return kill(pid, 0) != 0; }, std::chrono::seconds(10)));
    // The interrupted dial may have announced its progress, but it must not add an error or a
    // login success. Apart from status reports, only the logout may appear, and it has to be the
    // last.
    for (const auto& r : rec.reports()) {
      EXPECT_TRUE(r.kind == Report::Status || r == LogoutReport(c.hangUp)) << r;
    }
    EXPECT_EQ(rec.reports().back(), LogoutReport(c.hangUp));
    EXPECT_EQ(authtest::statusOf(*module), auth::kIdle);
  }
}

TEST_F(ThroughModule, EapolLoginSucceedsThroughTheModule) {
  select(false, true);
  testing::internal::CaptureStdout();
  ASSERT_EQ(module->Login("user", "pw"), std::nullopt);
  ASSERT_TRUE(rec.waitFor(Report::LoginSuccess));
  ASSERT_TRUE(taskEnded());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rec.reports(), (std::vector<Report>{StatusReport("正在802.1X认证..."), StatusReport("802.1X认证已提交..."),
                                                LoginReport("802.1X认证已提交")}));
  EXPECT_EQ(authtest::statusOf(*module), auth::kOnline);
}

// An established link is looked at through the tool that made it: a listing
// that no longer names our connection is a drop, reported once as lost with
// the module idle; a listing that fails says nothing; a hang-up asked for
// ends the watch without a loss.
TEST_F(ThroughModule, AWatchedLinkThatGoesDownIsReportedAsLostAndAFailedLookIsNot) {
  // Replaces the module from SetUp because the watch period is handed over at construction. At 20
  // ms the looks come quickly enough to count. The new module knows nothing of the recorder, so
  // the callback is set again.
  module = std::make_unique<auth::AuthModule>(
      auth::Timings{.dialPause = std::chrono::milliseconds(1), .linkWatchPeriod = std::chrono::milliseconds(20)});
  module->SetCallback(&rec);
  // Marker files let the test change the tool's answer while the module is running, without
  // rewriting the script under it.
  const std::string dropped = tools.keep("dropped"), broken = tools.keep("broken");
  // The listing: a failing tool while "broken" exists, an empty list while
  // "dropped" exists, otherwise a list naming the connection among others.
  const auto listing = [&](const std::string& name) {
    // "broken" is tested first and so wins over "dropped". The connection stands between two other
    // names, so finding it takes more than reading the first line or seeing that the list is not
    // empty.
    return "if [ -e " + StandIns::quote(broken) + " ]; then exit 8; fi\n" + "if [ -e " + StandIns::quote(dropped) +
           " ]; then printf 'other\\n'; exit 0; fi\n" + "printf 'other\\n" + name + "\\nthird\\n'; exit 0";
  };
  struct Case {
    const char* name;
    links::LinkToolset toolset;
    bool pppoe;
    const char* lost;
  } cases[] = {
      {"PPPoE through rasdial", links::LinkToolset::Windows, true, auth::kTextPPPoELost},
      {"PPPoE through nmcli", links::LinkToolset::NetworkManager, true, auth::kTextPPPoELost},
      {"802.1X through nmcli", links::LinkToolset::NetworkManager, false, auth::kText8021xLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    links::SetLinkToolset(c.toolset);
    const std::string conn = c.pppoe ? "tamrix-pppoe" : links::kNm8021xConnection;
    // rasdial lists when called without arguments; nmcli with -t -f NAME.
    tools.tool("rasdial.exe", "if [ $# = 0 ]; then\n" + listing(conn) + "\nfi\nprintf 'Connected.'\nexit 0");
    // Any call that does not list exits 0, including "connection show", so the profile counts as
    // existing and the dial succeeds.
    tools.tool("nmcli", "if [ \"$1\" = -t ]; then\n" + listing(conn) + "\nfi\nexit 0");
    // Counts only the listings: rasdial.exe without arguments or nmcli with -t first. The size
    // test comes first, so call[1] is not read for a bare rasdial.exe call, which has no such
    // element.
    const auto looks = [&] {
      size_t n = 0;
      for (const auto& call : tools.calls()) n += (call.size() == 1 && call[0] == "rasdial.exe") || call[1] == "-t";
      return n;
    };
    const auto anyError = [&] {
      for (const auto& r : rec.reports()) {
        if (r.kind == Report::Error) return true;
      }
      return false;
    };
    select(c.pppoe, !c.pppoe);
    // Both rounds use the same module, so the second also shows that a login after a lost link
    // starts a new watch.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "the link drops" : "the user hangs up");
      // Each round ends with this marker in place. Left there, it would make the next link look
      // dropped from the start.
      platform::RemoveFile(dropped);
      rec.clear();
      tools.clearCalls();
      testing::internal::CaptureStdout();
      ASSERT_EQ(module->Login("user", "pw"), std::nullopt);
      ASSERT_TRUE(rec.waitFor(Report::LoginSuccess));
      // Looks that find the link up, then looks the tool cannot answer:
      // neither is a drop.
      ASSERT_TRUE(testsupport::WaitFor([&] { return looks() >= 3; }, std::chrono::seconds(20)));
      platform::WriteFile(broken, "", 0644);
      // Counted after the marker is written, so the three further looks all meet the failing tool.
      const size_t before = looks();
      ASSERT_TRUE(testsupport::WaitFor([&] { return looks() >= before + 3; }, std::chrono::seconds(20)));
      // The listing works again before the round goes on, so what follows is judged by its
      // contents.
      platform::RemoveFile(broken);
      EXPECT_EQ(authtest::statusOf(*module), auth::kOnline);
      EXPECT_FALSE(anyError());
      if (round == 0) {
        platform::WriteFile(dropped, "", 0644);
        ASSERT_TRUE(rec.waitFor(Report::Error));
        EXPECT_EQ(rec.reports().back(), ErrorReport(auth::kCodeLinkLost, c.lost));
        EXPECT_EQ(authtest::statusOf(*module), auth::kIdle);
        // The watch is over: no further look, no second report.
        const size_t after = looks();
        // 200 ms is ten watch periods of 20 ms, enough for a watch that was still running to show
        // itself in the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(looks(), after);
      } else {
        ASSERT_EQ(module->Logout(), std::nullopt);
        ASSERT_TRUE(rec.waitFor(Report::LogoutSuccess));
        const size_t after = looks();
        // The listing turns empty only after the hang-up. A watch that had survived it would look
        // again and report a loss.
        platform::WriteFile(dropped, "", 0644);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(looks(), after);
        EXPECT_FALSE(anyError());
      }
      // gtest allows one stdout capture at a time, so this one has to end before the next round
      // starts another.
      testing::internal::GetCapturedStdout();
    }
  }
}

}  // namespace
