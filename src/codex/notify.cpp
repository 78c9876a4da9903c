// The app-server's notifications and requests applied to the runtime.
#include <cmath>

#include "base/strings.h"
#include "codex/commands.h"
#include "codex/format.h"
#include "codex/runtime.h"

namespace vesk::codex {

namespace {

using namespace std::chrono_literals;

// A missing member and one that is not a string both give the empty string, which the handlers
// treat as "not given".
std::string str(const jsx::Value& v, std::string_view key) {
  const auto* s = jsx::Get(v, key).AsString();
  return s ? *s : std::string();
}
int64_t int64Of(const jsx::Value& v, std::string_view key) {
  // NaN is the one value not equal to itself, so this test turns it into 0. Fractions are cut off.
  double d = jsx::Num(jsx::Get(v, key));
  return d == d ? static_cast<int64_t>(d) : 0;
}

// The params as an object, or none when they do not decode.
std::optional<jsx::Value> paramsOf(std::string_view params) {
  auto v = jsx::Decode(params);
  // The handlers drop such a notification without a reply.
  if (!v || !v->AsObject()) return std::nullopt;
  return std::move(*v);
}

// The exact text of one member of an object's JSON text.
std::string memberText(std::string_view raw, std::string_view key) {
  // DecodeThreadItem and DecodeTurn take JSON text, so the member is cut from the raw params and
  // not from the decoded value.
  auto members = jsonrpc::ObjectMembers(raw);
  if (!members) return "";
  auto m = jsonrpc::Member(*members, key);
  return m ? std::string(*m) : std::string();
}

// An item that is missing or not an object leaves a default item with an empty type, while an
// object that does not decode drops the whole notification.
std::optional<ItemNotification> itemNotificationOf(std::string_view params) {
  auto v = paramsOf(params);
  if (!v) return std::nullopt;
  ItemNotification n{str(*v, "threadId"), str(*v, "turnId"), {}, int64Of(*v, "startedAtMs"),
                     int64Of(*v, "completedAtMs")};
  std::string raw = memberText(params, "item");
  if (!raw.empty() && jsonrpc::KindOf(raw) == jsonrpc::RawKind::kObject) {
    auto item = DecodeThreadItem(raw);
    if (!item) return std::nullopt;
    n.item = std::move(*item);
  }
  return n;
}

std::string lastPathElement(std::string_view p) {
  // Both separators count, as paths may come from Windows. "src/a.cpp" gives "a.cpp", and a path
  // ending in a separator gives an empty name, for which toolProgressSummary has a text without a
  // name.
  size_t cut = p.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

bool isApprovalMethod(std::string_view m) {
  return m == "item/commandExecution/requestApproval" || m == "item/fileChange/requestApproval" ||
         m == "item/permissions/requestApproval" || m == "execCommandApproval" ||
         m == "applyPatchApproval";
}

}  // namespace

// An empty result means the item has no label, and handleItemStarted then leaves the stream's tool
// line alone.
std::string toolProgressSummary(const ThreadItem& item) {
  const std::string& t = item.Type;
  if (t == "imageView" || t == "viewImage")
    return item.Path.empty() ? "读取图片" : "读取图片：" + lastPathElement(item.Path);
  if (t == "webSearch") return classifyWebSearch(item).label;
  if (t == "fileChange") {
    if (item.Changes.empty()) return "修改文件";
    // Only the first change is named. A moved file is shown by its new path: a move to "src/b.cpp"
    // reads "修改文件：b.cpp".
    const auto& c = item.Changes[0];
    std::string target = TargetMovePath(c.Kind);
    if (target.empty()) target = c.Path;
    std::string last = lastPathElement(target);
    return last.empty() ? "修改文件" : "修改文件：" + last;
  }
  if (t == "mcpToolCall" || t == "dynamicToolCall") {
    const std::string& name = item.Tool.empty() ? item.Name : item.Tool;
    return name.empty() ? "调用工具" : "调用工具：" + name;
  }
  if (t == "imageGeneration") return "生成图片";
  if (t == "commandExecution") return commandProgressSummary(item);
  if (t == "collabAgentToolCall") return "调度子代理";
  return "";
}

// The caller holds mu. The generation saved here lets finishCompact see whether usage was reported
// meanwhile: if it was 4 and is now 5, the context is new and stays; if it is still 4, the figure
// predates the compaction and is cleared.
void sessionState::beginCompactLocked(bool manual) {
  compacting = true;
  manualCompact = manual;
  preCompactUsage = context;
  preCompactGen = contextGen;
  compacted = false;
  touchLocked();
}

// Takes mu itself, unlike beginCompactLocked, so it must not be called with the lock held.
void sessionState::finishCompact(std::string_view turnID, double at) {
  std::lock_guard lk(mu);
  // One compaction can be announced twice, by thread/compacted and by its completed item. The
  // second call for the same turn would clear a context reported in between.
  if (!compacting && !turnID.empty() && turnID == compactedTurn) return;
  // A usage report that arrived during the compaction stays.
  if (!compacting || contextGen == preCompactGen) context.reset();
  compactedTurn = std::string(turnID);
  compactedAt = at;
  // The finished mark is shown when the user asked for the compaction or the thread is idle, not
  // for an automatic one in the middle of a turn.
  compacted = manualCompact || status == "idle";
  compacting = false;
  touchLocked();
}

// The methods listed first go to handlers that decode the params themselves; the rest share the
// decoding below. An unknown method is ignored.
void Runtime::handleNotification(const std::string& method, std::string_view params) {
  if (method == "turn/started") return handleTurnStarted(params);
  if (method == "turn/completed") return handleTurnCompleted(params);
  if (method == "error") return handleError(params);
  if (method == "item/started") return handleItemStarted(params);
  if (method == "item/completed") return handleItemCompleted(params);
  if (method == "item/agentMessage/delta" || method == "item/plan/delta" ||
      method == "item/reasoning/textDelta" || method == "item/reasoning/summaryTextDelta" ||
      method == "item/reasoning/summaryPartAdded")
    return handleDelta(method, params);
  if (method == "thread/tokenUsage/updated") return handleTokenUsage(params);
  if (method == "model/rerouted") return handleModelRerouted(params);
  if (method == "account/login/completed") return handleLoginCompleted(params);

  auto v = paramsOf(params);
  if (!v) return;
  const std::string threadId = str(*v, "threadId");
  // Handled before the check for a thread, since rate limits belong to the account.
  if (method == "account/rateLimits/updated") {
    auto snap = DecodeRateLimits(jsx::Get(*v, "rateLimits"));
    if (!snap) return;
    mergeRateLimits(snap);
    notifyChange();
    return;
  }
  if (threadId.empty()) return;
  const std::string turnId = str(*v, "turnId");
  if (method == "turn/plan/updated") {
    // Listeners are told only when the history reports a change.
    if (historyFor(threadId)->ingestTurnPlan(turnId, str(*v, "explanation"),
                                             DecodePlan(jsx::Get(*v, "plan")), NowMs()))
      notifyChange();
  } else if (method == "turn/diff/updated") {
    historyFor(threadId)->recordTurnDiff(turnId, str(*v, "diff"));
  } else if (method == "thread/compacted") {
    double now = NowMs();
    // The id is built from the turn, so a repeated notification for the same turn names the same
    // item.
    ThreadItem item{.Type = "contextCompaction", .ID = "compact-" + turnId};
    historyFor(threadId)->ingestThreadItemWithSizes(turnId, nullptr, now, item);
    // The history gets the item even when the thread has no live session; only the session's own
    // state depends on one.
    if (auto st = sessionOf(threadId)) {
      st->finishCompact(turnId, now);
      notifyChange();
    }
  } else if (method == "thread/name/updated") {
    std::string name(jsx::Trim(str(*v, "threadName")));
    if (name.empty()) return;
    TitleFn fn;
    {
      std::lock_guard lk(mu_);
      // Copied under the lock and called after it, so the callback may call back into the runtime
      // without blocking on mu_.
      fn = onTitle_;
    }
    if (fn) fn(threadId, name);
  }
}

void Runtime::handleTurnStarted(std::string_view params) {
  auto v = paramsOf(params);
  if (!v) return;
  auto st = sessionOf(str(*v, "threadId"));
  if (!st) return;
  const std::string turnId = str(jsx::Get(*v, "turn"), "id");
  st->stream->StartTurn();
  std::string interruptTurn;
  {
    std::lock_guard lk(st->mu);
    st->status = "busy";
    st->compacted = false;
    if (!turnId.empty()) {
      // Questions left from another turn are void. A repeated start of the same turn keeps them.
      if (turnId != st->activeTurnID) st->asyncAsks.clear();
      st->activeTurnID = turnId;
    }
    // An interrupt asked for before the turn had an id could not be sent. It is taken up here,
    // once, and goes out after the lock is released.
    if (st->interruptPending && !st->activeTurnID.empty()) {
      st->interruptPending = false;
      interruptTurn = st->activeTurnID;
    }
    st->stopped.clear();
    st->ended = false;
    st->toolRan = false;
    st->touchLocked();
  }
  notifyChange();
  if (interruptTurn.empty()) return;
  // Sent from its own task, so this handler does not wait up to five seconds for the reply.
  if (auto client = currentClient())
    go([client, thread = st->id, interruptTurn] {
      (void)client->TurnInterrupt(agent::Ctx::Background().WithTimeout(5s), thread, interruptTurn);
    });
}

// Ends the turn under the session lock and settles what follows: stay idle, send the next queued
// message or retry after an authentication error. The work itself starts after the unlock, and at
// most one of dispatch, retry and the stale-login step is begun.
void Runtime::handleTurnCompleted(std::string_view params) {
  auto v = paramsOf(params);
  if (!v) return;
  auto st = sessionOf(str(*v, "threadId"));
  if (!st) return;
  Turn turn;
  if (std::string raw = memberText(params, "turn"); !raw.empty())
    if (auto t = DecodeTurn(raw)) turn = std::move(*t);
  const std::string errMsg = turn.error ? turn.error->message : "";
  const std::string errDetails = turn.error ? turn.error->additionalDetails : "";

  std::optional<agent::QueuedMsg> dispatch;
  std::optional<codexAuthPrompt> retry;
  bool stale = false, toolRan = false;
  {
    std::lock_guard lk(st->mu);
    // A late completion of an earlier turn must not end the current one, so this comes before
    // anything is reset.
    if (!turn.id.empty() && !st->activeTurnID.empty() && turn.id != st->activeTurnID) return;
    // Text and final flag have to be read before Reset clears the stream.
    auto snap = st->stream->Snapshot();
    bool finalText = st->stream->HasFinalText();
    st->stream->Reset();
    // Commentary serves as the turn's last text only if there was no final answer and nothing was
    // kept before.
    if (snap && !snap->Text.empty() &&
        (!snap->TextCommentary || (!finalText && st->lastTurnText.empty())))
      st->lastTurnText = snap->Text;
    st->activeTurnID.clear();
    st->waitingFor.clear();
    st->interruptPending = false;
    // The app-server drops its open requests with the turn.
    st->pendingPerm.reset();
    st->pendingAsk.reset();
    // Open questions outlive only a completed turn with nothing queued. In every other case a new
    // message or the failure has overtaken them.
    if (!(turn.status == "completed" && st->queue.Len() == 0)) st->asyncAsks.clear();
    st->compacting = false;
    st->manualCompact = false;
    bool interrupted = false;
    // A failure without any text falls through to the last branch and counts as a normal end.
    if (turn.status == "failed" && (!errMsg.empty() || !errDetails.empty())) {
      st->stopped = CodexErrorStatus(errMsg, errDetails).second;
      st->ended = false;
    } else if (turn.status == "interrupted") {
      st->stopped = textOnly() ? "快速模型回复中断" : "";
      st->ended = true;
      interrupted = true;
    } else {
      st->stopped.clear();
      st->ended = true;
    }
    // The flag is needed because an interrupted turn usually has an empty stopped text. Either way
    // the queue is kept and not sent on.
    if (interrupted || !st->stopped.empty()) {
      st->status = "idle";
    } else if (st->queue.Len() > 0) {
      // Taking the message and setting busy happen under one lock, so nobody who holds it sees the
      // thread idle while a message is on its way.
      dispatch = st->queue.items.front();
      st->queue.items.erase(st->queue.items.begin());
      if (!dispatch->ID.empty()) st->queue.MarkDispatched(dispatch->ID);
      st->status = "busy";
      st->compacted = false;
      st->ended = false;
    } else {
      st->status = "idle";
    }
    // A retry needs a remembered prompt, an empty queue and an error that looks like login or
    // quota. The two flags keep a prompt from being retried while a retry runs or after one was
    // made.
    if (!dispatch && turn.status == "failed" && st->status == "idle" && st->queue.Len() == 0 &&
        !st->authRetried && !st->authRetrying && st->lastPrompt &&
        isAuthOrQuotaError(!errMsg.empty() ? errMsg : st->stopped)) {
      st->authRetrying = true;
      retry = st->lastPrompt;
    }
    stale = st->staleAuth;
    toolRan = st->toolRan;
    st->touchLocked();
  }
  notifyChange();
  notifyStream();
  // With a message going out the thread is not idle, so the stale-login step waits for a later
  // turn.
  if (dispatch) {
    go([this, st, msg = *dispatch] { dispatchQueued(st, msg); });
    return;
  }
  std::string fp;
  bool clientStale = false;
  {
    // st->mu is already released; the runtime's lock is not taken inside it.
    std::lock_guard lk(mu_);
    fp = clientAuthDiskFP_;
    clientStale = clientStaleAuth_;
  }
  if (retry) {
    // Everything is captured by value, and the shared st keeps the session alive until the task
    // ends. ran tells the retry whether a tool was started in this turn.
    go([this, st, p = *retry, flag = stale || clientStale, fp, ran = toolRan] {
      tryAutoRebindAndRetry(st, p, flag, fp, ran);
    });
  } else if (stale || clientStale) {
    onSessionTurnIdle(st);
  }
}

void Runtime::handleError(std::string_view params) {
  auto v = paramsOf(params);
  if (!v) return;
  const std::string threadId = str(*v, "threadId");
  // While the app-server retries by itself the turn goes on, so such an error is not shown.
  if (threadId.empty() || jsx::Truthy(jsx::Get(*v, "willRetry"))) return;
  auto st = sessionOf(threadId);
  if (!st) return;
  const jsx::Value& err = jsx::Get(*v, "error");
  const std::string text =
      CodexErrorStatus(str(err, "message"), str(err, "additionalDetails")).second;
  const std::string turnId = str(*v, "turnId");
  {
    std::lock_guard lk(st->mu);
    // An error that names another turn is ignored; one without a turn applies to the current one.
    if (!turnId.empty() && turnId != st->activeTurnID) return;
    st->asyncAsks.clear();
    // Only the text is set. The status stays as it is until turn/completed arrives, which also
    // decides whether the queue goes on.
    st->stopped = text;
    st->touchLocked();
  }
  notifyChange();
}

void Runtime::handleItemStarted(std::string_view params) {
  auto n = itemNotificationOf(params);
  if (!n) return;
  auto st = sessionOf(n->threadId);
  if (!st) return;
  const ThreadItem& item = n->item;
  // Only these kinds mark the turn as having run a tool; looking at an image or searching the web
  // does not.
  if (item.Type == "commandExecution" || item.Type == "fileChange" || item.Type == "mcpToolCall" ||
      item.Type == "dynamicToolCall") {
    std::lock_guard lk(st->mu);
    st->toolRan = true;
    if (item.Type == "fileChange" && !item.Changes.empty()) {
      st->changeItem = item.ID;
      // As in toolProgressSummary, a moved file goes by its target.
      const std::string target = TargetMovePath(item.Changes[0].Kind);
      st->changePath = target.empty() ? item.Changes[0].Path : target;
    }
  }
  if (item.Type == "plan") {
    st->stream->StartText(item.ID, "plan");
  } else if (item.Type == "reasoning") {
    // Without a start time in the notification the stream is given a zero time point.
    streamState::Clock::time_point start{};
    if (n->startedAtMs >= 1) start = streamState::Clock::time_point(std::chrono::milliseconds(n->startedAtMs));
    st->stream->StartThought(item.ID, start);
  } else if (item.Type == "agentMessage") {
    st->stream->StartText(item.ID, item.Phase);
  } else if (item.Type == "contextCompaction") {
    {
      std::lock_guard lk(st->mu);
      // A compaction the user's command began is left as it is.
      if (!st->compacting) st->beginCompactLocked(false);
    }
    notifyChange();
  } else if (std::string label = toolProgressSummary(item); !label.empty()) {
    st->stream->SetTool(item.ID, label);
  }
}

// The item goes into the history whether or not the thread is live. The stream, questions, last
// text and compaction state need a session.
void Runtime::handleItemCompleted(std::string_view params) {
  auto n = itemNotificationOf(params);
  if (!n || n->threadId.empty()) return;
  const double at = n->completedAtMs > 0 ? double(n->completedAtMs) : NowMs();
  auto st = sessionOf(n->threadId);
  ThreadItem& item = n->item;
  // Measured while the stream still has the thought, before CompleteItem, and before the item is
  // stored, so the duration ends up in the history.
  if (st && item.Type == "reasoning" && !item.DurationMs)
    if (int64_t d = st->stream->ThoughtDurationMs(item.ID, at); d > 0) item.DurationMs = d;
  bool history = ingestThreadItem(n->threadId, n->turnId, at, item);
  bool stream = false;
  if (st) {
    stream = st->stream->CompleteItem(item.ID);
    if (item.Type == "agentMessage" && item.Delivery == "async" &&
        !jsonrpc::IsNullish(item.Questions)) {
      std::lock_guard lk(st->mu);
      if (st->addAsyncAsk(at, *n)) history = true;
    }
    if (item.Type == "agentMessage" && !jsx::Trim(item.Text).empty()) {
      bool commentary = isCommentaryPhase(item.Phase);
      std::lock_guard lk(st->mu);
      if (!commentary) st->stream->MarkFinalText();
      // A final answer always replaces the last text, commentary only as long as no final answer
      // was seen.
      if (!commentary || !st->stream->HasFinalText()) st->lastTurnText = item.Text;
    }
    if (item.Type == "contextCompaction") {
      // No lock is held here because finishCompact takes it.
      st->finishCompact(n->turnId, at);
      history = true;
      stream = false;
    }
  }
  // At most one notice goes out, and a change of the history takes precedence over one of the
  // stream.
  if (history)
    notifyChange();
  else if (stream)
    notifyStream();
}

void Runtime::handleDelta(const std::string& method, std::string_view params) {
  auto v = paramsOf(params);
  if (!v) return;
  auto st = sessionOf(str(*v, "threadId"));
  if (!st) return;
  const std::string itemId = str(*v, "itemId"), delta = str(*v, "delta");
  // A missing index counts as the first summary part.
  const int index = int(int64Of(*v, "summaryIndex"));
  if (method == "item/agentMessage/delta") {
    st->stream->AppendText(itemId, delta);
  } else if (method == "item/plan/delta") {
    st->stream->AppendText(itemId, delta, "plan");
  } else if (method == "item/reasoning/textDelta") {
    st->stream->AppendThoughtRaw(itemId, delta);
  } else if (method == "item/reasoning/summaryTextDelta") {
    st->stream->AppendThoughtSummary(itemId, index, delta);
  } else {
    st->stream->AddThoughtSummaryPart(itemId, index);
  }
}

// Uses the last request's count, not a sum over the thread. A total of 0 is replaced by input,
// cached input and output added up: 1000 + 500 + 500 gives 2000.
void Runtime::handleTokenUsage(std::string_view params) {
  auto v = paramsOf(params);
  if (!v) return;
  auto st = sessionOf(str(*v, "threadId"));
  if (!st) return;
  const jsx::Value& usage = jsx::Get(*v, "tokenUsage");
  const jsx::Value& last = jsx::Get(usage, "last");
  double tokens = double(int64Of(last, "totalTokens"));
  if (tokens == 0)
    tokens = double(int64Of(last, "inputTokens") + int64Of(last, "cachedInputTokens") +
                    int64Of(last, "outputTokens"));
  double window = double(int64Of(usage, "modelContextWindow"));
  if (window <= 0) window = 200000;
  // Rounded to whole percent with halves going up and capped at 100: of 200000 tokens, 2000 give
  // 1, 3000 (1.5) give 2, and 250000 give 100.
  double used = std::floor(std::min(tokens / window * 100, 100.0) + 0.5);
  {
    std::lock_guard lk(st->mu);
    st->context = usage::Context{.Used = used, .Size = window, .Tokens = tokens};
    // finishCompact compares this number to tell a fresh report from one made before the
    // compaction.
    ++st->contextGen;
    st->touchLocked();
  }
  notifyChange();
}

void Runtime::handleModelRerouted(std::string_view params) {
  auto v = paramsOf(params);
  if (!v) return;
  const std::string toModel = str(*v, "toModel");
  if (toModel.empty()) return;
  auto st = sessionOf(str(*v, "threadId"));
  if (!st) return;
  // Only the cached list is asked, so this handler makes no app-server call. A model not found
  // there keeps the current tier.
  auto [known, supportsFast] = cachedModelSupportsFast(toModel);
  std::string effort;
  bool fast = false, fastChanged = false;
  {
    std::lock_guard lk(st->mu);
    st->model = toModel;
    if (known && !supportsFast && st->fast) {
      st->fast = false;
      st->fastTouched = true;
      fastChanged = true;
    }
    effort = st->effort;
    fast = st->fast;
    st->touchLocked();
  }
  {
    std::lock_guard lk(mu_);
    // Done after st->mu is released, with the values copied under it.
    savedPrefs_[st->id] = sessionPrefs{toModel, effort, fast, true};
  }
  // The tier is passed on as a choice only if the reroute switched it off.
  persistPrefs(st->id, toModel, effort, fast, fastChanged);
  notifyChange();
}

void Runtime::handleLoginCompleted(std::string_view params) {
  auto v = paramsOf(params);
  if (!v) return;
  if (jsx::Truthy(jsx::Get(*v, "success"))) {
    clearMetaCaches(false);
    // Recycling comes before the refresh, so that the refresh does not run on the client from
    // before the login. Both are kept off the notification handler.
    go([this] {
      RecycleAfterAuthChange();
      RefreshAfterLoginAsync();
      notifyChange();
    });
    return;
  }
  // The error is kept for whoever asks about the login, and the flag is cleared so that it no
  // longer counts as running.
  std::unique_lock lk(metaMu_);
  loginInFlight_ = false;
  loginErr_ = str(*v, "error");
}

// A request is either answered here or kept in the session until the user decides. One that was
// kept and is then replaced gets a refusal, so the app-server is not left waiting for it.
void Runtime::handleRequest(const std::string& id, const std::string& method,
                            std::string_view params) {
  auto client = currentClient();
  if (!client) return;
  auto unsupported = [&] {
    (void)client->conn().RespondError(id, -32601, "unsupported server request: " + method);
  };

  if (isApprovalMethod(method)) {
    auto perm = ParseApprovalRequest(method, id, params);
    if (!perm) return unsupported();
    auto st = sessionOf(perm->ThreadID);
    // A permission set we cannot show the user is refused, never granted.
    const bool unknownSet = perm->Method == "item/permissions/requestApproval" && !perm->KnownPermissions;
    // Without a session there is nobody to ask, so the answer is no. Only the other case, a live
    // session with an unknown set, is logged.
    if (!st || unknownSet) {
      if (st) log("Codex：拒绝了无法识别的权限申请（会话 " + perm->ThreadID + "）");
      (void)ReplyApproval(client.get(), perm.get(), false);
      return;
    }
    std::shared_ptr<const PendingPerm> replaced;
    bool grant = false;
    {
      std::lock_guard lk(st->mu);
      // Read under the lock, but answered after it, so no reply is sent with st->mu held.
      if (st->skipPermissions) {
        grant = true;
      } else {
        // The old request has to be moved out before the new one takes its place, or it could no
        // longer be refused below.
        replaced = std::move(st->pendingPerm);
        st->pendingPerm = perm;
        st->status = "waiting";
        st->waitingFor = perm->Tool;
        st->touchLocked();
      }
    }
    if (grant) {
      (void)ReplyApproval(client.get(), perm.get(), true);
      return;
    }
    // The older request would otherwise stay open in the app-server.
    if (replaced) (void)ReplyApproval(client.get(), replaced.get(), false);
    notifyChange();
    return;
  }

  const bool userInput = method == kUserInputMethod;
  if (userInput || method == kElicitationMethod) {
    auto ask = userInput ? ParseUserInputRequest(id, params) : ParseElicitationRequest(id, params);
    if (!ask) {
      // The two kinds expect different replies: user input gets an empty set of answers, an
      // elicitation a "decline".
      if (userInput)
        (void)client->RespondUserInput(id, {});
      else
        (void)client->RespondElicitation(id, "decline");
      return;
    }
    auto st = sessionOf(ask->ThreadID);
    if (!st) {
      (void)RejectAsk(client.get(), ask.get());
      return;
    }
    std::shared_ptr<const PendingAsk> replaced;
    {
      std::lock_guard lk(st->mu);
      // Handled like a permission: one open question per thread, and the older one is rejected
      // after the unlock.
      replaced = std::move(st->pendingAsk);
      st->pendingAsk = ask;
      st->status = "waiting";
      st->waitingFor = "AskUserQuestion";
      st->touchLocked();
    }
    if (replaced) (void)RejectAsk(client.get(), replaced.get());
    notifyChange();
    return;
  }
  // Every other method gets an error reply, so the app-server does not wait for an answer that
  // will not come.
  unsupported();
}

}  // namespace vesk::codex
