#include "common/tasks.h"

namespace common {

void TaskGroup::Spawn(std::function<void()> fn) {
  std::vector<Task> finished;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<bool>(false);
    tasks_.push_back({std::thread([this, done, fn = std::move(fn)] {
                        fn();
                        std::lock_guard lk(mu_);
                        *done = true;
                      }),
                      done});
  }
  // A finished task may still be leaving its last lock of mu_; the join,
  // made outside the lock, waits for exactly that.
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::JoinAll() {
  const std::thread::id me = std::this_thread::get_id();
  for (;;) {
    std::vector<Task> batch;
    {
      std::lock_guard lk(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->thread.get_id() == me) {
          ++it;  // joined later by the group itself
          continue;
        }
        batch.push_back(std::move(*it));
        it = tasks_.erase(it);
      }
      if (batch.empty()) return;
    }
    for (auto& t : batch) t.thread.join();
  }
}

}  // namespace common
