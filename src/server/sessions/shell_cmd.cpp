#include "server/sessions/shell_cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "osutil/procgroup.h"
#include "osutil/unique_fd.h"
#include "server/state/registry.h"
#include "server/state/overview.h"
#include "server/state/order_api.h"
#include "server/core/routes.h"
#include "server/sessions/part.h"
#include "server/state/thread_records.h"
#include "server/state/tree.h"
#include "subenv/subenv.h"

namespace vesk::server {
namespace {

constexpr size_t kOutputLimit = 65'536;
constexpr std::string_view kTruncated = "…（输出超过 64 KB，已截断）";

double NowMs() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

const RE2& AnsiRE() {
  static const RE2 re(R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\))");
  return re;
}

std::string CleanOutput(std::string out, bool truncated) {
  RE2::GlobalReplace(&out, AnsiRE(), "");
  size_t b = out.find_first_not_of("\r\n");
  size_t e = out.find_last_not_of(" \t\r\n");
  out = b == std::string::npos || e == std::string::npos || e < b ? std::string() : out.substr(b, e - b + 1);
  if (jsx::Trim(out).empty()) out.clear();
  if (truncated) out = out.empty() ? std::string(kTruncated) : out + "\n" + std::string(kTruncated);
  return out;
}

// Reads the shared output pipe until every writer is gone, keeping the
// first 64 KiB; the rest is drained so no writer ever blocks on us. A
// writer that left the group would hold the pipe for ever: `Stop` ends the
// reading then.
struct Collector {
  std::string buf;
  bool truncated = false;
  // Steady-clock nanoseconds after which a silent pipe ends the reading.
  std::atomic<int64_t> stopAt = INT64_MAX;
  void Run(int fd) {
    char chunk[16384];
    while (true) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (std::chrono::steady_clock::now().time_since_epoch().count() > stopAt.load()) return;
        continue;
      }
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      size_t room = kOutputLimit - std::min(kOutputLimit, buf.size());
      size_t keep = std::min(room, static_cast<size_t>(n));
      buf.append(chunk, keep);
      if (keep < static_cast<size_t>(n)) truncated = true;
    }
  }
};

}  // namespace

// ---- running ------------------------------------------------------------------

std::pair<std::string, bool> ParseShellCommand(std::string_view text) {
  std::string_view t = jsx::Trim(text);
  if (t.empty() || t.front() != '!') return {"", false};
  return {std::string(jsx::Trim(t.substr(1))), true};
}

ShellOutcome RunLocalShell(const agent::Ctx& ctx, std::string_view session, std::string_view folder,
                           std::string_view command, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  if (timeout <= std::chrono::milliseconds(0)) timeout = kShellTimeout;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return {fmt::format("无法启动终端命令：{}", std::strerror(errno)), -1, true, elapsed()};
  osutil::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  osutil::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", std::string(jsx::Trim(command))};
  cmd.dir = std::string(folder);
  cmd.env = subenv::Build({.SessionID = std::string(session)});
  // Every descendant inherits the mark, so one that detached from the group
  // is still found among the orphans that come to us.
  static std::atomic<uint64_t> runs{0};
  const std::string mark = fmt::format("{}-{}", ::getpid(), ++runs);
  osutil::SetEnv(*cmd.env, kShellRunEnv, mark);
  cmd.dieWithParent = true;
  (void)osutil::BecomeSubreaper();
  cmd.out = osutil::Stdio::kFd;
  cmd.err = osutil::Stdio::kFd;
  cmd.outFd = writeEnd.Get();
  cmd.errFd = writeEnd.Get();
  auto group = osutil::StartProcGroup(std::move(cmd));
  writeEnd.Reset();
  if (!group) return {fmt::format("无法启动终端命令：{}", group.error().message), -1, true, elapsed()};

  Collector out;
  std::thread reader([&] { out.Run(readEnd.Get()); });

  enum class End { kExited, kTimeout, kCancelled } how = End::kExited;
  const auto deadline = start + timeout;
  std::optional<osutil::ExitStatus> status;
  while (true) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) {
      how = End::kTimeout;
      break;
    }
    if (ctx.Done()) {
      how = End::kCancelled;
      break;
    }
    status = (*group)->WaitFor(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50)));
    if (status) break;
  }
  if (how != End::kExited) {
    (void)(*group)->Terminate(std::chrono::milliseconds(300));
    status = (*group)->Wait();
  }
  // Whatever the shell left running in the background goes with it, also
  // what left the group.
  (void)(*group)->Kill();
  osutil::KillMarked(kShellRunEnv, mark, std::chrono::seconds(10));
  out.stopAt = (std::chrono::steady_clock::now() + std::chrono::seconds(1)).time_since_epoch().count();
  reader.join();

  std::string text = CleanOutput(std::move(out.buf), out.truncated);
  ShellOutcome res{.output = text, .exitCode = 0, .error = false, .durationMs = elapsed()};
  if (how == End::kTimeout) {
    auto secs = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    std::string note = fmt::format("命令执行超时（超过 {} 秒已终止）", secs);
    res.output = text.empty() ? note : text + "\n" + note;
    res.exitCode = -1;
    res.error = true;
  } else if (how == End::kCancelled) {
    res.output = text.empty() ? std::string("请求已取消") : text;
    res.exitCode = -1;
    res.error = true;
  } else if (status && status->code != 0) {
    res.exitCode = status->code;  // -1 when a signal ended it
    res.error = true;
  }
  return res;
}

void EndShellCommands() { osutil::KillMarked(kShellRunEnv, "", std::chrono::seconds(10)); }

namespace {

// The live process's folder, else the stored workspace, else the row's.
std::string SessionCwd(SessionsPart& s, SessionView& v) {
  if (auto l = LiveOf(s, v.id()); l && !l->Cwd.empty()) return l->Cwd;
  return v.workspace();
}

// The end offset of the session's transcript, 0 when unknown.
int64_t SessionAnchor(SessionsPart& s, const agent::Ctx& ctx, SessionView& v) {
  const std::string& session = v.id();
  if (agent::Provider* p = ProviderOf(s, v))
    if (auto* h = agent::As<agent::HistoryProvider>(p)) {
      auto page = h->ReadPage(ctx, session, -1, 1);
      return page && page->End > 0 ? page->End : 0;
    }
  std::string file = FileOf(s, session);
  if (file.empty()) return 0;
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

}  // namespace

void RunShellCommandAPI(SessionsPart& s, ReqCtx& c, std::string_view text, SessionView& v) {
  auto [command, isShell] = ParseShellCommand(text);
  if (!isShell) return c.x.Fail(400, "无效的终端命令");
  if (command.empty()) return c.x.Fail(400, "请输入要执行的终端命令");
  const std::string folder = SessionCwd(s, v);
  if (folder.empty() || !IsDir(folder)) return c.x.Fail(400, "会话工作目录不存在，无法执行终端命令");
  agent::Ctx ctx = agent::Ctx::Background();
  ShellRecord r;
  r.Anchor = SessionAnchor(s, ctx, v);
  r.Cmd = command;
  r.Cwd = folder;
  r.At = NowMs();
  ShellOutcome ran = RunLocalShell(ctx, c.sid, folder, command, s.shellTimeout);
  r.DoneAt = std::max(r.At, NowMs());
  r.Output = ran.output;
  r.ExitCode = ran.exitCode;
  r.Error = ran.error;
  r.DurationMs = ran.durationMs;
  auto stored = s.shells->Append(c.sid, r);
  if (!stored) return c.x.Fail(500, "保存终端命令记录失败：" + stored.error().message);
  s.nudge.Mark(c.sid);
  if (c.admin || c.peerHost) s.quiet.Mark(c.sid);
  else RecordTouch(s, c.sid);
  Invalidate(s);
  s.hooks->Poke();
  jsx::List items;
  for (const transcript::Item& it : stored->Items()) items.emplace_back(transcript::ToJSON(it));
  c.x.Send(200, jsx::Obj({{"ok", true},
                          {"text", "! " + command},
                          {"shell", true},
                          {"exitCode", ran.exitCode},
                          {"error", ran.error},
                          {"durationMs", ran.durationMs},
                          {"items", std::move(items)}}));
}

}  // namespace vesk::server
