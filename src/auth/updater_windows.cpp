/*
 * Does the update's file steps with wide-character Windows calls. Each UTF-8 path is widened
 * first, since the narrow functions would read it in the process's code page. Failures come from
 * two sources, the Win32 error code and the C runtime's errno, and each is looked up in its own
 * category.
 */
#include <windows.h>

#include <archive.h>
#include <wchar.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "auth/updater_os.h"
#include "platform/platform.h"

namespace auth::updater_os {

namespace {
// The code belongs to the calling thread and a later call may overwrite it, so ask for it straight
// after the failure.
std::string lastError() {
  DWORD code = GetLastError();
  return std::system_category().message(static_cast<int>(code));
}
}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode, std::string* err) {
  std::wstring wmode = platform::Widen(mode);
  std::FILE* f = _wfopen(platform::Widen(path).c_str(), wmode.c_str());
  // _wfopen reports through errno, so lastError would give an unrelated reason here.
  if (!f && err) *err = "open " + path + ": " + std::generic_category().message(errno);
  return f;
}

common::Error MakeFreshDir(const std::string& path) {
  if (!CreateDirectoryW(platform::Widen(path).c_str(), nullptr)) return "mkdir " + path + ": " + lastError();
  return std::nullopt;
}

common::Error Rename(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails rather than turning into a copy.
  if (!MoveFileExW(platform::Widen(from).c_str(), platform::Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return "rename " + from + " " + to + ": " + lastError();
  }
  return std::nullopt;
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(platform::Widen(path)), ec);
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(platform::Widen(path)), ec);
}

common::Error MakeExecutable(const std::string&) { return std::nullopt; }

int OpenArchiveFile(struct archive* a, const std::string& path) {
  return archive_read_open_filename_w(a, platform::Widen(path).c_str(), 64 * 1024);
}

}  // namespace auth::updater_os
