// Keeping the computer awake while work runs, putting it to sleep, and the
// user's idle time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace vesk::osutil {

// The platform side of a keep-awake request. The guard calls these under its
// own lock, one at a time.
class PowerDriver {
 public:
  virtual ~PowerDriver() = default;
  // Starts holding the system awake.
  [[nodiscard]] virtual Status Acquire() = 0;
  // Stops holding it.
  [[nodiscard]] virtual Status Release() = 0;
  // Ends the driver for good (dropping a hold first).
  [[nodiscard]] virtual Status Close() = 0;
};

struct InhibitOptions {
  // The program that takes logind's "sleep" inhibitor lock.
  std::string program = "systemd-inhibit";
  // How long to wait for the lock to be confirmed.
  std::chrono::milliseconds startTimeout{5000};
};

// The Linux driver: one thread that owns a `systemd-inhibit` child (in its own
// process group) for as long as keep-awake is held. When no inhibitor can be
// taken (no logind, no D-Bus, no program) `Acquire` fails with the reason.
std::unique_ptr<PowerDriver> NewInhibitDriver(InhibitOptions options = {});

// Gives up one reference; calling it again does nothing. Safe from any thread.
using PowerRelease = std::function<void()>;

// A reference-counted keep-awake request. A default-constructed guard is a null
// guard: it acquires nothing and never fails. Copies share one guard.
class PowerGuard {
 public:
  PowerGuard() = default;

  // The first reference makes the driver hold the system awake; a failure
  // leaves the guard unheld and returns the driver's error. After `Close`:
  // "电源守卫已关闭".
  [[nodiscard]] Result<PowerRelease> Acquire() const;
  // True when open and at least one reference is held.
  bool Active() const;
  // Drops every reference, releases the hold and ends the driver. Later
  // calls do nothing.
  [[nodiscard]] Status Close() const;

  struct Inner;

 private:
  friend PowerGuard NewPowerGuardWith(std::unique_ptr<PowerDriver> driver);
  std::shared_ptr<Inner> inner_;
};

// A guard on the platform driver; the driver thread starts at the first
// acquisition.
PowerGuard NewPowerGuard();
PowerGuard NewPowerGuardWith(std::unique_ptr<PowerDriver> driver);

// Asks logind to suspend now ("systemctl suspend"). Failure:
// "触发系统睡眠失败：<reason>".
[[nodiscard]] Status SleepNow();

// Time since the user's last input, when the desktop tells it (logind's idle
// hint of this session); nullopt when unknown. A session that logind reports
// as not idle counts as zero.
std::optional<std::chrono::milliseconds> UserIdleDuration();

// Whether the session's screen is locked (logind's lock hint); nullopt when
// unknown.
std::optional<bool> ScreenLocked();

struct BatteryInfo {
  bool HasBattery = false;
  bool OnBattery = false;
  bool Charging = false;
  int Percent = -1;
};

// No battery reading on this platform: no battery, `Percent` -1.
BatteryInfo BatteryStatus();

// Overwrites a buffer with zeros in a way the compiler keeps (passwords).
void ZeroBytes(std::span<char> bytes);
void ZeroBytes(std::string& bytes);

// Parses the output of `loginctl show-session -p IdleHint -p
// IdleSinceHintMonotonic -p LockedHint` given the monotonic clock now (µs).
struct SessionHints {
  std::optional<std::chrono::milliseconds> idle;
  std::optional<bool> locked;
};
SessionHints ParseSessionHints(std::string_view text, uint64_t nowMonotonicMicros);

}  // namespace vesk::osutil
