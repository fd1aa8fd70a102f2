// The task group: what it owns is joined, never left running.
#include "common/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
