// Which Claude Code sessions are alive right now: the per-process files that
// running Claude Code programs keep in their sessions folder, joined with a
// table of running processes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider.h"

namespace vesk::live {

// One running process.
struct Proc {
  int64_t PPid = 0;
  std::string TTY;
  int64_t Age = 0;
  std::string Comm;  // command name or program path
};

// Process id -> process.
using Table = std::map<int64_t, Proc>;

// A live Claude Code process waiting for the user to trust its folder.
struct Trust {
  int64_t Pid = 0;
  std::string TTY;
  std::string Cwd;
};

// One live Claude Code session. The fields after `Fernhop` are left empty by
// `Sessions`; the service fills them for the sessions it tracks.
struct Session {
  std::string Session;
  int64_t Pid = 0;
  std::string Cwd;
  std::string Name;
  std::string Status;
  std::string FileStatus;
  bool Derived = false;
  std::string WaitingFor;
  double Updated = 0;  // Unix ms
  std::string TTY;     // only "ttys<digits>"
  bool Fernhop = false;
  bool Compacting = false;
  bool Ended = false;
  bool Compacted = false;
  double CompactedAt = 0;
  std::string Dialog;
  std::map<std::string, bool> Running;
  std::string Version;
  std::optional<agent::Ask> Ask;
};

// `VESK_SESSIONS` when set and not empty, else ~/.claude/sessions.
std::string SessionsDir();

// The live sessions whose process is in `procs`, at most one per session id,
// in the order their ids were first met.
std::vector<Session> Sessions(const Table& procs);
// The same for a given folder and host pattern (an empty or bad pattern
// uses the default `(^|/)vesk-desktop$`).
std::vector<Session> SessionsIn(const std::string& dir, const Table& procs, std::string_view hostPattern);

// The running processes of this computer, from /proc: parent, terminal
// ("pts/3", "tty2", empty when none), age in seconds and program (argv[0],
// else the kernel's command name). Processes that end while being read are
// left out.
Table Processes();

// The session of `live` whose process is `from` or one of its ancestors, at
// most 50 steps up through `procs`; empty when none is.
std::string SessionAbove(const std::vector<Session>& live, const Table& procs, int64_t from);

}  // namespace vesk::live
