// How long the calling thread waited during a piece of work: the wall time
// less the time it ran and the time it stood ready for a core. What is left
// is time spent blocked (a lock, a sleep, the disk, the network), which is
// what a responsive UI thread must not do, while a busy machine only adds
// to the other two. Read from the kernel's per-thread scheduler counters.
#pragma once

#include <chrono>

namespace testsupport {

class ThreadWaits {
 public:
  // Starts measuring on the calling thread.
  ThreadWaits();
  // Blocked time since construction; call on the same thread.
  std::chrono::nanoseconds blocked() const;

 private:
  std::chrono::steady_clock::time_point wall_;
  long long ran_ = 0, queued_ = 0;
};

}  // namespace testsupport
