// The three check boxes under the password: 记住密码, 自动登录 and 开机启动.
// Each is in the settings file the moment it changes, and 开机启动 also
// writes or removes the system's autostart entry.
#include <mutex>

#include "common/console.h"
#include "platform/platform.h"
#include "ui/app.h"

namespace ui {

void App::buildChecks() {
  savePwdCheck.label = "记住密码";
  savePwdCheck.onChanged = [this](bool on) {
    {
      std::lock_guard<std::mutex> lock(cfgMu);
      if (cfg) cfg->SavePwd = on ? 1 : 0;
    }
    if (settingBoxes_) return;
    // 自动登录 logs in with the saved password: without one it cannot.
    if (!on && autoLoginCheck.checked) {
      autoLoginCheck.SetChecked(false);  // saves, with this box too
      infoLabel.SetText("自动登录需要保存密码，已同时取消自动登录");
      return;
    }
    boxChanged();
  };

  autoLoginCheck.label = "自动登录";
  autoLoginCheck.onChanged = [this](bool on) {
    {
      std::lock_guard<std::mutex> lock(cfgMu);
      if (cfg) cfg->AutoLogin = on ? 1 : 0;
    }
    // Unticked: no pending login again.
    if (!on) stopPolicy();
    if (settingBoxes_) return;
    if (on && !savePwdCheck.checked) {
      savePwdCheck.SetChecked(true);  // saves, with this box too
      infoLabel.SetText("自动登录需要保存密码，已同时勾选记住密码");
      return;
    }
    boxChanged();
  };

  startWithSystemCheck.label = "开机启动";
  startWithSystemCheck.onChanged = [this](bool on) {
    {
      std::lock_guard<std::mutex> lock(cfgMu);
      if (cfg) cfg->StartWithSystem = on ? 1 : 0;
    }
    if (settingBoxes_) return;
    applyStartWithSystem(on);
    boxChanged();
  };
}

void App::boxChanged() {
  bool haveRecord;
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    haveRecord = cfg.has_value();
  }
  // A file that could not be read is left alone until a login writes the
  // settings anew.
  if (haveRecord) saveConfig();
}

void App::applyStartWithSystem(bool on) {
  startEntryWanted_ = on ? 1 : 0;
  // Tasks run side by side: whichever gets the lock first carries out the
  // newest wish, and the ones after it find nothing left to do.
  tasks_.Spawn([this] {
    std::lock_guard<std::mutex> lock(startEntryMu_);
    const int want = startEntryWanted_.exchange(-1);
    if (want < 0) return;
    if (auto err = platform::SetStartWithSystem(want == 1, platform::ExecutablePath())) {
      showError(std::string(want == 1 ? "设置开机启动失败: " : "取消开机启动失败: ") + *err);
    }
  });
}

void App::keepStartEntryCurrent() {
  {
    std::lock_guard<std::mutex> lock(cfgMu);
    if (!cfg || cfg->StartWithSystem == 0) return;
  }
  tasks_.Spawn([this] {
    std::lock_guard<std::mutex> lock(startEntryMu_);
    // A box changed meanwhile: its own write decides.
    if (startEntryWanted_.load() >= 0) return;
    const std::string exe = platform::ExecutablePath();
    // An entry the user removed in the system's own settings stays removed.
    if (platform::StartWithSystemEntry(exe) != platform::StartEntry::kOther) return;
    if (auto err = platform::SetStartWithSystem(true, exe)) {
      common::Out("[Autostart] 更新开机启动项失败: " + *err + "\n");
    } else {
      common::Out("[Autostart] 开机启动项已指向 " + exe + "\n");
    }
  });
}

}  // namespace ui
