// Helpers of the engine tests: a Callback that records every report and lets
// a test wait for one, modules that outlive their background tasks, and a
// bounded wait for a condition that has no report of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/module.h"
#include "auth/callback.h"

namespace enginetest {

struct Report {
  enum Kind { Error, LoginSuccess, LogoutSuccess, Status } kind;
  int code = 0;
  std::string message;
};

inline const char* kindName(Report::Kind k) {
  switch (k) {
    case Report::Error: return "OnError";
    case Report::LoginSuccess: return "OnLoginSuccess";
    case Report::LogoutSuccess: return "OnLogoutSuccess";
    case Report::Status: return "OnStatus";
  }
  return "?";
}

inline std::string describe(const Report& r) {
  return std::string(kindName(r.kind)) + "(" + std::to_string(r.code) + ", " + r.message + ")";
}

class Recorder : public auth::Callback {
 public:
  // Runs inside each report, on the reporting task (for tests that look at
  // the module from a handler).
  std::function<void(const Report&)> onReport;

  void OnError(int code, const std::string& m) override { add({Report::Error, code, m}); }
  void OnLoginSuccess(int code, const std::string& m) override { add({Report::LoginSuccess, code, m}); }
  void OnLogoutSuccess(int code, const std::string& m) override { add({Report::LogoutSuccess, code, m}); }
  void OnStatus(const std::string& m) override { add({Report::Status, 0, m}); }

  std::vector<Report> all() const {
    std::lock_guard lk(mu_);
    return reports_;
  }

  // The first report that is not a status, waiting up to the limit. Fails
  // the test when none arrives.
  Report waitOutcome(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    const auto isOutcome = [](const Report& r) { return r.kind != Report::Status; };
    const bool got = cv_.wait_for(lk, limit, [&] {
      for (size_t i = consumed_; i < reports_.size(); ++i) {
        if (isOutcome(reports_[i])) return true;
      }
      return false;
    });
    if (!got) {
      ADD_FAILURE() << "no outcome reported";
      return {Report::Status, -1, "<none>"};
    }
    for (; consumed_ < reports_.size(); ++consumed_) {
      if (isOutcome(reports_[consumed_])) return reports_[consumed_++];
    }
    return {Report::Status, -1, "<none>"};
  }

 private:
  void add(Report r) {
    if (onReport) onReport(r);
    {
      std::lock_guard lk(mu_);
      reports_.push_back(r);
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  size_t consumed_ = 0;
};

// Background tasks reach their module until they end, and a test cannot
// join them: modules and recorders made here live until the process ends
// (reachable, so the leak checker stays quiet).
inline std::vector<void*>& keptAlive() {
  static auto* kept = new std::vector<void*>();
  return *kept;
}

inline auth::AuthModule& newModule(auth::Timings t = {}) {
  auto* m = new auth::AuthModule(t);
  static std::mutex mu;
  std::lock_guard lk(mu);
  keptAlive().push_back(m);
  return *m;
}

inline Recorder& newRecorder() {
  auto* r = new Recorder();
  static std::mutex mu;
  std::lock_guard lk(mu);
  keptAlive().push_back(r);
  return *r;
}

// Polls a condition that no report announces (a flag cleared after the last
// report), up to a limit. True when it held.
inline bool waitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool loginFinished(auth::AuthModule& m) {
  return waitUntil([&] {
    std::shared_lock lk(m.mu);
    return !m.loginRunning;
  });
}

inline int64_t statusOf(auth::AuthModule& m) {
  std::shared_lock lk(m.mu);
  return m.AuthStatus;
}

// A host name that fails to resolve without any packet leaving the machine:
// a DNS label longer than 63 bytes cannot be put into a query at all.
inline std::string unresolvableHost() { return std::string(70, 'q') + ".invalid"; }

}  // namespace enginetest
