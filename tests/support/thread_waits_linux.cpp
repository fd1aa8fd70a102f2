/*
 * Notes the wall clock and the thread's scheduler counters at construction; blocked() takes the
 * counters' growth off the wall time passed since.
 */
#include "support/thread_waits_linux.h"

#include <fstream>

namespace testsupport {

namespace {

// /proc/thread-self/schedstat: nanoseconds on a core, nanoseconds waiting
// on a run queue, time slices.
void readCounters(long long& ran, long long& queued) {
  std::ifstream in("/proc/thread-self/schedstat");
  long long slices = 0;
  if (!(in >> ran >> queued >> slices)) ran = queued = 0;
}

}  // namespace

ThreadWaits::ThreadWaits() : wall_(std::chrono::steady_clock::now()) { readCounters(ran_, queued_); }

std::chrono::nanoseconds ThreadWaits::blocked() const {
  long long ran = 0, queued = 0;
  readCounters(ran, queued);
  const auto wall = std::chrono::steady_clock::now() - wall_;
  const auto busy = std::chrono::nanoseconds((ran - ran_) + (queued - queued_));
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wall) - busy;
  // The clock and the counters are read at slightly different moments, so the difference can fall
  // below zero; 0 is returned then.
  return left.count() > 0 ? left : std::chrono::nanoseconds(0);
}

}  // namespace testsupport
