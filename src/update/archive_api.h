// The libarchive functions the updater uses, reached through one table.
//
// Only an update reads a package, and libarchive brings ICU, libxml2 and
// five compressors with it: linked, every start of the console mode (which
// never updates) would map and relocate them, about 1.2 MiB resident all day.
// So on Linux it is loaded by name when the first package is read. The
// Windows build links its own static libarchive, which costs nothing to load.
// Internal to the update package.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace update {

#define ROZ_ARCHIVE_FUNCTIONS(X)      \
  X(archive_read_new)                 \
  X(archive_read_free)                \
  X(archive_read_support_format_zip)  \
  X(archive_read_support_format_tar)  \
  X(archive_read_support_filter_gzip) \
  X(archive_read_open_memory)         \
  X(archive_read_next_header)         \
  X(archive_read_data)                \
  X(archive_error_string)             \
  X(archive_entry_pathname)           \
  X(archive_entry_pathname_utf8)      \
  X(archive_entry_filetype)

struct ArchiveApi {
#define ROZ_ARCHIVE_SLOT(name) decltype(&::name) name = nullptr;
  ROZ_ARCHIVE_FUNCTIONS(ROZ_ARCHIVE_SLOT)
#undef ROZ_ARCHIVE_SLOT
};

// The table, loaded once on first use by whichever thread asks first; null
// when libarchive cannot be loaded or lacks a function, with the reason in
// *why.
const ArchiveApi* Archive(std::string* why = nullptr);

}  // namespace update
