// The network layer under hostile local clients, over real sockets: slow
// and idle connections, running out of descriptors, floods that must leave
// the admin socket reachable, and streamed bodies read by their handler.
#include "server/core/net.h"
#include "server/core/net_impl.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "localipc/localipc.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

int Connect(int port) { return testkit::ConnectLoopback(port); }

void Send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// What arrives until the peer closes, or until `wait` passes in silence.
// `closed` tells which of the two happened.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds wait, bool* closed = nullptr) {
  std::string out;
  char buf[16384];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
      if (closed) *closed = false;
      return out;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (closed) *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads replies off one connection, keeping what belongs to the next one.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // The next header block through its blank line; "" when none came.
  std::string Head(std::chrono::milliseconds wait = 5000ms) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(wait)) return {};
    return Take(end + 4);
  }
  // A whole reply: its head and Content-Length bytes of body.
  std::string Reply(std::chrono::milliseconds wait = 5000ms) {
    std::string head = Head(wait);
    size_t cl = head.find("Content-Length: ");
    size_t need = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    while (buf_.size() < need)
      if (!Fill(wait)) break;
    return head + Take(std::min(need, buf_.size()));
  }
  const std::string& rest() const { return buf_; }

 private:
  bool Fill(std::chrono::milliseconds wait) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  std::string Take(size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  int fd_;
  std::string buf_;
};

std::string Get(int port, std::string_view path = "/") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port);
}

// The lowest free descriptor number: about how many are open.
int LowestFreeFd() {
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// Sets the soft descriptor limit for the test's life.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lim = saved_;
    lim.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ~ScopedFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedFileLimit(const ScopedFileLimit&) = delete;
  ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;

 private:
  rlimit saved_{};
};

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

class NetTest : public ::testing::Test {
 protected:
  // A small answer for every request; `handle` replaces it.
  void Start(NetOptions opt) {
    if (!opt.handle) {
      opt.handle = [](Request& r, Reply& x) {
        x.SendBytes(200, r.method == "HEAD" ? std::string("head") : std::string("ok"),
                    Hdr({"Content-Type", "text/plain"}));
      };
    }
    if (!opt.planBody) opt.planBody = [](const Request&) { return BodyPlan{.limit = 1 << 20, .runs = Runs::kInline}; };
    auto net = Net::New(std::move(opt));
    ASSERT_TRUE(net) << net.error().message;
    net_ = std::move(*net);
    auto port = net_->ListenLocal("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
    if (admin_) {
      auto listener = localipc::Listen(home_.path());
      ASSERT_TRUE(listener) << listener.error().message;
      listener_ = std::make_unique<localipc::Listener>(std::move(*listener));
      ASSERT_TRUE(net_->ServeAdmin(listener_->ReleaseFd()));
    }
    net_->Start();
  }
  void TearDown() override {
    for (int fd : open_) ::close(fd);
    net_.reset();
  }
  int Keep(int fd) {
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  Result<localipc::Response> AdminCall() {
    localipc::Request req{.method = "GET", .target = "/api/devices"};
    return localipc::Call(home_.path(), req, {.deadline = localipc::After(5s)});
  }

  testkit::TempDir home_;
  bool admin_ = false;
  std::unique_ptr<localipc::Listener> listener_;
  std::unique_ptr<Net> net_;
  int port_ = 0;
  std::vector<int> open_;
};

TEST_F(NetTest, ConnectionsWithoutACompleteHeadAreClosed) {
  Start({.headerTimeout = 1s, .localIdle = 60s});
  int idle = Keep(Connect(port_));
  int slow = Keep(Connect(port_));
  Send(slow, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finished
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(idle, 5000ms, &closed), "");
  EXPECT_TRUE(closed) << "a connection that never sent a request stays open";
  closed = false;
  ReadUntilClosed(slow, 5000ms, &closed);
  EXPECT_TRUE(closed) << "a head that never ends keeps its connection";

  // Between requests a kept-alive connection has the idle time, not the
  // header deadline.
  int kept = Keep(Connect(port_));
  Reader replies(kept);
  Send(kept, Get(port_));
  EXPECT_TRUE(replies.Reply().starts_with("HTTP/1.1 200"));
  std::this_thread::sleep_for(1500ms);
  Send(kept, Get(port_));
  EXPECT_TRUE(replies.Reply().starts_with("HTTP/1.1 200"));
}

// The idle time runs from the end of each reply: requests that come
// within it keep the connection, however long it lives in all, and one
// that waits past it finds it closed.
TEST_F(NetTest, AKeptAliveConnectionClosesOnceIdleForItsIdleTime) {
  Start({.headerTimeout = 10s, .localIdle = 1s});
  int kept = Keep(Connect(port_));
  Reader replies(kept);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Send(kept, Get(port_));
    EXPECT_TRUE(replies.Reply().starts_with("HTTP/1.1 200"));
    std::this_thread::sleep_for(600ms);
  }
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(kept, 5000ms, &closed), "");
  EXPECT_TRUE(closed) << "an idle kept-alive connection stays open";
}

TEST_F(NetTest, HeadAnswersHeadersOnly) {
  Start({});
  int fd = Keep(Connect(port_));
  // Pipelined: the GET's reply must follow the HEAD's header at once.
  Send(fd, fmt::format("HEAD / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n{}", port_, Get(port_)));
  Reader replies(fd);
  std::string head = replies.Head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Content-Length: 4\r\n"), std::string::npos) << "the length a GET would have: " << head;
  std::string next = replies.Reply();
  EXPECT_TRUE(next.starts_with("HTTP/1.1 200")) << "the HEAD reply carried a body: " << next;
  EXPECT_TRUE(next.ends_with("\r\n\r\nok")) << next;
}

TEST_F(NetTest, MalformedHeadsAreAnsweredBeforeClosing) {
  Start({});
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port_);
  struct Case {
    std::string name, request, status;
  };
  const Case cases[] = {
      {"request line too long", "GET /" + std::string(70'000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
       "431 Request Header Fields Too Large"},
      {"header too long", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70'000, 'b') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"bad Content-Length", "POST / HTTP/1.1\r\n" + host + "Content-Length: 12abc\r\n\r\n", "400 Bad Request"},
      {"two Content-Lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "400 Bad Request"},
      {"Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400 Bad Request"},
      {"Transfer-Encoding and Content-Length",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       "400 Bad Request"},
      {"not HTTP", "HELLO THERE\r\n\r\n", "400 Bad Request"},
  };
  for (const Case& c : cases) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    std::jthread writer([&] { Send(fd, c.request); });
    bool closed = false;
    std::string got = ReadUntilClosed(fd, 5000ms, &closed);
    writer.join();
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status)) << c.name << ": " << got.substr(0, 80);
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(closed) << c.name;
  }
}

// At the cap, idle connections make room for a client that asks; one that
// is in use keeps its place.
TEST_F(NetTest, AFullEntryMakesRoomByClosingTheOldestIdleConnection) {
  Start({.maxConnsPerEntry = 8});
  int active = Keep(Connect(port_));
  Reader activeReplies(active);
  Send(active, Get(port_));
  ASSERT_TRUE(activeReplies.Reply().starts_with("HTTP/1.1 200"));
  std::vector<int> idle;
  for (int i = 0; i < 7; ++i) {
    idle.push_back(Keep(Connect(port_)));
    std::this_thread::sleep_for(20ms);  // accepted in this order
  }
  for (int i = 0; i < 2; ++i) {
    int asking = Keep(Connect(port_));
    Send(asking, Get(port_));
    Reader replies(asking);
    EXPECT_TRUE(replies.Reply().starts_with("HTTP/1.1 200")) << "a full entry locked out client " << i;
  }
  bool closed = false;
  for (int i = 0; i < 2; ++i) {
    ReadUntilClosed(idle[i], 2000ms, &closed);
    EXPECT_TRUE(closed) << "idle connection " << i << " is not the one closed";
  }
  ReadUntilClosed(idle[2], 100ms, &closed);
  EXPECT_FALSE(closed) << "more idle connections were closed than needed";
  Send(active, Get(port_));
  EXPECT_TRUE(activeReplies.Reply().starts_with("HTTP/1.1 200")) << "the connection in use lost its place";
}

// Out of descriptors, a pending connection makes every accept fail at once:
// the loop pauses (and says so once) instead of spinning, and serves the
// connection once descriptors are free again.
TEST_F(NetTest, AcceptPausesWhenDescriptorsRunOut) {
  testkit::LogCapture logs;
  Start({});
  std::vector<int> fillers;
  int pending = -1;
  {
    ScopedFileLimit limit(static_cast<rlim_t>(LowestFreeFd() + 40));
    // Plain files take every descriptor but one, which the client takes:
    // the service is left none to accept with, whatever its timing.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_GT(fillers.size(), 4u);
    ::close(fillers.back());
    fillers.pop_back();
    pending = Connect(port_);
    ASSERT_GE(pending, 0);
    double cpu = CpuSeconds();
    std::this_thread::sleep_for(1000ms);
    EXPECT_LT(CpuSeconds() - cpu, 0.5) << "the accept loop spins while descriptors are out";
    Send(pending, Get(port_));
  }
  // The limit is back: the waiting client gets its answer.
  Reader replies(pending);
  EXPECT_TRUE(replies.Reply().starts_with("HTTP/1.1 200"));
  int paused = 0;
  for (const std::string& line : logs.lines()) paused += line.find("暂停接受新连接") != std::string::npos;
  EXPECT_EQ(paused, 1) << "the pause is logged not once but at every retry";
  ::close(pending);
  for (int fd : fillers) ::close(fd);
}

// A flood of loopback connections stops short of the descriptors kept for
// the admin socket, so the command line still reaches its service.
TEST_F(NetTest, FloodLeavesTheAdminSocketReachable) {
  testkit::ScopedEnv home("VESK_HOME", home_.path());
  admin_ = true;
  const int base = LowestFreeFd();
  ScopedFileLimit limit(static_cast<rlim_t>(base + 300));
  Start({.reserveFds = 200});
  int refused = 0;
  for (int i = 0; i < 160; ++i) {
    int fd = Keep(Connect(port_));
    ASSERT_GE(fd, 0) << "the client ran out of descriptors after " << i;
  }
  for (int fd : open_) {
    bool closed = false;
    ReadUntilClosed(fd, 20ms, &closed);
    refused += closed;
  }
  EXPECT_GT(refused, 0) << "every flooding connection was kept";
  auto res = AdminCall();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
}

// When the descriptors run out all the same (the limit lowered after the
// start, or the rest of the service holding more than its share), the
// command line still gets in: a spare descriptor is let go for it, and the
// oldest connection that never sent a request makes room for the next.
TEST_F(NetTest, TheAdminSocketGetsInWhenDescriptorsRunOut) {
  // The undefined-behaviour sanitizer checks each polymorphic type it meets
  // for the first time through a pipe of its own; this test leaves the
  // process no descriptor for one.
  if (std::getenv("VESK_SANITIZER_BUILD")) GTEST_SKIP() << "needs descriptors the sanitizer takes";
  testkit::ScopedEnv home("VESK_HOME", home_.path());
  admin_ = true;
  Start({.reserveFds = 8});
  auto openFds = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  {
    ScopedFileLimit limit(static_cast<rlim_t>(LowestFreeFd() + 100));
    // The client's descriptors and the service's are the same process's:
    // idle connections the service has taken, then files for the rest.
    const int before = openFds();
    for (int i = 0; i < 20; ++i) ASSERT_GE(Keep(Connect(port_)), 0);
    for (int i = 0; i < 500 && openFds() < before + 40; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(openFds(), before + 40) << "the service took the connections";
    // Idle connections close after 10 s; the call's deadline is 5 s.
    for (int round = 0; round < 2; ++round) {
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) open_.push_back(fd);
      // Just the descriptors the call itself needs are let go, one by one,
      // so the service is left none to accept it with.
      Result<localipc::Response> res = std::unexpected(Error("no call"));
      for (int k = 0; k < 8; ++k) {
        ::close(open_.back());
        open_.pop_back();
        res = AdminCall();
        if (res || res.error().message.find("Too many open files") == std::string::npos) break;
      }
      ASSERT_TRUE(res) << "round " << round << ": " << res.error().message;
      EXPECT_EQ(res->status, 200);
    }
  }
}

// A streamed upload is read by its handler, past every buffered limit, with
// Content-Length or chunked; the connection then serves the next request.
TEST_F(NetTest, StreamedBodiesAreReadByTheirHandler) {
  std::atomic<size_t> seen = 0;
  NetOptions opt;
  opt.planBody = [](const Request& r) {
    return r.path == "/upload" ? BodyPlan{.read = false} : BodyPlan{.limit = 16, .runs = Runs::kInline};
  };
  opt.handle = [&](Request& r, Reply& x) {
    if (r.path != "/upload") return x.SendBytes(200, "ok", {});
    if (!r.bodyReader) return x.SendBytes(200, "0", {});
    size_t total = 0, sum = 0;
    std::vector<char> buf(100'000);
    for (;;) {
      auto n = r.bodyReader->Read(buf.data(), buf.size());
      if (!n) return x.SendBytes(400, n.error().message, {});
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
      total += *n;
    }
    seen = total;
    x.SendBytes(200, fmt::format("{} {}", total, sum), {});
  };
  Start(std::move(opt));
  constexpr size_t kSize = 5 << 20;  // past the network library's own 1 MiB
  std::string body(kSize, '\0');
  size_t sum = 0;
  for (size_t i = 0; i < kSize; ++i) sum += static_cast<unsigned char>(body[i] = static_cast<char>(i * 7));
  const std::string want = fmt::format("{} {}", kSize, sum);
  for (bool chunked : {false, true}) {
    int fd = Keep(Connect(port_));
    std::string head = fmt::format("POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port_);
    std::string wire;
    if (chunked) {
      wire = head + "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < kSize; at += 70'001) {
        size_t n = std::min<size_t>(70'001, kSize - at);
        wire += fmt::format("{:x}\r\n", n) + body.substr(at, n) + "\r\n";
      }
      wire += "0\r\n\r\n";
    } else {
      wire = head + fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n\r\n", kSize) + body;
    }
    std::jthread writer([&] { Send(fd, wire + Get(port_, "/after")); });
    Reader replies(fd);
    std::string got = replies.Reply(10'000ms);
    if (!chunked) {
      EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
      got = replies.Reply(10'000ms);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << chunked << ": " << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + want)) << chunked << ": " << got.substr(0, 200);
    EXPECT_TRUE(replies.Reply().ends_with("\r\n\r\nok")) << "the connection was not kept";
  }
  EXPECT_EQ(seen.load(), kSize);
}

// A chunked body past a route's cap is refused as it streams: the 413 comes
// while the client is still sending, long before the body would end.
TEST_F(NetTest, AChunkedBodyPastTheCapIsRefusedAsItStreams) {
  constexpr size_t kCap = 64 << 10;
  NetOptions opt;
  opt.planBody = [](const Request&) { return BodyPlan{.limit = kCap}; };
  opt.handle = [](Request& r, Reply& x) {
    if (r.bodyTooLarge) return x.SendBytes(413, "too large", {});
    x.SendBytes(200, std::to_string(r.body.size()), {});
  };
  Start(std::move(opt));
  int fd = Keep(Connect(port_));
  Send(fd, fmt::format("POST /capped HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nTransfer-Encoding: chunked\r\n\r\n", port_));
  constexpr size_t kChunk = 64 << 10;
  constexpr size_t kWhole = 400u << 20;
  std::atomic<bool> answered = false;
  std::atomic<size_t> sent = 0;
  std::jthread writer([&] {
    const std::string chunk = fmt::format("{:x}\r\n", kChunk) + std::string(kChunk, 'x') + "\r\n";
    while (!answered && sent < kWhole) {
      std::string_view rest = chunk;
      while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // refused and closed
        rest.remove_prefix(static_cast<size_t>(n));
      }
      sent += kChunk;
    }
  });
  Reader replies(fd);
  const std::string got = replies.Head(30'000ms);
  answered = true;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got.substr(0, 200);
  // What the socket buffers hold aside, a few MiB at most were taken in.
  EXPECT_LT(sent.load(), size_t{64} << 20) << "the body was read on past its cap";
}

// What handlers on workers saw of their clients, for the test to wait on.
struct Board {
  std::mutex mu;
  std::condition_variable_any cv;
  int started = 0;
  bool release = false;
  std::vector<std::string> ended;  // path and whether the client had left

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  }
  void Note(const std::function<void()>& fn) {
    {
      std::lock_guard lock(mu);
      fn();
    }
    cv.notify_all();
  }
};

TEST_F(NetTest, HandlersLearnThatTheirClientLeft) {
  auto board = std::make_shared<Board>();
  NetOptions opt;
  opt.planBody = [](const Request&) { return BodyPlan{.limit = 1 << 10}; };
  opt.handle = [board](Request& r, Reply& x) {
    if (r.path != "/") {
      board->Note([&] { ++board->started; });
      {
        // Until the client leaves, or the test lets it go on (or gives up).
        std::unique_lock lock(board->mu);
        board->cv.wait_for(lock, r.gone, 20s, [&] { return board->release; });
      }
      board->Note([&] { board->ended.push_back(r.path + (r.gone.stop_requested() ? " gone" : " stayed")); });
    }
    x.SendBytes(200, "ok", {});
  };
  Start(std::move(opt));

  struct Case {
    std::string path;
    bool reset;  // an abortive close instead of an orderly one
  };
  for (const Case& c : {Case{"/closed", false}, Case{"/reset", true}}) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    const int before = board->started;
    Send(fd, Get(port_, c.path));
    ASSERT_TRUE(board->WaitFor([&] { return board->started > before; })) << c.path;
    if (c.reset) {
      linger l{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    EXPECT_TRUE(board->WaitFor([&] {
      return std::find(board->ended.begin(), board->ended.end(), c.path + " gone") != board->ended.end();
    })) << c.path;
  }

  // A client that sends its next request early has not left: both are
  // answered, the held one once it is let go.
  int fd = Keep(Connect(port_));
  Send(fd, Get(port_, "/held") + Get(port_));
  ASSERT_TRUE(board->WaitFor([&] { return board->started == 3; }));
  board->Note([&] { board->release = true; });
  Reader replies(fd);
  EXPECT_TRUE(replies.Reply().ends_with("\r\n\r\nok"));
  EXPECT_TRUE(replies.Reply().ends_with("\r\n\r\nok"));
  std::lock_guard lock(board->mu);
  EXPECT_EQ(board->ended, (std::vector<std::string>{"/closed gone", "/reset gone", "/held stayed"}));
}

// A handler's sink for the body the entry reads ahead: what it took, and
// a refusal past `most` bytes.
struct KeptBody final : BodySink {
  explicit KeptBody(size_t most = SIZE_MAX) : most(most) {}
  bool Take(std::string_view b) override {
    bytes.append(b);
    return !(refused = bytes.size() > most);
  }
  size_t most;
  std::string bytes;
  bool refused = false;
};

// The rest of an upload handler: reads what the read-ahead left, then
// answers with the whole body, or 400 when it could not be read.
void ReadRestAndEcho(Reply& x, KeptBody& kept, size_t piece) {
  std::string buf(piece, '\0');
  while (x.r.bodyReader) {
    auto n = x.r.bodyReader->Read(buf.data(), buf.size());
    if (!n) return x.SendBytes(400, n.error().message, {});
    if (*n == 0) break;
    kept.bytes.append(buf.data(), *n);
  }
  x.SendBytes(200, kept.bytes, {});
}

// Uploads whose bodies trickle in are read on their connections: with more
// of them than there are workers, the page and the admin socket answer, and
// each handler's rest runs once its upload is sent whole.
TEST_F(NetTest, TricklingUploadsHoldNoWorkers) {
  testkit::ScopedEnv home("VESK_HOME", home_.path());
  admin_ = true;
  std::atomic<int> checked = 0, rests = 0;
  NetOptions opt;
  opt.workers = 8;
  opt.planBody = [](const Request& r) {
    return r.path == "/upload" ? BodyPlan{.read = false, .buffer = 1 << 20} : BodyPlan{.limit = 16};
  };
  opt.handle = [&](Request& r, Reply& x) {
    if (r.path != "/upload") return x.SendBytes(200, "page", {});
    ++checked;
    auto kept = std::make_shared<KeptBody>();
    x.ReadBodyThen(kept, [&, kept](Reply& y) {
      ++rests;
      ReadRestAndEcho(y, *kept, 4096);
    });
  };
  Start(std::move(opt));
  constexpr int kUploads = 64;
  const std::string body = "0123456789";
  std::vector<int> fds;
  for (int i = 0; i < kUploads; ++i) {
    int fd = Keep(Connect(port_));
    Send(fd, fmt::format("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                         body.substr(0, 1)));
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  for (int round = 0; round < 2; ++round) {
    int fd = Keep(Connect(port_));
    Send(fd, Get(port_, "/index.html"));
    EXPECT_TRUE(Reader(fd).Reply(5000ms).ends_with("\r\n\r\npage")) << "the page hangs behind the uploads";
    auto res = AdminCall();
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    for (int f : fds) Send(f, body.substr(1 + round * 4, 4));  // a few more bytes each
  }
  EXPECT_EQ(checked.load(), kUploads) << "every upload is checked before its body";
  EXPECT_EQ(rests.load(), 0) << "a handler's rest ran before its body was in";
  for (int f : fds) Send(f, body.substr(9));
  for (int f : fds) EXPECT_TRUE(Reader(f).Reply(10'000ms).ends_with("\r\n\r\n" + body));
  EXPECT_EQ(rests.load(), kUploads);
}

// A handler that refuses before the body gets its answer out with no byte
// read (and no "100 Continue" sent); one that takes the body asks for it,
// and when its sink refuses part way answers once the sink stops, and the
// connection then ends.
TEST_F(NetTest, UploadsAreRefusedBeforeOrWhileTheirBodyIsRead) {
  std::atomic<size_t> taken = 0;
  NetOptions opt;
  opt.planBody = [](const Request&) { return BodyPlan{.read = false, .buffer = 64 << 20}; };
  opt.handle = [&](Request& r, Reply& x) {
    if (r.path == "/refused") return x.SendBytes(413, "early", {});
    auto kept = std::make_shared<KeptBody>(100'000);
    x.ReadBodyThen(kept, [&, kept](Reply& y) {
      taken = kept->bytes.size();
      if (kept->refused) return y.SendBytes(507, "full", {});
      ReadRestAndEcho(y, *kept, 4096);
    });
  };
  Start(std::move(opt));

  int early = Keep(Connect(port_));
  Send(early, "POST /refused HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\nExpect: 100-continue\r\n\r\n");
  const std::string refused = Reader(early).Reply();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 413")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\nearly")) << refused;

  int partway = Keep(Connect(port_));
  std::jthread writer([&] {
    Send(partway, fmt::format("POST /sink HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n"
                              "Expect: 100-continue\r\n\r\n", 1 << 20) +
                      std::string(1 << 20, 's') + Get(port_, "/after"));
  });
  Reader replies(partway);
  EXPECT_EQ(replies.Reply(10'000ms), "HTTP/1.1 100 Continue\r\n\r\n") << "the body was not asked for";
  const std::string full = replies.Reply(10'000ms);
  EXPECT_TRUE(full.starts_with("HTTP/1.1 507")) << full.substr(0, 200);
  EXPECT_GT(taken.load(), 100'000u);
  EXPECT_LT(taken.load(), size_t{1} << 20) << "the read went on past the sink's refusal";
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(partway, 10'000ms, &closed), "") << "the request after a refused body was answered";
  EXPECT_TRUE(closed);
}

// Past the shared budget of bodies read on their connections, a body is
// left on the wire for its handler's rest, and still arrives whole.
TEST_F(NetTest, BodiesPastTheBufferBudgetStayOnTheWire) {
  NetOptions opt;
  opt.bufferedBodyTotal = 4;
  opt.planBody = [](const Request& r) {
    return r.path == "/upload" ? BodyPlan{.read = false, .buffer = 1 << 20} : BodyPlan{.limit = 16};
  };
  opt.handle = [](Request&, Reply& x) {
    auto kept = std::make_shared<KeptBody>();
    x.ReadBodyThen(kept, [kept](Reply& y) {
      if (!kept->bytes.empty()) return y.SendBytes(500, "read ahead past the budget", {});
      ReadRestAndEcho(y, *kept, 3);
    });
  };
  Start(std::move(opt));
  const std::string body(20'000, 'b');
  int fd = Keep(Connect(port_));
  std::jthread writer([&] {
    Send(fd, fmt::format("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", body.size()) + body);
  });
  EXPECT_TRUE(Reader(fd).Reply(10'000ms).ends_with("\r\n\r\n" + body));
}

// A body that stops short of its length is given up on the connection, and
// the handler's rest hears the body could not be read.
TEST_F(NetTest, ATooSlowBufferedBodyFailsItsHandler) {
  NetOptions opt;
  opt.bodyTimeout = 1s;
  opt.planBody = [](const Request& r) {
    return r.path == "/upload" ? BodyPlan{.read = false, .buffer = 1 << 20} : BodyPlan{.limit = 16};
  };
  std::atomic<int> failed = 0;
  opt.handle = [&](Request&, Reply& x) {
    auto kept = std::make_shared<KeptBody>();
    x.ReadBodyThen(kept, [&, kept](Reply& y) {
      char buf[64];
      for (;;) {
        auto n = y.r.bodyReader->Read(buf, sizeof buf);
        if (!n) {
          ++failed;
          return y.SendBytes(400, "slow", {});
        }
        if (*n == 0) return y.SendBytes(200, "whole", {});
      }
    });
  };
  Start(std::move(opt));
  int fd = Keep(Connect(port_));
  Send(fd, "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc");
  for (int i = 0; i < 1000 && failed.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(failed.load(), 1);
}

// Plain replies skip Beast's serializer: their head must be the bytes the
// serializer writes for the same message.
// The service's end of the loopback connection whose client end is `client`
// (this process holds both).
int ServerEndOf(int client) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    if (fd != client && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0 && n == sizeof peer &&
        peer.sin_family == AF_INET && peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
      return fd;
  }
  return -1;
}

// A large file reply goes out in several writes, and the other connections
// of its I/O thread are served between them, also when the socket could
// take the whole body at once (its send buffer made large enough here).
TEST_F(NetTest, ALargeFileBodyLetsTheThreadsOtherConnectionsIn) {
  constexpr int64_t kSize = int64_t{24} << 20;
  const std::string path = home_.Write("large.bin", std::string(static_cast<size_t>(kSize), 'v'));
  struct Case {
    std::string name, range;
    int64_t length;
  } cases[] = {
      {"the whole file", "", kSize},
      {"a range", "Range: bytes=1000-20000999\r\n", 20'000'000},
  };
  std::mutex mu;
  std::vector<std::string> events;  // guarded by mu: what the I/O thread did, in order
  int64_t sent = 0;                 // guarded by mu
  int other = -1, large = -1;
  Start({.handle =
             [&](Request& r, Reply& x) {
               if (r.path == "/other") {
                 std::lock_guard lock(mu);
                 events.push_back(fmt::format("other after {}", sent));
                 return x.SendBytes(200, "ok");
               }
               // Room for the whole body in the kernel, so one call could
               // send it; and the other request waiting before the first
               // byte goes.
               const int end = ServerEndOf(large);
               const int room = 4 * static_cast<int>(kSize);
               if (end < 0 || (::setsockopt(end, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0 &&
                               ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &room, sizeof room) != 0))
                 return x.Fail(500, "no room");
               Send(other, Get(port_, "/other"));
               x.counted = [&](int64_t n) {
                 std::lock_guard lock(mu);
                 sent += n;
                 events.push_back(fmt::format("sent {}", n));
               };
               osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
               ServeContent(x, std::move(fd), kSize, std::chrono::system_clock::now(),
                            {{"Content-Type", "application/octet-stream"}});
             },
         .ioThreads = 1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      events.clear();
      sent = 0;
    }
    other = Keep(Connect(port_));
    large = Keep(Connect(port_));
    Send(large, fmt::format("GET /large HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", port_, c.range));
    // The large body is read only once the other reply is in.
    Reader first(other);
    EXPECT_TRUE(first.Reply().starts_with("HTTP/1.1 200")) << "the other request waited for the whole body";
    Reader body(large);
    const std::string reply = body.Reply(10000ms);
    EXPECT_TRUE(reply.starts_with(c.range.empty() ? "HTTP/1.1 200" : "HTTP/1.1 206")) << reply.substr(0, 200);
    EXPECT_EQ(reply.size() - reply.find("\r\n\r\n") - 4, static_cast<size_t>(c.length));
    std::lock_guard lock(mu);
    EXPECT_EQ(sent, c.length);
    const auto at = std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("other"); });
    ASSERT_NE(at, events.end());
    EXPECT_NE(at, events.begin()) << "served before the large body started";
    EXPECT_NE(at + 1, events.end()) << "served only once the whole body was handed over: " << fmt::format("{}", fmt::join(events, ", "));
    EXPECT_GT(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("sent"); }), 2);
  }
}

TEST(ReplyHead, BytesOfBeastsSerializer) {
  struct Case {
    std::string name;
    int status;
    Headers headers;
    size_t length;
    bool keepAlive;
  };
  const std::vector<Case> cases = {
      {"kept alive", 200, {{"Content-Type", "application/json"}, {"Vary", "Accept-Encoding"}}, 530, true},
      {"closing", 401, {{"X-Content-Type-Options", "nosniff"}}, 24, false},
      {"no headers, no body", 204, {}, 0, true},
      {"repeated names and odd spelling", 302, {{"set-cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"location", "/x"}}, 3,
       true},
      {"an empty value and an unknown status", 599, {{"X-Empty", ""}, {"X-Vesk-Version", "1.2.3"}}, 7, false},
      {"a large body", 200, {{"Content-Encoding", "gzip"}}, 123456789, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(c.status));
    for (const auto& [name, value] : c.headers) res.insert(name, value);
    res.content_length(c.length);
    res.keep_alive(c.keepAlive);
    std::ostringstream beastHead;
    beastHead << res.base();
    EXPECT_EQ(netimpl::ReplyHead(c.status, c.headers, c.length, c.keepAlive), beastHead.str());
  }
  // Headers that change how the body is framed stay with Beast.
  for (std::string name : {"Content-Length", "connection", "Transfer-Encoding"}) {
    EXPECT_EQ(netimpl::ReplyHead(200, {{"X-A", "1"}, {name, "x"}}, 1, true), "") << name;
  }
}

}  // namespace
}  // namespace vesk::server
