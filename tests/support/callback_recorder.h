// An auth::Callback that records every report with the thread it came on,
// and lets a test wait for one. Header only: the support library does not
// link the authentication module, the test programs that include this do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "auth/callback.h"

namespace testsupport {

struct Report {
  enum Kind { Error, LoginSuccess, LogoutSuccess, Status };
  Kind kind = Status;
  int code = 0;
  std::string message;
  std::thread::id thread;  // where it arrived; not part of the comparison

  bool operator==(const Report& o) const { return kind == o.kind && code == o.code && message == o.message; }
};

inline const char* KindName(Report::Kind k) {
  switch (k) {
    case Report::Error: return "OnError";
    case Report::LoginSuccess: return "OnLoginSuccess";
    case Report::LogoutSuccess: return "OnLogoutSuccess";
    case Report::Status: return "OnStatus";
  }
  return "?";
}

inline std::string Describe(const Report& r) {
  return std::string(KindName(r.kind)) + "(" + std::to_string(r.code) + ", \"" + r.message + "\")";
}

inline std::ostream& operator<<(std::ostream& os, const Report& r) { return os << Describe(r); }

// The reports a test expects, for comparing whole sequences.
inline Report StatusReport(const std::string& m) { return {Report::Status, 0, m, {}}; }
inline Report ErrorReport(int code, const std::string& m) { return {Report::Error, code, m, {}}; }
inline Report LoginReport(const std::string& m, int code = 0) { return {Report::LoginSuccess, code, m, {}}; }
inline Report LogoutReport(const std::string& m, int code = 0) { return {Report::LogoutSuccess, code, m, {}}; }

class CallbackRecorder : public auth::Callback {
 public:
  // Runs inside each report, on the reporting task, before it is recorded
  // (for tests that look at the module from a handler).
  std::function<void(const Report&)> onReport;

  void OnError(int code, const std::string& m) override { add({Report::Error, code, m, {}}); }
  void OnLoginSuccess(int code, const std::string& m) override { add({Report::LoginSuccess, code, m, {}}); }
  void OnLogoutSuccess(int code, const std::string& m) override { add({Report::LogoutSuccess, code, m, {}}); }
  void OnStatus(const std::string& m) override { add({Report::Status, 0, m, {}}); }

  // Every report so far, in arrival order.
  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.clear();
    consumed_ = 0;
  }

  // Waits until some report of that kind has arrived (or had arrived
  // already); false when none came within the limit.
  bool waitFor(Report::Kind kind, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& r : reports_) {
        if (r.kind == kind) return true;
      }
      return false;
    });
  }

  // The next report that is not a status (each is handed out once), waiting
  // up to the limit. Fails the test when none arrives.
  Report waitOutcome(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto isOutcome = [](const Report& r) { return r.kind != Report::Status; };
    const bool got = cv_.wait_for(lock, limit, [&] {
      for (size_t i = consumed_; i < reports_.size(); ++i) {
        if (isOutcome(reports_[i])) return true;
      }
      return false;
    });
    if (!got) {
      ADD_FAILURE() << "no outcome reported";
      return {Report::Status, -1, "<none>", {}};
    }
    for (; consumed_ < reports_.size(); ++consumed_) {
      if (isOutcome(reports_[consumed_])) return reports_[consumed_++];
    }
    return {Report::Status, -1, "<none>", {}};
  }

 private:
  void add(Report r) {
    r.thread = std::this_thread::get_id();
    if (onReport) onReport(r);
    {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  size_t consumed_ = 0;
};

}  // namespace testsupport
