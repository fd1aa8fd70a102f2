// PPPoE dialing with stand-in tools on PATH: the Windows tool set (rasphone,
// rasdial and the phonebook files) and the NetworkManager one (nmcli).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "auth/module.h"
#include "auth_helpers.h"
#include "support/module_peer.h"
#include "links/link_fixtures.h"
#include "links/link_tools.h"
#include "links/pppoe.h"
#include "links/wired_iface.h"
#include "support/callback_recorder.h"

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

// Every character a shell or a command line would treat specially.
const std::string kNastyPassword = "p\"a's s;w$(touch pwned)&x`id`|y>z";

// Shared base for both tool sets. Tests call pppoe directly, so Login and Logout return their
// result on the test's own thread, while reports and the status go through the module. Member
// order matters: the directories come first because the environment members take their paths, and
// pppoe comes last because it is built from the module.
class Dial : public ::testing::Test {
 protected:
  // By now the members exist and TMPDIR already points into tmp, so the log opened here lands in
  // this test's own directory. The callback has to be set before a test dials, or its reports
  // would not reach rec.
  void SetUp() override {
    module->SetCallback(&rec);
    links::InitPPPoELog();
  }
  // The tool set and the interface directory are set through free functions, not held by the
  // fixture, so a test's choice would carry over to the next one without this. The log is closed
  // while tmp still exists, since members are destroyed after TearDown.
  void TearDown() override {
    links::ClosePPPoELog();
    links::SetLinkToolset(links::DefaultLinkToolset());
    links::SetNetClassDir(links::kSysClassNet);
  }
  // Reads the file back whole. Tests search it for fragments that start with a space, because
  // something precedes the tag on each file line, whereas the console gets the bare text.
  std::string logText() { return testsupport::FileText(links::pppoeLogPath()); }

  // Three separate directories, so the place where a file turns up shows which variable led to it;
  // the phonebook, for example, is looked for under roam, the value of APPDATA.
  TempDir tmp, roam, all;
  ScopedEnv tmpEnv{"TMPDIR", tmp.path()};
  ScopedEnv appdata{"APPDATA", roam.path()};
  ScopedEnv allusers{"ALLUSERSPROFILE", all.path()};
  StandIns tools;
  CallbackRecorder rec;
  // Lives to the end of the process, like the module of the program.
  auth::AuthModule* const module = &authtest::newModule(auth::Timings{.dialPause = std::chrono::milliseconds(1)});
  links::AuthPPPoE pppoe{auth::AuthModuleTestPeer::Links(*module), "tamrix-pppoe", module->timings.dialPause};
};

class WindowsTools : public Dial {
 protected:
  // The base must run first to set the callback and open the log. rasphone.exe gets a quiet
  // success for the whole fixture, as both the dial and the logout start with it; rasdial.exe is
  // left to each test because its output and status decide the result.
  void SetUp() override {
    Dial::SetUp();
    links::SetLinkToolset(links::LinkToolset::Windows);
    tools.simple("rasphone.exe", "", 0);
  }
};

TEST_F(WindowsTools, HangsUpThenDialsWithThePasswordAsOneUntouchedArgument) {
  // The output mixes \n and \r\n on purpose: the log check below expects the inner line break kept
  // and the trailing one trimmed.
  tools.simple("rasdial.exe", "Connecting to tamrix-pppoe...\nConnected.\r\n", 0);
  testing::internal::CaptureStdout();
  auto err = pppoe.Login("user@isp", kNastyPassword);
  std::string console = testing::internal::GetCapturedStdout();

  EXPECT_EQ(err, std::nullopt);
  // Compares the complete list, so an extra, missing or reordered call fails as well. The old
  // connection is dropped by both tools before the dial, and the password must arrive as one
  // argument with its quotes, spaces and semicolon intact.
  EXPECT_EQ(tools.calls(), (std::vector<Call>{
                               {"rasphone.exe", "-h", "tamrix-pppoe"},
                               {"rasdial.exe", "tamrix-pppoe", "/disconnect"},
                               {"rasdial.exe", "tamrix-pppoe", "user@isp", kNastyPassword},
                           }));
  // Had a shell seen the password, its $(touch pwned) part would have created this file in the
  // working directory.
  EXPECT_FALSE(platform::PathExists("pwned"));
  EXPECT_EQ(rec.reports(), (std::vector<Report>{StatusReport("正在PPPoE拨号..."), LoginReport("PPPoE拨号成功")}));
  EXPECT_EQ(authtest::statusOf(*module), auth::kOnline);
  EXPECT_TRUE(pppoe.Connected());

  // The phonebook entry was written before the dial.
  EXPECT_EQ(testsupport::FileText(roam / "Microsoft/Network/Connections/Pbk/rasphone.pbk"),
            "\n" + links::buildPBKEntry("tamrix-pppoe"));

  std::string log = logText();
  EXPECT_NE(log.find(" [Login] name=tamrix-pppoe\n"), std::string::npos) << log;
  // For the output above, the text after "rasdial: " ends in "Connected." with no line break
  // before " err=", and a run without error is written as <nil>.
  EXPECT_NE(log.find(" [Login] rasdial: Connecting to tamrix-pppoe...\nConnected. err=<nil>\n"), std::string::npos)
      << log;
  // The second search uses a piece from the middle of the password. It catches a copy that was
  // quoted or escaped at its ends and so no longer matches as a whole.
  for (const std::string& text : {log, console}) {
    EXPECT_EQ(text.find(kNastyPassword), std::string::npos);
    EXPECT_EQ(text.find("s;w$("), std::string::npos);
  }
  EXPECT_NE(console.find("[Login] name=tamrix-pppoe\n"), std::string::npos);
}

// The exit status is 1 in each round, so only the text can make these a success. The wording
// varies between Chinese and English, and "already dialing" counts too, although it never says
// connected.
TEST_F(WindowsTools, FailedRunCountsAsSuccessWhenTheOutputSaysConnected) {
  for (const char* out : {"您已连接到 tamrix-pppoe", "You are already connected to tamrix-pppoe.", "already dialing",
                          "tamrix-pppoe connected"}) {
    tools.simple("rasdial.exe", out, 1);
    EXPECT_EQ(pppoe.Login("u", "p"), std::nullopt) << out;
  }
  EXPECT_EQ(authtest::statusOf(*module), auth::kOnline);
}

TEST_F(WindowsTools, FailureReasonFromTheOutputOrTheExitStatus) {
  // Each row pairs an output and exit status with the message wanted. The third row holds both 619
  // and 691 and must give the unreachable-server text, so 619 takes precedence over 691. An empty
  // output, or a code without a text of its own such as 678, falls back to the exit status: 678
  // with status 4 gives "exit status 4".
  struct Case {
    const char* out;
    int status;
    const char* want;
  } cases[] = {
      {"Remote Access error 691 - The remote connection was denied", 1, "PPPoE拨号失败: 用户名或密码错误 (691)"},
      {"Remote Access error 651 - The modem has reported an error.", 1, "PPPoE拨号失败: 无法连接服务器"},
      {"Verifying...\nerror 619\nerror 691", 1, "PPPoE拨号失败: 无法连接服务器"},
      {"error 756", 1, "PPPoE拨号失败: 连接正在处理中"},
      {"", 1, "PPPoE拨号失败: exit status 1"},
      {"Remote Access error 678 - no answer", 4, "PPPoE拨号失败: exit status 4"},
  };
  for (const auto& c : cases) {
    tools.simple("rasdial.exe", c.out, c.status);
    EXPECT_EQ(pppoe.Login("u", "p"), std::string(c.want)) << c.out;
  }
  EXPECT_FALSE(pppoe.Connected());
  // The two spaces after "rasdial:" are right: the row with empty output puts nothing between the
  // label and " err=".
  EXPECT_NE(logText().find(" [Login] rasdial:  err=exit status 1\n"), std::string::npos);
}

TEST_F(WindowsTools, MissingDialerIsReportedWithItsStartError) {
  // rasdial.exe was not created in this test, so removing rasphone.exe leaves neither tool on
  // PATH.
  platform::RemoveFile(tools.bin() + "/rasphone.exe");
  auto err = pppoe.Login("u", "p");
  EXPECT_EQ(err, std::string("PPPoE拨号失败: exec: \"rasdial.exe\": executable file not found in $PATH"));
  std::string log = logText();
  // The hang-up before the dial could not start either, but that does not stop the login: its
  // error goes to the log only, and the caller gets the one from rasdial.exe.
  EXPECT_NE(log.find(" [silent] rasphone.exe [-h tamrix-pppoe] ->  (err=exec: \"rasphone.exe\": executable file "
                     "not found in $PATH)\n"),
            std::string::npos)
      << log;
}

TEST_F(WindowsTools, LogoutHangsUpInOrderAndAlwaysReportsSuccess) {
  // Both rasdial.exe calls of the hang-up now fail with status 1, and Logout must still return no
  // error.
  tools.simple("rasdial.exe", "There were no connections", 1);
  EXPECT_EQ(pppoe.Logout(), std::nullopt);
  // From the particular to the general: the named entry is hung up with both tools, then a bare
  // /disconnect follows. The failure of the second call must not keep the third from running.
  EXPECT_EQ(tools.calls(), (std::vector<Call>{
                               {"rasphone.exe", "-h", "tamrix-pppoe"},
                               {"rasdial.exe", "tamrix-pppoe", "/disconnect"},
                               {"rasdial.exe", "/disconnect"},
                           }));
  EXPECT_EQ(rec.reports(), std::vector<Report>{LogoutReport("PPPoE已断开")});
  EXPECT_EQ(authtest::statusOf(*module), auth::kIdle);
  std::string log = logText();
  EXPECT_NE(log.find(" [Logout] name=tamrix-pppoe\n"), std::string::npos);
  EXPECT_NE(log.find(" [silent] rasdial.exe [/disconnect] -> There were no connections (err=exit status 1)\n"),
            std::string::npos)
      << log;
}

TEST_F(WindowsTools, LogDirectoryIsOwnerOnlyAndAPlantedLinkIsNotFollowed) {
  struct stat st;
  // Asserted rather than expected, because st holds nothing usable when stat fails. The mask in
  // the next check strips the file type bits and leaves the permissions.
  ASSERT_EQ(::stat((tmp / "tamrix_logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Someone made tamrix_logs a link to a directory of their choice: the log
  // is not opened there, the lines still reach the console.
  links::ClosePPPoELog();
  // other becomes the new TMPDIR and elsewhere is the target of the link, so a file written
  // through the link would show up in elsewhere. tmp2 is declared after other and therefore ends
  // before that directory goes.
  TempDir other, elsewhere;
  ScopedEnv tmp2("TMPDIR", other.path());
  // The link has to be in place before InitPPPoELog, which is where the log directory gets looked
  // up.
  std::filesystem::create_directory_symlink(elsewhere.path(), other / "tamrix_logs");
  links::InitPPPoELog();
  testing::internal::CaptureStdout();
  links::logWin("[Login] name=x");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Login] name=x\n");
  EXPECT_FALSE(platform::PathExists(elsewhere / "pppoe_win.log"));
}

class NetworkManagerTools : public Dial {
 protected:
  void SetUp() override {
    Dial::SetUp();
    links::SetLinkToolset(links::LinkToolset::NetworkManager);
    net.add("eth0", "1\n", "52:54:00:12:34:56\n");
    links::SetNetClassDir(net.path());
  }
  // nmcli: "connection show" answers with showStatus; "connection up" copies
  // its passwd-file (and the file's mode) and answers with upOut/upStatus.
  // A leading --wait is recorded like every argument, then passed over.
  void nmcli(int showStatus, const std::string& upOut, int upStatus) {
    // Positions after the shift: "--wait 30 connection up tamrix-pppoe passwd-file /path" becomes
    // "connection up ...", which leaves the path as $5. The file is copied while the tool runs
    // because it is gone once Login returns. Commands the case does not list, such as down, add
    // and modify, reach the last line and exit 0.
    tools.tool("nmcli",
               "[ \"$1\" = --wait ] && shift 2\n"
               "case \"$1 $2\" in\n"
               "'connection show') exit " +
                   std::to_string(showStatus) +
                   ";;\n"
                   "'connection up') cp \"$5\" " +
                   StandIns::quote(tools.keep("secret")) + "; stat -c %a \"$5\" > " +
                   StandIns::quote(tools.keep("secret.mode")) + "; echo \"$5\" > " +
                   StandIns::quote(tools.keep("secret.path")) + "\n printf '%s' " + StandIns::quote(upOut) + "; exit " +
                   std::to_string(upStatus) +
                   ";;\n"
                   "esac\nexit 0");
  }
  linktest::FakeNetDir net;
};

TEST_F(NetworkManagerTools, MakesAProfileAndHandsThePasswordOverInAPrivateFile) {
  // Status 10 from "connection show" is nmcli's answer for a profile that does not exist, which
  // leads to "add". The success text ends in 691 to show that this number inside a path is not
  // taken for the wrong-password code.
  nmcli(10,
        "Connection successfully activated (D-Bus active path: /org/freedesktop/NetworkManager/ActiveConnection/691)",
        0);
  testing::internal::CaptureStdout();
  auto err = pppoe.Login("user@isp", kNastyPassword);
  std::string console = testing::internal::GetCapturedStdout();
  ASSERT_EQ(err, std::nullopt);

  auto calls = tools.calls();
  // The size is asserted before the calls are indexed. The order is down, show, add, up; with an
  // existing profile only the third differs.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (Call{"nmcli", "--wait", "10", "connection", "down", "tamrix-pppoe"}));
  EXPECT_EQ(calls[1], (Call{"nmcli", "connection", "show", "tamrix-pppoe"}));
  // The password is absent here. In NetworkManager, password-flags 2 marks the secret as not
  // saved, so it has to be handed over at each activation.
  EXPECT_EQ(calls[2],
            (Call{"nmcli", "connection", "add", "type", "pppoe", "con-name", "tamrix-pppoe", "ifname", "eth0",
                  "pppoe.username", "user@isp", "pppoe.password-flags", "2", "connection.autoconnect", "no"}));
  // Eight entries: six fixed ones, the passwd-file keyword, and a path that can differ from run to
  // run and is therefore taken from the call, not compared.
  ASSERT_EQ(calls[3].size(), 8u);
  EXPECT_EQ(Call(calls[3].begin(), calls[3].begin() + 6),
            (Call{"nmcli", "--wait", "30", "connection", "up", "tamrix-pppoe"}));
  EXPECT_EQ(calls[3][6], "passwd-file");

  // The password goes into the file verbatim, with no quoting or escaping, after the property name
  // and a colon.
  EXPECT_EQ(testsupport::FileText(tools.keep("secret")), "pppoe.password:" + kNastyPassword + "\n");
  EXPECT_EQ(testsupport::FileText(tools.keep("secret.mode")), "600\n");
  // Both the file and the directory around it must be gone after Login, so the secret does not
  // outlive the dial.
  std::string secretPath = calls[3][7];
  EXPECT_FALSE(platform::PathExists(secretPath));
  EXPECT_FALSE(platform::PathExists(std::filesystem::path(secretPath).parent_path().string()));

  EXPECT_EQ(rec.reports(), (std::vector<Report>{StatusReport("正在PPPoE拨号..."), LoginReport("PPPoE拨号成功")}));
  EXPECT_EQ(authtest::statusOf(*module), auth::kOnline);
  for (const std::string& text : {logText(), console}) EXPECT_EQ(text.find(kNastyPassword), std::string::npos);
}

TEST_F(NetworkManagerTools, ExistingProfileIsUpdatedNotAddedAgain) {
  // Status 0 from "connection show" means the profile exists, so it is modified with the new
  // account name and interface. "modify" takes connection.interface-name where "add" takes ifname.
  nmcli(0, "Connection successfully activated", 0);
  ASSERT_EQ(pppoe.Login("acct2", "pw"), std::nullopt);
  auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], (Call{"nmcli", "connection", "modify", "tamrix-pppoe", "connection.interface-name", "eth0",
                            "pppoe.username", "acct2", "pppoe.password-flags", "2"}));
  EXPECT_NE(logText().find(" [ensurePBK] tamrix-pppoe 已存在于 NetworkManager\n"), std::string::npos);
}

TEST_F(NetworkManagerTools, FailuresKeepTheirReasonAndAreNeverSuccess) {
  // Unlike with rasdial, a non-zero status stays a failure here whatever the text says: the second
  // row contains "connected" inside "disconnected" and must still give "exit status 4". The first
  // and third rows get their message from the text instead.
  struct Case {
    const char* out;
    int status;
    const char* want;
  } cases[] = {
      {"Error: Connection activation failed: Secrets were required, but not provided", 4,
       "PPPoE拨号失败: 用户名或密码错误 (691)"},
      {"Error: Connection activation failed: Device disconnected by user or client", 4, "PPPoE拨号失败: exit status 4"},
      {"Error: Timeout expired (90 seconds)", 3, "PPPoE拨号失败: 无法连接服务器"},
  };
  for (const auto& c : cases) {
    nmcli(0, c.out, c.status);
    EXPECT_EQ(pppoe.Login("u", "p"), std::string(c.want)) << c.out;
  }
  EXPECT_FALSE(pppoe.Connected());
  EXPECT_EQ(authtest::statusOf(*module), auth::kIdle);
}

TEST_F(NetworkManagerTools, MissingNmcliOrInterfaceFailsClearly) {
  EXPECT_EQ(pppoe.Login("u", "p"), std::string("PPPoE拨号失败: 未找到 nmcli (NetworkManager)，无法拨号"));
  EXPECT_TRUE(tools.calls().empty());

  nmcli(0, "", 0);
  // nmcli is now present but the interface directory is not, so the login fails on the lookup. The
  // message keeps the path and the system's own error text.
  links::SetNetClassDir(net.dir / "absent");
  EXPECT_EQ(pppoe.Login("u", "p"),
            "PPPoE拨号失败: 无可用有线网卡: open " + (net.dir / "absent") + ": no such file or directory");
  EXPECT_FALSE(pppoe.Connected());
}

TEST_F(NetworkManagerTools, LogoutTakesTheConnectionDown) {
  nmcli(0, "", 0);
  EXPECT_EQ(pppoe.Logout(), std::nullopt);
  // One call is enough here, where the Windows tools take three.
  EXPECT_EQ(tools.calls(), (std::vector<Call>{{"nmcli", "--wait", "10", "connection", "down", "tamrix-pppoe"}}));
  EXPECT_EQ(rec.reports(), std::vector<Report>{LogoutReport("PPPoE已断开")});
}

}  // namespace
