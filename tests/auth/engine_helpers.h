// Helpers of the engine tests: modules and report recorders that outlive
// their background tasks, and questions about a module's state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/module.h"
#include "support/callback_recorder.h"
#include "support/wait_for.h"

namespace enginetest {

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

inline testsupport::CallbackRecorder& newRecorder() {
  auto* r = new testsupport::CallbackRecorder();
  static std::mutex mu;
  std::lock_guard lk(mu);
  keptAlive().push_back(r);
  return *r;
}

// How long the engine tests wait for a condition that no report announces
// (a flag cleared after the last report), and how often they ask: often,
// since the keep-alive tests watch tasks that beat every few milliseconds.
constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(20);
constexpr std::chrono::milliseconds kWaitPoll = std::chrono::milliseconds(1);

inline bool loginFinished(auth::AuthModule& m) {
  return testsupport::WaitFor(
      [&] {
        std::shared_lock lk(m.mu);
        return !m.loginRunning;
      },
      kWaitLimit, kWaitPoll);
}

inline int64_t statusOf(auth::AuthModule& m) {
  std::shared_lock lk(m.mu);
  return m.AuthStatus;
}

// A host name that fails to resolve without any packet leaving the machine:
// a DNS label longer than 63 bytes cannot be put into a query at all.
inline std::string unresolvableHost() { return std::string(70, 'q') + ".invalid"; }

}  // namespace enginetest
