#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A task that would hang on its own ends when the group stops, and the stop
// waits for it; finished tasks leave the group.
TEST(TaskGroup, StopEndsAndWaitsForEveryTask) {
  TaskGroup g;
  std::atomic<int> ended = 0;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.Spawn([&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
  std::atomic<bool> quick = false;
  ASSERT_TRUE(g.Spawn([&](std::stop_token) { quick = true; }));
  while (!quick) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 1000 && g.Running() != 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(g.Running(), 3u);
  g.Stop();
  EXPECT_EQ(ended.load(), 3) << "Stop returned before its tasks ended";
  EXPECT_EQ(g.Running(), 0u);
  bool ran = false;
  EXPECT_FALSE(g.Spawn([&](std::stop_token) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vesk
