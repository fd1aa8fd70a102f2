// The module itself: construction, settings, reports, and the login
// dispatcher with its three background tasks.
#include "auth/module.h"

#include <mutex>
#include <thread>

#include "auth/keepalive.h"
#include "common/strings.h"
#include "crypto/encode.h"
#include "links/dot1x.h"
#include "links/pppoe.h"

namespace auth {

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
    // Lives for the rest of the process, like the tasks that use it.
    client = new net::Client(o);
  });
  return *client;
}

AuthModule::AuthModule() : AuthModule(Timings{}) {}

AuthModule::AuthModule(Timings t)
    : httpClient(moduleClientOptions(t)), cancelChan(common::NewSignal()), timings(t) {
  net::GlobalInit();
}

AuthModule::~AuthModule() = default;

void AuthModule::SetServerConfig(const std::string& host, int64_t port) {
  std::unique_lock lk(mu);
  ServerIP = host;
  if (port > 0) ServerPort = port;
}

void AuthModule::SetCredentials(const std::string& account, const std::string& password) {
  std::unique_lock lk(mu);
  Account = account;
  Password = password;
}

void AuthModule::SetCallback(Callback* cb) {
  std::unique_lock lk(mu);
  callback = cb;
}

void AuthModule::safeCallback(const std::function<void(Callback&)>& action) {
  Callback* cb = nullptr;
  {
    std::shared_lock lk(mu);
    cb = callback;
  }
  // The report runs without the lock, so a handler may read the module.
  if (cb) action(*cb);
}

void AuthModule::setAuthStatus(int64_t value) {
  std::unique_lock lk(mu);
  AuthStatus = value;
}

void AuthModule::LinkProgress(const std::string& message) {
  safeCallback([&](Callback& c) { c.OnStatus(message); });
}

void AuthModule::LinkUp(const std::string& message) {
  setAuthStatus(kOnline);
  safeCallback([&](Callback& c) { c.OnLoginSuccess(0, message); });
}

void AuthModule::LinkDown(const std::string& message) {
  setAuthStatus(kIdle);
  safeCallback([&](Callback& c) { c.OnLogoutSuccess(0, message); });
}

void AuthModule::reportError(int code, const std::string& message) {
  safeCallback([&](Callback& c) { c.OnError(code, message); });
}

std::string AuthModule::urlFor(const std::string& path) const {
  const char* scheme = UseHTTPS ? "https" : "http";
  const int64_t port = CustomServerPort != 0 ? CustomServerPort : ServerPort;
  if (port == 80 || port == 443) return std::string(scheme) + "://" + ServerIP + path;
  return std::string(scheme) + "://" + ServerIP + ":" + std::to_string(port) + path;
}

const net::Client& AuthModule::clientFor(bool https) { return https ? sharedHTTPSClient() : httpClient; }

common::Error AuthModule::Login(const std::string& account, const std::string& password) {
  std::unique_lock lk(mu);
  if (loginRunning) return "login already in progress";

  if (UsePPPoE) {
    loginRunning = true;
    AuthStatus = kLoggingIn;
    auto p = std::make_shared<links::AuthPPPoE>(this, "tamrix-pppoe", timings.dialPause);
    pppoeAuth = p;
    lk.unlock();
    std::thread([this, p, account, password] { pppoeLoginTask(p, account, password); }).detach();
    return std::nullopt;
  }

  if (Use8021x) {
    loginRunning = true;
    AuthStatus = kLoggingIn;
    lk.unlock();
    std::thread([this, account, password] { eapolLoginTask(account, password); }).detach();
    return std::nullopt;
  }

  loginRunning = true;
  AuthStatus = kLoggingIn;
  if (cancelChan->fired()) cancelChan = common::NewSignal();
  common::Signal signal = cancelChan;
  lk.unlock();
  std::thread([this, signal, account, password] { portalLoginTask(signal, account, password); }).detach();
  return std::nullopt;
}

void AuthModule::pppoeLoginTask(std::shared_ptr<links::AuthPPPoE> p, std::string account, std::string password) {
  if (common::Error err = p->Login(account, password)) {
    {
      std::unique_lock lk(mu);
      loginRunning = false;
      AuthStatus = kIdle;
    }
    reportError(1, "PPPoE认证失败: " + *err);
  }
  std::unique_lock lk(mu);
  loginRunning = false;
}

void AuthModule::eapolLoginTask(std::string account, std::string password) {
  auto a = std::make_shared<links::Auth8021x>(this);
  {
    std::unique_lock lk(mu);
    auth8021x = a;
  }
  if (common::Error err = a->Login(account, password)) {
    reportError(3, "802.1X认证失败: " + *err);
    setAuthStatus(kIdle);
  }
  std::unique_lock lk(mu);
  loginRunning = false;
}

void AuthModule::portalLoginTask(common::Signal signal, std::string account, std::string password) {
  // Runs on every way out of the task.
  struct Finish {
    AuthModule* m;
    ~Finish() {
      std::unique_lock lk(m->mu);
      m->loginRunning = false;
      m->cancelChan = common::NewSignal();
    }
  } finish{this};

  const auto cancelled = [&] {
    setAuthStatus(kIdle);
    reportError(0, "登录已取消");
  };

  if (signal->fired()) return cancelled();

  safeCallback([](Callback& c) { c.OnStatus("正在获取认证挑战..."); });

  int64_t encodeKind = 0;
  {
    std::shared_lock lk(mu);
    encodeKind = AccountEncodeIdx;
  }
  const std::string encoded = crypto::MirnEncodeAccount(account, encodeKind);

  auto token = getChallenge(encoded);
  if (!token) {
    setAuthStatus(kIdle);
    return reportError(0, "获取挑战失败: " + token.error());
  }
  {
    std::unique_lock lk(mu);
    Challenge = *token;
  }

  if (signal->fired()) return cancelled();

  safeCallback([](Callback& c) { c.OnStatus("正在发送登录请求..."); });

  int64_t mode = 0;
  {
    std::shared_lock lk(mu);
    mode = AuthMode;
  }
  auto body = buildLoginCmd(account, password);
  if (!body) {
    setAuthStatus(kIdle);
    return reportError(0, "构建登录请求失败: " + body.error());
  }

  auto answer = sendAuthRequest(mode == kModePortal ? "/cgi-bin/mirn_portal" : "/cgi-bin/do_login", *body);
  if (!answer) {
    setAuthStatus(kIdle);
    return reportError(0, "登录请求失败: " + answer.error());
  }

  handleLoginResponse(*answer);
}

}  // namespace auth
