// What the composer does to a live thread besides messages: the slash
// commands that change its model or effort or compact it, the keys that
// answer an approval or interrupt the turn, and the live stream's reads.
#include "base/strings.h"
#include "codex/runtime.h"

namespace vesk::codex {

namespace {

// The whitespace-separated words of `text`.
std::vector<std::string_view> words(std::string_view text) {
  // The views point into `text`, so they hold only while the caller's string lives. Runs of blanks
  // yield no empty word, and a blank or empty text yields an empty list.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && IsAsciiSpace(text[i])) ++i;
    // `j` runs to the end of the word. After trailing blanks `i` is already at the end, so `j ==
    // i` and nothing is pushed.
    size_t j = i;
    while (j < text.size() && !IsAsciiSpace(text[j])) ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string joinEfforts(const std::vector<std::string>& levels) {
  std::string out;
  for (const auto& l : levels) out += (out.empty() ? "" : "、") + l;
  return out;
}

}  // namespace

// Three outcomes: nullopt means the text is none of these commands and is still the caller's to
// handle, an error means a command that was refused or failed, and an empty CStatus means it was
// carried out. `st->mu` and `mu_` are taken one after the other here, never nested, and neither is
// held across a call to the app-server.
std::optional<CStatus> Runtime::handleSlashCommand(const agent::Ctx& ctx,
                                                   const std::shared_ptr<sessionState>& st,
                                                   std::string_view text) {
  auto w = words(text);
  if (w.empty()) return std::nullopt;
  // Only the command word is lowered, so "/MODEL" works while a model name keeps its case.
  const std::string cmd = AsciiLower(w[0]);
  if (cmd == "/model") {
    // Takes the whole rest of the line rather than the second word, so a name may hold blanks: "
    // /model  a b " is trimmed to "/model  a b", cut after 6 characters and trimmed again to "a
    // b".
    std::string model(jsx::Trim(jsx::Trim(text).substr(w[0].size())));
    if (model.empty()) return std::unexpected(agent::NewFail(400, "请指定要切换的模型名"));
    auto [known, supportsFast] = modelSupportsFast(ctx, model);
    std::string effort;
    bool fast = false, fastOff = false;
    {
      std::lock_guard lk(st->mu);
      st->model = model;
      // Fast mode is dropped only when the model is known not to support it. For an unknown model
      // the user's setting stays as it was.
      if (known && !supportsFast && st->fast) {
        st->fast = false;
        st->fastTouched = true;
        fastOff = true;
      }
      // Copied under the session's lock, so that the saved and persisted preferences match what
      // the session held at this moment.
      effort = st->effort;
      fast = st->fast;
      st->touchLocked();
    }
    {
      std::lock_guard lk(mu_);
      savedPrefs_[st->id] = sessionPrefs{model, effort, fast, true};
    }
    persistPrefs(st->id, model, effort, fast, fastOff);
    notifyChange();
    return CStatus{};
  }
  if (cmd == "/effort") {
    if (w.size() < 2) return std::unexpected(agent::NewFail(400, "请指定推理强度"));
    // Words after the level are ignored: "/effort HIGH now" sets "high".
    const std::string effort = AsciiLower(jsx::Trim(w[1]));
    if (!validEffort(ctx, effort))
      return std::unexpected(
          agent::NewFail(400, "推理强度只能是 " + joinEfforts(knownEfforts())));
    std::string model;
    bool fast = false;
    {
      std::lock_guard lk(st->mu);
      st->effort = effort;
      model = st->model;
      fast = st->fast;
      st->touchLocked();
    }
    {
      std::lock_guard lk(mu_);
      savedPrefs_[st->id] = sessionPrefs{model, effort, fast, true};
    }
    persistPrefs(st->id, model, effort, fast, false);
    notifyChange();
    return CStatus{};
  }
  if (cmd == "/compact") {
    // Comes before any change to the session, so a failed start leaves its state as it was.
    auto client = ensureClient(ctx);
    if (!client) return std::unexpected(client.error());
    {
      std::lock_guard lk(st->mu);
      // The check and the switch to "busy" share one lock, so of two compactions asked for at once
      // the second gets the 409.
      if (st->status == "busy" || st->status == "waiting")
        return std::unexpected(agent::NewFail(409, "会话进行中，请等当前回复完成后再压缩"));
      st->asyncAsks.clear();
      st->beginCompactLocked(true);
      st->ended = false;
      st->stopped.clear();
      st->status = "busy";
    }
    notifyChange();
    auto p = jsx::Obj({{"threadId", st->id}});
    auto res =
        (*client)->conn().Call(ctx, "thread/compact/start", jsx::Marshal(p).value_or("{}"), nullptr);
    // The session stays "busy" on success: the call only starts the compaction, and its end is not
    // waited for here.
    if (res) return CStatus{};
    {
      std::lock_guard lk(st->mu);
      // The start was refused, so the busy state set above is taken back; otherwise the session
      // would go on refusing to compact.
      st->compacting = false;
      st->manualCompact = false;
      st->status = "idle";
      st->touchLocked();
    }
    notifyChange();
    return std::unexpected(ClientError(res.error()));
  }
  return std::nullopt;
}

// Picks one action under the session's lock, then sends it with the lock released. A pending
// approval comes first, then a pending question, then the running turn, so "esc" during an
// approval denies it and does not interrupt.
CStatus Runtime::Key(const agent::Ctx& ctx, std::string_view threadID, std::string_view key) {
  auto st = sessionOf(threadID);
  auto client = currentClient();
  if (!st || !client) return std::unexpected(agent::NewFail(409, "会话未打开"));
  const std::string k = AsciiLower(jsx::Trim(key));
  const bool interruptKey = k == "esc" || k == "ctrl-c" || k == "interrupt";
  std::shared_ptr<const PendingPerm> perm;
  std::shared_ptr<const PendingAsk> ask;
  std::string turn;
  {
    std::lock_guard lk(st->mu);
    if ((k == "enter" || k == "esc") && st->pendingPerm) {
      // Moving the pointer out empties the session's slot, so a second key press cannot answer the
      // same approval twice.
      perm = std::move(st->pendingPerm);
    } else if (k == "esc" && st->pendingAsk) {
      ask = std::move(st->pendingAsk);
    } else if (!interruptKey) {
      return std::unexpected(agent::NewFail(409, "当前没有等待处理的确认项"));
    } else if (!st->activeTurnID.empty()) {
      st->interruptPending = false;
      turn = st->activeTurnID;
    } else if (st->status == "busy") {
      // Sent as soon as the turn's id is known.
      st->interruptPending = true;
      st->touchLocked();
    } else {
      // An interrupt with nothing running is a success without effect, and announces no change.
      return {};
    }
    if (perm || ask) {
      st->status = "busy";
      st->waitingFor.clear();
      st->touchLocked();
    }
  }
  // Left untouched when an interrupt was only noted for later: that path just announces the
  // change.
  Status sent;
  if (perm) {
    sent = ReplyApproval(client.get(), perm.get(), k == "enter");
  } else if (ask) {
    sent = RejectAsk(client.get(), ask.get());
  } else if (!turn.empty()) {
    auto r = client->TurnInterrupt(bounded(ctx, callKind::interrupt), st->id, turn);
    notifyChange();
    if (!r) return std::unexpected(ClientError(r.error()));
    return {};
  }
  notifyChange();
  if (!sent) return std::unexpected(ClientError(sent.error()));
  return {};
}

// nullopt means the thread is not open, which differs from an open thread whose stream is empty.
std::optional<agent::StreamSnap> Runtime::Stream(std::string_view threadID) const {
  auto st = sessionOf(threadID);
  if (!st) return std::nullopt;
  return st->stream->Snapshot();
}

// Does nothing for a thread that is not open.
void Runtime::ClearFlushedStream(std::string_view threadID, std::string_view text, bool dropTool) {
  if (auto st = sessionOf(threadID)) st->stream->ClearFlushed(text, dropTool);
}

}  // namespace vesk::codex
