/*
 * Runs one command on the relay over SSH and reports its output, error output and exit status, at
 * the end or as a live stream. Exec and StartStream check the settings, then take one of two
 * routes: the system ssh as a child process, or the tunnel client inside this process. Both routes
 * fill a CommandRun, where a missing exit means that no exit status was obtained, and RelayError
 * turns it into the user's message. On the streaming system route the reader and both callbacks
 * share one SSHProcess, so the child stays owned until the last of them is gone.
 */
#include "relay/remote.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/files.h"
#include "group/fields.h"
#include "osutil/process.h"
#include "osutil/procgroup.h"
#include "relay/relay.h"
#include "tunnel/tunnel.h"

namespace vesk::relay {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(jsx::Trim(v)) : std::string();
}

// `stubSSHProgram`.
std::string sshProgram() {
  // The first variable that is not blank wins. An empty result sends Exec and StartStream to the
  // tunnel client.
  if (std::string p = env("VESK_UPDATE_SSH"); !p.empty()) return p;
  return env("VESK_SSH");
}

// The system ssh's arguments, after the known-hosts file is written.
Result<std::vector<std::string>> sshArgs(const Remote& r, const std::string& home,
                                         const std::vector<std::string>& words) {
  const std::string known = home + "/update-known-hosts";
  TRY(config::WriteFile(known, KnownHostsLine(r) + "\n"));
  std::vector<std::string> args = {"-T", "-i", r.Key, "-p", std::to_string(r.Port)};
  // ssh keeps the first value it gets for a repeated -o setting, so Options stands before the
  // settings below and wins over them.
  args.insert(args.end(), r.Options.begin(), r.Options.end());
  // The alias keeps the key lookup on Host even when Target is the address dialled.
  args.insert(args.end(), {"-o", "HostKeyAlias=" + r.Host, "-o", "CheckHostIP=no"});
  for (const std::string& a : tunnel::SSHCommonArgs(known)) args.push_back(a);
  for (std::string_view a : {"-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
                             "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"})
    args.emplace_back(a);
  args.push_back(r.User + "@" + (r.Target.empty() ? r.Host : r.Target));
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

CommandRun ended(const osutil::ExitStatus& status, CommandRun run) {
  run.exit = status.code;
  if (!status.Success()) run.error = Fail(Code::kUnknown, fmt::format("exit status {}", status.code));
  return run;
}

CommandRun systemSSH(const Context& ctx, const Remote& r, const std::string& home, const std::string& program,
                     const std::vector<std::string>& words) {
  auto args = sshArgs(r, home, words);
  if (!args) return {.error = Fail(args.error())};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - directnet::Clock::now());
  // A deadline already passed leaves a negative rest; the lower bound makes it a 1 ms timeout
  // instead of a zero or negative one.
  osutil::RunOptions ro{.timeout = std::max(left, std::chrono::milliseconds(1)), .maxOutput = 1 << 20, .stop = ctx.stop};
  auto res = osutil::Run(osutil::Command{.program = program, .args = std::move(*args)}, ro);
  if (!res) return {.error = Fail(res.error())};
  return ended(res->status, {.out = std::move(res->out), .err = std::move(res->err)});
}

// Joins without quoting: {"register", "3"} becomes "register 3". A word holding a blank would
// reach the relay as two, so callers must pass words without blanks.
std::string commandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

tunnel::SSHOptions clientOptions(const Remote& r) {
  return {.Host = r.Host, .Port = r.Port, .User = r.User, .HostKey = r.HostKey, .KeyFile = r.Key,
          .Target = r.Target, .Timeout = 10s};
}

// The exit status of our own client's command: a status it reported, or
// none when the command failed without one (a dial or handshake failure).
std::optional<int> clientExit(int status, const Status& error) {
  // A Status is true on success, so (0, success) gives 0, (3, failed) gives 3 and (0, failed)
  // gives none. A failed dial thus never looks like exit status 0.
  if (status != 0 || error) return status;
  return std::nullopt;
}

// The system ssh as a stream: its output on a pipe, its error output
// collected by a thread that also ends the program at the deadline.
class SSHProcess {
 public:
  SSHProcess(std::unique_ptr<osutil::ProcGroup> proc, const Context& ctx)
      : proc_(std::move(proc)),
        err_(std::make_shared<tunnel::SyncBuffer>()),
        stop_(ctx.stop, [this] { (void)proc_->Kill(); }) {
    // Started in the body, when all members are built. The thread owns the error pipe and a copy
    // of the deadline, so it does not depend on `ctx` outliving the constructor.
    drain_ = std::thread([this, errFd = proc_->TakeStderr(), deadline = ctx.deadline] { drain(errFd.Get(), deadline); });
  }
  // The kill comes before the join, because a program still running would hold the error pipe open
  // and keep drain in its loop. Destroying a thread that is still joinable would terminate the
  // whole process.
  ~SSHProcess() {
    (void)proc_->Kill();
    if (drain_.joinable()) drain_.join();
  }
  SSHProcess(const SSHProcess&) = delete;
  SSHProcess& operator=(const SSHProcess&) = delete;

  osutil::ProcGroup& proc() { return *proc_; }
  std::string err() const { return err_->String(); }
  // Joining after the wait and before reading the text lets drain collect the last error output.
  // Callers that arrive together wait for the first one and share its result.
  CommandRun finish() {
    std::call_once(once_, [this] {
      osutil::ExitStatus status = proc_->Wait();
      if (drain_.joinable()) drain_.join();
      result_ = ended(status, {.err = err_->String()});
    });
    return result_;
  }

 private:
  void drain(int fd, directnet::Clock::time_point deadline) {
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - directnet::Clock::now());
      // Past the deadline the loop kills the program but polls on until the pipe ends, so its last
      // error output is kept. Before that, a round waits at most 1 s: with 2500 ms left and no
      // output it wakes after about 1000, 2000 and 2500 ms.
      if (left <= 0ms) {
        (void)proc_->Kill();
        left = 1000ms;
      }
      pollfd p{.fd = fd, .events = POLLIN};
      int n = ::poll(&p, 1, static_cast<int>(std::min(left, 1000ms).count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) continue;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      err_->Write(std::string_view(buf, static_cast<size_t>(got)));
    }
  }

  std::unique_ptr<osutil::ProcGroup> proc_;
  std::shared_ptr<tunnel::SyncBuffer> err_;
  std::stop_callback<std::function<void()>> stop_;  // after `proc_`: goes first
  std::thread drain_;
  std::once_flag once_;
  CommandRun result_;
};

class PipeReader final : public tunnel::StreamReader {
 public:
  PipeReader(osutil::UniqueFd fd, std::shared_ptr<SSHProcess> proc) : fd_(std::move(fd)), proc_(std::move(proc)) {}
  ~PipeReader() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_.Get(), buf, n);
      if (got >= 0) {
        // Remembered so that Close leaves a program that has finished its output to exit by
        // itself, with its own status.
        if (got == 0) eof_ = true;
        return static_cast<size_t>(got);
      }
      if (errno != EINTR) return Fail(Error::FromErrno("read", errno));
    }
  }
  void Close() override {
    if (!fd_.Valid()) return;
    fd_.Reset();
    // Closed early, nobody reads the rest, so the program is killed and finish need not wait for
    // it to end by itself.
    if (!eof_) (void)proc_->proc().Kill();
  }

 private:
  osutil::UniqueFd fd_;
  std::shared_ptr<SSHProcess> proc_;
  bool eof_ = false;
};

Result<RemoteStream> systemStream(const Context& ctx, const Remote& r, const std::string& home,
                                  const std::string& program, const std::vector<std::string>& words) {
  std::vector<std::string> args = TRY(sshArgs(r, home, words));
  auto proc = TRY(osutil::StartProcGroup(osutil::Command{.program = program,
                                                         .args = std::move(args),
                                                         .out = osutil::Stdio::kPipe,
                                                         .err = osutil::Stdio::kPipe}));
  osutil::UniqueFd out = proc->TakeStdout();
  auto ssh = std::make_shared<SSHProcess>(std::move(proc), ctx);
  RemoteStream s;
  s.out = std::make_unique<PipeReader>(std::move(out), ssh);
  s.err = [ssh] { return ssh->err(); };
  s.finish = [ssh] { return ssh->finish(); };
  return s;
}

}  // namespace

CommandRun Exec(const Context& ctx, const Remote& r, const std::string& home, const std::vector<std::string>& words) {
  if (Status st = r.Check(); !st) return {.error = st};
  const Context c = ctx.Within(30s);
  if (std::string program = sshProgram(); !program.empty()) return systemSSH(c, r, home, program, words);
  tunnel::ExecResult e = tunnel::Exec(c, clientOptions(r), commandLine(words), std::nullopt);
  // Members are initialised in the order written, so exit is worked out before the error is moved
  // away.
  return {.out = std::move(e.out), .err = std::move(e.err), .exit = clientExit(e.status, e.error),
          .error = std::move(e.error)};
}

Result<RemoteStream> StartStream(const Context& ctx, const Remote& r, const std::string& home, bool keepalive,
                                 const std::vector<std::string>& words) {
  TRY(r.Check());
  if (std::string program = sshProgram(); !program.empty()) return systemStream(ctx, r, home, program, words);
  tunnel::SSHOptions o = clientOptions(r);
  // Matters to the tunnel client alone: sshArgs asks for the same interval and count on every
  // call.
  if (keepalive) {
    o.KeepaliveInterval = 15s;
    o.KeepaliveCount = 3;
  }
  tunnel::Stream st = TRY(tunnel::StartStream(ctx, o, commandLine(words)));
  RemoteStream s;
  s.out = std::move(st.out);
  s.err = [buf = st.err] { return buf->String(); };
  s.finish = [wait = std::move(st.wait), status = std::move(st.status), buf = st.err] {
    Status error = wait();
    return CommandRun{.err = buf->String(), .exit = clientExit(status(), error), .error = std::move(error)};
  };
  return s;
}

Error RelayError(const CommandRun& run) {
  // Text in err counts only beside a non-zero exit. Exit 1 with "not available" means unsupported,
  // while the same text without an exit means unreachable.
  if (run.exit && *run.exit != 0) {
    if (*run.exit == 3) {
      if (run.err.find("还没有发布") != std::string::npos) return Error(Code::kNotFound, "远程服务上还没有发布版本");
      return Error(Code::kNotFound, "远程服务上找不到安装包，请稍后重试");
    }
    if (*run.exit == 4 || run.err.find("not available") != std::string::npos)
      return Error(Code::kUnsupported, "远程服务不支持检查更新");
  }
  return Error(Code::kUnavailable, "无法连接远程服务，请检查网络后重试");
}

std::string KnownHostsLine(const Remote& r) { return r.Host + " " + r.HostKey; }

Status Remote::Check() const {
  // Host starts with a letter or digit and User with a small letter or underscore, so neither can
  // be read as an ssh option. No blank or line break fits either, which keeps the known-hosts
  // entry on one line. User has 1 to 32 characters.
  static const RE2 host("[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?");
  static const RE2 user("[a-z_][a-z0-9_-]{0,31}");
  static const RE2 key("ssh-ed25519 [A-Za-z0-9+/]+=*");
  if (!RE2::FullMatch(Host, host)) return Fail(Code::kInvalid, "远程服务器地址无效");
  if (Port < 1 || Port > 65535) return Fail(Code::kInvalid, "远程服务器端口无效");
  if (!RE2::FullMatch(User, user)) return Fail(Code::kInvalid, "远程服务器用户无效");
  if (!RE2::FullMatch(HostKey, key)) return Fail(Code::kInvalid, "远程服务器的主机公钥无效");
  if (Key.empty()) return Fail(Code::kInvalid, "没有隧道密钥");
  return {};
}

std::optional<Remote> RemoteOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  Remote r;
  group::fields::Reader rd(*o);
  rd.Text("host", r.Host);
  rd.Integer("port", r.Port);
  rd.Text("user", r.User);
  rd.Text("hostKey", r.HostKey);
  rd.Text("key", r.Key);
  // Ranges and patterns are left to Check, which Exec and StartStream call before they connect.
  if (!rd.ok()) return std::nullopt;
  return r;
}

Result<std::string> Addr(const Context& ctx, const Remote& r, const std::string& home) {
  CommandRun run = Exec(ctx, r, home, {"addr"});
  if (!run.error || (run.exit && *run.exit != 0)) {
    // Handled before RelayError, which would take exit status 3 for a missing release or package.
    if (run.exit && *run.exit == 3) return Fail(Code::kNotFound, "本机在远程服务器上还没有随机编号");
    return Fail(RelayError(run));
  }
  return std::string(jsx::Trim(run.out));
}

Result<std::string> RegisterPeer(const Context& ctx, const Remote& r, const std::string& home, int64_t slot,
                                 std::string_view keyLine) {
  // The words go into the relay's command line as they are.
  const std::optional<std::string> b64 = TunnelKeyBase64(keyLine);
  // Only the base64 part is passed on, so a comment at the end of the key line is dropped. A
  // negative slot gives the same error as a malformed line.
  if (!b64 || slot < 0) return Fail(ErrTunnelKeyLine());
  CommandRun run = Exec(ctx, r, home, {"register", std::to_string(slot), "ssh-ed25519", *b64});
  if (!run.error || (run.exit && *run.exit != 0)) {
    // The relay's own text is preferred to a general message; RelayError speaks only when the
    // error output is blank.
    if (std::string_view e = jsx::Trim(run.err); !e.empty()) return Fail(Code::kUnavailable, std::string(e));
    return Fail(RelayError(run));
  }
  return std::string(jsx::Trim(run.out));
}

}  // namespace vesk::relay
