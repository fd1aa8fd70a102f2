#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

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

}  // namespace platform
