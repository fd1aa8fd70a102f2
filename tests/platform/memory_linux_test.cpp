// Linux only: what goes back when the window hides. Real mappings of a real
// file, with the kernel's own page map as the witness.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
constexpr size_t kPages = 256;  // far more than the kernel maps around one fault

// Whether the page at `p` is mapped in memory now (bit 63 of its entry).
bool inMemory(const volatile char* p) {
  const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  uint64_t entry = 0;
  const auto at = static_cast<off_t>(reinterpret_cast<uintptr_t>(p) / kPage * sizeof entry);
  const bool read = fd >= 0 && ::pread(fd, &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry);
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(read);
  return (entry >> 63) & 1;
}

// A file whose every byte of page i is 'a' + i % 26, mapped privately.
struct MappedFile {
  testsupport::TempDir dir;
  char* base = nullptr;

  explicit MappedFile(int protection) {
    std::string data;
    for (size_t i = 0; i < kPages; ++i) data.append(kPage, static_cast<char>('a' + i % 26));
    EXPECT_FALSE(WriteFile(dir / "pages", data, 0600));
    const int fd = ::open((dir / "pages").c_str(), O_RDONLY | O_CLOEXEC);
    void* at = ::mmap(nullptr, kPages * kPage, protection, MAP_PRIVATE, fd, 0);
    ::close(fd);
    EXPECT_NE(at, MAP_FAILED);
    base = static_cast<char*>(at);
  }
  ~MappedFile() { ::munmap(base, kPages * kPage); }

  volatile char* page(size_t i) { return base + i * kPage; }
  char touch(size_t i) { return *page(i); }
};

TEST(ReleasePagesMappedSince, PagesReadAfterTheNoteGoAndThoseReadBeforeStay) {
  MappedFile f(PROT_READ);
  EXPECT_EQ(f.touch(0), 'a');
  const MappedFiles before = NoteMappedFiles();
  EXPECT_EQ(f.touch(200), static_cast<char>('a' + 200 % 26));
  ASSERT_TRUE(inMemory(f.page(0)));
  ASSERT_TRUE(inMemory(f.page(200)));

  ReleasePagesMappedSince(before);
  EXPECT_TRUE(inMemory(f.page(0)));
  EXPECT_FALSE(inMemory(f.page(200)));
  // Read back from the file when used again.
  EXPECT_EQ(f.touch(200), static_cast<char>('a' + 200 % 26));
}

TEST(ReleasePagesMappedSince, AChangedPageOfAReadOnlyMappingKeepsItsContents) {
  // As relocated data is: written while writable, then made read-only. Its
  // contents exist nowhere but in that page, so dropping it would lose them.
  MappedFile f(PROT_READ);
  const MappedFiles before = NoteMappedFiles();
  ASSERT_EQ(::mprotect(f.base, kPages * kPage, PROT_READ | PROT_WRITE), 0);
  *f.page(100) = '!';
  ASSERT_EQ(::mprotect(f.base, kPages * kPage, PROT_READ), 0);
  EXPECT_EQ(f.touch(150), static_cast<char>('a' + 150 % 26));

  ReleasePagesMappedSince(before);
  EXPECT_TRUE(inMemory(f.page(100)));
  EXPECT_EQ(f.touch(100), '!');
  EXPECT_FALSE(inMemory(f.page(150)));
}

TEST(ReleasePagesMappedSince, AFileMappedAfterTheNoteGoesWhole) {
  const MappedFiles before = NoteMappedFiles();
  MappedFile f(PROT_READ);
  f.touch(0);
  f.touch(200);

  ReleasePagesMappedSince(before);
  EXPECT_FALSE(inMemory(f.page(0)));
  EXPECT_FALSE(inMemory(f.page(200)));
  EXPECT_EQ(f.touch(200), static_cast<char>('a' + 200 % 26));
}

}  // namespace
}  // namespace platform
