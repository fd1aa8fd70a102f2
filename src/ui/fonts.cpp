#include "ui/fonts.h"

#include "platform/platform.h"
#include "ui/fonts_embed.h"

namespace ui {

void SetupFont() {
  if (!platform::Getenv(kFontEnvVar).empty()) return;  // the user's choice stands
  std::string path = findWindowsCJKFont();
  if (path.empty()) path = extractBundledFont();
  if (!path.empty()) platform::Setenv(kFontEnvVar, path);
}

std::string findWindowsCJKFont() {
  const std::string dir = platform::WindowsFontDir();
  if (dir.empty()) return std::string();
  for (const char* name : {"msyh.ttc", "msyhbd.ttc", "simsun.ttc", "simhei.ttf"}) {
    std::string path = platform::JoinPath({dir, name});
    if (platform::PathExists(path)) return path;
  }
  return std::string();
}

std::string extractBundledFont() {
  std::string_view font = fonts::DroidSansFallback();
  std::string path = platform::JoinPath({platform::TempDir(), "tamrix_font.ttf"});
  auto size = platform::FileSize(path);
  if (size && *size == font.size()) return path;  // extracted by an earlier start
  // Written beside and renamed into place: the temporary directory is shared,
  // and a link planted under this name must be replaced, not followed.
  if (platform::WriteFileAtomic(path, font, 0644)) return std::string();
  return path;
}

}  // namespace ui
