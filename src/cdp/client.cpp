/*
 * Matches the browser's replies to commands by id and hands events to the owner's callbacks. A
 * command first registers an entry in `pending` and then writes its frame; the reader thread later
 * takes the entry out and fills the waiting caller's slot or runs its callback. Whoever removes an
 * entry under `mu` is the one that completes it, so a reply, a cancel, a failed session and the
 * end of the connection cannot complete the same command twice. Callbacks run with `mu` released,
 * which lets them call the client again.
 */
#include "cdp/client.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cdp/pipe.h"
#include "cdp/ws.h"
#include "jsx/record.h"

namespace vesk::cdp {

namespace {

constexpr std::string_view kClosedText = "CDP 连接已关闭";

// Where one waiting `Call` is woken: filled once by the reader (or the end
// of the connection) without blocking, even when its caller gave up.
struct Slot {
  std::mutex mu;
  // The `_any` kind is needed because the wait must also end on a stop token.
  std::condition_variable_any cv;
  bool ready = false;  // guarded by mu
  Result<std::string> reply;
  std::optional<ProtocolError> protocol;
};

// What to complete when the reply comes. `sessionId` is kept so that `FailSession` can find the
// commands of one tab.
struct Entry {
  std::shared_ptr<Slot> slot;  // a waiting `Call`
  Client::ReplyFn onDone;      // or a `CallAsync`
  std::string sessionId;
};

// The caller must hold its own `shared_ptr` to the slot: once the lock is released the waiter may
// return and drop its share before `notify_one` runs.
void fill(Slot& s, Result<std::string> reply, std::optional<ProtocolError> protocol = std::nullopt) {
  {
    std::lock_guard lock(s.mu);
    s.reply = std::move(reply);
    s.protocol = std::move(protocol);
    s.ready = true;
  }
  s.cv.notify_one();
}

// One frame from the browser, undecoded where it can stay so.
struct Wire {
  int64_t id = 0;
  std::string sessionId;
  std::string method;
  // `params` and `result` do not own their text, so they are copied into strings before they leave
  // the reader loop.
  std::string_view params;
  std::string_view result;
  std::optional<ProtocolError> error;
};

// Tries a plain integer first, then a double for other spellings of a whole number: 7.0 gives 7,
// while 7.5 does not survive the round trip through int64 and is refused. On false, `out` may
// already have been changed.
bool parseID(std::string_view raw, int64_t& out) {
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  if (ec == std::errc() && p == raw.data() + raw.size()) return true;
  double d = 0;
  auto [q, ec2] = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (ec2 != std::errc() || q != raw.data() + raw.size() || d != static_cast<double>(static_cast<int64_t>(d))) {
    return false;
  }
  out = static_cast<int64_t>(d);
  return true;
}

// False for a frame that is not one JSON object of the expected shape.
bool decodeWire(std::string_view msg, Wire& w) {
  jsx::Reader r(msg);
  // A wrong shape is only noted here, so the frame is still read to its end before `Finish` gives
  // its verdict.
  bool shaped = true;
  if (r.EnterObject()) {
    for (std::string_view key; r.NextMember(key);) {
      if (key == "id") {
        std::string_view raw = r.Raw();
        if (raw != "null" && !parseID(raw, w.id)) shaped = false;
      } else if (key == "sessionId") {
        r.Text(w.sessionId);
      } else if (key == "method") {
        r.Text(w.method);
      } else if (key == "params") {
        w.params = r.Raw();
      } else if (key == "result") {
        w.result = r.Raw();
      } else if (key == "error") {
        jsx::Value v = r.Read();
        if (const jsx::Object* o = v.AsObject()) {
          ProtocolError e;
          const double code = jsx::Num(o->Get("code"));
          // Codes outside the range of int become 0, because converting such a double to int would
          // be undefined.
          e.code = std::abs(code) < 2147483648.0 ? static_cast<int>(code) : 0;  // NaN fails the test too
          e.message = jsx::Str(o->Get("message"));
          if (!o->Get("data").IsAbsent()) e.data = jsx::Str(o->Get("data"));
          w.error = std::move(e);
        } else if (!v.IsAbsent()) {
          shaped = false;
        }
      } else {
        r.Skip();
      }
    }
  } else {
    shaped = false;
  }
  // An explicit null counts as no payload, so a null result reaches the caller as the same empty
  // text as a missing one.
  if (w.params == "null") w.params = {};
  if (w.result == "null") w.result = {};
  return r.Finish().has_value() && shaped;
}

// Writes the members in a fixed order and leaves out an empty session. Of the parts, only `params`
// can fail to encode.
Result<std::string> encodeRequest(int64_t id, std::string_view sessionId, std::string_view method,
                                  const jsx::Value& params) {
  std::string out = fmt::format("{{\"id\":{}", id);
  if (!sessionId.empty()) {
    out += ",\"sessionId\":";
    jsx::AppendQuoted(out, sessionId);
  }
  out += ",\"method\":";
  jsx::AppendQuoted(out, method);
  // Only absent params are left out; an empty object is still sent as {}.
  if (!params.IsAbsent()) {
    out += ",\"params\":";
    out += TRY(jsx::Marshal(params));
  }
  out += '}';
  return out;
}

}  // namespace

std::string ProtocolError::Text() const {
  if (!data.empty()) return fmt::format("CDP 错误 {}：{} ({})", code, message, data);
  return fmt::format("CDP 错误 {}：{}", code, message);
}

// Shared by the client and the reader thread's lambda, so the reader can finish its work after the
// client object is gone.
struct Client::State {
  std::unique_ptr<MessageConn> ws;
  // Incremented before use, so the first command is 1 and 0 stays free to mean a frame without an
  // id.
  std::atomic<int64_t> nextID{0};
  EventFn onEvent;
  CloseFn onClose;
  // Weak, since a strong pointer would make the client and its state keep each other alive for
  // good.
  std::weak_ptr<Client> owner;

  std::mutex mu;
  std::unordered_map<int64_t, Entry> pending;  // guarded by mu
  bool done = false;                           // guarded by mu; set once
  std::condition_variable_any doneCv;

  std::mutex closeMu;
  std::optional<Error> closeErr;  // guarded by closeMu; written before `done`

  std::once_flag closing;
  std::atomic<bool> closeAsked{false};
  std::thread reader;
  std::atomic<std::thread::id> readerID;

  Error closedError() {
    std::lock_guard lock(closeMu);
    return closeErr ? *closeErr : Error(Code::kUnavailable, std::string(kClosedText));
  }

  bool isDone() {
    std::lock_guard lock(mu);
    return done;
  }

  void drop(int64_t id) {
    std::lock_guard lock(mu);
    pending.erase(id);
  }

  // Registers `e` under a fresh id; fails when the connection has ended.
  Result<int64_t> enlist(Entry e) {
    const int64_t id = ++nextID;
    std::lock_guard lock(mu);
    // Tested under the same lock as the insert, so an entry is either refused or seen by the final
    // sweep in `run`. This takes `closeMu` while holding `mu`; nesting them the other way round
    // elsewhere could deadlock.
    if (done) return Fail(closedError());
    pending.emplace(id, std::move(e));
    return id;
  }

  // Runs after `enlist`, because the reply may arrive before `Write` even returns. A command that
  // could not be sent is dropped again, as no reply would come to remove it.
  Status send(int64_t id, std::string_view sessionId, std::string_view method, const jsx::Value& params) {
    auto frame = encodeRequest(id, sessionId, method, params);
    if (!frame) {
      drop(id);
      return Fail(frame.error());
    }
    // A failed write leaves the connection to the reader, which ends it
    // when the socket is really gone.
    if (auto st = ws->Write(*frame); !st) {
      drop(id);
      return st;
    }
    return {};
  }

  void deliver(const Wire& w) {
    Entry e;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(w.id);
      if (it == pending.end()) return;  // cancelled, abandoned or never sent
      // Moved out under the lock and completed after it, so that `onDone` can start or cancel
      // other commands without deadlocking on `mu`.
      e = std::move(it->second);
      pending.erase(it);
    }
    if (e.slot) {
      if (w.error) {
        fill(*e.slot, Fail(Code::kInvalid, w.error->Text()), w.error);
      } else {
        fill(*e.slot, std::string(w.result));
      }
    } else if (e.onDone) {
      e.onDone(w.id, w.error ? Status(Fail(Code::kInvalid, w.error->Text())) : Status{});
    }
  }

  void run() {
    Error endErr;
    for (;;) {
      auto m = ws->Read();
      if (!m) {
        // After a close asked for on this side, the read error is only its consequence, so the
        // fixed text takes its place.
        endErr = closeAsked.load() ? Error(Code::kUnavailable, std::string(kClosedText)) : std::move(m.error());
        break;
      }
      if (m->cut) {
        // Only the call it answers fails; the connection goes on.
        Wire w;
        w.id = LeadingReplyID(m->payload);
        w.error = ProtocolError{.code = -32000, .message = std::string(kReplyTooLargeText)};
        // An id of 0 means the cut frame cannot be tied to a call, and it is passed over.
        if (w.id != 0) deliver(w);
        continue;
      }
      Wire w;
      if (!decodeWire(m->payload, w)) continue;
      if (w.id != 0) {
        deliver(w);
        continue;
      }
      if (w.method.empty() || !onEvent) continue;
      // Holds the client for the length of the callback, or drops the event when no owner is left.
      // If the other owners let go meanwhile, `c` is the last one and the destructor runs on this
      // thread.
      if (auto c = owner.lock()) {
        onEvent(*c, Event{std::move(w.sessionId), std::move(w.method), std::string(w.params)});
      }
    }

    {
      std::lock_guard lock(closeMu);
      // Stored before `done` is set, so whoever sees `done` also finds the error the connection
      // ended with.
      closeErr = endErr;
    }
    std::unordered_map<int64_t, Entry> taken;
    {
      std::lock_guard lock(mu);
      // Emptying the table and setting `done` form one step: no entry can slip in between and wait
      // forever.
      taken.swap(pending);
      done = true;
    }
    // Comes before the callbacks below, so `Close` and `WaitDone` may return while those are still
    // running.
    doneCv.notify_all();
    for (auto& [id, e] : taken) {
      if (e.slot) {
        fill(*e.slot, Fail(endErr));
      } else if (e.onDone) {
        e.onDone(id, Fail(endErr));
      }
    }
    // Can be the second close of this connection, after the one made by `Client::Close`.
    ws->Close();
    if (onClose) {
      if (auto c = owner.lock()) onClose(*c, endErr);
    }
  }
};

Client::Client(std::shared_ptr<State> st) : st_(std::move(st)) {}

Client::~Client() {
  (void)Close();
  if (st_->reader.joinable()) {
    // A thread cannot join itself. When the last owner lets go inside a callback, the reader is
    // detached and ends on the state it holds.
    if (st_->reader.get_id() == std::this_thread::get_id()) {
      st_->reader.detach();
    } else {
      st_->reader.join();
    }
  }
}

// Kept apart from the constructor because `owner` needs a `shared_ptr` that already exists.
// `owner` and both callbacks are set before the thread starts, since the reader uses them without
// a lock.
void Client::start(const std::shared_ptr<Client>& c) {
  std::shared_ptr<State> st = c->st_;
  st->owner = c;
  st->reader = std::thread([st] {
    // Set on the thread itself before `run`, so a callback that calls `Close` is recognised as the
    // reader and does not wait for its own end.
    st->readerID = std::this_thread::get_id();
    st->run();
  });
}

std::shared_ptr<Client> Client::Over(std::unique_ptr<WSConn> ws, EventFn onEvent, CloseFn onClose) {
  // `run` counts on this to get an oversized message as a cut one and fail a single call instead
  // of the connection.
  ws->SetSkipOversized(true);
  return Over(OverWS(std::move(ws)), std::move(onEvent), std::move(onClose));
}

std::shared_ptr<Client> Client::Over(std::unique_ptr<MessageConn> conn, EventFn onEvent, CloseFn onClose) {
  auto st = std::make_shared<State>();
  st->ws = std::move(conn);
  st->onEvent = std::move(onEvent);
  st->onClose = std::move(onClose);
  // The constructor is private, which rules out `make_shared` here.
  std::shared_ptr<Client> c(new Client(st));
  start(c);
  return c;
}

Result<std::shared_ptr<Client>> Client::Dial(const agent::Ctx& ctx, std::string_view url, EventFn onEvent,
                                             CloseFn onClose, const DialOptions& opts) {
  std::unique_ptr<WSConn> ws = TRY(DialWS(ctx, url, opts));
  return Over(std::move(ws), std::move(onEvent), std::move(onClose));
}

Result<std::string> Client::Call(const agent::Ctx& ctx, std::string_view sessionId, std::string_view method,
                                 const jsx::Value& params, ProtocolError* protocolErr) {
  State& st = *st_;
  // An early exit that uses up no id. `enlist` checks again under the lock, as the connection can
  // end in between.
  if (st.isDone()) return Fail(st.closedError());
  auto slot = std::make_shared<Slot>();
  const int64_t id = TRY(st.enlist(Entry{slot, {}, std::string(sessionId)}));
  TRY(st.send(id, sessionId, method, params));

  std::unique_lock lock(slot->mu);
  const auto ready = [&] { return slot->ready; };
  if (ctx.deadline == agent::Ctx::Clock::time_point::max()) {
    slot->cv.wait(lock, ctx.stop, ready);
  } else {
    slot->cv.wait_until(lock, ctx.stop, ctx.deadline, ready);
  }
  // Goes by `ready` and not by how the wait ended, so a reply that came together with the deadline
  // still counts.
  if (!slot->ready) {
    // Lets go of the slot before `drop` takes `mu`, so the two locks are not held together.
    lock.unlock();
    st.drop(id);
    return Fail(ContextError(ctx));
  }
  if (slot->protocol && protocolErr) *protocolErr = *slot->protocol;
  return std::move(slot->reply);
}

// `onReply` may run before this returns, since the entry is live before the frame is written; a
// callback must not rely on the caller having stored the id. An empty `onReply` simply ignores the
// reply.
Result<int64_t> Client::CallAsync(std::string_view sessionId, std::string_view method, const jsx::Value& params,
                                  ReplyFn onReply) {
  State& st = *st_;
  if (st.isDone()) return Fail(st.closedError());
  const int64_t id = TRY(st.enlist(Entry{nullptr, std::move(onReply), std::string(sessionId)}));
  TRY(st.send(id, sessionId, method, params));
  return id;
}

// False can also mean that the reader has already taken the entry, so its callback may be running
// at this moment.
bool Client::CancelPending(int64_t id) {
  if (id == 0) return false;
  std::lock_guard lock(st_->mu);
  return st_->pending.erase(id) > 0;
}

Status Client::Close() {
  State& st = *st_;
  std::call_once(st.closing, [&st] {
    // Set before the socket closes; otherwise the reader could see its read fail and report that
    // error as the reason.
    st.closeAsked = true;
    st.ws->Close();
  });
  // The reader cannot wait for itself (a callback that closes its client).
  if (st.readerID.load() != std::this_thread::get_id()) {
    std::unique_lock lock(st.mu);
    st.doneCv.wait(lock, [&] { return st.done; });
  }
  return {};
}

void Client::FailSession(std::string_view sessionId, const Error& why) {
  // Browser-level commands carry an empty session id, so an empty argument would match them all.
  if (sessionId.empty()) return;
  std::vector<std::pair<int64_t, Entry>> taken;
  {
    std::lock_guard lock(st_->mu);
    for (auto it = st_->pending.begin(); it != st_->pending.end();) {
      if (it->second.sessionId == sessionId) {
        taken.emplace_back(it->first, std::move(it->second));
        it = st_->pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Completed outside the lock for the same reason as in `deliver`. The callbacks run on the
  // thread that called `FailSession`, which need not be the reader.
  for (auto& [id, e] : taken) {
    if (e.slot) {
      fill(*e.slot, Fail(why));
    } else if (e.onDone) {
      e.onDone(id, Fail(why));
    }
  }
}

bool Client::Done() const { return st_->isDone(); }

bool Client::WaitDone(const agent::Ctx& ctx) const {
  State& st = *st_;
  std::unique_lock lock(st.mu);
  const auto done = [&] { return st.done; };
  if (ctx.deadline == agent::Ctx::Clock::time_point::max()) return st.doneCv.wait(lock, ctx.stop, done);
  // Returns the value of `done` itself, so a connection that ended just as the time ran out is
  // reported as ended.
  return st.doneCv.wait_until(lock, ctx.stop, ctx.deadline, done);
}

}  // namespace vesk::cdp

namespace vesk::jsx {
// Ties JSON names to fields for decoding and encoding alike. These specialisations must stand
// before the `FromJSON` and `ToJSON` bodies below, whose templates look them up.
template <>
inline constexpr auto kFields<cdp::TargetInfo> = std::tuple{
    F("targetId", &cdp::TargetInfo::targetId), F("type", &cdp::TargetInfo::type),
    F("title", &cdp::TargetInfo::title),       F("url", &cdp::TargetInfo::url),
    F("attached", &cdp::TargetInfo::attached), F("openerId", &cdp::TargetInfo::openerId, Omit::kEmpty)};
template <>
inline constexpr auto kFields<cdp::NavigationEntry> = std::tuple{
    F("id", &cdp::NavigationEntry::id), F("url", &cdp::NavigationEntry::url),
    F("title", &cdp::NavigationEntry::title)};
template <>
inline constexpr auto kFields<cdp::DialogOpeningEvent> = std::tuple{
    F("url", &cdp::DialogOpeningEvent::url), F("message", &cdp::DialogOpeningEvent::message),
    F("type", &cdp::DialogOpeningEvent::type), F("defaultPrompt", &cdp::DialogOpeningEvent::defaultPrompt),
    F("hasBrowserHandler", &cdp::DialogOpeningEvent::hasBrowserHandler)};
}  // namespace vesk::jsx

namespace vesk::cdp {

vesk::Status FromJSON(const jsx::Value& v, TargetInfo& out) { return jsx::DecodeFields(v, out); }
vesk::Status FromJSON(const jsx::Value& v, NavigationEntry& out) { return jsx::DecodeFields(v, out); }
vesk::Status FromJSON(const jsx::Value& v, DialogOpeningEvent& out) { return jsx::DecodeFields(v, out); }
jsx::Value ToJSON(const TargetInfo& t) { return jsx::EncodeFields(t); }

}  // namespace vesk::cdp
