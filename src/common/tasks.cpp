#include "common/tasks.h"

#include <algorithm>

namespace common {

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  JoinAll();
  // Left only when a task of this group ends the group: its thread returns
  // from the task to the shared state alone, then ends.
  std::lock_guard lk(s_->mu);
  for (auto& t : s_->threads) t.detach();
  s_->threads.clear();
  ++s_->ending;
}

void TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard lk(s_->mu);
  s_->queue.push_back(std::move(fn));
  ++s_->pending;
  // Each waiting thread takes one queued task; a task beyond them gets a
  // thread of its own.
  if (s_->queue.size() <= s_->idle) {
    s_->wake.notify_one();
  } else {
    s_->threads.emplace_back([s = s_] { work(s); });
  }
}

void TaskGroup::work(const std::shared_ptr<State>& s) {
  std::unique_lock lk(s->mu);
  for (;;) {
    if (!s->queue.empty()) {
      std::function<void()> task = std::move(s->queue.front());
      s->queue.pop_front();
      lk.unlock();
      task();
      task = nullptr;  // what it holds goes before the task counts as ended
      lk.lock();
      --s->pending;
      s->settled.notify_all();
      continue;
    }
    if (s->ending > 0) return;
    ++s->idle;
    s->wake.wait(lk);
    --s->idle;
  }
}

void TaskGroup::JoinAll() {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lk(s_->mu);
  const bool mine =
      std::any_of(s_->threads.begin(), s_->threads.end(), [&](const std::thread& t) { return t.get_id() == me; });
  // A task of this group counts itself among the pending.
  s_->settled.wait(lk, [&] { return s_->pending == (mine ? 1u : 0u); });
  ++s_->ending;
  s_->wake.notify_all();
  std::vector<std::thread> ending;
  for (auto it = s_->threads.begin(); it != s_->threads.end();) {
    if (it->get_id() == me) {
      ++it;
    } else {
      ending.push_back(std::move(*it));
      it = s_->threads.erase(it);
    }
  }
  lk.unlock();
  for (auto& t : ending) t.join();
  lk.lock();
  --s_->ending;
}

size_t TaskGroup::threads() const {
  std::lock_guard lk(s_->mu);
  return s_->threads.size();
}

size_t TaskGroup::idleThreads() const {
  std::lock_guard lk(s_->mu);
  return s_->idle;
}

}  // namespace common
