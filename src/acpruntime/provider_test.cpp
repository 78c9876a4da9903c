// The provider base's helpers for creating sessions, titles, commands,
// usage and rows.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acpruntime/provider.h"
#include "testkit/testkit.h"

namespace vesk::acpruntime {
namespace {

// The flag in each case tells whether the title came from the name, which is trimmed and wins over
// the prompt. A prompt whose first line is blank gives the folder's last element, not its second
// line.
TEST(InitialTitleTest, NameThenFirstLineThenFolder) {
  // Both long prompts go over the 30-unit limit but differ in bytes. A "字" is one UTF-16 unit and
  // three UTF-8 bytes, so 31 are cut to 30, or 90 bytes. An emoji is two units and four bytes, so
  // 16 are cut to 15, or 60 bytes, never through the middle of a pair.
  std::string han;
  for (int i = 0; i < 31; ++i) han += "字";
  std::string astral;
  for (int i = 0; i < 16; ++i) astral += "😀";  // 32 units
  struct Case {
    std::string name, prompt, title;
    bool custom;
  } cases[] = {
      {" Mine ", "prompt", "Mine", true},
      {"", "  first line \nsecond", "first line", false},
      {"", han, std::string(han.substr(0, 30 * 3)) + "…", false},
      {"", astral, astral.substr(0, 15 * 4) + "…", false},
      {"", " \nsecond line", "proj", false},
      {"", "", "proj", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InitialTitle(c.name, c.prompt, "/w/a/proj"), (std::pair{c.title, c.custom}))
        << c.prompt;
  }
}

// The base gets neither host nor runtime, so these checks have to work from the request and the
// file system alone.
TEST(ValidateCreateTest, RefusesBadRequestsInOrder) {
  testkit::TempDir tmp;
  // Makes the temporary directory the home directory, so the case that names it is refused
  // whatever the real home is.
  testkit::ScopedEnv home("HOME", tmp.Path(""));
  const std::string deep = tmp.Path("a/b/c");
  std::filesystem::create_directories(deep);
  std::filesystem::create_symlink(deep, tmp.Path("link"));
  // Ids need eight characters here: "short" is refused as a parent and "parent-123" passes.
  ProviderBase base(
      ProviderSpec{.Kind = "fake", .ValidID = [](std::string_view id) { return id.size() >= 8; }},
      nullptr, nullptr);
  // Thirty emoji are 60 UTF-16 units but 120 bytes. The name is accepted while 61 letters are
  // refused, so the limit can't be counted in bytes.
  std::string astral60;
  for (int i = 0; i < 30; ++i) astral60 += "😀";
  // An empty `msg` marks a request that must be accepted.
  struct Case {
    agent::CreateReq req;
    std::string msg;
  } cases[] = {
      {{.Workspace = tmp.Path("none")}, "文件夹不存在"},
      {{.Workspace = "/"}, "不能在根目录、主目录、~/Library 下或不到三层的文件夹里新建会话"},
      {{.Workspace = tmp.Path("")},
       "不能在根目录、主目录、~/Library 下或不到三层的文件夹里新建会话"},
      {{.Workspace = deep, .Parent = "short"}, "父会话编号格式不正确"},
      {{.Workspace = deep, .Prompt = std::string(50001, 'x')}, "首条消息不能超过 5 万字"},
      {{.Workspace = deep, .Name = std::string(61, 'n')}, "会话名或模型名不正确"},
      {{.Workspace = deep, .Name = "a\tb"}, "会话名或模型名不正确"},
      {{.Workspace = deep, .Model = std::string(101, 'm')}, "会话名或模型名不正确"},
      {{.Workspace = deep, .Name = astral60}, ""},
      {{.Workspace = " " + tmp.Path("link") + " ", .Parent = "parent-123", .Prompt = " hello "},
       ""},
  };
  for (const Case& c : cases) {
    auto r = base.ValidateCreate(c.req);
    if (c.msg.empty()) {
      ASSERT_TRUE(r) << r.error().Msg;
      continue;
    }
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().Code, 400);
    EXPECT_EQ(r.error().Msg, c.msg);
  }
  auto ok = base.ValidateCreate({.Workspace = " " + tmp.Path("link") + " ", .Prompt = " hello "});
  ASSERT_TRUE(ok);
  // The workspace is trimmed but keeps the link's own path; only `RealWorkspace` is resolved.
  EXPECT_EQ(ok->Workspace, tmp.Path("link"));
  EXPECT_EQ(ok->RealWorkspace, std::filesystem::canonical(deep).string());
  EXPECT_EQ(ok->Prompt, "hello");
  EXPECT_EQ(ok->Title, "hello");
  EXPECT_FALSE(ok->CustomTitle);
}

// Names are compared without their leading slash, so "/init" and "init" are one command and the
// first hint stays. A blank name is dropped.
TEST(MergeAvailableCommandsTest, AdvertisedCommandsJoinTheBuiltInOnesOnce) {
  std::vector<commands::Command> builtin = {{.name = "model", .hint = "换模型"}};
  auto merged = MergeAvailableCommands(
      builtin, {{"/init", "Init"}, {"init", "Again"}, {" ", "x"}, {"compact", "c"}});
  std::vector<std::string> names;
  for (const auto& c : merged) names.push_back(c.name);
  EXPECT_THAT(names, ::testing::ElementsAre("model", "init", "compact"));
  EXPECT_EQ(merged[1].hint, "Init");
  // The advertised hint "c" gives way to the built-in one, and the command is there even when both
  // lists are empty.
  EXPECT_EQ(merged[2].hint, "压缩会话，释放上下文");
  EXPECT_TRUE(merged[2].run);
  auto none = MergeAvailableCommands({}, {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].name, "compact");
}

TEST(BuildUsageTest, ContextPercentIsRoundedAndClamped) {
  // With no model and a zero window size there is nothing to show, even though an effort and a
  // used count are given.
  EXPECT_FALSE(BuildUsage("", "", "high", 10, 0, nullptr));
  auto plain = BuildUsage("m1", "m1", "high", 0, 0, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->Context);
  EXPECT_EQ(plain->Effort, "high");
  auto norm = [](std::string_view id, std::string_view) {
    return commands::ModelName{"Prov", "Label " + std::string(id)};
  };
  // Halves round up: 1 of 200 is 0.5% and gives 1, 3 of 200 is 1.5% and gives 2. 500 of 100 stops
  // at 100, and zero use still yields a context.
  struct Case {
    int64_t used, size;
    double pct;
  } cases[] = {{1, 200, 1}, {3, 200, 2}, {0, 100, 0}, {500, 100, 100}};
  for (const Case& c : cases) {
    auto u = BuildUsage("m", "", "", c.used, c.size, norm);
    ASSERT_TRUE(u && u->Context);
    EXPECT_EQ(u->Provider, "Prov");
    EXPECT_EQ(u->Model, "Label m");
    EXPECT_EQ(u->Context->Used, c.pct) << c.used << "/" << c.size;
    EXPECT_EQ(u->Context->Size, c.size);
  }
}

// An empty status with messages queued still gets queue keys, though the row then reads "idle"; an
// idle row with an empty queue gets none.
TEST(ApplyLiveFieldsTest, QueueKeysFollowTheStatus) {
  struct Case {
    std::string status;
    int queued;
    std::optional<agent::QueueKeys> keys;
  } cases[] = {
      {"busy", 0, agent::QueueKeys{true, true}},
      {"waiting", 3, agent::QueueKeys{true, false}},
      {"", 2, agent::QueueKeys{true, true}},
      {"idle", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    agent::RowData row;
    // One second later than the change time passed below, so that keeping the row's time and
    // overwriting it give different results.
    row.At = 5000;
    ApplyLiveFields(
        row, 42, c.status, c.queued, true, "err", std::nullopt, "", Compaction{.Compacted = true},
        std::chrono::system_clock::time_point(std::chrono::milliseconds(4000)), std::nullopt, true);
    EXPECT_EQ(row.Queue, c.keys) << c.status;
    EXPECT_EQ(row.Status, c.status.empty() ? "idle" : c.status);
    EXPECT_EQ(row.At, 5000);  // not moved back with keep-later
    EXPECT_EQ(row.Pid, 42);
    EXPECT_TRUE(row.CanType && row.Ended && row.Compacted);
    EXPECT_EQ(row.Stopped, "err");
  }
}

}  // namespace
}  // namespace vesk::acpruntime
