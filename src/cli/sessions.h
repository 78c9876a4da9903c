// The pieces of the session words that other words and the tests reach: the
// calling session, the choice check of `new`, the listing's sections, and
// the polls that follow a session until it settles or has compacted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/client.h"
#include "cli/hosts.h"
#include "cli/models.h"
#include "cli/records.h"

namespace vesk::cli {

// The session this client runs in: the first of VESK_SESSION_ID,
// CLAUDE_CODE_SESSION_ID, ANTIGRAVITY_CONVERSATION_ID, CODEX_THREAD_ID and
// CODEBUDDY_SESSION_ID that is a valid session id; else the live Claude Code
// session whose process is this client's parent, grandparent and so on (at
// most 50 steps up); else empty.
std::string caller();
// 8 to 64 ASCII letters, digits, "_" or "-".
bool IsSessionID(std::string_view s);

// The refusal of a missing or unusable `--<name>` value.
Error choiceError(std::string_view name, std::string_view value, const std::vector<std::string>& choices);
// The agent, model and effort options of `new` against the host's agents
// (none: the list could not be read, and only what is missing is refused).
[[nodiscard]] Status CheckChoices(const Options& opts, const std::optional<std::vector<agentModels>>& list);

// A listed row and the session group its family is filed under ("" none).
struct ListedRow {
  Session row;
  std::string group;
};
// The open rows by urgency (waiting or stopped, busy, other live, closed;
// newest first within each), in families, each with its family's group.
// `groupNames` are the known group names; none known accepts any name.
std::vector<ListedRow> GroupRows(std::vector<Session> rows, const std::vector<std::string>& groupNames);
// The same order as positions of `rows`, each with its family's group, for a
// listing that prints the rows where they are; dangling parents are cleared
// in `rows`.
struct ListedAt {
  size_t pos;
  std::string group;
};
std::vector<ListedAt> GroupOrder(std::vector<Session>& rows, const std::vector<std::string>& groupNames);

// The instruction after "/compact" for a topic, or empty.
std::string compactNote(std::string_view topic);
// Sends "/compact" to the target and follows it: 0 compacted, 2 waiting for
// a confirmation (said on standard error), or the error.
[[nodiscard]] Result<int> compactOn(std::string_view topic, double timeoutSec, const Target& t);

struct Settled {
  std::string state;         // "idle", "waiting", "closed" or "timeout"
  std::optional<Session> row;  // the last row seen (none: it left the list)
};
// Polls the target's row every second until it is waiting, not live, gone,
// or not busy for `idlePolls` polls in a row (the first poll counts).
[[nodiscard]] Result<Settled> settleOn(const Target& t, int idlePolls, double timeoutSec);

}  // namespace vesk::cli
