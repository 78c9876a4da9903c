#include "jsonrpc/gate.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::jsonrpc {
namespace {

using namespace std::chrono_literals;

// Closing waits for the handler inside, runs none after, and a handler that
// closes its own gate does not wait for itself.
TEST(HandlerGate, CloseWaitsForTheHandlersInside) {
  HandlerGate gate;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::thread handler([&] {
    gate.Run([&] {
      entered.set_value();
      released.wait();
      finished = true;
    });
  });
  entered.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { gate.Close(); });
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  closing.get();
  EXPECT_TRUE(finished);
  handler.join();
  bool ran = false;
  EXPECT_FALSE(gate.Run([&] { ran = true; }));
  EXPECT_FALSE(ran);

  HandlerGate own;
  EXPECT_TRUE(own.Run([&] { own.Close(); }));
  EXPECT_FALSE(own.Run([] {}));
}

}  // namespace
}  // namespace vesk::jsonrpc
