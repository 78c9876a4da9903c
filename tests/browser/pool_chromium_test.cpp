// The profile pool and the local DevTools proxy with Debian's chromium: three
// profiles on two launch slots, and an outside agent's DevTools client that
// keeps its proxy address across a relaunch.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/manager.h"
#include "browser/manager_impl.h"
#include "browser/pool.h"
#include "cdp/client.h"
#include "cdp/ws.h"
#include "jsx/jsx.h"
#include "testkit/testkit.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

vesk::Ctx within() { return vesk::Ctx::Background().WithTimeout(30s); }

template <class F>
bool eventually(F done, std::chrono::milliseconds within = 15s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0 && std::filesystem::exists("/proc/" + std::to_string(pid)); }

class PoolChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH);
    env.Set("VESK_BROWSER_HEADLESS", "1");
    env.Set("VESK_BROWSER_CDP_WS", nullptr);
  }
  std::shared_ptr<Pool> make(int maxRunning) {
    return Pool::New({.home = home.path(), .log = [](std::string_view) {}}, maxRunning, {.noSweep = true});
  }
  static int pidOf(Manager& m) {
    auto& in = internals(m);
    std::lock_guard lock(in.mu);
    return in.managedPID;
  }

  testkit::TempDir home;
  testkit::ScopedEnv env;
};

TEST_F(PoolChromium, TheIdleBrowserUsedLongestAgoMakesRoom) {
  auto pool = make(2);
  for (auto name : {"one", "two", "three"}) ASSERT_TRUE(pool->Create(name));
  auto one = pool->Get("one").value().manager;
  auto two = pool->Get("two").value().manager;
  auto three = pool->Get("three").value().manager;
  ASSERT_TRUE(one->Connect(within(), {}));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(two->Connect(within(), {}));
  const int pidOne = pidOf(*one);
  EXPECT_EQ(pool->List(false).runningCount, 2);
  // Each profile runs on its own folder, branded with its name.
  EXPECT_THAT(testkit::ReadAll(home.Path("browser/profiles/one/Default/Preferences")), HasSubstr("Vesk · one"));

  auto out = three->Connect(within(), {});
  ASSERT_TRUE(out) << out.error->message;
  EXPECT_FALSE(one->IsRunning());
  EXPECT_TRUE(two->IsRunning());
  EXPECT_TRUE(eventually([&] { return !alive(pidOne); }));
  EXPECT_EQ(pool->List(false).runningCount, 2);

  // A busy browser is never put to sleep: with both busy, no room.
  auto endTwo = internals(*two).beginAction();
  auto endThree = internals(*three).beginAction();
  auto refused = one->Connect(within(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error->message, "同时运行的独立环境已达上限，请先关闭部分环境后再试");
  endTwo();
  endThree();
  pool->Shutdown();
  EXPECT_FALSE(two->IsRunning());
  EXPECT_FALSE(three->IsRunning());
}

TEST_F(PoolChromium, AnOutsideAgentKeepsItsProxyAddressAcrossARelaunch) {
  auto pool = make(0);
  auto m = pool->Default();
  auto proxy = m->EnsureProxy();
  ASSERT_TRUE(proxy) << proxy.error().message;

  // No browser runs yet: the first request through the proxy brings one up.
  auto dial = [&] {
    return cdp::Client::Dial(within(), *proxy + "?sid=agent-1", [](cdp::Client&, const cdp::Event&) {},
                             [](cdp::Client&, const Error&) {});
  };
  auto c = dial();
  ASSERT_TRUE(c) << c.error().message;
  auto version = (*c)->Call(within(), "", "Browser.getVersion");
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_THAT(*version, HasSubstr("protocolVersion"));
  EXPECT_TRUE(m->IsRunning());
  EXPECT_TRUE(m->Status().agentControlled);
  // The cold launch branded the default profile.
  EXPECT_THAT(testkit::ReadAll(home.Path("browser/profile/Default/Preferences")), HasSubstr(R"("name":"Vesk")"));

  // A page's own DevTools path reaches that page.
  auto targets = (*c)->Call(within(), "", "Target.getTargets");
  ASSERT_TRUE(targets);
  std::string page;
  auto doc = jsx::Decode(*targets).value();
  for (const auto& t : *jsx::Get(doc, "targetInfos").AsList()) {
    if (jsx::Str(jsx::Get(t, "type")) == "page") page = jsx::Str(jsx::Get(t, "targetId"));
  }
  ASSERT_FALSE(page.empty());
  const std::string base = proxy->substr(0, proxy->size() - std::string_view("/devtools/browser").size());
  auto pageConn = cdp::Client::Dial(within(), base + "/devtools/page/" + page + "?sid=agent-1",
                                    [](cdp::Client&, const cdp::Event&) {}, [](cdp::Client&, const Error&) {});
  ASSERT_TRUE(pageConn) << pageConn.error().message;
  auto eval = (*pageConn)->Call(within(), "", "Runtime.evaluate", jsx::Obj({{"expression", "6*7"}}));
  ASSERT_TRUE(eval) << eval.error().message;
  EXPECT_THAT(*eval, HasSubstr("42"));

  // The browser goes: the relayed connections end, the address stays and a
  // new client brings the browser up again.
  const int pid = pidOf(*m);
  (void)m->Disconnect(Stop::kStopBrowser);
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  EXPECT_FALSE((*c)->Call(vesk::Ctx::Background().WithTimeout(2s), "", "Browser.getVersion"));
  EXPECT_EQ(m->ProxyWSURL(), *proxy);
  auto again = dial();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE((*again)->Call(within(), "", "Browser.getVersion"));
  EXPECT_NE(pidOf(*m), pid);
  (void)(*again)->Close();
  (void)(*c)->Close();
  (void)(*pageConn)->Close();
  pool->Shutdown();
}

// An outside client's own view of the pipe: every message it receives.
struct RawClient {
  std::unique_ptr<cdp::WSConn> ws;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // guarded by mu

  explicit RawClient(std::unique_ptr<cdp::WSConn> conn) : ws(std::move(conn)) {
    reader = std::thread([this] {
      for (;;) {
        auto m = ws->ReadMessage();
        if (!m) return;
        std::lock_guard lock(mu);
        got.push_back(std::move(m->payload));
        cv.notify_all();
      }
    });
  }
  ~RawClient() {
    ws->Abort();
    reader.join();
  }
  void send(int id, std::string_view method, const jsx::Value& params, std::string_view session = "") {
    auto o = jsx::Obj({{"id", id}, {"method", std::string(method)}, {"params", params}});
    if (!session.empty()) o->Set("sessionId", std::string(session));
    ASSERT_TRUE(ws->WriteText(jsx::Marshal(jsx::Value(o)).value()));
  }
  // The first message that `pick` accepts, waited for.
  jsx::Value waitFor(const std::function<bool(const jsx::Value&)>& pick) {
    std::unique_lock lock(mu);
    jsx::Value found;
    cv.wait_for(lock, 20s, [&] {
      for (const auto& raw : got) {
        auto v = jsx::Decode(raw);
        if (v && pick(*v)) {
          found = *v;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  jsx::Value reply(int id) {
    return waitFor([id](const jsx::Value& v) { return jsx::Num(jsx::Get(v, "id")) == id; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return got;
  }
};

TEST_F(PoolChromium, TwoOutsideClientsNeverSeeEachOthersTraffic) {
  auto pool = make(0);
  auto m = pool->Default();
  auto proxy = m->EnsureProxy();
  ASSERT_TRUE(proxy) << proxy.error().message;
  ASSERT_TRUE(m->Connect(within(), {}));
  auto a = cdp::DialWS(within(), *proxy + "?sid=agent-a");
  auto b = cdp::DialWS(within(), *proxy + "?sid=agent-b");
  ASSERT_TRUE(a && b);
  RawClient ca(std::move(*a)), cb(std::move(*b));

  // The same ids on both, each on a tab and a session of its own.
  struct Side {
    RawClient& c;
    std::string name, target, session;
  } sides[] = {{ca, "alpha"}, {cb, "beta"}};
  for (Side& s : sides) {
    s.c.send(1, "Target.createTarget", jsx::Obj({{"url", "about:blank"}}));
    s.target = jsx::Str(jsx::Path(s.c.reply(1), {"result", "targetId"}));
    ASSERT_FALSE(s.target.empty()) << s.name;
    s.c.send(2, "Target.attachToTarget", jsx::Obj({{"targetId", s.target}, {"flatten", true}}));
    s.session = jsx::Str(jsx::Path(s.c.reply(2), {"result", "sessionId"}));
    ASSERT_FALSE(s.session.empty()) << s.name;
    s.c.send(3, "Runtime.enable", jsx::Obj({}), s.session);
  }
  for (Side& s : sides) {
    s.c.send(4, "Runtime.evaluate",
             jsx::Obj({{"expression", "console.log('from-" + s.name + "'), '" + s.name + "'"}, {"returnByValue", true}}),
             s.session);
  }
  for (Side& s : sides) {
    EXPECT_EQ(jsx::Str(jsx::Path(s.c.reply(4), {"result", "result", "value"})), s.name);
    auto logged = s.c.waitFor([&](const jsx::Value& v) {
      return jsx::Str(jsx::Get(v, "method")) == "Runtime.consoleAPICalled" &&
             jsx::Str(jsx::Get(v, "sessionId")) == s.session;
    });
    EXPECT_FALSE(logged.IsAbsent()) << s.name;
  }
  // A session that is another client's is refused without reaching it.
  ca.send(5, "Runtime.evaluate", jsx::Obj({{"expression", "1"}}), sides[1].session);
  EXPECT_EQ(jsx::Num(jsx::Path(ca.reply(5), {"error", "code"})), -32001);
  // Chromium answers a message with its id twice by the first one, which
  // the pipe never mapped: the router answers it instead, so the reply can
  // reach no other conversation's call.
  ASSERT_TRUE(ca.ws->WriteText(R"({"id":6,"id":7,"method":"Browser.getVersion"})"));
  EXPECT_EQ(jsx::Num(jsx::Path(ca.reply(6), {"error", "code"})), -32600);

  for (int i = 0; i < 2; ++i) {
    const Side& me = sides[i];
    const Side& other = sides[1 - i];
    std::map<double, int> replies;
    for (const std::string& raw : me.c.all()) {
      EXPECT_EQ(raw.find(other.session), std::string::npos) << me.name << ": " << raw;
      EXPECT_EQ(raw.find(other.target), std::string::npos) << me.name << ": " << raw;
      EXPECT_EQ(raw.find("from-" + other.name), std::string::npos) << me.name << ": " << raw;
      auto v = jsx::Decode(raw).value();
      if (!jsx::Get(v, "id").IsAbsent()) ++replies[jsx::Num(jsx::Get(v, "id"))];
    }
    for (const auto& [id, n] : replies) EXPECT_EQ(n, 1) << me.name << " id " << id;
  }
  // Its browser session is the client's own: the service's tabs go on.
  EXPECT_TRUE(m->Status().connected);
  pool->Shutdown();
}

}  // namespace
}  // namespace vesk::browser
