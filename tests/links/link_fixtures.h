// Fixtures for the link-layer methods: a fake network-class directory and
// (on Linux) stand-in tools that record how they were called. Temporary
// directories, environment variables and the report recorder come from
// tests/support.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "links/link_reports.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace linktest {

// A network-class directory: one folder per interface with "carrier" and
// "address" files (a missing carrier stands for one that cannot be read).
struct FakeNetDir {
  testsupport::TempDir dir;
  void add(const std::string& name, const char* carrier, const std::string& address = "") {
    std::filesystem::create_directories(dir / name);
    if (carrier) platform::WriteFile(dir / name + "/carrier", carrier, 0644);
    if (!address.empty()) platform::WriteFile(dir / name + "/address", address, 0644);
  }
  const std::string& path() const { return dir.path(); }
};

// What a link method reported, in order, one line each: "progress: <text>",
// "up: <text>" or "down: <text>". Reports arrive on the method's login
// thread, so the lines are guarded.
class ReportLog : public links::LinkReports {
 public:
  void LinkProgress(const std::string& m) override { add("progress: " + m); }
  void LinkUp(const std::string& m) override { add("up: " + m); }
  void LinkDown(const std::string& m) override { add("down: " + m); }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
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
  StandIns() {
    std::filesystem::create_directories(dir_ / "bin");
    path_.set("PATH", bin());
  }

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
  testsupport::TempDir dir_;
  testsupport::ScopedEnv path_;
};
#endif

}  // namespace linktest
