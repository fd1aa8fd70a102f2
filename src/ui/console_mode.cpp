// The console mode: the engine driven from a terminal. One thread (the one
// that calls Run) decides everything; the engine's reports and the stop
// requests only queue events for it and wake it.
#include "ui/console_mode.h"

#include <ctime>
#include <thread>
#include <shared_mutex>

#include "common/console.h"
#include "common/strings.h"
#include "discovery/probes.h"
#include "platform/platform.h"
#include "ui/access_method.h"
#include "ui/status_texts.h"

namespace ui {

namespace {

using Clock = std::chrono::steady_clock;

// One line on standard error: the local time, the status line and, when
// there is one, the message line.
void say(const std::string& status, const std::string& message = "") {
  const std::tm tm = platform::LocalTime(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  common::Err(std::string(stamp) + " " + status + (message.empty() ? "" : ": " + message) + "\n");
}

// The option names of the methods, in the order of kAccessMethods.
constexpr const char* kMethodNames[] = {"portal", "pppoe", "8021x"};

const AccessMethod* methodNamed(const std::string& name) {
  for (size_t i = 0; i < std::size(kMethodNames); ++i) {
    if (name == kMethodNames[i]) return &kAccessMethods[i];
  }
  return nullptr;
}

// Whether an error report means the server refused the account or the
// password: the portal's refusals carry their codes (answers.h), the link
// methods' tools say it in words. Trying again would only lock the account.
bool refusedLogin(int code, const std::string& message) {
  if (code == 1 || code == 2 || code == 3 || code == 99) return common::HasPrefix(message, "登录失败: ");
  return common::Contains(message, "用户名或密码错误");
}

std::string seconds(std::chrono::milliseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s >= 1 ? std::to_string(s) + "秒" : std::to_string(d.count()) + "毫秒";
}

}  // namespace

common::Result<ConsoleOptions> ParseConsoleOptions(const std::vector<std::string>& args) {
  using R = common::Result<ConsoleOptions>;
  ConsoleOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::optional<std::string>& out) -> common::Error {
      if (i + 1 >= args.size() || args[i + 1].empty()) return "选项 " + a + " 缺少参数";
      out = args[++i];
      return std::nullopt;
    };
    common::Error err;
    if (a == "--method") {
      err = value(o.method);
      if (!err && !methodNamed(*o.method)) err = "未知的认证方式: " + *o.method + " (可选 portal, pppoe, 8021x)";
    } else if (a == "--server") {
      err = value(o.server);
    } else if (a == "--account") {
      err = value(o.account);
    } else if (a == "--password-stdin") {
      o.passwordStdin = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--password" || common::HasPrefix(a, "--password=")) {
      // Never from the command line: every user of the machine can read it.
      err = std::string("密码不能写在命令行上, 请使用 --password-stdin");
    } else {
      err = "未知选项: " + a;
    }
    if (err) return R::Err(*err);
  }
  return R::Ok(std::move(o));
}

ConsoleMode::ConsoleMode(ConsoleOptions opts, ConsoleTimings timings, std::string configKey)
    : opts_(std::move(opts)),
      timings_(timings),
      configMgr_(config::NewConfigManager(configKey)),
      module_(std::make_unique<auth::AuthModule>(timings.engine)) {
  module_->SetCallback(this);
}

ConsoleMode::~ConsoleMode() {
  {
    std::lock_guard lk(probe_->mu);
    probe_->ending = true;
  }
  probe_->cv.notify_all();
  module_->SetCallback(nullptr);
  module_.reset();
}

void ConsoleMode::probeLoop(std::shared_ptr<ProbeState> st, ConsoleMode* mode, std::chrono::milliseconds period) {
  std::unique_lock lk(st->mu);
  for (;;) {
    // A whole period after each look, and while no session is online.
    st->cv.wait_for(lk, period, [&] { return st->ending; });
    if (st->ending) return;
    if (!st->probing) continue;
    lk.unlock();
    auto found = discovery::DiscoverPortalServer();
    lk.lock();
    if (st->ending) return;
    // A redirect to a portal page: the gateway no longer lets this machine
    // through.
    if (found && !found->ServerIP.empty() && st->probing) {
      st->probing = false;
      mode->push({Event::PortalShown, 0, {}});
    }
  }
}

void ConsoleMode::setProbing(bool on) {
  std::lock_guard lk(probe_->mu);
  probe_->probing = on;
}

void ConsoleMode::push(Event e) {
  {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

void ConsoleMode::OnError(int code, const std::string& message) { push({Event::Error, code, message}); }
void ConsoleMode::OnLoginSuccess(int code, const std::string& message) { push({Event::LoginOk, code, message}); }
void ConsoleMode::OnLogoutSuccess(int code, const std::string& message) { push({Event::LogoutOk, code, message}); }
void ConsoleMode::OnStatus(const std::string& message) { push({Event::Progress, 0, message}); }

void ConsoleMode::RequestStop() {
  {
    std::lock_guard lk(mu_);
    stopAsked_ = true;
  }
  cv_.notify_all();
}

std::string ConsoleMode::StatusAnswer() const {
  std::shared_lock lk(module_->mu);
  return ui::StatusAnswer(module_->AuthStatus);
}

std::optional<int> ConsoleMode::prepare() {
  auto loaded = configMgr_.Load();
  if (!loaded && loaded.error() != config::ErrConfigNotFound) {
    say(kTextError, "读取配置失败: " + loaded.error());
    return 2;
  }
  const config::Config cfg = loaded ? loaded.value() : config::DefaultConfig();

  const AccessMethod& method = opts_.method ? *methodNamed(*opts_.method) : AccessMethodForSavedMode(cfg.AuthMode);
  account_ = common::TrimSpace(opts_.account ? *opts_.account : cfg.Account);
  if (account_.empty()) {
    say(kTextError, "请输入用户名 (在窗口中保存, 或使用 --account)");
    return 2;
  }
  if (opts_.passwordStdin) {
    password_ = platform::ReadSecretLine("密码: ");
  } else if (cfg.SavePwd != 0) {
    password_ = cfg.Password;
  }
  if (password_.empty()) {
    say(kTextError, "请输入密码 (在窗口中勾选记住密码, 或使用 --password-stdin)");
    return 2;
  }

  // The server: the option, else the saved field, else the server the
  // portal settings hold, else discovery, as the window finds it.
  std::string host;
  int64_t port = 0;
  std::string acid = cfg.PortalACID;
  bool https = false;
  if (method.needsServer) {
    std::string text = common::TrimSpace(opts_.server ? *opts_.server : cfg.ServerIPAddress);
    if (text.empty() && !cfg.PortalServerIP.empty()) {
      text = cfg.PortalServerIP;
      port = cfg.PortalServerPort;
    }
    if (text.empty()) {
      say(kTextSearchingServer);
      auto found = discovery::DiscoverPortalServer();
      if (!found || found->ServerIP.empty()) {
        say(kTextError, "未找到认证服务器: " + (found ? std::string("重定向未指明服务器") : found.error()) +
                            " (请使用 --server 指定)");
        return 1;
      }
      host = found->ServerIP;
      port = found->ServerPort;
      acid = found->ACID;
      https = found->UseHTTPS;
      // Kept as the window keeps what it found, so the next start needs no
      // search.
      config::Config saved = cfg;
      saved.PortalServerIP = host;
      saved.PortalServerPort = port;
      saved.PortalACID = acid;
      if (auto err = configMgr_.Save(saved)) common::Out("[Portal] 保存配置失败: " + *err + "\n");
    } else if (auto hp = common::SplitHostPort(text)) {
      host = hp->first;
      port = hp->second;
    } else {
      host = text;
      // The portal settings' port belongs to their server only.
      if (port == 0 && host == cfg.PortalServerIP) port = cfg.PortalServerPort;
    }
  }

  {
    std::unique_lock lk(module_->mu);
    if (method.needsServer) {
      module_->ServerIP = host;
      module_->CustomServerPort = port == 80 ? 0 : port;
      module_->UseHTTPS = https;
    }
    ApplyAccessMethod(*module_, method, acid);
  }
  module_->SetCredentials(account_, password_);
  return std::nullopt;
}

void ConsoleMode::startLogin() {
  say(kTextLoggingIn);
  if (auto err = module_->Login(account_, password_)) {
    push({Event::Error, 0, *err == auth::kErrLogoutInProgress ? std::string(kTextLogoutInProgress) : *err});
  }
}

int ConsoleMode::Run() {
  if (auto status = prepare()) return *status;
  bool portal = false;
  {
    std::shared_lock lk(module_->mu);
    portal = !module_->UsePPPoE && !module_->Use8021x;
  }
  if (portal) std::thread(probeLoop, probe_, this, timings_.portalProbePeriod).detach();
  startLogin();
  return loop();
}

int ConsoleMode::loop() {
  std::chrono::milliseconds pause = timings_.firstPause;
  std::optional<Clock::time_point> onlineSince, reloginAt, stopBy;
  bool stopping = false;    // a stop was asked for and acted on
  bool loggingOff = false;  // and the engine took the logoff
  bool loggingIn = true;    // a login's outcome is still to come

  // After a session was lost or a login failed for a reason that may pass.
  const auto scheduleRelogin = [&] {
    if (onlineSince && Clock::now() - *onlineSince >= timings_.resetAfter) pause = timings_.firstPause;
    onlineSince.reset();
    reloginAt = Clock::now() + pause;
    say(kTextIdle, seconds(pause) + "后重新登录");
    pause = std::min(pause * 2, timings_.maxPause);
  };
  // Asks the engine to log off; an exit status when there is nothing left
  // to wait for.
  const auto beginStop = [&]() -> std::optional<int> {
    stopping = true;
    stopBy = Clock::now() + timings_.stopWait;
    reloginAt.reset();
    if (auto err = module_->Logout()) {
      // Nothing online: a login under way has been told to stop and says
      // so itself; otherwise there is nothing to end.
      if (*err == auth::kErrNotOnline && !loggingIn) return 0;
      if (*err != auth::kErrNotOnline && *err != auth::kErrLogoutInProgress) {
        say(kTextError, *err);
        return 1;
      }
      loggingOff = *err == auth::kErrLogoutInProgress;
      return std::nullopt;
    }
    loggingOff = true;
    say(kTextLoggingOut);
    return std::nullopt;
  };

  std::unique_lock lk(mu_);
  for (;;) {
    std::optional<Clock::time_point> until = stopping ? stopBy : reloginAt;
    const auto ready = [&] { return !events_.empty() || (stopAsked_ && !stopping); };
    if (until) {
      cv_.wait_until(lk, *until, ready);
    } else {
      cv_.wait(lk, ready);
    }

    if (stopAsked_ && !stopping) {
      lk.unlock();
      setProbing(false);
      auto done = beginStop();
      lk.lock();
      if (done) return *done;
      continue;
    }
    if (events_.empty()) {
      // A deadline passed.
      if (stopping) {
        lk.unlock();
        say(kTextError, "注销超时, 客户端退出");
        return 1;
      }
      if (reloginAt && Clock::now() >= *reloginAt) {
        reloginAt.reset();
        loggingIn = true;
        lk.unlock();
        startLogin();
        lk.lock();
      }
      continue;
    }

    Event e = std::move(events_.front());
    events_.pop_front();
    lk.unlock();
    // The probe looks only while a session is online and nobody ends it.
    if (e.kind == Event::LoginOk) setProbing(!stopping);
    if (e.kind != Event::LoginOk && e.kind != Event::Progress) setProbing(false);
    std::optional<int> exitStatus;
    switch (e.kind) {
      case Event::Progress:
        if (opts_.verbose) say(kTextLoggingIn, e.message);
        break;
      case Event::LoginOk:
        loggingIn = false;
        say(kTextOnline, kTextLoginOk);
        if (opts_.verbose && !e.message.empty()) say(kTextOnline, e.message);
        onlineSince = Clock::now();
        // Online after all while stopping (the logoff came too early to
        // find the session): end this one too.
        if (stopping) exitStatus = beginStop();
        break;
      case Event::Error:
        loggingIn = false;
        say(kTextError, e.message);
        if (stopping) {
          // A logoff that failed, or the login that the stop cancelled.
          exitStatus = loggingOff ? 1 : 0;
        } else if (refusedLogin(e.code, e.message)) {
          say(kTextLoginFailed, "服务器拒绝了用户名或密码, 不再重试");
          exitStatus = 2;
        } else {
          scheduleRelogin();
        }
        break;
      case Event::PortalShown:
        if (stopping) break;
        // The session is gone at the gateway; what the server still holds
        // of it is logged off, and the outcome brings the next login.
        say(kTextDisconnected, "认证页面再次出现, 需要重新登录");
        if (auto err = module_->Logout()) {
          if (*err == auth::kErrNotOnline) scheduleRelogin();
        }
        break;
      case Event::LogoutOk:
        loggingIn = false;
        say(kTextDisconnected, stopping ? std::string(kTextLoggedOut) : e.message);
        if (stopping) {
          exitStatus = 0;
        } else {
          // The link went down without being asked to.
          scheduleRelogin();
        }
        break;
    }
    if (exitStatus) return *exitStatus;
    lk.lock();
  }
}

int LogoutSavedAccount(const std::string& configKey) {
  const config::ConfigManager mgr = config::NewConfigManager(configKey);
  auto loaded = mgr.Load();
  if (!loaded || common::TrimSpace(loaded->Account).empty()) {
    common::Err("没有正在运行的客户端, 也没有已保存的账号\n");
    return 3;
  }
  const config::Config& cfg = loaded.value();
  const AccessMethod& method = AccessMethodForSavedMode(cfg.AuthMode);
  if (!method.needsServer) {
    common::Err("没有正在运行的客户端, 无需注销\n");
    return 3;
  }
  std::string text = common::TrimSpace(cfg.ServerIPAddress);
  int64_t port = 0;
  if (text.empty()) {
    text = cfg.PortalServerIP;
    port = cfg.PortalServerPort;
  }
  if (auto hp = common::SplitHostPort(text)) {
    text = hp->first;
    port = hp->second;
  } else if (port == 0 && text == cfg.PortalServerIP) {
    port = cfg.PortalServerPort;
  }
  if (text.empty()) {
    common::Err("没有正在运行的客户端, 也没有已保存的认证服务器\n");
    return 3;
  }

  // A module that takes the saved account's session on the portal as its
  // own, so its logoff asks the portal to end it.
  struct Outcome : auth::Callback {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::string>> result;
    void set(bool ok, const std::string& m) {
      {
        std::lock_guard lk(mu);
        if (!result) result.emplace(ok, m);
      }
      cv.notify_all();
    }
    void OnError(int, const std::string& m) override { set(false, m); }
    void OnLoginSuccess(int, const std::string&) override {}
    void OnLogoutSuccess(int, const std::string& m) override { set(true, m); }
    void OnStatus(const std::string&) override {}
  } outcome;
  auth::AuthModule module;
  module.SetCallback(&outcome);
  {
    std::unique_lock lk(module.mu);
    module.ServerIP = text;
    module.CustomServerPort = port == 80 ? 0 : port;
    module.Account = common::TrimSpace(cfg.Account);
    ApplyAccessMethod(module, method, cfg.PortalACID);
    module.AuthStatus = auth::kOnline;
  }
  int status = 1;
  if (auto err = module.Logout()) {
    common::Err(std::string("注销失败: ") + *err + "\n");
  } else {
    std::unique_lock lk(outcome.mu);
    outcome.cv.wait(lk, [&] { return outcome.result.has_value(); });
    if (outcome.result->first) {
      common::Err(std::string(kTextLoggedOut) + "\n");
      status = 0;
    } else {
      common::Err(outcome.result->second + "\n");
    }
  }
  module.SetCallback(nullptr);
  return status;
}

}  // namespace ui
