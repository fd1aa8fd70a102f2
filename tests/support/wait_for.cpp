/*
 * Polls a condition on the calling thread against a steady-clock deadline.
 */
#include "support/wait_for.h"

#include <algorithm>
#include <thread>

namespace testsupport {

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Cut to the time left: a 25 ms timeout with a 10 ms poll sleeps about 10, 10, then 5.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
  return true;
}

}  // namespace testsupport
