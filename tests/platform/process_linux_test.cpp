// Program lookup and start failures on Linux, with stand-in scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

class PathDir : public ::testing::Test {
 protected:
  void SetUp() override { env.set("PATH", "/nonexistent:relative/dir::" + dir); }
  void script(const std::string& name, const std::string& body, int mode = 0755) {
    std::string path = dir + "/" + name;
    ASSERT_FALSE(platform::WriteFile(path, "#!/bin/sh\n" + body, mode));
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
  }
  testsupport::TempDir tmp{"roz-proc"};
  const std::string dir = tmp.path();
  testsupport::ScopedEnv env;
};

TEST_F(PathDir, FindsProgramsOnPathSkippingEmptyAndRelativeEntries) {
  script("roz-tool", "echo \"$#:$1\"\n");
  auto found = platform::LookPath("roz-tool");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, dir + "/roz-tool");
  auto r = platform::RunHidden("roz-tool", {"a b c"});
  EXPECT_EQ(r.output, "1:a b c\n");
  EXPECT_EQ(r.error, "");
}

TEST_F(PathDir, FileWithoutExecuteBitIsNotAProgram) {
  script("roz-data", "exit 0\n", 0644);
  auto r = platform::RunHidden("roz-data", {});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "exec: \"roz-data\": executable file not found in $PATH");
}

TEST_F(PathDir, ExplicitPathThatCannotRunNamesTheReason) {
  auto r = platform::RunHidden(dir + "/missing", {});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "fork/exec " + dir + "/missing: no such file or directory");
}

TEST_F(PathDir, SignalDeathIsAnError) {
  script("roz-kill", "kill -9 $$\n");
  auto r = platform::RunHidden("roz-kill", {});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.error, "signal: killed");
}

TEST_F(PathDir, StandardInputIsEmpty) {
  script("roz-cat", "/bin/cat; echo end\n");
  auto r = platform::RunHidden("roz-cat", {});
  EXPECT_EQ(r.output, "end\n");
}

}  // namespace
