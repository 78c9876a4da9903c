#include "view/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace vesk::desktop::view {
namespace {

// Jobs past the threads wait in the queue; past the queue they are refused
// at once, never given a thread of their own.
TEST(WorkPool, BoundedThreadsAndQueue) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> started{0}, ran{0};
  int accepted = 0, refused = 0;
  {
    WorkPool pool(2, 3);
    for (int i = 0; i < 20; ++i) {
      if (pool.Submit([&, gate] {
            ++started;
            gate.wait();
            ++ran;
          })) {
        ++accepted;
      } else {
        ++refused;
      }
      // Both threads hold a job before the queue fills.
      if (i == 1)
        while (started < 2) std::this_thread::yield();
    }
    EXPECT_LE(pool.Threads(), 2u);
    EXPECT_FALSE(pool.Submit({})) << "an empty job";
    open.set_value();
  }
  // Two running and three waiting were taken; every taken job ran.
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(refused, 15);
  EXPECT_EQ(ran, 5);
}

}  // namespace
}  // namespace vesk::desktop::view
