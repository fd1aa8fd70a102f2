// Where the settings file lives, decided from the environment.
#include <gtest/gtest.h>

#include "build_config.h"
#include "config/config.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace config {
namespace {

TEST(ConfigDir, LocalAppDataThenAppDataThenTheProfile) {
  const std::string a = platform::JoinPath({platform::TempDir(), "roz-local"});
  const std::string b = platform::JoinPath({platform::TempDir(), "roz-roaming"});
  const std::string c = platform::JoinPath({platform::TempDir(), "roz-profile"});
  // An empty variable counts as absent, so the first non-empty one is the base. The profile alone
  // gets AppData and Local added before the program's directory.
  struct Case {
    std::string local, roaming, profile, want;
  } cases[] = {
      {a, b, c, platform::JoinPath({a, "Tamrix"})},
      {"", b, c, platform::JoinPath({b, "Tamrix"})},
      {"", "", c, platform::JoinPath({c, "AppData", "Local", "Tamrix"})},
      {a, "", "", platform::JoinPath({a, "Tamrix"})},
      // Doubled and trailing separators are cleaned away.
      {a + "//", "", "", platform::JoinPath({a, "Tamrix"})},
  };
  for (const auto& k : cases) {
    testsupport::ScopedEnv env;
    // Each case sets all three variables, so neither the machine's own values nor the previous
    // case can decide the result.
    env.set("LOCALAPPDATA", k.local);
    env.set("APPDATA", k.roaming);
    env.set("USERPROFILE", k.profile);
    EXPECT_EQ(getDefaultConfigDir(), k.want) << k.local << "|" << k.roaming << "|" << k.profile;
    // The manager has to arrive at the same directory as the free function, so it is built while
    // the case's variables are in force.
    ConfigManager m = NewConfigManager(build::kConfigKey);
    EXPECT_EQ(m.configDir(), k.want);
    EXPECT_EQ(m.configFile(), platform::JoinPath({k.want, "tamrix_config.dat"}));
  }
}

TEST(ConfigDir, AnEmptyLocalAppDataGivesWayToAppData) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv env;
  env.set("LOCALAPPDATA", "");
  env.set("APPDATA", dir.path());
  ConfigManager m = NewConfigManager(build::kConfigKey);
  // Save returns an error or nothing, so false means success. The test makes no Tamrix directory
  // itself, which leaves that to Save.
  ASSERT_FALSE(m.Save(DefaultConfig()));
  EXPECT_TRUE(platform::PathExists(platform::JoinPath({dir.path(), "Tamrix", "tamrix_config.dat"})));
  EXPECT_TRUE(m.Load());
}

}  // namespace
}  // namespace config
