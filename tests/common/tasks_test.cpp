// The task group: what it owns is joined, never left running.
#include "common/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, JoinAllWaitsForEveryTaskIncludingThoseTheyStart) {
  std::atomic<int> ended{0};
  common::TaskGroup group;
  for (int i = 0; i < 4; ++i) {
    group.Spawn([&] {
      std::this_thread::sleep_for(20ms);
      group.Spawn([&] {
        std::this_thread::sleep_for(20ms);
        ended.fetch_add(1);
      });
      ended.fetch_add(1);
    });
  }
  group.JoinAll();
  EXPECT_EQ(ended.load(), 8);
}

TEST(TaskGroup, DestructionJoinsSoATaskNeverOutlivesWhatItUses) {
  std::atomic<bool> ended{false};
  {
    common::TaskGroup group;
    group.Spawn([&] {
      std::this_thread::sleep_for(50ms);
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

TEST(TaskGroup, ManySpawnsReapFinishedTasks) {
  common::TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) group.Spawn([&] { ran.fetch_add(1); });
  group.JoinAll();
  EXPECT_EQ(ran.load(), 200);
}

TEST(TaskGroup, AThreadWhoseTaskEndedTakesTheNextOne) {
  common::TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 1; i <= 50; ++i) {
    group.Spawn([&] { ran.fetch_add(1); });
    ASSERT_TRUE(testsupport::WaitFor([&] { return ran.load() == i && group.idleThreads() == 1; }, 10s));
  }
  EXPECT_EQ(group.threads(), 1u);
  group.JoinAll();
  EXPECT_EQ(group.threads(), 0u);
}

TEST(TaskGroup, ATaskNeverWaitsBehindABusyOne) {
  common::TaskGroup group;
  // Warm threads that wait, and one task that blocks until a later task
  // runs: queued behind it, the later one would never run.
  group.Spawn([] {});
  ASSERT_TRUE(testsupport::WaitFor([&] { return group.idleThreads() == 1; }, 10s));
  std::atomic<bool> released{false};
  std::atomic<bool> blockedEnded{false};
  group.Spawn([&] {
    while (!released.load()) std::this_thread::sleep_for(1ms);
    blockedEnded = true;
  });
  group.Spawn([&] { released = true; });
  EXPECT_TRUE(testsupport::WaitFor([&] { return blockedEnded.load(); }, 10s));
  group.JoinAll();
}

TEST(TaskGroup, ATaskEndingItsOwnGroupLeavesSafely) {
  // The owner goes from inside one of its own tasks (the last reference to
  // it was held there): the thread must finish without touching the group.
  auto group = std::make_shared<common::TaskGroup>();
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::weak_ptr<common::TaskGroup> weak = group;
  group->Spawn([&, keep = group]() mutable {
    while (!go.load()) std::this_thread::sleep_for(1ms);
    keep.reset();  // the last reference: the group ends on this thread
    done = true;
  });
  group.reset();
  go = true;
  EXPECT_TRUE(testsupport::WaitFor([&] { return done.load(); }, 10s));
  EXPECT_TRUE(weak.expired());
}

TEST(TaskGroup, ATaskJoiningItsOwnGroupDoesNotWaitForItself) {
  common::TaskGroup group;
  std::atomic<bool> returned{false};
  group.Spawn([&] {
    group.JoinAll();
    returned = true;
  });
  // A self-join would hang or abort the process instead.
  EXPECT_TRUE(testsupport::WaitFor([&] { return returned.load(); }, 10s));
  group.JoinAll();
}

}  // namespace
