#include "power/timers.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::power {
namespace {

using namespace std::chrono_literals;

// The thread waits for the earliest timer; cancelling that one while it waits
// must leave the thread waiting on nothing freed, and a later timer still fires.
TEST(TimerThread, CancellingTheTimerItWaitsForLeavesTheOthersRunning) {
  auto timers = NewTimerThread();
  const uint64_t far = timers->After(std::chrono::hours(1), [] { ADD_FAILURE() << "cancelled timer ran"; });
  std::this_thread::sleep_for(50ms);  // the thread is waiting for `far` now
  timers->Cancel(far);
  std::promise<void> fired;
  timers->After(20ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  timers->Stop();
}

}  // namespace
}  // namespace vesk::power
