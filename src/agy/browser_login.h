// Signing `agy` in from the check card and out again. A login runs
// `agy login`, reads its output for the vendor's sign-in address (offered
// to the page, so that a user on another device can open it), opens that
// address itself when `agy` says its browser did not open, and ends when
// the process ends (exit code 0 is success). One login runs at a time for
// the whole process; its fields live in the login record of login.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ctx.h"
#include "agent/fail.h"
#include "base/error.h"

namespace vesk::agy {

using LoginDoneFn = std::function<void(bool ok)>;

// Starts a login, or reuses the running one when it printed an address at
// most `loginURLTTL` ago for the same program. Waits up to `loginURLWait`
// for an address or an early exit; an early failure is the error with the
// agent's own line, cleaned of addresses and secrets. `onDone` hears the
// outcome once the process ends (not after `cancelActiveLogin`).
[[nodiscard]] Status StartLoginWithOptions(std::string_view mode, LoginDoneFn onDone);
// The address of the running login while it is offered; else empty.
std::string ActiveLoginURL();
// Forgets the running login and stops its process; its callback is dropped.
void cancelActiveLogin();
// Cancels a running login, then `agy logout` (20 s at most).
agent::MaybeFail Logout(const agent::Ctx& ctx);

// --- The steps (exposed for tests) -------------------------------------------------

// The first official login address of one output line; empty when none.
std::string extractLoginURL(std::string_view line);
// Whether the line says the browser could not be opened (a conditional hint
// such as "if the browser does not open" does not).
bool indicatesBrowserOpenFailure(std::string_view line);
// One output line without addresses, with credential values masked.
std::string cleanLoginLine(std::string_view line);
// The error of a login that failed early, from its last output lines.
std::string sanitizeLoginError(const std::vector<std::string>& lines);

struct LoginTimings {
  std::chrono::milliseconds urlWait{1800};          // for an address or an early exit
  std::chrono::milliseconds urlGrace{250};          // for an exit once the address came
  std::chrono::milliseconds urlTTL{480'000};        // an address is offered and reused
  std::chrono::milliseconds processLimit{600'000};  // the login process may live
};
// Test hooks. Not for production code.
void SetLoginTimingsForTesting(const LoginTimings& t);
// Replaces `osutil::OpenBrowser`; an empty function restores it.
void SetBrowserOpenerForTesting(std::function<Status(std::string_view)> open);

}  // namespace vesk::agy
