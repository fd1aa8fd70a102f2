#include <windows.h>

#include <malloc.h>

#include "platform/platform.h"

namespace platform {

void ReleaseBuiltInPages(std::string_view data) {
  // VirtualUnlock on pages that are not locked takes them out of the
  // working set; the image's pages are read back from the file when
  // touched again. It reports ERROR_NOT_LOCKED, as documented for this use.
  if (!data.empty()) VirtualUnlock(const_cast<char*>(data.data()), data.size());
}

void ReleaseFreeHeap() { _heapmin(); }

// The window's DLLs (opengl32 and the driver) are few and small here, and
// Windows trims an idle process's working set by itself.
MappedFiles NoteMappedFiles() { return {}; }
void ReleasePagesMappedSince(const MappedFiles&) {}

}  // namespace platform
