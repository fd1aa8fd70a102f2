/*
 * Keeps one process-wide queue of closures behind a single mutex, which also guards the wake hook
 * and the UI thread's id. post() appends from any thread, then notifies waitForPosted() and calls
 * the hook. runPending() takes closures from the front and runs them with the mutex released. The
 * state sits in function-local statics, built on first use, so it is ready even for a caller that
 * runs during static initialisation.
 */
#include "ui/dispatch.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ui {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::deque<std::function<void()>>& queue() {
  static std::deque<std::function<void()>> q;
  return q;
}
std::condition_variable& posted() {
  static std::condition_variable c;
  return c;
}
std::function<void()>& wakeHook() {
  static std::function<void()> w;
  return w;
}
std::thread::id& uiThread() {
  static std::thread::id id;
  return id;
}

}  // namespace

void post(std::function<void()> fn) {
  // Copied under the lock but called after it is released, so a hook that itself calls post() or
  // setWakeHook() does not deadlock on the mutex.
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mu());
    queue().push_back(std::move(fn));
    wake = wakeHook();
  }
  posted().notify_all();
  if (wake) wake();
}

void setUiThread() {
  std::lock_guard<std::mutex> lock(mu());
  uiThread() = std::this_thread::get_id();
}

bool onUiThread() {
  std::lock_guard<std::mutex> lock(mu());
  return uiThread() == std::this_thread::get_id();
}

void setWakeHook(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mu());
  wakeHook() = std::move(wake);
}

void waitForPosted() {
  std::unique_lock<std::mutex> lock(mu());
  posted().wait(lock, [] { return !queue().empty(); });
}

size_t runPending() {
  size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu());
      if (queue().empty()) return n;
      fn = std::move(queue().front());
      queue().pop_front();
    }
    // Runs unlocked, so the closure may call post(); the loop then finds the new entry before it
    // returns.
    fn();
    ++n;
  }
}

bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    runPending();
    if (cond()) return true;
    // Tested after cond(), so even a zero time-out drains the queue and checks the condition once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace ui
