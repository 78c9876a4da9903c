// Signing the `codebuddy` program in and out. A login runs the program in
// its ACP mode, asks it to `authenticate`, catches the login address it
// announces and hands that to the user (opened here, or returned for the
// managed browser of a remote user); the program finishes by itself once
// the user signed in. Logout runs it once in its stream-json print mode.
// One login runs at a time for the whole process.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/ctx.h"
#include "agent/fail.h"
#include "base/error.h"

namespace vesk::codebuddy {

// Starts or reuses the login and returns within about 6 seconds: the address
// (empty while none arrived, or when the program signed in without one) and
// a failure or none. `onDone` is told once, with the outcome, when the
// login ends; a later start for the same login may replace it.
std::pair<std::string, agent::MaybeFail> StartLoginWithOptions(std::string_view openMode,
                                                               std::function<void(bool ok)> onDone);
// The address of the running login when it was captured at most 8 minutes
// ago; else empty.
std::string ActiveLoginURL();
bool isLoginRunning();
void clearActiveLoginURL();
// Abandons the running login: its process is stopped and it reports nothing.
void cancelActiveLogin();
// The method to authenticate with, from the raw `initialize` result.
std::string pickCodeBuddyAuthMethod(std::string_view initializeResult);

// Signs the program out (at most 20 seconds, or the caller's deadline).
agent::MaybeFail Logout(const agent::Ctx& ctx);

// Test hooks. Not for production code.
struct LoginTimings {
  std::chrono::milliseconds firstWait{6000};            // for an address after the start
  std::chrono::milliseconds addressOffered{8 * 60000};  // a captured address is reused
  std::chrono::milliseconds processLimit{10 * 60000};   // the login process may live
};
void SetLoginTimingsForTesting(const LoginTimings& t);
// Replaces `osutil::OpenBrowser`; an empty function restores it.
void SetBrowserOpenerForTesting(std::function<Status(std::string_view)> open);

}  // namespace vesk::codebuddy
