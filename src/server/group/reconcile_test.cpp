// The synced preferences between the local stores of a real service and its
// group document: which way a record goes by stamp, alone and with another
// host, the pushes after a local change, the fill before a joiner and the
// take-over on joining.
#include "server/group/reconcile.h"

#include <gtest/gtest.h>

#include "server/group/peer_testing.h"
#include "server/state/profile.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

using Texts = std::vector<std::string>;

// One synced preference: how a test stamps the local and the group copy,
// and what each holds. The values name their side and stamp ("L7", "G5").
struct Kind {
  const char* name;
  std::function<void(int64_t at)> local, group;
  std::function<std::pair<std::string, int64_t>()> localNow, groupNow;
  bool pokes;  // the overview is rebuilt when the local store takes the group's copy
};

std::string tag(char side, int64_t at) { return side + std::to_string(at); }

class ReconcileTest : public testing::ServiceTest {
 protected:
  GroupPart& s() { return state(); }
  group::Group& g() { return *state().hostGroup; }
  int64_t v() { return g().Snapshot().v; }
  uint64_t gen() { return state().cache.gen.load(); }

  void addPeer() { testing::AddTestPeer(g()); }

  std::vector<Kind> kinds() {
    Server::State& st = state();
    group::Group& gr = g();
    auto first = [](const Texts& l) { return l.empty() ? std::string() : l.front(); };
    return {
        {"profile",
         [&st](int64_t at) {
           ASSERT_TRUE(st.profile->ApplySync(
               {.name = tag('L', at), .avatar = "builtin:calico-cat", .updatedAt = at}));
         },
         [&gr](int64_t at) {
           ASSERT_TRUE(gr.EnsureProfile({.name = tag('G', at), .updatedAt = at}));
         },
         [&st] {
           GroupProfile p = st.profile->GroupSnapshot(false);
           return std::pair{p.name, p.updatedAt};
         },
         [&gr] {
           auto p = gr.Profile();
           return p ? std::pair{p->name, p->updatedAt} : std::pair{std::string(), int64_t{0}};
         },
         false},
        {"order",
         [&st](int64_t at) { ASSERT_TRUE(st.order->ApplySync({tag('L', at)}, at).adopted); },
         [&gr](int64_t at) {
           ASSERT_TRUE(gr.EnsureOrder({.list = {tag('G', at)}, .updatedAt = at}));
         },
         [&st, first] {
           auto o = st.order->Snapshot();
           return std::pair{first(o.ids), o.stamp};
         },
         [&gr, first] {
           auto o = gr.Order();
           return o ? std::pair{first(o->list), o->updatedAt}
                    : std::pair{std::string(), int64_t{0}};
         },
         true},
        {"pins",
         [&st](int64_t at) { ASSERT_TRUE(st.order->ApplyPinsSync({tag('L', at)}, at).adopted); },
         [&gr](int64_t at) {
           ASSERT_TRUE(gr.EnsurePins({.list = {tag('G', at)}, .updatedAt = at}));
         },
         [&st, first] {
           auto o = st.order->PinsSnapshot();
           return std::pair{first(o.ids), o.stamp};
         },
         [&gr, first] {
           auto o = gr.Pins();
           return o ? std::pair{first(o->list), o->updatedAt}
                    : std::pair{std::string(), int64_t{0}};
         },
         true},
        {"categories",
         [&st](int64_t at) {
           ASSERT_TRUE(st.groups->ApplySync({{.name = tag('L', at), .pinned = true}}, at).adopted);
         },
         [&gr](int64_t at) {
           ASSERT_TRUE(gr.EnsureSessionGroups(
               {.items = {{.name = tag('G', at), .projects = {"/w"}}}, .updatedAt = at}));
         },
         [&st] {
           auto c = st.groups->Snapshot();
           return std::pair{c.items.empty() ? std::string() : c.items.front().name, c.stamp};
         },
         [&gr] {
           auto c = gr.SessionGroups();
           if (!c) return std::pair{std::string(), int64_t{0}};
           return std::pair{c->items.empty() ? std::string() : c->items.front().name, c->updatedAt};
         },
         true},
        {"hotwords",
         [&st](int64_t at) { ASSERT_TRUE(*st.hotwords->ApplyHotwordsSync({tag('L', at)}, at)); },
         [&gr](int64_t at) {
           ASSERT_TRUE(gr.EnsureVoiceHotwords({.words = {tag('G', at)}, .updatedAt = at}));
         },
         [&st, first] {
           auto [w, at] = st.hotwords->HotwordsSnapshot();
           return std::pair{first(w), at};
         },
         [&gr, first] {
           auto w = gr.VoiceHotwords();
           return w ? std::pair{first(w->words), w->updatedAt}
                    : std::pair{std::string(), int64_t{0}};
         },
         true},
    };
  }

  // Runs the stamp cases over every kind; `peers` says whether the group
  // lists another host.
  void stampCases(bool peers) {
    struct Case {
      const char* name;
      int64_t localAt, groupAt;  // added to the round's base, so each round is newer
      char wins;                 // 'L', 'G', or '=' when both stay
    };
    const std::vector<Case> cases = {
        {"equal stamps", 5, 5, '='},
        {"local newer", 7, 5, 'L'},
        {"group newer", 5, 7, 'G'},
    };
    int64_t base = peers ? 1000 : 100;
    for (const Case& c : cases) {
      base += 10;
      for (const Kind& k : kinds()) {
        SCOPED_TRACE(std::string(k.name) + ": " + c.name + (peers ? ", with a peer" : ", alone"));
        // The older side first: each write must be newer than its store.
        k.group(base + c.groupAt);
        k.local(base + c.localAt);
        const int64_t v0 = v();
        const uint64_t g0 = gen();
        const auto local0 = k.localNow();
        const auto group0 = k.groupNow();
        ReconcileGroupRecords(s());
        const auto local1 = k.localNow();
        const auto group1 = k.groupNow();
        switch (c.wins) {
          case '=':
            EXPECT_EQ(local1, local0);
            EXPECT_EQ(group1, group0);
            EXPECT_EQ(v(), v0);
            break;
          case 'L':
            EXPECT_EQ(local1, local0);
            EXPECT_EQ(group1.second, local0.second);
            EXPECT_EQ(group1.first, local0.first);
            EXPECT_EQ(v(), peers ? v0 + 1 : v0) << "committed only with a peer to tell";
            break;
          case 'G':
            EXPECT_EQ(group1, group0);
            EXPECT_EQ(local1.second, group0.second);
            EXPECT_EQ(local1.first, group0.first);
            EXPECT_EQ(v(), v0) << "taking the group's copy announces nothing";
            if (k.pokes) {
              EXPECT_GT(gen(), g0);
            } else {
              EXPECT_EQ(gen(), g0) << "the profile is not in the overview";
            }
            break;
        }
      }
    }
  }
};

TEST_F(ReconcileTest, StampsDecideWhichWayEachRecordGoesAlone) { stampCases(false); }

TEST_F(ReconcileTest, StampsDecideWhichWayEachRecordGoesWithAPeer) {
  ASSERT_NO_FATAL_FAILURE(addPeer());
  stampCases(true);
}

TEST_F(ReconcileTest, LocalChangesGoOutThroughTheEndpoints) {
  Start();
  ASSERT_NO_FATAL_FAILURE(addPeer());
  // An unstamped local order pushes nothing.
  const int64_t v0 = v();
  SyncOrderToGroup(s());
  EXPECT_FALSE(g().Order());
  EXPECT_EQ(v(), v0);

  struct Case {
    const char* path;
    std::string body;
    std::function<bool()> inGroup;
  };
  const std::vector<Case> cases = {
      {"/api/sessions/order", R"({"order":["abcd00001","abcd00002"]})",
       [&] {
         return g().Order() && g().Order()->list == Texts{"abcd00001", "abcd00002"};
       }},
      {"/api/groups", R"({"name":"前端"})",
       [&] { return g().SessionGroups() && g().SessionGroups()->items.at(0).name == "前端"; }},
      {"/api/profile", R"({"name":"小明","avatar":"builtin:calico-cat"})",
       [&] { return g().Profile() && g().Profile()->name == "小明"; }},
  };
  for (const Case& c : cases) {
    const int64_t before = v();
    testing::Answer a = Call("POST", c.path, c.body);
    ASSERT_EQ(a.status, 200) << c.path << ": " << a.body;
    EXPECT_TRUE(c.inGroup()) << c.path;
    EXPECT_GT(v(), before) << c.path << ": committed for the peer";
  }
}

TEST_F(ReconcileTest, FillingBeforeAJoinerAndTakingOverOnJoining) {
  // The local copies go into the document quietly, stamped ones only.
  ASSERT_TRUE(state().order->ApplySync({"abcd00001"}, 20).adopted);
  ASSERT_TRUE(*state().hotwords->ApplyHotwordsSync({"Vesk"}, 30));
  const int64_t v0 = v();
  EnsureGroupOrder(s());
  EnsureGroupPins(s());
  EnsureGroupGroups(s());
  EnsureGroupVoiceHotwords(s());
  EXPECT_EQ(g().Order()->updatedAt, 20);
  EXPECT_FALSE(g().Pins()) << "never stamped";
  EXPECT_FALSE(g().SessionGroups());
  EXPECT_EQ(g().VoiceHotwords()->words, Texts{"Vesk"});
  EXPECT_EQ(v(), v0);

  // A stamped group profile with name and avatar stays, even against a
  // newer local one; one without an avatar takes the filled local profile.
  ASSERT_TRUE(g().EnsureProfile({.name = "组里", .avatar = "builtin:calico-cat", .updatedAt = 10}));
  ASSERT_TRUE(state().profile->Update(true, "本机", false, ""));
  EnsureGroupProfile(s());
  EXPECT_EQ(g().Profile()->name, "组里");
  ASSERT_TRUE(g().EnsureProfile({.name = "组里", .updatedAt = 11}));
  EnsureGroupProfile(s());
  EXPECT_EQ(g().Profile()->name, "本机");

  // On joining the group's stamped profile replaces a newer local one, and
  // a stamped hotwords record without words clears the local ones.
  ASSERT_TRUE(
      g().EnsureProfile({.name = "新组",
                         .avatar = "builtin:calico-cat",
                         .updatedAt = state().profile->GroupSnapshot(false).updatedAt + 1}));
  ASSERT_TRUE(state().profile->Update(true, "更新的本机", false, ""));
  ASSERT_TRUE(*state().hotwords->ApplyHotwordsSync({"更新"}, 9'000'000'000'000));
  ASSERT_TRUE(g().EnsureVoiceHotwords({.words = {}, .updatedAt = 40}));
  AdoptJoinedProfile(s(), group::Shared{});
  AdoptJoinedVoiceHotwords(s());
  EXPECT_EQ(state().profile->Profile().name, "新组");
  EXPECT_EQ(state().hotwords->HotwordsSnapshot(), (std::pair{Texts{}, int64_t{40}}));
}

}  // namespace
}  // namespace vesk::server
