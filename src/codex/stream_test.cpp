#include "codex/stream.h"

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

}  // namespace
}  // namespace vesk::codex
