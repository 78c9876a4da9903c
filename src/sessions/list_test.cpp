/*
 * Runs the list against real files in a temporary home and often compares them byte for byte,
 * which pins member order, omitted members and the text of numbers. A list loads its file once and
 * then answers from memory, so tests that want to know what was stored open a second list on the
 * same path. The cases cover saving, the flat and wrapped layouts, newer and damaged files, model
 * choices, ordering and concurrent updates; the walk over descendants is tested on maps built by
 * hand.
 */
#include "sessions/list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "config/schema.h"
#include "testkit/testkit.h"

namespace vesk::sessions {
namespace {

using testkit::ReadAll;
using testkit::WriteAll;

// The framework makes a new fixture for each test, so each one starts in its own empty home.
class ListTest : public ::testing::Test {
 protected:
  std::string Path() const { return File(home_.path()); }

  testkit::TempDir home_;
};

TEST_F(ListTest, FileBytesAfterASave) {
  auto list = New(home_.path());
  ASSERT_TRUE(list->Update([](Entries& m) {
    m["abc"] = Entry{.title = "标题 <b>&",
                     .workspace = "/w",
                     .added = 1700000000000,
                     .model = "m",
                     .fast = false};
    m["Zed"] = Entry{.title = "",
                     .workspace = "",
                     .parent = "abc",
                     .added = 1.5,
                     .archived = 2,
                     .customTitle = true};
    return true;
  }));
  // "Zed" precedes "abc" because the top level is sorted by bytes and capitals come first, and
  // "schemaVersion" takes its place in the same order. Inside an entry the field order holds. The
  // markup characters are not escaped, 1700000000000 has no exponent, and a chosen false is
  // written.
  EXPECT_EQ(ReadAll(Path()), R"({
  "Zed": {
    "title": "",
    "workspace": "",
    "parent": "abc",
    "added": 1.5,
    "archived": 2,
    "customTitle": true
  },
  "abc": {
    "title": "标题 <b>&",
    "workspace": "/w",
    "added": 1700000000000,
    "model": "m",
    "fast": false
  },
  "schemaVersion": 1
})");
}

TEST_F(ListTest, EveryFieldRoundTrips) {
  // hostId, hostIcon, model and cwd stay empty on purpose, so the comparison at the end also
  // covers members that are left out of the file.
  auto cf = std::make_shared<ContinuedFrom>();
  cf->sessionId = "src";
  cf->hostSlot = 2;
  cf->hostName = "书房";
  cf->agent = "codex";
  cf->switchedAt = "2026-01-02T03:04:05+08:00";
  cf->handoffBrief =
      HandoffBrief{.version = 1, .goal = "g", .decisions = {"d1", "d2"}, .charCount = 9};
  Entry e{.title = "t",
          .workspace = "/w",
          .parent = "p",
          .group = "工作",
          .added = 10,
          .archived = 20,
          .with = "p",
          .agent = "codex",
          .backend = "direct",
          .skipPermissions = true,
          .requirePermissions = true,
          .customTitle = true,
          .sourceTitle = "old",
          .model = "gpt-5",
          .effort = "high",
          .fast = true,
          .continuedFrom = cf};
  // The temporary list is gone after this statement, so the Get below can only answer from the
  // file.
  ASSERT_TRUE(New(home_.path())->Update([&](Entries& m) {
    m["s1"] = e;
    return true;
  }));
  auto got = New(home_.path())->Get("s1");
  ASSERT_TRUE(got);
  // Entry has no equality operator, so the two are compared through their encoding.
  auto a = encodeEntry(*got);
  auto b = encodeEntry(e);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  ASSERT_NE(got->continuedFrom, nullptr);
  // Compares the values, since the reread entry holds its own copy of the origin.
  EXPECT_EQ(*got->continuedFrom, *cf);
}

TEST_F(ListTest, UnknownMembersSurvive) {
  // The four members after "keep" each miss a different rule: the id pattern, a value that is not
  // empty, being an object, and the right kind of title.
  WriteAll(Path(), R"({
    "keep": {"title": "k", "added": 5, "zzNote": {"a": [1, 2.50]}, "aaFlag": true},
    "has space": {"title": "x"},
    "emptyObj": {},
    "str": "text",
    "typed": {"title": 7},
    "schemaVersion": 1
  })");
  auto list = New(home_.path());
  EXPECT_TRUE(list->Has("keep"));
  for (std::string id : {"has space", "emptyObj", "str", "typed"})
    EXPECT_FALSE(list->Has(id)) << id;
  ASSERT_TRUE(list->Update([](Entries& m) {
    m["new"] = Entry{.title = "n", .added = 6};
    return true;
  }));
  // "keep" has unknown keys and is therefore written with all its keys sorted, while "new" has
  // none and keeps the field order. 2.50 must not turn into 2.5.
  EXPECT_EQ(ReadAll(Path()), R"({
  "emptyObj": {},
  "has space": {
    "title": "x"
  },
  "keep": {
    "aaFlag": true,
    "added": 5,
    "title": "k",
    "workspace": "",
    "zzNote": {
      "a": [
        1,
        2.50
      ]
    }
  },
  "new": {
    "title": "n",
    "workspace": "",
    "added": 6
  },
  "schemaVersion": 1,
  "str": "text",
  "typed": {
    "title": 7
  }
})");
  // Deleting the session drops its unknown keys with it.
  ASSERT_TRUE(list->Update([](Entries& m) {
    m.erase("keep");
    return true;
  }));
  // The same id comes back in a separate update, after the save that removed it, so any leftover
  // unknown keys would show up here.
  ASSERT_TRUE(list->Update([](Entries& m) {
    m["keep"] = Entry{.title = "again"};
    return true;
  }));
  EXPECT_EQ(ReadAll(Path()).find("zzNote"), std::string::npos);
}

TEST_F(ListTest, AnIDOutsideThePatternIsWrittenButReadBackAsAMember) {
  // Saving does not test the id; only loading a flat file does.
  ASSERT_TRUE(New(home_.path())->Update([](Entries& m) {
    m["bad id"] = Entry{.title = "x"};
    return true;
  }));
  auto again = New(home_.path());
  EXPECT_FALSE(again->Has("bad id"));
  // Here the member is no longer a session, so this save can write it only from the kept members.
  ASSERT_TRUE(again->Update([](Entries& m) {
    m["ok"] = Entry{.title = "y"};
    return true;
  }));
  EXPECT_NE(ReadAll(Path()).find("\"bad id\""), std::string::npos);
}

TEST_F(ListTest, WrappedLayout) {
  struct Case {
    std::string name;
    std::string file;
    bool staysWrapped;
  };
  // In the first case "b" is not an object and "c" has a title of the wrong kind; neither may
  // appear in the expected output. The other two cases differ only in how a version below 2 is
  // given.
  const Case cases[] = {
      {"version 2 stays wrapped",
       R"({"schemaVersion":2,"note":"kept","items":{"a":{"title":"A","extra":1},"b":"dropped","c":{"title":5}}})",
       true},
      {"no version goes flat", R"({"note":"kept","items":{"a":{"title":"A","extra":1}}})", false},
      {"version 1 goes flat",
       R"({"schemaVersion":1,"note":"kept","items":{"a":{"title":"A","extra":1}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(Path(), c.file);
    // A new list for each case, because an earlier one would not read the replaced file.
    auto list = New(home_.path());
    EXPECT_TRUE(list->Has("a"));
    ASSERT_TRUE(list->Update([](Entries& m) {
      m["a"].model = "m";
      return true;
    }));
    if (c.staysWrapped) {
      // The unknown "extra" makes the entry come out with sorted keys, including the title,
      // workspace and added that are always written.
      EXPECT_EQ(ReadAll(Path()), R"({
  "items": {
    "a": {
      "added": 0,
      "extra": 1,
      "model": "m",
      "title": "A",
      "workspace": ""
    }
  },
  "note": "kept",
  "schemaVersion": 2
})");
    } else {
      EXPECT_EQ(ReadAll(Path()), R"({
  "a": {
    "added": 0,
    "extra": 1,
    "model": "m",
    "title": "A",
    "workspace": ""
  },
  "note": "kept",
  "schemaVersion": 1
})");
    }
  }
}

TEST_F(ListTest, NewerUndecodableFileIsReadOnly) {
  // Valid JSON, but "items" is a list, so at version 3 it fits neither layout.
  const std::string text = R"({"schemaVersion":3,"items":[1,2]})";
  WriteAll(Path(), text);
  auto list = New(home_.path());
  bool called = false;
  auto st = list->Update([&](Entries&) {
    called = true;
    return true;
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(called);
  EXPECT_TRUE(config::IsFutureSchema(st.error()));
  EXPECT_NE(st.error().message.find("sessions.json"), std::string::npos);
  // Reading still works on a refused list and finds nothing.
  EXPECT_TRUE(list->All().empty());
  EXPECT_EQ(ReadAll(Path()), text);
}

TEST_F(ListTest, UndecodableFileIsKeptAsideBeforeTheFirstWrite) {
  const std::string text = "{\"s1\": {\"title\": \"lost?\"";  // cut short
  WriteAll(Path(), text);
  auto list = New(home_.path());
  EXPECT_TRUE(list->All().empty());
  ASSERT_TRUE(list->Update([](Entries& m) {
    m["s2"] = Entry{.title = "new"};
    return true;
  }));
  std::vector<std::string> aside;
  // The rest of the name is left open, so only the prefix is matched.
  for (const std::string& f : testkit::Names(home_.path()))
    if (f.starts_with("sessions.json.corrupt-")) aside.push_back(f);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadAll(home_.path() + "/" + aside[0]), text);
  // Shows that the damaged file was replaced by one that loads.
  EXPECT_TRUE(New(home_.path())->Has("s2"));
  // Only the first write keeps a copy.
  ASSERT_TRUE(list->Update([](Entries& m) {
    m["s3"] = Entry{.title = "more"};
    return true;
  }));
  size_t copies = 0;
  // Each comparison adds one or zero, which counts the copies.
  for (const std::string& f : testkit::Names(home_.path()))
    copies += f.starts_with("sessions.json.corrupt-");
  EXPECT_EQ(copies, 1u);
}

TEST_F(ListTest, CallbackAnsweringFalseWritesNothing) {
  auto list = New(home_.path());
  ASSERT_TRUE(list->Update([](Entries& m) {
    // The callback's false is not an error: Update succeeds, the entry stays in memory and no file
    // appears.
    m["a"] = Entry{.title = "kept in memory"};
    return false;
  }));
  EXPECT_FALSE(std::filesystem::exists(Path()));
  EXPECT_TRUE(list->Has("a"));
}

TEST_F(ListTest, SetModelPrefs) {
  auto list = New(home_.path());
  ASSERT_TRUE(list->Update([](Entries& m) {
    m["a"] = Entry{.title = "t", .model = "opus", .effort = "high", .fast = true};
    return true;
  }));
  struct Case {
    std::string name;
    std::string model, effort;
    std::optional<bool> fast;
    std::string wantModel, wantEffort;
    std::optional<bool> wantFast;
  };
  // The cases build on each other: the third starts with the effort the second cleared, and the
  // last trims " sonnet " and " low " before storing them.
  const Case cases[] = {
      {"empty model keeps the stored one", " ", "high", true, "opus", "high", true},
      {"empty effort clears it", "opus", "", true, "opus", "", true},
      {"absent fast clears it", "opus", "", std::nullopt, "opus", "", std::nullopt},
      {"new values", " sonnet ", " low ", false, "sonnet", "low", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(list->SetModelPrefs("a", c.model, c.effort, c.fast));
    // Read through a new list, so the values come from the file and not from memory.
    auto e = New(home_.path())->Get("a");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->model, c.wantModel);
    EXPECT_EQ(e->effort, c.wantEffort);
    EXPECT_EQ(e->fast, c.wantFast);
  }
  // Equal values write nothing; an unknown id changes nothing.
  std::filesystem::remove(Path());
  ASSERT_TRUE(list->SetModelPrefs("a", "sonnet", "low", false));
  ASSERT_TRUE(list->SetModelPrefs("nope", "x", "y", true));
  ASSERT_TRUE(list->SetModelPrefs("", "x", "y", true));
  EXPECT_FALSE(std::filesystem::exists(Path()));
}

TEST_F(ListTest, AllOrdersByAddedThenID) {
  auto list = New(home_.path());
  // "b" and "c" share the stamp 5 and fall back to id order, while "a" has the largest stamp, so
  // sorting by id alone would fail.
  ASSERT_TRUE(list->Update([](Entries& m) {
    m["c"] = Entry{.added = 5};
    m["b"] = Entry{.added = 5};
    m["a"] = Entry{.added = 9};
    m["d"] = Entry{.added = 1};
    return true;
  }));
  std::vector<std::string> ids;
  for (const Item& it : list->All()) ids.push_back(it.session);
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "b", "c", "a"}));
}

TEST(KidsTest, BreadthFirstAndCycles) {
  // "c" is added before "b" to show that insertion order does not matter. From "a" the walk yields
  // b and c, then d under b, then e under d.
  Entries m;
  m["a"] = Entry{};
  m["c"] = Entry{.parent = "a"};
  m["b"] = Entry{.parent = "a"};
  m["d"] = Entry{.parent = "b"};
  m["e"] = Entry{.parent = "d"};
  EXPECT_EQ(Kids(m, "a"), (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_EQ(Kids(m, "b"), (std::vector<std::string>{"d", "e"}));
  EXPECT_TRUE(Kids(m, "e").empty());

  // x leads to y, y to z, and z back to x, which is already seen, so the walk ends with two ids.
  Entries cycle;
  cycle["x"] = Entry{.parent = "z"};
  cycle["y"] = Entry{.parent = "x"};
  cycle["z"] = Entry{.parent = "y"};
  EXPECT_EQ(Kids(cycle, "x"), (std::vector<std::string>{"y", "z"}));
}

TEST_F(ListTest, ConcurrentUpdatesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  auto list = New(home_.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto st = list->Update([&](Entries& m) {
          // The first use creates the entry with a stamp of zero. Reading and adding both happen
          // inside the callback and so under the lock; 8 threads with 40 rounds must reach 320.
          m["counter"].added += 1;
          m[fmt::format("t{}-{}", t, i)] = Entry{.title = "x"};
          return true;
        });
        EXPECT_TRUE(st);
      }
    });
  }
  // All writers must be finished first, because the second list has a mutex of its own and does
  // not wait for them.
  for (auto& th : threads) th.join();
  auto reread = New(home_.path());
  auto counter = reread->Get("counter");
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->added, kThreads * kPerThread);
  // 320 distinct ids plus the counter itself make 321.
  EXPECT_EQ(reread->All().size(), static_cast<size_t>(kThreads * kPerThread + 1));
}

}  // namespace
}  // namespace vesk::sessions
