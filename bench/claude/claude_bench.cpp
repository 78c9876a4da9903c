// Two figures of the Claude Code runtime against the real Claude Code program
// and the loopback fake of the Messages API:
//
// 1. Live-stream latency: from the fake API writing a text delta to the
//    runtime's stream handler seeing that text in the session's stream
//    (the path is the program's parsing and its stream-json line, our
//    reader, the frame handler and the 32 ms throttle). Printed as median,
//    95th percentile and worst, and the median above the throttle window.
// 2. Idle memory: the resident set of this process (the service side; the
//    `claude` children are separate processes and not counted) before and
//    after 20 live, idle sessions.
//
// Needs the program from scripts/setup.sh. Run: bench/claude/claude_bench
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "claude/runtime.h"
#include "support/agents.h"
#include "support/fake_messages.h"
#include "testkit/testkit.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDeltas = 60;
constexpr auto kGap = 80ms;  // longer than the throttle window: each delta is its own notification
constexpr int kSessions = 20;

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  std::string bin = testsupport::AgentBin("claude");
  if (bin.empty()) {
    std::fprintf(stderr, "Claude Code is not installed in %s (run scripts/setup.sh)\n",
                 testsupport::AgentCache().c_str());
    return 1;
  }
  testkit::TempDir tmp;
  std::string config = tmp / "claude", work = tmp / "work";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(work);
  ::setenv("VESK_CLAUDE_CMD", bin.c_str(), 1);
  ::setenv("VESK_NO_LOGIN_ENV", "1", 1);
  ::setenv("CLAUDE_CONFIG_DIR", config.c_str(), 1);
  auto api = testsupport::FakeMessagesAPI::Start().value();

  // --- 1. Latency ---
  std::mutex mu;
  std::condition_variable cv;
  std::string sent;                        // guarded by mu
  std::vector<std::pair<size_t, Clock::time_point>> sentAt;  // end offset of each delta, when written
  std::vector<double> latencies;           // guarded by mu
  size_t next = 0;                         // guarded by mu: first delta not yet seen
  std::string id;

  std::string piece = "流式文本块"; // five characters per delta
  std::string full;
  for (int i = 0; i < kDeltas; ++i) full += piece;
  api->Push({.blocks = {testsupport::Text(full)}, .chunks = kDeltas, .gap = kGap});
  api->OnTextDelta([&](std::string_view text) {
    auto now = Clock::now();
    std::lock_guard lk(mu);
    sent += text;
    sentAt.emplace_back(sent.size(), now);
  });

  claude::Runtime rt;
  rt.SetLaunchEnv(testsupport::ClaudeCodeEnv(api->BaseURL(), config));
  rt.SetStreamHandler([&] {
    auto now = Clock::now();
    auto s = rt.Stream(id);
    if (!s) return;
    std::lock_guard lk(mu);
    while (next < sentAt.size() && sentAt[next].first <= s->Text.size()) {
      latencies.push_back(ms(now - sentAt[next].second));
      ++next;
    }
    cv.notify_all();
  });
  id = claude::newUUID();
  auto created = rt.Create(agent::Ctx::Background(), false, id, work, "", "", "", "写一段话", {}, false);
  if (created.fail) {
    std::fprintf(stderr, "create: %s\n", created.fail->Msg.c_str());
    return 1;
  }
  {
    std::unique_lock lk(mu);
    // The last delta may never show: the turn's end clears the stream before
    // its notification is due.
    cv.wait_for(lk, 60s, [&] { return next >= static_cast<size_t>(kDeltas) - 1; });
  }
  for (int i = 0; i < 200 && !(rt.Snapshot(id) && rt.Snapshot(id)->Ended); ++i) std::this_thread::sleep_for(20ms);
  (void)rt.Close(id);

  std::vector<double> l;
  {
    std::lock_guard lk(mu);
    l = latencies;
  }
  if (l.size() < 10) {
    std::fprintf(stderr, "only %zu deltas were seen\n", l.size());
    return 1;
  }
  std::sort(l.begin(), l.end());
  double median = l[l.size() / 2], p95 = l[l.size() * 95 / 100], worst = l.back();
  const double window = std::chrono::duration<double, std::milli>(agent::kStreamWindow).count();
  fmt::print("live stream latency over {} deltas: median {:.1f} ms, p95 {:.1f} ms, worst {:.1f} ms "
             "(throttle window {:.0f} ms; median above it {:.1f} ms, target <= 5 ms)\n",
             l.size(), median, p95, worst, window, median - window);

  // --- 2. Idle memory with 20 live sessions ---
  long before = rssKiB();
  std::vector<std::string> ids(kSessions);
  std::vector<std::thread> starts;
  std::atomic<int> failed{0};
  for (int i = 0; i < kSessions; ++i) {
    ids[i] = claude::newUUID();
    starts.emplace_back([&, i] {
      auto r = rt.Create(agent::Ctx::Background(), false, ids[i], work, "", "", "", "", {}, false);
      if (r.fail) {
        std::fprintf(stderr, "create %d: %s\n", i, r.fail->Msg.c_str());
        ++failed;
      }
    });
  }
  for (auto& t : starts) t.join();
  std::this_thread::sleep_for(2s);  // idle
  long after = rssKiB();
  fmt::print("service RSS: {:.1f} MiB before, {:.1f} MiB with {} live idle sessions ({} failed to start), "
             "{:.0f} KiB per session; claude processes not counted\n",
             before / 1024.0, after / 1024.0, kSessions - failed.load(), failed.load(),
             static_cast<double>(after - before) / std::max(1, kSessions - failed.load()));
  rt.Shutdown(agent::Ctx::Background().WithTimeout(4s));
  return failed.load() == 0 ? 0 : 1;
}
