/*
 * Drives a running proxy over real loopback sockets, with raw HTTP requests where status and body
 * matter and WebSocket clients where relaying does. Two kinds of browser stand behind it: the test
 * kit's scripted one, reached by a WebSocket address, and a small thread that answers on a pipe.
 * Hooks can run on threads other than the test's, so what they record is atomic or under a mutex.
 * The tests of the bounds pile up unread replies or unanswered calls and wait for the proxy's
 * counters to settle before comparing, since a client's end is noticed in the background. The last
 * test goes through a Manager instead.
 */
#include "browser/proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/manager_testutil.h"
#include "cdp/pipe.h"
#include "cdp/url.h"
#include "cdp/ws.h"
#include "jsx/jsx.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Status 0 with an empty body means no usable answer came; no HTTP status is 0, so a caller's
// comparison fails by itself.
struct Reply {
  int status = 0;
  std::string body;
};

// One raw request on a fresh connection; the proxy closes it after answering.
Reply rawRequest(int port, const std::string& request) {
  Reply out;
  const int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return out;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // Reads until the other side closes, without looking at a length header. It suits answers after
  // which the proxy closes; an accepted upgrade would keep it waiting for as long as the
  // connection stays open.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // In "HTTP/1.1 503 ..." the version and the space take nine characters, so the three digits
  // start at index 9 and end at 12. A shorter answer leaves the status at 0.
  if (got.size() > 12) out.status = std::atoi(got.substr(9, 3).c_str());
  if (const size_t end = got.find("\r\n\r\n"); end != std::string::npos) out.body = got.substr(end + 4);
  return out;
}

// Holds its own strings because the hook hands out views, which need not outlive the call.
struct Pointer {
  std::string sid, type, button;
  double x = 0, y = 0;
};

// One proxy in front of the scripted browser. The hooks reach the members through `this`, and
// members are destroyed in reverse order, so the proxy, declared last, is let go before the
// counters, the list and the browser it uses.
struct ProxyRig {
  testing::Rig rig;  // the scripted browser
  std::atomic<int> launches{0};
  std::atomic<int> activity{0};
  std::atomic<int> connChanges{0};
  std::mutex mu;
  std::vector<Pointer> pointers;
  // What a launch yields; a test swaps it for one that fails, gives a bad address or closes the
  // proxy. The hook reads it without a lock, so it is replaced only while no request is under way.
  std::function<Result<std::string>()> upstream = [this]() -> Result<std::string> { return rig.fake->WSURL(); };
  std::shared_ptr<CDPProxy> proxy;

  ProxyRig() {
    proxy = CDPProxy::Start(ProxyHooks{
                                .onPointer =
                                    [this](std::string_view sid, std::string_view type, double x, double y,
                                           std::string_view button) {
                                      std::lock_guard lock(mu);
                                      // The braces follow the field order of `Pointer`, with the
                                      // button before the point, not the order of the hook's
                                      // parameters.
                                      pointers.push_back({std::string(sid), std::string(type), std::string(button), x, y});
                                    },
                                .ensureUpstream = [this](const vesk::Ctx&) -> Result<Upstream> {
                                  ++launches;
                                  // Keeps the launch running long enough for concurrent requests
                                  // to meet it. A launch that ended at once could be over before
                                  // the second request came, and sharing one would go untested.
                                  std::this_thread::sleep_for(100ms);
                                  // A failure is passed on as the hook's own result; its text is
                                  // what the 502 answers carry.
                                  return Upstream{.ws = TRY(upstream())};
                                },
                                .onActivity = [this] { ++activity; },
                                .onConnChange = [this] { ++connChanges; },
                            })
                .value();
  }
  int port() const { return std::stoi(cdp::ParseURL(proxy->WSURL()).value().Port()); }
  std::string token() const {
    const std::string url = proxy->WSURL();
    // The 5 is the length of "/cdp/"; the 64 characters after it are the 32 token bytes in hex.
    const size_t at = url.find("/cdp/") + 5;
    return url.substr(at, 64);
  }
  // An empty `host` stands for the right one and an empty `origin` leaves that header out, so a
  // case names only what it changes.
  Reply get(std::string_view path, std::string_view host = "", std::string_view origin = "") {
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", path,
                                  host.empty() ? fmt::format("127.0.0.1:{}", port()) : std::string(host));
    if (!origin.empty()) req += fmt::format("Origin: {}\r\n", origin);
    return rawRequest(port(), req + "\r\n");
  }
  Reply version(std::string_view query = "") { return get("/cdp/" + token() + "/json/version" + std::string(query)); }
};

// Each refused case departs from a good request in one respect, so the expected text tells which
// check answered. The upstream is set first, so the good ones need no launch.
TEST(LocalProxy, GuardsHostOriginAndToken) {
  ProxyRig r;
  ASSERT_TRUE(r.proxy->SetUpstream(r.rig.fake->WSURL()));
  const std::string p = std::to_string(r.port());
  const std::string path = "/cdp/" + r.token() + "/json/version";
  std::string wrong = r.token();
  // Changes one digit and keeps the length and the hex form: an 'a' becomes 'b' and anything else
  // becomes 'a', so the result differs from the real token whatever was drawn.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  // `body` is looked for inside the answer, so a 200 case needs just the proxy's name. A loopback
  // origin passes with a port other than the proxy's, while the host must carry the proxy's own
  // port. "/json/version" without a token gives 403 and not 404: the token is judged before the
  // rest of the path.
  struct Case {
    std::string path, host, origin;
    int status;
    std::string body;
  } cases[] = {
      {path, "127.0.0.1:" + p, "", 200, "Vesk-CDP-Proxy"},
      {path, "LOCALHOST:" + p, "", 200, "Vesk-CDP-Proxy"},
      {path, "[::1]:" + p, "", 200, "Vesk-CDP-Proxy"},
      {path, "127.0.0.2:" + p, "", 403, "forbidden host\n"},
      {path, "127.0.0.1:1", "", 403, "forbidden host\n"},
      {path, "evil.example", "", 403, "forbidden host\n"},
      {path, "", "http://localhost:9999", 200, "Vesk-CDP-Proxy"},
      {path, "", "https://127.0.0.1", 200, "Vesk-CDP-Proxy"},
      {path, "", "null", 403, "forbidden origin\n"},
      {path, "", "NULL", 403, "forbidden origin\n"},
      {path, "", "https://evil.example", 403, "forbidden origin\n"},
      {path, "", "file://localhost", 403, "forbidden origin\n"},
      {"/cdp/" + wrong + "/json/version", "", "", 403, "forbidden token\n"},
      {"/cdp/" + r.token().substr(1) + "/json/version", "", "", 403, "forbidden token\n"},
      {"/json/version", "", "", 403, "forbidden token\n"},
      {"/cdp/" + r.token() + "/devtools/page/x", "", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    // Names the failing case, as they all share the two checks below.
    SCOPED_TRACE(c.host + " " + c.origin + " " + c.path);
    Reply got = r.get(c.path, c.host, c.origin);
    EXPECT_EQ(got.status, c.status);
    EXPECT_THAT(got.body, HasSubstr(c.body));
  }
}

// The session's name is decoded, trimmed and encoded again: "%20agent%20one%20" is " agent one ",
// which comes back as "agent+one". The other key, `x`, is not carried into the address. The body
// is compared whole, so key order and the final newline count too.
TEST(LocalProxy, VersionNamesTheProxyWithTheSession) {
  ProxyRig r;
  ASSERT_TRUE(r.proxy->SetUpstream(r.rig.fake->WSURL()));
  Reply got = r.version("?sid=%20agent%20one%20&x=1");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, fmt::format(R"({{"Browser":"Vesk-CDP-Proxy","Protocol-Version":"1.3",)"
                                  R"("webSocketDebuggerUrl":"{}?sid=agent+one"}})"
                                  "\n",
                                  r.proxy->WSURL()));
  EXPECT_EQ(r.launches.load(), 0);  // an upstream is known
  EXPECT_GT(r.activity.load(), 0);
}

// A browser path, with or without an id, gives the upstream address as it stands and loses its
// query. Another path keeps just the scheme, host and port of the upstream. Sorting is a side
// effect of removing `sid`: "sid=a+b&z=2&a=1" becomes "a=1&z=2", but "z=2&a=1" stays in its order.
TEST(LocalProxy, UpstreamTargets) {
  const std::string up = "ws://127.0.0.1:9222/devtools/browser/current";
  EXPECT_EQ(buildUpstreamTarget(up, "/", ""), up);
  EXPECT_EQ(buildUpstreamTarget(up, "/devtools/browser", "sid=a"), up);
  EXPECT_EQ(buildUpstreamTarget(up, "/devtools/browser/old-id", "sid=a"), up);
  EXPECT_EQ(buildUpstreamTarget(up, "/devtools/page/P1", "sid=a+b&z=2&a=1"),
            "ws://127.0.0.1:9222/devtools/page/P1?a=1&z=2");
  EXPECT_EQ(buildUpstreamTarget(up, "/devtools/page/P1", "z=2&a=1"), "ws://127.0.0.1:9222/devtools/page/P1?z=2&a=1");
  EXPECT_EQ(stripProxySIDQuery("sid=x&b=%zz"), "sid=x&b=%zz");  // does not parse: unchanged
  EXPECT_EQ(stripProxySIDQuery("sid=x"), "");
}

TEST(LocalProxy, ConcurrentVersionRequestsStartOneLaunch) {
  ProxyRig r;
  std::vector<std::future<Reply>> all;
  // The explicit policy gives each request a thread of its own. The default one may put the work
  // off until `get()`, which would run the requests one after another.
  for (int i = 0; i < 10; ++i) all.push_back(std::async(std::launch::async, [&] { return r.version(); }));
  for (auto& f : all) EXPECT_EQ(f.get().status, 200);
  // Ten answers from one launch: a request either waited for the launch under way or found the
  // upstream it had set.
  EXPECT_EQ(r.launches.load(), 1);

  // A failing launch answers 502 with its text, as JSON and as plain text.
  r.proxy->ClearUpstream();
  // Takes effect because the upstream was just cleared; with one still known, the hook would not
  // be asked again.
  r.upstream = []() -> Result<std::string> { return Fail(Code::kUnavailable, "未找到可用的 Chrome"); };
  Reply v = r.version();
  EXPECT_EQ(v.status, 502);
  EXPECT_EQ(v.body, "{\"error\":\"未找到可用的 Chrome\"}\n");
  // The failure comes before the connection is upgraded, so the client still gets an ordinary HTTP
  // answer with a status and a text.
  Reply ws = rawRequest(r.port(), fmt::format("GET /cdp/{}/devtools/browser HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                              "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                              r.token(), r.port()));
  EXPECT_EQ(ws.status, 502);
  EXPECT_EQ(ws.body, "未找到可用的 Chrome\n");
  r.upstream = []() -> Result<std::string> { return std::string("not a url"); };
  // The hook may succeed with something that is no address; that ends as an error text too, and
  // the text quotes what was given.
  EXPECT_THAT(r.version().body, HasSubstr("无效的上游 CDP 地址：not a url"));
  // An upstream nobody listens on.
  ASSERT_TRUE(r.proxy->SetUpstream(fmt::format("ws://127.0.0.1:{}/devtools/browser/x", testkit::FreePort())));
  // The address is well formed this time, so no launch is tried and it is the dial that fails. The
  // answer has a fixed text, unlike the launch failure above.
  ws = rawRequest(r.port(), fmt::format("GET /cdp/{}/devtools/browser HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                        "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                        r.token(), r.port()));
  EXPECT_EQ(ws.status, 502);
  EXPECT_EQ(ws.body, "upstream dial failed\n");

  EXPECT_EQ(r.proxy->SetUpstream("http://127.0.0.1:1").error().message, "无效的上游 CDP 地址：http://127.0.0.1:1");
}

// The hook closes the proxy and then reports success, so the proxy has to notice the close after
// the hook returns. `Close` must also not wait for the request that is calling it, or both would
// hang.
TEST(LocalProxy, ClosedWhileSettingUp) {
  ProxyRig r;
  // Port and token are taken up front, before the hook closes the proxy in the middle of the
  // request.
  const int port = r.port();
  const std::string token = r.token();
  // The proxy closes while the browser comes up for a WebSocket request.
  r.upstream = [&r]() -> Result<std::string> {
    r.proxy->Close();
    return r.rig.fake->WSURL();
  };
  Reply got = rawRequest(port, fmt::format("GET /cdp/{}/devtools/browser HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                           "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                           "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                           token, port));
  // A request accepted before the close is still answered, with 503 and not the 502 of a failed
  // launch, and leaves no connection counted.
  EXPECT_EQ(got.status, 503);
  EXPECT_EQ(got.body, "proxy closed\n");
  EXPECT_EQ(r.proxy->ActiveConns(), 0);
}

TEST(LocalProxy, RelaysAndSurvivesARelaunch) {
  ProxyRig r;
  ASSERT_TRUE(r.proxy->SetUpstream(r.rig.fake->WSURL()));
  const vesk::Ctx ctx = vesk::Ctx::Background().WithTimeout(5s);
  // An old browser id still reaches the current browser.
  auto url = r.proxy->WSURL() + "/old-browser-id?sid=s1";
  auto c = cdp::DialWS(ctx, url).value();
  // One relayed client counts as two connections, its own side and the browser's.
  EXPECT_TRUE(testing::eventually([&] { return r.proxy->ActiveConns() == 2; }));
  // The hook tells of the step from none to the first client once, not once for each side.
  EXPECT_EQ(r.connChanges.load(), 1);
  ASSERT_TRUE(c->WriteText(R"({"id":1,"method":"Browser.getVersion"})"));
  auto reply = c->ReadMessage();
  ASSERT_TRUE(reply);
  EXPECT_THAT(reply->payload, HasSubstr(R"("id":1)"));
  ASSERT_TRUE(c->WriteText(R"({"id":2,"method":"Input.dispatchMouseEvent","params":{"type":"mousePressed","x":10.5,"y":20,"button":"left"}})"));
  ASSERT_TRUE(c->WriteText(R"({"id":3,"method":"Input.dispatchMouseEvent","params":{"type":"mouseMoved","x":11,"y":21}})"));
  ASSERT_TRUE(c->WriteText(R"({"id":4,"method":"Input.dispatchKeyEvent","params":{"type":"keyDown","key":"a"}})"));
  // Three replies mean that the browser has answered the calls, so the proxy has handled them
  // before the list is read.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->ReadMessage());
  {
    std::lock_guard lock(r.mu);
    // Three input calls but two pointers: the key event is relayed without being reported.
    ASSERT_EQ(r.pointers.size(), 2u);
    EXPECT_EQ(r.pointers[0].sid, "s1");
    EXPECT_EQ(r.pointers[0].type, "mousePressed");
    EXPECT_EQ(r.pointers[0].button, "left");
    EXPECT_EQ(r.pointers[0].x, 10.5);
    EXPECT_EQ(r.pointers[1].type, "mouseMoved");
  }
  // Relayed unchanged.
  EXPECT_TRUE(r.rig.fake->WaitReceived(4));

  // The browser relaunches: the relayed connection ends, the address stays.
  r.proxy->ClearUpstream();
  // Checked without waiting: the relayed connections are gone by the time `ClearUpstream` returns.
  EXPECT_EQ(r.proxy->ActiveConns(), 0);
  EXPECT_FALSE(c->ReadMessage());
  ASSERT_TRUE(r.proxy->SetUpstream(r.rig.fake->WSURL()));
  // Dials the very address the proxy gave before the relaunch.
  auto again = cdp::DialWS(ctx, r.proxy->WSURL()).value();
  ASSERT_TRUE(again->WriteText(R"({"id":5,"method":"Browser.getVersion"})"));
  EXPECT_TRUE(again->ReadMessage());
  (void)again->Close();
  // Waits, because here the client ends the connection and the proxy learns of it a little later.
  EXPECT_TRUE(testing::eventually([&] { return r.proxy->ActiveConns() == 0; }));

  r.proxy->Close();
  r.proxy->Close();  // once
  // A negative result means that nothing listens on the port any more; `WSURL` still gives the old
  // address after the close.
  EXPECT_LT(testkit::ConnectLoopback(r.port()), 0);
}

// A launched browser on the other end of a pipe: it answers every call on
// the session it was sent on, "Big.reply" with 1 MiB; "Never.reply" it
// never answers; it counts the "Mark" calls it answered.
struct PipeBrowser {
  // One MiB, so a number of "Big.reply" calls is also a number of MiB.
  static constexpr size_t kBig = size_t{1} << 20;
  osutil::UniqueFd fd;
  std::shared_ptr<cdp::BrowserPipe> pipe;
  int sessions = 0;  // of the browser's thread
  std::atomic<int> marks{0};
  std::thread thread;

  PipeBrowser() {
    auto ends = cdp::BrowserPipe::MakeEnds().value();
    fd = std::move(ends.browsers);
    pipe = cdp::BrowserPipe::Start(std::move(ends.ours));
    // Started last, as `run` uses the descriptor set above.
    thread = std::thread([this] { run(); });
  }
  ~PipeBrowser() {
    ::shutdown(fd.Get(), SHUT_RDWR);
    // The shutdown above makes a read or send that blocks in `run` return, so the join ends;
    // without it the thread could sit in `read` for good. The descriptor is closed after this,
    // with the members, when the thread no longer uses it.
    thread.join();
    pipe->Close();
  }
  // Messages end with a NUL and a read may bring several or a part of one. The inner loop answers
  // the whole ones and keeps the rest: from "A\0B\0C" it answers A and B, and C waits for the
  // bytes that complete it.
  void run() {
    std::string buffered;
    char chunk[64 * 1024];
    for (;;) {
      for (size_t nul; (nul = buffered.find('\0')) != std::string::npos;) {
        if (!answer(buffered.substr(0, nul))) return;
        buffered.erase(0, nul + 1);
      }
      const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
      if (n <= 0) return;
      buffered.append(chunk, static_cast<size_t>(n));
    }
  }
  // False means the pipe is gone and ends the thread. A message that does not decode, or one left
  // unanswered on purpose, gives true, so later ones are still served.
  bool answer(const std::string& msg) {
    auto v = jsx::Decode(msg);
    if (!v) return true;
    const auto id = static_cast<int64_t>(jsx::Num(jsx::Get(*v, "id")));
    const std::string method = jsx::Str(jsx::Get(*v, "method"));
    if (method == "Never.reply") return true;
    std::string reply = fmt::format(R"({{"id":{})", id);
    // The session is echoed because clients share the pipe and may use equal call ids; the id
    // alone would not tell whose reply it is.
    if (const std::string session = jsx::Str(jsx::Get(*v, "sessionId")); !session.empty()) {
      reply += fmt::format(R"(,"sessionId":"{}")", session);
    }
    if (method == "Target.attachToBrowserTarget") {
      // Each attach gets a new name, S1, S2 and so on, which keeps the clients apart. The doubled
      // braces become single ones in the format call; the branches below are plain text and write
      // them singly.
      reply += fmt::format(R"(,"result":{{"sessionId":"S{}"}}}})", ++sessions);
    } else if (method == "Big.reply") {
      reply += R"(,"result":{"data":")" + std::string(kBig, 'x') + "\"}}";
    } else {
      reply += R"(,"result":{}})";
    }
    reply.push_back('\0');
    // One send may take just a part of a 1 MiB reply, so the rest is sent from where it stopped.
    for (size_t off = 0; off < reply.size();) {
      const ssize_t n = ::send(fd.Get(), reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    // Counted after the reply is written. One thread answers in order, so a higher count means
    // that the calls received before the mark were dealt with too.
    if (method == "Mark") ++marks;
    return true;
  }
};

// The most this process held at once since the last reset, in KiB.
long peakKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}
// Writing 5 sets the high-water mark back to the present size; otherwise a higher peak from an
// earlier test would hide the growth measured here. The temporary stream is flushed and closed at
// the end of the statement.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A client that sends and never reads is dropped once 64 MiB wait for it,
// and only it: the other client keeps working, and what waited for the
// dropped one is let go.
TEST(LocalProxy, AClientThatNeverReadsIsDroppedAlone) {
  // Declared before the proxy so that it outlives it: the hook refers to it.
  PipeBrowser browser;
  auto proxy = CDPProxy::Start({.ensureUpstream = [&](const vesk::Ctx&) -> Result<Upstream> {
                                  return Upstream{.pipe = browser.pipe};
                                }})
                   .value();
  const vesk::Ctx ctx = vesk::Ctx::Background().WithTimeout(30s);
  auto idle = cdp::DialWS(ctx, proxy->WSURL()).value();
  auto busy = cdp::DialWS(ctx, proxy->WSURL()).value();
  ASSERT_TRUE(testing::eventually([&] { return proxy->ActiveConns() == 4; }));
  // Sends one call and takes the next message as its reply, so a reply with another id, or a
  // failed read, counts as a failure.
  auto roundTrip = [&](int id) {
    if (!busy->WriteText(fmt::format(R"({{"id":{},"method":"Browser.getVersion"}})", id))) return false;
    auto got = busy->ReadMessage();
    return got && jsx::Num(jsx::Get(jsx::Decode(got->payload).value_or(jsx::Value()), "id")) == id;
  };
  ASSERT_TRUE(roundTrip(1));

  resetPeak();
  const long before = peakKiB();
  ASSERT_GT(before, 0);
  // Well over both the 64 MiB one client may have waiting and the 160 MiB growth allowed below, so
  // a proxy that kept all replies would fail.
  constexpr int kBigReplies = 256;  // 256 MiB for a client that reads none
  // A thread of its own, so that the busy client makes its round trips while the big replies pile
  // up. A failed write ends it early, as happens once the client is dropped.
  std::thread sender([&] {
    for (int i = 0; i < kBigReplies; ++i) {
      if (!idle->WriteText(fmt::format(R"({{"id":{},"method":"Big.reply"}})", i))) break;
    }
  });
  for (int i = 2; i < 40; ++i) ASSERT_TRUE(roundTrip(i)) << i;
  // From four connections to two: the idle client and its browser side are gone, the busy pair
  // stays.
  EXPECT_TRUE(testing::eventually([&] { return proxy->ActiveConns() == 2; }, 60s));
  sender.join();
  EXPECT_TRUE(roundTrip(40));
#ifndef __SANITIZE_ADDRESS__
  // (The address sanitizer keeps what was freed for a while: no bound there.)
  EXPECT_LT(peakKiB() - before, 160 * 1024) << "KiB more at the peak";
#endif
  // The busy client has read its replies, so anything left here would belong to the dropped one.
  EXPECT_EQ(proxy->UnreadBytes(), 0);

  // What reached the dropped client before the end is less than it asked for.
  size_t got = 0;
  while (auto m = idle->ReadMessage()) got += m->payload.size();
  EXPECT_LT(got, kBigReplies * PipeBrowser::kBig);
  proxy->Close();
}

// Threads of this process now.
int threadCount() {
  // The kernel lists each thread as a directory under this path.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// The initializers run in the order of the members: the browser exists before the proxy whose hook
// hands out its pipe, and it is destroyed after it.
struct BoundRig {
  PipeBrowser browser;
  std::shared_ptr<CDPProxy> proxy = CDPProxy::Start({.ensureUpstream = [this](const vesk::Ctx&) -> Result<Upstream> {
                                                       return Upstream{.pipe = browser.pipe};
                                                     }})
                                        .value();
  vesk::Ctx ctx = vesk::Ctx::Background().WithTimeout(60s);

  std::unique_ptr<cdp::WSConn> dial() { return cdp::DialWS(ctx, proxy->WSURL()).value(); }
  static bool roundTrip(cdp::WSConn& c, int id) {
    if (!c.WriteText(fmt::format(R"({{"id":{},"method":"Browser.getVersion"}})", id))) return false;
    auto got = c.ReadMessage();
    return got && jsx::Num(jsx::Get(jsx::Decode(got->payload).value_or(jsx::Value()), "id")) == id;
  }
  // Sends `n` calls of `method` without reading a reply.
  static void send(cdp::WSConn& c, int n, std::string_view method, int firstID = 1) {
    // Ids run upwards from `firstID`. A failed assertion leaves just this helper, and the test
    // that called it goes on.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(c.WriteText(fmt::format(R"({{"id":{},"method":"{}"}})", firstID + i, method)));
  }
};

// Relayed connections hold no thread each, and one past the bound is
// refused while those relayed keep working; a freed place takes a new one.
TEST(LocalProxy, RelayedConnectionsAreBoundedAndHoldNoThread) {
  BoundRig r;
  auto first = r.dial();
  ASSERT_TRUE(BoundRig::roundTrip(*first, 1));
  // Counted after the first round trip, so the threads that serve the pipe and the first client
  // are already in the number.
  const int before = threadCount();
  std::vector<std::unique_ptr<cdp::WSConn>> clients;
  for (int i = 1; i < 64; ++i) clients.push_back(r.dial());
  ASSERT_TRUE(testing::eventually([&] { return r.proxy->ActiveConns() == 128; }));
  EXPECT_EQ(r.proxy->Counts().clients, 64);
  // 63 more clients may add at most three threads. It waits because threads used while connecting
  // may take a moment to end.
  EXPECT_TRUE(testing::eventually([&] { return threadCount() - before < 4; })) << threadCount() - before;

  const std::string upgrade = fmt::format(
      "GET /cdp/{}/devtools/browser HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      r.proxy->WSURL().substr(r.proxy->WSURL().find("/cdp/") + 5, 64), cdp::ParseURL(r.proxy->WSURL()).value().Port());
  // Sent raw, since the status and text of the refusal are what is checked.
  const Reply refused = rawRequest(std::stoi(cdp::ParseURL(r.proxy->WSURL()).value().Port()), upgrade);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many DevTools connections\n");
  EXPECT_EQ(r.proxy->Counts().refused, 1);
  EXPECT_TRUE(BoundRig::roundTrip(*clients.back(), 2));

  (void)clients.front()->Close();
  // Waits for the place to be free; a dial right after the close could still meet the full count
  // and be refused.
  ASSERT_TRUE(testing::eventually([&] { return r.proxy->Counts().clients == 63; }));
  clients.front() = r.dial();
  EXPECT_TRUE(BoundRig::roundTrip(*clients.front(), 3));
  r.proxy->Close();
  EXPECT_EQ(r.proxy->ActiveConns(), 0);
}

// Clients that each stay under their own bound but together pass the
// budget: one holding most is dropped, the rest keep what waits for them,
// and a client that reads is answered throughout.
TEST(LocalProxy, WhatWaitsForAllClientsIsBounded) {
  BoundRig r;
  constexpr int64_t kMiB = int64_t{1} << 20;
  auto busy = r.dial();
  // A client asks for `replies` MiB it does not read; back once all came
  // from the browser (its mark did, last), or it was dropped before.
  std::vector<std::unique_ptr<cdp::WSConn>> idle;
  // Both counters are read before the dial, so a change in either belongs to what this client sets
  // off. A drop also ends the wait, because a dropped client's mark may never be answered.
  auto ask = [&](int replies) {
    const int marks = r.browser.marks.load();
    const int64_t dropped = r.proxy->Counts().dropped;
    idle.push_back(r.dial());
    BoundRig::send(*idle.back(), replies, "Big.reply");
    BoundRig::send(*idle.back(), 1, "Mark", replies + 1);
    return testing::eventually(
        [&] {
          return (r.browser.marks.load() > marks || r.proxy->Counts().dropped > dropped) &&
                 r.browser.pipe->PendingCalls() == 0;
        },
        30s);
  };
  // A small one first, then six of 63 MiB each: 398 MiB asked, of which
  // the sockets themselves hold some.
  ASSERT_TRUE(ask(20));
  // 63 MiB stays under the 64 MiB of one client, so it is the total that causes a drop: 20 + 6 x
  // 63 = 398 MiB against a budget of 256.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(ask(63));
    ASSERT_TRUE(BoundRig::roundTrip(*busy, i + 1));
  }
  const auto stats = r.proxy->Counts();
  // The peak is compared and not the present value, so even a short rise above the budget would
  // show.
  EXPECT_LE(stats.peakUnreadBytes, 256 * kMiB);
  EXPECT_GE(stats.dropped, 1);
  // Eight clients were dialed: the busy one, the small one and six large ones. With two dropped, 2
  // x (8 - 2) = 12 connections remain.
  EXPECT_EQ(r.proxy->ActiveConns(), 2 * (8 - stats.dropped));
  // Up to the replies each asked for; a dropped client ends before.
  std::vector<int> got;
  for (size_t i = 0; i < idle.size(); ++i) {
    // A reply that got lost then fails the count after 20 seconds instead of blocking the test.
    idle[i]->SetDeadline(std::chrono::steady_clock::now() + 20s);
    const int asked = i == 0 ? 20 : 63;
    int n = 0;
    while (n < asked && idle[i]->ReadMessage()) ++n;
    got.push_back(n);
  }
  EXPECT_EQ(got[0], 20);  // it never held most
  // Matches both ways: each dropped client lost some replies, and the large ones that stayed got
  // all 63.
  EXPECT_EQ(std::count_if(got.begin() + 1, got.end(), [](int n) { return n < 63; }), stats.dropped);
  EXPECT_TRUE(testing::eventually([&] { return r.proxy->UnreadBytes() == 0; }));
  r.proxy->Close();
}

// Calls the browser never answers wait only up to the bound per client:
// past it they are answered at once with an error, and another client's
// calls go on.
TEST(LocalProxy, UnansweredCallsOfAClientAreBounded) {
  BoundRig r;
  auto stuck = r.dial();
  auto other = r.dial();
  // Five calls past the bound of 10,000.
  constexpr int kCalls = 10'005;
  BoundRig::send(*stuck, kCalls, "Never.reply");
  stuck->SetDeadline(std::chrono::steady_clock::now() + 20s);
  // The first 10,000 calls get no answer, so the first messages to arrive are the five errors, for
  // ids 10,001 to 10,005 in order.
  for (int i = 0; i < kCalls - 10'000; ++i) {
    auto m = stuck->ReadMessage();
    ASSERT_TRUE(m);
    auto v = jsx::Decode(m->payload).value_or(jsx::Value());
    EXPECT_EQ(jsx::Num(jsx::Get(v, "id")), 10'001 + i);
    EXPECT_EQ(jsx::Str(jsx::Get(jsx::Get(v, "error"), "message")), cdp::kTooManyPendingText);
  }
  // The refused calls do not count as pending on the pipe: they were answered without the browser.
  EXPECT_EQ(r.browser.pipe->PendingCalls(), 10'000u);
  EXPECT_TRUE(BoundRig::roundTrip(*other, 1));
  (void)stuck->Close();
  // Closing the client gives up its pending calls, though the browser never answered them.
  EXPECT_TRUE(testing::eventually([&] { return r.browser.pipe->PendingCalls() == 0; }));
  EXPECT_TRUE(BoundRig::roundTrip(*other, 2));
  r.proxy->Close();
}

// The same pieces as a Manager joins them: its proxy outlives the browser connection, and relayed
// clients show up in its status and events.
TEST(LocalProxy, ManagerHookUp) {
  testing::Rig rig;
  auto& m = rig.start();
  auto first = m.EnsureProxy();
  ASSERT_TRUE(first);
  EXPECT_EQ(m.EnsureProxy().value(), *first);  // one proxy
  EXPECT_EQ(m.ProxyWSURL(), *first);
  EXPECT_EQ(m.ActiveWSURL(), *first);
  ASSERT_TRUE(rig.connectCDP());
  // Subscribed before the client dials, so its pointer event cannot be missed.
  auto sub = m.SubscribeWithPeer({}, "");
  // A relayed client marks the browser as agent-controlled while it stays.
  auto c = cdp::DialWS(vesk::Ctx::Background().WithTimeout(5s), *first + "?sid=agent-7").value();
  EXPECT_TRUE(testing::eventually([&] { return m.Status().agentControlled; }));
  ASSERT_TRUE(c->WriteText(R"({"id":9,"method":"Input.dispatchMouseEvent","params":{"type":"mousePressed","x":3,"y":4,"button":"left"}})"));
  bool pointer = false;
  ASSERT_TRUE(testing::eventually([&] {
    // Takes out all waiting events and passes over other kinds. `pointer` lives outside the
    // function, so a match stays found on later tries.
    while (auto e = sub.events->TryPop()) {
      if (e->kind == "agent_pointer" && jsx::Str(jsx::Get(e->data, "sessionId")) == "agent-7") pointer = true;
    }
    return pointer;
  }));
  (void)c->Close();
  EXPECT_TRUE(testing::eventually([&] { return internals(m).proxy->ActiveConns() == 0; }));
  // Moves the rig's clock instead of sleeping. The closed connection alone does not clear the mark
  // while the recent pointer still holds it.
  rig.clock->Advance(6s);  // the pointer's own agent mark ends too
  EXPECT_TRUE(testing::eventually([&] { return !m.Status().agentControlled; }));
  // A disconnect drops the upstream; the proxy stays.
  (void)m.Disconnect(Stop::kKeepRunning);
  EXPECT_EQ(m.ActiveWSURL(), *first);
  m.Close();
  // After the Manager closes there is no address to hand out and no new proxy can be had.
  EXPECT_EQ(m.ProxyWSURL(), "");
  EXPECT_FALSE(m.EnsureProxy());
}

}  // namespace
}  // namespace vesk::browser
