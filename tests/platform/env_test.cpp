// Environment variables, well-known directories and path joining.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/platform.h"

namespace platform {
namespace {

// Checks the environment and path helpers with expectations that hold on more than one system.
// Directories are tested by their properties, since their values differ between machines, and
// joined paths are compared using the platform's own separator.
TEST(Env, SetReadAndUnset) {
  const std::string name = "ROZ_PLATFORM_TEST_VAR";
  Unsetenv(name);
  EXPECT_FALSE(IsEnvSet(name));
  EXPECT_EQ(Getenv(name), "");
  Setenv(name, "值 with blanks");
  EXPECT_TRUE(IsEnvSet(name));
  EXPECT_EQ(Getenv(name), "值 with blanks");
  Setenv(name, "");
  // Getenv gives the same "" for an unset variable, so it cannot tell the two apart.
  EXPECT_EQ(Getenv(name), "");
  Unsetenv(name);
  EXPECT_FALSE(IsEnvSet(name));
}

TEST(Dirs, TempAndExecutableAreAbsoluteAndExist) {
  std::string tmp = TempDir();
  ASSERT_FALSE(tmp.empty());
  EXPECT_TRUE(std::filesystem::path(tmp).is_absolute()) << tmp;
  EXPECT_TRUE(PathExists(tmp));
  std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(PathExists(exe));
  EXPECT_NE(exe.find("test_platform"), std::string::npos) << exe;
  EXPECT_FALSE(HomeDir().empty());
}

TEST(Paths, JoinCleansTheResult) {
  const std::string s(1, kPathSeparator);
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string want;
  };
  // Empty parts are skipped, so a leading "" adds no separator. A ".." removes the part before it,
  // but stays when there is none.
  const Case cases[] = {
      {{"a", "b"}, "a" + s + "b"},
      {{"a/", "/b/"}, "a" + s + "b"},
      {{"a//b", ".", "c"}, "a" + s + "b" + s + "c"},
      {{"a", "..", "b"}, "b"},
      {{"", "AppData", "Local"}, "AppData" + s + "Local"},
      {{"..", "x"}, ".." + s + "x"},
      {{"", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.parts), c.want);
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/.."), ".");
}

}  // namespace
}  // namespace platform
