// Overview patches, live-text deltas and the protocol number: the encoders
// on their own, without a service.
#include "server/state/patch.h"

#include <gtest/gtest.h>

#include <random>

#include "jsx/jsx.h"
#include "server/state/overview.h"
#include "server/sse_testing.h"

namespace vesk::server {
namespace {

// Members compared by name (a patch carries no member order), rows in order.
void ExpectSameFrame(const jsx::Object& got, const jsx::Value& want, const std::string& where) {
  const jsx::Object* w = want.AsObject();
  ASSERT_TRUE(w);
  EXPECT_EQ(got.Keys().size(), w->Keys().size()) << where;
  for (const auto& [k, v] : w->entries()) EXPECT_TRUE(got.Get(k) == v) << where << ": member " << k;
}

Row RandomRow(std::mt19937& rng, int id) {
  static const char* kStatus[] = {"idle", "busy", "waiting", ""};
  Row r;
  r.key = "k" + std::to_string(id);
  if (id % 5 != 4) r.session = "session-" + std::to_string(id);  // some rows have only a key
  r.title = "会话标题 " + std::to_string(id);
  r.workspace = "/home/user/projects/p" + std::to_string(id);
  r.status = kStatus[rng() % 4];
  r.live = rng() % 2;
  r.at = 1700000000000.0 + static_cast<double>(rng() % 1000);
  return r;
}

// One to three random changes of the kinds an overview goes through.
void Mutate(Overview& ov, std::mt19937& rng, int& nextId) {
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  int changes = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < changes; ++i) {
    auto& rows = ov.sessions;
    switch (rng() % 9) {
      case 0:
        rows.insert(rows.begin() + static_cast<long>(pick(rows.size() + 1)), RandomRow(rng, nextId++));
        break;
      case 1:
        rows.push_back(RandomRow(rng, nextId++));
        break;
      case 2:
        if (!rows.empty()) rows.erase(rows.begin() + static_cast<long>(pick(rows.size())));
        break;
      case 3:
        if (rows.size() > 1) std::swap(rows[pick(rows.size())], rows[pick(rows.size())]);
        break;
      case 4:
        ov.archived = static_cast<int64_t>(rng() % 5);
        break;
      case 5:
        if (ov.disabledAgents.empty()) ov.disabledAgents = {"codex"};
        else ov.disabledAgents.clear();
        break;
      case 6:
        if (ov.pins.empty() && !rows.empty()) ov.pins = {rows.front().id()};
        else ov.pins.clear();
        break;
      default:
        if (!rows.empty()) {
          Row& r = rows[pick(rows.size())];
          r.status = r.status == "busy" ? "idle" : "busy";
          r.at += 1;
        }
    }
  }
}

TEST(OverviewPatch, AppliedToTheLastFrameGivesTheNext) {
  std::mt19937 rng(20261231);
  for (int run = 0; run < 40; ++run) {
    OverviewEncoder enc(true);
    std::string last;
    int patches = 0;
    Overview ov;
    int nextId = 0;
    for (int i = 0; i < 6; ++i) ov.sessions.push_back(RandomRow(rng, nextId++));
    for (int step = 0; step < 40; ++step) {
      if (step) Mutate(ov, rng, nextId);
      std::string frame = MarshalOverviewDoc(ov);
      OverviewEncoder::Out out = enc.Encode(frame);
      if (step == 0) { EXPECT_FALSE(out.patch) << "the first event is the whole frame"; }
      if (out.patch) {
        ++patches;
        jsx::ObjectPtr applied = testing::ApplyOverviewPatch(*jsx::Decode(last), *jsx::Decode(out.data));
        ExpectSameFrame(*applied, *jsx::Decode(frame), "run " + std::to_string(run) + " step " + std::to_string(step));
        EXPECT_LT(out.data.size() * 100, frame.size() * 65);
      }
      last = frame;
    }
    EXPECT_GT(patches, 0);
  }
}

TEST(OverviewPatch, Cases) {
  auto row = [](std::string id, std::string status) {
    Row r;
    r.key = id;
    r.session = id;
    r.title = "一个很长的会话标题，让整行的字节多过补丁 " + id;
    r.status = std::move(status);
    return r;
  };
  auto frame = [](std::vector<Row> rows) {
    Overview ov;
    ov.sessions = std::move(rows);
    return MarshalOverviewDoc(ov);
  };
  const std::string base = frame({row("aaaa1111", "idle"), row("bbbb2222", "idle"), row("cccc3333", "idle")});
  struct Case {
    std::string name;
    std::string next;
    std::vector<std::string> members;  // the patch's members after "v"
    bool orderWhole = false;
  };
  std::vector<Case> cases = {
      {"one status", frame({row("aaaa1111", "busy"), row("bbbb2222", "idle"), row("cccc3333", "idle")}), {"upsert"}},
      {"new row at the end",
       frame({row("aaaa1111", "idle"), row("bbbb2222", "idle"), row("cccc3333", "idle"), row("dddd4444", "idle")}),
       {"upsert"}},
      {"new row in the middle",
       frame({row("aaaa1111", "idle"), row("dddd4444", "idle"), row("bbbb2222", "idle"), row("cccc3333", "idle")}),
       {"upsert", "order"},
       true},
      {"swap", frame({row("bbbb2222", "idle"), row("aaaa1111", "idle"), row("cccc3333", "idle")}), {"order"}, true},
      {"removed row", frame({row("aaaa1111", "idle"), row("cccc3333", "idle")}), {"remove"}},
  };
  for (const Case& c : cases) {
    OverviewEncoder enc(true);
    ASSERT_FALSE(enc.Encode(base).patch);
    OverviewEncoder::Out out = enc.Encode(c.next);
    ASSERT_TRUE(out.patch) << c.name;
    auto v = jsx::Decode(out.data);
    ASSERT_TRUE(v) << c.name;
    std::vector<std::string> keys = v->AsObject()->Keys();
    ASSERT_EQ(keys.front(), "v");
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 1, keys.end()), c.members) << c.name;
    if (c.orderWhole) { EXPECT_EQ(jsx::Get(*v, "order").AsList()->size(), jsx::Decode(c.next)->AsObject()->Get("sessions").AsList()->size()) << c.name; }
    if (c.name == "one status") { EXPECT_EQ(jsx::Get(*v, "upsert").AsList()->size(), 1u); }
  }
}

TEST(OverviewPatch, MembersAndFallbacks) {
  // A removed member is unset, a new one set; `sessions` is never listed.
  auto parsed = [](std::string_view f) { return *ParseOverviewForDiff(f); };
  auto [p, changed] = DiffOverview(parsed(R"({"sessions":[],"b":1,"a":2})"), parsed(R"({"sessions":[],"c":3})"));
  EXPECT_TRUE(changed);
  EXPECT_EQ(MarshalPatch(p), R"({"v":2,"set":{"c":3},"unset":["a","b"]})");
  EXPECT_FALSE(DiffOverview(parsed(R"({"sessions":null,"a":1})"), parsed(R"({"a":1})")).second);

  // Rows that cannot be told apart make the frame whole, and the next one
  // too, since the base was forgotten.
  EXPECT_FALSE(ParseOverviewForDiff(R"({"sessions":[{"key":"x"},{"session":"x"}]})"));
  EXPECT_FALSE(ParseOverviewForDiff(R"({"sessions":[{"title":"t"}]})"));
  EXPECT_FALSE(ParseOverviewForDiff(""));
  OverviewEncoder enc(true);
  std::string pad(200, 'x');
  std::string good = R"({"sessions":[{"session":"s1","t":")" + pad + R"("}],"n":1})";
  EXPECT_FALSE(enc.Encode(good).patch);
  EXPECT_FALSE(enc.Encode(R"({"sessions":[{"session":"s1"},{"session":"s1"}]})").patch);
  EXPECT_FALSE(enc.Encode(R"({"sessions":[{"session":"s1","t":")" + pad + R"("}],"n":2})").patch);
  EXPECT_TRUE(enc.Encode(R"({"sessions":[{"session":"s1","t":")" + pad + R"("}],"n":3})").patch);

  // Without protocol 2 every frame is whole.
  OverviewEncoder plain(false);
  EXPECT_FALSE(plain.Encode(good).patch);
  EXPECT_FALSE(plain.Encode(R"({"sessions":[{"session":"s1","t":")" + pad + R"("}],"n":9})").patch);
}

TEST(OverviewPatch, SixtyFivePercentIsTooMuch) {
  // Sizes found so that the patch is exactly 65 % of the frame; one byte
  // more of unchanged frame makes it small enough.
  for (size_t f = 1; f < 60; ++f) {
    for (size_t b = 0; b < 200; ++b) {
      auto frame = [&](std::string a, size_t big) {
        return R"({"sessions":[],"a":)" + a + R"(,"big":")" + std::string(big, 'b') + "\"}";
      };
      std::string base = frame("1", b), next = frame("\"" + std::string(f, 'y') + "\"", b);
      auto [p, changed] = DiffOverview(*ParseOverviewForDiff(base), *ParseOverviewForDiff(next));
      if (MarshalPatch(p).size() * 100 != next.size() * 65) continue;
      OverviewEncoder enc(true);
      enc.Encode(base);
      EXPECT_FALSE(enc.Encode(next).patch) << "a patch of exactly 65 % is not used";
      OverviewEncoder more(true);
      more.Encode(frame("1", b + 1));
      EXPECT_TRUE(more.Encode(frame("\"" + std::string(f, 'y') + "\"", b + 1)).patch);
      return;
    }
  }
  FAIL() << "no sizes of exactly 65 %";
}

TEST(StreamDelta, Encoder) {
  using Snap = agent::StreamSnap;
  struct Step {
    std::optional<Snap> snap;
    std::string event;  // "" for nothing
    std::string data;
  };
  struct Case {
    std::string name;
    bool deltas;
    std::vector<Step> steps;
  };
  std::vector<Case> cases = {
      {"silent without live text", true, {{std::nullopt, "", ""}, {std::nullopt, "", ""}}},
      {"grows by two characters",
       true,
       {{Snap{.Text = "你好"}, "stream", R"({"session":"s1","streaming":{"text":"你好"}})"},
        {Snap{.Text = "你好世界"}, "stream_delta", R"({"session":"s1","textAdd":"世界"})"},
        {Snap{.Text = "你好世界"}, "", ""}}},
      {"rewritten text is whole",
       true,
       {{Snap{.Text = "abc"}, "stream", R"({"session":"s1","streaming":{"text":"abc"}})"},
        {Snap{.Text = "abd"}, "stream", R"({"session":"s1","streaming":{"text":"abd"}})"}}},
      {"commentary switch is whole",
       true,
       {{Snap{.Text = "a"}, "stream", R"({"session":"s1","streaming":{"text":"a"}})"},
        {Snap{.Text = "ab", .TextCommentary = true}, "stream",
         R"({"session":"s1","streaming":{"text":"ab","textCommentary":true}})"}}},
      {"tool ends while text goes on",
       true,
       {{Snap{.Text = "a", .Tool = "Bash"}, "stream", R"({"session":"s1","streaming":{"text":"a","tool":"Bash"}})"},
        {Snap{.Text = "ab", .Thought = "t", .ThoughtAt = 5}, "stream_delta",
         R"({"session":"s1","textAdd":"b","thinkAdd":"t","tool":"","thoughtAt":5})"}}},
      {"the end is told once",
       true,
       {{Snap{.Text = "a"}, "stream", R"({"session":"s1","streaming":{"text":"a"}})"},
        {std::nullopt, "stream", R"({"session":"s1","streaming":null})"},
        {std::nullopt, "", ""},
        {Snap{.Text = "ab"}, "stream", R"({"session":"s1","streaming":{"text":"ab"}})"}}},
      {"protocol 1 sends whole snapshots",
       false,
       {{Snap{.Text = "a"}, "stream", R"({"session":"s1","streaming":{"text":"a"}})"},
        {Snap{.Text = "ab"}, "stream", R"({"session":"s1","streaming":{"text":"ab"}})"}}},
  };
  for (const Case& c : cases) {
    StreamEncoder enc("s1", c.deltas);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      auto ev = enc.Encode(c.steps[i].snap);
      std::string where = c.name + " step " + std::to_string(i);
      if (c.steps[i].event.empty()) {
        EXPECT_FALSE(ev) << where;
        continue;
      }
      ASSERT_TRUE(ev) << where;
      EXPECT_EQ(ev->name, c.steps[i].event) << where;
      EXPECT_EQ(ev->data, c.steps[i].data) << where;
    }
  }
  // A thought restarted at another time is not an extension.
  EXPECT_FALSE(CanStreamDelta(agent::StreamSnap{.Thought = "a", .ThoughtAt = 1},
                              agent::StreamSnap{.Thought = "ab", .ThoughtAt = 2}));
  EXPECT_TRUE(CanStreamDelta(agent::StreamSnap{.Thought = "a"}, agent::StreamSnap{.Thought = "ab", .ThoughtAt = 2}));
}

TEST(SSEProto, Version) {
  for (auto [in, want] : std::vector<std::pair<std::string, int>>{
           {"", 1}, {"2", 2}, {" 2 ", 2}, {"0", 1}, {"-3", 1}, {"x", 1}, {"2.5", 1}, {"17", 17}})
    EXPECT_EQ(SSEProtoVersion(in), want) << in;
}

}  // namespace
}  // namespace vesk::server
