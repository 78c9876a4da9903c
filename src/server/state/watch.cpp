// The watch loop and the texts of its notifications.
#include "server/state/watch.h"

#include <algorithm>

#include <thread>

#include "base/safe.h"
#include "config/config.h"
#include "server/state/registry.h"
#include "server/state/history.h"
#include "server/state/part.h"
#include "transcript/transcript.h"

namespace vesk::server {
namespace {

using Clock = std::chrono::steady_clock;

// The loop compares this id between passes to notice a change of group; without a provider it
// stays "".
std::string GroupIdOf(StatePart& s) { return s.group.groupId ? s.group.groupId() : std::string(); }

std::shared_ptr<Push> NewPush(StatePart& s) { return s.newPush ? s.newPush() : nullptr; }

std::string HostName(StatePart& s) { return s.hostGroup ? s.hostGroup->Me().name : std::string(); }

// Wall-clock time, as the stamps are Unix milliseconds; waiting times in this loop use the steady
// clock instead.
double NowMs() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The targets of a push when one may go out now; empty otherwise. Asked
// anew for each group of pushes.
std::vector<devices::PushTarget> PushTargets(StatePart& s, const std::shared_ptr<Push>& push) {
  // One failed check is enough for silence: no push service, a disabled one, the app in front, or
  // no paired devices.
  if (!push || !push->IsEnabled() || s.present.AppInFront() || !s.paired) return {};
  std::vector<devices::PushTarget> out;
  for (devices::PushTarget& t : s.paired->PushTargetsExcept(""))
    if (!t.token.empty()) out.push_back(std::move(t));
  return out;
}

// Each push on a task of its own, so that a slow push service never holds
// the loop.
void SendPush(const std::shared_ptr<Push>& push, std::vector<devices::PushTarget> targets, PushMessage msg) {
  // The thread is detached and owns all it uses, so it may outlast the pass and a replacement of
  // `w.push`. Do not capture the service state or the overview by reference here.
  std::thread([push, targets = std::move(targets), msg = std::move(msg)] {
    Safe("推送", [&] { (void)push->SendTargets(targets, msg); });
  }).detach();
}

}  // namespace

bool IsSubsessionAlert(StatePart& s, std::string_view session,
                       const std::unordered_map<std::string, const Row*>& rows) {
  if (session.empty()) return false;
  // The row decides before the tree: a session whose ancestors are all invisible has an empty
  // `parent` in its row and alerts as a top-level one, even if the tree knows a parent.
  if (auto it = rows.find(std::string(session)); it != rows.end()) return !it->second->parent.empty();
  return s.tree && !s.tree->ParentOf(session).empty();
}

std::string HookAsk(StatePart& s, std::string_view session, const std::vector<transcript::Item>& items) {
  DataRef d = LoadOverview(s, false);
  for (const Row& r : d->ov->sessions) {
    if (r.id() != session || !r.ask) continue;
    for (const transcript::Item& it : items)
      if (it.Kind == "result" && it.Tool == r.ask->ToolUseID) return {};
    return alerts::AskText(r.ask->Tool, r.ask->Command);
  }
  return {};
}

alerts::Text AlertOf(StatePart& s, std::string_view session, std::string_view kind, std::string_view title) {
  std::vector<transcript::Item> items = HistoryOf(s, session)->RecentItems(agent::Ctx::Background(), session, 3);
  std::string ask = kind == "waiting" ? HookAsk(s, session, items) : std::string();
  std::string dialog;
  if (std::optional<Row> row = RowOf(s, session)) {
    // The row's stop reason is used only when the transcript yields none of its own; otherwise the
    // text is built from the recent items below.
    if (kind == "done" && !row->stopped.empty()) {
      std::string file = FileOf(s, session);
      if (transcript::Stopped(transcript::FormatForAgent(row->agent), file).empty())
        return {std::string(title), "已中断：" + row->stopped};
    }
    dialog = row->dialog;
    if (row->waitingFor == "dialog open") {
      // Recent items would describe the work before the dialog, so they are withheld and the
      // dialog's text, or a general sentence, takes their place.
      items.clear();
      if (dialog.empty()) dialog = "会话在电脑上有对话框等你处理";
    }
  }
  return alerts::AlertText(kind, title, items, dialog, ask);
}

void WatchOnce(StatePart& s, WatchState& w, const Overview& ov) {
  if (s.powerGate.syncBusy) s.powerGate.syncBusy(ov);
  const Clock::time_point now = Clock::now();
  std::unordered_map<std::string, const Row*> rows;
  // The pointers lead into `ov`, which must outlive this pass. Of rows sharing an id, the first is
  // kept.
  for (const Row& r : ov.sessions) rows.try_emplace(r.id(), &r);

  std::vector<alerts::State> states;
  states.reserve(ov.sessions.size());
  for (const Row& r : ov.sessions)
    states.push_back({.Session = r.id(),
                      .Title = r.title,
                      .Status = r.status,
                      .Live = r.live,
                      .Ended = r.ended,
                      .Compacted = r.compacted,
                      .Reported = r.reported});
  std::vector<alerts::Alert> raised = w.watcher.Step(states, now);

  std::vector<agent::RowSnapshot> snaps = SnapshotsOf(ov.sessions);
  std::vector<agent::Gone> gone;
  for (const auto& p : s.providers) {
    if (IsAgentDisabled(s, p->Kind())) continue;
    std::vector<agent::Gone> g = p->StepLost(snaps);
    gone.insert(gone.end(), g.begin(), g.end());
  }

  std::vector<alerts::Alert> pushes;
  const auto hold = std::chrono::duration_cast<Clock::duration>(config::Tick(std::chrono::seconds(8)));
  for (const alerts::Alert& a : raised) {
    if (IsSubsessionAlert(s, a.Session, rows)) continue;
    if (a.Kind == "waiting") {
      auto it = rows.find(a.Session);
      if (it != rows.end() && it->second->waitingFor == "dialog open" && it->second->dialog.empty()) {
        // A dialog without text is held for a while in the hope that the text arrives. If it comes
        // after 3 of the 8 seconds the push leaves then, otherwise at the end of the wait. Another
        // alert for the same session replaces the entry and restarts the wait.
        w.dialogWait[a.Session] = {a, now + hold};
        continue;
      }
    }
    pushes.push_back(a);
  }
  // Runs in every pass, whether or not something was raised, because time alone can release an
  // alert. An entry is dropped without a push when its row is gone, no longer live or waiting, or
  // now has a parent.
  for (auto it = w.dialogWait.begin(); it != w.dialogWait.end();) {
    auto row = rows.find(it->first);
    const Row* r = row == rows.end() ? nullptr : row->second;
    if (r && r->live && r->status == "waiting" && r->parent.empty()) {
      if (!r->dialog.empty() || now >= it->second.until) {
        pushes.push_back(it->second.alert);
        it = w.dialogWait.erase(it);
      } else {
        ++it;
      }
      continue;
    }
    it = w.dialogWait.erase(it);
  }

  bool stamped = false;
  // Goes over `raised` and not `pushes`, so finished subsessions, which get no push, are stamped
  // too.
  for (const alerts::Alert& a : raised) {
    if (a.Kind != "done") continue;
    if (a.Reported) {
      // One time for both stamps, so that a reported finish is seen at exactly its done time and
      // does not look unread.
      double at = NowMs();
      LogStampFailure(s.done->SetAt(a.Session, at));
      LogStampFailure(s.seen->SetAt(a.Session, at));
    } else {
      LogStampFailure(s.done->Set(a.Session));
    }
    stamped = true;
  }
  // The cached overview was built before these stamps and would go on showing the old state.
  if (stamped) Invalidate(s);

  const std::string host = HostName(s);
  if (!pushes.empty()) {
    // Targets are asked for before any text is built, since `AlertOf` reads the session's history
    // and that work is wasted when no push may go out.
    if (auto targets = PushTargets(s, w.push); !targets.empty()) {
      for (const alerts::Alert& a : pushes) {
        if (a.Reported || IsSubsessionAlert(s, a.Session, rows)) continue;
        alerts::Text t = AlertOf(s, a.Session, a.Kind, a.Title);
        SendPush(w.push, targets, {.title = t.Title, .body = t.Body, .session = a.Session, .host = host});
      }
    }
  }
  if (!gone.empty()) {
    if (auto targets = PushTargets(s, w.push); !targets.empty()) {
      for (const agent::Gone& g : gone) {
        if (IsSubsessionAlert(s, g.Session, rows)) continue;
        SendPush(w.push, targets, {.title = g.Title, .body = g.Body, .session = g.Session, .host = host});
      }
    }
  }
  std::set<int64_t> trust;
  std::vector<const TrustRow*> fresh;
  for (const TrustRow& t : ov.trust) {
    trust.insert(t.pid);
    // A prompt is new when its process id was absent from the previous pass.
    if (!w.trust.contains(t.pid)) fresh.push_back(&t);
  }
  if (!fresh.empty()) {
    if (auto targets = PushTargets(s, w.push); !targets.empty()) {
      for (const TrustRow* t : fresh)
        SendPush(w.push, targets, {.title = t->folder, .body = "待确认：是否信任这个文件夹", .host = host});
    }
  }
  // Replaced even when no push could go out: a prompt that appeared while the app was in front is
  // not announced later. An id that disappears and returns counts as new again.
  w.trust = std::move(trust);
}

void WatchLoop(StatePart& s, std::stop_token st) {
  WatchState w;
  w.groupId = GroupIdOf(s);
  w.push = NewPush(s);
  auto after = [](std::chrono::nanoseconds d) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(config::Tick(d));
  };
  // Between changes the loop neither collects nor encodes: it wakes only for
  // alerts that wait out their time, and collects this often for changes
  // that no one signalled.
  constexpr auto kIdleRefresh = std::chrono::seconds(30);
  Clock::time_point timer = after(std::chrono::seconds(1));
  Clock::time_point refresh = timer;
  DataRef last;  // what the last pass loaded
  // A change of the hook tracker wakes the loop as a sample would.
  auto follow = [&s](const hooks::ChangeRef& ch) {
    Samples* samples = &s.samples;
    ch->OnClose([samples] { samples->Ping(); });
  };
  // The callback may outlive nothing: the samples live as long as the
  // service, and the tracker's channels are closed only while it runs.
  hooks::ChangeRef hook = s.hooks->Changed();
  follow(hook);
  for (;;) {
    const bool pinged = s.samples.WaitPing(st, timer);
    if (st.stop_requested()) return;
    // A new reference means the followed one is used up, so the callback must be attached again.
    // Comparing first avoids attaching twice to the same one.
    if (hooks::ChangeRef now = s.hooks->Changed(); now != hook) {
      hook = std::move(now);
      follow(hook);
    }
    const bool timed = w.watcher.Pending() || !w.dialogWait.empty();
    // The cheap path needs all of this: no ping, an earlier overview, an unchanged generation and
    // a refresh time still ahead. It reuses `last`, so a held alert can run out its time without a
    // new collection.
    if (!pinged && last && last->gen == s.cache.gen.load() && Clock::now() < refresh) {
      // Nothing changed: held alerts see the rows as they were.
      if (timed) Safe("看会话状态", [&] { WatchOnce(s, w, *last->ov); });
      // Asked again instead of using `timed`, because the pass may have released the last held
      // alert; the loop can then sleep until the refresh.
      timer = w.watcher.Pending() || !w.dialogWait.empty() ? after(std::chrono::seconds(1)) : refresh;
      continue;
    }
    // Set before the pass, so that one that ends early is tried again after a second and does not
    // spin on a time already past.
    timer = after(std::chrono::seconds(1));
    Safe("看会话状态", [&] {
      // The push service belongs to a group, so a new id calls for a new one before this pass
      // sends anything.
      if (std::string id = GroupIdOf(s); id != w.groupId) {
        w.groupId = id;
        w.push = NewPush(s);
      }
      DataRef d = LoadOverview(s, false);
      if (s.cache.watching.load()) EncodeOverview(s, d, false);
      // While a turn runs or waits, parts of a row (its transcript's end, a
      // hook's note) change without a signal: look every second, as the data
      // says, until every row is at rest.
      const bool active = std::ranges::any_of(
          d->ov->sessions, [](const Row& r) { return r.status == "busy" || r.status == "waiting"; });
      // Busy or waiting rows tie the refresh to the overview's own expiry. With all rows at rest,
      // a new overview starts the idle interval, and the same one leaves the refresh as it was.
      if (active) refresh = d->until;
      else if (d != last) refresh = after(kIdleRefresh);
      last = d;
      timer = d->until;
      // Overviews sampled since the last pass are stepped one by one, so a state that lasted only
      // between two passes still reaches the watcher. The current overview stands in when there
      // are none.
      std::vector<std::shared_ptr<const Overview>> docs = s.samples.Take();
      if (docs.empty()) docs.push_back(d->ov);
      for (const auto& ov : docs) WatchOnce(s, w, *ov);
    });
  }
}

}  // namespace vesk::server
