// What the reverse tunnel costs a paired device using the service: a real
// service whose tunnel runs to the fake relay (tests/support/fake_relay), a
// device paired and signed in through the relay's forwarded port, and
// against the same service's TLS entry reached directly:
//   - a ticketed file download (the session action "file", then GET
//     /file/<ticket>), the whole file over TLS and HTTP; a video, since
//     200 MiB of one is the most a remote ticket may hold (other kinds: 15
//     or 50 MiB);
//   - small signed-in requests (GET /api/profile) on one kept-alive
//     connection, their round trip p50 and p90, and what the tunnel adds to
//     the median.
//
//   tunnel_service_load [round trips] [MiB of the file] [downloads]
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../timing.h"
#include "devices/crypto.h"
#include "devices/devices.h"
#include "fake_provider.h"
#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "server/server_state.h"
#include "server/state/overview.h"
#include "server/state/registry.h"
#include "support/fake_relay/fake_relay.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

using namespace vesk;
namespace fs = std::filesystem;
using bench::Clock;

namespace {

// Times the same two kinds of request against two ports of one running service, so that what
// differs between the printed rows is the path. main starts the relay and the service, waits for
// the tunnel, then pairs and opens a ticket over one relayed Conn; the cookie and ticket got there
// serve the later connections to both ports. A Conn reads replies through a buffer that outlives a
// single request. The setup steps build on one another, so a failed one ends the run through Fail
// with exit code 1.
constexpr std::string_view kAddr = "abcdefghij";
// Must stay kAddr, a dot and the domain given to SetRelay in main; it goes out both as SNI and as
// Host, on the direct port too.
constexpr std::string_view kName = "abcdefghij.relay.test";

// Nearest rank on a sorted copy: 500 values at 0.9 give index 450, one value at 0.5 gives index 0.
// An empty vector has no element to return, so main rules that out first.
double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Reply {
  int status = 0;
  std::string head, body;
  int64_t bytes = 0;  // of the body, also when it was not kept
  // Matches the name case-sensitively and gives the first value, or an empty string when the
  // header is absent. For the last header the second find returns npos, and substr then stops at
  // the end of head.
  std::string Header(std::string_view name) const {
    // The leading line break ties the match to the start of a line, so `Length` does not match
    // inside `Content-Length`; the first header has the status line before it.
    std::string key = "\r\n" + std::string(name) + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return {};
    size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// One kept-alive HTTP/1.1 connection over TLS with the relay name as SNI.
class Conn {
 public:
  static std::unique_ptr<Conn> Open(int port) {
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    auto c = std::unique_ptr<Conn>(new Conn);
    c->fd_ = osutil::UniqueFd(testkit::ConnectLoopback(port));
    if (!c->fd_) return nullptr;
    // Without this, Nagle's algorithm could hold back a small write, and that wait would count as
    // round trip time.
    int one = 1;
    ::setsockopt(c->fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c->ssl_ = SSL_new(ctx);
    SSL_set_fd(c->ssl_, c->fd_.Get());
    SSL_set_tlsext_host_name(c->ssl_, std::string(kName).c_str());
    if (SSL_connect(c->ssl_) != 1) return nullptr;
    return c;
  }
  ~Conn() {
    // Runs before fd_ is destroyed, so the SSL object goes first; SSL_set_fd leaves closing the
    // descriptor to fd_.
    if (ssl_) SSL_free(ssl_);
  }

  // Sends one request; the reply with its body kept when `keep`.
  std::optional<Reply> Do(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                          std::string_view body = {}, bool keep = true) {
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, kName);
    for (const std::string& h : headers) req += h + "\r\n";
    if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
    req += "\r\n";
    req += body;
    // In the default mode SSL_write succeeds only once the whole request is written, so no loop is
    // needed for the rest. After a nullopt the connection may stand in the middle of a reply and
    // cannot take another request.
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return std::nullopt;
    Reply r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    r.head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    // Skips the nine characters of `HTTP/1.1 `; atoi stops at the space after the code.
    r.status = std::atoi(r.head.c_str() + 9);
    const std::string len = r.Header("Content-Length");
    if (len.empty()) return std::nullopt;  // every reply here has its length
    const int64_t want = std::stoll(len);
    while (r.bytes < want) {
      if (buf_.empty() && !fill()) return std::nullopt;
      // Takes no more than this body still lacks: with 10 bytes wanted and 4 buffered it takes 4,
      // then reads again. Bytes beyond the body stay in buf_ for the next call.
      const size_t n = std::min<size_t>(buf_.size(), static_cast<size_t>(want - r.bytes));
      if (keep) r.body.append(buf_, 0, n);
      buf_.erase(0, n);
      r.bytes += static_cast<int64_t>(n);
    }
    return r;
  }

 private:
  Conn() = default;
  bool fill() {
    char chunk[1 << 16];
    int n = SSL_read(ssl_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  osutil::UniqueFd fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

// Signs the method, path, time, nonce, boot value and body hash as six lines, but sends only the
// time, nonce and signature. The path and body passed here must therefore be exactly those of the
// request.
std::string SignHeader(const devices::EcKey& key, std::string_view method, std::string_view path,
                       std::string_view boot, std::string_view body) {
  std::string t = std::to_string(devices::Now());
  std::string nonce = devices::B64(devices::RandomBytes(9));
  std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, path, t, nonce, boot, devices::Sha256Hex(body));
  return fmt::format("X-Vesk-Sign: {}.{}.{}", t, nonce, devices::B64(key.Sign(text)));
}

int Fail(std::string_view what) {
  fmt::print(stderr, "{}\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 500;
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 200;
  const int downloads = argc > 3 ? std::atoi(argv[3]) : 3;
  testkit::TempDir tmp;
  const std::string home = tmp.Path("home");
  ::setenv("VESK_HOME", home.c_str(), 1);
  auto relay = e2e::FakeRelay::StartFor(tmp.Path("relay"), "g1");
  if (!relay) return Fail("fake relay: " + relay.error().message);

  // The file, in a session's folder.
  const std::string work = tmp.Path("work");
  fs::create_directories(work);
  const std::string file = work + "/big.mp4";
  {
    // The inner scope closes the stream, so the file is complete before the service starts.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'v');
    for (int64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  testsupport::InProcessService srv;
  if (auto built = srv.Build(); !built) return Fail(built.error().message);
  auto& st = srv.state();
  (void)server::RegisterProvider(st, std::make_shared<fakes::FakeProvider>("claude", "Claude Code"));
  const std::string sid = "bench0000001";
  (void)st.list->Update([&](sessions::Entries& m) {
    m[sid] = sessions::Entry{.title = "下载", .workspace = work, .added = 1700000000000, .agent = "claude"};
    return true;
  });
  if (auto run = srv.Run(); !run) return Fail(run.error().message);
  server::Invalidate(st);
  auto& g = *st.hostGroup;
  (void)g.SetRelay({.tenant = "acme",
              .number = e2e::FreeRelayNumber(g.Me().slot),
              .domain = "relay.test",
              .tunnel = (*relay)->TunnelAs("g1", 0)});
  g.SetAddr(kAddr);
  std::atomic<bool> up{false};
  // Declared after srv and up, which its thread uses: on an early return the jthread is destroyed
  // first, which requests a stop and joins it.
  std::jthread tunnelRun([&](std::stop_token t) {
    srv->RunTunnel(t, [&](std::string_view line) {
      // This log line is the sign that the tunnel is up; with other wording the wait below would
      // run out and end the run.
      if (line.find("隧道已建立") != std::string_view::npos) up = true;
    });
  });
  for (int i = 0; i < 200 && !up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int tunnelPort = up ? (*relay)->ForwardedPort() : 0;
  if (tunnelPort == 0) return Fail("the tunnel did not come up");
  const int directPort = srv->TLSPort();

  // Pairing and signing in through the relay.
  devices::EcKey key = devices::EcKey::Generate();
  auto code = localipc::Call(home, {.method = "POST", .target = "/api/code", .body = "{}"},
                             {.deadline = localipc::After(std::chrono::seconds(10))});
  if (!code) return Fail("no pairing code");
  auto codeText = jsx::Str(jsx::Get(jsx::Decode(code->body).value_or(jsx::Value()), "code"));
  auto relayed = Conn::Open(tunnelPort);
  if (!relayed) return Fail("no TLS through the relay");
  auto pairBody = jsx::Marshal(jsx::Value(jsx::Obj({{"key", jsx::Value(devices::ToJSON(devices::JWKFromKey(key)))},
                                                    {"code", codeText},
                                                    {"name", "bench"}})));
  auto paired = relayed->Do("POST", "/pair", {"Content-Type: application/json"}, *pairBody);
  if (!paired || paired->status != 200) return Fail("pairing failed: " + (paired ? paired->body : ""));
  std::string setCookie = paired->Header("Set-Cookie");
  // Keeps the part before the attributes: `a=b; Path=/` becomes `a=b`. Without a semicolon the
  // whole value is kept.
  const std::string cookie = "Cookie: " + setCookie.substr(0, setCookie.find(';'));

  // The ticket, opened by the device.
  const std::string action = fmt::format("/api/sessions/{}/file", sid);
  const std::string openBody = *jsx::Marshal(jsx::Value(jsx::Obj({{"path", file}})));
  auto opened = relayed->Do("POST", action,
                            {cookie, "Content-Type: application/json", SignHeader(key, "POST", action, st.paired->Boot(), openBody)},
                            openBody);
  if (!opened || opened->status != 200) return Fail("open failed: " + (opened ? opened->body : ""));
  const std::string ticket = jsx::Str(jsx::Get(jsx::Decode(opened->body).value_or(jsx::Value()), "ticket"));
  if (ticket.empty()) return Fail("no ticket: " + opened->body);

  // The connection is opened before the clock starts, so the handshake is left out of the rate:
  // 200 MiB in 2 s gives 104.9. A missing reply, another status or a wrong length gives -1, which
  // rates prints as failed.
  auto download = [&](int port) {
    auto c = Conn::Open(port);
    const auto t0 = Clock::now();
    auto r = c ? c->Do("GET", "/file/" + ticket, {cookie}, {}, false) : std::nullopt;
    const double secs = bench::msSince(t0) / 1e3;
    if (!r || r->status != 200 || r->bytes != mib << 20) return -1.0;
    return static_cast<double>(r->bytes) / 1e6 / secs;
  };
  // Stops at the first failure and returns the times so far, so the printed trip count can be
  // below the one asked for.
  auto roundTrips = [&](int port) {
    std::vector<double> ms;
    auto c = Conn::Open(port);
    for (int i = 0; c && i < trips; ++i) {
      const auto t0 = Clock::now();
      auto r = c->Do("GET", "/api/profile", {cookie});
      if (!r || r->status != 200) break;
      ms.push_back(bench::msSince(t0));
    }
    return ms;
  };

  const auto direct = roundTrips(directPort);
  const auto through = roundTrips(tunnelPort);
  if (direct.empty() || through.empty()) return Fail("GET /api/profile failed");
  fmt::print("GET /api/profile, TLS entry:   p50 {:.3f} ms  p90 {:.3f} ms ({} trips)\n", Pct(direct, 0.5),
             Pct(direct, 0.9), direct.size());
  fmt::print("GET /api/profile, via relay:   p50 {:.3f} ms  p90 {:.3f} ms ({} trips); added median {:.3f} ms "
             "(target at most 5 ms)\n",
             Pct(through, 0.5), Pct(through, 0.9), through.size(), Pct(through, 0.5) - Pct(direct, 0.5));
  std::vector<double> viaEntry, viaRelay;
  // The two paths take turns, so that a slow change in the machine's load touches both.
  for (int i = 0; i < downloads; ++i) {
    viaEntry.push_back(download(directPort));
    viaRelay.push_back(download(tunnelPort));
  }
  auto rates = [](const std::vector<double>& v) {
    std::string out;
    for (double r : v) out += r < 0 ? " failed" : fmt::format(" {:.1f}", r);
    return out;
  };
  fmt::print("GET /file/<ticket> of {} MiB, TLS entry: MB/s{}\n", mib, rates(viaEntry));
  fmt::print("GET /file/<ticket> of {} MiB, via relay: MB/s{}; median {:.1f} MB/s (target at least 20 MB/s)\n", mib,
             rates(viaRelay), bench::median(viaRelay));

  relayed.reset();
  // Assigning an empty jthread requests a stop and joins the old thread. That thread uses srv, so
  // this comes before Stop.
  tunnelRun = {};
  srv.Stop();
  fs::remove(file);
  for (double r : viaRelay)
    if (r < 0) return 1;
  return 0;
}
