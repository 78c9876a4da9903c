/*
 * Checks the wrapper at three levels: splitting and peeling on plain strings, edits of a
 * settings.json in a temporary directory, and the timed keeper loop. The fixtures build on each
 * other: one points CLAUDE_CONFIG_DIR at a fresh directory, and the one derived from it adds
 * VESK_HOME, a log sink and a scripted set function. Keeper tests run the loop on its own thread
 * with a 5 ms interval, and share their lists with it under one mutex. Refusals and log lines are
 * compared whole, so rewording a covered message breaks a test.
 */
#include "hooks/status.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "config/config.h"
#include "hooks/settings.h"
#include "testkit/testkit.h"
#include "jsx/jsx.h"

namespace vesk::hooks {
namespace {

namespace fs = std::filesystem;
using testkit::ReadAll;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::WriteAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using WordList = std::optional<std::vector<std::string>>;

// `std::nullopt` stands for a refusal and differs from the empty list that empty input gives. In
// `'it'\''s'` a quoted part, an escaped quote and another quoted part touch without a blank, so
// they join into `it's`. A newline is kept inside single quotes but refused outside them.
TEST(StatusWords, Splitting) {
  struct Case {
    std::string in;
    WordList want;
  } cases[] = {
      {"a  b\tc", std::vector<std::string>{"a", "b", "c"}},
      {"'it'\\''s' x", std::vector<std::string>{"it's", "x"}},
      {"'a\\b\nc'", std::vector<std::string>{"a\\b\nc"}},
      {"''", std::vector<std::string>{""}},
      {"a''b", std::vector<std::string>{"ab"}},
      {R"("q\"x\\y\$z\`w\n")", std::vector<std::string>{"q\"x\\y$z`w\\n"}},
      {R"(C:\Users\ann\vesk.exe statusline)", std::vector<std::string>{"C:\\Users\\ann\\vesk.exe", "statusline"}},
      {R"(C:\ x)", std::vector<std::string>{"C: x"}},  // an escaped blank stays in the word
      {R"(a\ b)", std::vector<std::string>{"a b"}},
      {R"(ab\)", std::vector<std::string>{"ab\\"}},
      {R"('C:'\x)", std::vector<std::string>{"C:x"}},  // a quoted part turns the drive rule off
      {"", std::vector<std::string>{}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"\"$HOME\"", std::nullopt},
      {"\"`id`\"", std::nullopt},
      {"a | b", std::nullopt},
      {"a;b", std::nullopt},
      {"a && b", std::nullopt},
      {"a > f", std::nullopt},
      {"$(id)", std::nullopt},
      {"a\nb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Words(c.in), c.want) << c.in;
}

TEST(StatusWords, Program) {
  // `C:vesk` matches only because the drive prefix is cut off after the search for a separator
  // finds none.
  for (const char* yes : {"vesk", "VESK.EXE", "vesk.exe", "/usr/bin/vesk", R"(C:\Users\ann\bin\vesk.exe)",
                          "C:vesk", "../Vesk"})
    EXPECT_TRUE(IsVeskBin(yes)) << yes;
  // The name after the last separator must match as a whole; for `/usr/bin/` that name is empty.
  for (const char* no : {"vesk-dev.exe", "vesk2", "", "/usr/bin/", "xvesk", "vesk.sh"})
    EXPECT_FALSE(IsVeskBin(no)) << no;
}

TEST(StatusWords, CommandText) {
  EXPECT_EQ(StatusCommand(R"(C:\bin\vesk.exe)", "node s.js"), R"('C:\bin\vesk.exe' statusline --then 'node s.js')");
  EXPECT_EQ(StatusCommand("/b/vesk", ""), "'/b/vesk' statusline");
  // Reads the text back: the quotes inside `echo 'hi'` must survive being quoted once more.
  auto w = Words(StatusCommand("/b/vesk", "echo 'hi'"));
  ASSERT_TRUE(w);
  EXPECT_THAT(*w, ElementsAre("/b/vesk", "statusline", "--then", "echo 'hi'"));
}

TEST(StatusWords, Suspicion) {
  // The phrase alone is enough, in any case and without the program's name.
  EXPECT_TRUE(LooksRecursiveStatusLine("x StatusLine --then y"));
  EXPECT_TRUE(LooksRecursiveStatusLine("x statusline\t--then y"));
  // Here the phrase is broken up by `;`, so the match rests on the three separate words being
  // present.
  EXPECT_TRUE(LooksRecursiveStatusLine("Vesk statusline; echo --then"));
  // Has `statusline` and `--then`, but not next to each other and without the program's name.
  EXPECT_FALSE(LooksRecursiveStatusLine("statusline.sh --then"));
  EXPECT_FALSE(LooksRecursiveStatusLine("node status.js | head -1"));
}

// Wraps `inner` in `n` wrappers of alternating program paths.
std::string nest(std::string inner, int n) {
  // The innermost layer gets `/b/vesk`, so the outermost one is `/a/vesk` for an even `n` and
  // `/b/vesk` for an odd one. Neither equals the fixture's `exe`.
  for (int i = 0; i < n; ++i) inner = StatusCommand(i % 2 ? "/a/vesk" : "/b/vesk", inner);
  return inner;
}

class StatusLineTest : public ::testing::Test {
 protected:
  // Declared first because `env` and `file` are built from its path.
  TempDir root;
  ScopedEnv env{"CLAUDE_CONFIG_DIR", root / "claude"};
  std::string file = root / "claude/settings.json";
  const std::string exe = "/opt/vesk/vesk";

  // Puts a key on each side of `statusLine`, so that a test can see whether an edit keeps the
  // other keys and their order.
  void withCommand(const std::string& command) {
    auto doc = jsx::Obj({{"model", "opus"}, {"statusLine", jsx::Obj({{"type", "command"}, {"command", command}})},
                         {"theme", "dark"}});
    WriteAll(file, *jsx::MarshalIndent(doc));
  }
  // A file that does not decode reads as an empty command, so a broken write shows up as a failed
  // comparison.
  std::string command() {
    auto v = jsx::Decode(ReadAll(file));
    return v ? jsx::Str(jsx::Path(*v, {"statusLine", "command"})) : "";
  }
  std::vector<std::string> keys() {
    jsx::Object o;
    EXPECT_TRUE(o.UnmarshalJSON(ReadAll(file)));
    return o.Keys();
  }
};

TEST_F(StatusLineTest, WrapsTheUsersCommand) {
  withCommand("echo 'hi'");
  auto kind = SetStatusLine(exe, Add::kNo);
  ASSERT_TRUE(kind) << kind.error().message;
  EXPECT_EQ(*kind, "wrapped");
  EXPECT_EQ(command(), StatusCommand(exe, "echo 'hi'"));
  EXPECT_EQ(keys(), (std::vector<std::string>{"model", "statusLine", "theme"}));

  kind = SetStatusLine(exe, Add::kNo);
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, "");  // already in place

  // Words refuses the pipe, so this counts as a foreign command and is wrapped whole, as one
  // quoted word.
  withCommand("node status.js | head -1");
  EXPECT_EQ(*SetStatusLine(exe, Add::kNo), "wrapped");
  EXPECT_EQ(command(), StatusCommand(exe, "node status.js | head -1"));
}

TEST_F(StatusLineTest, MovesAndHeals) {
  // A single layer with another path: only the program changes and the inner command stays.
  withCommand(StatusCommand(R"(C:\old\vesk.exe)", "node s.js"));
  EXPECT_EQ(*SetStatusLine(R"(C:\new\vesk.exe)", Add::kNo), "moved");
  EXPECT_EQ(command(), StatusCommand(R"(C:\new\vesk.exe)", "node s.js"));

  withCommand(nest("node s.js", 3));
  // The outer path changes here too, but a depth of 3 makes the kind "healed", not "moved".
  EXPECT_EQ(*SetStatusLine(exe, Add::kNo), "healed");
  EXPECT_EQ(command(), StatusCommand(exe, "node s.js"));

  // Each layer quotes the quotes of the layer inside it again, so peeling has to undo six rounds
  // of escaping.
  withCommand(nest("echo 'hi'", 6));
  EXPECT_EQ(*SetStatusLine(exe, Add::kNo), "healed");
  EXPECT_EQ(command(), StatusCommand(exe, "echo 'hi'"));

  // A moved wrapper with no command of the user's inside.
  withCommand(StatusCommand("/old/vesk", ""));
  EXPECT_EQ(*SetStatusLine(exe, Add::kNo), "moved");
  EXPECT_EQ(command(), StatusCommand(exe, ""));
}

TEST_F(StatusLineTest, Refusals) {
  // Exactly the limit. At this size the command passes the first length check and fails only once
  // wrapped; with one more byte it fails at the first check, hence the two different messages.
  const std::string big(16384, 'x');
  struct Case {
    std::string name;
    std::string command;
    std::string error;
  } cases[] = {
      {"suspicious user command", "vesk statusline --then x; echo",
       "statusLine.command 疑似包含损坏或重复嵌套的 statusline --then，已跳过包裹以防递归膨胀"},
      {"user command at the limit", big, "包裹后的 statusLine.command 超过 16384 字节上限，已跳过包裹以防递归膨胀"},
      {"user command over the limit", big + "x",
       "statusLine.command 长度异常（16385 字节，超过 16384 字节上限），已跳过包裹以防递归膨胀"},
      {"suspicious inner command", StatusCommand("/old/vesk", "my statusline --then x"),
       "statusLine.command 内层命令异常（22 字节），已跳过重写"},
  };
  for (const auto& c : cases) {
    withCommand(c.command);
    // The raw bytes are compared, so even a mere reformatting of the file would fail.
    const std::string before = ReadAll(file);
    auto kind = SetStatusLine(exe, Add::kNo);
    ASSERT_FALSE(kind) << c.name;
    EXPECT_EQ(kind.error().message, c.error) << c.name;
    EXPECT_EQ(ReadAll(file), before) << c.name;
  }
  // A refusal must not leave this extra file beside the settings either.
  EXPECT_FALSE(fs::exists(file + ".before-vesk"));

  // A program that is not named vesk never wraps anything.
  withCommand("node s.js");
  // The built command splits into words without trouble, but IsVeskBin rejects `vesk-dev`, so
  // reading it back fails.
  auto kind = SetStatusLine("/opt/vesk-dev", Add::kNo);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message, "包裹后的 statusLine.command 无法往返解析，已跳过包裹以防递归膨胀");
}

TEST(StatusWords, PeelingStopsAtTheDepthLimit) {
  // Real piles of 64 are out of reach (the quoting grows by half at least
  // per level), so the limit is checked on shallow piles with a low one.
  auto u = UnwrapStatus(nest("node s.js", 4), 4);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->depth, 4);
  EXPECT_EQ(u->inner, "node s.js");
  // The program is that of the outermost layer, the fourth one that `nest` added.
  EXPECT_EQ(u->program, "/a/vesk");

  // One layer more than the limit: peeling stops at depth 4 and the fifth wrapper stays in
  // `inner`.
  u = UnwrapStatus(nest("node s.js", 5), 4);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->depth, 4);
  EXPECT_TRUE(UnwrapStatus(u->inner));  // still a wrapper: refused by the edit

  u = UnwrapStatus(StatusCommand("/b/vesk", ""));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->depth, 1);
  EXPECT_EQ(u->inner, "");
  EXPECT_FALSE(UnwrapStatus("node s.js"));
  // `--then` without a command makes three words, which fits neither accepted shape.
  EXPECT_FALSE(UnwrapStatus("vesk statusline --then"));
  // Four words, but the third is not `--then`.
  EXPECT_FALSE(UnwrapStatus("vesk statusline x y"));
}

TEST_F(StatusLineTest, WrapperOfExactlyTheLimitIsAccepted) {
  // The 14-character `exe` takes 16 with its quotes, ` statusline` adds 11 and ` --then ''` adds
  // 10, so the overhead is 37 and the user's command gets 16347 bytes. The letter `y` needs no
  // escaping, so quoting adds nothing more.
  const size_t overhead = StatusCommand(exe, "").size() + std::string(" --then ''").size();
  const std::string user(16384 - overhead, 'y');
  ASSERT_EQ(StatusCommand(exe, user).size(), 16384u);
  withCommand(user);
  EXPECT_EQ(*SetStatusLine(exe, Add::kNo), "wrapped");
}

TEST_F(StatusLineTest, AddingNeedsPermission) {
  // A JSON null counts as no status line: it stays without permission and is replaced with it.
  WriteAll(file, "{\"model\":\"opus\",\"statusLine\":null,\"z\":1}");
  auto kind = SetStatusLine(exe, Add::kNo);
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, "");
  EXPECT_EQ(ReadAll(file), "{\"model\":\"opus\",\"statusLine\":null,\"z\":1}");

  EXPECT_EQ(*SetStatusLine(exe, Add::kYes), "added");
  auto v = jsx::Decode(ReadAll(file));
  const jsx::Object* line = jsx::Get(*v, "statusLine").AsObject();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Keys(), (std::vector<std::string>{"type", "command"}));
  EXPECT_EQ(command(), StatusCommand(exe, ""));

  // Nothing to wrap in a status line that is not a command.
  WriteAll(file, R"({"statusLine":{"type":"command","command":"  "}})");
  // Permission to add does not extend to replacing an entry that exists but holds no usable
  // command.
  EXPECT_EQ(*SetStatusLine(exe, Add::kYes), "");
  WriteAll(file, R"({"statusLine":"text"})");
  EXPECT_EQ(*SetStatusLine(exe, Add::kYes), "");

  // A missing file is created only with permission.
  fs::remove_all(root / "claude");
  // A missing file is no error without permission; the result is just "nothing written".
  EXPECT_EQ(*SetStatusLine(exe, Add::kNo), "");
  EXPECT_FALSE(fs::exists(file));
  // The directory was removed as well, so adding has to create both it and the file.
  EXPECT_EQ(*SetStatusLine(exe, Add::kYes), "added");
  EXPECT_EQ(command(), StatusCommand(exe, ""));
}

TEST_F(StatusLineTest, Unwrapping) {
  withCommand(nest("echo 'hi'", 3));
  // One call peels all three layers, not just the outer one.
  auto changed = UnsetStatusLine();
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(command(), "echo 'hi'");
  EXPECT_EQ(keys(), (std::vector<std::string>{"model", "statusLine", "theme"}));

  changed = UnsetStatusLine();  // a foreign command
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(command(), "echo 'hi'");

  withCommand(StatusCommand(exe, ""));
  changed = UnsetStatusLine();
  ASSERT_TRUE(changed && *changed);
  // The wrapper held no user command, so the whole entry disappears instead of keeping an empty
  // command.
  EXPECT_EQ(keys(), (std::vector<std::string>{"model", "theme"}));
}

TEST_F(StatusLineTest, StatusLineFileFollowsLinks) {
  // Nothing exists at this path yet, so resolving fails and the plain path comes back.
  EXPECT_EQ(StatusLineFile(), file);
  WriteAll(root / "real.json", "{}");
  fs::create_directories(root / "claude");
  fs::create_symlink(root / "real.json", file);
  // The expected path is resolved too, since the temporary directory may itself lie behind a link.
  EXPECT_EQ(StatusLineFile(), fs::canonical(root / "real.json").string());
}

// The keeper with a scripted set function and captured log lines.
class KeeperTest : public StatusLineTest {
 protected:
  TempDir home;
  ScopedEnv homeEnv{"VESK_HOME", home.path()};
  std::mutex mu;
  std::vector<std::string> lines;             // guarded by mu
  std::vector<Add> calls;                     // guarded by mu
  std::vector<Result<std::string>> answers;   // guarded by mu; popped front

  void SetUp() override {
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  // The sink captures `this`, so it has to be replaced before the fixture is destroyed.
  void TearDown() override { SetLogSink({}); }

  SetFn fake() {
    // Runs on the keeper's thread while the test polls, hence the lock. Once the script is used up
    // it answers "", meaning nothing was written. It does not touch the settings file itself.
    return [this](const std::string&, Add add) -> Result<std::string> {
      std::lock_guard lock(mu);
      calls.push_back(add);
      if (answers.empty()) return std::string();
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
  // Runs the keeper until `until` holds (checked under `mu`) or `limit` passes.
  void run(config::Config& cfg, const std::function<bool()>& until,
           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // Leaving `run` destroys the jthread, which requests a stop and joins. After that the test may
    // read the lists without the lock.
    std::jthread keeper([&](std::stop_token st) {
      KeepStatusLineWith(st, cfg, std::chrono::milliseconds(5), exe, fake());
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mu);
        // `until` is called with `mu` held, so it may read the lists but must not lock the mutex
        // again. Running into the limit is no failure by itself; the assertions after `run`
        // decide.
        if (until()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
};

TEST_F(KeeperTest, AddsOnceThenKeepsInPlace) {
  withCommand("node s.js");
  config::Config cfg;
  answers = {std::string("wrapped")};
  // This waits only for the call, yet the marker and the log line can be checked afterwards: the
  // loop looks for a stop request between steps, so the start-up step finishes before the join.
  run(cfg, [&] { return !calls.empty(); });
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], Add::kYes);
  EXPECT_EQ(calls.size(), 1u);  // the file did not change afterwards
  cfg.Reload();
  EXPECT_EQ(cfg.Raw("statusLine"), jsx::Value(true));
  EXPECT_THAT(lines, ElementsAre("Claude Code 的状态栏改为经过 vesk：记下订阅额度，原来的状态栏照常显示"));

  // With the marker set, the start only keeps the wrapper in place.
  calls.clear();
  lines.clear();
  // The scripted kind decides the log text, and the path in that text comes from the `exe` given
  // to the keeper.
  answers = {std::string("moved")};
  run(cfg, [&] { return !calls.empty(); });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], Add::kNo);
  EXPECT_THAT(lines, ElementsAre("状态栏里 vesk 的路径改成了 /opt/vesk/vesk"));
}

TEST_F(KeeperTest, ReappliesWhenTheFileChanges) {
  withCommand("node s.js");
  config::Config cfg;
  // The start-up call fails, then the call caused by the edit succeeds.
  answers = {Result<std::string>(std::unexpected(Error(Code::kInvalid, "不行"))), std::string("healed")};
  std::thread editor;
  run(cfg, [&] {
    // The condition is polled many times, so `joinable` makes sure that only one editor thread is
    // started.
    if (calls.size() == 1 && !editor.joinable()) {
      // The user edits the file after the start-up step.
      editor = std::thread([&] {
        // The delay lets the keeper remember the file's time after its failed call; an earlier
        // edit could be taken for its own write and go unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        withCommand("node other.js");
      });
    }
    return calls.size() >= 2;
  });
  editor.join();
  // A third call would mean that the new modification time had not been remembered.
  ASSERT_EQ(calls.size(), 2u);
  // The marker is still absent here, but a tick never asks for permission to add.
  EXPECT_EQ(calls[1], Add::kNo);
  EXPECT_THAT(lines, ElementsAre("状态栏没改成经过 vesk：不行", "已自动清理状态栏里重复嵌套的 vesk 命令并收敛为单层"));
  // A failed start sets no marker.
  cfg.Reload();
  EXPECT_TRUE(cfg.Raw("statusLine").IsAbsent());
}

// After `vesk uninstall` the keeper leaves the status line alone, at start
// and when the settings change, until `vesk install` allows it again.
TEST_F(KeeperTest, UninstallKeepsTheWrapperOutUntilInstall) {
  withCommand(StatusCommand(exe, "node s.js"));
  config::Config cfg;
  // Stands for an earlier start that had already added the wrapper.
  ASSERT_TRUE(cfg.Update([](jsx::Object& doc) { doc.Set("statusLine", true); }));
  ::testing::internal::CaptureStdout();
  UninstallStatusLine(cfg);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Claude Code 的状态栏已还原\n");
  EXPECT_EQ(command(), "node s.js");
  cfg.Reload();
  EXPECT_EQ(cfg.Raw("statusLine"), jsx::Value(false));

  // The service starts again; the user edits the settings meanwhile.
  std::thread editor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    withCommand("node other.js");
  });
  // Some sixty ticks, and a change of the file: nothing may happen.
  run(cfg, [&] { return false; }, std::chrono::milliseconds(300));
  editor.join();
  // Neither the start nor the ticks after the edit may reach the set function while the marker is
  // false.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(command(), "node other.js");

  ASSERT_TRUE(AllowStatusLine(cfg));
  cfg.Reload();
  EXPECT_TRUE(cfg.Raw("statusLine").IsAbsent());
  run(cfg, [&] { return !calls.empty(); });
  ASSERT_FALSE(calls.empty());
  // With the marker gone, the start behaves like a first one and may add again.
  EXPECT_EQ(calls[0], Add::kYes);
}

}  // namespace
}  // namespace vesk::hooks
