// Starting with the user's session on Linux: a desktop entry in the XDG
// autostart directory, which the usual desktops (GNOME, KDE, Xfce, ...)
// start at log-on.
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

constexpr const char* kEntryName = "rozivoveru.desktop";

std::optional<std::string> autostartDir() {
  auto config = XdgConfigHome();
  if (!config) return std::nullopt;
  return JoinPath({*config, "autostart"});
}

std::string execValue(const std::string& exePath) { return DesktopExecArg(exePath) + " " + kStartMinimizedArg; }

// A value of the string kind: the escapes the format knows for what would
// end the line or be read as an escape.
std::string stringValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The icon the Debian package installs beside the program's prefix
// (/usr/bin/rozivoveru -> /usr/share/icons/...), when it is there. A program
// run from a build or an unpacked archive has none, and the desktop then
// shows its generic icon.
std::string installedIcon(const std::string& exePath) {
  const std::string icon =
      CleanPath(JoinPath({DirName(exePath), "..", "share", "icons", "hicolor", "64x64", "apps", "rozivoveru.png"}));
  return PathExists(icon) ? icon : std::string();
}

}  // namespace

common::MaybeError SetStartWithSystem(bool on, const std::string& exePath) {
  const auto dir = autostartDir();
  if (!dir) return std::string("no home directory for the autostart entry");
  const std::string path = JoinPath({*dir, kEntryName});
  if (!on) return RemoveFile(path);
  if (exePath.empty()) return std::string("the program's own path is unknown");
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=上网认证\n"
      "Comment=登录时启动上网认证客户端\n"
      "Exec=" +
      execValue(exePath) + "\n";
  if (const std::string icon = installedIcon(exePath); !icon.empty()) entry += "Icon=" + stringValue(icon) + "\n";
  entry +=
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  // The directory as the base directory rules want a new one: the user's alone.
  if (auto err = MakeDirs(*dir, 0700)) return err;
  return WriteFileAtomic(path, entry, 0644);
}

StartEntry StartWithSystemEntry(const std::string& exePath) {
  const auto dir = autostartDir();
  if (!dir) return StartEntry::kNone;
  auto text = ReadFile(JoinPath({*dir, kEntryName}));
  if (!text) return StartEntry::kNone;
  // Only the command counts: the other keys may have been changed by the
  // desktop's own settings (an entry switched off there stays off).
  std::istringstream lines(*text);
  bool inEntryGroup = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '[') inEntryGroup = line == "[Desktop Entry]";
    if (inEntryGroup && line.rfind("Exec=", 0) == 0) {
      return line.substr(5) == execValue(exePath) ? StartEntry::kCurrent : StartEntry::kOther;
    }
  }
  return StartEntry::kOther;
}

}  // namespace platform
