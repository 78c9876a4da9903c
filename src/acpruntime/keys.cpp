// Keys, answers, settling a quiet turn and closing sessions.
#include <algorithm>
#include <thread>

#include "acpruntime/runtime.h"

namespace vesk::acpruntime {

using namespace std::chrono_literals;

// Ends a turn that has gone quiet while its prompt still counts as in flight. With an empty queue
// or after an interruption the session turns idle; otherwise the first queued message is launched.
void Runtime::SettleBgIdle(const SessionPtr& s, uint64_t gen,
                           std::chrono::steady_clock::time_point seen,
                           std::chrono::steady_clock::duration quiet, int64_t baseOffset) {
  // Needs s->mu held. It runs again after the lock was released, because a close, an open request
  // or a newer turn may have come in between, and gen would then name an old turn.
  auto eligible = [&] {
    return !s->closing && s->inFlight > 0 && s->status == "busy" && !s->bgWaiting &&
           !s->requestOpenLocked() && s->turnGen == gen;
  };
  std::unique_lock lock(s->mu);
  if (!eligible()) return;
  // An update newer than the one the caller saw blocks settling only while it is fresh: with a
  // quiet time of 5 s, one from 3 s ago returns here and one from 6 s ago does not.
  if (s->lastUpdateAt != seen && std::chrono::steady_clock::now() - s->lastUpdateAt < quiet) return;
  s->finishCompactLocked(!s->turnInterrupted && s->turnErr.empty());
  // Releases the lock before Notify and the hook, so both run without s->mu. Nothing may touch the
  // session's state after this call, which is why it is used as a return.
  auto settle = [&] {
    s->clearStreamLocked();
    // The offset only moves forward: with 500 stored, a baseOffset of 300 changes nothing.
    s->turnBaseOffset = std::max(s->turnBaseOffset, baseOffset);
    s->bgWaiting = true;
    s->status = "idle";
    s->ended = true;
    s->changed = std::chrono::system_clock::now();
    lock.unlock();
    Notify();
    if (hooks_.OnTurnComplete) hooks_.OnTurnComplete(s);
  };
  if (s->turnInterrupted || s->queue.items.empty()) return settle();

  // Copied because the lock is dropped while images are read, and the queue can change in that
  // time.
  agent::QueuedMsg next = s->queue.items.front();
  const std::string sid = s->id;
  lock.unlock();
  auto blocks = BuildContentBlocks(next.Text, next.Parts);
  const int64_t launchOffset = std::max(baseOffset, beforePromptLaunch(sid));
  lock.lock();
  if (!eligible() || s->turnInterrupted) return;
  s->clearStreamLocked();
  s->turnBaseOffset = std::max(s->turnBaseOffset, baseOffset);
  // The message was taken back or sent meanwhile. If another one is now in front, its content has
  // not been built, so this run leaves it alone; an empty queue settles as usual.
  if (s->queue.items.empty() || s->queue.items.front().ID != next.ID) {
    if (!s->queue.items.empty()) return;
    return settle();
  }
  // Removed before the build result is checked, so a message whose image cannot be read does not
  // stay at the front and block those behind it.
  s->queue.items.erase(s->queue.items.begin());
  if (!blocks) {
    const std::string text = formatErr(blocks.error().msg);
    s->bgWaiting = true;
    s->status = "idle";
    s->ended = true;
    s->turnErr = text;
    s->setStoppedLocked(text);
    s->changed = std::chrono::system_clock::now();
    lock.unlock();
    Logf("{} 会话 {} 终步兜底出队构建消息失败（{}）：{}", hooks_.Name, sid, next.ID,
         blocks.error().msg);
    Notify();
    return;
  }
  s->staleBeforeGen = s->turnGen;
  s->turnErr.clear();
  s->setStoppedLocked("");
  launchPromptLocked(s, lock, std::move(*blocks), std::move(next), launchOffset, nullptr);
}

// Enter allows a pending permission. Esc acts on the first that applies: deny the permission,
// cancel the question, or interrupt the busy turn. On a session that is not busy, esc succeeds
// without effect.
RtStatus Runtime::Key(std::string_view id, std::string_view key) {
  if (key != "enter" && key != "esc")
    return std::unexpected(RuntimeError::Fail(400, "不支持的按键"));
  SessionPtr s = Get(id);
  if (!s) return std::unexpected(RuntimeError::Fail(409, "会话未打开"));
  std::unique_lock lock(s->mu);
  const auto now = std::chrono::system_clock::now();
  // This shared pointer keeps the request's ids readable after the session's own pointer is reset
  // and the lock released.
  if (std::shared_ptr<const PendingPerm> perm = s->pendingPerm) {
    const bool allow = key == "enter";
    // Refused before anything is cleared, so the request stays open and esc can still answer it.
    if (allow && perm->AllowID.empty()) {
      return std::unexpected(RuntimeError::Fail(409, "该权限请求没有可允许的选项"));
    }
    // Cleared under the lock and before the reply, so a second key press cannot answer the same
    // request again.
    s->pendingPerm.reset();
    s->waitingFor.clear();
    s->status = "busy";
    s->changed = now;
    if (!allow) s->turnInterrupted = true;
    lock.unlock();
    Status st;
    if (allow) {
      st = s->client_->ReplyPermission(perm->RPCID, perm->AllowID);
    } else if (perm->DenyID.empty()) {
      // Nothing to reject with: the request is cancelled instead.
      st = s->client_->CancelPermission(perm->RPCID);
    } else {
      st = s->client_->ReplyPermission(perm->RPCID, perm->DenyID);
    }
    Notify();
    if (!st) return std::unexpected(RuntimeError::Plain(st.error().message));
    return {};
  }
  if (key == "enter") return std::unexpected(RuntimeError::Fail(409, "会话未在等待权限确认"));
  if (std::shared_ptr<const PendingElicit> q = s->pendingElicit) {
    s->pendingElicit.reset();
    s->waitingFor.clear();
    s->status = "busy";
    s->changed = now;
    lock.unlock();
    Status st = s->client_->ReplyElicitation(q->RPCID, "cancel", nullptr);
    Notify();
    if (!st) return std::unexpected(RuntimeError::Plain(st.error().message));
    return {};
  }
  if (s->status != "busy") return {};
  s->turnInterrupted = true;
  s->clearStreamLocked();
  jsonrpc::Signal sent = s->lastPromptSent;
  const std::string sid = s->id;
  lock.unlock();
  // The cancel must not overtake the prompt it cancels.
  (void)sent.WaitFor(2s);
  // The result of the wait is ignored: after two seconds the cancel goes out even if the signal
  // has not come.
  if (Status st = s->client_->Cancel(sid); !st)
    return std::unexpected(RuntimeError::Plain(st.error().message));
  return {};
}

RtStatus Runtime::Answer(std::string_view id, const jsx::Value& answers) {
  SessionPtr s = Get(id);
  if (!s) return std::unexpected(RuntimeError::Fail(409, "会话未打开"));
  std::unique_lock lock(s->mu);
  std::shared_ptr<const PendingElicit> q = s->pendingElicit;
  if (!q) return std::unexpected(RuntimeError::Fail(409, "这道题已经回答过或已取消"));
  auto [content, msg] = q->BuildContent(answers);
  // Returns before the question is cleared, so after a wrong answer the user can try again.
  if (!msg.empty()) return std::unexpected(RuntimeError::Fail(400, msg));
  s->pendingElicit.reset();
  s->waitingFor.clear();
  s->status = "busy";
  s->changed = std::chrono::system_clock::now();
  lock.unlock();
  Status st = s->client_->ReplyElicitation(q->RPCID, "accept", content);
  Notify();
  if (!st) return std::unexpected(RuntimeError::Plain(st.error().message));
  return {};
}

void Runtime::closeSession(const SessionPtr& s, const agent::Ctx& ctx) {
  int inFlight;
  std::string sid;
  {
    std::lock_guard lock(s->mu);
    // Set before the lock is released for the calls below; SettleBgIdle and SendNow test it and
    // launch nothing more on this session.
    s->closing = true;
    s->clearStreamLocked();
    agent::Close(s->streamThrottle.get());
    inFlight = s->inFlight;
    sid = s->id;
  }
  if (inFlight > 0) (void)s->client_->Cancel(sid);
  (void)s->client_->CloseSession(ctx, sid);
}

// Closing an id that is not open succeeds, so a repeated close is harmless, and its auth metadata
// is dropped either way.
RtStatus Runtime::Close(std::string_view id) {
  deleteAuthMeta(std::string(id));
  SessionPtr s;
  {
    std::lock_guard lock(mu_);
    auto it = procs_.find(id);
    if (it == procs_.end()) return {};
    s = it->second;
    // Taken out of the map under mu_ but closed outside it, so a slow agent does not hold up other
    // users of the map.
    procs_.erase(it);
  }
  closeSession(s, agent::Ctx{}.WithTimeout(2s));
  Status st = s->client_->Close(2s);
  Notify();
  if (!st) return std::unexpected(RuntimeError::Plain(st.error().message));
  return {};
}

// Closes sessions in parallel, one thread per session, so their waits overlap instead of adding
// up. Returns how many there were.
int Runtime::closeAll(const agent::Ctx& ctx) {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : procs_) all.push_back(std::move(s));
    procs_.clear();
  }
  std::vector<std::thread> closers;
  for (const SessionPtr& s : all) {
    closers.emplace_back([this, s, ctx] {
      // The caller's end (the service stopping) also ends the wait.
      closeSession(s, ctx.WithTimeout(1500ms));
      (void)s->client_->Close(1500ms);
    });
  }
  // The threads use this, so they must end before the function returns.
  for (auto& t : closers) t.join();
  return static_cast<int>(all.size());
}

void Runtime::Shutdown(const agent::Ctx& ctx) {
  clearAllAuthMeta();
  closeAll(ctx);
}

// Unlike Shutdown, this tells listeners, but only if a session was in fact closed.
void Runtime::Disconnect(const agent::Ctx& ctx) {
  clearAllAuthMeta();
  if (closeAll(ctx) > 0) Notify();
}

}  // namespace vesk::acpruntime
