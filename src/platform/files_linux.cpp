// Whole-file reading and writing on Linux. Error texts name the operation
// and the path, then the system's reason: "open /x/y: permission denied".
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/platform.h"

namespace platform {

namespace {

std::string opError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrorText(err);
}

// write may take fewer bytes than offered, so off moves on by what was taken and the rest is
// offered again. On false errno still holds the reason, and callers save it before close can
// change it.
bool writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Works on the text alone: "a.txt" gives ".", "/a" gives "/", "/x/y" gives "/x".
std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Reads until read returns 0 instead of asking for the size first, so files that report size 0,
// such as those under /proc, work too.
common::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Result<std::string>::Err(opError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return common::Result<std::string>::Err(opError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return common::Result<std::string>::Ok(std::move(out));
}

// Truncates in place: a failure part way leaves the file short, where WriteFileAtomic keeps the
// old content. mode counts only when the file is created, and the umask is taken off it.
common::MaybeError WriteFile(const std::string& path, std::string_view data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return opError("open", path, errno);
  if (!writeAll(fd, data)) {
    int err = errno;
    ::close(fd);
    return opError("write", path, err);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return opError("close", path, errno);
  return std::nullopt;
}

// Writes a temporary file beside the target, then renames it over path. The same directory keeps
// both on one file system, as rename needs, and a reader finds either the old content or the new.
// A failure after mkstemp removes the temporary file.
common::MaybeError WriteFileAtomic(const std::string& path, std::string_view data, int mode) {
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  // "/x/y.txt" gives "/x/.y.txt.tmp-XXXXXX". mkstemp fills in the X's within tmpl itself, so the
  // later steps name the real file.
  std::string tmpl = parentDir(path) + "/." + base + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // unique per writer, so two saves never share a file
  if (fd < 0) return opError("open", tmpl, errno);
  auto fail = [&](const char* op, const std::string& what, int err) -> common::MaybeError {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return opError(op, what, err);
  };
  // mkstemp creates the file 0600; fchmod sets mode exactly, with no umask applied.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", tmpl, errno);
  if (!writeAll(fd, data)) return fail("write", tmpl, errno);
  // The data must be on disk before the name points at it, or a crash could
  // leave an empty file under the old name.
  if (::fsync(fd) != 0) return fail("sync", tmpl, errno);
  // From here on fail must not be used: it would close fd a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return opError("close", tmpl, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return "rename " + tmpl + " " + path + ": " + ErrorText(err);
  }
  return std::nullopt;
}

common::MaybeError MakeDirs(const std::string& path, int mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return opError("mkdir", path, ENOTDIR);
  }
  // Each prefix in turn, from the top.
  for (size_t i = 1; i <= path.size(); ++i) {
    // A prefix ends before a slash or at the end of the path: "/a//b" makes "/a" at i = 2, skips i
    // = 3 because a slash precedes it, and makes "/a//b" at i = 5.
    if (i != path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0) {
      int err = errno;
      // Parents that exist already land here, as does a directory another process made since the
      // first stat.
      if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return opError("mkdir", prefix, err);
    }
  }
  return std::nullopt;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<uint64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// A file that is already gone counts as removed.
common::MaybeError RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return opError("remove", path, errno);
}

}  // namespace platform

namespace platform {

std::FILE* OpenFile(const std::string& path, const char* mode, std::string* err) {
  std::FILE* f = std::fopen(path.c_str(), mode);
  if (!f && err) *err = opError("open", path, errno);
  return f;
}

// Unlike MakeDirs, an existing directory is an error, so success means that this call made it.
common::MaybeError MakeFreshDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return opError("mkdir", path, errno);
  return std::nullopt;
}

common::MaybeError Rename(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return "rename " + from + " " + to + ": " + ErrorText(errno);
  return std::nullopt;
}

// Best effort: the error_code overload reports failures in ec instead of throwing, and ec is
// dropped, so part of the tree may remain.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void RemoveEntry(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

namespace {
// Owns the descriptor. The flock belongs to the open file behind it, so closing it frees the lock;
// the file itself stays.
class FlockLock final : public FileLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  ~FlockLock() override { ::close(fd_); }

 private:
  int fd_;
};
}  // namespace

common::Result<std::unique_ptr<FileLock>> TryLockFile(const std::string& path) {
  using R = common::Result<std::unique_ptr<FileLock>>;
  // Read-only: the file may be a program that runs (which cannot be opened
  // for writing), and a lock needs no more.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return R::Err(opError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    // Null without an error means that someone else holds the lock.
    if (err == EWOULDBLOCK) return R::Ok(nullptr);
    return R::Err(opError("flock", path, err));
  }
  return R::Ok(std::make_unique<FlockLock>(fd));
}

common::MaybeError MakeExecutable(const std::string& path) {
  if (::chmod(path.c_str(), 0755) != 0) return opError("chmod", path, errno);
  return std::nullopt;
}

}  // namespace platform
