#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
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

// One file mapping of the process, from /proc/self/smaps (or maps, which
// has no page counts: clean is then unknown and left true).
struct FileMapping {
  uintptr_t begin = 0, end = 0;
  bool writable = false;
  bool clean = true;  // no page of it was changed or made anonymous
  std::string path;
};

std::vector<FileMapping> fileMappings(const char* source = "/proc/self/smaps") {
  std::vector<FileMapping> out;
  std::ifstream smaps(source);
  std::string line;
  bool file = false;
  while (std::getline(smaps, line)) {
    const size_t colon = line.find(':');
    const size_t space = line.find(' ');
    if (colon != std::string::npos && (space == std::string::npos || colon < space)) {
      // A field of the mapping above it.
      if (!file) continue;
      const bool counts = line.rfind("Private_Dirty:", 0) == 0 || line.rfind("Shared_Dirty:", 0) == 0 ||
                          line.rfind("Anonymous:", 0) == 0;
      if (counts && std::stoul(line.substr(colon + 1)) != 0) out.back().clean = false;
      continue;
    }
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in, path);
    path.erase(0, path.find_first_not_of(' '));
    const size_t dash = range.find('-');
    file = !path.empty() && path[0] == '/' && inode != "0" && dash != std::string::npos;
    if (!file) continue;
    FileMapping m;
    m.begin = std::stoull(range.substr(0, dash), nullptr, 16);
    m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    m.writable = perms.find('w') != std::string::npos;
    m.path = path;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

std::set<std::string> MappedFiles() {
  // Only the names: maps lists them without smaps' page walk, which costs
  // about a millisecond on the way to the first frame.
  std::set<std::string> files;
  for (const FileMapping& m : fileMappings("/proc/self/maps")) files.insert(m.path);
  return files;
}

void ReleaseFilesMappedSince(const std::set<std::string>& before) {
  for (const FileMapping& m : fileMappings()) {
    if (before.count(m.path)) continue;
    void* at = reinterpret_cast<void*>(m.begin);
    if (!m.writable && m.clean) {
      // Every page of it is the file's own and none can change (it is not
      // writable): dropped, each is read back from the file when used. The
      // pages go whether or not other processes map the same file too.
      madvise(at, m.end - m.begin, MADV_DONTNEED);
    } else {
#ifdef MADV_PAGEOUT
      // Changed pages (relocations, data) must keep their contents:
      // MADV_PAGEOUT only reclaims what it can without losing any.
      madvise(at, m.end - m.begin, MADV_PAGEOUT);
#endif
    }
  }
}

}  // namespace platform
