// Files only the current user may see: private temporary directories (for
// files that hold a secret for a moment) and the diagnostic log.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "platform/platform.h"

namespace platform {

namespace {

class FdLog final : public LogFile {
 public:
  explicit FdLog(int fd) : fd_(fd) {}
  ~FdLog() override { ::close(fd_); }
  void WriteSync(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The file was opened for appending at its end, and one write keeps a
    // line whole even if another process shares the file.
    ssize_t n;
    do {
      n = ::write(fd_, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    ::fsync(fd_);
  }

 private:
  int fd_;
  std::mutex mu_;
};

}  // namespace

common::Result<std::string> MakePrivateTempDir(const std::string& prefix) {
  std::string tmpl = TempDir() + "/" + prefix + "XXXXXX";
  // mkdtemp creates a fresh directory with mode 0700; it never reuses one.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return common::Result<std::string>::Err("mkdir " + tmpl + ": " + ErrorText(errno));
  }
  return common::Result<std::string>::Ok(tmpl);
}

void RemovePrivateTempDir(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      ::unlink((dir + "/" + name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(dir.c_str());
}

std::unique_ptr<LogFile> OpenLogFile(const std::string& dir, const std::string& name, int mode) {
  MakeDirs(dir, 0700);
  // The directory may live in a shared /tmp: it must be a real directory (not
  // a link) that belongs to this user and that nobody else can write to,
  // else another user could make the file below point elsewhere.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return nullptr;
  struct stat st;
  if (::fstat(dfd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(dfd);
    return nullptr;
  }
  int fd = ::openat(dfd, name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  ::close(dfd);
  if (fd < 0) return nullptr;
  return std::make_unique<FdLog>(fd);
}

}  // namespace platform
