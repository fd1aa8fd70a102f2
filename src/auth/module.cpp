// The module itself: construction, settings, reports, and the login
// dispatcher with its three background tasks.
#include "auth/module.h"

#include <mutex>
#include <thread>

#include "auth/keepalive.h"
#include "common/strings.h"
#include "crypto/encode.h"
#include "links/dot1x.h"
#include "links/link_reports.h"
#include "links/pppoe.h"

namespace auth {

// The link methods report to this; it hands their reports to the module's
// private handlers, so the module's header needs nothing of links.
class AuthModule::LinkSink : public links::LinkReports {
 public:
  explicit LinkSink(AuthModule* m) : m_(m) {}
  void LinkProgress(const std::string& message) override { m_->LinkProgress(message); }
  void LinkUp(const std::string& message) override { m_->LinkUp(message); }
  void LinkDown(const std::string& message) override { m_->LinkDown(message); }

 private:
  AuthModule* const m_;
};

namespace {

// Plain-HTTP portal requests: a new connection for each, never a proxy
// (the portal sits in front of any proxy the user might have).
net::Options moduleClientOptions(const Timings& t) {
  net::Options o;
  o.timeoutMs = static_cast<long>(t.httpTimeout.count());
  o.connectTimeoutMs = static_cast<long>(t.httpConnectTimeout.count());
  o.tcpKeepAliveSec = 30;
  o.maxIdleConnections = 2;
  o.idleTimeoutSec = 30;
  o.reuseConnections = false;
  o.followRedirects = true;
  o.useEnvProxy = false;
  // Challenge, login and logout answers are a short text or JSON object.
  o.maxBodyBytes = net::kMaxTextAnswer;
  return o;
}

}  // namespace

const net::Client& sharedHTTPSClient() {
  static std::once_flag once;
  static const net::Client* client = nullptr;
  std::call_once(once, [] {
    net::Options o;
    o.timeoutMs = 10000;
    o.verifyTLS = false;
    o.reuseConnections = false;
    o.followRedirects = true;
    o.useEnvProxy = false;
    o.maxBodyBytes = net::kMaxTextAnswer;
    // Lives for the rest of the process, like the tasks that use it.
    client = new net::Client(o);
  });
  return *client;
}

AuthModule::AuthModule() : AuthModule(Timings{}) {}

links::LinkReports* AuthModule::linkReports() { return linkSink_.get(); }

AuthModule::AuthModule(Timings t)
    : timings(t),
      httpClient(moduleClientOptions(t)),
      loginCancel(common::NewSignal()),
      linkSink_(std::make_unique<LinkSink>(this)) {}

AuthModule::~AuthModule() {
  {
    std::unique_lock lk(mu);
    loginCancel->fire();
  }
  wakeLinkWatch();
  tasks_.JoinAll();
  // The heartbeat's task reads this module; it goes while the module is whole.
  std::shared_ptr<Keepalive> ka;
  {
    std::unique_lock lk(mu);
    ka = std::move(keepalive);
  }
  ka.reset();
}

bool AuthModule::quietLocked() const { return AuthStatus == kIdle && !loginRunning && !logoutRunning; }

void AuthModule::Configure(Settings s) {
  std::unique_lock lk(mu);
  next_ = std::move(s);
  if (quietLocked()) cur_ = next_;
}

Settings AuthModule::Configured() const {
  std::shared_lock lk(mu);
  return next_;
}

int64_t AuthModule::Status() const {
  std::shared_lock lk(mu);
  return AuthStatus;
}

State AuthModule::Snapshot() const {
  std::shared_lock lk(mu);
  return State{AuthStatus, loginRunning, logoutRunning, cur_, Account, LoginUserID, PortalUserIP, ServerKey};
}

void AuthModule::SetCallback(Callback* cb) {
  // Waits for a report in flight, so the old callback is not called after
  // this returns (a window going away relies on it).
  std::lock_guard order(reportMu_);
  std::unique_lock lk(mu);
  callback = cb;
}

void AuthModule::safeCallback(const std::function<void(Callback&)>& action) { settle(nullptr, action); }

void AuthModule::settle(const std::function<bool()>& change, const std::function<void(Callback&)>& report) {
  // Recursive, so a handler that calls back into the module cannot lock
  // itself out.
  std::lock_guard order(reportMu_);
  Callback* cb = nullptr;
  {
    std::unique_lock lk(mu);
    if (change && !change()) return;
    cb = callback;
  }
  // The report runs without mu, so a handler may read the module.
  if (cb && report) report(*cb);
}

void AuthModule::LinkProgress(const std::string& message) {
  safeCallback([&](Callback& c) { c.OnStatus(message); });
}

// Up ends the login and down ends any logout in the same step as their
// report: a window that hears either may act on it at once.
void AuthModule::LinkUp(const std::string& message) {
  settle([&] { return AuthStatus = kOnline, loginRunning = false, true; },
         [&](Callback& c) { c.OnLoginSuccess(0, message); });
}

void AuthModule::LinkDown(const std::string& message) {
  settle([&] { return AuthStatus = kIdle, logoutRunning = false, true; },
         [&](Callback& c) { c.OnLogoutSuccess(0, message); });
}

void AuthModule::SessionUnknownToServer(uint64_t sentFor) {
  settle(
      [&] {
        // A logout under way reports its own outcome; a later login is not
        // the session the heartbeat spoke for.
        if (session != sentFor || AuthStatus != kOnline || logoutRunning) return false;
        AuthStatus = kIdle;
        // Lock order allows it: the module's lock before the heartbeat's.
        if (keepalive) keepalive->Stop();
        return true;
      },
      [](Callback& c) { c.OnError(kCodeSessionLost, kTextSessionLost); });
}

void AuthModule::reportError(int code, const std::string& message) {
  safeCallback([&](Callback& c) { c.OnError(code, message); });
}

std::string AuthModule::urlFor(const std::string& path) const {
  const char* scheme = cur_.UseHTTPS ? "https" : "http";
  const int64_t port = cur_.CustomServerPort != 0 ? cur_.CustomServerPort : cur_.ServerPort;
  if (port == 80 || port == 443) return std::string(scheme) + "://" + common::URLHost(cur_.ServerIP) + path;
  return std::string(scheme) + "://" + common::JoinHostPort(cur_.ServerIP, port) + path;
}

net::Client AuthModule::clientFor(bool https, const std::string& pinnedKey) const {
  if (!https) return httpClient;
  // The portal's certificate is not checked against a CA (campus portals
  // rarely have one that would pass); its key is held to the one of the
  // first login that succeeded instead.
  net::Options o = sharedHTTPSClient().options();
  o.pinnedPublicKey = pinnedKey;
  o.learnServerKey = pinnedKey.empty();
  return net::Client(o);
}

common::MaybeError AuthModule::Login(const std::string& account, const std::string& password) {
  std::unique_lock lk(mu);
  if (loginRunning) return kErrLoginInProgress;
  if (logoutRunning) return kErrLogoutInProgress;

  // The session takes the settings as they are now; a later Configure
  // waits for the next login.
  cur_ = next_;
  Account = account;
  ServerKey.clear();
  loginRunning = true;
  AuthStatus = kLoggingIn;
  const uint64_t mine = ++session;
  // Every method's task gets a fresh signal, so a Logout can stop any of them.
  if (loginCancel->fired()) loginCancel = common::NewSignal();
  common::Signal signal = loginCancel;

  if (cur_.UsePPPoE) {
    auto p = std::make_shared<links::AuthPPPoE>(linkSink_.get(), "tamrix-pppoe", timings.dialPause);
    pppoeAuth = p;
    lk.unlock();
    tasks_.Spawn([this, mine, signal, p, account, password = std::string(password)]() mutable {
      pppoeLoginTask(mine, signal, p, account, password);
      common::WipeString(password);
    });
    return std::nullopt;
  }

  if (cur_.Use8021x) {
    // Made here rather than in the task, so a Logout that comes at once
    // already finds the object to hang up.
    auto a = std::make_shared<links::Auth8021x>(linkSink_.get());
    auth8021x = a;
    lk.unlock();
    tasks_.Spawn([this, mine, signal, a, account, password = std::string(password)]() mutable {
      eapolLoginTask(mine, signal, a, account, password);
      common::WipeString(password);
    });
    return std::nullopt;
  }

  lk.unlock();
  // The task's copies of the password are wiped once it is sent (the
  // caller's own are the caller's to wipe).
  tasks_.Spawn([this, signal, account, password = std::string(password)]() mutable {
    portalLoginTask(signal, account, password);
    common::WipeString(password);
  });
  return std::nullopt;
}

void AuthModule::pppoeLoginTask(uint64_t mine, common::Signal signal, std::shared_ptr<links::AuthPPPoE> p,
                                std::string account, std::string password) {
  const common::MaybeError err = p->Login(account, password);
  common::WipeString(password);
  // A dial ended by Logout says nothing: the hang-up reports the outcome.
  if (err && !signal->fired()) {
    settle([&] { return AuthStatus = kIdle, loginRunning = false, true; },
           [&](Callback& c) { c.OnError(1, "PPPoE认证失败: " + *err); });
  }
  endLinkLogin(mine);
  if (!err) watchLink(mine, signal, p, kTextPPPoELost);
}

void AuthModule::eapolLoginTask(uint64_t mine, common::Signal signal, std::shared_ptr<links::Auth8021x> a,
                                std::string account, std::string password) {
  const common::MaybeError err = a->Login(account, password);
  common::WipeString(password);
  if (err && !signal->fired()) {
    settle([&] { return AuthStatus = kIdle, loginRunning = false, true; },
           [&](Callback& c) { c.OnError(3, "802.1X认证失败: " + *err); });
  }
  endLinkLogin(mine);
  if (!err) watchLink(mine, signal, a, kText8021xLost);
}

void AuthModule::endLinkLogin(uint64_t mine) {
  // Usually done already by the report; a later login is left alone.
  std::unique_lock lk(mu);
  if (session == mine) loginRunning = false;
}

template <typename Link>
void AuthModule::watchLink(uint64_t mine, const common::Signal& signal, const std::shared_ptr<Link>& link,
                           const char* lostText) {
  const auto standing = [&] {
    std::shared_lock lk(mu);
    return session == mine && AuthStatus == kOnline && !logoutRunning && !signal->fired();
  };
  for (;;) {
    {
      // The look happens every period; a Logout, a new Login or the module
      // going wakes the wait early, and the session is then seen to be over.
      std::unique_lock lk(linkWatchMu_);
      linkWatchCv_.wait_for(lk, timings.linkWatchPeriod, [&] { return signal->fired(); });
    }
    if (!standing()) return;
    // The tool runs without any lock; the signal stops it when the session
    // is ended meanwhile. Only a clear "not up" counts: a tool that could
    // not tell is asked again next period.
    if (link->LookAtLink(signal) != links::LinkState::Down) continue;
    settle(
        [&] {
          // Ended or replaced while the tool ran: that outcome reports itself.
          if (session != mine || AuthStatus != kOnline || logoutRunning || signal->fired()) return false;
          AuthStatus = kIdle;
          return true;
        },
        [&](Callback& c) { c.OnError(kCodeLinkLost, lostText); });
    return;
  }
}

void AuthModule::wakeLinkWatch() {
  // Taking the watchers' lock before the notice means a watcher is either
  // in its wait (and woken) or has not yet looked at the signal (and will
  // see it fired).
  { std::lock_guard<std::mutex> g(linkWatchMu_); }
  linkWatchCv_.notify_all();
}

void AuthModule::portalLoginTask(common::Signal signal, std::string account, std::string password) {
  // Each way out ends the login in the same step as its report, so a
  // window that hears the outcome can start the next login at once.
  const auto failed = [&](const std::string& message) {
    // A changed certificate key has a code of its own: the window offers
    // to accept the new key, which no other failure does.
    const int code = common::Contains(message, net::kTextKeyMismatch) ? kCodeKeyChanged : 0;
    settle([&] { return AuthStatus = kIdle, loginRunning = false, true; },
           [&](Callback& c) { c.OnError(code, message); });
  };
  const auto cancelled = [&] { failed("登录已取消"); };

  if (signal->fired()) return cancelled();

  safeCallback([](Callback& c) { c.OnStatus("正在获取认证挑战..."); });

  int64_t encodeKind = 0;
  {
    std::shared_lock lk(mu);
    encodeKind = cur_.AccountEncodeIdx;
  }
  const std::string encoded = crypto::MirnEncodeAccount(account, encodeKind);

  auto token = getChallenge(encoded);
  if (!token) return failed("获取挑战失败: " + token.error());
  {
    std::unique_lock lk(mu);
    Challenge = *token;
  }

  if (signal->fired()) return cancelled();

  safeCallback([](Callback& c) { c.OnStatus("正在发送登录请求..."); });

  int64_t mode = 0;
  {
    std::shared_lock lk(mu);
    mode = cur_.AuthMode;
  }
  auto body = buildLoginCmd(account, password);
  common::WipeString(password);
  if (!body) return failed("构建登录请求失败: " + body.error());

  // The last look before the server opens a session.
  if (signal->fired()) {
    common::WipeString(*body);
    return cancelled();
  }

  // The body carries the password in a form the server can undo.
  auto answer = sendAuthRequest(mode == kModePortal ? "/cgi-bin/mirn_portal" : "/cgi-bin/do_login", *body);
  common::WipeString(*body);
  if (!answer) return failed("登录请求失败: " + answer.error());

  handleLoginResponse(*answer, signal);
}

}  // namespace auth
