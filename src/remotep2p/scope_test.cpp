#include "remotep2p/scope.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "remotep2p/fake_channel_testing.h"

namespace vesk::remotep2p {
namespace {

using namespace std::chrono_literals;

// An owner that removes its waker and is then destroyed must never have the
// waker run into it afterwards, whichever thread is cancelling: a waiter sees
// `done()` before the wakers have run, so it may tear down at once.
TEST(ScopeWakers, RemovalHoldsAgainstACancelOnAnotherThread) {
  struct Case {
    const char* name;
    bool removeTheRunningOne;  // else one still waiting its turn
  } cases[] = {{"queued", false}, {"running", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = Scope::make();
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> firstDone{false}, secondRan{false};
    uint64_t first = scope->onCancel([&] {
      entered.set_value();
      if (c.removeTheRunningOne) std::this_thread::sleep_for(100ms);  // the remover gets in meanwhile
      else released.wait();
      firstDone = true;
    });
    uint64_t second = scope->onCancel([&] { secondRan = true; });
    std::thread canceller([&] { scope->cancel(); });
    entered.get_future().wait();
    EXPECT_TRUE(scope->done());
    if (c.removeTheRunningOne) {
      scope->removeOnCancel(first);
      EXPECT_TRUE(firstDone) << "removal returned while the waker was still running";
    } else {
      scope->removeOnCancel(second);
      release.set_value();
    }
    canceller.join();
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(secondRan, c.removeTheRunningOne) << "a removed waker ran";
  }
}

// The link's end reaching a channel on another thread: the channel's task
// sees its scope done and lets go of the channel before the channel's own
// waker has had its turn (here held back by one ahead of it).
TEST(ScopeWakers, ChannelLetGoWhileTheLinkEnds) {
  auto link = Scope::make();
  auto scope = Scope::make(link);
  std::promise<void> entered, release;
  scope->onCancel([&, released = release.get_future().share()] {
    entered.set_value();
    released.wait();
  });
  auto ch = std::make_unique<Channel>("input:computer", std::make_shared<FakeDataChannel>(), scope, true);
  std::thread canceller([&] { link->cancel(); });
  entered.get_future().wait();
  EXPECT_TRUE(ch->scope().done());
  ch.reset();
  release.set_value();
  // ThreadSanitizer reports a waker run into the freed channel (its writes
  // are inside the C library, where AddressSanitizer does not look).
  canceller.join();
  EXPECT_TRUE(scope->done());
}

// The cancelling thread itself may remove wakers (a child scope that ends
// inside its parent's waker does): that never waits on itself.
TEST(ScopeWakers, RemovalFromTheCancellingThread) {
  auto parent = Scope::make();
  uint64_t self = 0;
  bool ran = false;
  self = parent->onCancel([&] {
    parent->removeOnCancel(self);
    ran = true;
  });
  auto child = Scope::make(parent);
  bool childWoken = false;
  child->onCancel([&] { childWoken = true; });
  std::weak_ptr<Scope> weak = child;
  parent->onCancel([&] { child.reset(); });  // the child's last owner lets go mid-cancel
  parent->cancel();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(childWoken);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(parent->onCancel([] {}), 0u) << "a done scope runs a new waker at once";
}

}  // namespace
}  // namespace vesk::remotep2p
