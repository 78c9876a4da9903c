// The shared app-server's life: started on first need (one start however
// many callers need it at once), watched for its death, stopped when no
// thread has been live for a grace period, and on request.
#include <fmt/format.h>

#include "agent/fail.h"
#include "base/strings.h"
#include "codex/runtime.h"

namespace vesk::codex {

namespace {

constexpr auto kDefaultIdleGrace = std::chrono::seconds(60);
// For a process that came up after its start was no longer wanted.
constexpr auto kDiscardGrace = std::chrono::seconds(1);
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kDisconnectGrace = std::chrono::seconds(3);
// Applies to each thread in turn, not to the whole disconnect.
constexpr auto kUnsubscribeTimeout = std::chrono::seconds(2);
constexpr size_t kStderrSummaryChars = 512;

// Call it only once `ctx.Done()` holds: whatever is not a stop request is reported as a timeout. A
// context both stopped and expired counts as canceled.
ClientError ctxFailure(const agent::Ctx& ctx) {
  if (ctx.stop.stop_requested()) return Error(Code::kCanceled, "context canceled");
  return Error(Code::kTimeout, "context deadline exceeded");
}
ClientError detachedFailure() { return agent::NewFail(503, "Codex 连接已取消"); }
ClientError closedFailure() { return agent::NewFail(503, "Codex 运行时已关闭"); }

// Words joined by single blanks, the last `max` code points kept.
std::string stderrSummary(std::string_view masked, size_t max) {
  std::string joined;
  for (size_t i = 0; i < masked.size();) {
    while (i < masked.size() && IsAsciiSpace(masked[i])) ++i;
    size_t j = i;
    while (j < masked.size() && !IsAsciiSpace(masked[j])) ++j;
    if (j > i) {
      if (!joined.empty()) joined += ' ';
      joined.append(masked.substr(i, j - i));
    }
    i = j;
  }
  // Counts from the end: "a  b\nc" is joined to "a b c", and with `max` 3 the scan passes "c", the
  // blank and "b", which gives "b c". A text shorter than `max` is returned whole.
  size_t count = 0;
  for (size_t i = joined.size(); i-- > 0;) {
    // UTF-8 continuation bytes (10xxxxxx) do not count, so the cut falls on a character's first
    // byte and never splits one.
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    if (++count == max) return joined.substr(i);
  }
  return joined;
}

// A double-quoted text with escapes, for a log line.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Unsigned, because a plain char may be signed and the bytes of non-ASCII text would then
    // compare below 0x20 and be escaped. As it is, they pass through readable.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

void Runtime::SetIdleStopGrace(std::chrono::nanoseconds grace) {
  std::lock_guard lk(mu_);
  // Zero or less restores the default. A stop already armed keeps its time; the new grace counts
  // from the next arming.
  idleStopGrace_ = grace.count() <= 0 ? std::chrono::nanoseconds(kDefaultIdleGrace) : grace;
}

void Runtime::SetStartEnv(std::map<std::string, std::string> env) {
  // Read when a process is started, so one already running keeps the environment it got.
  std::lock_guard lk(mu_);
  startEnv_ = std::move(env);
}

// The first caller to find no client and no start under way becomes the starter; the others wait
// for its signal and then go round the loop again. They find the shared client, or, after a failed
// start, one of them starts anew, so each failure belongs to the caller that ran it.
CResult<std::shared_ptr<Client>> Runtime::ensureClient(const agent::Ctx& ctx) {
  std::unique_lock lk(mu_);
  // The generation seen on entry. A detach raises it, so callers from before the detach fail
  // instead of starting a process that was just asked to go.
  const uint64_t gen = clientGen_;
  for (;;) {
    if (ctx.Done()) return std::unexpected(ctxFailure(ctx));
    if (clientGen_ != gen) return std::unexpected(detachedFailure());
    if (closed_) return std::unexpected(closedFailure());
    // Clears any armed stop; with no live thread it is armed again below, so each use gives the
    // process a full grace.
    idleAt_.reset();
    if (client_) {
      if (sessions_.empty()) scheduleIdleStopLocked();
      return client_;
    }
    if (!startCancel_) {
      auto cancel = std::make_shared<std::stop_source>();
      startCancel_ = cancel;
      jsonrpc::Signal done;
      startWait_ = done;
      std::map<std::string, std::string> env = startEnv_;
      // Set last, so it wins over a CODEX_HOME in the configured environment.
      if (textOnly()) env["CODEX_HOME"] = textOnlyHome_;
      // Starting may take long, and both the waiters and a detach need `mu_` meanwhile.
      lk.unlock();

      // The start ends with the caller's context or a detach.
      std::stop_callback follow(ctx.stop, [cancel] { cancel->request_stop(); });
      agent::Ctx startCtx{.stop = cancel->get_token(), .deadline = ctx.deadline};
      // The login this app-server will run with, to see it change later.
      const std::string authFP = DiskAuthFingerprint();
      auto started = Client::Start(startCtx, textOnlyHome_, std::move(env), NotifyHandler(gen),
                                   RequestHandler(gen));

      lk.lock();
      cancel->request_stop();
      // A detach only requests the stop and leaves this set, so later callers wait for the old
      // start to end before they begin their own.
      if (startCancel_ == cancel) startCancel_.reset();
      // The default covers the generation having moved on; the other outcomes replace it.
      CResult<std::shared_ptr<Client>> result = std::unexpected(detachedFailure());
      std::shared_ptr<Client> unwanted;
      if (started) {
        std::shared_ptr<Client> c(std::move(*started));
        // Everything is checked again, because the lock was free during the start. A process that
        // is no longer wanted is never published in `client_`.
        if (!closed_ && clientGen_ == gen && !ctx.Done()) {
          client_ = c;
          clientAuthDiskFP_ = authFP;
          clientStaleAuth_ = false;
          go([this, c] { watchClientExit(c); });
          if (sessions_.empty()) scheduleIdleStopLocked();
          result = c;
        } else {
          unwanted = std::move(c);
          if (ctx.Done()) {
            result = std::unexpected(ctxFailure(ctx));
          } else if (closed_) {
            result = std::unexpected(closedFailure());
          }
        }
      } else {
        result = std::unexpected(std::move(started.error()));
      }
      done.Fire();
      if (startWait_ == done) startWait_.reset();
      lk.unlock();
      // Closed after the unlock, since it may take up to its grace.
      if (unwanted) (void)unwanted->Close(kDiscardGrace);
      return result;
    }
    // A copy, because the starter resets `startWait_` once it is done.
    jsonrpc::Signal wait = *startWait_;
    lk.unlock();
    // Only this waiter gives up; the start goes on for the others.
    if (!wait.WaitCtx(ctx)) return std::unexpected(ctxFailure(ctx));
    lk.lock();
  }
}

// Needs `mu_` held. It makes the runtime forget the client, cancels a start under way and disarms
// the idle stop. The caller must close the returned client, which may be null, after unlocking,
// and must see to `sessions_` itself.
std::shared_ptr<Client> Runtime::detachClientLocked() {
  ++clientGen_;
  if (startCancel_) startCancel_->request_stop();
  idleAt_.reset();
  idleCv_.notify_all();
  clientAuthDiskFP_.clear();
  clientStaleAuth_ = false;
  return std::exchange(client_, nullptr);
}

// Blocks until the process is gone, one watch per published client. A deliberate stop detaches
// before closing, so `client_` no longer matches and the watch returns silently.
void Runtime::watchClientExit(const std::shared_ptr<Client>& client) {
  client->Done().Wait();
  std::vector<std::shared_ptr<sessionState>> gone;
  {
    std::lock_guard lk(mu_);
    if (client_ != client) return;  // detached by us: nothing to report
    (void)detachClientLocked();
    // Collected first so that each session's lock is taken after `mu_` is released.
    for (auto& [id, st] : sessions_) gone.push_back(st);
    sessions_.clear();
  }
  for (const auto& st : gone) {
    {
      std::lock_guard lk(st->mu);
      st->status = "idle";
      st->activeTurnID.clear();
      st->waitingFor.clear();
      st->pendingPerm.reset();
      st->pendingAsk.reset();
      st->stopped = "Codex 进程已退出";
      st->touchLocked();
    }
    if (st->stream) st->stream->Close();
  }
  const std::string connErr = client->conn().Err().message;
  (void)client->Close(kStopGrace);
  const std::string summary =
      stderrSummary(client->StderrForUser(SIZE_MAX), kStderrSummaryChars);
  log(fmt::format("Codex 共享进程异常断开（进程号 {}，影响 {} 个会话），连接错误 {}，标准错误摘要 {}",
                  client->PID(), gone.size(), connErr, quoted(summary)));
  if (!gone.empty()) notifyChange();
}

// Needs `mu_` held. Arming again just moves the time. The timer thread is started on the first
// arming and serves all later ones.
void Runtime::scheduleIdleStopLocked() {
  if (closed_ || !client_ || !sessions_.empty()) return;
  idleAt_ = std::chrono::steady_clock::now() + idleStopGrace_;
  if (!idleThread_.joinable()) idleThread_ = std::thread([this] { idleLoop(); });
  idleCv_.notify_all();
}

// The idle stop's timer: fires the armed stop unless it was moved or
// cleared meanwhile.
void Runtime::idleLoop() {
  std::unique_lock lk(mu_);
  while (!idleQuit_) {
    if (!idleAt_) {
      idleCv_.wait(lk);
      continue;
    }
    // After any wake the loop looks at the time again, as the stop may have been moved or cleared,
    // or the wake spurious.
    if (std::chrono::steady_clock::now() < *idleAt_) {
      idleCv_.wait_until(lk, *idleAt_);
      continue;
    }
    idleAt_.reset();
    if (closed_ || !client_ || !sessions_.empty()) continue;
    // Detached before the close, so the exit watch does not report this stop as a crash.
    auto c = detachClientLocked();
    lk.unlock();
    (void)c->Close(kStopGrace);
    lk.lock();
  }
}

// Sessions leave the map under the lock; their streams are closed and the threads unsubscribed
// after it. With three threads that do not answer, this can take about 6 seconds before the close
// begins.
void Runtime::Disconnect(const agent::Ctx& ctx) {
  std::shared_ptr<Client> c;
  std::vector<std::shared_ptr<sessionState>> live;
  {
    std::lock_guard lk(mu_);
    c = detachClientLocked();
    for (auto& [id, st] : sessions_) live.push_back(st);
    sessions_.clear();
  }
  for (const auto& st : live) {
    if (st->stream) st->stream->Close();
    // Without a client, for example while a start is still under way, there is nobody to
    // unsubscribe from, but the streams are still closed.
    if (!c) continue;
    std::string params = jsx::Marshal(jsx::Obj({{"threadId", st->id}})).value_or("{}");
    (void)c->conn().Call(ctx.WithTimeout(kUnsubscribeTimeout), "thread/unsubscribe", params,
                         nullptr);
  }
  if (c) (void)c->Close(kDisconnectGrace);
}

void Runtime::Shutdown(const agent::Ctx& ctx) {
  {
    std::lock_guard lk(mu_);
    // Set before the disconnect, so that no caller can start a process after it. From here on
    // `ensureClient` refuses.
    closed_ = true;
  }
  Disconnect(ctx);
}

}  // namespace vesk::codex
