/*
 * Fills the libarchive function table once per process, either by looking up each name in a shared
 * library or by taking the linked addresses. A failed load is kept too, so later calls return null
 * with the same reason and do not try again.
 */
#include "update/archive_api.h"

#include "platform/platform.h"

namespace update {

namespace {

struct Loaded {
  ArchiveApi api{};
  bool ok = false;
  std::string why;
};

#if defined(ROZ_ARCHIVE_LIBRARY)
Loaded load() {
  Loaded l;
  auto lib = platform::OpenSharedLibrary(ROZ_ARCHIVE_LIBRARY);
  if (!lib.ok()) {
    l.why = "cannot load libarchive: " + lib.error();
    return l;
  }
  // One missing entry (a libarchive older than the one built against)
  // makes the whole table unusable.
  std::string missing;
// The macro argument serves twice: as text for the symbol looked up, and as the slot it fills.
#define ROZ_ARCHIVE_FIND(name) platform::FindSharedLibraryFunction(*lib, #name, l.api.name, missing);
  ROZ_ARCHIVE_FUNCTIONS(ROZ_ARCHIVE_FIND)
#undef ROZ_ARCHIVE_FIND
  if (!missing.empty()) {
    l.why = std::string("cannot load libarchive: ") + ROZ_ARCHIVE_LIBRARY + " lacks " + missing;
    return l;
  }
  l.ok = true;
  return l;
}
#else
Loaded load() {
  Loaded l;
#define ROZ_ARCHIVE_LINKED(name) l.api.name = &::name;
  ROZ_ARCHIVE_FUNCTIONS(ROZ_ARCHIVE_LINKED)
#undef ROZ_ARCHIVE_LINKED
  l.ok = true;
  return l;
}
#endif

}  // namespace

const ArchiveApi* Archive(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.ok && why) *why = loaded.why;
  return loaded.ok ? &loaded.api : nullptr;
}

}  // namespace update
