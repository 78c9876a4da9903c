/*
 * Connects the power manager with the rest of the service in both directions. Towards the manager
 * go the busy sessions counted from an overview, the sign of remote use and a way to unlock the
 * screen through the computer manager. Back come lock changes, which are passed to the viewers and
 * make the cached overview encode anew, and the status, which the core reads through `powerGate`.
 * `BuildPower` must run before the probe starts; most functions here accept a manager that is
 * still null.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "computer/manager.h"
#include "base/strings.h"
#include "config/config.h"
#include "osutil/power.h"
#include "server/power/part.h"
#include "server/state/overview.h"
#include "server/state/registry.h"

namespace vesk::server {

namespace pw = vesk::power;

namespace {

// How long the computer's helper may take over a screen unlock.
constexpr auto kScreenUnlockLimit = std::chrono::seconds(12);

}  // namespace

PowerPart::~PowerPart() = default;

// The callbacks keep a plain pointer to the part, so it must stay in place for as long as the
// manager lives.
pw::Options PowerOptions(PowerPart& s, const std::string& home) {
  PowerPart* sp = &s;
  pw::Options o;
  o.Home = home;
  o.Log = [](std::string_view line) { Log(line); };
  // The manager wipes its own copy of the password.
  o.ScreenUnlocker = [sp](std::span<const char> password) { return UnlockScreenViaComputer(*sp, password); };
  o.RemoteActive = [sp] { return RemoteActive(*sp); };
  // Not forced: an unchanged lock state need not be sent again.
  o.OnChange = [sp](const pw::Status& st) { SyncHostScreenLocked(*sp, st.Locked, false); };
  return o;
}

std::unique_ptr<pw::Manager> NewPowerManager(PowerPart& s, const std::string& home) {
  return std::make_unique<pw::Manager>(PowerOptions(s, home));
}

// Both gate callbacks look up `power` at each call and do not keep the manager itself.
void BuildPower(PowerPart& s) {
  s.power = NewPowerManager(s, config::Home());
  PowerPart* sp = &s;
  s.powerGate.syncBusy = [sp](const Overview& ov) { SyncPowerBusy(*sp, &ov); };
  s.powerGate.status = [sp](const Overview& ov) -> jsx::ObjectPtr {
    if (!sp->power) return nullptr;
    // Fed first, so that the status belongs to the same overview.
    SyncPowerBusy(*sp, &ov);
    return sp->power->Status().ToJSON();
  };
}

// The probe gets the stop token of the service's tasks and so can end with them.
void StartPowerProbe(PowerPart& s) {
  if (s.power) s.power->StartProbe(s.tasksStop.get_token());
}

// A failed close is only logged, so that stopping goes on. `power` stays set, and late requests
// still find a manager.
void ClosePower(PowerPart& s) {
  if (!s.power) return;
  if (Status st = s.power->Close(); !st) Log("电源：" + st.error().message);
}

// Before assembly has set the probe, nobody counts as remote.
bool RemoteActive(PowerPart& s) { return s.remoteViewers && s.remoteViewers(); }

void NoteRemoteActivity(PowerPart& s) {
  if (s.power) s.power->NoteRemoteActivity();
}

// The manager's `OnChange` leads here, so a call back into the manager could re-enter it. The
// generation is raised before the wake-ups, so that a woken reader does not take the old encoding.
void SyncHostScreenLocked(PowerPart& s, bool locked, bool force) {
  if (s.relayScreenLocked) s.relayScreenLocked(locked, force);
  // The overview encodes the managers' status anew.
  s.cache.jsonGen.fetch_add(1);
  if (s.cache.watching.load()) s.samples.Ping();
  if (s.hooks) s.hooks->Poke();
}

// Sessions and trust rows are counted by key, provider titles by text. Two sessions titled "A"
// with different keys, plus provided titles "A" and "B", give a count of 3 and the titles "A" and
// "B".
std::pair<int, std::vector<std::string>> CollectPowerBusy(StatePart& s, const Overview* ov) {
  // The sets hold views into the overview, the providers' titles and the
  // trust rows' keys and titles (reserved, so they never move): the watch
  // loop runs this on every step.
  const std::vector<std::string> provided = BusySessionTitles(s);
  const size_t trust = ov ? ov->trust.size() : 0;
  std::vector<std::string> trustKeys, trustTitles;
  trustKeys.reserve(trust);
  trustTitles.reserve(trust);
  std::unordered_set<std::string_view> keys, seenTitles;
  keys.reserve(ov ? ov->sessions.size() + trust : 0);
  int count = 0;
  std::vector<std::string> titles;
  // True only for a title that is new and not blank. The set keeps a view, so the text passed in
  // must outlive it.
  auto title = [&](std::string_view t) {
    t = TrimSpace(t);
    if (t.empty() || !seenTitles.insert(t).second) return false;
    titles.emplace_back(t);
    return true;
  };
  if (ov) {
    for (const Row& r : ov->sessions) {
      // Compaction or running agents make a row busy even if it is not live.
      const bool busy = (r.live && (r.status == "busy" || r.status == "waiting")) || r.compacting || !r.agents.empty();
      if (!busy) continue;
      // Rows that share a session count once; a row without any key can't be compared and always
      // counts.
      const std::string& key = r.session && !r.session->empty() ? *r.session : r.key;
      if (!key.empty() && !keys.insert(key).second) continue;
      title(!r.title.empty() ? std::string_view(r.title) : !r.folder.empty() ? std::string_view(r.folder) : "进行中的会话");
      ++count;
    }
    for (const TrustRow& t : ov->trust) {
      // The prefix keeps a pid apart from session keys: pid 42 becomes "trust:42".
      trustKeys.push_back(fmt::format("trust:{}", t.pid));
      if (!keys.insert(trustKeys.back()).second) continue;
      trustTitles.push_back(t.folder.empty() ? std::string("新会话") : "新会话 · " + t.folder);
      title(trustTitles.back());
      ++count;
    }
  }
  // These have no key, so a title already listed is taken for the same work.
  for (const std::string& t : provided)
    if (title(t)) ++count;
  return {count, std::move(titles)};
}

std::pair<int, std::vector<std::string>> SyncPowerBusy(PowerPart& s, const Overview* ov) {
  auto busy = CollectPowerBusy(s, ov);
  if (s.power) s.power->UpdateBusy(busy.first, busy.second);
  return busy;
}

std::pair<int64_t, bool> ParseIntField(const jsx::Value& v) {
  if (const int64_t* i = v.AsInt()) return {*i, true};
  auto integral = [](double d) -> std::pair<int64_t, bool> {
    // The bound lies just below 2^63 (about 9.223e18), so the cast can't overflow.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.2e18) return {0, false};
    return {static_cast<int64_t>(d), true};
  };
  if (const double* d = v.AsFloat()) return integral(*d);
  if (const jsx::Number* n = v.AsNumber()) {
    const char* text = n->text.c_str();
    char* end = nullptr;
    // `strtoll` reports overflow only through `errno` and does not clear it. "1e3" stops at the
    // "e" and is read as 1000 below; "9223372036854775808" overflows here and is then refused by
    // the bound in `integral`.
    errno = 0;
    long long i = std::strtoll(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0') return {i, true};
    end = nullptr;
    double d = std::strtod(text, &end);
    if (end == text || *end != '\0') return {0, false};
    return integral(d);
  }
  return {0, false};
}

pw::Outcome<void> UnlockScreenViaComputer(PowerPart& s, std::span<const char> password) {
  // The computer manager takes a text, which it wipes at once; whatever
  // happens, nothing of it outlives this call.
  std::string secret(password.begin(), password.end());
  // Declared after `secret`, so it is destroyed first and wipes the text while it still exists.
  struct wipeOnExit {
    std::string& s;
    ~wipeOnExit() { osutil::ZeroBytes(s); }
  } wipe{secret};
  if (!s.computer) return std::unexpected(pw::ErrHelperUnsupported());
  auto [scope, cancel] = computer::Scope().WithTimeout(kScreenUnlockLimit);
  computer::HelperResult<bool> done = s.computer->UnlockScreen(scope, secret);
  cancel();
  if (done) {
    // True means the screen was already unlocked, which the manager expects as an error.
    if (*done) return std::unexpected(pw::ErrNotLocked());
    return {};
  }
  const computer::HelperError& err = done.error();
  if (const computer::HostError* h = err.host()) {
    // Codes that say nothing about the password. They keep their own code and stay apart from
    // `ErrPasswordWrong`, which counts as a failed try.
    static constexpr std::string_view kNotTheCredential[] = {"account_locked",       "permission_denied",
                                                             "event_source_failed",  "accessibility_denied",
                                                             "unlock_input_blocked", "session_not_on_console"};
    if (h->Code == "bad_request") return std::unexpected(pw::ErrPasswordEmpty());
    if (h->Code == "invalid_credential") return std::unexpected(pw::ErrPasswordWrong());
    if (std::ranges::find(kNotTheCredential, h->Code) != std::end(kNotTheCredential))
      return std::unexpected(pw::Failure::NonCredential({.Code = h->Code, .Message = h->Message}));
    // An unlisted code keeps its message; without one it falls through to `host_unreachable`.
    if (!h->Message.empty()) return std::unexpected(pw::Failure(Error(Code::kUnavailable, h->Message)));
  }
  computer::ConnectionError conn = err.connection() ? *err.connection() : computer::ConnectionError{};
  if (conn.cause) Log("远程解锁连接失败：" + conn.cause->message);
  return std::unexpected(pw::Failure::NonCredential({.Code = "host_unreachable", .Message = conn.Text()}));
}

}  // namespace vesk::server
