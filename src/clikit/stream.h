// Running an install command with its standard output and standard error
// merged, handing each line to a callback while it runs and keeping only the
// tail for the failure summary; turning install lines into progress; and
// masking credentials in any line before it is logged or shown.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "osutil/procgroup.h"

namespace vesk::clikit {

// Called with each non-empty line (raw bytes, at most 4096 of them), in
// output order, from one reader thread.
using LineFunc = std::function<void(std::string_view line)>;

struct StreamExecOptions {
  std::string Dir;            // working folder; empty: the service's own
  int64_t MaxOutputBytes = 0;  // size of the kept tail; 0 or less: 65536
  LineFunc OnLine;            // may be empty
  // The run's deadline (0: none); when it passes the group is killed and
  // the run fails with `Code::kTimeout`.
  std::chrono::milliseconds Timeout{0};
};

struct StreamResult {
  std::string Output;          // the kept tail of the merged output
  Status Err;                  // none when the command exited with code 0
  osutil::ExitStatus Exit;     // how it ended (code -1 when it never ran)
};

// Checks `argv` (`ValidateArgv`), starts it in its own process group with
// exactly `env` and both output streams on one pipe, streams the lines and
// waits. `stop` kills the group and gives `Code::kCanceled`; a non-zero exit
// gives "exit status N" (or "signal: N"). Nothing of the group outlives the
// call.
[[nodiscard]] StreamResult RunStreaming(std::stop_token stop, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env,
                                        const StreamExecOptions& opts = {});

// The most recent `limit` bytes written to it. Thread-safe.
class TailBuffer {
 public:
  explicit TailBuffer(int64_t limit) : limit_(limit) {}
  TailBuffer(const TailBuffer&) = delete;
  TailBuffer& operator=(const TailBuffer&) = delete;

  // Always takes the whole write (returns its length).
  size_t Write(std::string_view data);
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  int64_t limit_;    // 0 or less keeps nothing
  std::string buf_;  // guarded by mu_
};

// Splits a byte stream into lines at CR and LF, dropping empty lines and the
// bytes of a line past 4096.
class LineSplitter {
 public:
  explicit LineSplitter(LineFunc onLine) : onLine_(std::move(onLine)) {}
  void Feed(std::string_view chunk);
  // Delivers an unfinished last line.
  void Finish();

 private:
  LineFunc onLine_;
  std::string line_;
};

// Reads `fd` to its end (or first error) in 4096-byte chunks, writing each
// chunk to `tail` (when given) and its lines to `onLine` (when given).
void StreamLines(int fd, TailBuffer* tail, const LineFunc& onLine);

// The installer's step text, detail and progress (0.15 to 0.9) from the
// lines of npm, Homebrew ("brew") or a vendor script ("script"). Progress
// never falls; the step changes only with a rise. Thread-safe.
class ProgressTracker {
 public:
  ProgressTracker(std::string method, std::string displayName, std::string firstStep);
  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  struct Update {
    std::string Step;
    std::string Detail;
    bool Changed = false;  // progress, step or detail changed in this call
    double Progress = 0;
  };
  Update Feed(std::string_view line);

 private:
  mutable std::mutex mu_;
  // All guarded by mu_.
  std::string method_, displayName_;
  double progress_ = 0.15;
  std::string step_, detail_;
  int fetchCount_ = 0, brewDLCount_ = 0, scriptDLCount_ = 0;
};

std::unique_ptr<ProgressTracker> NewProgressTracker(std::string method, std::string displayName,
                                                    std::string firstStep);

// The package of an npm "http fetch" line (scope and name, masked, at most
// 48 code points plus "…"), or empty.
std::string ExtractNPMFetchPackage(std::string_view line);

// What the maskers of shown text (this one and the doctor report's) take
// for a credential, as RE2 patterns: a name that holds one (NAME=value, a
// JSON member), and tokens of a well-known shape (GitHub, npm, Slack).
inline constexpr std::string_view kSecretName =
    "[A-Za-z0-9_]*(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|APIKEY|AUTH|COOKIE|CREDENTIAL)[A-Za-z0-9_]*";
inline constexpr std::string_view kKnownTokens =
    "(?:gh[pousr]_[A-Za-z0-9]{12,}|github_pat_[A-Za-z0-9_]{12,}|npm_[A-Za-z0-9]{12,}|xox[abposr]-[A-Za-z0-9-]{10,})";

// `line` with credentials masked: values of secret-looking NAME=value
// assignments and JSON members (the whole of a quoted value), Bearer/Basic
// credentials, user and password in http(s) addresses, and API keys,
// GitHub and npm tokens become "***".
std::string SanitizeLine(std::string_view line);

// "安装命令为空" for an empty list or blank program; "命令参数 #%d 包含非法控制字符"
// for the first element holding NUL, CR or LF.
[[nodiscard]] Status ValidateArgv(const std::vector<std::string>& argv);

}  // namespace vesk::clikit
