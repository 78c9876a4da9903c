// The files pane's routes on a running service whose fake provider's
// histories name files: the recent lists, browsing and opening below a
// recent project or a granted folder, the granted folders over both
// entries, and a session's tree with its edited marks.
#include "server/files/browse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/pairing_testing.h"

namespace vesk::server {
namespace {

using testing::Answer;
using testing::Wire;
namespace fs = std::filesystem;

// The path sits only in the "file_path" input; whether the file counts as edited follows from the
// tool's name, "Read" or "Edit".
transcript::Item ToolItem(std::string id, std::string name, std::string path) {
  transcript::Item it;
  it.ID = std::move(id);
  it.Kind = "tool";
  it.Name = std::move(name);
  it.Input = jsx::Value(jsx::Obj({{"file_path", std::move(path)}}));
  return it;
}

class BrowseTest : public testing::PairingService {
 protected:
  // Stops here if the base set-up failed, since the provider is added to what it prepares.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    p_ = AddProvider("claude", "Claude Code");
  }
  // A session in `folder` whose history reads, then edits, the files named.
  void Session(const std::string& sid, const std::string& folder, const std::vector<std::string>& read,
               const std::vector<std::string>& edited = {}, double added = 1700000000000) {
    fs::create_directories(folder);
    AddSession(sid, {.title = sid, .workspace = folder, .added = added, .agent = "claude"});
    std::vector<transcript::Item> items;
    // Ids go on from the number of items so far, so they stay unique across both loops: two reads
    // and one edit become "1.0", "2.0" and "3.0".
    for (const std::string& f : read) items.push_back(ToolItem(fmt::format("{}.0", items.size() + 1), "Read", f));
    for (const std::string& f : edited) items.push_back(ToolItem(fmt::format("{}.0", items.size() + 1), "Edit", f));
    p_->SetHistory(sid, items);
  }
  // Creates the parent folders and returns the path, so a call can stand directly in a list of
  // files.
  std::string Touch(const std::string& path, std::string_view text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  // Starts the service and waits until the overview holds at least `rows` sessions. Each try
  // invalidates first, so that it does not settle for an overview loaded too early.
  void Started(size_t rows) {
    Start();
    ASSERT_TRUE(testing::Eventually([&] {
      Invalidate(state());
      DataRef d = LoadOverview(state(), false);
      return d && d->ov && d->ov->sessions.size() >= rows;
    }));
  }
  Answer Post(std::string_view path, const jsx::ObjectPtr& body) {
    return Call("POST", path, *jsx::Marshal(jsx::Value(body)));
  }
  std::shared_ptr<fakes::FakeProvider> p_;
  testing::TestDevice dev_;
};

// Four sessions with 40 files each give 160 files, more than the largest limit of 100, so the
// sizes below are set by the limit and not by a lack of files.
TEST_F(BrowseTest, RecentFilesLimitsAndMerging) {
  const std::string root = tmp_.Path("code/demo");
  std::vector<std::string> sids;
  for (int s = 0; s < 4; ++s) {
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) files.push_back(Touch(fmt::format("{}/p{}/f{:02}.txt", root, s, i)));
    sids.push_back(fmt::format("sess-many-{}", s));
    Session(sids.back(), fmt::format("{}/p{}", root, s), files);
  }
  // One file named by two sessions, edited by one of them.
  const std::string shared = Touch(root + "/p1/shared.txt");
  Session("sess-share-1", root + "/p1", {shared});
  Session("sess-share-2", root + "/p1", {}, {shared});
  // Four sessions with many files and two that share one.
  Started(6);
  // The first case sends no "limit" at all. Zero, a negative number and a text fall back to 30,
  // 101 is cut to 100, and 7.9 loses its fraction.
  struct {
    jsx::Value limit;
    size_t want;
  } limits[] = {{jsx::Value(), 30}, {jsx::Value(0), 30}, {jsx::Value(-5), 30}, {jsx::Value("many"), 30},
                {jsx::Value(101), 100}, {jsx::Value(7.9), 7}};
  for (const auto& l : limits) {
    auto body = jsx::Obj({});
    if (!l.limit.IsAbsent()) body->Set("limit", l.limit);
    Answer a = Post("/api/files/recent", body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(jsx::Get(a.json(), "files").AsList()->size(), l.want) << a.body.substr(0, 80);
  }
  // The shared file was written last, so it is sure to be among the first 100: even if all times
  // were equal, path order would put it 81st, after 40 files of p0 and 40 of p1.
  Answer all = Post("/api/files/recent", jsx::Obj({{"limit", 100}}));
  const jsx::Value got = all.json();
  int sharedSeen = 0;
  for (const jsx::Value& f : *jsx::Get(got, "files").AsList())
    if (jsx::Str(jsx::Get(f, "path")) == shared) {
      ++sharedSeen;
      EXPECT_TRUE(jsx::Truthy(jsx::Get(f, "edited")));
      EXPECT_EQ(jsx::Str(jsx::Get(f, "kind")), "text");
    }
  // Two sessions name the file, yet it is listed once, and the edit by one of them is enough for
  // the mark checked above.
  EXPECT_EQ(sharedSeen, 1);
  // Projects: one per folder, with the rows that use it.
  const jsx::List* projects = jsx::Get(got, "projects").AsList();
  // Six sessions lie in four folders. p1 holds one session with many files and both sharing ones,
  // hence 3 active there and 1 elsewhere.
  ASSERT_EQ(projects->size(), 4u);
  for (const jsx::Value& p : *projects) {
    const std::string path = jsx::Str(jsx::Get(p, "path"));
    EXPECT_EQ(jsx::Str(jsx::Get(p, "id")), projectRootID(path));
    const double active = jsx::Num(jsx::Get(p, "activeCount"));
    EXPECT_EQ(active, path.ends_with("/p1") ? 3 : 1) << path;
  }
  EXPECT_TRUE(jsx::Get(got, "authorized").AsList());
}

TEST_F(BrowseTest, TwentySessionsAtMost) {
  const std::string root = tmp_.Path("code/demo");
  // Each session has one file of its own and a time one step later than the last, so 21 files
  // would fit the limit of 100 and only the cap on sessions can bring them down to 20.
  for (int s = 0; s < 21; ++s)
    Session(fmt::format("sess-one-{:02}", s), fmt::format("{}/q{:02}", root, s),
            {Touch(fmt::format("{}/q{:02}/only.txt", root, s))}, {}, 1700000000000 + s);
  Started(21);
  Answer a = Post("/api/files/recent", jsx::Obj({{"limit", 100}}));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(jsx::Get(a.json(), "files").AsList()->size(), 20u);
}

TEST_F(BrowseTest, BrowsingOpeningAndGrantedFolders) {
  const std::string work = tmp_.Path("code/demo/app");
  Touch(work + "/src/main.c", "int main;");
  Touch(work + "/README.md", "# app");
  // The history reads by absolute path but edits by a relative one, so the mark in the tree
  // further down depends on relative names being matched too.
  Session("sess-tree-1", work, {work + "/README.md"}, {"src/main.c"});
  Started(1);
  const jsx::Value recent = Post("/api/files/recent", jsx::Obj({})).json();
  ASSERT_EQ(jsx::Get(recent, "projects").AsList()->size(), 1u);
  const std::string id = jsx::Str(jsx::Get((*jsx::Get(recent, "projects").AsList())[0], "id"));
  // The id is made from the resolved path, so the expected value needs the canonical form in case
  // the temporary folder is reached through a link.
  ASSERT_EQ(id, projectRootID(fs::canonical(work).string()));

  Answer top = Post("/api/files/browse", jsx::Obj({{"rootKind", "project"}, {"rootId", id}}));
  ASSERT_EQ(top.status, 200) << top.body;
  const jsx::Value topJSON = top.json();
  // The folder comes before README.md although "R" sorts before "s", so folders are listed ahead
  // of files.
  EXPECT_EQ(jsx::Str(jsx::Get((*jsx::Get(topJSON, "entries").AsList())[0], "name")), "src");
  Answer opened = Post("/api/files/open", jsx::Obj({{"rootKind", "project"}, {"rootId", id}, {"rel", "README.md"}}));
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(jsx::Str(jsx::Get(opened.json(), "text")), "# app");
  // A missing id and an unknown kind are malformed requests and give 400; an id of the right form
  // that matches nothing gives 403, with a text for each kind.
  struct {
    std::string kind, id;
    int status;
    std::string error;
  } refused[] = {
      {"project", "", 400, "缺少目录编号"},
      {"elsewhere", "x", 400, "不支持的目录类型"},
      {"project", "proj-0000000000000000", 403, "项目目录未授权或不存在"},
      {"authorized", "auth-0000000000000000", 403, "目录未授权或不存在"},
  };
  for (const auto& r : refused) {
    Answer a = Post("/api/files/browse", jsx::Obj({{"rootKind", r.kind}, {"rootId", r.id}}));
    EXPECT_EQ(a.status, r.status) << r.kind << r.id;
    EXPECT_EQ(a.error(), r.error);
  }

  // The session's tree marks what it edited, by its relative path.
  Answer tree = Post("/api/sessions/sess-tree-1/tree", jsx::Obj({{"rel", "src"}}));
  ASSERT_EQ(tree.status, 200) << tree.body;
  const jsx::Value treeJSON = tree.json();
  // Listing "src" leaves main.c as the first entry, and the history named it as "src/main.c".
  const jsx::Value& entry = (*jsx::Get(treeJSON, "entries").AsList())[0];
  EXPECT_EQ(jsx::Str(jsx::Get(entry, "name")), "main.c");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(entry, "edited")));
  EXPECT_EQ(Post("/api/sessions/sess-none-99/tree", jsx::Obj({})).error(), "会话不存在");

  // Granted folders: managed on this computer only, listed everywhere.
  const std::string docs = tmp_.Path("code/docs");
  Touch(docs + "/a.txt");
  Answer added = Post("/api/files/authorized/add", jsx::Obj({{"path", docs}, {"name", "文档"}}));
  ASSERT_EQ(added.status, 200) << added.body;
  const jsx::Value addedJSON = added.json();
  const std::string grant = jsx::Str(jsx::Get((*jsx::Get(addedJSON, "authorized").AsList())[0], "id"));
  // The id from the reply to the add request is enough to browse the new grant at once, under the
  // kind "authorized".
  Answer inside = Post("/api/files/browse", jsx::Obj({{"rootKind", "authorized"}, {"rootId", grant}}));
  EXPECT_EQ(inside.status, 200) << inside.body;
  const std::string token = Pair(dev_, "phone");
  // The paired phone's request is properly signed, so the 403 comes from the rule on managing
  // grants, as its text shows. The listing below uses the same device and token and succeeds.
  Wire phone = Signed(dev_, token, "/api/files/authorized/add", R"({"path":"/tmp"})", true);
  EXPECT_EQ(phone.status, 403);
  EXPECT_EQ(phone.error(), "只能在电脑端管理已授权文件夹");
  Wire list = testing::SendWire(Port(true), true, "GET", "/api/files/authorized",
                                {CookieHeader(token), dev_.SignHeader("GET", "/api/files/authorized", Boot(), "")});
  EXPECT_EQ(list.status, 200) << list.body;
  Answer removed = Post("/api/files/authorized/remove", jsx::Obj({{"id", grant}}));
  EXPECT_EQ(removed.status, 200);
  // The reply to a removal carries what is left, here nothing, as this was the only grant.
  EXPECT_TRUE(jsx::Get(removed.json(), "authorized").AsList()->empty());
}

}  // namespace
}  // namespace vesk::server
