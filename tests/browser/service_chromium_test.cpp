// The command line's browser requests on a running service, over its admin
// socket, with Debian's chromium (headless) against the loopback fixture
// site: open, then each navigation, tab, dialog, viewport, snapshot and
// screenshot action of the act entry, and the refusals as 400 with the text;
// the still frames of the active tab; the browser event stream.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/manager.h"
#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "server/server_state.h"
#include "server/sse_testing.h"
#include "support/automation_site.h"
#include "support/in_process_service.h"
#include "support/scripted_fast.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using server::testing::Eventually;
using server::testing::SSEClient;

struct Answer {
  int status = 0;
  jsx::Value doc;
  std::string body;
  std::string str(std::string_view key) const { return jsx::Str(jsx::Get(doc, key)); }
  const jsx::Value& get(std::string_view key) const { return jsx::Get(doc, key); }
};

std::string str(const jsx::Value& v, std::string_view key) { return jsx::Str(jsx::Get(v, key)); }

class ServiceChromium : public ::testing::Test {
 protected:
  ServiceChromium() : home_(tmp_.Path("home")), env_("VESK_HOME", home_) {
    env_.Set("VESK_INDEX", tmp_.Path("index/talk.sqlite").c_str());
    env_.Set("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH);
    env_.Set("VESK_BROWSER_HEADLESS", "1");
    env_.Set("VESK_BROWSER_CDP_WS", nullptr);
  }
  void SetUp() override {
    auto up = srv_.Start({.builtinProviders = false});
    ASSERT_TRUE(up) << up.error().message;
  }
  void TearDown() override {
    site_.release();
    srv_.Reset();
  }

  Answer post(std::string_view path, std::initializer_list<std::pair<std::string_view, jsx::Value>> members) {
    return send(path, jsx::Obj(members));
  }
  Answer act(std::string_view action, std::initializer_list<std::pair<std::string_view, jsx::Value>> more = {}) {
    auto members = jsx::Obj(more);
    members->Set("action", std::string(action));
    return send("/local/browser/act", std::move(members));
  }
  Answer send(std::string_view path, jsx::ObjectPtr members) {
    const std::string body = jsx::Marshal(jsx::Value(std::move(members))).value_or("{}");
    localipc::Request req{.method = "POST", .target = std::string(path), .body = body};
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(60s)});
    EXPECT_TRUE(res) << path << " " << body << ": " << (res ? "" : res.error().message);
    if (!res) return {};
    auto doc = jsx::Decode(res->body);
    return {res->status, doc ? *doc : jsx::Value(), res->body};
  }
  // A refusal: 400 and a body of the error text alone.
  void expectRefused(const Answer& a, std::string_view text) {
    EXPECT_EQ(a.status, 400) << a.body;
    const jsx::Object* o = a.doc.AsObject();
    ASSERT_NE(o, nullptr) << a.body;
    EXPECT_EQ(o->size(), 1u) << a.body;
    EXPECT_EQ(a.str("error"), text);
  }
  size_t tabCount() {
    const auto tabs = act("tabs");  // kept: the list lives in it
    const jsx::List* l = tabs.get("tabs").AsList();
    return l ? l->size() : 0;
  }

  testkit::TempDir tmp_;
  std::string home_;
  testkit::ScopedEnv env_;
  testsupport::AutomationSite site_;
  testsupport::InProcessService srv_;
};

TEST_F(ServiceChromium, OpenAndEveryAct) {
  // Open launches the profile's browser on the page.
  Answer open = post("/local/browser/open", {{"url", site_.url("/p1")}});
  ASSERT_EQ(open.status, 200) << open.body;
  const std::string first = open.str("targetId");
  EXPECT_FALSE(first.empty());
  EXPECT_THAT(open.str("ws"), StartsWith("ws://"));
  EXPECT_EQ(open.str("title"), "一");
  EXPECT_EQ(open.str("url"), site_.url("/p1"));
  EXPECT_EQ(open.str("profileId"), "default");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(open.get("status"), "connected")));

  // Navigation: each answers the tab, the action and where it ended.
  struct Nav {
    std::string action, url, title;
  } navs[] = {
      {"goto", site_.url("/p2"), "二"},
      {"back", "", "一"},
      {"forward", "", "二"},
      {"reload", "", "二"},
  };
  for (const Nav& n : navs) {
    SCOPED_TRACE(n.action);
    Answer a = n.url.empty() ? act(n.action) : act(n.action, {{"url", n.url}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.str("targetId"), first);
    EXPECT_EQ(a.str("action"), n.action);
    EXPECT_EQ(a.str("title"), n.title);
  }

  // A second tab in the background; tabs lists both, the first active.
  Answer bg = post("/local/browser/open", {{"url", site_.url("/p3")}, {"newTab", true}, {"background", true}});
  ASSERT_EQ(bg.status, 200) << bg.body;
  const std::string second = bg.str("targetId");
  EXPECT_EQ(bg.str("title"), "三");
  Answer tabs = act("tabs");
  ASSERT_EQ(tabs.status, 200) << tabs.body;
  EXPECT_TRUE(jsx::Truthy(tabs.get("connected")));
  const jsx::List* list = tabs.get("tabs").AsList();
  ASSERT_NE(list, nullptr) << tabs.body;
  ASSERT_EQ(list->size(), 2u) << tabs.body;
  for (const jsx::Value& t : *list) EXPECT_EQ(jsx::Truthy(jsx::Get(t, "active")), str(t, "id") == first) << tabs.body;

  expectRefused(act("switch", {{"target", "9"}}), "标签页序号 9 超出范围（当前共 2 个标签页）");
  expectRefused(act("switch", {{"target", "zzzz"}}), "未找到标签页「zzzz」");
  expectRefused(act("close", {{"target", "0"}}), "标签页序号 0 超出范围（当前共 2 个标签页）");
  Answer sw = act("switch", {{"target", second}});
  ASSERT_EQ(sw.status, 200) << sw.body;
  EXPECT_EQ(str(sw.get("tab"), "id"), second);
  EXPECT_EQ(str(sw.get("status"), "activeTargetId"), second);

  // Viewport: a preset, then back to following the window.
  Answer mobile = act("viewport", {{"preset", "mobile"}});
  ASSERT_EQ(mobile.status, 200) << mobile.body;
  EXPECT_EQ(jsx::Num(mobile.get("width")), 390);
  EXPECT_EQ(jsx::Num(mobile.get("height")), 844);
  EXPECT_TRUE(jsx::Truthy(mobile.get("mobile")));
  EXPECT_EQ(mobile.str("mode"), "mobile");
  expectRefused(act("viewport", {{"mobile", "yes"}}), "mobile 参数须为布尔值");
  Answer automatic = act("viewport", {{"auto", true}});
  ASSERT_EQ(automatic.status, 200) << automatic.body;
  EXPECT_EQ(automatic.str("mode"), "auto");

  // A numbered snapshot and a screenshot of the form.
  ASSERT_EQ(act("goto", {{"url", site_.url("/form")}}).status, 200);
  Answer snap = act("snapshot");
  ASSERT_EQ(snap.status, 200) << snap.body;
  EXPECT_EQ(snap.str("targetId"), second);
  EXPECT_EQ(snap.str("url"), site_.url("/form"));
  const jsx::List* vp = snap.get("viewport").AsList();
  ASSERT_TRUE(vp && vp->size() == 2u) << snap.body;
  EXPECT_GT(jsx::Num(vp->front()), 0);
  const jsx::List* elements = snap.get("elements").AsList();
  ASSERT_TRUE(elements && !elements->empty()) << snap.body;
  EXPECT_EQ(jsx::Num(jsx::Get(elements->front(), "index")), 1);
  Answer shot = act("shot");
  ASSERT_EQ(shot.status, 200) << shot.body.substr(0, 200);
  EXPECT_EQ(shot.str("format"), "png");
  EXPECT_THAT(shot.str("data"), StartsWith("iVBORw0KGgo"));  // the PNG signature

  // Dialogs: none showing is no error; one showing refuses a snapshot until
  // it is answered.
  Answer none = act("dialog", {{"mode", "accept"}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_FALSE(jsx::Truthy(none.get("handled")));
  EXPECT_EQ(none.str("targetId"), second);
  ASSERT_EQ(act("goto", {{"url", site_.url("/alert")}}).status, 200);
  bool showing = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !showing && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms))
    showing = !act("dialog", {{"mode", "status"}}).get("dialog").IsAbsent();
  ASSERT_TRUE(showing);
  expectRefused(act("snapshot"),
                "页面当前存在未处理的原生弹窗（alert：「你好」），请先运行 vesk browser dialog accept 或 vesk browser "
                "dialog dismiss");
  expectRefused(act("dialog", {{"mode", "maybe"}}), "不支持的弹窗操作「maybe」（可选 accept / dismiss / status）");
  Answer accepted = act("dialog", {{"accept", true}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_TRUE(jsx::Truthy(accepted.get("handled")));
  EXPECT_EQ(accepted.str("action"), "accept");
  EXPECT_EQ(str(accepted.get("dialog"), "type"), "alert");
  EXPECT_EQ(str(accepted.get("dialog"), "message"), "你好");
  EXPECT_EQ(act("snapshot").status, 200);

  // Close with no reference closes the active tab; the status follows.
  Answer closed = act("close");
  ASSERT_EQ(closed.status, 200) << closed.body;
  const jsx::List* left = jsx::Get(closed.get("status"), "tabs").AsList();
  ASSERT_NE(left, nullptr) << closed.body;
  for (const jsx::Value& t : *left) EXPECT_NE(str(t, "id"), second);
  EXPECT_EQ(tabCount(), 1u);
}

// An agent's login page asked from afar opens in a new foreground tab of the
// managed browser, launching it when it is not running, and the tab is no
// agent session's even beside one that is.
TEST_F(ServiceChromium, AgentLoginPageOpensInANewForegroundTab) {
  const auto& gate = srv_.state().browserGate.openLogin;
  ASSERT_TRUE(gate);
  // The tab of `id` in the tab list; absent when not listed.
  auto tab = [&](const std::string& id) {
    Answer tabs = act("tabs");
    if (const jsx::List* list = tabs.get("tabs").AsList())
      for (const jsx::Value& t : *list)
        if (str(t, "id") == id) return t;
    return jsx::Value();
  };
  auto first = gate(vesk::Ctx::Background(), site_.url("/p1"));
  ASSERT_TRUE(first) << first.error().message;
  jsx::Value t = tab(*first);
  ASSERT_FALSE(t.IsAbsent());
  EXPECT_TRUE(jsx::Truthy(jsx::Get(t, "active")));
  EXPECT_EQ(str(t, "url"), site_.url("/p1"));

  Answer agent = post("/local/browser/open", {{"url", site_.url("/p2")}, {"newTab", true}, {"sessionId", "sess-agent"}});
  ASSERT_EQ(agent.status, 200) << agent.body;
  auto login = gate(vesk::Ctx::Background(), site_.url("/p3"));
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_NE(*login, agent.str("targetId"));
  t = tab(*login);
  EXPECT_TRUE(jsx::Truthy(jsx::Get(t, "active"))) << *jsx::Marshal(t);
  EXPECT_EQ(str(t, "url"), site_.url("/p3"));
  EXPECT_TRUE(jsx::Get(t, "sessionId").IsAbsent()) << *jsx::Marshal(t);
  EXPECT_EQ(str(tab(agent.str("targetId")), "sessionId"), "sess-agent");
}

TEST_F(ServiceChromium, PageActions) {
  ASSERT_EQ(post("/local/browser/open", {{"url", site_.url("/form")}}).status, 200);
  Answer two = act("eval", {{"expr", "1+1"}});
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_EQ(two.body, R"({"value":2})");
  EXPECT_EQ(act("eval", {{"expr", "undefined"}}).body, R"({"value":null})");

  Answer click = act("click", {{"target", "#save"}});
  ASSERT_EQ(click.status, 200) << click.body;
  EXPECT_EQ(click.str("label"), "保存");
  EXPECT_GT(jsx::Num(click.get("x")), 0);
  Answer typed = act("type", {{"target", "#name"}, {"text", "李四"}, {"clear", true}});
  ASSERT_EQ(typed.status, 200) << typed.body;
  EXPECT_EQ(act("eval", {{"expr", "document.getElementById('name').value"}}).body, R"({"value":"李四"})");
  EXPECT_EQ(act("press", {{"key", "Tab"}}).body, R"({"ok":true})");
  Answer scrolled = act("scroll", {{"dir", "down"}, {"delta", 100}});
  ASSERT_EQ(scrolled.status, 200) << scrolled.body;
  Answer waited = act("wait", {{"selector", "#save"}, {"timeout", "2"}});
  ASSERT_EQ(waited.status, 200) << waited.body;
  EXPECT_EQ(waited.str("condition"), "出现 #save");

  expectRefused(act("click", {{"target", "1,2,3"}}), "坐标格式无效「1,2,3」（须为两个非负数字 x,y，如 320,240）");
  expectRefused(act("press", {{"key", ""}}), "请指定按键名称，如 Enter、Escape、Cmd+A");
  expectRefused(act("wait", {{"gone", "div["}, {"timeout", "5"}}),
                "CSS 选择器语法无效（--gone）：Failed to execute 'querySelector' on 'Document': 'div[' is not a "
                "valid selector.");

  jsx::List steps{jsx::Obj({{"action", "nav"}, {"url", site_.url("/form")}}),
                  jsx::Obj({{"action", "click"}, {"target", "#save"}}), jsx::Obj({{"action", "sleep"}, {"ms", 10}}),
                  jsx::Obj({{"action", "JS"}, {"expr", "document.title"}})};
  Answer batch = act("batch", {{"steps", steps}});
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(jsx::Num(batch.get("completed")), 4);
  EXPECT_EQ(jsx::Num(batch.get("succeeded")), 4);
  const jsx::List* ran = batch.get("steps").AsList();
  ASSERT_TRUE(ran && ran->size() == 4u) << batch.body;
  EXPECT_EQ(str((*ran)[3], "action"), "eval");
  EXPECT_EQ(jsx::Marshal(jsx::Get((*ran)[3], "result")).value(), R"({"value":"表单"})");
}

// GET /api/browser/sharp-frame: the active tab's picture with its headers,
// the relay's tag and 304, and 204 for what may not be shown.
TEST_F(ServiceChromium, SharpFrames) {
  auto get = [&](std::string target, std::vector<localipc::Header> headers = {}) {
    localipc::Request req{.method = "GET", .target = std::move(target), .headers = std::move(headers)};
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(60s)});
    EXPECT_TRUE(res) << (res ? "" : res.error().message);
    return res ? *res : localipc::Response{};
  };
  Answer open = post("/local/browser/open", {{"url", site_.url("/p1")}});
  ASSERT_EQ(open.status, 200) << open.body;
  const std::string tab = open.str("targetId");
  auto got = get("/api/browser/sharp-frame");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Get("Content-Type"), "image/png");
  EXPECT_EQ(got.Get("X-Vesk-Profile"), "default");
  EXPECT_EQ(got.Get("X-Vesk-Target"), tab);
  EXPECT_FALSE(got.Get("X-Vesk-Frame-Size").empty());
  EXPECT_EQ(got.Get("Cache-Control"), "no-store");
  EXPECT_EQ(got.body.substr(1, 3), "PNG");
  EXPECT_TRUE(got.Get("ETag").empty());

  auto relay = get("/api/browser/sharp-frame?quality=relay");
  ASSERT_EQ(relay.status, 200);
  const std::string etag = relay.Get("ETag");
  ASSERT_FALSE(etag.empty());
  auto same = get("/api/browser/sharp-frame?quality=relay", {{"If-None-Match", etag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty());

  Answer bg = post("/local/browser/open", {{"url", site_.url("/p2")}, {"newTab", true}, {"background", true}});
  ASSERT_EQ(bg.status, 200) << bg.body;
  for (const std::string& target : {"/api/browser/sharp-frame?targetId=" + bg.str("targetId"),
                                    std::string("/api/browser/sharp-frame?targetId=nope")}) {
    auto skip = get(target);
    EXPECT_EQ(skip.status, 204) << target;
    EXPECT_TRUE(skip.body.empty());
    EXPECT_EQ(skip.Get("Cache-Control"), "no-store");
  }
  EXPECT_EQ(get("/api/browser/sharp-frame?profile=nobody").status, 404);
}

// A goal run through POST /local/browser/do: the instant table without a
// fast model, then a scripted model set on the profile's manager after its
// first request (the service's adapter is set once and not again).
TEST_F(ServiceChromium, DoRuns) {
  Answer open = post("/local/browser/do", {{"goal", "打开 " + site_.url("/p1")}});
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(open.str("status"), "done");
  EXPECT_TRUE(jsx::Truthy(open.get("usedInstant")));
  Answer config = post("/local/browser/do", {{"goal", "去第二页"}});
  ASSERT_EQ(config.status, 200) << config.body;
  EXPECT_EQ(config.str("status"), "need_config");

  auto b = std::make_shared<testsupport::ScriptedFastBackend>();
  b->turns = {{"goto " + site_.url("/p2")}, {"done 到第二页了"}};
  srv_.state().browser->SetFastBackend(b);
  Answer run = post("/local/browser/do", {{"Goal", " 去第二页 "}, {"maxSteps", 5}, {"timeoutSec", 30}});
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.str("status"), "done");
  EXPECT_EQ(run.str("summary"), "到第二页了");
  EXPECT_EQ(run.str("url"), site_.url("/p2"));
  EXPECT_FALSE(run.str("targetId").empty());
  const jsx::List* steps = run.get("steps").AsList();
  ASSERT_TRUE(steps && steps->size() == 1) << run.body;
  EXPECT_EQ(str(steps->front(), "action"), "goto");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(steps->front(), "ok")));
  for (const char* key : {"elapsedMs", "snapMs", "modelMs", "execMs", "fullSnapSteps"}) {
    EXPECT_GT(jsx::Num(run.get(key)), 0) << key << " " << run.body;
  }
  EXPECT_EQ(run.str("agent"), "claude");
  EXPECT_EQ(b->prompts.size(), 2u);
}

// GET /api/browser/events over the admin socket with a real browser: the
// first status, a connect, the agent's viewport lock (a viewer's resize is
// ignored, a new viewer hears the locked size at once), and a reader that
// stops reading loses its oldest events only.
TEST_F(ServiceChromium, EventStream) {
  auto dial = [&] {
    auto c = localipc::Dial(home_, localipc::After(5s));
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    if (!c) return -1;
    // The readers here block.
    ::fcntl(c->fd(), F_SETFL, ::fcntl(c->fd(), F_GETFL) & ~O_NONBLOCK);
    return c->ReleaseFd();
  };
  auto subscribe = [&] { return std::make_unique<SSEClient>(dial(), "/api/browser/events?clientId=v1"); };
  auto connected = [](const server::testing::SSEEvent& e) {
    auto doc = jsx::Decode(e.data);
    return doc && jsx::Truthy(jsx::Get(*doc, "connected"));
  };

  auto before = subscribe();
  auto first = before->At(0);
  ASSERT_TRUE(first) << before->Head();
  EXPECT_EQ(first->name, "status");
  EXPECT_FALSE(connected(*first));
  Answer conn = post("/api/browser/connect", {{"url", site_.url("/p1")}});
  ASSERT_EQ(conn.status, 200) << conn.body;
  EXPECT_TRUE(Eventually(
      [&] {
        auto all = before->Named("status");
        return std::any_of(all.begin(), all.end(), connected);
      },
      30s));

  // Connected, the viewport following the window: status alone.
  auto plain = subscribe();
  ASSERT_TRUE(plain->At(0));
  EXPECT_EQ(plain->At(0)->name, "status");
  EXPECT_TRUE(connected(*plain->At(0)));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(plain->Named("viewport").empty());

  Answer mobile = act("viewport", {{"preset", "mobile"}});
  ASSERT_EQ(mobile.status, 200) << mobile.body;
  // A viewer's window following its own size is refused while an agent holds it.
  Answer resize = post("/api/browser/viewport", {{"width", 800}, {"height", 600}, {"passive", true}});
  ASSERT_EQ(resize.status, 200) << resize.body;
  EXPECT_EQ(resize.body, R"({"ok":true,"ignored":true})");
  auto locked = subscribe();
  auto second = locked->At(1);
  ASSERT_TRUE(second) << locked->Count();
  EXPECT_EQ(locked->At(0)->name, "status");
  EXPECT_EQ(second->name, "viewport");
  auto vp = jsx::Decode(second->data);
  ASSERT_TRUE(vp) << second->data;
  EXPECT_EQ(jsx::Num(jsx::Get(*vp, "width")), 390) << second->data;
  EXPECT_EQ(jsx::Num(jsx::Get(*vp, "height")), 844) << second->data;
  ASSERT_EQ(act("viewport", {{"auto", true}}).status, 200);

  // A reader that does not read: the socket and the stream's backlog fill,
  // then the queue keeps the newest. The flood's last status is the only one
  // preferring "cdp".
  const int fd = dial();
  ASSERT_GE(fd, 0);
  const std::string req = "GET /api/browser/events HTTP/1.1\r\nHost: vesk\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  auto m = srv_.state().browser;
  std::this_thread::sleep_for(500ms);  // the stream subscribed
  constexpr int kFlood = 3000;
  for (int i = 0; i < kFlood; ++i) (void)m->UpdateConfig(browser::Ctx(), i + 1 == kFlood ? "cdp" : "managed");
  std::string got;
  char chunk[65536];
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) break;  // drained
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  size_t statuses = 0, at = 0;
  for (size_t p = 0; (p = got.find("event: status", p)) != std::string::npos; p += 13) ++statuses, at = p;
  EXPECT_GT(statuses, 32u);
  EXPECT_LT(statuses, static_cast<size_t>(kFlood));
  ASSERT_NE(at, 0u);
  EXPECT_NE(got.find(R"("preferredMode":"cdp")", at), std::string::npos) << got.substr(at, 300);
  // Still open: the next change arrives.
  (void)m->UpdateConfig(browser::Ctx(), "managed");
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  ssize_t n = ::read(fd, chunk, sizeof chunk);
  EXPECT_GT(n, 0);
  EXPECT_NE(std::string_view(chunk, n > 0 ? static_cast<size_t>(n) : 0).find("event: status"), std::string::npos);
  ::close(fd);
}

}  // namespace
}  // namespace vesk
