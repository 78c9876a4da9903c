// Which login a Claude Code process runs with, noticing when it changes, and
// replacing the processes that still run with the old one without losing
// work; the login status cache; the guards against a second writer of the
// same session (a terminal outside the service, transcript lines this
// process did not write); and the resume anchor.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "base/strings.h"
#include "claude/proc.h"
#include "claude/runtime.h"
#include "config/config.h"
#include "config/files.h"
#include "osutil/process.h"
#include "osutil/procgroup.h"
#include "subenv/subenv.h"
#include "transcript/transcript.h"
#include "usage/usage.h"

namespace vesk::claude {

namespace {

// An unset variable and one holding only blanks both come back empty, so callers need just one
// test for "not configured".
std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

// The first 8 bytes of the SHA-256 of `data` as 16 lower-case hex digits.
std::string hex16(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

std::string apiKey() { return envTrim("ANTHROPIC_API_KEY"); }

// A missing key and a value that is not a string both read as empty, so callers cannot tell the
// two apart.
std::string str(const jsx::Value& v, std::string_view k) {
  const std::string* s = jsx::Get(v, k).AsString();
  return s ? *s : std::string();
}

bool boolOf(const jsx::Value& v, std::string_view k) {
  const bool* b = jsx::Get(v, k).AsBool();
  return b && *b;
}

// The first `n` characters of a UTF-8 text.
std::string firstRunes(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // One step over the lead byte, then the inner loop passes the continuation bytes (binary
    // 10xxxxxx), so the cut never lands inside a multi-byte character.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return s.substr(0, i);
}

// Tells real conversation turns from side chains, meta entries and bookkeeping. Both the drift
// check and the resume anchor rest on it, so loosening it changes what counts as a foreign line
// and where a resume may start.
bool isMainChain(const tailEntry& e) {
  return !e.uuid.empty() && (e.type == "user" || e.type == "assistant") && !e.isSidechain && !e.isMeta;
}

}  // namespace

// --- Fingerprints ------------------------------------------------------------------

std::string DiskAuthFingerprint() {
  // Gathers the API key and, for each credential file found, its name, size, modification time and
  // content into one buffer and hashes that. Rewriting a file with the same content still changes
  // the result through the time. With no key and no file the result is empty, which
  // detectAuthChangeFresh reads as "nothing left on disk".
  std::string data;
  if (std::string key = apiKey(); !key.empty()) {
    data += "env:ANTHROPIC_API_KEY";
    data += '\0';
    data += key;
    data += '\n';
  }
  std::string dir = ConfigDir();
  for (const char* name : {".credentials.json", "credentials.json", "oauth_credentials.json"}) {
    std::string path = dir + "/" + name;
    struct stat st {};
    // A missing file adds nothing at all, so creating or deleting one of the three changes the
    // fingerprint too.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    data += fmt::format("{}{}{}{}{}{}", name, '\0', static_cast<int64_t>(st.st_size), '\0', ns, '\0');
    // A file above 256 KiB counts only by name, size and time; its content is not read.
    if (st.st_size > 0 && st.st_size <= 262144) {
      std::ifstream in(path, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The file may have grown since the stat call, so the limit is applied once more to what was
      // really read.
      if (content.size() > 262144) content.resize(262144);
      data += content;
    }
    data += '\n';
  }
  if (data.empty()) return {};
  return "disk:" + hex16(data);
}

// Yields "out" when logged out, "ok" or "m:" plus the method when no account detail is known, and
// otherwise "id:" plus a hash. Fields are trimmed and lowered first, so a change of letter case is
// not a new identity. The last argument, the subscription type, is left out, so a plan change
// alone keeps the identity.
std::string hashClaudeAuthIdentity(bool loggedIn, std::string_view method, std::string_view email,
                                   std::string_view accountUUID, std::string_view orgID, std::string_view) {
  if (!loggedIn) return "out";
  std::string m = AsciiLower(TrimSpace(method)), e = AsciiLower(TrimSpace(email)),
              a = AsciiLower(TrimSpace(accountUUID)), o = AsciiLower(TrimSpace(orgID));
  if (e.empty() && a.empty() && o.empty()) return m.empty() ? "ok" : "m:" + m;
  // The zero bytes keep the field borders in the hash: without them "ab" + "c" and "a" + "bc"
  // would give the same identity.
  std::string joined = m + '\0' + e + '\0' + a + '\0' + o;
  return "id:" + hex16(joined);
}

// Keyed on the account UUID, with the email used only when there is no UUID. Method and
// organisation play no part, so the same account reached by another login method keeps its value.
std::string quotaAccountFingerprint(bool loggedIn, std::string_view, std::string_view email,
                                    std::string_view accountUUID, std::string_view, std::string_view) {
  if (!loggedIn) return {};
  std::string id(TrimSpace(accountUUID));
  if (id.empty()) id = std::string(TrimSpace(email));
  return usage::AccountHash("claude", id);
}

// The environment for the `auth` subcommands. A set VESK_CLAUDE_CONFIG replaces CLAUDE_CONFIG_DIR,
// so that they act on the configured directory.
std::vector<std::string> claudeAuthEnv() {
  std::vector<std::string> env = subenv::Build({});
  if (std::string dir = envTrim("VESK_CLAUDE_CONFIG"); !dir.empty()) env = subenv::SetEnv(env, "CLAUDE_CONFIG_DIR", dir);
  return env;
}

namespace {

// The maximum time point stands for "no deadline" and selects the fallback. A deadline already
// past gives 1 ms, never zero or a negative timeout.
std::chrono::milliseconds timeLeft(const agent::Ctx& ctx, std::chrono::milliseconds fallback) {
  if (ctx.deadline == agent::Ctx::Clock::time_point::max()) return fallback;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - agent::Ctx::Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

}  // namespace

// With an API key set, the answer comes from the key alone and no process is started. Otherwise
// the CLI's JSON report is parsed, whatever its exit status. A failed run, empty output or
// anything but a JSON object returns with `ran` set and the identity "out"; `ran` stays unset only
// when there is no binary.
AuthProbe probeAuthDetail(const agent::Ctx& ctx) {
  std::string bin = Bin();
  if (bin.empty()) return {};
  if (std::string key = apiKey(); !key.empty())
    return {.ran = true, .loggedIn = true, .method = "api_key", .identity = "key:" + hex16(key)};
  osutil::Command cmd{.program = bin, .args = {"auth", "status", "--json"}, .env = claudeAuthEnv()};
  auto out = osutil::Run(std::move(cmd), {.timeout = timeLeft(ctx, std::chrono::seconds(6))});
  AuthProbe r{.ran = true, .identity = "out"};
  if (!out) return r;
  std::string_view text = TrimSpace(out->out);
  if (text.empty()) return r;
  auto v = jsx::Decode(text);
  if (!v || !v->AsObject()) return r;
  bool logged = boolOf(*v, "loggedIn");
  std::string method = str(*v, "authMethod"), email = str(*v, "email"), acct = str(*v, "accountUuid"),
              org = str(*v, "orgId"), sub = str(*v, "subscriptionType");
  r.loggedIn = logged;
  r.method = method;
  r.identity = hashClaudeAuthIdentity(logged, method, email, acct, org, sub);
  r.quotaAccount = quotaAccountFingerprint(logged, method, email, acct, org, sub);
  return r;
}

// Returns nullopt on success. `rt` may be null, in which case no running login is cancelled first.
agent::MaybeFail Logout(const agent::Ctx& ctx, Runtime* rt) {
  std::string bin = Bin();
  if (bin.empty()) return agent::NewFail(409, "这台电脑上没有安装 Claude Code");
  if (rt) rt->cancelActiveClaudeLogin();
  if (ctx.Done()) return agent::NewFail(409, "操作已取消");
  osutil::Command cmd{.program = bin, .args = {"auth", "logout"}, .env = claudeAuthEnv()};
  // The caller's deadline can shorten the 20 s limit but not extend it: 60 s left still gives 20
  // s, 5 s left gives 5 s.
  auto limit = std::min(timeLeft(ctx, std::chrono::seconds(20)), std::chrono::milliseconds(20000));
  auto out = osutil::Run(std::move(cmd), {.timeout = limit});
  if (out && out->status.Success()) return std::nullopt;
  if (!out && out.error().code == Code::kTimeout) {
    // A limit below 20 s came from the caller's deadline, so running into it is reported as a
    // cancellation (409), not as a slow logout (504).
    if (ctx.Done() && limit < std::chrono::milliseconds(20000)) return agent::NewFail(409, "操作已取消");
    return agent::NewFail(504, "退出 Claude Code 登录超时，请重试");
  }
  std::string text = out ? std::string(TrimSpace(out->out + out->err)) : out.error().message;
  if (text.empty()) return agent::NewFail(502, "退出 Claude Code 登录失败，请重试");
  // The limit counts characters, not bytes, so Chinese text is not cut mid-character. The ellipsis
  // is added only when something was dropped.
  if (std::string cut = firstRunes(text, 160); cut.size() < text.size()) text = cut + "…";
  return agent::NewFail(502, "退出 Claude Code 登录失败：" + text);
}

// A plain substring search over the lowered text, so new phrases must be written in lower case.
// The bare numbers carry a space on one side: "HTTP 401" matches through " 401", while "id14017"
// matches nothing.
bool isAuthOrQuotaError(std::string_view textIn) {
  std::string_view t = TrimSpace(textIn);
  if (t.empty()) return false;
  std::string low = AsciiLower(t);
  static const char* const kPhrases[] = {
      "authentication_error", "rate_limit_error", "resource_exhausted", "unauthenticated", "unauthorized",
      "invalid api key", "invalid_api_key", "not logged in", "oauth token", "token expired", "too many requests",
      "api error: 401", "api error: 429", "status 401", "status 429", "code\":401", "code\": 401",
      "code\":429", "code\": 429", "401 ", " 401", "429 ", " 429", "hit your 5-hour limit",
      "hit your weekly limit", "未登录", "登录已失效", "请求过于频繁", "已达速率上限", "已达额度上限",
      "已用完 5 小时额度", "已用完 7 天额度"};
  for (const char* ph : kPhrases)
    if (low.find(ph) != std::string::npos) return true;
  return false;
}

// How long a cached status counts as fresh. While a login is running and none is known yet, the
// zero makes the "age < TTL" test fail each time, so a finished login is noticed at the next
// query.
std::chrono::milliseconds authStatusTTL(bool loggedIn, bool loginRunning) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (loggedIn) return duration_cast<milliseconds>(config::Tick(std::chrono::seconds(60)));
  if (loginRunning) return milliseconds(0);
  return duration_cast<milliseconds>(config::Tick(std::chrono::seconds(20)));
}

// --- The login status cache ----------------------------------------------------------

std::string Runtime::cachedAuthIdentity() {
  std::string bin = Bin();
  if (bin.empty()) return {};
  std::lock_guard lk(authMu_);
  // An entry counts only if it has been stamped and was taken with the same binary. Its age is
  // ignored here.
  if (authAt_ != std::chrono::steady_clock::time_point{} && authBin_ == bin) return authIdentity_;
  return {};
}

// Call with authMu_ held. Both flags are worked out before the fields are overwritten. `became`
// marks the step from logged out, or from no valid entry, to logged in; a second logged-in result
// for the same binary sets it to false, even if the account differs.
void Runtime::storeAuthLocked(const AuthProbe& r, bool& changed, bool& became) {
  std::string bin = Bin();
  bool had = authAt_ != std::chrono::steady_clock::time_point{} && authBin_ == bin;
  changed = !had || authInst_ != r.ran || authLogged_ != r.loggedIn || authMethod_ != r.method ||
            authIdentity_ != r.identity || authAccountFP_ != r.quotaAccount;
  became = (!had || !authLogged_) && r.loggedIn;
  authAt_ = std::chrono::steady_clock::now();
  authBin_ = bin;
  authInst_ = r.ran;
  authLogged_ = r.loggedIn;
  authMethod_ = r.method;
  authIdentity_ = r.identity;
  authAccountFP_ = r.quotaAccount;
}

// The blocking query: it returns a fresh cache entry or waits up to 6 s for a probe. The probe
// runs without authMu_, so other readers are not held up.
Runtime::AuthState Runtime::AuthStatus(const agent::Ctx& ctx) {
  std::string bin = Bin();
  if (bin.empty()) return {};
  if (!apiKey().empty()) return {true, true, "api_key"};
  uint64_t gen;
  {
    std::lock_guard lk(authMu_);
    if (authAt_ != std::chrono::steady_clock::time_point{} && authBin_ == bin &&
        std::chrono::steady_clock::now() - authAt_ < authStatusTTL(authLogged_, isClaudeLoginRunning()))
      return {authInst_, authLogged_, authMethod_};
    gen = authGen_;
  }
  AuthProbe r = probeAuthDetail(ctx.WithTimeout(std::chrono::seconds(6)));
  bool changed = false, became = false;
  {
    std::lock_guard lk(authMu_);
    // If the cache was invalidated during the probe, the result may describe the old login and
    // must not be stored. The caller still gets it as the answer.
    if (authGen_ == gen) storeAuthLocked(r, changed, became);
  }
  if (r.loggedIn) clearClaudeActiveLoginURL();
  // Quota figures read before this login may belong to another account. mu_ is taken only after
  // authMu_ has been released, so the two are not nested here.
  if (became) {
    std::lock_guard lk(mu_);
    quota_.reset();
  }
  if (changed) notify();
  return {r.ran, r.loggedIn, r.method};
}

// Does not wait for a probe. An expired entry is returned as it is while a background refresh
// runs; without an entry the answer is the guess from PassiveAuthStatus.
Runtime::AuthState Runtime::CachedAuthStatus() {
  std::string bin = Bin();
  if (bin.empty()) return {};
  if (!apiKey().empty()) return {true, true, "api_key"};
  bool start = false;
  AuthState out;
  bool have = false;
  {
    std::lock_guard lk(authMu_);
    bool same = authAt_ != std::chrono::steady_clock::time_point{} && authBin_ == bin;
    if (same) {
      out = {authInst_, authLogged_, authMethod_};
      have = true;
      if (std::chrono::steady_clock::now() - authAt_ < authStatusTTL(authLogged_, isClaudeLoginRunning())) return out;
    }
    if (!authRefreshing_) {
      authRefreshing_ = true;
      authRefreshGen_ = authGen_;
      start = true;
    } else if (authRefreshGen_ != authGen_) {
      // The refresh under way began before the last invalidation, so its result will be dropped.
      // This asks it for another pass instead of starting a second task.
      authWantReval_ = true;
    }
  }
  if (start) spawnTask([this] { refreshAuthAsync(); });
  return have ? out : PassiveAuthStatus();
}

// Asks for a further pass even if the running refresh belongs to the current generation, since its
// probe may have started before the event that led to this call.
void Runtime::TriggerAuthRefresh() {
  if (Bin().empty() || !apiKey().empty()) return;
  {
    std::lock_guard lk(authMu_);
    if (authRefreshing_) {
      authWantReval_ = true;
      return;
    }
    authRefreshing_ = true;
    authRefreshGen_ = authGen_;
  }
  spawnTask([this] { refreshAuthAsync(); });
}

// Whoever starts this must have set authRefreshing_ and authRefreshGen_ under authMu_; that flag
// keeps it to one refresh at a time. Each pass probes without the lock, stores the result if the
// generation still fits, and repeats if another pass was requested meanwhile.
void Runtime::refreshAuthAsync() {
  for (;;) {
    AuthProbe r = probeAuthDetail(agent::Ctx::Background().WithTimeout(std::chrono::seconds(8)));
    bool changed = false, became = false, again = false;
    {
      std::lock_guard lk(authMu_);
      if (authGen_ == authRefreshGen_) storeAuthLocked(r, changed, became);
      if (!authWantReval_) {
        authRefreshing_ = false;
      } else {
        authWantReval_ = false;
        // authRefreshing_ stays set across the repeat, and the new pass takes over the current
        // generation so that its result can be stored.
        authRefreshGen_ = authGen_;
        again = true;
      }
    }
    if (changed) notify();
    if (!again) return;
    // The binary vanished between passes. The flag has to be released here, or no later refresh
    // could start.
    if (Bin().empty()) {
      std::lock_guard lk(authMu_);
      authRefreshing_ = false;
      return;
    }
  }
}

// Answers without running the CLI: first from a cache entry of whatever age, then from the
// credential file alone.
Runtime::AuthState Runtime::PassiveAuthStatus() {
  std::string bin = Bin();
  if (bin.empty()) return {};
  if (!apiKey().empty()) return {true, true, "api_key"};
  {
    std::lock_guard lk(authMu_);
    if (authAt_ != std::chrono::steady_clock::time_point{} && authBin_ == bin)
      return {authInst_, authLogged_, authMethod_};
  }
  std::string cred = config::UserHome() + "/.claude/.credentials.json";
  struct stat st {};
  // Only the size is checked, not the content. A file holding just "{}" has 2 bytes and counts as
  // logged out.
  if (::stat(cred.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 2) return {true, true, "oauth"};
  return {true, false, {}};
}

// The zero time marks the entry as absent, and the new generation makes probes already running
// discard their results. authInst_ can stay as it is because readers check the time first.
void Runtime::invalidateAuthStatusOnly() {
  std::lock_guard lk(authMu_);
  authAt_ = {};
  authBin_.clear();
  authLogged_ = false;
  authMethod_.clear();
  authIdentity_.clear();
  authAccountFP_.clear();
  ++authGen_;
  authWantReval_ = false;
}

void Runtime::InvalidateAuthCache() {
  invalidateAuthStatusOnly();
  std::lock_guard lk(mu_);
  quota_.reset();
}

void Runtime::Warmup(bool) {
  if (!Bin().empty()) TriggerAuthRefresh();
}

bool Runtime::hasCachedAuth() {
  std::lock_guard lk(authMu_);
  return authAt_ != std::chrono::steady_clock::time_point{};
}

// Empty means unknown, logged out or using an API key. Without a valid entry it starts or extends
// a background refresh, so a later call can give the account; the age of an entry is not checked.
std::string Runtime::QuotaAccount() {
  std::string bin = Bin();
  if (bin.empty() || !apiKey().empty()) return {};
  bool start = false;
  std::string out;
  {
    std::lock_guard lk(authMu_);
    bool valid = authAt_ != std::chrono::steady_clock::time_point{} && authBin_ == bin;
    if (!valid) {
      if (authRefreshing_) {
        if (authRefreshGen_ != authGen_) authWantReval_ = true;
      } else {
        authRefreshing_ = true;
        authRefreshGen_ = authGen_;
        start = true;
      }
    } else if (authLogged_) {
      out = authAccountFP_;
    }
  }
  if (start) spawnTask([this] { refreshAuthAsync(); });
  return out;
}

// --- Recycling --------------------------------------------------------------------------

Runtime::Recycled Runtime::recycleMatching(const std::function<bool(sessionProc&)>& test) {
  // Matching processes that are fully idle are removed from the map and closed; busy ones are only
  // marked staleAuth, so that their turn can finish. mu_ is taken before the process's own mutex,
  // an order that closeStaleProcAsync and closeProcIfSame share and that must be kept to avoid
  // deadlock.
  Recycled r;
  std::vector<ProcPtr> close;
  {
    std::lock_guard lk(mu_);
    for (auto it = procs_.begin(); it != procs_.end();) {
      ProcPtr p = it->second;
      std::lock_guard plk(p->mu);
      if (!p->closing && test(*p)) {
        if (p->fullyIdleLocked()) {
          p->closing = true;
          close.push_back(p);
          it = procs_.erase(it);
          ++r.closed;
          continue;
        }
        p->staleAuth = true;
        ++r.stale;
      }
      ++it;
    }
  }
  // Closing waits until mu_ is released, so that shutting down processes does not block the other
  // sessions.
  for (const ProcPtr& p : close) closeNow(*p);
  if (!close.empty()) notify();
  return r;
}

Runtime::Recycled Runtime::RecycleAfterAuthChange() {
  return recycleMatching([](sessionProc&) { return true; });
}

// Both fingerprints are computed before any lock is taken. Identities are compared only when both
// are known, since an empty one means "not probed yet" and would otherwise recycle processes for
// no reason. Processes already marked stale are taken again, which closes those that have become
// idle since.
Runtime::Recycled Runtime::RecycleIfAuthChanged() {
  std::string fp = DiskAuthFingerprint();
  std::string id = cachedAuthIdentity();
  return recycleMatching([&](sessionProc& p) {
    return p.staleAuth || p.authDiskFP != fp || (!p.authIdentityFP.empty() && !id.empty() && p.authIdentityFP != id);
  });
}

// Everything is checked again inside the task, because by then the session may have a new process
// or a new turn. A process with authRetrying set is left alone: tryAutoRebindAndRetry decides what
// happens to it.
void Runtime::closeStaleProcAsync(const ProcPtr& p) {
  spawnTask([this, p] {
    {
      std::lock_guard lk(mu_);
      auto it = procs_.find(p->id);
      if (it == procs_.end() || it->second != p) return;
      std::lock_guard plk(p->mu);
      if (!p->staleAuth || !p->fullyIdleLocked() || p->authRetrying) return;
      p->closing = true;
      procs_.erase(it);
    }
    log("Claude 会话 " + p->id + " 当前轮次已结束，自动回收旧登录态常驻进程");
    closeNow(*p);
    notify();
  });
}

// Closes without asking whether the process is idle. The pointer comparison protects a newer
// process that has taken over the same id; false means `p` was no longer the registered one and
// nothing was done.
bool Runtime::closeProcIfSame(std::string_view id, const ProcPtr& p) {
  {
    std::lock_guard lk(mu_);
    auto it = procs_.find(id);
    if (it == procs_.end() || it->second != p) return false;
    procs_.erase(it);
    std::lock_guard plk(p->mu);
    p->closing = true;
  }
  closeNow(*p);
  notify();
  return true;
}

// Bypasses the status cache. The result holds `changed`, then `loggedIn`. A different, non-empty
// disk fingerprint is taken as a new login without a probe; if nothing is left on disk, the probe
// decides whether a login remains.
Runtime::AuthChange Runtime::detectAuthChangeFresh(const std::string& diskFP, const std::string& identity) {
  std::string now = DiskAuthFingerprint();
  auto ctx = agent::Ctx::Background().WithTimeout(std::chrono::seconds(5));
  if (now != diskFP) {
    if (!now.empty()) return {true, true};
    return {true, probeAuthDetail(ctx).loggedIn};
  }
  AuthProbe r = probeAuthDetail(ctx);
  if (!r.ran) return {false, false};
  // The process was started under some login, so finding none now counts as a change even though
  // the disk looks the same.
  if (!r.loggedIn) return {true, false};
  return {!r.identity.empty() && !identity.empty() && r.identity != identity, true};
}

// After an auth or quota error, replaces the process and sends the same prompt once more, provided
// the login changed or the process was already marked stale. On the paths where it gives up
// without closing a still registered process, authRetrying is cleared so that normal recycling can
// resume.
void Runtime::tryAutoRebindAndRetry(const ProcPtr& p, claudeAuthPrompt prompt, bool staleAuth) {
  std::string id, folder, diskFP, identity;
  bool requirePerm;
  {
    // The values are copied because the check that follows can take seconds and must not hold the
    // process's mutex.
    std::lock_guard lk(p->mu);
    id = p->id;
    folder = p->cwd;
    requirePerm = p->requirePerm;
    diskFP = p->authDiskFP;
    identity = p->authIdentityFP;
  }
  AuthChange ch = detectAuthChangeFresh(diskFP, identity);
  if (!stillCurrent(p)) return;
  {
    std::lock_guard lk(p->mu);
    // State may have moved on during the probe. A newer prompt shows as a different promptSeq, and
    // resending the old one would then repeat outdated input.
    if (p->closing || p->promptSeq != prompt.seq || !p->fullyIdleLocked() || !(ch.changed || staleAuth)) {
      p->authRetrying = false;
      return;
    }
  }
  // With no login a retry could not succeed, so the process is closed and the prompt is not sent
  // again.
  if (!ch.loggedIn) {
    log("检测到 Claude Code 已退出登录，回收旧会话进程 " + id);
    closeProcIfSame(id, p);
    InvalidateAuthCache();
    notify();
    return;
  }
  log("Claude 会话 " + id + " 收到鉴权/额度错误且检测到登录态变更，自动重建进程并重试 1 次");
  if (!closeProcIfSame(id, p)) {
    std::lock_guard lk(p->mu);
    p->authRetrying = false;
    return;
  }
  // The cached identity may still describe the previous login, so it is dropped before the session
  // is rebuilt.
  InvalidateAuthCache();
  // One 40 s budget covers both the resume and the resend.
  auto ctx = agent::Ctx::Background().WithTimeout(std::chrono::seconds(40));
  if (auto f = resumeWithAuthInherit(ctx, &prompt, true, id, folder, requirePerm, {}, {}, {})) {
    log("Claude 会话 " + id + " 换号自动重建失败：" + f->Msg);
    notify();
    return;
  }
  SendResult r = sendInternal(ctx, id, true, prompt.text, prompt.parts, {.Force = prompt.force});
  if (r.fail) {
    log("Claude 会话 " + id + " 换号自动重试发送失败：" + r.fail->Msg);
    notify();
  }
}

// --- Second writers ---------------------------------------------------------------------

std::vector<tailEntry> readTailEntries(const std::string& path, int64_t bytes) {
  std::vector<tailEntry> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  in.seekg(0, std::ios::end);
  int64_t size = in.tellg();
  if (size <= 0) return out;
  // For a 5 MiB file and a limit of 2 MiB, reading starts at 3 MiB; a file within the limit is
  // read from the beginning.
  int64_t start = size > bytes ? size - bytes : 0;
  in.seekg(start);
  if (!in) return out;
  std::string line;
  if (start > 0) std::getline(in, line);  // the cut first line
  while (std::getline(in, line)) {
    // A line cut here is normally no longer valid JSON and is then skipped by the decode below.
    if (line.size() > kLineCap) line.resize(kLineCap);
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.front() != '{') continue;
    auto v = jsx::Decode(t);
    if (!v) continue;
    tailEntry e;
    e.type = str(*v, "type");
    if (e.type.empty()) continue;
    e.uuid = str(*v, "uuid");
    e.isSidechain = boolOf(*v, "isSidechain");
    e.isMeta = boolOf(*v, "isMeta");
    e.isQueuedCommand = boolOf(*v, "isQueuedCommand");
    const jsx::Value& c = jsx::Get(jsx::Get(*v, "message"), "content");
    // Content may be a plain string or a list of blocks. Keeping it as JSON text lets
    // SafeResumeAnchor search both forms in the same way.
    if (!c.IsAbsent()) e.content = jsx::Marshal(c).value_or("");
    out.push_back(std::move(e));
  }
  return out;
}

// Guards against a pid from an old session file that the system has since given to some other
// program.
bool isClaudeProcess(int pid) {
  if (pid <= 0 || !osutil::ProcessAlive(pid)) return false;
  // Not a stream: a process that ends mid-read fails it with ESRCH, which a
  // stream buffer throws for.
  const std::string cmd = config::ReadFile(fmt::format("/proc/{}/cmdline", pid)).value_or("");
  if (cmd.empty()) return false;
  std::vector<std::string> args;
  for (size_t i = 0; i < cmd.size();) {
    size_t z = cmd.find('\0', i);
    if (z == std::string::npos) z = cmd.size();
    args.push_back(cmd.substr(i, z - i));
    i = z + 1;
  }
  auto base = [](const std::string& a) { return a.substr(a.find_last_of('/') == std::string::npos ? 0 : a.find_last_of('/') + 1); };
  auto named = [&](const std::string& a) { return base(a) == "claude" || base(a) == "claude.exe"; };
  if (named(args[0])) return true;
  std::error_code ec;
  // Catches a process whose argv[0] was changed. If the link cannot be read, the error code
  // variant gives an empty path, which matches no name.
  if (named(std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string())) return true;
  // node (or bun) running Claude Code's script.
  std::string b0 = base(args[0]);
  if (b0 == "node" || b0 == "nodejs" || b0 == "bun") {
    for (size_t i = 1; i < args.size() && i < 4; ++i) {
      // The first argument that looks like a script decides. "/lib/claude-code/cli.js" gives true,
      // while "/app/cli.js" stops the search with false because its path lacks "claude".
      if (args[i].find("claude-code") != std::string::npos || base(args[i]) == "claude" ||
          base(args[i]) == "cli.js")
        return args[i].find("claude") != std::string::npos;
    }
  }
  return false;
}

// Looks through the session files for this id and returns the first live Claude process that is
// not in `own`. Files left behind by ended processes are passed over by the liveness check,
// unreadable or half-written ones by the decode.
std::optional<int> FindExternalOwner(std::string_view id, const std::set<int>& own) {
  if (id.empty()) return std::nullopt;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(SessionsDir(), ec)) {
    if (!e.is_directory(ec) && e.path().extension() == ".json") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting gives the same answer each time when several files
  // name the session.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto v = jsx::Decode(text);
    if (!v || !v->AsObject() || str(*v, "sessionId") != id) continue;
    int pid = jsx::IsNumber(jsx::Get(*v, "pid")) ? static_cast<int>(jsx::Num(jsx::Get(*v, "pid"))) : 0;
    // Without a usable pid field the file name serves: "4321.json" gives 4321. A name that is not
    // a number gives 0 and is rejected below.
    if (pid < 1) pid = std::atoi(f.stem().c_str());
    if (pid > 0 && !own.contains(pid) && isClaudeProcess(pid)) return pid;
  }
  return std::nullopt;
}

// True when a conversation turn with an unknown uuid follows the last known one. With known {A, B}
// and a tail of A, B, C, `last` is 1 and C is reported. An empty `known` gives nothing to compare
// with and returns false.
bool HasExternalDrift(const std::string& path, const std::set<std::string, std::less<>>& known) {
  if (path.empty() || known.empty()) return false;
  std::vector<tailEntry> tail = readTailEntries(path, 2097152);
  if (tail.empty()) return false;
  ptrdiff_t last = -1;
  for (size_t i = 0; i < tail.size(); ++i)
    if (!tail[i].uuid.empty() && known.contains(tail[i].uuid)) last = static_cast<ptrdiff_t>(i);
  // Unknown entries before the last known one are ignored. If no known entry lies within the tail,
  // the scan starts at its beginning, so one main-chain entry is enough for drift.
  for (size_t i = last < 0 ? 0 : static_cast<size_t>(last) + 1; i < tail.size(); ++i)
    if (isMainChain(tail[i]) && !known.contains(tail[i].uuid)) return true;
  return false;
}

// Walks back from the end past interrupted or refused user turns and returns the uuid of the turn
// before them. For user A, assistant B, interrupted C the result is B. If the newest turn is an
// ordinary one, the result is empty: no anchor is needed.
std::string SafeResumeAnchor(const std::string& path) {
  if (path.empty()) return {};
  std::vector<tailEntry> tail = readTailEntries(path, 2097152);
  bool skipped = false;
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
    // Queued commands are passed over without setting `skipped`, so on their own they do not
    // produce an anchor.
    if (!isMainChain(*it) || it->isQueuedCommand) continue;
    bool interrupted = it->type == "user" && (it->content.find("[Request interrupted by user") != std::string::npos ||
                                              it->content.find("The user doesn't want to proceed with this tool use.") !=
                                                  std::string::npos);
    if (interrupted) {
      skipped = true;
      continue;
    }
    return skipped ? it->uuid : std::string();
  }
  return {};
}

}  // namespace vesk::claude
