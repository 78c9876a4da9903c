// Reply counters on real sockets: only 200 and 206 bodies count, as many
// bytes as went out (also when the kernel sends a file body), and the
// counter learns both ends of the connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "localipc/localipc.h"
#include "server/core/net.h"
#include "server/core/part.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

// Sends one request and returns the raw reply, headers included. The loop ends when the peer
// closes, so requests should carry "Connection: close"; otherwise each exchange waits out the poll
// timeout. A failed connect yields an empty string, which the caller's ASSERT_FALSE catches.
std::string Exchange(int port, const std::string& request) {
  int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return {};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[16384];
  for (;;) {
    // The five seconds bound each wait for more data, not the exchange as a whole.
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
  // Atomic because the handler runs on a server thread while the test thread is blocked in
  // Exchange.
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
    // An empty counter leaves `x.counted` unset, so the handler's second CountReply gets past its
    // early return and asks the gate again, this time with kind 0.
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
    // The size must match the 1000 bytes written above, and the ETag is the one the "not modified"
    // case sends back.
    ServeContent(x, std::move(fd), 1000, std::chrono::system_clock::time_point(1700000000s),
                 {{"Content-Type", "application/octet-stream"}, {"ETag", "\"e1\""}});
  };
  // Declared after the gate, the counters and the file path that the handler captures by
  // reference, so it is destroyed before them.
  auto net = Net::New(std::move(opt));
  ASSERT_TRUE(net) << net.error().message;
  // Port 0 lets the kernel pick a free port; the returned value is the one to dial.
  auto port = (*net)->ListenLocal("127.0.0.1", 0);
  ASSERT_TRUE(port);
  (*net)->Start();

  // `want` is body bytes only. Range ends are inclusive, so 10-109 is 109 - 10 + 1 = 100 bytes.
  // The 404 goes through CountReply like the others, yet must add nothing.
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
    if (c.path != "/uncounted") { EXPECT_EQ(kindSeen.load(), 2); }  // an uncounted reply is asked again
  }
  // A HEAD reply to the same path carries headers but no body, so the count stays at zero.
  counted = 0;
  Exchange(*port, "HEAD /file HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(counted.load(), 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(local, fmt::format("127.0.0.1:{}", *port));
  EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
  EXPECT_NE(remote, local);
}

// A connected client of the loopback entry (`port` > 0) or of the admin
// socket at `socket`, with a receive buffer too small for a large body in
// one go.
int Dial(int port, const std::string& socket) {
  int fd = -1;
  if (port > 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // 16 KiB, set before connect because TCP settles its window scaling during the handshake.
    int small = 16 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    // The comma expression closes the socket first and then returns -1, so a failed connect leaks
    // no descriptor.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  } else {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_un a{.sun_family = AF_UNIX};
    // snprintf always terminates the path; one too long for `sun_path` is cut short.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  }
  return fd;
}

// The reply's body after `wait` without reading, to the connection's end.
std::string BodyAfter(int fd, std::string_view request, std::chrono::milliseconds wait) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // The pause sits between the request and the first read, so the server can fill the socket
  // buffers and stall on a large body.
  std::this_thread::sleep_for(wait);
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Headers end at the first blank line. What follows is returned undecoded, so a multipart reply
  // keeps its boundaries and part headers; a reply without a blank line gives an empty string.
  const size_t end = out.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : out.substr(end + 4);
}

// The plain entries hand file bodies to the kernel (sendfile), a piece at a
// time as the client makes room: every piece is counted, the bytes are the
// file's own, and a client that stops reading is let go at the write
// deadline with what went out counted.
TEST(TrafficCountTest, FileBodiesOfThePlainEntriesAreCounted) {
  testkit::TempDir tmp;
  const std::string file = tmp.Path("big.bin");
  std::string content(16 << 20, '\0');  // more than loopback TCP buffers hold
  // The pattern repeats every 251 bytes, which does not line up with power-of-two block sizes, so
  // a piece sent from a wrong block offset shows up as a mismatch.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  testkit::WriteAll(file, content);
  std::atomic<int64_t> counted{0};
  TrafficGate gate{.counter = [&](const Request&, int) -> ByteCounter { return [&](int64_t n) { counted += n; }; }};
  NetOptions opt;
  opt.planBody = [](const Request&) { return BodyPlan{.limit = 1 << 20, .runs = Runs::kInline}; };
  // Must stay well below the 3 s pause of the stalled client further down.
  opt.writeTimeout = 1s;
  opt.handle = [&](Request&, Reply& x) {
    CountReply(gate, x, 2);
    osutil::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ServeContent(x, std::move(fd), static_cast<int64_t>(content.size()),
                 std::chrono::system_clock::time_point(1700000000s),
                 {{"Content-Type", "application/octet-stream"}, {"ETag", "\"e1\""}});
  };
  auto net = Net::New(std::move(opt));
  ASSERT_TRUE(net) << net.error().message;
  auto port = (*net)->ListenLocal("127.0.0.1", 0);
  ASSERT_TRUE(port);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  const std::string socket = tmp.Path("admin.sock");
  auto listener = localipc::ListenEndpoint(socket);
  ASSERT_TRUE(listener) << listener.error().message;
  ASSERT_TRUE((*net)->ServeAdmin(listener->ReleaseFd()));
  (*net)->Start();

  for (const bool admin : {false, true}) {
    SCOPED_TRACE(admin ? "admin socket" : "loopback");
    // Port 0 makes Dial take the admin socket instead of TCP.
    const int p = admin ? 0 : *port;
    // The closing blank line is left out so that each request can add a Range header before ending
    // the header block.
    const std::string get = "GET /f HTTP/1.1\r\nHost: vesk\r\nConnection: close\r\n";
    counted = 0;
    std::string body = BodyAfter(Dial(p, socket), get + "\r\n", 0ms);
    EXPECT_TRUE(body == content) << body.size() << " bytes of " << content.size();
    EXPECT_EQ(counted.load(), static_cast<int64_t>(content.size()));

    counted = 0;
    // Both ends are inclusive: 2500000 - 1000000 + 1 = 1500001 bytes.
    body = BodyAfter(Dial(p, socket), get + "Range: bytes=1000000-2500000\r\n\r\n", 0ms);
    EXPECT_TRUE(body == content.substr(1000000, 1500001)) << body.size();
    EXPECT_EQ(counted.load(), 1500001);

    counted = 0;
    // Two ranges come back as one multipart body. Its framing counts too, so the total is compared
    // with the received body and not with the 20 file bytes.
    body = BodyAfter(Dial(p, socket), get + "Range: bytes=0-9,3000000-3000009\r\n\r\n", 0ms);
    EXPECT_NE(body.find(content.substr(3000000, 10)), std::string::npos);
    EXPECT_EQ(counted.load(), static_cast<int64_t>(body.size()));

    // The client reads nothing until well past the write deadline.
    counted = 0;
    body = BodyAfter(Dial(p, socket), get + "\r\n", 3s);
    // Bytes the kernel had accepted before the server gave up can still be read afterwards. They
    // must be an unbroken start of the file, and their number must equal the count.
    EXPECT_LT(body.size(), content.size());
    EXPECT_EQ(body, content.substr(0, body.size()));
    EXPECT_EQ(counted.load(), static_cast<int64_t>(body.size()));
  }
}

TEST(TrafficCountTest, UploadMeterNeedsAGate) {
  Request r;
  // A gate without a counter gives an empty meter, which converts to false.
  EXPECT_FALSE(UploadMeter(TrafficGate{}, r));
  int kind = -1;
  TrafficGate g{.counter = [&](const Request&, int k) -> ByteCounter {
    kind = k;
    // The meter does nothing but is not empty, which is all the check for true needs.
    return [](int64_t) {};
  }};
  EXPECT_TRUE(UploadMeter(g, r));
  EXPECT_EQ(kind, 2);
}

}  // namespace
}  // namespace vesk::server
