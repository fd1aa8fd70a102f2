// The tray as a panel sees it: a StatusNotifierItem registered with the
// watcher on a private session bus, its properties, its menu, and the menu's
// clicks reaching the actions; the state it shows, and its notifications as
// a notification server receives them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/platform.h"
#include "platform/tray.h"
#include "support/dbus_session.h"
#include "support/scoped_env.h"
#include "support/wait_for.h"
#include "ui/app.h"
#include "ui/icon.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitFor;

TEST(TrayTest, RegistersWithTheWatcherAndServesItsMenu) {
  testsupport::SessionBus bus;
  ASSERT_FALSE(bus.start());
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  testsupport::SniWatcher watcher(bus.address());
  ASSERT_FALSE(watcher.start());

  std::atomic<int> shown{0}, quits{0};
  auto tray =
      platform::CreateTray("上网认证", ui::BuiltinIconPNG(), {{"显示主界面", [&] { ++shown; }}}, [&] { ++quits; });
  ASSERT_TRUE(tray);
  const std::string item = watcher.waitForItem();
  EXPECT_EQ(item, "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1");
  EXPECT_TRUE(WaitFor([&] { return tray->Visible(); }, 5s));

  EXPECT_EQ(watcher.stringProperty(item, "Title").value(), "上网认证");
  EXPECT_EQ(watcher.stringProperty(item, "Status").value(), "Active");
  EXPECT_EQ(watcher.stringProperty(item, "Category").value(), "ApplicationStatus");
  EXPECT_EQ(watcher.objectProperty(item, "Menu").value(), "/MenuBar");

  // The built-in icon: 64 x 64, transparent corner, blue disc, white bar.
  auto px = watcher.iconPixmap(item);
  ASSERT_TRUE(px.ok()) << px.error();
  ASSERT_EQ(px->width, 64);
  ASSERT_EQ(px->height, 64);
  ASSERT_EQ(px->argb.size(), 64u * 64 * 4);
  auto argb = [&](int x, int y) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(px->argb.data()) + (y * 64 + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(argb(0, 0)[0], 0);                                      // transparent
  EXPECT_EQ(argb(32, 26), (std::vector<int>{255, 34, 95, 200}));    // the disc, between the bars
  EXPECT_EQ(argb(32, 20), (std::vector<int>{255, 255, 255, 255}));  // a bar

  auto menu = watcher.menu(item);
  ASSERT_TRUE(menu.ok()) << menu.error();
  ASSERT_EQ(menu->size(), 3u);
  EXPECT_EQ((*menu)[0].label, "显示主界面");
  EXPECT_EQ((*menu)[1].type, "separator");
  EXPECT_EQ((*menu)[2].label, "Quit");

  ASSERT_FALSE(watcher.click(item, (*menu)[0].id));
  EXPECT_TRUE(WaitFor([&] { return shown == 1; }, 5s));
  EXPECT_EQ(quits, 0);
  ASSERT_FALSE(watcher.click(item, (*menu)[2].id));
  EXPECT_TRUE(WaitFor([&] { return quits == 1; }, 5s));
  EXPECT_EQ(shown, 1);
  // The separator does nothing.
  ASSERT_FALSE(watcher.click(item, (*menu)[1].id));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(quits, 1);
}

TEST(TrayTest, WithoutAWatcherTheItemWaitsForOne) {
  testsupport::SessionBus bus;
  ASSERT_FALSE(bus.start());
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto tray = platform::CreateTray("上网认证", ui::BuiltinIconPNG(), {}, [] {});
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->Visible());

  // A panel starting now gets the item, and the tray says it is shown.
  auto watcher = std::make_unique<testsupport::SniWatcher>(bus.address());
  ASSERT_FALSE(watcher->start());
  EXPECT_EQ(watcher->waitForItem(), "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1");
  EXPECT_TRUE(WaitFor([&] { return tray->Visible(); }, 5s));

  // The panel goes: nothing shows the icon any more.
  watcher.reset();
  EXPECT_TRUE(WaitFor([&] { return !tray->Visible(); }, 5s));
}

TEST(TrayTest, NoSessionBusMeansNoTray) {
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "");
  testsupport::ScopedEnv run("XDG_RUNTIME_DIR", "/nonexistent-run-dir");
  EXPECT_FALSE(platform::CreateTray("上网认证", ui::BuiltinIconPNG(), {}, [] {}));
}

TEST(TrayTest, WatcherStartingLaterGetsTheItem) {
  testsupport::SessionBus bus;
  ASSERT_FALSE(bus.start());
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto first = std::make_unique<testsupport::SniWatcher>(bus.address());
  ASSERT_FALSE(first->start());
  auto tray = platform::CreateTray("上网认证", ui::BuiltinIconPNG(), {}, [] {});
  ASSERT_TRUE(tray);
  ASSERT_FALSE(first->waitForItem().empty());
  // The panel restarts: the item registers with the new watcher.
  first.reset();
  testsupport::SniWatcher second(bus.address());
  ASSERT_FALSE(second.start());
  EXPECT_FALSE(second.waitForItem().empty());
  EXPECT_TRUE(WaitFor([&] { return tray->Visible(); }, 5s));
}

TEST(TrayTest, StateShowsInTheIconAndTheToolTip) {
  testsupport::SessionBus bus;
  ASSERT_FALSE(bus.start());
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  testsupport::SniWatcher watcher(bus.address());
  ASSERT_FALSE(watcher.start());
  auto tray = platform::CreateTray("上网认证", ui::BuiltinIconPNG(), {}, [] {});
  ASSERT_TRUE(tray);
  const std::string item = watcher.waitForItem();
  ASSERT_FALSE(item.empty());
  EXPECT_EQ(watcher.toolTip(item).value(), "上网认证");

  struct Case {
    unsigned char r, g, b;
    std::string tooltip;
  };
  const Case cases[] = {
      {0, 204, 0, "上网认证 - 已连接"},
      {128, 128, 128, "上网认证 - 已断开"},
      {255, 0, 0, "上网认证 - 错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tooltip);
    tray->SetState(ui::StatusIconPNG(c.r, c.g, c.b), c.tooltip);
    EXPECT_EQ(watcher.toolTip(item).value(), c.tooltip);
    auto px = watcher.iconPixmap(item);
    ASSERT_TRUE(px.ok()) << px.error();
    ASSERT_EQ(px->width, 64);
    ASSERT_EQ(px->argb.size(), 64u * 64 * 4);
    auto argb = [&](int x, int y) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(px->argb.data()) + (y * 64 + x) * 4;
      return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(argb(32, 26), (std::vector<int>{255, c.r, c.g, c.b}));  // the disc, in the state's colour
    EXPECT_EQ(argb(32, 20), (std::vector<int>{255, 255, 255, 255}));  // the bars stay white
    EXPECT_EQ(argb(0, 0)[0], 0);                                      // the corner stays transparent
  }
}

TEST(TrayTest, NotificationsReachTheServerAndTheirClickRunsTheFirstItem) {
  testsupport::SessionBus bus;
  ASSERT_FALSE(bus.start());
  testsupport::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  testsupport::NotificationServer server(bus.address());
  ASSERT_FALSE(server.start());
  std::atomic<int> shown{0};
  // No panel at all: notifications go out all the same.
  auto tray = platform::CreateTray("上网认证", ui::BuiltinIconPNG(), {{"显示主界面", [&] { ++shown; }}}, [] {});
  ASSERT_TRUE(tray);

  tray->Notify("上网认证出错", "登录失败: 密码错误");
  ASSERT_TRUE(WaitFor([&] { return server.received().size() == 1; }, 5s));
  const testsupport::Notification n = server.received()[0];
  EXPECT_EQ(n.appName, "上网认证");
  EXPECT_EQ(n.summary, "上网认证出错");
  EXPECT_EQ(n.body, "登录失败: 密码错误");
  ASSERT_EQ(n.actions.size(), 2u);
  EXPECT_EQ(n.actions[0], "default");
  EXPECT_EQ(n.actions[1], "显示主界面");

  // Another application's notification clicked: not ours.
  server.clickDefault(n.id + 100);
  // Ours: shows the window, as the tray's first item does.
  server.clickDefault(n.id);
  EXPECT_TRUE(WaitFor([&] { return shown == 1; }, 5s));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shown, 1);
}

}  // namespace
