// The privileged power helper: the interface the manager and the unlock
// guard use, its socket client (one JSON line out, one JSON line back per
// connection), the probe that turns any client into a helper reply, and the
// helper process's own platform side. This system has no helper: the
// service configures no client and the platform side is `noopHelperRunner`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/error.h"
#include "power/errors.h"

namespace vesk::power {

// One reply line; members that are empty or false are left out.
struct helperResponse {
  bool ok = false;
  std::string code;
  std::string error;
  bool lidAwake = false;
  bool locked = false;
  int64_t version = 0;
  bool sleepDisabled = false;
  bool leaseActive = false;

  // Ready but speaking a protocol below `kHelperProtocol`.
  bool outdated() const { return ok && version < 2; }
  bool operator==(const helperResponse&) const = default;
};

inline constexpr int kHelperProtocol = 2;

// The helper as the service sees it. Password buffers are the caller's; the
// caller wipes them.
class HelperClient {
 public:
  virtual ~HelperClient() = default;
  [[nodiscard]] virtual vesk::Status DisableLidAwake() = 0;
  [[nodiscard]] virtual vesk::Status EnableLidAwake(int64_t ownerPID, Duration lease) = 0;
  [[nodiscard]] virtual vesk::Status Install() = 0;
  [[nodiscard]] virtual vesk::Status InstallWithPassword(std::span<const char> password) = 0;
  // (ready, a lease is in force)
  virtual std::pair<bool, bool> ProbeStatus() = 0;
  virtual bool Ready() = 0;
  [[nodiscard]] virtual vesk::Status Uninstall() = 0;
  [[nodiscard]] virtual vesk::Status UninstallWithPassword(std::span<const char> password) = 0;
  [[nodiscard]] virtual Outcome<void> UnlockScreen(std::span<const char> password) = 0;
};

// The helper's socket client. Only "health" and "disable-lid-awake" are part
// of this system's contract; the other operations answer
// `ErrHelperUnsupported`. Every call opens its own connection.
class UnixHelperClient final : public HelperClient {
 public:
  std::string SocketPath;
  Duration Timeout{0};  // <= 0: 6 s

  // One exchange. Connection failure: `ErrHelperSetupNeeded`; write, read,
  // over-long (8,192 bytes) or malformed reply: `ErrNoResponse`. The request
  // and reply bytes are wiped before it returns.
  [[nodiscard]] Result<helperResponse> call(const std::string& action, int64_t ownerPID, int64_t leaseSec,
                                            const std::string& secret, bool onlyIfIdle) const;
  // The helper's reply when it is healthy, else an empty reply; nothing is
  // sent when no file is at `SocketPath`.
  helperResponse health() const;
  // (changed, error): changed when the helper reports no active lease after.
  [[nodiscard]] Result<bool> disableLidAwake(bool onlyIfIdle) const;

  vesk::Status DisableLidAwake() override;
  vesk::Status EnableLidAwake(int64_t ownerPID, Duration lease) override;
  vesk::Status Install() override;
  vesk::Status InstallWithPassword(std::span<const char> password) override;
  std::pair<bool, bool> ProbeStatus() override;
  bool Ready() override;
  vesk::Status Uninstall() override;
  vesk::Status UninstallWithPassword(std::span<const char> password) override;
  Outcome<void> UnlockScreen(std::span<const char> password) override;
};

// The helper's state: the socket client's `health`, an empty reply for no
// client, and for any other client its `ProbeStatus` as a reply of the
// current protocol.
helperResponse probeHelper(HelperClient* helper);

// The helper process's platform side.
class HelperRunner {
 public:
  virtual ~HelperRunner() = default;
  virtual bool IsPIDAlive(int64_t pid) = 0;
  virtual bool IsScreenLocked() = 0;
  [[nodiscard]] virtual Result<bool> IsSleepDisabled() = 0;
  [[nodiscard]] virtual vesk::Status SetDisableSleep(bool disable) = 0;
  [[nodiscard]] virtual vesk::Status UnlockScreen(std::span<char> password) = 0;
};

// This system's runner: no helper exists. `IsSleepDisabled` and
// `UnlockScreen` (which wipes the password) answer `ErrHelperUnsupported`.
class noopHelperRunner final : public HelperRunner {
 public:
  bool IsPIDAlive(int64_t) override { return false; }
  bool IsScreenLocked() override { return false; }
  Result<bool> IsSleepDisabled() override;
  vesk::Status SetDisableSleep(bool) override;
  vesk::Status UnlockScreen(std::span<char> password) override;
};

}  // namespace vesk::power
