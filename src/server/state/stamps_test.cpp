// Stamp files: what is read, what is written, and that bytes that do not
// decode are kept beside the file before it is ever rewritten.
#include "server/state/stamps.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace vesk::server {
namespace {

namespace fs = std::filesystem;

// Matches by prefix because the rest of a kept copy's name is not fixed here; an empty answer
// means no copy was made.
std::vector<std::string> Aside(const testkit::TempDir& tmp) {
  std::vector<std::string> out;
  for (const std::string& name : testkit::Names(tmp.path()))
    if (name.starts_with("seen.json.corrupt-")) out.push_back(name);
  return out;
}

TEST(Stamps, ReadsNumbersOnlyAndWritesTheWholeTable) {
  testkit::TempDir tmp;
  std::string file = tmp.Write("seen.json", R"({"a":"text","b":12,"c":true,"d":1.5})");
  Stamps st(file);
  // A value that is not a JSON number reads like an absent id, so a string and a boolean both give
  // 0.
  EXPECT_EQ(st.Get("a"), 0);
  EXPECT_EQ(st.Get("b"), 12);
  EXPECT_EQ(st.Get("c"), 0);
  EXPECT_EQ(st.Get("d"), 1.5);
  ASSERT_TRUE(st.SetAt("e", 1700000000123));
  // The rewrite comes from the table, not from the old bytes: `a` and `c` never entered it and so
  // vanish from the file.
  EXPECT_EQ(testkit::ReadAll(file), R"({"b":12,"d":1.5,"e":1700000000123})");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(Aside(tmp).empty()) << "a file that decoded is not kept aside";
}

TEST(Stamps, IgnoredChangesWriteNothing) {
  testkit::TempDir tmp;
  // The folder `sub` does not exist either, so the mere presence of the file proves that a write
  // took place.
  std::string file = tmp.Path("sub/done.json");
  Stamps st(file);
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  std::vector<Case> cases = {
      {"empty id", [&] { EXPECT_TRUE(st.SetAt("", 5)); }},
      {"zero time", [&] { EXPECT_TRUE(st.SetAt("a", 0)); }},
      {"negative time", [&] { EXPECT_TRUE(st.SetAt("a", -3)); }},
      {"remove nothing", [&] { EXPECT_TRUE(st.Remove({})); }},
      {"remove absent ids", [&] { EXPECT_TRUE(st.Remove({"x", "y"})); }},
  };
  // The cases share one store and run in order, so the first name printed is the change that
  // wrote.
  for (const Case& c : cases) {
    c.change();
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }
  ASSERT_TRUE(st.Set("a"));
  EXPECT_TRUE(fs::exists(file)) << "the data home's folder is made on the first write";
  EXPECT_GT(st.Get("a"), 0);
  // One present id among absent ones is enough to write, and an emptied table is saved as `{}`;
  // the file is not deleted.
  ASSERT_TRUE(st.Remove({"x", "a"}));
  EXPECT_EQ(testkit::ReadAll(file), "{}");
}

TEST(Stamps, UndecodableFileIsKeptAsideBeforeTheFirstWrite) {
  testkit::TempDir tmp;
  std::string file = tmp.Write("seen.json", "{not json");
  Stamps st(file);
  EXPECT_EQ(st.Get("a"), 0);
  ASSERT_TRUE(st.SetAt("a", 7));
  auto aside = Aside(tmp);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(testkit::ReadAll(tmp.Path(aside[0])), "{not json");
  EXPECT_EQ(testkit::ReadAll(file), R"({"a":7})");
  // The file decodes by now, so a second write has nothing more to put aside.
  ASSERT_TRUE(st.SetAt("b", 8));
  EXPECT_EQ(Aside(tmp).size(), 1u) << "kept once";
}

}  // namespace
}  // namespace vesk::server
