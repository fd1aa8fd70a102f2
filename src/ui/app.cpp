// The window's state and the user's actions: building the rows, loading and
// saving the settings, the three buttons, the status line and the reports of
// the authentication module.
#include "ui/app.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "build_config.h"
#include "common/strings.h"
#include "platform/tray.h"
#include "session/access_method.h"
#include "session/refusal.h"
#include "session/status_texts.h"
#include "ui/icon.h"

namespace ui {

App::App(std::string v, std::string p, const AppOptions& opts)
    : version(std::move(v)),
      platformType(std::move(p)),
      configMgr(config::NewConfigManager(opts.configKey.empty() ? std::string(build::kConfigKey) : opts.configKey)),
      reloginDurations_(opts.relogin),
      discoveryRetry_(opts.discoveryRetry),
      discoveryPause_(opts.discoveryRetry.firstPause) {
  authModule = std::make_unique<auth::AuthModule>(opts.timings);
  authModule->SetCallback(this);
  appIcon = Resource{"icon.png", std::string(BuiltinIconPNG())};
}

// The App owns its background tasks and joins them here, before any member
// they use goes; tests that drop one make sure no task of their own (one
// they started beside the App's) is still running.
App::~App() {
  // No report reaches the window from here on, and no task of its own runs
  // on; what they queued for the UI thread runs while the window is whole.
  authModule->SetCallback(nullptr);
  {
    // A re-login timer waiting for its pause ends now.
    std::lock_guard<std::mutex> lock(reloginTimer_->mu);
    reloginTimer_->ending = true;
  }
  reloginTimer_->cv.notify_all();
  tasks_.JoinAll();
  if (onUiThread()) runPending();
}

void App::onUi(std::function<void()> fn) {
  if (onUiThread()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

std::unique_ptr<App> NewApp(const std::string& version, const std::string& platformType, const AppOptions& opts) {
  setUiThread();
  auto app = std::make_unique<App>(version, platformType, opts);
  app->buildUI();
  app->loadConfig();
  return app;
}

void App::buildUI() {
  titleBar = TitleBar{};

  serverEntry.placeholder = "认证服务器IP地址";
  // Created disabled; selecting "Portal" below enables it again through the
  // change handler, as a user's choice would.
  serverEntry.Disable();

  accountEntry.placeholder = "用户名";
  passwordEntry.placeholder = "密码";
  passwordEntry.password = true;

  buildChecks();

  protocolRadio.options.clear();
  for (const session::AccessMethod& m : session::kAccessMethods) protocolRadio.options.emplace_back(m.choice);
  protocolRadio.onChanged = [this](const std::string& choice) {
    if (!session::AccessMethodFor(choice).needsServer) {
      serverEntry.Disable();
      return;
    }
    serverEntry.Enable();
    std::optional<discovery::PortalDiscoveryInfo> info;
    {
      std::lock_guard<std::mutex> lock(cfgMu);
      if (!cfg || cfg->PortalServerIP.empty()) return;
      info = discovery::PortalDiscoveryInfo{cfg->PortalServerIP, cfg->PortalServerPort, cfg->PortalACID,
                                            cfg->PortalUseHTTPS != 0};
    }
    applyPortalInfo(info);
  };
  protocolRadio.SetSelected(std::string(session::kPortalMethod.choice));

  loginBtn = Button{"登录", true, Importance::High, ButtonIcon::Confirm, [this] { onLogin(); }};
  logoutBtn = Button{"注销", false, Importance::Danger, ButtonIcon::Cancel, [this] { onLogout(); }};
  clearBtn = Button{"清除配置", true, Importance::Warning, ButtonIcon::None, [this] { onClearConfig(); }};

  statusLabel.text = session::kTextIdle;
  statusColor = kIdleGrey;
  infoLabel.text = "";
  trafficLabel = Label{"流量: -- / --", false};
  onlineTimeLabel = Label{"在线时长: --", false};
  footerLabel.text = "V" + version;
}

// ---- settings ----

void App::loadConfig() {
  auto loaded = configMgr.Load();
  if (!loaded.ok()) {
    if (loaded.error() == config::ErrConfigNotFound) {
      std::lock_guard<std::mutex> lock(cfgMu);
      cfg = config::DefaultConfig();
    }
    // Any other failure (unreadable, undecryptable, unparsable) is ignored:
    // the window starts as built, without settings.
    return;
  }
  const config::Config c = loaded.value();
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    cfg = c;
  }
  serverEntry.SetText(c.ServerIPAddress);
  accountEntry.SetText(c.Account);
  protocolRadio.SetSelected(std::string(session::AccessMethodForSavedMode(c.AuthMode).choice));
  if (c.SavePwd != 0) passwordEntry.SetText(c.Password);
  settingBoxes_ = true;
  savePwdCheck.SetChecked(c.SavePwd != 0);
  autoLoginCheck.SetChecked(c.AutoLogin != 0);
  startWithSystemCheck.SetChecked(c.StartWithSystem != 0);
  settingBoxes_ = false;
}

void App::saveConfig() {
  const session::AccessMethod& method = session::AccessMethodFor(protocolRadio.selected);
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    if (!cfg) cfg = config::DefaultConfig();
    // While the field shows the start-up search, the saved server stays.
    if (const std::string server = common::TrimSpace(serverEntry.text); !session::IsProgressText(server)) {
      cfg->ServerIPAddress = server;
    }
    cfg->Account = common::TrimSpace(accountEntry.text);
    cfg->AuthServerPort = 80;
    cfg->AuthMode = method.savedMode;
    cfg->Password = savePwdCheck.checked ? passwordEntry.text : std::string();
    cfg->SavePwd = savePwdCheck.checked ? 1 : 0;
    cfg->AutoLogin = autoLoginCheck.checked ? 1 : 0;
    cfg->StartWithSystem = startWithSystemCheck.checked ? 1 : 0;
  }
  updateTray();  // what the tray's 登录 would use may have changed
  storeSettings(StoreAction::Save,
                [this](const std::string& err) { showError(common::Sprintf("保存配置失败: %s", err.c_str())); });
}

void App::storeSettings(StoreAction action, std::function<void(const std::string&)> onError) {
  const uint64_t ticket = ++storeTicket_;
  tasks_.Spawn([this, ticket, action, onError = std::move(onError)] {
    // One write at a time. The file is synced to disk, which can take long;
    // the record is copied out, so cfgMu is never held across the write.
    std::lock_guard<std::mutex> order(storeMu_);
    // Each request stands for the whole record as it is then: when a newer
    // one is queued, it carries this one's changes too.
    if (ticket != storeTicket_.load()) return;
    common::MaybeError err;
    if (action == StoreAction::Remove) {
      err = configMgr.Delete();
      return;  // a file that was never there is as good as removed
    }
    std::optional<config::Config> record;
    {
      std::lock_guard<std::mutex> lock(cfgMu);
      record = cfg;
    }
    if (record) err = configMgr.Save(*record);
    if (err && onError) onError(*err);
  });
}

// ---- the three buttons ----

void App::onLogin() {
  if (isLoggingIn.load()) return;
  if (beginLogin()) startPolicy();
}

bool App::beginLogin() {
  const std::string server = common::TrimSpace(serverEntry.text);
  const std::string account = common::TrimSpace(accountEntry.text);
  const std::string password = passwordEntry.text;
  const session::AccessMethod& method = session::AccessMethodFor(protocolRadio.selected);

  if (method.needsServer && session::IsProgressText(server)) {
    showInformation("提示", session::kTextWaitForSearch);
    return false;
  }
  if (method.needsServer && server.empty()) {
    showInformation("提示", "请输入服务器地址");
    return false;
  }
  if (account.empty()) {
    showInformation("提示", "请输入用户名");
    return false;
  }
  if (password.empty()) {
    showInformation("提示", "请输入密码");
    return false;
  }

  saveConfig();
  authModule->Configure(loginSettings());

  isLoggingIn = true;
  loginBtn.Disable();
  logoutBtn.Enable();
  setStatus(session::kTextLoggingIn, kBusyAmber);

  if (auto err = authModule->Login(account, password)) {
    isLoggingIn = false;
    loginBtn.Enable();
    logoutBtn.Disable();
    setStatus(session::kTextLoginFailed, kFailureRed);
    showError(*err == auth::kErrLogoutInProgress ? std::string(session::kTextLogoutInProgress) : *err);
    return false;
  }
  return true;
}

auth::Settings App::loginSettings() {
  const std::string server = common::TrimSpace(serverEntry.text);
  const session::AccessMethod& method = session::AccessMethodFor(protocolRadio.selected);
  auth::Settings s;
  // A server text that carries its own port ("10.0.0.1:8080", as the portal
  // settings show a non-standard port) goes to the module as host and port:
  // handed over whole, the module would append its port a second time.
  // The port and the scheme follow the text the user sees: those of the
  // applied portal setting only while the field still shows that setting.
  const bool showsApplied = appliedPortal && server == ServerFieldText(*appliedPortal);
  s.ServerPort = 80;
  if (showsApplied) {
    s.ServerIP = appliedPortal->ServerIP;
    s.CustomServerPort = appliedPortal->ServerPort;
    s.UseHTTPS = appliedPortal->UseHTTPS;
    s.PinnedKey = pinnedKeyFor(*appliedPortal);
  } else if (auto hostPort = common::SplitHostPort(server)) {
    s.ServerIP = hostPort->first;
    s.CustomServerPort = hostPort->second;
  } else {
    s.ServerIP = server;
  }
  std::string portalACID;
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    if (cfg) portalACID = cfg->PortalACID;
  }
  if (portalACID.empty() && showsApplied) portalACID = appliedPortal->ACID;
  s.PortalACID = "1";
  session::ApplyAccessMethod(s, method, portalACID);
  return s;
}

void App::onLogout(std::function<void(const common::MaybeError&)> done) {
  // 注销 ends the session for good: nothing logs in again.
  stopPolicy();
  if (auto err = authModule->Logout()) {
    if (*err != auth::kErrNotOnline) {
      const std::string text = *err == auth::kErrLogoutInProgress ? std::string(session::kTextLogoutInProgress) : *err;
      showError(text);
      if (done) done(text);
    } else {
      if (!isLoggingIn.load()) showInformation("提示", "当前未登录");
      // No session to end; a login under way has been told to stop.
      if (done) done(std::nullopt);
    }
    // During a login the module has told it to stop; the login's own report
    // ("登录已取消") brings the window back.
    return;
  }
  logoffDone_ = std::move(done);
  // The outcome arrives as a report. Until then neither button acts: a
  // login now would meet the logout's late answer.
  isLoggingIn = false;
  logoutAsked_ = true;
  loginBtn.Disable();
  logoutBtn.Disable();
  setStatus(session::kTextLoggingOut, kBusyAmber);
}

void App::onClearConfig() {
  showConfirm("清除配置", "确定要清除所有已保存的配置信息吗？", [this](bool yes) {
    if (!yes) return;
    {
      std::lock_guard<std::mutex> lock(cfgMu);
      cfg = config::DefaultConfig();
    }
    storeSettings(StoreAction::Remove, nullptr);
    serverEntry.SetText("");
    accountEntry.SetText("");
    passwordEntry.SetText("");
    // The boxes follow the fresh record; nothing is saved from them, but
    // an autostart entry goes with the setting that made it.
    const bool startedWithSystem = startWithSystemCheck.checked;
    settingBoxes_ = true;
    savePwdCheck.SetChecked(false);
    autoLoginCheck.SetChecked(false);
    startWithSystemCheck.SetChecked(false);
    settingBoxes_ = false;
    if (startedWithSystem) applyStartWithSystem(false);
    // A session still running keeps the server it was opened with (its 注销
    // and heartbeat reach that server); the next login starts from nothing.
    appliedPortal.reset();
    authModule->Configure(loginSettings());
    infoLabel.SetText("配置已清除");
    updateTray();  // nothing saved for the tray's 登录 any more
  });
}

void App::setStatus(const std::string& text, Color colour) {
  onUi([this, text, colour] {
    statusLabel.SetText(text);
    statusColor = colour;
    updateTray();
  });
}

// ---- reports; they arrive on the module's tasks ----

void App::OnStatus(const std::string& message) {
  onUi([this, message] { infoLabel.SetText(message); });
}

void App::OnError(int code, const std::string& message) {
  onUi([this, code, message] {
    isLoggingIn = false;
    loginBtn.Enable();
    // 注销 stays only where there is a session left to end.
    const bool online = moduleStatus() == auth::kOnline;
    if (online) {
      logoutBtn.Enable();
    } else {
      logoutBtn.Disable();
    }
    setOnline(online);
    setStatus(session::kTextError, kFailureRed);
    infoLabel.SetText(message);
    if (logoutAsked_) {
      stopPolicy();
    } else {
      policyEvent({.kind = session::Event::Kind::Failed, .finalRefusal = session::IsCredentialRefusal(code, message)});
    }
    reported(true, message);
    if (code == auth::kCodeKeyChanged) offerNewServerKey();
  });
}

int64_t App::moduleStatus() const { return authModule->Status(); }

void App::OnLoginSuccess(int, const std::string&) {
  onUi([this] {
    isLoggingIn = false;
    loginBtn.Disable();
    logoutBtn.Enable();
    setOnline(true);
    setStatus(session::kTextOnline, kOnlineGreen);
    infoLabel.SetText(session::kTextLoginOk);
    rememberTrustedPortal();
    policyEvent({.kind = session::Event::Kind::LoginOk});
  });
}

void App::OnLogoutSuccess(int, const std::string& message) {
  onUi([this, message] {
    isLoggingIn = false;
    loginBtn.Enable();
    logoutBtn.Disable();
    setOnline(false);
    setStatus(session::kTextDisconnected, kIdleGrey);
    infoLabel.SetText(session::kTextLoggedOut);
    // Not asked for: the link went down, and the policy may log in again.
    if (logoutAsked_) {
      stopPolicy();
    } else {
      policyEvent({.kind = session::Event::Kind::LoggedOff});
    }
    reported(false, message);
  });
}

// ---- the online time ----

std::string OnlineTimeText(std::chrono::seconds online) {
  const long long s = std::max<long long>(0, online.count());
  return common::Sprintf("在线时长: %02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
}

void App::setOnline(bool online) {
  if (!online) {
    onlineSince_.reset();
    onlineTimeLabel.Hide();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!onlineSince_) onlineSince_ = now;
  onlineTimeLabel.Show();
  refreshOnlineTime(now);
}

void App::refreshOnlineTime(std::chrono::steady_clock::time_point now) {
  if (!onlineSince_) return;
  onlineTimeLabel.SetText(OnlineTimeText(std::chrono::duration_cast<std::chrono::seconds>(now - *onlineSince_)));
}

std::optional<std::chrono::steady_clock::duration> App::untilOnlineTimeTick(
    std::chrono::steady_clock::time_point now) const {
  if (!onlineSince_) return std::nullopt;
  const auto online = now - *onlineSince_;
  return std::chrono::floor<std::chrono::seconds>(online) + std::chrono::seconds(1) - online;
}

// ---- dialogs ----

void App::pushDialog(Dialog d) {
  onUi([this, d = std::move(d)]() mutable {
    d.id = nextDialogId_++;
    dialogs.push_back(std::move(d));
  });
}

void App::showInformation(const std::string& title, const std::string& message) {
  Dialog d;
  d.kind = Dialog::Kind::Information;
  d.title = title;
  d.message = message;
  d.confirmText = "OK";
  pushDialog(std::move(d));
}

void App::showError(const std::string& message) {
  Dialog d;
  d.kind = Dialog::Kind::Error;
  d.title = "Error";
  d.message = message;
  d.confirmText = "OK";
  pushDialog(std::move(d));
}

void App::showConfirm(const std::string& title, const std::string& message, std::function<void(bool)> onAnswer) {
  showConfirm(title, message, "Yes", "No", std::move(onAnswer));
}

void App::showConfirm(const std::string& title, const std::string& message, const std::string& confirmText,
                      const std::string& dismissText, std::function<void(bool)> onAnswer) {
  Dialog d;
  d.kind = Dialog::Kind::Confirm;
  d.title = title;
  d.message = message;
  d.confirmText = confirmText;
  d.dismissText = dismissText;
  if (onAnswer) {
    d.onClose = [onAnswer = std::move(onAnswer)](bool yes, const std::vector<FormRow>&) { onAnswer(yes); };
  }
  pushDialog(std::move(d));
}

void App::showForm(const std::string& title, const std::string& confirmText, const std::string& dismissText,
                   std::vector<FormRow> rows, std::function<void(bool, const std::vector<FormRow>&)> onClose) {
  Dialog d;
  d.kind = Dialog::Kind::Form;
  d.title = title;
  d.confirmText = confirmText;
  d.dismissText = dismissText;
  d.rows = std::move(rows);
  d.onClose = std::move(onClose);
  pushDialog(std::move(d));
}

void App::answerDialog(bool confirmed) {
  if (dialogs.empty()) return;
  // Taken off the stack before its callback runs: the callback may open the
  // next dialog.
  Dialog d = std::move(dialogs.back());
  dialogs.pop_back();
  if (d.onClose) d.onClose(confirmed, d.rows);
}

// ---- title bar, icons, window ----

void App::setTitleBar(TitleBar tb) {
  onUi([this, tb = std::move(tb)]() mutable {
    titleBar = std::move(tb);
    ++titleBarRevision;
  });
}

void App::setAppIcon(Resource icon) {
  onUi([this, icon = std::move(icon)]() mutable {
    appIcon = std::move(icon);
    ++iconRevision;
  });
}

void App::setWindowIcon(Resource icon) {
  onUi([this, icon = std::move(icon)]() mutable {
    windowIcon = std::move(icon);
    ++iconRevision;
  });
}

void App::showWindow() {
  onUi([this] {
    windowShown = true;
    ++windowFocusRequests;
  });
}

void App::hideWindow() {
  onUi([this] { windowShown = false; });
}

void App::onStart() {
  startDiscoveryIfPortal();
  loginAtStart();
  keepStartEntryCurrent();
}

bool App::startDiscoveryIfPortal() {
  if (protocolRadio.selected != session::kPortalMethod.choice) return false;
  tasks_.Spawn([this] { discoverPortalServer(); });
  return true;
}

}  // namespace ui
