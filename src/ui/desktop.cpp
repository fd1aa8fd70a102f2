#include "ui/desktop.h"

#include <string>

#include "common/console.h"
#include "platform/platform.h"
#include "ui/icon.h"

namespace ui {

void installDesktopFile() {
  // The launcher starts the program as the session's user. The link methods
  // go through NetworkManager, whose own authorization lets the user of an
  // active session bring connections up and down, and the portal needs no
  // rights at all. Started through pkexec instead, the program would run as
  // root without the session's display variables and could not open its
  // window.
  const std::string exe = platform::ExecutablePath();
  std::string icon = InstallIconFile();
  std::string dir = platform::LauncherDir();
  platform::MakeDirs(dir, 0755);
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=上网认证\n"
      "Comment=上网认证客户端\n"
      "Exec=" +
      platform::DesktopExecArg(exe) +
      "\n"
      "Icon=" +
      icon +
      "\n"
      "Terminal=false\n"
      "Categories=Network;\n";
  // Claiming success for a launcher that was never written would send the
  // user looking for it in vain.
  if (auto err = platform::WriteFile(dir + "/tamrix.desktop", entry, 0644)) {
    common::Err("创建桌面快捷方式失败: " + *err + "\n");
    return;
  }
  common::Err("已创建: " + dir + "/tamrix.desktop\n");
  common::Err("在应用菜单搜索 上网认证 即可启动\n");
}

}  // namespace ui
