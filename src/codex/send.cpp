// Messages into turns: a new turn on an idle thread, a steer into the
// running one, or the thread's queue, drained one message per finished turn.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/strings.h"
#include "files/files.h"
#include "codex/runtime.h"

namespace vesk::codex {

namespace {

using namespace std::chrono_literals;

// Bounds dispatchQueued, which runs on a context of its own and so gets no deadline from a caller.
constexpr auto kDispatchDeadline = 30s;
// 30 << 20 is 31,457,280 bytes. A file of exactly that size still passes, since readImage refuses
// only larger ones.
constexpr int64_t kMaxImageBytes = 30 << 20;

agent::Fail notOpen() { return agent::NewFail(409, "会话未打开"); }
agent::Fail emptyMessage() { return agent::NewFail(400, "消息不能为空"); }
agent::Fail goneFromQueue() { return agent::NewFail(409, "这条排队消息已发送或已撤回"); }

int64_t unixMs() { return static_cast<int64_t>(NowMs()); }

// Four output characters for each started group of three bytes, plus one for the NUL that
// EVP_EncodeBlock writes. For 11 bytes that is 4 * (13 / 3) + 1 = 17, and the call returns 16.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // The returned length leaves out the NUL, so this cuts it off. A negative result becomes an
  // empty string.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The picture's bytes and type; none when it cannot be read or is no picture.
std::optional<std::pair<std::string, std::string>> readImage(const std::string& path) {
  struct stat st {};
  // The size is checked before anything is read, so an oversized file is not pulled into memory.
  // The regular-file test also keeps out directories and FIFOs, whose open could block; stat
  // follows links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxImageBytes)
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  // An empty file sets the fail bit on buf, not on in, so it gets past this check with no bytes
  // and is left to the type detection below.
  if (in.bad()) return std::nullopt;
  std::string bytes = buf.str();
  // The path is not handed over, so the file's extension has no say in the type.
  std::string mime = files::DetectImageMIME(bytes, "");
  if (mime.empty()) return std::nullopt;
  return std::pair{std::move(bytes), std::move(mime)};
}

// A session whose status is still empty counts as idle.
bool idleStatus(const std::string& s) { return s.empty() || s == "idle"; }

// Caller holds the thread's lock.
void requeueFrontLocked(sessionState& s, const agent::QueuedMsg& msg) {
  // A message back in the queue is no longer on its way. With the mark left on, SendNow would
  // report success for it even after it had been withdrawn.
  s.queue.UnmarkDispatched(msg.ID);
  // If the message is already queued it stays where it is, so it cannot go out twice. Messages
  // without an ID cannot be told apart and are inserted regardless.
  for (const auto& m : s.queue.items)
    if (!msg.ID.empty() && m.ID == msg.ID) return;
  s.queue.items.insert(s.queue.items.begin(), msg);
}

}  // namespace

// Walks the parts in order and gathers neighbouring texts into one input, which is closed when a
// readable picture comes. "a", picture, "b" gives three inputs; "a", "b" gives the single text
// "ab". The separate text argument counts only when the parts yield nothing.
CResult<std::vector<UserInput>> buildUserInputs(std::string_view text,
                                                const std::vector<agent::Part>& parts) {
  std::vector<UserInput> out;
  if (!parts.empty()) {
    std::string buf;
    // A run of nothing but whitespace adds no input, but the buffer is still emptied for the next
    // run.
    auto flush = [&] {
      std::string t(jsx::Trim(buf));
      if (!t.empty()) out.push_back({.type = "text", .text = std::move(t)});
      buf.clear();
    };
    for (const auto& p : parts) {
      if (p.Image.empty()) {
        buf += p.Text;
        continue;
      }
      if (auto img = readImage(p.Image)) {
        flush();
        out.push_back(
            {.type = "image", .url = "data:" + img->second + ";base64," + base64(img->first)});
        continue;
      }
      // A picture that cannot be sent is named so the agent still sees it.
      if (!buf.empty()) buf += ' ';
      // No space is added after the path. " a", an unreadable /x.png and " b " give "a /x.png b",
      // where the second gap comes from the following text itself.
      buf += p.Image;
    }
    flush();
  }
  // Reached with no parts, or with parts that were all blank. If the text is blank too, the caller
  // gets the 400 instead of an empty input list.
  if (out.empty()) {
    std::string t(jsx::Trim(text));
    if (t.empty()) return std::unexpected(emptyMessage());
    out.push_back({.type = "text", .text = std::move(t)});
  }
  return out;
}

// The type is written for each input and the other fields only when they hold something, so an
// unset field is left out, not sent as an empty string.
jsx::Value EncodeUserInputs(const std::vector<UserInput>& inputs) {
  jsx::List l;
  for (const auto& in : inputs) {
    auto o = jsx::Obj({{"type", in.type}});
    auto opt = [&](std::string_view k, const std::string& v) {
      if (!v.empty()) o->Set(k, v);
    };
    opt("text", in.text);
    opt("url", in.url);
    opt("fileId", in.fileId);
    opt("imageRef", in.imageRef);
    opt("path", in.path);
    opt("name", in.name);
    opt("detail", in.detail);
    l.emplace_back(std::move(o));
  }
  return l;
}

// Expects the caller to have marked the thread busy, and leaves undoing that to the caller on
// failure. st->mu is taken once to copy the settings and once to record the result, and is not
// held during the request or the flush.
CStatus Runtime::startTurn(const agent::Ctx& ctx, const std::shared_ptr<sessionState>& st,
                           std::string_view text, const std::vector<agent::Part>& parts) {
  auto client = ensureClient(ctx);
  if (!client) return std::unexpected(client.error());
  auto inputs = buildUserInputs(text, parts);
  if (!inputs) return std::unexpected(inputs.error());
  std::string model, effort, cwd, msgID;
  bool skip = false, fast = false, fastTouched = false;
  {
    std::lock_guard lk(st->mu);
    // The counter keeps two messages of the same millisecond apart. It is shared with steerTurn,
    // so it has to be raised under the lock.
    msgID = fmt::format("vesk-{}-{}", unixMs(), ++st->msgSeq);
    model = st->model;
    effort = st->effort;
    cwd = st->cwd;
    skip = st->skipPermissions;
    fast = st->fast;
    fastTouched = st->fastTouched;
  }
  std::string sandbox = skip ? "dangerFullAccess" : "workspaceWrite";
  std::string approval = skip ? "never" : "on-request";
  // Comes after the choice by skip so that it wins: a text-only runtime gets readOnly and never
  // even when the session skips permissions.
  if (textOnly()) sandbox = "readOnly", approval = "never";

  auto p = jsx::Obj({{"threadId", st->id}, {"input", EncodeUserInputs(*inputs)}});
  if (!cwd.empty()) p->Set("cwd", cwd);
  if (!model.empty()) p->Set("model", model);
  // Three cases: fast on sends "fast", fast switched off after being touched sends an explicit
  // null to clear it, and a tier nobody touched leaves the key out.
  if (fast) {
    p->Set("serviceTier", "fast");
  } else if (fastTouched) {
    p->Set("serviceTier", jsx::Value(nullptr));
  }
  if (!effort.empty()) p->Set("effort", effort);
  p->Set("approvalPolicy", approval);
  p->Set("sandboxPolicy", jsx::Obj({{"type", sandbox}}));
  p->Set("clientUserMessageId", msgID);

  std::string turnID;
  auto res = (*client)->conn().Call(bounded(ctx, callKind::turn), "turn/start",
                                    jsx::Marshal(p).value_or("{}"),
                                    [&](std::string_view raw) -> Status {
                                      auto v = TRY(jsx::Decode(raw));
                                      turnID = jsx::Str(jsx::Path(v, {"turn", "id"}));
                                      return {};
                                    });
  if (!res) return std::unexpected(ClientError(res.error()));
  // What the app-server reported before its reply (a turn that already
  // ended, say) is applied before the thread is looked at.
  (*client)->conn().FlushNotifications(ctx);
  std::string interrupt;
  {
    std::lock_guard lk(st->mu);
    // An idle status here means the turn ended before its reply was handled. Recording the ID then
    // would leave a finished turn looking like the running one.
    if (!turnID.empty() && !idleStatus(st->status)) {
      // An empty ID means this reply is the first word of the new turn, so asks still listed are
      // from before it. If a notification has already set the ID, the list is kept, as it may hold
      // asks of this turn.
      if (st->activeTurnID.empty()) st->asyncAsks.clear();
      st->activeTurnID = turnID;
    }
    // An interrupt asked for before the ID was known is picked up here. The flag is cleared under
    // the lock so it goes out once, and the request itself waits until the lock is released.
    if (st->interruptPending && !st->activeTurnID.empty()) {
      st->interruptPending = false;
      interrupt = st->activeTurnID;
    }
    st->touchLocked();
  }
  // Uses its own deadline, so a caller's context that is nearly spent does not cut it short. The
  // outcome is dropped because the turn did start, which is what this method reports.
  if (!interrupt.empty())
    (void)(*client)->TurnInterrupt(agent::Ctx::Background().WithTimeout(kInterruptDeadline),
                                   st->id, interrupt);
  return {};
}

// Changes nothing on the session but the message counter. On failure the message is the caller's
// to keep: sendInternal tries once more without steering, SendNow puts it back in the queue.
CStatus Runtime::steerTurn(const agent::Ctx& ctx, const std::shared_ptr<sessionState>& st,
                           std::string_view expectedTurnID, std::string_view text,
                           const std::vector<agent::Part>& parts) {
  auto client = ensureClient(ctx);
  if (!client) return std::unexpected(client.error());
  auto inputs = buildUserInputs(text, parts);
  if (!inputs) return std::unexpected(inputs.error());
  std::string msgID;
  {
    std::lock_guard lk(st->mu);
    msgID = fmt::format("vesk-steer-{}-{}", unixMs(), ++st->msgSeq);
  }
  auto p = jsx::Obj({{"threadId", st->id},
                     {"expectedTurnId", std::string(expectedTurnID)},
                     {"input", EncodeUserInputs(*inputs)},
                     {"clientUserMessageId", msgID}});
  auto res = (*client)->conn().Call(bounded(ctx, callKind::turn), "turn/steer", jsx::Marshal(p).value_or("{}"),
                                    nullptr);
  if (!res) return std::unexpected(ClientError(res.error()));
  return {};
}

// Returns queued = false when the text went out or was a slash command, and queued = true with
// this text's own queue ID when it waits. force permits steering, ask ties the send to one open
// question, and retried marks the single repeat after a client rebuild.
std::expected<Runtime::sendResult, ClientError> Runtime::sendInternal(
    const agent::Ctx& ctx, std::string_view threadID, std::string_view text, bool force,
    bool retried, const std::vector<agent::Part>& parts, asyncAsk* ask) {
  const bool checks = !retried && !textOnly();
  if (checks)
    if (auto r = rebindBeforeSendIfStale(ctx, threadID); !r) return std::unexpected(r.error());
  std::shared_ptr<sessionState> st;
  std::string clientFP;
  bool clientStale = false;
  {
    // Taken before the send, so that a later failure is compared with the login in force when it
    // began.
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(threadID); it != sessions_.end()) st = it->second;
    clientFP = clientAuthDiskFP_;
    clientStale = clientStaleAuth_;
  }
  if (!st) return std::unexpected(notOpen());
  // The stored turns of a thread nobody has read yet come before the new
  // one: the history is read first (a failure only leaves it for later).
  if (!textOnly() && !historyFor(threadID)->Loaded())
    (void)ensureHistoryLoaded(bounded(ctx, callKind::turn), threadID);
  // Only a send without parts can be a slash command. With parts, blankness shows up later, when
  // buildUserInputs runs inside startTurn.
  if (parts.empty()) {
    std::string_view t = jsx::Trim(text);
    if (t.empty()) return std::unexpected(emptyMessage());
    if (t.starts_with("/"))
      if (auto handled = handleSlashCommand(ctx, st, t)) {
        if (!*handled) return std::unexpected(handled->error());
        return sendResult{};
      }
  }

  // What a new turn starts from; the thread's lock is held.
  auto beginTurnLocked = [&] {
    st->status = "busy";
    st->compacted = false;
    st->activeTurnID.clear();
    st->interruptPending = false;
    st->waitingFor.clear();
    st->stopped.clear();
    st->ended = false;
  };
  std::string cwd, model, effort;
  bool skip = false, threadStale = false;
  bool steerTried = false;
  // Runs at most twice. Only a failed steer comes round again, and steerTried then rules out
  // another one, so the second pass queues the message or starts a turn.
  for (;;) {
    std::string steerInto;
    std::optional<std::string> queuedID;
    std::optional<agent::QueuedMsg> head;
    {
      std::lock_guard lk(st->mu);
      const bool free = idleStatus(st->status) && !st->compacting && !st->pendingPerm &&
                        !st->pendingAsk && st->queue.Len() == 0;
      // An answer to a question is refused, not queued, once the thread has moved on, since by the
      // time the queue drained it would answer something else.
      if (ask && (!free || st->currentAsyncAsk() != ask))
        return std::unexpected(agent::NewFail(409, "该问题已过期"));
      const bool working = st->status == "busy" || st->status == "waiting" || st->compacting;
      if (working) {
        // Between beginTurnLocked and the reply to turn/start there is no turn ID to steer into,
        // so even a forced message is queued in that gap.
        const bool steer = force && !steerTried && st->status == "busy" &&
                           !st->activeTurnID.empty() && !st->compacting && !st->pendingPerm &&
                           !st->pendingAsk;
        if (steer) {
          steerInto = st->activeTurnID;
        } else {
          agent::QueuedMsg m = st->queue.newItem(text, parts);
          // With A waiting, a failed steer of B gives B, A, while an ordinary send gives A, B.
          if (steerTried) {
            st->queue.items.insert(st->queue.items.begin(), m);
          } else {
            st->queue.items.push_back(m);
          }
          st->touchLocked();
          queuedID = m.ID;
        }
      } else if (!ask && !retried && st->queue.Len() > 0) {
        // An idle thread with a queue (its last turn was interrupted or
        // failed, or a queued message did not start): the older messages go
        // first, this one waits behind them.
        agent::QueuedMsg m = st->queue.newItem(text, parts);
        st->queue.items.push_back(m);
        // With "older" waiting and "newer" sent, "older" is taken out and started and "newer"
        // stays. The returned ID is that of "newer", the message the caller asked about.
        head = st->queue.items.front();
        st->queue.items.erase(st->queue.items.begin());
        if (!head->ID.empty()) st->queue.MarkDispatched(head->ID);
        st->asyncAsks.clear();
        beginTurnLocked();
        st->touchLocked();
        queuedID = m.ID;
      } else {
        if (!ask) st->asyncAsks.clear();
        beginTurnLocked();
        // Remembers the prompt for a retry after a login change. A repeat skips this, so the
        // authRetried flag set before it survives.
        if (checks) {
          st->lastPrompt = codexAuthPrompt{++st->promptSeq, std::string(text), parts, force};
          st->authRetried = false;
        }
        // Copied for the Resume below, which runs after the client has been recycled and needs the
        // settings this send started with.
        cwd = st->cwd;
        model = st->model;
        effort = st->effort;
        skip = st->skipPermissions;
        threadStale = st->staleAuth;
        st->touchLocked();
        break;
      }
    }
    // dispatchQueued takes st->mu itself, so it is called after the block has released it. Its
    // failure is not reported here; it puts the head back and leaves the reason in stopped.
    if (head) {
      notifyChange();
      dispatchQueued(st, *head);
      return sendResult{true, *queuedID};
    }
    if (queuedID) {
      notifyChange();
      return sendResult{true, *queuedID};
    }
    // Into the running turn; when that fails (the turn may just have
    // ended), the message goes first in the queue, or out as the next turn
    // when the thread is idle by now.
    if (steerTurn(ctx, st, steerInto, text, parts)) return sendResult{};
    steerTried = true;
  }
  notifyChange();
  auto turn = startTurn(ctx, st, text, parts);
  if (turn) return sendResult{};

  const std::string msg = ErrorStatus(turn.error()).second;
  {
    std::lock_guard lk(st->mu);
    // A thread with an open prompt keeps its status, so the user can still answer it.
    if (!st->pendingPerm && !st->pendingAsk && st->status != "waiting") st->status = "idle";
    st->activeTurnID.clear();
    st->interruptPending = false;
    st->stopped = msg;
    st->touchLocked();
  }
  notifyChange();
  // Both the raw error and its user-facing text are searched, as either may carry the telltale
  // words. On a repeat checks is false, so the recursion ends here.
  if (!checks || !(isAuthOrQuotaError(turn.error().message()) || isAuthOrQuotaError(msg)))
    return std::unexpected(turn.error());

  auto [changed, loggedIn] = detectAuthChangeFresh(clientFP);
  bool safe = false;
  {
    std::lock_guard lk(mu_);
    safe = canRebuildClientSafelyLocked(threadID);
  }
  // With neither a changed login nor a stale one, a repeat would meet the same refusal, so the
  // first error is returned.
  if (!((changed || threadStale || clientStale) && safe)) return std::unexpected(turn.error());
  RecycleAfterAuthChange();
  clearMetaCaches(!loggedIn);
  if (!loggedIn) {
    notifyChange();
    return std::unexpected(
        agent::NewFail(401, "Codex 未登录或登录已失效，请在电脑端 Vesk 中重新登录"));
  }
  if (auto r = Resume(ctx, threadID, cwd, model, effort, skip); !r)
    return std::unexpected(r.error());
  // The session is looked up again because Resume may have put another object in place of st.
  if (auto again = sessionOf(threadID)) {
    std::lock_guard lk(again->mu);
    again->authRetried = true;
  }
  // Passing retried = true also skips the queue-first branch, so this message goes out now even if
  // others are waiting.
  return sendInternal(ctx, threadID, text, force, true, parts, nullptr);
}

// The caller must already have taken the message out of the queue and marked the thread busy. It
// returns nothing: a failure shows as the message back at the front, an idle thread and the error
// text in stopped.
void Runtime::dispatchQueued(const std::shared_ptr<sessionState>& st, const agent::QueuedMsg& msg) {
  agent::Ctx ctx = agent::Ctx::Background().WithTimeout(kDispatchDeadline);
  {
    std::lock_guard lk(st->mu);
    st->lastPrompt = codexAuthPrompt{++st->promptSeq, msg.Text, msg.Parts, false};
    st->authRetried = false;
  }
  auto turn = startTurn(ctx, st, msg.Text, msg.Parts);
  if (turn) return;
  {
    std::lock_guard lk(st->mu);
    // Put back under the same lock that makes the thread idle, so the next send sees both at once
    // and lets this message go first.
    requeueFrontLocked(*st, msg);
    if (!st->pendingPerm && !st->pendingAsk && st->status != "waiting") st->status = "idle";
    st->stopped = ErrorStatus(turn.error()).second;
    st->touchLocked();
  }
  notifyChange();
}

agent::QueueState Runtime::QueueState(std::string_view threadID) const {
  auto st = sessionOf(threadID);
  if (!st) return {};
  std::lock_guard lk(st->mu);
  // Both lists are copied under one lock, so a message moving from queued to dispatched is not
  // missed in between.
  return {st->queue.items, st->queue.dispatched};
}

// Matches by ID or, with an empty ID, by text. The removed message is handed back so the caller
// can reuse its content.
CResult<agent::QueuedMsg> Runtime::Unqueue(std::string_view threadID, std::string_view msgID,
                                           std::string_view text) {
  auto st = sessionOf(threadID);
  if (!st) return std::unexpected(notOpen());
  agent::QueuedMsg msg;
  {
    std::lock_guard lk(st->mu);
    auto [m, found] = st->queue.Remove(msgID, text);
    if (!found) return std::unexpected(goneFromQueue());
    msg = std::move(m);
    st->touchLocked();
  }
  notifyChange();
  return msg;
}

CStatus Runtime::SendNow(const agent::Ctx& ctx, std::string_view threadID, std::string_view msgID,
                         std::string_view text) {
  auto st = sessionOf(threadID);
  if (!st) return std::unexpected(notOpen());
  agent::QueuedMsg msg;
  std::string steerInto;
  {
    std::lock_guard lk(st->mu);
    // Checked before Remove, so a refused message keeps its place in the queue.
    if (st->status == "waiting" || st->pendingPerm || st->pendingAsk)
      return std::unexpected(agent::NewFail(409, "会话待确认，请先处理确认项"));
    auto [m, found] = st->queue.Remove(msgID, text);
    if (!found) {
      // Already taken out by the end of a turn: it is on its way.
      if (!msgID.empty() && st->queue.WasDispatched(msgID)) return {};
      return std::unexpected(goneFromQueue());
    }
    msg = std::move(m);
    if (!msg.ID.empty()) st->queue.MarkDispatched(msg.ID);
    if (st->status == "busy" && !st->activeTurnID.empty()) {
      steerInto = st->activeTurnID;
    } else {
      st->status = "busy";
    }
    st->touchLocked();
  }
  notifyChange();
  const bool steered = !steerInto.empty();
  CStatus r = steered ? steerTurn(ctx, st, steerInto, msg.Text, msg.Parts)
                      : startTurn(ctx, st, msg.Text, msg.Parts);
  if (r) return {};
  {
    std::lock_guard lk(st->mu);
    requeueFrontLocked(*st, msg);
    // After a failed steer the status belongs to the turn that was running. After a failed start,
    // a turn ID that has appeared meanwhile means a turn is under way, so the thread is not made
    // idle.
    if (!steered && st->activeTurnID.empty() && !st->pendingPerm && !st->pendingAsk &&
        st->status != "waiting")
      st->status = "idle";
    st->touchLocked();
  }
  notifyChange();
  return r;
}

std::string Runtime::LastTurnText(std::string_view threadID) const {
  auto st = sessionOf(threadID);
  if (!st) return "";
  // Text still being streamed wins over the stored text of the last turn, which is used when the
  // stream has nothing.
  if (auto snap = st->stream->Snapshot(); snap && !snap->Text.empty()) return snap->Text;
  std::lock_guard lk(st->mu);
  return st->lastTurnText;
}

// Clears the stored text only, so LastTurnText can still return what the stream holds.
void Runtime::ClearLastTurnText(std::string_view threadID) {
  if (auto st = sessionOf(threadID)) {
    std::lock_guard lk(st->mu);
    st->lastTurnText.clear();
  }
}

}  // namespace vesk::codex
