// The usage ledger of the voice service (see service.h) and its file.
#include "voice/usage.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "config/files.h"
#include "jsx/jsx.h"
#include "voice/service.h"

namespace vesk::voice {
namespace {

using std::chrono::system_clock;

// The date in UTC+8, which has no daylight saving.
std::chrono::year_month_day zoned(system_clock::time_point at) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(at + std::chrono::hours(8)));
}

constexpr std::array<std::pair<std::string_view, voicemeter::Usage Sources::*>, 3> kSources = {
    {{"relay", &Sources::relay}, {"custom", &Sources::custom}, {"local", &Sources::local}}};

using Ledger = std::map<std::string, Sources, std::less<>>;
using LedgerExtras = std::map<std::string, UsageExtras, std::less<>>;

constexpr std::string_view kSourceKeys[] = {"relay", "custom", "local"};
constexpr std::string_view kCounterKeys[] = {"calls", "seconds"};

// `,"name":raw` for each kept member.
void appendExtras(std::string& out, const config::RawMap& extras) {
  for (const auto& [name, raw] : extras) {
    out += ',';
    jsx::AppendQuoted(out, name);
    out += ':';
    out += raw;
  }
}

void appendUsage(std::string& out, const voicemeter::Usage& u, const config::RawMap* extras) {
  out += "{\"calls\":";
  out += std::to_string(u.calls);
  out += ",\"seconds\":";
  jsx::AppendFloat(out, std::isfinite(u.seconds) ? u.seconds : 0);
  if (extras) appendExtras(out, *extras);
  out += '}';
}

// The whole ledger as one compact object, keys in order; the members this
// build does not know follow the known ones.
std::string encodeLedger(const Ledger& m, const LedgerExtras& extras) {
  std::string out = "{";
  for (const auto& [key, s] : m) {
    const auto kept = extras.find(key);
    const UsageExtras* x = kept == extras.end() ? nullptr : &kept->second;
    if (out.size() > 1) out += ',';
    jsx::AppendQuoted(out, key);
    out += ":{";
    for (size_t i = 0; i < kSources.size(); ++i) {
      if (i) out += ',';
      out += '"';
      out += kSources[i].first;
      out += "\":";
      appendUsage(out, s.*kSources[i].second, x ? &x->sources[i] : nullptr);
    }
    if (x) appendExtras(out, x->entry);
    out += '}';
  }
  out += '}';
  return out;
}

// A counter pair strictly: calls an integer, seconds a number; null and
// absent members stay zero. Other members go to `extras`.
bool usageOf(const jsx::Value& v, voicemeter::Usage& out, config::RawMap& extras) {
  if (v.IsAbsent()) return true;
  const jsx::Object* o = v.AsObject();
  if (!o) return false;
  if (const jsx::Value& calls = o->Get("calls"); !calls.IsAbsent()) {
    if (!jsx::IsInteger(calls)) return false;
    out.calls = static_cast<int64_t>(jsx::Num(calls));
  }
  if (const jsx::Value& secs = o->Get("seconds"); !secs.IsAbsent()) {
    if (!jsx::IsNumber(secs)) return false;
    out.seconds = jsx::Num(secs);
  }
  extras = config::CaptureItemExtras(*o, kCounterKeys);
  return true;
}

struct Decoded {
  Ledger ledger;
  LedgerExtras extras;
};

std::optional<Decoded> decodeLedger(std::string_view bytes) {
  auto v = jsx::Decode(bytes);
  if (!v) return std::nullopt;
  const jsx::Object* o = v->AsObject();
  if (!o) return std::nullopt;  // null, or another kind
  Decoded out;
  for (const auto& [key, entry] : o->entries()) {
    Sources s;
    UsageExtras x;
    if (!entry.IsAbsent()) {
      const jsx::Object* e = entry.AsObject();
      if (!e) return std::nullopt;
      for (size_t i = 0; i < kSources.size(); ++i)
        if (!usageOf(e->Get(kSources[i].first), s.*kSources[i].second, x.sources[i])) return std::nullopt;
      x.entry = config::CaptureItemExtras(*e, kSourceKeys);
    }
    out.ledger[key] = s;
    if (!x.entry.empty() || std::any_of(x.sources.begin(), x.sources.end(), [](const auto& m) { return !m.empty(); }))
      out.extras[key] = std::move(x);
  }
  return out;
}

}  // namespace

std::string UsageDay(system_clock::time_point at) {
  const auto d = zoned(at);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

std::string UsageMonth(system_clock::time_point at) { return UsageDay(at).substr(0, 7); }

void Service::RecordUsage(system_clock::time_point at, std::string_view source, double seconds) {
  voicemeter::Usage Sources::*field = source == "org"      ? &Sources::relay
                                      : source == "custom" ? &Sources::custom
                                      : source == "local"  ? &Sources::local
                                                           : nullptr;
  if (!field) return;
  const std::string day = UsageDay(at);
  std::lock_guard lock(usageMu_);
  for (std::string_view key : {std::string_view(day), std::string_view(day).substr(0, 7), kUsageTotal}) {
    auto it = usage_.find(key);
    if (it == usage_.end()) it = usage_.emplace(std::string(key), Sources{}).first;
    voicemeter::Usage& u = it->second.*field;
    ++u.calls;
    u.seconds += seconds;
  }
  // Written under the lock, so writes never interleave; a failed write
  // keeps the counts in memory and the next one tries again.
  if (!home_.empty()) (void)usageGuard_.WriteFile(home_ + "/" + std::string(kUsageFile), encodeLedger(usage_, usageExtras_));
}

Sources Service::Usage(std::string_view period) const {
  std::lock_guard lock(usageMu_);
  auto it = usage_.find(period);
  return it == usage_.end() ? Sources{} : it->second;
}

void Service::loadUsage() {
  if (home_.empty()) return;
  std::lock_guard lock(usageMu_);
  const std::string bytes = usageGuard_.ReadStore(home_ + "/" + std::string(kUsageFile));
  if (bytes.empty()) return;
  // A damaged ledger is kept aside by the next write, a newer one never
  // overwritten.
  if (auto m = decodeLedger(bytes)) {
    usage_ = std::move(m->ledger);
    usageExtras_ = std::move(m->extras);
  } else {
    usageGuard_.DecodeFailed(kUsageFile, config::InspectSchemaVersion(bytes));
  }
}

}  // namespace vesk::voice
