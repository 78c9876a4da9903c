#include "agy/login.h"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agy/browser_login.h"
#include "agy/login_state.h"
#include "agy/paths.h"
#include "agy/runtime.h"
#include "base/strings.h"
#include "config/config.h"
#include "jsx/jsx.h"
#include "osutil/process.h"
#include "config/files.h"
#include "transcript/text.h"
#include "usage/usage.h"

namespace vesk::agy {
namespace {

using namespace std::chrono_literals;
using loginstate::Clock;

constexpr auto kProbeLimit = 12s;
constexpr auto kJoinWait = 12s;
constexpr auto kFreshLimit = 5s;
constexpr auto kQuotaWait = 5s;

using loginstate::loginState;
using loginstate::state;

std::string lowerSpaced(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isspace(u)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return transcript::unicodeLower(out);
}

std::string firstEmail(std::string_view text) {
  static const RE2 capture("(" + emailPattern().pattern() + ")");
  std::string m;
  if (!RE2::PartialMatch(text, capture, &m)) return "";
  return m;
}

bool fileAbove(const std::string& path, int64_t min, int64_t max = INT64_MAX) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return st.st_size > min && st.st_size <= max;
}

// Stores a probe result unless the cache was invalidated since `gen`;
// answers whether what is visible changed.
bool storeLocked(loginState& s, const std::string& path, const LoginStatus& r, uint64_t gen,
                 bool force) {
  if (!force && s.gen != gen) return false;
  const bool changed = !(s.holdsFor(path) && s.loggedIn == r.loggedIn &&
                         s.identity == r.identity && s.account == r.account);
  s.hasStatus = true;
  s.probed = true;
  s.loggedIn = r.loggedIn;
  s.identity = r.identity;
  s.account = r.account;
  s.bin = path;
  s.statusAt = Clock::now();
  if (r.loggedIn) s.clearLoginURL();
  return changed;
}

void callChange(const LoginChangeFn& fn, bool changed) {
  if (changed && fn) fn();
}

void refreshLoginAsync(std::string path, uint64_t startGen, jsonrpc::Signal done) {
  loginState& s = state();
  for (;;) {
    LoginStatus r = runLoginStatus(path, std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit));
    std::unique_lock lock(s.mu);
    const bool changed = storeLocked(s, path, r, startGen, false);
    LoginChangeFn fn = s.onChange;
    if (!s.refreshAgain) {
      s.refreshing = false;
      if (s.refreshDone && *s.refreshDone == done) s.refreshDone.reset();
      lock.unlock();
      callChange(fn, changed);
      done.Fire();
      return;
    }
    s.refreshAgain = false;
    startGen = s.refreshGen = s.gen;
    lock.unlock();
    callChange(fn, changed);
    path = Bin();
    if (loginOverride().second || path.empty()) {
      lock.lock();
      s.refreshing = false;
      if (s.refreshDone && *s.refreshDone == done) s.refreshDone.reset();
      lock.unlock();
      done.Fire();
      return;
    }
  }
}

// Joins the running task (asking it again when the cache changed since it
// started) or starts one; called with the lock held.
jsonrpc::Signal requestRefreshLocked(loginState& s, bool& start) {
  if (s.refreshing && s.refreshDone) {
    if (s.refreshGen != s.gen) s.refreshAgain = true;
    start = false;
    return *s.refreshDone;
  }
  s.refreshing = true;
  s.refreshGen = s.gen;
  s.refreshDone = jsonrpc::Signal();
  start = true;
  return *s.refreshDone;
}

void startRefresh(const std::string& path, uint64_t gen, const jsonrpc::Signal& done) {
  std::thread(refreshLoginAsync, path, gen, done).detach();
}

void setCallbackLocked(loginState& s, const LoginChangeFn& fn) {
  if (fn) s.onChange = fn;
}

}  // namespace

// --- The steps ------------------------------------------------------------------------

std::string stripANSI(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, ansiOSCPattern(), " ");
  RE2::GlobalReplace(&out, ansiCSIPattern(), "");
  return out;
}

std::string accountFingerprintFromLoginStatus(std::string_view out) {
  const std::string clean = stripANSI(out);
  if (std::string email = firstEmail(clean); !email.empty()) return usage::AccountHash("agy", email);
  const std::string norm = lowerSpaced(clean);
  for (std::string_view word : {"", "ok", "out", "true", "false", "logged in", "signed in",
                                "authenticated", "not logged in", "not signed in"}) {
    if (norm == word) return "";
  }
  return usage::AccountHash("agy", norm);
}

std::string hashLoginStatusOutput(std::string_view out) {
  const std::string clean = stripANSI(out);
  if (std::string email = firstEmail(clean); !email.empty()) return usage::AccountHash("agy", email);
  const std::string norm = lowerSpaced(clean);
  if (norm.empty()) return "ok";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(norm.data()), norm.size(), digest);
  std::string hex = "id:";
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

LoginStatus runLoginStatus(const std::string& bin, std::chrono::milliseconds limit) {
  const LoginStatus out{.loggedIn = false, .identity = "out"};
  if (bin.empty()) return out;
  osutil::Command cmd{.program = bin, .args = {"login", "--status"}, .env = BuildEnv()};
  Result<osutil::RunOutput> r = osutil::Run(std::move(cmd), {.timeout = limit, .maxOutput = 1 << 20});
  if (!r || !r->status.Success()) return out;
  // Both streams count as the status text.
  const std::string text = r->out + r->err;
  return {.loggedIn = true,
          .identity = hashLoginStatusOutput(text),
          .account = accountFingerprintFromLoginStatus(text)};
}

std::string passiveDiskAccountFingerprint() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if ((!set("VESK_AGY_HOME") && config::Isolated()) || set("VESK_PROJECTS") ||
      set("VESK_CODEBUDDY_HOME"))
    return "";
  const std::string home = Home();
  if (home.empty()) return "";
  const std::string path = home + "/google_accounts.json";
  if (!fileAbove(path, 0, 65536)) return "";
  Result<std::string> text = config::ReadFile(path);
  if (!text) return "";
  Result<jsx::Value> doc = jsx::Decode(*text);
  if (!doc || !doc->AsObject()) return "";
  const std::string email = firstEmail(jsx::Trim(jsx::Str(jsx::Get(*doc, "active"))));
  return email.empty() ? "" : usage::AccountHash("agy", email);
}

bool passiveFileLoggedIn() {
  const std::string home = Home();
  return !home.empty() && fileAbove(home + "/oauth_creds.json", 2);
}

std::chrono::nanoseconds loginTTL(bool loggedIn) { return config::Tick(loggedIn ? 60s : 20s); }

std::chrono::nanoseconds loginTTLWithRunning(bool loggedIn, bool loginRunning) {
  if (!loggedIn && loginRunning) return 0s;
  return loginTTL(loggedIn);
}

std::pair<bool, bool> loginOverride() {
  if (!config::Isolated()) return {false, false};
  auto exists = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  };
  if (const char* v = std::getenv("VESK_AGY_LOGIN_STATUS")) {
    const std::string word = AsciiLower(jsx::Trim(v));
    if (word.empty() || word == "0" || word == "false") return {false, true};
    if (word == "1" || word == "true") return {true, true};
    return {exists(v), true};
  }
  if (const char* k = std::getenv("VESK_AGY_KEYCHAIN"); k && *k) return {exists(k), true};
  const char* bin = std::getenv("VESK_AGY");
  if (!bin || !*bin) return {true, true};
  return {false, false};
}

// --- The checks -------------------------------------------------------------------------

bool LoggedIn() {
  if (auto [in, active] = loginOverride(); active) return in;
  const std::string path = Bin();
  if (path.empty()) return false;
  loginState& s = state();
  std::optional<jsonrpc::Signal> join;
  uint64_t gen;
  {
    std::lock_guard lock(s.mu);
    if (s.holdsFor(path) && s.statusAt != Clock::time_point{} &&
        Clock::now() - s.statusAt < loginTTLWithRunning(s.loggedIn, s.loginActive))
      return s.loggedIn;
    if (!s.hasStatus && s.refreshing && s.refreshGen == s.gen && s.refreshDone) join = s.refreshDone;
    gen = s.gen;
  }
  if (join) {
    join->WaitFor(kJoinWait);
    std::lock_guard lock(s.mu);
    if (s.holdsFor(path) && s.statusAt != Clock::time_point{}) return s.loggedIn;
    gen = s.gen;
  }
  LoginStatus r = runLoginStatus(path, std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit));
  bool changed;
  LoginChangeFn fn;
  {
    std::lock_guard lock(s.mu);
    changed = storeLocked(s, path, r, gen, false);
    fn = s.onChange;
  }
  callChange(fn, changed);
  return r.loggedIn;
}

bool CachedLoggedIn(const LoginChangeFn& onChange) {
  const std::string path = Bin();
  if (path.empty()) return false;
  if (auto [in, active] = loginOverride(); active) return in;
  loginState& s = state();
  bool start = false;
  jsonrpc::Signal done;
  uint64_t gen;
  bool answer;
  {
    std::lock_guard lock(s.mu);
    setCallbackLocked(s, onChange);
    if (s.holdsFor(path) && s.statusAt != Clock::time_point{} &&
        Clock::now() - s.statusAt < loginTTL(s.loggedIn))
      return s.loggedIn;
    done = requestRefreshLocked(s, start);
    gen = s.gen;
    answer = s.holdsFor(path) ? s.loggedIn : false;
    if (!s.holdsFor(path)) answer = passiveFileLoggedIn();
  }
  if (start) startRefresh(path, gen, done);
  return answer;
}

std::optional<jsonrpc::Signal> triggerOrJoinLoginRefresh(const LoginChangeFn& onChange) {
  const std::string path = Bin();
  if (path.empty() || loginOverride().second) return std::nullopt;
  loginState& s = state();
  bool start = false;
  jsonrpc::Signal done;
  uint64_t gen;
  {
    std::lock_guard lock(s.mu);
    setCallbackLocked(s, onChange);
    done = requestRefreshLocked(s, start);
    gen = s.gen;
  }
  if (start) startRefresh(path, gen, done);
  return done;
}

bool MarkAuth(bool loggedIn) {
  const std::string path = Bin();
  loginState& s = state();
  std::lock_guard lock(s.mu);
  const bool changed = !s.hasStatus || path != s.bin || loggedIn != s.loggedIn;
  s.hasStatus = true;
  s.loggedIn = loggedIn;
  if (loggedIn) {
    s.clearLoginURL();
    if (path != s.bin) {
      s.probed = false;
      s.identity.clear();
      s.account.clear();
    }
  } else {
    s.probed = false;
    s.identity = "out";
    s.account.clear();
  }
  s.bin = path;
  s.statusAt = Clock::now();
  ++s.gen;
  s.refreshAgain = false;
  return changed;
}

void ForgetLogin() {
  loginState& s = state();
  std::lock_guard lock(s.mu);
  s.forgetLocked();
}

bool ForceProbeLogin() {
  loginState& s = state();
  {
    std::lock_guard lock(s.mu);
    const bool firstRunning = !s.hasStatus && s.refreshing && s.refreshGen == s.gen && s.refreshDone;
    if (!firstRunning) s.forgetLocked();
  }
  return LoggedIn();
}

bool PassiveLoggedIn() {
  const std::string path = Bin();
  if (path.empty()) return false;
  loginState& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.holdsFor(path)) return s.loggedIn;
  }
  if (auto [in, active] = loginOverride(); active) return in;
  return passiveFileLoggedIn();
}

FreshIdentity ProbeFreshIdentity() {
  if (auto [in, active] = loginOverride(); active)
    return in ? FreshIdentity{"ok", true, true} : FreshIdentity{"out", false, true};
  const std::string path = Bin();
  if (path.empty()) return {};
  LoginStatus r = runLoginStatus(path, std::chrono::duration_cast<std::chrono::milliseconds>(kFreshLimit));
  loginState& s = state();
  bool changed;
  LoginChangeFn fn;
  {
    std::lock_guard lock(s.mu);
    changed = storeLocked(s, path, r, 0, true);  // clears the address when logged in
    ++s.gen;
    s.refreshAgain = false;
    fn = s.onChange;
  }
  callChange(fn, changed);
  return {r.identity, r.loggedIn, true};
}

std::string CachedIdentityHash() {
  const std::string path = Bin();
  loginState& s = state();
  std::lock_guard lock(s.mu);
  return s.holdsFor(path) ? s.identity : "";
}

namespace {
struct accountView {
  bool probed = false;
  bool loggedIn = false;
  std::string account;
};
accountView readAccount(const std::string& path, const LoginChangeFn& onChange) {
  loginState& s = state();
  std::lock_guard lock(s.mu);
  setCallbackLocked(s, onChange);
  return {s.probedFor(path), s.loggedIn, s.account};
}
std::string probedAnswer(const accountView& v) {
  if (!v.loggedIn) return "";
  return v.account.empty() ? passiveDiskAccountFingerprint() : v.account;
}
}  // namespace

std::string CachedAccountFingerprint(const LoginChangeFn& onChange) {
  if (auto [in, active] = loginOverride(); active) return in ? passiveDiskAccountFingerprint() : "";
  const std::string path = Bin();
  if (path.empty()) return "";
  accountView v = readAccount(path, onChange);
  if (!v.probed) {
    (void)triggerOrJoinLoginRefresh(onChange);
    return passiveDiskAccountFingerprint();
  }
  return probedAnswer(v);
}

bool hasCachedAccountFingerprint(const std::string& bin) {
  if (loginOverride().second || bin.empty()) return true;
  {
    loginState& s = state();
    std::lock_guard lock(s.mu);
    if (s.probedFor(bin)) return true;
  }
  return !passiveDiskAccountFingerprint().empty();
}

std::string resolveAccountFingerprintForQuota(const std::string& bin, const LoginChangeFn& onChange) {
  if (auto [in, active] = loginOverride(); active) return in ? passiveDiskAccountFingerprint() : "";
  if (bin.empty()) return "";
  accountView v = readAccount(bin, onChange);
  if (v.probed) return probedAnswer(v);
  if (std::string disk = passiveDiskAccountFingerprint(); !disk.empty()) {
    (void)triggerOrJoinLoginRefresh(onChange);
    return disk;
  }
  if (auto done = triggerOrJoinLoginRefresh(onChange)) {
    done->WaitFor(kQuotaWait);
    v = readAccount(bin, nullptr);
    if (v.probed) return probedAnswer(v);
  }
  return passiveDiskAccountFingerprint();
}

void ForgetLoginCallback() {
  loginState& s = state();
  std::lock_guard lock(s.mu);
  s.onChange = nullptr;
}

void SetLoginActiveForTesting(bool active) {
  loginState& s = state();
  std::lock_guard lock(s.mu);
  s.loginActive = active;
  ++s.gen;
}

void ResetLoginStateForTesting() {
  cancelActiveLogin();
  loginState& s = state();
  std::optional<jsonrpc::Signal> running;
  {
    std::lock_guard lock(s.mu);
    running = s.refreshDone;
  }
  if (running) running->WaitFor(30s);
  std::lock_guard lock(s.mu);
  s.forgetLocked();
  s.onChange = nullptr;
  s.loginActive = false;
}

namespace loginstate {
loginState& state() {
  static loginState* s = new loginState;
  return *s;
}
}  // namespace loginstate

}  // namespace vesk::agy
