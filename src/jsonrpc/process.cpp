#include "jsonrpc/process.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "clikit/stream.h"

namespace vesk::jsonrpc {

struct Process::State {
  std::unique_ptr<osutil::ProcGroup> pg;
  clikit::TailBuffer stderrTail{kStderrLimit};
  Signal exited;
  Signal stderrDone;
  osutil::UniqueFd stderrWake;  // an eventfd that stops the stderr reader

  std::mutex exitMu;
  std::optional<osutil::ExitStatus> exitStatus;  // guarded by exitMu

  std::once_flag reapOnce;
  std::thread watcher, stderrReader;

  // Kills what is left of the group (the agent's own children, which may
  // still hold its output open) and releases it; once per process.
  void reap() {
    std::call_once(reapOnce, [&] {
      (void)pg->Kill();
      (void)pg->Close();
    });
  }

  void readStderr(osutil::UniqueFd fd) {
    char buf[4096];
    for (;;) {
      struct pollfd p[2] = {{fd.Get(), POLLIN, 0}, {stderrWake.Get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      ssize_t n = ::read(fd.Get(), buf, sizeof buf);
      if (n > 0) {
        stderrTail.Write(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
    stderrDone.Fire();
  }

  void watch(Conn* conn) {
    osutil::ExitStatus status = pg->Wait();
    // Also while `Close` waits: the agent's children may hold its standard
    // error open, and the exit is not reported before that has drained.
    reap();
    // The stderr reader gets a moment to drain what the child left behind.
    if (!stderrDone.WaitFor(std::chrono::seconds(1))) {
      uint64_t one = 1;
      (void)!::write(stderrWake.Get(), &one, sizeof one);
    }
    {
      std::lock_guard lock(exitMu);
      exitStatus = status;
    }
    exited.Fire();
    // The rest of the output is read to its end, but a process that left the
    // group may hold the pipe open forever: then the connection ends here.
    if (!conn->Done().WaitFor(std::chrono::seconds(1))) {
      conn->abortRead(Error(Code::kIO, "read: file already closed"));
    }
  }
};

Result<std::unique_ptr<Process>> StartProcessWithOptions(std::vector<std::string> argv,
                                                         std::string dir,
                                                         std::vector<std::string> env,
                                                         Handlers handlers, ConnOptions opts) {
  if (argv.empty()) return Fail(Code::kInvalid, "empty command");
  osutil::Command cmd;
  cmd.program = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.dir = std::move(dir);
  if (!env.empty()) cmd.env = std::move(env);
  cmd.in = cmd.out = cmd.err = osutil::Stdio::kPipe;
  // The agent must not outlive the service that drives it.
  cmd.dieWithParent = true;
  cmd.onDestroy = osutil::OnDestroy::kKillGroup;

  auto state = std::make_shared<Process::State>();
  state->stderrWake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->stderrWake) return Fail(Error::FromErrno("eventfd", errno));
  state->pg = TRY(osutil::StartProcGroup(std::move(cmd)));

  auto proc = std::unique_ptr<Process>(new Process());
  proc->state_ = state;
  proc->conn_ =
      TRY(Conn::New(state->pg->TakeStdout(), state->pg->TakeStdin(), std::move(handlers), opts));
  state->stderrReader = std::thread(
      [state, fd = state->pg->TakeStderr()]() mutable { state->readStderr(std::move(fd)); });
  state->watcher = std::thread([state, conn = proc->conn_.get()] { state->watch(conn); });
  return proc;
}

Result<std::unique_ptr<Process>> StartProcess(std::vector<std::string> argv, std::string dir,
                                              std::vector<std::string> env, Handlers handlers) {
  return StartProcessWithOptions(std::move(argv), std::move(dir), std::move(env),
                                 std::move(handlers), {});
}

Process::~Process() {
  if (conn_) (void)conn_->Close();  // none when the start failed half-way
  state_->reap();
  // The watcher uses the connection, so it ends before `conn_` goes.
  if (state_->watcher.joinable()) state_->watcher.join();
  if (state_->stderrReader.joinable()) state_->stderrReader.join();
}

int Process::PID() const { return state_->pg ? state_->pg->Pid() : 0; }

std::string Process::Stderr() const { return std::string(TrimSpace(state_->stderrTail.Bytes())); }

std::string Process::StderrForUser(size_t maxChars) const {
  const std::string bytes = state_->stderrTail.Bytes();
  std::string_view tail = TrimSpace(bytes);
  std::string masked;
  while (!tail.empty()) {
    size_t lf = tail.find('\n');
    masked += clikit::SanitizeLine(tail.substr(0, lf));
    if (lf == std::string_view::npos) break;
    masked += '\n';
    tail.remove_prefix(lf + 1);
  }
  // Keep the last `maxChars` code points: the end says why the agent failed.
  size_t count = 0, keepFrom = masked.size();
  for (size_t i = masked.size(); i-- > 0;) {
    if ((static_cast<unsigned char>(masked[i]) & 0xC0) == 0x80) continue;
    if (count == maxChars) return "…" + masked.substr(keepFrom);
    ++count;
    keepFrom = i;
  }
  return masked;
}

Signal Process::Exited() const { return state_->exited; }

std::optional<osutil::ExitStatus> Process::ExitStatus() const {
  std::lock_guard lock(state_->exitMu);
  return state_->exitStatus;
}

Status Process::Close(std::chrono::nanoseconds grace) {
  if (grace <= std::chrono::nanoseconds::zero()) grace = kDefaultGrace;
  (void)conn_->Close();
  if (!state_->exited.WaitFor(grace)) state_->reap();
  state_->exited.Wait();
  // An agent that left on time may have left children behind.
  state_->reap();
  return {};
}

}  // namespace vesk::jsonrpc
