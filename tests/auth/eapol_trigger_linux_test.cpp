// Wired 802.1X with stand-in tools on PATH and a fake network-class
// directory: the Windows tool set (sc, netsh and the LAN profile) and the
// NetworkManager one (nmcli).
#include <gtest/gtest.h>

#include <memory>

#include "auth/module.h"
#include "auth_helpers.h"
#include "support/module_peer.h"
#include "links/dot1x.h"
#include "links/link_fixtures.h"
#include "links/link_tools.h"
#include "links/wired_iface.h"
#include "support/callback_recorder.h"

namespace {

using linktest::Call;
using linktest::StandIns;
using testsupport::CallbackRecorder;
using testsupport::LoginReport;
using testsupport::LogoutReport;
using testsupport::Report;
using testsupport::ScopedEnv;
using testsupport::StatusReport;
using testsupport::TempDir;

// Holds characters that are special to a shell, to XML or to both. Were it ever expanded by a
// shell, the touch would leave a file named pwned in the working directory, which the Windows
// login test looks for.
const std::string kNastyPassword = "p\"a's s;w$(touch pwned)&x<y>";

class Trigger : public ::testing::Test {
 protected:
  void SetUp() override {
    module->SetCallback(&rec);
    // Of these three only eth1 is expected to be chosen: docker0 has the same "1" but is passed
    // over, and eth0 has "0".
    net.add("docker0", "1\n", "02:42:00:00:00:01\n");
    net.add("eth0", "0\n", "52:54:00:00:00:00\n");
    net.add("eth1", "1\n", "52:54:00:00:00:01\n");
    links::SetNetClassDir(net.path());
  }
  void TearDown() override {
    // Both settings belong to the process, not to the fixture, so they are put back or the next
    // test would inherit this one's tools and a deleted directory.
    links::SetLinkToolset(links::DefaultLinkToolset());
    links::SetNetClassDir(links::kSysClassNet);
  }
  TempDir tmp;
  // Must follow tmp, whose path it uses. With temporary files led into a directory of its own, the
  // test can list it afterwards and find anything left behind.
  ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  linktest::FakeNetDir net;
  StandIns tools;
  CallbackRecorder rec;
  // The module is kept by the arena until the test has ended, so it outlives this fixture. It has
  // to be declared before eapol, which is built from its links.
  auth::AuthModule* const module = &authtest::newModule(auth::Timings{.dialPause = std::chrono::milliseconds(1)});
  links::Auth8021x eapol{auth::AuthModuleTestPeer::Links(*module)};
};

class WindowsTrigger : public Trigger {
 protected:
  void SetUp() override {
    // gtest calls only the most derived SetUp, so the base one is called by hand, and first,
    // because the tool set is chosen on top of it.
    Trigger::SetUp();
    links::SetLinkToolset(links::LinkToolset::Windows);
    tools.simple("sc", "[SC] OpenService FAILED 5:\n\nAccess is denied.", 5);
    // netsh keeps a copy of the profile it is handed (and the file's mode).
    tools.tool("netsh", "for a in \"$@\"; do case \"$a\" in filename=*) f=\"${a#filename=}\"; cp \"$f\" " +
                            StandIns::quote(tools.keep("profile.xml")) + "; stat -c %a \"$f\" > " +
                            StandIns::quote(tools.keep("profile.mode")) + ";; esac; done\nexit 1");
  }
};

TEST_F(WindowsTrigger, StartsTheServiceHandsOverTheProfileAndReconnects) {
  testing::internal::CaptureStdout();
  auto err = eapol.Login("user01", kNastyPassword);
  std::string console = testing::internal::GetCapturedStdout();
  ASSERT_EQ(err, std::nullopt);

  auto calls = tools.calls();
  // An assertion that stops the test, since the lines below index into the list.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (Call{"sc", "config", "dot3svc", "start=auto"}));
  EXPECT_EQ(calls[1], (Call{"sc", "start", "dot3svc"}));
  ASSERT_EQ(calls[2].size(), 6u);
  // The file name differs from run to run, so the fixed arguments are compared as a slice and the
  // path is taken apart on its own.
  EXPECT_EQ(Call(calls[2].begin(), calls[2].begin() + 4), (Call{"netsh", "lan", "add", "profile"}));
  EXPECT_EQ(calls[2][5], "interface=eth1");
  EXPECT_EQ(calls[3], (Call{"netsh", "lan", "reconnect"}));

  // The profile as netsh saw it: owner-only, the credentials escaped; and
  // gone (with its private directory) once handed over.
  ASSERT_EQ(calls[2][4].rfind("filename=", 0), 0u);
  // Skips the nine characters of "filename=".
  std::string path = calls[2][4].substr(9);
  EXPECT_EQ(std::filesystem::path(path).filename(), "tamrix_8021x.xml");
  EXPECT_EQ(testsupport::FileText(tools.keep("profile.xml")), links::build8021xProfile("user01", kNastyPassword));
  EXPECT_EQ(testsupport::FileText(tools.keep("profile.mode")), "600\n");
  EXPECT_FALSE(platform::PathExists(path));
  EXPECT_FALSE(platform::PathExists(std::filesystem::path(path).parent_path().string()));
  // Looks at the whole temporary directory, so leftovers under names other than the recorded path
  // are found too.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_NE(e.path().filename().string().rfind("tamrix", 0), 0u) << "left behind: " << e.path();
  }

  // The exact text also shows that neither the user name nor the password is printed.
  EXPECT_EQ(console,
            "[802.1X] 接口: eth1 (MAC: 52:54:00:00:00:01)\n"
            "[802.1X] Windows 认证流程已触发, 接口: eth1\n");
  EXPECT_EQ(rec.reports(), (std::vector<Report>{StatusReport("正在802.1X认证..."), StatusReport("802.1X认证已提交..."),
                                                LoginReport("802.1X认证已提交")}));
  // The state becomes online once the request is submitted; no answer from the network is waited
  // for here.
  EXPECT_EQ(authtest::statusOf(*module), auth::kOnline);
  EXPECT_TRUE(eapol.Connected());
  EXPECT_FALSE(platform::PathExists("pwned"));
}

TEST_F(WindowsTrigger, NoInterfaceFailsBeforeAnyCommandOrReport) {
  std::string absent = net.dir / "absent";
  // The directory does not exist, so the search for an interface fails with the system's reason,
  // which is passed on in the error text.
  links::SetNetClassDir(absent);
  testing::internal::CaptureStdout();
  auto err = eapol.Login("u", "p");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(err, "无可用有线网卡: open " + absent + ": no such file or directory");
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_TRUE(rec.reports().empty());
  EXPECT_EQ(eapol.IfaceName(), "");
}

TEST_F(WindowsTrigger, LogoutAfterAFailedLoginDisconnectsAnEmptyNameAndReportsSuccess) {
  links::SetNetClassDir(net.dir / "absent");
  ASSERT_NE(eapol.Login("u", "p"), std::nullopt);
  EXPECT_EQ(eapol.Logout(), std::nullopt);
  // No interface was ever found, so the name is empty, but it is still handed over as an argument
  // of its own. Logout does not depend on an earlier successful login.
  EXPECT_EQ(tools.calls(), (std::vector<Call>{{"netsh", "lan", "disconnect", ""}}));
  EXPECT_EQ(rec.reports(), std::vector<Report>{LogoutReport("802.1X已断开")});
  EXPECT_EQ(authtest::statusOf(*module), auth::kIdle);
}

TEST_F(WindowsTrigger, LogoutDisconnectsTheInterfaceFoundAtLogin) {
  testing::internal::CaptureStdout();
  ASSERT_EQ(eapol.Login("u", "p"), std::nullopt);
  testing::internal::GetCapturedStdout();
  // Drops what the login recorded, so that the comparisons below see the logout alone.
  tools.clearCalls();
  rec.clear();
  EXPECT_EQ(eapol.Logout(), std::nullopt);
  // The name eth1 was remembered by Login; Logout itself is given none.
  EXPECT_EQ(tools.calls(), (std::vector<Call>{{"netsh", "lan", "disconnect", "eth1"}}));
  EXPECT_FALSE(eapol.Connected());
  EXPECT_EQ(rec.reports(), std::vector<Report>{LogoutReport("802.1X已断开")});
}

class NetworkManagerTrigger : public Trigger {
 protected:
  void SetUp() override {
    Trigger::SetUp();
    links::SetLinkToolset(links::LinkToolset::NetworkManager);
  }
  // A leading --wait is recorded like every argument, then passed over.
  void nmcli(int showStatus, const std::string& upOut, int upStatus) {
    // After the optional "--wait 30" is shifted away, the arguments are connection, up, the
    // profile name, passwd-file and the path, so $5 is the password file. It is copied at once
    // because Login removes it afterwards. Subcommands without a branch of their own succeed
    // silently.
    tools.tool("nmcli",
               "[ \"$1\" = --wait ] && shift 2\n"
               "case \"$1 $2\" in\n"
               "'connection show') exit " +
                   std::to_string(showStatus) +
                   ";;\n"
                   "'connection up') cp \"$5\" " +
                   StandIns::quote(tools.keep("secret")) + "; stat -c %a \"$5\" > " +
                   StandIns::quote(tools.keep("secret.mode")) + "\n printf '%s' " + StandIns::quote(upOut) + "; exit " +
                   std::to_string(upStatus) +
                   ";;\n"
                   "esac\nexit 0");
  }
};

TEST_F(NetworkManagerTrigger, OwnProfileWithEapMd5AndThePasswordForThisActivationOnly) {
  // nmcli exits with 10 when the connection does not exist, so the profile has to be added. With
  // 0, as in the next test, the existing one is modified.
  nmcli(10, "Connection successfully activated", 0);
  testing::internal::CaptureStdout();
  auto err = eapol.Login("user01", kNastyPassword);
  std::string console = testing::internal::GetCapturedStdout();
  ASSERT_EQ(err, std::nullopt);
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (Call{"nmcli", "connection", "show", "tamrix-8021x"}));
  // The value 2 for password-flags tells NetworkManager not to store the password, so it has to be
  // supplied at each activation. It appears in none of these arguments, which other users could
  // read in the process list.
  EXPECT_EQ(calls[1], (Call{"nmcli", "connection", "add", "type", "ethernet", "con-name", "tamrix-8021x", "ifname",
                            "eth1", "connection.autoconnect", "no", "802-1x.eap", "md5", "802-1x.identity", "user01",
                            "802-1x.password-flags", "2"}));
  ASSERT_EQ(calls[2].size(), 8u);
  EXPECT_EQ(Call(calls[2].begin(), calls[2].begin() + 7),
            (Call{"nmcli", "--wait", "30", "connection", "up", "tamrix-8021x", "passwd-file"}));
  // The format nmcli expects of a passwd-file: setting and property, a colon, then the value up to
  // the end of the line, with no quoting of the special characters.
  EXPECT_EQ(testsupport::FileText(tools.keep("secret")), "802-1x.password:" + kNastyPassword + "\n");
  EXPECT_EQ(testsupport::FileText(tools.keep("secret.mode")), "600\n");
  EXPECT_FALSE(platform::PathExists(calls[2][7]));
  EXPECT_EQ(console.find(kNastyPassword), std::string::npos);
  EXPECT_EQ(rec.reports(), (std::vector<Report>{StatusReport("正在802.1X认证..."), StatusReport("802.1X认证已提交..."),
                                                LoginReport("802.1X认证已提交")}));
  EXPECT_EQ(authtest::statusOf(*module), auth::kOnline);
}

TEST_F(NetworkManagerTrigger, FailedActivationIsAFailureWithItsReason) {
  // Here the profile exists and only the activation fails. Unlike on the Windows path, the exit
  // status counts.
  nmcli(0, "Error: Connection activation failed: 802.1X supplicant failed", 4);
  testing::internal::CaptureStdout();
  auto err = eapol.Login("user01", "wrong");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(err, std::string("用户名或密码错误 (691)"));
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The interface is set again on the existing profile, since the card chosen now may differ from
  // the one it was made for.
  EXPECT_EQ(calls[1], (Call{"nmcli", "connection", "modify", "tamrix-8021x", "connection.interface-name", "eth1",
                            "802-1x.eap", "md5", "802-1x.identity", "user01", "802-1x.password-flags", "2"}));
  EXPECT_FALSE(eapol.Connected());
  // The second status and the login report are sent only after a successful activation, so a
  // failure leaves just the first status.
  EXPECT_EQ(rec.reports(), std::vector<Report>{StatusReport("正在802.1X认证...")});
}

TEST_F(NetworkManagerTrigger, MissingNmcliFailsClearlyAndLogoutTakesTheProfileDown) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(eapol.Login("u", "p"), std::string("未找到 nmcli (NetworkManager)，无法进行802.1X认证"));
  testing::internal::GetCapturedStdout();
  // Made only now, so that the logout has a tool to run.
  nmcli(0, "", 0);
  EXPECT_EQ(eapol.Logout(), std::nullopt);
  // Logout takes the profile down by its fixed name, so it needs neither an interface nor a login
  // that succeeded. It waits at most 10 seconds, against 30 for the activation.
  EXPECT_EQ(tools.calls(), (std::vector<Call>{{"nmcli", "--wait", "10", "connection", "down", "tamrix-8021x"}}));
  EXPECT_EQ(rec.reports(), std::vector<Report>{LogoutReport("802.1X已断开")});
}

}  // namespace
