// Signing Claude Code in from the web app: the program's own login command,
// its sign-in link caught from the output, and the one login that may run.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "agent/login.h"
#include "base/strings.h"
#include "claude/proc.h"
#include "claude/runtime.h"
#include "clikit/login.h"
#include "osutil/browser.h"
#include "osutil/procgroup.h"
#include "osutil/unique_fd.h"

namespace vesk::claude {

namespace {

// Counted from the moment the link was caught, while the deadline below counts from the start of
// the process. A link caught in minute 1 is offered until minute 9, and its process is killed in
// minute 10.
constexpr auto kLinkOffered = std::chrono::minutes(8);
constexpr auto kLoginDeadline = std::chrono::minutes(10);
// The longest time the starting call waits for a link or an early exit.
constexpr auto kFirstWait = std::chrono::milliseconds(1800);
// Once a link is there, the process gets this much longer to fail, but never beyond the first
// wait.
constexpr auto kAfterLink = std::chrono::milliseconds(250);
constexpr size_t kLinkScan = 4096;

// One login process: its best link and the signals the starter waits on.
struct Attempt {
  // This lock and the one in LoginState are taken one after the other, never nested. Keep it so,
  // because the reader, the exit watcher and a cancel use both.
  std::mutex mu;
  std::condition_variable cv;
  std::string link;       // guarded by mu
  // Set when an exact link is stored. The flags seen and exact follow only after LoginState was
  // updated, so a woken starter does not return before the link can be read there.
  bool exactHeld = false; // guarded by mu
  bool seen = false, exact = false, ended = false, cancelled = false;  // guarded by mu
  bool ok = false;        // guarded by mu: the exit was clean
};

}  // namespace

// Shared by the runtime and its background tasks. Each start and each cancel raises gen; a task
// remembers the value it began with and leaves this state alone once the two differ.
struct Runtime::LoginState {
  std::mutex mu;
  bool running = false;
  std::string bin;
  std::function<void()> cancel;
  uint64_t gen = 0;
  std::string url;
  std::chrono::steady_clock::time_point urlAt{};
  std::function<void(bool)> done;
  std::function<bool(const std::string&)> opener;
};

void Runtime::initLogin() { login_ = std::make_shared<LoginState>(); }

void Runtime::SetBrowserOpener(std::function<bool(const std::string&)> fn) {
  std::lock_guard lk(login_->mu);
  login_->opener = std::move(fn);
}

// Two passes remove terminal sequences: ESC ]0;title BEL followed by "ok" becomes " ok", and ESC
// [1;32m followed by "ok" becomes "ok". The blank keeps the text on both sides of a removed
// command apart, so a link does not run into what follows it.
std::string stripClaudeANSI(std::string_view in) {
  // Operating-system commands become one blank first.
  std::string a;
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == ']') {
      size_t j = i + 2;
      while (j < in.size() && in[j] != '\x07' && in[j] != '\x1b') ++j;
      if (j < in.size() && in[j] == '\x07') {
        a += ' ';
        i = j + 1;
        continue;
      }
      if (j + 1 < in.size() && in[j] == '\x1b' && in[j + 1] == '\\') {
        a += ' ';
        i = j + 2;
        continue;
      }
    }
    // A command without its terminator is copied byte by byte, so cut-off input loses no text.
    a += in[i++];
  }
  // Then control sequences go.
  std::string out;
  for (size_t i = 0; i < a.size();) {
    if (a[i] == '\x1b' && i + 1 < a.size() && a[i + 1] == '[') {
      // Digits, semicolons and question marks come first, then intermediate characters, then one
      // final byte from @ to ~. Without that final byte nothing is removed.
      size_t j = i + 2;
      while (j < a.size() && (std::isdigit(static_cast<unsigned char>(a[j])) || a[j] == ';' || a[j] == '?')) ++j;
      while (j < a.size() && a[j] >= ' ' && a[j] <= '/') ++j;
      if (j < a.size() && a[j] >= '@' && a[j] <= '~') {
        i = j + 1;
        continue;
      }
    }
    out += a[i++];
  }
  return out;
}

std::optional<LoginLink> extractClaudeLoginURL(std::string_view text) {
  std::string t = stripClaudeANSI(text);
  if (std::string caught = agent::ExtractInterceptedLoginURL(t); !caught.empty()) {
    // A caught link that fails validation does not end the search; the plain text is scanned next.
    if (auto ok = agent::ValidateLoginURL("claude", caught)) return LoginLink{*ok, true};
  }
  // Control characters become blanks, which end a candidate link in the scan below. That covers an
  // ESC left over from an incomplete sequence.
  for (char& c : t)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  // The search resumes one character further on, so a rejected candidate does not hide a good link
  // later in the text.
  for (size_t at = t.find("https://"); at != std::string::npos; at = t.find("https://", at + 1)) {
    size_t end = t.find_first_of(" \t\"'<>`", at);
    std::string cand = t.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // Punctuation of the surrounding sentence is cut off the end: a link followed by ")." loses
    // both characters.
    while (!cand.empty() && std::string_view(".,;:!?)]}>'\"").find(cand.back()) != std::string_view::npos)
      cand.pop_back();
    if (cand.empty() || !osutil::ValidateBrowserURL(cand)) continue;
    if (auto ok = agent::ValidateLoginURL("claude", cand)) return LoginLink{*ok, false};
  }
  return std::nullopt;
}

// Gives the link only while its login runs and the link is young enough. An expired link is hidden
// here, not erased.
std::string Runtime::ActiveLoginURL() {
  std::lock_guard lk(login_->mu);
  if (!login_->running || login_->url.empty()) return {};
  if (login_->urlAt != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - login_->urlAt > kLinkOffered)
    return {};
  return login_->url;
}

bool Runtime::isClaudeLoginRunning() {
  std::lock_guard lk(login_->mu);
  return login_->running;
}

void Runtime::clearClaudeActiveLoginURL() {
  std::lock_guard lk(login_->mu);
  login_->url.clear();
  login_->urlAt = {};
}

void Runtime::cancelActiveClaudeLogin() {
  std::function<void()> cancel;
  {
    std::lock_guard lk(login_->mu);
    // The function is moved out and called after the lock is released, because it takes the
    // attempt's own lock. With gen raised and done dropped, the exit watcher of the cancelled
    // login neither touches this state nor calls back.
    cancel = std::move(login_->cancel);
    ++login_->gen;
    login_->cancel = nullptr;
    login_->running = false;
    login_->bin.clear();
    login_->url.clear();
    login_->urlAt = {};
    login_->done = nullptr;
  }
  if (cancel) cancel();
}

agent::MaybeFail Runtime::StartLoginWithOptions(std::string_view modeIn, std::function<void(bool)> done) {
  auto mode = agent::NormalizeLoginOpenMode(modeIn);
  if (!mode) return agent::NewFail(400, mode.error().message);
  std::string bin = Bin();
  if (bin.empty()) return agent::NewFail(409, "这台电脑上没有安装 Claude Code");
  const bool remote = *mode == "remote";
  auto L = login_;

  // A link shown a moment ago is offered again without a new process.
  {
    std::unique_lock lk(L->mu);
    if (L->running && L->bin == bin && !L->url.empty() &&
        std::chrono::steady_clock::now() - L->urlAt <= kLinkOffered) {
      // The newest caller's callback replaces the earlier one; a caller without a callback leaves
      // it in place.
      if (done) L->done = std::move(done);
      std::string url = L->url;
      auto opener = L->opener;
      // Opening a browser may take time, so the lock is released first. url and opener are copies
      // for that reason.
      lk.unlock();
      if (remote) return std::nullopt;
      bool opened = opener ? opener(url) : static_cast<bool>(osutil::OpenBrowser(url));
      if (!opened) return agent::NewFail(409, "无法打开系统浏览器，请复制登录链接手动打开");
      return std::nullopt;
    }
  }

  std::vector<std::string> env = claudeAuthEnv();
  // Does nothing for a local login. For a remote one it must run exactly once: on each failure
  // path below, or in the exit watcher once the process has started.
  std::function<void()> cleanup = [] {};
  if (remote) {
    auto shim = agent::CreateNoopBrowserShim();
    if (!shim) return agent::NewFail(500, "无法准备远程登录环境，请重试");
    env = agent::ApplySilentBrowserEnv(env, shim->script, shim->dir);
    cleanup = shim->cleanup;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    cleanup();
    return agent::NewFail(409, "无法启动 Claude Code 登录，请重试");
  }
  osutil::UniqueFd rd(fds[0]), wr(fds[1]);

  auto attempt = std::make_shared<Attempt>();
  // The deadline (10 minutes) and the cancel share one stop.
  auto stop = std::make_shared<std::stop_source>();
  uint64_t gen;
  std::function<void()> prev;
  {
    std::lock_guard lk(L->mu);
    gen = ++L->gen;
    prev = std::move(L->cancel);
    // cancelled is set before the stop is requested. The starter, woken by the exit, can then
    // report a cancelled login and not an abnormal end.
    L->cancel = [stop, attempt] {
      {
        std::lock_guard alk(attempt->mu);
        attempt->cancelled = true;
      }
      stop->request_stop();
    };
    L->running = true;
    L->bin = bin;
    L->url.clear();
    L->urlAt = {};
    L->done = std::move(done);
  }
  // The previous login is stopped outside the lock. Its watcher finds a newer gen and leaves the
  // new state untouched.
  if (prev) prev();

  osutil::Command cmd{.program = bin, .args = {"auth", "login"}, .env = env};
  // Both output streams share one pipe, so the link is found whichever of them carries it.
  cmd.out = cmd.err = osutil::Stdio::kFd;
  cmd.outFd = cmd.errFd = wr.Get();
  auto pg = osutil::StartProcGroup(std::move(cmd));
  // The parent's write end has to be closed, or the reader would never see the end of the output
  // after the child has exited.
  wr.Reset();
  if (!pg) {
    rd.Reset();
    cleanup();
    std::lock_guard lk(L->mu);
    // A later start or a cancel may have taken over in the meantime; its state must not be reset.
    if (L->gen == gen) {
      L->running = false;
      L->cancel = nullptr;
      L->bin.clear();
      L->done = nullptr;
    }
    return agent::NewFail(409, "无法启动 Claude Code 登录，请重试");
  }
  std::shared_ptr<osutil::ProcGroup> proc = std::move(*pg);

  auto readerDone = clikit::StartLoginReader(std::move(rd), [L, gen, attempt](const std::string& raw) {
    std::string line(TrimSpace(stripClaudeANSI(raw)));
    if (line.empty()) return;
    auto link = extractClaudeLoginURL(std::string_view(line).substr(0, kLinkScan));
    if (!link) return;
    bool take = false;
    {
      std::lock_guard lk(attempt->mu);
      // The first link is taken. After that only a better one replaces it: an exact one over a
      // guessed one, or one with a redirect_uri over one without.
      if (attempt->link.empty() || (link->exact && !attempt->exactHeld) ||
          (attempt->link.find("redirect_uri=") == std::string::npos &&
           link->url.find("redirect_uri=") != std::string::npos)) {
        attempt->link = link->url;
        if (link->exact) attempt->exactHeld = true;
        take = true;
      }
    }
    // A repeated or weaker link stops here and so does not renew the age of the one on offer.
    if (!take) return;
    {
      std::lock_guard lk(L->mu);
      // Output of a replaced or cancelled login may still arrive; it must not publish its link.
      if (L->gen == gen && L->running) {
        L->url = link->url;
        L->urlAt = std::chrono::steady_clock::now();
      }
    }
    {
      std::lock_guard lk(attempt->mu);
      attempt->seen = true;
      if (link->exact) attempt->exact = true;
    }
    attempt->cv.notify_all();
  });

  // The exit watcher: the deadline or a cancel kills the group.
  spawnTask([this, L, gen, attempt, proc, stop, readerDone, cleanup] {
    auto end = std::chrono::steady_clock::now() + kLoginDeadline;
    std::optional<osutil::ExitStatus> st;
    // The wait is cut into steps of 50 ms so that a cancel or the deadline is noticed soon. After
    // a kill, Wait collects the exit status that is used below.
    while (!(st = proc->WaitFor(std::chrono::milliseconds(50)))) {
      if (stop->stop_requested() || std::chrono::steady_clock::now() >= end) {
        (void)proc->Kill();
        st = proc->Wait();
        break;
      }
    }
    bool ok = st->Success();
    // The last lines may still be in the pipe, so the reader gets a moment to handle them. The
    // wait is bounded because another process may keep the pipe open.
    readerDone.wait_for(ok ? std::chrono::milliseconds(50) : std::chrono::milliseconds(120));
    cleanup();
    std::function<void(bool)> cb;
    bool current = false;
    {
      std::lock_guard lk(L->mu);
      // Only the current login clears the state and takes the callback, so a replaced one ends
      // silently.
      if (L->gen == gen) {
        current = true;
        cb = std::move(L->done);
        L->done = nullptr;
        L->cancel = nullptr;
        L->running = false;
        L->bin.clear();
        L->url.clear();
        L->urlAt = {};
      }
    }
    {
      std::lock_guard lk(attempt->mu);
      attempt->ended = true;
      attempt->ok = ok;
    }
    attempt->cv.notify_all();
    // Called without a lock, so the callback may start another login.
    if (current && cb) cb(ok);
  });

  std::unique_lock lk(attempt->mu);
  auto first = std::chrono::steady_clock::now() + kFirstWait;
  // A local login is content with any link, while a remote one waits for an exact one. An early
  // exit or the timeout ends the wait as well.
  attempt->cv.wait_until(lk, first, [&] { return attempt->ended || (remote ? attempt->exact : attempt->seen); });
  if (!attempt->ended && (remote ? attempt->exact : attempt->seen)) {
    auto until = std::min(first, std::chrono::steady_clock::now() + kAfterLink);
    attempt->cv.wait_until(lk, until, [&] { return attempt->ended; });
  }
  // A process that is still running counts as started even if no link has come yet; ActiveLoginURL
  // gives the link later. Only an exit with a failure during this wait is reported as an error.
  if (!attempt->ended || attempt->ok) return std::nullopt;
  if (attempt->cancelled) return agent::NewFail(409, "登录已取消");
  return agent::NewFail(409, "Claude Code 登录进程异常退出，请重试");
}

}  // namespace vesk::claude
