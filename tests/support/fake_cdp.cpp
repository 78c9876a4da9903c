/*
 * Serves a loopback HTTP port whose handler either answers the version lookup in a chosen form or
 * turns the connection into a WebSocket and stays in its read loop until a read fails. Each
 * incoming frame is recorded, looked up by method in the script and answered on the same socket.
 * The public methods and the handlers share one Impl under a single mutex, while frames are
 * written outside it. A condition variable wakes tests that wait for a number of connections or
 * frames.
 */
#include "support/fake_cdp.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cdp/ws.h"
#include "jsx/jsx.h"
#include "support/loopback_http.h"

namespace vesk::testsupport {

struct FakeCDP::Impl {
  std::mutex mu;
  std::condition_variable cv;
  Version version = Version::kOK;                      // guarded by mu
  std::string versionWS;                               // guarded by mu; empty: WSURL
  std::map<std::string, CDPAnswer> script;             // guarded by mu
  std::vector<std::shared_ptr<cdp::WSConn>> conns;     // guarded by mu
  std::vector<std::string> received;                   // guarded by mu
  // Only counts up: a closed socket leaves `conns` but stays counted here, so a reconnect makes it
  // 2.
  int opened = 0;                                      // guarded by mu
  // Declared last, so that it stops (and its handlers end) first.
  std::unique_ptr<LoopbackHTTP> http;

  std::string wsURL() const { return fmt::format("ws://127.0.0.1:{}/devtools/browser/fake", http->Port()); }

  std::string versionBody(std::string ws, bool withKey) {
    std::string body = R"({"Browser":"FakeChrome/1.0","Protocol-Version":"1.3")";
    if (withKey) body += ",\"webSocketDebuggerUrl\":" + jsx::Quote(ws);
    return body + "}";
  }

  void serveVersion(const HTTPRequest& req, HTTPExchange& ex) {
    Version v;
    std::string ws;
    {
      std::lock_guard lock(mu);
      v = version;
      ws = versionWS.empty() ? wsURL() : versionWS;
    }
    // The redirect's target gives a good reply whatever the version setting; otherwise kRedirect
    // would send the client round in a loop.
    if (req.path == "/json/version/moved") return ex.Reply(200, "application/json", versionBody(ws, true));
    switch (v) {
      case Version::kOK:
        return ex.Reply(200, "application/json", versionBody(ws, true));
      case Version::kNotFound:
        return ex.Reply(404, "text/plain", "not found");
      case Version::kRedirect:
        return ex.Reply(302, "text/plain", "", {{"Location", "/json/version/moved"}});
      case Version::kNoKey:
        return ex.Reply(200, "application/json", versionBody(ws, false));
      case Version::kHuge: {
        // The 307,200 bytes of padding stand before the URL, so a reader that stops early never
        // reaches it.
        std::string pad(300 * 1024, 'x');
        return ex.Reply(200, "application/json",
                        R"({"pad":")" + pad + R"(","webSocketDebuggerUrl":)" + jsx::Quote(ws) + "}");
      }
    }
  }

  // Builds the frame for one answer; an empty string means that nothing is sent. `id` goes in as
  // bare JSON text: "7" with the default result gives {"id":7,"result":{}}.
  std::string answerFrame(const std::string& id, const CDPAnswer& a) {
    switch (a.kind) {
      case CDPAnswer::Kind::kResult:
        return fmt::format(R"({{"id":{},"result":{}}})", id, a.result);
      case CDPAnswer::Kind::kError: {
        std::string err = fmt::format(R"({{"code":{},"message":{})", a.code, jsx::Quote(a.message));
        if (!a.data.empty()) err += ",\"data\":" + jsx::Quote(a.data);
        err += "}";
        // The default result `{}` counts as not set, so an error carries a result beside it only
        // when the script gave a different one.
        if (a.result.empty() || a.result == "{}") return fmt::format(R"({{"id":{},"error":{}}})", id, err);
        return fmt::format(R"({{"id":{},"error":{},"result":{}}})", id, err, a.result);
      }
      case CDPAnswer::Kind::kRaw:
        return a.result;
      case CDPAnswer::Kind::kSilence:
        return {};
    }
    return {};
  }

  void serveSocket(const std::shared_ptr<cdp::WSConn>& ws) {
    {
      std::lock_guard lock(mu);
      // Listed before waiters are woken, so that a Push right after WaitConnections reaches this
      // socket.
      conns.push_back(ws);
      ++opened;
    }
    cv.notify_all();
    std::vector<std::thread> later;
    for (;;) {
      auto m = ws->ReadMessage();
      if (!m) break;
      auto v = jsx::Decode(m->payload);
      const std::string id = v ? jsx::Str(jsx::Get(*v, "id")) : std::string();
      const std::string method = v ? jsx::Str(jsx::Get(*v, "method")) : std::string();
      CDPAnswer a;
      {
        std::lock_guard lock(mu);
        // Recorded before the answer goes out, so a client that has its reply can count on
        // Received() holding the request.
        received.push_back(m->payload);
        if (auto it = script.find(method); it != script.end()) a = it->second;
      }
      cv.notify_all();
      const std::string frame = answerFrame(id, a);
      if (frame.empty()) continue;
      if (a.delay.count() > 0) {
        // A delayed reply waits on its own thread while the loop reads on, so replies can overtake
        // each other: with 200 ms on one method, an undelayed one asked just after it is answered
        // first. The captured shared pointer keeps the socket alive meanwhile.
        later.emplace_back([ws, frame, d = a.delay] {
          std::this_thread::sleep_for(d);
          (void)ws->WriteText(frame);
        });
      } else {
        (void)ws->WriteText(frame);
      }
    }
    // Destroying a joinable std::thread would end the program, so the handler waits out the
    // pending delays before it leaves.
    for (auto& t : later) t.join();
    {
      std::lock_guard lock(mu);
      std::erase(conns, ws);
    }
    (void)ws->Close();
  }

  void handle(const HTTPRequest& req, HTTPExchange& ex) {
    if (req.path.starts_with("/json/version")) return serveVersion(req, ex);
    if (!req.path.starts_with("/devtools/browser/")) return ex.Reply(404, "text/plain", "not found");
    auto [fd, rest] = ex.TakeOver();
    cdp::WSRequest wr{.method = req.method, .target = req.target, .headers = req.headers};
    auto ws = cdp::UpgradeWS(osutil::UniqueFd(fd), wr, std::move(rest));
    if (!ws) return;
    serveSocket(std::shared_ptr<cdp::WSConn>(std::move(*ws)));
  }
};

FakeCDP::FakeCDP() : impl_(std::make_unique<Impl>()) {}

FakeCDP::~FakeCDP() { impl_->http.reset(); }

Result<std::unique_ptr<FakeCDP>> FakeCDP::Start() {
  std::unique_ptr<FakeCDP> f(new FakeCDP());
  // The handler captures the heap-allocated Impl, whose address stays the same when the returned
  // pointer is moved.
  Impl* im = f->impl_.get();
  im->http = TRY(LoopbackHTTP::Start([im](const HTTPRequest& req, HTTPExchange& ex) { im->handle(req, ex); }));
  return f;
}

int FakeCDP::Port() const { return impl_->http->Port(); }
std::string FakeCDP::HTTPBase() const { return impl_->http->BaseURL(); }
std::string FakeCDP::WSURL() const { return impl_->wsURL(); }

void FakeCDP::SetVersion(Version v) {
  std::lock_guard lock(impl_->mu);
  impl_->version = v;
}

void FakeCDP::SetVersionWS(std::string ws) {
  std::lock_guard lock(impl_->mu);
  impl_->versionWS = std::move(ws);
}

void FakeCDP::Script(std::string method, CDPAnswer answer) {
  std::lock_guard lock(impl_->mu);
  // An entry is copied on use and stays, so it answers each later request for the method until it
  // is replaced.
  impl_->script[std::move(method)] = std::move(answer);
}

void FakeCDP::Push(std::string_view frame) {
  std::vector<std::shared_ptr<cdp::WSConn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    // Writing to a copy of the list keeps a slow peer from holding the lock; the shared pointers
    // keep the sockets alive if their handlers end meanwhile.
    conns = impl_->conns;
  }
  for (auto& c : conns) (void)c->WriteText(frame);
}

void FakeCDP::CloseAll() {
  std::vector<std::shared_ptr<cdp::WSConn>> conns;
  {
    std::lock_guard lock(impl_->mu);
    // Copied, as a handler whose read fails after the close needs this same mutex to take its
    // socket off the list.
    conns = impl_->conns;
  }
  for (auto& c : conns) (void)c->Close();
}

bool FakeCDP::WaitConnections(int n, std::chrono::milliseconds within) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, within, [&] { return impl_->opened >= n; });
}

int FakeCDP::Opened() {
  std::lock_guard lock(impl_->mu);
  return impl_->opened;
}

std::vector<std::string> FakeCDP::Received() {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

bool FakeCDP::WaitReceived(size_t n, std::chrono::milliseconds within) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, within, [&] { return impl_->received.size() >= n; });
}

}  // namespace vesk::testsupport
