// Helpers of the auth module tests: modules and report recorders that last the
// test, and questions about a module's state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/module.h"
#include "support/callback_recorder.h"
#include "support/wait_for.h"

namespace authtest {

// What the helpers below make lives until the test ends and then goes in
// the reverse order of making: a module, which waits for its tasks, goes
// before the recorder those tasks report to, and a heartbeat record before
// the module it reads.
class Arena : public testing::EmptyTestEventListener {
 public:
  static Arena& get() {
    // gtest owns its listeners; this one is added by the first test that
    // makes something and stays for the rest of the run.
    static Arena* arena = [] {
      auto* a = new Arena();
      testing::UnitTest::GetInstance()->listeners().Append(a);
      return a;
    }();
    return *arena;
  }
  template <typename T>
  T& keep(std::unique_ptr<T> object) {
    T& ref = *object;
    std::lock_guard lk(mu_);
    objects_.push_back(std::shared_ptr<void>(std::move(object)));
    return ref;
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::vector<std::shared_ptr<void>> objects;
    {
      std::lock_guard lk(mu_);
      objects.swap(objects_);
    }
    while (!objects.empty()) objects.pop_back();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<void>> objects_;
};

inline auth::AuthModule& newModule(auth::Timings t = {}) {
  return Arena::get().keep(std::make_unique<auth::AuthModule>(t));
}

inline testsupport::CallbackRecorder& newRecorder() {
  return Arena::get().keep(std::make_unique<testsupport::CallbackRecorder>());
}

// A heartbeat that beats within milliseconds of a login and gives up on a
// silent server after half a second, for tests that watch the beats.
inline auth::Timings fastHeartbeat() {
  auth::Timings t;
  t.keepaliveFirstWait = std::chrono::milliseconds(1);
  t.keepalivePeriod = std::chrono::milliseconds(20);
  t.keepaliveDeadline = std::chrono::milliseconds(500);
  return t;
}

// How long the auth module tests wait for a condition that no report announces
// (a flag cleared after the last report), and how often they ask: often,
// since the keep-alive tests watch tasks that beat every few milliseconds.
constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(20);
constexpr std::chrono::milliseconds kWaitPoll = std::chrono::milliseconds(1);

inline bool loginFinished(auth::AuthModule& m) {
  return testsupport::WaitFor([&] { return !m.Snapshot().loginRunning; }, kWaitLimit, kWaitPoll);
}

inline int64_t statusOf(auth::AuthModule& m) { return m.Status(); }

// Changes some of the module's settings, the rest as they are.
template <typename Edit>
void reconfigure(auth::AuthModule& m, Edit edit) {
  auth::Settings s = m.Configured();
  edit(s);
  m.Configure(s);
}

// A host name that fails to resolve without any packet leaving the machine:
// a DNS label longer than 63 bytes cannot be put into a query at all.
inline std::string unresolvableHost() { return std::string(70, 'q') + ".invalid"; }

}  // namespace authtest
