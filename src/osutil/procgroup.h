// Child processes: every program the system starts (agents, git, ssh, the
// browser, shell commands, the daemon itself) runs in a process group of its
// own, so that stopping it stops everything it started in turn.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "osutil/unique_fd.h"

namespace vesk::osutil {

// How one standard stream of a child is connected.
enum class Stdio {
  kNull,     // /dev/null (the default: a service child never shares ours)
  kInherit,  // the caller's own stream
  kPipe,     // a pipe whose other end the caller takes from the `ProcGroup`
  kFd,       // the descriptor given in `inFd`/`outFd`/`errFd` (not taken over)
};

// What the `ProcGroup` destructor does with a group that may still run.
enum class OnDestroy {
  kKillGroup,  // SIGKILL to the whole group (the default)
  kDetach,     // leave it running; its exit is still collected in the background
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code; -1 when a signal ended it
  int signal = 0;  // the signal that ended it; 0 when it exited by itself
  bool Success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct Command {
  std::string program;            // a path, or a name looked up on PATH
  std::vector<std::string> args;  // the words after the program
  std::string dir;                // working folder; empty: the caller's
  // The child's whole environment as "KEY=value" entries; unset: the caller's.
  // PATH of this environment is the one `program` is looked up on.
  std::optional<std::vector<std::string>> env;

  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kNull;
  Stdio err = Stdio::kNull;
  int inFd = -1, outFd = -1, errFd = -1;  // for `Stdio::kFd`
  // Further descriptors the child gets on 3, 4, ... in this order (not
  // taken over; at most four).
  std::vector<int> extraFds;

  // The child gets SIGKILL when this process dies (PR_SET_PDEATHSIG). Such
  // children are forked from one long-lived thread, because the kernel sends
  // the signal when the forking *thread* ends.
  bool dieWithParent = false;
  // A new session (setsid) in place of a new group: the child also leaves the
  // controlling terminal, as the background daemon must. Still one group.
  bool newSession = false;
  // A program handed to the desktop (the user's web browser):
  // it and what it starts are the person's, not ours to end when the
  // service stops. It starts in a session of its own, which
  // `EndDescendants` leaves alone with everything in it.
  bool handedOver = false;

  OnDestroy onDestroy = OnDestroy::kKillGroup;
  // Called once on the exit-watcher thread when the child has exited.
  std::function<void(const ExitStatus&)> onExit;
};

// A started child and its process group (the group's id is the child's pid).
//
// Thread-safe: `Kill`, `Terminate`, `Close`, `Signal` and the waits may be
// called from different threads. An exit watcher thread reaps the child, so
// the pid is never signalled after it could have been reused.
//
// Destructor: with `OnDestroy::kKillGroup` it kills the whole group (SIGKILL)
// without waiting; with `kDetach` it leaves the group running. Either way the
// exit is reaped in the background and the pipe ends not taken are closed.
class ProcGroup {
 public:
  ~ProcGroup();
  ProcGroup(const ProcGroup&) = delete;
  ProcGroup& operator=(const ProcGroup&) = delete;

  int Pid() const;

  // The caller's ends of the pipes asked for with `Stdio::kPipe` (each can be
  // taken once; an invalid descriptor otherwise). Closing the stdin end is
  // the polite way to ask most children to stop.
  UniqueFd TakeStdin();
  UniqueFd TakeStdout();
  UniqueFd TakeStderr();

  // Sends `sig` to every process of the group. A group that has already
  // ended is no error.
  [[nodiscard]] Status Signal(int sig);
  // SIGKILL to the whole group now. A group that has already ended, or that
  // was closed, is no error.
  [[nodiscard]] Status Kill();
  // Waits up to `grace` for the child to exit, then kills the group (what is
  // left of it). A grace of 0 kills at once.
  [[nodiscard]] Status Terminate(std::chrono::nanoseconds grace);
  // Kills whatever is still in the group and marks the group closed: later
  // calls signal only the child itself, if it has not been reaped. Idempotent.
  [[nodiscard]] Status Close();

  // True once the child has exited and been reaped.
  bool Exited() const;
  // The exit status, or none when the child still runs after `timeout`.
  std::optional<ExitStatus> WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the child has exited.
  ExitStatus Wait() const;

  struct State;

 private:
  friend Result<std::unique_ptr<ProcGroup>> StartProcGroup(Command cmd);
  ProcGroup() = default;

  std::shared_ptr<State> state_;
  OnDestroy onDestroy_ = OnDestroy::kKillGroup;
  UniqueFd stdin_, stdout_, stderr_;
};

// Starts `cmd` in a new process group. Fails with "命令为空" for an empty
// program, kNotFound when the program is not found, and with the failing
// call's error (chdir, execve, ...) when the child cannot start.
[[nodiscard]] Result<std::unique_ptr<ProcGroup>> StartProcGroup(Command cmd);

// Makes this process the reaper of its orphaned descendants
// (PR_SET_CHILD_SUBREAPER), so a child that detaches can still be found.
[[nodiscard]] Status BecomeSubreaper();
// Reaps exited children that no ProcGroup waits for: orphans that came to us
// as a subreaper.
void ReapStrays();
// Kills every child of this process whose environment holds `key`=`value`
// (any value when empty), with all its descendants, and reaps those no
// ProcGroup waits for; again as their orphans come to us, until no such
// child is left or `bound` has passed.
void KillMarked(std::string_view key, std::string_view value, std::chrono::nanoseconds bound);

// Ends what is left below this process: every descendant (children, what
// they started, the orphans that came to us as a subreaper) gets SIGTERM,
// then, after up to `grace`, SIGKILL, until none is left or `bound` has
// passed. The sessions of `Command::handedOver` children, and what lies
// below what is in them, are spared (a program a launcher moves into a
// session of its own is not). Each process is held by a pidfd and signalled
// only after it was seen to be the child of a descendant still running, so
// a number passed to another process is never hit. Reaps the orphans no
// ProcGroup waits for.
void EndDescendants(std::chrono::nanoseconds grace, std::chrono::nanoseconds bound);

// The file-creation mask every child starts with from now on: the service
// keeps its own files private with a narrow mask of its own, while what its
// children make in the person's folders gets the mask the person set.
// Before any call children inherit this process's mask.
void SetChildUmask(unsigned mask);
// This process's file-creation mask, read without changing it.
unsigned CurrentUmask();

// Whether a process with this id exists and has not ended (a zombie has
// ended). A process of another user counts as alive.
bool ProcessAlive(int pid);

// Whether the descriptor is a terminal.
bool IsTTY(int fd);

// The path `name` runs as: `name` itself when it holds a slash, else the first
// executable file of that name in the folders of `pathList` (a PATH value).
// Relative folders in `pathList` are skipped, so a program is never picked up
// from the current folder by accident.
[[nodiscard]] Result<std::string> LookPath(std::string_view name, std::string_view pathList);

// The caller's environment as "KEY=value" entries.
std::vector<std::string> Environ();
// Sets (or adds) `key` in an environment list.
void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value);
// The value of `key` in an environment list; none when absent.
std::optional<std::string> GetEnv(const std::vector<std::string>& env, std::string_view key);

}  // namespace vesk::osutil
