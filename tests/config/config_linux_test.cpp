// Linux only: file permissions and the XDG fallback when none of the
// Windows variables is set.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "build_config.h"
#include "config/config.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace config {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(ConfigFileLinux, FileIsOwnerOnlyInAnOwnerOnlyDirectory) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv env;
  env.set("LOCALAPPDATA", dir / "deep/er");
  ConfigManager m = NewConfigManager(build::kConfigKey);
  ASSERT_FALSE(m.Save(DefaultConfig()));
  EXPECT_EQ(modeOf(m.configFile()), 0600u);
  EXPECT_EQ(modeOf(m.configDir()), 0700u);
  // A replacing save keeps the file owner-only.
  ASSERT_EQ(::chmod(m.configFile().c_str(), 0644), 0);
  ASSERT_FALSE(m.Save(DefaultConfig()));
  EXPECT_EQ(modeOf(m.configFile()), 0600u);
}

TEST(ConfigDirLinux, WithoutWindowsVariablesTheXdgConfigDirectoryIsUsed) {
  testsupport::TempDir dir;
  struct Case {
    const char* xdg;  // nullptr: unset
    std::string home;
    std::string want;
  } cases[] = {
      {"/srv/xdg-config", dir.path(), "/srv/xdg-config/Tamrix"},
      {nullptr, dir.path(), dir.path() + "/.config/Tamrix"},
      {"", dir.path(), dir.path() + "/.config/Tamrix"},
      // A relative XDG value is not a base directory; the default is used.
      {"relative/cfg", dir.path(), dir.path() + "/.config/Tamrix"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env;
    env.unset("LOCALAPPDATA");
    env.set("APPDATA", "");
    env.unset("USERPROFILE");
    env.set("HOME", c.home);
    if (c.xdg) {
      env.set("XDG_CONFIG_HOME", c.xdg);
    } else {
      env.unset("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(getDefaultConfigDir(), c.want);
    EXPECT_EQ(getDefaultConfigDir()[0], '/');
  }
}

}  // namespace
}  // namespace config
