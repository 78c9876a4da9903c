// The records the client reads from the service's replies (group hosts and
// session rows), the one-line form of a session row, and the matching of a
// user's free-form session query against the rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::cli {

// One host of the user's host group.
struct Host {
  std::string ID;    // `id`
  int64_t Slot = 0;  // `slot`, the number of "/h/<slot>" paths
  std::string Name;  // `name`
  bool Me = false;   // `me`: the host that answered

  bool operator==(const Host&) const = default;
};

// One row of the service's session list or archive.
struct Session {
  std::string ID;  // `session`; empty when the reply has null
  std::optional<int64_t> Pid;
  std::string Title, Folder, Project, Group, Branch, Parent;
  bool Hidden = false;
  double At = 0;  // Unix milliseconds
  bool Live = false;
  std::string Status, WaitingFor, Dialog;
  bool Compacting = false;
  std::string Stopped;  // the error text the last turn ended on
  std::string DirectParent;
  double CompactedAt = 0;
  std::string Agent;
  std::optional<bool> Fernhop;      // `caps.fernhop`, when `caps` is there
  std::optional<double> ContextUsed;  // `usage.context.used`, when present
  // Filled by the client for rows of another host; never in JSON.
  int64_t HostSlot = 0;
  std::string HostName;
};

// `decode` of the records: a value of the wrong shape gives the zero record,
// a member of the wrong type its field's zero value.
Host DecodeHost(const jsx::Value& v);
std::vector<Host> DecodeHosts(const jsx::Value& v);
std::vector<Session> DecodeSessions(const jsx::Value& v);

// A reply holding session rows, as the client reads it.
struct SessionsReply {
  std::vector<Session> rows;
  jsx::Value groups;  // `groups`, for `/api/sessions`
};
// The rows of member `member` ("sessions", "archived") and `groups`, read
// straight from the reply's bytes with `decode`'s leniency: a listing of a
// thousand rows builds no value tree. A body that is not one JSON document
// reads as an empty reply.
SessionsReply ReadSessionsReply(std::string_view body, std::string_view member);
// `mustBody`, then ReadSessionsReply.
[[nodiscard]] Result<SessionsReply> sessionsReplyOf(std::string_view path, std::string_view member = "sessions");

// The colour switch of the context cell; off unless a listing turns it on.
void SetRowColour(bool on);

// The context cell: "上下文 %d%%" with the whole percent, or empty.
std::string contextOf(const Session& s);
// One line of a live-list row: short id, [host], state label (padded with
// U+3000 to three), context, agent, folder, title, branch; empty cells left
// out, the rest joined by two blanks.
std::string row(const Session& s);
// The non-empty cells joined by two blanks; the host cell is "[name]" for a
// row of another host, else empty.
std::string JoinCells(std::initializer_list<std::string> cells);
std::string hostCell(const Session& s);
// The agent's display name ("agy" is Antigravity, ...).
std::string AgentName(std::string_view kind);

// The rows a query names: an exact id alone; else, for an id-like query of 4
// or more characters, the rows whose id begins with it (any case); else the
// rows whose title contains it (any case).
std::vector<Session> MatchSessions(const std::vector<Session>& rows, std::string_view query);
// Exactly one row, or an error: empty query, not found (`IsNoSession`), or
// several matches (unless exactly one of them is live).
[[nodiscard]] Result<Session> Pick(const std::vector<Session>& rows, std::string_view query);

// The row as `sessions --json` prints it: the reply's keys only, never the
// host the client marked it with.
jsx::Value SessionJSON(const Session& s);
// The rows as `sessions --json` prints them: a list of `SessionJSON` rows,
// two-space indented, ending with a line feed.
std::string SessionsJSON(const std::vector<Session>& rows);
// The same for rows held elsewhere, in this order.
std::string SessionsJSONOf(std::span<const Session* const> rows);
// The same text written to `to` as it is made.
void PrintSessionsJSON(std::span<const Session* const> rows, std::FILE* to);

// One line of an archived row: short id, [host], local date, folder, title.
std::string archivedRow(const Session& s);

// The rows reordered into families: each top-level row followed by its
// children; a parent id that names no listed row (same host) is cleared.
std::vector<Session> Nest(std::vector<Session> rows);
// The same order as positions of `rows`, for the rows at positions `seq` in
// that order; dangling parents are cleared in `rows`.
std::vector<size_t> NestOrder(std::vector<Session>& rows, const std::vector<size_t>& seq);

// One transcript item as the client reads it.
struct Item {
  std::string Kind, Text;
  bool Error = false;
};
std::vector<Item> DecodeItems(const jsx::Value& v);

// The user-facing error text a transcript ended on (a final error note), or
// empty.
std::string Stopped(const std::vector<Item>& items);
// The text items after the last user message, trimmed, joined by a blank line.
std::string LastReply(const std::vector<Item>& items);

// GET /api/sessions on this host: its `sessions`.
[[nodiscard]] Result<std::vector<Session>> sessionsOf();
// sessionsOf, then Pick.
[[nodiscard]] Result<Session> pickSession(std::string_view query);
// GET /api/archive: its `archived`; pickArchived is Pick over them.
[[nodiscard]] Result<std::vector<Session>> archivedOf();
[[nodiscard]] Result<Session> pickArchived(std::string_view query);

}  // namespace vesk::cli
