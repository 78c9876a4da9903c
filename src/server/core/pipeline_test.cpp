// The request pipeline through the real service: the per-path body limits
// over a real socket, the order of the session-action refusals, and what
// `Run` sets up (the descriptor limit, the usage sampling).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/config.h"
#include "server/server.h"
#include "server/server_state.h"
#include "server/testing.h"
#include "testkit/testkit.h"
#include "usage/usage.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

// The status and body of a raw reply.
testing::Answer ParseAnswer(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return {};
  return {std::atoi(raw.c_str() + 9), raw.substr(end + 4)};
}

// One POST on a fresh connection; the body goes out while the answer is
// read, as a client that does not wait for the server would send it.
testing::Answer Post(int port, std::string_view path, std::string_view type, const std::string& body, bool chunked) {
  int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return {};
  std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: {}\r\nConnection: close\r\n",
                                 path, port, type);
  head += chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                  : fmt::format("Content-Length: {}\r\n\r\n", body.size());
  std::jthread writer([&] {
    auto send = [&](std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };
    if (!send(head)) return;
    if (!chunked) {
      send(body);
      return;
    }
    constexpr size_t kChunk = 1 << 20;
    for (size_t at = 0; at < body.size(); at += kChunk) {
      size_t n = std::min(kChunk, body.size() - at);
      if (!send(fmt::format("{:x}\r\n", n)) || !send(std::string_view(body).substr(at, n)) || !send("\r\n"))
        return;
    }
    send("0\r\n\r\n");
  });
  std::string raw;
  char buf[16384];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20'000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::close(fd);
  return ParseAnswer(raw);
}

class PipelineTest : public testing::ServiceTest {};

// Every limit holds to the byte, with a length and chunked alike, and past
// it the client reads the path's own 413 (nothing in between cuts the
// connection first). A body within the limit goes on to the login check.
TEST_F(PipelineTest, BodyLimitsToTheByte) {
  Start();
  struct Case {
    std::string path, type;
    size_t limit;
    std::string tooLarge;
  };
  const Case cases[] = {
      {"/api/sessions", "application/json", 262'144, "内容过长"},
      {"/api/paste", "text/plain; charset=utf-8", 2'097'152, "文本不能超过 2 MB"},
      {"/api/paste", "image/png", 31'457'280, "图片不能超过 30 MB"},
      {"/api/voice/transcribe", "audio/webm", 8'388'608, "音频内容不能超过 8 MB"},
  };
  for (const Case& c : cases) {
    for (size_t size : {c.limit, c.limit + 1}) {
      // JSON for the decoding paths; any bytes for the raw ones.
      std::string body = "{\"a\":\"" + std::string(size - 8, 'x') + "\"}";
      for (bool chunked : {false, true}) {
        std::string name = fmt::format("{} {} {} bytes{}", c.path, c.type, size, chunked ? " chunked" : "");
        testing::Answer a = Post(srv_->Port(), c.path, c.type, body, chunked);
        if (size == c.limit) {
          EXPECT_EQ(a.status, 401) << name << ": " << a.body;
          EXPECT_EQ(a.error(), "尚未配对") << name;
        } else {
          EXPECT_EQ(a.status, 413) << name << ": " << a.body;
          EXPECT_EQ(a.error(), c.tooLarge) << name;
        }
      }
    }
  }
}

// The action and its method are matched first: only a known action called
// the right way says the session does not exist.
TEST_F(PipelineTest, SessionIdIsCheckedAfterActionAndMethod) {
  Start();
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"PUT", "/api/sessions/x/items", 405, "不支持的请求方法"},
      {"POST", "/api/sessions/x/items", 404, "接口不存在"},
      {"GET", "/api/sessions/x/send", 405, "不支持的请求方法"},
      {"GET", "/api/sessions/x/nope", 404, "接口不存在"},
      {"GET", "/api/sessions/ab%zzcdefgh/items", 404, "会话不存在"},
      {"GET", "/api/sessions/x/items", 404, "会话不存在"},
      {"POST", "/api/sessions/x/send", 404, "会话不存在"},
  };
  for (const Case& c : cases) {
    testing::Answer a = Call(c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.error(), c.error) << c.method << " " << c.target;
  }
}

TEST_F(PipelineTest, RunRaisesTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 512) GTEST_SKIP() << "hard descriptor limit too low to lower";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Start();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

// "读用量" reads the status-line file into the usage samples on its own.
TEST_F(PipelineTest, UsageIsSampledWhileRunning) {
  Start();
  const std::string sid = "3f9a7c1e-sample-test";
  ASSERT_TRUE(usage::Record(fmt::format(R"({{"session_id":"{}","model":{{"id":"claude-opus-4","display_name":"Opus"}}}})", sid),
                            std::chrono::system_clock::now()));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!usage::Of(sid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(usage::Of(sid)) << "the status-line file was never sampled";
}

// "预热提供方模型与额度": each enabled provider warms up once after start,
// told whether it has an active session (an agent-less one is Claude Code's).
class WarmupTest : public PipelineTest {
 protected:
  void SetUp() override {}
};

TEST_F(WarmupTest, EnabledProvidersWarmOnceAfterStart) {
  tmp_.Write("home/disabled-agents.json", R"(["agy"])");
  ServiceTest::SetUp();
  auto claude = AddProvider("claude", "Claude Code");
  auto codex = AddProvider("codex", "Codex");
  auto agy = AddProvider("agy", "Antigravity");
  AddSession("aaaaaaaa-active", {});
  AddSession("bbbbbbbb-archived", {.archived = 1, .agent = "codex"});
  Start();
  ASSERT_TRUE(testing::Eventually([&] { return claude->Count("Warmup") == 1 && codex->Count("Warmup") == 1; }));
  EXPECT_EQ(claude->CallsOf("Warmup")[0].arg, "sessions");
  EXPECT_EQ(codex->CallsOf("Warmup")[0].arg, "") << "an archived session counts as none";
  EXPECT_EQ(agy->Count("Warmup"), 0u) << "a disabled kind warms up";
}

}  // namespace
}  // namespace vesk::server
