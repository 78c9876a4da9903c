/*
 * Runs Claude Code processes, one live process per session id, and answers questions about their
 * state. Create and resumeWithAuthInherit take a flight for the id, let spawnAndInit start,
 * initialize and publish the process into `procs_`, then land the flight so that waiting callers
 * get the result. Frames, requests and exits come back through callbacks that first pass `gate_`,
 * which the destructor shuts last. `mu_` guards the process and flight tables, the handlers and
 * the reported lists; a process's own `mu` guards its live state, and publish, which holds both,
 * takes `mu_` first. Model preferences sit behind `prefsMu_`, in memory and in the session list.
 */
#include "claude/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "alerts/errortext.h"
#include "base/log.h"
#include "base/strings.h"
#include "claude/proc.h"
#include "commands/models.h"
#include "sessions/list.h"
#include "transcript/transcript.h"
#include "transcript/usage.h"

namespace vesk::claude {

// One start of a session's process under way; later callers for the same id
// wait for it and share its result.
struct Runtime::Flight {
  std::mutex mu;
  std::condition_variable cv;
  // Tested in the wait predicate, so a flight that lands before a caller begins to wait is not
  // missed.
  bool done = false;         // guarded by mu
  agent::MaybeFail result;   // guarded by mu
};

namespace {

std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

// Empty when the value is no string, so callers cannot tell a missing field from an empty one;
// they treat both as "not reported".
std::string str(const jsx::Value& v, std::string_view k) {
  const std::string* s = jsx::Get(v, k).AsString();
  return s ? *s : std::string();
}

bool boolOf(const jsx::Value& v, std::string_view k) {
  const bool* b = jsx::Get(v, k).AsBool();
  return b && *b;
}

}  // namespace

// A value that is no list gives an empty vector, which spawnAndInit takes as "nothing reported"
// and then keeps the commands it already has. Entries are not filtered: one without a name still
// comes through, with an empty name.
std::vector<RawCommand> decodeCommands(const jsx::Value& v) {
  std::vector<RawCommand> out;
  if (const jsx::List* l = v.AsList()) {
    for (const jsx::Value& c : *l) {
      out.push_back({.name = str(c, "name"),
                     .description = str(c, "description"),
                     .argumentHint = str(c, "argumentHint"),
                     .builtin = boolOf(c, "builtin")});
    }
  }
  return out;
}

std::vector<RawModel> decodeModels(const jsx::Value& v) {
  std::vector<RawModel> out;
  if (const jsx::List* l = v.AsList()) {
    for (const jsx::Value& m : *l) {
      RawModel r{.value = str(m, "value"),
                 .resolvedModel = str(m, "resolvedModel"),
                 .displayName = str(m, "displayName"),
                 .description = str(m, "description"),
                 .supportsEffort = boolOf(m, "supportsEffort"),
                 .supportsAdaptiveThinking = boolOf(m, "supportsAdaptiveThinking")};
      // Without a list here the levels stay empty, whatever supportsEffort says.
      if (const jsx::List* e = jsx::Get(m, "supportedEffortLevels").AsList())
        for (const jsx::Value& x : *e) r.supportedEffortLevels.push_back(jsx::Str(x));
      out.push_back(std::move(r));
    }
  }
  return out;
}

namespace {

// The entry uuids of a transcript's last 2 MiB, in file order.
std::vector<std::string> tailUUIDs(const std::string& path) {
  std::vector<std::string> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A transcript that cannot be opened is no error: the session starts with an empty record of
  // uuids.
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return out;
  }
  const off_t want = 2 << 20;
  // A 5 MiB file is read from offset 3 MiB (3145728) to its end; a 1 MiB file from offset 0, and
  // then the first line is whole and is kept.
  off_t from = st.st_size > want ? st.st_size - want : 0;
  std::string buf(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t n = ::pread(fd, buf.data(), buf.size(), from);
  ::close(fd);
  if (n <= 0) return out;
  // A short read would leave zero bytes at the end of the buffer, so it is cut to what arrived.
  buf.resize(static_cast<size_t>(n));
  std::string_view rest = buf;
  // If the window holds no newline at all, it lies inside one huge line and nothing is left to
  // scan.
  if (from > 0) {  // the first line is cut
    size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // With no newline left, nl is npos and substr takes the whole remainder, so a last line
    // without a line end is still looked at.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Cheap test first: most lines are large and only the uuid is wanted.
    if (line.find("\"uuid\"") == std::string_view::npos) continue;
    // A line that does not decode, such as a last entry still being written, is skipped. The text
    // test above also passes lines that hold a uuid deeper down; those give an empty string here
    // and are dropped.
    if (auto v = jsx::Decode(TrimSpace(line))) {
      std::string u = str(*v, "uuid");
      if (!u.empty()) out.push_back(std::move(u));
    }
  }
  return out;
}

// Ends a process that is no longer wanted: nothing new starts on it and its
// stream is dropped. The caller has taken it out of `procs_` (or leaves that
// to the exit callback). The throttle is closed here and destroyed on a
// thread of its own: its destructor joins its timer thread, and this may be
// that very thread (a stream handler that closes the session).
void markClosing(sessionProc& p) {
  std::unique_ptr<agent::StreamThrottle> throttle;
  {
    std::lock_guard lk(p.mu);
    p.closing = true;
    p.clearStreamLocked();
    // Moving the throttle out under the lock makes a second call harmless: it finds a null pointer
    // and returns below. That happens in practice, as Close marks the process and its exit marks
    // it again.
    throttle = std::move(p.streamThrottle);
  }
  if (!throttle) return;
  throttle->Close();
  std::thread([t = std::move(throttle)]() mutable { t.reset(); }).detach();
}

}  // namespace

// Marks first, so that `closing` is already set when the connection goes down and the exit is
// reported.
void closeNow(sessionProc& p) {
  markClosing(p);
  if (p.conn) p.conn->Close();
}

// --- sessionProc -----------------------------------------------------------------

void sessionProc::recordUUIDLocked(std::string_view uuid) {
  // The set answers "seen before?", the queue remembers the order of arrival; both must hold the
  // same uuids. A repeated uuid returns early and keeps its old place in the queue.
  if (uuid.empty() || emittedUUIDs.contains(uuid)) return;
  emittedUUIDs.emplace(uuid);
  emittedOrder.emplace_back(uuid);
  // Once kMaxUUIDs are held, a further one drops the oldest from both containers. Feeding a
  // transcript in file order therefore keeps its newest entries.
  while (emittedOrder.size() > kMaxUUIDs) {
    emittedUUIDs.erase(emittedOrder.front());
    emittedOrder.pop_front();
  }
}

// The caller holds `mu`. An "idle" status is not enough: an idle process with one background task,
// a queued message or a running agent still has work that ending it would lose.
bool sessionProc::fullyIdleLocked() const {
  return !closing && status == "idle" && !compacting && pending.empty() && queue.Len() == 0 &&
         !workInFlight.Busy && workInFlight.BackgroundTasks == 0 && workInFlight.SessionCrons == 0 &&
         runningAgents.empty();
}

void sessionProc::showPendingLocked() {
  // With nothing pending, `status` is left as it is and just the reason for waiting is cleared.
  if (pending.empty()) {
    waitingFor.clear();
    return;
  }
  status = "waiting";
  // The oldest request decides. With a question first and a permission second, this reads
  // "question" until the question is taken off the front.
  waitingFor = pending.front().Kind == PendingKind::kQuestion ? "question" : "permission";
}

// Counts at or below zero become 0 and fractions are cut, so -1 gives 0 and 2.7 gives 2. The idle
// tests, which compare with 0, rely on counts that are not negative.
WorkInFlight decodeWorkInFlight(const jsx::Value& v) {
  return {.BackgroundTasks = static_cast<int>(jsx::Num(jsx::Get(v, "background_tasks")) > 0
                                                  ? jsx::Num(jsx::Get(v, "background_tasks"))
                                                  : 0),
          .SessionCrons = static_cast<int>(jsx::Num(jsx::Get(v, "session_crons")) > 0
                                               ? jsx::Num(jsx::Get(v, "session_crons"))
                                               : 0),
          .Busy = boolOf(v, "busy")};
}

// Empty means "no choice of its own", which lets callers fall back to another source. " Default "
// becomes empty, as that word is matched in any case; "<synthetic>" must match exactly; other
// names are just trimmed.
std::string cleanClaudeModelPref(std::string_view model) {
  std::string m(TrimSpace(model));
  if (AsciiLower(m) == "default" || m == "<synthetic>") return {};
  return m;
}

// --- Runtime ---------------------------------------------------------------------

Runtime::Runtime() : gate_(std::make_shared<Gate>()) { initLogin(); }

void Runtime::spawnTask(std::function<void()> fn) {
  {
    std::lock_guard lk(tasksMu_);
    // Counted before the thread exists; counting inside it would let the destructor see zero while
    // a task is about to start.
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lk(tasksMu_);
    --tasks_;
    // Notified with tasksMu_ held, so the destructor cannot leave its wait and free tasksCv_ while
    // this call still uses it.
    tasksCv_.notify_all();
  }).detach();
}

// The order matters. Probe and login are cancelled first, then processes get up to about four
// seconds to end, then tasks are waited for without a limit, so a task that does not return blocks
// destruction. The gate goes last.
Runtime::~Runtime() {
  cancelUsageProbe();
  cancelActiveClaudeLogin();
  Shutdown(agent::Ctx::Background().WithTimeout(std::chrono::seconds(4)));
  {
    // Background tasks (refreshes, retries, stale closes) hold `this`.
    std::unique_lock lk(tasksMu_);
    tasksCv_.wait(lk, [&] { return tasks_ == 0; });
  }
  // From here on no callback of a process reaches this object.
  std::unique_lock lk(gate_->mu);
  // The exclusive lock waits for callbacks that hold the gate shared; later ones see `alive` false
  // and return before they touch this object. The callbacks own the gate jointly, so its mutex
  // outlives the runtime.
  gate_->alive = false;
}

void Runtime::SetChangeHandler(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onChange_ = std::move(fn);
}
void Runtime::SetStreamHandler(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onStream_ = std::move(fn);
}
void Runtime::SetTitleHandler(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lk(mu_);
  onTitle_ = std::move(fn);
}
void Runtime::SetLogger(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(mu_);
  logFn_ = std::move(fn);
}
void Runtime::SetSessionListFunc(std::function<sessions::List*()> fn) {
  // listFn_ belongs to prefsMu_, not mu_, because the preference methods read it there.
  std::lock_guard lk(prefsMu_);
  listFn_ = std::move(fn);
}
void Runtime::SetLaunchEnv(std::map<std::string, std::string> env) {
  std::lock_guard lk(mu_);
  launchEnv_ = std::move(env);
}

// The handler is copied and then run with no lock held, so it may call back into methods such as
// Snapshots that take `mu_`. Callers must not hold `mu_` themselves.
void Runtime::notify() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = onChange_;
  }
  if (fn) fn();
}

void Runtime::log(const std::string& line) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lk(mu_);
    fn = logFn_;
  }
  if (fn) fn(line);
}

// The returned pointer keeps the object alive, not current: the process may be closed or replaced
// as soon as the lock is released. Use stillCurrent, or test `closing`, where that matters.
Runtime::ProcPtr Runtime::lookup(std::string_view id) {
  std::lock_guard lk(mu_);
  auto it = procs_.find(id);
  return it == procs_.end() ? nullptr : it->second;
}

bool Runtime::stillCurrent(const ProcPtr& p) {
  std::lock_guard lk(mu_);
  auto it = procs_.find(p->id);
  // Compares the object and not just the id, so a process replaced by a restart under the same id
  // counts as out of date.
  return it != procs_.end() && it->second == p;
}

bool Runtime::publish(const ProcPtr& p) {
  ProcPtr old;
  {
    std::lock_guard lk(mu_);
    // A process that has exited already (its exit found nothing to remove)
    // must never be published as live. The exit marks it closing before it
    // looks in `procs_`, so this test under the same lock cannot miss it.
    {
      std::lock_guard plk(p->mu);
      if (p->closing) return false;
    }
    auto& slot = procs_[p->id];
    // Publishing the same process twice leaves `old` null, so it does not close itself.
    if (slot != p) old = std::move(slot);
    slot = p;
  }
  // Closed after `mu_` is released, because the exit handler needs `mu_` too. By now lookups
  // already find the successor, which the old process's exit leaves in place.
  if (old) closeNow(*old);
  return true;
}

// Returns a process that is initialized and published, or a failure with nothing published.
// Callers hold the id's flight, so two starts of one id do not run side by side. It can block for
// some 30 seconds on the first call and about 3 on each of the two later ones.
agent::Outcome<Runtime::ProcPtr> Runtime::spawnAndInit(const agent::Ctx& ctx, std::string_view id,
                                                       std::string_view folder, bool requirePerm,
                                                       const LaunchOptions& optsIn,
                                                       std::string_view transcriptPath) {
  auto p = std::make_shared<sessionProc>();
  p->id = std::string(id);
  p->cwd = std::string(folder);
  p->requirePerm = requirePerm;
  p->textOnly = optsIn.TextOnly;
  p->permissionMode = optsIn.PermissionMode;
  p->model = optsIn.Model;
  p->effort = optsIn.Effort;
  p->changed = now();
  if (!transcriptPath.empty()) {
    // Called without p->mu, which is sound here because no other thread can reach the process yet.
    for (const std::string& u : tailUUIDs(std::string(transcriptPath))) p->recordUUIDLocked(u);
  }

  LaunchOptions opts = optsIn;
  {
    std::lock_guard lk(mu_);
    // try_emplace keeps what the launch options already set, so a variable given for this start
    // wins over the shared launch environment.
    for (const auto& [k, v] : launchEnv_) opts.Env.try_emplace(k, v);
  }
  // Callbacks hold the process weakly and pass the gate, so that none runs
  // once the runtime is gone.
  std::weak_ptr<sessionProc> weak = p;
  auto gate = gate_;
  auto onEvent = [this, gate, weak](const rawFrame& f) {
    // A shared lock lets callbacks of several processes run at once, while the destructor's
    // exclusive lock still waits for them.
    std::shared_lock lk(gate->mu);
    if (!gate->alive) return;
    if (auto sp = weak.lock()) handleFrame(sp, f);
  };
  auto onRequest = [this, gate, weak](const std::string& reqID, const jsx::Value& req) {
    std::shared_lock lk(gate->mu);
    if (!gate->alive) return;
    if (auto sp = weak.lock()) handleControlRequest(sp, reqID, req);
  };
  auto onExit = [this, gate, weak](const std::string& err) {
    std::shared_lock lk(gate->mu);
    if (!gate->alive) return;
    if (auto sp = weak.lock()) onProcExit(sp, err);
  };
  // The login the process starts with, to notice a change later.
  p->authDiskFP = DiskAuthFingerprint();
  p->authIdentityFP = cachedAuthIdentity();
  auto conn = StartConn(onEvent, onRequest, onExit, opts);
  if (!conn) return agent::Unexpected(agent::NewFail(500, "启动 Claude Code 失败：" + conn.error().message));
  p->conn = *conn;

  auto init = p->conn->Call(ctx.WithTimeout(std::chrono::seconds(30)), "initialize");
  if (!init) {
    // Standard error says why far better than a time-out does.
    std::string why = p->conn->Stderr();
    p->conn->Close();
    if (why.empty()) why = init.error().message;
    return agent::Unexpected(agent::NewFail(500, "Claude Code 初始化失败：" + alerts::ErrorText(why)));
  }
  std::vector<RawCommand> cmds = decodeCommands(jsx::Get(*init, "commands"));
  std::vector<RawModel> models = decodeModels(jsx::Get(*init, "models"));
  {
    std::lock_guard lk(p->mu);
    // Values the process reports replace the requested ones, but an empty answer does not wipe
    // what was asked for.
    if (std::string m = str(*init, "current_permission_mode"); !m.empty()) p->permissionMode = m;
    if (std::string v = str(*init, "claude_code_version"); !v.empty()) p->version = v;
    if (const jsx::Value& w = jsx::Get(*init, "work_in_flight"); w.AsObject()) p->workInFlight = decodeWorkInFlight(w);
    if (!cmds.empty()) p->commands = cmds;
  }
  {
    std::lock_guard lk(mu_);
    // These lists are shared by all sessions: the latest start that reported any wins, and a start
    // that reported none leaves them alone.
    if (!models.empty()) models_ = models;
    if (!cmds.empty()) commands_ = cmds;
  }
  // Published before the settings and usage calls, so other threads may already see the process
  // while model, effort and cost are still being filled in. It fails if the process exited after
  // answering initialize.
  if (!publish(p)) {
    std::string why = p->conn->Stderr();
    return agent::Unexpected(
        agent::NewFail(500, "Claude Code 初始化失败：" + (why.empty() ? std::string("进程已退出") : alerts::ErrorText(why))));
  }

  // Settings and usage are extras: if either call fails or times out, the session still counts as
  // started.
  if (auto s = p->conn->Call(ctx.WithTimeout(std::chrono::seconds(3)), "get_settings")) {
    const jsx::Value& applied = jsx::Get(*s, "applied");
    std::lock_guard lk(p->mu);
    // Fills gaps only, so a model or effort already set is kept over the reported one.
    if (p->model.empty()) p->model = str(applied, "model");
    if (p->effort.empty()) p->effort = str(applied, "effort");
    p->ultracode = boolOf(applied, "ultracode");
  }
  if (auto u = p->conn->Call(ctx.WithTimeout(std::chrono::seconds(3)), "get_usage")) {
    const jsx::Value& sess = jsx::Get(*u, "session");
    double cost = jsx::Num(jsx::Get(sess, "total_cost_usd"));
    if (cost > 0) {
      std::lock_guard lk(p->mu);
      p->costUSD = cost;
    }
    if (boolOf(sess, "rate_limits_available")) {
      const jsx::Value& raw = jsx::Get(sess, "rate_limits");
      if (auto l = limitsFromRaw(raw)) mergeQuota(*l);
      // The quota is published under the account's key, which only a
      // login status gives.
      if (!raw.IsAbsent() && !hasCachedAuth()) TriggerAuthRefresh();
    }
  }
  return p;
}

// The first caller for an id gets `lead` and must call landFlight on every way out, since the
// others wait here without a time limit. With liveIsDone a live process gives an empty ticket at
// once: not the lead, and no failure, which the caller reads as success.
Runtime::FlightTicket Runtime::takeFlight(const std::string& id, bool liveIsDone) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lk(mu_);
    // Looked up under the same lock as `flights_`. A start publishes its process before it lands,
    // so a successful one leaves no gap in which a second caller finds neither and starts another.
    if (liveIsDone && procs_.contains(id)) return {};
    auto [it, fresh] = flights_.try_emplace(id, nullptr);
    if (fresh) {
      it->second = std::make_shared<Flight>();
      return {.lead = true};
    }
    // The copied pointer keeps the flight alive after landFlight has erased it from the table.
    flight = it->second;
  }
  std::unique_lock lk(flight->mu);
  flight->cv.wait(lk, [&] { return flight->done; });
  return {.result = flight->result};
}

// For the lead alone, and once per flight: the entry is taken to exist. It is erased before the
// result is set, so a caller arriving from then on begins a new start and does not get the
// finished one's result.
agent::MaybeFail Runtime::landFlight(const std::string& id, agent::MaybeFail result) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lk(mu_);
    auto it = flights_.find(id);
    flight = std::move(it->second);
    flights_.erase(it);
  }
  {
    std::lock_guard lk(flight->mu);
    flight->done = true;
    flight->result = result;
  }
  flight->cv.notify_all();
  return result;
}

CreateResult Runtime::Create(const agent::Ctx& ctx, bool ephemeral, std::string_view idIn, std::string_view folder,
                             std::string_view title, std::string_view model, std::string_view effort,
                             std::string_view prompt, const std::vector<agent::Part>& parts, bool requirePerm) {
  if (Bin().empty()) return {{}, agent::NewFail(409, "未找到 Claude Code，请先在电脑上安装")};
  std::string id(TrimSpace(idIn));
  if (id.empty()) id = newUUID();

  // Passes false, so a live process under this id does not end the call: a new one is started and
  // publish closes the old.
  FlightTicket ticket = takeFlight(id, false);
  if (!ticket.lead) return {id, ticket.result};  // another start of this id made the process
  auto land = [&](agent::MaybeFail f) { return landFlight(id, std::move(f)); };

  LaunchOptions o{.TextOnly = ephemeral,
                  .Cwd = std::string(folder),
                  .SessionID = id,
                  .PermissionMode = requirePerm ? "default" : "bypassPermissions",
                  .Model = std::string(model),
                  .Effort = std::string(effort),
                  .Ephemeral = ephemeral};
  auto p = spawnAndInit(ctx, id, folder, requirePerm, o, {});
  if (!p) return {{}, land(p.error())};
  // Landed as soon as the process is live. Waiting callers are not held up by the title or the
  // prompt, and do not learn of a failure there.
  land(std::nullopt);

  // Saved when the caller chose at least one of the two. With a blank model and effort "high", the
  // model that get_settings reported is saved beside "high".
  if (!TrimSpace(model).empty() || !TrimSpace(effort).empty()) {
    std::string m, e;
    {
      std::lock_guard lk((*p)->mu);
      m = cleanClaudeModelPref((*p)->model);
      e = std::string(TrimSpace((*p)->effort));
    }
    if (m.empty()) m = cleanClaudeModelPref(model);
    if (e.empty()) e = std::string(TrimSpace(effort));
    RecordModelPrefs(id, m, e);
  }
  if (!TrimSpace(title).empty()) {
    (void)(*p)->conn->Call(ctx.WithTimeout(std::chrono::seconds(5)), "rename_session",
                           jsx::Obj({{"title", std::string(TrimSpace(title))}, {"source", "host"}}));
  }
  if (!TrimSpace(prompt).empty() || !parts.empty()) {
    SendResult r = sendInternal(ctx, id, false, prompt, parts, {});
    // The process stays up when sending fails, so the id is returned along with the failure.
    if (r.fail) return {id, r.fail};
  }
  notify();
  return {id, std::nullopt};
}

agent::MaybeFail Runtime::resumeWithAuthInherit(const agent::Ctx& ctx, const claudeAuthPrompt* prompt,
                                                bool authRetried, std::string_view idIn, std::string_view folder,
                                                bool requirePerm, std::string_view transcriptPath,
                                                std::string_view model, std::string_view effort) {
  std::string id(TrimSpace(idIn));
  if (id.empty()) return agent::NewFail(400, "会话编号不能为空");
  // Passes true: resuming a session that already runs is a success with nothing to do. From here
  // on each return of the lead goes through `land`.
  FlightTicket ticket = takeFlight(id, true);
  if (!ticket.lead) return ticket.result;
  auto land = [&](agent::MaybeFail f) { return landFlight(id, std::move(f)); };

  if (Bin().empty()) return land(agent::NewFail(409, "未找到 Claude Code，请先在电脑上安装"));
  // A terminal of the user's own holding the session: a second writer on one
  // transcript would interleave two conversations.
  if (auto pid = FindExternalOwner(id, ownPIDs()))
    return land(agent::Failf(409, "该会话正在电脑上的另一个 Claude 终端（PID {}）中打开，请先在原处关闭或继续操作", *pid));
  std::string path(transcriptPath);
  if (path.empty()) path = transcript::Path(id, {std::string(folder)});
  // A transcript that ends in an interruption resumes from the last sound entry.
  std::string anchor = SafeResumeAnchor(path);

  std::string m = cleanClaudeModelPref(model);
  std::string e(TrimSpace(effort));
  // Each blank is filled on its own. A request for model "a" with no effort, against saved "b" and
  // "high", starts with "a" and "high". A requested "default" was cleaned to blank and so takes
  // the saved model.
  if (m.empty() || e.empty()) {
    if (auto saved = SavedModelPrefs(id)) {
      if (m.empty()) m = saved->model;
      if (e.empty()) e = saved->effort;
    }
  }
  LaunchOptions o{.Cwd = std::string(folder),
                  .SessionID = id,
                  .Resume = true,
                  .ResumeAt = anchor,
                  .PermissionMode = requirePerm ? "default" : "bypassPermissions",
                  .Model = m,
                  .Effort = e};
  auto p = spawnAndInit(ctx, id, folder, requirePerm, o, path);
  // Tried again only if a model or effort was set; otherwise the second start would be the same as
  // the first.
  if (!p && (!o.Model.empty() || !o.Effort.empty())) {
    // A model or effort that no longer starts must not lock the session out.
    LaunchOptions bare = o;
    bare.Model.clear();
    bare.Effort.clear();
    auto again = spawnAndInit(ctx, id, folder, requirePerm, bare, path);
    if (again) {
      std::string gotM, gotE;
      {
        std::lock_guard lk((*again)->mu);
        gotM = cleanClaudeModelPref((*again)->model);
        gotE = std::string(TrimSpace((*again)->effort));
      }
      log("Claude 会话 " + id + " 恢复目标模型/强度失败，已降级为当前可用配置");
      {
        std::lock_guard lk(prefsMu_);
        // The saved preference is overwritten with what really started, or else the next resume
        // would fail on the same values first.
        if (gotM.empty() && gotE.empty()) {
          savedPrefs_.erase(id);
        } else {
          savedPrefs_[id] = {gotM, gotE};
        }
      }
      sessions::List* list = nullptr;
      {
        std::lock_guard lk(prefsMu_);
        if (listFn_) list = listFn_();
      }
      if (list) {
        // The entry is compared first to avoid a needless write, and looked up again inside Update
        // because it may be gone by then.
        if (auto entry = list->Get(id); entry && (entry->model != gotM || entry->effort != gotE)) {
          (void)list->Update([&](sessions::Entries& all) {
            auto it = all.find(id);
            if (it == all.end()) return false;
            it->second.model = gotM;
            it->second.effort = gotE;
            return true;
          });
        }
      }
      p = std::move(again);
    }
  }
  // If the second start failed as well, `p` still holds the first failure, and that is the one
  // reported.
  if (!p) return land(p.error());
  // Carries the prompt and the retry mark over to the new process. Done before landing, so callers
  // released by the flight find them in place.
  if (prompt || authRetried) {
    std::lock_guard lk((*p)->mu);
    if (prompt) {
      (*p)->lastPrompt = *prompt;
      (*p)->promptSeq = prompt->seq;
    }
    (*p)->authRetried = authRetried;
  }
  land(std::nullopt);
  notify();
  return std::nullopt;
}

void Runtime::onProcExit(const ProcPtr& p, const std::string& exitErr) {
  (void)exitErr;
  // Must come before the lookup in `procs_`. The other way round, publish could slip in between
  // and leave a dead process listed as live.
  markClosing(*p);
  {
    std::lock_guard lk(mu_);
    auto it = procs_.find(p->id);
    // A successor published under the same id stays.
    if (it != procs_.end() && it->second == p) procs_.erase(it);
  }
  notify();
}

bool Runtime::Has(std::string_view id) { return lookup(id) != nullptr; }

namespace {

// The caller holds p.mu. Just the oldest request becomes the Ask, and its Pending counts them all:
// with three waiting, the first is shown with Pending 3.
Snap snapLocked(const sessionProc& p) {
  Snap s;
  s.ID = p.id;
  s.Cwd = p.cwd;
  s.PID = p.conn ? p.conn->PID() : 0;
  s.Status = p.status;
  s.WaitingFor = p.waitingFor;
  if (!p.pending.empty()) {
    const PendingRequest& r = p.pending.front();
    agent::Ask a;
    if (r.Kind == PendingKind::kQuestion) {
      a.Tool = "AskUserQuestion";
      a.Questions = r.QuestionsJSON;
    } else {
      a.Tool = r.ToolName;
      a.Command = r.Command;
      a.Input = agent::StepInput(r.RawInput);
    }
    a.ToolUseID = r.ToolUseID;
    a.At = r.At;
    a.Request = r.RequestID;
    a.Pending = static_cast<int>(p.pending.size());
    s.Ask = std::move(a);
  }
  s.PendingCount = static_cast<int>(p.pending.size());
  s.Compacting = p.compacting;
  s.Compacted = p.compacted;
  s.CompactedAt = p.compactedAt;
  s.Ended = p.ended;
  s.Stopped = p.stopped;
  s.Model = p.model;
  s.Effort = p.effort;
  s.CostUSD = p.costUSD;
  s.ContextTokens = p.contextTokens;
  s.WorkInFlight = p.workInFlight;
  s.Agents.assign(p.runningAgents.begin(), p.runningAgents.end());
  s.QueueCount = static_cast<int>(p.queue.Len());
  s.Changed = p.changed;
  return s;
}

}  // namespace

std::optional<Snap> Runtime::Snapshot(std::string_view id) {
  ProcPtr p = lookup(id);
  if (!p) return std::nullopt;
  std::lock_guard lk(p->mu);
  return snapLocked(*p);
}

std::map<std::string, Snap> Runtime::Snapshots() {
  std::vector<ProcPtr> all;
  {
    std::lock_guard lk(mu_);
    // Pointers are collected first and locked one by one later, so a busy process does not hold up
    // `mu_`. One closed in between still appears in the result.
    for (const auto& [id, p] : procs_) all.push_back(p);
  }
  std::map<std::string, Snap> out;
  for (const ProcPtr& p : all) {
    std::lock_guard lk(p->mu);
    out.emplace(p->id, snapLocked(*p));
  }
  return out;
}

bool Runtime::CanSleep(std::string_view id) {
  ProcPtr p = lookup(id);
  // An unknown id is false: there is nothing to put to sleep.
  if (!p) return false;
  std::lock_guard lk(p->mu);
  return p->fullyIdleLocked();
}

std::vector<std::string> Runtime::ActiveBusy() {
  std::vector<ProcPtr> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, p] : procs_) all.push_back(p);
  }
  std::vector<std::string> out;
  for (const ProcPtr& p : all) {
    std::lock_guard lk(p->mu);
    if (p->closing) continue;
    // Not the exact opposite of CanSleep: queued messages or running agents alone do not count
    // here, while an idle session with one cron does.
    if (p->status == "busy" || p->status == "waiting" || p->compacting || p->workInFlight.Busy ||
        p->workInFlight.BackgroundTasks > 0 || p->workInFlight.SessionCrons > 0)
      out.push_back(p->id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Lets the search for an outside owner leave out the processes this runtime started. One without a
// connection or a positive pid is left out.
std::set<int> Runtime::ownPIDs() {
  std::set<int> out;
  std::lock_guard lk(mu_);
  for (const auto& [id, p] : procs_) {
    if (int pid = p->conn ? p->conn->PID() : 0; pid > 0) out.insert(pid);
  }
  return out;
}

Status Runtime::Close(std::string_view id) {
  ProcPtr p;
  {
    std::lock_guard lk(mu_);
    auto it = procs_.find(id);
    // An unknown id is a success, so closing twice is fine.
    if (it == procs_.end()) return {};
    p = std::move(it->second);
    // Removed before it is closed: lookups stop finding it at once, and its exit later finds
    // nothing to erase.
    procs_.erase(it);
  }
  closeNow(*p);
  notify();
  return {};
}

void Runtime::Shutdown(const agent::Ctx& ctx) {
  cancelUsageProbe();
  std::map<std::string, ProcPtr, std::less<>> all;
  {
    std::lock_guard lk(mu_);
    // Empties the table in one step, so a second Shutdown finds nothing and returns.
    all.swap(procs_);
  }
  if (all.empty()) return;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;
  };
  // Shared with the closing threads, which may outlive this call when ctx ends first. They capture
  // no `this` for the same reason.
  auto w = std::make_shared<Wait>();
  w->left = all.size();
  for (auto& [id, p] : all) {
    // Streams and throttles end here, before this call can return; only the
    // slow part (the process's exit) runs on in the background.
    markClosing(*p);
    std::thread([p, w] {
      if (p->conn) p->conn->Close();
      {
        std::lock_guard lk(w->mu);
        --w->left;
      }
      w->cv.notify_all();
    }).detach();
  }
  // Wakes at least every 20 ms because the end of ctx does not signal `cv`; without the time limit
  // a hung process would block past the deadline.
  std::unique_lock lk(w->mu);
  while (w->left > 0 && !ctx.Done()) w->cv.wait_for(lk, std::chrono::milliseconds(20));
}

std::optional<claudeModelPrefs> Runtime::SavedModelPrefs(std::string_view id) {
  if (id.empty()) return std::nullopt;
  sessions::List* list = nullptr;
  {
    std::lock_guard lk(prefsMu_);
    // listFn_ runs with prefsMu_ held here, so it must not call back into a method that takes that
    // lock.
    if (listFn_) list = listFn_();
  }
  if (list) {
    if (auto e = list->Get(id)) {
      claudeModelPrefs p{cleanClaudeModelPref(e->model), std::string(TrimSpace(e->effort))};
      // The session list wins over the memory copy as a whole: an entry with a model but no effort
      // is returned as it is, not completed from savedPrefs_.
      if (!p.model.empty() || !p.effort.empty()) return p;
    }
  }
  std::lock_guard lk(prefsMu_);
  auto it = savedPrefs_.find(id);
  if (it != savedPrefs_.end() && (!it->second.model.empty() || !it->second.effort.empty())) return it->second;
  return std::nullopt;
}

void Runtime::RecordModelPrefs(std::string_view id, std::string_view modelIn, std::string_view effortIn) {
  if (id.empty()) return;
  std::string model = cleanClaudeModelPref(modelIn);
  std::string effort(TrimSpace(effortIn));
  sessions::List* list = nullptr;
  {
    std::lock_guard lk(prefsMu_);
    auto it = savedPrefs_.find(id);
    // A blank model keeps the saved one, but a blank effort is stored as blank. From saved "a" and
    // "high", a call with no model and "low" gives "a" and "low".
    if (model.empty() && it != savedPrefs_.end()) model = it->second.model;
    if (!model.empty() || !effort.empty()) {
      savedPrefs_[std::string(id)] = {model, effort};
    } else if (it != savedPrefs_.end()) {
      savedPrefs_.erase(it);
    }
    if (listFn_) list = listFn_();
  }
  // Written after prefsMu_ is released. A failure is logged and not returned; the memory copy made
  // above stays.
  if (list)
    if (Status st = list->SetModelPrefs(id, model, effort, std::nullopt); !st)
      Logf("Claude Code 会话 {} 保存模型设置失败：{}", id, st.error().message);
}

std::vector<RawModel> Runtime::ReportedModels() {
  std::lock_guard lk(mu_);
  return models_;
}
std::vector<RawCommand> Runtime::ReportedCommands() {
  std::lock_guard lk(mu_);
  return commands_;
}
std::optional<usage::Limits> Runtime::Quota() {
  std::lock_guard lk(mu_);
  return quota_;
}

std::optional<usage::Usage> Snap::Usage(const std::string& transcriptPath,
                                        const std::optional<usage::Limits>& limits) const {
  std::string provider, display;
  if (!Model.empty()) {
    commands::ModelName n = commands::NormalizeModel(Model, "");
    provider = n.provider;
    display = n.label;
  }
  double tokens = ContextTokens;
  // The transcript stands in when no live count is known. After a compaction in a session that has
  // not ended it is not used, since its last usage may date from before the compaction and show
  // too full a context.
  if (tokens <= 0 && !transcriptPath.empty() && (CompactedAt == 0 || Ended)) {
    transcript::ContextUsage u = transcript::LastUsage(transcriptPath);
    if (u.ok) {
      tokens = u.tokens;
      if (Model.empty() && !u.model.empty()) {
        commands::ModelName n = commands::NormalizeModel(u.model, "");
        provider = n.provider;
        display = n.label;
      }
    }
  }
  // With no model, tokens, cost or limits there is nothing to show, and no value differs from a
  // row of zeros.
  if (display.empty() && tokens <= 0 && CostUSD <= 0 && !limits) return std::nullopt;
  usage::Usage out;
  out.Provider = provider;
  out.Model = display;
  out.Effort = Effort;
  out.Cost = CostUSD;
  out.Limits = limits;
  if (tokens > 0) {
    // The window is inferred from the count: 50000 tokens are 25% of 200000, while 250000 can only
    // fit the larger window and are 25% of 1000000. Exactly 200000 still counts as the smaller
    // one, at 100%.
    double window = tokens > 200000 ? 1000000 : 200000;
    // Rounds to the nearest whole percent, so 51300 of 200000 (25.65) gives 26, and caps at 100
    // for counts beyond the larger window.
    double pct = std::min(100.0, std::floor(tokens / window * 100 + 0.5));
    out.Context = usage::Context{.Used = pct, .Size = window, .Tokens = tokens};
  }
  return out;
}

}  // namespace vesk::claude
