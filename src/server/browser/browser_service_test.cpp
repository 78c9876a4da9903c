// The browser rows on a running service over the admin socket: profiles,
// the refusals that come before any browser is launched, icons, the act
// entry's dispatch, the overview's member and the agents' BU_CDP_WS.
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "browser/fastloop.h"
#include "browser/manager.h"
#include "browser/pool.h"
#include "server/power/part.h"
#include "server/testing.h"
#include "subenv/subenv.h"

namespace vesk::server {
namespace {

using testing::Answer;
using testing::Body;

class BrowserAPITest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  Answer Post(std::string_view path, std::string_view body) { return Call("POST", path, body); }
  static std::string str(const jsx::Value& v, std::string_view key) { return jsx::Str(jsx::Get(v, key)); }
  static std::vector<std::string> names(const Answer& a) {
    std::vector<std::string> out;
    const jsx::Value doc = a.json();
    if (const jsx::List* l = jsx::Get(doc, "profiles").AsList())
      for (const jsx::Value& p : *l) out.push_back(str(p, "name"));
    return out;
  }
};

TEST_F(BrowserAPITest, Profiles) {
  Answer made = Post("/api/browser/profiles", Body({{"name", " 工作 "}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const jsx::Value madeDoc = made.json();
  const std::string id = str(jsx::Get(madeDoc, "profile"), "id");
  EXPECT_EQ(names(made), (std::vector<std::string>{"默认", "工作"}));
  EXPECT_EQ(jsx::Num(jsx::Get(madeDoc, "maxRunning")), 8);

  struct Case {
    std::string path, body;
    int status;
    std::string errorPrefix;
  } cases[] = {
      {"/api/browser/profiles", Body({{"name", "工作"}}), 409, "账号窗口名称已存在"},
      {"/api/browser/profiles/rename", Body({{"id", "default"}, {"name", "x"}}), 400, "默认账号窗口不允许此操作"},
      {"/api/browser/profiles/delete", Body({{"profile", "默认"}}), 400, "默认账号窗口不允许此操作"},
      {"/api/browser/profiles/close", Body({{"id", "nobody"}}), 404, "未找到指定的账号窗口"},
      // `id` wins over `profile`.
      {"/api/browser/profiles/rename", Body({{"id", "nobody"}, {"profile", id}, {"name", "y"}}), 404, "未找到"},
      {"/api/browser/profiles/rename", Body({{"profile", id}, {"name", "家"}}), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Answer a = Post(c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.error().rfind(c.errorPrefix, 0), 0u) << a.error();
    }
  }
  EXPECT_EQ(names(Call("GET", "/api/browser/profiles")), (std::vector<std::string>{"默认", "家"}));

  // The admin socket's list carries the real proxy address; the web one
  // only its label.
  auto firstWS = [&](std::string_view path) {
    const jsx::Value doc = Call("GET", path).json();
    const jsx::List* l = jsx::Get(doc, "profiles").AsList();
    return l && !l->empty() ? str(l->front(), "ws") : std::string();
  };
  const std::string real = firstWS("/local/browser/profiles"), label = firstWS("/api/browser/profiles");
  EXPECT_EQ(real.rfind("ws://127.0.0.1:", 0), 0u) << real;
  EXPECT_NE(label, real);
  EXPECT_EQ(real, state().browser->ProxyWSURL());

  Answer gone = Post("/api/browser/profiles/delete", Body({{"id", id}}));
  ASSERT_EQ(gone.status, 200) << gone.body;
  EXPECT_TRUE(jsx::Truthy(gone.json().AsObject()->Get("ok")));
  EXPECT_EQ(names(gone), (std::vector<std::string>{"默认"}));
  EXPECT_EQ(Call("GET", "/api/browser/status?profile=" + id).status, 404);
  // DEFAULT in the query is the default profile, never a pool lookup.
  EXPECT_EQ(Call("GET", "/api/browser/status?profile=DEFAULT").status, 200);
}

TEST_F(BrowserAPITest, RefusalsBeforeAnyBrowser) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/browser/tab", Body({{"action", "Close"}}), 400, "不支持的标签页操作"},
      {"POST", "/api/browser/viewport", Body({{"width", 0.9}, {"height", 600}}), 400, "视口尺寸无效"},
      {"POST", "/api/browser/connect", Body({{"url", "about:blank"}}), 400, "出于安全限制，仅允许打开 http 或 https 网址"},
      {"POST", "/api/browser/connect", Body({{"url", "file:///etc/passwd"}}), 400,
       "出于安全限制，仅允许打开 http 或 https 网址"},
      {"POST", "/local/browser/status", "{}", 405, "不支持的请求方法"},
      {"POST", "/local/browser/act", Body({{"action", "stop"}}), 400, "不支持的浏览器动作：stop"},
      // Refused before a browser is needed.
      {"POST", "/local/browser/act", Body({{"action", " Batch "}}), 400, "批处理步骤不能为空"},
      {"POST", "/local/browser/act",
       Body({{"action", "batch"}, {"steps", jsx::List(201, jsx::Obj({{"action", "eval"}}))}}), 400,
       "单次批处理步骤过多（最多 200 步，当前 201 步）"},
      {"POST", "/local/browser/act", Body({{"action", "type"}, {"retry", "0"}}), 400,
       "--retry 次数必须为正整数（收到 \"0\"）"},
      {"POST", "/local/browser/open", Body({{"url", "javascript:alert(1)"}}), 400, ""},
      {"POST", "/api/browser/nav", Body({{"profile", "nobody"}, {"action", "back"}}), 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error);
    }
  }
}

TEST_F(BrowserAPITest, StatusConfigAndIcons) {
  // Only probe "1" probes, which announces the status to the viewers.
  auto sub = state().browser->SubscribeWithPeer(browser::Ctx(), "viewer");
  auto announced = [&] {
    size_t n = 0;
    while (auto ev = sub.events->TryPop()) n += ev->kind == "status";
    return n;
  };
  (void)announced();  // the first status
  Answer st = Call("GET", "/api/browser/status?probe=true");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_FALSE(jsx::Truthy(jsx::Get(st.json(), "connected")));
  EXPECT_EQ(str(st.json(), "mode"), "managed");
  EXPECT_EQ(announced(), 0u);
  Answer probed = Call("GET", "/api/browser/status?probe=1");
  ASSERT_EQ(probed.status, 200) << probed.body;
  EXPECT_EQ(str(probed.json(), "mode"), "managed");
  EXPECT_EQ(announced(), 1u);
  sub.unsubscribe();

  Answer local = Call("GET", "/local/browser/status");
  ASSERT_EQ(local.status, 200);
  EXPECT_EQ(str(local.json(), "ws"), state().browser->ProxyWSURL());
  Answer cdp = Call("GET", "/api/browser/cdp");
  EXPECT_EQ(str(cdp.json(), "proxyWsUrl"), state().browser->ProxyWSURL());

  Answer cfg = Post("/api/browser/config", Body({{"removeFrequentSite", "https://example.com/"}}));
  EXPECT_EQ(cfg.status, 200) << cfg.body;
  Answer mode = Post("/api/browser/config", Body({{"mode", "cdp"}, {"cdpUrl", "http://127.0.0.1:1"}}));
  ASSERT_EQ(mode.status, 200) << mode.body;  // the admin socket may name an outside browser
  EXPECT_EQ(str(mode.json(), "preferredMode"), "cdp");

  Answer miss = Call("GET", "/api/browser/favicon?origin=https://nowhere.example");
  EXPECT_EQ(miss.status, 204);
  EXPECT_EQ(miss.body, "");
  // A PNG signature and a 16 x 16 header, which is all the cache checks.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0\0\0\0\0", 33);
  png.resize(100, '\0');
  ASSERT_TRUE(state().browser->SaveCachedFavicon("https://example.com", png));
  Answer hit = Call("GET", "/api/browser/favicon?origin=https://example.com");
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, png);

  // A failed connect answers with the status too, and still pokes the
  // overview.
  const uint64_t gen = state().cache.gen.load();
  Answer failed = Post("/api/browser/connect", Body({{"cdpUrl", "http://127.0.0.1:1"}}));
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(str(failed.json().AsObject()->Get("status"), "mode"), "cdp") << failed.body;
  EXPECT_GT(state().cache.gen.load(), gen);

  Answer off = Post("/api/browser/disconnect", Body({{"stopProcess", "false"}}));
  EXPECT_EQ(off.status, 200) << off.body;
}

TEST_F(BrowserAPITest, OverviewAndAgentEnvironment) {
  const jsx::Value ov = Overview();
  const jsx::Value& b = jsx::Get(ov, "browser");
  ASSERT_FALSE(b.IsAbsent()) << jsx::Marshal(ov).value_or("");
  EXPECT_EQ(str(b, "mode"), "managed");
  EXPECT_FALSE(jsx::Truthy(jsx::Get(b, "screenLocked")));

  state().hostScreenLocked = [] { return true; };
  Post("/api/browser/profiles", Body({{"name", "锁屏"}}));  // re-encodes the frame
  EXPECT_TRUE(testing::Eventually([&] {
    const jsx::Value now = Overview();
    return jsx::Truthy(jsx::Get(jsx::Get(now, "browser"), "screenLocked"));
  }));
  state().hostScreenLocked = nullptr;

  // The reported lock reaches each profile's viewers as a status: once per
  // change, again only when forced.
  auto sub = state().browser->SubscribeWithPeer(browser::Ctx(), "viewer");
  auto statuses = [&] {
    std::vector<bool> locked;
    while (auto ev = sub.events->TryPop())
      if (ev->kind == "status") locked.push_back(jsx::Truthy(jsx::Get(ev->data, "screenLocked")));
    return locked;
  };
  (void)statuses();  // the first status
  SyncHostScreenLocked(state(), true, false);
  SyncHostScreenLocked(state(), true, false);
  EXPECT_EQ(statuses(), std::vector<bool>{true});
  EXPECT_TRUE(state().browserPool->GetSummary().screenLocked);
  SyncHostScreenLocked(state(), true, true);
  EXPECT_EQ(statuses(), std::vector<bool>{true});
  SyncHostScreenLocked(state(), false, true);
  EXPECT_EQ(statuses(), std::vector<bool>{false});
  EXPECT_FALSE(state().browserPool->GetSummary().screenLocked);
  sub.unsubscribe();

  // The doctor reads the default manager's status.
  const jsx::Value doctor = Call("GET", "/local/doctor").json();
  const browserapi::Status st = state().browser->Status();
  EXPECT_EQ(jsx::Truthy(jsx::Get(jsx::Get(doctor, "browser"), "chromeAvailable")), st.chromeAvailable);
  EXPECT_EQ(jsx::Truthy(jsx::Get(jsx::Get(doctor, "browser"), "managedRunning")), st.managedRunning);

  const std::string want = state().browser->ProxyWSURL() + "?sid=s1";
  bool found = false;
  for (const std::string& e : subenv::Build({.SessionID = "s1"}))
    if (e == "BU_CDP_WS=" + want) found = true;
  EXPECT_TRUE(found) << want;
}

// A fast model whose settings are never ready, to see which backend a run
// asked.
struct NotReadyBackend : browser::FastBackend {
  browser::FastModelState Resolve(const browser::Ctx&) override {
    return {.Enabled = true, .Reason = "脚本后端未就绪", .Agent = "claude", .Model = "haiku"};
  }
  Result<std::string> StreamTurn(const browser::Ctx&, const LineFn&, const browser::FastTurnRequest&) override {
    return Fail(Code::kUnavailable, "不该走到这里");
  }
};

TEST_F(BrowserAPITest, DoRequests) {
  struct Case {
    std::string body;
    int status;
    std::string error;  // its beginning
  } cases[] = {
      {"", 400, "缺少网页子任务描述"},
      {R"({"goal":1})", 400, "网页执行请求参数无效"},
      {R"({"GOAL":"填表","Profile":"nobody"})", 404, "未找到指定的账号窗口"},
      {R"({"goal":"  "})", 400, "缺少网页子任务描述"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Post("/local/browser/do", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.error().rfind(c.error, 0), 0u) << a.error();
  }
  // No fast model configured: a goal for the model is answered as such.
  Answer none = Post("/local/browser/do", Body({{"goal", "填写表单并提交"}}));
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(str(none.json(), "status"), "need_config");
  EXPECT_EQ(str(none.json(), "summary"), "请先在设置 → 偏好设置 → 快速模型中选择一个模型");
  EXPECT_FALSE(jsx::Get(none.json(), "elapsedMs").IsAbsent());

  // The adapter is set once per manager: a later resolve keeps what is set.
  state().browser->SetFastBackend(std::make_shared<NotReadyBackend>());
  Answer mine = Post("/local/browser/do", Body({{"goal", "填写表单并提交"}}));
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(str(mine.json(), "summary"), "脚本后端未就绪");
}

// What the last run left on the data home before this one starts: a
// profile whose delete was cut short after the list was saved (its folder,
// cookies and all, is named by no record), a folder a create moved aside,
// and a listed profile.
class BrowserLeftoversTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    testkit::WriteAll(home_ + "/browser/profiles.json",
                      R"({"schemaVersion":1,"profiles":[{"id":"kept","name":"留着","createdAt":1}]})");
    for (const char* dir : {"kept", "deleted", ".kept.aside-1-0"})
      testkit::WriteAll(fmt::format("{}/browser/profiles/{}/Default/Cookies", home_, dir), "logins");
    ASSERT_NO_FATAL_FAILURE(ServiceTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  std::vector<std::string> folders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home_ + "/browser/profiles", ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BrowserLeftoversTest, AStartRemovesTheFoldersNoProfileNames) {
  EXPECT_TRUE(testing::Eventually([&] { return folders() == std::vector<std::string>{"kept"}; },
                                  std::chrono::seconds(30)))
      << fmt::format("{}", fmt::join(folders(), " "));
  EXPECT_EQ(testkit::ReadAll(home_ + "/browser/profiles/kept/Default/Cookies"), "logins");
}

// A browser.json of a newer build that this one cannot read is never
// written over: a mode change answers the refusal with its cause and
// changes nothing.
class BrowserNewerConfigTest : public testing::ServiceTest {
 protected:
  static constexpr std::string_view kNewer = R"({"schemaVersion":9,"mode":{"kind":"managed"}})";
  void SetUp() override {
    testkit::WriteAll(home_ + "/browser.json", kNewer);
    ASSERT_NO_FATAL_FAILURE(ServiceTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(Start());
  }
};

TEST_F(BrowserNewerConfigTest, AModeThatCannotBeSavedIsRefusedWithItsCause) {
  testing::Answer refused =
      Call("POST", "/api/browser/config", Body({{"mode", "cdp"}}));
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("browser.json 含高版本格式"));
  browserapi::Status st = state().browser->Status();
  EXPECT_EQ(st.mode, "managed");
  EXPECT_EQ(st.preferredMode, "managed");
  EXPECT_EQ(testkit::ReadAll(home_ + "/browser.json"), kNewer);
}

}  // namespace
}  // namespace vesk::server
