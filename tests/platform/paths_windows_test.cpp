// Windows only: volume names and both separators in path cleaning.
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace platform {
namespace {

// Checks path cleaning, text conversion and the temporary directory under Windows rules. Forward
// slashes become backslashes, and ".." never climbs above the volume: "C:\..\a" gives "C:\a", and
// a share keeps its server and share names.
TEST(WindowsPaths, CleanKeepsTheVolumeAndUsesBackslashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:/Users//x/", "C:\\Users\\x"},
      {"C:\\Users\\x\\..\\y", "C:\\Users\\y"},
      {"C:\\..\\a", "C:\\a"},
      {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
      {"AppData/Local", "AppData\\Local"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"C:\\Users\\x\\", "AppData", "Local", "Tamrix"}), "C:\\Users\\x\\AppData\\Local\\Tamrix");
  EXPECT_EQ(JoinPath({"", "AppData", "Roaming"}), "AppData\\Roaming");
}

TEST(WindowsText, WidenAndNarrowRoundTrip) {
  const std::string s = "上网认证 C:\\Temp";
  EXPECT_EQ(Narrow(Widen(s)), s);
  EXPECT_EQ(Widen("ab"), L"ab");
  EXPECT_EQ(Narrow(L""), "");
}

TEST(WindowsDirs, TempDirHasNoTrailingSeparator) {
  std::string t = TempDir();
  // A drive root such as "C:\" is three characters long and ends in a separator, so a longer path
  // is required first.
  ASSERT_GT(t.size(), 3u);
  EXPECT_NE(t.back(), '\\');
  EXPECT_TRUE(PathExists(t));
}

}  // namespace
}  // namespace platform
