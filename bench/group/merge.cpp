// Cleaning and merging two group documents' shared records at their
// limits: full order and pins (2,000 ids of 128 bytes), 200 session groups
// of 100 projects, 200 hotwords, 64 domain records of 128 KiB and 64
// secrets of 16 KiB, and 200 revocation events with their tombstones.
// Target: under 20 ms for one cleaning and merging of both documents.
#include <fmt/format.h>

#include "timing.h"
#include "group/records.h"

namespace {

using namespace vesk;
using namespace vesk::group;

constexpr int64_t kNow = 1'800'000'000'000;

struct Shared {
  std::optional<Order> order, pins;
  std::optional<SessionGroups> groups;
  std::optional<VoiceHotwords> hotwords;
  DomainMap domains;
  SecretMap secrets;
  std::optional<Revocations> log;
};

// One host's records; `salt` makes the two documents differ, and every
// second record of the vault ties on its clock, so the merge reaches the
// tie-breaks and their digests.
Shared document(int salt) {
  Shared d;
  Order order{.updatedAt = kNow - salt};
  for (int i = 0; i < 2000; ++i) order.list.push_back(fmt::format("{:0>120}-{:06}", salt, i));
  d.order = order;
  d.pins = order;
  SessionGroups groups{.updatedAt = kNow - salt};
  for (int g = 0; g < 200; ++g) {
    SessionGroup sg{.name = fmt::format("分组{}-{}", salt, g)};
    for (int p = 0; p < 100; ++p) sg.projects.push_back(fmt::format("/home/user/work/p{}-{}-{}", salt, g, p));
    groups.items.push_back(std::move(sg));
  }
  d.groups = groups;
  VoiceHotwords words{.updatedAt = kNow - salt};
  for (int i = 0; i < 200; ++i) words.words.push_back(fmt::format("Hotword{}-{}", salt, i));
  d.hotwords = words;
  const std::string by = salt ? "bbbb0002" : "aaaa0001";
  for (int i = 0; i < 64; ++i) {
    const int64_t at = kNow - (i % 2 ? 0 : salt * 10 + i);
    d.domains[fmt::format("record.{}", i)] = {
        .updatedAt = at, .by = by, .data = fmt::format("{{\"v\":\"{}\"}}", std::string(131'072 - 8, 'a' + salt))};
    d.secrets[fmt::format("secret.{}", i)] = {.cipher = "plain-v1", .value = std::string(16'384, 'k' + salt), .updatedAt = at, .by = by};
  }
  Revocations log;
  RevokedDevicesMap tombs;
  for (uint64_t i = 1; i <= 200; ++i) {
    const std::string device = fmt::format("{:08x}", i * 7 + salt);
    log.events.push_back({.issuer = by, .sequence = i, .deviceId = device, .keyPin = std::string(43, 'p'),
                          .revokedAt = kNow - 1000 + static_cast<int64_t>(i)});
    tombs[device] = {.revokedAt = kNow - 1000 + static_cast<int64_t>(i), .by = by, .keyPin = std::string(43, 'p')};
  }
  log.head[by] = 200;
  d.log = log;
  d.domains["devices.revoked"] = {.updatedAt = kNow, .by = by, .data = marshalRevokedDevicesMap(tombs)};
  return d;
}

// What receiving the other document costs: its records cleaned, then
// merged into this host's.
void cleanAndMerge(const Shared& local, Shared incoming) {
  auto order = cleanOrder(incoming.order), pins = cleanOrder(incoming.pins);
  auto groups = cleanSessionGroups(incoming.groups);
  auto words = cleanVoiceHotwords(incoming.hotwords);
  // The receive path owns the document it decoded.
  DomainMap domains = cleanDomains(std::move(incoming.domains), kNow, true, nullptr);
  SecretMap secrets = cleanSecrets(incoming.secrets, kNow, true, nullptr);
  auto mo = MergeLWW(local.order, order, true), mp = MergeLWW(local.pins, pins, true);
  auto mg = MergeLWW(local.groups, groups, true);
  auto mw = MergeLWW(local.hotwords, words, true);
  auto md = mergeDomains(local.domains, domains, true, kNow);
  auto ms = mergeSecrets(local.secrets, secrets, true);
  std::optional<Revocations> log = local.log;
  mergeRevocations(log, kNow, incoming.log);
  if (!mo.Value || !mp.Value || !mg.Value || !mw.Value || md.result.empty() || ms.result.empty() || !log)
    fmt::print("unexpected empty merge\n");
}

}  // namespace

int main() {
  const Shared a = document(0), b = document(1);
  std::vector<double> wall, cpu;
  for (int i = 0; i < 30; ++i) {
    // Each receive decodes its own copy of the incoming document.
    Shared incoming = i % 2 ? a : b;
    const Shared& local = i % 2 ? b : a;
    const auto t = bench::Clock::now();
    const double c = bench::cpuMs();
    cleanAndMerge(local, std::move(incoming));
    cpu.push_back(bench::cpuMs() - c);
    wall.push_back(bench::msSince(t));
  }
  fmt::print("one document received, cleaned and merged at the limits: median {:.2f} ms wall, {:.2f} ms cpu "
             "(target 20 ms)\n",
             bench::median(wall), bench::median(cpu));
  return 0;
}
