// Serving the web files: the built-in tree and a VESK_WEB folder, whose links
// may not lead out of it.
#include "server/core/web.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server/testing.h"

namespace vesk::server {
namespace {

namespace fs = std::filesystem;

// The cleaning is purely lexical: empty and "." segments are dropped, and ".." removes the segment
// kept before it, or nothing when none is left. So "/css/../index.html" keeps "css", drops it
// again and ends as "index.html", while both ".." of "/../../etc/passwd" have nothing to remove
// and the result stays a name relative to the root.
TEST(CleanWebPath, Lexically) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", ""},
      {"index.html", "index.html"},
      {"//css///base.css", "css/base.css"},
      {"/./a/./b", "a/b"},
      {"/css/../index.html", "index.html"},
      {"/../../etc/passwd", "etc/passwd"},
      {"/a/b/../../..", ""},
      {"vendor/", "vendor"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanWebPath(in), want) << in;
}

TEST(WebFiles, TheBuiltInTreeHoldsThePagesAndTheLibraries) {
  std::vector<std::string_view> names;
  for (const auto& [path, bytes] : WebFiles()) names.push_back(path);
  for (std::string_view want : {"index.html", "pair.html", "app.js", "theme.js", "vendor/marked.min.js",
                                "vendor/purify.min.js", "vendor/highlight.min.js", "vendor/lucide.js",
                                "vendor/README.md", "vendor/LICENSE.marked.txt"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  // Names are compared as full paths, so the README.md at the top is refused here although
  // "vendor/README.md" is required above.
  for (std::string_view name : names) {
    EXPECT_FALSE(name.starts_with("tools/") || name.starts_with("testing/") || name.ends_with(".test.mjs") ||
                 name == "package.json" || name == "README.md")
        << name;
  }
}

// A VESK_WEB folder with a link to a file outside it and a link to a folder
// outside it.
class WebFolderTest : public testing::ServiceTest {
 protected:
  // The variable is set while the fixture is built, before a test calls Start(), and the files are
  // in place by then too.
  WebFolderTest() : web_(tmp_.Path("web")), webEnv_("VESK_WEB", web_) {
    fs::create_directories(web_ + "/css");
    testkit::WriteAll(web_ + "/index.html", "<!doctype html>one");
    testkit::WriteAll(web_ + "/css/a.css", "a{}");
    testkit::WriteAll(tmp_.Path("secret.txt"), "secret");
    fs::create_directories(tmp_.Path("outside"));
    testkit::WriteAll(tmp_.Path("outside/b.css"), "b{}");
    fs::create_symlink(tmp_.Path("secret.txt"), web_ + "/leak.txt");
    fs::create_symlink(tmp_.Path("outside"), web_ + "/more");
    // A relative link target is resolved from the folder the link lies in, so this one leads to
    // css/a.css and stays below the root.
    fs::create_symlink("a.css", web_ + "/css/same.css");
  }
  // A failed call is recorded as a test failure and yields an empty response, so the caller can go
  // on without checking for null.
  localipc::Response Get(std::string_view target, std::vector<localipc::Header> h = {}) {
    localipc::Request req{.method = "GET", .target = std::string(target), .headers = std::move(h)};
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(10))});
    EXPECT_TRUE(res) << target;
    return res ? *res : localipc::Response{};
  }
  // Must stay declared before webEnv_, whose initializer reads it: members are built in the order
  // of declaration.
  std::string web_;
  testkit::ScopedEnv webEnv_;
};

TEST_F(WebFolderTest, LinksLeadingOutAreRefusedAndEditsShowAtOnce) {
  Start();
  EXPECT_FALSE(state().webStatic);
  // Four ways to the same 404: a link to a file outside, a path through a linked folder outside, a
  // folder instead of a regular file, and a name that does not resolve.
  for (std::string_view target : {"/leak.txt", "/more/b.css", "/css", "/nope.js"}) {
    auto r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_NE(r.body.find("页面不存在"), std::string::npos) << target;
  }
  EXPECT_EQ(Get("/css/same.css").body, "a{}") << "a link inside the folder is followed";

  auto first = Get("/");
  ASSERT_EQ(first.status, 200);
  // The page arrives byte for byte, since the import map is added to entry pages of the built-in
  // tree alone.
  EXPECT_EQ(first.body, "<!doctype html>one");
  EXPECT_EQ(Get("/", {{"If-None-Match", first.Get("Etag")}}).status, 304);
  testkit::WriteAll(web_ + "/index.html", "<!doctype html>two");
  // Sends the old tag after the edit. A tag remembered by path would still match and give 304
  // here.
  auto second = Get("/", {{"If-None-Match", first.Get("Etag")}});
  EXPECT_EQ(second.status, 200) << "the edited file has a new tag";
  EXPECT_EQ(second.body, "<!doctype html>two");
  EXPECT_NE(second.Get("Etag"), first.Get("Etag"));
}

class BuiltInWebTest : public testing::ServiceTest {
 protected:
  BuiltInWebTest() { webEnv_.Set("VESK_WEB", nullptr); }
  testkit::ScopedEnv webEnv_;
};

TEST_F(BuiltInWebTest, ServedFromTheProgramWithCachedTags) {
  Start();
  // Fatal, because the tag checks below hold only with the built-in tree: for a folder,
  // EtagWebFile hashes the bytes on every call.
  ASSERT_TRUE(state().webStatic);
  localipc::Request req{.method = "GET", .target = "/pair.html"};
  auto r = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(10))});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("配对 — Vesk"), std::string::npos);
  const std::string bytes = "same bytes";
  // The first call stores the tag under the name "x.js"; the second finds it there and never looks
  // at its different bytes. The cache lasts as long as the process, so another test that uses this
  // name with other bytes would disturb this one.
  EXPECT_EQ(EtagWebFile(state(), "x.js", bytes), ComputeETag(bytes));
  EXPECT_EQ(EtagWebFile(state(), "x.js", "other bytes"), ComputeETag(bytes)) << "the built-in tree never changes";
}

// The entry page names the tree's files below its hash, where they are kept
// for good; an unknown hash serves today's file, asked for again each time.
TEST_F(BuiltInWebTest, EntryPagesNameTheTreeBelowItsHash) {
  Start();
  auto get = [&](std::string target) {
    localipc::Request req{.method = "GET", .target = std::move(target)};
    auto r = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(10))});
    EXPECT_TRUE(r);
    return r ? *r : localipc::Response{};
  };
  const std::string base = WebTreeBase();
  // "/v/" has 3 characters, the hash 16, and the closing slash is 1.
  ASSERT_EQ(base.size(), 3 + 16 + 1);
  auto page = get("/pair.html");
  EXPECT_NE(page.body.find("<script type=\"importmap\">{\"imports\":{\"/\":\"" + base + "\""), std::string::npos);
  EXPECT_NE(page.body.find("src=\"" + base + "pair.js\""), std::string::npos);
  EXPECT_EQ(page.body.find("src=\"/pair.js\""), std::string::npos);
  // One file under three addresses: below the current hash it may be kept for a year; below any
  // other hash ServeFile strips the prefix and serves the current bytes with "no-cache"; the plain
  // path gets "no-cache" as well.
  struct Case {
    std::string target;
    const char* cache;
  } cases[] = {
      {base + "pair.js", "public, max-age=31536000, immutable"},
      {"/v/0000000000000000/pair.js", "no-cache"},
      {"/pair.js", "no-cache"},
  };
  for (const Case& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Get("Cache-Control"), c.cache) << c.target;
  }
  // Cleaning turns "/v/" into "v", which no longer has the "v/" prefix and is looked up as an
  // ordinary file name.
  EXPECT_EQ(get("/v/").status, 404);
}

}  // namespace
}  // namespace vesk::server
