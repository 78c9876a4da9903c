// The synced preferences: the cleaning rules at their limits, the
// comparison, merge and reconcile rules, and the Set and Ensure writes of
// the group, including writes the file refuses.
#include <cerrno>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/testing.h"
#include "group/group.h"
#include "testkit/testkit.h"

namespace vesk::group {
namespace {

// Gives a record as its compact JSON, so that expectations read as text and a failure prints both
// records in full. "none" stands for an absent record, which differs from an empty one ("{}").
template <class T>
std::string text(const std::optional<T>& r) {
  return r ? *jsx::Marshal(jsx::Value(ToJSON(*r))) : "none";
}

// Distinct ids numbered from 0, so the last of the first 2,000 is "s1999".
std::vector<std::string> ids(size_t n, std::string_view prefix = "s") {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

// `n` counts copies of `s`, not bytes, so a multi-byte character can be repeated as a unit.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each row cleans one record and compares text, either the JSON of the result or a count. The
// limits are tried from both sides: the longest value that stays beside the shortest that goes.
TEST(LWWCleaning, EachRuleAtItsLimits) {
  // Different letters, so that the result shows which of the two was kept.
  const std::string id128(128, 'a'), id129(129, 'b');
  std::vector<std::string> many = ids(2500);
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"2,000 ids kept of 2,500", std::to_string(cleanOrder(Order{.list = many, .updatedAt = 1})->list.size()), "2000"},
      {"the first 2,000 in order", cleanOrder(Order{.list = many, .updatedAt = 1})->list.back(), "s1999"},
      {"a 128-byte id kept, a 129-byte one dropped",
       text(cleanOrder(Order{.list = {id128, id129}, .updatedAt = 1})),
       R"({"list":[")" + id128 + R"("],"updatedAt":1})"},
      {"ids trimmed, one with a tab or DEL dropped, duplicates once",
       text(cleanOrder(Order{.list = {" a ", "b\tc", "d\x7f", "a", "\u3000e\u00a0"}, .updatedAt = 3})),
       R"({"list":["a","e"],"updatedAt":3})"},
      {"ids lose Unicode white space: U+0085 goes, U+FEFF stays",
       text(cleanOrder(Order{.list = {"\u0085f\u0085", "\ufeffg"}, .updatedAt = 1})),
       std::string(R"({"list":["f",")") + "\ufeffg" + R"("],"updatedAt":1})"},
      {"no ids and no stamp: no record", text(cleanOrder(Order{.list = {"  "}})), "none"},
      {"a negative stamp becomes 0", text(cleanOrder(Order{.list = {"x"}, .updatedAt = -5})), R"({"list":["x"]})"},
      {"\"__ungrouped__\", a repeated name and a 31-unit name drop their group; 30 units stay",
       text(cleanSessionGroups(SessionGroups{.items = {{.name = "__ungrouped__"},
                                                       {.name = "前端", .pinned = true, .projects = {"/a", "/a"}},
                                                       {.name = "前端"},
                                                       {.name = repeat("x", 31)},
                                                       {.name = repeat("y", 30)}},
                                             .updatedAt = 2})),
       R"({"items":[{"name":"前端","pinned":true,"projects":["/a"]},{"name":")" + repeat("y", 30) +
           R"("}],"updatedAt":2})"},
      {"a 31-unit name counts a character above U+FFFF twice",
       text(cleanSessionGroups(SessionGroups{.items = {{.name = repeat("x", 29) + "😀"}}, .updatedAt = 1})),
       R"({"updatedAt":1})"},
      {"a workspace path stays with the first group; line breaks become spaces",
       text(cleanSessionGroups(SessionGroups{
           .items = {{.name = "a\nb", .projects = {"/w"}}, {.name = "c", .projects = {"/w", repeat("p", 121), "/v"}}},
           .updatedAt = 1})),
       R"({"items":[{"name":"a b","projects":["/w"]},{"name":"c","projects":["/v"]}],"updatedAt":1})"},
      {"100 projects per group", std::to_string(cleanSessionGroups(SessionGroups{.items = {{.name = "g", .projects = ids(150, "/p")}}, .updatedAt = 1})->items[0].projects.size()), "100"},
      {"hotwords equal but for case keep the first form; 41 units dropped",
       text(cleanVoiceHotwords(VoiceHotwords{.words = {"Vesk", "vESK", "Äpfel", "äpfel", repeat("w", 41), repeat("w", 40)},
                                             .updatedAt = 4})),
       R"({"words":["Vesk","Äpfel",")" + repeat("w", 40) + R"("],"updatedAt":4})"},
      {"200 hotwords", std::to_string(cleanVoiceHotwords(VoiceHotwords{.words = ids(250, "w"), .updatedAt = 1})->words.size()), "200"},
      {"the avatar pattern: a capital letter drops it and keeps it out of recent; 8 recent at most",
       text(cleanProfile(Profile{.name = "  小明 ",
                                 .avatar = "builtin:Cat",
                                 .recent = {"builtin:Cat", "ipas:ab", "ipas:abc", "builtin:a", "builtin:a", "builtin:b",
                                            "builtin:c", "builtin:d", "builtin:e", "builtin:f", "builtin:g", "builtin:h",
                                            "builtin:i"},
                                 .updatedAt = 1})),
       R"({"name":"小明","recent":["ipas:abc","builtin:a","builtin:b","builtin:c","builtin:d","builtin:e","builtin:f","builtin:g"],"updatedAt":1})"},
      {"the kept avatar leads recent",
       text(cleanProfile(Profile{.avatar = "builtin:calico-cat", .recent = {"builtin:x", "builtin:calico-cat"}})),
       R"({"avatar":"builtin:calico-cat","recent":["builtin:calico-cat","builtin:x"]})"},
      {"a name of 45 characters is cut to 40 units", cleanProfile(Profile{.name = repeat("名", 45)})->name,
       repeat("名", 40)},
      {"an empty unstamped profile is none", text(cleanProfile(Profile{.name = "\t", .avatar = "bad"})), "none"},
  };
  // EXPECT and not ASSERT: one failing row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Three layers of the same rule: CompareLWW picks a side, MergeLWW builds the resulting record,
// and Reconcile turns the choice into calls on a target.
TEST(LWWRules, CompareMergeAndReconcile) {
  // All records here hold the same list, so only the stamps can decide.
  auto at = [](int64_t t) { return std::optional<Order>(Order{.list = {"x"}, .updatedAt = t}); };
  const std::optional<Order> none;
  struct Cmp {
    // `want` is 0 for no difference, 1 for local ahead and 2 for remote ahead. An absent record
    // weighs the same as stamp 0: none against at(0) gives 0, while at(4) against none gives 1.
    std::optional<Order> local, remote;
    int want;
  } cmps[] = {{at(5), at(5), 0}, {at(0), at(3), 2}, {at(4), none, 1}, {none, at(0), 0}, {none, none, 0}, {at(3), at(0), 1}};
  for (const Cmp& c : cmps) EXPECT_EQ(CompareLWW(c.local, c.remote), c.want) << text(c.local) << " " << text(c.remote);

  // Without allowLocal an absent remote record removes the local one.
  EXPECT_FALSE(MergeLWW(at(9), none, false).Value);
  auto kept = MergeLWW(at(9), none, true);
  EXPECT_EQ(text(kept.Value), text(at(9)));
  // The local record stays, but with no remote one to beat neither side is reported as the winner.
  EXPECT_FALSE(kept.LocalWins || kept.RemoteWins);
  EXPECT_TRUE(MergeLWW(at(9), at(2), true).LocalWins);
  // `allowLocal` false does not stand in the way of a newer remote record.
  EXPECT_TRUE(MergeLWW(at(2), at(9), false).RemoteWins);

  // The profile's hook keeps a local name the remote one lacks, on equal stamps.
  std::optional<Profile> local = Profile{.name = "小明", .avatar = "builtin:a", .updatedAt = 7};
  // Same stamp as the local one and no name, the case in which preserveProfileName steps in.
  std::optional<Profile> remote = Profile{.avatar = "builtin:b", .updatedAt = 7};
  auto m = MergeLWW<Profile>(local, remote, true, preserveProfileName);
  ASSERT_TRUE(m.Value);
  EXPECT_EQ(m.Value->name, "小明");
  // The avatar is the remote one: the hook adds the name to the remote record and does not bring
  // the local record back.
  EXPECT_EQ(m.Value->avatar, "builtin:b");
  EXPECT_TRUE(m.RemoteWins && m.Preserved);
  EXPECT_FALSE(m.LocalWins);

  // One row is the local and remote stamps, whether the remote record is present, whether there
  // are peers, the expected result, and the calls expected in order. A newer local record (7
  // against 5) is pushed when there are peers and only ensured when there are none.
  struct Rec {
    int64_t local, remote;
    bool present, peers;
    int want;
    std::string did;
  } recs[] = {
      {5, 5, true, true, 0, ""},      {0, 0, false, true, 0, ""},     {7, 5, true, true, 1, "push"},
      {7, 5, true, false, 1, "ensure"}, {3, 8, true, true, 2, "apply notify"}, {4, 0, false, false, 1, "ensure"},
  };
  // One success made once: g++ 12 at -O1 takes a `Status{}` built inside the
  // lambda for one whose error is read uninitialised.
  const Status applied;
  for (const Rec& r : recs) {
    // The callbacks append their names here, so both a missing call and a wrong order show up in
    // the text.
    std::string did;
    // The lambdas hold `r` and `did` by reference, which is enough because the target does not
    // outlive this turn of the loop.
    SyncTarget<std::vector<std::string>> t{
        .LoadRemote = [&] { return std::tuple(std::vector<std::string>{"r"}, r.remote, r.present); },
        .LoadLocal = [&] { return std::pair(std::vector<std::string>{"l"}, r.local); },
        .ApplyLocal = [&](const auto&, int64_t) { did += "apply"; return std::pair(true, applied); },
        .PushRemote = [&](const auto&, int64_t) { did += "push"; },
        .EnsureGroup = [&](const auto&, int64_t) { did += "ensure"; },
        .HasPeers = [&] { return r.peers; },
        .OnApplied = [&] { did += " notify"; },
    };
    EXPECT_EQ(Reconcile(t), r.want) << r.local << " " << r.remote;
    // For 3 against 8 this is "apply notify": OnApplied has to come after ApplyLocal has
    // succeeded. Equal stamps must make no call at all.
    EXPECT_EQ(did, r.did) << r.local << " " << r.remote;
  }
}

// Hosts that exchange records in either order end with the same bytes
// whenever the stamps differ (a tie keeps each host's own), and merging
// again changes nothing.
template <class T, class Gen>
void convergence(std::mt19937_64& rng, const Gen& gen) {
  // `gen` gives a fresh record, or none, at each call; each round tries one pair in both
  // directions.
  for (int i = 0; i < 500; ++i) {
    std::optional<T> a = gen(), b = gen();
    const bool allow = rng() % 2;
    // `ab` is what the host holding `a` ends with, `ba` what the host holding `b` ends with.
    auto ab = MergeLWW(a, b, allow).Value, ba = MergeLWW(b, a, allow).Value;
    if (allow && a && b && a->Timestamp() != b->Timestamp() && (a->Timestamp() > 0 || b->Timestamp() > 0)) {
      EXPECT_EQ(text(ab), text(ba));
    }
    // Receiving the same remote record a second time must change nothing. Unlike the check above,
    // this one and the next also cover ties and absent records.
    EXPECT_EQ(text(MergeLWW(ab, b, allow).Value), text(ab));
    EXPECT_EQ(text(MergeLWW(ab, ab, allow).Value), text(ab));
  }
}

TEST(LWWRules, MergesConvergeOverSeededRandomRecords) {
  // A fixed seed makes a failing round come back on the next run. `pick` uses the remainder and
  // not a standard distribution, whose results may differ between libraries.
  std::mt19937_64 rng(59);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  // Only six stamps, 0 to 5, so that ties and unstamped records turn up often.
  auto stamp = [&] { return static_cast<int64_t>(pick(6)); };
  // One record in five is absent.
  auto maybe = [&]<class T>(T v) { return pick(5) == 0 ? std::optional<T>() : std::optional<T>(std::move(v)); };
  // Up to three words out of five, so repeats are common and the cleaners have something to drop.
  auto words = [&] {
    std::vector<std::string> w;
    for (int i = pick(4); i > 0; --i) w.push_back(fmt::format("w{}", pick(5)));
    return w;
  };
  // Records are cleaned before they are merged, as they are before they enter the document. The
  // name is empty in about one round out of four, when words() comes back empty.
  convergence<Profile>(rng, [&] {
    return cleanProfile(maybe(Profile{.name = words().empty() ? "" : "n", .avatar = "builtin:a", .updatedAt = stamp()}));
  });
  convergence<Order>(rng, [&] { return cleanOrder(maybe(Order{.list = words(), .updatedAt = stamp()})); });
  // A single group with a fixed name, so records differ only in projects and stamp.
  convergence<SessionGroups>(rng, [&] {
    return cleanSessionGroups(maybe(SessionGroups{.items = {{.name = "g", .projects = words()}}, .updatedAt = stamp()}));
  });
  convergence<VoiceHotwords>(rng, [&] { return cleanVoiceHotwords(maybe(VoiceHotwords{.words = words(), .updatedAt = stamp()})); });
}

// Each test gets a real Group on a directory of its own, with the log lines collected in `lines_`.
class GroupWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log callback writes to `lines_` through `this`, so the group must not outlive the
    // fixture.
    auto g = Group::New(tmp_.path(), "书房", [this](std::string_view l) { lines_.emplace_back(l); });
    ASSERT_TRUE(g) << g.error().message;
    g_ = std::move(*g);
  }
  // The fault is set by a free function, not on the fixture. Clearing it here keeps it from
  // reaching the next test when an ASSERT leaves the body early.
  void TearDown() override { config::SetFileFaultForTesting(nullptr); }
  // The text on disk, so a test can tell a saved record from one that is only in memory.
  std::string file() const { return testkit::ReadAll(tmp_ / "group.json"); }

  testkit::TempDir tmp_;
  std::vector<std::string> lines_;
  // Declared last and so destroyed first, while the log lines and the directory it uses still
  // exist.
  std::unique_ptr<Group> g_;
};

// Follows the document's version `v`: a Set that stores something raises it by one, while an
// Ensure and a refused write leave it alone.
TEST_F(GroupWrites, SetCommitsEnsureOnlySaves) {
  const int64_t v = g_->Snapshot().v;
  EXPECT_TRUE(g_->EnsureOrder(Order{.list = {"a"}, .updatedAt = 5}));
  EXPECT_EQ(g_->Snapshot().v, v) << "Ensure saves without a commit";
  // The file is indented, hence the space after the colon.
  EXPECT_THAT(file(), ::testing::HasSubstr(R"("order": {)"));
  EXPECT_FALSE(g_->SetOrder(Order{.list = {"b"}, .updatedAt = 5})) << "an equal stamp";
  EXPECT_FALSE(g_->SetOrder(Order{.list = {"b"}})) << "stamp 0";
  EXPECT_FALSE(g_->SetOrder(Order{.list = {"\t"}})) << "nothing left after cleaning";
  // " b " is trimmed to "b" and then dropped as a duplicate, so a single id is stored.
  EXPECT_TRUE(g_->SetOrder(Order{.list = {"b", " b "}, .updatedAt = 6}));
  EXPECT_EQ(g_->Snapshot().v, v + 1);
  EXPECT_EQ(text(g_->Order()), R"({"list":["b"],"updatedAt":6})");

  // A profile may be unstamped; an unstamped stored one yields to any other.
  EXPECT_TRUE(g_->SetProfile(Profile{.name = "甲"}));
  EXPECT_FALSE(g_->SetProfile(Profile{.name = "甲"})) << "the same record";
  EXPECT_TRUE(g_->SetProfile(Profile{.name = "乙"}));
  // Three commits since the start: the order stamped 6, then 甲, then 乙. The repeated 甲 added none.
  EXPECT_EQ(g_->Snapshot().v, v + 3);
  EXPECT_TRUE(g_->SetProfile(Profile{.name = "丙", .updatedAt = 3}));
  // The stored stamp is 3 and the new one 0, so the profile is refused although profiles may be
  // unstamped.
  EXPECT_FALSE(g_->EnsureProfile(Profile{.name = "丁"})) << "a stamped record is kept from an unstamped one";

  // The remaining three kinds are filled in as well, so that reopening the file checks all five.
  EXPECT_TRUE(g_->SetPins(Order{.list = {"p"}, .updatedAt = 1}));
  EXPECT_TRUE(g_->SetSessionGroups(SessionGroups{.items = {{.name = "前端"}}, .updatedAt = 1}));
  EXPECT_TRUE(g_->SetVoiceHotwords(VoiceHotwords{.words = {"Vesk"}, .updatedAt = 1}));

  // Reads are copies, and the file reopens to the same records.
  Doc before = g_->Snapshot();
  // The first group is gone before the second opens the same directory, so what is read comes from
  // the file.
  g_.reset();
  auto again = Group::New(tmp_.path(), "书房");
  ASSERT_TRUE(again);
  Doc after = (*again)->Snapshot();
  EXPECT_EQ(text(after.profile), text(before.profile));
  EXPECT_EQ(text(after.order), text(before.order));
  EXPECT_EQ(text(after.pins), text(before.pins));
  EXPECT_EQ(text(after.groups), text(before.groups));
  EXPECT_EQ(text(after.voiceHotwords), text(before.voiceHotwords));
}

// A write the file cannot take is undone and answers false, with one line
// naming the cause.
TEST_F(GroupWrites, AFailedSaveLeavesTheDocumentAsItWas) {
  // Gives the order an earlier record to fall back to; pins and profile stay absent, so the undo
  // is tried both ways.
  ASSERT_TRUE(g_->SetOrder(Order{.list = {"a"}, .updatedAt = 1}));
  const Doc before = g_->Snapshot();
  const std::string bytes = file();
  // Only the "write" step fails, with a full disk; 0 lets the other steps go ahead.
  config::SetFileFaultForTesting([](std::string_view step) { return step == "write" ? ENOSPC : 0; });
  // Leaves just the lines of the three writes below to be counted.
  lines_.clear();
  EXPECT_FALSE(g_->SetOrder(Order{.list = {"b"}, .updatedAt = 2}));
  // Takes the path of a bare save, while the order and the profile go through a commit.
  EXPECT_FALSE(g_->EnsurePins(Order{.list = {"b"}, .updatedAt = 2}));
  EXPECT_FALSE(g_->SetProfile(Profile{.name = "x"}));
  config::SetFileFaultForTesting(nullptr);
  const Doc after = g_->Snapshot();
  // The failed commits must not leave a raised version behind, or the next good write would skip a
  // number.
  EXPECT_EQ(after.v, before.v);
  EXPECT_EQ(text(after.order), text(before.order));
  EXPECT_FALSE(after.pins || after.profile);
  // Byte for byte the same: a failed write must not leave a shortened or half-written file.
  EXPECT_EQ(file(), bytes);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_THAT(lines_[0], ::testing::HasSubstr("主机组配置保存失败，本次修改已撤销"));
  // Later writes go through again.
  EXPECT_TRUE(g_->SetOrder(Order{.list = {"b"}, .updatedAt = 2}));
}

TEST_F(GroupWrites, ReadOnlyProtectionRefusesWrites) {
  // Closes the group before its file is edited from outside.
  g_.reset();
  auto doc = jsx::Decode(file());
  // Marks the file with a schema version that the group takes for a later one than its own.
  doc->AsObject()->Set("schemaVersion", 2);
  testkit::WriteAll(tmp_ / "group.json", *jsx::MarshalIndent(*doc));
  const std::string bytes = file();
  auto g = Group::New(tmp_.path(), "书房", [this](std::string_view l) { lines_.emplace_back(l); });
  // Opening such a file still succeeds; only the writes are refused.
  ASSERT_TRUE(g);
  // Whatever opening the file logged is left out of the count below.
  lines_.clear();
  EXPECT_FALSE((*g)->SetVoiceHotwords(VoiceHotwords{.words = {"a"}, .updatedAt = 1}));
  // An Ensure is refused just as a Set is, so the protection covers the save without a commit too.
  EXPECT_FALSE((*g)->EnsureSessionGroups(SessionGroups{.items = {{.name = "g"}}, .updatedAt = 1}));
  // Both refused records were taken back out of memory, not merely kept from the file.
  EXPECT_FALSE((*g)->VoiceHotwords());
  EXPECT_FALSE((*g)->SessionGroups());
  EXPECT_EQ(file(), bytes);
  // Two writes, two lines: persistLocked adds none of its own for this kind of refusal.
  ASSERT_EQ(lines_.size(), 2u) << "the guard's own refusal, once per write";
  EXPECT_THAT(lines_[0], ::testing::HasSubstr("已拒绝降级覆写"));
}

}  // namespace
}  // namespace vesk::group
