// The background threads of one owner. The owner keeps a TaskGroup among its
// members and joins it before anything the tasks use goes away, so no task
// ever runs on into a destroyed object (a detached thread would).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  // Starts fn on a thread of its own. Tasks that have ended are reaped here,
  // so a long-lived owner does not pile up finished threads.
  void Spawn(std::function<void()> fn);

  // Waits for every task started so far, and for those they start while it
  // waits. A task that calls this on its own group is not waited for.
  void JoinAll();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // written under mu_
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace common
