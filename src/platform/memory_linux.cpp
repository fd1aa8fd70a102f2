#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

void ReleaseBuiltInPages(std::string_view data) {
  // Whole pages inside the data only: a page it shares with its neighbours
  // stays. The data lies in a read-only mapping of the program's file, so
  // dropped pages are read back from the file, never handed back as zeros.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(data.data()) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data.data()) + data.size()) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void ReleaseFreeHeap() { malloc_trim(0); }

namespace {

// One file mapping of the process, from /proc/self/maps.
struct FileMapping {
  uintptr_t begin = 0, end = 0;
  bool writable = false;
  std::string path;
};

// The next field of a line, up to a space; the line goes past it and the
// spaces after it.
std::string_view nextField(std::string_view& line) {
  const size_t space = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, space);
  line.remove_prefix(space);
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  return field;
}

std::vector<FileMapping> fileMappings() {
  std::vector<FileMapping> out;
  // Read with read(2) (ReadFile), not a stream: this runs on the way to the
  // first frame, and a stream would build the C++ locale there.
  const auto maps = ReadFile("/proc/self/maps");
  std::string_view rest = maps.ok() ? std::string_view(*maps) : std::string_view();
  while (!rest.empty()) {
    const size_t newline = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(std::min(newline + 1, rest.size()));
    const std::string_view range = nextField(line);
    const std::string_view perms = nextField(line);
    nextField(line);  // offset
    nextField(line);  // device
    const std::string_view inode = nextField(line);
    const std::string_view path = line;  // the rest, spaces and all
    const size_t dash = range.find('-');
    if (path.empty() || path[0] != '/' || inode == "0" || dash == std::string_view::npos) continue;
    FileMapping m;
    std::from_chars(range.data(), range.data() + dash, m.begin, 16);
    std::from_chars(range.data() + dash + 1, range.data() + range.size(), m.end, 16);
    m.writable = perms.find('w') != std::string_view::npos;
    m.path = std::string(path);
    out.push_back(std::move(m));
  }
  return out;
}

// Of each page of [begin, end), its entry in /proc/self/pagemap: bit 63 says
// the page is in memory, bit 61 that it is the file's own page (a private
// copy, such as relocated data, is not). Empty when it cannot be read.
std::vector<uint64_t> pageEntries(int pagemap, uintptr_t begin, uintptr_t end) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  std::vector<uint64_t> entries((end - begin) / page);
  const size_t bytes = entries.size() * sizeof(uint64_t);
  const auto at = static_cast<off_t>(begin / page * sizeof(uint64_t));
  if (pagemap < 0 || pread(pagemap, entries.data(), bytes, at) != static_cast<ssize_t>(bytes)) return {};
  return entries;
}

constexpr uint64_t kInMemory = 1ull << 63;
constexpr uint64_t kFilePage = 1ull << 61;

// The page map, closed when it goes.
struct PageMap {
  int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  ~PageMap() {
    if (fd >= 0) close(fd);
  }
};

// Drops the pages of a read-only mapping that are in memory, are still the
// file's own, and were not in memory before (`before` empty: none was).
// Each is read back from the file when used; the pages go whether or not
// other processes map the same file too. A private copy (relocated data
// made read-only afterwards) is never dropped: its contents exist nowhere
// else.
void dropPagesReadSince(int pagemap, const FileMapping& m, const std::vector<uint8_t>& before) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::vector<uint64_t> entries = pageEntries(pagemap, m.begin, m.end);
  if (!before.empty() && entries.size() != before.size()) return;
  size_t run = 0;  // pages to drop that end before i
  for (size_t i = 0; i <= entries.size(); ++i) {
    const bool drop =
        i < entries.size() && (entries[i] & kInMemory) && (entries[i] & kFilePage) && (before.empty() || !before[i]);
    if (drop) {
      ++run;
      continue;
    }
    if (run > 0) madvise(reinterpret_cast<void*>(m.begin + (i - run) * page), run * page, MADV_DONTNEED);
    run = 0;
  }
}

}  // namespace

MappedFiles NoteMappedFiles() {
  // From maps, not smaps: maps lists the mappings without smaps' page walk,
  // which costs about a millisecond on the way to the first frame; the page
  // map of the read-only ones is a few dozen KiB.
  MappedFiles noted;
  PageMap map;
  for (const FileMapping& m : fileMappings()) {
    noted.paths.insert(m.path);
    if (m.writable) continue;
    MappedFiles::Pages pages{m.begin, m.end, {}};
    const std::vector<uint64_t> entries = pageEntries(map.fd, m.begin, m.end);
    pages.inMemory.resize(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) pages.inMemory[i] = (entries[i] & kInMemory) != 0;
    noted.readOnly.push_back(std::move(pages));
  }
  return noted;
}

void ReleasePagesMappedSince(const MappedFiles& before) {
  PageMap map;
  for (const FileMapping& m : fileMappings()) {
    const bool mappedThen = before.paths.count(m.path) != 0;
    if (m.writable) {
#ifdef MADV_PAGEOUT
      // Data of a library loaded since: its changed pages must keep their
      // contents, and MADV_PAGEOUT only reclaims what it can without
      // losing any.
      if (!mappedThen) madvise(reinterpret_cast<void*>(m.begin), m.end - m.begin, MADV_PAGEOUT);
#endif
      continue;
    }
    if (!mappedThen) {
      dropPagesReadSince(map.fd, m, {});
      continue;
    }
    const auto noted = std::lower_bound(before.readOnly.begin(), before.readOnly.end(), m.begin,
                                        [](const MappedFiles::Pages& p, uintptr_t b) { return p.begin < b; });
    // A mapping that is not the one noted (a library unloaded and another
    // loaded at its place) is left as it is.
    if (noted != before.readOnly.end() && noted->begin == m.begin && noted->end == m.end && !noted->inMemory.empty()) {
      dropPagesReadSince(map.fd, m, noted->inMemory);
    }
  }
}

}  // namespace platform
