// The per-user directories of the program's files. The Windows variables
// rule wherever they are set; Linux without them falls back on the XDG base
// directories, never on a path relative to wherever the program started.
#include "platform/platform.h"

namespace platform {

std::string RoamingAppDataDir() {
  std::string roaming = Getenv("APPDATA");
  if (!roaming.empty()) return roaming;
  std::string profile = Getenv("USERPROFILE");
  if (!profile.empty() || kIsWindows) return JoinPath({profile, "AppData", "Roaming"});
  if (auto xdg = XdgDataHome()) return *xdg;
  return JoinPath({"AppData", "Roaming"});  // no home directory at all
}

std::string LocalAppDataDir() {
  std::string local = Getenv("LOCALAPPDATA");
  if (!local.empty()) return local;
  std::string roaming = Getenv("APPDATA");
  if (!roaming.empty()) return roaming;
  std::string profile = Getenv("USERPROFILE");
  if (!profile.empty() || kIsWindows) return JoinPath({profile, "AppData", "Local"});
  if (auto xdg = XdgConfigHome()) return *xdg;
  return JoinPath({"AppData", "Local"});  // no home directory at all
}

std::string WindowsFontDir() {
  std::string windir = Getenv("WINDIR");
  if (windir.empty()) {
    // "C:\Windows" means nothing on Linux (it would be a relative name).
    if (!kIsWindows) return std::string();
    windir = "C:\\Windows";
  }
  return JoinPath({windir, "Fonts"});
}

std::vector<std::string> RasPhonebookPaths() {
  static constexpr const char* kTail = "\\Microsoft\\Network\\Connections\\Pbk\\rasphone.pbk";
  std::string user = Getenv("APPDATA");
  if (user.empty()) user = Getenv("USERPROFILE") + "\\AppData\\Roaming";
  std::string all = Getenv("ALLUSERSPROFILE");
  if (all.empty()) all = "C:\\ProgramData";
  return {user + kTail, all + kTail};
}

std::string LauncherDir() { return HomeDir() + "/.local/share/applications"; }

}  // namespace platform
