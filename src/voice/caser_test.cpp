/*
 * Checks which words the restorer rewrites, whose spelling wins, and that unchanged text keeps its
 * buffer. The expectations rely on the built-in hotword list, so changing the entries for the
 * words used here can break them.
 */
#include "voice/caser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::voice {
namespace {

TEST(HotwordCaser, RestoresAtWordStartsOnly) {
  struct Case {
    const char* name;
    std::vector<std::string> hotwords;
    std::string in, want;
  } cases[] = {
      {"two built-in words", {}, "claude code 打开 webrtc", "Claude Code 打开 WebRTC"},
      {"all capitals", {}, "CLAUDE", "Claude"},
      {"inside a word", {}, "myclaude", "myclaude"},
      {"run together", {}, "claudecode", "claudecode"},
      {"an underscore ends the word", {}, "claude_code", "Claude_code"},
      {"after a digit", {}, "2claude 3 claude", "2claude 3 Claude"},
      {"between Chinese characters", {}, "用cdp调试sse流", "用CDP调试SSE流"},
      {"a user spelling wins", {"claude code"}, "Claude Code 和 CLAUDE", "claude code 和 Claude"},
      {"a user word", {"Vesk-Hub"}, "打开 vesk-hub 看", "打开 Vesk-Hub 看"},
      {"a word without letters gives no rule", {"一二三", "123"}, "123 一二三", "123 一二三"},
  };
  // The case name is printed on failure, since all rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(HotwordCaser::New(c.hotwords)->Restore(c.in), c.want) << c.name;
  EXPECT_EQ(RestoreHotwordCasing("用 pnpm 装 playwright", {}), "用 pnpm 装 Playwright");
}

TEST(HotwordCaser, NothingIsCopiedWhenNothingChanges) {
  // Long enough to live on the heap: the same buffer comes back.
  for (std::string text : {std::string("这是一段没有英文字母的很长的文字。"), std::string("Claude Code 已经写对了，不用改")}) {
    // Taken before the move, after which `text` no longer has a known buffer.
    const char* before = text.data();
    // The first text leaves Restore early for want of a letter; the second goes through the
    // matching loop and is overwritten with the same bytes.
    std::string out = HotwordCaser::Default()->Restore(std::move(text));
    EXPECT_EQ(out.data(), before) << out;
  }
  EXPECT_EQ(HotwordCaser::New({"  ", "，"}), HotwordCaser::Default()) << "no user word: the shared restorer";
}

}  // namespace
}  // namespace vesk::voice
