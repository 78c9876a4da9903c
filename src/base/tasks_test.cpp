#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// Workers start as jobs come, never beyond the bound, and go when idle; the
// pool still runs work after they went.
TEST(WorkerPool, ThreadsComeWithWorkAndGoWhenIdle) {
  WorkerPool pool(3, 100ms);
  EXPECT_EQ(pool.Threads(), 0u) << "threads before any work";
  // Three jobs that each wait for all three: they end only if they run at once.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0, together = 0;
  for (int i = 0; i < 3; ++i) {
    pool.Submit([&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 5s, [&] { return arrived == 3; })) ++together;
    });
  }
  for (int i = 0; i < 20; ++i) pool.Submit([] {});
  EXPECT_LE(pool.Threads(), 3u);
  auto until = [&](auto done) {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(until([&] {
    std::lock_guard lock(mu);
    return together == 3;
  })) << "the three jobs did not run side by side";
  EXPECT_TRUE(until([&] { return pool.Threads() == 0; })) << "idle workers stayed";
  std::atomic<bool> ran = false;
  pool.Submit([&] { ran = true; });
  EXPECT_TRUE(until([&] { return ran.load(); })) << "no worker after the idle ones went";
}

}  // namespace
}  // namespace vesk
