/*
 * Runs a child process to its end or time-out while two threads collect its outputs. The calling
 * thread waits, kills the group if time runs out, closes it, and only then joins the readers and
 * hands over the texts.
 */
#include "core/runner.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "osutil/procgroup.h"

namespace vesk::desktop {

std::string CombinedOutput(const CommandResult& r) {
  if (r.stderr.empty()) return r.stdout;
  if (r.stdout.empty()) return r.stderr;
  return r.stdout + "\n" + r.stderr;
}

namespace {

void ReadPipeToEnd(int fd, std::string& out) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is tried again; any other error counts as the end and keeps what was
    // read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

CommandResult RunVeskCommand(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) {
  CommandResult r;
  if (program.empty()) return r;
  osutil::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.in = osutil::Stdio::kNull;
  cmd.out = osutil::Stdio::kPipe;
  cmd.err = osutil::Stdio::kPipe;
  auto started = osutil::StartProcGroup(std::move(cmd));
  if (!started) return r;
  std::unique_ptr<osutil::ProcGroup> child = std::move(*started);
  r.started = true;
  osutil::UniqueFd out = child->TakeStdout();
  osutil::UniqueFd err = child->TakeStderr();
  std::string outText, errText;
  // Both pipes are drained at once and from before the wait: a child blocked on a full pipe would
  // never exit.
  std::thread outReader([&] { ReadPipeToEnd(out.Get(), outText); });
  std::thread errReader([&] { ReadPipeToEnd(err.Get(), errText); });

  std::optional<osutil::ExitStatus> st = child->WaitFor(timeout);
  if (!st) {
    r.timedOut = true;
    (void)child->Kill();
    st = child->WaitFor(std::chrono::seconds(3));
  }
  // An ordinary exit 3 gives 3; a negative code gives 1.
  if (st) r.exitCode = st->code >= 0 ? static_cast<uint32_t>(st->code) : 1u;
  // Whatever of the group is left goes with it, so the readers see the ends.
  (void)child->Close();
  outReader.join();
  errReader.join();
  // Only after the joins, since the threads append to these strings by reference.
  r.stdout = std::move(outText);
  r.stderr = std::move(errText);
  return r;
}

}  // namespace vesk::desktop
