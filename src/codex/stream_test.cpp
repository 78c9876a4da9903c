#include "codex/stream.h"

#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

namespace vesk::codex {
namespace {

using Clock = streamState::Clock;

int64_t unixMs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TEST(Stream, ThoughtDurations) {
  const auto start = Clock::now() - std::chrono::seconds(10);
  const double startMs = double(unixMs(start));
  streamState s([] {});
  s.StartThought("r1", start);
  // The given end counts while the thought runs; one before its start is now.
  EXPECT_EQ(s.ThoughtDurationMs(" r1 ", startMs + 1500), 1500);
  EXPECT_GE(s.ThoughtDurationMs("r1", startMs - 5000), 9000);
  EXPECT_EQ(s.ThoughtDurationMs("other", startMs + 1500), 0);
  // Text ends the thought: its own end wins over the given one.
  s.AppendText("m", "hi");
  EXPECT_LT(s.ThoughtDurationMs("r1", startMs + 60000), 60000);

  // Reasoning streamed without an id belongs to the item that completes.
  streamState d([] {});
  d.AppendThoughtRaw("", "thinking");
  EXPECT_GE(d.ThoughtDurationMs("item-9", double(unixMs(Clock::now())) + 100), 100);
  // Not once a second thought makes it ambiguous.
  d.AppendThoughtRaw("r2", "more");
  EXPECT_EQ(d.ThoughtDurationMs("item-9", double(unixMs(Clock::now())) + 100), 0);
  streamState none([] {});
  EXPECT_EQ(none.ThoughtDurationMs("", 5), 0);
}

TEST(Stream, ClearFlushed) {
  struct Case {
    const char* name;
    std::string itemID, streamed, flushed;
    bool dropTool;
    std::string text, tool;
  } cases[] = {
      {"the final text leaves", "m1", "答案", " 答案 ", false, "", "运行命令"},
      {"the default slot leaves when the row ends with it", "", "后半", "前半后半", false, "", "运行命令"},
      {"the default slot leaves when the row begins with it", "", "前半", "前半后半", false, "", "运行命令"},
      {"other text stays", "m1", "还在写", "别的", false, "还在写", "运行命令"},
      {"a tool line without an item goes with the flag", "m1", "还在写", "", true, "还在写", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    streamState s([] {});
    s.SetTool("", "运行命令");
    s.AppendText(c.itemID, c.streamed);
    s.ClearFlushed(c.flushed, c.dropTool);
    auto snap = s.Snapshot();
    EXPECT_EQ(snap ? snap->Text : "", c.text);
    EXPECT_EQ(snap ? snap->Tool : "", c.tool);
  }
}

TEST(Stream, ThoughtSummaryParagraphs) {
  struct Step {
    bool part;  // a summary part announced, else a summary delta
    int index;
    std::string delta;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string thought;
  } cases[] = {
      {"parts 0 and 1 are two paragraphs", {{false, 0, "甲"}, {false, 1, "乙"}}, "甲\n\n乙"},
      {"an announced part gets one break", {{false, 0, "甲"}, {true, 1, ""}, {false, 1, "乙"}}, "甲\n\n乙"},
      {"one line feed more after one", {{false, 0, "甲\n"}, {false, 1, "乙"}}, "甲\n\n乙"},
      {"none after two", {{false, 0, "甲\n\n"}, {true, 1, ""}, {false, 1, "乙"}}, "甲\n\n乙"},
      {"deltas of one part run on", {{false, 0, "甲"}, {false, 0, "乙"}}, "甲乙"},
      {"parts keep their arrival order", {{false, 1, "乙"}, {false, 0, "甲"}}, "乙甲"},
      {"a huge index is only a number", {{false, 2000000000, "甲"}}, "甲"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    streamState s([] {});
    for (const auto& st : c.steps) {
      if (st.part)
        s.AddThoughtSummaryPart("r", st.index);
      else
        s.AppendThoughtSummary("r", st.index, st.delta);
    }
    auto snap = s.Snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->Thought, c.thought);
  }
}

TEST(Stream, ThoughtsRunAgainAndKeepTheirStart) {
  const auto start = Clock::now() - std::chrono::seconds(10);
  const double startMs = double(unixMs(start));
  // Text ends the thought; more reasoning makes it run again, so the given
  // end counts once more.
  for (int op = 0; op < 3; ++op) {
    SCOPED_TRACE(op);
    streamState s([] {});
    s.StartThought("r", start);
    s.AppendText("m", "hi");
    ASSERT_LT(s.ThoughtDurationMs("r", startMs + 60000), 60000);
    if (op == 0) s.AppendThoughtRaw("r", "more");
    if (op == 1) s.AppendThoughtSummary("r", 0, "more");
    if (op == 2) s.AddThoughtSummaryPart("r", 1);
    EXPECT_EQ(s.ThoughtDurationMs("r", startMs + 60000), 60000);
  }
  // A second start of the same item keeps the first.
  streamState s([] {});
  s.StartThought("r", start);
  s.StartThought("r", start + std::chrono::seconds(5));
  EXPECT_EQ(s.ThoughtDurationMs("r", startMs + 7000), 7000);
  // A slot that a summary part opens starts now.
  streamState p([] {});
  p.AddThoughtSummaryPart("r", 0);
  EXPECT_GT(p.ThoughtDurationMs("r", double(unixMs(Clock::now())) + 5000), 0);
}

// Timers the test fires by hand; the throttle arms one per window.
class HandTimers final : public agent::Timers {
 public:
  uint64_t After(Clock::duration, std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    armed_[++next_] = std::move(fn);
    return next_;
  }
  bool Stop(uint64_t id) override {
    std::lock_guard lk(mu_);
    return armed_.erase(id) > 0;
  }
  void FireAll() {
    std::map<uint64_t, std::function<void()>> due;
    {
      std::lock_guard lk(mu_);
      due.swap(armed_);
    }
    for (auto& [id, fn] : due) fn();
  }
  size_t Armed() {
    std::lock_guard lk(mu_);
    return armed_.size();
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::function<void()>> armed_;
};

TEST(Stream, CompletingItemsAndTheToolLine) {
  // The tool line's item id is matched trimmed, and a completion without an
  // id ends any tool line.
  for (std::string_view done : {"t1", ""}) {
    SCOPED_TRACE(done);
    streamState s([] {});
    s.SetTool(" t1 ", "运行命令");
    EXPECT_TRUE(s.CompleteItem(done));
    EXPECT_FALSE(s.Snapshot());
  }
  streamState other([] {});
  other.SetTool("t1", "运行命令");
  EXPECT_FALSE(other.CompleteItem("t2"));
  ASSERT_TRUE(other.Snapshot());
  EXPECT_EQ(other.Snapshot()->Tool, "运行命令");

  // Viewers are told only when something left, and not at all once the
  // stream is empty.
  HandTimers timers;
  int told = 0;
  streamState s([&] { ++told; }, &timers);
  s.AppendText("m1", "还在写");
  s.AppendText("m2", "也在写");
  timers.FireAll();
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(s.CompleteItem("m3"));
  EXPECT_EQ(timers.Armed(), 0u);
  EXPECT_TRUE(s.CompleteItem("m2"));
  EXPECT_EQ(timers.Armed(), 1u);
  EXPECT_TRUE(s.CompleteItem("m1"));
  EXPECT_EQ(timers.Armed(), 0u);
  timers.FireAll();
  EXPECT_EQ(told, 1);
}
}  // namespace
}  // namespace vesk::codex
