#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/fake_relay/fake_relay.h"
#include "testkit/testkit.h"
#include "tunnel/tunnel.h"

namespace vesk::tunnel {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(ReconnectDelay, Table) {
  struct Row {
    int count;
    nanoseconds low, high;
  } rows[] = {
      {0, 200ms, 1800ms}, {1, 1200ms, 2800ms}, {2, 2400ms, 5s}, {3, 3s, 5s}, {9, 3s, 5s},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.count);
    EXPECT_EQ(ReconnectDelay(r.count, 0), r.low);
    nanoseconds top = ReconnectDelay(r.count, std::nextafter(1.0, 0.0));
    EXPECT_LE(top, r.high);
    EXPECT_GE(top, r.high - 1us);
    EXPECT_EQ(ReconnectDelay(r.count, 0.5), r.low + (r.high - r.low) / 2);
  }
}

TEST(ShortDuration, Forms) {
  EXPECT_EQ(ShortDuration(382500us), "382.5ms");
  EXPECT_EQ(ShortDuration(1500ms), "1.5s");
  EXPECT_EQ(ShortDuration(5s), "5s");
  EXPECT_EQ(ShortDuration(60s), "1m0s");
  EXPECT_EQ(ShortDuration(90500ms), "1m30.5s");
  EXPECT_EQ(ShortDuration(1h), "1h0m0s");
  EXPECT_EQ(ShortDuration(10min), "10m0s");
}

// A log that tests can wait on.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // guarded by mu
  void Add(std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
    cv.notify_all();
  }
  // Waits for a line containing `text`; its index, or -1.
  int WaitFor(std::string_view text, size_t from = 0, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mu);
    int found = -1;
    cv.wait_for(lock, limit, [&] {
      for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return (found = static_cast<int>(i)) >= 0;
      return false;
    });
    return found;
  }
  size_t Count(std::string_view text) {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// The service's side of the tests: every tunnelled connection is answered
// by echoing each byte back, upper-cased.
struct Echo {
  std::vector<std::jthread> threads;
  std::atomic<int> fed{0};
  std::atomic<int> connected{0};
  std::shared_ptr<Ingress> Make() {
    auto in = std::make_shared<Ingress>();
    in->onConnect = [this] { ++connected; };
    in->feed = [this](int fd) -> Status {
      ++fed;
      threads.emplace_back([fd] {
        osutil::UniqueFd own(fd);
        char buf[65536];
        for (;;) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
          for (ssize_t off = 0; off < n;) {
            ssize_t put = ::send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (put <= 0) return;
            off += put;
          }
        }
      });
      return {};
    };
    return in;
  }
};

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = GetTunnelParams();
    Params p = saved;
    p.poll = 100ms;
    p.backoffBase = 50ms;
    p.backoffMax = 200ms;
    p.holdBack = 60s;
    SetTunnelParams(p);
    auto r = e2e::FakeRelay::StartFor(tmp.Path("relay"), "g1");
    ASSERT_TRUE(r) << r.error().message;
    relay = std::move(*r);
    ingress = echo.Make();
    Renew("g1");
  }
  void TearDown() override {
    StopActive();
    if (runner.joinable()) runner.join();
    SetTunnelParams(saved);
  }

  // A new configuration, as the service's renewal makes one.
  void Renew(const std::string& user, bool withRelay = true) {
    std::lock_guard lock(mu);
    if (scope) scope->request_stop();
    scope = std::make_shared<std::stop_source>();
    cfg = Config{.group = scope->get_token(),
                 .ingress = ingress,
                 .relay = relay->RelayAs(user, 0),  // a first-generation tunnel
                 .remotePort = 0,
                 .localPort = 7721};
    configured = withRelay;
  }

  void Start() {
    runner = std::jthread([this](std::stop_token st) {
      tunnel::Run(
          st,
          [this] {
            std::lock_guard lock(mu);
            return std::pair{cfg, configured};
          },
          [this](std::string_view l) { log.Add(l); },
          [this](const Config& c) {
            std::lock_guard lock(mu);
            refusals.push_back({std::chrono::steady_clock::now(), c.upgradeRequired});
          });
    });
  }

  // The port the relay listens on for the newest forward.
  int BoundPort() { return relay->ForwardedPort(); }

  testkit::TempDir tmp;
  testkit::ScopedEnv env{"VESK_HOME", tmp.Path("home")};
  Params saved;
  std::unique_ptr<e2e::FakeRelay> relay;
  Echo echo;
  std::shared_ptr<Ingress> ingress;
  std::mutex mu;
  std::shared_ptr<std::stop_source> scope;  // guarded by mu
  Config cfg;                               // guarded by mu
  bool configured = true;                   // guarded by mu
  struct Refusal {
    std::chrono::steady_clock::time_point at;
    bool upgrade;
  };
  std::vector<Refusal> refusals;  // guarded by mu
  Lines log;
  std::jthread runner;
};

// Sends `data` through the relay's port and reads the same number of bytes back.
std::string RoundTrip(int port, const std::string& data) {
  osutil::UniqueFd fd(testkit::ConnectLoopback(port));
  if (!fd) return "connect failed";
  std::jthread writer([&] {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::send(fd.Get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd.Get(), SHUT_WR);
  });
  std::string got;
  char buf[65536];
  while (got.size() < data.size()) {
    ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST_F(RunTest, ForwardedChannelsReachTheIngressBothWays) {
  Start();
  ASSERT_GE(log.WaitFor("远程服务隧道已建立（127.0.0.1:0 -> 127.0.0.1:7721）"), 0);
  EXPECT_EQ(echo.connected.load(), 1);
  int port = BoundPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(RoundTrip(port, "hello"), "HELLO");

  // Several channels at once, each larger than the copy buffers.
  std::string big(3 << 20, 'a');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = 'z';
  std::string want = big;
  for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::future<std::string>> got;
  for (int i = 0; i < 3; ++i) got.push_back(std::async(std::launch::async, [&] { return RoundTrip(port, big); }));
  for (auto& f : got) EXPECT_TRUE(f.get() == want);
  EXPECT_EQ(echo.fed.load(), 4);
  EXPECT_EQ(log.Count("断开"), 0u);
}

TEST_F(RunTest, RenewalReconnectsAtOnceAndAChangeIsSeen) {
  Start();
  ASSERT_GE(log.WaitFor("隧道已建立"), 0);
  Renew("g1");  // the service's renewal: the old scope ends
  ASSERT_GE(log.WaitFor("隧道已建立", 1, 5s), 1);
  EXPECT_EQ(log.Count("断开"), 0u);
  EXPECT_EQ(log.Count("配置已变更"), 0u);

  // A configuration that changed without a renewal: the watcher sees it.
  {
    std::lock_guard lock(mu);
    cfg.localPort = 7722;
  }
  int at = log.WaitFor("远程服务配置已变更，正在重新连接");
  ASSERT_GE(at, 0);
  ASSERT_GE(log.WaitFor("-> 127.0.0.1:7722）", static_cast<size_t>(at)), 0);
  EXPECT_EQ(RoundTrip(BoundPort(), "again"), "AGAIN");
}

TEST_F(RunTest, RefusedKeyWaitsTheLongerDelay) {
  Renew("stranger");
  Start();
  ASSERT_GE(log.WaitFor("远程服务器拒绝使用隧道密钥登录：ssh authentication denied"), 0);
  ASSERT_GE(log.WaitFor("远程服务器拒绝使用隧道密钥登录", 1), 1);
  // The callback follows its line.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (refusals.size() >= 2) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(mu);
  ASSERT_GE(refusals.size(), 2u);
  EXPECT_FALSE(refusals[0].upgrade);
  // The back-off maximum (200 ms here) plus up to half of it; the dial adds a little.
  auto gap = refusals[1].at - refusals[0].at;
  EXPECT_GE(gap, 200ms);
  EXPECT_LT(gap, 2s);
}

TEST_F(RunTest, UpgradeDemandIsAStampAndTheTextOnly) {
  ASSERT_TRUE(relay->Override(jsx::Obj({{"at", "auth"}, {"disconnect", "client_too_old"}})));
  Start();
  int at = log.WaitFor("远程服务器要求升级");
  ASSERT_GE(at, 0);
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (!refusals.empty()) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::string line = log.All()[static_cast<size_t>(at)];
  // "YYYY-MM-DD hh:mm:ss " and the text.
  ASSERT_EQ(line.size(), 20 + std::string("远程服务器要求升级，请先更新 Vesk 客户端再连接\n").size()) << line;
  EXPECT_EQ(line.substr(20), "远程服务器要求升级，请先更新 Vesk 客户端再连接\n");
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[13], ':');
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(refusals.empty());
    EXPECT_TRUE(refusals[0].upgrade);
  }
  // The override was for one login: the next attempt gets through.
  EXPECT_GE(log.WaitFor("隧道已建立", static_cast<size_t>(at)), 0);
}

TEST_F(RunTest, DroppedConnectionReconnectsSoon) {
  Start();
  ASSERT_GE(log.WaitFor("隧道已建立"), 0);
  ASSERT_TRUE(relay->AnswerKeepalives(false));
  Params p = GetTunnelParams();
  p.keepaliveInterval = 100ms;
  p.keepaliveTimeout = 100ms;
  p.keepaliveCount = 2;
  SetTunnelParams(p);
  Renew("g1");  // picks up the short keepalive
  int at = log.WaitFor("SSH 心跳连续 2 次超时（200ms 无响应）");
  ASSERT_GE(at, 0) << fmt::format("{}", fmt::join(log.All(), ""));
  EXPECT_NE(log.All()[static_cast<size_t>(at)].find("与远程服务器的连接已断开（"), std::string::npos);
}

TEST_F(RunTest, WaitingHostWritesOneLineAndStopEndsALongWait) {
  Renew("g1", false);
  Start();
  ASSERT_GE(log.WaitFor("尚未配置远程服务，等待建立隧道"), 0);
  std::this_thread::sleep_for(400ms);  // several polls
  EXPECT_EQ(log.Count("尚未配置远程服务"), 1u);
  Renew("g1");  // wakes the wait
  ASSERT_GE(log.WaitFor("隧道已建立", 0, 5s), 0);

  // An unusable configuration holds back for a minute; a stop ends that.
  {
    std::lock_guard lock(mu);
    cfg.relay.tunnel.port = 0;
  }
  ASSERT_GE(log.WaitFor("隧道连不了："), 0);
  auto t0 = std::chrono::steady_clock::now();
  StopActive();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  StopActive();  // no runs: nothing happens
}

}  // namespace
}  // namespace vesk::tunnel
