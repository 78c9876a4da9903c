// Whether the `codebuddy` program is signed in, told without starting it:
// the override, the agent's credential variables and files, and the IDE
// extension's login, with the last answer cached (60 s signed in, 15 s
// signed out while the credential files stay the same and no login runs).
#pragma once

#include <string>
#include <utility>

#include "agent/ctx.h"

namespace vesk::jsx {
class Value;
}

namespace vesk::codebuddy {

bool LoggedIn(const agent::Ctx& ctx);
// Records an answer learned first-hand; a signed-in one also drops the
// address of a running login.
void MarkAuth(bool loggedIn);
void ForgetAuth();
// (known, signed in) as believed now, without reading files.
std::pair<bool, bool> cachedAuthState();
// "disk:" and 16 hex digits over the credential variables and files; empty
// when none exists.
std::string DiskAuthFingerprint();

bool hasLocalCredentials(const std::string& home);
// Whether the JSON document in `path` (at most 512 KiB) holds a sign-in
// member within four levels.
bool jsonHasAuthSignal(const std::string& path);
bool anyHasAuthSignal(const jsx::Value& v, int depth);

}  // namespace vesk::codebuddy
