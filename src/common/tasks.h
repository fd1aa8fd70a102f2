// The background threads of one owner. The owner keeps a TaskGroup among its
// members and joins it before anything the tasks use goes away, so no task
// ever runs on into a destroyed object (a detached thread would).
//
// A thread whose task has ended waits for the next one instead of ending:
// a login runs one task, and handing it to a waiting thread costs a wake-up,
// where starting a thread costs a new stack and its page faults, which made
// up most of what a login spent beside its two requests. Every task still
// starts at once on a thread of its own: none waits behind another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task (JoinAll) and ends the waiting threads.
  ~TaskGroup();

  // Starts fn at once: on a waiting thread of the group, or a new one.
  void Spawn(std::function<void()> fn);

  // Waits for every task started so far, and for those they start while it
  // waits, then ends the waiting threads. A task that calls this on its own
  // group is not waited for.
  void JoinAll();

  // For the tests: the threads the group holds, and how many of them wait.
  size_t threads() const;
  size_t idleThreads() const;

 private:
  // What the threads use. Shared with them, so a thread that is still
  // leaving (its own task ended the group) never touches freed memory.
  struct State {
    mutable std::mutex mu;
    std::condition_variable wake;     // a task queued, or threads should end
    std::condition_variable settled;  // a task ended
    std::deque<std::function<void()>> queue;
    size_t idle = 0;     // threads waiting for a task
    size_t pending = 0;  // tasks queued or running
    int ending = 0;      // JoinAll calls ending the waiting threads
    std::vector<std::thread> threads;
  };
  static void work(const std::shared_ptr<State>& s);

  std::shared_ptr<State> s_;
};

}  // namespace common
