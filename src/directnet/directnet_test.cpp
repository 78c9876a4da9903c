#include "directnet/directnet.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace vesk::directnet {
namespace {

using namespace std::chrono_literals;

int listenOn(const char* ip, uint16_t port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) ::listen(fd, 16);
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A DNS server on loopback that answers A questions from a table.
class FakeDNS {
 public:
  FakeDNS(const char* ip, uint16_t port, std::map<std::string, std::vector<std::string>> table)
      : table_(std::move(table)) {
    fd_ = listenOn(ip, port, SOCK_DGRAM);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDNS() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return portOf(fd_); }
  int queries() const { return queries_; }

 private:
  void serve() {
    char buf[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 12) continue;
      ++queries_;
      std::string q(buf, static_cast<size_t>(n));
      std::string name;
      for (size_t i = 12; i < q.size() && q[i] != 0; i += 1 + static_cast<uint8_t>(q[i])) {
        if (!name.empty()) name += '.';
        name += q.substr(i + 1, static_cast<uint8_t>(q[i]));
      }
      std::vector<std::string> ips = table_.count(name) ? table_[name] : std::vector<std::string>{};
      std::string r = q;
      r[2] = static_cast<char>(0x81);
      r[3] = static_cast<char>(0x80);
      r[6] = 0;
      r[7] = static_cast<char>(ips.size());
      for (const std::string& ip : ips) {
        in_addr a{};
        ::inet_pton(AF_INET, ip.c_str(), &a);
        r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        r.append(reinterpret_cast<const char*>(&a), 4);
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
  std::map<std::string, std::vector<std::string>> table_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// An HTTP/1.1 server that answers "<label> <request line> body=<body>", or
// reads the request and closes without a word.
class FakeHTTP {
 public:
  FakeHTTP(const char* ip, uint16_t port, std::string label, bool drop = false)
      : label_(std::move(label)), drop_(drop) {
    fd_ = listenOn(ip, port, SOCK_STREAM);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHTTP() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return portOf(fd_); }
  int requests() const { return requests_; }
  std::string last() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string in;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, headEnd);
    size_t want = 0;
    if (size_t cl = head.find("Content-Length: "); cl != std::string::npos) want = std::stoul(head.substr(cl + 16));
    std::string body = in.substr(headEnd + 4);
    while (body.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      body.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard l(mu_);
      last_ = line + " body=" + body;
    }
    ++requests_;
    if (drop_) return;
    std::string reply = label_ + " " + line + " body=" + body;
    std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply.size()) +
                      "\r\nConnection: close\r\n\r\n" + reply;
    (void)!::write(c, out.data(), out.size());
  }
  std::string label_;
  bool drop_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

class CountingBody : public Body {
 public:
  explicit CountingBody(std::string d) : data_(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    read_ += k;
    return k;
  }
  void Close() override { ++closed_; }
  std::atomic<size_t> read_{0};
  std::atomic<int> closed_{0};

 private:
  std::string data_;
  size_t pos_ = 0;
};

class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      if (v != nullptr) saved_[n] = v;
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (const char* n : kNames) unsetenv(n);
    for (auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  static constexpr const char* kNames[] = {"VESK_HOME", "VESK_RELAY_DIAL", "http_proxy", "HTTP_PROXY",
                                           "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "ALL_PROXY",
                                           "all_proxy"};
  std::map<std::string, std::string> saved_;
};

Card loCard(std::vector<std::string> dns) {
  return Card{::if_nametoindex("lo"), "lo", "127.0.0.1", std::move(dns)};
}

class DirectNetTest : public testing::Test {
 protected:
  void SetUp() override {
    origin_ = std::make_unique<FakeHTTP>("127.0.0.1", 0, "origin");
    ASSERT_TRUE(origin_->ok());
    port_ = origin_->port();
    dropper_ = std::make_unique<FakeHTTP>("127.0.0.3", port_, "dropper", true);
    proxy_ = std::make_unique<FakeHTTP>("127.0.0.1", 0, "proxy");
    dns1_ = std::make_unique<FakeDNS>("127.0.0.1", 0, std::map<std::string, std::vector<std::string>>{
                                                          {"ok.svc.test", {"198.18.0.9"}}});
    ASSERT_TRUE(dropper_->ok() && proxy_->ok() && dns1_->ok());
    dns2_ = std::make_unique<FakeDNS>("127.0.0.2", dns1_->port(),
                                      std::map<std::string, std::vector<std::string>>{
                                          {"ok.svc.test", {"198.18.0.10", "127.0.0.1"}},
                                          {"refuse.svc.test", {"127.0.0.2"}},
                                          {"drop.svc.test", {"127.0.0.3"}}});
    ASSERT_TRUE(dns2_->ok());
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy_->port())).c_str(), 1);
    uint16_t dnsPort = dns1_->port();
    routes_ = std::make_shared<Routes>(RouteOptions{
        // Background searches may outlive a test; they hold the clock, not the fixture.
        .probe = [clock = clock_] {
          ++clock->probes;
          return std::optional<Card>(loCard({"127.0.0.1", "127.0.0.2"}));
        },
        .lookup = [dnsPort](const Card& c, const std::string& h, const Context& ctx) {
          return LookupIPv4(c, h, ctx, {.port = dnsPort, .extraServers = std::vector<std::string>{}});
        },
        .now = [clock = clock_] { return clock->base + clock->offset.load(); },
    });
    transport_ = std::make_unique<Transport>(Transport::Options{.relayDomain = "svc.test", .routes = routes_});
  }

  std::string url(const std::string& host, const std::string& path = "/x") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  Result<Response> post(const std::string& host, std::shared_ptr<Body> body, int64_t size, Context ctx = {}) {
    return transport_->RoundTrip(
        {.method = "POST", .url = url(host), .body = std::move(body), .bodySize = size, .ctx = ctx});
  }

  EnvGuard env_;
  std::unique_ptr<FakeHTTP> origin_, dropper_, proxy_;
  std::unique_ptr<FakeDNS> dns1_, dns2_;
  uint16_t port_ = 0;
  struct TestClock {
    std::atomic<int> probes{0};
    Clock::time_point base = Clock::now();
    std::atomic<Clock::duration> offset{Clock::duration::zero()};
  };
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>();
  std::shared_ptr<Routes> routes_;
  std::unique_ptr<Transport> transport_;
};

TEST_F(DirectNetTest, PreferredHostTakesTheCardAndSkipsFakeAnswers) {
  auto r = post("ok.svc.test", StringBody("hi"), 2);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "origin POST /x HTTP/1.1 body=hi");
  EXPECT_EQ(proxy_->requests(), 0);
  EXPECT_GE(dns1_->queries(), 1) << "the card's first server is asked first";
  EXPECT_GE(dns2_->queries(), 1) << "a fake-only answer moves on to the next server";
}

TEST_F(DirectNetTest, FallsBackBeforeConnectingAndReplaysTheUnreadBody) {
  auto body = std::make_shared<CountingBody>("payload-123");
  auto r = post("refuse.svc.test", body, 11);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "proxy POST http://refuse.svc.test:" + std::to_string(port_) + "/x HTTP/1.1 body=payload-123");
  EXPECT_EQ(body->read_, 11u) << "the failed direct attempt must not have consumed the body";
  EXPECT_EQ(body->closed_, 1);
}

TEST_F(DirectNetTest, NoSecondAttemptOnceConnected) {
  auto body = std::make_shared<CountingBody>("once");
  auto r = post("drop.svc.test", body, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(dropper_->requests(), 1);
  EXPECT_EQ(dropper_->last(), "POST /x HTTP/1.1 body=once");
  EXPECT_EQ(proxy_->requests(), 0);
  EXPECT_EQ(body->closed_, 1);
}

TEST_F(DirectNetTest, CancelledRequestClosesBodyWithoutFallback) {
  std::stop_source stop;
  stop.request_stop();
  auto body = std::make_shared<CountingBody>("x");
  auto r = post("refuse.svc.test", body, 1, Context{.stop = stop.get_token()});
  ASSERT_FALSE(r);
  EXPECT_EQ(proxy_->requests(), 0);
  EXPECT_EQ(body->closed_, 1);
}

TEST_F(DirectNetTest, LocalAndOtherHostsTakeTheirOwnRoutes) {
  auto local = transport_->RoundTrip({.url = url("127.0.0.1")});
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(local->body, "origin GET /x HTTP/1.1 body=");
  auto other = transport_->RoundTrip({.url = url("elsewhere.example")});
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_TRUE(other->body.starts_with("proxy GET http://elsewhere.example:")) << other->body;
  EXPECT_EQ(proxy_->requests(), 1);
  EXPECT_EQ(dns1_->queries() + dns2_->queries(), 0);
}

TEST_F(DirectNetTest, IsolatedInstanceNeverTakesTheCard) {
  setenv("VESK_HOME", "/tmp/isolated", 1);
  auto preferred = transport_->RoundTrip({.url = url("ok.svc.test")});
  EXPECT_FALSE(preferred) << "ordinary resolution of a test name fails, and no proxy is used";
  EXPECT_EQ(proxy_->requests(), 0);
  EXPECT_EQ(dns1_->queries() + dns2_->queries(), 0);
  auto other = transport_->RoundTrip({.url = url("elsewhere.example")});
  ASSERT_TRUE(other);
  EXPECT_EQ(proxy_->requests(), 1);
  transport_->Warm("ok.svc.test");
  EXPECT_EQ(Route("ok.svc.test", routes_.get()).args.size(), 0u);
}

TEST_F(DirectNetTest, CardIsSearchedAgainOnlyAfterALateDialFailure) {
  ASSERT_TRUE(post("refuse.svc.test", StringBody("a"), 1));
  EXPECT_EQ(clock_->probes, 1);
  clock_->offset = Clock::duration(2s);
  ASSERT_TRUE(post("refuse.svc.test", StringBody("b"), 1));  // a dial failure 2 s after the search
  routes_->Network({});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock_->probes, 1);

  clock_->offset = Clock::duration(10s);
  ASSERT_TRUE(post("refuse.svc.test", StringBody("c"), 1));  // 10 s after: the card is stale now
  routes_->Network({});
  for (int i = 0; i < 200 && clock_->probes < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clock_->probes, 2);
}

TEST_F(DirectNetTest, DialAndRouteThroughTheCard) {
  auto fd = DialContext({}, "ok.svc.test:" + std::to_string(port_), routes_.get());
  ASSERT_TRUE(fd) << fd.error().message;
  std::string req = "GET /dial HTTP/1.1\r\nHost: ok\r\n\r\n";
  ASSERT_EQ(::write(fd->Get(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::read(fd->Get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_NE(got.find("origin GET /dial"), std::string::npos) << got;

  RouteAnswer real = Route("OK.svc.test.", routes_.get());
  EXPECT_EQ(real.address, "127.0.0.1");
  EXPECT_EQ(real.args, (std::vector<std::string>{"-b", "127.0.0.1"}));
  RouteAnswer none = Route("nothing.svc.test", routes_.get());
  EXPECT_EQ(none.address, "nothing.svc.test");
  EXPECT_TRUE(none.args.empty());
  EXPECT_EQ(Route("198.18.3.4", routes_.get()).args.size(), 0u);
  EXPECT_EQ(Route("203.0.113.7", routes_.get()).address, "203.0.113.7") << "a real IPv4 literal needs no lookup";
}

TEST(PickCardTest, ChoosesThePhysicalCardWithAGateway) {
  auto a = [](std::string name, std::vector<std::string> ips, bool gw = false) {
    Adapter x;
    x.index = 1;
    x.name = std::move(name);
    x.up = true;
    x.ipv4 = std::move(ips);
    x.gateway = gw;
    return x;
  };
  Adapter tun = a("clash0", {"198.18.0.1"}, true);
  Adapter wg = a("wg0", {"10.8.0.2"}, true);
  Adapter vEth = a("vEthernet (WSL)", {"172.20.0.1"}, true);
  Adapter linkLocal = a("eth1", {"169.254.3.3"}, true);
  Adapter plain = a("eth0", {"192.168.1.5"});
  Adapter withGw = a("wlan0", {"169.254.1.1", "192.168.2.7"}, true);
  Adapter down = a("eth2", {"192.168.3.3"}, true);
  down.up = false;
  Adapter tunType = a("proxytun", {"10.0.0.2"}, true);
  tunType.hwType = 65534;

  auto card = PickCard({tun, wg, vEth, linkLocal, down, tunType, plain, withGw}, {"192.168.2.1"});
  ASSERT_TRUE(card);
  EXPECT_EQ(card->name, "wlan0");
  EXPECT_EQ(card->ipv4, "192.168.2.7");
  EXPECT_EQ(card->dns, (std::vector<std::string>{"192.168.2.1"}));
  auto noGw = PickCard({tun, plain}, {});
  ASSERT_TRUE(noGw);
  EXPECT_EQ(noGw->name, "eth0");
  EXPECT_FALSE(PickCard({tun, wg, linkLocal}, {}));
  EXPECT_TRUE(IsVirtualAdapter("WireGuard Tunnel"));
}

TEST(HostTest, LocalHosts) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"localhost", true},   {"a.localhost", true}, {"printer.local", true}, {"127.0.0.1", true},
      {"192.168.1.2", true}, {"10.1.2.3", true},    {"172.16.0.1", true},    {"100.64.1.1", true},
      {"169.254.0.1", true}, {"0.0.0.0", true},     {"::1", true},           {"::", true},
      {"::ffff:192.168.1.1", true}, {"fe80::1", true}, {"8.8.8.8", false},  {"100.128.0.1", false},
      {"example.com", false}, {"vesk.dev.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLocal(c.host), c.local) << c.host;
  EXPECT_EQ(Hostname("API.Vesk.Dev."), "api.vesk.dev");
}

// A server that reads the whole request and never answers: the response
// head's own limit ends the wait, for a request with a body as for one
// without.
TEST(HeaderTimeoutTest, ARequestSentWholeWaitsOnlySoLongForItsHead) {
  int lfd = listenOn("127.0.0.1", 0, SOCK_STREAM);
  ASSERT_GE(lfd, 0);
  const uint16_t port = portOf(lfd);
  std::atomic<bool> stop = false;
  std::thread server([&] {
    std::vector<int> held;
    while (!stop) {
      pollfd p{.fd = lfd, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(lfd, nullptr, nullptr);
      if (c >= 0) held.push_back(c);  // read by the kernel, never answered
    }
    for (int c : held) ::close(c);
  });
  Transport t({.headerTimeout = 300ms});
  for (bool withBody : {false, true}) {
    Request req{.method = withBody ? "POST" : "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/x"};
    if (withBody) {
      req.body = StringBody("abc");
      req.bodySize = 3;
    }
    req.ctx.deadline = Clock::now() + 20s;
    const auto start = Clock::now();
    auto r = t.RoundTrip(std::move(req));
    ASSERT_FALSE(r) << withBody;
    EXPECT_EQ(r.error().code, Code::kTimeout) << r.error().message;
    EXPECT_LT(Clock::now() - start, 5s) << withBody;
  }
  stop = true;
  server.join();
  ::close(lfd);
}

}  // namespace
}  // namespace vesk::directnet
