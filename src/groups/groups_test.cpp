/*
 * Checks the cleaning functions on plain values, then the store through real files in a temporary
 * folder. The store tests share a fixture whose clock is a plain member, so the expected stamps
 * are exact numbers. Several of them compare the file's full text, which pins down member order,
 * indentation and which members are left out. Others open a second store on the same folder, or
 * remove the file first, to see whether something was written.
 */
#include "groups/groups.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "config/schema.h"
#include "testkit/testkit.h"

namespace vesk::groups {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit cases come in pairs around 30 UTF-16 units. The emoji takes two units, so 15 of them
// pass and 16 fail, although both are well under 30 characters. The last case shows that the
// ideographic space U+3000 is trimmed like a blank.
TEST(CleanNameTest, Table) {
  struct Case {
    std::string in;
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"a\tb", "a b", ""},
      {"\n  工作 \r\n", "工作", ""},
      {"   ", "", "分类名称不能为空"},
      {"\x01\x02", "", "分类名称不能为空"},
      {repeat("项", 30), repeat("项", 30), ""},
      {repeat("项", 31), "", "分类名称不能超过 30 个字"},
      {repeat("😀", 15), repeat("😀", 15), ""},
      {repeat("😀", 16), "", "分类名称不能超过 30 个字"},
      {"  __ungrouped__  ", "", "分类名称不能使用保留字"},
      {"\u3000全角\u3000", "全角", ""},
  };
  for (const auto& c : cases) {
    CleanedName got = CleanName(c.in);
    EXPECT_EQ(got.name, c.name) << c.in;
    EXPECT_EQ(got.error, c.error) << c.in;
  }
}

TEST(CleanProjectTest, RejectsRatherThanCuts) {
  EXPECT_EQ(CleanProject(" /a/b\t"), "/a/b");
  // A line break inside a path vanishes, whereas CleanName turns one into a blank.
  EXPECT_EQ(CleanProject("/a\nb"), "/ab");
  EXPECT_EQ(CleanProject(std::string(120, 'p')), std::string(120, 'p'));
  EXPECT_EQ(CleanProject(std::string(121, 'p')), "");
  EXPECT_EQ(CleanProject("  "), "");
  std::vector<std::string> many;
  // The remainder makes /p0 to /p119 and then repeats the first 30. The cap is reached at /p99, so
  // neither the later paths nor the repeats get in.
  for (int i = 0; i < 150; ++i) many.push_back("/p" + std::to_string(i % 120));
  auto clean = CleanProjects(many);
  ASSERT_EQ(clean.size(), 100u);
  EXPECT_EQ(clean.front(), "/p0");
  EXPECT_EQ(clean.back(), "/p99");
  // " /x " repeats "/x" only once it is cleaned, so the comparison has to come after the cleaning.
  EXPECT_EQ(CleanProjects({"/x", " /x ", "", "/y"}), (std::vector<std::string>{"/x", "/y"}));
}

// B loses /q because A, earlier in the list, holds it. The path /r goes away together with the
// group that repeats the name A, instead of being merged into the first one.
TEST(SanitizeItemsTest, FirstGroupKeepsASharedPath) {
  auto out = SanitizeItems({{"A", false, {"/p", "/q"}},
                            {" A ", true, {"/r"}},  // repeats a name
                            {"", false, {"/s"}},    // invalid name
                            {"B", true, {"/q", "/t"}}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (Group{"A", false, {"/p", "/q"}}));
  EXPECT_EQ(out[1], (Group{"B", true, {"/t"}}));
  std::vector<Group> many;
  for (int i = 0; i < 250; ++i) many.push_back({"g" + std::to_string(i), false, {}});
  EXPECT_EQ(SanitizeItems(many).size(), 200u);
}

class StoreTest : public ::testing::Test {
 protected:
  // Each call makes a new store that reads the file afresh. The clock captures the fixture, so a
  // change to now_ reaches stores that are already open.
  std::unique_ptr<Store> Open() {
    return New(home_, [this] { return now_; });
  }
  std::string Read() { return testkit::ReadAll(File(home_)); }
  // The temporary stream closes at the end of the statement, so the text is on disk before a store
  // reads it.
  void Write(const std::string& text) { std::ofstream(File(home_), std::ios::binary) << text; }
  std::vector<std::string> Names(Store& s) {
    std::vector<std::string> out;
    for (const auto& g : s.Snapshot().items) out.push_back(g.name);
    return out;
  }

  testkit::TempDir tmp_;
  // Initialised from tmp_, which therefore has to be declared before it.
  std::string home_ = tmp_.path();
  int64_t now_ = 1000;
};

// Members come out in alphabetical order, `<`, `>` and `&` are not escaped, and no line break
// follows the last brace. Default values such as an empty project list are covered by the other
// file comparisons.
TEST_F(StoreTest, FileBytes) {
  auto s = Open();
  ASSERT_TRUE(s->Add("工作", true, {"/a<b>&c"}, -1));
  EXPECT_EQ(Read(), R"({
  "items": [
    {
      "name": "工作",
      "pinned": true,
      "projects": [
        "/a<b>&c"
      ]
    }
  ],
  "schemaVersion": 1,
  "updatedAt": 1000,
  "version": 1
})");
  // The clock still stands at 1000, so the second change is stamped 1001. The emptied list is
  // written as [] rather than left out.
  ASSERT_TRUE(s->Delete("工作"));
  EXPECT_EQ(
      Read(),
      "{\n  \"items\": [],\n  \"schemaVersion\": 1,\n  \"updatedAt\": 1001,\n  \"version\": 1\n}");
}

// Schema version 3 does not stop the write, because the members the store knows still decode. The
// number 2.50 keeps its spelling, and "color" follows the group to its new name. The "pinned":
// false of the input is gone afterwards, as only true is written.
TEST_F(StoreTest, UnknownMembersSurvive) {
  Write(R"({"version":1,"updatedAt":5,"future":{"x":[1,2.50]},"schemaVersion":3,
    "items":[{"name":"A","color":"red","pinned":false},{"name":"B"}]})");
  auto s = Open();
  auto r = s->Rename("A", "C");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Read(), R"({
  "future": {
    "x": [
      1,
      2.50
    ]
  },
  "items": [
    {
      "color": "red",
      "name": "C"
    },
    {
      "name": "B"
    }
  ],
  "schemaVersion": 3,
  "updatedAt": 1000,
  "version": 1
})");
  // Deleting the group drops its unknown member.
  ASSERT_TRUE(s->Delete("C"));
  EXPECT_EQ(Read().find("color"), std::string::npos);
  // The unknown top-level member belongs to the file rather than to a group, so it outlives the
  // deletion.
  EXPECT_NE(Read().find("future"), std::string::npos);
}

// A change taken back leaves the file as it was before it, stamp and kept
// members included; one that a later change or sync has overtaken stays.
TEST_F(StoreTest, RestorePutsBackTheStampOnlyOverItsOwnChange) {
  Write(R"({"version":1,"updatedAt":5,"schemaVersion":1,"items":[{"name":"A","color":"red"},{"name":"B"}]})");
  auto s = Open();
  ASSERT_TRUE(s->Rename("A", "B2"));  // loads and rewrites the file in its own form
  // Taken after a first change, so the text is already in the store's own layout and can be
  // compared byte for byte after each restore.
  const std::string before = Read();
  const int64_t stamp = s->Snapshot().stamp;
  struct Case {
    std::string name;
    std::function<bool(Store::Undo*)> change;
  } cases[] = {
      {"rename", [&](Store::Undo* u) { return s->Rename("B2", "C", u).has_value(); }},
      {"delete", [&](Store::Undo* u) { return s->Delete("B2", u).has_value(); }},
      {"add", [&](Store::Undo* u) { return s->Add("D", false, {}, 0, u).has_value(); }},
      {"ensure", [&](Store::Undo* u) { return s->Ensure("E", u).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from stamp 1000 again, so the four changes are stamped 1001 to 1004.
    ++now_;
    Store::Undo undo;
    ASSERT_TRUE(c.change(&undo));
    // Shows that the change did move the stamp; otherwise the checks after the restore would pass
    // without proving anything.
    ASSERT_NE(s->Snapshot().stamp, stamp);
    ASSERT_TRUE(s->Restore(undo));
    EXPECT_EQ(s->Snapshot().stamp, stamp);
    EXPECT_EQ(Read(), before);
  }
  Store::Undo undo;
  // Stamped 1004, and the following add 1005. The undo no longer matches the store's stamp, so
  // Restore succeeds without touching the list.
  ASSERT_TRUE(s->Rename("B2", "C", &undo));
  ASSERT_TRUE(s->Add("F", false, {}, -1));
  ASSERT_TRUE(s->Restore(undo));
  EXPECT_EQ(Names(*s), (std::vector<std::string>{"C", "B", "F"}));
}

TEST_F(StoreTest, AddOrderLimitsAndProjectMoves) {
  auto s = Open();
  ASSERT_TRUE(s->Add("A", false, {"/p"}, -1));
  ASSERT_TRUE(s->Add("B", false, {}, 0));
  // Index 99 is past the end and appends, giving B, A, C together with the insertion at 0 before
  // it.
  ASSERT_TRUE(s->Add("C", false, {}, 99));
  EXPECT_EQ(Names(*s), (std::vector<std::string>{"B", "A", "C"}));

  auto dup = s->Add(" A ", false, {}, -1);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsErrExists(dup.error()));
  EXPECT_EQ(dup.error().message, "已存在同名分类");
  auto bad = s->Add("", false, {}, -1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "分类名称不能为空");

  // A path held by another group moves to the new one.
  auto d = s->Add("D", false, {"/p"}, -1);
  ASSERT_TRUE(d);
  EXPECT_EQ(s->MatchProject("/p"), "D");
  // Item 1 is A, which lost /p to D.
  EXPECT_TRUE(s->Snapshot().items[1].projects.empty());

  // Four groups exist already, so 196 more fill the list to exactly 200.
  for (int i = 4; i < 200; ++i) ASSERT_TRUE(s->Add("g" + std::to_string(i), false, {}, -1));
  auto full = s->Add("one too many", false, {}, -1);
  ASSERT_FALSE(full);
  EXPECT_TRUE(IsErrLimit(full.error()));
  auto ens = s->Ensure("another");
  ASSERT_FALSE(ens);
  EXPECT_TRUE(IsErrLimit(ens.error()));
  // Ensure finds the name before it looks at the limit, so it succeeds on a full list.
  auto existing = s->Ensure("A");
  ASSERT_TRUE(existing);
  EXPECT_FALSE(existing->created);
}

TEST_F(StoreTest, RenameUpdateReorderDelete) {
  auto s = Open();
  for (std::string n : {"A", "B", "C"}) ASSERT_TRUE(s->Add(n, false, {}, -1));
  const std::string before = Read();
  const int64_t stamp = s->Snapshot().stamp;

  auto same = s->Rename("A", " A ");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->stamp, stamp);
  EXPECT_EQ(Read(), before);  // nothing written
  EXPECT_TRUE(IsErrExists(s->Rename("A", "B").error()));
  // An unusable old name is reported as not found, while an unusable new name further down gives
  // its own message.
  EXPECT_TRUE(IsErrNotFound(s->Rename("", "Z").error()));
  EXPECT_TRUE(IsErrNotFound(s->Rename("nope", "Z").error()));
  EXPECT_EQ(s->Rename("A", "  ").error().message, "分类名称不能为空");

  ASSERT_TRUE(s->Update("A", std::nullopt, std::vector<std::string>{"/x", "/y"}));
  // Leaves the projects out, so the two paths set just before must still be there. The clock does
  // not move in this test, so each update raises the stamp by one.
  auto pinOnly = s->Update("A", true, std::nullopt);
  ASSERT_TRUE(pinOnly);
  EXPECT_EQ(pinOnly->group, (Group{"A", true, {"/x", "/y"}}));
  EXPECT_GT(pinOnly->stamp, stamp);
  // An empty list, unlike a missing one, clears the projects.
  auto cleared = s->Update("A", std::nullopt, std::vector<std::string>{});
  ASSERT_TRUE(cleared);
  EXPECT_TRUE(cleared->group.projects.empty());
  EXPECT_GT(cleared->stamp, pinOnly->stamp);

  // The unknown, the repeated and the blank name are skipped; A and B, not mentioned, follow in
  // their old order.
  auto re = s->Reorder({"C", "nope", "C", "  "});
  ASSERT_TRUE(re);
  EXPECT_EQ(Names(*s), (std::vector<std::string>{"C", "A", "B"}));

  auto del = s->Delete("B");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->index, 2);
  // The index from Delete puts the group back where it was: with two groups left, 2 is the end of
  // the list.
  ASSERT_TRUE(s->Add(del->group.name, del->group.pinned, del->group.projects, del->index));
  EXPECT_EQ(Names(*s), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_TRUE(IsErrNotFound(s->Delete("nope").error()));
}

TEST_F(StoreTest, ReorderOfOneGroupWritesNothing) {
  auto s = Open();
  ASSERT_TRUE(s->Add("A", false, {}, -1));
  // With the file gone, a write by Reorder would show as a new file.
  fs::remove(File(home_));
  ASSERT_TRUE(s->Reorder({"A"}));
  EXPECT_FALSE(fs::exists(File(home_)));
}

TEST_F(StoreTest, BindProjectsIfUnbound) {
  auto s = Open();
  ASSERT_TRUE(s->Add("A", false, {"/held"}, -1));
  ASSERT_TRUE(s->Add("B", false, {"/b"}, -1));
  // /held is already in A, /b belongs to B and stays there, and the second /new is a repeat, so
  // one path is added.
  auto r = s->BindProjectsIfUnbound("A", {"/held", "/b", "/new", "/new"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(s->Snapshot().items[0].projects, (std::vector<std::string>{"/held", "/new"}));
  auto again = s->BindProjectsIfUnbound("A", {"/new"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_TRUE(IsErrNotFound(s->BindProjectsIfUnbound("nope", {"/z"}).error()));

  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("/m" + std::to_string(i));
  ASSERT_TRUE(s->BindProjectsIfUnbound("B", many));
  // B already held /b, so 99 of the 150 paths fit; the rest are dropped without an error.
  EXPECT_EQ(s->Snapshot().items[1].projects.size(), 100u);
  // Matching is byte for byte after cleaning.
  EXPECT_EQ(s->MatchProject(" /b "), "B");
  EXPECT_EQ(s->MatchProject("/B"), "");
  EXPECT_EQ(s->MatchProject("/b/"), "");
}

// The second change finds the clock still at 1000 and gets 1001. Once the clock is ahead of the
// stamp, its value is used as it is.
TEST_F(StoreTest, StampsRiseWithinOneMillisecond) {
  auto s = Open();
  auto a = s->Add("A", false, {}, -1);
  auto b = s->Add("B", false, {}, -1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->stamp, 1000);
  EXPECT_EQ(b->stamp, 1001);
  now_ = 5000;
  auto c = s->Ensure("C");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->stamp, 5000);
}

TEST_F(StoreTest, SyncAndInherit) {
  struct Case {
    std::string name;
    bool inherit;
    int64_t local;  // 0: never stamped
    std::vector<Group> items;
    int64_t stamp;
    bool adopted;
    int64_t wantStamp;
  };
  const std::vector<Group> remote = {{"R", false, {}}};
  const Case cases[] = {
      {"newer is adopted", false, 1000, remote, 2000, true, 2000},
      {"equal is not", false, 1000, remote, 1000, false, 1000},
      {"older is not", false, 1000, remote, 999, false, 1000},
      {"zero stamp is not", false, 0, remote, 0, false, 0},
      {"negative stamp is not", false, 0, remote, -5, false, 0},
      {"inherit older", true, 1000, remote, 10, true, 10},
      {"inherit zero and empty is not", true, 1000, {}, 0, false, 1000},
      {"inherit negative", true, 1000, remote, -7, true, 0},
      {"inherit empty with stamp", true, 1000, {}, 3, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case an empty store; removing a file that does not exist is no error.
    fs::remove(File(home_));
    // The first change takes the clock's value as its stamp, so the Add below leaves the store at
    // exactly the local stamp the case asks for.
    now_ = c.local;
    auto s = Open();
    if (c.local != 0) {
      ASSERT_TRUE(s->Add("L", false, {}, -1));
    }
    auto r = c.inherit ? s->Inherit(c.items, c.stamp) : s->ApplySync(c.items, c.stamp);
    // A list that is turned down for its stamp is not a failure, so the status is good in all
    // cases.
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.adopted, c.adopted);
    auto snap = s->Snapshot();
    EXPECT_EQ(snap.stamp, c.wantStamp);
    if (c.adopted) {
      EXPECT_EQ(snap.items, SanitizeItems(c.items));
      // A new store sees only what is in the file. For the inherited stamp 0 the member is not
      // written and reads back as 0.
      EXPECT_EQ(Open()->Snapshot().stamp, c.wantStamp);  // saved
    }
  }
}

// The adopted stamp is an hour ahead of the local clock, at 3601000. The next local change gets
// 3601001 instead of 1000, so it still counts as newer than the adopted list.
TEST_F(StoreTest, LocalChangeAfterSyncFromAClockAhead) {
  auto s = Open();
  const int64_t ahead = now_ + 3600 * 1000;
  ASSERT_TRUE(s->ApplySync({{"R", false, {}}}, ahead).adopted);
  auto e = s->Ensure("X");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stamp, ahead + 1);
}

TEST_F(StoreTest, StampSaturates) {
  auto s = Open();
  const int64_t max = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(s->ApplySync({}, max).adopted);
  auto e = s->Ensure("X");
  ASSERT_TRUE(e);
  // Nothing is above the largest value, so the change succeeds under the same stamp.
  EXPECT_EQ(e->stamp, max);
}

TEST_F(StoreTest, UnrepresentableStampIsRefusedButGroupsKept) {
  // 1e400 is valid JSON but no 64-bit integer, so only the stamp falls back to 0 and the group
  // stays.
  Write(R"({"version":1,"updatedAt":1e400,"items":[{"name":"A"}]})");
  auto s = Open();
  auto snap = s->Snapshot();
  EXPECT_EQ(snap.stamp, 0);
  ASSERT_EQ(snap.items.size(), 1u);
  EXPECT_EQ(snap.items[0].name, "A");
}

// An object where the list should be makes the file undecodable, and schema version 2 then makes
// the store read-only instead of marking the file damaged. Changes, Inherit and a reset are
// refused and leave the bytes alone, while Snapshot still answers with an empty list.
TEST_F(StoreTest, NewerUndecodableFileIsReadOnly) {
  const std::string text = R"({"schemaVersion":2,"version":1,"items":{"not":"a list"}})";
  Write(text);
  auto s = Open();
  auto r = s->Add("A", false, {}, -1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(config::IsFutureSchema(r.error()));
  EXPECT_NE(r.error().message.find("groups.json"), std::string::npos);
  EXPECT_FALSE(s->Inherit({{"A", false, {}}}, 5).adopted);
  EXPECT_FALSE(s->ResetGroup());
  EXPECT_EQ(Read(), text);
  EXPECT_TRUE(s->Snapshot().items.empty());
}

TEST_F(StoreTest, ResetGroupForgetsEverything) {
  Write(R"({"version":1,"updatedAt":5,"extra":true,"items":[{"name":"A","tag":1}]})");
  auto s = Open();
  ASSERT_TRUE(s->ResetGroup());
  // Both the top-level "extra" and the group's "tag" are gone, and the cleared stamp is left out
  // instead of being written as 0.
  EXPECT_EQ(Read(), "{\n  \"items\": [],\n  \"schemaVersion\": 1,\n  \"version\": 1\n}");
}

}  // namespace
}  // namespace vesk::groups
