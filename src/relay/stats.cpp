/*
 * Counts relay traffic and connection results in batches per month and per hour, keeps them in a
 * JSON file and sends the hours to the relay. Each count goes into the month and, while reporting
 * is on, into the hour as well. Flush moves the hours into a queue, saves it and sends from its
 * front; the months stay local. `mu_` guards the counters and is not held during file writes or
 * sending, which `saving_` and `sending_` serialise. Locks are taken in the order `sending_`,
 * `saving_`, `mu_`.
 */
#include "relay/stats.h"

#include <ctime>

#include <fmt/format.h>

#include "config/files.h"
#include "devices/crypto.h"
#include "relay/relay.h"

namespace vesk::relay {

using namespace std::chrono_literals;
using std::chrono::system_clock;

namespace {

constexpr int64_t kHour = 3600;

std::tm utcOf(int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

// Rounds down, also before 1970: half a second before the epoch gives -1, where a plain cast would
// give 0.
int64_t secondsOf(system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Months are calendar months of UTC+8. Plain calendar arithmetic: the C
// library's time conversions take a process-wide lock.
int64_t monthKey(int64_t hour) {
  using namespace std::chrono;
  // The shift comes before the cut to days: 2026-12-31T15:00Z gives 202612, and one hour later it
  // is already January there, 202701.
  const year_month_day d{floor<days>(sys_seconds(seconds(hour + 8 * kHour)))};
  return int64_t{static_cast<int>(d.year())} * 100 + static_cast<unsigned>(d.month());
}
std::string monthText(int64_t key) { return fmt::format("{:04}-{:02}", key / 100, key % 100); }

// Fixed width with the largest unit first, so comparing two texts compares their times. Flush
// relies on this for its cutoff.
std::string bucketText(int64_t secs) {
  const std::tm tm = utcOf(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}
std::string hourText(int64_t secs) {
  const std::tm tm = utcOf(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:00:00Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
}

// Digits at fixed places of a UTC text; false when one is not a digit.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  // `out` may hold a partial number when the result is false, so callers must drop it then.
  out = 0;
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<int64_t> parseMonth(std::string_view s) {
  int y = 0, m = 0;
  if (s.size() != 7 || s[4] != '-' || !digits(s, 0, 4, y) || !digits(s, 5, 2, m) || m < 1 || m > 12)
    return std::nullopt;
  return int64_t{y} * 100 + m;
}

// "2026-12-26T02:00:00Z": the hour's start in Unix seconds.
std::optional<int64_t> parseHour(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z' ||
      !digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
      !digits(s, 14, 2, mi) || !digits(s, 17, 2, se))
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  const int64_t t = ::timegm(&tm);
  // Minutes and seconds are cut off: 02:17:45 becomes 02:00:00. Two keys within one hour therefore
  // meet in the same entry.
  return t - t % kHour;
}

template <class Int>
jsx::List listOf(const std::vector<Int>& v) {
  jsx::List out;
  out.reserve(v.size());
  for (Int x : v) out.emplace_back(static_cast<int64_t>(x));
  return out;
}

// An absent value leaves `out` alone and counts as fine. On false `out` may be half filled;
// batchOf then discards the whole batch.
template <class Int>
bool readInts(const jsx::Value& v, std::vector<Int>& out) {
  if (v.IsAbsent()) return true;
  const jsx::List* l = v.AsList();
  if (!l) return false;
  out.clear();
  for (const jsx::Value& x : *l) {
    if (!jsx::IsInteger(x)) return false;
    out.push_back(static_cast<Int>(jsx::Num(x)));
  }
  return true;
}

// Only ever lowers `ok`, so one flag can collect the outcome of many reads.
template <class Int>
void readCount(const jsx::Object& o, std::string_view key, Int& out, bool& ok) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return;
  if (!jsx::IsInteger(v)) ok = false;
  else out = static_cast<Int>(jsx::Num(v));
}

std::optional<StatsBatch> batchOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  StatsBatch b;
  bool ok = readInts(o->Get("computer"), b.computer) && readInts(o->Get("browser"), b.browser) &&
            readInts(o->Get("direct"), b.direct) && readInts(o->Get("forward"), b.forward);
  readCount(*o, "v", b.v, ok);
  for (auto [key, out] : {std::pair{"batch", &b.batch}, {"bucket", &b.bucket}, {"scope", &b.scope}}) {
    const jsx::Value& s = o->Get(key);
    if (const std::string* t = s.AsString()) *out = *t;
    else if (!s.IsAbsent()) ok = false;
  }
  readCount(*o, "attempts", b.attempts, ok);
  readCount(*o, "success", b.success, ok);
  readCount(*o, "cancel", b.cancel, ok);
  readCount(*o, "dropped", b.dropped, ok);
  if (const jsx::Object* f = o->Get("failure").AsObject()) {
    readCount(*f, "timeout", b.failure.timeout, ok);
    readCount(*f, "udpBlocked", b.failure.udpBlocked, ok);
    readCount(*f, "symmetricSuspected", b.failure.symmetricSuspected, ok);
    readCount(*f, "negotiation", b.failure.negotiation, ok);
    readCount(*f, "unknown", b.failure.unknown, ok);
  } else if (!o->Get("failure").IsAbsent()) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return b;
}

// A batch counted into must have room for every slot: a damaged or foreign
// file is widened with zeros, never counted out of bounds.
void widen(StatsBatch& b) {
  // Slots 0 and 1 of `computer` and `browser` are for direct or local traffic, 2 and 3 for
  // forwarded. `direct` and `forward` have one slot for each index from 0 to 2.
  if (b.computer.size() < 4) b.computer.resize(4);
  if (b.browser.size() < 4) b.browser.resize(4);
  if (b.direct.size() < 3) b.direct.resize(3);
  if (b.forward.size() < 3) b.forward.resize(3);
}

}  // namespace

// `batch` and `bucket` are left for later: count sets the bucket of an hour, and Flush gives the
// batch its identifier.
StatsBatch StatsBatch::Fresh(std::string_view scope) {
  StatsBatch b;
  b.scope = std::string(scope);
  widen(b);
  return b;
}

jsx::ObjectPtr ToJSON(const StatsBatch& b) {
  auto o = jsx::NewObject();
  // An empty list leaves its key out altogether. Flush uses this for legacy reporting by clearing
  // both lists.
  if (!b.computer.empty()) o->Set("computer", listOf(b.computer));
  if (!b.browser.empty()) o->Set("browser", listOf(b.browser));
  o->Set("v", b.v);
  o->Set("batch", b.batch);
  o->Set("bucket", b.bucket);
  o->Set("scope", b.scope);
  o->Set("attempts", b.attempts);
  o->Set("success", b.success);
  o->Set("cancel", b.cancel);
  o->Set("dropped", b.dropped);
  o->Set("failure", jsx::Obj({{"timeout", b.failure.timeout},
                              {"udpBlocked", b.failure.udpBlocked},
                              {"symmetricSuspected", b.failure.symmetricSuspected},
                              {"negotiation", b.failure.negotiation},
                              {"unknown", b.failure.unknown}}));
  o->Set("direct", listOf(b.direct));
  o->Set("forward", listOf(b.forward));
  return o;
}

std::string TrafficFileName(std::string_view groupId, std::string_view instance, std::string_view user,
                            std::string_view org, std::string_view scope) {
  std::string joined;
  // The zero byte after each part keeps the borders apart: "ab" + "c" and "a" + "bc" would
  // otherwise give the same hash and share a file.
  for (std::string_view part : {groupId, instance, user}) {
    joined += part;
    joined += '\0';
  }
  joined += org;
  return fmt::format("traffic-{}-{}.json", devices::Sha256Hex(joined).substr(0, 32), scope);
}

// Everything is read into locals and taken over at the end, so a file with one bad entry leaves
// the statistics empty rather than half loaded. An empty path means that nothing is read or saved.
Stats::Stats(std::string path, std::string scope, Clock now)
    : path_(std::move(path)), scope_(std::move(scope)), now_(now ? std::move(now) : Clock(system_clock::now)) {
  if (path_.empty()) return;
  auto bytes = config::ReadFile(path_);
  if (!bytes) return;
  auto v = jsx::Decode(*bytes);
  if (!v || !v->AsObject()) return;
  const jsx::Object& o = *v->AsObject();
  std::map<int64_t, StatsBatch> months, hours;
  std::vector<StatsBatch> queue;
  auto mapOf = [&](std::string_view key, auto parseKey, std::map<int64_t, StatsBatch>& into, bool& made) {
    const jsx::Value& m = o.Get(key);
    if (m.IsAbsent()) return true;
    const jsx::Object* obj = m.AsObject();
    if (!obj) return false;
    // Tells a map that was there but empty from one that was absent; Encoded writes {} for the
    // first and null for the second.
    made = true;
    for (const auto& [k, b] : obj->entries()) {
      auto at = parseKey(k);
      auto batch = batchOf(b);
      if (!at || !batch) return false;
      widen(*batch);
      into[*at] = std::move(*batch);
    }
    return true;
  };
  bool monthsMade = false, hoursMade = false, queueMade = false;
  if (!mapOf("Months", parseMonth, months, monthsMade) || !mapOf("Hours", parseHour, hours, hoursMade)) return;
  if (const jsx::Value& q = o.Get("Queue"); !q.IsAbsent()) {
    const jsx::List* l = q.AsList();
    if (!l) return;
    queueMade = true;
    for (const jsx::Value& b : *l) {
      auto batch = batchOf(b);
      if (!batch) return;
      // Not widened, unlike months and hours: nothing is counted into a queued batch, and one cut
      // for legacy reporting must stay without its two lists.
      queue.push_back(std::move(*batch));
    }
  }
  months_ = std::move(months);
  hours_ = std::move(hours);
  queue_ = std::move(queue);
  monthsMade_ = monthsMade;
  hoursMade_ = hoursMade;
  queueMade_ = queueMade;
}

// Runs `change` under `mu_`, once for the month and once for the hour, so it must not take that
// lock itself or depend on running once.
template <class Change>
void Stats::count(system_clock::time_point at, const Change& change) {
  const int64_t secs = secondsOf(at);
  // The double remainder is never negative, so times before 1970 also round down: -1 gives -3600,
  // as 7325 gives 7200.
  const int64_t hour = secs - ((secs % kHour) + kHour) % kHour;
  const int64_t month = monthKey(hour);
  std::lock_guard lock(mu_);
  dirty_ = true;
  if (scope_.empty()) scope_ = "remote";
  auto m = months_.find(month);
  if (m == months_.end()) {
    monthsMade_ = true;
    m = months_.emplace(month, StatsBatch::Fresh(scope_)).first;
  }
  change(m->second);
  // With reporting off the month has still been counted.
  if (disabled_) return;
  auto h = hours_.find(hour);
  if (h == hours_.end()) {
    // Exactly 24 h before is kept.
    std::erase_if(hours_, [&](const auto& kv) { return kv.first < hour - 24 * kHour; });
    hoursMade_ = true;
    StatsBatch b = StatsBatch::Fresh(scope_);
    b.bucket = bucketText(hour);
    h = hours_.emplace(hour, std::move(b)).first;
  }
  change(h->second);
}

void Stats::FeatureBytes(bool direct, bool browser, int index, int64_t bytes) {
  if (bytes <= 0 || index < 0 || index >= 3) return;
  const system_clock::time_point now = now_();
  // The scope is read under the lock inside the change.
  count(now, [&](StatsBatch& b) {
    const bool local = direct || scope_ == "local";
    (local ? b.direct : b.forward)[index] += static_cast<uint64_t>(bytes);
    // Index 2 has no slot in the per-kind lists. Forwarded index 1 goes to slot 3, the last one,
    // so index 2 would land outside.
    if (index == 2) return;
    (browser ? b.browser : b.computer)[index + (local ? 0 : 2)] += bytes;
  });
}

// A dropped result is not an attempt. Each other one raises `attempts` and exactly one of success,
// cancel or a failure count, and an unfamiliar outcome goes to `unknown`.
void Stats::Result(system_clock::time_point at, std::string_view outcome) {
  count(at, [&](StatsBatch& b) {
    if (outcome == "dropped") {
      ++b.dropped;
      return;
    }
    ++b.attempts;
    if (outcome == "success") ++b.success;
    else if (outcome == "cancel") ++b.cancel;
    else if (outcome == "timeout") ++b.failure.timeout;
    else if (outcome == "udpBlocked") ++b.failure.udpBlocked;
    else if (outcome == "symmetricSuspected") ++b.failure.symmetricSuspected;
    else if (outcome == "negotiation") ++b.failure.negotiation;
    else ++b.failure.unknown;
  });
}

// Switching off discards the hours and the queue but keeps the months. The file is marked for
// writing only if something was discarded.
void Stats::SetReporting(bool enabled, bool legacy) {
  std::lock_guard lock(mu_);
  disabled_ = !enabled;
  legacy_ = legacy;
  if (disabled_ && (!hours_.empty() || !queue_.empty())) {
    hours_.clear();
    queue_.clear();
    dirty_ = true;
  }
}

// Takes `mu_` itself, so a caller must not hold it. A failed encoding gives an empty text, which
// Save reports as an error.
std::string Stats::Encoded() {
  std::lock_guard lock(mu_);
  auto o = jsx::NewObject();
  if (monthsMade_) {
    auto m = jsx::NewObject();
    for (const auto& [k, b] : months_) m->Set(monthText(k), ToJSON(b));
    o->Set("Months", m);
  } else {
    o->Set("Months", nullptr);
  }
  if (hoursMade_) {
    auto h = jsx::NewObject();
    for (const auto& [k, b] : hours_) h->Set(hourText(k), ToJSON(b));
    o->Set("Hours", h);
  } else {
    o->Set("Hours", nullptr);
  }
  if (queueMade_) {
    jsx::List q;
    for (const StatsBatch& b : queue_) q.emplace_back(ToJSON(b));
    o->Set("Queue", std::move(q));
  } else {
    o->Set("Queue", nullptr);
  }
  return jsx::Marshal(jsx::Value(o)).value_or(std::string());
}

Status Stats::Save() {
  if (path_.empty()) return {};
  // Keeps two saves from overlapping, so an older state can't be written over a newer one.
  std::lock_guard saving(saving_);
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    // Cleared before encoding: a count that slips in between sets it again, which costs at most
    // one extra write and loses nothing.
    dirty_ = false;
  }
  bytes = Encoded();
  Status st = bytes.empty() ? Fail(Code::kInvalid, "流量统计无法编码") : config::WriteFile(path_, bytes);
  if (!st) {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  return st;
}

Status Stats::Flush(const tunnel::Context& ctx, const group::Relay& relay) {
  std::lock_guard sending(sending_);
  TRY(relay.Check());
  {
    std::lock_guard lock(mu_);
    for (auto& [hour, b] : hours_) {
      // Set before the save and the first send, so a batch that is sent again after a failure
      // carries the same identifier.
      b.batch = devices::RandomHex(16);
      if (legacy_) {
        b.computer.clear();
        b.browser.clear();
      }
      queueMade_ = true;
      queue_.push_back(std::move(b));
      dirty_ = true;
    }
    hours_.clear();
  }
  // If this fails nothing is sent, and the batches wait in the queue in memory.
  TRY(Save());
  const std::string cutoff = bucketText(secondsOf(now_()) - 24 * kHour);
  for (;;) {
    StatsBatch first;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || disabled_) break;
      first = queue_.front();
    }
    // Batches older than 24 h are removed unsent. At 02:30Z the cutoff is 02:30Z of the day
    // before, so that day's 02:00Z batch is dropped and its 03:00Z batch is sent.
    if (!(first.bucket < cutoff)) {
      jsx::Value req(ToJSON(first));
      TRY(command(ctx, "stats-put", &req, nullptr, relay.tunnel));
    }
    std::lock_guard lock(mu_);
    // SetReporting may have emptied the queue while the lock was free, so the front is removed
    // only if it is still the batch just handled.
    if (!queue_.empty() && queue_.front().batch == first.batch) {
      queue_.erase(queue_.begin());
      dirty_ = true;
    }
  }
  return Save();
}

}  // namespace vesk::relay
