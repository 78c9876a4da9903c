// What a previewed page reaches: its sub-resources below the page's root
// while its ticket lives, and the files its relative links lead to.
#include <filesystem>

#include <gtest/gtest.h>

#include "files/files.h"
#include "files/tree_testing.h"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;

// Fixture with a small site in a workspace and a Files that reads its clock from now_. The lambda
// looks at now_ on each call, so a test that moves now_ forward ages the tickets already issued
// without sleeping.
class Pages : public ::testing::Test {
 protected:
  Pages() : f_(t_.data, [this] { return now_; }) {
    page_ = t_.Write("~/code/app/site/index.html", "<!doctype html><a href=b.html>b</a>");
    t_.Write("~/code/app/site/style.css", "body{}");
    t_.Write("~/code/app/site/b.html", "<p>b");
    t_.Write("~/code/app/site/data.json", "{}");
    t_.Write("~/code/app/site/.env", "A=1");
    t_.Write("~/code/app/site/img/logo.png", "\x89PNG\r\n\x1a\nxx");
    t_.Write("~/code/app/top.css", "x{}");
    t_.Write("~/outside/evil.css", "x{}");
    // The link's own name lies below the root and ends in .css, so only a check on the path it
    // resolves to can refuse it.
    t_.Link(t_.home + "/outside/evil.css", "~/code/app/site/linked.css");
    // The session id is eight characters long, the shortest ValidUploadSessionID accepts, and is
    // the same one the upload test uses as its folder name.
    m_ = {.Load = [] { return std::string(); }, .sid = "sess0001"};
  }
  // Opens `path` as `owner` and returns the ticket. ASSERT macros cannot be used in a function
  // that returns a value, so a failure is recorded with EXPECT and gives "", which callers check
  // where it matters.
  std::string OpenPage(const std::string& path, std::string owner = "dev-1") {
    auto o = f_.Open(jsx::Value(path), t_.ws, owner, true, m_);
    EXPECT_TRUE(o) << (o ? "" : o.error().error);
    return o ? o->ticket : "";
  }

  // Members are built in this order: t_ must exist before f_ takes t_.data, and now_ before f_
  // holds a clock that reads it.
  testing::Tree t_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  Files f_;
  std::string page_;
  MentionSource m_;
};

// Asset names are joined to the ticket's root, here the workspace, not to the page's folder. That
// is why the stylesheet beside the page is asked for as site/style.css and top.css needs no "..".
TEST_F(Pages, AssetsComeOnlyFromBelowTheRootAndOfTheirTypes) {
  const std::string t = OpenPage(page_);
  ASSERT_FALSE(t.empty());
  struct {
    std::string rel;
    int status;  // 0: served
    std::string type;
  } cases[] = {
      {"site/style.css", 0, "text/css; charset=utf-8"},
      {"site/img/logo.png", 0, "image/png"},
      {"top.css", 0, "text/css; charset=utf-8"},  // the root is the workspace
      {"site/../top.css", 0, "text/css; charset=utf-8"},
      {"../../outside/evil.css", 403, ""},
      {"/etc/hostname", 403, ""},
      {"site/linked.css", 403, ""},  // a link inside the root that leads out
      {"site/data.json", 403, ""},
      {"site/b.html", 403, ""},
      {"site/.env", 403, ""},
      {"site/.git/x.css", 403, ""},
      {"site/missing.css", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto got = f_.Asset(t, c.rel);
    if (c.status == 0) {
      ASSERT_TRUE(got) << got.error().error;
      EXPECT_FALSE(got->page);
      EXPECT_EQ(got->type, c.type);
      EXPECT_FALSE(got->bytes.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, c.status);
      // The 404 case is left out because its message comes from locate, not from Asset's own
      // refusal.
      if (c.status == 403) {
        EXPECT_EQ(got.error().error, "网页不能加载此资源");
      }
    }
  }
  // Asset recognises the page's own path before it looks at extensions, so index.html is answered
  // with the page flag while its neighbour b.html is refused.
  auto self = f_.Asset(t, "site/index.html");
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->page) << "the page's own name is an ordinary file request";
}

TEST_F(Pages, AssetsLiveWithAnHtmlTicketOnly) {
  // Opening a stylesheet gives a working ticket, but its kind is not "html", so htmlTicket treats
  // it as unknown.
  const std::string css = OpenPage(t_.ws + "/site/style.css");
  auto notPage = f_.Asset(css, "site/style.css");
  ASSERT_FALSE(notPage);
  EXPECT_EQ(notPage.error().status, 404);
  EXPECT_EQ(notPage.error().error, "文件不存在或链接已过期");

  const std::string t = OpenPage(page_);
  EXPECT_TRUE(f_.Asset(t, "site/style.css"));
  // Six minutes is past the ticket's life. The asset served just before does not renew it.
  now_ += std::chrono::minutes(6);
  auto late = f_.Asset(t, "site/style.css");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error, "文件不存在或链接已过期");
}

TEST_F(Pages, AssetsOverTheCapAreRefused) {
  const std::string big = t_.Write("~/code/app/site/big.js", "");
  // One byte over the cap: 15 << 20 is 15728640, the same value as 15 * 1024 * 1024. Resizing sets
  // the length without writing 15 MB.
  fs::resize_file(big, (15 << 20) + 1);
  const std::string t = OpenPage(page_);
  auto got = f_.Asset(t, "site/big.js");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 413);
  EXPECT_EQ(got.error().error, "文件过大");
  // A file of exactly the cap passes because the comparison is "greater than". The same ticket
  // works since the size is looked up on each request.
  fs::resize_file(big, 15 << 20);
  EXPECT_TRUE(f_.Asset(t, "site/big.js"));
}

TEST_F(Pages, AnUploadedPageLoadsAndFollowsNothing) {
  const std::string sid = "sess0001";
  const std::string up = t_.Write("data/uploads/" + sid + "/page.html", "<p>");
  // The stylesheet exists beside the page and has an allowed type, so the refusals below cannot be
  // put down to a missing file or a wrong extension.
  t_.Write("data/uploads/" + sid + "/style.css", "x{}");
  const std::string t = OpenPage(up);
  ASSERT_FALSE(t.empty());
  auto asset = f_.Asset(t, "style.css");
  ASSERT_FALSE(asset);
  EXPECT_EQ(asset.error().error, "网页不能加载此资源");
  auto link = f_.Followed(t, "dev-1", "style.css", t_.ws, m_, true);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().status, 403);
  EXPECT_EQ(link.error().error, "上传的网页不能打开其他文件");
}

TEST_F(Pages, LinksFollowed) {
  const std::string t = OpenPage(page_);
  // Links, unlike assets, resolve against the page's folder: "../top.css" from site/index.html is
  // top.css in the workspace. The query and fragment are cut before decoding, so "?page=2" leaves
  // an empty path, which means the same page.
  struct {
    std::string href;
    int status;  // 0: opened, -1: the same page
    std::string text;
  } cases[] = {
      {"b.html#part", 0, "b.html"},
      {"img/logo.png?x=1", 0, "logo.png"},
      {"%62.html", 0, "b.html"},
      {"../top.css", 0, "top.css"},
      {"?page=2", -1, ""},
      {"index.html", -1, ""},
      {"./index.html#top", -1, ""},
      {"https://example.com/", 400, "请使用本地相对路径"},
      {"javascript:alert(1)", 400, "请使用本地相对路径"},
      {"//example.com/a", 400, "请使用本地相对路径"},
      {"/etc/passwd", 400, "请使用本地相对路径"},
      {"c:/x.html", 400, "请使用本地相对路径"},
      {"a\\b.html", 400, "请使用本地相对路径"},
      {"a%00.html", 400, "请使用本地相对路径"},
      {"bad%zz.html", 400, "请使用本地相对路径"},
      {".env", 403, "文件受保护，无法查看"},
      {"../../.ssh/id_rsa", 403, "文件受保护，无法查看"},
      {"missing.html", 404, "文件不存在"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    auto got = f_.Followed(t, "dev-1", c.href, t_.ws, m_, true);
    if (c.status > 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, c.status);
      EXPECT_EQ(got.error().error, c.text);
      continue;
    }
    ASSERT_TRUE(got) << got.error().error;
    if (c.status < 0) {
      // Success with an empty optional: the link is fine but there is nothing new to open.
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->name, c.text);
    EXPECT_FALSE((*got)->ticket.empty());
    EXPECT_TRUE(f_.Claim((*got)->ticket, "dev-1")) << "a ticket of the caller's own";
  }
  // A followed page gets its own ticket and token.
  auto b = f_.Followed(t, "dev-1", "b.html", t_.ws, m_, true);
  ASSERT_TRUE(b && *b);
  EXPECT_NE((*b)->navigation, "");
  // The new ticket has the workspace as its root too, so the asset name still starts with site/.
  EXPECT_TRUE(f_.Asset((*b)->ticket, "site/style.css"));
}

TEST_F(Pages, LinksNeedTheSameCallerAndSource) {
  const std::string t = OpenPage(page_);
  // Another owner's request gets the same status and text as an unknown ticket, so the answer does
  // not tell whether the ticket exists.
  auto other = f_.Followed(t, "dev-2", "b.html", t_.ws, m_, true);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().status, 404);
  EXPECT_EQ(other.error().error, "链接已过期，请重新打开文件");
  EXPECT_EQ(f_.Followed("nope", "dev-1", "b.html", t_.ws, m_, true).error().error, "链接已过期，请重新打开文件");

  MentionSource elsewhere = m_;
  // Only the session differs here; the workspace is still the same, which shows that the session
  // id alone decides when there is one.
  elsewhere.sid = "sess0002";
  auto moved = f_.Followed(t, "dev-1", "b.html", t_.ws, elsewhere, true);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().status, 403);
  EXPECT_EQ(moved.error().error, "文件来源已变更，请重新打开文件");

  // Pages opened from a browse root carry no session: the root must match.
  auto root = f_.Open(jsx::Value(page_), t_.ws, "dev-1", true, {});
  ASSERT_TRUE(root);
  EXPECT_TRUE(f_.Followed(root->ticket, "dev-1", "b.html", t_.ws, {}, true));
  // With an empty session id the workspace is compared instead, so t_.home fails where t_.ws
  // passed.
  EXPECT_EQ(f_.Followed(root->ticket, "dev-1", "b.html", t_.home, {}, true).error().error,
            "文件来源已变更，请重新打开文件");
}

}  // namespace
}  // namespace vesk::files
