#include "ui/desktop.h"

#include <string>

#include "common/console.h"
#include "platform/platform.h"
#include "ui/icon.h"

namespace ui {

namespace {

// An Exec argument as desktop entries want it: as it is when it holds only
// ordinary characters, else in double quotes with \ " ` $ escaped (the
// escape itself escaped again, as the string rules of the file ask), so that a
// program path with blanks still starts the program. A "%" is doubled
// either way (a single one starts a field code).
std::string execArg(const std::string& arg) {
  bool plain = !arg.empty();
  for (unsigned char c : arg) {
    if (c <= ' ' || std::string_view("\"'\\><~|&;$*?#()`=").find(static_cast<char>(c)) != std::string_view::npos) {
      plain = false;
    }
  }
  std::string out = plain ? "" : "\"";
  for (char c : arg) {
    if (c == '%') {
      out.append("%%");
    } else if (!plain && c == '\\') {
      out.append("\\\\\\\\");  // string escape of the quoting escape: four
    } else if (!plain && (c == '"' || c == '`' || c == '$')) {
      out.append("\\\\");  // the quoting escape, itself escaped as a string
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  if (!plain) out.push_back('"');
  return out;
}

}  // namespace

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
      execArg(exe) +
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
