// The context of a browser operation: the cancellation context plus the
// agent session it runs for, so that tabs an agent opens and the pointer
// moves it makes are told to be that session's.
#pragma once

#include <string>
#include <string_view>

#include "base/ctx.h"

namespace vesk::browser {

struct Ctx : vesk::Ctx {
  Ctx() = default;
  // A plain context runs for no agent session.
  Ctx(const vesk::Ctx& c) : vesk::Ctx(c) {}  // NOLINT(google-explicit-constructor)

  // The same session with a deadline `d` from now (kept when earlier).
  Ctx WithTimeout(Clock::duration d) const {
    Ctx c = *this;
    c.deadline = vesk::Ctx::WithTimeout(d).deadline;
    return c;
  }

  std::string agentSession;  // trimmed; empty for none
};

// `ctx` running for `sessionID` (trimmed); `ctx` itself when that is empty.
Ctx WithAgentSession(const Ctx& ctx, std::string_view sessionID);

// The agent session `ctx` runs for; empty for none.
std::string agentSessionFromContext(const Ctx& ctx);

}  // namespace vesk::browser
