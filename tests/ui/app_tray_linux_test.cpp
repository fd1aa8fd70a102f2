// The window's side of the tray, with a real tray on a private session bus:
// closing with and without a tray on screen, quitting after a logoff, the
// status in the tray's icon and tooltip, and notifications while hidden.
#include <atomic>
#include <thread>

#include "platform/tray.h"
#include "portal_app_fixture.h"
#include "support/dbus_session.h"
#include "support/portal_server.h"
#include "support/wait_for.h"
#include "ui/icon.h"

namespace {

using namespace std::chrono_literals;
using portaltest::PortalAppTest;

class AppTrayTest : public PortalAppTest {
 protected:
  void SetUp() override {
    PortalAppTest::SetUp();
    ASSERT_FALSE(bus_.start());
    setEnv("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  }

  // An App shown on screen, with the tray the window would make, ending the
  // process by counting.
  ui::App& appWithTray() {
    ui::App& app = makeApp();
    app.assetsDownloaded = true;
    app.exitProcess = [this, &app] {
      ++exits_;
      statusAtExit_ = app.statusLabel.text;
    };
    app.tray = platform::CreateTray("上网认证", ui::BuiltinIconPNG(), {{"显示主界面", [] {}}}, [] {});
    EXPECT_TRUE(app.tray);
    app.showWindow();
    return app;
  }

  void loginAgainst(ui::App& app, const testsupport::PortalServer& srv) {
    app.serverEntry.SetText(srv.addr() + ":" + std::to_string(srv.portalPort()));
    app.accountEntry.SetText("demo");
    app.passwordEntry.SetText("demo123");
    app.onLogin();
    ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已连接"; }, 30s))
        << app.statusLabel.text << " / " << app.infoLabel.text << "\n"
        << srv.output();
  }

  // Reports arrive on the auth module's tasks, never on the UI thread.
  static void fromTask(const std::function<void()>& report) { std::thread(report).join(); }

  testsupport::SessionBus bus_;
  std::atomic<int> exits_{0};
  std::string statusAtExit_;
};

TEST_F(AppTrayTest, ClosingHidesOnlyIntoATrayOnScreen) {
  struct Case {
    const char* name;
    bool panel;    // a StatusNotifierWatcher runs
    bool hasTray;  // CreateTray gave a tray
    bool hides;
  };
  const Case cases[] = {
      {"panel shows the tray", true, true, true},
      {"session bus but no panel", false, true, false},
      {"no tray at all", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testsupport::SniWatcher> watcher;
    if (c.panel) {
      watcher.emplace(bus_.address());
      ASSERT_FALSE(watcher->start());
    }
    ui::App& app = appWithTray();
    if (!c.hasTray) app.tray.reset();
    if (c.panel) {
      ASSERT_TRUE(testsupport::WaitFor([&] { return app.tray->Visible(); }, 5s));
    }

    app.onWindowClose();
    if (c.hides) {
      EXPECT_FALSE(app.windowShown);
      EXPECT_TRUE(app.dialogs.empty());
    } else {
      EXPECT_TRUE(app.windowShown);
      ASSERT_EQ(app.dialogs.size(), 1u);
      const ui::Dialog& d = app.dialogs[0];
      EXPECT_EQ(d.kind, ui::Dialog::Kind::Confirm);
      EXPECT_EQ(d.title, "关闭窗口");
      EXPECT_NE(d.message.find("托盘"), std::string::npos) << d.message;
      EXPECT_EQ(d.confirmText, "退出");
      EXPECT_EQ(d.dismissText, "最小化");
      // A second close while it is open asks nothing more.
      app.onWindowClose();
      EXPECT_EQ(app.dialogs.size(), 1u);
    }
    EXPECT_EQ(exits_, 0);
  }
}

TEST_F(AppTrayTest, MinimiseAsksTheHostAndTheProgramGoesOn) {
  ui::App& app = appWithTray();
  app.onWindowClose();
  ASSERT_EQ(app.dialogs.size(), 1u);
  app.answerDialog(false);  // 最小化
  EXPECT_EQ(app.windowIconifyRequests, 1u);
  EXPECT_TRUE(app.windowShown);
  EXPECT_TRUE(app.dialogs.empty());
  EXPECT_EQ(exits_, 0);
  // Closing again asks again.
  app.onWindowClose();
  EXPECT_EQ(app.dialogs.size(), 1u);
}

TEST_F(AppTrayTest, QuitWhileOfflineEndsAtOnce) {
  ui::App& app = appWithTray();
  app.onWindowClose();
  app.answerDialog(true);  // 退出
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(statusAtExit_, "未连接");
}

TEST_F(AppTrayTest, QuitWhileOnlineLogsOffFirst) {
  testsupport::PortalServer srv;
  ASSERT_FALSE(srv.start());
  ui::App& app = appWithTray();
  loginAgainst(app, srv);
  if (HasFatalFailure()) return;

  app.onWindowClose();
  app.answerDialog(true);  // 退出
  // The logoff goes out first; the window keeps running until its outcome.
  EXPECT_EQ(exits_, 0);
  EXPECT_EQ(app.statusLabel.text, "正在注销...");
  ASSERT_TRUE(ui::waitUntil([&] { return exits_ > 0; }, 30s)) << app.statusLabel.text;
  EXPECT_EQ(statusAtExit_, "已断开");
  EXPECT_EQ(srv.requestsTo("logout").size(), 1u);
}

TEST_F(AppTrayTest, TheTrayShowsTheStatus) {
  testsupport::SniWatcher watcher(bus_.address());
  ASSERT_FALSE(watcher.start());
  ui::App& app = appWithTray();
  const std::string item = watcher.waitForItem();
  ASSERT_FALSE(item.empty());

  struct Case {
    const char* name;
    std::function<void()> report;
    std::string tooltip;
    std::vector<int> disc;  // ARGB
  };
  const Case cases[] = {
      {"online", [&] { app.OnLoginSuccess(0, ""); }, "上网认证 - 已连接", {255, 0, 204, 0}},
      {"error", [&] { app.OnError(0, "登录失败: 密码错误"); }, "上网认证 - 错误", {255, 255, 0, 0}},
      {"offline", [&] { app.OnLogoutSuccess(0, ""); }, "上网认证 - 已断开", {255, 128, 128, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fromTask(c.report);
    EXPECT_TRUE(ui::waitUntil([&] { return watcher.toolTip(item).value() == c.tooltip; }))
        << watcher.toolTip(item).value();
    auto px = watcher.iconPixmap(item);
    ASSERT_TRUE(px.ok()) << px.error();
    ASSERT_EQ(px->argb.size(), 64u * 64 * 4);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(px->argb.data()) + (26 * 64 + 32) * 4;
    EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), c.disc);
  }
}

TEST_F(AppTrayTest, NewsWhileHiddenBecomeNotifications) {
  testsupport::NotificationServer server(bus_.address());
  ASSERT_FALSE(server.start());
  ui::App& app = appWithTray();
  auto received = [&] { return server.received(); };

  // Shown: the window says it; nothing goes out.
  fromTask([&] { app.OnError(0, "窗口里看得见的错误"); });
  ui::waitUntil([&] { return app.infoLabel.text == "窗口里看得见的错误"; });

  app.hideWindow();
  fromTask([&] { app.OnError(0, "登录失败: 密码错误"); });
  ASSERT_TRUE(ui::waitUntil([&] { return !received().empty(); }));
  // Notifications arrive in order, so had the first error gone out it
  // would be first.
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(received()[0].appName, "上网认证");
  EXPECT_EQ(received()[0].summary, "上网认证出错");
  EXPECT_EQ(received()[0].body, "登录失败: 密码错误");

  // A session that ended without 注销.
  fromTask([&] { app.OnLogoutSuccess(0, "PPPoE连接已断开"); });
  ASSERT_TRUE(ui::waitUntil([&] { return received().size() == 2; }));
  EXPECT_EQ(received()[1].summary, "网络连接已断开");
  EXPECT_EQ(received()[1].body, "PPPoE连接已断开");
}

TEST_F(AppTrayTest, LogoutTheUserAskedForIsNoNews) {
  testsupport::PortalServer srv;
  ASSERT_FALSE(srv.start());
  testsupport::NotificationServer server(bus_.address());
  ASSERT_FALSE(server.start());
  ui::App& app = appWithTray();
  loginAgainst(app, srv);
  if (HasFatalFailure()) return;

  app.hideWindow();
  app.onLogout();
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已断开"; }, 30s));
  // A later error does go out, and is the first: the logoff sent nothing.
  fromTask([&] { app.OnError(0, "之后的错误"); });
  ASSERT_TRUE(ui::waitUntil([&] { return !server.received().empty(); }));
  EXPECT_EQ(server.received()[0].body, "之后的错误");
}

}  // namespace
