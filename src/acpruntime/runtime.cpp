// Agent processes, sessions and prompt turns.
#include "acpruntime/runtime.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "acpruntime/internal.h"
#include "base/strings.h"
#include "sessions/list.h"

namespace vesk::acpruntime {

using namespace std::chrono_literals;

// Keeps the RPC error object beside the text because later steps need both: mapAuthErr tests
// rpc->code, and enrichPromptErr adds process output only when connClosed is set.
RuntimeError RuntimeError::From(const jsonrpc::CallError& e) {
  RuntimeError r{.msg = e.message(), .rpc = e.rpc};
  r.connClosed = jsonrpc::IsConnClosed(e);
  r.cause = e.err.code;
  return r;
}

// Defaults are filled in once here, so log lines and the Initialize handshake can use both names
// without checking for empty strings.
Runtime::Runtime(Hooks hooks) : hooks_(std::move(hooks)) {
  if (hooks_.Name.empty()) hooks_.Name = "ACP";
  if (hooks_.ClientInfo.name.empty()) hooks_.ClientInfo.name = "vesk";
}

Runtime::~Runtime() {
  // Set before Shutdown so that a Create or Resume still in its handshake closes its new process
  // instead of registering it.
  stopping_ = true;
  Shutdown(agent::Ctx::Background());
  gate_->Close();
  std::unique_lock lock(tasksMu_);
  // Threads started by go are detached and use this, so members must stay alive until the last one
  // has counted itself out.
  tasksCv_.wait(lock, [&] { return tasks_ == 0; });
}

// Runs fn on a detached thread that the destructor waits for. fn must not throw, since an
// exception leaving a thread function ends the program.
void Runtime::go(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    // Counted before the thread exists; counting inside the thread would let the destructor see
    // zero while a task was about to start.
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(tasksMu_);
    // Notified with tasksMu_ held: the destructor cannot return from its wait until the lock is
    // released, so tasksCv_ still exists during the call.
    if (--tasks_ == 0) tasksCv_.notify_all();
  }).detach();
}

void Runtime::BindSessionListFunc(std::function<sessions::List*()> fn) {
  // listFn_ belongs to prefsMu_, not mu_; sessionList reads it under the same lock.
  std::lock_guard lock(prefsMu_);
  listFn_ = std::move(fn);
}

void Runtime::SetLogger(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  onLog_ = std::move(fn);
}

void Runtime::SetStreamHandler(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onStream_ = std::move(fn);
}

void Runtime::logLine(std::string line) {
  // The callback is copied under mu_ and called after the lock is released, so a logger may itself
  // call methods that take mu_.
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(mu_);
    fn = onLog_;
  }
  if (fn) fn(line);
}

// Runs hooks on the calling thread. Callers in this file release s->mu first, so a hook that reads
// the session does not block on its own thread.
void Runtime::Notify() {
  if (hooks_.AuthRebind) ScheduleAuthMaintenance();
  if (hooks_.OnChange) hooks_.OnChange();
}

std::string Runtime::formatErr(const std::string& text) const {
  return hooks_.FormatError ? hooks_.FormatError(text) : text;
}

// ---- Lookup ----

bool Runtime::Has(std::string_view id) { return Get(id) != nullptr; }

// Returns a shared pointer, so the session stays valid for the caller even if it is removed from
// procs_ right after; an unknown id gives nullptr.
SessionPtr Runtime::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(id);
  return it == procs_.end() ? nullptr : it->second;
}

// Takes a snapshot under mu_, so callers can lock each session afterwards without holding mu_ at
// the same time.
std::vector<SessionPtr> Runtime::Sessions() {
  std::lock_guard lock(mu_);
  std::vector<SessionPtr> out;
  out.reserve(procs_.size());
  for (const auto& [id, s] : procs_) out.push_back(s);
  return out;
}

std::vector<std::string> Runtime::ActiveBusy() {
  std::vector<std::string> out;
  for (const SessionPtr& s : Sessions()) {
    std::lock_guard lock(s->mu);
    // A session waiting for an answer counts as busy too, because its turn has not ended.
    if (s->status == "busy" || s->status == "waiting") out.push_back(s->id);
  }
  return out;
}

// ---- Starting processes ----

RtResult<std::pair<SessionPtr, acp::InitializeResult>> Runtime::spawn(const std::string& id,
                                                                      const std::string& cwd,
                                                                      bool skipPerm) {
  Result<std::vector<std::string>> argv = std::vector<std::string>{};
  // The per-session hook wins over the general one. For a new session id is still empty here,
  // because the agent has not assigned one yet.
  if (hooks_.CommandSpecForSession) {
    argv = hooks_.CommandSpecForSession(id, skipPerm);
  } else if (hooks_.CommandSpec) {
    argv = hooks_.CommandSpec(skipPerm);
  } else {
    return std::unexpected(RuntimeError::Plain("未配置 ACP 启动命令"));
  }
  if (!argv) return std::unexpected(RuntimeError::Plain(argv.error().message));
  // An empty command line is the same as none.
  if (argv->empty()) return std::unexpected(RuntimeError::Plain("未配置 ACP 启动命令"));

  auto s = std::make_shared<Session>(cwd, skipPerm);
  std::vector<std::string> env;
  if (hooks_.BuildEnv) env = hooks_.BuildEnv((*argv)[0], id);
  // The client keeps the handlers and the session keeps the client, so a shared pointer captured
  // here would form a cycle and the session would never be freed.
  std::weak_ptr<Session> weak = s;
  // The handlers may run before `Start` returns: they wait until the record
  // holds its client.
  jsonrpc::Signal ready;
  acp::Handlers handlers{
      .onNotify =
          [this, weak, ready, gate = gate_](std::string method, jsonrpc::RawJSON params) {
            ready.Wait();
            gate->Run([&] {
              if (SessionPtr sp = weak.lock()) handleNotify(sp, method, params);
            });
          },
      .onRequest =
          [this, weak, ready, gate = gate_](jsonrpc::RawJSON rid, std::string method,
                                            jsonrpc::RawJSON params) {
            ready.Wait();
            // Requests run on threads of their own, which may outlive us.
            gate->Run([&] {
              // A request that arrives after the last owner has dropped the session finds the weak
              // pointer expired and does nothing.
              if (SessionPtr sp = weak.lock()) handleRequest(sp, rid, method, params);
            });
          }};
  auto client = acp::Client::Start(*argv, cwd, env, std::move(handlers));
  if (!client) return std::unexpected(RuntimeError::Plain(client.error().message));
  s->client_ = std::move(*client);
  // A client without a process of its own gets pid 0.
  s->pid_ = s->client_->Process() ? s->client_->Process()->PID() : 0;
  ready.Fire();

  // The handshake gets 20 seconds. On failure the process is already running, so it is closed
  // before the error is returned.
  auto init = s->client_->Initialize(agent::Ctx{}.WithTimeout(20s), hooks_.ClientInfo.name,
                                     hooks_.ClientInfo.version, true);
  if (!init) {
    (void)s->client_->Close(1s);
    // mapRPCErr returns nullopt only for a nullopt argument, so the dereference always finds a
    // value here.
    return std::unexpected(*mapRPCErr(RuntimeError::From(init.error())));
  }
  return std::pair{s, *init};
}

// Must be called after the session is in procs_. The exit watcher removes the record through that
// map; started earlier, it could find nothing to remove for a process that died at once, and the
// dead session would then be listed.
void Runtime::registerSession(const SessionPtr& s) {
  go([this, s] { watchExit(s); });
  onSessionReadyAuth(s);
  if (hooks_.OnSessionReady) hooks_.OnSessionReady(s);
}

std::pair<std::string, std::optional<RuntimeError>> Runtime::Create(
    const std::string& cwd, const std::string& model, const std::string& effort,
    const std::string& text, const std::vector<agent::Part>& parts, bool skipPerm) {
  if (hooks_.AuthRebind) return createWithAuthRebind(cwd, model, effort, text, parts, skipPerm);
  return createCore(cwd, model, effort, text, parts, skipPerm);
}

// An empty id in the result means that no session was registered. An id together with an error
// means the session is open but its first message failed.
std::pair<std::string, std::optional<RuntimeError>> Runtime::createCore(
    const std::string& cwd, const std::string& model, const std::string& effort,
    const std::string& text, const std::vector<agent::Part>& parts, bool skipPerm) {
  // Runs before any process starts, so a refusal by the hook leaves nothing to close.
  if (hooks_.BeforeCreate) {
    if (auto st = hooks_.BeforeCreate(cwd); !st) return {"", st.error()};
  }
  auto spawned = spawn("", cwd, skipPerm);
  if (!spawned) return {"", spawned.error()};
  auto& [s, init] = *spawned;
  jsx::ObjectPtr meta =
      hooks_.NewSessionMeta ? hooks_.NewSessionMeta(init.agentCapabilities) : nullptr;
  auto r = s->client_->NewSession(agent::Ctx{}.WithTimeout(30s), cwd, meta);
  // A reply without a session id is treated as a failure, because procs_ and all later calls are
  // keyed by it.
  if (!r || r->sessionId.empty()) {
    (void)s->client_->Close(1s);
    if (!r) return {"", mapRPCErr(RuntimeError::From(r.error()))};
    return {"", RuntimeError::Plain("agent returned no session id")};
  }
  // A session the agent agreed to open is taken as proof that the login works.
  if (hooks_.OnAuthResult) hooks_.OnAuthResult(true);
  const std::string id = r->sessionId;
  {
    // Locked although the session is not in procs_ yet: the client's handlers are already live and
    // may be reading it on other threads.
    std::lock_guard lock(s->mu);
    s->id = id;
  }
  if (hooks_.ApplySessionState) hooks_.ApplySessionState(*s, &*r);
  if ((!model.empty() || !effort.empty()) && hooks_.ApplyInitialConfig) {
    if (auto st = hooks_.ApplyInitialConfig(*s, model, effort); !st) {
      (void)s->client_->Close(1s);
      return {"", mapRPCErr(st.error())};
    }
  }
  {
    // Prefers what the session reports over what was asked for. The requested effort is kept only
    // if the models match: asked for "a" with "high" and told "a" with no effort, it saves
    // "a"/"high"; told "b", it saves "b" with an empty effort.
    auto [curModel, raw, curEffort, size] = s->ModelState();
    std::string m = curModel.empty() ? model : curModel;
    std::string e = curEffort;
    if (e.empty() && curModel == model) e = effort;
    RecordModelPrefs(id, m, e);
  }
  // The handshake can take many seconds, so the stop flag is tested again just before the session
  // becomes visible.
  if (stopping_) {
    (void)s->client_->Close(1s);
    return {"", RuntimeError::Plain("runtime stopped")};
  }
  {
    std::lock_guard lock(mu_);
    procs_[id] = s;
  }
  registerSession(s);
  if (!jsx::Trim(text).empty() || !parts.empty()) {
    // The session is already registered at this point, so a failed first message returns the id
    // along with the error and the caller can still use the session.
    auto sent = sendToProc(s, {.Text = text, .Parts = parts, .Force = true});
    Notify();
    if (!sent) return {id, sent.error()};
    return {id, std::nullopt};
  }
  Notify();
  return {id, std::nullopt};
}

RtStatus Runtime::Resume(const std::string& id, const std::string& cwd, bool skipPerm) {
  if (hooks_.AuthRebind) return resumeWithInherit(id, cwd, skipPerm, nullptr);
  return resumeCore(id, cwd, skipPerm);
}

RtStatus Runtime::resumeCore(const std::string& id, const std::string& cwd, bool skipPerm) {
  // Resuming a session that is already open succeeds without doing anything.
  if (Has(id)) return {};
  // Read before the process starts and applied near the end by restoreConfigOnResume, once the
  // session is loaded.
  std::optional<ModelPrefs> saved = SavedModelPrefs(id);
  if (hooks_.BeforeResume) TRY(hooks_.BeforeResume(id, cwd));
  auto spawned = spawn(id, cwd, skipPerm);
  if (!spawned) return std::unexpected(spawned.error());
  SessionPtr s = spawned->first;
  const auto ctx = agent::Ctx{}.WithTimeout(30s);
  auto r = s->client_->ResumeSession(ctx, id, cwd);
  if (!r && hooks_.FallbackLoadOnResume) {
    RuntimeError e = RuntimeError::From(r.error());
    // Loading is tried only when the agent does not know the resume method; any other failure is
    // returned as it is.
    if (IsMethodNotFound(&e)) r = s->client_->LoadSession(ctx, id, cwd);
  }
  if (!r) {
    (void)s->client_->Close(1s);
    return std::unexpected(*mapRPCErr(RuntimeError::From(r.error())));
  }
  if (hooks_.OnAuthResult) hooks_.OnAuthResult(true);
  {
    std::lock_guard lock(s->mu);
    s->id = r->sessionId.empty() ? id : r->sessionId;
  }
  // A reply with no id, models, modes or options carries no state, so the hook gets nullptr rather
  // than an empty record.
  const bool absent = r->sessionId.empty() && !r->models && !r->modes && r->configOptions.empty();
  if (hooks_.ApplySessionState) hooks_.ApplySessionState(*s, absent ? nullptr : &*r);
  // Done before the session enters procs_, so sendCore cannot find it and start a prompt while the
  // settings are still changing.
  if (saved) restoreConfigOnResume(*s, saved->Model, saved->Effort);
  // Two reasons to give up: the runtime is stopping, or another Resume of the same id registered
  // first while this one was talking to its agent. The test and the insert share one hold of mu_,
  // so only one of two rivals can win.
  bool raced = stopping_;
  if (!raced) {
    std::lock_guard lock(mu_);
    if (procs_.contains(id)) {
      raced = true;
    } else {
      procs_[id] = s;
    }
  }
  if (raced) {
    {
      std::lock_guard lock(s->mu);
      // Marks the spare session before closing it, so that code which checks closing treats the
      // end of its process as expected. The call still reports success.
      s->closing = true;
    }
    (void)s->client_->Close(1s);
    return {};
  }
  registerSession(s);
  Notify();
  return {};
}

// ---- Sending ----

RtResult<SendResult> Runtime::Send(const std::string& id, const agent::SendMsg& msg) {
  if (hooks_.AuthRebind) return sendWithAuthRebind(id, false, msg);
  return sendCore(id, msg);
}

// Only open sessions accept messages; nothing is resumed here. Without a custom text from the
// hooks, the caller gets a 409.
RtResult<SendResult> Runtime::sendCore(const std::string& id, const agent::SendMsg& msg) {
  SessionPtr s = Get(id);
  if (!s) {
    if (hooks_.SendNotOpenError)
      return std::unexpected(RuntimeError::Plain(*hooks_.SendNotOpenError));
    return std::unexpected(RuntimeError::Fail(409, "会话未打开"));
  }
  return sendToProc(s, msg);
}

// Carries at most one result from promptTask to the sender that waits for it. The first put wins,
// and a put after close is dropped.
struct resultSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SendResult> value;  // guarded by mu
  bool closed = false;              // guarded by mu

  void put(SendResult r) {
    std::lock_guard lock(mu);
    if (closed || value) return;
    value = std::move(r);
    cv.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // Returns the value if there is one, and nullopt on timeout or when closed empty. A value stored
  // before close is still returned.
  std::optional<SendResult> wait(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, d, [&] { return value || closed; });
    return value;
  }
};

namespace {

// text must start with prefix, as substr throws when text is shorter. "/effort  high" with
// "/effort " gives "high".
std::string afterPrefix(std::string_view text, std::string_view prefix) {
  return std::string(jsx::Trim(text.substr(prefix.size())));
}

// Appends a new message; its id.
std::string enqueue(agent::MemoryQueue& q, const std::string& text,
                    const std::vector<agent::Part>& parts) {
  agent::QueuedMsg m = q.newItem(text, parts);
  q.items.push_back(m);
  return m.ID;
}

}  // namespace

// Handles a settings command, or else queues, refuses or launches the message. Holds sendMu from
// the first state check to the end, and drops s->mu while it builds the content.
RtResult<SendResult> Runtime::sendToProc(const SessionPtr& s, const agent::SendMsg& msg) {
  // A message with attachments is never read as a command, and without the switch hook the text
  // goes to the agent as an ordinary prompt.
  if (msg.Parts.empty() && hooks_.ApplyConfigSwitch) {
    std::string_view t = jsx::Trim(msg.Text);
    std::optional<std::pair<std::string, std::string>> sw;
    if (t.starts_with("/model ")) {
      std::string v = afterPrefix(t, "/model ");
      if (v.empty()) return std::unexpected(RuntimeError::Fail(400, "请指定模型"));
      // Exactly one half of the pair is filled; the empty half stands for the setting the command
      // did not mention.
      sw = std::pair{v, std::string()};
    } else if (t.starts_with("/effort ")) {
      std::string v = afterPrefix(t, "/effort ");
      if (v.empty()) return std::unexpected(RuntimeError::Fail(400, "请指定推理强度"));
      sw = std::pair{std::string(), v};
    }
    if (sw) {
      if (auto st = hooks_.ApplyConfigSwitch(*s, sw->first, sw->second); !st) {
        return std::unexpected(*mapRPCErr(st.error()));
      }
      // Saves what the session reports after the switch, not the text the user typed.
      persistSessionModelPrefs(*s);
      clearStoppedAfterConfigSwitch(s);
      Notify();
      return SendResult{};
    }
  }
  TRY(ValidateParts(msg.Parts));
  if (msg.Parts.empty() && jsx::Trim(msg.Text).empty()) {
    return std::unexpected(RuntimeError::Fail(400, "消息不能为空"));
  }

  // Keeps concurrent senders in order: s->mu is released below while the content is built, and
  // without this lock a later message could overtake an earlier one there.
  std::lock_guard sendLock(s->sendMu);
  std::unique_lock lock(s->mu);
  // Queued behind others while no turn runs (one that ended badly left
  // them): the head goes out first so that nothing is stranded.
  auto queueIt = [&]() -> RtResult<SendResult> {
    // Evaluated before enqueue, since the new message would itself make the queue non-empty. With
    // A queued and the session idle, sending B leaves A, B; A is dispatched and B is reported as
    // queued.
    const bool idleWithQueue = s->status == "idle" && !s->requestOpenLocked() && !s->closing &&
                               !s->queue.items.empty() && !msg.Now && !msg.Force;
    std::string qid = enqueue(s->queue, msg.Text, msg.Parts);
    // dispatchHead locks s->mu itself, so the lock must be released first.
    lock.unlock();
    if (idleWithQueue) dispatchHead(s);
    Notify();
    return SendResult{.Queued = true, .ID = qid};
  };
  if (s->shouldQueueLocked(msg)) return queueIt();
  if (s->status == "waiting" || s->requestOpenLocked()) {
    return std::unexpected(RuntimeError::Fail(409, "会话待确认，请先处理确认项"));
  }
  // Building content and asking the hook for an offset are done without s->mu, so handlers and
  // other turns can move on meanwhile.
  lock.unlock();
  auto blocks = BuildContentBlocks(msg.Text, msg.Parts);
  if (!blocks) return std::unexpected(blocks.error());
  const int64_t base = beforePromptLaunch(s->ID());
  lock.lock();
  // State may have changed while the lock was free, so every check made above is repeated before
  // launching.
  if (s->closing) return std::unexpected(RuntimeError::Fail(409, "会话已关闭"));
  if (s->shouldQueueLocked(msg)) return queueIt();
  if (s->status == "waiting" || s->requestOpenLocked()) {
    return std::unexpected(RuntimeError::Fail(409, "会话待确认，请先处理确认项"));
  }
  ResultQueue results;
  // Only a message pushed into a running turn needs an early answer, because the agent may refuse
  // it and promptTask then puts it in the queue.
  if (msg.Now && s->status == "busy") results = std::make_shared<resultSlot>();
  // Has no ID, which is how promptTask tells a directly sent message from one taken out of the
  // queue.
  agent::QueuedMsg copy{.Text = msg.Text, .Parts = msg.Parts};
  launchPromptLocked(s, lock, std::move(*blocks), std::move(copy), base, results);
  if (results) {
    // Waits at most 250 ms for news that the message was queued after all. With no news the send
    // counts as accepted, and a later refusal is not reported through this call.
    if (auto r = results->wait(250ms)) return *r;
  }
  return SendResult{};
}

// Sends the first queued message if the session is idle. The head is copied, built without the
// lock and launched only if it is still the head afterwards.
void Runtime::dispatchHead(const SessionPtr& s) {
  std::unique_lock lock(s->mu);
  if (s->queue.items.empty()) return;
  agent::QueuedMsg head = s->queue.items.front();
  lock.unlock();
  auto blocks = BuildContentBlocks(head.Text, head.Parts);
  const int64_t base = beforePromptLaunch(s->ID());
  lock.lock();
  // The ID comparison catches a queue that was edited or dispatched by someone else meanwhile; the
  // message is then left for whoever changed it.
  if (s->closing || s->status != "idle" || s->requestOpenLocked() || s->queue.items.empty() ||
      s->queue.items.front().ID != head.ID) {
    return;
  }
  // Removed before the build result is looked at, so a message that cannot be built does not block
  // those behind it.
  s->queue.items.erase(s->queue.items.begin());
  if (!blocks) {
    const std::string text = formatErr(blocks.error().msg);
    s->turnErr = text;
    s->notifyErr = false;
    s->setStoppedLocked(text);
    s->changed = std::chrono::system_clock::now();
    // Copied under the lock because the log line is written after it is released.
    const std::string id = s->id;
    lock.unlock();
    Logf("{} 会话 {} 自动出队构建消息失败（{}）：{}", hooks_.Name, id, head.ID, blocks.error().msg);
    return;
  }
  launchPromptLocked(s, lock, std::move(*blocks), std::move(head), base, nullptr);
}

// Enter with lock holding s->mu; it returns with the lock released, so callers must lock again
// before touching the session. All turn state is set before the unlock, so other threads see
// either no new prompt or a complete one.
void Runtime::launchPromptLocked(const SessionPtr& s, std::unique_lock<std::mutex>& lock,
                                 std::vector<acp::ContentBlock> blocks,
                                 std::optional<agent::QueuedMsg> msg, int64_t baseOffset,
                                 ResultQueue results) {
  const auto now = std::chrono::system_clock::now();
  // Starts a fresh turn, as opposed to a message joining a running one. With turnGen at 4,
  // staleBeforeGen becomes 4 and the new prompt gets 5, so a late error from prompt 4 is ignored.
  // A joining message leaves the mark alone, so both prompts still count.
  if (s->inFlight == 0 || s->bgWaiting) {
    s->staleBeforeGen = s->turnGen;
    s->turnInterrupted = false;
    s->turnErr.clear();
    s->setStoppedLocked("");
    s->notifyErr = false;
    s->toolRan = false;
    // Offsets only grow; taking the larger value keeps an older reading from moving the mark back.
    s->clearedDiskOffset = std::max(s->clearedDiskOffset, baseOffset);
  }
  s->beginPromptLocked(msg ? &*msg : nullptr);
  ++s->inFlight;
  const uint64_t gen = ++s->turnGen;
  s->bgWaiting = false;
  s->turnBaseOffset = std::max(s->turnBaseOffset, baseOffset);
  s->promptBaseOffset = s->turnBaseOffset;
  s->lastUpdateAt = std::chrono::steady_clock::now();
  // An open permission or question keeps its status, otherwise the session would look busy while
  // it waits for the user.
  if (!s->requestOpenLocked()) s->status = "busy";
  s->ended = false;
  s->changed = now;
  if (msg && !msg->ID.empty()) s->queue.MarkDispatched(msg->ID);
  // Links the prompts into a chain: each waits until the one before it has been sent. They run on
  // separate threads, so without this they could reach the agent out of order.
  jsonrpc::Signal prev = s->lastPromptSent;
  jsonrpc::Signal mine;
  s->lastPromptSent = mine;
  lock.unlock();
  if (hooks_.OnPromptLaunched) hooks_.OnPromptLaunched(s);
  Notify();
  go([this, s, blocks = std::move(blocks), msg = std::move(msg), gen, prev, mine,
      results]() mutable {
    promptTask(s, std::move(blocks), std::move(msg), gen, prev, mine, results);
  });
}

namespace {

// needle must be lower case, because only text is converted.
bool containsLower(std::string_view text, std::string_view needle) {
  return AsciiLower(text).find(needle) != std::string::npos;
}

// Detects a refusal caused by an open question. With code -32603 the word "waiting" in the message
// is enough; without it one of the two longer phrases must appear, so that unrelated errors are
// not taken for it.
bool isWaitingPromptErr(const RuntimeError& err) {
  if (err.rpc && err.rpc->code == -32603 && containsLower(err.rpc->message, "waiting")) return true;
  return containsLower(err.msg, "waiting for a permission") ||
         containsLower(err.msg, "question answer");
}

}  // namespace

// Sees one prompt through to its reply and settles the turn. After a clean end it takes the next
// queued message and loops on the same thread. Each pass lowers inFlight once, and only the pass
// that brings it to zero settles the session.
void Runtime::promptTask(SessionPtr s, std::vector<acp::ContentBlock> blocks,
                         std::optional<agent::QueuedMsg> msg, uint64_t gen, jsonrpc::Signal prev,
                         jsonrpc::Signal mine, ResultQueue results) {
  // Wakes the sender on every return path, so it does not sit out its full wait when no result
  // will come.
  struct CloseResults {
    ResultQueue& r;
    ~CloseResults() {
      if (r) r->close();
    }
  } closeResults{results};
  bool first = true;
  const std::string sid = s->ID();
  for (;;) {
    prev.Wait();
    // No time limit, as a turn may run for long. The call only sends the prompt; the function it
    // returns waits for the reply.
    auto started = s->client_->StartPrompt(agent::Ctx::Background(), sid, blocks);
    // Fired even when sending failed, otherwise the next prompt in the chain would wait forever.
    mine.Fire();
    std::optional<acp::PromptResult> reply;
    std::optional<RuntimeError> err;
    if (!started) {
      err = RuntimeError::From(started.error());
    } else if (auto r = (*started)(); r) {
      reply = std::move(*r);
    } else {
      err = RuntimeError::From(r.error());
    }
    // The agent is gone, so there is no turn left to settle: the count is lowered, the session is
    // removed and no prompt error is recorded.
    if (err && s->client_->Done().Fired()) {
      {
        std::lock_guard lock(s->mu);
        --s->inFlight;
      }
      detachExited(s);
      return;
    }
    if (err && hooks_.ClassifyAuthError) {
      bool current;
      {
        std::lock_guard lock(s->mu);
        // An error from an outdated prompt or a closing session must not reach mapAuthErr, which
        // may report the login as failed.
        current = s->staleBeforeGen < gen && !s->closing;
      }
      if (current) err = mapAuthErr(*err);
    }
    // Replies overtake the notifications sent before them: the turn's last
    // chunks must land in this turn, not in the next one.
    s->client_->Conn().FlushNotifications(agent::Ctx{}.WithTimeout(5s));
    // A turn can end normally with only a warning and no reply. If the hook finds no reply after
    // the turn's offset, the warning becomes the turn's error.
    if (hooks_.HasTurnReplyAfter && !err && reply && reply->stopReason == "end_turn") {
      std::string warn;
      int64_t base = 0;
      {
        std::lock_guard lock(s->mu);
        warn = s->pendingWarningLocked(gen);
        base = s->promptBaseOffset;
      }
      if (!warn.empty() && reply->ErrorText().empty()) {
        const bool replied = hooks_.HasTurnReplyAfter(sid, base);
        std::lock_guard lock(s->mu);
        // The hook ran without the lock, so the warning must still be the same one before it is
        // used.
        if (!replied && s->pendingWarningLocked(gen) == warn) {
          std::string text(jsx::Trim(warn));
          if (text.starts_with("\u26a0 ")) text = text.substr(std::string_view("\u26a0 ").size());
          text = formatErr(text);
          // Also keeps the end of this pass from counting as clean, so queued messages stay where
          // they are.
          s->turnInterrupted = true;
          s->turnErr = text;
          s->notifyErr = false;
          s->setStoppedLocked(text);
          s->changed = std::chrono::system_clock::now();
          Logf("{} 会话 {} 轮次执行报错（未落盘）：{}", hooks_.Name, sid, text);
        }
      }
    }

    std::unique_lock lock(s->mu);
    --s->inFlight;
    // Returns without touching status, errors or queue; bgWaiting stays set only while other
    // prompts are still running.
    if (s->bgWaiting && s->compaction.Compacted) {
      s->bgWaiting = s->inFlight > 0;
      return;
    }
    const auto now = std::chrono::system_clock::now();
    if (err && !s->closing) {
      const bool hasQID = msg && !msg->ID.empty();
      const bool waitErr = isWaitingPromptErr(*err);
      // This prompt belongs to a turn that a newer one has replaced, so its error is only logged.
      // If nothing else runs, the pass goes on to settle the session without it.
      if (s->staleBeforeGen >= gen) {
        Logf("{} 会话 {} 后台旧请求晚归报错（已忽略）：{}", hooks_.Name, sid, err->msg);
        if (s->inFlight > 0) return;
        err.reset();
      } else if ((hasQID && (waitErr || s->requestOpenLocked())) || (!hasQID && waitErr)) {
        // Only the newest prompt may end the compaction; an older one failing says nothing about
        // it.
        if (gen == s->turnGen) s->finishCompactLocked(false);
        std::string qid;
        // The agent refused the message because a request is open, so it returns to the front of
        // the queue instead of being lost. A queued message keeps its ID and is not inserted
        // twice; a directly sent one gets a new ID.
        if (hasQID) {
          qid = msg->ID;
          const bool queued =
              std::ranges::any_of(s->queue.items, [&](const auto& m) { return m.ID == qid; });
          if (!queued) s->queue.items.insert(s->queue.items.begin(), *msg);
          s->queue.UnmarkDispatched(qid);
        } else {
          agent::QueuedMsg m =
              s->queue.newItem(msg ? msg->Text : "", msg ? msg->Parts : std::vector<agent::Part>{});
          qid = m.ID;
          s->queue.items.insert(s->queue.items.begin(), std::move(m));
        }
        // The slot belongs to the message that started this task, not to queued ones handled in
        // later passes.
        if (first && results) results->put({.Queued = true, .ID = qid});
        if (s->requestOpenLocked()) s->status = "waiting";
        s->changed = now;
        if (s->inFlight > 0) {
          Logf("{} 会话 {} 待确认期间暂缓插话 {}，已放回队首：{}", hooks_.Name, sid, qid, err->msg);
          lock.unlock();
          Notify();
          return;
        }
        err.reset();
      } else {
        const std::string text = formatErr(enrichPromptErr(*s, *err));
        // An older prompt failing does not mark the newest one as interrupted, though its error is
        // still kept in turnErr.
        if (gen == s->turnGen) s->turnInterrupted = true;
        s->turnErr = text;
        s->notifyErr = false;
        s->setStoppedLocked(text);
        s->changed = now;
        // Other prompts are still running, so the error is published now and the last of them
        // settles the turn.
        if (s->inFlight > 0) {
          Logf("{} 会话 {} 并发发送失败：{}", hooks_.Name, sid, err->msg);
          lock.unlock();
          Notify();
          return;
        }
        Logf("{} 会话 {} 发送消息失败：{}", hooks_.Name, sid, err->msg);
      }
    }
    // Only the newest prompt's reply decides how the turn ended; an older one may carry a stop
    // reason that no longer matters.
    if (!err && gen == s->turnGen && reply) {
      const std::string text = promptResultError(*reply);
      const std::string reason(jsx::Trim(reply->stopReason));
      if (!text.empty()) {
        s->turnInterrupted = true;
        // An error found earlier, such as the unanswered warning above, is kept in favour of this
        // more general text.
        if (s->turnErr.empty()) {
          s->turnErr = text;
          s->notifyErr = false;
        }
        if (s->stopped.empty()) s->setStoppedLocked(text);
        s->changed = now;
        Logf("{} 会话 {} 轮次异常结束（stopReason={}）：{}", hooks_.Name, sid, jsx::Quote(reason),
             text);
      } else if (!reason.empty() && reason != "end_turn") {
        // Cancellation has no error text but still counts as interrupted, so the next queued
        // message is not sent on its own after a user stops a turn.
        s->turnInterrupted = true;
      }
    }
    // From here on only the last running prompt continues, so the cleanup below cannot wipe the
    // state of another.
    if (s->inFlight > 0) return;

    s->inFlight = 0;
    s->bgWaiting = false;
    s->waitingFor.clear();
    s->pendingPerm.reset();
    s->pendingElicit.reset();
    s->clearStreamLocked();
    // Decides whether the queue may go on by itself: a single error, interruption or unusual stop
    // reason holds it back.
    const bool clean = !s->closing && !s->turnInterrupted && !err && s->turnErr.empty() &&
                       isEndTurn(reply ? &*reply : nullptr);
    s->finishCompactLocked(clean);

    if (clean && !s->queue.items.empty()) {
      agent::QueuedMsg next = s->queue.items.front();
      // Claims the session before the lock is released. A message arriving during the build then
      // finds it busy rather than idle and does not start a competing turn.
      s->inFlight = 1;
      const uint64_t nextGen = ++s->turnGen;
      s->turnInterrupted = false;
      s->turnErr.clear();
      s->setStoppedLocked("");
      s->notifyErr = false;
      s->toolRan = false;
      s->bgWaiting = false;
      s->status = "busy";
      s->ended = false;
      s->lastUpdateAt = std::chrono::steady_clock::now();
      s->changed = now;
      lock.unlock();
      auto nextBlocks = BuildContentBlocks(next.Text, next.Parts);
      const int64_t base = beforePromptLaunch(sid);
      lock.lock();
      const bool closing = s->closing;
      // Something changed during the build, so the claim is given back. The message has not been
      // removed yet and stays in the queue.
      if (s->closing || s->turnInterrupted || s->requestOpenLocked() || s->queue.items.empty() ||
          s->queue.items.front().ID != next.ID) {
        // A message pushed in meanwhile may have raised the count; in that case its own task
        // settles the session later.
        if (--s->inFlight <= 0) {
          s->inFlight = 0;
          if (!s->requestOpenLocked()) {
            s->status = "idle";
            s->ended = true;
            s->changed = std::chrono::system_clock::now();
          }
        }
        lock.unlock();
        if (!closing) Notify();
        return;
      }
      if (!nextBlocks) {
        // A message that cannot be built is dropped and its error shown; those behind it wait for
        // a later send.
        s->queue.items.erase(s->queue.items.begin());
        --s->inFlight;
        const std::string text = formatErr(nextBlocks.error().msg);
        s->turnErr = text;
        s->notifyErr = false;
        s->setStoppedLocked(text);
        s->changed = std::chrono::system_clock::now();
        if (s->inFlight <= 0) {
          s->inFlight = 0;
          s->status = "idle";
          s->ended = true;
        }
        lock.unlock();
        Logf("{} 会话 {} 自动出队构建消息失败（{}）：{}", hooks_.Name, sid, next.ID,
             nextBlocks.error().msg);
        if (!closing) Notify();
        return;
      }
      s->queue.items.erase(s->queue.items.begin());
      s->queue.MarkDispatched(next.ID);
      s->beginPromptLocked(&next);
      s->turnBaseOffset = std::max(s->turnBaseOffset, base);
      s->promptBaseOffset = s->turnBaseOffset;
      // Read again here because another prompt may have been launched during the build, and this
      // one must go out after it.
      prev = s->lastPromptSent;
      mine = jsonrpc::Signal();
      s->lastPromptSent = mine;
      lock.unlock();
      Notify();
      blocks = std::move(*nextBlocks);
      msg = std::move(next);
      gen = nextGen;
      // The first message is finished, so its sender has nothing more to wait for.
      if (results) results->close();
      first = false;
      continue;
    }

    // The change time moves only if the status really changes or there is an error to show.
    const bool wasIdle = s->status == "idle";
    s->status = "idle";
    s->ended = true;
    std::string text;
    if (!s->closing) {
      if (!s->turnErr.empty()) {
        text = s->turnErr;
      } else if (gen == s->turnGen && err) {
        text = formatErr(enrichPromptErr(*s, *err));
      }
    }
    if (!wasIdle || !text.empty()) s->changed = now;
    if (text != s->stopped) s->setStoppedLocked(text);
    // Copied under the lock; the hooks below run without it and are skipped for a closing session.
    const bool closing = s->closing;
    const bool complete =
        gen == s->turnGen && !err && s->turnErr.empty() && isEndTurn(reply ? &*reply : nullptr);
    lock.unlock();
    if (!closing) {
      Notify();
      if (complete && hooks_.OnTurnComplete) hooks_.OnTurnComplete(s);
    }
    return;
  }
}

// Turns an ended prompt into the text shown to the user; an empty result means no error. Explicit
// error text comes first, then known stop reasons, then the hook. An unknown reason "foo" that the
// hook does not change gives "请求异常中断（foo）".
std::string Runtime::promptResultError(const acp::PromptResult& r) const {
  if (std::string e = r.ErrorText(); !e.empty()) return formatErr(e);
  const std::string reason(jsx::Trim(r.stopReason));
  if (reason.empty() || reason == "end_turn") return "";
  const std::string low = AsciiLower(reason);
  if (low == "error" || low == "failed" || low == "turn_error" || low == "model_error") {
    return "模型请求异常中断，请稍后重试";
  }
  if (low == "refusal") return "模型拒绝了本次请求";
  if (low == "max_tokens" || low == "max_turn_requests") return "回复超出单次长度上限，已中断";
  // The user asked for this, so there is nothing to report; promptTask still marks the turn as
  // interrupted.
  if (low == "canceled" || low == "cancelled" || low == "interrupted" || low == "user_canceled" ||
      low == "user_cancelled") {
    return "";
  }
  if (hooks_.FormatError) {
    std::string f = hooks_.FormatError(reason);
    // The hook's text is used only if it differs from the reason, since an unchanged or empty one
    // means it had nothing better to offer.
    if (!f.empty() && f != reason) return f;
  }
  return "请求异常中断（" + reason + "）";
}

// A missing reply counts as ended, so callers must test for an error separately, as promptTask
// does. An empty reason is accepted only if the hooks allow it.
bool Runtime::isEndTurn(const acp::PromptResult* r) const {
  if (!r) return true;
  const std::string_view reason = jsx::Trim(r->stopReason);
  return reason == "end_turn" || (reason.empty() && hooks_.AcceptEmptyStopReason);
}

// ---- Error mapping ----

RuntimeError Runtime::mapAuthErr(const RuntimeError& err) {
  std::optional<RuntimeError> mapped;
  bool keep = false;
  bool taken = false;
  if (hooks_.ClassifyAuthError) {
    auto [k, m] = hooks_.ClassifyAuthError(err);
    // No mapped error from the classifier means it did not recognise this one, and the plain code
    // test below takes over.
    if (m) {
      mapped = std::move(m);
      keep = k;
      taken = true;
    }
  }
  if (!taken) {
    // Without a verdict from the classifier, only code -32000 is treated as a login error;
    // everything else is returned untouched.
    if (!err.rpc || err.rpc->code != -32000) return err;
    taken = true;
    if (hooks_.AuthError) mapped = RuntimeError{.msg = *hooks_.AuthError, .auth = true};
  }
  // The classifier's first value can hold back the failed login report while its replacement error
  // is still returned.
  if (!keep && hooks_.OnAuthResult) hooks_.OnAuthResult(false);
  return mapped ? *mapped : err;
}

std::optional<RuntimeError> Runtime::mapRPCErr(const std::optional<RuntimeError>& err) {
  if (!err) return std::nullopt;
  RuntimeError e = mapAuthErr(*err);
  // Login errors and errors that already carry a status pass through, as rewording them would
  // replace that status with 502.
  if (e.auth || e.IsFail()) return e;
  if (hooks_.FormatError) {
    std::string t = hooks_.FormatError(e.msg);
    // Becomes a 502 only when the hook changed the text; otherwise the original error is returned
    // with its RPC details.
    if (!t.empty() && t != e.msg) return RuntimeError::Fail(502, t);
  }
  return e;
}

std::string Runtime::enrichPromptErr(Session& s, const RuntimeError& err) {
  std::string text = err.msg;
  // When the connection broke, the process's own last output usually explains more: "closed" with
  // the output "out of memory" becomes "closed: out of memory".
  if (err.connClosed && s.client_->Process()) {
    std::string tail(jsx::Trim(s.client_->Process()->StderrForUser()));
    if (!tail.empty()) text += ": " + tail;
  }
  return text;
}

// ---- Exit ----

void Runtime::watchExit(SessionPtr s) {
  // Blocks until the client is done, on the thread that registerSession started for this session.
  s->client_->Done().Wait();
  bool closing;
  {
    std::lock_guard lock(s->mu);
    // The agent can no longer receive an answer, so open requests are dropped even if the session
    // is closing.
    s->pendingPerm.reset();
    s->pendingElicit.reset();
    s->clearStreamLocked();
    agent::Close(s->streamThrottle.get());
    closing = s->closing;
  }
  // A session marked as closing is not removed or announced from here.
  if (closing) return;
  detachExited(s);
  (void)s->client_->Close(2s);
}

// Can be reached for the same exit from both promptTask and watchExit; only the call that really
// removes the record sends a notification.
void Runtime::detachExited(const SessionPtr& s) {
  const std::string id = s->ID();
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = procs_.find(id);
    // Compares the pointer as well as the id, so that a new session opened under the same id is
    // not removed when the old process is reported gone.
    if (it != procs_.end() && it->second == s) {
      procs_.erase(it);
      removed = true;
    }
  }
  if (removed) Notify();
}

// ---- Model preferences ----

sessions::List* Runtime::sessionList() {
  // Copied and then called without prefsMu_, so the bound function may take time or use the
  // preferences itself.
  std::function<sessions::List*()> fn;
  {
    std::lock_guard lock(prefsMu_);
    fn = listFn_;
  }
  return fn ? fn() : nullptr;
}

// Without the hook the offset is 0; callers combine it with max, so it never moves a mark back.
int64_t Runtime::beforePromptLaunch(const std::string& id) {
  return hooks_.BeforePromptLaunch ? hooks_.BeforePromptLaunch(id) : 0;
}

void Runtime::cacheSavedPrefs(const std::string& id, std::string_view model,
                              std::string_view effort) {
  const std::string_view m = jsx::Trim(model), e = jsx::Trim(effort);
  if (id.empty() || (m.empty() && e.empty())) return;
  std::lock_guard lock(prefsMu_);
  ModelPrefs& p = savedPrefs_[id];
  // An empty model keeps the cached one, while the effort is always replaced. From "a"/"high",
  // storing "b" with no effort gives "b" and an empty effort; storing only "low" gives "a"/"low".
  if (!m.empty()) p.Model = m;
  p.Effort = e;
}

void Runtime::RecordModelPrefs(const std::string& id, std::string_view model,
                               std::string_view effort) {
  const std::string m(jsx::Trim(model)), e(jsx::Trim(effort));
  // Cached first, so the choice survives in memory when there is no list or saving to it fails; a
  // failure is only logged.
  cacheSavedPrefs(id, m, e);
  if (sessions::List* list = sessionList()) {
    if (auto st = list->SetModelPrefs(id, m, e, std::nullopt); !st) {
      Logf("{} 会话 {} 保存模型设置失败：{}", hooks_.Name, id, st.error().message);
    }
  }
}

std::optional<ModelPrefs> Runtime::SavedModelPrefs(const std::string& id) {
  if (sessions::List* list = sessionList()) {
    if (auto e = list->Get(id)) {
      ModelPrefs p{std::string(jsx::Trim(e->model)), std::string(jsx::Trim(e->effort))};
      // An entry with both fields empty counts as nothing saved, and the cache is tried next.
      if (!p.Model.empty() || !p.Effort.empty()) return p;
    }
  }
  std::lock_guard lock(prefsMu_);
  auto it = savedPrefs_.find(id);
  if (it != savedPrefs_.end() && (!it->second.Model.empty() || !it->second.Effort.empty()))
    return it->second;
  return std::nullopt;
}

void Runtime::persistSessionModelPrefs(Session& s) {
  auto [model, raw, effort, size] = s.ModelState();
  RecordModelPrefs(s.ID(), model, effort);
}

void Runtime::restoreConfigOnResume(Session& s, std::string_view model, std::string_view effort) {
  const std::string m(jsx::Trim(model)), e(jsx::Trim(effort));
  if (m.empty() && e.empty()) return;
  if (hooks_.RestoreConfig) {
    hooks_.RestoreConfig(s, m, e);
  } else {
    defaultRestoreConfig(s, m, e);
  }
  auto [curModel, raw, curEffort, size] = s.ModelState();
  // The session reports no settings at all, so success cannot be judged and the saved values stay
  // as they are.
  if (curModel.empty() && curEffort.empty()) return;
  const bool missed =
      (!m.empty() && !AsciiEqualFold(curModel, m)) || (!e.empty() && !AsciiEqualFold(curEffort, e));
  // When a wish was not met, the saved values are replaced by the real ones: saved "high" but
  // running "low" stores "low". Letter case is ignored, so "Alpha" and "alpha" match and only the
  // cache is refreshed.
  if (missed) {
    RecordModelPrefs(s.ID(), curModel, curEffort);
  } else {
    cacheSavedPrefs(s.ID(), curModel, curEffort);
  }
}

void Runtime::defaultRestoreConfig(Session& s, const std::string& model,
                                   const std::string& effort) {
  if (!hooks_.ApplyConfigSwitch) return;
  auto [curModel, raw, curEffort, size] = s.ModelState();
  if (!model.empty() && !AsciiEqualFold(model, curModel)) {
    if (auto st = hooks_.ApplyConfigSwitch(s, model, ""); !st) {
      Logf("{} 会话 {} 恢复目标模型 {} 失败，降级保留可用模型 {}：{}", hooks_.Name, s.ID(),
           jsx::Quote(model), jsx::Quote(curModel), st.error().msg);
      // Once the model could not be restored, the effort saved with it is not tried either.
      return;
    }
  }
  if (!effort.empty() && !AsciiEqualFold(effort, curEffort)) {
    if (auto st = hooks_.ApplyConfigSwitch(s, "", effort); !st) {
      Logf("{} 会话 {} 恢复推理强度 {} 失败，降级保留当前设置 {}：{}", hooks_.Name, s.ID(),
           jsx::Quote(effort), jsx::Quote(curEffort), st.error().msg);
    }
  }
}

void Runtime::clearStoppedAfterConfigSwitch(const SessionPtr& s) {
  // Asked for before s->mu is taken, so the hook runs without the session lock.
  const int64_t off = beforePromptLaunch(s->ID());
  std::lock_guard lock(s->mu);
  s->stopped.clear();
  s->turnErr.clear();
  s->clearedDiskOffset = std::max(s->clearedDiskOffset, off);
  s->changed = std::chrono::system_clock::now();
}

}  // namespace vesk::acpruntime
