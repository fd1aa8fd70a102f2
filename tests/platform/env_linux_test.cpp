// Linux only: the XDG rules, TMPDIR, HOME, /proc/self/exe and root.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support/scoped_env.h"

namespace platform {
namespace {

// Checks how the directory lookups follow the environment. The lookups are called again after each
// change in the same process, so an answer kept from an earlier call would fail. The expected
// program path and admin state are asked from the system directly instead of being written down.
TEST(LinuxDirs, XdgVariablesWinWhenAbsoluteElseTheHomeDefaults) {
  testsupport::ScopedEnv g;
  g.save({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"});
  Setenv("HOME", "/home/someone");
  Setenv("XDG_CONFIG_HOME", "/cfg");
  Setenv("XDG_DATA_HOME", "/data");
  EXPECT_EQ(XdgConfigHome(), "/cfg");
  EXPECT_EQ(XdgDataHome(), "/data");
  // An empty value and a relative one are both ignored, so each lookup falls back to its path
  // under HOME.
  Setenv("XDG_CONFIG_HOME", "");
  Setenv("XDG_DATA_HOME", "not/absolute");
  EXPECT_EQ(XdgConfigHome(), "/home/someone/.config");
  EXPECT_EQ(XdgDataHome(), "/home/someone/.local/share");
  // Without HOME the user database still knows the home directory.
  Unsetenv("HOME");
  Unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(XdgConfigHome());
  EXPECT_EQ(XdgConfigHome()->front(), '/');
  EXPECT_FALSE(HomeDir().empty());
}

TEST(LinuxDirs, TempDirFollowsTmpdir) {
  testsupport::ScopedEnv g;
  g.save({"TMPDIR"});
  Setenv("TMPDIR", "/var/tmp/roz");
  EXPECT_EQ(TempDir(), "/var/tmp/roz");
  Setenv("TMPDIR", "");
  EXPECT_EQ(TempDir(), "/tmp");
  Unsetenv("TMPDIR");
  EXPECT_EQ(TempDir(), "/tmp");
}

TEST(LinuxDirs, ExecutablePathIsTheResolvedProgram) {
  char buf[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", buf), nullptr);
  EXPECT_EQ(ExecutablePath(), std::string(buf));
}

TEST(LinuxAdmin, IsTheEffectiveUserBeingRoot) { EXPECT_EQ(CheckAdmin(), ::geteuid() == 0); }

TEST(LinuxPaths, RootStaysRooted) {
  // The ".." at the root has nowhere to go and is dropped, and the last ".." takes "c" with it.
  EXPECT_EQ(CleanPath("/../a//b/./c/.."), "/a/b");
  EXPECT_EQ(CleanPath("/"), "/");
  EXPECT_EQ(JoinPath({"/", "tmp", "x/"}), "/tmp/x");
}

}  // namespace
}  // namespace platform
