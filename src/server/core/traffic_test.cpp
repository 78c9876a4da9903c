// Reply counters on real sockets: only 200 and 206 bodies count, as many
// bytes as went out, and the counter learns both ends of the connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "server/core/net.h"
#include "server/core/part.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

std::string Exchange(int port, const std::string& request) {
  int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[16384];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(TrafficCountTest, OnlyWholeAndPartialRepliesCount) {
  testkit::TempDir tmp;
  const std::string file = tmp.Path("f.bin");
  std::ofstream(file) << std::string(1000, 'x');
  std::atomic<int64_t> counted{0};
  std::atomic<int> kindSeen{-1};
  std::string local, remote;
  std::mutex mu;
  TrafficGate gate{.counter = [&](const Request& r, int kind) -> ByteCounter {
    {
      std::lock_guard lock(mu);
      local = r.local;
      remote = r.remote;
    }
    kindSeen = kind;
    if (r.path == "/uncounted") return {};
    return [&](int64_t n) { counted += n; };
  }};
  NetOptions opt;
  opt.planBody = [](const Request&) { return BodyPlan{.limit = 1 << 20, .runs = Runs::kInline}; };
  opt.handle = [&](Request& r, Reply& x) {
    CountReply(gate, x, 2);
    CountReply(gate, x, 0);  // the first call decides
    if (r.path == "/missing") return x.Fail(404, "页面不存在");
    if (r.path == "/bytes" || r.path == "/uncounted")
      return x.SendBytes(200, std::string(300, 'y'), {{"Content-Type", "application/octet-stream"}});
    osutil::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ServeContent(x, std::move(fd), 1000, std::chrono::system_clock::time_point(1700000000s),
                 {{"Content-Type", "application/octet-stream"}, {"ETag", "\"e1\""}});
  };
  auto net = Net::New(std::move(opt));
  ASSERT_TRUE(net) << net.error().message;
  auto port = (*net)->ListenLocal("127.0.0.1", 0);
  ASSERT_TRUE(port);
  (*net)->Start();

  struct Case {
    std::string name, path, headers;
    int64_t want;
  } cases[] = {
      {"a whole file", "/file", "", 1000},
      {"a range", "/file", "Range: bytes=10-109\r\n", 100},
      {"not modified", "/file", "If-None-Match: \"e1\"\r\n", 0},
      {"not found", "/missing", "", 0},
      {"bytes of a buffered reply", "/bytes", "", 300},
      {"a reply nobody counts", "/uncounted", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counted = 0;
    std::string got = Exchange(*port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Connection: close\r\n\r\n",
                                                  c.path, c.headers));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(counted.load(), c.want) << got.substr(0, got.find("\r\n"));
    if (c.path != "/uncounted") EXPECT_EQ(kindSeen.load(), 2);  // an uncounted reply is asked again
  }
  counted = 0;
  Exchange(*port, "HEAD /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(counted.load(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(local, fmt::format("127.0.0.1:{}", *port));
  EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
  EXPECT_NE(remote, local);
}

TEST(TrafficCountTest, UploadMeterNeedsAGate) {
  Request r;
  EXPECT_FALSE(UploadMeter(TrafficGate{}, r));
  int kind = -1;
  TrafficGate g{.counter = [&](const Request&, int k) -> ByteCounter {
    kind = k;
    return [](int64_t) {};
  }};
  EXPECT_TRUE(UploadMeter(g, r));
  EXPECT_EQ(kind, 2);
}

}  // namespace
}  // namespace vesk::server
