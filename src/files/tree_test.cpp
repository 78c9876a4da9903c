// Browsing below a root: relative paths, the listing's order, cut and
// hiding rules, opening below the root; and the granted folders' file
// across its schema versions.
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "files/files.h"
#include "files/tree_testing.h"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;

// The rows cover both sides of the rules: empty and dot segments vanish, while anything absolute,
// upward or reserved is refused. The 1025-byte row is one over the limit, and the row with a NUL
// passes its length, or the string would end at "a".
TEST(TreePaths, RelativePathTable) {
  struct {
    std::string rel;
    int status;  // 0: clean as `want`
    // Holds the expected error text when status is not 0.
    std::string want;
    size_t segments;
  } cases[] = {
      {"", 0, "", 0},
      {".", 0, "", 0},
      {"./", 0, "", 0},
      {"a//b/./c", 0, "a/b/c", 3},
      {"a\\b", 0, "a/b", 2},
      {"../x", 403, "不允许越界访问", 0},
      {"a/../b", 403, "不允许越界访问", 0},
      {"/x", 403, "不允许越界访问", 0},
      {"\\x", 403, "不允许越界访问", 0},
      {"C:x", 403, "不允许越界访问", 0},
      {"\\\\server\\share", 403, "不允许越界访问", 0},
      {std::string(1025, 'a'), 400, "路径过长", 0},
      {std::string("a\0b", 3), 400, "路径无效", 0},
      {"src/con", 403, "不允许访问系统保留设备名", 0},
      {"nul.txt", 403, "不允许访问系统保留设备名", 0},
  };
  for (const auto& c : cases) {
    // Shortened so that the 1025-byte row does not flood the output.
    SCOPED_TRACE(c.rel.substr(0, 40));
    auto got = cleanRelPath(c.rel);
    if (c.status == 0) {
      ASSERT_TRUE(got) << got.error().error;
      EXPECT_EQ(got->first, c.want);
      EXPECT_EQ(got->second.size(), c.segments);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, c.status);
      EXPECT_EQ(got.error().error, c.want);
    }
  }
  // Two segments make three crumbs, because the root comes first.
  auto crumbs = buildCrumbs("/home/u/app", {"a", "b"});
  ASSERT_EQ(crumbs.size(), 3u);
  EXPECT_EQ(crumbs[0].name, "app");
  EXPECT_EQ(crumbs[2].name, "b");
  EXPECT_EQ(crumbs[2].rel, "a/b");
}

class Tree : public ::testing::Test {
 protected:
  // t_ is declared before f_ and so is built first: HOME and the data folder point into the
  // temporary tree before the service is constructed.
  Tree() : f_(t_.data) {}
  std::vector<std::string> Names(const TreeList& l) {
    std::vector<std::string> out;
    for (const TreeEntry& e : l.entries) out.push_back(e.name);
    return out;
  }
  // Inside this namespace "testing" means vesk::files::testing; the test library's own is written
  // with leading colons.
  testing::Tree t_;
  Files f_;
};

// One folder holds a case for each hiding rule, and a single exact list checks both what is left
// out and the order of the rest.
TEST_F(Tree, OrderHidingAndMarks) {
  // "App.APP" is a plain file here and stays listed; the folder "Tool.app" below is hidden, as the
  // bundle rule applies to folders.
  for (std::string n : {"b", "A", "a", ".gitignore", "Thumbs.db", "DESKTOP.INI", ".DS_Store", "._x", "id_rsa",
                        "App.APP", ".env", ".env.local"})
    t_.Write("~/code/app/" + n, "x");
  t_.Dir("~/code/app/zdir");
  t_.Dir("~/code/app/Tool.app");
  t_.Dir("~/code/app/.git");
  t_.Write("~/code/app/src/a.txt", "edited");
  t_.Write("~/outside/far.txt", "far");
  // The two links differ in their targets: this one leaves the root and is dropped, near-link
  // stays inside and is listed.
  t_.Link(t_.home + "/outside/far.txt", "~/code/app/far-link.txt");
  t_.Link(t_.ws + "/b", "~/code/app/near-link");
  t_.Write("~/code/app/hard.txt", "h");
  // The twin lies outside the root, but it raises the link count of hard.txt to 2, which is enough
  // to drop hard.txt.
  fs::create_hard_link(t_.ws + "/hard.txt", t_.home + "/hard-twin.txt");
  // A link with an environment file's name whose target is an ordinary file; it must not appear.
  t_.Link(t_.ws + "/b", "~/code/app/.env.fake");

  auto l = f_.ListTree(t_.ws, "", {});
  ASSERT_TRUE(l) << l.error().error;
  // Folders lead. A dot sorts before letters, "A" before "a" by the tie rule, and "a" before
  // "App.APP" because names compare as "a" and "app.app".
  EXPECT_EQ(Names(*l), (std::vector<std::string>{"src", "zdir", ".env", ".env.local", ".gitignore", "A", "a",
                                                  "App.APP", "b", "near-link"}));
  for (const TreeEntry& e : l->entries) {
    // Both files hold one byte, so a size of 0 proves that it was withheld.
    if (e.name.starts_with(".env")) {
      EXPECT_EQ(e.size, 0) << e.name;
      EXPECT_EQ(e.modified, 0) << e.name;
    }
    if (e.name == "near-link") {
      EXPECT_EQ(e.path, t_.ws + "/b") << "listed with its target's path";
    }
  }
  EXPECT_EQ(l->crumbs.size(), 1u);
  EXPECT_FALSE(l->truncated);

  // A path relative to the root matches through the entry's rel, although the listing is of "src".
  EditedSet edited{{"src/a.txt", true}};
  auto src = f_.ListTree(t_.ws, "src", edited);
  ASSERT_TRUE(src);
  ASSERT_EQ(src->entries.size(), 1u);
  EXPECT_TRUE(src->entries[0].edited);
  // An absolute path in "\\" form, as a Windows host of the group names it.
  std::string back = t_.ws + "/src/a.txt";
  std::replace(back.begin(), back.end(), '/', '\\');
  // The slashes are turned around before matching, so this finds the same file as the relative
  // form did.
  EXPECT_TRUE(f_.ListTree(t_.ws, "src", EditedSet{{back, true}})->entries[0].edited);
  // A key that is present but false must not mark the file.
  EXPECT_FALSE(f_.ListTree(t_.ws, "src", EditedSet{{"src/a.txt", false}})->entries[0].edited);
  // The mark belongs to files: a folder named in the set stays unmarked.
  EditedSet dirs{{"src", true}};
  auto top = f_.ListTree(t_.ws, "", dirs);
  ASSERT_TRUE(top);
  for (const TreeEntry& e : top->entries) EXPECT_FALSE(e.edited) << e.name;
}

// Both sides of the limit: 500 entries come back whole, and with 501 one is cut and the flag is
// set.
TEST_F(Tree, FiveHundredEntriesAtMost) {
  for (int n : {500, 501}) {
    const std::string dir = t_.Dir(fmt::format("~/code/app/d{}", n));
    // The stream is a temporary, closed at the end of the statement, so no descriptors pile up
    // over 501 files.
    for (int i = 0; i < n; ++i) std::ofstream(fmt::format("{}/f{:03}", dir, i)) << "x";
    auto l = f_.ListTree(t_.ws, fmt::format("d{}", n), {});
    ASSERT_TRUE(l);
    EXPECT_EQ(l->entries.size(), 500u);
    EXPECT_EQ(l->truncated, n == 501);
    // The key must be missing from the JSON when nothing was cut, not merely false.
    EXPECT_EQ(ToJSON(*l)->Has("truncated"), n == 501);
  }
}

// The listing rows follow the order of the checks: the form of the root, whether it exists, what
// it is, whether it is blocked or eligible, then the path below it.
TEST_F(Tree, RootsAndOpening) {
  t_.Write("~/code/app/notes.txt", "hello");
  t_.Write("~/code/app/id_rsa", "key");
  struct {
    std::string root, rel;
    int status;
    std::string error;
  } listing[] = {
      {"", "", 400, "目录路径无效"},
      {"code/app", "", 400, "目录路径无效"},
      {t_.ws + "/missing", "", 404, "目录不存在"},
      {t_.ws + "/notes.txt", "", 400, "这不是一个目录"},
      {t_.data, "", 403, "这类目录不能远程浏览"},
      {t_.home, "code", 403, "该目录不支持远程浏览"},
      {t_.ws, "../..", 403, "不允许越界访问"},
      {t_.ws, "nope", 404, "目录不存在"},
  };
  for (const auto& c : listing) {
    SCOPED_TRACE(c.root + " | " + c.rel);
    auto got = f_.ListTree(c.root, c.rel, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().error, c.error);
  }
  // The same root with "code" is refused in the table above; asked for itself it answers with no
  // entries.
  auto home = f_.ListTree(t_.home, "", {});
  ASSERT_TRUE(home) << "the home itself answers, not eligible";
  EXPECT_FALSE(home->eligible);
  EXPECT_TRUE(home->entries.empty());

  auto opened = f_.OpenInRoot(t_.ws, "notes.txt", "dev-1", true, 0);
  ASSERT_TRUE(opened) << opened.error().error;
  EXPECT_EQ(opened->text, "hello");
  // The ticket is claimed by the owner it was opened for.
  EXPECT_TRUE(f_.Claim(opened->ticket, "dev-1"));
  EXPECT_EQ(f_.OpenInRoot(t_.ws, "", "dev-1", true, 0).error().error, "没有指定文件");
  // The key file was really written, so the refusal comes from its name and not from a missing
  // file.
  EXPECT_EQ(f_.OpenInRoot(t_.ws, "id_rsa", "dev-1", true, 0).error().error, "这类文件不能远程查看");
  // The same file opens through the project root above; through the home it does not, because
  // eligibility belongs to the root.
  EXPECT_EQ(f_.OpenInRoot(t_.home, "code/app/notes.txt", "dev-1", true, 0).error().error, "该目录不支持远程查看");
  EXPECT_EQ(f_.ValidateProjectRoot(t_.ws), t_.ws);
  EXPECT_EQ(f_.ValidateProjectRoot(t_.home), "");
}

// A file inside the workspace may be inspected without being mentioned; one outside needs its path
// in the conversation text that Load returns.
TEST_F(Tree, RecentFilesNeedTheSessionsRight) {
  const std::string in = t_.Write("~/code/app/in.md", "# hi");
  const std::string out = t_.Write("~/docs/out.txt", "words");
  MentionSource none{.Load = [] { return std::string(); }, .sid = "sess0001"};
  auto r = f_.InspectRecent(in, t_.ws, none);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "markdown");
  EXPECT_EQ(r->name, "in.md");
  EXPECT_FALSE(f_.InspectRecent(out, t_.ws, none)) << "outside, never mentioned";
  // The file, the workspace and the session id are as before; the text is the one thing that
  // changed, so it alone grants the right.
  MentionSource named{.Load = [out] { return "saw " + out + " today"; }, .sid = "sess0001"};
  auto o = f_.InspectRecent(out, t_.ws, named);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->kind, "text");
}

// The tests look at the stored file directly as well as through the service, to check what is kept
// on disk and not just what is listed.
class Granted : public ::testing::Test {
 protected:
  Granted() : f_(t_.data) { fs::create_directories(t_.data); }
  std::string File() const { return t_.data + "/authorized_dirs.json"; }
  // Replaces the whole file behind the service's back. The tests that use it rely on the service
  // reading the file again on the next call.
  void Put(std::string_view text) const { std::ofstream(File()) << text; }
  std::string Read() const {
    std::ifstream in(File());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testing::Tree t_;
  Files f_;
};

// Follows one folder through grant, rename and removal. The id from the first grant is used to the
// end, so it has to survive the renames.
TEST_F(Granted, GrantRenameRevoke) {
  const std::string app = t_.Dir("~/Projects/app");
  auto one = f_.AddAuthorized("~/Projects/app", "");
  ASSERT_TRUE(one) << one.error().error;
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].path, app);
  EXPECT_EQ((*one)[0].name, "app");
  EXPECT_TRUE((*one)[0].id.starts_with("auth-"));
  // "auth-" is 5 characters, which leaves 16 for the rest.
  EXPECT_EQ((*one)[0].id.size(), 21u);
  // The trailing slash still names the same folder, so the entry is renamed and not doubled. The
  // blanks around the new name are trimmed and the tab inside it is dropped.
  auto again = f_.AddAuthorized(app + "/", "  我的\t项目\n ");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].name, "我的项目");
  // 200 characters are cut to 120, without an error.
  EXPECT_EQ(f_.AddAuthorized(app, std::string(200, 'n'))->at(0).name, std::string(120, 'n'));
  EXPECT_EQ(f_.ResolveAuthorized(" " + (*one)[0].id + " ")->path, app);
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(Read().find("\"schemaVersion\": 1"), std::string::npos) << Read();

  // The data folder and the home both answer 403 but with different texts: the first is a blocked
  // folder, the second fails the requirements for browsing.
  struct {
    std::string path;
    int status;
    std::string error;
  } refused[] = {
      {"", 400, "没有指定目录"},
      {"code/app", 400, "请输入完整目录路径"},
      {"/" + std::string(1024, 'a'), 400, "目录路径无效"},
      {t_.Write("~/Projects/file.txt", "x"), 400, "这不是一个目录"},
      {t_.data, 403, "这类目录不能授权浏览"},
      {t_.home + "/nope", 404, "目录不存在"},
      {t_.home, 403, "该目录不满足安全要求，不能授权浏览"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path.substr(0, 60));
    auto got = f_.AddAuthorized(r.path, "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, r.status);
    EXPECT_EQ(got.error().error, r.error);
  }
  EXPECT_EQ(f_.RemoveAuthorized("").error().error, "没有指定授权目录");
  // Has the form of a real id, so the 404 comes from the lookup finding nothing.
  EXPECT_EQ(f_.RemoveAuthorized("auth-0000000000000000").error().status, 404);
  auto gone = f_.RemoveAuthorized((*one)[0].id);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
}

// Three stored forms: an old one that is upgraded on the next change, a newer one that cannot be
// decoded and must stay untouched, and a newer one that can be read and keeps its version.
TEST_F(Granted, SchemaVersionsAndTheBareArray) {
  const std::string a = t_.Dir("~/Projects/a"), b = t_.Dir("~/Projects/b");
  // The bare array of old: read, and the next change writes the document.
  Put(fmt::format(R"([{{"id":"auth-1","name":"A","path":"{}"}},{{"id":"auth-1","name":"again","path":"{}"}},
                      {{"id":"auth-2","name":"same folder","path":"{}"}}])", a, b, a));
  // The second item repeats the id auth-1 and the third repeats folder a, which leaves one.
  auto list = f_.ListAuthorized();
  ASSERT_EQ(list.size(), 1u) << "a repeated id and a repeated folder are dropped";
  ASSERT_TRUE(f_.AddAuthorized(b, ""));
  EXPECT_NE(Read().find("\"items\""), std::string::npos);
  EXPECT_NE(Read().find("\"schemaVersion\": 1"), std::string::npos);
  // Two entries prove that the one kept was folder a; had it been b, adding b would not have made
  // a second.
  EXPECT_EQ(f_.ListAuthorized().size(), 2u);

  // Version 2 that cannot be decoded: nothing listed, nothing changed.
  const std::string undecodable = R"({"schemaVersion": 2, "items": "elsewhere"})";
  Put(undecodable);
  EXPECT_TRUE(f_.ListAuthorized().empty());
  // Writing here would destroy data the service cannot read, so both adding and removing answer
  // 409, and the file must be the same to the byte afterwards.
  auto refused = f_.AddAuthorized(a, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 409);
  // The message names the file, so the user can find what stands in the way.
  EXPECT_NE(refused.error().error.find("authorized_dirs.json"), std::string::npos) << refused.error().error;
  EXPECT_EQ(f_.RemoveAuthorized("auth-1").error().status, 409);
  EXPECT_EQ(Read(), undecodable);

  // Version 3 in the current form: read, rewritten as 3 with its own keys.
  Put(fmt::format(R"({{"schemaVersion": 3, "future": {{"x": 1}},
                      "items": [{{"id":"auth-1","name":"A","path":"{}","color":"red"}}]}})", a));
  // The number 3 alone is no reason to refuse; what counts is that the items can be decoded.
  ASSERT_EQ(f_.ListAuthorized().size(), 1u);
  ASSERT_TRUE(f_.AddAuthorized(b, "B"));
  const std::string v3 = Read();
  EXPECT_NE(v3.find("\"schemaVersion\": 3"), std::string::npos) << v3;
  EXPECT_NE(v3.find("\"future\""), std::string::npos);
  // "red" sits inside an item and "future" at the top level, so unknown keys must survive a
  // rewrite in both places.
  EXPECT_NE(v3.find("\"red\""), std::string::npos) << v3;
}

// Being listed and being stored are separate: a folder that is away disappears from the list but
// not from the file.
TEST_F(Granted, AnUnpluggedFolderIsKeptAndListsAgainWhenItReturns) {
  const std::string disk = t_.Dir("~/Projects/disk"), other = t_.Dir("~/Projects/other");
  auto first = f_.AddAuthorized(disk, "外接盘");
  ASSERT_TRUE(first);
  const std::string id = (*first)[0].id;
  fs::rename(disk, t_.home + "/Projects/away");  // the disk is unplugged
  EXPECT_TRUE(f_.ListAuthorized().empty());
  // This is the risky step: a rewrite made from the listed folders alone would lose the one that
  // is away.
  ASSERT_TRUE(f_.AddAuthorized(other, "")) << "granting another rewrites the file";
  EXPECT_NE(Read().find(disk), std::string::npos) << "the unplugged folder is still in the file";
  EXPECT_NE(Read().find("外接盘"), std::string::npos);
  fs::rename(t_.home + "/Projects/away", disk);
  auto back = f_.ListAuthorized();
  ASSERT_EQ(back.size(), 2u);
  // The old id, name and first place all return, so references to the id hold across the absence.
  EXPECT_EQ(back[0].id, id);
  EXPECT_EQ(back[0].name, "外接盘");
}

}  // namespace
}  // namespace vesk::files
