// The window's behaviour without a window: the state after start, the
// settings file, the three buttons, the reports of the authentication module
// and the setters that run change handlers. Logins go to the bundled server.
#include <atomic>
#include <mutex>
#include <thread>

#include "portal_app_fixture.h"
#include "../auth/auth_helpers.h"
#include "support/module_peer.h"
#include "support/portal_server.h"
#include "ui/icon.h"

namespace {

using portaltest::PortalAppTest;

std::optional<config::Config> cfgOf(ui::App& app) {
  std::lock_guard<std::mutex> lock(app.cfgMu);
  return app.cfg;
}

struct Module {
  std::string ServerIP, Account, MacAddr, PortalACID;
  int64_t ServerPort, CustomServerPort, AuthMode, PasswordMode, ClientType, AuthStatus;
  bool UsePPPoE, Use8021x;
};
// The auth module's state: the settings and account of its session (or, while
// idle, of the next one).
Module moduleOf(ui::App& app) {
  const auth::State st = app.authModule->Snapshot();
  const auth::Settings& s = st.session;
  return {s.ServerIP, st.Account,     s.MacAddr,    s.PortalACID,  s.ServerPort, s.CustomServerPort,
          s.AuthMode, s.PasswordMode, s.ClientType, st.AuthStatus, s.UsePPPoE,   s.Use8021x};
}

// The window's login state as the buttons show it.
struct Buttons {
  bool login, logout, loggingIn;
  bool operator==(const Buttons&) const = default;
};
Buttons buttonsOf(ui::App& app) { return {app.loginBtn.enabled, app.logoutBtn.enabled, app.isLoggingIn.load()}; }
const Buttons kIdle{true, false, false};
const Buttons kLoggingIn{false, true, true};
const Buttons kOnline{false, true, false};
const Buttons kLoggingOut{false, false, false};

class AppTest : public PortalAppTest {
 protected:
  // A window whose start-up found no portal server: Portal selected, and
  // nothing in the background reaches the server's side port.
  ui::App& freshApp() {
    ui::App& app = makeApp();
    app.assetsDownloaded = true;
    return app;
  }
  // The bundled server's options with one scenario.
  static testsupport::PortalServerOptions withScenario(const std::string& scenario) {
    testsupport::PortalServerOptions o;
    o.scenarios = {scenario};
    return o;
  }
  // The server text that reaches the bundled server's portal port.
  static std::string serverText(const testsupport::PortalServer& srv) {
    return srv.addr() + ":" + std::to_string(srv.portalPort());
  }
  bool fileExists(ui::App& app) { return platform::ReadFile(app.configMgr.configFile()).ok(); }
  // The settings file once the background write has caught up with the
  // record in memory.
  config::Config savedRecord(ui::App& app) {
    config::Config got;
    EXPECT_TRUE(ui::waitUntil(
        [&] {
          auto r = app.configMgr.Load();
          if (!r) return false;
          got = *r;
          return std::optional<config::Config>(got) == cfgOf(app);
        },
        std::chrono::seconds(30)))
        << "the settings file never caught up";
    return got;
  }
  void fill(ui::App& app, const std::string& server, const std::string& account, const std::string& password) {
    app.serverEntry.SetText(server);
    app.accountEntry.SetText(account);
    app.passwordEntry.SetText(password);
  }
};

TEST_F(AppTest, StartWithoutSettingsFile) {
  ui::App& app = freshApp();
  EXPECT_EQ(app.windowTitle, "上网认证");
  EXPECT_FALSE(app.windowShown);  // NewApp shows nothing
  EXPECT_EQ(app.titleBar.text, "上网认证");
  EXPECT_FALSE(app.titleBar.logo);
  EXPECT_TRUE(app.serverEntry.enabled);
  EXPECT_EQ(app.serverEntry.text, "");
  EXPECT_EQ(app.serverEntry.placeholder, "认证服务器IP地址");
  EXPECT_EQ(app.accountEntry.text, "");
  EXPECT_EQ(app.accountEntry.placeholder, "用户名");
  EXPECT_EQ(app.passwordEntry.text, "");
  EXPECT_EQ(app.passwordEntry.placeholder, "密码");
  EXPECT_TRUE(app.passwordEntry.password);
  EXPECT_FALSE(app.accountEntry.password);
  EXPECT_EQ(app.savePwdCheck.label, "记住密码");
  EXPECT_FALSE(app.savePwdCheck.checked);
  EXPECT_TRUE(app.savePwdCheck.visible);
  EXPECT_EQ(app.autoLoginCheck.label, "自动登录");
  EXPECT_TRUE(app.autoLoginCheck.visible);
  EXPECT_FALSE(app.autoLoginCheck.checked);
  EXPECT_EQ(app.startWithSystemCheck.label, "开机启动");
  EXPECT_TRUE(app.startWithSystemCheck.visible);
  EXPECT_FALSE(app.startWithSystemCheck.checked);
  EXPECT_EQ(app.protocolRadio.options, (std::vector<std::string>{"Portal", "PPPoE", "802.1X"}));
  EXPECT_EQ(app.protocolRadio.selected, "Portal");
  EXPECT_EQ(buttonsOf(app), kIdle);
  EXPECT_EQ(app.loginBtn.label, "登录");
  EXPECT_EQ(app.loginBtn.importance, ui::Importance::High);
  EXPECT_EQ(app.loginBtn.icon, ui::ButtonIcon::Confirm);
  EXPECT_EQ(app.logoutBtn.label, "注销");
  EXPECT_EQ(app.logoutBtn.importance, ui::Importance::Danger);
  EXPECT_EQ(app.logoutBtn.icon, ui::ButtonIcon::Cancel);
  EXPECT_EQ(app.clearBtn.label, "清除配置");
  EXPECT_EQ(app.clearBtn.importance, ui::Importance::Warning);
  EXPECT_EQ(app.clearBtn.icon, ui::ButtonIcon::None);
  EXPECT_EQ(app.statusLabel.text, "未连接");
  EXPECT_EQ(app.statusColor, ui::kIdleGrey);
  EXPECT_EQ(app.infoLabel.text, "");
  EXPECT_EQ(app.trafficLabel.text, "流量: -- / --");
  EXPECT_FALSE(app.trafficLabel.visible);
  EXPECT_EQ(app.onlineTimeLabel.text, "在线时长: --");
  EXPECT_FALSE(app.onlineTimeLabel.visible);
  EXPECT_EQ(app.footerLabel.text, "V1.1.3");
  EXPECT_EQ(app.appIcon.name, "icon.png");
  EXPECT_EQ(app.appIcon.bytes, std::string(ui::BuiltinIconPNG()));
  EXPECT_TRUE(app.dialogs.empty());
  // No file: the defaults are in memory, nothing is written.
  EXPECT_EQ(cfgOf(app), config::DefaultConfig());
  EXPECT_FALSE(fileExists(app));
  EXPECT_EQ(moduleOf(app).AuthStatus, auth::kIdle);
}

TEST_F(AppTest, FooterCarriesTheVersionGivenToNewApp) {
  ui::App& app = own(ui::NewApp("9.8.7", "3"));
  EXPECT_EQ(app.footerLabel.text, "V9.8.7");
  EXPECT_EQ(app.version, "9.8.7");
  EXPECT_EQ(app.platformType, "3");
}

TEST_F(AppTest, StartWithSettingsFileFillsTheWindow) {
  config::Config saved = config::DefaultConfig();
  saved.ServerIPAddress = "10.1.2.3";
  saved.Account = "alice";
  saved.Password = " s3cret ";
  saved.SavePwd = 1;
  saved.AutoLogin = 1;
  saved.StartWithSystem = 1;
  saved.PortalServerIP = "10.1.2.3";
  saveSettings(saved);

  ui::App& app = freshApp();
  EXPECT_EQ(app.serverEntry.text, "10.1.2.3");
  EXPECT_EQ(app.accountEntry.text, "alice");
  EXPECT_EQ(app.passwordEntry.text, " s3cret ");
  EXPECT_TRUE(app.savePwdCheck.checked);
  EXPECT_TRUE(app.autoLoginCheck.checked);
  EXPECT_TRUE(app.startWithSystemCheck.checked);
  EXPECT_EQ(app.protocolRadio.selected, "Portal");
  EXPECT_TRUE(app.serverEntry.enabled);
  EXPECT_EQ(cfgOf(app), saved);
}

TEST_F(AppTest, PasswordIsLoadedOnlyWhenRemembered) {
  config::Config saved = config::DefaultConfig();
  saved.Account = "bob";
  saved.Password = "left-over";
  saved.SavePwd = 0;
  saveSettings(saved);

  ui::App& app = freshApp();
  EXPECT_EQ(app.accountEntry.text, "bob");
  EXPECT_EQ(app.passwordEntry.text, "");
  EXPECT_FALSE(app.savePwdCheck.checked);
}

TEST_F(AppTest, SavedMethodSelectsTheChoiceAndTheServerField) {
  struct Case {
    int64_t authMode;
    std::string choice;
    bool serverEnabled;
  } cases[] = {{0, "Portal", true}, {1, "PPPoE", false},  {2, "Portal", true},
               {3, "Portal", true}, {4, "802.1X", false}, {7, "Portal", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("auth_mode " + std::to_string(c.authMode));
    config::Config saved = config::DefaultConfig();
    saved.AuthMode = c.authMode;
    saveSettings(saved);
    ui::App& app = freshApp();
    EXPECT_EQ(app.protocolRadio.selected, c.choice);
    EXPECT_EQ(app.serverEntry.enabled, c.serverEnabled);
  }
}

TEST_F(AppTest, SavedPPPoEStartsNoDiscovery) {
  config::Config saved = config::DefaultConfig();
  saved.AuthMode = 1;
  saveSettings(saved);
  ui::App& app = freshApp();
  EXPECT_FALSE(app.startDiscoveryIfPortal());
  // Nothing runs in the background that could change the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ui::runPending();
  EXPECT_EQ(app.serverEntry.text, "");
  EXPECT_FALSE(app.serverEntry.enabled);
  EXPECT_EQ(app.statusLabel.text, "未连接");
  EXPECT_TRUE(app.dialogs.empty());
}

TEST_F(AppTest, PortalStartsDiscoveryInTheBackground) {
  ui::App& app = freshApp();
  ASSERT_TRUE(app.startDiscoveryIfPortal());
  // The probes reach nothing and there are no saved settings: discovery ends
  // in the manual dialog.
  ASSERT_TRUE(ui::waitUntil([&] { return !app.dialogs.empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(app.dialogs.back().title, "手动填写认证服务器");
}

TEST_F(AppTest, UnreadableSettingsFileIsIgnored) {
  ui::App& probe = freshApp();
  ASSERT_FALSE(platform::MakeDirs(probe.configMgr.configDir(), 0755));
  ASSERT_FALSE(platform::WriteFile(probe.configMgr.configFile(), "not hex at all", 0600));

  ui::App& app = freshApp();
  EXPECT_FALSE(cfgOf(app));
  EXPECT_TRUE(app.dialogs.empty());
  EXPECT_EQ(app.protocolRadio.selected, "Portal");
  EXPECT_EQ(app.accountEntry.text, "");
  // Without a record the check boxes have nothing to write into.
  app.savePwdCheck.SetChecked(true);
  EXPECT_FALSE(cfgOf(app));
}

TEST_F(AppTest, LoginChecksTheInputInOrder) {
  struct Case {
    std::string choice, server, account, password, message;
  } cases[] = {
      {"Portal", "", "demo", "pw", "请输入服务器地址"},
      {"Portal", " \t ", "demo", "pw", "请输入服务器地址"},
      {"Portal", "", "", "", "请输入服务器地址"},
      // The start-up search shows its progress in the field: no server yet,
      // and the text never reaches the settings file or the wire.
      {"Portal", "正在查找认证服务器...", "demo", "pw", "正在查找认证服务器, 请稍候再登录"},
      {"Portal", "正在检测网络状态...", "demo", "pw", "正在查找认证服务器, 请稍候再登录"},
      {"Portal", "127.0.0.1", "", "pw", "请输入用户名"},
      {"Portal", "127.0.0.1", "   ", "pw", "请输入用户名"},
      {"Portal", "127.0.0.1", "demo", "", "请输入密码"},
      {"PPPoE", "", "", "pw", "请输入用户名"},
      {"802.1X", "", "demo", "", "请输入密码"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice + " [" + c.server + "] [" + c.account + "] [" + c.password + "]");
    ui::App& app = freshApp();
    app.protocolRadio.SetSelected(c.choice);
    fill(app, c.server, c.account, c.password);
    const Module before = moduleOf(app);

    app.onLogin();

    ASSERT_EQ(app.dialogs.size(), 1u);
    EXPECT_EQ(app.dialogs[0].kind, ui::Dialog::Kind::Information);
    EXPECT_EQ(app.dialogs[0].title, "提示");
    EXPECT_EQ(app.dialogs[0].message, c.message);
    EXPECT_EQ(app.dialogs[0].confirmText, "OK");
    EXPECT_EQ(app.dialogs[0].dismissText, "");
    EXPECT_EQ(buttonsOf(app), kIdle);
    EXPECT_EQ(app.statusLabel.text, "未连接");
    EXPECT_FALSE(fileExists(app));  // nothing saved
    Module after = moduleOf(app);
    EXPECT_EQ(after.ServerIP, before.ServerIP);  // module untouched
    EXPECT_EQ(after.MacAddr, before.MacAddr);
    EXPECT_EQ(after.AuthStatus, auth::kIdle);
    app.answerDialog(true);
    EXPECT_TRUE(app.dialogs.empty());
  }
}

TEST_F(AppTest, BlankPasswordIsAccepted) {
  ui::App& app = freshApp();
  // Nothing listens on port 9: the login starts and fails later.
  fill(app, "127.0.0.1:9", "demo", "   ");
  app.onLogin();
  EXPECT_TRUE(app.dialogs.empty());
  EXPECT_EQ(app.statusLabel.text, "正在登录...");
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "错误"; }, std::chrono::seconds(30)));
}

TEST_F(AppTest, LoginLogoutAgainstTheServer) {
  testsupport::PortalServerOptions opts;
  opts.accounts = {{"demo", " pass word "}};
  testsupport::PortalServer srv(opts);
  ASSERT_FALSE(srv.start());
  const std::string server = serverText(srv);

  ui::App& app = freshApp();
  fill(app, "  " + server + " ", "  demo ", " pass word ");
  app.savePwdCheck.SetChecked(true);

  app.onLogin();
  // At once: logging in.
  EXPECT_EQ(buttonsOf(app), kLoggingIn);
  EXPECT_EQ(app.statusLabel.text, "正在登录...");
  EXPECT_EQ(app.statusColor, ui::kBusyAmber);
  Module m = moduleOf(app);
  EXPECT_EQ(m.ServerIP, srv.addr());  // the typed port goes to the custom port
  EXPECT_EQ(m.CustomServerPort, srv.portalPort());
  EXPECT_EQ(m.ServerPort, 80);
  EXPECT_EQ(m.Account, "demo");
  EXPECT_EQ(m.MacAddr, "00:11:22:33:44:55");
  EXPECT_EQ(m.AuthMode, 2);
  EXPECT_EQ(m.PasswordMode, 9002);
  EXPECT_EQ(m.ClientType, 2);
  EXPECT_EQ(m.PortalACID, "1");
  EXPECT_FALSE(m.UsePPPoE);
  EXPECT_FALSE(m.Use8021x);
  // A second press while the login runs does nothing (nothing has run the
  // UI queue yet, so the login is still under way for the window).
  app.onLogin();
  EXPECT_TRUE(app.dialogs.empty());
  // The settings as typed, the password exactly, written in the background.
  const config::Config saved = savedRecord(app);
  EXPECT_EQ(saved.ServerIPAddress, server);
  EXPECT_EQ(saved.Account, "demo");
  EXPECT_EQ(saved.Password, " pass word ");
  EXPECT_EQ(saved.SavePwd, 1);
  EXPECT_EQ(saved.AuthMode, 0);
  EXPECT_EQ(saved.AuthServerPort, 80);

  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已连接"; }, std::chrono::seconds(30)))
      << app.statusLabel.text << " / " << app.infoLabel.text << "\n"
      << srv.output();
  EXPECT_EQ(app.statusColor, ui::kOnlineGreen);
  EXPECT_EQ(app.infoLabel.text, "登录成功!");
  EXPECT_EQ(buttonsOf(app), kOnline);
  EXPECT_EQ(srv.requestsTo("login").size(), 1u);
  EXPECT_EQ(srv.requestsTo("challenge").size(), 1u);

  app.onLogout();
  // The logout request goes out in the background; until its answer is in,
  // neither button acts.
  EXPECT_EQ(buttonsOf(app), kLoggingOut);
  EXPECT_EQ(app.statusLabel.text, "正在注销...");
  EXPECT_EQ(app.statusColor, ui::kBusyAmber);
  EXPECT_TRUE(app.dialogs.empty());
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已断开"; }, std::chrono::seconds(30)));
  EXPECT_EQ(buttonsOf(app), kIdle);
  EXPECT_EQ(app.statusColor, ui::kIdleGrey);
  EXPECT_EQ(app.infoLabel.text, "已注销");
  EXPECT_EQ(moduleOf(app).AuthStatus, auth::kIdle);
  EXPECT_EQ(srv.requestsTo("logout").size(), 1u);
  EXPECT_FALSE(app.onlineTimeLabel.visible);
}

TEST_F(AppTest, APortalSettingDuringASessionLeavesItsStatusAndServerAlone) {
  testsupport::PortalServerOptions opts;
  opts.accounts = {{"demo", "pw"}};
  testsupport::PortalServer srv(opts);
  ASSERT_FALSE(srv.start());
  ui::App& app = freshApp();
  app.assetsDownloaded = true;  // server assets are another test's business
  fill(app, serverText(srv), "demo", "pw");
  app.onLogin();
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已连接"; }, std::chrono::seconds(30)));

  // The start-up search ends late and names another server.
  app.applyPortalInfo(discovery::PortalDiscoveryInfo{"127.0.0.9", 0, "7", false});
  ui::runPending();
  EXPECT_EQ(app.serverEntry.text, "127.0.0.9");  // for the next login
  EXPECT_EQ(app.statusLabel.text, "已连接");
  EXPECT_EQ(app.statusColor, ui::kOnlineGreen);
  EXPECT_EQ(buttonsOf(app), kOnline);
  const Module m = moduleOf(app);
  EXPECT_EQ(m.ServerIP, srv.addr()) << "the session keeps its server";
  EXPECT_EQ(m.CustomServerPort, srv.portalPort());
  EXPECT_EQ(app.authModule->Configured().ServerIP, "127.0.0.9");

  // Its logoff still goes to the server that opened it.
  app.onLogout();
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已断开"; }, std::chrono::seconds(30)));
  EXPECT_EQ(srv.requestsTo("logout").size(), 1u);
}

// ---- logging in again while 自动登录 is ticked ----

// An https portal's certificate key is kept at the first login that
// succeeds there. A later certificate with another key stops the login
// before the password is sent and asks; accepting learns the key afresh.
TEST_F(AppTest, AChangedCertificateKeyIsRefusedUntilTheUserAcceptsIt) {
#ifdef _WIN32
  GTEST_SKIP()
      << "under Wine the tests share one plain server started beside them; https servers of their own need Linux";
#endif
  testsupport::PortalServerOptions so;
  so.accounts = {{"demo", "pw"}};
  so.https = true;
  testsupport::PortalServer srv(so);
  ASSERT_FALSE(srv.start());
  ui::App& app = freshApp();
  app.applyPortalInfo(discovery::PortalDiscoveryInfo{srv.addr(), srv.portalPort(), "1", true});
  ui::runPending();
  app.accountEntry.SetText("demo");
  app.passwordEntry.SetText("pw");
  app.onLogin();
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已连接"; }, std::chrono::seconds(30)))
      << app.infoLabel.text;
  const config::Config first = savedRecord(app);
  EXPECT_EQ(first.PortalLoginOK, 1);
  ASSERT_EQ(first.PortalKey.rfind("sha256//", 0), 0u) << first.PortalKey;
  app.onLogout();
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已断开"; }, std::chrono::seconds(30)));

  {
    std::lock_guard<std::mutex> lock(app.cfgMu);
    app.cfg->PortalKey = "sha256//" + std::string(43, 'A') + "=";
  }
  app.onLogin();
  ASSERT_TRUE(ui::waitUntil([&] { return !app.dialogs.empty(); }, std::chrono::seconds(30))) << app.infoLabel.text;
  EXPECT_EQ(app.dialogs.back().title, "认证服务器证书已变化");
  EXPECT_NE(app.infoLabel.text.find("服务器证书的公钥与上次成功登录时不同"), std::string::npos) << app.infoLabel.text;
  EXPECT_EQ(srv.requestsTo("login").size(), 1u) << "the password did not go out";

  app.answerDialog(true);
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已连接"; }, std::chrono::seconds(30)))
      << app.infoLabel.text;
  EXPECT_EQ(srv.requestsTo("login").size(), 2u);
  // Learnt again from the same server: its own key.
  EXPECT_EQ(savedRecord(app).PortalKey, first.PortalKey);
}

class ReloginTest : public AppTest {
 protected:
  // A window with a quick heartbeat and short pauses, logged in to srv.
  ui::App& onlineApp(testsupport::PortalServer& srv, bool autoLogin,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(50)) {
    ui::AppOptions o;
    o.timings = authtest::fastHeartbeat();
    o.relogin = session::Durations{.firstPause = pause,
                                   .maxPause = pause * 4,
                                   .resetAfter = std::chrono::seconds(60),
                                   .stopWait = std::chrono::seconds(12)};
    ui::App& app = makeApp(o);
    app.assetsDownloaded = true;
    app.autoLoginCheck.SetChecked(autoLogin);
    fill(app, serverText(srv), "demo", "pw");
    app.onLogin();
    EXPECT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已连接"; }, std::chrono::seconds(30)))
        << app.infoLabel.text;
    return app;
  }
  static testsupport::PortalServerOptions withDemo() {
    testsupport::PortalServerOptions o;
    o.accounts = {{"demo", "pw"}};
    o.scenarios = {"udp_session"};
    return o;
  }
};

TEST_F(ReloginTest, ADroppedSessionLogsInAgainAfterThePause) {
  testsupport::PortalServer srv(withDemo());
  ASSERT_FALSE(srv.start());
  ui::App& app = onlineApp(srv, true);
  // The server forgets the session: the next beat is answered "session
  // unknown", the window says so, and logs in again by itself.
  ASSERT_FALSE(srv.reset());
  ASSERT_TRUE(ui::waitUntil([&] { return srv.requestsTo("login").size() == 1 && app.statusLabel.text == "已连接"; },
                            std::chrono::seconds(30)))
      << app.statusLabel.text << " / " << app.infoLabel.text;
  EXPECT_EQ(buttonsOf(app), kOnline);
  app.onLogout();
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已断开"; }, std::chrono::seconds(30)));
}

TEST_F(ReloginTest, UntickedOrRefusedNothingLogsInAgain) {
  testsupport::PortalServer srv(withDemo());
  ASSERT_FALSE(srv.start());
  struct Case {
    const char* name;
    bool autoLogin;
    bool untickAfterTheDrop;
    const char* scenario;  // for the next login, if any
  } cases[] = {
      {"自动登录 not ticked", false, false, nullptr},
      {"自动登录 unticked while the pause runs", true, true, nullptr},
      {"the password refused at the next login", true, false, "password_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(srv.reset());
    // A pause long beside what the test does between the drop and its
    // next step.
    ui::App& app = onlineApp(srv, c.autoLogin, std::chrono::milliseconds(500));
    const size_t logins = srv.requestsTo("login").size();
    // Drop the session: the server forgets it, and the next beat says so.
    ASSERT_FALSE(srv.reset());
    if (c.scenario) {
      ASSERT_FALSE(srv.setScenario({{"merge", true}, {"name", c.scenario}}));
    }
    ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "错误"; }, std::chrono::seconds(30)));
    if (c.untickAfterTheDrop) app.autoLoginCheck.SetChecked(false);
    // Many times the longest pause: a login again would have come.
    const size_t expected = (c.scenario ? 1 : 0);
    ui::waitUntil([&] { return srv.requestsTo("login").size() > expected; }, std::chrono::seconds(3));
    EXPECT_EQ(srv.requestsTo("login").size(), expected) << logins;
    ASSERT_TRUE(ui::waitUntil([&] { return buttonsOf(app) == kIdle; }, std::chrono::seconds(30)));
    if (c.scenario) {
      EXPECT_NE(app.infoLabel.text.find("不再自动重试"), std::string::npos) << app.infoLabel.text;
    }
  }
}

// ---- the check boxes ----

TEST_F(AppTest, TheBoxesAreInTheSettingsFileTheMomentTheyChange) {
  ui::App& app = freshApp();
  fill(app, "127.0.0.1:9", "demo", "pw");
  // 自动登录 needs the saved password: ticking it ticks 记住密码 and says so.
  app.autoLoginCheck.SetChecked(true);
  EXPECT_TRUE(app.savePwdCheck.checked);
  EXPECT_EQ(app.infoLabel.text, "自动登录需要保存密码，已同时勾选记住密码");
  // No login ran: the settings file has both boxes and the password anyway,
  // as a client ended now by a signal would leave it.
  config::Config saved = savedRecord(app);
  EXPECT_EQ(saved.AutoLogin, 1);
  EXPECT_EQ(saved.SavePwd, 1);
  EXPECT_EQ(saved.Password, "pw");
  EXPECT_EQ(saved.Account, "demo");

  // Without 记住密码 there is nothing to log in with: 自动登录 goes too,
  // and the saved password with them.
  app.savePwdCheck.SetChecked(false);
  EXPECT_FALSE(app.autoLoginCheck.checked);
  EXPECT_EQ(app.infoLabel.text, "自动登录需要保存密码，已同时取消自动登录");
  saved = savedRecord(app);
  EXPECT_EQ(saved.AutoLogin, 0);
  EXPECT_EQ(saved.SavePwd, 0);
  EXPECT_EQ(saved.Password, "");

  // 记住密码 alone leaves 自动登录 as it is.
  app.savePwdCheck.SetChecked(true);
  EXPECT_FALSE(app.autoLoginCheck.checked);
  saved = savedRecord(app);
  EXPECT_EQ(saved.SavePwd, 1);
  EXPECT_EQ(saved.AutoLogin, 0);
}

TEST_F(AppTest, StartWithSystemWritesAndRemovesTheEntryForThisProgram) {
  const std::string exe = platform::ExecutablePath();
  ASSERT_EQ(platform::StartWithSystemEntry(exe), platform::StartEntry::kNone);
  ui::App& app = freshApp();
  app.startWithSystemCheck.SetChecked(true);
  EXPECT_EQ(savedRecord(app).StartWithSystem, 1);
  EXPECT_TRUE(ui::waitUntil([&] { return platform::StartWithSystemEntry(exe) == platform::StartEntry::kCurrent; }))
      << "no autostart entry for " << exe;
  // Quick changes end as the last one says.
  app.startWithSystemCheck.SetChecked(false);
  app.startWithSystemCheck.SetChecked(true);
  app.startWithSystemCheck.SetChecked(false);
  EXPECT_EQ(savedRecord(app).StartWithSystem, 0);
  EXPECT_TRUE(ui::waitUntil([&] { return platform::StartWithSystemEntry(exe) == platform::StartEntry::kNone; }));
  EXPECT_TRUE(app.dialogs.empty());

  // 清除配置 takes the entry away with the setting.
  app.startWithSystemCheck.SetChecked(true);
  ASSERT_TRUE(ui::waitUntil([&] { return platform::StartWithSystemEntry(exe) == platform::StartEntry::kCurrent; }));
  app.onClearConfig();
  app.answerDialog(true);
  EXPECT_FALSE(app.startWithSystemCheck.checked);
  EXPECT_TRUE(ui::waitUntil([&] { return platform::StartWithSystemEntry(exe) == platform::StartEntry::kNone; }));
}

TEST_F(AppTest, AtStartTheEntryFollowsTheProgramWhileTheSettingIsOn) {
  const std::string exe = platform::ExecutablePath();
  struct Case {
    const char* name;
    bool settingOn;
    const char* entryFor;  // the program an earlier entry starts; null: none
    platform::StartEntry after;
  } cases[] = {
      {"moved by an update", true, "/old/place/rozivoveru", platform::StartEntry::kCurrent},
      {"setting off", false, "/old/place/rozivoveru", platform::StartEntry::kOther},
      {"removed in the system's settings", true, nullptr, platform::StartEntry::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(platform::SetStartWithSystem(false, exe), std::nullopt);
    if (c.entryFor) {
      ASSERT_EQ(platform::SetStartWithSystem(true, c.entryFor), std::nullopt);
    }
    config::Config saved = config::DefaultConfig();
    saved.StartWithSystem = c.settingOn ? 1 : 0;
    saveSettings(saved);
    {
      // The App joins its tasks when it goes: whatever it did is done then.
      std::unique_ptr<ui::App> app = ui::NewApp("1.1.3", "3");
      app->keepStartEntryCurrent();
    }
    EXPECT_EQ(platform::StartWithSystemEntry(exe), c.after);
  }
  ASSERT_EQ(platform::SetStartWithSystem(false, exe), std::nullopt);
}

TEST_F(AppTest, LogoutWithNothingToEndSaysSoInChinese) {
  ui::App& app = freshApp();
  app.onLogout();
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs[0].kind, ui::Dialog::Kind::Information);
  EXPECT_EQ(app.dialogs[0].title, "提示");
  EXPECT_EQ(app.dialogs[0].message, "当前未登录");
  EXPECT_EQ(buttonsOf(app), kIdle);
}

TEST_F(AppTest, LogoutDuringALoginCancelsItWithoutADialog) {
  testsupport::PortalServer srv(withScenario("slow_challenge"));
  ASSERT_FALSE(srv.start());
  ui::App& app = freshApp();
  fill(app, serverText(srv), "demo", "demo123");
  app.onLogin();
  ASSERT_EQ(buttonsOf(app), kLoggingIn);
  app.onLogout();
  EXPECT_TRUE(app.dialogs.empty());
  // The login stops at its next look and says so itself.
  ASSERT_TRUE(ui::waitUntil([&] { return app.infoLabel.text == "登录已取消"; }, std::chrono::seconds(30)))
      << app.infoLabel.text;
  EXPECT_TRUE(app.dialogs.empty());
  EXPECT_TRUE(app.loginBtn.enabled);
  EXPECT_EQ(srv.requestsTo("login").size(), 0u);
}

TEST_F(AppTest, ThePortAndSchemeFollowTheServerTextTheUserSees) {
  // Nothing listens on 127.0.1.x: each login fails at once, after the window
  // has handed the module where to send the password.
  struct Case {
    discovery::PortalDiscoveryInfo applied;
    std::string typed;  // the field's text at "登录"
    std::string host;
    int64_t port;  // CustomServerPort: 0 means the URL's own port
    bool https;
  } cases[] = {
      {{"127.0.1.1", 8080, "1", false}, "127.0.1.1:8080", "127.0.1.1", 8080, false},
      {{"127.0.1.1", 8080, "1", false}, "127.0.1.2", "127.0.1.2", 0, false},
      {{"127.0.1.1", 8080, "1", false}, "127.0.1.2:9090", "127.0.1.2", 9090, false},
      {{"127.0.1.1", 443, "1", true}, "127.0.1.1", "127.0.1.1", 443, true},
      {{"127.0.1.1", 443, "1", true}, "127.0.1.2", "127.0.1.2", 0, false},
      {{"127.0.1.1", 8443, "1", true}, "127.0.1.1:8443", "127.0.1.1", 8443, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    ui::App& app = freshApp();
    app.applyPortalInfo(c.applied);
    ui::runPending();
    app.serverEntry.SetText(c.typed);
    app.accountEntry.SetText("demo");
    app.passwordEntry.SetText("demo123");
    app.onLogin();
    {
      const auth::Settings s = app.authModule->Snapshot().session;
      EXPECT_EQ(s.ServerIP, c.host);
      EXPECT_EQ(s.CustomServerPort, c.port);
      EXPECT_EQ(s.UseHTTPS, c.https);
    }
    ASSERT_TRUE(ui::waitUntil([&] { return app.loginBtn.enabled; }, std::chrono::seconds(30)));
  }
}

TEST_F(AppTest, FirstLoginWithoutRememberSavesNoPassword) {
  testsupport::PortalServer srv;
  ASSERT_FALSE(srv.start());
  ui::App& app = freshApp();
  fill(app, serverText(srv), "demo", "demo123");
  app.onLogin();
  const config::Config saved = savedRecord(app);
  EXPECT_EQ(saved.SavePwd, 0);
  EXPECT_EQ(saved.Password, "");
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已连接"; }, std::chrono::seconds(30)));
}

TEST_F(AppTest, RefusedLoginShowsTheServersMessage) {
  testsupport::PortalServer srv(withScenario("password_error"));
  ASSERT_FALSE(srv.start());
  ui::App& app = freshApp();
  fill(app, serverText(srv), "demo", "wrong");
  app.onLogin();
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "错误"; }, std::chrono::seconds(30)));
  EXPECT_EQ(app.statusColor, ui::kFailureRed);
  EXPECT_FALSE(app.infoLabel.text.empty());
  // Nothing is left to end, so only "登录" acts.
  EXPECT_EQ(buttonsOf(app), kIdle);
  EXPECT_TRUE(app.dialogs.empty());
}

// A login answer that never ends is cut off at its bound: the window says
// why and is idle again, 登录 usable.
TEST_F(AppTest, EndlessLoginAnswerEndsTheLoginWithItsReason) {
  testsupport::PortalServer srv(withScenario("login_endless"));
  ASSERT_FALSE(srv.start());
  ui::App& app = freshApp();
  fill(app, serverText(srv), "demo", "demo123");
  app.onLogin();
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "错误"; }, std::chrono::seconds(30)))
      << app.statusLabel.text;
  EXPECT_EQ(app.infoLabel.text, "登录请求失败: 服务器的回答超过 64 KiB, 已中止");
  EXPECT_EQ(buttonsOf(app), kIdle);
}

TEST_F(AppTest, LoginThatCannotStartReturnsToIdle) {
  testsupport::PortalServer srv(withScenario("slow_challenge"));
  ASSERT_FALSE(srv.start());
  ui::App& app = freshApp();
  const std::string server = serverText(srv);
  fill(app, server, "demo", "demo123");
  // A login already runs in the module, started behind the window's back.
  auth::Settings s;
  s.ServerIP = srv.addr();
  s.ServerPort = srv.portalPort();
  app.authModule->Configure(s);
  ASSERT_FALSE(app.authModule->Login("demo", "demo123"));

  app.onLogin();

  EXPECT_EQ(buttonsOf(app), kIdle);
  EXPECT_EQ(app.statusLabel.text, "登录失败");
  EXPECT_EQ(app.statusColor, ui::kFailureRed);
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs[0].kind, ui::Dialog::Kind::Error);
  EXPECT_EQ(app.dialogs[0].title, "Error");
  EXPECT_FALSE(app.dialogs[0].message.empty());
  EXPECT_EQ(app.dialogs[0].confirmText, "OK");
}

// Linux only: under Wine the login task would drive the Windows dial-up and
// wired-LAN tools of the test machine.
#ifndef _WIN32
TEST_F(AppTest, PPPoEAndDot1XSettingsReachTheModule) {
  struct Case {
    std::string choice;
    int64_t authMode, clientType, savedMode;
    bool pppoe, dot1x;
  } cases[] = {{"PPPoE", 10, 7, 1, true, false}, {"802.1X", 4, 2, 4, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    ui::App& app = freshApp();
    app.protocolRadio.SetSelected(c.choice);
    fill(app, "", "demo", "pw");
    // Whatever the link tool does on this machine, the settings are written
    // before Login runs.
    app.onLogin();
    Module m = moduleOf(app);
    EXPECT_EQ(m.AuthMode, c.authMode);
    EXPECT_EQ(m.ClientType, c.clientType);
    EXPECT_EQ(m.PasswordMode, 9002);
    EXPECT_EQ(m.UsePPPoE, c.pppoe);
    EXPECT_EQ(m.Use8021x, c.dot1x);
    EXPECT_EQ(m.ServerIP, "");  // the server may be empty for the link methods
    EXPECT_EQ(m.ServerPort, 80);
    const config::Config saved = savedRecord(app);
    EXPECT_EQ(saved.AuthMode, c.savedMode);
    EXPECT_EQ(saved.ServerIPAddress, "");
    ui::waitUntil([&] { return !app.isLoggingIn.load(); }, std::chrono::seconds(30));
  }
}
#endif

TEST_F(AppTest, SavedPortalACIDGoesToTheModule) {
  config::Config saved = config::DefaultConfig();
  saved.PortalACID = "17";
  saveSettings(saved);
  ui::App& app = freshApp();
  fill(app, "127.0.0.1:9", "demo", "pw");
  app.onLogin();
  EXPECT_EQ(moduleOf(app).PortalACID, "17");
  ui::waitUntil([&] { return app.statusLabel.text == "错误"; }, std::chrono::seconds(30));
}

TEST_F(AppTest, SaveFailureShowsErrorAndLoginGoesOn) {
  // The settings directory would have to be made inside a regular file.
  const std::string blocker = platform::JoinPath({root_, "blocker"});
  ASSERT_FALSE(platform::WriteFile(blocker, "x", 0644));
  setEnv("LOCALAPPDATA", platform::JoinPath({blocker, "sub"}));
  ui::App& app = freshApp();
  fill(app, "127.0.0.1:9", "demo", "pw");

  app.onLogin();
  // The login goes on at once; the write fails in the background and says so.
  EXPECT_EQ(app.statusLabel.text, "正在登录...");
  EXPECT_EQ(buttonsOf(app), kLoggingIn);
  ASSERT_TRUE(ui::waitUntil([&] { return !app.dialogs.empty(); }, std::chrono::seconds(30)));
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs[0].kind, ui::Dialog::Kind::Error);
  EXPECT_EQ(app.dialogs[0].title, "Error");
  EXPECT_EQ(app.dialogs[0].message.rfind("保存配置失败: ", 0), 0u) << app.dialogs[0].message;
  EXPECT_GT(app.dialogs[0].message.size(), std::string("保存配置失败: ").size());
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "错误"; }, std::chrono::seconds(30)));
}

TEST_F(AppTest, ClearSettingsWhileOnline) {
  testsupport::PortalServer srv;
  ASSERT_FALSE(srv.start());
  ui::App& app = freshApp();
  fill(app, serverText(srv), "demo", "demo123");
  app.savePwdCheck.SetChecked(true);
  app.onLogin();
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已连接"; }, std::chrono::seconds(30)));
  savedRecord(app);

  // "No" changes nothing.
  app.onClearConfig();
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs[0].kind, ui::Dialog::Kind::Confirm);
  EXPECT_EQ(app.dialogs[0].title, "清除配置");
  EXPECT_EQ(app.dialogs[0].message, "确定要清除所有已保存的配置信息吗？");
  EXPECT_EQ(app.dialogs[0].confirmText, "Yes");
  EXPECT_EQ(app.dialogs[0].dismissText, "No");
  app.answerDialog(false);
  EXPECT_TRUE(fileExists(app));
  EXPECT_EQ(app.accountEntry.text, "demo");

  app.onClearConfig();
  app.answerDialog(true);
  EXPECT_TRUE(ui::waitUntil([&] { return !fileExists(app); }, std::chrono::seconds(30)));
  EXPECT_EQ(app.serverEntry.text, "");
  EXPECT_EQ(app.accountEntry.text, "");
  EXPECT_EQ(app.passwordEntry.text, "");
  EXPECT_FALSE(app.savePwdCheck.checked);
  EXPECT_FALSE(app.autoLoginCheck.checked);
  EXPECT_EQ(app.infoLabel.text, "配置已清除");
  // The login, the status and the buttons stay.
  EXPECT_EQ(app.statusLabel.text, "已连接");
  EXPECT_EQ(buttonsOf(app), kOnline);
  EXPECT_EQ(app.protocolRadio.selected, "Portal");
  EXPECT_EQ(moduleOf(app).AuthStatus, auth::kOnline);
  // Unticking "记住密码" wrote into the fresh record.
  config::Config expected = config::DefaultConfig();
  expected.SavePwd = 0;
  EXPECT_EQ(cfgOf(app), expected);

  // The session keeps its server: 注销 still ends it there.
  app.onLogout();
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text != "正在注销..."; }, std::chrono::seconds(30)));
  EXPECT_EQ(app.statusLabel.text, "已断开") << app.infoLabel.text;
  EXPECT_TRUE(srv.state().at("online").empty()) << srv.state().dump();
  // Nothing left running: a second clear empties the auth module's server too.
  app.onClearConfig();
  app.answerDialog(true);
  Module m = moduleOf(app);
  EXPECT_EQ(m.ServerIP, "");
  EXPECT_EQ(m.CustomServerPort, 0);
  EXPECT_EQ(m.PortalACID, "1");
}

TEST_F(AppTest, ClearSettingsKeepsSavePwdWhenItWasUnticked) {
  ui::App& app = freshApp();
  app.onClearConfig();
  app.answerDialog(true);
  EXPECT_EQ(cfgOf(app), config::DefaultConfig());  // SavePwd stays 1
}

TEST_F(AppTest, ReportsSetButtonsAndStatusFromAnyThread) {
  struct Case {
    std::function<void(ui::App&)> report;
    int64_t moduleState;  // what the auth module holds when the report comes
    Buttons buttons;
    std::string status;
    ui::Color colour;
    std::string info;
  } cases[] = {
      // 注销 stays usable after an error only while a session is left to end.
      {[](ui::App& a) { a.OnError(1, "账号或密码错误"); }, auth::kIdle, kIdle, "错误", ui::kFailureRed,
       "账号或密码错误"},
      {[](ui::App& a) { a.OnError(0, "注销失败: x"); }, auth::kLoggingOut, kIdle, "错误", ui::kFailureRed,
       "注销失败: x"},
      {[](ui::App& a) { a.OnError(0, "x"); }, auth::kOnline, (Buttons{true, true, false}), "错误", ui::kFailureRed,
       "x"},
      {[](ui::App& a) { a.OnLoginSuccess(0, "ignored"); }, auth::kOnline, kOnline, "已连接", ui::kOnlineGreen,
       "登录成功!"},
      {[](ui::App& a) { a.OnLogoutSuccess(0, "ignored"); }, auth::kIdle, kIdle, "已断开", ui::kIdleGrey, "已注销"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    ui::App& app = freshApp();
    auth::AuthModuleTestPeer::SetStatus(*app.authModule, c.moduleState);
    // As after "登录": logging in.
    app.isLoggingIn = true;
    app.loginBtn.Disable();
    app.logoutBtn.Enable();
    app.onlineTimeLabel.Show();
    std::thread([&] { c.report(app); }).join();
    // Reports from a background task reach the window only on its thread.
    EXPECT_EQ(app.statusLabel.text, "未连接");
    ui::runPending();
    EXPECT_EQ(buttonsOf(app), c.buttons);
    EXPECT_EQ(app.statusLabel.text, c.status);
    EXPECT_EQ(app.statusColor, c.colour);
    EXPECT_EQ(app.infoLabel.text, c.info);
    // The online time is shown while a session is online, and only then.
    EXPECT_EQ(app.onlineTimeLabel.visible, c.moduleState == auth::kOnline);
  }
}

TEST(OnlineTime, ReadsHoursMinutesAndSeconds) {
  const struct {
    std::chrono::seconds online;
    const char* text;
  } cases[] = {
      {std::chrono::seconds(0), "在线时长: 00:00:00"},     {std::chrono::seconds(59), "在线时长: 00:00:59"},
      {std::chrono::seconds(61), "在线时长: 00:01:01"},    {std::chrono::seconds(3600), "在线时长: 01:00:00"},
      {std::chrono::seconds(86399), "在线时长: 23:59:59"}, {std::chrono::seconds(360000), "在线时长: 100:00:00"},
      {std::chrono::seconds(-5), "在线时长: 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::OnlineTimeText(c.online), c.text) << c.online.count();
}

TEST_F(AppTest, TheOnlineTimeCountsFromTheLoginAndAsksForAWakeOnlyWhileOnline) {
  using namespace std::chrono_literals;
  ui::App& app = freshApp();
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(app.untilOnlineTimeTick(now)) << "offline, nothing to wake for";
  auth::AuthModuleTestPeer::SetStatus(*app.authModule, auth::kOnline);
  app.OnLoginSuccess(0, "");
  ui::runPending();
  ASSERT_TRUE(app.onlineTimeLabel.visible);
  EXPECT_EQ(app.onlineTimeLabel.text, "在线时长: 00:00:00");
  // The next wake is when the shown second changes, never later than a
  // second from now.
  const auto tick = app.untilOnlineTimeTick(std::chrono::steady_clock::now());
  ASSERT_TRUE(tick);
  EXPECT_GT(*tick, 0s);
  EXPECT_LE(*tick, 1s);
  app.refreshOnlineTime(std::chrono::steady_clock::now() + 3725s);
  EXPECT_EQ(app.onlineTimeLabel.text, "在线时长: 01:02:05");
  auth::AuthModuleTestPeer::SetStatus(*app.authModule, auth::kIdle);
  app.OnLogoutSuccess(0, "");
  ui::runPending();
  EXPECT_FALSE(app.onlineTimeLabel.visible);
  EXPECT_FALSE(app.untilOnlineTimeTick(std::chrono::steady_clock::now()));
}

TEST_F(AppTest, StatusReportsKeepTheirOrderAndMayBeEmpty) {
  ui::App& app = freshApp();
  app.infoLabel.SetText("something");
  std::thread([&] {
    app.OnStatus("正在获取认证挑战...");
    app.OnStatus("正在发送登录请求...");
    app.OnStatus("");
  }).join();
  ui::runPending();
  EXPECT_EQ(app.infoLabel.text, "");
  EXPECT_EQ(app.statusLabel.text, "未连接");  // the status line is not touched

  std::thread([&] { app.OnStatus("正在获取认证挑战..."); }).join();
  ui::runPending();
  EXPECT_EQ(app.infoLabel.text, "正在获取认证挑战...");
}

TEST_F(AppTest, SettersRunHandlersOnlyOnChange) {
  ui::App& app = freshApp();
  int radioCalls = 0;
  std::vector<std::string> choices;
  auto handler = app.protocolRadio.onChanged;
  app.protocolRadio.onChanged = [&](const std::string& v) {
    ++radioCalls;
    choices.push_back(v);
    handler(v);
  };
  app.protocolRadio.SetSelected("Portal");  // already selected
  EXPECT_EQ(radioCalls, 0);
  app.protocolRadio.SetSelected("PPPoE");
  EXPECT_EQ(radioCalls, 1);
  EXPECT_FALSE(app.serverEntry.enabled);
  app.protocolRadio.SetSelected("PPPoE");
  EXPECT_EQ(radioCalls, 1);
  app.protocolRadio.SetSelected("802.1X");
  app.protocolRadio.SetSelected("Portal");
  EXPECT_EQ(choices, (std::vector<std::string>{"PPPoE", "802.1X", "Portal"}));
  EXPECT_TRUE(app.serverEntry.enabled);
  // New options leave the selection alone and run nothing.
  app.protocolRadio.SetOptions({"PPPoE"});
  EXPECT_EQ(radioCalls, 3);
  EXPECT_EQ(app.protocolRadio.selected, "Portal");

  int checkCalls = 0;
  auto checkHandler = app.savePwdCheck.onChanged;
  app.savePwdCheck.onChanged = [&](bool v) {
    ++checkCalls;
    checkHandler(v);
  };
  app.savePwdCheck.SetChecked(false);
  EXPECT_EQ(checkCalls, 0);
  app.savePwdCheck.SetChecked(true);
  app.savePwdCheck.SetChecked(true);
  EXPECT_EQ(checkCalls, 1);
  EXPECT_EQ(cfgOf(app)->SavePwd, 1);
  app.savePwdCheck.SetChecked(false);
  EXPECT_EQ(cfgOf(app)->SavePwd, 0);
  app.autoLoginCheck.SetChecked(true);
  EXPECT_EQ(cfgOf(app)->AutoLogin, 1);
}

TEST_F(AppTest, BackToPortalShowsTheSavedPortalServer) {
  config::Config saved = config::DefaultConfig();
  saved.AuthMode = 1;
  saved.ServerIPAddress = "typed";
  saved.PortalServerIP = "127.0.0.1";
  saved.PortalServerPort = 8080;
  saved.PortalACID = "5";
  saveSettings(saved);
  ui::App& app = freshApp();
  ASSERT_EQ(app.protocolRadio.selected, "PPPoE");
  EXPECT_EQ(app.serverEntry.text, "typed");
  const std::string before = fileBytes(app);
  app.protocolRadio.SetSelected("Portal");
  EXPECT_TRUE(app.serverEntry.enabled);
  EXPECT_EQ(app.serverEntry.text, "127.0.0.1:8080");
  waitForSave(app, before, "5");
}

TEST_F(AppTest, BackToPortalWithoutSavedServerKeepsTheText) {
  config::Config saved = config::DefaultConfig();
  saved.AuthMode = 4;
  saved.ServerIPAddress = "typed";
  saveSettings(saved);
  ui::App& app = freshApp();
  app.protocolRadio.SetSelected("Portal");
  EXPECT_TRUE(app.serverEntry.enabled);
  EXPECT_EQ(app.serverEntry.text, "typed");
}

TEST_F(AppTest, DialogsStackAndAnswerTopFirst) {
  ui::App& app = freshApp();
  std::vector<std::string> answers;
  app.showConfirm("A", "first", [&](bool yes) { answers.push_back(std::string("A:") + (yes ? "yes" : "no")); });
  std::vector<ui::FormRow> rows(2);
  rows[0].label = "服务器";
  rows[1].label = "端口 ";
  rows[1].entry.text = "80";
  app.showForm("手动填写认证服务器", "确定", "取消", rows, [&](bool ok, const std::vector<ui::FormRow>& r) {
    answers.push_back(std::string("B:") + (ok ? "ok" : "cancel") + ":" + r[0].entry.text + ":" + r[1].entry.text);
  });
  ASSERT_EQ(app.dialogs.size(), 2u);
  EXPECT_EQ(app.dialogs.back().kind, ui::Dialog::Kind::Form);
  EXPECT_EQ(app.dialogs.back().confirmText, "确定");
  EXPECT_EQ(app.dialogs.back().dismissText, "取消");
  app.dialogs.back().rows[0].entry.text = "10.0.0.1";
  app.answerDialog(true);
  app.answerDialog(false);
  EXPECT_EQ(answers, (std::vector<std::string>{"B:ok:10.0.0.1:80", "A:no"}));
  // Shown from a background task: queued for the window's thread.
  std::thread([&] { app.showError("boom"); }).join();
  EXPECT_TRUE(app.dialogs.empty());
  ui::runPending();
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs[0].title, "Error");
}

TEST_F(AppTest, OnUiRunsAtOnceOnTheUiThreadAndQueuesElsewhere) {
  freshApp();
  int ran = 0;
  ui::App::onUi([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  std::thread([&] { ui::App::onUi([&] { ++ran; }); }).join();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(ui::runPending(), 1u);
  EXPECT_EQ(ran, 2);
}

}  // namespace
