// The console mode: the auth module driven from a terminal. One thread (the one
// that calls Run) carries out everything the session policy decides; the
// module's reports, the probe and the stop requests only queue events for it
// and wake it.
#include "console/console_mode.h"

#include <ctime>
#include <thread>

#include "common/console.h"
#include "common/strings.h"
#include "discovery/probes.h"
#include "platform/platform.h"
#include "session/access_method.h"
#include "session/refusal.h"
#include "session/status_texts.h"

namespace console {

using session::kTextDisconnected;
using session::kTextError;
using session::kTextIdle;
using session::kTextLoggedOut;
using session::kTextLoggingIn;
using session::kTextLoggingOut;
using session::kTextLoginFailed;
using session::kTextLoginOk;
using session::kTextLogoutInProgress;
using session::kTextOnline;
using session::kTextSearchingServer;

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

const session::AccessMethod* methodNamed(const std::string& name) {
  for (size_t i = 0; i < std::size(kMethodNames); ++i) {
    if (name == kMethodNames[i]) return &session::kAccessMethods[i];
  }
  return nullptr;
}

}  // namespace

common::Result<ConsoleOptions> ParseConsoleOptions(const std::vector<std::string>& args) {
  using R = common::Result<ConsoleOptions>;
  ConsoleOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::optional<std::string>& out) -> common::MaybeError {
      if (i + 1 >= args.size() || args[i + 1].empty()) return "选项 " + a + " 缺少参数";
      out = args[++i];
      return std::nullopt;
    };
    common::MaybeError err;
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
      module_(std::make_unique<auth::AuthModule>(timings.module)) {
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
    const bool intercepted = discovery::GatewayIntercepts();
    lk.lock();
    if (st->ending) return;
    // A redirect to a portal page, or the gateway's own page where the
    // connectivity test should answer: the gateway no longer lets this
    // machine through.
    if (intercepted && st->probing) {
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

void ConsoleMode::RequestStop(StopDone done) {
  {
    std::lock_guard lk(mu_);
    stopAsked_ = true;
    if (done) stopDone_.push_back(std::move(done));
  }
  cv_.notify_all();
}

std::string ConsoleMode::StatusAnswer() const { return session::StatusAnswer(module_->Status()); }

std::optional<int> ConsoleMode::prepare() {
  auto loaded = configMgr_.Load();
  if (!loaded && loaded.error() != config::ErrConfigNotFound) {
    say(kTextError, "读取配置失败: " + loaded.error());
    return 2;
  }
  const config::Config cfg = loaded ? loaded.value() : config::DefaultConfig();

  const session::AccessMethod& method =
      opts_.method ? *methodNamed(*opts_.method) : session::AccessMethodForSavedMode(cfg.AuthMode);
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
  // The portal settings as saved now: those of the file, or what a search
  // has just saved.
  config::Config portal = cfg;
  if (method.needsServer) {
    std::string text = common::TrimSpace(opts_.server ? *opts_.server : cfg.ServerIPAddress);
    if (text.empty() && !cfg.PortalServerIP.empty()) {
      text = cfg.PortalServerIP;
      port = cfg.PortalServerPort;
    }
    if (text.empty()) {
      auto found = discoverWithBackoff();
      if (!found) return session::kExitLoggedOff;  // stopped while searching: nothing to log off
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
      saved.PortalUseHTTPS = https ? 1 : 0;
      if (auto err = configMgr_.Save(saved)) common::Out("[Portal] 保存配置失败: " + *err + "\n");
      portal = saved;
    } else if (auto hp = common::SplitHostPort(text)) {
      host = hp->first;
      port = hp->second;
    } else {
      host = text;
      // The portal settings' port belongs to their server only.
      if (port == 0 && host == cfg.PortalServerIP) port = cfg.PortalServerPort;
    }
    // So does its scheme: a portal found on https stays on https.
    if (!https && host == cfg.PortalServerIP && port == cfg.PortalServerPort) https = cfg.PortalUseHTTPS != 0;
  }

  auth::Settings s;
  if (method.needsServer) {
    s.ServerIP = host;
    s.CustomServerPort = port == 80 ? 0 : port;
    s.UseHTTPS = https;
    // The saved portal (found by a search, the window's or ours): once a
    // login there has succeeded, its https certificate must keep its key.
    // A search runs only when nothing is saved, so a saved server is never
    // replaced by what a gateway names.
    toSavedPortal_ =
        host == portal.PortalServerIP && port == portal.PortalServerPort && https == (portal.PortalUseHTTPS != 0);
    if (toSavedPortal_ && https && portal.PortalLoginOK != 0) s.PinnedKey = portal.PortalKey;
  }
  session::ApplyAccessMethod(s, method, acid);
  module_->Configure(s);
  return std::nullopt;
}

void ConsoleMode::rememberTrustedPortal() {
  if (!toSavedPortal_) return;
  auto loaded = configMgr_.Load();
  if (!loaded) return;
  config::Config c = *loaded;
  const auth::State st = module_->Snapshot();
  bool changed = false;
  if (c.PortalLoginOK == 0) {
    c.PortalLoginOK = 1;
    changed = true;
  }
  if (c.PortalUseHTTPS != 0 && c.PortalKey.empty() && !st.ServerKey.empty()) {
    c.PortalKey = st.ServerKey;
    changed = true;
  }
  if (changed) {
    if (auto err = configMgr_.Save(c)) common::Out("[Portal] 保存配置失败: " + *err + "\n");
  }
}

std::optional<discovery::PortalDiscoveryInfo> ConsoleMode::discoverWithBackoff() {
  // A machine started before its cable is in, or before the gateway
  // answers: the search is tried again with the same pauses as a login,
  // until it finds the portal or a stop is asked for.
  session::Duration pause = timings_.policy.firstPause;
  for (;;) {
    say(kTextSearchingServer);
    auto found = discovery::DiscoverPortalServer();
    if (found && !found->ServerIP.empty()) return *found;
    say(kTextError, "未找到认证服务器: " + (found ? std::string("重定向未指明服务器") : found.error()) +
                        " (可用 --server 指定), " + session::PauseText(pause) + "后重试");
    std::unique_lock lk(mu_);
    if (cv_.wait_for(lk, pause, [&] { return stopAsked_; })) return std::nullopt;
    pause = std::min(pause * 2, timings_.policy.maxPause);
  }
}

void ConsoleMode::startLogin() {
  say(kTextLoggingIn);
  if (auto err = module_->Login(account_, password_)) {
    push({Event::Error, 0, *err == auth::kErrLogoutInProgress ? std::string(kTextLogoutInProgress) : *err});
  }
}

int ConsoleMode::Run() {
  int status;
  if (auto early = prepare()) {
    status = *early;
  } else {
    const auth::Settings s = module_->Configured();
    if (!s.UsePPPoE && !s.Use8021x) std::thread(probeLoop, probe_, this, timings_.portalProbePeriod).detach();
    status = loop();
  }
  // Whoever asked for the stop learns whether the session was ended.
  std::vector<StopDone> done;
  {
    std::lock_guard lk(mu_);
    done.swap(stopDone_);
  }
  common::MaybeError outcome;
  if (status != session::kExitLoggedOff) outcome = lastError_.empty() ? std::string("注销未完成") : lastError_;
  for (auto& d : done) d(outcome);
  return status;
}

int ConsoleMode::loop() {
  session::Policy policy(timings_.policy);
  std::optional<int> done = act(policy, {session::Event::Kind::Start});
  std::unique_lock lk(mu_);
  while (!done) {
    const auto ready = [&] { return !events_.empty() || (stopAsked_ && !stopHandled_); };
    if (wakeAt_) {
      cv_.wait_until(lk, *wakeAt_, ready);
    } else {
      cv_.wait(lk, ready);
    }
    if (stopAsked_ && !stopHandled_) {
      stopHandled_ = true;
      lk.unlock();
      done = act(policy, {session::Event::Kind::StopAsked});
    } else if (!events_.empty()) {
      const Event e = std::move(events_.front());
      events_.pop_front();
      lk.unlock();
      done = onReport(policy, e);
    } else if (wakeAt_ && session::Clock::now() >= *wakeAt_) {
      lk.unlock();
      done = act(policy, {session::Event::Kind::Timer});
    } else {
      continue;  // woken early
    }
    lk.lock();
  }
  return *done;
}

std::optional<int> ConsoleMode::onReport(session::Policy& policy, const Event& e) {
  using K = session::Event::Kind;
  switch (e.kind) {
    case Event::Progress:
      if (opts_.verbose) say(kTextLoggingIn, e.message);
      return std::nullopt;
    case Event::LoginOk:
      // Kept before it is said, so whoever reads the line finds it saved.
      rememberTrustedPortal();
      say(kTextOnline, kTextLoginOk);
      if (opts_.verbose && !e.message.empty()) say(kTextOnline, e.message);
      return act(policy, {K::LoginOk});
    case Event::Error:
      say(kTextError, e.message);
      if (e.code == auth::kCodeKeyChanged) {
        say(kTextError, "如确认学校更换了服务器证书, 请在窗口中登录一次并接受新证书; 在此之前不会发送密码");
      }
      lastError_ = e.message;
      return act(policy, {K::Failed, session::IsCredentialRefusal(e.code, e.message)});
    case Event::PortalShown:
      if (!stopHandled_) say(kTextDisconnected, "认证页面再次出现, 需要重新登录");
      return act(policy, {K::PortalShown});
    case Event::LogoutOk:
      say(kTextDisconnected, stopHandled_ ? std::string(kTextLoggedOut) : e.message);
      return act(policy, {K::LoggedOff});
  }
  return std::nullopt;
}

std::optional<int> ConsoleMode::act(session::Policy& policy, session::Event e) {
  for (;;) {
    const session::Step step = policy.Handle(e, session::Clock::now());
    wakeAt_ = step.wakeAt;
    // The probe looks only while a session is online and nobody ends it.
    setProbing(step.watch);
    if (step.reloginAfter) say(kTextIdle, session::PauseText(*step.reloginAfter) + "后重新登录");
    if (step.finalRefusal) say(kTextLoginFailed, "服务器拒绝了用户名或密码, 不再重试");
    if (step.logoffTimedOut) {
      lastError_ = "注销超时";
      say(kTextError, "注销超时, 客户端退出");
    }
    switch (step.action) {
      case session::Step::Do::Wait: return std::nullopt;
      case session::Step::Do::Exit: return step.exitStatus;
      case session::Step::Do::Login: startLogin(); return std::nullopt;
      case session::Step::Do::Logoff: {
        const common::MaybeError err = module_->Logout();
        session::LogoffAnswer answer = session::LogoffAnswer::Started;
        if (!err) {
          if (stopHandled_) say(kTextLoggingOut);
        } else if (*err == auth::kErrNotOnline) {
          answer = session::LogoffAnswer::NotOnline;
        } else if (*err == auth::kErrLogoutInProgress) {
          answer = session::LogoffAnswer::InProgress;
        } else {
          say(kTextError, *err);
          lastError_ = *err;
          answer = session::LogoffAnswer::Refused;
        }
        e = session::Event{.kind = session::Event::Kind::LogoffAnswer, .answer = answer};
        continue;
      }
    }
    return std::nullopt;
  }
}

}  // namespace console
