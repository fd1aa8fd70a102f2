// Portal settings in the window, without a window: applying a setting to the
// server field, the module and the settings file; the manual dialog; the
// start-up path when nothing can be reached.
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "portal_app_fixture.h"
#include "support/portal_server.h"

namespace {

using discovery::PortalDiscoveryInfo;
using portaltest::PortalAppTest;
using portaltest::StdoutTap;

struct ModuleView {
  std::string ServerIP;
  int64_t ServerPort = 0;
  int64_t CustomServerPort = 0;
  std::string PortalACID;
  int64_t AuthMode = 0;
  bool UseHTTPS = false;
};
// What the auth module's next login will use.
ModuleView moduleOf(ui::App& app) {
  const auth::Settings m = app.authModule->Configured();
  return {m.ServerIP, m.ServerPort, m.CustomServerPort, m.PortalACID, m.AuthMode, m.UseHTTPS};
}

std::optional<config::Config> cfgOf(ui::App& app) {
  std::lock_guard<std::mutex> lock(app.cfgMu);
  return app.cfg;
}

TEST_F(PortalAppTest, ApplyingASettingReachesFieldStatusModuleAndFile) {
  struct Case {
    PortalDiscoveryInfo info;
    std::string field;
  } cases[] = {
      {{"127.0.0.1", 0, "3", false}, "127.0.0.1"},        {{"127.0.0.1", 80, "4", false}, "127.0.0.1"},
      {{"127.0.0.1", 443, "5", true}, "127.0.0.1"},       {{"127.0.0.1", 8080, "6", false}, "127.0.0.1:8080"},
      {{"127.0.0.1", 8443, "7", true}, "127.0.0.1:8443"}, {{"127.0.0.1", -5, "8", false}, "127.0.0.1:-5"},
  };
  ui::App& app = makeApp();
  app.assetsDownloaded = true;  // server assets are another test's business
  const int64_t moduleServerPort = moduleOf(app).ServerPort;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " ACID " + c.info.ACID);
    app.serverEntry.SetText("正在查找认证服务器...");
    app.setStatus("正在查找认证服务器...", ui::kBusyAmber);
    StdoutTap tap;
    const std::string before = fileBytes(app);

    app.applyPortalInfo(c.info);

    EXPECT_EQ(app.serverEntry.text, c.field);
    EXPECT_EQ(app.statusLabel.text, "未连接");
    EXPECT_EQ(app.statusColor, ui::kIdleGrey);
    ModuleView m = moduleOf(app);
    EXPECT_EQ(m.ServerIP, c.info.ServerIP);
    EXPECT_EQ(m.CustomServerPort, c.info.ServerPort);
    EXPECT_EQ(m.PortalACID, c.info.ACID);
    EXPECT_EQ(m.AuthMode, 2);
    EXPECT_EQ(m.UseHTTPS, c.info.UseHTTPS);
    EXPECT_EQ(m.ServerPort, moduleServerPort);  // only the custom port is set
    auto cfg = cfgOf(app);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->PortalServerIP, c.info.ServerIP);
    EXPECT_EQ(cfg->PortalServerPort, c.info.ServerPort);
    EXPECT_EQ(cfg->PortalACID, c.info.ACID);
    EXPECT_EQ(tap.text(), "[Portal] 配置: 127.0.0.1:" + std::to_string(c.info.ServerPort) + " ACID=" + c.info.ACID +
                              " HTTPS=" + (c.info.UseHTTPS ? "true" : "false") + "\n");

    config::Config saved = waitForSave(app, before, c.info.ACID);
    EXPECT_EQ(saved.PortalServerIP, c.info.ServerIP);
    EXPECT_EQ(saved.PortalServerPort, c.info.ServerPort);
    EXPECT_EQ(saved.PortalUseHTTPS, c.info.UseHTTPS ? 1 : 0);
  }
}

TEST_F(PortalAppTest, ASettingWithoutServerChangesNothing) {
  ui::App& app = makeApp();
  app.serverEntry.SetText("正在查找认证服务器...");
  app.setStatus("正在查找认证服务器...", ui::kBusyAmber);
  const auto cfgBefore = cfgOf(app);
  StdoutTap tap;

  app.applyPortalInfo(PortalDiscoveryInfo{"", 8080, "3", true});
  app.applyPortalInfo(std::nullopt);

  EXPECT_EQ(app.serverEntry.text, "正在查找认证服务器...");
  EXPECT_EQ(app.statusLabel.text, "正在查找认证服务器...");
  EXPECT_EQ(app.statusColor, ui::kBusyAmber);
  ModuleView m = moduleOf(app);
  EXPECT_EQ(m.ServerIP, "");
  EXPECT_EQ(m.CustomServerPort, 0);
  EXPECT_FALSE(m.UseHTTPS);
  EXPECT_EQ(cfgOf(app), cfgBefore);
  EXPECT_FALSE(app.assetsDownloaded.load());
  EXPECT_EQ(tap.text(), "");
  EXPECT_FALSE(platform::PathExists(app.configMgr.configFile()));
}

TEST_F(PortalAppTest, UnreadableFileGivesAFreshRecordWithTheAppliedSetting) {
  const std::string file = config::NewConfigManager(build::kConfigKey).configFile();
  ASSERT_FALSE(platform::MakeDirs(config::NewConfigManager(build::kConfigKey).configDir(), 0755));
  ASSERT_FALSE(platform::WriteFile(file, "not a settings file", 0600));
  ui::App& app = makeApp();
  ASSERT_FALSE(cfgOf(app)) << "an unreadable file leaves no record at start";
  app.assetsDownloaded = true;
  const std::string before = fileBytes(app);

  app.applyPortalInfo(PortalDiscoveryInfo{"127.0.0.1", 8081, "9", false});

  config::Config want = config::DefaultConfig();
  want.PortalServerIP = "127.0.0.1";
  want.PortalServerPort = 8081;
  want.PortalACID = "9";
  EXPECT_EQ(cfgOf(app), want);
  config::Config saved = waitForSave(app, before, "9");
  EXPECT_EQ(saved, want);
  EXPECT_EQ(saved.AuthServerPort, 80);
  EXPECT_EQ(saved.SavePwd, 1);
}

TEST_F(PortalAppTest, RecordAbsentAtFirstApplyIsLoadedFromTheFile) {
  // Unreadable at start, then replaced by a good file before the first
  // setting arrives: that file's other values are kept.
  config::ConfigManager mgr = config::NewConfigManager(build::kConfigKey);
  ASSERT_FALSE(platform::MakeDirs(mgr.configDir(), 0755));
  ASSERT_FALSE(platform::WriteFile(mgr.configFile(), "garbage", 0600));
  ui::App& app = makeApp();
  ASSERT_FALSE(cfgOf(app));
  config::Config earlier = config::DefaultConfig();
  earlier.Account = "alice";
  earlier.SavePwd = 0;
  earlier.AuthMode = 0;
  earlier.CustomField1 = "kept";
  saveSettings(earlier);
  app.assetsDownloaded = true;
  const std::string before = fileBytes(app);

  app.applyPortalInfo(PortalDiscoveryInfo{"127.0.0.1", 0, "11", false});

  config::Config want = earlier;
  want.PortalServerIP = "127.0.0.1";
  want.PortalServerPort = 0;
  want.PortalACID = "11";
  EXPECT_EQ(waitForSave(app, before, "11"), want);
}

TEST_F(PortalAppTest, SaveFailureIsAConsoleLineAndTheRecordKeepsTheSetting) {
  // The settings directory's place is taken by a file: nothing can be saved.
  config::ConfigManager mgr = config::NewConfigManager(build::kConfigKey);
  ASSERT_FALSE(platform::MakeDirs(platform::JoinPath({root_, "local"}), 0755));
  ASSERT_FALSE(platform::WriteFile(mgr.configDir(), "in the way", 0600));
  ui::App& app = makeApp();
  app.assetsDownloaded = true;
  StdoutTap tap;

  app.applyPortalInfo(PortalDiscoveryInfo{"127.0.0.1", 8080, "2", false});

  EXPECT_TRUE(ui::waitUntil([&] { return tap.has("[Portal] 保存配置失败: "); })) << tap.text();
  const std::string out = tap.text();
  const size_t at = out.find("[Portal] 保存配置失败: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(out.find('\n', at), std::string::npos);
  EXPECT_GT(out.find('\n', at), at + std::string("[Portal] 保存配置失败: ").size()) << "the cause is named";
  auto cfg = cfgOf(app);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->PortalServerIP, "127.0.0.1");
  EXPECT_EQ(cfg->PortalServerPort, 8080);
  EXPECT_EQ(cfg->PortalACID, "2");
  EXPECT_EQ(app.serverEntry.text, "127.0.0.1:8080");
}

// ---- the manual dialog ----

const ui::Dialog& onlyDialog(ui::App& app) {
  EXPECT_EQ(app.dialogs.size(), 1u);
  return app.dialogs.back();
}

TEST_F(PortalAppTest, ManualDialogWithoutSavedServer) {
  ui::App& app = makeApp();
  app.showPortalManualDialog();
  ASSERT_EQ(app.dialogs.size(), 1u);
  const ui::Dialog& d = app.dialogs.back();
  EXPECT_EQ(d.kind, ui::Dialog::Kind::Form);
  EXPECT_EQ(d.title, "手动填写认证服务器");
  EXPECT_EQ(d.confirmText, "确定");
  EXPECT_EQ(d.dismissText, "取消");
  ASSERT_EQ(d.rows.size(), 3u);
  EXPECT_EQ(d.rows[0].label, "服务器");
  EXPECT_EQ(d.rows[1].label, "端口 ");
  EXPECT_EQ(d.rows[2].label, "AC ID");
  EXPECT_EQ(d.rows[0].entry.text, "");
  EXPECT_EQ(d.rows[0].entry.placeholder, "认证服务器地址 (如 172.16.1.1:1700)");
  EXPECT_EQ(d.rows[1].entry.text, "80");
  EXPECT_EQ(d.rows[1].entry.placeholder, "端口");
  EXPECT_EQ(d.rows[2].entry.text, "1");
  EXPECT_EQ(d.rows[2].entry.placeholder, "AC ID");
  EXPECT_FALSE(d.rows[0].entry.password);
}

TEST_F(PortalAppTest, ManualDialogIsFilledFromTheFileAsItIsNow) {
  struct Case {
    std::string ip;
    int64_t port;
    std::string acid;
    std::string wantServer, wantPort, wantACID;
  } cases[] = {
      {"127.0.0.7", 8081, "5", "127.0.0.7", "8081", "5"},
      {"127.0.0.7", 0, "", "127.0.0.7", "80", ""},  // an empty saved AC ID is shown empty
      {"", 8081, "5", "", "80", "1"},               // no saved server: the defaults
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + ":" + std::to_string(c.port));
    ui::App& app = makeApp();
    // Written after start: the dialog reads the file, not the record in memory.
    config::Config saved = config::DefaultConfig();
    saved.PortalServerIP = c.ip;
    saved.PortalServerPort = c.port;
    saved.PortalACID = c.acid;
    saveSettings(saved);

    app.showPortalManualDialog();
    const ui::Dialog& d = onlyDialog(app);
    ASSERT_EQ(d.rows.size(), 3u);
    EXPECT_EQ(d.rows[0].entry.text, c.wantServer);
    EXPECT_EQ(d.rows[1].entry.text, c.wantPort);
    EXPECT_EQ(d.rows[2].entry.text, c.wantACID);
  }
}

TEST_F(PortalAppTest, ManualDialogConfirmRules) {
  struct Case {
    std::string server, port, acid;
    bool applied;
    std::string field, moduleIP, moduleACID;
    int64_t modulePort;
    bool portRefused = false;
  } cases[] = {
      {"127.0.0.1", "", "", true, "127.0.0.1", "127.0.0.1", "1", 80},
      // No server has such a port: refused with a clear text, nothing
      // applied or saved, the form back with what was typed.
      {"127.0.0.1", "-5", "2", false, "", "", "", 0, true},
      {"127.0.0.1", "880800", "2", false, "", "", "", 0, true},
      {"127.0.0.1", "99999999999999999999", "2", false, "", "", "", 0, true},
      {" 127.0.0.1 ", "8080x", " 5 ", true, "127.0.0.1:8080", "127.0.0.1", "5", 8080},
      {"127.0.0.1", "abc", "2", true, "127.0.0.1", "127.0.0.1", "2", 80},

      {"127.0.0.1", "+81", "2", true, "127.0.0.1:81", "127.0.0.1", "2", 81},
      {"127.0.0.1", " 0 ", "2", true, "127.0.0.1", "127.0.0.1", "2", 80},
      {"127.0.0.1", "443", "2", true, "127.0.0.1", "127.0.0.1", "2", 443},
      {"127.0.0.1", "65535", "2", true, "127.0.0.1:65535", "127.0.0.1", "2", 65535},
      // the server text is used whole; the port comes from its own field
      {"127.0.0.1:9000", "81", "2", true, "127.0.0.1:9000:81", "127.0.0.1:9000", "2", 81},
      {"   ", "81", "2", false, "", "", "", 0},
      {"", "", "", false, "", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("server '" + c.server + "' port '" + c.port + "' acid '" + c.acid + "'");
    ui::App& app = makeApp();
    app.assetsDownloaded = true;
    const std::string fieldBefore = app.serverEntry.text;
    const std::string acidBefore = moduleOf(app).PortalACID;
    app.showPortalManualDialog();
    ASSERT_EQ(app.dialogs.size(), 1u);
    app.dialogs.back().rows[0].entry.text = c.server;
    app.dialogs.back().rows[1].entry.text = c.port;
    app.dialogs.back().rows[2].entry.text = c.acid;
    const std::string before = fileBytes(app);

    app.answerDialog(true);

    if (c.portRefused) {
      ASSERT_EQ(app.dialogs.size(), 2u);
      EXPECT_EQ(app.dialogs.back().message, "端口无效: 请填写 1 到 65535 之间的数字");
      EXPECT_EQ(app.dialogs.front().title, "手动填写认证服务器");
      EXPECT_EQ(app.dialogs.front().rows[1].entry.text, c.port);
      EXPECT_EQ(fileBytes(app), before);
      app.answerDialog(true);
      app.answerDialog(false);
    }
    EXPECT_TRUE(app.dialogs.empty());
    ModuleView m = moduleOf(app);
    if (c.applied) {
      EXPECT_EQ(app.serverEntry.text, c.field);
      EXPECT_EQ(m.ServerIP, c.moduleIP);
      EXPECT_EQ(m.CustomServerPort, c.modulePort);
      EXPECT_EQ(m.PortalACID, c.moduleACID);
      EXPECT_FALSE(m.UseHTTPS);
      EXPECT_EQ(waitForSave(app, before, c.moduleACID).PortalServerIP, c.moduleIP);
    } else {
      EXPECT_EQ(app.serverEntry.text, fieldBefore);
      EXPECT_EQ(m.ServerIP, "");
      EXPECT_EQ(m.PortalACID, acidBefore);
    }
  }
}

TEST_F(PortalAppTest, ManualDialogDismissedAppliesNothing) {
  ui::App& app = makeApp();
  app.showPortalManualDialog();
  ASSERT_EQ(app.dialogs.size(), 1u);
  app.dialogs.back().rows[0].entry.text = "127.0.0.1";
  app.answerDialog(false);
  EXPECT_TRUE(app.dialogs.empty());
  EXPECT_EQ(moduleOf(app).ServerIP, "");
  EXPECT_EQ(app.serverEntry.text, "");
  EXPECT_FALSE(platform::PathExists(app.configMgr.configFile()));
}

// ---- start-up when nothing answers the probes ----

TEST_F(PortalAppTest, StartUpWithNothingReachableAndNothingSavedAsksTheUser) {
  StdoutTap tap;
  ui::App& app = makeApp();
  ASSERT_TRUE(app.startDiscoveryIfPortal());

  ASSERT_TRUE(ui::waitUntil([&] { return !app.dialogs.empty(); }, std::chrono::seconds(60)))
      << "discovery must end within its time-outs";

  EXPECT_EQ(app.dialogs.back().title, "手动填写认证服务器");
  EXPECT_EQ(app.serverEntry.text, "");
  EXPECT_EQ(app.statusLabel.text, "未连接");
  EXPECT_EQ(app.statusColor, ui::kIdleGrey);
  EXPECT_EQ(moduleOf(app).ServerIP, "");
  const std::string out = tap.text();
  EXPECT_EQ(out.find("[Portal] 网络已连接"), std::string::npos) << out;
  const size_t failed = out.find("[Portal] 发现失败: 无法发现认证服务器: ");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_NE(out.find(", 尝试已保存配置\n", failed), std::string::npos) << out;
}

TEST_F(PortalAppTest, StartUpWithNothingReachableUsesTheSavedServer) {
  config::Config saved = config::DefaultConfig();
  saved.PortalServerIP = "127.0.0.1";
  saved.PortalServerPort = 0;
  saved.PortalACID = "4";
  saveSettings(saved);
  StdoutTap tap;
  ui::App& app = makeApp();
  app.assetsDownloaded = true;
  const std::string before = fileBytes(app);
  ASSERT_TRUE(app.startDiscoveryIfPortal());

  ASSERT_TRUE(ui::waitUntil([&] { return moduleOf(app).ServerIP == "127.0.0.1" && tap.has("[Portal] 配置: "); },
                            std::chrono::seconds(60)));
  ui::runPending();

  EXPECT_EQ(app.serverEntry.text, "127.0.0.1");
  EXPECT_EQ(app.statusLabel.text, "未连接");
  EXPECT_TRUE(app.dialogs.empty());
  ModuleView m = moduleOf(app);
  EXPECT_EQ(m.CustomServerPort, 0);
  EXPECT_EQ(m.PortalACID, "4");
  EXPECT_FALSE(m.UseHTTPS);
  EXPECT_TRUE(tap.has("[Portal] 使用已保存配置: 127.0.0.1:0 ACID=4\n")) << tap.text();
  EXPECT_TRUE(tap.has("[Portal] 配置: 127.0.0.1:0 ACID=4 HTTPS=false\n")) << tap.text();
  waitForSave(app, before, "4");
}

// ---- start-up against the bundled gateway ----

namespace gateway {

using nlohmann::json;

class StartUpTest : public PortalAppTest {
 protected:
  void SetUp() override {
    PortalAppTest::SetUp();
    testsupport::PortalServerOptions o;
    o.gateway = true;
    srv_ = std::make_unique<testsupport::PortalServer>(o);
    auto err = srv_->start();
    ASSERT_FALSE(err) << *err;
    // The connectivity test, the web site and the fixed address all reach
    // the gateway, as on a campus network before logging on.
    setProbes(srv_->gatewayURL("/connecttest.txt"), srv_->gatewayURL("/"), srv_->gatewayURL(""));
  }
  void TearDown() override {
    srv_.reset();
    PortalAppTest::TearDown();
  }
  void scenario(const json& doc) {
    auto err = srv_->setScenario(doc);
    ASSERT_FALSE(err) << *err;
  }
  std::vector<std::string> probePaths() {
    std::vector<std::string> out;
    for (const auto& e : srv_->requestsTo("probe")) out.push_back(e.value("path", ""));
    return out;
  }
  // Runs the window's queue until done() holds, noting each state of server
  // field and status line the window showed, in order.
  bool runUi(ui::App& app, const std::function<bool()>& done, std::vector<std::string>& shown,
             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return ui::waitUntil(
        [&] {
          const std::string now = stateOf(app);
          if (shown.empty() || shown.back() != now) shown.push_back(now);
          return done();
        },
        limit);
  }
  static std::string stateOf(ui::App& app) { return app.serverEntry.text + " | " + app.statusLabel.text; }
  // A window whose start-up discovery runs against the gateway answering as
  // doc says; its server files are left out (another test's business).
  // fileBefore, when given, gets the settings file as it was before.
  ui::App& startDiscovery(const json& doc, std::string* fileBefore = nullptr) {
    scenario(doc);
    ui::App& app = makeApp();
    app.assetsDownloaded = true;
    if (fileBefore) *fileBefore = fileBytes(app);
    EXPECT_TRUE(app.startDiscoveryIfPortal());
    return app;
  }
  // Waits until the window has applied a server of the gateway's, then runs
  // what it queued meanwhile.
  bool waitForGatewayServer(ui::App& app) {
    const bool ok =
        ui::waitUntil([&] { return moduleOf(app).ServerIP == srv_->addr() && app.statusLabel.text == "未连接"; },
                      std::chrono::seconds(60));
    ui::runPending();
    return ok;
  }
  // Waits until the window asks the user for the server.
  static bool waitForManualDialog(ui::App& app) {
    return ui::waitUntil([&] { return !app.dialogs.empty(); }, std::chrono::seconds(60));
  }
  std::unique_ptr<testsupport::PortalServer> srv_;
};

TEST_F(StartUpTest, PortalFoundThroughTheGatewayIsApplied) {
  // Each probe answers after a short pause, so every stage stays on screen
  // long enough to be seen.
  scenario({{"gateway", {{"page", "index_5.html"}}}, {"routes", {{"probe", {{"delay_ms", 300}}}}}});
  StdoutTap tap;
  ui::App& app = makeApp();
  const std::string before = fileBytes(app);
  std::vector<std::string> shown{stateOf(app)};
  ASSERT_TRUE(app.startDiscoveryIfPortal());

  ASSERT_TRUE(runUi(
      app, [&] { return moduleOf(app).ServerIP == srv_->addr() && app.statusLabel.text == "未连接"; }, shown));
  ui::runPending();

  const std::string port = std::to_string(srv_->portalPort());
  // Field and status change together: no state mixes two stages.
  EXPECT_EQ(shown, (std::vector<std::string>{" | 未连接", "正在检测网络状态... | 正在检测网络状态...",
                                             "正在查找认证服务器... | 正在查找认证服务器...",
                                             srv_->addr() + ":" + port + " | 未连接"}));
  EXPECT_EQ(app.statusColor, ui::kIdleGrey);
  EXPECT_EQ(app.serverEntry.text, srv_->addr() + ":" + port);
  EXPECT_TRUE(app.dialogs.empty());
  ModuleView m = moduleOf(app);
  EXPECT_EQ(m.CustomServerPort, srv_->portalPort());
  EXPECT_EQ(m.PortalACID, "5");
  EXPECT_EQ(m.AuthMode, 2);
  EXPECT_FALSE(m.UseHTTPS);
  // Both connectivity probes were redirected, then the discovery probe.
  EXPECT_EQ(probePaths(), (std::vector<std::string>{"/connecttest.txt", "/", "/connecttest.txt"}));
  EXPECT_TRUE(tap.has("[Portal] 发现认证服务器: " + srv_->addr() + ":" + port + " ACID=5 HTTPS=false\n"));
  EXPECT_TRUE(tap.has("[Portal] 配置: " + srv_->addr() + ":" + port + " ACID=5 HTTPS=false\n"));
  config::Config saved = waitForSave(app, before, "5");
  EXPECT_EQ(saved.PortalServerIP, srv_->addr());
  EXPECT_EQ(saved.PortalServerPort, srv_->portalPort());
  // The server's side files are asked for from the discovered server.
  EXPECT_TRUE(ui::waitUntil([&] { return tap.has("[Setting] auth_type="); })) << tap.text();
  EXPECT_TRUE(tap.has("[Setting] 获取认证类型配置: http://" + srv_->addr() + ":8090/setting.json\n")) << tap.text();
  EXPECT_TRUE(ui::waitUntil([&] { return tap.has("[Logo] 已下载") && tap.has("[Icon] 已更新"); })) << tap.text();
}

TEST_F(StartUpTest, AutoLoginLogsInOnceTheSearchHasFoundTheServer) {
  struct Case {
    const char* name;
    int64_t savePwd, autoLogin;
    bool untickBeforeFound;
    bool logsIn;
  } cases[] = {
      {"自动登录 with the saved password", 1, 1, false, true},
      {"自动登录 unticked while the search runs", 1, 1, true, false},
      {"自动登录 not ticked", 1, 0, false, false},
      {"no password saved", 0, 1, false, false},
  };
  scenario({{"gateway", {{"page", "index_4.html"}}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config saved = config::DefaultConfig();
    saved.Account = "demo";
    saved.Password = "demo123";
    saved.SavePwd = c.savePwd;
    saved.AutoLogin = c.autoLogin;
    saveSettings(saved);
    const size_t loginsBefore = srv_->requestsTo("login").size();
    ui::App& app = makeApp();
    app.assetsDownloaded = true;

    app.onStart();
    // Nothing to log in to before the search has found the server.
    EXPECT_FALSE(app.isLoggingIn.load());
    if (c.untickBeforeFound) app.autoLoginCheck.SetChecked(false);
    // The window takes the server and, in the same step, logs in or not.
    ASSERT_TRUE(ui::waitUntil([&] { return moduleOf(app).ServerIP == srv_->addr(); }, std::chrono::seconds(60)))
        << stateOf(app);
    ui::runPending();
    if (!c.logsIn) {
      EXPECT_FALSE(app.isLoggingIn.load());
      EXPECT_EQ(app.statusLabel.text, "未连接");
      EXPECT_EQ(srv_->requestsTo("login").size(), loginsBefore);
      continue;
    }
    ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已连接"; }, std::chrono::seconds(30)))
        << stateOf(app) << " / " << app.infoLabel.text;
    EXPECT_EQ(srv_->requestsTo("login").size(), loginsBefore + 1);
    EXPECT_EQ(app.authModule->Snapshot().session.PortalACID, "4");
    app.onLogout();
    ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "已断开"; }, std::chrono::seconds(30)));
  }
}

TEST_F(StartUpTest, PortalOnHttpsIsAppliedWithItsPortShownBare) {
  std::string before;
  ui::App& app = startDiscovery({{"gateway", {{"scheme", "https"}, {"port", 0}, {"page", "index_2.html"}}}}, &before);
  ASSERT_TRUE(waitForGatewayServer(app)) << stateOf(app);
  EXPECT_EQ(app.serverEntry.text, srv_->addr());
  ModuleView m = moduleOf(app);
  EXPECT_EQ(m.CustomServerPort, 443);
  EXPECT_TRUE(m.UseHTTPS);
  EXPECT_EQ(m.PortalACID, "2");
  // The scheme is kept with the server, for the next start.
  const config::Config saved = waitForSave(app, before, "2");
  EXPECT_EQ(saved.PortalServerPort, 443);
  EXPECT_EQ(saved.PortalUseHTTPS, 1);
}

TEST_F(StartUpTest, InternetReachableTakesTheSavedServerWithoutSearching) {
  scenario({{"gateway", {{"mode", "online"}}}});
  config::Config saved = config::DefaultConfig();
  saved.PortalServerIP = srv_->addr();
  saved.PortalServerPort = 8081;
  saved.PortalACID = "3";
  saveSettings(saved);
  StdoutTap tap;
  ui::App& app = makeApp();
  app.assetsDownloaded = true;
  const std::string before = fileBytes(app);
  ASSERT_TRUE(app.startDiscoveryIfPortal());

  ASSERT_TRUE(ui::waitUntil([&] { return moduleOf(app).ServerIP == srv_->addr(); }, std::chrono::seconds(60)));
  ui::runPending();
  EXPECT_EQ(app.serverEntry.text, srv_->addr() + ":8081");
  EXPECT_EQ(app.statusLabel.text, "未连接");
  EXPECT_EQ(moduleOf(app).CustomServerPort, 8081);
  EXPECT_EQ(probePaths(), std::vector<std::string>{"/connecttest.txt"}) << "no discovery once online";
  const std::string out = tap.text();
  EXPECT_NE(out.find("[Portal] 网络已连接，使用已保存配置\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[Portal] 使用已保存配置: " + srv_->addr() + ":8081 ACID=3\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("[Portal] 发现"), std::string::npos) << out;
  waitForSave(app, before, "3");
}

TEST_F(StartUpTest, InternetReachableWithNothingSavedAsksTheUser) {
  ui::App& app = startDiscovery({{"gateway", {{"mode", "online"}}}});
  ASSERT_TRUE(waitForManualDialog(app));
  EXPECT_EQ(app.dialogs.back().title, "手动填写认证服务器");
  EXPECT_EQ(app.serverEntry.text, "");
  EXPECT_EQ(app.statusLabel.text, "未连接");
  EXPECT_EQ(probePaths(), std::vector<std::string>{"/connecttest.txt"});
}

// Started before the network was up: the gateway lets everything through
// (nothing to find) and nothing is saved. The form is offered once, the
// search goes on behind it, and when the gateway starts redirecting the
// server is taken and the form goes away, without a hand.
TEST_F(StartUpTest, SearchesAgainUntilTheGatewayAppearsAndThenTakesItsServer) {
  scenario({{"gateway", {{"mode", "online"}}}});
  StdoutTap tap;
  ui::AppOptions opts;
  opts.discoveryRetry.firstPause = std::chrono::milliseconds(50);
  opts.discoveryRetry.maxPause = std::chrono::milliseconds(100);
  ui::App& app = makeApp(opts);
  app.assetsDownloaded = true;
  ASSERT_TRUE(app.startDiscoveryIfPortal());
  ASSERT_TRUE(waitForManualDialog(app)) << stateOf(app);
  // Searched again, the pause doubling up to its bound, the form not again.
  ASSERT_TRUE(ui::waitUntil([&] {
    return tap.has("[Portal] 100毫秒后重新查找认证服务器\n") && probePaths().size() >= 4;
  })) << tap.text();
  EXPECT_TRUE(tap.has("[Portal] 50毫秒后重新查找认证服务器\n")) << tap.text();
  ASSERT_EQ(app.dialogs.size(), 1u);
  EXPECT_EQ(app.dialogs.back().title, "手动填写认证服务器");

  scenario({{"gateway", {{"mode", "redirect"}, {"page", "index_3.html"}}}});
  ASSERT_TRUE(waitForGatewayServer(app)) << stateOf(app);
  EXPECT_EQ(app.serverEntry.text, srv_->addr() + ":" + std::to_string(srv_->portalPort()));
  EXPECT_EQ(moduleOf(app).PortalACID, "3");
  EXPECT_TRUE(app.dialogs.empty());
  // Found: no further search.
  const size_t probes = probePaths().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ui::runPending();
  EXPECT_EQ(probePaths().size(), probes);
}

// The user who answers the form ends the search behind it.
TEST_F(StartUpTest, AnsweringTheManualFormEndsTheSearch) {
  scenario({{"gateway", {{"mode", "online"}}}});
  ui::AppOptions opts;
  opts.discoveryRetry.firstPause = std::chrono::milliseconds(50);
  opts.discoveryRetry.maxPause = std::chrono::milliseconds(50);
  ui::App& app = makeApp(opts);
  app.assetsDownloaded = true;
  ASSERT_TRUE(app.startDiscoveryIfPortal());
  ASSERT_TRUE(waitForManualDialog(app)) << stateOf(app);
  app.dialogs.back().rows[0].entry.text = "10.0.0.1";
  app.answerDialog(true);
  ui::runPending();
  EXPECT_EQ(app.serverEntry.text, "10.0.0.1");
  // A search already under way may end; none starts after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ui::runPending();
  const size_t probes = probePaths().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ui::runPending();
  EXPECT_EQ(probePaths().size(), probes);
  EXPECT_EQ(app.serverEntry.text, "10.0.0.1");
}

// A portal logged in to before is not replaced by what a gateway names: the
// saved one stays in use and the user is asked, both addresses shown.
// Keeping it is the default; switching takes the new one, which starts
// without the old one's trust.
TEST_F(StartUpTest, AnotherServerThanTheOneLoggedInToIsOnlyTakenWhenTheUserSaysSo) {
  for (bool switchToFound : {false, true}) {
    SCOPED_TRACE(switchToFound ? "switch" : "keep");
    config::Config c = config::DefaultConfig();
    c.PortalServerIP = "10.9.9.9";
    c.PortalServerPort = 80;
    c.PortalACID = "7";
    c.PortalLoginOK = 1;
    saveSettings(c);
    StdoutTap tap;
    ui::App& app = startDiscovery({{"gateway", {{"page", "index_5.html"}}}});
    ASSERT_TRUE(ui::waitUntil([&] { return !app.dialogs.empty(); }, std::chrono::seconds(60))) << stateOf(app);
    ui::runPending();
    const std::string found = "http://" + srv_->addr() + ":" + std::to_string(srv_->portalPort());
    ASSERT_EQ(app.dialogs.back().title, "认证服务器已变化");
    EXPECT_NE(app.dialogs.back().message.find("上次登录: http://10.9.9.9"), std::string::npos)
        << app.dialogs.back().message;
    EXPECT_NE(app.dialogs.back().message.find("本次发现: " + found), std::string::npos) << app.dialogs.back().message;
    // Meanwhile the saved server is the one in use.
    EXPECT_EQ(app.serverEntry.text, "10.9.9.9");
    EXPECT_EQ(moduleOf(app).ServerIP, "10.9.9.9");
    EXPECT_TRUE(tap.has("先使用原服务器")) << tap.text();

    const std::string before = fileBytes(app);
    app.answerDialog(switchToFound);
    ui::runPending();
    if (!switchToFound) {
      EXPECT_EQ(app.serverEntry.text, "10.9.9.9");
      EXPECT_EQ(moduleOf(app).ServerIP, "10.9.9.9");
      auto saved = app.configMgr.Load();
      ASSERT_TRUE(saved.ok());
      EXPECT_EQ(saved->PortalServerIP, "10.9.9.9");
      EXPECT_EQ(saved->PortalLoginOK, 1);
    } else {
      EXPECT_EQ(moduleOf(app).ServerIP, srv_->addr());
      config::Config saved = waitForSave(app, before, "5");
      EXPECT_EQ(saved.PortalServerIP, srv_->addr());
      EXPECT_EQ(saved.PortalLoginOK, 0) << "no login has succeeded at the new server yet";
    }
  }
}

TEST_F(StartUpTest, ARelativeRedirectIsResolvedAgainstTheProbe) {
  // The gateway names its page without scheme and host: the portal is where
  // the probe went.
  ui::App& app = startDiscovery({{"gateway", {{"location", "/index_7.html"}}}});
  ASSERT_TRUE(waitForGatewayServer(app)) << stateOf(app);
  // The field shows the port only where a URL would not imply it.
  const int port = srv_->gatewayPort();
  EXPECT_EQ(app.serverEntry.text, port == 80 ? srv_->addr() : srv_->addr() + ":" + std::to_string(port));
  ModuleView m = moduleOf(app);
  EXPECT_EQ(m.ServerIP, srv_->addr());
  EXPECT_EQ(m.CustomServerPort, srv_->gatewayPort());
  EXPECT_EQ(m.PortalACID, "7");
}

TEST_F(StartUpTest, ARedirectNamingNoServerEndsTheWaitWithTheUsersChoice) {
  // A page name but no host at all: nothing can be applied, so the window
  // falls back to the saved setting or, with none, asks the user; it never
  // stays on the searching stage.
  ui::App& app = startDiscovery({{"gateway", {{"location", "http:///index_3.html"}}}});
  ASSERT_TRUE(waitForManualDialog(app)) << stateOf(app);
  EXPECT_EQ(app.dialogs.back().title, "手动填写认证服务器");
  EXPECT_EQ(app.statusLabel.text, "未连接");
  EXPECT_EQ(app.serverEntry.text, "");
}

TEST_F(StartUpTest, AGatewaysOwnPageIsNotTheInternetAndItsURLIsThePortal) {
  // The gateway answers every request 200 with a page whose script sends
  // the browser on: not connected, and the portal is read from the page.
  StdoutTap tap;
  ui::App& app = startDiscovery(
      {{"gateway",
        {{"mode", "page"}, {"page_form", "location_replace"}, {"escape", "decimal"}, {"page", "index_6.html"}}}});
  ASSERT_TRUE(waitForGatewayServer(app)) << stateOf(app);
  ModuleView m = moduleOf(app);
  EXPECT_EQ(m.CustomServerPort, srv_->portalPort());
  EXPECT_EQ(m.PortalACID, "6");
  EXPECT_FALSE(m.UseHTTPS);
  // The connectivity test's answer was enough to tell; then one discovery
  // probe.
  EXPECT_EQ(probePaths(), (std::vector<std::string>{"/connecttest.txt", "/connecttest.txt"}));
  EXPECT_FALSE(tap.has("[Portal] 网络已连接")) << tap.text();
  EXPECT_TRUE(tap.has("[Portal] 发现认证服务器: " + srv_->addr() + ":" + std::to_string(srv_->portalPort()) +
                      " ACID=6 HTTPS=false\n"))
      << tap.text();
}

TEST_F(StartUpTest, AGatewayPageWithoutAURLEndsWithTheUsersChoice) {
  StdoutTap tap;
  ui::App& app = startDiscovery({{"gateway", {{"mode", "page"}, {"page_form", "none"}}}});
  ASSERT_TRUE(waitForManualDialog(app)) << stateOf(app);
  EXPECT_EQ(app.dialogs.back().title, "手动填写认证服务器");
  EXPECT_EQ(app.statusLabel.text, "未连接");
  EXPECT_EQ(app.serverEntry.text, "");
  EXPECT_EQ(probePaths(), (std::vector<std::string>{"/connecttest.txt", "/connecttest.txt", "/"}));
  EXPECT_TRUE(tap.has("[Portal] 发现失败: 无法发现认证服务器: not redirected: 200, 尝试已保存配置\n")) << tap.text();
}

TEST_F(StartUpTest, AnHttpsPortalOnAnIpv6AddressGetsItsFilesFromTheBracketedAddress) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine the tests share one server started beside them, which has no ::1 listener";
#endif
  // A server of its own that also answers on ::1, TLS on the portal and
  // side ports; the gateway's page sends the browser to https://[::1]:port.
  testsupport::PortalServerOptions o;
  o.gateway = true;
  o.dual = true;
  o.ipv6Loopback = true;
  srv_ = std::make_unique<testsupport::PortalServer>(o);
  ASSERT_FALSE(srv_->start());
  setProbes(srv_->gatewayURL("/connecttest.txt"), srv_->gatewayURL("/"), srv_->gatewayURL(""));
  scenario({{"gateway",
             {{"mode", "page"},
              {"page_form", "top_location"},
              {"scheme", "https"},
              {"host", "::1"},
              {"page", "index_2.html"}}}});
  StdoutTap tap;
  ui::App& app = makeApp();
  ASSERT_TRUE(app.startDiscoveryIfPortal());
  ASSERT_TRUE(ui::waitUntil([&] { return moduleOf(app).ServerIP == "::1"; }, std::chrono::seconds(60))) << stateOf(app);
  ui::runPending();
  const std::string port = std::to_string(srv_->portalPort());
  EXPECT_EQ(app.serverEntry.text, "[::1]:" + port);
  ModuleView m = moduleOf(app);
  EXPECT_EQ(m.CustomServerPort, srv_->portalPort());
  EXPECT_TRUE(m.UseHTTPS);
  EXPECT_EQ(m.PortalACID, "2");

  // Every side-port file is asked for from the bracketed address and
  // reaches the server there.
  ASSERT_TRUE(ui::waitUntil([&] {
    return tap.has("[Logo] 已下载") && tap.has("[Icon] 已更新") && tap.has("[Setting] auth_type=") &&
           tap.has("[ErrorMsg] 已加载") && tap.has("[Update] 服务器未提供更新服务");
  })) << tap.text();
  for (const char* line :
       {"[Logo] 尝试下载: https://[::1]:8090/logo.png\n", "[Icon] 尝试下载: https://[::1]:8090/icon.png\n",
        "[Setting] 获取认证类型配置: https://[::1]:8090/setting.json\n",
        "[Update] 检查: http://[::1]:8090/update.json\n"}) {
    EXPECT_TRUE(tap.has(line)) << line << tap.text();
  }
  std::vector<std::string> sideFiles;
  for (const auto& e : srv_->requestsTo("side")) {
    EXPECT_EQ(e.value("peer_addr", ""), "::1") << e.dump();
    sideFiles.push_back(e.value("path", ""));
  }
  std::sort(sideFiles.begin(), sideFiles.end());
  EXPECT_EQ(sideFiles,
            (std::vector<std::string>{"/error_msg.json", "/icon.png", "/logo.png", "/setting.json", "/update.json"}));
}

TEST_F(StartUpTest, AGatewayThatNeverAnswersLeavesTheWindowResponsive) {
  // Every probe is held longer than its time-out: the whole start-up waits
  // out all four time-outs. Meanwhile another task keeps posting to the
  // window; the window must keep running those closures.
  scenario({{"routes", {{"probe", {{"delay_ms", 6000}}}}}});
  ui::App& app = makeApp();
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  int ran = 0;
  std::thread ticker([&] {
    while (!stop) {
      ui::post([&ran] { ++ran; });
      ++posted;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ASSERT_TRUE(app.startDiscoveryIfPortal());

  // While the first probe waits, the window already shows the checking
  // stage and runs what is posted to it.
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "正在检测网络状态..."; }));
  const int ranAtCheck = ran;
  ASSERT_TRUE(ui::waitUntil([&] { return ran >= ranAtCheck + 20; }, std::chrono::seconds(5)))
      << "the window's queue stalled during the connectivity probes";
  ASSERT_TRUE(ui::waitUntil([&] { return app.statusLabel.text == "正在查找认证服务器..."; }, std::chrono::seconds(30)));
  const int ranAtSearch = ran;
  ASSERT_TRUE(ui::waitUntil([&] { return ran >= ranAtSearch + 20; }, std::chrono::seconds(5)))
      << "the window's queue stalled during discovery";
  EXPECT_TRUE(app.dialogs.empty());

  // The time-outs bound the whole wait; then the user is asked.
  EXPECT_TRUE(ui::waitUntil([&] { return !app.dialogs.empty(); }, std::chrono::seconds(60)));
  stop = true;
  ticker.join();
  ui::runPending();
  EXPECT_EQ(ran, posted.load());
  EXPECT_EQ(app.statusLabel.text, "未连接");
  EXPECT_EQ(probePaths().size(), 4u);
}

}  // namespace gateway

}  // namespace
