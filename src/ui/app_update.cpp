// The update check as the window shows it: a console line when there is
// nothing to do, else a confirmation; the download runs on its own task
// and, when it fails, ends in an error dialog and the message line
// "更新失败". On success the process ends inside the download.
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/console.h"
#include "ui/app.h"
#include "ui/app_assets.h"
#include "update/updater.h"

namespace ui {
namespace {

// The side port, whatever port the portal uses.
constexpr int kUpdatePort = 8090;

std::mutex& hooksMu() {
  static std::mutex m;
  return m;
}
update::UpdateHooks& hooks() {
  static update::UpdateHooks h;
  return h;
}

}  // namespace

void SetUpdateHooks(update::UpdateHooks h) {
  std::lock_guard<std::mutex> lock(hooksMu());
  hooks() = std::move(h);
}

void App::checkForUpdate(const std::string&, const std::string& server, int64_t) {
  auto check = update::CheckUpdate(server, kUpdatePort, version, platformType);
  if (!check) {
    common::Out("[Update] " + check.error() + "\n");
    return;
  }
  if (!check->HasUpdate) {
    common::Out("[Update] 已是最新版本\n");
    return;
  }
  const update::UpdateInfo info = *check;
  // The manifest check compares bytes, so "1.1.9" passes it against 1.1.10;
  // what is offered for installing must be newer by number.
  if (!update::IsNewerRelease(info.NewVersion, version)) {
    common::Out("[Update] 服务端版本不比当前版本新(按版本号比较), 不更新\n");
    return;
  }
  bool canInstall = false;
  {
    std::lock_guard<std::mutex> lock(hooksMu());
    canInstall = update::CanInstallUpdates(hooks());
  }
  if (!canInstall) {
    // Offering what can never be installed would only end in the signature
    // error, at every start.
    common::Out("[Update] 发现新版本 " + info.NewVersion + ", 但本程序未配置更新公钥, 无法安装\n");
    return;
  }
  showConfirm("发现新版本", "当前版本: " + version + "\n新版本: " + info.NewVersion + "\n是否立即更新?",
              [this, info](bool confirmed) {
                if (!confirmed) return;
                // The window stays usable during the download.
                tasks_.Spawn([this, info] {
                  onUi([this] { infoLabel.SetText("正在下载更新..."); });
                  update::UpdateHooks h;
                  {
                    std::lock_guard<std::mutex> lock(hooksMu());
                    h = hooks();
                  }
                  auto err = update::DownloadAndInstall(info.DownloadURL, info.NewVersion, platformType, h);
                  if (!err) return;
                  common::Out("[Update] 安装失败: " + *err + "\n");
                  showError("更新失败: " + *err);
                  onUi([this] { infoLabel.SetText("更新失败"); });
                });
              });
}

}  // namespace ui
