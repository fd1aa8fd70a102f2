// Closing the window, quitting, and what the tray shows: the status as the
// icon's colour and tooltip, and a desktop notification for news that come
// while the window is hidden.
#include <cstdio>

#include "platform/platform.h"
#include "platform/tray.h"
#include "ui/app.h"
#include "ui/icon.h"

namespace ui {
namespace {

// The disc's colour for each status dot colour. The idle grey is darkened:
// the white bars would hardly show on it.
Color trayColour(Color status) {
  if (status == kIdleGrey) return Color{128, 128, 128, 255};
  return status;
}

}  // namespace

void App::onWindowClose() {
  if (tray && tray->Visible()) {
    hideWindow();
    return;
  }
  if (closeDialogOpen_) return;
  closeDialogOpen_ = true;
  showConfirm("关闭窗口", "系统没有可用的托盘, 窗口隐藏后将无法找回。\n要退出程序, 还是最小化窗口?", "退出", "最小化",
              [this](bool quit) {
                closeDialogOpen_ = false;
                if (quit) {
                  quitApp();
                } else {
                  ++windowIconifyRequests;
                }
              });
}

void App::quitApp() {
  if (quitting_) return;
  const int64_t st = moduleStatus();
  const bool session = st == auth::kOnline || st == auth::kLoggingIn || isLoggingIn.load();
  if (!session && st != auth::kLoggingOut) {
    quitting_ = true;
    finishQuit();
    return;
  }
  quitting_ = true;
  // A logoff already under way (注销 pressed before) is waited for as it is.
  if (session) onLogout();
  // The outcome ends the wait through reported(); a server that never
  // answers does not keep the program: the timer quits regardless.
  auto wait = std::make_shared<QuitWait>();
  quitWait_ = wait;
  tasks_.Spawn([this, wait] {
    {
      std::unique_lock<std::mutex> lock(wait->mu);
      wait->cv.wait_for(lock, kQuitLogoutWait, [&] { return wait->over; });
    }
    onUi([this] { finishQuit(); });
  });
}

void App::finishQuit() {
  if (!quitting_) return;
  quitting_ = false;
  if (auto wait = std::move(quitWait_)) {
    std::lock_guard<std::mutex> lock(wait->mu);
    wait->over = true;
    wait->cv.notify_all();
  }
  if (exitProcess) {
    exitProcess();
    return;
  }
  std::fflush(nullptr);
  platform::ExitProcess(0);
}

void App::reported(bool error, const std::string& message) {
  if (error) {
    notifyIfHidden("上网认证出错", message);
  } else if (!logoutAsked_) {
    // A session that ended without 注销: the link dropped.
    notifyIfHidden("网络连接已断开", message.empty() ? std::string("已断开") : message);
  }
  if (auto done = std::move(logoffDone_)) {
    logoffDone_ = nullptr;
    done(error ? common::MaybeError(message) : std::nullopt);
  }
  logoutAsked_ = false;
  if (quitting_) finishQuit();
}

void App::updateTray() {
  if (!tray) return;
  const int64_t st = moduleStatus();
  const bool session = st == auth::kOnline || st == auth::kLoggingIn || isLoggingIn.load();
  tray->SetItemEnabled(kTrayLogin, !session && st != auth::kLoggingOut && savedCredentials());
  tray->SetItemEnabled(kTrayLogout, session);
  const std::string tooltip = "上网认证 - " + statusLabel.text;
  const Color c = trayColour(statusColor);
  std::string shows = tooltip + '\n' + std::to_string(c.r) + ',' + std::to_string(c.g) + ',' + std::to_string(c.b);
  if (shows == trayShows_) return;
  trayShows_ = std::move(shows);
  tray->SetState(StatusIconPNG(c.r, c.g, c.b), tooltip);
}

bool App::savedCredentials(std::string* account, std::string* password) {
  std::lock_guard<std::mutex> lock(cfgMu);
  if (!cfg || cfg->Account.empty() || cfg->SavePwd == 0 || cfg->Password.empty()) return false;
  if (account) *account = cfg->Account;
  if (password) *password = cfg->Password;
  return true;
}

void App::loginFromTray() {
  std::string account, password;
  if (!savedCredentials(&account, &password)) return;
  const int64_t st = moduleStatus();
  if (isLoggingIn.load() || st == auth::kOnline || st == auth::kLoggingIn) return;
  // Into the form first: the window, shown later, says what was used.
  accountEntry.SetText(account);
  passwordEntry.SetText(password);
  onLogin();
}

void App::notifyIfHidden(const std::string& title, const std::string& body) {
  if (!tray || windowShown) return;
  tray->Notify(title, body);
}

}  // namespace ui
