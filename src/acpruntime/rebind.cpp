// Login changes: an agent process keeps the login it started with, so
// processes are rebuilt when the login changes, and a turn that failed for
// the old login is sent once more.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "acpruntime/runtime.h"
#include "base/strings.h"

namespace vesk::acpruntime {

using namespace std::chrono_literals;

struct authPrompt {
  uint64_t seq = 0;
  std::string text;
  std::vector<agent::Part> parts;
  bool force = false;
};

struct trackedAuth {
  SessionPtr proc;
  std::string cwd;
  bool skipPerm = false;
  std::string diskFP, identityFP;
  bool staleAuth = false;
  uint64_t promptSeq = 0;
  std::optional<authPrompt> lastPrompt;
  bool retried = false;
  bool retrying = false;
  std::optional<jsonrpc::Signal> rebindDone;
  std::string handledStopErr;
  std::chrono::system_clock::time_point handledStopAt{};
};

struct retryTask {
  std::string sid;
  SessionPtr proc;
  std::string cwd;
  bool skipPerm = false;
  std::string oldDisk, oldID;
  authPrompt prompt;
  bool wasStale = false;
  bool toolRan = false;
  jsonrpc::Signal done;
};

namespace {

constexpr size_t kHashedBytes = 262144;

// SHA-256 through OpenSSL's digest interface.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  void Add(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  void Add(char c) { Add(std::string_view(&c, 1)); }
  std::string Hex8() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

bool isControlSlashText(const std::string& text, const std::vector<agent::Part>& parts) {
  if (!parts.empty()) return false;
  std::string_view t = jsx::Trim(text);
  return t.starts_with("/model ") || t.starts_with("/effort ");
}

bool hasMessage(const std::string& text, const std::vector<agent::Part>& parts) {
  return !jsx::Trim(text).empty() || !parts.empty();
}

bool authFingerprintChanged(const trackedAuth& r, const std::pair<std::string, std::string>& now) {
  if (now.first != r.diskFP) return true;
  return !r.identityFP.empty() && !now.second.empty() && r.identityFP != now.second;
}

// "_" and "-" separate words: "rate_limit_error" holds "rate_limit",
// "unauthorized_client" holds "unauthorized".
bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)); }

// Whether `phrase` occurs in `low` as a whole word (its ends not inside
// another word).
bool containsWord(std::string_view low, std::string_view phrase) {
  for (size_t at = low.find(phrase); at != std::string_view::npos; at = low.find(phrase, at + 1)) {
    const size_t end = at + phrase.size();
    const bool startOK = at == 0 || !wordChar(phrase.front()) || !wordChar(low[at - 1]);
    const bool endOK = end == low.size() || !wordChar(phrase.back()) || !wordChar(low[end]);
    if (startOK && endOK) return true;
  }
  return false;
}

// A bare 401 or 429 counts only as an HTTP status: next to a word that says
// so, never as a line number or a count.
const RE2& statusNumber() {
  static const RE2 re(
      R"((?:\b(?:http(?:/[0-9.]+)?|status(?:code)?|status_code|code|error|response|returned|got)\b[\s:=#"'(\[]{0,3}(?:401|429)\b))"
      R"(|(?:\b(?:401|429)\b[\s:\-)]{0,3}(?:unauthorized|too many requests|rate|quota|unauthenticated|resource)))");
  return re;
}

}  // namespace

std::string HashAuthInputs(const std::vector<std::string>& vars,
                           const std::vector<std::string>& paths) {
  Hasher h;
  bool any = false;
  for (const std::string& name : vars) {
    const char* v = std::getenv(name.c_str());
    std::string_view val = v ? jsx::Trim(v) : std::string_view();
    if (val.empty()) continue;
    any = true;
    h.Add("env:");
    h.Add(name);
    h.Add('\0');
    h.Add(val);
    h.Add('\n');
  }
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    const std::string clean = std::filesystem::path(p).lexically_normal().string();
    if (!seen.insert(clean).second) continue;
    struct stat st {};
    if (::stat(clean.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    any = true;
    h.Add(std::filesystem::path(clean).filename().string());
    h.Add('\0');
    h.Add(std::to_string(st.st_size));
    h.Add('\0');
    const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    h.Add(std::to_string(ns));
    h.Add('\0');
    if (st.st_size >= 1 && static_cast<size_t>(st.st_size) <= kHashedBytes) {
      std::ifstream in(clean, std::ios::binary);
      if (in) {
        std::string buf(kHashedBytes, '\0');
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        buf.resize(static_cast<size_t>(in.gcount()));
        h.Add(buf);
      }
    }
    h.Add('\n');
  }
  if (!any) return "";
  return "disk:" + h.Hex8();
}

bool IsAuthOrQuotaError(std::string_view text) {
  std::string_view t = jsx::Trim(text);
  if (t.empty()) return false;
  const std::string low = AsciiLower(t);
  static constexpr std::string_view kWords[] = {"resource_exhausted",
                                                "quota_exhausted",
                                                "quota_exceeded",
                                                "exhausted your capacity",
                                                "quota exceeded",
                                                "quota exhausted",
                                                "usage limit",
                                                "unauthenticated",
                                                "permission_denied",
                                                "too many requests",
                                                "rate limit",
                                                "rate limited",
                                                "rate_limit",
                                                "authentication required",
                                                "not logged in",
                                                "unauthorized",
                                                "invalid_grant",
                                                "invalid credentials",
                                                "invalid api key",
                                                "invalid_api_key",
                                                "-32000",
                                                "code\":429",
                                                "code\": 429",
                                                "code 429",
                                                "status 429",
                                                "error: 429",
                                                "code\":401",
                                                "code\": 401",
                                                "code 401",
                                                "status 401",
                                                "error: 401"};
  for (std::string_view w : kWords) {
    if (containsWord(low, w)) return true;
  }
  if (RE2::PartialMatch(low, statusNumber())) return true;
  static constexpr std::string_view kTexts[] = {
      "已达额度上限", "已达 codex 额度上限", "额度已用尽", "请求过于频繁",      "已达速率上限",
      "登录已失效",   "尚未登录",            "未登录",     "已用完 5 小时额度", "已用完 7 天额度"};
  return std::ranges::any_of(kTexts,
                             [&](std::string_view w) { return low.find(w) != std::string::npos; });
}

bool Runtime::isAuthOrQuotaErr(const std::string& text) const {
  if (hooks_.AuthRebind && hooks_.AuthRebind->IsAuthOrQuotaError)
    return hooks_.AuthRebind->IsAuthOrQuotaError(text);
  return IsAuthOrQuotaError(text);
}

std::pair<std::string, std::string> Runtime::fingerprints() {
  const AuthRebindHooks* h = hooks_.AuthRebind.get();
  if (!h) return {};
  return {h->DiskFingerprint ? h->DiskFingerprint() : "",
          h->IdentityFingerprint ? h->IdentityFingerprint() : ""};
}

std::pair<bool, bool> Runtime::detectFreshAuthChange(const std::string& oldDisk,
                                                     const std::string& oldID) {
  const AuthRebindHooks* h = hooks_.AuthRebind.get();
  if (!h) return {false, true};
  if (h->DetectFreshChange) return h->DetectFreshChange(oldDisk, oldID);
  const std::string disk = h->DiskFingerprint ? h->DiskFingerprint() : "";
  if (disk == oldDisk) return {false, true};
  if (!disk.empty()) return {true, true};
  return {true, h->CheckLoggedIn ? h->CheckLoggedIn() : false};
}

bool Runtime::isIdle(const SessionPtr& s) {
  Snap snap = s->snapshot();
  return snap.Status == "idle" && snap.QueueCount == 0;
}

void Runtime::onSessionReadyAuth(const SessionPtr& s) {
  if (!hooks_.AuthRebind) return;
  const std::string id = s->ID();
  std::lock_guard lock(authMu_);
  auto& rec = authMeta_[id];
  if (rec && rec->proc == s) return;
  auto fps = fingerprints();
  rec = std::make_shared<trackedAuth>(
      trackedAuth{.proc = s, .cwd = s->Cwd(), .diskFP = fps.first, .identityFP = fps.second});
}

void Runtime::deleteAuthMeta(const std::string& id) {
  std::lock_guard lock(authMu_);
  authMeta_.erase(id);
}

void Runtime::clearAllAuthMeta() {
  std::lock_guard lock(authMu_);
  authMeta_.clear();
}

bool Runtime::IsStaleSession(const SessionPtr& s) {
  std::lock_guard lock(authMu_);
  auto it = authMeta_.find(s->ID());
  return it != authMeta_.end() && it->second->proc == s && it->second->staleAuth;
}

RtStatus Runtime::resumeWithInherit(const std::string& id, const std::string& cwd, bool skipPerm,
                                    const trackedAuth* inherit) {
  auto fps = fingerprints();
  TRY(resumeCore(id, cwd, skipPerm));
  SessionPtr s = Get(id);
  if (!s || !hooks_.AuthRebind) return {};
  auto rec = std::make_shared<trackedAuth>(trackedAuth{
      .proc = s, .cwd = cwd, .skipPerm = skipPerm, .diskFP = fps.first, .identityFP = fps.second});
  if (inherit) {
    rec->promptSeq = inherit->promptSeq;
    rec->lastPrompt = inherit->lastPrompt;
    rec->retried = inherit->retried;
  }
  std::lock_guard lock(authMu_);
  authMeta_[id] = std::move(rec);
  return {};
}

std::pair<std::string, std::optional<RuntimeError>> Runtime::createWithAuthRebind(
    const std::string& cwd, const std::string& model, const std::string& effort,
    const std::string& text, const std::vector<agent::Part>& parts, bool skipPerm) {
  auto fps = fingerprints();
  auto result = createCore(cwd, model, effort, text, parts, skipPerm);
  if (result.first.empty()) return result;
  SessionPtr s = Get(result.first);
  if (!s) return result;
  bool recorded = false;
  {
    std::lock_guard lock(authMu_);
    auto& rec = authMeta_[result.first];
    if (!rec || rec->proc != s) rec = std::make_shared<trackedAuth>(trackedAuth{.proc = s});
    rec->cwd = cwd;
    rec->skipPerm = skipPerm;
    rec->diskFP = fps.first;
    rec->identityFP = fps.second;
    if (hasMessage(text, parts) && !isControlSlashText(text, parts)) {
      ++rec->promptSeq;
      rec->lastPrompt = authPrompt{rec->promptSeq, text, parts, true};
      rec->retried = false;
      recorded = true;
    }
  }
  if (recorded) ScheduleAuthMaintenance();
  return result;
}

void Runtime::waitRebindIfInFlight(const std::string& id) {
  std::optional<jsonrpc::Signal> done;
  {
    std::lock_guard lock(authMu_);
    auto it = authMeta_.find(id);
    if (it != authMeta_.end() && it->second->retrying) done = it->second->rebindDone;
  }
  if (done) (void)done->WaitFor(10s);
}

RtStatus Runtime::rebindBeforeSendIfStale(const std::string& id) {
  SessionPtr s = Get(id);
  if (!s || !isIdle(s)) return {};
  auto fps = fingerprints();
  std::string cwd;
  bool skip = false;
  {
    std::lock_guard lock(authMu_);
    auto it = authMeta_.find(id);
    if (it == authMeta_.end() || it->second->proc != s || it->second->retrying) return {};
    trackedAuth& rec = *it->second;
    if (!rec.staleAuth && !authFingerprintChanged(rec, fps)) return {};
    rec.retrying = true;
    cwd = rec.cwd.empty() ? s->Cwd() : rec.cwd;
    skip = rec.skipPerm;
  }
  Logf("检测到 {} 登录态变更，静默重建会话 {} 进程以应用最新凭证", hooks_.Name, id);
  closeProcIfSame(id, s, false);
  if (hooks_.AuthRebind->OnInvalidateAuth) hooks_.AuthRebind->OnInvalidateAuth();
  return resumeWithInherit(id, cwd, skip, nullptr);
}

RtResult<SendResult> Runtime::sendWithAuthRebind(const std::string& id, bool skip,
                                                 const agent::SendMsg& msg) {
  if (!skip) {
    waitRebindIfInFlight(id);
    TRY(rebindBeforeSendIfStale(id));
  }
  SessionPtr s = Get(id);
  std::shared_ptr<trackedAuth> rec;
  std::optional<authPrompt> keptPrompt;
  bool keptRetried = false;
  uint64_t keptSeq = 0, mySeq = 0;
  if (!skip && s && !isControlSlashText(msg.Text, msg.Parts)) {
    std::lock_guard lock(authMu_);
    auto it = authMeta_.find(id);
    if (it != authMeta_.end() && it->second->proc == s) {
      rec = it->second;
      keptPrompt = rec->lastPrompt;
      keptRetried = rec->retried;
      keptSeq = rec->promptSeq;
      mySeq = ++rec->promptSeq;
      rec->lastPrompt = authPrompt{mySeq, msg.Text, msg.Parts, msg.Force};
      rec->retried = false;
      rec->handledStopErr.clear();
      rec->handledStopAt = {};
    }
  }
  auto res = sendCore(id, msg);
  if (rec && (!res || res->Queued)) {
    std::lock_guard lock(authMu_);
    if (rec->proc == s && rec->promptSeq == mySeq) {
      rec->promptSeq = keptSeq;
      rec->lastPrompt = keptPrompt;
      rec->retried = keptRetried;
    }
  }
  if (!res && !skip && isAuthOrQuotaErr(res.error().msg)) {
    auto [acted, err] = trySyncRebind(id);
    if (acted) {
      if (err) return std::unexpected(*err);
      return sendWithAuthRebind(id, true, msg);
    }
  }
  return res;
}

std::pair<bool, std::optional<RuntimeError>> Runtime::trySyncRebind(const std::string& id) {
  SessionPtr s = Get(id);
  if (!s || !isIdle(s)) return {false, std::nullopt};
  std::shared_ptr<trackedAuth> rec;
  {
    std::lock_guard lock(authMu_);
    auto it = authMeta_.find(id);
    if (it == authMeta_.end() || it->second->proc != s || it->second->retried ||
        it->second->retrying) {
      return {false, std::nullopt};
    }
    rec = it->second;
    rec->retrying = true;
  }
  auto [changed, loggedIn] = detectFreshAuthChange(rec->diskFP, rec->identityFP);
  if (!changed) {
    std::lock_guard lock(authMu_);
    rec->retrying = false;
    return {false, std::nullopt};
  }
  const std::string cwd = rec->cwd.empty() ? s->Cwd() : rec->cwd;
  closeProcIfSame(id, s, false);
  if (hooks_.AuthRebind->OnInvalidateAuth) hooks_.AuthRebind->OnInvalidateAuth();
  if (!loggedIn) {
    return {true, RuntimeError{.msg = hooks_.AuthError.value_or("登录已失效，请重新登录后重试"),
                               .auth = hooks_.AuthError.has_value()}};
  }
  trackedAuth inherit{.retried = true};
  auto st = resumeWithInherit(id, cwd, rec->skipPerm, &inherit);
  if (!st) return {true, st.error()};
  return {true, std::nullopt};
}

bool Runtime::closeProcIfSame(const std::string& id, const SessionPtr& proc, bool idleOnly) {
  if (Get(id) != proc) return false;
  if (idleOnly && !isIdle(proc)) return false;
  {
    std::lock_guard lock(authMu_);
    auto it = authMeta_.find(id);
    if (it != authMeta_.end() && it->second->proc == proc) authMeta_.erase(it);
  }
  (void)Close(id);
  return true;
}

std::pair<int, int> Runtime::recycleMatching(const std::function<bool(const trackedAuth&)>& test) {
  if (!hooks_.AuthRebind) return {0, 0};
  std::vector<SessionPtr> live = Sessions();
  if (live.empty()) return {0, 0};
  int closed = 0, stale = 0;
  std::vector<std::pair<std::string, SessionPtr>> candidates;
  for (const SessionPtr& s : live) {
    const Snap snap = s->snapshot();
    std::lock_guard lock(authMu_);
    auto& rec = authMeta_[snap.SessionID];
    if (!rec || rec->proc != s) {
      auto fps = fingerprints();
      rec = std::make_shared<trackedAuth>(
          trackedAuth{.proc = s, .cwd = s->Cwd(), .diskFP = fps.first, .identityFP = fps.second});
    }
    if (!test(*rec)) continue;
    if (snap.Status != "idle" || snap.QueueCount > 0) {
      rec->staleAuth = true;
      ++stale;
    } else {
      candidates.emplace_back(snap.SessionID, s);
    }
  }
  for (const auto& [id, s] : candidates) {
    if (closeProcIfSame(id, s, true)) {
      ++closed;
      continue;
    }
    std::lock_guard lock(authMu_);
    auto it = authMeta_.find(id);
    if (it != authMeta_.end() && it->second->proc == s) it->second->staleAuth = true;
    ++stale;
  }
  return {closed, stale};
}

std::pair<int, int> Runtime::RecycleAfterAuthChange() {
  return recycleMatching([](const trackedAuth&) { return true; });
}

std::pair<int, int> Runtime::RecycleIfAuthChanged() {
  auto fps = fingerprints();
  return recycleMatching(
      [&](const trackedAuth& r) { return r.staleAuth || authFingerprintChanged(r, fps); });
}

void Runtime::ScheduleAuthMaintenance() {
  if (!hooks_.AuthRebind) return;
  {
    std::lock_guard lock(authMu_);
    if (maintRunning_) {
      maintPending_ = true;
      return;
    }
    maintRunning_ = true;
  }
  go([this] { runAuthMaintenance(); });
}

void Runtime::runAuthMaintenance() {
  for (;;) {
    maintainAuthOnce();
    std::lock_guard lock(authMu_);
    if (maintPending_) {
      maintPending_ = false;
      continue;
    }
    maintRunning_ = false;
    return;
  }
}

void Runtime::maintainAuthOnce() {
  std::vector<std::pair<std::string, SessionPtr>> stales;
  std::vector<retryTask> retries;
  {
    std::lock_guard lock(authMu_);
    for (auto it = authMeta_.begin(); it != authMeta_.end();) {
      trackedAuth& rec = *it->second;
      SessionPtr cur = Get(it->first);
      if (!cur || cur != rec.proc) {
        it = rec.retrying ? std::next(it) : authMeta_.erase(it);
        continue;
      }
      if (rec.retrying) {
        ++it;
        continue;
      }
      const Snap snap = cur->snapshot();
      if (snap.Status == "idle" && snap.QueueCount == 0 && rec.lastPrompt && !rec.retried &&
          isAuthOrQuotaErr(snap.Stopped) &&
          (snap.Stopped != rec.handledStopErr || snap.Changed != rec.handledStopAt)) {
        rec.retrying = true;
        rec.rebindDone = jsonrpc::Signal();
        rec.handledStopErr = snap.Stopped;
        rec.handledStopAt = snap.Changed;
        retries.push_back(retryTask{.sid = it->first,
                                    .proc = cur,
                                    .cwd = rec.cwd.empty() ? cur->Cwd() : rec.cwd,
                                    .skipPerm = rec.skipPerm,
                                    .oldDisk = rec.diskFP,
                                    .oldID = rec.identityFP,
                                    .prompt = *rec.lastPrompt,
                                    .wasStale = rec.staleAuth,
                                    .toolRan = snap.ToolRan,
                                    .done = *rec.rebindDone});
      } else if (rec.staleAuth) {
        stales.emplace_back(it->first, cur);
      }
      ++it;
    }
  }
  for (const auto& [sid, proc] : stales) {
    if (closeProcIfSame(sid, proc, true))
      Logf("{} 会话 {} 当前轮次已结束，自动回收旧登录态常驻进程", hooks_.Name, sid);
  }
  for (retryTask& t : retries) {
    go([this, t = std::move(t)] { executeAuthAutoRetry(t); });
  }
}

void Runtime::executeAuthAutoRetry(const retryTask& task) {
  auto finish = [&] {
    {
      std::lock_guard lock(authMu_);
      auto it = authMeta_.find(task.sid);
      if (it != authMeta_.end() && it->second->proc == task.proc) {
        it->second->retrying = false;
        if (it->second->rebindDone == task.done) it->second->rebindDone.reset();
      }
    }
    task.done.Fire();
  };
  const AuthRebindHooks& h = *hooks_.AuthRebind;
  auto [changed, loggedIn] = detectFreshAuthChange(task.oldDisk, task.oldID);
  {
    std::lock_guard lock(authMu_);
    auto it = authMeta_.find(task.sid);
    const bool proceed = it != authMeta_.end() && it->second->proc == task.proc &&
                         it->second->promptSeq == task.prompt.seq && (changed || task.wasStale);
    if (!proceed) {
      if (it != authMeta_.end() && it->second->proc == task.proc) {
        it->second->retrying = false;
        if (it->second->rebindDone == task.done) it->second->rebindDone.reset();
      }
      task.done.Fire();
      return;
    }
  }
  if (!loggedIn) {
    Logf("检测到 {} 已退出登录，回收旧会话进程 {}", hooks_.Name, task.sid);
    closeProcIfSame(task.sid, task.proc, false);
    if (h.OnLoggedOut) h.OnLoggedOut();
    if (hooks_.OnChange) hooks_.OnChange();
    return finish();
  }
  Logf("{} 会话 {} 收到鉴权/额度错误且检测到登录态变更，自动重建进程并重试 1 次", hooks_.Name,
       task.sid);
  if (!closeProcIfSame(task.sid, task.proc, true)) return finish();
  if (h.OnInvalidateAuth) h.OnInvalidateAuth();
  trackedAuth inherit{.promptSeq = task.prompt.seq, .lastPrompt = task.prompt, .retried = true};
  if (auto st = resumeWithInherit(task.sid, task.cwd, task.skipPerm, &inherit); !st) {
    Logf("{} 会话 {} 换号自动重建失败：{}", hooks_.Name, task.sid, st.error().msg);
    if (hooks_.OnChange) hooks_.OnChange();
    return finish();
  }
  if (task.toolRan) {
    // The failed turn already ran tools: sending it again would repeat
    // their effects, so the user decides.
    if (SessionPtr s = Get(task.sid)) {
      std::lock_guard lock(s->mu);
      s->setStoppedLocked(std::string(kNoResendAfterTools));
      s->changed = std::chrono::system_clock::now();
    }
    Logf("{} 会话 {} 上一轮已调用工具，换号后不自动重发", hooks_.Name, task.sid);
    if (hooks_.OnChange) hooks_.OnChange();
    return finish();
  }
  auto sent = sendWithAuthRebind(
      task.sid, true,
      agent::SendMsg{
          .Text = task.prompt.text, .Parts = task.prompt.parts, .Force = task.prompt.force});
  if (!sent) {
    Logf("{} 会话 {} 换号自动重试发送失败：{}", hooks_.Name, task.sid, sent.error().msg);
    if (hooks_.OnChange) hooks_.OnChange();
  }
  finish();
}

}  // namespace vesk::acpruntime
