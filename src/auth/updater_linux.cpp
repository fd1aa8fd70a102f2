/*
 * Does the update's file steps with POSIX and std::filesystem calls and turns a failure's errno
 * into text. Steps whose failure matters return that text, while the two removals swallow it. No
 * state is kept between calls.
 */
#include <archive.h>
#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "auth/updater_os.h"

namespace auth::updater_os {

namespace {
std::string reason(int err) {
  // The message follows a colon, so "Permission denied" becomes "permission denied".
  std::string msg = std::generic_category().message(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}
}  // namespace

std::FILE* OpenFile(const std::string& path, const char* mode, std::string* err) {
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (!f && err) *err = "open " + path + ": " + reason(errno);
  return f;
}

common::Error MakeFreshDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return "mkdir " + path + ": " + reason(errno);
  return std::nullopt;
}

common::Error Rename(const std::string& from, const std::string& to) {
  // rename cannot cross file systems, so both names must lie on the same one; copyFile carries the
  // new program out of the temporary directory instead.
  if (std::rename(from.c_str(), to.c_str()) != 0) return "rename " + from + " " + to + ": " + reason(errno);
  return std::nullopt;
}

void RemoveAll(const std::string& path) {
  // The error_code overload reports failure without throwing, which matters because a destructor
  // calls this.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

common::Error MakeExecutable(const std::string& path) {
  if (::chmod(path.c_str(), 0755) != 0) return "chmod " + path + ": " + reason(errno);
  return std::nullopt;
}

int OpenArchiveFile(struct archive* a, const std::string& path) {
  return archive_read_open_filename(a, path.c_str(), 64 * 1024);
}

}  // namespace auth::updater_os
