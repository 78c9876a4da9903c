// The service as a process and its control commands: `serve`, `_daemon`,
// `start`, `stop`, `status` and `log`, plus the helpers that other commands
// share (start detached, probe, wait until up, stop).
//
// The controller and the service are the same program in two processes; the
// controller finds the service through the loopback port, the admin socket of
// the data home and the file `server.pid`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::config {
class Config;
}
namespace vesk::server {
class Server;
}

namespace vesk::daemon {

enum class Mode {
  kForeground,  // `serve`
  kDaemon,      // `_daemon`, started detached
};

// What the service process needs of parts that are built elsewhere. Every
// member is optional: an empty one means that part is not wired in, and the
// step is skipped (or answers "not installed").
struct Neighbours {
  // Runs pending data-format migration steps, logging through `log`.
  std::function<void(const std::function<void(std::string_view)>& log)> migrate;
  // Hands `fn` the new program's path when the update manager asks for a
  // restart; called again with nullptr to stop listening.
  std::function<void(server::Server&, std::function<void(std::string)> fn)> onRestart;
  // Daemon of the default home only: whether any agent program is installed,
  // and the skills refresh that follows when one is.
  std::function<bool()> anyAgentInstalled;
  std::function<void()> syncSkills;
  // Daemon of the default home only: removes the sibling product's old hooks
  // from Claude Code's settings; the number removed.
  std::function<Result<int>()> dropOldHooks;
  // Daemon of the default home only: the status-line keeper, until `st` stops.
  std::function<void(std::stop_token st, std::shared_ptr<config::Config>)> statusLineKeeper;
  // Daemon only: keeps the reverse tunnel up until `st` stops, writing its
  // log lines to `logFd` (not taken over).
  std::function<void(std::stop_token st, server::Server&, int logFd)> tunnel;
  // Ends the reverse tunnels this process runs (`stop`).
  std::function<void()> stopTunnels;
  // `status`: whether the auto-start unit is installed, and whether the
  // Claude Code status plugin is (default home only).
  std::function<bool()> autostartInstalled;
  std::function<bool()> pluginInstalled;
  // Test programs only: adds to the service before its entries open.
  std::function<void(server::Server&)> beforeRun;
};

// The main task of the service. `words` are the words this process was
// started with (after the program path), used again for the new program
// after an update. Returns the exit status: 0 after an orderly stop, 1 when
// the service fails to start or the new program cannot be started.
int Serve(std::shared_ptr<config::Config> cfg, Mode mode, std::vector<std::string> words,
          const Neighbours& n = {});

// The configured ports must lie in 1–65535 (they would wrap to another port):
// "config.json 里的 port 是 70000，端口只能在 1 到 65535 之间" (kInvalid).
[[nodiscard]] vesk::Status CheckPorts(const config::Config& cfg);

// `start`: starts the daemon unless the service answers, then waits until it
// is up and recorded in `server.pid`. On failure the end of `server.log` has been printed and the error is
// "启动失败，详见以上报错".
[[nodiscard]] vesk::Status Start(const config::Config& cfg);

// `status`: prints the state lines on standard output; true when the
// service answered (through the admin socket, else the loopback port).
bool Status(const config::Config& cfg, const Neighbours& n = {});

// `log`: prints the end of `server.log` and of `tunnel.log`.
void Log();

// `stop`: stops the running service; true when something was stopped.
bool StopService(const config::Config& cfg, const Neighbours& n = {});

// POST /api/shutdown over the admin socket, 2 s in all; true on a reply
// below 300.
bool RequestAdminShutdown();

// Starts this program detached with the one word "_daemon". The daemon
// writes `server.pid` itself once its entries are open and it holds the
// home, so the file never names a daemon that failed to start.
[[nodiscard]] vesk::Status StartService(const config::Config& cfg);

// Starts `program` with `words` in a session of its own, standard input from
// /dev/null and standard output and error appended to `server.log` (created
// 0600). Returns the process id; the child is not waited for.
[[nodiscard]] Result<int> StartDetached(const std::string& program,
                                        const std::vector<std::string>& words);

struct Probe {
  bool up = false;      // the service answered as a running service (401)
  std::string version;  // its `X-Vesk-Version`, empty for old versions
};

// GET /api/sessions on the configured loopback port, 3 s deadline.
Probe Running(const config::Config& cfg);
// A reply of the service through the admin socket within `timeout`.
bool AdminAnswers(std::chrono::milliseconds timeout);
// The request behind `Running`, on any loopback port and path.
Probe Answers(int port, std::string_view path, std::chrono::milliseconds timeout);

// The process named by `server.pid` and whether it is alive.
struct PidState {
  int pid = 0;
  bool alive = false;
};
PidState Alive();

// Waits (about 10 s) until the service answers on its port and its admin
// socket accepts; from the 41st try on the port alone suffices.
bool WaitUp(const config::Config& cfg);

// The last `n` lines of a file, trailing line breaks dropped; "" when it
// cannot be read.
std::string Tail(const std::string& path, int n);

// The program's own path with links resolved ("vesk" when unknown).
std::string Exe();

// Data-home files.
std::string PidFile();
std::string LogFile();
std::string TunnelLog();

// --- the guard of isolated instances -----------------------------------------

// `VESK_TEST_TTL` in whole seconds: empty, not a number or negative give
// 3 hours; 0 means no limit.
std::chrono::seconds TestTTL();

// Go-style compact duration text: "3h0m0s", "1m0s", "45s".
std::string CompactDuration(std::chrono::seconds d);

// The environment variable through which `start` tells an isolated daemon
// which process to outlive: the one that ran `vesk start`, since `start`
// itself exits as soon as the service is up.
inline constexpr std::string_view kGuardParentEnv = "VESK_GUARD_PARENT";

}  // namespace vesk::daemon
