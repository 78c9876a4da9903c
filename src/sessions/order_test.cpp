/*
 * Tests the id and stamp helpers with tables, then the order store against real files in a
 * temporary directory. The fixture supplies a clock that stands still at 1000, so expected stamps
 * are exact and a second change to the same list must give 1001. Many tests compare the whole file
 * text, which checks the layout and also shows when an operation wrote nothing. Opening a second
 * store on the same path checks what was saved, not what the first one holds in memory.
 */
#include "sessions/order.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "config/schema.h"
#include "jsx/jsx.h"
#include "testkit/testkit.h"

namespace vesk::sessions {
namespace {

using testkit::ReadAll;
using testkit::WriteAll;
using Ids = std::vector<std::string>;

// numbered(3) gives s0, s1, s2, so the last id left after a cut shows where the cut fell.
Ids numbered(int n, std::string_view prefix = "s") {
  Ids out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}{}", prefix, i));
  return out;
}

TEST(CleanOrderIDTest, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Covers both sides of the 128-byte limit, a wide space that must be trimmed, control bytes
  // inside an id, and non-ASCII text that must not be taken for control bytes.
  const Case cases[] = {
      {"  abc \u3000", "abc"},
      {std::string(128, 'x'), std::string(128, 'x')},
      {std::string(129, 'x'), ""},
      {"a\tb", ""},
      {"a\x7f", ""},
      {"会话一", "会话一"},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanOrderID(c.in), c.want) << c.in;
}

TEST(StampTest, NextStampAndForeignStamps) {
  EXPECT_EQ(NextStamp(0, 100), 100);
  EXPECT_EQ(NextStamp(100, 100), 101);
  EXPECT_EQ(NextStamp(500, 100), 501);
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(NextStamp(max, 100), max);  // saturates

  struct Case {
    std::string json;
    std::optional<int64_t> want;
  };
  // The two 19-digit values sit on either side of the int64_t limit. A quoted number is refused,
  // not converted, and a negative integer is a valid stamp at this level.
  const Case cases[] = {
      {"1700000000000", 1700000000000},
      {"9223372036854775807", max},
      {"9223372036854775808", std::nullopt},
      {"1e30", std::nullopt},
      {"1.5", std::nullopt},
      {"\"12\"", std::nullopt},
      {"-3", -3},
  };
  for (const auto& c : cases) {
    auto v = jsx::Decode(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(StampFromJSON(*v), c.want) << c.json;
  }
  // Doubles built in code: 1e300 is a whole number but far out of range, while 4096.0 converts
  // exactly.
  EXPECT_EQ(StampFromJSON(jsx::Value(1e300)), std::nullopt);
  EXPECT_EQ(StampFromJSON(jsx::Value(4096.0)), 4096);
}

class OrderTest : public ::testing::Test {
 protected:
  // Each call makes a store that has loaded nothing yet. The lambda reads now_ when a stamp is
  // made, so a test can change the time after opening.
  std::unique_ptr<Order> Open() {
    return NewOrder(home_.path(), [this] { return now_; });
  }
  std::string Path() const { return OrderFile(home_.path()); }

  testkit::TempDir home_;
  int64_t now_ = 1000;
};

TEST_F(OrderTest, FileBytes) {
  auto o = Open();
  // The characters <, & and > must reach the file unescaped, and members come out in alphabetical
  // order, not in the order they were set.
  ASSERT_TRUE(o->Set({"b", "a<&>"}).status);
  EXPECT_EQ(ReadAll(Path()),
            "{\n  \"order\": [\n    \"b\",\n    \"a<&>\"\n  ],\n  \"schemaVersion\": 1,\n"
            "  \"updated\": 1000\n}");
  // The first pin is stamped 1000, not 1001, because the pins do not share the order's stamp.
  ASSERT_TRUE(o->SetPin("b", true).status);
  EXPECT_EQ(ReadAll(Path()), R"({
  "order": [
    "b",
    "a<&>"
  ],
  "pins": [
    "b"
  ],
  "pinsUpdated": 1000,
  "schemaVersion": 1,
  "updated": 1000
})");
  // Unpinning the last pin leaves no `pins` member.
  ASSERT_TRUE(o->SetPin("b", false).status);
  const std::string text = ReadAll(Path());
  EXPECT_EQ(text.find("\"pins\""), std::string::npos);
  // The stamp outlives the empty list, so that other hosts can see the unpinning as the newer
  // state.
  EXPECT_NE(text.find("\"pinsUpdated\": 1001"), std::string::npos);
}

TEST_F(OrderTest, EmptyOrderIsAnEmptyArray) {
  // An id can be pinned without being in the order. The order was never stamped, so no `updated`
  // member is written.
  ASSERT_TRUE(Open()->SetPin("x", true).status);
  EXPECT_EQ(ReadAll(Path()), R"({
  "order": [],
  "pins": [
    "x"
  ],
  "pinsUpdated": 1000,
  "schemaVersion": 1
})");
}

// Version 4 alone does not block writing, because the known members decode. The stamp goes from 7
// straight to 1000, the clock being ahead of it.
TEST_F(OrderTest, UnknownMembersSurviveAndVersionIsKept) {
  WriteAll(Path(),
           R"({"schemaVersion":4,"order":["a"],"updated":7,"layout":{"cols":2},"aaa":null})");
  auto o = Open();
  ASSERT_TRUE(o->Prepend("b"));
  EXPECT_EQ(ReadAll(Path()), R"({
  "aaa": null,
  "layout": {
    "cols": 2
  },
  "order": [
    "b",
    "a"
  ],
  "schemaVersion": 4,
  "updated": 1000
})");
}

TEST_F(OrderTest, SetCleansAndCaps) {
  auto o = Open();
  auto r = o->Set({" a ", "b", "a", "", "\t", "c"});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.order, (Ids{"a", "b", "c"}));
  EXPECT_EQ(r.stamp, 1000);
  auto big = o->Set(numbered(2500));
  ASSERT_TRUE(big.status);
  ASSERT_EQ(big.order.size(), 2000u);
  EXPECT_EQ(big.order.back(), "s1999");
  EXPECT_EQ(big.stamp, 1001);  // stamped even within the same millisecond
}

TEST_F(OrderTest, PrependAndEnsure) {
  auto o = Open();
  // Only two of the four ids are added: " a" cleans to a repeat and the last one holds a control
  // byte.
  ASSERT_TRUE(o->Ensure({"a", "b", " a", "bad\x01"}));
  EXPECT_EQ(o->Get(), (Ids{"a", "b"}));
  const int64_t stamp = o->Snapshot().stamp;
  // With the file gone, any write by the next three calls would bring it back, so its absence
  // proves they saved nothing.
  std::filesystem::remove(Path());
  ASSERT_TRUE(o->Prepend("a"));  // already first
  ASSERT_TRUE(o->Ensure({"b"}));
  ASSERT_TRUE(o->Ensure({}));
  EXPECT_EQ(o->Snapshot().stamp, stamp);
  EXPECT_FALSE(std::filesystem::exists(Path()));

  ASSERT_TRUE(o->Prepend("b"));
  EXPECT_EQ(o->Get(), (Ids{"b", "a"}));

  ASSERT_TRUE(o->Set(numbered(2000)).status);
  // The full list held s0 to s1999; the new front id pushes out s1999 and leaves s1998 last.
  ASSERT_TRUE(o->Prepend("new"));
  Ids full = o->Get();
  ASSERT_EQ(full.size(), 2000u);
  EXPECT_EQ(full.front(), "new");
  EXPECT_EQ(full.back(), "s1998");

  const std::string before = ReadAll(Path());
  // A full list takes no more ids at the end, and since nothing was added the stamp in the file
  // must not move either.
  ASSERT_TRUE(o->Ensure({"more"}));
  EXPECT_EQ(ReadAll(Path()), before);
}

TEST_F(OrderTest, PinsAndReplace) {
  auto o = Open();
  ASSERT_TRUE(o->SetPin("a", true).changed);
  auto r = o->SetPin("b", true);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.pins, (Ids{"b", "a"}));
  auto again = o->SetPin("b", true);
  EXPECT_FALSE(again.changed);
  // An equal stamp shows that the repeated pin was not treated as a change.
  EXPECT_EQ(again.stamp, r.stamp);
  EXPECT_FALSE(o->SetPin("zzz", false).changed);
  EXPECT_TRUE(o->IsPinned(" a "));
  EXPECT_FALSE(o->IsPinned("bad\n"));

  ASSERT_TRUE(o->Set({"x", "a", "y", "new"}).status);
  const std::string before = ReadAll(Path());
  // The old id is in neither list, so "new" must stay where it is and the file must not be
  // rewritten.
  ASSERT_TRUE(o->Replace("absent", "new"));
  EXPECT_EQ(ReadAll(Path()), before);
  // In the order, "new" moves from the end to the place of "a" and appears once. In the pins it
  // was not present and just takes over the slot.
  ASSERT_TRUE(o->Replace("a", "new"));
  EXPECT_EQ(o->Get(), (Ids{"x", "new", "y"}));
  EXPECT_EQ(o->PinsSnapshot().ids, (Ids{"b", "new"}));

  // The blank and the unknown id are passed over without stopping the removal of "b".
  auto un = o->Unpin({"b", "", "nope"});
  EXPECT_TRUE(un.changed);
  EXPECT_EQ(o->PinsSnapshot().ids, (Ids{"new"}));
  auto rm = o->Remove({"new"});
  EXPECT_TRUE(rm.orderChanged);
  EXPECT_TRUE(rm.pinsChanged);
  EXPECT_EQ(o->Get(), (Ids{"x", "y"}));
  EXPECT_TRUE(o->PinsSnapshot().ids.empty());
  auto none = o->Remove({"nope"});
  EXPECT_FALSE(none.orderChanged || none.pinsChanged);
}

TEST_F(OrderTest, SyncAndInherit) {
  struct Case {
    std::string name;
    bool inherit;
    int64_t stamp;
    Ids ids;
    bool adopted;
    int64_t wantStamp;
    Ids wantIds;
  };
  // The local order is {"l"} stamped 1000 in every case.
  const Case cases[] = {
      {"newer", false, 2000, {"r", " r", "q"}, true, 2000, {"r", "q"}},
      {"the local stamp itself", false, 1000, {"r"}, false, 1000, {"l"}},
      {"older", false, 999, {"r"}, false, 1000, {"l"}},
      {"zero", false, 0, {"r"}, false, 1000, {"l"}},
      {"inherit older", true, 5, {"r"}, true, 5, {"r"}},
      {"inherit zero and empty", true, 0, {}, false, 1000, {"l"}},
      {"inherit negative", true, -9, {"r"}, true, 0, {"r"}},
      {"inherit the same list", true, 1000, {"l"}, true, 1000, {"l"}},
  };
  for (bool pins : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", c.name, pins ? "pins" : "order"));
      // Without this, a case would start from the file of the one before, and its first change
      // would be stamped above that stamp instead of at 1000.
      std::filesystem::remove(Path());
      now_ = 1000;
      auto o = Open();
      if (pins) {
        ASSERT_TRUE(o->SetPin("l", true).status);
      } else {
        ASSERT_TRUE(o->Set({"l"}).status);
      }
      AdoptResult r =
          c.inherit ? (pins ? o->InheritPins(c.ids, c.stamp) : o->Inherit(c.ids, c.stamp))
                    : (pins ? o->ApplyPinsSync(c.ids, c.stamp) : o->ApplySync(c.ids, c.stamp));
      EXPECT_TRUE(r.status);
      EXPECT_EQ(r.adopted, c.adopted);
      // A new store reads the file, so this checks the saved list and stamp.
      Stamped s = pins ? Open()->PinsSnapshot() : Open()->Snapshot();  // as saved
      EXPECT_EQ(s.stamp, c.wantStamp);
      EXPECT_EQ(s.ids, c.wantIds);
    }
  }
}

TEST_F(OrderTest, LocalChangeAfterSyncFromAClockAheadStampsAboveIt) {
  auto o = Open();
  // One hour ahead: 1000 + 3600000 = 3601000. The next local change must give 3601001 although the
  // clock still says 1000, or the other hosts would ignore it.
  const int64_t ahead = now_ + 3600 * 1000;
  ASSERT_TRUE(o->ApplySync({"r"}, ahead).adopted);
  ASSERT_TRUE(o->Prepend("mine"));
  EXPECT_EQ(o->Snapshot().stamp, ahead + 1);
  ASSERT_TRUE(o->ApplyPinsSync({"p"}, ahead).adopted);
  EXPECT_EQ(o->SetPin("q", true).stamp, ahead + 1);
}

TEST_F(OrderTest, LegacyArrayLoadsAsTheOrder) {
  WriteAll(Path(), R"([" a", "b", "a", 7])");
  // Reading leaves the rejected file as it is. A new store is needed after the next write, since
  // one store reads the file only once.
  EXPECT_TRUE(Open()->Get().empty());  // not an array of strings
  WriteAll(Path(), R"([" a", "b", "a"])");
  auto o = Open();
  EXPECT_EQ(o->Get(), (Ids{"a", "b"}));
  // The first change turns the bare array into the object layout, with " a" already trimmed and
  // the repeat gone.
  ASSERT_TRUE(o->Prepend("c"));
  EXPECT_EQ(ReadAll(Path()),
            "{\n  \"order\": [\n    \"c\",\n    \"a\",\n    \"b\"\n  ],\n  \"schemaVersion\": 1,\n "
            " \"updated\": 1000\n}");
}

TEST_F(OrderTest, NewerUndecodableFileIsReadOnly) {
  // Version 3 with an order that is not a list takes the read-only path, so the changing calls
  // below must fail, the order must read as empty and the text must stay the same.
  const std::string text = R"({"schemaVersion":3,"order":"not a list"})";
  WriteAll(Path(), text);
  auto o = Open();
  auto set = o->Set({"a"});
  ASSERT_FALSE(set.status);
  EXPECT_TRUE(config::IsFutureSchema(set.status.error()));
  EXPECT_NE(set.status.error().message.find("order.json"), std::string::npos);
  EXPECT_FALSE(o->Prepend("a"));
  EXPECT_FALSE(o->SetPin("a", true).status);
  EXPECT_FALSE(o->Inherit({"a"}, 5).status);
  EXPECT_FALSE(o->ResetGroup());
  EXPECT_TRUE(o->Get().empty());
  EXPECT_EQ(ReadAll(Path()), text);
}

TEST_F(OrderTest, UnrepresentableStampIsRefusedAndTheListsKept) {
  WriteAll(Path(),
           R"({"order":["a"],"updated":99999999999999999999,"pins":["a"],"pinsUpdated":5})");
  auto o = Open();
  // The twenty-digit stamp counts as never stamped, while the ids and the other stamp from the
  // same file are kept.
  EXPECT_EQ(o->Snapshot().stamp, 0);
  EXPECT_EQ(o->Get(), (Ids{"a"}));
  EXPECT_EQ(o->PinsSnapshot().stamp, 5);
}

TEST_F(OrderTest, ResetGroupClearsEverything) {
  WriteAll(Path(), R"({"order":["a"],"updated":5,"pins":["a"],"pinsUpdated":5,"extra":1})");
  auto o = Open();
  ASSERT_TRUE(o->ResetGroup());
  // The unknown member `extra` is gone, and both zero stamps and the empty pin list are left out.
  EXPECT_EQ(ReadAll(Path()), "{\n  \"order\": [],\n  \"schemaVersion\": 1\n}");
  EXPECT_EQ(o->Snapshot().stamp, 0);
}

}  // namespace
}  // namespace vesk::sessions
