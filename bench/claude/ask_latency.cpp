// How soon a Claude Code session's permission prompt and its turn's end reach
// an event-stream client of the service. The service runs in this process
// with the Claude Code provider over the scripted `claude` of tests/fakes; the
// script stamps the monotonic clock right before it writes the prompt and the
// result line, and a client on /api/events notes when the overview first
// shows the session waiting and then idle again. Each figure is the time from
// the program's line to the client having the frame: the runtime's reading,
// the provider's change signal, the overview and the stream. The target is
// 50 ms.
//
//   claude_ask_latency [turns]   (default 40)
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/provider.h"
#include "jsx/jsx.h"
#include "server/agents/builtin.h"
#include "server/core/pipeline.h"
#include "server/server_state.h"
#include "server/state/registry.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

// The overview events of one stream, read as they come.
class Stream {
 public:
  Stream(int port, const std::string& cookie) : fd_(testkit::ConnectLoopback(port)) {
    std::string req =
        fmt::format("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", port, cookie);
    if (fd_ >= 0) (void)!::write(fd_, req.data(), req.size());
  }
  ~Stream() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Reads until an overview shows the session's row with `ok`; the moment
  // that event was complete, or nothing after 10 s.
  template <class Ok>
  std::optional<Clock::time_point> Until(const std::string& session, Ok ok) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (size_t done; (done = buf_.find("\n\n")) != std::string::npos;) {
        std::string block = buf_.substr(0, done);
        buf_.erase(0, done + 2);
        if (!body_) {
          size_t h = block.find("\r\n\r");
          if (h == std::string::npos) continue;
          block.erase(0, h + 3);
          body_ = true;
        }
        if (block.find("event: overview") == std::string::npos) continue;
        size_t d = block.find("data: ");
        if (d == std::string::npos) continue;
        auto v = jsx::Decode(std::string_view(block).substr(d + 6));
        if (!v) continue;
        if (const jsx::List* rows = jsx::Get(*v, "sessions").AsList())
          for (const jsx::Value& r : *rows)
            if (jsx::Str(jsx::Get(r, "session")) == session && ok(r)) return last_;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      last_ = Clock::now();
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  bool body_ = false;
  Clock::time_point last_;
};

// The newest stamp the scripted program wrote.
Clock::time_point LastStamp(const std::string& file) {
  std::ifstream in(file);
  long long ns = 0;
  for (long long v; in >> v;) ns = v;
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

void Report(const char* what, std::vector<double> ms) {
  if (ms.empty()) return (void)fmt::print("{}: no sample\n", what);
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
  fmt::print("{}: median {:.2f} ms, 95th percentile {:.2f} ms, worst {:.2f} ms ({} samples; target 50 ms)\n", what,
             at(0.5), at(0.95), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  auto home = std::filesystem::temp_directory_path() / fmt::format("vesk-ask-latency-{}", ::getpid());
  // New sessions must lie below the user's home.
  const auto work = home / "user/code/demo/app";
  std::filesystem::create_directories(work);
  const std::string stamps = (home / "stamps").string(), script = (home / "script.txt").string();
  {
    std::ofstream out(script);
    for (int k = 1; k <= turns; ++k) {
      if (k > 1) out << "---\n";
      out << "@sleep 30\n@stamp\n"
          << fmt::format(R"({{"type":"control_request","request_id":"p-{0}","request":{{"subtype":"can_use_tool",)"
                         R"("tool_name":"Bash","tool_use_id":"t-{0}","input":{{"command":"ls"}}}}}})",
                         k)
          << fmt::format("\n@wait p-{}\n@sleep 30\n@stamp\n", k)
          << R"({"type":"result","subtype":"success","is_error":false,"result":"好"})" << "\n";
    }
  }
  ::setenv("HOME", (home / "user").c_str(), 1);
  ::setenv("VESK_HOME", (home / "vesk").c_str(), 1);
  ::setenv("VESK_CLAUDE_CMD", VESK_FAKE_CLAUDE, 1);
  ::setenv("VESK_NO_LOGIN_ENV", "1", 1);
  ::setenv("VESK_PROJECTS", (home / "projects").c_str(), 1);
  ::setenv("VESK_CLAUDE_CONFIG", (home / "claude").c_str(), 1);
  ::setenv("VESK_SESSIONS", (home / "claude/sessions").c_str(), 1);
  ::setenv("FAKE_CLAUDE_SCRIPT", script.c_str(), 1);
  ::setenv("FAKE_CLAUDE_STAMPS", stamps.c_str(), 1);
  SetLogSink([](std::string_view) {});

  testsupport::InProcessService srv;
  if (auto built = srv.Build({.adminSocket = false, .builtinProviders = false}); !built)
    return fmt::print(stderr, "{}\n", built.error().message), 1;
  auto& s = srv.state();
  srv.TrustLogin("bench-token", "bench");
  std::shared_ptr<agent::Provider> claude = server::NewClaudeProvider(s);
  if (!server::RegisterProvider(s, claude)) return 1;
  if (auto run = srv.Run(); !run) return fmt::print(stderr, "{}\n", run.error().message), 1;

  const agent::Ctx ctx = agent::Ctx::Background();
  auto made = claude->Create(ctx, {.Workspace = work.string(), .Name = "延迟", .SkipPermissions = "false"});
  if (!made) return fmt::print(stderr, "create: {}\n", made.error().Msg), 1;
  const std::string sid = made->Session;
  Stream stream(srv->Port(), server::LoginCookieName(s) + "=bench-token");
  if (!stream.ok()) return fmt::print(stderr, "connect failed\n"), 1;
  auto status = [](std::string_view want) {
    return [want](const jsx::Value& r) { return jsx::Str(jsx::Get(r, "status")) == want; };
  };
  if (!stream.Until(sid, status("idle"))) return fmt::print(stderr, "no first overview\n"), 1;

  std::vector<double> asked, ended;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (int k = 1; k <= turns; ++k) {
    if (auto sent = claude->Send(ctx, sid, {.Text = fmt::format("第 {} 轮", k)}); !sent)
      return fmt::print(stderr, "send: {}\n", sent.error().Msg), 1;
    auto waiting = stream.Until(sid, status("waiting"));
    if (!waiting) return fmt::print(stderr, "turn {}: the prompt never reached the stream\n", k), 1;
    asked.push_back(ms(*waiting - LastStamp(stamps)));
    if (auto f = claude->Key(ctx, sid, "enter")) return fmt::print(stderr, "key: {}\n", f->Msg), 1;
    auto idle = stream.Until(sid, [](const jsx::Value& r) {
      return jsx::Str(jsx::Get(r, "status")) == "idle" && jsx::Truthy(jsx::Get(r, "ended"));
    });
    if (!idle) return fmt::print(stderr, "turn {}: the turn's end never reached the stream\n", k), 1;
    ended.push_back(ms(*idle - LastStamp(stamps)));
  }
  Report("permission prompt to the event stream", asked);
  Report("turn's end to the event stream", ended);
  srv.Stop();
  std::filesystem::remove_all(home);
  const bool met = *std::max_element(asked.begin(), asked.end()) < 50 && *std::max_element(ended.begin(), ended.end()) < 50;
  return met ? 0 : 1;
}
