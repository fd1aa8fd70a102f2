// The update check as the window shows it: a console line when there is
// nothing to do, else a confirmation; the download runs on its own task
// and, when it fails, ends in an error dialog and the message line
// "更新失败". On success the process ends inside the download.
#include <cstdio>
#include <mutex>
#include <thread>

#include "auth/updater.h"
#include "ui/app.h"
#include "ui/app_assets.h"

namespace ui {
namespace {

// The side port, whatever port the portal uses.
constexpr int kUpdatePort = 8090;

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::mutex& hooksMu() {
  static std::mutex m;
  return m;
}
auth::UpdateHooks& hooks() {
  static auth::UpdateHooks h;
  return h;
}

}  // namespace

void SetUpdateHooks(auth::UpdateHooks h) {
  std::lock_guard<std::mutex> lock(hooksMu());
  hooks() = std::move(h);
}

void App::checkForUpdate(const std::string&, const std::string& server, int64_t) {
  auto check = auth::CheckUpdate(server, kUpdatePort, version, platformType);
  if (!check) {
    say("[Update] " + check.error() + "\n");
    return;
  }
  if (!check->HasUpdate) {
    say("[Update] 已是最新版本\n");
    return;
  }
  const auth::UpdateInfo info = *check;
  showConfirm("发现新版本", "当前版本: " + version + "\n新版本: " + info.NewVersion + "\n是否立即更新?",
              [this, info](bool confirmed) {
                if (!confirmed) return;
                // The window stays usable during the download.
                std::thread([this, info] {
                  onUi([this] { infoLabel.SetText("正在下载更新..."); });
                  auth::UpdateHooks h;
                  {
                    std::lock_guard<std::mutex> lock(hooksMu());
                    h = hooks();
                  }
                  auto err = auth::DownloadAndInstall(info.DownloadURL, info.NewVersion, platformType, h);
                  if (!err) return;
                  say("[Update] 安装失败: " + *err + "\n");
                  showError("更新失败: " + *err);
                  onUi([this] { infoLabel.SetText("更新失败"); });
                }).detach();
              });
}

}  // namespace ui
