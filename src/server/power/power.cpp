#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "osutil/power.h"
#include "server/power/part.h"
#include "server/state/overview.h"
#include "server/state/registry.h"

namespace vesk::server {

namespace pw = vesk::power;

PowerPart::~PowerPart() = default;

pw::Options PowerOptions(PowerPart& s, const std::string& home) {
  PowerPart* sp = &s;
  pw::Options o;
  o.Home = home;
  o.Log = [](std::string_view line) { Log(line); };
  o.ScreenUnlocker = [sp](std::span<const char> password) -> pw::Outcome<void> {
    // The manager wipes its own copy; this one goes when the unlocker returns.
    std::string copy(password.begin(), password.end());
    return UnlockScreenViaComputer(*sp, std::span<char>(copy.data(), copy.size()));
  };
  o.RemoteActive = [sp] { return RemoteActive(*sp); };
  o.OnChange = [sp](const pw::Status& st) { SyncHostScreenLocked(*sp, st.Locked, false); };
  return o;
}

std::unique_ptr<pw::Manager> NewPowerManager(PowerPart& s, const std::string& home) {
  return std::make_unique<pw::Manager>(PowerOptions(s, home));
}

void BuildPower(PowerPart& s) {
  s.power = NewPowerManager(s, config::Home());
  PowerPart* sp = &s;
  s.powerGate.syncBusy = [sp](const Overview& ov) { SyncPowerBusy(*sp, &ov); };
  s.powerGate.status = [sp](const Overview& ov) -> jsx::ObjectPtr {
    if (!sp->power) return nullptr;
    SyncPowerBusy(*sp, &ov);
    return sp->power->Status().ToJSON();
  };
}

void StartPowerProbe(PowerPart& s) {
  if (s.power) s.power->StartProbe(s.tasksStop.get_token());
}

void ClosePower(PowerPart& s) {
  if (!s.power) return;
  if (Status st = s.power->Close(); !st) Log("电源：" + st.error().message);
}

bool RemoteActive(PowerPart& s) { return s.remoteViewers && s.remoteViewers(); }

void NoteRemoteActivity(PowerPart& s) {
  if (s.power) s.power->NoteRemoteActivity();
}

void SyncHostScreenLocked(PowerPart& s, bool locked, bool force) {
  if (s.relayScreenLocked) s.relayScreenLocked(locked, force);
  // The overview encodes the managers' status anew.
  s.cache.jsonGen.fetch_add(1);
  if (s.cache.watching.load()) s.samples.Ping();
  if (s.hooks) s.hooks->Poke();
}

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
  auto title = [&](std::string_view t) {
    t = TrimSpace(t);
    if (t.empty() || !seenTitles.insert(t).second) return false;
    titles.emplace_back(t);
    return true;
  };
  if (ov) {
    for (const Row& r : ov->sessions) {
      const bool busy = (r.live && (r.status == "busy" || r.status == "waiting")) || r.compacting || !r.agents.empty();
      if (!busy) continue;
      const std::string& key = r.session && !r.session->empty() ? *r.session : r.key;
      if (!key.empty() && !keys.insert(key).second) continue;
      title(!r.title.empty() ? std::string_view(r.title) : !r.folder.empty() ? std::string_view(r.folder) : "进行中的会话");
      ++count;
    }
    for (const TrustRow& t : ov->trust) {
      trustKeys.push_back(fmt::format("trust:{}", t.pid));
      if (!keys.insert(trustKeys.back()).second) continue;
      trustTitles.push_back(t.folder.empty() ? std::string("新会话") : "新会话 · " + t.folder);
      title(trustTitles.back());
      ++count;
    }
  }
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
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.2e18) return {0, false};
    return {static_cast<int64_t>(d), true};
  };
  if (const double* d = v.AsFloat()) return integral(*d);
  if (const jsx::Number* n = v.AsNumber()) {
    const char* text = n->text.c_str();
    char* end = nullptr;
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

pw::Outcome<void> UnlockScreenViaComputer(PowerPart&, std::span<char> password) {
  // Without computer control there is nothing that can type the password.
  osutil::ZeroBytes(password);
  return std::unexpected(pw::ErrHelperUnsupported());
}

}  // namespace vesk::server
