// A login change while the shared app-server runs: it keeps the login it
// started with, so it is replaced once every thread is settled (idle,
// nothing pending, nothing queued); busy threads keep the old process until
// their turn ends. A turn that failed on login or quota after such a change
// is retried once on the new process.
#include <mutex>

#include "acpruntime/runtime.h"
#include "base/strings.h"
#include "codex/runtime.h"

namespace vesk::codex {

namespace {

constexpr auto kKeptUnsubscribe = std::chrono::seconds(2);
constexpr auto kDetachedUnsubscribe = std::chrono::milliseconds(1500);
constexpr auto kDetachedGrace = std::chrono::seconds(2);
constexpr auto kRetryResume = std::chrono::seconds(20);

// Caller holds st.mu.
bool settledLocked(const sessionState& st) {
  return (st.status.empty() || st.status == "idle") && !st.compacting && !st.pendingPerm &&
         !st.pendingAsk && st.queue.Len() == 0;
}

void unsubscribe(Client& c, const std::string& id, std::chrono::nanoseconds limit) {
  (void)c.conn().Call(agent::Ctx::Background().WithTimeout(limit), "thread/unsubscribe",
                      jsx::Marshal(jsx::Value(jsx::Obj({{"threadId", id}}))).value_or("{}"), nullptr);
}

}  // namespace

bool Runtime::isAuthOrQuotaError(std::string_view text) { return acpruntime::IsAuthOrQuotaError(text); }

std::pair<bool, bool> Runtime::detectAuthChangeFresh(const std::string& clientFP) {
  const std::string now = DiskAuthFingerprint();
  auto status = [] { return LoginStatusCLI(agent::Ctx::Background().WithTimeout(std::chrono::seconds(5))); };
  if (now == clientFP) {
    auto [in, known] = status();
    return known && !in ? std::pair{true, false} : std::pair{false, true};
  }
  if (!now.empty()) return {true, true};
  auto [in, known] = status();
  return {true, known && in};
}

bool Runtime::canRebuildClientSafelyLocked(std::string_view threadID) const {
  for (const auto& [id, st] : sessions_) {
    if (id == threadID) continue;
    std::lock_guard lk(st->mu);
    if (!settledLocked(*st)) return false;
  }
  return true;
}

// Caller holds mu_: drops one thread's live state, keeping its usage.
void Runtime::dropThreadLocked(const std::string& id, std::vector<droppedThread>& out) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  if (auto u = it->second->snapshot(client_ ? client_->PID() : 0).Usage()) savedUsage_[id] = *u;
  out.push_back({id, it->second->stream});
  sessions_.erase(it);
}

void Runtime::finishRecycle(const std::vector<droppedThread>& dropped, const std::shared_ptr<Client>& kept,
                            const std::shared_ptr<Client>& detached) {
  for (const auto& d : dropped)
    if (d.stream) d.stream->Close();
  if (kept)
    for (const auto& d : dropped) unsubscribe(*kept, d.id, kKeptUnsubscribe);
  if (detached) {
    for (const auto& d : dropped) unsubscribe(*detached, d.id, kDetachedUnsubscribe);
    (void)detached->Close(kDetachedGrace);
  }
}

std::pair<int, int> Runtime::RecycleAfterAuthChange() {
  std::vector<droppedThread> dropped;
  std::shared_ptr<Client> kept, detached;
  int marked = 0;
  {
    std::lock_guard lk(mu_);
    std::vector<std::string> settled;
    for (const auto& [id, st] : sessions_) {
      std::lock_guard sl(st->mu);
      if (settledLocked(*st)) {
        settled.push_back(id);
      } else {
        st->staleAuth = true;
        ++marked;
      }
    }
    for (const auto& id : settled) dropThreadLocked(id, dropped);
    if (!sessions_.empty()) {
      if (client_) clientStaleAuth_ = true;
      kept = client_;
    } else {
      detached = detachClientLocked();
    }
  }
  finishRecycle(dropped, kept, detached);
  if (!dropped.empty() || detached) notifyChange();
  return {int(dropped.size()), marked};
}

std::pair<int, int> Runtime::RecycleIfAuthChanged() {
  const std::string fp = DiskAuthFingerprint();
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = client_ && (clientStaleAuth_ || clientAuthDiskFP_ != fp);
  }
  return changed ? RecycleAfterAuthChange() : std::pair{0, 0};
}

CStatus Runtime::rebindBeforeSendIfStale(const agent::Ctx& ctx, std::string_view threadID) {
  const std::string fp = DiskAuthFingerprint();
  std::string cwd, model, effort;
  bool skip = false;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(threadID);
    if (it == sessions_.end() || !client_) return {};
    bool wanted;
    {
      std::lock_guard sl(it->second->mu);
      const sessionState& st = *it->second;
      wanted = settledLocked(st) && (st.staleAuth || clientStaleAuth_ || fp != clientAuthDiskFP_);
      cwd = st.cwd;
      model = st.model;
      effort = st.effort;
      skip = st.skipPermissions;
    }
    if (!wanted) return {};
    if (!canRebuildClientSafelyLocked(threadID)) {
      clientStaleAuth_ = true;
      return {};
    }
  }
  log("检测到 Codex 登录态变更，静默重建共享进程以应用最新凭证");
  RecycleAfterAuthChange();
  clearMetaCaches(false);
  return Resume(ctx, threadID, cwd, model, effort, skip);
}

void Runtime::onSessionTurnIdle(const std::shared_ptr<sessionState>& st) {
  go([this, st] {
    std::vector<droppedThread> dropped;
    std::shared_ptr<Client> kept, detached;
    {
      std::lock_guard lk(mu_);
      kept = client_;
      auto it = sessions_.find(st->id);
      if (it != sessions_.end() && it->second == st) {
        bool drop;
        {
          std::lock_guard sl(st->mu);
          drop = st->staleAuth && settledLocked(*st) && !st->authRetrying;
        }
        if (drop) dropThreadLocked(st->id, dropped);
      }
      if (clientStaleAuth_ && canRebuildClientSafelyLocked("")) {
        std::vector<std::string> rest;
        for (const auto& [id, s] : sessions_) rest.push_back(id);
        for (const auto& id : rest) dropThreadLocked(id, dropped);
        detached = detachClientLocked();
        kept.reset();
      }
    }
    finishRecycle(dropped, kept, detached);
    if (detached) log("Codex 全部进行中会话已结束，自动回收旧登录态共享进程");
    if (!dropped.empty() || detached) notifyChange();
  });
}

void Runtime::tryAutoRebindAndRetry(const std::shared_ptr<sessionState>& st, const codexAuthPrompt& p,
                                    bool stale, const std::string& diskFP, bool toolRan) {
  auto [changed, loggedIn] = detectAuthChangeFresh(diskFP);
  std::string cwd, model, effort;
  bool skip = false;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(st->id);
    if (it == sessions_.end() || it->second != st) return;
    std::lock_guard sl(st->mu);
    const bool eligible = st->promptSeq == p.seq && settledLocked(*st);
    if (!eligible || (!changed && !stale)) {
      st->authRetrying = false;
      return;
    }
    if (!canRebuildClientSafelyLocked(st->id)) {
      clientStaleAuth_ = true;
      st->staleAuth = true;
      st->authRetrying = false;
      return;
    }
    cwd = st->cwd;
    model = st->model;
    effort = st->effort;
    skip = st->skipPermissions;
  }
  const std::string id = st->id;
  if (!loggedIn) {
    log("检测到 Codex 已退出登录，回收旧共享进程");
    RecycleAfterAuthChange();
    clearMetaCaches(true);
    notifyChange();
    return;
  }
  log("Codex 会话 " + id + " 收到鉴权/额度错误且检测到登录态变更，自动重建共享进程并重试 1 次");
  RecycleAfterAuthChange();
  clearMetaCaches(false);
  if (auto r = Resume(agent::Ctx::Background().WithTimeout(kRetryResume), id, cwd, model, effort, skip); !r) {
    log("Codex 会话 " + id + " 换号自动重建失败：" + r.error().message());
    notifyChange();
    return;
  }
  if (toolRan) {
    // Sending it again would repeat what the turn already did.
    if (auto fresh = sessionOf(id)) {
      std::lock_guard sl(fresh->mu);
      fresh->stopped = std::string(acpruntime::kNoResendAfterTools);
      fresh->touchLocked();
    }
    log("Codex 会话 " + id + " 上一轮已调用工具，换号后不自动重发");
    notifyChange();
    return;
  }
  if (auto fresh = sessionOf(id)) {
    std::lock_guard sl(fresh->mu);
    fresh->lastPrompt = p;
    fresh->promptSeq = p.seq;
    fresh->authRetried = true;
  }
  auto sent = sendInternal(agent::Ctx::Background().WithTimeout(kRetryResume), id, p.text, p.force, true,
                           p.parts, nullptr);
  if (!sent) {
    log("Codex 会话 " + id + " 换号自动重试发送失败：" + sent.error().message());
    notifyChange();
  }
}

}  // namespace vesk::codex
