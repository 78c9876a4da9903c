// Builds and encodes the overview of 1,000 and 10,000 sessions on a service
// with a fake provider (usage on every row, stamps, a tree, 40 folders) and
// prints the time per build, per encoding and the encoded size. Target: a
// build and its encoding under 5 ms for 1,000 sessions, growing linearly.
// Then the gzip answer of GET /api/sessions: compressing the frame (what a
// reply cost when every request compressed it) against a reply that takes
// the compressed form kept with the frame. `overview_bench update` times
// what the self-update's members add to one frame.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake_provider.h"
#include "server/core/http.h"
#include "server/core/routes.h"
#include "server/state/registry.h"
#include "server/state/overview.h"
#include "server/server_state.h"
#include "server/update/updater.h"
#include "sessions/order.h"
#include "support/in_process_service.h"
#include "support/release_site.h"
#include "update/testing.h"

#include "timing.h"

namespace {

using vesk::bench::Clock;
using vesk::bench::cpuMs;
using vesk::bench::median;
using vesk::bench::msSince;
namespace fs = std::filesystem;

double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

struct Figures {
  double build = 0, encode = 0;        // median wall ms
  double buildCpu = 0, encodeCpu = 0;  // median processor ms
  double best = 0;                     // the fastest build and encoding, wall ms
  size_t bytes = 0;
  double gzip = 0, reply = 0;          // median wall ms: one compression, one gzip reply
  size_t zipped = 0;
};

// A service with `sessions` sessions of a fake provider, not yet running.
struct Bench {
  std::string root;
  vesk::testsupport::InProcessService srv;
  std::shared_ptr<vesk::fakes::FakeProvider> fake;
  ~Bench() {
    srv.Reset();
    fs::remove_all(root);
  }
};

std::unique_ptr<Bench> setUp(int sessions, double now = static_cast<double>(vesk::sessions::NowMillis())) {
  auto b = std::make_unique<Bench>();
  std::string& root = b->root;
  root = (fs::temp_directory_path() / fmt::format("vesk-overview-bench-{}-{}", ::getpid(), sessions)).string();
  fs::remove_all(root);
  fs::create_directories(root + "/home");
  ::setenv("VESK_HOME", (root + "/home").c_str(), 1);
  std::vector<std::string> folders;
  for (int i = 0; i < 40; ++i) {
    folders.push_back(fmt::format("{}/work/project-{}", root, i));
    fs::create_directories(folders.back() + "/.git");
  }

  if (auto built = b->srv.Build(); !built) {
    std::fprintf(stderr, "%s\n", built.error().message.c_str());
    std::exit(1);
  }
  auto& s = b->srv.state();
  auto fake = b->fake = std::make_shared<vesk::fakes::FakeProvider>("fake", "Fake Agent");
  (void)vesk::server::RegisterProvider(s, fake);
  fake->SetQuotas({vesk::usage::ProviderQuota{
      .Provider = "fake", .Name = "Fake", .Limits = {{.Label = "5h", .Used = 20}, {.Label = "7d", .Used = 50}}}});

  std::vector<std::string> pins;
  (void)s.list->Update([&](vesk::sessions::Entries& m) {
    for (int i = 0; i < sessions; ++i) {
      std::string id = fmt::format("sess{:08d}", i);
      vesk::sessions::Entry e;
      e.title = fmt::format("会话 {} 的标题：修复列表排序", i);
      e.workspace = folders[static_cast<size_t>(i) % folders.size()];
      e.agent = "fake";
      e.added = now - i * 60000.0;
      if (i % 10 == 9) e.parent = fmt::format("sess{:08d}", i - 1);
      m[id] = std::move(e);
      if (i % 50 == 0) pins.push_back(id);
    }
    return true;
  });
  for (int i = 0; i < sessions; ++i) {
    std::string id = fmt::format("sess{:08d}", i);
    fake->SetRowUsage(id, vesk::usage::Usage{.Provider = "anthropic", .Model = "claude-sonnet", .Effort = "high",
                                             .Context = vesk::usage::Context{.Used = 40, .Size = 200000, .Tokens = 80000},
                                             .Cost = 1.25});
    if (i % 3 == 0) fake->SetLive(id, true);
  }
  for (const auto& id : pins) (void)s.order->SetPin(id, true);

  return b;
}

Figures run(int sessions, int rounds) {
  std::unique_ptr<Bench> bench = setUp(sessions);
  auto& s = bench->srv->state();
  auto& fake = bench->fake;
  std::vector<double> builds, encodes, buildsCpu, encodesCpu, totals;
  size_t bytes = 0;
  for (int r = 0; r < rounds + 1; ++r) {
    fake->ClearCalls();  // the fake records every call it gets
    vesk::server::Invalidate(s);
    auto t0 = Clock::now();
    double c0 = cpuMs();
    vesk::server::DataRef d = vesk::server::LoadOverview(s, false);
    double b = msSince(t0), bc = cpuMs() - c0;
    auto t1 = Clock::now();
    double c1 = cpuMs();
    std::string raw = vesk::server::MarshalOverview(s, *d->ov);
    double e = msSince(t1), ec = cpuMs() - c1;
    bytes = raw.size();
    // The running service's watch loop takes every collected overview; kept
    // here they would pile up and each build would touch fresh memory.
    (void)s.samples.Take();
    if (r == 0) continue;  // the first round reads the files
    builds.push_back(b);
    encodes.push_back(e);
    buildsCpu.push_back(bc);
    encodesCpu.push_back(ec);
    totals.push_back(b + e);
  }
  // GET /api/sessions with "Accept-Encoding: gzip", handler and reply
  // writer only, after a first reply made the compressed form.
  std::vector<double> gzips, replies;
  size_t zipped = 0;
  vesk::server::FrameRef frame = vesk::server::OverviewFrame(s);
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    zipped = vesk::server::GzipBytes(*frame->raw).size();
    gzips.push_back(msSince(t0));
  }
  vesk::server::Request req;
  req.headers = {{"Accept-Encoding", "gzip"}};
  for (int r = 0; r < rounds + 1; ++r) {
    vesk::server::Reply x(req);
    vesk::server::ReqCtx c{.x = x};
    auto t0 = Clock::now();
    vesk::server::OverviewFrameAPI(s, c);
    if (r > 0) replies.push_back(msSince(t0));
    // The bytes the entry writes: the kept form when the reply shares it.
    const std::string& sent = x.kept ? *x.kept : x.body;
    bool encoded = false;
    for (const auto& [name, value] : x.headers)
      if (name == "Content-Encoding" && value == "gzip") encoded = true;
    if (sent.size() != zipped || !encoded || !sent.starts_with("\x1f\x8b"))
      std::fprintf(stderr, "gzip reply of %zu bytes%s, not %zu\n", sent.size(), encoded ? "" : " (not gzip)", zipped);
  }
  return {median(builds), median(encodes), median(buildsCpu), median(encodesCpu), least(totals), bytes,
          median(gzips), median(replies), zipped};
}

// The processor time of a running service (watch loop, event-stream-free,
// the index follower and the rest of its background tasks) over `secs`
// seconds in which nothing changes, as a share of one core.
double idleShare(int sessions, int secs) {
  std::unique_ptr<Bench> bench = setUp(sessions);
  if (auto run = bench->srv.Run(); !run) {
    std::fprintf(stderr, "%s\n", run.error().message.c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // start-up work settles
  timespec c0{}, c1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  double wall = msSince(t0);
  bench->srv.Stop();
  double cpu = (c1.tv_sec - c0.tv_sec) * 1e3 + (c1.tv_nsec - c0.tv_nsec) / 1e6;
  return cpu / wall;
}

// The encoded overview of `sessions` sessions, for comparing the bytes of
// two builds; the sessions' stamps are fixed, the host and the pins'
// stamp are not.
void dump(int sessions, const char* path) {
  std::unique_ptr<Bench> bench = setUp(sessions, 1767225600000.0);
  auto& s = bench->srv->state();
  vesk::server::DataRef d = vesk::server::LoadOverview(s, false);
  std::string raw = vesk::server::MarshalOverview(s, *d->ov);
  std::FILE* f = std::fopen(path, "wb");
  if (!f || std::fwrite(raw.data(), 1, raw.size(), f) != raw.size()) std::exit(1);
  std::fclose(f);
}

// What the `update` and `fernhopUpdate` members add to one frame: an
// installed copy that knows a newer release with three notes, and the
// sibling app's manifest, against the same frame without them (an empty
// overview, so the rest of the frame is small). Target: at most 2 µs.
void updateMembers(int rounds) {
  std::unique_ptr<Bench> bench = setUp(0);
  auto& s = bench->srv.state();
  auto site = vesk::testsupport::ReleaseSite::Start().value();
  const auto key = vesk::update::testing::MakeKey();
  const std::string target = vesk::update::RunningTarget();
  const std::string installer = bench->root + "/" + vesk::update::FileNameFor(target, "99.0.0").value();
  std::FILE* f = std::fopen(installer.c_str(), "wb");
  std::fputs("installer", f);
  std::fclose(f);
  site->Put("/releases/" + target + "/release.jws",
            vesk::update::testing::Sign(key, target, installer,
                                        {{"99.0.0", "- 新的设置页\n- 修复重连"}, {"98.0.0", "- 更快的列表"},
                                         {"97.0.0", "- 语音输入"}}));
  auto priv = vesk::update::PrivateKey::FromSeed(vesk::update::DecodeBase64Std(key.seed).value()).value();
  site->Put("/fernhop/fernhop.jws",
            vesk::update::SignFernhop(priv, {.Version = "1.2.4",
                                             .File = "Fernhop-1.2.4.dmg",
                                             .Size = 1000,
                                             .SHA256 = std::string(64, 'a'),
                                             .Requirement = "identifier \"" +
                                                            std::string(vesk::update::kFernhopBundleID) + "\"",
                                             .Notes = "- 新的 Fernhop",
                                             .Icon = "data:image/png;base64," + std::string(4000, 'A')})
                .value());
  vesk::update::Options o = vesk::server::UpdaterOptions(s);
  o.App = bench->root;
  o.Site = site->BaseURL();
  o.Keys = key.Keys();
  o.FernhopApp = "/opt/Fernhop.app";
  vesk::server::SetUpdater(s, std::move(o));
  if (auto st = s.updater->Check({}); !st || st->Latest.empty() || !s.updater->Fernhop() ||
                                      s.updater->Fernhop()->Latest.empty()) {
    std::fprintf(stderr, "the updater took no release\n");
    std::exit(1);
  }
  const vesk::server::Overview ov;
  const vesk::server::UpdateGate gate = s.update;
  auto frames = [&](int n) {
    size_t bytes = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) bytes += vesk::server::MarshalOverview(s, ov).size();
    return std::pair{msSince(t0) * 1000 / n, bytes / n};
  };
  std::vector<double> with, without;
  size_t withBytes = 0, withoutBytes = 0;
  for (int r = 0; r < rounds; ++r) {
    s.update = {};
    auto [a, ab] = frames(2000);
    s.update = gate;
    auto [b, bb] = frames(2000);
    without.push_back(a);
    with.push_back(b);
    withoutBytes = ab;
    withBytes = bb;
  }
  std::printf("one frame of an empty overview: %.2f µs (%zu bytes) without the update members, %.2f µs (%zu bytes) "
              "with them: %.2f µs more (target at most 2 µs)\n",
              median(without), withoutBytes, median(with), withBytes, median(with) - median(without));
}

}  // namespace

// `overview_bench update [rounds]` times the self-update's members.
// `overview_bench dump FILE [sessions]` writes one encoded overview.
// `overview_bench idle [seconds [sessions]]`: the idle service's processor share with
// 1,000 and 10,000 sessions (target under 1 % of a core).
// `overview_bench [sessions rounds]` runs one size only (for profiling).
int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "dump") {
    dump(argc > 3 ? std::atoi(argv[3]) : 1000, argv[2]);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "update") {
    updateMembers(argc > 2 ? std::atoi(argv[2]) : 15);
    return 0;
  }
  if (argc >= 2 && std::string(argv[1]) == "idle") {
    int secs = argc > 2 ? std::atoi(argv[2]) : 20;
    std::vector<int> counts = {1000, 10000};
    if (argc > 3) counts = {std::atoi(argv[3])};
    for (int n : counts)
      std::printf("%-6d sessions: idle service at %.2f %% of a core over %d s\n", n, 100 * idleShare(n, secs), secs);
    return 0;
  }
  std::vector<std::pair<int, int>> sizes = {{1000, 30}, {10000, 10}};
  if (argc == 3) sizes = {{std::atoi(argv[1]), std::atoi(argv[2])}};
  std::printf("medians; wall ms (processor ms of the calling thread); best: the fastest round\n");
  std::printf("%-9s %18s %18s %18s %8s %14s\n", "sessions", "build", "encode", "total", "best", "encoded bytes");
  for (auto [n, rounds] : sizes) {
    Figures f = run(n, rounds);
    std::printf("%-9d %8.2f (%7.2f) %8.2f (%7.2f) %8.2f (%7.2f) %8.2f %14zu\n", n, f.build, f.buildCpu, f.encode,
                f.encodeCpu, f.build + f.encode, f.buildCpu + f.encodeCpu, f.best, f.bytes);
    std::printf("%-9s gzip of the frame %.2f ms (%zu bytes); a gzip reply with the kept form %.3f ms\n", "", f.gzip,
                f.zipped, f.reply);
  }
  return 0;
}
