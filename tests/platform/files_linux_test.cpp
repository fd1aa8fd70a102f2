// Linux only: permission bits of written files and directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

// Checks permission bits and file replacement through the system's own view. The mode tests read
// back with stat what the write calls left on disk, keeping just the nine permission bits so the
// file type does not disturb the comparison.
unsigned modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(LinuxFiles, ModesAreApplied) {
  testsupport::TempDir dir;
  // A umask of 022 leaves 0700, 0644 and 0600 whole; under 077 a requested 0644 would come out as
  // 0600.
  mode_t old = ::umask(022);
  ASSERT_FALSE(MakeDirs(dir / "private/inner", 0700));
  EXPECT_EQ(modeOf(dir / "private"), 0700u);
  EXPECT_EQ(modeOf(dir / "private/inner"), 0700u);
  ASSERT_FALSE(WriteFile(dir / "plain", "x", 0644));
  EXPECT_EQ(modeOf(dir / "plain"), 0644u);
  ASSERT_FALSE(WriteFileAtomic(dir / "secret", "x", 0600));
  EXPECT_EQ(modeOf(dir / "secret"), 0600u);
  ASSERT_FALSE(WriteFileAtomic(dir / "shared", "x", 0644));
  EXPECT_EQ(modeOf(dir / "shared"), 0644u);
  ::umask(old);
}

TEST(LinuxFiles, AtomicWriteReplacesTheInodeSoOldReadersKeepTheOldContent) {
  testsupport::TempDir dir;
  std::string path = dir / "f";
  ASSERT_FALSE(WriteFileAtomic(path, "old", 0600));
  // Opened before the second write, so it stays tied to the first file; overwriting in place would
  // show through it.
  FILE* held = ::fopen(path.c_str(), "rb");
  ASSERT_NE(held, nullptr);
  ASSERT_FALSE(WriteFileAtomic(path, "new content", 0600));
  char buf[16] = {};
  size_t n = ::fread(buf, 1, sizeof buf, held);
  ::fclose(held);
  EXPECT_EQ(std::string(buf, n), "old");
  EXPECT_EQ(ReadFile(path).value(), "new content");
}

}  // namespace
}  // namespace platform
