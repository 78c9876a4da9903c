// POST /api/remote/usage: the relay account's month for a paired device,
// served from a cache that a task of its own refreshes, with how fresh the
// figures are.
#include <strings.h>

#include <ctime>

#include <fmt/format.h>

#include "base/safe.h"
#include "server/group/part.h"
#include "server/group/tunnel_sync.h"
#include "voice/usage.h"

namespace vesk::server {

using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

constexpr int64_t kZone = 8 * 3600;  // "Asia/Shanghai", built from the offset

std::tm zoned(int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs + kZone);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}
std::string zonedText(int64_t secs) {
  const std::tm tm = zoned(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+08:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}
// The first of the month `secs` falls in, `add` months on, at 00:00 UTC+8.
int64_t monthStart(int64_t secs, int add) {
  std::tm tm = zoned(secs);
  tm.tm_mon += add;
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return ::timegm(&tm) - kZone;
}
int64_t secondsOf(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct Asked {
  int64_t v = 1;
  std::string scope = "group";
};

// The optional body: at most 1024 bytes, one object, no other members.
std::optional<Asked> askedOf(std::string_view raw) {
  Asked a;
  const std::string_view body = jsx::Trim(raw);
  if (body.empty()) return a;
  if (body.size() > 1024 || body[0] != '{') return std::nullopt;
  auto v = jsx::Decode(body);
  if (!v || !v->AsObject()) return std::nullopt;
  for (const auto& [k, m] : v->AsObject()->entries()) {
    if (::strcasecmp(k.c_str(), "v") == 0) {
      if (m.IsAbsent()) continue;
      if (!jsx::IsInteger(m)) return std::nullopt;
      a.v = static_cast<int64_t>(jsx::Num(m));
    } else if (::strcasecmp(k.c_str(), "scope") == 0) {
      if (m.IsAbsent()) continue;
      const std::string* s = m.AsString();
      if (!s) return std::nullopt;
      a.scope = *s;
    } else {
      return std::nullopt;
    }
  }
  if (a.v != 1) return std::nullopt;
  return a;
}

void refreshUsage(GroupPart& s, std::shared_ptr<UsageCache> cache, group::Identity identity) {
  RelaySync& w = s.sync;
  const tunnel::Context ctx = tunnel::Context{.stop = s.tasksStop.get_token()}.Within(3s);
  int64_t used = identity.revision;
  auto got = relay::FetchUsage(ctx, cache->dest.groupId, *cache->dest.relay, identity);
  if (!got && tunnel::Is(got.error(), relay::errUsageDenied()) && RelayDestination(s) == cache->dest) {
    RefreshIdentity(s, ctx);
    group::Identity fresh = s.hostGroup->Binding().identity;
    if (RelayDestination(s) == cache->dest && fresh.revision > used) {
      used = fresh.revision;
      got = relay::FetchUsage(ctx, cache->dest.groupId, *cache->dest.relay, fresh);
    }
  }
  const StatsDestination now = RelayDestination(s);
  const int64_t current = s.hostGroup->Binding().identity.revision;
  std::lock_guard lock(w.mu);
  {
    std::lock_guard d(cache->done->mu);
    cache->done->over = true;
    cache->done->cv.notify_all();
  }
  cache->done.reset();
  if (w.usage != cache) return;
  if (now != cache->dest || current != used) {
    w.usage.reset();
    return;
  }
  if (!got) {
    if (tunnel::Is(got.error(), relay::errUsageDenied()) || tunnel::Is(got.error(), relay::errUnsupported())) {
      cache->value = {};
      cache->fetched = {};
    }
    cache->retry = w.now() + 30s;
    return;
  }
  cache->value = std::move(*got);
  cache->fetched = w.now();
  cache->revision = used;
}

}  // namespace

// `monthUsage`: the freshness and the figures.
std::pair<std::string, relay::MonthUsage> MonthUsage(GroupPart& s, std::stop_token st, const StatsDestination& d,
                                                     const group::Identity& identity) {
  RelaySync& w = s.sync;
  std::unique_lock lock(w.mu);
  const system_clock::time_point now = w.now();
  if (d.groupId.empty() || w.caps.dest != d) {
    w.usage.reset();
    return {"unavailable", {}};
  }
  if (w.caps.usageV != 1) {
    w.usage.reset();
    return {"unsupported", {}};
  }
  std::shared_ptr<UsageCache>& c = w.usage;
  const int64_t secs = secondsOf(now);
  if (!c || c->dest != d || c->revision != identity.revision ||
      (c->value.planExpiresAt && secs >= *c->value.planExpiresAt) ||
      (c->value.trafficResetAt && secs >= *c->value.trafficResetAt)) {
    c = std::make_shared<UsageCache>();
    c->dest = d;
    c->revision = identity.revision;
  }
  std::shared_ptr<UsageCache> cache = c;
  const bool fetched = cache->fetched != system_clock::time_point{};
  if (fetched && now - cache->fetched < 300s) return {"ready", cache->value};
  if (!cache->done && now >= cache->retry && w.caps.Valid(d, now)) {
    cache->done = std::make_shared<UsageCache::Done>();
    GroupPart* sp = &s;
    StartRefresh(s, "刷新远程用量", [sp, cache, identity] { refreshUsage(*sp, cache, identity); }, cache->done);
  }
  if (!fetched && cache->done) {
    std::shared_ptr<UsageCache::Done> done = cache->done;
    lock.unlock();
    {
      std::unique_lock dl(done->mu);
      done->cv.wait_for(dl, w.firstWait, [&] { return done->over || st.stop_requested(); });
    }
    lock.lock();
    if (w.usage != cache || w.caps.dest != d || w.caps.usageV != 1) return {"unavailable", {}};
    if (cache->fetched != system_clock::time_point{}) return {"ready", cache->value};
  }
  if (fetched && w.now() - cache->fetched < 1800s) return {"stale", cache->value};
  return {cache->done ? "loading" : "unavailable", {}};
}

void RemoteUsageAPI(GroupPart& s, ReqCtx& c) {
  if (c.admin || c.peerHost || !c.dev) return c.x.Fail(403, "仅限已配对设备");
  std::optional<Asked> asked = askedOf(c.raw);
  if (!asked) return c.x.Fail(400, "用量查询参数无效");
  if (asked->scope != "group" || c.x.r.target.find('?') != std::string::npos)
    return c.x.Fail(403, "只能查询当前主机组");

  const system_clock::time_point now = s.sync.now();
  group::Binding b = s.hostGroup ? s.hostGroup->Binding() : group::Binding{};
  const std::string kind = b.relay ? b.identity.kind : "local";
  const StatsDestination d = RelayDestination(s);
  auto [freshness, usage] = MonthUsage(s, c.x.r.gone, d, b.identity);

  const int64_t secs = secondsOf(now);
  int64_t from = monthStart(secs, 0), to = monthStart(secs, 1);
  if (usage.cycleStart && usage.trafficResetAt && *usage.cycleStart < *usage.trafficResetAt) {
    from = *usage.cycleStart;
    to = *usage.trafficResetAt;
  }
  // The host's own voice meter for this month; the relay's figure stays.
  const voice::Sources meter = s.voice.usage ? s.voice.usage(voice::UsageMonth(now)) : voice::Sources{};
  usage.voiceCustom = {.calls = meter.custom.calls, .seconds = meter.custom.seconds};
  usage.voiceLocal = {.calls = meter.local.calls, .seconds = meter.local.seconds};

  jsx::ObjectPtr out = relay::ToJSON(usage);
  out->Set("kind", kind);
  out->Set("enrolled", b.relay.has_value());
  out->Set("scope", "group");
  out->Set("from", zonedText(from));
  out->Set("to", zonedText(to));
  out->Set("timezone", "Asia/Shanghai");
  out->Set("freshness", freshness);
  out->Set("estimated", true);
  c.x.Send(200, out);
}

void InstallUsageRoute(GroupPart& s) { s.routes.SetHandler("POST", "/api/remote/usage", RemoteUsageAPI); }

}  // namespace vesk::server
