// A one-shot signal: fired once, asked without waiting. A fired signal is
// replaced by a new one, never reset, so a task that holds the old one keeps
// seeing it fired.
#pragma once

#include <atomic>
#include <memory>

namespace common {

class OneShot {
 public:
  void fire() { fired_.store(true, std::memory_order_release); }
  bool fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> fired_{false};
};

using Signal = std::shared_ptr<OneShot>;
inline Signal NewSignal() { return std::make_shared<OneShot>(); }

}  // namespace common
