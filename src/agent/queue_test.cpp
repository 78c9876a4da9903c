#include "agent/queue.h"

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::agent {
namespace {

TEST(QueueTextTest, IsCompactCommand) {
  struct {
    const char* text;
    bool want;
  } cases[] = {
      {"/compact", true},      {"  /compact \n", true}, {"/compact keep the plan", true},
      {"/compacted", false},   {"/compact\tnow", false}, {"compact", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCompactCommand(c.text), c.want) << c.text;
}

TEST(QueueTextTest, PlainQueuedText) {
  EXPECT_EQ(PlainQueuedText("see [Image #2]  the log"), "seethelog");
  EXPECT_EQ(PlainQueuedText(" a\tb\nc\u3000d "), "abcd");
  EXPECT_EQ(PlainQueuedText("[Image #1]"), "");
  EXPECT_EQ(PlainQueuedText("[Image #x]"), "[Image#x]");
}

class MemoryQueueTest : public ::testing::Test {
 protected:
  MemoryQueue q{[] { return int64_t{1700000000000}; }};
  void push(std::string_view text) { q.items.push_back(q.newItem(text, {})); }
};

TEST_F(MemoryQueueTest, IdsCountUpAndNeverRepeat) {
  auto a = q.newItem("a", {Part{.Text = "p"}});
  auto b = q.newItem("b", {});
  EXPECT_EQ(a.ID, "q-1700000000000-1");
  EXPECT_EQ(b.ID, "q-1700000000000-2");
  EXPECT_EQ(a.Parts.size(), 1u);
  EXPECT_EQ(a.At, 1700000000000);
  EXPECT_EQ(q.Len(), 0u);  // newItem does not append
}

TEST_F(MemoryQueueTest, FindIndex) {
  push("first");
  push("see [Image #1] the log");
  push("   ");
  push("first");
  const std::string second = q.items[1].ID;
  const std::string last = q.items[3].ID;
  EXPECT_EQ(q.FindIndex(second, ""), 1);
  EXPECT_EQ(q.FindIndex(last, "first"), 3);          // the id decides first
  EXPECT_EQ(q.FindIndex("q-0-99", "first"), 0);      // unknown id: the text decides
  EXPECT_EQ(q.FindIndex("q-0-99", "see the  [Image #4] log"), 1);
  EXPECT_EQ(q.FindIndex("", "   "), 2);              // empty plain text: exact text
  EXPECT_EQ(q.FindIndex("", " "), -1);
  EXPECT_EQ(q.FindIndex("", "missing"), -1);
}

TEST_F(MemoryQueueTest, RemoveKeepsTheOthersInOrder) {
  push("a");
  push("b");
  push("c");
  auto [m, ok] = q.Remove("", "b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.Text, "b");
  ASSERT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.items[0].Text, "a");
  EXPECT_EQ(q.items[1].Text, "c");
  EXPECT_FALSE(q.Remove("nope", "nope").second);
}

TEST_F(MemoryQueueTest, DispatchedKeepsTheLastTwenty) {
  for (int i = 1; i <= 21; ++i) q.MarkDispatched("id" + std::to_string(i));
  ASSERT_EQ(q.dispatched.size(), 20u);
  EXPECT_EQ(q.dispatched.front(), "id2");
  EXPECT_EQ(q.dispatched.back(), "id21");
  EXPECT_FALSE(q.WasDispatched("id1"));
  EXPECT_TRUE(q.WasDispatched("id21"));
  q.MarkDispatched("");
  EXPECT_EQ(q.dispatched.size(), 20u);
  EXPECT_FALSE(q.WasDispatched(""));

  q.MarkDispatched("id5");  // twice now
  q.UnmarkDispatched("id5");
  EXPECT_FALSE(q.WasDispatched("id5"));
  EXPECT_EQ(q.dispatched.front(), "id3");
}

// Producers hold the owner's lock, as every runtime does; each producer's
// messages must come out in the order it queued them, with unique ids.
TEST(MemoryQueueConcurrencyTest, KeepsOrderUnderConcurrentProducers) {
  MemoryQueue q;
  std::mutex mu;
  constexpr int kProducers = 8, kEach = 500;
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      start.wait();
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lock(mu);
        q.items.push_back(q.newItem(std::to_string(p) + ":" + std::to_string(i), {}));
      }
    });
  }
  go.set_value();
  for (auto& t : threads) t.join();

  ASSERT_EQ(q.Len(), size_t{kProducers * kEach});
  std::map<int, int> next;
  std::set<std::string> ids;
  for (const auto& m : q.items) {
    int p = std::stoi(m.Text.substr(0, m.Text.find(':')));
    int i = std::stoi(m.Text.substr(m.Text.find(':') + 1));
    EXPECT_EQ(i, next[p]++) << "producer " << p << " out of order";
    EXPECT_TRUE(ids.insert(m.ID).second) << "repeated id " << m.ID;
  }
  // The running number in the ids follows the queue order.
  for (size_t i = 0; i < q.items.size(); ++i) {
    EXPECT_TRUE(q.items[i].ID.ends_with("-" + std::to_string(i + 1)));
  }
}

// Timers driven by the test: `Advance` runs what is due on the test thread.
class ManualTimers final : public Timers {
 public:
  uint64_t After(Clock::duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_;
    due_[id] = {now_ + d, std::move(fn)};
    return id;
  }
  bool Stop(uint64_t id) override {
    std::lock_guard lock(mu_);
    return due_.erase(id) > 0;
  }
  void Advance(Clock::duration d) {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto it = due_.begin(); it != due_.end();) {
        if (it->second.first <= now_) {
          run.push_back(std::move(it->second.second));
          it = due_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& fn : run) fn();
  }
  size_t Pending() {
    std::lock_guard lock(mu_);
    return due_.size();
  }

 private:
  std::mutex mu_;
  Clock::time_point now_{};
  uint64_t next_ = 0;
  std::map<uint64_t, std::pair<Clock::time_point, std::function<void()>>> due_;
};

TEST(StreamThrottleTest, CoalescesABurstIntoOneCallback) {
  using namespace std::chrono_literals;
  ManualTimers timers;
  int fired = 0;
  StreamThrottle t(32ms, [&] { ++fired; }, &timers);

  t.Mark();
  timers.Advance(10ms);
  t.Mark();
  EXPECT_EQ(timers.Pending(), 1u);  // one timer for the burst
  timers.Advance(21ms);
  EXPECT_EQ(fired, 0);  // 31 ms after the first mark
  timers.Advance(1ms);
  EXPECT_EQ(fired, 1);  // 32 ms after the first mark, not after the second
  timers.Advance(100ms);
  EXPECT_EQ(fired, 1);

  t.Mark();  // a new window
  timers.Advance(32ms);
  EXPECT_EQ(fired, 2);
}

TEST(StreamThrottleTest, CancelAndClose) {
  using namespace std::chrono_literals;
  ManualTimers timers;
  int fired = 0;
  StreamThrottle t(32ms, [&] { ++fired; }, &timers);

  t.Mark();
  t.Cancel();
  timers.Advance(50ms);
  EXPECT_EQ(fired, 0);
  t.Mark();  // still usable after a cancel
  timers.Advance(32ms);
  EXPECT_EQ(fired, 1);

  t.Close();
  t.Mark();
  EXPECT_EQ(timers.Pending(), 0u);
  timers.Advance(50ms);
  EXPECT_EQ(fired, 1);

  StreamThrottle* none = nullptr;
  Mark(none);
  Cancel(none);
  Close(none);
}

// The callback may take locks of its own: it never runs under the
// throttle's lock, so marking again from inside it does not deadlock.
TEST(StreamThrottleTest, CallbackMayMarkAgain) {
  using namespace std::chrono_literals;
  ManualTimers timers;
  StreamThrottle* self = nullptr;
  int fired = 0;
  StreamThrottle t(32ms, [&] {
    if (++fired == 1) self->Mark();
  }, &timers);
  self = &t;
  t.Mark();
  timers.Advance(32ms);
  EXPECT_EQ(fired, 1);
  timers.Advance(32ms);
  EXPECT_EQ(fired, 2);
}

TEST(StreamThrottleTest, RealTimersFire) {
  std::promise<void> done;
  auto t = NewStreamThrottle(kStreamWindow, [&] { done.set_value(); });
  t->Mark();
  t->Mark();
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace vesk::agent
