// Portal settings in the window: find the portal server at start-up (or take
// it from the saved settings, or ask the user), then apply one setting
// everywhere it is needed: the server field, the authentication module, the
// saved settings and the server-asset tasks.
//
// discoverPortalServer and, on its path, the fallback and applyPortalInfo run
// on a background task; applyPortalInfo also runs on the UI thread (dialog,
// protocol choice). So every window change here goes through onUi(), which
// runs it at once on the UI thread and queues it, in order, from elsewhere.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include "common/console.h"
#include "common/strings.h"
#include "session/access_method.h"
#include "ui/app.h"

namespace ui {

std::string ServerFieldText(const discovery::PortalDiscoveryInfo& info) {
  if (info.ServerPort == 0 || info.ServerPort == 80 || info.ServerPort == 443) return info.ServerIP;
  // An IPv6 address in brackets, so the port stays readable as one.
  return common::JoinHostPort(info.ServerIP, info.ServerPort);
}

namespace {

constexpr const char* kManualPortalTitle = "手动填写认证服务器";

// A decimal integer read from the start of text: an optional sign, then
// digits up to the first other character ("8080x" gives 8080, "-5" gives -5).
// A text that does not start with a number gives 0; a number too long for
// the field gives nothing.
std::optional<int64_t> scanLeadingInt(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

// Server field and status line change in one step on the UI thread, so no
// frame shows the one without the other.
// A stage of the portal search: the server field, and the status line
// while no session is under way. A session's status is its own: a search
// that ends after a quick login, or runs while online, must not paint
// 未连接 over it.
void showStage(App& app, const std::string& field, const std::string& status, Color colour) {
  App::onUi([&app, field, status, colour] {
    app.serverEntry.SetText(field);
    if (app.moduleStatus() == auth::kIdle && !app.isLoggingIn.load()) app.setStatus(status, colour);
  });
}

}  // namespace

void App::discoverPortalServer() {
  showStage(*this, session::kTextCheckingNetwork, session::kTextCheckingNetwork, kBusyAmber);

  if (discovery::CheckNetworkConnected()) {
    // Open Internet access: no gateway will redirect, so the saved settings
    // are all there is.
    common::Out("[Portal] 网络已连接，使用已保存配置\n");
  } else {
    showStage(*this, session::kTextSearchingServer, session::kTextSearchingServer, kBusyAmber);
    auto found = discovery::DiscoverPortalServer();
    // A redirect that names no server cannot be applied: it counts as a
    // failed search, so the window never stays on the searching stage.
    if (found && !found->ServerIP.empty()) {
      if (auto saved = trustedPortalOtherThan(*found)) {
        applyPortalInfo(*saved);
        askToSwitchPortal(*saved, *found);
      } else {
        applyPortalInfo(found.value());
      }
      return;
    }
    const std::string why = found ? std::string("重定向未指明服务器") : found.error();
    common::Out("[Portal] 发现失败: " + why + ", 尝试已保存配置\n");
  }
  useFallbackPortalConfig();
}

void App::useFallbackPortalConfig() {
  // The file, not the in-memory record: only what was really saved counts.
  auto loaded = configMgr.Load();
  if (!loaded || loaded->PortalServerIP.empty()) {
    showStage(*this, "", "未连接", kIdleGrey);
    // The form once; the search goes on behind it, so a gateway that comes
    // up later (the cable plugged in after the start) still gives the server.
    onUi([this] {
      if (manualPortalFormShown_) return;
      manualPortalFormShown_ = true;
      showPortalManualDialog();
    });
    searchAgainLater();
    return;
  }
  const config::Config& c = loaded.value();
  common::Out("[Portal] 使用已保存配置: " + c.PortalServerIP + ":" + std::to_string(c.PortalServerPort) +
              " ACID=" + c.PortalACID + "\n");
  applyPortalInfo(
      discovery::PortalDiscoveryInfo{c.PortalServerIP, c.PortalServerPort, c.PortalACID, c.PortalUseHTTPS != 0});
}

void App::searchAgainLater() {
  const session::Duration pause = discoveryPause_;
  discoveryPause_ = std::min(discoveryPause_ * 2, discoveryRetry_.maxPause);
  common::Out("[Portal] " + session::PauseText(pause) + "后重新查找认证服务器\n");
  {
    // The App going ends the wait (the same flag ends the re-login timer).
    std::unique_lock<std::mutex> lock(reloginTimer_->mu);
    if (reloginTimer_->cv.wait_for(lock, pause, [&] { return reloginTimer_->ending; })) return;
  }
  onUi([this] {
    // Not wanted any more: a setting arrived (the form, a saved one) or
    // another method was chosen.
    if (appliedPortal || protocolRadio.selected != session::kPortalMethod.choice) return;
    startDiscoveryIfPortal();
  });
}

void App::showPortalManualDialog() {
  FormRow server{"服务器", Entry{.text = "", .placeholder = "认证服务器地址 (如 172.16.1.1:1700)"}};
  FormRow port{"端口 ", Entry{.text = "80", .placeholder = "端口"}};
  FormRow acid{"AC ID", Entry{.text = "1", .placeholder = "AC ID"}};

  auto loaded = configMgr.Load();
  if (loaded && !loaded->PortalServerIP.empty()) {
    server.entry.text = loaded->PortalServerIP;
    if (loaded->PortalServerPort != 0) port.entry.text = std::to_string(loaded->PortalServerPort);
    acid.entry.text = loaded->PortalACID;
  }

  showManualPortalForm({server, port, acid});
}

void App::showManualPortalForm(std::vector<FormRow> rows) {
  showForm(kManualPortalTitle, "确定", "取消", std::move(rows),
           [this](bool confirmed, const std::vector<FormRow>& rows) { answerManualPortal(confirmed, rows); });
}

void App::answerManualPortal(bool confirmed, const std::vector<FormRow>& rows) {
  if (!confirmed || rows.size() != 3) return;
  const std::string serverText = common::TrimSpace(rows[0].entry.text);
  std::string acidText = common::TrimSpace(rows[2].entry.text);
  if (serverText.empty()) return;
  int64_t portValue = 0;
  const std::string portText = common::TrimSpace(rows[1].entry.text);
  if (!portText.empty()) {
    const std::optional<int64_t> scanned = scanLeadingInt(portText);
    // A port no server can have is never saved: every login
    // would fail with a less clear error. The form comes back
    // with what was typed, under the error.
    if (!scanned || *scanned < 0 || *scanned > 65535) {
      showManualPortalForm(rows);
      showError("端口无效: 请填写 1 到 65535 之间的数字");
      return;
    }
    portValue = *scanned;
  }
  if (portValue == 0) portValue = 80;
  if (acidText.empty()) acidText = "1";
  // The server text is taken whole: a port typed into it stays
  // part of the address; the port comes from its own field.
  applyPortalInfo(discovery::PortalDiscoveryInfo{serverText, portValue, acidText, false});
}

void App::applyPortalInfo(std::optional<discovery::PortalDiscoveryInfo> info) {
  if (!info || info->ServerIP.empty()) return;
  const discovery::PortalDiscoveryInfo p = *info;

  // The next login takes its server, port, scheme and AC ID from here
  // (loginSettings).
  onUi([this, p] {
    appliedPortal = p;
    // A search that went on behind the manual form found the server: the
    // form has nothing left to ask.
    std::erase_if(dialogs,
                  [](const Dialog& d) { return d.kind == Dialog::Kind::Form && d.title == kManualPortalTitle; });
  });
  showStage(*this, ServerFieldText(p), "未连接", kIdleGrey);

  common::Out("[Portal] 配置: " + p.ServerIP + ":" + std::to_string(p.ServerPort) + " ACID=" + p.ACID +
              " HTTPS=" + common::BoolText(p.UseHTTPS) + "\n");

  bool haveCfg;
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    haveCfg = cfg.has_value();
  }
  // Read the file without holding the record's lock; another task may have
  // set the record meanwhile, and then that one stays.
  std::optional<config::Config> loaded;
  if (!haveCfg) {
    auto r = configMgr.Load();
    loaded = r ? r.value() : config::DefaultConfig();
  }
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    if (!cfg) cfg = std::move(loaded);
    // Another server starts without the trust of the old one: no login has
    // succeeded there yet and its key is still to be learnt.
    if (cfg->PortalServerIP != p.ServerIP || cfg->PortalServerPort != p.ServerPort ||
        (cfg->PortalUseHTTPS != 0) != p.UseHTTPS) {
      cfg->PortalLoginOK = 0;
      cfg->PortalKey.clear();
    }
    cfg->PortalServerIP = p.ServerIP;
    cfg->PortalServerPort = p.ServerPort;
    cfg->PortalUseHTTPS = p.UseHTTPS ? 1 : 0;
    cfg->PortalACID = p.ACID;
  }
  // An idle auth module takes the setting now, so what it would use is what the
  // window shows; one in a session keeps its own until the next login.
  onUi([this] {
    authModule->Configure(loginSettings());
    // The server 自动登录 waited for at start is in the field now.
    if (loginAtStartPending_ && protocolRadio.selected == session::kPortalMethod.choice) onLogin();
    loginAtStartPending_ = false;
  });

  storeSettings(StoreAction::Save, [](const std::string& err) { common::Out("[Portal] 保存配置失败: " + err + "\n"); });

  maybeApplyLogo();
  downloadAssets(p.UseHTTPS ? "https" : "http", p.ServerIP, p.ServerPort);
}

}  // namespace ui
