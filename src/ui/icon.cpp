#include "ui/icon.h"

#include "platform/platform.h"
#include "ui/fonts_embed.h"

namespace ui {

std::string_view BuiltinIconPNG() { return embedded::IconPNG(); }

std::string AppDataDir() {
  std::string roaming = platform::Getenv("APPDATA");
  if (roaming.empty()) {
    std::string profile = platform::Getenv("USERPROFILE");
    if (!profile.empty() || platform::kIsWindows) {
      roaming = platform::JoinPath({profile, "AppData", "Roaming"});
    } else if (auto xdg = platform::XdgDataHome()) {
      // Linux without the Windows variables: the XDG data directory, never a
      // path relative to wherever the program was started.
      roaming = *xdg;
    } else {
      roaming = platform::JoinPath({"AppData", "Roaming"});  // no home directory at all
    }
  }
  return platform::JoinPath({roaming, "rozivoveru"});
}

std::string InstallIconFile() {
  std::string dir = AppDataDir();
  std::string path = platform::JoinPath({dir, "icon.png"});
  platform::MakeDirs(dir, 0755);
  platform::WriteFile(path, BuiltinIconPNG(), 0644);
  return path;
}

}  // namespace ui
