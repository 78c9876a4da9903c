/*
 * Runs the settings editor on real files below a temporary CLAUDE_CONFIG_DIR and checks the bytes,
 * permission bits and backups it leaves. A result that is an error is kept apart from one that
 * holds false, which means the edit ended quietly without a write. Changes by another program are
 * imitated by writing to the file inside the edit callback. The later tests cover how old hook
 * commands are recognised and removed, and when that is allowed.
 */
#include "hooks/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hooks/hook.h"
#include "testkit/testkit.h"

namespace vesk::hooks {
namespace {

namespace fs = std::filesystem;
using testkit::ReadAll;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::WriteAll;

// Sets one member; the edit every test uses.
EditFn setMember(std::string key, jsx::Value value) {
  // Key and value are captured by copy, since the function returned here outlives the parameters.
  return [key, value](jsx::Object& doc) {
    doc.Set(key, value);
    return true;
  };
}

// Finds temporary files that an edit failed to rename or remove, with names such as
// .settings.json.vesk-tmp-123.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.find(".vesk-tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

class SettingsTest : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv env{"CLAUDE_CONFIG_DIR", root / "claude"};
  std::string file = root / "claude/settings.json";
};

TEST_F(SettingsTest, KeepsOrderAndUnknownMembers) {
  // The number 2.50 must come back with its final zero, so numbers keep their spelling and are not
  // reformatted. The member added to statusLine goes after type, and new goes to the end of the
  // document.
  WriteAll(file, R"({"z":1,"model":"opus","a":{"deep":[1,2.50,{"k":null}]},"statusLine":{"type":"command"}})");
  auto written = EditSettings(Create::kNo, [](jsx::Object& doc) {
    doc.Find("statusLine")->AsObject()->Set("command", "x");
    doc.Set("new", true);
    return true;
  });
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(ReadAll(file),
            "{\n  \"z\": 1,\n  \"model\": \"opus\",\n  \"a\": {\n    \"deep\": [\n      1,\n      2.50,\n"
            "      {\n        \"k\": null\n      }\n    ]\n  },\n  \"statusLine\": {\n    \"type\": \"command\",\n"
            "    \"command\": \"x\"\n  },\n  \"new\": true\n}\n");
  EXPECT_TRUE(leftovers(root / "claude").empty());
}

// The second edit must not refresh the backup: it still holds the text from before the first one.
// An odd mode such as 0640 shows that the bits come from the file and not from the 0600 default.
TEST_F(SettingsTest, BackupIsWrittenOnceWithTheFirstBytes) {
  const std::string original = "{\"a\":1}";
  WriteAll(file, original);
  ::chmod(file.c_str(), 0640);
  ASSERT_TRUE(*EditSettings(Create::kNo, setMember("b", 2)));
  EXPECT_EQ(ReadAll(file + ".before-vesk"), original);
  ASSERT_TRUE(*EditSettings(Create::kNo, setMember("c", 3)));
  EXPECT_EQ(ReadAll(file + ".before-vesk"), original);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the file keeps its permission bits
  ASSERT_EQ(::stat((file + ".before-vesk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A deleted backup is written again from the then current file.
  fs::remove(file + ".before-vesk");
  const std::string current = ReadAll(file);
  ASSERT_TRUE(*EditSettings(Create::kNo, setMember("d", 4)));
  EXPECT_EQ(ReadAll(file + ".before-vesk"), current);
}

TEST_F(SettingsTest, NoChangeMeansNoWrite) {
  WriteAll(file, "{\"a\":1}");
  auto written = EditSettings(Create::kNo, [](jsx::Object&) { return false; });
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_EQ(ReadAll(file), "{\"a\":1}");
  EXPECT_FALSE(fs::exists(file + ".before-vesk"));
}

TEST_F(SettingsTest, LinkedSettingsEditTheTarget) {
  const std::string real = root / "dotfiles/claude-settings.json";
  WriteAll(real, "{\"a\":1}");
  fs::create_directories(root / "claude");
  // Renaming over the link itself would turn it into a plain file and cut it off from the dotfiles
  // copy. The edit must reach the target, while the backup stays next to the link.
  fs::create_symlink(real, file);
  ASSERT_TRUE(*EditSettings(Create::kNo, setMember("b", 2)));
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(ReadAll(real), "{\n  \"a\": 1,\n  \"b\": 2\n}\n");
  EXPECT_EQ(ReadAll(file + ".before-vesk"), "{\"a\":1}");  // beside the link
  EXPECT_FALSE(fs::exists(real + ".before-vesk"));
}

TEST_F(SettingsTest, FilesThatAreNotObjectsAreLeftAlone) {
  // Create::kYes permits a new file, not the replacement of one that does not parse. Even the
  // empty file is kept, and the outcome is a quiet false rather than an error.
  for (std::string content : {"[1,2]", "{\"a\":", "", "null"}) {
    WriteAll(file, content);
    auto written = EditSettings(Create::kYes, setMember("b", 2));
    ASSERT_TRUE(written) << content;
    EXPECT_FALSE(*written) << content;
    EXPECT_EQ(ReadAll(file), content);
  }
}

TEST_F(SettingsTest, MissingFiles) {
  auto written = EditSettings(Create::kNo, setMember("b", 2));
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_FALSE(fs::exists(root / "claude"));

  // The folder does not exist yet either, as the check above shows, so this edit has to make both
  // the folder and the file.
  written = EditSettings(Create::kYes, setMember("b", 2));
  ASSERT_TRUE(written && *written);
  EXPECT_EQ(ReadAll(file), "{\n  \"b\": 2\n}\n");
  EXPECT_FALSE(fs::exists(file + ".before-vesk"));  // nothing to keep
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsTest, BrokenLinkIsNeverReplaced) {
  fs::create_directories(root / "claude");
  fs::create_symlink(root / "nowhere.json", file);
  // Even with Create::kYes nothing is written: the link stays a link and its missing target is not
  // created.
  auto written = EditSettings(Create::kYes, setMember("b", 2));
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_FALSE(fs::exists(root / "nowhere.json"));
}

TEST_F(SettingsTest, SizeLimit) {
  // {"p":"xxx..."} padded to the exact size.
  auto padded = [](size_t size) { return "{\"p\":\"" + std::string(size - 8, 'x') + "\"}"; };
  // The frame around the padding takes 8 bytes, 6 before the x's and 2 after, so the file has
  // exactly 16777217 bytes, one over the limit. That is reported as an error with both numbers,
  // whereas a file of exactly 16777216 bytes is still edited.
  WriteAll(file, padded(static_cast<size_t>(kSettingsMax) + 1));
  auto tooBig = EditSettings(Create::kNo, setMember("b", 2));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message,
            "settings.json 体积异常（16777217 字节，超过 16777216 字节安全上限），已跳过解析以防内存溢出");

  WriteAll(file, padded(static_cast<size_t>(kSettingsMax)));
  auto atLimit = EditSettings(Create::kNo, setMember("b", 2));
  ASSERT_TRUE(atLimit);
  EXPECT_TRUE(*atLimit);
}

TEST_F(SettingsTest, AChangeDuringTheEditWins) {
  WriteAll(file, "{\"a\":1}");
  // Another writer (Claude Code, the user's editor) saves the file while the
  // edit is being prepared.
  auto written = EditSettings(Create::kNo, [&](jsx::Object& doc) {
    // The callback runs after the file was stamped and read, so this write falls into the gap an
    // edit must notice. The size goes from 7 to 15 bytes, and the other writer's text has to
    // survive.
    WriteAll(file, "{\"theirs\":true}");
    doc.Set("ours", true);
    return true;
  });
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_EQ(ReadAll(file), "{\"theirs\":true}");
  EXPECT_TRUE(leftovers(root / "claude").empty());

  // Same size, only the time moves.
  WriteAll(file, "{\"a\":1}");
  written = EditSettings(Create::kNo, [&](jsx::Object& doc) {
    // UTIME_OMIT leaves the access time alone and the modification time becomes 12345 s after the
    // epoch. The size stays at 7 bytes, so the time alone must reveal the change.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    doc.Set("ours", true);
    return true;
  });
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_EQ(ReadAll(file), "{\"a\":1}");

  // A file that appears while a new one is prepared is not overwritten.
  fs::remove(file);
  written = EditSettings(Create::kYes, [&](jsx::Object& doc) {
    // There was no file to stamp this time, so the mere presence of one before the rename has to
    // stop the edit.
    WriteAll(file, "{\"theirs\":true}");
    doc.Set("ours", true);
    return true;
  });
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_EQ(ReadAll(file), "{\"theirs\":true}");
  EXPECT_TRUE(leftovers(root / "claude").empty());
}

TEST(KeepOnce, WritesOnlyANewFile) {
  TempDir dir;
  ASSERT_TRUE(KeepOnce(dir / "b", "first", 0600));
  ASSERT_TRUE(KeepOnce(dir / "b", "second", 0600));
  EXPECT_EQ(ReadAll(dir / "b"), "first");
  // A missing folder is not the same as an existing file: the open fails with something other than
  // EEXIST and the error is passed on.
  EXPECT_FALSE(KeepOnce(dir / "missing/b", "x", 0600));
}

// The program part is cut off first, then its folders: C:\bin\fernhop-hooks --x becomes
// C:\bin\fernhop-hooks and then fernhop-hooks. What is left must match exactly, so another case,
// an .exe ending or a longer name is refused. In the echo case the program is echo, and the old
// name is a mere argument.
TEST(OldHooks, Recognised) {
  struct Case {
    std::string command;
    bool old;
  } cases[] = {
      {"fernhop-hooks", true},
      {"  /usr/local/bin/fernhop-hooks stop  ", true},
      {R"("C:\Program Files\Fernhop\fernhop-hooks" Stop)", true},
      {"'/opt/my tools/fernhop-hooks' Stop", true},
      {R"(C:\bin\fernhop-hooks --x)", true},
      {"C:fernhop-hooks", true},
      {"fernhop-hooks.exe Stop", false},
      {"Fernhop-Hooks Stop", false},
      {"/bin/fernhop-hooks-old", false},
      {"echo fernhop-hooks", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(OldHook(c.command), c.old) << c.command;
}

jsx::Object parse(std::string_view text) {
  jsx::Object o;
  EXPECT_TRUE(o.UnmarshalJSON(text)) << text;
  return o;
}

std::string compact(const jsx::Object& o) { return *o.MarshalJSON(); }

// Removal works upwards: a group left without hooks goes, then an event without groups, then hooks
// itself. Entries of an unexpected shape, such as "odd" or 5, are carried over untouched.
TEST(OldHooks, Dropping) {
  struct Case {
    std::string name;
    std::string in;
    int dropped;
    std::string out;
  } cases[] = {
      {"keeps the user's hook in a mixed group",
       R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"command":"fernhop-hooks stop"},{"type":"command","command":"say done"}]}]}})",
       1, R"({"hooks":{"Stop":[{"matcher":"","hooks":[{"type":"command","command":"say done"}]}]}})"},
      {"empties group, event and hooks",
       R"({"a":1,"hooks":{"Stop":[{"hooks":[{"command":"fernhop-hooks stop"}]}],"Old":[]},"b":2})", 1,
       R"({"a":1,"b":2})"},
      {"keeps other events and groups",
       R"({"hooks":{"Stop":[{"hooks":[{"command":"fernhop-hooks"}]},{"hooks":[{"command":"x"}]},"odd"],"Start":[{"hooks":[{"command":"y"}]}],"Weird":5}})",
       1,
       R"({"hooks":{"Stop":[{"hooks":[{"command":"x"}]},"odd"],"Start":[{"hooks":[{"command":"y"}]}],"Weird":5}})"},
      {"nothing old", R"({"hooks":{"Stop":[{"hooks":[{"command":"x"}]}]}})", 0, ""},
      {"hooks not an object", R"({"hooks":[1]})", 0, ""},
  };
  for (const auto& c : cases) {
    jsx::Object doc = parse(c.in);
    EXPECT_EQ(DropOld(doc), c.dropped) << c.name;
    // The cases that drop nothing leave out empty, so the document is compared only after a
    // removal.
    if (c.dropped > 0) {
      EXPECT_EQ(compact(doc), c.out) << c.name;
    }
  }
}

class DropOldHooksTest : public SettingsTest {
 protected:
  const std::string old =
      R"({"hooks":{"Stop":[{"hooks":[{"command":"fernhop-hooks stop"},{"command":"mine"}]}]}})";
};

TEST_F(DropOldHooksTest, OnlyOnceThePluginReplacesThem) {
  WriteAll(file, old);
  auto n = DropOldHooks();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);  // no plugin yet
  EXPECT_EQ(ReadAll(file), old);

  ASSERT_TRUE(Install(PluginDir(), "/x/vesk"));
  n = DropOldHooks();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  // The file is written indented, so it is parsed and printed compactly before the comparison.
  EXPECT_EQ(compact(parse(ReadAll(file))), R"({"hooks":{"Stop":[{"hooks":[{"command":"mine"}]}]}})");
  EXPECT_EQ(ReadAll(file + ".before-vesk"), old);

  // The old hook is already gone, so a repeated run counts 0; calling it again does no harm.
  n = DropOldHooks();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_F(DropOldHooksTest, NotWhileThePluginIsSwitchedOff) {
  ASSERT_TRUE(Install(PluginDir(), "/x/vesk"));
  const std::string off =
      R"({"enabledPlugins":{"vesk-status@skills-dir":false},"hooks":{"Stop":[{"hooks":[{"command":"fernhop-hooks"}]}]}})";
  WriteAll(file, off);
  auto n = DropOldHooks();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  // The callback refuses before DropOld runs, so the file keeps its exact bytes and no backup
  // appears. Removing the old hooks here would leave the user with neither them nor the plugin.
  EXPECT_EQ(ReadAll(file), off);
  EXPECT_FALSE(fs::exists(file + ".before-vesk"));
}

}  // namespace
}  // namespace vesk::hooks
