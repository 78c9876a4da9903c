// The read actions over a running service, and the disk history over real
// Claude Code transcript files.
#include "server/state/history.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>

#include "server/testing.h"
#include "transcript/transcript.h"

namespace vesk::server {
namespace {

// Builds one transcript record. Doubled braces are fmt's escape for a literal brace, and
// jsx::Quote supplies the quotes around the text. The newline ends the record, so that results can
// be joined or appended.
std::string UserLine(std::string_view text) {
  return fmt::format(R"({{"type":"user","timestamp":"2025-01-02T03:04:05Z","message":{{"role":"user","content":{}}}}})",
                     jsx::Quote(text)) +
         "\n";
}

// An empty path must give each method's own "nothing" answer: a flagged page, an unchanged offset,
// an empty list or an error.
TEST(DiskHistory, WithoutAFile) {
  DiskHistory h("claude", [](std::string_view) { return std::string(); });
  agent::Ctx ctx;
  auto page = h.ReadPage(ctx, "s1234567", -1, 0);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Missing);
  EXPECT_TRUE(page->Items.empty());
  auto follow = h.ReadNew(ctx, "s1234567", 77);
  ASSERT_TRUE(follow);
  EXPECT_EQ(follow->end, 77);
  EXPECT_FALSE(follow->reset);
  EXPECT_TRUE(h.RecentItems(ctx, "s1234567", 3).empty());
  // "12.png" is a well-formed ID, so this error shows that the missing file is noticed before the
  // ID is looked at.
  EXPECT_EQ(h.ReadImage(ctx, "s1234567", "12.png", 0).error().message, "会话记录不存在");
  EXPECT_EQ(h.TurnEdits(ctx, "s1234567", "", 0, 10).error().message, "会话记录不存在");
  EXPECT_EQ(h.SubagentPage(ctx, "s1234567", "a1", -1, -1).error().message, "子代理不存在");
  EXPECT_TRUE(h.Origin(ctx, "s1234567", "c1234567").tool.empty());
}

TEST(DiskHistory, OverAFile) {
  testkit::TempDir tmp;
  std::string file = tmp.Write("s.jsonl", UserLine("第一条") + UserLine("第二条"));
  // The path is captured by reference, so `file` has to live as long as `h`.
  DiskHistory h("claude", [&](std::string_view) { return file; });
  agent::Ctx ctx;
  // A limit of 0 turns into 200, so both rows fit on the page.
  auto page = h.ReadPage(ctx, "s1234567", -1, 0);
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->Missing);
  ASSERT_EQ(page->Items.size(), 2u);
  // The End of a page is the offset to follow from: with nothing written since, no items come
  // back.
  auto follow = h.ReadNew(ctx, "s1234567", page->End);
  ASSERT_TRUE(follow);
  EXPECT_TRUE(follow->items.empty());
  tmp.Append("s.jsonl", UserLine("第三条"));
  // The file has only grown, so the old offset still holds, and just the appended row is returned
  // rather than all three.
  follow = h.ReadNew(ctx, "s1234567", page->End);
  ASSERT_EQ(follow->items.size(), 1u);
  EXPECT_EQ(follow->items[0].Text.value_or(""), "第三条");
  auto recent = h.RecentItems(ctx, "s1234567", 1);
  ASSERT_FALSE(recent.empty());
  // Items run from oldest to newest, so the latest row is the last one.
  EXPECT_EQ(recent.back().Text.value_or(""), "第三条");
  EXPECT_NE(h.MentionBytes(ctx, "s1234567").find("第三条"), std::string::npos);
  // Here the file exists, so the message is the one for an ID whose part before the dot is no
  // number.
  EXPECT_EQ(h.ReadImage(ctx, "s1234567", "abc.png", 0).error().message, "图片不存在");

  // A subagent's file followed from an offset: nothing new is an empty
  // list and the same end.
  std::string sub = transcript::AgentFile("claude", file, "a1b2c3");
  ASSERT_FALSE(sub.empty());
  // `sub` is a full path and Write takes one relative to the temporary directory. The + 1 skips
  // the slash: with the directory "/t/ab", "/t/ab/c.jsonl" becomes "c.jsonl".
  tmp.Write(sub.substr(tmp.path().size() + 1), UserLine("子任务"));
  auto all = h.SubagentPage(ctx, "s1234567", "a1b2c3", -1, -1);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->page.Items.size(), 1u);
  // An `after` of 0 or more switches to following, so the end is read from `none->end` and not
  // from the page.
  auto none = h.SubagentPage(ctx, "s1234567", "a1b2c3", -1, all->page.End);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->page.Items.empty());
  EXPECT_EQ(none->end, all->page.End);
  EXPECT_FALSE(none->reset);
  // Even in follow mode from offset 0, an agent without a file is an error and not an empty list.
  EXPECT_FALSE(h.SubagentPage(ctx, "s1234567", "ffffff", -1, 0));
}

// Gives each test one session of a fake provider with a single history row. Start is left to the
// tests, so they can add a queue, a stream or commands first.
class ReadTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    fake_ = AddProvider("fake", "Fake Agent");
    AddSession(sid_, {.title = "读", .workspace = home_, .added = 1700000000000, .agent = "fake"});
    fake_->SetStatus(sid_, "busy");
    fake_->SetHistory(sid_, {{.ID = "0.0", .Kind = "user", .Text = "你好"}});
  }
  std::shared_ptr<fakes::FakeProvider> fake_;
  const std::string sid_ = "readaaaa01";
};

TEST_F(ReadTest, ItemsPageQueueAndStream) {
  ASSERT_TRUE(fake_->Send({}, sid_, {.Text = "排队的"}));
  fake_->SetStream(sid_, agent::StreamSnap{.Text = "正在写"});
  Start();
  jsx::Value newest = Call("GET", "/api/sessions/" + sid_ + "/items").json();
  ASSERT_EQ(jsx::Get(newest, "items").AsList()->size(), 1u);
  ASSERT_TRUE(jsx::Get(newest, "queued").AsList());
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Get(newest, "queued").AsList()->at(0), "text")), "排队的");
  EXPECT_EQ(jsx::Str(jsx::Path(newest, {"streaming", "text"})), "正在写");
  // "0" is a valid offset and "abc" is not a number, yet both must be treated as an older page and
  // not as the newest.
  for (std::string before : {"0", "abc"}) {
    // Only calls made after this point are searched. Otherwise the "0" recorded for the first
    // value would satisfy the check for the second.
    const size_t had = fake_->CallsOf("ReadPage").size();
    jsx::Value older = Call("GET", "/api/sessions/" + sid_ + "/items?before=" + before).json();
    EXPECT_TRUE(jsx::Get(older, "queued").IsAbsent()) << "an older page never shows the queue: " << before;
    EXPECT_TRUE(jsx::Get(older, "streaming").IsAbsent()) << before;
    // The service's own readers (the search follower) may read the newest page meanwhile.
    auto calls = fake_->CallsOf("ReadPage");
    EXPECT_TRUE(std::any_of(calls.begin() + had, calls.end(), [](const auto& c) { return c.arg == "0"; }))
        << "a before that is no number is 0: " << before;
  }
}

// With no provider and no file the page keeps its missing flag, and the answer is 200 and not 404.
TEST_F(ReadTest, ItemsOfAnUnknownSessionReadNoFile) {
  Start();
  testing::Answer a = Call("GET", "/api/sessions/unknownsess1/items");
  EXPECT_EQ(a.status, 200);
  // Comparing the whole body also proves that `queued`, `streaming` and `continuedFrom` are
  // absent.
  EXPECT_EQ(a.body, R"({"items":[],"start":0,"end":0,"missing":true})");
}

TEST_F(ReadTest, AgentOriginAndCommands) {
  fake_->SetCommands({{.name = "compact"}, {.name = "review"}, {.name = "clear"}, {.name = "rename"}});
  Start();
  EXPECT_EQ(Call("GET", "/api/sessions/" + sid_ + "/agent?id=a1").error(), "子代理不存在");
  EXPECT_EQ(Call("GET", "/api/sessions/" + sid_ + "/agents").body, R"({"agents":[]})");
  // The count is taken before the request, so the comparison shows that the ID check stopped it
  // ahead of the provider.
  size_t origins = fake_->CallsOf("Origin").size();
  EXPECT_EQ(Call("GET", "/api/sessions/" + sid_ + "/origin?child=bad").error(), "未找到开出子会话的那一步");
  EXPECT_EQ(fake_->CallsOf("Origin").size(), origins) << "a bad child id reads nothing";

  // Returns an empty vector both for an empty list and for a value that is no list, so it cannot
  // tell these two answers apart.
  auto names = [](const jsx::Value& v) {
    std::vector<std::string> out;
    if (const jsx::List* l = jsx::Get(v, "commands").AsList())
      for (const jsx::Value& c : *l) out.push_back(jsx::Str(jsx::Get(c, "name")));
    return out;
  };
  EXPECT_EQ(names(Call("GET", "/api/commands?agent=fake").json()), std::vector<std::string>{"review"});
  EXPECT_EQ(names(Call("GET", "/api/commands?agent=fake&scope=all").json()),
            (std::vector<std::string>{"compact", "review", "clear", "rename"}));
  EXPECT_EQ(Call("GET", "/api/commands?agent=nobody").error(), "不支持的 Agent");
  std::string file = tmp_.Write("f.txt", "x");
  // Only a folder sessions may use; the data home is not one.
  const std::string work = tmp_.Path("projects/demo/work");
  std::filesystem::create_directories(work);
  // A regular file, a relative path and the data home must each reach the provider as an empty
  // folder. The work directory alone is passed on as given.
  for (std::string cwd : {file, std::string("relative/dir"), home_, work}) {
    Call("GET", "/api/commands?agent=fake&cwd=" + cwd);
    EXPECT_EQ(fake_->CallsOf("Commands").back().arg, cwd == work ? work : "") << cwd;
  }
  // The route of an existing session does not filter, so compact, clear and rename are counted
  // along with review.
  EXPECT_EQ(names(Call("GET", "/api/sessions/" + sid_ + "/commands").json()).size(), 4u);
  // This action needs a provider, so an unknown session is an error here, unlike for `items`.
  EXPECT_EQ(Call("GET", "/api/sessions/unknownsess1/commands").error(), "会话不存在");
}

}  // namespace
}  // namespace vesk::server
