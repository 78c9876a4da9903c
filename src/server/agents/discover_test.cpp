// Listing and importing the sessions agents keep on disk, on a running
// service with two fake providers: filtering and order of the list, the
// refusals that come before any write, the entries an import writes and the
// categories it brings along.
#include "server/agents/discover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "server/testing.h"

namespace vesk::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Answer;

// `updatedAt` is in milliseconds, on the same scale as `now` in the import test, and 0 stands for
// an unknown time. A title or group left out stays empty, which is how the tests reach the
// fallbacks for both.
agent::DiscoveredSession Found(std::string id, std::string workspace, double updatedAt, std::string title = {},
                               std::string group = {}) {
  return {.Session = std::move(id), .Title = std::move(title), .Workspace = std::move(workspace),
          .Group = std::move(group), .UpdatedAt = updatedAt};
}

using testing::Body;
// One element of a request's `sessions` array. Without `agentKind` the "agent" member is still
// sent, as an empty string; the tests expect such a pick to reach the claude provider.
jsx::Value Pick(std::string session, std::string agentKind = {}) {
  return jsx::Obj({{"session", std::move(session)}, {"agent", std::move(agentKind)}});
}

// Accepts both shapes the answers may use: an element that is a string is the id itself, any other
// element is read through its "session" member. A member that is missing or no array gives an
// empty vector.
std::vector<std::string> Ids(const jsx::Value& v, std::string_view member) {
  std::vector<std::string> out;
  if (const jsx::List* l = jsx::Get(v, member).AsList())
    for (const jsx::Value& e : *l) out.push_back(e.AsString() ? *e.AsString() : jsx::Str(jsx::Get(e, "session")));
  return out;
}

class DiscoverTest : public testing::ServiceTest {
 protected:
  // Both providers are registered before Start(), so the service comes up knowing them. The two
  // folders really exist on disk, and their last path parts, "demo" and "tools", are what titles
  // and category projects are compared with later.
  void SetUp() override {
    ServiceTest::SetUp();
    claude_ = AddProvider("claude", "Claude Code");
    codex_ = AddProvider("codex", "Codex");
    Start();
    code_ = tmp_.Path("code");
    std::filesystem::create_directories(code_ + "/demo");
    std::filesystem::create_directories(code_ + "/tools");
  }
  // Sends the request as a person would; AnAgentsImportAsks uses CallAsAgent for the other kind of
  // caller.
  Answer Import(std::string_view body) { return Call("POST", "/api/sessions/import", body); }
  // An id the list lacks gives a default Entry, so a failed import shows as a wrong title or
  // folder instead of an access to an empty optional.
  sessions::Entry Entry(std::string_view id) { return state().list->Get(id).value_or(sessions::Entry{}); }

  std::shared_ptr<fakes::FakeProvider> claude_, codex_;
  std::string code_;
};

TEST_F(DiscoverTest, ListsNewestFirstAndFiltersStoredSessions) {
  // The two newest records, at 400 and 500, are the ones the session list already holds, so a
  // filter that fails puts a wrong id at the very front of the result.
  claude_->SetDiscovered({Found("aaaaaaaa-1", "/w/a", 100), Found("cccccccc-1", "/w/c", 300),
                          Found("stored-0001", "/w/s", 400), Found("archived-01", "/w/x", 500)});
  codex_->SetDiscovered({Found("bbbbbbbb-1", "/w/b", 100)});
  AddSession("stored-0001", {.title = "s", .agent = "claude"});
  AddSession("archived-01", {.title = "x", .archived = 7, .agent = "claude"});

  // What is left after filtering has the times 300, 100 and 100: "cccccccc-1" leads, and the tie
  // is settled across providers, "aaaaaaaa-1" before "bbbbbbbb-1".
  jsx::Value all = Call("GET", "/api/sessions/discover").json();
  EXPECT_THAT(Ids(all, "sessions"), ElementsAre("cccccccc-1", "aaaaaaaa-1", "bbbbbbbb-1"))
      << "equal times are ordered by id";
  const jsx::List& rows = *jsx::Get(all, "sessions").AsList();
  EXPECT_EQ(jsx::Str(jsx::Get(rows[2], "agent")), "codex") << "an empty agent is the provider's kind";
  // The flag is left out for a session not yet imported, not sent as false.
  EXPECT_TRUE(jsx::Get(rows[0], "imported").IsAbsent());

  // Either parameter name brings the stored session back, flagged as imported and first with its
  // time of 400. The archived one stays hidden even then.
  for (std::string q : {"all=1", "includeImported=1"}) {
    jsx::Value v = Call("GET", "/api/sessions/discover?" + q).json();
    EXPECT_THAT(Ids(v, "sessions"), ElementsAre("stored-0001", "cccccccc-1", "aaaaaaaa-1", "bbbbbbbb-1")) << q;
    EXPECT_EQ(jsx::Get(jsx::Get(v, "sessions").AsList()->at(0), "imported"), jsx::Value(true)) << q;
  }
  // The word "true" does not switch the option on: the answer equals the default listing.
  EXPECT_THAT(Ids(Call("GET", "/api/sessions/discover?all=true").json(), "sessions"),
              ElementsAre("cccccccc-1", "aaaaaaaa-1", "bbbbbbbb-1"));
  // %20 is an encoded space, so this asks for " codex " and expects the spaces to be trimmed
  // before the provider is looked up.
  EXPECT_THAT(Ids(Call("GET", "/api/sessions/discover?agent=%20codex%20").json(), "sessions"),
              ElementsAre("bbbbbbbb-1"));
}

TEST_F(DiscoverTest, ScanFailuresAndUnknownAgents) {
  codex_->SetDiscovered({Found("bbbbbbbb-1", "/w/b", 100)});
  claude_->FailOn("Discover", {.Code = 500, .Msg = "目录不可读"});
  // An agent asked for by name has nothing else to show, so its failure becomes the answer: 502
  // whatever code the provider gave (500 here), with the provider's message after a fixed prefix.
  Answer named = Call("GET", "/api/sessions/discover?agent=claude");
  EXPECT_EQ(named.status, 502);
  EXPECT_EQ(named.error(), "无法扫描历史会话：目录不可读");
  // Without a name the failing provider is passed over and the others still list their sessions.
  Answer every = Call("GET", "/api/sessions/discover");
  EXPECT_EQ(every.status, 200);
  EXPECT_THAT(Ids(every.json(), "sessions"), ElementsAre("bbbbbbbb-1"));
  Answer unknown = Call("GET", "/api/sessions/discover?agent=nope");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.error(), "不支持的 Agent");
  EXPECT_EQ(Import(Body({{"sessions", jsx::List{Pick("aaaaaaaa-1")}}})).error(), "无法扫描历史会话：目录不可读");
}

TEST_F(DiscoverTest, RefusalsComeBeforeAnyWrite) {
  // This session can really be found, so the refusals below come from what is wrong in each body
  // and not from an empty scan.
  claude_->SetDiscovered({Found("aaaaaaaa-1", code_ + "/demo", 100)});
  const std::string longPath = "/" + std::string(1024, 'w');
  // In the mixed lists the first pick is good and the second is not: one bad pick refuses the
  // whole batch, so a half-done import cannot happen.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{}", 400, "请选择要导入的会话"},
      {Body({{"session", "  "}}), 400, "请选择要导入的会话"},
      {Body({{"sessions", jsx::List{}}}), 400, "请选择要导入的会话"},
      {Body({{"sessions", jsx::List{Pick("aaaaaaaa-1"), Pick("aaaaaaaa-2", "nope")}}}), 400, "不支持的 Agent"},
      {Body({{"sessions", jsx::List{Pick("aaaaaaaa-1"), jsx::Value("x")}}}), 400, "会话编号格式不正确"},
      {Body({{"sessions", jsx::List{Pick("aaaaaaaa-1"), Pick("bad id!")}}}), 400, "会话编号格式不正确"},
      // The long path is refused although the found record's path would win.
      {Body({{"session", "aaaaaaaa-1"}, {"workspace", longPath}}), 400, "文件夹路径过长"},
      {Body({{"sessions", jsx::List{Pick("aaaaaaaa-1"), Pick("gone-00001")}}}), 400,
       "所选会话不在本机可导入历史清单中"},
  };
  // All cases run against the same service, so a write by any of them would still be visible in
  // the checks after the loop.
  for (const Case& k : cases) {
    Answer a = Import(k.body);
    EXPECT_EQ(a.status, k.status) << k.body;
    EXPECT_EQ(a.error(), k.error) << k.body;
  }
  EXPECT_FALSE(state().list->Has("aaaaaaaa-1")) << "a refused request writes nothing";
  // Of the eight requests only the last, with the unknown "gone-00001", is well formed and needs
  // the provider's records to be judged.
  EXPECT_EQ(claude_->Count("Discover"), 1u) << "only the request that got past the checks scanned";
}

TEST_F(DiscoverTest, ImportWritesEntriesFromTheFoundRecords) {
  // Taken before the import, so an `added` time set by the import itself cannot be smaller.
  const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch()).count());
  // Each record tests another fallback: the first has spaces around folder and title, the second
  // has no title, no time and a trailing slash, the third has no folder and a time one hour (3.6e6
  // ms) ahead.
  claude_->SetDiscovered({Found("aaaaaaaa-1", " " + code_ + "/demo ", 1000, " 找到的标题 "),
                          Found("aaaaaaaa-2", code_ + "/tools/", 0), Found("aaaaaaaa-3", "", now + 3.6e6)});
  claude_->SetSkipPermissions(true);
  AddSession("stored-0001", {.title = "old", .agent = "claude"});

  // The list mixes three new sessions, a repeat of the first and one already stored. The first
  // pick also names a folder of its own, which must lose to the found record's.
  Answer a = Import(Body({{"agent", "Claude"},
                          {"sessions", jsx::List{jsx::Obj({{"session", "aaaaaaaa-1"}, {"workspace", "/elsewhere"}}),
                                                 Pick("aaaaaaaa-2"), Pick("aaaaaaaa-3"), Pick("aaaaaaaa-1"),
                                                 Pick("stored-0001")}}}));
  ASSERT_EQ(a.status, 200) << a.body;
  // A repeated id is imported at its first place and skipped at its second, so "aaaaaaaa-1"
  // appears in both answers. Both lists keep the order of the request.
  EXPECT_THAT(Ids(a.json(), "imported"), ElementsAre("aaaaaaaa-1", "aaaaaaaa-2", "aaaaaaaa-3"));
  EXPECT_THAT(Ids(a.json(), "skipped"), ElementsAre("aaaaaaaa-1", "stored-0001"));
  // Five picks for one agent share a single scan.
  EXPECT_EQ(claude_->Count("Discover"), 1u);

  sessions::Entry one = Entry("aaaaaaaa-1");
  EXPECT_EQ(one.title, "找到的标题");
  EXPECT_EQ(one.workspace, code_ + "/demo") << "the found record's folder, not the request's";
  EXPECT_EQ(one.added, 1000);
  EXPECT_EQ(one.agent, "claude") << "the canonical kind, not the alias asked for";
  EXPECT_TRUE(one.skipPermissions);
  EXPECT_EQ(Entry("aaaaaaaa-2").title, "tools") << "no title anywhere: the folder's name";
  EXPECT_GE(Entry("aaaaaaaa-2").added, now) << "an unknown time is the import's";
  EXPECT_GE(Entry("aaaaaaaa-3").added, now);
  EXPECT_LT(Entry("aaaaaaaa-3").added, now + 3.6e6) << "never in the future";
  EXPECT_EQ(Entry("stored-0001").title, "old");

  // Only stored sessions: no scan at all.
  Answer again = Import(Body({{"session", "aaaaaaaa-2"}, {"title", "新名字"}}));
  // Importing a stored session again is no error and no rename: the title sent along is ignored.
  EXPECT_THAT(Ids(again.json(), "skipped"), ElementsAre("aaaaaaaa-2"));
  EXPECT_THAT(Ids(again.json(), "imported"), IsEmpty());
  EXPECT_EQ(claude_->Count("Discover"), 1u);
  EXPECT_EQ(Entry("aaaaaaaa-2").title, "tools");

  // The imported sessions are listed as such from now on.
  EXPECT_THAT(Ids(Call("GET", "/api/sessions/discover").json(), "sessions"), IsEmpty());
}

// What a process an agent runs brings in asks for permissions, even of an
// agent whose imports skip them, as does what another host brings in for its
// agent; the person's import keeps the agent's rule.
TEST_F(DiscoverTest, AnAgentsImportAsks) {
  // Three like sessions, one for each way in: an agent's call, a person's call and a forwarded
  // call.
  codex_->SetDiscovered({Found("bbbbbbbb-1", code_ + "/demo", 100), Found("bbbbbbbb-2", code_ + "/demo", 200),
                         Found("bbbbbbbb-3", code_ + "/demo", 300)});
  // With skipping switched on, an import that ignored who is calling would show up as
  // `skipPermissions` set.
  codex_->SetSkipPermissions(true);
  Answer agents = CallAsAgent("POST", "/api/sessions/import",
                              Body({{"agent", "codex"}, {"sessions", jsx::List{Pick("bbbbbbbb-1")}}}));
  ASSERT_EQ(agents.status, 200) << agents.body;
  EXPECT_FALSE(Entry("bbbbbbbb-1").skipPermissions);
  EXPECT_TRUE(Entry("bbbbbbbb-1").requirePermissions);
  ASSERT_EQ(Import(Body({{"agent", "codex"}, {"sessions", jsx::List{Pick("bbbbbbbb-2")}}})).status, 200);
  EXPECT_TRUE(Entry("bbbbbbbb-2").skipPermissions);
  EXPECT_FALSE(Entry("bbbbbbbb-2").requirePermissions);
  // Another host's agent, as the forward says.
  Answer forwarded =
      Import(Body({{"agent", "codex"}, {"sessions", jsx::List{Pick("bbbbbbbb-3")}}, {"askPermissions", true}}));
  ASSERT_EQ(forwarded.status, 200) << forwarded.body;
  EXPECT_TRUE(Entry("bbbbbbbb-3").requirePermissions);
}

TEST_F(DiscoverTest, CategoriesComeAlongUnlessTurnedOff) {
  const std::string demo = code_ + "/demo", tools = code_ + "/tools";
  // From here on the folder code/tools belongs to this category, whatever a found record suggests
  // for it.
  ASSERT_TRUE(state().groups->Add("工具箱", false, {"tools"}, -1));  // projects are folder names
  // The first two records share folder and suggestion, so the new category must be created once
  // and list "demo" once.
  claude_->SetDiscovered({
      Found("aaaaaaaa-1", demo, 10, "", "新分类"),
      Found("aaaaaaaa-2", demo, 20, "", "新分类"),
      // Suggests its folder's name while another category holds the folder.
      Found("aaaaaaaa-3", tools, 30, "", "tools"),
      Found("aaaaaaaa-4", tools, 40, "", "别的"),
  });

  Answer off = Import(Body({{"importGroups", false}, {"sessions", jsx::List{Pick("aaaaaaaa-4")}}}));
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(Entry("aaaaaaaa-4").group, "工具箱") << "only the folder's own category";
  EXPECT_FALSE(state().groups->Has("别的"));

  // The string "no" is not the boolean false, so the suggested categories still come along.
  Answer on = Import(Body({{"importGroups", "no"},
                           {"sessions", jsx::List{Pick("aaaaaaaa-1"), Pick("aaaaaaaa-2"), Pick("aaaaaaaa-3")}}}));
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Entry("aaaaaaaa-1").group, "新分类");
  EXPECT_EQ(Entry("aaaaaaaa-2").group, "新分类");
  EXPECT_EQ(Entry("aaaaaaaa-3").group, "工具箱");
  EXPECT_FALSE(state().groups->Has("tools"));
  // Comparing the complete list of names also catches a category that should not have been
  // created, and shows that the new one goes after the existing one.
  std::vector<std::string> names;
  for (const groups::Group& g : state().groups->Snapshot().items) {
    names.push_back(g.name);
    if (g.name == "新分类") {
      EXPECT_THAT(g.projects, ElementsAre("demo"));
    }
  }
  EXPECT_THAT(names, ElementsAre("工具箱", "新分类"));
}

// Times up to and including `now` are kept; 5001 is one past it and falls back. NaN compares false
// with everything, so its case pins down that the condition is written to reject it.
TEST(ImportedAddedAt, LastActivityUnlessUnknownOrFuture) {
  const double now = 5000;
  struct Case {
    double updatedAt;
    double want;
  } cases[] = {{4000, 4000}, {5000, 5000}, {5001, now}, {0, now}, {-3, now}, {std::nan(""), now}};
  for (const Case& k : cases) {
    agent::DiscoveredSession d{.UpdatedAt = k.updatedAt};
    EXPECT_EQ(ImportedAddedAt(&d, now), k.want) << k.updatedAt;
  }
  EXPECT_EQ(ImportedAddedAt(nullptr, now), now);
}

}  // namespace
}  // namespace vesk::server
