// What the window keeps of a portal it has logged in to: after the first
// login that succeeded there, a search that names another server is not
// taken without asking, and an https portal's certificate must keep the
// public key it had then. A rogue access point answering the probes in the
// server's place would otherwise receive the next login, whose password it
// could recover.
#include <mutex>

#include "common/console.h"
#include "ui/app.h"

namespace ui {

namespace {

bool sameServer(const config::Config& c, const discovery::PortalDiscoveryInfo& p) {
  return c.PortalServerIP == p.ServerIP && c.PortalServerPort == p.ServerPort && (c.PortalUseHTTPS != 0) == p.UseHTTPS;
}

std::string shown(const discovery::PortalDiscoveryInfo& p) {
  return std::string(p.UseHTTPS ? "https://" : "http://") + ServerFieldText(p);
}

}  // namespace

std::optional<discovery::PortalDiscoveryInfo> App::trustedPortalOtherThan(const discovery::PortalDiscoveryInfo& found) {
  // The file, not the record: only a login that succeeded and was saved
  // counts.
  auto loaded = configMgr.Load();
  if (!loaded || loaded->PortalLoginOK == 0 || loaded->PortalServerIP.empty() || sameServer(*loaded, found)) {
    return std::nullopt;
  }
  const config::Config& c = *loaded;
  return discovery::PortalDiscoveryInfo{c.PortalServerIP, c.PortalServerPort, c.PortalACID, c.PortalUseHTTPS != 0};
}

void App::askToSwitchPortal(const discovery::PortalDiscoveryInfo& saved, const discovery::PortalDiscoveryInfo& found) {
  common::Out("[Portal] 发现的认证服务器 " + shown(found) + " 与上次登录成功的 " + shown(saved) +
              " 不同, 先使用原服务器\n");
  // The saved server stays in use until the user says otherwise; closing
  // the question keeps it.
  showConfirm(
      "认证服务器已变化",
      "自动发现的认证服务器与上次成功登录的不同:\n\n上次登录: " + shown(saved) + "\n本次发现: " + shown(found) +
          "\n\n来历不明的变化可能是有人冒充认证服务器, 以骗取密码。\n仅在确认学校更换了服务器时才改用新服务器。",
      "改用新服务器", "继续使用原服务器", [this, found](bool yes) {
        if (yes) applyPortalInfo(found);
      });
}

std::string App::pinnedKeyFor(const discovery::PortalDiscoveryInfo& p) {
  if (!p.UseHTTPS) return {};
  std::lock_guard<std::mutex> lock(cfgMu);
  if (!cfg || cfg->PortalLoginOK == 0 || !sameServer(*cfg, p)) return {};
  return cfg->PortalKey;
}

void App::rememberTrustedPortal() {
  if (!appliedPortal) return;
  const auth::State st = authModule->Snapshot();
  const discovery::PortalDiscoveryInfo& p = *appliedPortal;
  if (st.session.UsePPPoE || st.session.Use8021x || st.session.ServerIP != p.ServerIP ||
      st.session.UseHTTPS != p.UseHTTPS) {
    return;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    if (!cfg || !sameServer(*cfg, p)) return;
    if (cfg->PortalLoginOK == 0) {
      cfg->PortalLoginOK = 1;
      changed = true;
    }
    if (p.UseHTTPS && cfg->PortalKey.empty() && !st.ServerKey.empty()) {
      cfg->PortalKey = st.ServerKey;
      changed = true;
    }
  }
  if (changed) {
    storeSettings(StoreAction::Save,
                  [](const std::string& err) { common::Out("[Portal] 保存配置失败: " + err + "\n"); });
  }
}

void App::offerNewServerKey() {
  if (!appliedPortal) return;
  const discovery::PortalDiscoveryInfo p = *appliedPortal;
  showConfirm("认证服务器证书已变化",
              "认证服务器 " + shown(p) +
                  " 出示的证书与上次成功登录时不同, 密码没有发送。\n\n"
                  "如果学校确实更换了证书, 可以接受新证书并重新登录;\n否则可能有人冒充认证服务器, 请不要接受。",
              "接受新证书并登录", "取消", [this, p](bool yes) {
                if (!yes) return;
                {
                  std::lock_guard<std::mutex> lock(cfgMu);
                  if (!cfg || !sameServer(*cfg, p)) return;
                  // The next login learns the key it meets and keeps it once
                  // it has succeeded.
                  cfg->PortalKey.clear();
                }
                storeSettings(StoreAction::Save,
                              [](const std::string& err) { common::Out("[Portal] 保存配置失败: " + err + "\n"); });
                authModule->Configure(loginSettings());
                beginLogin();
              });
}

}  // namespace ui
