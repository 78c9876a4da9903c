// The Codex account as the runtime sees it: login checks (on the running
// app-server, else `codex login status`), their short-lived cache and one
// background re-check at a time, starting a login and logging out; and the
// rate limits of the account with their own cache, back-off and quota row.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "agent/login.h"
#include "base/strings.h"
#include "clikit/find.h"
#include "clikit/stream.h"
#include "config/config.h"
#include "osutil/browser.h"
#include "osutil/process.h"
#include "codex/runtime.h"

namespace vesk::codex {

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::seconds;

// A larger auth.json enters the fingerprint by size and modification time alone.
constexpr size_t kAuthFileHashCap = 262144;

// Cache ages and back-offs pass through config::Tick here, while the deadlines of requests and
// programs in this file are plain seconds.
Clock::duration scaled(seconds s) {
  return std::chrono::duration_cast<Clock::duration>(config::Tick(s));
}

// Gives "" both for no account and for an account without an address, so callers must read "" as
// "not known", not as a different user.
std::string lowerEmail(const std::optional<AccountInfo>& a) {
  return a ? AsciiLower(TrimSpace(a->email)) : "";
}

bool isAPIKey(const std::optional<AccountInfo>& a) {
  return a && AsciiLower(TrimSpace(a->type)) == "apikey";
}

// The first `n` code points of `text`, "…" after a cut.
std::string cutWithEllipsis(std::string_view text, size_t n) {
  // Bytes of the form 10xxxxxx continue a code point and are not counted, so the cut falls on the
  // start of a character. With n = 2, "abc" gives "ab…" and "ab" comes back whole, because the cut
  // needs a third code point.
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == n) return std::string(text.substr(0, i)) + "…";
  }
  return std::string(text);
}

}  // namespace

// ---- the login on disk --------------------------------------------------------

std::string DiskAuthFingerprint() {
  // Hashes what a login could come from: the trimmed key of the environment and auth.json of the
  // Codex home. With neither present the result is "", which is how "no login on disk" differs
  // from every real fingerprint.
  std::string fed;
  const char* env = std::getenv("OPENAI_API_KEY");
  if (std::string_view key = TrimSpace(env ? env : ""); !key.empty()) {
    // The length is spelled out because the literal holds a NUL as separator: 18 characters and
    // the NUL make 19. Taken as a plain C string it would lose that byte.
    fed += std::string_view("env:OPENAI_API_KEY\0", 19);
    fed += key;
    fed += '\n';
  }
  if (std::string home = codexHomeDir(); !home.empty()) {
    std::string path = (std::filesystem::path(home) / "auth.json").string();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      // Size and nanosecond time go in beside the contents, so a file written again with the same
      // bytes and a new time still changes the fingerprint.
      int64_t nanos = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      fed += fmt::format("auth.json{}{}{}{}{}", '\0', int64_t(st.st_size), '\0', nanos, '\0');
      if (st.st_size >= 1 && size_t(st.st_size) <= kAuthFileHashCap) {
        std::ifstream in(path, std::ios::binary);
        std::string body(kAuthFileHashCap, '\0');
        in.read(body.data(), std::streamsize(body.size()));
        // Only the bytes actually read are added, so an unreadable or shrunken file does not feed
        // the zero padding of the buffer.
        fed.append(body.data(), size_t(in.gcount()));
      }
      fed += '\n';
    }
  }
  if (fed.empty()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(fed.data(), fed.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out = "disk:";
  // Eight of the 32 digest bytes are kept: "disk:" and 16 hex digits, 21 characters in all.
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// ---- checks ---------------------------------------------------------------------

bool Runtime::isClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

// A logged-out answer expires sooner, so a login made outside this program is noticed after 20 s
// rather than 60 (before scaling).
Clock::duration Runtime::accountCacheTTL(bool loggedIn) {
  return scaled(seconds(loggedIn ? 60 : 20));
}

// Asks up to three sources in turn under one shared deadline of 6 s: the running app-server, then
// `codex login status`, then, only with `active`, an app-server started for the purpose. If none
// gives an answer the default probe is returned, which callers treat as unknown and not as logged
// out.
Runtime::accountProbe Runtime::probeAccount(bool active) {
  if (!CodexInstalled() || isClosed()) return {};
  auto ctx = agent::Ctx::Background().WithTimeout(std::chrono::seconds(6));
  auto viaServer = [&](Client& c) -> std::optional<accountProbe> {
    auto r = c.AccountRead(ctx, false);
    // A failed read yields nullopt, which sends the caller on to the next source; a successful
    // read without an account is a real "logged out".
    if (!r) return std::nullopt;
    // No account and no login needed: an API key or a model provider of
    // config.toml serves the app-server, which counts as logged in (with no
    // ChatGPT plan to read limits of).
    if (!r->account && !r->requiresOpenaiAuth) return accountProbe{probeState::in, AccountInfo{.type = "apiKey"}};
    return accountProbe{r->account ? probeState::in : probeState::out, r->account};
  };
  if (auto c = currentClient())
    if (auto p = viaServer(*c)) return *p;
  auto [in, known] = LoginStatusCLI(ctx);
  if (known) {
    if (in) return {probeState::in, AccountInfo{.type = "chatgpt"}};
    return {probeState::out, std::nullopt};
  }
  if (active && !isClosed())
    if (auto c = ensureClient(ctx))
      if (auto p = viaServer(**c)) return *p;
  return {};
}

// Stores a probe's answer and returns whether listeners need to hear of it. Both callers drop
// unknown probes first, so whatever is not `in` means logged out here.
bool Runtime::applyAccountProbe(uint64_t gen, const accountProbe& p) {
  std::unique_lock lk(metaMu_);
  // clearMetaCaches raises accountGen_. A probe begun before that describes the former login and
  // must not bring it back.
  if (gen != accountGen_) return false;
  const bool wasKnown = accountKnown_;
  const bool wasIn = account_.has_value();
  const std::string oldEmail = lowerEmail(account_);
  if (p.state == probeState::in) {
    // An API key record has no address either, but its type keeps it from being bare, so it does
    // replace an older ChatGPT record.
    const bool bare = p.account && TrimSpace(p.account->email).empty() &&
                      (p.account->type.empty() || p.account->type == "chatgpt");
    // The bare answer of `login status` never replaces a richer record.
    if (!(account_ && bare)) account_ = p.account;
    loginInFlight_ = false;
    loginURL_.clear();
    const std::string newEmail = lowerEmail(account_);
    if (!wasIn || (!oldEmail.empty() && !newEmail.empty() && oldEmail != newEmail)) {
      rateLimits_.reset();
      rateLimitsAt_ = {};
      rateLimitsFailAt_ = {};
      rateLimitsRefreshing_ = rateLimitsRefreshNow_ = false;
      rateLimitsRunGen_ = 0;
      // A rate-limit read already under way carries the former number and will drop its result.
      ++rateLimitsGen_;
      models_.clear();
      modelsAt_ = {};
    }
  } else {
    // A login in flight and its URL are left alone, since being logged out is the normal state
    // while the user is still in the browser.
    account_.reset();
  }
  accountAt_ = Clock::now();
  accountKnown_ = true;
  // The very first answer counts as a change even when it is "logged out", because until then
  // readers were served the guess of PassiveLoggedIn.
  return !(wasKnown && wasIn == account_.has_value() && oldEmail == lowerEmail(account_));
}

// Blocks for the whole probe and may start an app-server. An unknown result returns false but
// leaves the cached account untouched.
bool Runtime::RefreshAccount(const agent::Ctx&) {
  if (!CodexInstalled()) return false;
  uint64_t gen;
  {
    // The generation is taken before probing, so a logout during the probe makes the answer
    // outdated.
    std::shared_lock lk(metaMu_);
    gen = accountGen_;
  }
  accountProbe p = probeAccount(true);
  if (p.state == probeState::unknown) return false;
  if (applyAccountProbe(gen, p)) notifyChange();
  return p.state == probeState::in;
}

// The caller holds metaMu_. With `loginMatters`, a logged-out answer is not fresh while a login is
// in flight, so LoggedIn probes again on each call and sees the login as soon as it is done.
bool Runtime::freshAccountLocked(bool loginMatters) const {
  if (!accountKnown_ || accountAt_ == Clock::time_point{}) return false;
  if (Clock::now() - accountAt_ >= accountCacheTTL(account_.has_value())) return false;
  return !(loginMatters && loginInFlight_ && !account_);
}

bool Runtime::LoggedIn(const agent::Ctx& ctx) {
  if (!CodexInstalled()) return false;
  {
    std::shared_lock lk(metaMu_);
    if (freshAccountLocked(true)) return account_.has_value();
  }
  return RefreshAccount(ctx);
}

// The variant that does not wait for a probe: a stale answer is returned as it is while one
// background refresh replaces it.
bool Runtime::CachedLoggedIn() {
  if (!CodexInstalled()) return false;
  bool start = false, known = false, in = false;
  uint64_t gen = 0;
  const bool closed = isClosed();  // mu_ is never taken inside metaMu_
  {
    std::unique_lock lk(metaMu_);
    if (freshAccountLocked(false)) return account_.has_value();
    if (!closed) {
      // Test and set happen under one lock, so two callers cannot both start a refresh.
      if (!accountRefreshing_) {
        accountRefreshing_ = true;
        accountRefreshGen_ = gen = accountGen_;
        start = true;
      } else if (accountRefreshGen_ != accountGen_) {
        accountWantReval_ = true;
      }
    }
    known = accountKnown_;
    in = account_.has_value();
  }
  if (start) go([this, gen] { refreshAccountAsync(gen); });
  // PassiveLoggedIn locks metaMu_ itself and therefore has to be called after the scope above has
  // ended.
  return known ? in : PassiveLoggedIn();
}

// Starts no program and asks no server. Once an account check has been stored its answer wins,
// even over credentials still on disk; before that, an API key or an auth.json is enough.
bool Runtime::PassiveLoggedIn() const {
  if (!CodexInstalled()) return false;
  {
    std::shared_lock lk(metaMu_);
    if (accountKnown_) return account_.has_value();
  }
  const char* key = std::getenv("OPENAI_API_KEY");
  if (key && !TrimSpace(key).empty()) return true;
  std::string home = codexHomeDir();
  if (home.empty()) return false;
  struct stat st {};
  std::string path = (std::filesystem::path(home) / "auth.json").string();
  // An empty object "{}" is two bytes long and holds no login.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 2;
}

// Checks again however fresh the cache is. Calls made during a running refresh collapse into a
// single further pass.
void Runtime::TriggerAccountRefresh() {
  if (!CodexInstalled() || isClosed()) return;
  uint64_t gen;
  {
    std::unique_lock lk(metaMu_);
    if (accountRefreshing_) {
      accountWantReval_ = true;
      return;
    }
    accountRefreshing_ = true;
    accountRefreshGen_ = gen = accountGen_;
  }
  go([this, gen] { refreshAccountAsync(gen); });
}

// Probes without `active`, so the background check never launches an app-server by itself. It
// loops for as long as another pass was requested meanwhile.
void Runtime::refreshAccountAsync(uint64_t gen) {
  for (;;) {
    accountProbe p = probeAccount(false);
    bool changed = p.state != probeState::unknown && applyAccountProbe(gen, p);
    bool again = false;
    const bool open = !isClosed() && CodexInstalled();
    {
      std::unique_lock lk(metaMu_);
      // The request flag and accountRefreshing_ are settled under the same lock: a new request is
      // either seen here or finds no refresh running and starts its own. Split in two, a request
      // could fall in between and be lost.
      if (accountWantReval_ && open) {
        accountWantReval_ = false;
        // The next pass works for the current generation, so its answer is accepted even after a
        // logout.
        accountRefreshGen_ = gen = accountGen_;
        again = true;
      } else {
        accountWantReval_ = false;
        accountRefreshing_ = false;
      }
    }
    // Called without metaMu_, so a handler may read the account from the runtime again.
    if (changed) notifyChange();
    if (!again) return;
  }
}

// Empty as soon as an account is known, even if a login is still marked as in flight.
std::string Runtime::ActiveLoginURL() const {
  std::shared_lock lk(metaMu_);
  return loginInFlight_ && !account_ ? loginURL_ : "";
}

// Returns the address the user has to open, or "" when the app-server named none. Only the mode
// "system" opens a browser here; for the others the caller has to show the link.
CResult<std::string> Runtime::StartLoginWithMode(const agent::Ctx& ctx, std::string_view modeIn) {
  auto mode = agent::NormalizeLoginOpenMode(modeIn);
  if (!mode) return std::unexpected(ClientError(agent::NewFail(400, "不支持的登录打开方式")));
  if (!CodexInstalled())
    return std::unexpected(ClientError(agent::NewFail(409, "这台电脑上没有安装 Codex CLI")));
  auto client = ensureClient(ctx);
  if (!client) return std::unexpected(client.error());
  auto started = (*client)->AccountLoginStart(ctx, "chatgpt");
  if (!started) return std::unexpected(ClientError(started.error()));
  std::string link(TrimSpace(started->authUrl));
  if (link.empty()) link = std::string(TrimSpace(started->verificationUrl));
  if (!link.empty()) {
    // Checked before anything is stored, so a refused address neither reaches the browser nor
    // shows up in ActiveLoginURL.
    auto checked = agent::ValidateLoginURL("codex", link);
    if (!checked)
      return std::unexpected(ClientError(agent::NewFail(502, "Codex 返回了不受信任的登录地址")));
    link = *checked;
  }
  {
    std::unique_lock lk(metaMu_);
    // Stays set until a probe finds an account or clearMetaCaches runs.
    loginInFlight_ = true;
    loginURL_ = link;
  }
  const char* noBrowser = std::getenv("VESK_NO_BROWSER");
  // Only the exact value "1" turns the browser off. A failure to open it is ignored because the
  // link is returned in either case.
  if (*mode == "system" && !link.empty() && !(noBrowser && std::string_view(noBrowser) == "1"))
    (void)osutil::OpenBrowser(link);
  return link;
}

// Runs `codex logout` and turns its outcome into a status: 504 for a timeout, 409 for a missing
// program or a cancelled call, 502 with the program's own words otherwise.
CStatus Runtime::Logout(const agent::Ctx& ctx) {
  const std::string program = CodexProgram();
  if (program.empty())
    return std::unexpected(ClientError(agent::NewFail(409, "这台电脑上没有安装 Codex CLI")));
  auto limited = ctx.WithTimeout(std::chrono::seconds(20));
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limited.deadline -
                                                                     agent::Ctx::Clock::now());
  osutil::Command cmd{.program = program,
                      .args = {"logout"},
                      .env = clikit::BuildSubprocessEnv(program, "")};
  // A deadline already passed would make the remaining time zero or negative, so at least one
  // millisecond is handed over.
  auto run = osutil::Run(std::move(cmd), {.timeout = std::max(left, std::chrono::milliseconds(1)),
                                          .stop = ctx.stop});
  if (run && run->status.Success()) {
    RecycleAfterAuthChange();
    clearMetaCaches(true);
    // Listeners are told last, so what they read back is already the logged-out state.
    notifyChange();
    return {};
  }
  if (!run && run.error().code == Code::kTimeout)
    return std::unexpected(ClientError(agent::NewFail(504, "退出 Codex 登录超时，请重试")));
  if (ctx.stop.stop_requested()) {
    // The program may have removed the credentials before it was stopped:
    // the account is read again rather than shown as it was.
    clearMetaCaches(false);
    notifyChange();
    return std::unexpected(ClientError(agent::NewFail(409, "操作已取消")));
  }
  // The program's words reach the user: credentials in them are masked.
  std::string raw = run ? run->out + run->err : run.error().message;
  std::string shown;
  // Masking comes before the cut to 160 characters; the other way round, a credential split by the
  // cut might no longer be recognised. Line breaks are kept, and a last line without one ends the
  // loop.
  for (std::string_view rest = raw; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    shown += clikit::SanitizeLine(line);
    if (nl == std::string_view::npos) break;
    shown += '\n';
    rest.remove_prefix(nl + 1);
  }
  std::string text(TrimSpace(shown));
  if (text.empty()) return std::unexpected(ClientError(agent::NewFail(502, "退出 Codex 登录失败，请重试")));
  return std::unexpected(ClientError(agent::NewFail(502, "退出 Codex 登录失败：" + cutWithEllipsis(text, 160))));
}

// With `loggedOut` the cache states a known, fresh "logged out", so CachedLoggedIn answers at
// once. Without it the account becomes unknown and the next reader has to check.
void Runtime::clearMetaCaches(bool loggedOut) {
  std::unique_lock lk(metaMu_);
  if (loggedOut) {
    account_.reset();
    accountAt_ = Clock::now();
    accountKnown_ = true;
  } else {
    accountAt_ = {};
    accountKnown_ = false;
  }
  // accountRefreshing_ is left alone on purpose of this step: the loop still running clears it
  // itself, and the raised generation makes CachedLoggedIn ask that loop for another pass.
  ++accountGen_;
  accountWantReval_ = false;
  models_.clear();
  modelsAt_ = {};
  rateLimits_.reset();
  rateLimitsAt_ = {};
  rateLimitsFailAt_ = {};
  // Clearing the flags lets a new read start while an old one is still running; the generations
  // keep the old one from storing its result later.
  rateLimitsRefreshing_ = rateLimitsRefreshNow_ = false;
  rateLimitsRunGen_ = 0;
  ++rateLimitsGen_;
  loginInFlight_ = false;
  loginURL_.clear();
  loginErr_.clear();
}

// Returns without waiting: account, limits and models are fetched by three separate background
// tasks.
void Runtime::RefreshAfterLoginAsync() {
  if (!CodexInstalled() || isClosed()) return;
  {
    std::unique_lock lk(metaMu_);
    models_.clear();
    modelsAt_ = {};
  }
  TriggerAccountRefresh();
  RefreshRateLimitsNow();
  WarmModels(std::chrono::seconds(8));
}

// The list is thrown away here, and `limit` is the only deadline because the task runs on a
// background context.
void Runtime::WarmModels(std::chrono::nanoseconds limit) {
  go([this, limit] {
    commands::Models out;
    (void)Models(agent::Ctx::Background().WithTimeout(
                     std::chrono::duration_cast<agent::Ctx::Clock::duration>(limit)),
                 out);
  });
}

// ---- rate limits ----------------------------------------------------------------

std::string windowLabel(int64_t m) {
  // The order of the tests decides. Whole weeks come first, so 10080 gives "7d" and 40320 gives
  // "28d" although it is above 40000; 43200 and 44640 both give "30d". Below that the largest unit
  // that divides evenly is used: 2880 is "2d", 300 is "5h", 90 stays "90m". Zero or less gives "",
  // which lets the caller use its fallback.
  if (m <= 0) return "";
  if (m % 10080 == 0) return fmt::format("{}d", m / 1440);
  if (m >= 40000) return "30d";
  if (m % 1440 == 0) return fmt::format("{}d", m / 1440);
  if (m % 60 == 0) return fmt::format("{}h", m / 60);
  return fmt::format("{}m", m);
}

// The reset time goes from seconds to milliseconds, 1767200000 to 1767200000000, and an absent
// time stays 0.
usage::Limit rateWindowToLimit(const RateLimitWindow& w, std::string_view fallback) {
  std::string label = windowLabel(w.windowDurationMins);
  return {.Label = label.empty() ? std::string(fallback) : label,
          .Used = w.usedPercent,
          .Resets = double(w.resetsAt) * 1000};
}

// A snapshot without any window gives no row, even when it names a plan. The address appears only
// as a hash, and an unknown one leaves the field empty.
std::vector<usage::ProviderQuota> formatRateLimitsQuota(const std::optional<RateLimitSnapshot>& snap,
                                                       const std::optional<AccountInfo>& account) {
  if (!snap) return {};
  std::vector<usage::Limit> limits;
  if (snap->primary) limits.push_back(rateWindowToLimit(*snap->primary, "5h"));
  if (snap->secondary) limits.push_back(rateWindowToLimit(*snap->secondary, "7d"));
  if (limits.empty()) return {};
  std::string email = account ? account->email : "";
  return {{.Provider = "openai",
           .Name = "Codex",
           .Plan = AsciiLower(TrimSpace(snap->planType)),
           .Account = email.empty() ? "" : usage::AccountHash("codex", email),
           .Limits = std::move(limits)}};
}

bool Runtime::codexIdle() const {
  std::lock_guard lk(mu_);
  return !client_ && sessions_.empty();
}

// Answers from the cache and at most starts a read in the background, so the first call normally
// returns nothing and the rows follow after a change notification.
std::vector<usage::ProviderQuota> Runtime::Quotas(const agent::Ctx&) {
  if (!CodexInstalled()) return {};
  const bool closed = isClosed(), idle = codexIdle();
  std::optional<RateLimitSnapshot> snap;
  std::optional<AccountInfo> account;
  bool start = false;
  uint64_t gen = 0;
  {
    std::unique_lock lk(metaMu_);
    snap = rateLimits_;
    account = account_;
    // An API key has no plan limits, and a known logout has no account to read them for. An
    // account not yet checked passes.
    if (isAPIKey(account_) || (accountKnown_ && !account_)) return {};
    const auto now = Clock::now();
    const bool stale = !rateLimits_ || now - rateLimitsAt_ >= scaled(seconds(120));
    // After a failure the wait is 120 s while Codex is in use. When idle, during the first 900 s a
    // pass may run every 60 s, but it reads only if the login on disk has changed. Idle, failed
    // 300 s ago and checked 70 s ago: a pass runs. After 900 s a full read is due again.
    bool backoff = false;
    if (rateLimitsFailAt_ != Clock::time_point{}) {
      const auto sinceFail = now - rateLimitsFailAt_;
      if (idle && sinceFail < scaled(seconds(900)))
        backoff = now - rateLimitsCheckedAt_ < scaled(seconds(60));
      else
        backoff = sinceFail < scaled(seconds(120));
    }
    if (stale && !backoff && !closed && !rateLimitsRefreshing_) {
      rateLimitsRefreshing_ = true;
      // Records which read owns the refreshing flag, so that only this one clears it.
      rateLimitsRunGen_ = gen = rateLimitsGen_;
      start = true;
    }
  }
  if (start) go([this, gen] { refreshRateLimitsAsync(gen); });
  return formatRateLimitsQuota(snap, account);
}

// Without a running app-server this shows what is cached and starts no read.
std::vector<usage::ProviderQuota> Runtime::CachedQuotas(const agent::Ctx& ctx) {
  if (!CodexInstalled()) return {};
  if (currentClient() && !isClosed()) return Quotas(ctx);
  std::shared_lock lk(metaMu_);
  if (isAPIKey(account_) || (accountKnown_ && !account_)) return {};
  return formatRateLimitsQuota(rateLimits_, account_);
}

// Copies what it needs under the lock, talks to Codex without it, then stores the result only
// where the generations still match.
void Runtime::refreshRateLimitsAsync(uint64_t gen) {
  bool needAccount;
  uint64_t acctGen;
  Clock::time_point failAt;
  std::string failFP;
  {
    std::shared_lock lk(metaMu_);
    // The quota row is keyed by the address, so a missing one is fetched over the same connection.
    needAccount = !account_ || TrimSpace(account_->email).empty();
    acctGen = accountGen_;
    failAt = rateLimitsFailAt_;
    failFP = rateLimitsFailFP_;
  }
  const bool idle = codexIdle();
  // Taken before the read: if the login changes during a failing read, the next comparison differs
  // and a new attempt is made.
  const std::string fp = DiskAuthFingerprint();
  // With Codex idle and the same credentials as at the last failure, starting an app-server is put
  // off.
  const bool skipped = idle && failAt != Clock::time_point{} &&
                       Clock::now() - failAt < scaled(seconds(900)) && fp == failFP;
  std::optional<RateLimitSnapshot> snap;
  std::optional<AccountInfo> record;
  if (!skipped && !isClosed() && CodexInstalled()) {
    auto ctx = agent::Ctx::Background().WithTimeout(std::chrono::seconds(5));
    if (auto client = ensureClient(ctx)) {
      std::string raw;
      // The callback receives only a view, so the text is copied for decoding after the call.
      auto r = (*client)->conn().Call(ctx, "account/rateLimits/read", "{}", [&raw](std::string_view s) {
        raw = std::string(s);
        return Status{};
      });
      if (r)
        if (auto v = jsx::Decode(raw)) {
          const jsx::Value& byID = jsx::Get(jsx::Get(*v, "rateLimitsByLimitId"), "codex");
          // The entry listed under "codex" is preferred; the general one serves when there is no
          // such object.
          snap = DecodeRateLimits(byID.AsObject() ? byID : jsx::Get(*v, "rateLimits"));
        }
      if (needAccount)
        if (auto a = (*client)->AccountRead(ctx, false); a && a->account && !a->account->email.empty())
          record = a->account;
    }
  }
  bool changed = false;
  {
    std::unique_lock lk(metaMu_);
    if (gen == rateLimitsRunGen_) rateLimitsRefreshing_ = rateLimitsRefreshNow_ = false;
    // A logout or reset in the meantime raised accountGen_, and this record would belong to the
    // former login.
    if (record && acctGen == accountGen_) {
      account_ = record;
      accountAt_ = Clock::now();
      accountKnown_ = true;
    }
    if (gen == rateLimitsGen_) {
      if (snap) {
        mergeRateLimitsLocked(*snap);
        changed = true;
      } else {
        // A skipped pass moves only the time of the check. Moving the failure time too would
        // extend the 900 s window with each pass and a real read would never come due.
        rateLimitsCheckedAt_ = Clock::now();
        if (!skipped) {
          rateLimitsFailAt_ = Clock::now();
          rateLimitsFailFP_ = fp;
        }
      }
    }
  }
  if (changed && !isClosed()) notifyChange();
}

void Runtime::mergeRateLimits(const std::optional<RateLimitSnapshot>& snap) {
  if (!snap) return;
  std::unique_lock lk(metaMu_);
  mergeRateLimitsLocked(*snap);
}

// The caller holds metaMu_. Updates may be partial, so an absent window or plan keeps its stored
// value: 30% primary and a pushed 9% secondary end up side by side.
void Runtime::mergeRateLimitsLocked(const RateLimitSnapshot& snap) {
  if (!rateLimits_) {
    rateLimits_ = snap;
  } else {
    if (snap.primary) rateLimits_->primary = snap.primary;
    if (snap.secondary) rateLimits_->secondary = snap.secondary;
    if (!snap.planType.empty()) rateLimits_->planType = snap.planType;
  }
  // Any merge counts as a fresh read and ends the back-off.
  rateLimitsAt_ = Clock::now();
  rateLimitsFailAt_ = {};
}

void Runtime::RefreshRateLimitsNow() {
  if (!CodexInstalled() || isClosed()) return;
  uint64_t gen;
  {
    std::unique_lock lk(metaMu_);
    if (isAPIKey(account_)) return;
    rateLimits_.reset();
    rateLimitsAt_ = {};
    rateLimitsFailAt_ = {};
    // A forced read already running will deliver what is wanted. An ordinary one does not suffice:
    // it is overtaken by raising the generation, and its result is dropped.
    if (rateLimitsRefreshing_ && rateLimitsRefreshNow_) return;
    gen = ++rateLimitsGen_;
    rateLimitsRefreshing_ = rateLimitsRefreshNow_ = true;
    rateLimitsRunGen_ = gen;
  }
  go([this, gen] { refreshRateLimitsAsync(gen); });
}

// Looks at failures and missing limits, not at age; stale limits are the business of Quotas.
bool Runtime::NeedsRateLimitsRefresh() const {
  if (!CodexInstalled() || isClosed()) return false;
  std::shared_lock lk(metaMu_);
  if (rateLimitsRefreshing_ || isAPIKey(account_)) return false;
  return rateLimitsFailAt_ != Clock::time_point{} || !rateLimits_;
}

}  // namespace vesk::codex
