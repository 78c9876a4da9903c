// The search endpoints of a running service over histories that exist only
// through a provider (the fake), archived sessions found by their titles,
// and the windows of items around a hit.
#include "server/search/search.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "server/pairing_testing.h"
#include "server/server_state.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

transcript::Item Said(int i, std::string kind, std::string text) {
  return {.ID = fmt::format("{}.0", i), .Kind = std::move(kind), .Text = std::move(text)};
}

class SearchTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    fake_ = AddProvider("fake", "Fake Agent");
  }
  void Session(const std::string& id, std::string title, std::vector<transcript::Item> items,
               double archived = 0, std::string workspace = "/work/demo/app") {
    // Later sessions said their words later.
    for (size_t i = 0; i < items.size(); ++i) items[i].Time = 1600000000000.0 + 1e6 * ++made_ + 1000.0 * i;
    AddSession(id, {.title = std::move(title), .workspace = std::move(workspace), .added = 1700000000000,
                    .archived = archived, .agent = "fake"});
    fake_->SetHistory(id, std::move(items));
  }
  jsx::Value Search(std::string_view q) {
    auto a = Call("GET", fmt::format("/api/search?q={}", q));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json();
  }
  static std::vector<std::string> Sessions(const jsx::Value& v) {
    std::vector<std::string> out;
    if (const jsx::List* hits = jsx::Get(v, "hits").AsList())
      for (const jsx::Value& h : *hits) out.push_back(jsx::Str(jsx::Get(h, "session")));
    return out;
  }
  size_t ReadsPastTheEnd() {
    size_t n = 0;
    for (const auto& call : fake_->CallsOf("ReadPage")) n += call.arg != "-1";
    return n;
  }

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
  EXPECT_EQ(Sessions(got), (std::vector<std::string>{"live00000001", "arch00000003", "arch00000001", "arch00000002"}));
  const jsx::List& hits = *jsx::Get(got, "hits").AsList();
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
  items[3].Text = "oldest needle";
  Session("long00000001", "长", items);
  fake_->SetLive("long00000001", true);  // followed every second
  Start();
  ASSERT_EQ(Sessions(Search("needle")), std::vector<std::string>{"long00000001"});
  // Later searches and follow steps only look at the last page.
  ASSERT_TRUE(Eventually([&] { return jsx::Num(jsx::Get(Search("needle"), "building")) == 0; }));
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

// The follower resolves the sessions of an overview once and then only looks
// at their ends: a history that grew without the overview changing is read,
// and a session that joined a later overview is followed.
TEST_F(SearchTest, FollowStepsNoticeWhatMovedUnderAnUnchangedOverview) {
  Session("grow00000001", "长", {Said(0, "user", "first words")});
  fake_->SetLive("grow00000001", true);
  Start();
  auto& s = state();
  const agent::Ctx bg = agent::Ctx::Background();
  auto indexed = [&](std::string_view sid, std::string_view q) {
    auto found = TalkIndex(s)->Find(bg, sid, q);
    return found && !found->hits.empty();
  };
  ASSERT_TRUE(Eventually([&] { return indexed("grow00000001", "first"); }));
  FollowTalkStep(s, bg);

  const DataRef seen = CurrentOverview(s);
  fake_->SetHistory("grow00000001", {Said(0, "user", "first words"), Said(1, "user", "second words")});
  FollowTalkStep(s, bg);
  ASSERT_EQ(CurrentOverview(s), seen) << "the overview moved on; the step was not tested against an unchanged one";
  EXPECT_TRUE(indexed("grow00000001", "second")) << "a grown history was skipped";

  Session("join00000001", "新", {Said(0, "user", "joined words")});
  fake_->SetLive("join00000001", true);
  PublishOverview(s);
  ASSERT_TRUE(Eventually([&] { return CurrentOverview(s) != seen; }));
  FollowTalkStep(s, bg);
  EXPECT_TRUE(indexed("join00000001", "joined")) << "a session of a newer overview was not followed";
}

// A keystroke's search reads no more than it must: an empty history-only
// session is not asked for again, and the archived sessions' details are
// made only for those in the reply.
TEST_F(SearchTest, AKeystrokeRereadsNothingItNeedNot) {
  Session("empty0000001", "空的", {});
  Session("full00000001", "有话", {Said(0, "user", "needle here")});
  for (int i = 0; i < 40; ++i) Session(fmt::format("arch{:08d}", i), fmt::format("归档 {}", i), {}, 1700000100000.0 + i);
  Session("arch99999999", "needle 归档", {}, 1700000200000);
  Start();
  ASSERT_TRUE(Eventually([&] { return jsx::Num(jsx::Get(Search("needle"), "building")) == 0; }));
  fake_->ClearCalls();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Sessions(Search("needle")), (std::vector<std::string>{"full00000001", "arch99999999"}));
  size_t emptyReads = 0;
  for (const auto& call : fake_->CallsOf("ReadPage")) emptyReads += call.session == "empty0000001";
  // The index's own full pass reads every history once a minute and may fall
  // in this window; a search that re-reads would show once per search.
  EXPECT_LE(emptyReads, 1u) << "the empty session was read again on each search";
  EXPECT_LE(fake_->CallsOf("CapsFor").size(), 3u) << "every archived session's details were made each time";
}

TEST_F(SearchTest, WholeHistoriesStopAtTwentyPages) {
  std::vector<transcript::Item> items;
  for (int i = 0; i < 12000; ++i) items.push_back(Said(i, "user", "x"));
  fake_->SetHistory("huge00000001", items);
  auto got = ReadAllRPCItems(agent::Ctx::Background(), *fake_, "huge00000001");
  ASSERT_EQ(got.size(), 10000u);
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

// A request left waiting on a fresh connection of the loopback port or of
// the TLS entry; `Leave` goes away without reading the reply.
class Pending {
 public:
  Pending(int port, bool tls, const std::string& request) : fd_(testkit::ConnectLoopback(port)) {
    if (fd_ < 0) return;
    if (!tls) {
      (void)!::write(fd_, request.data(), request.size());
      return;
    }
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, std::string(testing::kRelayName).c_str());
    if (SSL_connect(ssl_) == 1) SSL_write(ssl_, request.data(), static_cast<int>(request.size()));
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { Leave(); }
  void Leave() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

class SearchClientTest : public testing::PairingService {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    fake_ = AddProvider("fake", "Fake Agent");
  }
  void Archived(const std::string& id) {
    AddSession(id, {.title = "旧会话", .workspace = "/work/demo/app", .added = 1700000000000,
                    .archived = 1700000100000, .agent = "fake"});
    fake_->SetHistory(id, {Said(0, "user", "needle in " + id)});
  }
  std::shared_ptr<fakes::FakeProvider> fake_;
};

// The page drops its previous query on every keystroke: a search whose
// client has gone stops reading histories and answers nobody.
TEST_F(SearchClientTest, ASearchStopsWhenItsClientLeaves) {
  Archived("seed00000001");
  Start();
  auto idx = TalkIndex(state());
  ASSERT_TRUE(Eventually([&] { return idx->Has(agent::Ctx::Background(), "seed00000001"); }, 20s));
  // Added after the first full pass: the search reads these histories itself,
  // and each read waits until the request's context ends.
  for (int i = 0; i < 10; ++i) Archived(fmt::format("late{:08}", i));
  struct Reads {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  auto reads = std::make_shared<Reads>();
  fake_->OnCall("ReadPage", [reads](const fakes::Call& call) {
    if (!call.session.starts_with("late")) return;
    {
      std::lock_guard lock(reads->mu);
      ++reads->n;
    }
    reads->cv.notify_all();
  });
  // Long enough for the client to leave during the first read; short enough
  // that a search that reads on anyway still ends.
  fake_->DelayOn("ReadPage", 5s);
  const std::string token = Pair(testing::TestDevice(), "手机");

  for (bool tls : {false, true}) {
    {
      std::lock_guard lock(reads->mu);
      reads->n = 0;
    }
    const int64_t before = state().talk->abandoned;
    Pending p(Port(tls), tls,
              fmt::format("GET /api/search?q=needle HTTP/1.1\r\nHost: {}\r\n{}\r\n\r\n",
                          tls ? std::string(testing::kRelayName) : fmt::format("127.0.0.1:{}", Port(false)),
                          CookieHeader(token)));
    {
      std::unique_lock lock(reads->mu);
      ASSERT_TRUE(reads->cv.wait_for(lock, 20s, [&] { return reads->n > 0; })) << "tls " << tls;
    }
    p.Leave();
    EXPECT_TRUE(Eventually([&] { return state().talk->abandoned == before + 1; }, 20s)) << "tls " << tls;
    std::lock_guard lock(reads->mu);
    EXPECT_EQ(reads->n, 1) << "tls " << tls << ": the search read on for a client that left";
  }

  // A client that stays is answered with every history.
  fake_->DelayOn("ReadPage", 0ms);
  testing::Wire w = testing::SendWire(Port(false), false, "GET", "/api/search?q=needle", {CookieHeader(token)});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(jsx::Get(w.json(), "hits").AsList()->size(), 11u);
  EXPECT_EQ(state().talk->abandoned, 2);
}

TEST(Snippets, CutInUtf16Units) {
  std::string emoji;
  for (int i = 0; i < 100; ++i) emoji += "😀";
  EXPECT_EQ(CutSnippet(emoji), emoji.substr(0, 80 * 4));
  EXPECT_EQ(CutSnippet("short"), "short");
  EXPECT_EQ(CutSnippet(std::string(200, 'a')).size(), 160u);
}

}  // namespace
}  // namespace vesk::server
