// The watch loop: the one background task that turns changes of the
// session overview into side effects: "waiting" and "done" alerts, done
// stamps, push notifications to the paired phones while the desktop app is
// not in front, lost-session notices and new folder-trust prompts. It also
// keeps the overview frame current for the event streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alerts/alerts.h"
#include "server/state/overview.h"
#include "server/core/core.h"
#include "transcript/item.h"

namespace vesk::server {

class Push;

// A "waiting" alert held back until the computer's dialog shows its text.
struct PendingAlert {
  alerts::Alert alert;
  std::chrono::steady_clock::time_point until;
};

// What the loop keeps between cycles (nothing of it is stored).
struct WatchState {
  std::string groupId;
  std::shared_ptr<Push> push;
  alerts::Watcher watcher;
  std::set<int64_t> trust;  // the trust prompts' process ids of the last cycle
  std::map<std::string, PendingAlert, std::less<>> dialogWait;
};

// Runs until `st` stops.
void WatchLoop(StatePart& s, std::stop_token st);
// One cycle over one overview; updates `w.trust`.
void WatchOnce(StatePart& s, WatchState& w, const Overview& ov);
// The push text of one alert.
alerts::Text AlertOf(StatePart& s, std::string_view session, std::string_view kind, std::string_view title);
// The permission question the hook tracker recorded for the session, as
// alert text, unless one of `items` answered it.
std::string HookAsk(StatePart& s, std::string_view session, const std::vector<transcript::Item>& items);
bool IsSubsessionAlert(StatePart& s, std::string_view session,
                       const std::unordered_map<std::string, const Row*>& rows);

}  // namespace vesk::server
