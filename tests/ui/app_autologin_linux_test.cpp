// 自动登录 at start with a link method: no server to wait for, so the dial
// starts at once, through a stand-in nmcli (Linux only: under Wine the dial
// would go to the test machine's own Windows tools).
#include "links/link_fixtures.h"
#include "links/wired_iface.h"
#include "portal_app_fixture.h"

namespace {

class AutoLoginLinkTest : public portaltest::PortalAppTest {
 protected:
  void SetUp() override {
    PortalAppTest::SetUp();
    net_.add("eth0", "1\n", "52:54:00:12:34:56\n");
    links::SetNetClassDir(net_.path());
    // The dial succeeds; the link state is a file.
    tools_.tool("nmcli",
                "[ \"$1\" = --wait ] && shift 2\n"
                "case \"$1 $2\" in\n"
                "  'connection up') echo up > " +
                    linktest::StandIns::quote(tools_.keep("link")) +
                    ";;\n"
                    "esac\nexit 0");
  }
  void TearDown() override {
    PortalAppTest::TearDown();
    links::SetNetClassDir(links::kSysClassNet);
  }
  linktest::FakeNetDir net_;
  linktest::StandIns tools_;
};

TEST_F(AutoLoginLinkTest, PPPoEDialsAtStartWithoutAClick) {
  struct Case {
    const char* name;
    int64_t autoLogin;
    bool dials;
  } cases[] = {{"自动登录 ticked", 1, true}, {"自动登录 not ticked", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools_.clearCalls();
    config::Config saved = config::DefaultConfig();
    saved.AuthMode = 1;  // PPPoE
    saved.Account = "demo@isp";
    saved.Password = "pw";
    saved.SavePwd = 1;
    saved.AutoLogin = c.autoLogin;
    saveSettings(saved);
    ui::App& app = makeApp();
    app.assetsDownloaded = true;
    ASSERT_EQ(app.protocolRadio.selected, "PPPoE");

    app.onStart();
    EXPECT_EQ(app.isLoggingIn.load(), c.dials);
    if (!c.dials) {
      EXPECT_EQ(app.statusLabel.text, "未连接");
      continue;
    }
    ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已连接"; }, std::chrono::seconds(30)))
        << app.infoLabel.text;
    bool dialled = false;
    for (const linktest::Call& call : tools_.calls()) {
      dialled = dialled || (call.size() > 5 && call[4] == "up" && call[5] == "tamrix-pppoe");
    }
    EXPECT_TRUE(dialled) << "nmcli was never asked to bring the PPPoE connection up";
    EXPECT_EQ(app.authModule->Snapshot().Account, "demo@isp");
    app.onLogout();
    ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已断开"; }, std::chrono::seconds(30)))
        << app.infoLabel.text;
  }
}

}  // namespace
