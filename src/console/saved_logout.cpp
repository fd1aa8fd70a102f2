// `rozivoveru --logout` when no client runs: the portal of the saved
// settings is asked to log the saved account off.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "auth/module.h"
#include "common/console.h"
#include "common/strings.h"
#include "config/config.h"
#include "console/console_mode.h"
#include "session/access_method.h"
#include "session/status_texts.h"

namespace console {

int LogoutSavedAccount(const std::string& configKey) {
  const config::ConfigManager mgr = config::NewConfigManager(configKey);
  auto loaded = mgr.Load();
  if (!loaded || common::TrimSpace(loaded->Account).empty()) {
    common::Err("没有正在运行的客户端, 也没有已保存的账号\n");
    return 3;
  }
  const config::Config& cfg = loaded.value();
  const session::AccessMethod& method = session::AccessMethodForSavedMode(cfg.AuthMode);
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
  auth::Settings s;
  s.ServerIP = text;
  s.CustomServerPort = port == 80 ? 0 : port;
  // The saved portal's scheme goes with its server and port.
  s.UseHTTPS = text == cfg.PortalServerIP && port == cfg.PortalServerPort && cfg.PortalUseHTTPS != 0;
  session::ApplyAccessMethod(s, method, cfg.PortalACID);
  int status = 1;
  if (auto err = module.EndSession(s, common::TrimSpace(cfg.Account))) {
    common::Err(std::string("注销失败: ") + *err + "\n");
  } else {
    std::unique_lock lk(outcome.mu);
    outcome.cv.wait(lk, [&] { return outcome.result.has_value(); });
    if (outcome.result->first) {
      common::Err(std::string(session::kTextLoggedOut) + "\n");
      status = 0;
    } else {
      common::Err(outcome.result->second + "\n");
    }
  }
  module.SetCallback(nullptr);
  return status;
}

}  // namespace console
