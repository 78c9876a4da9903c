/*
 * Checks the acceptance rules, the change signal and the event JSON through their public calls.
 * The signal tests run real threads with real waits: one that should time out is given
 * milliseconds, one that should be woken or stopped is given seconds, so a lost wake ends as a
 * failure and not as a hang.
 */
#include "hooks/tracker.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::hooks {
namespace {

using std::chrono::milliseconds;

Event ev(std::string session, std::string name, std::string source = "") {
  return Event{.Session = std::move(session), .Event = std::move(name), .Source = std::move(source)};
}

TEST(TrackerRecord, SessionIds) {
  // 100 and 101 letters sit on either side of the length limit. The last id ends in the two UTF-8
  // bytes of é, which lie outside the accepted ASCII ranges.
  struct Case {
    std::string id;
    bool accepted;
  } cases[] = {
      {std::string(100, 'a'), true},
      {std::string(101, 'a'), false},
      {"abc_DEF-123", true},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"a.b", false},
      {"caf\xc3\xa9", false},
  };
  Tracker t;
  for (const auto& c : cases) {
    EXPECT_EQ(t.Record(std::chrono::system_clock::now(), ev(c.id, "Stop")), c.accepted) << c.id;
  }
}

TEST(TrackerRecord, EventNames) {
  Tracker t;
  const auto now = std::chrono::system_clock::now();
  for (const char* name : {"SessionStart", "SessionEnd", "UserPromptSubmit", "Stop", "StopFailure",
                           "Interrupt", "PermissionRequest", "PreCompact", "PostCompact",
                           "SubagentStart", "SubagentStop", "Notification", "PostToolUse"}) {
    EXPECT_TRUE(Known(name)) << name;
    EXPECT_TRUE(t.Record(now, ev("s1", name))) << name;
  }
  // Names are compared whole and by case; "PreToolUse" is well formed but not in the list.
  for (const char* name : {"stop", "STOP", "sessionstart", "PreToolUse", ""}) {
    EXPECT_FALSE(Known(name)) << name;
    EXPECT_FALSE(t.Record(now, ev("s1", name))) << name;
  }
}

TEST(TrackerRecord, StartAfterCompactionIsRefused) {
  Tracker t;
  const auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(t.Record(now, ev("s1", "SessionStart", "compact")));
  for (const char* source : {"", "startup", "resume", "clear"})
    EXPECT_TRUE(t.Record(now, ev("s1", "SessionStart", source))) << source;
  // Only the start is refused; a compaction's own events pass.
  EXPECT_TRUE(t.Record(now, ev("s1", "PreCompact", "compact")));
}

TEST(TrackerSignal, PokeClosesTheTakenGeneration) {
  Tracker t;
  ChangeRef before = t.Changed();
  EXPECT_FALSE(before->Closed());
  // References compare by pointer, so this checks identity and not merely equal state.
  EXPECT_EQ(t.Changed(), before);  // no poke, same generation
  t.Poke();
  EXPECT_TRUE(before->Closed());
  EXPECT_TRUE(before->WaitFor(milliseconds(0)));
  ChangeRef after = t.Changed();
  EXPECT_NE(after, before);
  EXPECT_FALSE(after->Closed());
  EXPECT_FALSE(after->WaitFor(milliseconds(10)));
}

TEST(TrackerSignal, PokesCoalesceIntoOneWake) {
  Tracker t;
  ChangeRef taken = t.Changed();
  std::atomic<int> wakes = 0, callbacks = 0;
  std::atomic<bool> poked = false;
  taken->OnClose([&] { ++callbacks; });
  std::jthread waiter([&] {
    if (taken->WaitFor(std::chrono::seconds(5))) ++wakes;
    while (!poked) std::this_thread::yield();
    // Waiting for `poked` matters: taken between two pokes, this generation would be closed by the
    // next one and count a second wake. After the third poke it stays open, so the wait times out
    // and `wakes` remains 1.
    if (t.Changed()->WaitFor(milliseconds(50))) ++wakes;
  });
  t.Poke();
  t.Poke();
  t.Poke();
  poked = true;
  waiter.join();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(t.Changed()->Closed());

  // A callback registered after the close runs at once.
  int late = 0;
  taken->OnClose([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(TrackerSignal, WaitEndsWhenStopped) {
  Tracker t;
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(milliseconds(20));
    stop.request_stop();
  });
  // The stop comes after about 20 ms, and the result is false because nothing closed the
  // generation.
  EXPECT_FALSE(t.Changed()->WaitFor(stop.get_token(), std::chrono::seconds(30)));
}

// Four threads retire 8000 generations while four others keep taking and waiting on whichever is
// current.
TEST(TrackerSignal, ConcurrentPokesAndWaiters) {
  Tracker t;
  std::atomic<bool> done = false;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      while (!done) t.Changed()->WaitFor(milliseconds(5));
    });
  }
  std::vector<std::jthread> pokers;
  for (int i = 0; i < 4; ++i) {
    pokers.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) t.Poke();
    });
  }
  // Clearing a vector of `jthread` joins its threads. The pokers finish before `done` is set, so
  // the waiters stay busy through every poke, and the generation checked last has no poke after
  // it.
  pokers.clear();
  done = true;
  waiters.clear();
  EXPECT_FALSE(t.Changed()->Closed());
}

TEST(EventJSON, KeysInOrderAndEmptyOnesLeftOut) {
  // The number 1.50 shows that the raw text survives: passed through a double it would come back
  // as 1.5, and the comparison with `e` below would fail.
  Event e{.Session = "s1", .Event = "PermissionRequest", .Tool = "AskUserQuestion",
          .Questions = R"([{"q":"继续吗？","n":1.50}])", .ToolUseID = "tu1"};
  EXPECT_EQ(ToJSON(e),
            R"({"session":"s1","event":"PermissionRequest","tool":"AskUserQuestion",)"
            R"("questions":[{"q":"继续吗？","n":1.50}],"toolUseId":"tu1"})");
  EXPECT_EQ(ToJSON(Event{}), R"({"session":"","event":""})");
  auto back = FromJSON(ToJSON(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

TEST(EventJSON, DecodingRefusesOtherShapes) {
  EXPECT_FALSE(FromJSON("not json"));
  EXPECT_FALSE(FromJSON("[]"));
  EXPECT_FALSE(FromJSON(R"({"session":5,"event":"Stop"})"));
  EXPECT_FALSE(FromJSON(R"({"session":"s","event":"Stop","tool":{}})"));
  // A null member reads as empty and an unknown key is ignored, while the wrong types above refuse
  // the whole event.
  auto nulls = FromJSON(R"({"session":"s","event":"Stop","tool":null,"extra":1})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->Tool, "");
}

}  // namespace
}  // namespace vesk::hooks
