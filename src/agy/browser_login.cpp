#include "agy/browser_login.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/login.h"
#include "agy/login.h"
#include "agy/login_state.h"
#include "agy/paths.h"
#include "agy/runtime.h"
#include "base/strings.h"
#include "clikit/login.h"
#include "clikit/npmerr.h"
#include "clikit/stream.h"
#include "jsx/jsx.h"
#include "osutil/browser.h"
#include "osutil/procgroup.h"

namespace vesk::agy {
namespace {

using namespace std::chrono_literals;
using loginstate::Clock;
using loginstate::state;

constexpr std::string_view kNotInstalled = "尚未安装 Antigravity CLI";
constexpr std::string_view kCannotStart = "无法启动浏览器登录，请重试";
constexpr std::string_view kAbnormalExit = "Antigravity 登录进程异常退出，请重试";
constexpr size_t kMaxLines = 32;
constexpr size_t kMaxLineBytes = 2048;
constexpr size_t kMaxShown = 160;
constexpr auto kLogoutLimit = 20s;

struct hooksBox {
  std::mutex mu;
  LoginTimings timings;                            // guarded by mu
  std::function<Status(std::string_view)> opener;  // guarded by mu
};
hooksBox& hooks() {
  static hooksBox* b = new hooksBox;
  return *b;
}
LoginTimings timings() {
  std::lock_guard lock(hooks().mu);
  return hooks().timings;
}
Status openBrowser(std::string_view url) {
  std::function<Status(std::string_view)> open;
  {
    std::lock_guard lock(hooks().mu);
    open = hooks().opener;
  }
  return open ? open(url) : osutil::OpenBrowser(url);
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// The first `max` bytes, never cutting a UTF-8 sequence.
std::string cutBytes(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

std::string trimEnds(std::string_view s, std::initializer_list<std::string_view> cut) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (std::string_view c : cut) {
      if (s.starts_with(c)) s.remove_prefix(c.size()), again = true;
      if (s.ends_with(c)) s.remove_suffix(c.size()), again = true;
    }
  }
  return std::string(s);
}

struct exitResult {
  bool failed = false;    // the process did not exit with code 0
  bool canceled = false;  // its login was cancelled (not ran out of time)
};

// What the start, the line handler and the waiter of one login share.
struct perLogin {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> recentLines;  // guarded by mu, oldest first
  std::string capturedURL;               // guarded by mu
  bool browserFailed = false;            // guarded by mu
  bool fallbackOpened = false;           // guarded by mu
  bool urlReady = false;                 // guarded by mu
  std::optional<exitResult> exit;        // guarded by mu
};

// Cancels one login's process, also before the process exists.
struct loginControl {
  std::mutex mu;
  bool canceled = false;                   // guarded by mu
  std::shared_ptr<osutil::ProcGroup> proc;  // guarded by mu

  void cancel() {
    std::shared_ptr<osutil::ProcGroup> p;
    {
      std::lock_guard lock(mu);
      canceled = true;
      p = proc;
    }
    if (p) (void)p->Kill();
  }
  void started(std::shared_ptr<osutil::ProcGroup> p) {
    bool stop;
    {
      std::lock_guard lock(mu);
      proc = p;
      stop = canceled;
    }
    if (stop) (void)p->Kill();
  }
  bool wasCanceled() {
    std::lock_guard lock(mu);
    return canceled;
  }
};

// Runs a clean-up at most once, whoever gets there first.
struct onceCleanup {
  std::once_flag once;
  std::function<void()> fn;
  void run() {
    std::call_once(once, [this] {
      if (fn) fn();
    });
  }
};

void onLine(const std::shared_ptr<perLogin>& per, uint64_t myGen, bool remote, const std::string& raw) {
  const std::string line = cutBytes(TrimSpace(stripANSI(raw)), kMaxLineBytes);
  if (line.empty()) return;
  std::string first, toOpen;
  {
    std::lock_guard lock(per->mu);
    per->recentLines.push_back(line);
    if (per->recentLines.size() > kMaxLines) per->recentLines.erase(per->recentLines.begin());
    if (per->capturedURL.empty()) {
      per->capturedURL = extractLoginURL(line);
      first = per->capturedURL;
    }
    if (!remote) {
      if (indicatesBrowserOpenFailure(line)) per->browserFailed = true;
      if (!per->capturedURL.empty() && per->browserFailed && !per->fallbackOpened) {
        per->fallbackOpened = true;
        toOpen = per->capturedURL;
      }
    }
  }
  if (!first.empty()) {
    {
      loginstate::loginState& s = state();
      std::lock_guard lock(s.mu);
      if (s.loginGen == myGen && s.loginActive) {
        s.loginURL = first;
        s.loginURLAt = Clock::now();
      }
    }
    std::lock_guard lock(per->mu);
    per->urlReady = true;
    per->cv.notify_all();
  }
  // A failing fallback is no failure: the address stays on the card.
  if (!toOpen.empty()) (void)openBrowser(toOpen);
}

void waitLogin(std::shared_ptr<osutil::ProcGroup> proc, std::shared_ptr<loginControl> ctl,
               std::shared_future<void> readerDone, std::shared_ptr<perLogin> per,
               std::shared_ptr<onceCleanup> cleanup, uint64_t myGen, std::chrono::milliseconds limit) {
  std::optional<osutil::ExitStatus> st = proc->WaitFor(limit);
  if (!st) {  // ran out of time: a failure, not a cancellation
    (void)proc->Kill();
    st = proc->Wait();
  }
  const exitResult res{.failed = !st->Success(), .canceled = ctl->wasCanceled()};
  (void)readerDone.wait_for(res.failed ? 120ms : 50ms);
  // What the login left running in its group would keep the pipe open.
  (void)proc->Kill();
  cleanup->run();

  LoginDoneFn done;
  bool current = false;
  {
    loginstate::loginState& s = state();
    std::lock_guard lock(s.mu);
    if (s.loginGen == myGen) {
      current = true;
      done = std::move(s.onLoginDone);
      s.clearLoginLocked();
    }
  }
  {
    std::lock_guard lock(per->mu);
    per->exit = res;
    per->cv.notify_all();
  }
  if (!current) return;
  ForgetLogin();
  if (done) done(!res.failed);
  else (void)triggerOrJoinLoginRefresh(nullptr);
}

}  // namespace

// --- The steps --------------------------------------------------------------------------

std::string extractLoginURL(std::string_view raw) {
  std::string line = stripANSI(raw);
  if (std::string u = agent::ExtractInterceptedLoginURL(line); !u.empty())
    if (auto ok = agent::ValidateLoginURL("agy", u)) return *ok;
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  re2::StringPiece in(line.data(), line.size());
  std::string m;
  static const RE2 capture("(" + httpsURLPattern().pattern() + ")");
  while (RE2::FindAndConsume(&in, capture, &m)) {
    std::string_view u = m;
    while (!u.empty() && std::string_view(".,;:!?)]}>\"'").find(u.back()) != std::string_view::npos)
      u.remove_suffix(1);
    if (u.empty() || !osutil::ValidateBrowserURL(u)) continue;
    if (auto ok = agent::ValidateLoginURL("agy", u)) return *ok;
  }
  return "";
}

bool indicatesBrowserOpenFailure(std::string_view raw) {
  const std::string line = AsciiLower(TrimSpace(stripANSI(raw)));
  if (line.empty()) return false;
  if (containsAny(line, {"failed to open", "could not open", "couldn't open", "unable to open", "cannot open",
                         "can't open", "error opening browser", "browser failed", "no browser", "打开浏览器失败",
                         "无法打开浏览器"}))
    return true;
  if (containsAny(line, {"if the browser", "if your browser", "if it does", "if it did", "if not", "如果浏览器",
                         "若浏览器"}))
    return false;
  return containsAny(line, {"open this url", "open the following url", "visit this url", "manually", "手动打开"});
}

std::string cleanLoginLine(std::string_view raw) {
  std::string line(TrimSpace(stripANSI(raw)));
  if (line.empty()) return line;
  RE2::GlobalReplace(&line, httpURLPattern(), "");
  RE2::GlobalReplace(&line, credentialPairPattern(), "\\1=[redacted]");
  std::string out;
  bool space = false;
  for (char c : line) {
    if (IsAsciiSpace(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return trimEnds(out, {":", "：", "-", "•", " "});
}

std::string sanitizeLoginError(const std::vector<std::string>& lines) {
  std::string chosen, newest;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string text = cleanLoginLine(*it);
    if (text.empty()) continue;
    if (newest.empty()) newest = text;
    if (containsAny(AsciiLower(text), {"error", "err:", "fail", "denied", "invalid", "refused", "timeout",
                                       "timed out", "unable", "cannot", "can't", "not found", "network",
                                       "unreachable", "panic", "fatal", "失败", "错误", "无法", "拒绝", "超时"})) {
      chosen = std::move(text);
      break;
    }
  }
  if (chosen.empty()) chosen = newest;
  if (chosen.empty()) return std::string(kAbnormalExit);
  return "无法完成 Antigravity 登录：" + clikit::CutRunes(chosen, kMaxShown);
}

// --- Login ------------------------------------------------------------------------------

Status StartLoginWithOptions(std::string_view modeText, LoginDoneFn onDone) {
  Result<std::string> mode = agent::NormalizeLoginOpenMode(modeText);
  if (!mode) return Fail(mode.error());
  const bool remote = *mode == "remote";
  const std::string bin = Bin();
  if (bin.empty()) return Fail(Code::kUnavailable, std::string(kNotInstalled));
  const LoginTimings t = timings();

  loginstate::loginState& s = state();
  {
    std::unique_lock lock(s.mu);
    if (s.loginActive && s.loginBin == bin && !s.loginURL.empty() && s.loginURLAt != Clock::time_point{} &&
        Clock::now() - s.loginURLAt <= t.urlTTL) {
      if (onDone) s.onLoginDone = std::move(onDone);
      const std::string url = s.loginURL;
      lock.unlock();
      if (remote) return {};
      if (!openBrowser(url)) return Fail(Code::kUnavailable, "无法打开系统浏览器，请复制登录链接手动打开");
      return {};
    }
  }

  std::vector<std::string> env = BuildEnv();
  auto cleanup = std::make_shared<onceCleanup>();
  if (remote) {
    Result<agent::NoopBrowser> shim = agent::CreateNoopBrowserShim();
    if (!shim) return Fail(Code::kIO, "无法准备远程登录环境，请重试");
    env = agent::ApplySilentBrowserEnv(env, shim->script, shim->dir);
    cleanup->fn = shim->cleanup;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    cleanup->run();
    return Fail(Code::kIO, std::string(kCannotStart));
  }
  osutil::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  auto ctl = std::make_shared<loginControl>();
  uint64_t myGen;
  std::function<void()> oldCancel;
  {
    std::lock_guard lock(s.mu);
    myGen = ++s.loginGen;
    oldCancel = std::move(s.loginCancel);
    s.loginCancel = [ctl] { ctl->cancel(); };
    s.loginActive = true;
    s.loginBin = bin;
    s.clearLoginURL();
    s.onLoginDone = std::move(onDone);
    s.statusAt = {};
    s.hasStatus = s.probed = false;
    s.identity.clear();
    s.account.clear();
    ++s.gen;
  }
  if (oldCancel) oldCancel();

  osutil::Command cmd{.program = bin, .args = {"login"}, .env = std::move(env)};
  cmd.out = cmd.err = osutil::Stdio::kFd;
  cmd.outFd = cmd.errFd = writeEnd.Get();
  Result<std::unique_ptr<osutil::ProcGroup>> started = osutil::StartProcGroup(std::move(cmd));
  writeEnd.Reset();
  if (!started) {
    readEnd.Reset();
    cleanup->run();
    std::lock_guard lock(s.mu);
    if (s.loginGen == myGen) s.clearLoginLocked();
    return Fail(Code::kIO, std::string(kCannotStart));
  }
  std::shared_ptr<osutil::ProcGroup> proc(std::move(*started));
  ctl->started(proc);

  auto per = std::make_shared<perLogin>();
  std::shared_future<void> readerDone = clikit::StartLoginReader(
      std::move(readEnd), [per, myGen, remote](const std::string& line) { onLine(per, myGen, remote, line); });
  std::thread(waitLogin, proc, ctl, readerDone, per, cleanup, myGen, t.processLimit).detach();

  const auto begun = Clock::now();
  std::unique_lock lock(per->mu);
  per->cv.wait_until(lock, begun + t.urlWait, [&] { return per->urlReady || per->exit.has_value(); });
  if (per->urlReady && !per->exit) {
    const auto until = std::min(begun + t.urlWait, Clock::now() + t.urlGrace);
    per->cv.wait_until(lock, until, [&] { return per->exit.has_value(); });
  }
  if (!per->exit || !per->exit->failed) return {};
  if (per->exit->canceled) return Fail(Code::kCanceled, "登录已取消");
  return Fail(Code::kUnknown, sanitizeLoginError(per->recentLines));
}

std::string ActiveLoginURL() {
  const LoginTimings t = timings();
  loginstate::loginState& s = state();
  std::lock_guard lock(s.mu);
  if (!s.loginActive || s.loginURL.empty()) return "";
  if (s.loginURLAt != Clock::time_point{} && Clock::now() - s.loginURLAt > t.urlTTL) return "";
  return s.loginURL;
}

void cancelActiveLogin() {
  std::function<void()> cancel;
  {
    loginstate::loginState& s = state();
    std::lock_guard lock(s.mu);
    cancel = std::move(s.loginCancel);
    ++s.loginGen;
    s.clearLoginLocked();
  }
  if (cancel) cancel();
}

agent::MaybeFail Logout(const agent::Ctx& ctx) {
  const std::string bin = Bin();
  if (bin.empty()) return agent::NewFail(409, std::string(kNotInstalled));
  cancelActiveLogin();
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kLogoutLimit);
  if (ctx.deadline != agent::Ctx::Clock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - agent::Ctx::Clock::now());
    limit = std::max(std::min(limit, left), std::chrono::milliseconds(1));
  }
  clikit::StreamResult r =
      clikit::RunStreaming(ctx.stop, {bin, "logout"}, BuildEnv(), {.MaxOutputBytes = 65536, .Timeout = limit});
  if (r.Err && r.Exit.code == 0) {
    ForgetLogin();
    return std::nullopt;
  }
  if (!r.Err.has_value() && r.Err.error().code == Code::kTimeout)
    return agent::NewFail(504, "退出 Antigravity 登录超时，请重试");
  if (!r.Err.has_value() && r.Err.error().code == Code::kCanceled) return agent::NewFail(409, "操作已取消");
  // Whatever the program printed may hold a token: masked before it is cut.
  const std::string out = clikit::SanitizeLine(TrimSpace(r.Output));
  if (TrimSpace(out).empty()) return agent::NewFail(502, "退出 Antigravity 登录失败，请重试");
  return agent::NewFail(502, "退出 Antigravity 登录失败：" + clikit::CutRunes(TrimSpace(out), kMaxShown));
}

// --- Test hooks ------------------------------------------------------------------------

void SetLoginTimingsForTesting(const LoginTimings& t) {
  std::lock_guard lock(hooks().mu);
  hooks().timings = t;
}

void SetBrowserOpenerForTesting(std::function<Status(std::string_view)> open) {
  std::lock_guard lock(hooks().mu);
  hooks().opener = std::move(open);
}

}  // namespace vesk::agy
