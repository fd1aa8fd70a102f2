#include "ui/icon.h"

#include "platform/platform.h"
#include "ui/fonts_embed.h"

namespace ui {

std::string_view BuiltinIconPNG() { return embedded::IconPNG(); }

std::string AppDataDir() { return platform::JoinPath({platform::RoamingAppDataDir(), "rozivoveru"}); }

std::string InstallIconFile() {
  std::string dir = AppDataDir();
  std::string path = platform::JoinPath({dir, "icon.png"});
  platform::MakeDirs(dir, 0755);
  platform::WriteFile(path, BuiltinIconPNG(), 0644);
  return path;
}

}  // namespace ui
