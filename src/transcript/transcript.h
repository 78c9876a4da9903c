// Reading agents' transcript files: live updates, pages, tails, the last
// row, sub-agents, searches, user requests, edits and images. No operation
// reads a whole file; all of them answer "nothing" instead of failing,
// except where a Result says otherwise.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "transcript/edits.h"
#include "transcript/item.h"

namespace vesk::transcript {

// --- Reading and paging ------------------------------------------------------

// Rows appended since `from`. `reset` asks the caller to drop what it holds
// and start again from 0 (the file shrank or was rewound).
struct NewRows {
  std::vector<Item> items;
  int64_t next = 0;
  bool reset = false;
};
NewRows New(Format format, const std::string& path, int64_t from);

// A page ending at `before` (negative: the end of the last complete line),
// walking back until `turns` user/text rows (0: no limit) and `limit` rows
// (0: no limit; then at most 8 MiB are walked). A line's rows are never split.
Page ReadPage(Format format, const std::string& path, int64_t before, int turns, int limit);

// The rows of the file's last `bytes` (128 KiB when 0 or less); a last line
// without a line feed is parsed too.
std::vector<Item> TailItems(Format format, const std::string& path, int64_t bytes);

// The text of the last row when it is an error note; else empty.
std::string Stopped(Format format, const std::string& path);
// The text of the last row when it is an error note or a failed result.
std::string LastError(Format format, const std::string& path);

// --- Claude Code files ---------------------------------------------------------

// `VESK_PROJECTS`, else ~/.claude/projects (or `CLAUDE_CONFIG_DIR`/projects).
std::string Root();
// The folder name of a workspace: ASCII letters and digits stay, every other
// character becomes "-" ("--" from U+10000 up).
std::string EncodeDir(std::string_view workspace);
// Whether a session id matches ^[0-9A-Za-z_-]{8,64}$.
bool ValidSessionID(std::string_view id);
// Whether a sub-agent id matches ^[0-9A-Za-z_-]{1,64}$.
bool ValidAgentID(std::string_view id);
// The transcript of a session, or empty.
std::string Path(std::string_view sessionID, const std::vector<std::string>& workspaces);
void ForgetPath(std::string_view sessionID);
// A sub-agent's transcript, or empty.
std::string AgentFile(Format format, const std::string& path, std::string_view agentID);
// A session's sub-agents, earliest first. `running` lists the agents the
// caller knows to be running.
std::vector<Agent> Agents(Format format, const std::string& path,
                          const std::set<std::string>& running = {});
// Appends the line that renames the session in Claude Code's own list.
[[nodiscard]] Status AppendCustomTitle(const std::string& path, std::string_view sessionID,
                                       std::string_view title);

// --- Searches -------------------------------------------------------------------

// The Bash call that ran `vesk new` and whose result mentions `text`, and
// the offset of its line; ("", 0) when not found.
struct OriginOf {
  std::string tool;
  int64_t offset = 0;
};
OriginOf Origin(Format format, const std::string& path, std::string_view text);

// The latest request that started work and whether the user typed it.
struct AskBy {
  bool byUser = false;
  double time = 0;
};
AskBy LastAskBy(Format format, const std::string& path);

// The time of the latest message from one of `names` not older than `after`,
// scanning back no further than `from`; `end` is where to resume.
struct PeerSeen {
  int64_t end = 0;
  double time = 0;
};
PeerSeen LastPeer(Format format, const std::string& path, const std::vector<std::string>& names,
                  int64_t from, double after);

std::string PeerFromLabel(std::string_view label);
bool MatchPeerName(std::string_view label, const std::vector<std::string>& names);

// --- User requests ------------------------------------------------------------

struct Ask {
  int64_t Off = 0;
  double Time = 0;
  std::string Text;
  int Images = 0;
  int Step = 0;
  bool operator==(const Ask&) const = default;
};
struct AskScan {
  std::vector<Ask> asks;
  int64_t end = 0;
  int lastStep = 0;
  bool restart = false;  // drop what was derived from the file, scan from 0
};
AskScan ScanAsks(Format format, const std::string& path, int64_t from, int lastStep);

// --- Images -------------------------------------------------------------------

struct Image {
  std::string bytes;
  std::string type;
};
// The n-th image of the line at `offset`; "图片不存在" for every failure.
[[nodiscard]] Result<Image> ImageAt(Format format, const std::string& path, int64_t offset, int n);

}  // namespace vesk::transcript
