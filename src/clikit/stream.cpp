/*
 * Runs a command with both output streams on one pipe, and turns the lines it prints into progress
 * and masked text. During a run, a reader thread moves each chunk into a bounded tail and a line
 * splitter, whose callback therefore runs on that thread, while the calling thread waits for exit,
 * deadline or stop request. The reader is joined before the tail is read and before the locals it
 * refers to go away. The progress tracker and the masking don't depend on the runner; they work on
 * single lines, and package names pass through the masking before they are returned.
 */
#include "clikit/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"

namespace vesk::clikit {
namespace {

constexpr size_t kChunk = 4096;
// Bounds the memory used by output that never sends a line break; the rest of such a line is
// dropped up to the next CR or LF.
constexpr size_t kMaxLine = 4096;
constexpr int64_t kDefaultTail = 65536;
// How long the reader may go on after the program and its group are closed before it is told to
// give up.
constexpr auto kDrainGrace = std::chrono::seconds(2);

const RE2& escapeRE() {
  // Matches ESC, "[", parameters, intermediates and one final byte, as in the colour code ESC[31m.
  // Other kinds of escape sequence are left in place.
  static const RE2 re("\\x1b\\[[0-9;?]*[ -/]*[@-~]");
  return re;
}

// Cuts `s` to `n` code points followed by "…" when it is longer.
std::string cutRunes(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx; skipping them counts code points and keeps the
    // cut from landing inside a character.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Reached only when a code point beyond the limit starts: with n = 2, "ab" comes back whole
    // and "abc" becomes "ab…".
    if (count == n) return std::string(s.substr(0, i)) + "…";
    ++count;
  }
  return std::string(s);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded as a path segment; none when one is malformed.
std::optional<std::string> unescapePath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist before they are read. "%41" at the start of a three-byte string
    // passes (2 < 3), "%4" does not.
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

}  // namespace

// ---- Lines and the tail ----

size_t TailBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  // A buffer that keeps nothing still reports the full length, as every other path does.
  if (limit_ <= 0) return data.size();
  const size_t limit = static_cast<size_t>(limit_);
  if (data.size() >= limit) {
    buf_.assign(data.substr(data.size() - limit));
    return data.size();
  }
  // Drops just enough of the oldest bytes: with a limit of 10, 8 held and 5 arriving, 3 go. The
  // write is shorter than the limit here, so the count never exceeds what is held. Bytes are
  // counted, so the tail may begin inside a UTF-8 character.
  if (buf_.size() + data.size() > limit) buf_.erase(0, buf_.size() + data.size() - limit);
  buf_.append(data);
  return data.size();
}

std::string TailBuffer::Bytes() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void LineSplitter::Feed(std::string_view chunk) {
  for (char c : chunk) {
    if (c == '\n' || c == '\r') {
      // CR LF yields one line, because the LF finds the line already empty. The view passed on
      // points into `line_`, which is cleared right after, so a callback that keeps the text must
      // copy it.
      if (!line_.empty() && onLine_) onLine_(line_);
      line_.clear();
    } else if (line_.size() < kMaxLine) {
      line_ += c;
    }
  }
}

void LineSplitter::Finish() {
  if (!line_.empty() && onLine_) onLine_(line_);
  line_.clear();
}

namespace {

// `StreamLines` that also ends once `abandon` is set (looked at between
// reads), for a pipe that a process outside our group may hold open.
void streamLinesUntil(int fd, TailBuffer* tail, const LineFunc& onLine, const std::atomic<bool>* abandon) {
  LineSplitter lines(onLine);
  char buf[kChunk];
  while (true) {
    if (abandon != nullptr) {
      if (abandon->load()) break;
      struct pollfd p = {fd, POLLIN, 0};
      // A plain read would block for as long as someone holds the pipe open. Waiting at most 50 ms
      // at a time lets the loop look at `abandon` again; a time-out or EINTR just goes round once
      // more.
      int ready = ::poll(&p, 1, 50);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    // The tail gets the raw chunk, including line breaks, escapes and the bytes that the splitter
    // drops from overlong lines.
    if (tail != nullptr) tail->Write(chunk);
    lines.Feed(chunk);
  }
  lines.Finish();
}

}  // namespace

void StreamLines(int fd, TailBuffer* tail, const LineFunc& onLine) { streamLinesUntil(fd, tail, onLine, nullptr); }

// ---- Running ----

StreamResult RunStreaming(std::stop_token stop, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env, const StreamExecOptions& opts) {
  StreamResult result;
  if (auto ok = ValidateArgv(argv); !ok) {
    result.Err = std::unexpected(ok.error());
    return result;
  }
  int fds[2];
  // Close-on-exec keeps both ends out of other children started at the same time; an inherited
  // write end would hold back the end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.Err = std::unexpected(Error::FromErrno("pipe2", errno));
    return result;
  }
  osutil::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  osutil::Command cmd{.program = argv.front(),
                      .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                      .dir = opts.Dir,
                      .env = env,
                      .out = osutil::Stdio::kFd,
                      .err = osutil::Stdio::kFd,
                      .outFd = writeEnd.Get(),
                      .errFd = writeEnd.Get()};
  auto started = osutil::StartProcGroup(std::move(cmd));
  writeEnd.Reset();  // the child holds its own copies; EOF comes when they close
  if (!started) {
    result.Err = std::unexpected(started.error());
    return result;
  }
  std::unique_ptr<osutil::ProcGroup> group = std::move(*started);

  TailBuffer tail(opts.MaxOutputBytes > 0 ? opts.MaxOutputBytes : kDefaultTail);
  std::atomic<bool> abandon = false;
  std::promise<void> drained;
  auto drainedNow = drained.get_future();
  // Reading has to go on while the caller waits, or a child that fills the pipe would block and
  // never exit. The descriptor is copied, but `readEnd` still owns it and stays open past the
  // join.
  std::thread reader([fd = readEnd.Get(), &tail, &opts, &abandon, &drained] {
    streamLinesUntil(fd, &tail, opts.OnLine, &abandon);
    // Set only after the last, possibly unfinished, line was delivered, so a ready future means
    // that the callback is done.
    drained.set_value();
  });

  std::atomic<bool> canceled = false;
  std::optional<Error> ended;
  {
    // If stop was already requested, the callback runs right here in the constructor. Its
    // destructor waits for a callback running on another thread, so `canceled` is settled once
    // this block ends.
    std::stop_callback onStop(stop, [&] {
      canceled = true;
      (void)group->Close();
    });
    if (opts.Timeout.count() > 0) {
      if (!group->WaitFor(opts.Timeout)) {
        ended = Error(Code::kTimeout, fmt::format("命令超时：{}", argv.front()));
        (void)group->Close();
      }
    }
    // Also called after a time-out, so the exit status is filled in for a killed run too.
    result.Exit = group->Wait();
  }
  // The program is gone; whatever it left running in its group would keep
  // the pipe open and the reader waiting.
  (void)group->Close();
  // A process that left the group (setsid) may still hold the pipe: what it
  // wrote so far is kept, and the run ends all the same.
  if (drainedNow.wait_for(kDrainGrace) != std::future_status::ready) abandon = true;
  reader.join();
  result.Output = tail.Bytes();

  // The cause comes before its effect: a group closed by deadline or stop may also show a signal
  // or non-zero code, which would hide the reason. If both happened, the deadline is reported.
  if (ended) {
    result.Err = std::unexpected(*ended);
  } else if (canceled) {
    result.Err = std::unexpected(Error(Code::kCanceled, "已取消"));
  } else if (result.Exit.signal != 0) {
    result.Err = std::unexpected(Error(Code::kUnknown, fmt::format("signal: {}", result.Exit.signal)));
  } else if (result.Exit.code != 0) {
    result.Err = std::unexpected(Error(Code::kUnknown, fmt::format("exit status {}", result.Exit.code)));
  }
  return result;
}

Status ValidateArgv(const std::vector<std::string>& argv) {
  if (argv.empty() || TrimSpace(argv.front()).empty()) return Fail(Code::kInvalid, "安装命令为空");
  for (size_t i = 0; i < argv.size(); ++i) {
    // The explicit length is needed because the set starts with NUL; taken as a C string it would
    // be empty and match nothing.
    if (argv[i].find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      // The index counts the program as 0, so a line break in the first real argument is reported
      // as #1.
      return Fail(Code::kInvalid, fmt::format("命令参数 #{} 包含非法控制字符", i));
    }
  }
  return {};
}

// ---- Progress ----

ProgressTracker::ProgressTracker(std::string method, std::string displayName, std::string firstStep)
    : method_(std::move(method)), displayName_(std::move(displayName)), step_(std::move(firstStep)) {}

std::unique_ptr<ProgressTracker> NewProgressTracker(std::string method, std::string displayName,
                                                    std::string firstStep) {
  return std::make_unique<ProgressTracker>(std::move(method), std::move(displayName), std::move(firstStep));
}

ProgressTracker::Update ProgressTracker::Feed(std::string_view line) {
  std::lock_guard lock(mu_);
  std::string stripped(line);
  // Colour codes would otherwise sit in front of or inside the words and defeat the prefix and
  // substring tests below.
  RE2::GlobalReplace(&stripped, escapeRE(), "");
  const std::string clean(TrimSpace(stripped));
  const std::string lower = AsciiLower(clean);
  if (clean.empty()) return {step_, detail_, false, progress_};

  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
  };
  auto cleanHas = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return clean.find(w) != std::string::npos; });
  };
  auto starts = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.starts_with(w); });
  };
  auto fetchDetail = [&] {
    std::string pkg = ExtractNPMFetchPackage(clean);
    return pkg.empty() ? detail_ : pkg;
  };

  // The branches only propose values, starting from the current state, so an unrecognised line
  // changes nothing. Whether a proposal is taken is decided after them.
  std::string step = step_, detail = detail_;
  double progress = progress_;
  auto set = [&](std::string s, double p, std::string d) {
    step = std::move(s);
    progress = p;
    detail = std::move(d);
  };

  if (method_ == "brew") {
    if (has({"updating homebrew", "running `brew update`", "running brew update"})) {
      set("正在更新 Homebrew 索引…", 0.25, detail_);
    } else if (has({"==> fetching"})) {
      set("正在获取软件包信息…", 0.35, detail_);
    } else if (has({"==> downloading", "already downloaded"})) {
      // Takes the count before this line: the first download gives 0.58, the second 0.635, and
      // from the fifth on it stays at 0.8.
      int n = brewDLCount_++;
      set("正在下载安装包…", std::min(0.58 + 0.055 * std::min(n, 4), 0.8), detail_);
    } else if (has({"==> pouring", "==> installing", "==> moving"})) {
      set("正在解压并安装 " + displayName_ + "…", 0.84, detail_);
    } else if (has({"==> linking", "was successfully installed"})) {
      set("正在写入全局命令…", 0.88, detail_);
    }
  } else if (method_ == "script") {
    // Order matters in this chain: "added 5 npm packages" and "npm http fetch" both contain "npm",
    // so the broad environment words must come after the finishing and fetch tests.
    if (has({"successfully installed", "installation complete", "installed successfully"}) || starts({"added "}) ||
        cleanHas({"安装完成", "安装成功"}) || has({"linking", "reify:link"})) {
      set("正在写入全局命令…", 0.88, "");
    } else if (has({"extract", "unpack", "installing ", "tar "}) || cleanHas({"正在安装", "解压"})) {
      set("正在安装 " + displayName_ + "…", 0.82, detail_);
    } else if (has({"http fetch"})) {
      ++fetchCount_;
      set("正在下载安装包…", std::min(0.55 + 0.045 * std::min(fetchCount_ - 1, 5), 0.78), fetchDetail());
    } else if (has({"download", "fetching"}) || cleanHas({"下载"})) {
      int n = scriptDLCount_++;
      set("正在下载安装包…", std::min(0.52 + 0.06 * std::min(n, 4), 0.76), detail_);
    } else if (has({"node", "npm", "idealtree"})) {
      set("正在准备运行环境…", 0.38, detail_);
    } else if (has({"detect", "checking", "platform"}) || cleanHas({"检测"})) {
      set("正在检测系统环境…", 0.25, detail_);
    }
  } else {
    if (has({"reify:build", "reify:link"}) || starts({"added ", "changed ", "up to date"})) {
      set("正在写入全局命令…", 0.88, "");
    } else if (has({"http fetch"})) {
      ++fetchCount_;
      // A first fetch that isn't a .tgz is taken as a metadata lookup, at 0.35. A tarball, or any
      // fetch from the second on, counts as downloading: the second gives 0.595 and the seventh
      // reaches the cap of 0.82.
      if (lower.find(".tgz") == std::string::npos && fetchCount_ < 2) {
        set("正在解析依赖包…", 0.35, fetchDetail());
      } else {
        set("正在下载安装包…", std::min(0.55 + 0.045 * std::min(fetchCount_ - 1, 6), 0.82), fetchDetail());
      }
    } else if (has({"idealtree"})) {
      set("正在解析依赖包…", 0.35, detail_);
    } else if (has({"reify", "extract", "unpack"})) {
      set("正在下载安装包…", progress_ < 0.65 ? 0.65 : std::min(progress_ + 0.03, 0.82), detail_);
    }
  }

  progress = std::min(progress, 0.9);
  const std::string oldStep = step_, oldDetail = detail_;
  const double oldProgress = progress_;
  // Step, progress and detail move together, and only upwards: at 0.55, a late "idealtree" line
  // proposing 0.35 is dropped along with its step text.
  if (progress > progress_) {
    step_ = step;
    progress_ = progress;
    detail_ = detail;
  } else if (progress == progress_ && !detail.empty() && detail != detail_) {
    // Keeps the package name current while progress stands still, for example once fetches have
    // reached their cap. An empty detail never erases the old one here.
    detail_ = detail;
  }
  bool changed = progress_ != oldProgress || step_ != oldStep || detail_ != oldDetail;
  return {step_, detail_, changed, progress_};
}

std::string ExtractNPMFetchPackage(std::string_view line) {
  size_t at = line.find("http://");
  if (at == std::string_view::npos) at = line.find("https://");
  if (at == std::string_view::npos) return "";
  std::string_view url = line.substr(at);
  url = url.substr(0, url.find_first_of(" \t"));
  // scheme "://" host [":" port] path ["?" query] ["#" fragment]
  size_t hostStart = url.find("://") + 3;
  size_t pathStart = url.find_first_of("/?#", hostStart);
  std::string_view host = url.substr(hostStart, pathStart == std::string_view::npos ? url.npos : pathStart - hostStart);
  if (host.empty() || host.find_first_of("<>\"{}|\\^`") != std::string_view::npos) return "";
  if (pathStart == std::string_view::npos || url[pathStart] != '/') return "";
  std::string_view path = url.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  if (!PercentEscapesComplete(path)) return "";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "";
  std::string text(path);
  // Scoped names may arrive as "@scope%2fpkg" and become "@scope/pkg". If decoding fails, the raw
  // path is used.
  if (auto decoded = unescapePath(path); decoded && !decoded->empty()) text = *decoded;
  // Tarball paths put the file after "/-/", so "pkg/-/pkg-1.0.0.tgz" is reduced to "pkg".
  if (size_t sep = text.find("/-/"); sep != std::string::npos) text.resize(sep);
  // Masking comes before the cut, since a shortened token might no longer be long enough for its
  // pattern to match.
  std::string masked = SanitizeLine(text);
  return cutRunes(TrimSpace(masked), 48);
}

// ---- Masking ----

std::string SanitizeLine(std::string_view line) {
  // The whole of a quoted value goes, spaces and closing quote included.
  static const RE2 member(fmt::format("(?i)\"({})\"\\s*:\\s*\"(?:[^\"\\\\]|\\\\.)*\"?", kSecretName));
  // The closing quote is optional, so a value whose line was cut off is still masked. A bare value
  // ends at a blank, quote, semicolon or comma.
  static const RE2 assignment(fmt::format("(?i)\\b({})\\s*=\\s*(?:\"[^\"]*\"?|'[^']*'?|[^\\s'\";,]+)", kSecretName));
  static const RE2 scheme("(?i)\\b(Bearer|Basic)\\s+[A-Za-z0-9._~+/=-]+");
  static const RE2 userinfo("(https?://)([^/\\s:@]+):([^/\\s@]+)@");
  // The doubled braces are fmt's escape for literal ones. The inserted pattern is an argument and
  // isn't parsed again, so its own braces stay single.
  static const RE2 tokens(fmt::format("\\b(?:sk-[A-Za-z0-9_-]{{12,}}|{})", kKnownTokens));
  std::string out(line);
  // The name pattern has no capturing group of its own, so \1 is the whole name: "api_key" : "abc"
  // becomes "api_key":"***", losing the blanks around the colon.
  RE2::GlobalReplace(&out, member, "\"\\1\":\"***\"");
  RE2::GlobalReplace(&out, assignment, "\\1=***");
  RE2::GlobalReplace(&out, scheme, "\\1 ***");
  RE2::GlobalReplace(&out, userinfo, "\\1***:***@");
  // Catches tokens recognisable by shape alone, with no telling name or scheme beside them.
  RE2::GlobalReplace(&out, tokens, "***");
  return out;
}

}  // namespace vesk::clikit
