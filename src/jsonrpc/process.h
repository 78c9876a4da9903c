// An agent program run as a child in a process group of its own, speaking
// JSON-RPC on its standard input and output: the connection over its pipes,
// the last 16 KiB of its standard error for error messages, an exit watcher,
// and a graceful close that kills the whole group when the program does not
// leave in time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "jsonrpc/conn.h"
#include "osutil/procgroup.h"

namespace vesk::jsonrpc {

inline constexpr size_t kStderrLimit = 16384;
inline constexpr std::chrono::seconds kDefaultGrace{3};
// How much of the standard-error tail a user or a log is shown.
inline constexpr size_t kStderrShownChars = 2000;

// Thread-safe. The child also dies with the service (parent-death signal),
// as agents must not outlive the one driving them. Destructor: a process not
// closed yet has its whole group killed at once (no grace) and its threads
// waited for.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  Conn& conn() { return *conn_; }
  // The child's process id (also its group's).
  int PID() const;
  // The kept standard-error tail, trimmed.
  std::string Stderr() const;
  // The tail as a user or a log may see it: credentials masked line by line
  // and at most the last `maxChars` code points, "…" in front when cut.
  std::string StderrForUser(size_t maxChars = kStderrShownChars) const;
  // Fires once the child has exited and its status is collected.
  Signal Exited() const;
  // How the child ended; none while it runs.
  std::optional<osutil::ExitStatus> ExitStatus() const;
  // Closes standard input (a well-behaved agent leaves on end of input),
  // waits up to `grace` (3 s when 0 or less) and then kills the group; the
  // group is killed at the end in any case, so the agent's own children go
  // too. Always succeeds.
  Status Close(std::chrono::nanoseconds grace);

  struct State;

 private:
  friend Result<std::unique_ptr<Process>> StartProcessWithOptions(std::vector<std::string> argv,
                                                                  std::string dir,
                                                                  std::vector<std::string> env,
                                                                  Handlers handlers,
                                                                  ConnOptions opts);
  Process() = default;

  std::shared_ptr<State> state_;
  std::unique_ptr<Conn> conn_;
};

// Starts argv[0] (a bare name is looked up on PATH) with the rest as its
// arguments in `dir` (empty: ours). A non-empty `env` is the child's whole
// environment; empty inherits ours. Fails with "empty command", or with the
// error of starting the program; nothing is left running then.
[[nodiscard]] Result<std::unique_ptr<Process>> StartProcessWithOptions(
    std::vector<std::string> argv, std::string dir, std::vector<std::string> env, Handlers handlers,
    ConnOptions opts);
[[nodiscard]] Result<std::unique_ptr<Process>> StartProcess(std::vector<std::string> argv,
                                                            std::string dir,
                                                            std::vector<std::string> env,
                                                            Handlers handlers);

}  // namespace vesk::jsonrpc
