// Fixtures for the link-layer methods: a temporary directory, a fake
// network-class directory, a report recorder and (on Linux) stand-in tools
// that record how they were called.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auth/callback.h"
#include "platform/platform.h"

namespace linktest {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      auto p = base / ("roz-link-test-" + std::to_string(rd()) + std::to_string(rd()));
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
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for one scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    had_ = platform::IsEnvSet(name_);
    old_ = platform::Getenv(name_);
    platform::Setenv(name_, value);
  }
  ~ScopedEnv() {
    if (had_) {
      platform::Setenv(name_, old_);
    } else {
      platform::Unsetenv(name_);
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A network-class directory: one folder per interface with "carrier" and
// "address" files (a missing carrier stands for one that cannot be read).
struct FakeNetDir {
  TempDir dir;
  void add(const std::string& name, const char* carrier, const std::string& address = "") {
    std::filesystem::create_directories(dir / name);
    if (carrier) platform::WriteFile(dir / name + "/carrier", carrier, 0644);
    if (!address.empty()) platform::WriteFile(dir / name + "/address", address, 0644);
  }
  std::string str() const { return dir.str(); }
};

struct Report {
  std::string kind;  // "status", "error", "login", "logout"
  int code = 0;
  std::string message;
  std::thread::id thread;
  bool operator==(const Report& o) const { return kind == o.kind && code == o.code && message == o.message; }
};

inline std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << r.kind << "(" << r.code << ", \"" << r.message << "\")";
}

inline Report status(const std::string& m) { return {"status", 0, m, {}}; }
inline Report error(int code, const std::string& m) { return {"error", code, m, {}}; }
inline Report loginOk(const std::string& m) { return {"login", 0, m, {}}; }
inline Report logoutOk(const std::string& m) { return {"logout", 0, m, {}}; }

// Records every report with the thread it arrived on.
class Recorder : public auth::Callback {
 public:
  void OnError(int code, const std::string& message) override { add({"error", code, message, {}}); }
  void OnLoginSuccess(int code, const std::string& message) override { add({"login", code, message, {}}); }
  void OnLogoutSuccess(int code, const std::string& message) override { add({"logout", code, message, {}}); }
  void OnStatus(const std::string& message) override { add({"status", 0, message, {}}); }

  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  // Waits (bounded) until a report of that kind arrived; true when it did.
  bool waitFor(const std::string& kind) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& r : reports_) {
        if (r.kind == kind) return true;
      }
      return false;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.clear();
  }

 private:
  void add(Report r) {
    r.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

// One recorded call of a stand-in tool: its name and its arguments.
using Call = std::vector<std::string>;

#ifndef _WIN32
// Stand-in tools: shell scripts in a temporary directory that is the whole
// PATH while the object lives. Each appends its name, its argument count and
// its arguments, every one ended by a zero byte, to a record file, then runs
// the given shell body (which prints the output and picks the exit status).
class StandIns {
 public:
  StandIns() : oldPath_(platform::Getenv("PATH")) {
    std::filesystem::create_directories(dir_ / "bin");
    platform::Setenv("PATH", bin());
  }
  ~StandIns() { platform::Setenv("PATH", oldPath_); }

  std::string bin() const { return dir_ / "bin"; }
  std::string record() const { return dir_ / "record"; }
  // Where bodies may copy files they were handed.
  std::string keep(const std::string& name) const { return dir_ / name; }

  void tool(const std::string& name, const std::string& body) {
    std::string script = "#!/bin/sh\nPATH=/usr/bin:/bin\n{ printf '%s\\0' " + quote(name) +
                         " \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >> " + quote(record()) + "\n" +
                         body + "\n";
    std::string path = bin() + "/" + name;
    platform::WriteFile(path, script, 0755);
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  // A tool that prints output and ends with the status.
  void simple(const std::string& name, const std::string& output, int status) {
    tool(name, "printf '%s' " + quote(output) + "\nexit " + std::to_string(status));
  }

  std::vector<Call> calls() const {
    auto data = platform::ReadFile(record());
    std::vector<Call> out;
    if (!data) return out;
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < data->size()) {
      size_t end = data->find('\0', start);
      if (end == std::string::npos) break;
      fields.push_back(data->substr(start, end - start));
      start = end + 1;
    }
    for (size_t i = 0; i + 1 < fields.size();) {
      Call c{fields[i]};
      size_t n = std::stoul(fields[i + 1]);
      for (size_t k = 0; k < n && i + 2 + k < fields.size(); ++k) c.push_back(fields[i + 2 + k]);
      out.push_back(c);
      i += 2 + n;
    }
    return out;
  }
  void clearCalls() const { platform::RemoveFile(record()); }

  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  }

 private:
  TempDir dir_;
  std::string oldPath_;
};
#endif

}  // namespace linktest
