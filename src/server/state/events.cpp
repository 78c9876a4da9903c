// The event stream and the hub that runs its steps.
#include "server/state/events.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "agent/caps.h"
#include "base/log.h"
#include "base/tasks.h"
#include "config/config.h"
#include "server/state/registry.h"
#include "server/state/history.h"
#include "server/state/patch.h"
#include "server/core/routes.h"
#include "server/state/part.h"

namespace vesk::server {
namespace {

using Clock = std::chrono::steady_clock;

// Why a stream woke.
enum Wake : uint32_t {
  kSignal = 1,   // the event signal: live text
  kFull = 2,     // the change signal, the frame's `changed`, the tick
  kRestart = 4,  // the restart broadcast
  kGone = 8,     // the client left or the reply was closed
};

constexpr auto kTickEvery = std::chrono::milliseconds(700);
constexpr auto kKeepAlive = std::chrono::seconds(20);
// A stream that starts from the beginning of a long history gets its newest
// items only, as a page would; older ones are read by paging.
constexpr size_t kFirstItems = 200;

std::shared_ptr<const std::string> Shared(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

std::string EventText(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data;
  out += "\n\n";
  return out;
}

std::string JSONText(const jsx::Value& v) {
  auto b = jsx::Marshal(v);
  return b ? *b : std::string("{}");
}

}  // namespace

// One open stream. Its fields below `mu_` belong to the step that runs it;
// the hub never runs two steps of one stream at once.
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(EventHub* hub, std::shared_ptr<Stream> out, std::string session, bool admin, std::string login,
              int proto, int64_t after)
      : hub(hub),
        out(std::move(out)),
        session(std::move(session)),
        admin(admin),
        login(std::move(login)),
        proto(proto),
        overview(proto > 1),
        live(this->session, proto > 1),
        after(after) {}

  void Wake(uint32_t why);

  EventHub* const hub;
  const std::shared_ptr<Stream> out;
  const std::string session;
  const bool admin;
  const std::string login;
  const int proto;

  // step state
  uint64_t sentVer = 0;
  uint64_t baseVer = 0;  // the version the overview encoder's base holds, 0 for none
  OverviewEncoder overview;
  StreamEncoder live;
  int64_t after = 0;
  std::optional<transcript::Item> lastItem;
  int64_t noteCursor = 0;
  bool notesRead = false;
  int64_t shellCursor = 0;
  bool shellRead = false;
  std::optional<std::string> queueText;
  Clock::time_point lastWrite = Clock::now();
  std::atomic<bool> ended = false;
  std::function<void()> unsubscribe;
  // the channels the stream waits on
  // the channels the stream waits on; held so that a registration is made
  // once per channel
  hooks::ChangeRef hookCh, frameCh, signalCh;

  // scheduling, guarded by mu_
  std::mutex mu_;
  uint32_t pending_ = 0;
  bool queued_ = false;
  bool running_ = false;
};

class EventHub {
 public:
  explicit EventHub(StatePart& s) : s_(s) {}
  ~EventHub() { Stop(); }

  void Start() {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    // Scaled once: the scale is read from the environment and the data home.
    tickEvery_ = std::chrono::duration_cast<Clock::duration>(config::Tick(kTickEvery));
    keepAlive = std::chrono::duration_cast<Clock::duration>(config::Tick(kKeepAlive));
    // Streams step on a pool's threads, which come as streams wake and go
    // when none has for a while: a service nobody watches holds none.
    const int n = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
    runners_.emplace(n);
    for (size_t i = 0; i < queue_.size(); ++i) runners_->Submit([this] { RunOne(); });
    ticker_ = std::jthread([this](std::stop_token st) { Tick(st); });
  }

  void Stop() {
    std::vector<std::shared_ptr<EventStream>> open;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (auto& [_, st] : open_) open.push_back(st);
    }
    ticker_.request_stop();
    if (ticker_.joinable()) ticker_.join();
    if (runners_) runners_->Stop();  // a queued step sees `stopped_` and does nothing
    for (auto& st : open) End(*st);
  }

  size_t Open() {
    std::lock_guard lock(mu_);
    return open_.size();
  }

  void Add(const std::shared_ptr<EventStream>& st) {
    std::lock_guard lock(mu_);
    open_.emplace(st.get(), st);
  }

  void Enqueue(std::shared_ptr<EventStream> st) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(st));
    // One step for each stream queued; those queued before the start are
    // handed over by Start.
    if (runners_) runners_->Submit([this] { RunOne(); });
  }

  // Wakes `st` with `why` when `ch` closes; one registration per channel
  // whoever waits on it.
  void Watch(hooks::ChangeRef& slot, hooks::ChangeRef ch, const std::shared_ptr<EventStream>& st, uint32_t why) {
    if (!ch || slot == ch) return;  // already waiting on it
    slot = ch;
    bool fresh = false;
    {
      std::lock_guard lock(watchMu_);
      auto [it, added] = watch_.try_emplace(ch.get());
      if (added) it->second.ch = ch;
      it->second.waiters.emplace_back(st, why);
      fresh = added;
    }
    if (fresh) {
      std::weak_ptr<Alive> alive = alive_;
      const hooks::Change* key = ch.get();
      ch->OnClose([this, alive, key] {
        if (auto a = alive.lock()) Fired(key);
      });
    }
  }

  // Drops the stream from the channels it waits on.
  void Unwatch(EventStream& st) {
    std::lock_guard lock(watchMu_);
    for (const hooks::ChangeRef* ch : {&st.hookCh, &st.frameCh, &st.signalCh}) {
      auto it = watch_.find(ch->get());
      if (it == watch_.end()) continue;
      auto& w = it->second.waiters;
      std::erase_if(w, [&](const auto& p) {
        auto sp = p.first.lock();
        return !sp || sp.get() == &st;
      });
    }
  }

  // The parsed form of a frame, shared by the streams of protocol 2; null
  // when the frame is not diffable.
  std::shared_ptr<const ParsedOverview> Parsed(const FrameRef& f) {
    std::lock_guard lock(memoMu_);
    if (parsedVer_ != f->ver || !parsedRaw_ || parsedRaw_ != f->raw) {
      auto p = ParseOverviewForDiff(*f->raw);
      parsed_ = p ? std::make_shared<const ParsedOverview>(std::move(*p)) : nullptr;
      parsedVer_ = f->ver;
      parsedRaw_ = f->raw;
    }
    return parsed_;
  }
  // The overview event of one version step, computed once for all streams
  // at the same base.
  // The patch event's text, or null for a whole frame.
  std::optional<std::shared_ptr<const std::string>> Memo(uint64_t from, uint64_t to) {
    std::lock_guard lock(memoMu_);
    if (memoFrom_ == from && memoTo_ == to && from) return memo_;
    return std::nullopt;
  }
  void SetMemo(uint64_t from, uint64_t to, std::shared_ptr<const std::string> out) {
    std::lock_guard lock(memoMu_);
    memoFrom_ = from;
    memoTo_ = to;
    memo_ = std::move(out);
  }

  void End(EventStream& st);
  void Step(EventStream& st, uint32_t why);

  StatePart& s_;
  Clock::duration keepAlive = kKeepAlive;  // set before any stream runs

 private:
  struct Alive {};
  struct Watched {
    hooks::ChangeRef ch;
    std::vector<std::pair<std::weak_ptr<EventStream>, uint32_t>> waiters;
  };

  void Fired(const hooks::Change* key) {
    Watched w;
    {
      std::lock_guard lock(watchMu_);
      auto it = watch_.find(key);
      if (it == watch_.end()) return;
      w = std::move(it->second);
      watch_.erase(it);
    }
    for (auto& [weak, why] : w.waiters)
      if (auto st = weak.lock()) st->Wake(why);
  }

  // Steps the stream first in the queue.
  void RunOne() {
    std::shared_ptr<EventStream> st;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || queue_.empty()) return;
      st = std::move(queue_.front());
      queue_.pop_front();
    }
    uint32_t why;
    {
      std::lock_guard lock(st->mu_);
      st->queued_ = false;
      st->running_ = true;
      why = std::exchange(st->pending_, 0);
    }
    if (!st->ended) Step(*st, why);
    bool again;
    {
      std::lock_guard lock(st->mu_);
      st->running_ = false;
      again = st->pending_ != 0 && !st->ended;
      if (again) st->queued_ = true;
    }
    if (again) Enqueue(std::move(st));
  }

  void Tick(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
      {
        std::unique_lock lock(m);
        cv.wait_for(lock, stop, tickEvery_, [] { return false; });
      }
      if (stop.stop_requested()) return;
      std::vector<std::shared_ptr<EventStream>> all;
      {
        std::lock_guard lock(mu_);
        all.reserve(open_.size());
        for (auto& [_, st] : open_) all.push_back(st);
      }
      for (auto& st : all) st->Wake(kFull);
    }
  }

  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  std::mutex mu_;
  bool started_ = false;                                          // guarded by mu_
  bool stopped_ = false;                                          // guarded by mu_
  std::deque<std::shared_ptr<EventStream>> queue_;                // guarded by mu_
  std::unordered_map<EventStream*, std::shared_ptr<EventStream>> open_;  // guarded by mu_
  std::mutex watchMu_;
  std::unordered_map<const hooks::Change*, Watched> watch_;  // guarded by watchMu_
  std::mutex memoMu_;
  uint64_t parsedVer_ = 0;                          // guarded by memoMu_
  std::shared_ptr<const std::string> parsedRaw_;   // guarded by memoMu_
  std::shared_ptr<const ParsedOverview> parsed_;   // guarded by memoMu_
  uint64_t memoFrom_ = 0, memoTo_ = 0;              // guarded by memoMu_
  std::shared_ptr<const std::string> memo_;        // guarded by memoMu_
  Clock::duration tickEvery_ = kTickEvery;
  std::optional<WorkerPool> runners_;  // made by Start, under mu_
  std::jthread ticker_;
};

void EventStream::Wake(uint32_t why) {
  std::lock_guard lock(mu_);
  if (ended) return;
  pending_ |= why;
  if (running_ || queued_) return;
  queued_ = true;
  hub->Enqueue(shared_from_this());
}

void EventHub::End(EventStream& st) {
  {
    std::lock_guard lock(st.mu_);
    if (st.ended) return;
    st.ended = true;
  }
  Unwatch(st);
  if (st.unsubscribe) st.unsubscribe();
  st.out->Close();
  std::shared_ptr<EventStream> keep;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(&st);
    if (it != open_.end()) {
      keep = std::move(it->second);  // released after the lock
      open_.erase(it);
    }
  }
}

namespace {

// The step's writer: every write notes the time; a failed write (the client
// lags or left) ends the stream.
struct Writer {
  EventStream& st;
  bool failed = false;

  void Event(std::string_view name, std::string_view data) {
    if (!st.out->Write(EventText(name, data))) failed = true;
    st.lastWrite = Clock::now();
  }
  // The overview or its patch: replaces a queued one the client has not
  // started to receive.
  void Frame(const std::shared_ptr<const std::string>& raw) {
    static const auto head = Shared("event: overview\ndata: ");
    static const auto tail = Shared("\n\n");
    if (!st.out->WriteFrame({head, raw, tail})) failed = true;
    st.lastWrite = Clock::now();
  }
  void Patch(std::shared_ptr<const std::string> event) {
    if (!st.out->WriteFrame({std::move(event)})) failed = true;
    st.lastWrite = Clock::now();
  }
};

bool StillPaired(StatePart& s, EventStream& st) {
  if (st.admin) return true;
  return s.devices.check && !st.login.empty() && s.devices.check(st.login).has_value();
}

// The stream part of a step: the live text of the session.
void StreamPart(StatePart& s, EventStream& st, Writer& w) {
  if (st.session.empty()) return;  // the overview stream follows no live text
  st.hub->Watch(st.signalCh, s.stream->Changed(), st.shared_from_this(), kSignal);
  std::optional<agent::StreamSnap> snap;
  if (agent::LiveStreamProvider* lp = LiveStreamOf(s, st.session)) snap = lp->StreamSnap(st.session);
  if (auto ev = st.live.Encode(snap)) w.Event(ev->name, ev->data);
}

void SendItems(EventStream& st, Writer& w, const std::vector<transcript::Item>& items) {
  w.Event("items", JSONText(jsx::Obj({{"session", st.session}, {"items", transcript::ToJSON(items)}, {"end", st.after}})));
}

void SessionPart(StatePart& s, EventStream& st, Writer& w, const FrameRef& frame) {
  const std::string& sid = st.session;
  std::shared_ptr<agent::HistoryProvider> h = HistoryOf(s, sid);
  agent::LiveStreamProvider* lp = LiveStreamOf(s, sid);
  agent::Ctx ctx = agent::Ctx::Background().WithTimeout(std::chrono::seconds(10));
  if (h) {
    if (auto got = h->ReadNew(ctx, sid, st.after)) {
      if (got->reset) {
        st.after = 0;
        st.lastItem.reset();
        if (!st.out->Write(EventText("reset", "{}"))) w.failed = true;
      } else if (got->end != st.after) {
        int64_t prev = st.after;
        st.after = got->end;
        if (!got->items.empty()) {
          if (prev == 0 && got->items.size() > kFirstItems)
            got->items.erase(got->items.begin(), got->items.end() - kFirstItems);
          std::vector<transcript::Item> items = LocalizeErrorNoteItems(std::move(got->items));
          s.errNotes->PruneRecoveredAfter(sid, prev, items);
          st.lastItem = items.back();
          if (lp) {
            std::string text;
            bool tool = false;
            for (auto it = items.rbegin(); it != items.rend(); ++it) {
              if (it->Kind == "text") {
                text = it->Text.value_or("");
                break;
              }
              if (it->Kind == "tool") tool = true;
            }
            if (!text.empty() || tool) lp->ClearFlushedStream(sid, text, tool);
          }
          SendItems(st, w, items);
        }
      }
    }
  }

  // Error notes.
  const Row* row = nullptr;
  if (frame->dir && frame->dir->ov)
    for (const Row& r : frame->dir->ov->sessions)
      if (r.session && *r.session == sid) {
        row = &r;
        break;
      }
  std::vector<transcript::Item> last;
  if (st.lastItem) {
    last.push_back(*st.lastItem);
  } else if (h && row && row->live && row->status == "idle" && !row->stopped.empty()) {
    last = LocalizeErrorNoteItems(h->RecentItems(ctx, sid, 1));
  }
  s.errNotes->SyncRow(sid, row, st.after, last);
  auto [notes, noteCursor] = st.notesRead ? s.errNotes->After(sid, st.noteCursor)
                                          : s.errNotes->AfterAnchor(sid, st.after);
  st.notesRead = true;
  st.noteCursor = noteCursor;
  if (!notes.empty()) SendItems(st, w, notes);

  // Shell commands.
  auto [shell, shellCursor] = st.shellRead ? s.shells->After(sid, st.shellCursor)
                                           : s.shells->AfterAnchor(sid, st.after);
  st.shellRead = true;
  st.shellCursor = shellCursor;
  if (!shell.empty()) SendItems(st, w, shell);

  // The queue.
  if (lp) {
    agent::QueueState q = lp->QueueState(sid);
    jsx::List queued;
    for (const agent::QueuedMsg& m : q.Queued) queued.push_back(agent::ToJSON(m));
    auto obj = jsx::Obj({{"session", sid}, {"queued", std::move(queued)}});
    if (!q.Dispatched.empty()) {
      jsx::List ids(q.Dispatched.begin(), q.Dispatched.end());
      obj->Set("dispatched", std::move(ids));
    }
    std::string text = JSONText(obj);
    if (text != st.queueText) {
      bool quiet = !st.queueText && q.Queued.empty() && q.Dispatched.empty();
      st.queueText = text;
      if (!quiet) w.Event("queue", text);
    }
  } else if (st.queueText) {
    st.queueText.reset();
    w.Event("queue", JSONText(jsx::Obj({{"session", sid}, {"queued", jsx::List{}}})));
  }
}

// One full step; false when the stream ends.
bool FullStep(StatePart& s, EventStream& st, Writer& w) {
  if (!StillPaired(s, st)) {
    w.Event("gone", "{}");
    return false;
  }
  FrameRef f = OverviewFrame(s);
  if (f) {
    st.hub->Watch(st.frameCh, f->changed, st.shared_from_this(), kFull);
    if (f->ver != st.sentVer) {
      st.sentVer = f->ver;
      EventHub& hub = *st.hub;
      // Streams at the same base share one patch event.
      std::shared_ptr<const std::string> patch;
      if (st.out->FramePending()) {
        // The client has not got the queued frame, which this one replaces:
        // it gets a whole frame, and patches start again from it.
        st.overview.Reset();
        st.baseVer = 0;
      }
      if (st.proto > 1) {
        auto parsed = hub.Parsed(f);
        std::optional<std::shared_ptr<const std::string>> memo;
        if (parsed && st.baseVer) memo = hub.Memo(st.baseVer, f->ver);
        if (memo) {
          st.overview.Rebase(parsed);
          patch = *memo;
        } else {
          OverviewEncoder::Out out = st.overview.Encode(*f->raw, parsed);
          if (out.patch) patch = Shared(EventText("overview_patch", out.data));
          if (parsed && st.baseVer) hub.SetMemo(st.baseVer, f->ver, patch);
        }
        st.baseVer = parsed ? f->ver : 0;
      }
      if (patch) w.Patch(std::move(patch));
      else w.Frame(f->raw);
    }
  }
  if (!st.session.empty() && f) SessionPart(s, st, w, f);
  StreamPart(s, st, w);
  if (Clock::now() - st.lastWrite > st.hub->keepAlive) {
    if (!st.out->Write(": 在线\n\n")) w.failed = true;
    st.lastWrite = Clock::now();
  }
  return true;
}

bool StreamStep(StatePart& s, EventStream& st, Writer& w) {
  if (!StillPaired(s, st)) {
    w.Event("gone", "{}");
    return false;
  }
  StreamPart(s, st, w);
  return true;
}

std::string PanicText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "未知错误";
  }
}

}  // namespace

void EventHub::Step(EventStream& st, uint32_t why) {
  if (why & kGone) return End(st);
  if (why & kRestart) {
    st.out->Write(RestartingSSE());
    return End(st);
  }
  // The hook channel is taken anew at every step (it is replaced on every
  // change).
  Watch(st.hookCh, s_.hooks->Changed(), st.shared_from_this(), kFull);
  Writer w{st};
  bool goOn = true;
  try {
    goOn = (why & kFull) ? FullStep(s_, st, w) : StreamStep(s_, st, w);
  } catch (...) {
    w.Event("fault", JSONText(jsx::Obj({{"error", PanicText(std::current_exception())}})));
  }
  if (!goOn || w.failed || st.out->Closed()) End(st);
}

std::optional<std::string> QueryParam(const Request& r, std::string_view name) {
  std::string_view q = r.rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    std::string key(part.substr(0, eq));
    std::replace(key.begin(), key.end(), '+', ' ');
    if (Unescape(key).value_or(key) != name) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    std::replace(value.begin(), value.end(), '+', ' ');
    return Unescape(value).value_or(value);
  }
  return std::nullopt;
}

int64_t QueryNum(const Request& r, std::string_view name, int64_t dflt) {
  auto v = QueryParam(r, name);
  if (!v) return dflt;
  double n = jsx::Num(jsx::Value(*v));
  if (!std::isfinite(n)) return 0;
  if (n >= 9.2e18 || n <= -9.2e18) return 0;
  return static_cast<int64_t>(std::trunc(n));
}

std::shared_ptr<EventHub> NewEventHub(StatePart& s) { return std::make_shared<EventHub>(s); }

void StartEvents(StatePart& s) {
  if (s.events) s.events->Start();
}

void StopEvents(StatePart& s) {
  if (s.events) s.events->Stop();
}

size_t OpenEventStreams(StatePart& s) { return s.events ? s.events->Open() : 0; }

void PokeStream(StatePart& s) {
  if (s.stream) s.stream->Poke();
}

void EventsAPI(StatePart& s, ReqCtx& c, std::string session) {
  auto out = c.x.StartStream(200, Hdr({"Content-Type", "text/event-stream; charset=utf-8", "X-Accel-Buffering", "no"}));
  if (!out) return;
  int proto = SSEProtoVersion(QueryParam(c.x.r, "proto").value_or(""));
  int64_t after = session.empty() ? 0 : QueryNum(c.x.r, "after", 0);
  auto st = std::make_shared<EventStream>(s.events.get(), out, std::move(session), c.admin, c.login, proto, after);
  std::weak_ptr<EventStream> weak = st;
  auto sub = s.restarting.Subscribe([weak] {
    if (auto sp = weak.lock()) sp->Wake(kRestart);
  });
  if (sub.triggered || !s.events) {
    out->Write(RestartingSSE());
    out->Close();
    return;
  }
  st->unsubscribe = sub.done;
  s.events->Add(st);
  out->OnClose([weak] {
    if (auto sp = weak.lock()) sp->Wake(kGone);
  });
  st->Wake(kFull);  // the first full step runs on the hub, not on this thread
}

void InstallEventRoutes(Routes& r) {
  r.SetHandler("GET", "/api/events", [](StatePart& s, ReqCtx& c) { EventsAPI(s, c, ""); });
  r.SetActionHandler("events", [](StatePart& s, ReqCtx& c) { EventsAPI(s, c, c.sid); });
}

}  // namespace vesk::server
