// A fresh directory for one test, removed afterwards.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace testutil {

// Claims a randomly named directory under the system's temp directory when constructed, and
// deletes its whole tree when destroyed.
class PlatformTempDir {
 public:
  PlatformTempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      auto p = base / ("roz-platform-test-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      // False for a name that already exists, so two instances never share a directory.
      if (std::filesystem::create_directory(p, ec)) {
        path_ = p;
        break;
      }
    }
  }
  ~PlatformTempDir() {
    // With an error code, a failed removal doesn't throw from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace testutil
