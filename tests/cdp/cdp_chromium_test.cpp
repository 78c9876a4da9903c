// The DevTools client on a real browser: many threads share one connection,
// every reply finds its caller, and the browser's own close ends the client.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cdp/client.h"
#include "support/chromium.h"

namespace vesk::cdp {
namespace {

using namespace std::chrono_literals;

agent::Ctx within(std::chrono::milliseconds d = 10s) { return agent::Ctx::Background().WithTimeout(d); }

TEST(ChromiumClientTest, DrivesARealBrowser) {
  auto chrome = testsupport::HeadlessChromium::Start();
  ASSERT_TRUE(chrome) << chrome.error().message;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> created;  // guarded by mu
  std::optional<Error> closedWith;   // guarded by mu
  auto client = Client::Dial(
      within(), (*chrome)->WSURL(),
      [&](Client&, const Event& e) {
        if (e.method != "Target.targetCreated") return;
        TargetInfo t;
        auto v = jsx::Decode(e.params);
        if (v && FromJSON(jsx::Get(*v, "targetInfo"), t)) {
          std::lock_guard lock(mu);
          created.push_back(t.type);
          cv.notify_all();
        }
      },
      [&](Client&, const Error& err) {
        std::lock_guard lock(mu);
        closedWith = err;
        cv.notify_all();
      });
  ASSERT_TRUE(client) << client.error().message;
  Client& c = **client;

  // The page the browser opened, attached in flattened mode.
  auto targets = c.Call(within(), "", "Target.getTargets");
  ASSERT_TRUE(targets) << targets.error().message;
  std::string pageID;
  const jsx::Value listed = jsx::Decode(*targets).value();
  ASSERT_TRUE(jsx::Get(listed, "targetInfos").AsList()) << *targets;
  for (const jsx::Value& v : *jsx::Get(listed, "targetInfos").AsList()) {
    TargetInfo t;
    auto st = FromJSON(v, t);
    ASSERT_TRUE(st) << st.error().message << " in " << *targets;
    if (t.type == "page") pageID = t.targetId;
  }
  ASSERT_FALSE(pageID.empty()) << *targets;
  auto attached = c.Call(within(), "", "Target.attachToTarget", jsx::Obj({{"targetId", pageID}, {"flatten", true}}));
  ASSERT_TRUE(attached) << attached.error().message;
  const std::string session = jsx::Str(jsx::Get(jsx::Decode(*attached).value(), "sessionId"));
  ASSERT_FALSE(session.empty());

  // Eight threads share the connection; each reply belongs to its call.
  std::atomic<int> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) {
        const int want = t * 1000 + i;
        auto r = c.Call(within(), session, "Runtime.evaluate",
                        jsx::Obj({{"expression", fmt::format("{}+{}", t * 1000, i)}, {"returnByValue", true}}));
        if (!r) {
          ADD_FAILURE() << r.error().message;
          return;
        }
        auto v = jsx::Decode(*r);
        if (v && jsx::Num(jsx::Path(*v, {"result", "value"})) == want) ++matched;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(matched.load(), 2000);

  // A cancelled command's reply is dropped; the next one is answered.
  std::atomic<bool> lateCalled{false};
  auto slow = c.CallAsync(session, "Runtime.evaluate",
                          jsx::Obj({{"expression", "new Promise(r => setTimeout(() => r(7), 300))"},
                                    {"awaitPromise", true}}),
                          [&](int64_t, const Status&) { lateCalled = true; });
  ASSERT_TRUE(slow);
  EXPECT_TRUE(c.CancelPending(*slow));
  std::this_thread::sleep_for(500ms);
  auto after = c.Call(within(), session, "Runtime.evaluate", jsx::Obj({{"expression", "6*7"}, {"returnByValue", true}}));
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(jsx::Num(jsx::Path(jsx::Decode(*after).value(), {"result", "value"})), 42);
  EXPECT_FALSE(lateCalled.load());

  // A protocol error comes back as the browser wrote it.
  ProtocolError pe;
  auto bad = c.Call(within(), "", "Target.closeTarget", jsx::Obj({{"targetId", "nope"}}), &pe);
  ASSERT_FALSE(bad);
  EXPECT_NE(pe.code, 0);
  EXPECT_EQ(bad.error().message, pe.Text());

  // Events: a new tab announces itself.
  ASSERT_TRUE(c.Call(within(), "", "Target.setDiscoverTargets", jsx::Obj({{"discover", true}})));
  ASSERT_TRUE(c.Call(within(), "", "Target.createTarget", jsx::Obj({{"url", "about:blank"}})));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return std::count(created.begin(), created.end(), "page") >= 2; }));
  }

  // The browser's own close ends the client.
  (void)c.Call(within(), "", "Browser.close");
  EXPECT_TRUE(c.WaitDone(within()));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return closedWith.has_value(); }));
  }
  auto late = c.Call(within(), "", "Browser.getVersion");
  EXPECT_FALSE(late);
  EXPECT_TRUE((*chrome)->WaitExit(20));
}

}  // namespace
}  // namespace vesk::cdp
