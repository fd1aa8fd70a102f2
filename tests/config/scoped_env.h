// Test helpers of the settings tests: a fresh directory that is removed
// afterwards, and environment variables restored when the test ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "platform/platform.h"

namespace testutil {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      auto p = base / ("roz-config-test-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) {
        path_ = p;
        break;
      }
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sets variables for the life of the object and puts the old values back.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) {
      if (old) {
        platform::Setenv(name, *old);
      } else {
        platform::Unsetenv(name);
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    platform::Setenv(name, value);
  }
  void unset(const std::string& name) {
    remember(name);
    platform::Unsetenv(name);
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    saved_[name] = platform::IsEnvSet(name) ? std::optional<std::string>(platform::Getenv(name)) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testutil
