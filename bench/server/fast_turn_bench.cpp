// The fast-model backend on the real Claude Code program against the loopback
// fake of the Messages API:
//
// 1. Cold and warm turns: a turn that starts the worker (the program's
//    start, its first request) against later turns on the same warm
//    session. Target: the warm median at most half the cold one.
// 2. Line delay: from the fake API writing the delta that ends a line to
//    the backend's line callback hearing that line (the program's parsing,
//    its stream-json line, the runtime's stream, the 25 ms poll or the
//    wake). Target: at most 50 ms at the 95th percentile.
//
// Needs the program from scripts/setup.sh. Run: bench/server/fast_turn_bench
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../timing.h"
#include "jsx/jsx.h"
#include "server/computer/fast_backend.h"
#include "support/agents.h"
#include "support/fake_messages.h"
#include "testkit/testkit.h"

namespace {

using namespace vesk;
using namespace std::chrono_literals;
using bench::Clock;

constexpr int kColdRuns = 4;
constexpr int kWarmRuns = 10;
constexpr int kLineRounds = 3;
constexpr int kLines = 20;

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  const std::string bin = testsupport::AgentBin("claude");
  if (bin.empty()) {
    std::fprintf(stderr, "Claude Code is not installed in %s (run scripts/setup.sh)\n", testsupport::AgentCache().c_str());
    return 1;
  }
  testkit::TempDir tmp;
  const std::string config = tmp / "claude";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(tmp / "user");
  auto api = testsupport::FakeMessagesAPI::Start().value();
  api->SetConversationTest([](const jsx::Value& body) {
    auto text = jsx::Marshal(jsx::Get(body, "messages"));
    return text && text->find("FASTTURN") != std::string::npos && jsx::Truthy(jsx::Get(body, "stream"));
  });
  for (const auto& [k, v] : testsupport::ClaudeServiceEnv(api->BaseURL(), config, bin)) ::setenv(k.c_str(), v.c_str(), 1);
  ::setenv("VESK_HOME", (tmp / "home").c_str(), 1);
  ::setenv("HOME", (tmp / "user").c_str(), 1);

  auto turn = [&](server::subscriptionFastBackend& b, const server::subscriptionFastBackend::LineFn& onLine) {
    const auto t0 = Clock::now();
    auto r = b.StreamTurn({}, {.Agent = "claude", .Prompt = "FASTTURN 点击保存"}, onLine);
    if (!r) {
      std::fprintf(stderr, "turn failed: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    return bench::msSince(t0);
  };

  // --- 1. Cold and warm turns ---
  std::vector<double> cold, warm;
  for (int i = 0; i < kColdRuns; ++i) {
    server::subscriptionFastBackend b({.home = tmp / "home"});
    api->Push({.blocks = {testsupport::Text("click 保存\n")}});
    cold.push_back(turn(b, nullptr));
    if (i == 0) {
      for (int j = 0; j < kWarmRuns; ++j) {
        api->Push({.blocks = {testsupport::Text("click 保存\n")}});
        warm.push_back(turn(b, nullptr));
      }
    }
  }
  const double coldMed = bench::median(cold), warmMed = bench::median(warm);
  fmt::print("cold turn: median {:.0f} ms over {} (min {:.0f}, max {:.0f})\n", coldMed, cold.size(),
             *std::min_element(cold.begin(), cold.end()), *std::max_element(cold.begin(), cold.end()));
  fmt::print("warm turn: median {:.0f} ms over {} (min {:.0f}, max {:.0f}); warm/cold {:.2f} (target <= 0.50)\n",
             warmMed, warm.size(), *std::min_element(warm.begin(), warm.end()),
             *std::max_element(warm.begin(), warm.end()), warmMed / coldMed);

  // --- 2. Line delay ---
  // Lines of one length, one delta each, 60 ms apart.
  std::string text;
  for (int i = 0; i < kLines; ++i) text += fmt::format("step {:02d}: click save\n", i);
  std::mutex mu;
  std::vector<Clock::time_point> lineWritten;  // guarded by mu: when the delta ending line i was written
  api->OnTextDelta([&](std::string_view d) {
    const auto now = Clock::now();
    std::lock_guard lk(mu);
    for (char c : d)
      if (c == '\n') lineWritten.push_back(now);
  });
  std::vector<double> delays;
  server::subscriptionFastBackend b({.home = tmp / "home"});
  api->Push({.blocks = {testsupport::Text("ok\n")}});
  turn(b, nullptr);  // warm the worker first
  for (int round = 0; round < kLineRounds; ++round) {
    {
      std::lock_guard lk(mu);
      lineWritten.clear();
    }
    std::vector<Clock::time_point> heard;
    api->Push({.blocks = {testsupport::Text(text)}, .chunks = kLines, .gap = 60ms});
    turn(b, [&](std::string_view) {
      heard.push_back(Clock::now());
      return true;
    });
    std::lock_guard lk(mu);
    for (size_t i = 0; i < heard.size() && i < lineWritten.size(); ++i)
      delays.push_back(std::chrono::duration<double, std::milli>(heard[i] - lineWritten[i]).count());
  }
  fmt::print("line delay: median {:.1f} ms, p95 {:.1f} ms, worst {:.1f} ms over {} lines (target p95 <= 50 ms)\n",
             pct(delays, 0.5), pct(delays, 0.95), pct(delays, 1.0), delays.size());
  return 0;
}
