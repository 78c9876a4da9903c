// Whether `agy` is logged in, under which login identity and for which
// account: one process-wide record filled by `agy login --status` (an active
// probe), the agent home's login files (passive checks) and the outcomes the
// running agent reports. The session list, the check card and the quota ask
// it often, so only the single background refresh (and the few explicit
// probes below) ever start `agy`.
//
// Thread-safe: one lock guards the record; probes, waits, file reads and the
// change callback run outside it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "jsonrpc/conn.h"

namespace vesk::agy {

using LoginChangeFn = std::function<void()>;

// Blocking: a fresh cached status, else a joined refresh (12 s at most),
// else a probe of its own (12 s).
bool LoggedIn();
// Never blocks: the cached status (even a stale one, while the refresh
// task probes again), else the passive file check. A non-empty callback
// becomes the record's change callback.
bool CachedLoggedIn(const LoginChangeFn& onChange);
// Never starts `agy`: the cached status whatever its age, else the test
// override, else the passive file check.
bool PassiveLoggedIn();
// Forgets the cache (joining a first refresh already running) and probes.
bool ForceProbeLogin();
void ForgetLogin();
// Records what the running agent reported; true when the status changed.
bool MarkAuth(bool loggedIn);

struct FreshIdentity {
  std::string identity;
  bool loggedIn = false;
  bool ok = false;  // a probe ran (or the override answered)
};
// Probes now (5 s) and stores the result whatever happened meanwhile.
FreshIdentity ProbeFreshIdentity();
// "ok", "out", "id:<16 hex>", an account fingerprint, or empty.
std::string CachedIdentityHash();
std::string CachedAccountFingerprint(const LoginChangeFn& onChange);
bool hasCachedAccountFingerprint(const std::string& bin);
// May wait up to 5 s for a running refresh.
std::string resolveAccountFingerprintForQuota(const std::string& bin,
                                              const LoginChangeFn& onChange);
// Starts the refresh task, or joins the running one; its done signal, none
// without a program or under the test override.
std::optional<jsonrpc::Signal> triggerOrJoinLoginRefresh(const LoginChangeFn& onChange);

// --- The steps (exposed for tests) -------------------------------------------------

struct LoginStatus {
  bool loggedIn = false;
  std::string identity;  // "out" when not logged in
  std::string account;
};
// `agy login --status`: exit code 0 is logged in, anything else (not
// started, killed at the limit, another code) is not.
LoginStatus runLoginStatus(const std::string& bin, std::chrono::milliseconds limit);
// Removes operating-system commands (as a space) and control sequences.
std::string stripANSI(std::string_view text);
// The login identity of a status output: the account fingerprint when the
// output names an e-mail address; else "ok" for an empty output, else "id:"
// and a hash of the output without terminal sequences, lower-cased and with
// white space normalised, so a spinner or a redraw is no login change.
std::string hashLoginStatusOutput(std::string_view out);
std::string accountFingerprintFromLoginStatus(std::string_view out);
std::string passiveDiskAccountFingerprint();
bool passiveFileLoggedIn();
// How long a cached status is believed.
std::chrono::nanoseconds loginTTL(bool loggedIn);
std::chrono::nanoseconds loginTTLWithRunning(bool loggedIn, bool loginRunning);
// The test override of an isolated data home: (logged in, active).
std::pair<bool, bool> loginOverride();

// Drops the stored change callback (its owner goes away).
void ForgetLoginCallback();

// Sets or clears the running browser login's flag (the browser login owns
// the rest of that state).
void SetLoginActiveForTesting(bool active);
// Forgets everything and waits for a running refresh task (tests).
void ResetLoginStateForTesting();

}  // namespace vesk::agy
