// The few file operations of the self-update that differ between Linux and
// Windows (updater_linux.cpp, updater_windows.cpp). Paths are UTF-8. Error
// texts name the operation and the path, then the system's reason.
#pragma once

#include <cstdio>
#include <string>

#include "common/result.h"

struct archive;

namespace auth::updater_os {

// fopen with a UTF-8 path; null on failure with *err set.
std::FILE* OpenFile(const std::string& path, const char* mode, std::string* err);
// Creates a new directory readable only by the user; an existing one is an
// error, so a name prepared by someone else is never used.
common::Error MakeFreshDir(const std::string& path);
// Renames, replacing an existing destination.
common::Error Rename(const std::string& from, const std::string& to);
// Removes the file or the directory with everything in it; errors ignored.
void RemoveAll(const std::string& path);
// Removes a file (or an empty directory); errors ignored.
void RemoveFile(const std::string& path);
// Gives the copied program the execute bits (rwxr-xr-x); nothing on Windows.
common::Error MakeExecutable(const std::string& path);
// archive_read_open_filename with a UTF-8 path (seekable, so a zip is read
// through its central directory).
int OpenArchiveFile(struct archive* a, const std::string& path);

}  // namespace auth::updater_os
