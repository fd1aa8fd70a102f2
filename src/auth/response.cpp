// The login answer, the error-message table and its translations.
#include <cstdio>
#include <mutex>

#include "auth/answers.h"
#include "auth/keepalive.h"
#include "auth/module.h"
#include "common/console.h"
#include "common/strings.h"

namespace auth {

void AuthModule::handleLoginResponse(const std::string& answer) { handleLoginResponse(answer, nullptr); }

void AuthModule::handleLoginResponse(const std::string& answer, const common::Signal& cancel) {
  int64_t mode = 0;
  {
    std::shared_lock lk(mu);
    mode = cur_.AuthMode;
  }
  // translateError takes the lock itself; none is held here.
  const LoginDecision d =
      decideLoginAnswer(answer, mode, [this](std::string_view text) { return translateError(std::string(text)); });

  if (!d.ok) {
    return settle([&] { return AuthStatus = kIdle, loginRunning = false, true; },
                  [&](Callback& c) { c.OnError(d.code, "登录失败: " + d.message); });
  }

  bool cancelled = false;
  // A heartbeat of an earlier session with another server goes, outside the
  // lock (its end waits for a beat in flight, which may call back in).
  std::shared_ptr<Keepalive> retired;
  settle(
      [&] {
        if (cancel && cancel->fired()) return cancelled = true, false;
        AuthStatus = kOnline;
        loginRunning = false;
        if (d.userID) LoginUserID = *d.userID;
        // The heartbeat belongs to the session: one bound to the server of
        // an earlier session would beat there, and that server's "session
        // unknown" would end this one.
        if (keepalive && keepalive->server() != cur_.ServerIP) retired = std::move(keepalive);
        if (!keepalive) {
          keepalive = std::make_shared<Keepalive>(cur_.ServerIP, this, 0, timings.keepaliveFirstWait,
                                                  timings.keepalivePeriod, timings.keepaliveDeadline);
        }
        // Started under the lock (the order allows it), so a Logout that
        // finds the session online always finds its heartbeat running too.
        keepalive->Start();
        return true;
      },
      [&](Callback& c) { c.OnLoginSuccess(0, d.message); });
  if (!cancelled) return;

  // The user pressed 注销 while the server was opening the session: close
  // it again, so the server does not keep a session the window never shows.
  const auto [path, body] = portalLogoutRequest();
  auto closed = sendAuthRequest(path, body);
  common::Out(closed ? "[Logout] 登录已取消, 服务器上的会话已注销\n"
                     : "[Logout] 登录已取消, 注销服务器上的会话失败: " + closed.error() + "\n");
  settle([&] { return AuthStatus = kIdle, loginRunning = false, true; },
         [](Callback& c) { c.OnError(0, "登录已取消"); });
}

std::string AuthModule::translateError(const std::string& answer) {
  std::shared_lock lk(mu);
  if (ErrorMessages.empty()) return {};
  const std::string code = findErrorCode(answer);
  if (code.empty()) return {};
  auto it = ErrorMessages.find(code);
  return it == ErrorMessages.end() ? std::string() : it->second;
}

void AuthModule::FetchErrorMessages(const std::string& host) {
  net::Options o;
  o.timeoutMs = 5000;
  o.followRedirects = true;
  o.useEnvProxy = true;
  o.maxBodyBytes = net::kMaxTextAnswer;
  const net::Client client(o);

  auto resp = client.Get("http://" + common::JoinHostPort(host, 8090) + "/error_msg.json");
  if (!resp) return common::Out("[ErrorMsg] 获取失败: " + resp.error() + "\n");
  if (resp->status != 200) return common::Out("[ErrorMsg] HTTP " + std::to_string(resp->status) + "\n");

  auto table = parseErrorTable(resp->body);
  if (!table) return common::Out("[ErrorMsg] 解析失败: " + table.error() + "\n");
  const size_t count = table->size();
  {
    std::unique_lock lk(mu);
    ErrorMessages = std::move(*table);
  }
  common::Out("[ErrorMsg] 已加载 " + std::to_string(count) + " 条错误信息翻译\n");
}

}  // namespace auth
