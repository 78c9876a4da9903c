// Running a child program to its end and collecting what it printed.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "osutil/procgroup.h"

namespace vesk::osutil {

struct RunOptions {
  std::string input;  // written to the child's standard input, which is then closed
  // Deadline for the whole run; 0 means none. When it passes, the group is
  // killed and the run fails with `Code::kTimeout`.
  std::chrono::milliseconds timeout{0};
  // Limit per output stream; beyond it the group is killed and the run fails
  // with `Code::kTooLarge`.
  size_t maxOutput = size_t{64} << 20;
  // A stop request kills the group and the run fails with `Code::kCanceled`,
  // so that whoever owns the calling thread can end a hung child at once.
  std::stop_token stop;
};

struct RunOutput {
  std::string out;  // standard output
  std::string err;  // standard error
  ExitStatus status;
};

// Starts `cmd` in its own group with its three standard streams on pipes
// (whatever `cmd.in/out/err` said), feeds `opts.input`, reads both outputs to
// their end and waits for the exit. A non-zero exit is not an error here: look
// at `status`. Whatever the outcome, nothing of the group is left running.
[[nodiscard]] Result<RunOutput> Run(Command cmd, const RunOptions& opts = {});

// Writes all of `data` to `fd` (blocking or not). A reader that went away
// gives an EPIPE error, never a SIGPIPE that would end this process.
[[nodiscard]] Status WriteAll(int fd, std::string_view data);
// `WriteAll` on a non-blocking `fd` that gives up with `Code::kCanceled` once
// `wakeFd` is readable, so that closing a stream can release a writer blocked
// on a full pipe. Some of `data` may have been written then.
[[nodiscard]] Status WriteAllUnless(int fd, std::string_view data, int wakeFd);

}  // namespace vesk::osutil
