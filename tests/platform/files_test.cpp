// Whole-file reading and writing, directories and removal.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/strings.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

// Runs the file helpers against real files in temporary directories. The calls that write, create
// or remove return an error on failure and nothing on success, so EXPECT_FALSE around them means
// that they worked. Plain and atomic writes go through the same checks where their results must
// agree.
size_t entriesIn(const std::string& dir) {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(Files, WriteThenReadGivesTheSameBytes) {
  testsupport::TempDir dir;
  // The length is explicit because the constructor would otherwise stop at the NUL after "binary".
  // The 16 bytes are the 15 written out plus the literal's closing NUL.
  std::string data("binary\0\xff\r\n data", 16);
  for (auto write : {&WriteFile, &WriteFileAtomic}) {
    std::string path = dir / "f.bin";
    ASSERT_FALSE(write(path, data, 0644));
    auto r = ReadFile(path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, data);
    EXPECT_EQ(FileSize(path), data.size());
    // Replacing writes leave only the new content, also when it is shorter.
    ASSERT_FALSE(write(path, "short", 0644));
    EXPECT_EQ(ReadFile(path).value(), "short");
    ASSERT_FALSE(write(path, "", 0644));
    EXPECT_EQ(ReadFile(path).value(), "");
  }
  // Both writers used the same path, so exactly one entry may remain after six writes.
  EXPECT_EQ(entriesIn(dir.path()), 1u) << "no temporary file may stay behind";
}

TEST(Files, ErrorsNameTheOperationAndThePath) {
  testsupport::TempDir dir;
  std::string missing = dir / "missing.txt";
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  // Just the prefix is compared, as the reason after it comes from the system.
  EXPECT_TRUE(common::HasPrefix(r.error(), "open " + missing + ": ")) << r.error();

  std::string inMissingDir = JoinPath({dir.path(), "no", "such", "file"});
  auto err = WriteFile(inMissingDir, "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_TRUE(common::HasPrefix(*err, "open " + inMissingDir + ": ")) << *err;
  // The atomic write has to fail here too, but its wording is left open.
  err = WriteFileAtomic(inMissingDir, "x", 0644);
  ASSERT_TRUE(err);
  EXPECT_FALSE(PathExists(JoinPath({dir.path(), "no"})));
}

TEST(Files, MakeDirsCreatesParentsAndAcceptsExistingDirectories) {
  testsupport::TempDir dir;
  std::string deep = JoinPath({dir.path(), "a", "b", "c"});
  ASSERT_FALSE(MakeDirs(deep, 0755));
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_FALSE(MakeDirs(deep, 0755));
  EXPECT_FALSE(MakeDirs(deep + std::string(1, kPathSeparator), 0755));

  std::string file = dir / "plain";
  ASSERT_FALSE(WriteFile(file, "x", 0644));
  // Something already at the path is accepted only if it is a directory; a plain file is an error,
  // both as the target and as a parent.
  EXPECT_TRUE(MakeDirs(file, 0755));
  EXPECT_TRUE(MakeDirs(JoinPath({file, "below"}), 0755));
}

TEST(Files, ExistsSizeAndRemove) {
  testsupport::TempDir dir;
  std::string path = dir / "x";
  EXPECT_FALSE(PathExists(path));
  EXPECT_FALSE(FileSize(path));
  EXPECT_FALSE(RemoveFile(path)) << "a missing file counts as removed";
  ASSERT_FALSE(WriteFile(path, std::string(1234, 'z'), 0644));
  EXPECT_TRUE(PathExists(path));
  EXPECT_TRUE(PathExists(dir.path()));
  EXPECT_EQ(FileSize(path), 1234u);
  EXPECT_FALSE(RemoveFile(path));
  EXPECT_FALSE(PathExists(path));
  // A directory is not removed as a file.
  EXPECT_TRUE(RemoveFile(dir.path()));
}

TEST(Files, UnicodeNamesWork) {
  testsupport::TempDir dir;
  std::string sub = JoinPath({dir.path(), "上网认证"});
  ASSERT_FALSE(MakeDirs(sub, 0755));
  std::string path = JoinPath({sub, "配置.dat"});
  ASSERT_FALSE(WriteFileAtomic(path, "内容", 0600));
  EXPECT_EQ(ReadFile(path).value(), "内容");
  EXPECT_TRUE(PathExists(path));
}

}  // namespace
}  // namespace platform
