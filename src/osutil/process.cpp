#include "osutil/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

namespace vesk::osutil {

namespace {

// One write with SIGPIPE held back for this thread: a SIGPIPE that the write
// raised is taken off the pending set so it is never delivered.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  // A reader that goes away in the middle of a write raises SIGPIPE even
  // though the write returns the bytes it got through: test the pending set,
  // not the result.
  sigset_t pendingAfter;
  sigpending(&pendingAfter);
  if (!wasPending && sigismember(&pendingAfter, SIGPIPE) == 1) {
    struct timespec zero {};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

Status WriteAll(int fd, std::string_view data) { return WriteAllUnless(fd, data, -1); }

Status WriteAllUnless(int fd, std::string_view data, int wakeFd) {
  while (!data.empty()) {
    ssize_t n = writeNoSigpipe(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // poll skips a negative descriptor, so without `wakeFd` this waits
        // for room alone.
        struct pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
        ::poll(p, 2, -1);
        if (p[1].revents != 0) return Fail(Code::kCanceled, "write: canceled");
        continue;
      }
      return Fail(Error::FromErrno("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<RunOutput> Run(Command cmd, const RunOptions& opts) {
  std::string program = cmd.program;
  cmd.in = cmd.out = cmd.err = Stdio::kPipe;
  cmd.onDestroy = OnDestroy::kKillGroup;
  std::unique_ptr<ProcGroup> child = TRY(StartProcGroup(std::move(cmd)));

  UniqueFd in = child->TakeStdin(), out = child->TakeStdout(), err = child->TakeStderr();
  for (int fd : {in.Get(), out.Get(), err.Get()}) setNonBlocking(fd);
  std::string_view input = opts.input;
  if (input.empty()) in.Reset();

  using Clock = std::chrono::steady_clock;
  const bool bounded = opts.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + opts.timeout;
  auto remainingMs = [&]() -> int {
    if (!bounded) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  };
  auto timedOut = [&]() -> std::unexpected<Error> {
    (void)child->Close();
    (void)child->Wait();
    return Fail(Code::kTimeout, fmt::format("命令超时：{}", program));
  };

  // Killing the group closes its pipes, which ends the loop below.
  std::atomic<bool> canceled = false;
  std::stop_callback onStop(opts.stop, [&] {
    canceled = true;
    (void)child->Close();
  });
  auto endedEarly = [&]() -> std::unexpected<Error> {
    (void)child->Close();
    (void)child->Wait();
    return Fail(Code::kCanceled, fmt::format("命令已取消：{}", program));
  };

  RunOutput result;
  char buf[65536];
  while (in || out || err) {
    struct pollfd fds[3];
    int n = 0;
    if (in) fds[n++] = {in.Get(), POLLOUT, 0};
    if (out) fds[n++] = {out.Get(), POLLIN, 0};
    if (err) fds[n++] = {err.Get(), POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n), remainingMs());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", errno));
    }
    if (ready == 0) return canceled ? endedEarly() : timedOut();
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.Get()) {
        ssize_t w = writeNoSigpipe(in.Get(), input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        // A child that stops reading early simply does not get the rest.
        if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.Reset();
        continue;
      }
      UniqueFd& src = fds[i].fd == out.Get() ? out : err;
      std::string& dst = fds[i].fd == out.Get() ? result.out : result.err;
      ssize_t r = ::read(src.Get(), buf, sizeof buf);
      if (r > 0) {
        if (dst.size() + static_cast<size_t>(r) > opts.maxOutput) {
          (void)child->Close();
          (void)child->Wait();
          return Fail(Code::kTooLarge, fmt::format("命令输出过长：{}", program));
        }
        dst.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        src.Reset();
      }
    }
  }

  // Both outputs are closed; the child may still be finishing.
  std::optional<ExitStatus> status =
      bounded ? child->WaitFor(deadline - Clock::now()) : std::optional<ExitStatus>(child->Wait());
  if (canceled) return endedEarly();
  if (!status) return timedOut();
  result.status = *status;
  // Anything the child left behind in its group goes with it.
  (void)child->Close();
  return result;
}

}  // namespace vesk::osutil
