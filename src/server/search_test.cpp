// The search endpoints of a running service over histories that exist only
// through a provider (the fake), archived sessions found by their titles,
// and the windows of items around a hit.
#include "server/search.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/testing.h"

namespace vesk::server {
namespace {

using testing::Eventually;

// The number becomes the item's id, so `Said(3, ...)` has id `3.0`, which lets a test tell from an
// id which item it got back. The time is left unset; `Session` fills it in.
transcript::Item Said(int i, std::string kind, std::string text) {
  return {.ID = fmt::format("{}.0", i), .Kind = std::move(kind), .Text = std::move(text)};
}

// Fixture for a service with one fake provider. A test that talks to the service over HTTP first
// registers its sessions, then calls `Start`, then sends requests.
class SearchTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    fake_ = AddProvider("fake", "Fake Agent");
  }
  // Registers one session twice over: its metadata with the service and its items with the fake
  // provider, under the same id. An `archived` of 0 leaves it unarchived; otherwise it is the
  // archive time in Unix ms.
  void Session(const std::string& id, std::string title, std::vector<transcript::Item> items,
               double archived = 0, std::string workspace = "/work/demo/app") {
    // Later sessions said their words later.
    for (size_t i = 0; i < items.size(); ++i) items[i].Time = 1600000000000.0 + 1e6 * ++made_ + 1000.0 * i;
    AddSession(id, {.title = std::move(title), .workspace = std::move(workspace), .added = 1700000000000,
                    .archived = archived, .agent = "fake"});
    fake_->SetHistory(id, std::move(items));
  }
  // `q` goes into the URL as it stands, so callers must percent-encode anything outside plain
  // ASCII. A wrong status is recorded as a failure, but the body is still parsed and returned.
  jsx::Value Search(std::string_view q) {
    auto a = Call("GET", fmt::format("/api/search?q={}", q));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
  // Keeps the order of the reply, so comparisons also check the ranking. A reply without a list
  // under `hits` gives an empty vector.
  static std::vector<std::string> Sessions(const jsx::Value& v) {
    std::vector<std::string> out;
    if (const jsx::List* hits = jsx::Get(v, "hits").AsList())
      for (const jsx::Value& h : *hits) out.push_back(jsx::Str(jsx::Get(h, "session")));
    return out;
  }
  // Counts the page reads that asked for something other than the end of a history, which is
  // position `-1`. A look at the last page alone adds nothing; reading a longer history whole adds
  // one for each further page.
  size_t ReadsPastTheEnd() {
    size_t n = 0;
    for (const auto& call : fake_->CallsOf("ReadPage")) n += call.arg != "-1";
    return n;
  }

  // Goes up once per item, not per session, and is never reset within a test. The fifth and sixth
  // items made get 1600005000000 and 1600006001000 when they are items 0 and 1 of their session.
  int made_ = 0;
  std::shared_ptr<fakes::FakeProvider> fake_;
};

TEST_F(SearchTest, ContentHitsThenArchivedTitles) {
  // Archived: a content hit with a matching title; two title-only hits
  // archived at the same millisecond; one that matches nothing.
  Session("arch00000003", "部署记录", {Said(0, "user", "部署到测试环境")}, 1700000300000, "/work/demo/ops");
  Session("arch00000002", "部署清单 B", {Said(0, "user", "无关的话")}, 1700000200000, "/work/x");
  Session("arch00000001", "部署清单 A", {Said(0, "user", "无关的话")}, 1700000200000, "/work/x");
  Session("arch00000009", "别的", {Said(0, "user", "无关的话")}, 1700000100000);
  Session("live00000001", "部署", {Said(0, "user", "请检查部署脚本"), Said(1, "text", "部署脚本已经检查过了")});
  Start();

  const jsx::Value got = Search("%E9%83%A8%E7%BD%B2");  // 部署
  // Content hits precede title-only ones, and `arch00000003`, which matches both ways, is listed
  // once. The last two share an archive time; the lower id comes first although it was added
  // later.
  EXPECT_EQ(Sessions(got), (std::vector<std::string>{"live00000001", "arch00000003", "arch00000001", "arch00000002"}));
  const jsx::List& hits = *jsx::Get(got, "hits").AsList();
  // Both items of this session match, yet it gives one hit, taken from the later item. An item of
  // kind `text` is reported as `reply`.
  EXPECT_EQ(jsx::Str(jsx::Get(hits[0], "kind")), "reply");
  EXPECT_EQ(jsx::Str(jsx::Get(hits[0], "snip")), "部署脚本已经检查过了");
  EXPECT_TRUE(jsx::Get(hits[0], "archived").IsAbsent());
  // The archived content hit carries the shelf's members.
  EXPECT_EQ(jsx::Str(jsx::Get(hits[1], "kind")), "user");
  EXPECT_EQ(jsx::Get(hits[1], "archived"), jsx::Value(true));
  EXPECT_EQ(jsx::Str(jsx::Get(hits[1], "folder")), "ops");
  EXPECT_EQ(jsx::Str(jsx::Get(hits[1], "provider")), "fake");
  const jsx::Value& title = hits[2];
  EXPECT_EQ(jsx::Str(jsx::Get(title, "kind")), "title");
  EXPECT_EQ(jsx::Str(jsx::Get(title, "snip")), "");
  EXPECT_EQ(jsx::Num(jsx::Get(title, "off")), 0);
  EXPECT_EQ(jsx::Str(jsx::Get(title, "title")), "部署清单 A");
  // A title hit has no matching item to take a time from, so it carries the archive time:
  // 1700000200000 ms is 22:16:40 UTC.
  EXPECT_EQ(jsx::Str(jsx::Get(title, "ts")), "2023-11-14T22:16:40Z");
  EXPECT_EQ(jsx::Str(jsx::Get(title, "workspace")), "/work/x");
  EXPECT_GE(jsx::Num(jsx::Get(got, "building")), 0);

  // Folders count for titles; every term must match somewhere.
  EXPECT_EQ(Sessions(Search("%E6%B8%85%E5%8D%95%20X")), (std::vector<std::string>{"arch00000001", "arch00000002"}));
  EXPECT_TRUE(Sessions(Search("%E6%B8%85%E5%8D%95%20nowhere")).empty());
  // Empty queries find nothing and still say how the index is doing.
  for (std::string_view q : {"", "+++"}) {
    const jsx::Value empty = Search(q);
    EXPECT_TRUE(Sessions(empty).empty()) << q;
    EXPECT_GE(jsx::Num(jsx::Get(empty, "building")), 0) << q;
  }
}

TEST_F(SearchTest, FindOutlineAndBadIds) {
  Session("live00000001", "会话",
          {Said(0, "user", "第一问 alpha"), Said(1, "text", "回答 alpha beta"), Said(2, "user", "第二问"),
           Said(3, "text", "回答 alpha")});
  fake_->SetLive("live00000001", true);
  Start();
  auto found = Call("GET", "/api/sessions/live00000001/find?q=alpha").json();
  const jsx::List* hits = jsx::Get(found, "hits").AsList();
  ASSERT_TRUE(hits);
  // Items 0, 1 and 3 contain the word; item 2 does not. The assertion must stop the test here, as
  // the next line indexes the third hit.
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ(jsx::Num(jsx::Get((*hits)[2], "turn")), 2);
  EXPECT_EQ(jsx::Get(found, "more"), jsx::Value(false));
  EXPECT_EQ(jsx::Get(found, "indexed"), jsx::Value(true));
  auto blank = Call("GET", "/api/sessions/live00000001/find?q=").json();
  EXPECT_TRUE(jsx::Get(blank, "hits").AsList()->empty());

  auto outline = Call("GET", "/api/sessions/live00000001/outline").json();
  const jsx::List* turns = jsx::Get(outline, "turns").AsList();
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ(jsx::Str(jsx::Get((*turns)[1], "said")), "第二问");
  EXPECT_EQ(jsx::Str(jsx::Get((*turns)[1], "reply")), "回答 alpha");
  EXPECT_TRUE(jsx::Get(outline, "keys").AsList());
  auto keys = Call("GET", "/api/sessions/live00000001/outline?only=keys").json();
  // With `only=keys` the member is left out altogether, not sent as an empty list.
  EXPECT_TRUE(jsx::Get(keys, "turns").IsAbsent());
  EXPECT_TRUE(jsx::Get(keys, "keys").AsList());

  // Ids the search refuses; the route refuses the malformed ones first.
  for (std::string_view action : {"find?q=x", "outline"}) {
    for (std::string_view id : {"short77", "with.dot.id"}) {
      auto a = Call("GET", fmt::format("/api/sessions/{}/{}", id, action));
      EXPECT_EQ(a.status, 404) << id << action;
      EXPECT_EQ(a.error(), "会话不存在") << id << action;
    }
  }
}

TEST_F(SearchTest, UnchangedHistoriesAreNotReadWholeAgain) {
  std::vector<transcript::Item> items;
  for (int i = 0; i < 1200; ++i) items.push_back(Said(i, i % 2 ? "text" : "user", fmt::format("line {} filler", i)));
  // With pages of 500 read from the end, 1200 items take three pages and item 3 lies in the last
  // one read. Finding this word therefore shows that the whole history was indexed.
  items[3].Text = "oldest needle";
  Session("long00000001", "长", items);
  fake_->SetLive("long00000001", true);  // followed every second
  Start();
  ASSERT_EQ(Sessions(Search("needle")), std::vector<std::string>{"long00000001"});
  // Later searches and follow steps only look at the last page.
  ASSERT_TRUE(Eventually([&] { return jsx::Num(jsx::Get(Search("needle"), "building")) == 0; }));
  // Must come after the index has finished building, or the reads of the first full pass would be
  // counted below.
  fake_->ClearCalls();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Sessions(Search("needle")), std::vector<std::string>{"long00000001"});
  EXPECT_EQ(ReadsPastTheEnd(), 0u);
  // A grown history is read again, whole, by the follower.
  items.push_back(Said(1200, "user", "fresh haystack"));
  fake_->SetHistory("long00000001", items);
  fake_->SetLive("long00000001", true);
  EXPECT_TRUE(Eventually([&] { return Sessions(Search("haystack")) == std::vector<std::string>{"long00000001"}; },
                         std::chrono::seconds(10)));
  EXPECT_GT(ReadsPastTheEnd(), 0u);
}

TEST_F(SearchTest, WholeHistoriesStopAtTwentyPages) {
  std::vector<transcript::Item> items;
  for (int i = 0; i < 12000; ++i) items.push_back(Said(i, "user", "x"));
  fake_->SetHistory("huge00000001", items);
  // Called directly on the provider, so this test needs no started service.
  auto got = ReadAllRPCItems(agent::Ctx::Background(), *fake_, "huge00000001");
  ASSERT_EQ(got.size(), 10000u);
  // Twenty pages of 500 make 10000 items. Reading starts at the end, so the oldest 2000 are
  // dropped and the first one kept is number 2000.
  EXPECT_EQ(got.front().ID, "2000.0");
  EXPECT_EQ(got.back().ID, "11999.0");
  fake_->SetHistory("tiny00000001", {Said(0, "user", "x")});
  EXPECT_EQ(ReadAllRPCItems(agent::Ctx::Background(), *fake_, "tiny00000001").size(), 1u);
  EXPECT_TRUE(ReadAllRPCItems(agent::Ctx::Background(), *fake_, "none00000001").empty());
}

TEST_F(SearchTest, WindowsOfAHistory) {
  std::vector<transcript::Item> items;
  for (int i = 0; i < 10; ++i) items.push_back(Said(i, "user", fmt::format("m{}", i)));
  Session("hist00000001", "窗口", items);
  Start();
  // `start` is inclusive and `end` exclusive, so `items` equals their difference. `around` applies
  // the limit to each side: 5 with limit 2 gives 3 to 7. A negative `after` counts as 0, and a
  // limit of 0 does not mean an empty window. `tail` is true when the window reaches the end of
  // the history, here 10.
  struct Case {
    std::string query;
    size_t items;
    int64_t start, end;
    bool tail;
  } cases[] = {
      {"after=4", 6, 4, 10, true},
      {"after=4&limit=2", 2, 4, 6, false},
      {"after=4&limit=500", 6, 4, 10, true},  // out of range: 200
      {"after=-3&limit=0", 10, 0, 10, true},
      {"around=5&limit=2", 4, 3, 7, false},
      {"around=5", 10, 0, 10, true},
  };
  for (const Case& c : cases) {
    auto w = Call("GET", "/api/sessions/hist00000001/items?" + c.query).json();
    // No case expects 99, so a reply without an item list fails the comparison instead of
    // dereferencing null.
    EXPECT_EQ(jsx::Get(w, "items").AsList() ? jsx::Get(w, "items").AsList()->size() : 99u, c.items) << c.query;
    EXPECT_EQ(jsx::Num(jsx::Get(w, "start")), c.start) << c.query;
    EXPECT_EQ(jsx::Num(jsx::Get(w, "end")), c.end) << c.query;
    EXPECT_EQ(jsx::Get(w, "tail"), jsx::Value(c.tail)) << c.query;
  }
  // Without a window the ordinary page; an unknown session is missing.
  auto page = Call("GET", "/api/sessions/hist00000001/items").json();
  EXPECT_EQ(jsx::Get(page, "items").AsList()->size(), 10u);
  auto none = Call("GET", "/api/sessions/nobody000001/items?after=0").json();
  EXPECT_EQ(jsx::Get(none, "missing"), jsx::Value(true));
}

TEST(Snippets, CutInUtf16Units) {
  std::string emoji;
  for (int i = 0; i < 100; ++i) emoji += "😀";
  // Each emoji takes two UTF-16 units but four UTF-8 bytes, so 160 units hold 80 of them, or 320
  // bytes. A limit counted in bytes or code points would cut elsewhere.
  EXPECT_EQ(CutSnippet(emoji), emoji.substr(0, 80 * 4));
  EXPECT_EQ(CutSnippet("short"), "short");
  EXPECT_EQ(CutSnippet(std::string(200, 'a')).size(), 160u);
}

}  // namespace
}  // namespace vesk::server
