/*
 * Keeps the live threads and the shared client in one registry, turns their state into copies for
 * readers, and runs hooks and background tasks. A client's message passes a gate and a generation
 * check before it reaches the handlers. Code here copies a pointer or hook under `mu_`, releases
 * the lock, and only then locks a thread or calls out, which keeps hooks free to call back in.
 * Model, rate-limit and login data sit behind `metaMu_` instead. Teardown depends on its order:
 * gate, idle thread, client, tasks, then streams.
 */
#include "codex/runtime.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "sessions/list.h"

namespace vesk::codex {

void Runtime::SetCallDeadlines(std::chrono::nanoseconds thread, std::chrono::nanoseconds turn,
                               std::chrono::nanoseconds interrupt) {
  // One lock covers all three, so a concurrent `bounded` sees either the old set or the new one.
  // Contexts already handed out are not touched.
  std::lock_guard lk(mu_);
  threadDeadline_ = thread;
  turnDeadline_ = turn;
  interruptDeadline_ = interrupt;
}

// Picks the limit under `mu_` but derives the context after releasing it. A turn under the
// defaults gets 30 s; any kind other than thread or turn falls to the interrupt limit.
agent::Ctx Runtime::bounded(const agent::Ctx& ctx, callKind kind) const {
  std::chrono::nanoseconds limit;
  {
    std::lock_guard lk(mu_);
    limit = kind == callKind::thread ? threadDeadline_
            : kind == callKind::turn ? turnDeadline_
                                     : interruptDeadline_;
  }
  return ctx.WithTimeout(std::chrono::duration_cast<agent::Ctx::Clock::duration>(limit));
}

double NowMs() {
  using namespace std::chrono;
  // The cast to milliseconds drops the fraction first, so the result is a whole number, and
  // present-day counts are far below 2^53, where a double still holds integers exactly.
  return double(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// None only when `v` is no object. Each window is decoded separately, so a missing "secondary"
// leaves that field empty and keeps "primary".
std::optional<RateLimitSnapshot> DecodeRateLimits(const jsx::Value& v) {
  if (!v.AsObject()) return std::nullopt;
  auto window = [](const jsx::Value& w) -> std::optional<RateLimitWindow> {
    if (!w.AsObject()) return std::nullopt;
    auto num = [&](std::string_view k) {
      double d = jsx::Num(jsx::Get(w, k));
      // NaN is the one double unequal to itself. It becomes 0 here because casting NaN to int64_t
      // below would be undefined behaviour.
      return d == d ? d : 0.0;
    };
    return RateLimitWindow{num("usedPercent"), int64_t(num("windowDurationMins")),
                           int64_t(num("resetsAt"))};
  };
  return RateLimitSnapshot{jsx::Str(jsx::Get(v, "limitId")), jsx::Str(jsx::Get(v, "limitName")),
                           jsx::Str(jsx::Get(v, "planType")), window(jsx::Get(v, "primary")),
                           window(jsx::Get(v, "secondary"))};
}

// ---- sessionState ---------------------------------------------------------

void sessionState::touchLocked() { changed = std::chrono::system_clock::now(); }

// Caller holds `mu`. At most one request is shown, by rank: the pending question, then the pending
// approval, then the first asynchronous question not done. An approval therefore stays hidden
// while a question is pending.
Snap sessionState::snapshotLocked(int pid) const {
  Snap s{.ID = id,
         .Cwd = cwd,
         .PID = pid,
         .Status = status.empty() ? "idle" : status,
         .WaitingFor = waitingFor,
         .Ended = ended,
         .Stopped = stopped,
         .Compacting = compacting,
         .Compacted = compacted,
         .CompactedAt = compactedAt,
         .QueueCount = int(queue.Len()),
         .Changed = changed,
         .Model = model,
         .Effort = effort,
         .Fast = fast,
         .SkipPermissions = skipPermissions,
         .Context = context};
  if (pendingAsk) {
    s.Ask = agent::Ask{.Tool = "AskUserQuestion",
                       .Questions = pendingAsk->QuestionsJSON,
                       .ToolUseID = pendingAsk->ItemID,
                       .At = pendingAsk->At};
  } else if (pendingPerm) {
    s.Ask = agent::Ask{.Tool = pendingPerm->Tool,
                       .Command = pendingPerm->Command,
                       .ToolUseID = pendingPerm->ItemID,
                       .At = pendingPerm->At};
    // Named as the thread's items name the same call: a command, or the file changed.
    std::string path = pendingPerm->Path;
    // An approval may come without a path. The file remembered from the last started change is
    // borrowed only when the item ids match: with `changeItem` "a" and an approval for "b", the
    // path stays empty and no input is set.
    if (path.empty() && !changeItem.empty() && changeItem == pendingPerm->ItemID) path = changePath;
    if (pendingPerm->Tool == "Bash" && !pendingPerm->Command.empty())
      s.Ask->Input = agent::StepInput(jsx::Obj({{"command", pendingPerm->Command}}));
    else if (pendingPerm->Tool == "Edit" && !path.empty())
      s.Ask->Input = agent::StepInput(jsx::Obj({{"file_path", path}}));
  } else {
    for (const auto& a : asyncAsks)
      if (!a->done) {
        s.Ask = a->ask;
        break;
      }
  }
  return s;
}

std::optional<usage::Usage> Snap::Usage() const {
  // `Fast` counts only when true, so a thread with nothing set but a standard tier reports no
  // usage.
  if (Model.empty() && Effort.empty() && !Fast && !Context) return std::nullopt;
  usage::Usage u{.Effort = Effort, .Fast = Fast, .Context = Context};
  auto name = commands::NormalizeModel(Model, Model);
  u.Provider = name.provider.empty() ? "openai" : name.provider;
  u.Model = name.label;
  return u;
}

Snap sessionState::snapshot(int pid) const {
  std::lock_guard lk(mu);
  return snapshotLocked(pid);
}

// The pointer is borrowed from `asyncAsks`; it must not be kept past the lock unless the entry is
// known to stay in the list.
asyncAsk* sessionState::currentAsyncAsk() {
  for (auto& a : asyncAsks)
    if (!a->done) return a.get();
  return nullptr;
}

// ---- runtime --------------------------------------------------------------

Runtime::Runtime(std::string textOnlyHome) : textOnlyHome_(std::move(textOnlyHome)) {}

Runtime::~Runtime() {
  // The app-server's messages still on their way find the gate closed.
  gate_->Close();
  std::shared_ptr<Client> client;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    idleQuit_ = true;
    idleCv_.notify_all();
    if (startCancel_) startCancel_->request_stop();
    // Moved out so that the connection is closed after `mu_` is released; tasks ended by the close
    // may need that lock to finish.
    client = std::move(client_);
  }
  // Joined without `mu_`, since the idle thread's state is guarded by it and a join under the lock
  // could wait for ever.
  if (idleThread_.joinable()) idleThread_.join();
  // Calls of our tasks still waiting on the app-server end with its
  // connection.
  if (client) (void)client->conn().Close();
  std::list<std::thread> tasks;
  {
    std::unique_lock lk(tasksMu_);
    // The count reaches zero while the last task still holds `tasksMu_` on its way out, so the
    // threads are joined as well, after the lock is released.
    tasksCv_.wait(lk, [&] { return tasksRunning_ == 0; });
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.joinable()) t.join();
  // Streams are closed only once no task can still write to them, and from a copied list because a
  // stream's hook takes `mu_`.
  std::vector<std::shared_ptr<sessionState>> open;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, st] : sessions_) open.push_back(st);
  }
  for (auto& st : open)
    if (st->stream) st->stream->Close();
}

// Starts a thread and reaps finished ones under the same lock. A task records its id as its last
// step under `tasksMu_`, so joining it here cannot deadlock: it needs the lock no more.
void Runtime::go(std::function<void()> fn) {
  std::lock_guard lk(tasksMu_);
  // Threads that have finished are joined as new ones start.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
      // The id goes before the join because the system may reuse it; a stale entry would match a
      // later thread that is still running, and the join would then block.
      finished_.erase(std::find(finished_.begin(), finished_.end(), it->get_id()));
      it->join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  ++tasksRunning_;
  tasks_.emplace_back([this, fn = std::move(fn)] {
    // Runs without `tasksMu_`, so a task may itself call `go`.
    fn();
    std::lock_guard lk(tasksMu_);
    finished_.push_back(std::this_thread::get_id());
    --tasksRunning_;
    tasksCv_.notify_all();
  });
}

void Runtime::SetChangeHandler(ChangeFn fn) {
  std::lock_guard lk(mu_);
  onChange_ = std::move(fn);
}
void Runtime::SetTitleHandler(TitleFn fn) {
  std::lock_guard lk(mu_);
  onTitle_ = std::move(fn);
}
void Runtime::SetStreamHandler(ChangeFn fn) {
  std::lock_guard lk(mu_);
  onStream_ = std::move(fn);
}
void Runtime::SetLogger(LogFn fn) {
  std::lock_guard lk(mu_);
  logFn_ = std::move(fn);
}
void Runtime::SetFileGate(files::Files* gate, WorkspaceFn workspaceOf) {
  std::lock_guard lk(mu_);
  fileGate_ = gate;
  workspaceOf_ = std::move(workspaceOf);
}
void Runtime::SetSessionListFunc(ListFn fn) {
  std::lock_guard lk(mu_);
  listFn_ = std::move(fn);
}
sessions::List* Runtime::sessionList() const {
  ListFn fn;
  {
    std::lock_guard lk(mu_);
    fn = listFn_;
  }
  return fn ? fn() : nullptr;
}

void Runtime::AttachClient(std::shared_ptr<Client> client) {
  std::lock_guard lk(mu_);
  // Compared before the move below empties `client`. Attaching the same client again keeps its
  // generation and its handlers valid; a different one moves, say, 3 to 4, and handlers made for 3
  // go silent.
  if (client_ != client) ++clientGen_;
  idleAt_.reset();
  client_ = std::move(client);
}

std::shared_ptr<Client> Runtime::currentClient() const {
  std::lock_guard lk(mu_);
  return client_;
}

bool Runtime::currentGen(uint64_t gen) const {
  std::lock_guard lk(mu_);
  return gen == clientGen_;
}

Client::NotifyFn Runtime::NotifyHandler() {
  std::lock_guard lk(mu_);
  // The overload taking a generation locks nothing itself, which matters as `mu_` is held here and
  // is not recursive.
  return NotifyHandler(clientGen_);
}
Client::RequestFn Runtime::RequestHandler() {
  std::lock_guard lk(mu_);
  return RequestHandler(clientGen_);
}
Client::NotifyFn Runtime::NotifyHandler(uint64_t gen) {
  // The lambda shares ownership of the gate, so it can be called after the runtime is gone; `this`
  // is touched only inside `Run`. The generation check releases `mu_` before the handler starts,
  // so the client may still change while a message is being handled.
  return [this, gate = gate_, gen](std::string method, jsonrpc::RawJSON params) {
    gate->Run([&] {
      if (currentGen(gen)) handleNotification(method, params);
    });
  };
}
Client::RequestFn Runtime::RequestHandler(uint64_t gen) {
  return [this, gate = gate_, gen](jsonrpc::RawJSON id, std::string method, jsonrpc::RawJSON params) {
    gate->Run([&] {
      if (currentGen(gen)) handleRequest(id, method, params);
    });
  };
}

std::shared_ptr<streamState> Runtime::newStream() {
  // The hook locks `mu_` through `notifyStream`, so nothing holding `mu_` may make a stream fire
  // it.
  return std::make_shared<streamState>([this] { notifyStream(); });
}

std::shared_ptr<sessionState> Runtime::openSession(std::string_view id, std::string_view cwd) {
  std::lock_guard lk(mu_);
  // For a thread already live, `cwd` is ignored and its state is left as it is.
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  auto st = std::make_shared<sessionState>();
  // Filled in without the thread's own lock: no one else can reach it until it is in `sessions_`.
  st->id = std::string(id);
  st->cwd = std::string(cwd);
  st->stream = newStream();
  st->changed = std::chrono::system_clock::now();
  sessions_.emplace(std::string(id), st);
  return st;
}

std::shared_ptr<sessionState> Runtime::sessionOf(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

bool Runtime::Has(std::string_view id) const { return sessionOf(id) != nullptr; }

std::pair<Snap, bool> Runtime::Snapshot(std::string_view id) const {
  std::shared_ptr<sessionState> st;
  int pid = 0;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return {Snap{}, false};
    st = it->second;
    pid = client_ ? client_->PID() : 0;
  }
  return {st->snapshot(pid), true};
}

// Threads are locked one after another, so the copies are each consistent but not all of the same
// instant.
std::map<std::string, Snap> Runtime::Snapshots() const {
  std::vector<std::shared_ptr<sessionState>> all;
  int pid = 0;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, st] : sessions_) all.push_back(st);
    pid = client_ ? client_->PID() : 0;
  }
  std::map<std::string, Snap> out;
  for (const auto& st : all) out[st->id] = st->snapshot(pid);
  return out;
}

std::vector<std::string> Runtime::ActiveBusy() const {
  std::vector<std::shared_ptr<sessionState>> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, st] : sessions_) all.push_back(st);
  }
  std::vector<std::string> out;
  for (const auto& st : all) {
    std::lock_guard lk(st->mu);
    // Compaction counts as busy even when the status reads "idle".
    if (st->status == "busy" || st->status == "waiting" || st->compacting) out.push_back(st->id);
  }
  return out;
}

// Saved preferences win over the session list; the two are not merged.
Runtime::effective Runtime::effectivePrefs(std::string_view id) const {
  if (id.empty()) return {};
  {
    std::lock_guard lk(mu_);
    if (auto it = savedPrefs_.find(id); it != savedPrefs_.end()) return {it->second, true};
  }
  sessions::List* list = sessionList();
  if (!list) return {};
  auto e = list->Get(id);
  // `fast` is tested for presence, not value: an entry holding only fast=false is found, with
  // `fastSet` true.
  if (!e || (e->model.empty() && e->effort.empty() && !e->fast)) return {};
  return {{e->model, e->effort, e->fast.value_or(false), e->fast.has_value()}, true};
}

void Runtime::persistPrefs(std::string_view id, std::string_view model, std::string_view effort,
                           bool fast, bool fastExplicit) {
  if (id.empty()) return;
  sessions::List* list = sessionList();
  if (!list) return;
  // Three cases: a true or explicit tier is stored as given, an implicit false overwrites a tier
  // already on record, and otherwise the value stays unset. Implicit false over a stored true thus
  // writes false.
  std::optional<bool> f;
  if (fast || fastExplicit) {
    f = fast;
  } else if (auto e = list->Get(id); e && e->fast) {
    f = false;
  }
  if (Status st = list->SetModelPrefs(id, model, effort, f); !st)
    Logf("Codex 会话 {} 保存模型设置失败：{}", id, st.error().message);
}

// A live thread's own folder beats the caller's, and the hook is asked last, outside `mu_`. The
// result may be empty.
std::string Runtime::resolveWorkspace(std::string_view id, std::string_view given) const {
  if (auto st = sessionOf(id)) {
    std::lock_guard lk(st->mu);
    if (!st->cwd.empty()) return st->cwd;
  }
  if (!given.empty()) return std::string(given);
  WorkspaceFn fn;
  {
    std::lock_guard lk(mu_);
    fn = workspaceOf_;
  }
  return fn ? fn(std::string(id)) : "";
}

// The hook is copied and called unlocked so that it may use the runtime. One replaced meanwhile
// can still run once more.
void Runtime::notifyChange() {
  ChangeFn fn;
  {
    std::lock_guard lk(mu_);
    fn = onChange_;
  }
  if (fn) fn();
}

void Runtime::notifyStream() {
  ChangeFn fn;
  {
    std::lock_guard lk(mu_);
    fn = onStream_;
  }
  if (fn) fn();
}

void Runtime::log(std::string line) {
  LogFn fn;
  {
    std::lock_guard lk(mu_);
    fn = logFn_;
  }
  if (fn) fn(std::move(line));
}

void Runtime::SetModels(std::vector<ModelInfo> models) {
  std::unique_lock lk(metaMu_);
  models_ = std::move(models);
  // Stamped under the same lock as the list, so the age read with it belongs to it.
  modelsAt_ = std::chrono::system_clock::now();
}

std::optional<RateLimitSnapshot> Runtime::RateLimits() const {
  std::shared_lock lk(metaMu_);
  return rateLimits_;
}

std::pair<bool, std::string> Runtime::LoginState() const {
  // One lock for both, so the error text is never paired with the flag of another login attempt's
  // update.
  std::shared_lock lk(metaMu_);
  return {loginInFlight_, loginErr_};
}

}  // namespace vesk::codex
