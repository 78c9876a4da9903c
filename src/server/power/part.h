// The power area's part of the service object: the power manager built for
// this host, the busy work it is fed, and its routes (the power status and
// settings, an immediate sleep, remote unlock and the power helper).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "jsx/jsx.h"
#include "power/errors.h"
#include "power/manager.h"
#include "server/state/part.h"

namespace vesk::server {

struct PowerPart : virtual StatePart {
  PowerPart() = default;
  ~PowerPart() override;
  std::unique_ptr<vesk::power::Manager> power;  // null before step 20
  // The wait before an asked-for sleep; zero in the service, which gives 1 s.
  std::chrono::nanoseconds powerSleepDelay{0};
  // Hands a reported lock state (and whether every viewer must hear it even
  // unchanged) to the computer manager and the browsers; set at assembly.
  std::function<void(bool locked, bool force)> relayScreenLocked;
  // Whether a viewer watches the desktop or a managed browser; set at
  // assembly.
  std::function<bool()> remoteViewers;
};

// The manager's options for this service; tests change some before building.
vesk::power::Options PowerOptions(PowerPart& s, const std::string& home);
// `newPowerManager`: the manager of the data home, with this service's log,
// screen unlocker and remote-use probe.
std::unique_ptr<vesk::power::Manager> NewPowerManager(PowerPart& s, const std::string& home);
// Step 20: builds `power` and opens the core's power gate to it.
void BuildPower(PowerPart& s);
// The probe task, started after the watch and idle-sleep loops.
void StartPowerProbe(PowerPart& s);
// Last of the stop steps.
void ClosePower(PowerPart& s);

// Whether someone uses the host remotely (screen view, browser video).
bool RemoteActive(PowerPart& s);
void NoteRemoteActivity(PowerPart& s);
// Publishes the host screen's lock state; `unlockedRemotely` is set after a
// remote unlock. Never calls into the manager.
void SyncHostScreenLocked(PowerPart& s, bool locked, bool unlockedRemotely);

// The busy sessions of one overview (may be null): their number and titles.
std::pair<int, std::vector<std::string>> CollectPowerBusy(StatePart& s, const Overview* ov);
// The same, after handing it to the manager.
std::pair<int, std::vector<std::string>> SyncPowerBusy(PowerPart& s, const Overview* ov);
// An integral number, also as exact number text; false for anything else.
std::pair<int64_t, bool> ParseIntField(const jsx::Value& v);

// `unlockScreenViaComputer`: the screen unlocker the manager is given, through
// the computer manager's helper. Its answers become power errors (a wrong
// password `ErrPasswordWrong`, which the guard counts; a screen found
// unlocked `ErrNotLocked`); it keeps no copy of the password.
vesk::power::Outcome<void> UnlockScreenViaComputer(PowerPart& s, std::span<const char> password);

class Routes;
void InstallPowerRoutes(Routes& r);

}  // namespace vesk::server
