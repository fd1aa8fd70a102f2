#include "support/temp_dir.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/platform.h"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Paths are UTF-8 text in this program; std::filesystem would read a plain
// std::string in the local code page on Windows.
fs::path FsPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string Utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace

std::string FileText(const std::string& path, const std::string& whenMissing) {
  auto r = platform::ReadFile(path);
  return r ? *r : whenMissing;
}

TempDir::TempDir(const std::string& prefix) {
  auto dir = platform::MakePrivateTempDir(prefix + "-");
  if (!dir.ok()) throw std::runtime_error("cannot make a temporary directory: " + dir.error());
  path_ = *dir;
}

TempDir::~TempDir() {
  const fs::path root = FsPath(path_);
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ec) return;
  // Some tests take away write or search rights inside to see how the code
  // copes; give them back, then try again.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(root, ec);
}

std::string TempDir::operator/(const std::string& name) const { return Utf8(FsPath(path_) / FsPath(name)); }

}  // namespace testsupport
