/*
 * Answers agent provider calls from state held in memory, so a test can script replies, failures,
 * delays and hooks by operation name and later inspect what was called. A provider call typically
 * goes through enter first, which records it, runs the hook, waits out the delay and hands back a
 * scripted failure; the method then takes mu_ and reads or changes the shared maps. Because enter
 * locks mu_ itself, it has to run before the method's own lock. Helpers ending in Locked expect
 * mu_ to be held already. Sessions move through a small state machine: opening gives idle, sending
 * gives busy, and a scripted waiting is resolved by Answer or Key.
 */
#include "fake_provider.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace vesk::fakes {
namespace {

// Takes what follows the last slash, so "/home/app" gives "app"; a path with no slash comes back
// whole.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Carries over just the message. The failure's own number is dropped and the code is always
// kUnknown, so callers of Status and Result methods can tell scripted failures apart by text
// alone.
Error asError(const agent::Fail& f) { return Error(Code::kUnknown, f.Msg); }

}  // namespace

// The kind parameter is moved into kind_ first, so the body reads kind_ and not the emptied
// parameter.
FakeProvider::FakeProvider(std::string kind, std::string name) : kind_(std::move(kind)) {
  agent::Caps caps{.Attach = true, .Queue = true, .Repo = true, .Compact = true, .Shell = true,
                   .PromptOnCreate = true};
  // name is moved away here, which is why the card below copies its name from info_.Name.
  info_ = agent::Info{.Kind = kind_, .Name = std::move(name), .CanCreate = true, .Caps = caps};
  card_ = agent::CheckCard{.Kind = kind_, .Name = info_.Name, .Installed = true, .LoggedIn = true};
  // An engaged but empty value: Models answers with an empty list until SetModels replaces it, and
  // SetModels(nullopt) is how a test gets no answer at all.
  models_ = commands::Models{};
}

// --- Scripting -----------------------------------------------------------------

void FakeProvider::FailOn(std::string op, agent::Fail f, int times) {
  std::lock_guard lock(mu_);
  // A positive times counts down in enter and the entry goes away at zero; zero or a negative
  // number never counts down, so the failure lasts until ClearFail. Scripting the same op again
  // replaces both the failure and the count.
  fails_[std::move(op)] = Scripted{std::move(f), times};
}

// Clearing an op that has no scripted failure does nothing.
void FakeProvider::ClearFail(std::string_view op) {
  std::lock_guard lock(mu_);
  if (auto it = fails_.find(op); it != fails_.end()) fails_.erase(it);
}

// The delay stays in force for later calls of this op; nothing here consumes it the way a counted
// failure is consumed.
void FakeProvider::DelayOn(std::string op, std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delays_[std::move(op)] = d;
}

// Keeps one hook per op, a later one replacing the earlier. An empty function switches the hook
// off, since enter tests it before calling.
void FakeProvider::OnCall(std::string op, std::function<void(const Call&)> hook) {
  std::lock_guard lock(mu_);
  hooks_[std::move(op)] = std::move(hook);
}

// Returns a copy, so the caller can walk it while other threads keep adding calls.
std::vector<Call> FakeProvider::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> FakeProvider::CallsOf(std::string_view op) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// Counts failed and cancelled calls too, because enter records a call before it decides the
// outcome.
size_t FakeProvider::Count(std::string_view op) const { return CallsOf(op).size(); }

// Counts calls whose scripted delay was cut short through their context. ClearCalls leaves these
// numbers alone.
size_t FakeProvider::Cancelled(std::string_view op) const {
  std::lock_guard lock(mu_);
  auto it = cancelled_.find(op);
  return it == cancelled_.end() ? 0 : it->second;
}

void FakeProvider::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// The gate in front of the provider methods. The order is record, hook, delay, failure, so a hook
// or another thread can script a failure while the call is still waiting and have it apply to that
// same call. Must be called without mu_ held, since it takes the lock itself.
agent::MaybeFail FakeProvider::enter(std::string_view op, std::string_view session, std::string_view arg,
                                     const agent::Ctx* ctx) {
  Call call{std::string(op), std::string(session), std::string(arg)};
  // Hook and delay are copied out under the lock and used after it is released. A hook can
  // therefore call back into this object, and a slow call does not block the others.
  std::function<void(const Call&)> hook;
  std::optional<std::chrono::milliseconds> delay;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (auto it = hooks_.find(op); it != hooks_.end()) hook = it->second;
    if (auto it = delays_.find(op); it != delays_.end()) delay = it->second;
  }
  if (hook) hook(call);
  if (delay) {
    if (ctx != nullptr) {
      // A false return from Sleep is treated as a cancelled call. It returns before the failure
      // lookup, so a counted failure is not used up by it.
      if (!ctx->Sleep(*delay)) {
        std::lock_guard lock(mu_);
        ++cancelled_[std::string(op)];
        return agent::NewFail(503, "请求已取消");
      }
    } else {
      // With no context there is nothing to interrupt the wait, so the full delay is slept.
      std::this_thread::sleep_for(*delay);
    }
  }
  std::lock_guard lock(mu_);
  auto it = fails_.find(op);
  if (it == fails_.end()) return std::nullopt;
  // Copied before the count is touched, because the next line may erase the entry that holds it.
  agent::Fail f = it->second.fail;
  // With times at 2, the first call leaves 1, the second reaches 0 and erases the entry, and the
  // third passes. A count of zero or below skips the decrement. Callers that ignore the returned
  // failure still use up one count.
  if (it->second.times > 0 && --it->second.times == 0) fails_.erase(it);
  return f;
}

// --- Replies and state ---------------------------------------------------------

void FakeProvider::SetInfo(agent::Info info) {
  std::lock_guard lock(mu_);
  // Replaces the capabilities as well, so SetCaps has to come after this to survive. The check
  // card keeps its own name, and kind_ does not change.
  info_ = std::move(info);
}
// Changes the single set of capabilities that CapsFor and the rows from Collect share; there is
// none per session.
void FakeProvider::SetCaps(agent::Caps caps) {
  std::lock_guard lock(mu_);
  info_.Caps = std::move(caps);
}
void FakeProvider::SetModels(std::optional<commands::Models> models) {
  std::lock_guard lock(mu_);
  models_ = std::move(models);
}
void FakeProvider::SetCommands(std::vector<commands::Command> list) {
  std::lock_guard lock(mu_);
  commands_ = std::move(list);
}
void FakeProvider::SetNotices(std::vector<agent::Notice> notices) {
  std::lock_guard lock(mu_);
  notices_ = std::move(notices);
}
// Appends, unlike the neighbouring setters that replace. StepLost hands out the collected entries
// once and empties the list.
void FakeProvider::AddGone(agent::Gone g) {
  std::lock_guard lock(mu_);
  gone_.push_back(std::move(g));
}
void FakeProvider::SetQuotas(std::vector<usage::ProviderQuota> quotas) {
  std::lock_guard lock(mu_);
  quotas_ = std::move(quotas);
}
// Takes precedence over the default model when Collect fills in a row's usage.
void FakeProvider::SetRowUsage(std::string session, usage::Usage u) {
  std::lock_guard lock(mu_);
  usage_[std::move(session)] = std::move(u);
}
void FakeProvider::SetDefaultModel(std::string model) {
  std::lock_guard lock(mu_);
  defaultModel_ = std::move(model);
}
void FakeProvider::SetTrustWaiting(std::vector<agent::TrustData> waiting) {
  std::lock_guard lock(mu_);
  trust_ = std::move(waiting);
}
// While this is set, Create returns it as is and makes no session; nullopt brings back the normal
// path.
void FakeProvider::SetCreateRes(std::optional<agent::CreateRes> res) {
  std::lock_guard lock(mu_);
  createRes_ = std::move(res);
}
void FakeProvider::SetCard(agent::CheckCard card) {
  std::lock_guard lock(mu_);
  card_ = std::move(card);
}
void FakeProvider::SetAuthChanged(bool changed) {
  std::lock_guard lock(mu_);
  authChanged_ = changed;
}
void FakeProvider::SetDiscovered(std::vector<agent::DiscoveredSession> list) {
  std::lock_guard lock(mu_);
  discovered_ = std::move(list);
}
void FakeProvider::SetSkipPermissions(bool skip) {
  std::lock_guard lock(mu_);
  skipPermissions_ = skip;
}
// Overrides what ProbeImage would otherwise derive from a picture given to SetImage.
void FakeProvider::SetProbe(std::string session, agent::RecordImageSource src) {
  std::lock_guard lock(mu_);
  probes_[std::move(session)] = std::move(src);
}

// Holds one picture per session; the item ID and index in a later read do not select between
// pictures.
void FakeProvider::SetImage(std::string session, agent::ImageBytes img) {
  std::lock_guard lock(mu_);
  images_[std::move(session)] = std::move(img);
}

// Finds the session or inserts a default one, so setters and sends work on IDs not seen before.
// The caller must hold mu_ and use the reference only while it does. Methods that must tell an
// unknown session apart use sessions_.find instead, as this would create it.
FakeSession& FakeProvider::sessionLocked(std::string_view id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) it = sessions_.emplace(std::string(id), FakeSession{}).first;
  return it->second;
}

// Changes the live flag alone; status, queue, stream and history stay as they were.
void FakeProvider::SetLive(std::string session, bool live) {
  std::lock_guard lock(mu_);
  sessionLocked(session).live = live;
}
void FakeProvider::SetStatus(std::string session, std::string status, bool compacting) {
  std::lock_guard lock(mu_);
  FakeSession& s = sessionLocked(session);
  // Giving a status also makes the session live, since Answer and Key reject a session that is
  // not, and Collect blanks its status.
  s.live = true;
  s.status = std::move(status);
  s.compacting = compacting;
}
void FakeProvider::SetHistory(std::string session, std::vector<transcript::Item> items) {
  std::lock_guard lock(mu_);
  sessionLocked(session).history = std::move(items);
}
void FakeProvider::SetStream(std::string session, std::optional<agent::StreamSnap> snap) {
  std::lock_guard lock(mu_);
  sessionLocked(session).stream = std::move(snap);
}
void FakeProvider::SetDialog(std::string session, jsx::Value dialog) {
  std::lock_guard lock(mu_);
  sessionLocked(session).dialog = std::move(dialog);
}

// Plays the moment the agent picks up its oldest queued message: the message moves from the queue
// to sent. Returns false for an unknown session or an empty queue. The status is left alone, so a
// test sets it separately.
bool FakeProvider::DispatchQueued(std::string_view session) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end() || it->second.queue.items.empty()) return false;
  FakeSession& s = it->second;
  // Moved out before the erase, which would otherwise destroy the message still needed below.
  agent::QueuedMsg m = std::move(s.queue.items.front());
  s.queue.items.erase(s.queue.items.begin());
  // Remembering the ID lets a late Requeue tell a message already picked up from one that never
  // existed.
  s.queue.MarkDispatched(m.ID);
  s.sent.push_back(agent::SendMsg{.Text = m.Text, .Parts = m.Parts});
  return true;
}

// Returns a snapshot by value; later changes to the session do not show in it, and editing it does
// not affect the provider.
std::optional<FakeSession> FakeProvider::Session(std::string_view session) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Makes the session live, creating it if needed. Status is reset to idle only when it was not
// live, so opening a busy session does not interrupt it. Requires mu_.
agent::MaybeFail FakeProvider::openLocked(std::string_view id) {
  FakeSession& s = sessionLocked(id);
  if (!s.live) {
    s.live = true;
    s.status = "idle";
  }
  return std::nullopt;
}

// --- Provider --------------------------------------------------------------------

agent::MaybeFail FakeProvider::Answer(const agent::Ctx& ctx, std::string_view session, std::string_view tool,
                                      const jsx::Value& /*answers*/) {
  if (auto f = enter("Answer", session, tool, &ctx)) return f;
  std::lock_guard lock(mu_);
  // Looked up after enter returns, so changes made during its hook or delay count. A missing or
  // closed session gives 404 before the status is considered, and a live one not waiting gives
  // 409. The answers themselves are not examined.
  auto it = sessions_.find(session);
  if (it == sessions_.end() || !it->second.live) return agent::NewFail(404, "会话不存在");
  if (it->second.status != "waiting") return agent::NewFail(409, "当前没有待处理的确认项");
  it->second.status = "busy";
  return std::nullopt;
}

std::vector<std::string> FakeProvider::BusyTitles(const TitleOf& title) {
  (void)enter("BusyTitles", "", "", nullptr);
  // IDs are gathered under the lock, but the title callback runs after it is released, so the
  // callback may call back into this provider.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s.live && s.status == "busy") ids.push_back(id);
    }
  }
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string t = title ? title(id) : std::string();
    // An empty title, or no callback at all, falls back to the session ID.
    out.push_back(t.empty() ? id : t);
  }
  return out;
}

agent::MaybeFail FakeProvider::CanArchive(const sessions::Item& item) {
  if (auto f = enter("CanArchive", item.session, "", nullptr)) return f;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(item.session);
  // A session the provider has never seen has nothing to block archiving; otherwise ArchiveBlock
  // decides from the three state fields.
  if (it == sessions_.end()) return std::nullopt;
  return agent::ArchiveBlock(it->second.live, it->second.status, it->second.compacting);
}

bool FakeProvider::CanSleep(const sessions::Item& item, const agent::RowData& row) {
  (void)enter("CanSleep", item.session, "", nullptr);
  // Judges by the row passed in, not by sessions_, so the result follows the caller's snapshot
  // even when the stored session has since changed.
  return row.Live && row.Status == "idle";
}

agent::Caps FakeProvider::CapsFor(std::string_view session) {
  (void)enter("CapsFor", session, "", nullptr);
  std::lock_guard lock(mu_);
  return info_.Caps;
}

Status FakeProvider::Close(const agent::Ctx& ctx, const sessions::Item& item) {
  if (auto f = enter("Close", item.session, "", &ctx)) return std::unexpected(asError(*f));
  std::lock_guard lock(mu_);
  // Closing an unknown session succeeds without creating it. For a known one, the queue, sent
  // messages and history are kept, so it can be opened again with them.
  if (auto it = sessions_.find(item.session); it != sessions_.end()) {
    it->second.live = false;
    it->second.status = "idle";
    it->second.stream.reset();
  }
  return {};
}

agent::Collected FakeProvider::Collect(const agent::Ctx& ctx, const std::vector<sessions::Item>& all) {
  (void)enter("Collect", "", "", &ctx);
  std::lock_guard lock(mu_);
  agent::Collected out;
  out.rows.reserve(all.size());
  for (const auto& item : all) {
    // Rows are built for this provider's own unarchived items only; the rest are skipped, so the
    // result can be shorter than the input.
    if (item.agent != kind_ || item.archived != 0) continue;
    agent::RowData row;
    row.Key = row.Session = item.session;
    row.Folder = folderOf(item.workspace);
    // An untitled session shows its folder name, so workspace "/srv/shop" with no title gives the
    // title "shop".
    row.Title = item.title.empty() ? row.Folder : item.title;
    row.Workspace = item.workspace;
    row.At = row.Made = item.added;
    row.Agent = kind_;
    row.Caps = info_.Caps;
    row.CanType = true;
    row.CanOpen = true;
    // An item with no stored session still gets a row, with the default live state and status.
    if (auto it = sessions_.find(item.session); it != sessions_.end()) {
      row.Live = it->second.live;
      // A closed session reports no status, even though its last one is still stored.
      row.Status = it->second.live ? it->second.status : "";
      row.Compacting = it->second.compacting;
      // Queue controls exist for live sessions alone, and sending at once is offered only while
      // busy, the state in which Send queues messages.
      if (row.Live) row.Queue = agent::QueueKeys{.TakeBack = true, .SendNow = row.Status == "busy"};
    }
    // Scripted usage wins. Failing that, a default model gives a usage that carries just provider
    // and model; with neither, the row's usage is left at its default.
    if (auto u = usage_.find(item.session); u != usage_.end()) {
      row.Usage = u->second;
    } else if (!defaultModel_.empty()) {
      row.Usage = usage::Usage{.Provider = kind_, .Model = defaultModel_};
    }
    out.rows.push_back(std::move(row));
  }
  out.trust = trust_;
  return out;
}

std::vector<commands::Command> FakeProvider::Commands(const agent::Ctx& ctx, std::string_view session,
                                                      std::string_view dir) {
  (void)enter("Commands", session, dir, &ctx);
  std::lock_guard lock(mu_);
  return commands_;
}

agent::Outcome<agent::CreateRes> FakeProvider::Create(const agent::Ctx& ctx, const agent::CreateReq& req) {
  if (auto f = enter("Create", "", req.Workspace, &ctx)) return agent::Unexpected(*f);
  std::lock_guard lock(mu_);
  // Returned before the counter moves, so a scripted reply neither creates a session nor uses up
  // an ID.
  if (createRes_) return *createRes_;
  // The counter is raised first and padded to twelve digits, so the first ID is fake000000000001.
  // Trust draws on the same counter, which keeps IDs from the two methods distinct.
  const std::string id = fmt::format("fake{:012d}", ++created_);
  FakeSession& s = sessionLocked(id);
  s.live = true;
  s.model = req.Model;
  s.effort = req.Effort;
  s.fast = req.Fast;
  s.skipPermissions = req.SkipPermissions;
  // A first prompt counts as already sent and sets the session busy, so a following Send is queued
  // unless it asks for Now.
  if (!req.Prompt.empty()) {
    s.sent.push_back(agent::SendMsg{.Text = req.Prompt, .Admin = req.Admin});
    s.status = "busy";
  }
  return agent::CreateRes{.Session = id, .Model = req.Model, .Effort = req.Effort};
}

bool FakeProvider::HasLive(std::string_view session) {
  (void)enter("HasLive", session, "", nullptr);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  return it != sessions_.end() && it->second.live;
}

agent::Info FakeProvider::Info(const agent::Ctx& ctx) {
  (void)enter("Info", "", "", &ctx);
  std::lock_guard lock(mu_);
  return info_;
}

agent::MaybeFail FakeProvider::Key(const agent::Ctx& ctx, std::string_view session, std::string_view key) {
  if (auto f = enter("Key", session, key, &ctx)) return f;
  const bool approve = key == "enter" || key == "y";
  const bool deny = key == "esc" || key == "n" || key == "ctrl-c";
  // Checked before the session lookup, so an unsupported key gives 400 even for an unknown
  // session.
  if (!approve && !deny) return agent::NewFail(400, "不支持的按键");
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end() || !it->second.live) return agent::NewFail(404, "会话不存在");
  FakeSession& s = it->second;
  if (approve) {
    if (s.status != "waiting") return agent::NewFail(409, "当前没有待处理的确认项");
    s.status = "busy";
  } else {
    // Denying a pending confirmation lets the turn go on, so waiting becomes busy. In any other
    // status the key acts as an interrupt and leaves the session idle.
    s.status = s.status == "waiting" ? "busy" : "idle";
  }
  return std::nullopt;
}

// Takes no lock and leaves no record: kind_ is set in the constructor and not written again here.
std::string FakeProvider::Kind() { return kind_; }

std::optional<commands::Models> FakeProvider::Models(const agent::Ctx& ctx) {
  (void)enter("Models", "", "", &ctx);
  std::lock_guard lock(mu_);
  return models_;
}

std::vector<agent::Notice> FakeProvider::Notices(const std::vector<agent::RowSnapshot>& /*rows*/) {
  (void)enter("Notices", "", "", nullptr);
  std::lock_guard lock(mu_);
  return notices_;
}

void FakeProvider::OnArchive(const agent::Ctx& ctx, const sessions::Item& item) {
  (void)enter("OnArchive", item.session, "", &ctx);
}

agent::MaybeFail FakeProvider::OnUnarchive(const agent::Ctx& ctx, const sessions::Item& item) {
  // Changes no state; a test can still observe it, delay it or make it fail through enter.
  return enter("OnUnarchive", item.session, "", &ctx);
}

agent::MaybeFail FakeProvider::Open(const agent::Ctx& ctx, const sessions::Item& item, bool front) {
  if (auto f = enter("Open", item.session, front ? "front" : "", &ctx)) return f;
  // An archived item is refused before any session is created or made live.
  if (item.archived != 0) return agent::NewFail(409, "会话已归档，请先恢复");
  std::lock_guard lock(mu_);
  return openLocked(item.session);
}

std::vector<usage::ProviderQuota> FakeProvider::Quotas(const agent::Ctx& ctx,
                                                       const std::vector<agent::RowData>& /*rows*/) {
  (void)enter("Quotas", "", "", &ctx);
  std::lock_guard lock(mu_);
  return quotas_;
}

std::optional<usage::ProviderQuota> FakeProvider::RowQuota(const agent::RowData& row,
                                                           const std::vector<usage::ProviderQuota>& quotas) {
  (void)enter("RowQuota", row.Session, "", nullptr);
  // Picks the first quota in the list whatever the row holds, and none when the list is empty.
  if (quotas.empty()) return std::nullopt;
  return quotas.front();
}

agent::Outcome<agent::SendRes> FakeProvider::Send(const agent::Ctx& ctx, std::string_view session,
                                                  const agent::SendMsg& msg) {
  if (auto f = enter("Send", session, msg.Text, &ctx)) return agent::Unexpected(*f);
  std::lock_guard lock(mu_);
  // Sending to an unknown or closed session opens it first. openLocked looks up the same entry, so
  // s still refers to it afterwards and its status is up to date for the check below.
  FakeSession& s = sessionLocked(session);
  (void)openLocked(session);
  agent::SendRes res{.Text = msg.Text, .HasQueued = true};
  // Only a busy session queues, and Now skips the queue. On a new session the first message is
  // sent and turns it busy; a second is queued and its ID returned; a third with Now goes straight
  // to sent.
  if (s.status == "busy" && !msg.Now) {
    agent::QueuedMsg m = s.queue.newItem(msg.Text, msg.Parts);
    res.Queued = true;
    res.ID = m.ID;
    s.queue.items.push_back(std::move(m));
    return res;
  }
  s.sent.push_back(msg);
  s.status = "busy";
  return res;
}

void FakeProvider::Shutdown(const agent::Ctx& ctx) {
  (void)enter("Shutdown", "", "", &ctx);
  std::lock_guard lock(mu_);
  // Clears the live flag alone. Status, queue and history remain, and the next openLocked resets
  // the status to idle.
  for (auto& [id, s] : sessions_) s.live = false;
}

std::vector<agent::Gone> FakeProvider::StepLost(const std::vector<agent::RowSnapshot>& rows) {
  (void)enter("StepLost", "", "", nullptr);
  std::vector<alerts::State> mine;
  for (const auto& r : rows) {
    // Rows of other providers are left out, so their sessions cannot be reported as lost by this
    // one.
    if (r.Agent != kind_) continue;
    mine.push_back(alerts::State{.Session = r.Session, .Title = r.Title, .Status = r.Status, .Live = r.Live,
                                 .Ended = r.Ended, .Compacted = r.Compacted, .Reported = r.Reported});
  }
  std::lock_guard lock(mu_);
  // lost_ carries state from one call to the next, so stepping it needs the lock just as the maps
  // do.
  std::vector<agent::Gone> out = lost_.Step(true, mine);
  // Scripted entries follow the detected ones and are then cleared, so each is reported by one
  // call only.
  for (auto& g : gone_) out.push_back(std::move(g));
  gone_.clear();
  return out;
}

Status FakeProvider::SyncTitle(std::string_view session, std::string_view /*workspace*/, std::string_view title) {
  if (auto f = enter("SyncTitle", session, title, nullptr)) return std::unexpected(asError(*f));
  return {};
}

agent::Outcome<agent::TrustAnswer> FakeProvider::Trust(const agent::Ctx& ctx, int64_t pid, bool trust) {
  // The recorded argument joins both values, so pid 42 accepted reads "42 true" in Calls.
  if (auto f = enter("Trust", "", fmt::format("{} {}", pid, trust), &ctx)) return agent::Unexpected(*f);
  std::lock_guard lock(mu_);
  auto it = std::find_if(trust_.begin(), trust_.end(), [&](const auto& t) { return t.Pid == pid; });
  // No waiting entry with this pid gives the default answer, not a failure. The same happens when
  // one pid is answered twice, as the first answer removes the entry.
  if (it == trust_.end()) return agent::TrustAnswer{};
  trust_.erase(it);
  agent::TrustAnswer ans{.handled = true, .res = {.OK = true}};
  // Accepting starts a new live session and returns its ID; refusing is still handled and OK but
  // has no session.
  if (trust) {
    ans.res.Session = fmt::format("fake{:012d}", ++created_);
    sessionLocked(ans.res.Session).live = true;
  }
  return ans;
}

// Applies the shared ID rule and skips enter, so these checks do not appear in Calls.
bool FakeProvider::ValidID(std::string_view id) { return agent::ValidSessionID(id); }

void FakeProvider::Warmup(bool hasSessions) { (void)enter("Warmup", "", hasSessions ? "sessions" : "", nullptr); }

// --- HistoryProvider ----------------------------------------------------------------

std::string FakeProvider::MentionBytes(const agent::Ctx& ctx, std::string_view session) {
  (void)enter("MentionBytes", session, "", &ctx);
  std::lock_guard lock(mu_);
  std::string out;
  if (auto it = sessions_.find(session); it != sessions_.end()) {
    // Joins the item texts in order, each followed by a newline. An item without text still adds
    // its newline.
    for (const auto& item : it->second.history) out += item.Text.value_or("") + "\n";
  }
  return out;
}

agent::ItemRef FakeProvider::Origin(const agent::Ctx& ctx, std::string_view session, std::string_view child) {
  (void)enter("Origin", session, child, &ctx);
  return {};
}

Result<agent::ImageBytes> FakeProvider::ReadImage(const agent::Ctx& ctx, std::string_view session,
                                                  std::string_view itemID, int /*index*/) {
  if (auto f = enter("ReadImage", session, itemID, &ctx)) return vesk::Fail(asError(*f));
  std::lock_guard lock(mu_);
  // Looked up by session alone; the item ID is recorded by enter but does not affect which picture
  // comes back.
  auto it = images_.find(session);
  if (it == images_.end()) return vesk::Fail(Code::kNotFound, "图片不存在");
  return it->second;
}

Result<agent::Follow> FakeProvider::ReadNew(const agent::Ctx& ctx, std::string_view session, int64_t offset) {
  if (auto f = enter("ReadNew", session, std::to_string(offset), &ctx)) return vesk::Fail(asError(*f));
  std::lock_guard lock(mu_);
  agent::Follow out;
  auto it = sessions_.find(session);
  // An unknown session gives a default result and not an error, so a follower can start before the
  // history exists.
  if (it == sessions_.end()) return out;
  const auto& h = it->second.history;
  const int64_t end = static_cast<int64_t>(h.size());
  // Offsets are item positions. An offset past the end means the history has shrunk since the last
  // read, so reading restarts from zero and says so. With 5 items, offset 3 returns the last two
  // and end 5, while offset 8 returns all five with reset set.
  if (offset > end) {
    out.reset = true;
    offset = 0;
  }
  out.items.assign(h.begin() + offset, h.end());
  out.end = end;
  return out;
}

Result<transcript::Page> FakeProvider::ReadPage(const agent::Ctx& ctx, std::string_view session, int64_t before,
                                                int limit) {
  if (auto f = enter("ReadPage", session, std::to_string(before), &ctx)) return vesk::Fail(asError(*f));
  if (limit <= 0) limit = 200;
  std::lock_guard lock(mu_);
  transcript::Page page;
  auto it = sessions_.find(session);
  if (it == sessions_.end() || it->second.history.empty()) {
    // Separates the two empty cases: Missing is true for an unknown session and false for a known
    // one with no history yet.
    page.Missing = it == sessions_.end();
    return page;
  }
  const auto& h = it->second.history;
  int64_t end = static_cast<int64_t>(h.size());
  // A negative before, or one at or past the end, means the newest page. With 500 items and limit
  // 200, before -1 gives items 300 to 499; passing the returned Start of 300 gives 100 to 299, and
  // passing 100 gives 0 to 99.
  if (before >= 0 && before < end) end = before;
  int64_t start = std::max<int64_t>(0, end - limit);
  page.Items.assign(h.begin() + start, h.begin() + end);
  page.Start = start;
  page.End = end;
  return page;
}

std::vector<transcript::Item> FakeProvider::RecentItems(const agent::Ctx& ctx, std::string_view session, int count) {
  (void)enter("RecentItems", session, std::to_string(count), &ctx);
  if (count <= 0) count = 3;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return {};
  const auto& h = it->second.history;
  // Compared before subtracting, because the sizes are unsigned and would wrap on a short history.
  // Ten items with count 3 start at 7; two items start at 0.
  size_t start = h.size() > static_cast<size_t>(count) ? h.size() - count : 0;
  return std::vector<transcript::Item>(h.begin() + start, h.end());
}

Result<agent::HistoryProvider::SubPage> FakeProvider::SubagentPage(const agent::Ctx& ctx, std::string_view session,
                                                                   std::string_view agent, int64_t, int64_t) {
  if (auto f = enter("SubagentPage", session, agent, &ctx)) return vesk::Fail(asError(*f));
  // Subagents are not modelled: past a scripted failure, the answer is always not found, in
  // keeping with the empty list from Subagents.
  return vesk::Fail(Code::kNotFound, "子代理不存在");
}

std::vector<transcript::Agent> FakeProvider::Subagents(const agent::Ctx& ctx, std::string_view session) {
  (void)enter("Subagents", session, "", &ctx);
  return {};
}

Result<std::vector<transcript::Edit>> FakeProvider::TurnEdits(const agent::Ctx& ctx, std::string_view session,
                                                              std::string_view agent, int64_t, int64_t) {
  if (auto f = enter("TurnEdits", session, agent, &ctx)) return vesk::Fail(asError(*f));
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  // A missing session and an empty history give the same error here, unlike ReadPage. With history
  // present, the edit list is empty.
  if (it == sessions_.end() || it->second.history.empty()) return vesk::Fail(Code::kNotFound, "会话记录不存在");
  return std::vector<transcript::Edit>{};
}

// --- LiveStreamProvider -------------------------------------------------------------

void FakeProvider::ClearFlushedStream(std::string_view session, std::string_view lastText, bool /*toolSeen*/) {
  (void)enter("ClearFlushedStream", session, lastText, nullptr);
  std::lock_guard lock(mu_);
  // Drops the stream whatever text was passed; lastText is only recorded for the test to look at.
  if (auto it = sessions_.find(session); it != sessions_.end()) it->second.stream.reset();
}

agent::QueueState FakeProvider::QueueState(std::string_view session) {
  (void)enter("QueueState", session, "", nullptr);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  // A closed session shows an empty queue, but its messages are kept and appear again once it is
  // live.
  if (it == sessions_.end() || !it->second.live) return {};
  return agent::QueueState{.Queued = it->second.queue.items, .Dispatched = it->second.queue.dispatched};
}

agent::Outcome<agent::UnqueueRes> FakeProvider::Requeue(const agent::Ctx& ctx, std::string_view session,
                                                        std::string_view id, std::string_view text, bool sendNow) {
  if (auto f = enter("Requeue", session, sendNow ? "sendnow" : "unqueue", &ctx)) return agent::Unexpected(*f);
  std::lock_guard lock(mu_);
  FakeSession& s = sessionLocked(session);
  // Removing comes first, and its result decides the rest: a message still queued can be taken
  // back or sent now, one that is gone needs the check below.
  auto [m, found] = s.queue.Remove(id, text);
  if (!found) {
    // A message already picked up is not an error: the empty text tells the caller there is
    // nothing to put back. An ID the queue never dispatched gives 409.
    if (s.queue.WasDispatched(id)) return agent::UnqueueRes{};
    return agent::Unexpected(agent::NewFail(409, "已读到"));
  }
  // Sending now counts as a dispatch, so repeating the request for the same ID ends in the quiet
  // branch above. The status is not changed.
  if (sendNow) {
    s.queue.MarkDispatched(m.ID);
    s.sent.push_back(agent::SendMsg{.Text = m.Text, .Parts = m.Parts, .Now = true});
    return agent::UnqueueRes{};
  }
  // The text goes back to the caller and the message is not marked as dispatched, so a second
  // request for this ID gives 409.
  return agent::UnqueueRes{.Text = m.Text};
}

std::optional<agent::StreamSnap> FakeProvider::StreamSnap(std::string_view session) {
  (void)enter("StreamSnap", session, "", nullptr);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.stream;
}

// --- The other capabilities ---------------------------------------------------------

agent::MaybeFail FakeProvider::Choose(const agent::Ctx& ctx, std::string_view session, int option,
                                      std::string_view /*sign*/) {
  return enter("Choose", session, std::to_string(option), &ctx);
}

agent::Outcome<jsx::Value> FakeProvider::Dialog(const agent::Ctx& ctx, std::string_view session) {
  if (auto f = enter("Dialog", session, "", &ctx)) return agent::Unexpected(*f);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  // An unknown session gives an empty value, not a failure.
  return it == sessions_.end() ? jsx::Value() : it->second.dialog;
}

agent::Outcome<agent::CheckCard> FakeProvider::CheckAction(const agent::Ctx& ctx, std::string_view action) {
  // Goes through the mode version, so both entry points share one set of rules and are recorded
  // once.
  return CheckActionWithMode(ctx, action, "system");
}

agent::CheckCard FakeProvider::CheckCard(const agent::Ctx& ctx) {
  (void)enter("CheckCard", "", "", &ctx);
  std::lock_guard lock(mu_);
  return card_;
}

agent::Outcome<agent::CheckCard> FakeProvider::CheckActionWithMode(const agent::Ctx& ctx, std::string_view action,
                                                                   std::string_view mode) {
  // Uses the op name "CheckAction" for both entry points, so failures, delays and hooks must be
  // scripted under that name. A system login is recorded as "login system".
  if (auto f = enter("CheckAction", "", fmt::format("{} {}", action, mode), &ctx)) return agent::Unexpected(*f);
  std::lock_guard lock(mu_);
  if (action == "login") {
    // A login page handed out waits for the person; any other login ends
    // at once.
    card_.LoggedIn = card_.Extra.Get("loginUrl").IsAbsent() && card_.Extra.Get("authUrl").IsAbsent();
  } else if (action == "logout") {
    card_.LoggedIn = false;
  } else if (action == "install") {
    card_.Installed = true;
  } else if (action != "check" && action != "refresh") {
    return agent::Unexpected(agent::NewFail(400, "不支持的操作"));
  }
  return card_;
}

bool FakeProvider::ForceRefreshAuth(const agent::Ctx& ctx) {
  (void)enter("ForceRefreshAuth", "", "", &ctx);
  std::lock_guard lock(mu_);
  // Reads and clears the flag in one step under the lock, so a scripted change is reported once
  // and later calls give false until SetAuthChanged is called again.
  return std::exchange(authChanged_, false);
}

agent::CheckCard FakeProvider::PassiveCheckCard() {
  (void)enter("PassiveCheckCard", "", "", nullptr);
  std::lock_guard lock(mu_);
  return card_;
}

Result<std::vector<agent::DiscoveredSession>> FakeProvider::Discover(const agent::Ctx& ctx) {
  if (auto f = enter("Discover", "", "", &ctx)) return vesk::Fail(asError(*f));
  std::lock_guard lock(mu_);
  return discovered_;
}

agent::Outcome<agent::ModelConfigRes> FakeProvider::SetModelConfig(const agent::Ctx& ctx, std::string_view session,
                                                                   const agent::ModelConfigReq& req) {
  if (auto f = enter("SetModelConfig", session, req.Model.value_or(""), &ctx)) return agent::Unexpected(*f);
  std::lock_guard lock(mu_);
  FakeSession& s = sessionLocked(session);
  // Fields left out of the request keep their stored values. The reply holds all three after the
  // update, so changing the effort alone still returns the current model and fast setting.
  if (req.Model) s.model = *req.Model;
  if (req.Effort) s.effort = *req.Effort;
  if (req.Fast) s.fast = *req.Fast;
  return agent::ModelConfigRes{.Model = s.model, .Effort = s.effort, .Fast = s.fast};
}

void FakeProvider::Disconnect(const agent::Ctx& ctx) {
  (void)enter("Disconnect", "", "", &ctx);
  std::lock_guard lock(mu_);
  for (auto& [id, s] : sessions_) s.live = false;
}

std::string FakeProvider::DisplayName() {
  std::lock_guard lock(mu_);
  return info_.Name;
}

bool FakeProvider::DefaultSkipPermissions() {
  std::lock_guard lock(mu_);
  return skipPermissions_;
}

Result<bool> FakeProvider::DeleteSessionFiles(const agent::Ctx& ctx, std::string_view session,
                                              std::string_view workspace) {
  if (auto f = enter("DeleteSessionFiles", session, workspace, &ctx)) return vesk::Fail(asError(*f));
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) return false;
  // Taken before the clear, as it is the result: true when there was history to delete. A repeated
  // call gives false, and the session itself stays known.
  const bool had = !it->second.history.empty();
  it->second.history.clear();
  return had;
}

Result<agent::RecordImageSource> FakeProvider::ProbeImage(const agent::Ctx& ctx, std::string_view session,
                                                          std::string_view itemID, int /*index*/) {
  if (auto f = enter("ProbeImage", session, itemID, &ctx)) return vesk::Fail(asError(*f));
  std::lock_guard lock(mu_);
  // A scripted source wins over one derived from a stored picture; with neither, the result is not
  // found.
  if (auto it = probes_.find(session); it != probes_.end()) return it->second;
  // A picture held in memory: no path on disk.
  if (auto it = images_.find(session); it != images_.end()) return agent::RecordImageSource{.Mime = it->second.mime};
  return vesk::Fail(Code::kNotFound, "图片不存在");
}

}  // namespace vesk::fakes
