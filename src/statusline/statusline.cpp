#include "statusline/statusline.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "osutil/procgroup.h"
#include "osutil/process.h"
#include "usage/usage.h"

namespace vesk::statusline {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kReadWait{1000};
// The whole run, input, next command and recording included: Claude Code
// waits for the line while the user types.
constexpr milliseconds kWholeRun{3000};
constexpr milliseconds kReapWait{200};
// Left at the end of the run for the kill, the reaping and the output.
constexpr milliseconds kEndMargin{300};

int leftMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left) + 1;
}

// Reads to the end of the input, at most `kMaxInput` bytes, giving up after
// the wait; a late input counts as none.
std::string readInput(int fd, Clock::time_point end) {
  const auto deadline = std::min(Clock::now() + kReadWait, end);
  std::string buf;
  char chunk[65536];
  while (buf.size() < kMaxInput) {
    if (Clock::now() >= deadline) return {};
    struct pollfd p {fd, POLLIN, 0};
    int r = ::poll(&p, 1, leftMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return {};
    if (r < 0) break;
    size_t room = std::min(sizeof chunk, kMaxInput - buf.size());
    ssize_t n = ::read(fd, chunk, room);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf;
}

// The next command's output when it exits 0 before `deadline` and prints
// something other than blanks; none otherwise.
std::optional<std::string> runNext(const std::string& command, const std::string& input, int errFd,
                                   Clock::time_point deadline) {
  osutil::Command cmd{
      .program = "/bin/sh",
      .args = {"-c", command},
      .in = osutil::Stdio::kPipe,
      .out = osutil::Stdio::kPipe,
      .err = osutil::Stdio::kFd,
      .errFd = errFd,
  };
  auto started = osutil::StartProcGroup(std::move(cmd));
  if (!started) return std::nullopt;
  std::unique_ptr<osutil::ProcGroup> child = std::move(*started);

  // The input is fed from its own thread so a child that never reads cannot
  // hold up the limit; killing the group ends the write with EPIPE.
  osutil::UniqueFd in = child->TakeStdin();
  std::jthread feeder([&input, fd = std::move(in)]() mutable {
    (void)osutil::WriteAll(fd.Get(), input);
  });

  osutil::UniqueFd out = child->TakeStdout();
  std::string collected;
  bool eof = false, late = false;
  char chunk[65536];
  while (!eof) {
    int wait = leftMs(deadline);
    if (Clock::now() >= deadline) {
      late = true;
      break;
    }
    struct pollfd p {out.Get(), POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;  // the deadline test above ends the loop
    if (r < 0) break;
    ssize_t n = ::read(out.Get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    // Claude Code shows a line or two; a flood is cut off at the input cap.
    if (collected.size() < kMaxInput) collected.append(chunk, static_cast<size_t>(n));
  }

  std::optional<osutil::ExitStatus> status;
  if (!late) status = child->WaitFor(milliseconds(leftMs(deadline)));
  if (!status) {
    (void)child->Kill();
    (void)child->WaitFor(kReapWait);
    (void)child->Close();
    return std::nullopt;
  }
  (void)child->Close();
  if (!status->Success() || jsx::Trim(collected).empty()) return std::nullopt;
  return collected;
}

void appendPercent(std::vector<std::string>& parts, std::string_view label, const jsx::Value& v) {
  if (!jsx::IsNumber(v)) return;
  parts.push_back(std::string(label) + jsx::NumberString(jsx::Round(jsx::Num(v))) + "%");
}

}  // namespace

std::string Line(const jsx::Value& doc) {
  std::vector<std::string> parts;
  std::string dir = jsx::Str(jsx::Path(doc, {"workspace", "current_dir"}));
  if (dir.empty()) dir = jsx::Str(jsx::Path(doc, {"cwd"}));
  if (!dir.empty()) {
    size_t sep = dir.find_last_of("/\\");
    parts.push_back(sep == std::string::npos ? dir : dir.substr(sep + 1));
  }
  if (std::string model = jsx::Str(jsx::Path(doc, {"model", "display_name"})); !model.empty())
    parts.push_back(model);
  appendPercent(parts, "上下文 ", jsx::Path(doc, {"context_window", "used_percentage"}));
  appendPercent(parts, "5 小时 ", jsx::Path(doc, {"rate_limits", "five_hour", "used_percentage"}));
  appendPercent(parts, "7 天 ", jsx::Path(doc, {"rate_limits", "seven_day", "used_percentage"}));
  if (parts.empty()) return "Claude Code";
  std::string line = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) line += " · " + parts[i];
  return line;
}

int Run(std::span<const std::string> args, int inFd, int outFd, int errFd) {
  std::string next;
  if (args.size() == 2 && args[0] == "--then") next = args[1];

  const auto end = Clock::now() + kWholeRun - kEndMargin;
  const std::string input = readInput(inFd, end);
  jsx::Value doc;
  bool haveDoc = false;
  if (auto decoded = jsx::Decode(input); decoded && decoded->AsObject()) {
    doc = std::move(*decoded);
    haveDoc = true;
  }

  // Recording runs beside the next command so that it does not eat into the
  // command's time; its failures are nobody's business here.
  std::jthread recorder;
  if (haveDoc) {
    recorder = std::jthread([&input, end] {
      try {
        // A held lock is waited for only until the run's end.
        (void)usage::Record(input, std::chrono::system_clock::now(), end);
      } catch (...) {
      }
    });
  }

  std::optional<std::string> shown;
  if (!next.empty()) shown = runNext(next, input, errFd, end);
  if (shown) {
    (void)osutil::WriteAll(outFd, *shown);
  } else {
    (void)osutil::WriteAll(outFd, Line(haveDoc ? doc : jsx::Value()) + "\n");
  }
  if (recorder.joinable()) recorder.join();
  return 0;
}

int Main(std::span<const std::string> args) {
  return Run(args, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}

}  // namespace vesk::statusline
