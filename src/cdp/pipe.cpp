/*
 * Lets several conversations share one browser connection on which messages end in a NUL byte.
 * What a conversation writes goes through send, which gives it an id unique on the pipe and notes
 * the sender in `pending`; a reader thread splits the incoming bytes and route hands each reply
 * back under its old id. Events carry no id and go by session through `owners`, with the root
 * conversation taking the rest. The tables are guarded by the pipe's mutex, and each conversation
 * has its own for its queue and its end. When the stream ends, the reader fails the waiting calls
 * and ends the conversations still registered.
 */
#include "cdp/pipe.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "cdp/loopback.h"
#include "cdp/netstream.h"
#include "cdp/ws.h"

namespace vesk::cdp {

namespace {

constexpr std::string_view kEndedText = "CDP 连接已关闭";
constexpr std::string_view kNoSessionText = "Session with given id not found.";
constexpr std::string_view kAmbiguousText = "Message must have one 'id' and at most one 'sessionId'";

// Where the members a router needs stand in one message; offsets into it.
struct Top {
  bool object = false;
  size_t open = 0;                    // the object's "{"
  size_t idBegin = 0, idEnd = 0;      // the id's number; both 0 when absent
  size_t sidBegin = 0, sidEnd = 0;    // the whole "sessionId" member, key to value
  std::string session;
  std::string method;
  // This and `result` point into the scanned message, so route uses them before it edits the text.
  std::string_view params;
  std::string_view result;
  bool error = false;
  // "id" or "sessionId" more than once: the browser refuses such a message
  // with the first id, which the router never mapped.
  bool twice = false;
  std::string firstID;  // as written, when it is there twice
};

// Looks at the outermost members only; an "id" inside "params" does not count. `object` stays
// false unless the whole message parses, and the offsets mean nothing until it is true.
Top scanTop(std::string_view msg) {
  Top t;
  const size_t open = msg.find_first_not_of(" \t\r\n");
  if (open == std::string_view::npos || msg[open] != '{') return t;
  t.open = open;
  jsx::Reader r(msg);
  if (!r.EnterObject()) return t;
  const char* base = msg.data();
  bool sawID = false, sawSession = false;
  for (std::string_view key; r.NextMember(key);) {
    // Offsets can be taken only from a key that points into the message. Otherwise `session` is
    // still filled in while `sidEnd` stays 0.
    const bool inPlace = key.data() > base && key.data() < base + msg.size();
    if (key == "id" || key == "sessionId") {
      bool& saw = key == "id" ? sawID : sawSession;
      if (saw) t.twice = true;
      saw = true;
    }
    if (key == "id") {
      const std::string_view raw = r.Raw();
      // Must run before the offsets move on: for {"id":1,"id":2} they still mark the 1 here. If a
      // repeated "sessionId" came before the first id, this stays empty and send falls back to the
      // id it found.
      if (t.twice && t.firstID.empty()) t.firstID = std::string(msg.substr(t.idBegin, t.idEnd - t.idBegin));
      // A null id counts as absent.
      if (!raw.empty() && raw != "null") {
        t.idBegin = static_cast<size_t>(raw.data() - base);
        t.idEnd = t.idBegin + raw.size();
      }
    } else if (key == "sessionId") {
      const std::string_view raw = r.Raw();
      if (raw.size() >= 2 && raw.front() == '"') {
        auto v = jsx::Decode(raw);
        if (v) t.session = jsx::Str(*v);
        if (inPlace) {
          // One back from the key's text, to take in its opening quote.
          t.sidBegin = static_cast<size_t>(key.data() - base) - 1;
          t.sidEnd = static_cast<size_t>(raw.data() - base) + raw.size();
        }
      }
    } else if (key == "method") {
      r.Text(t.method);
    } else if (key == "params") {
      t.params = r.Raw();
    } else if (key == "result") {
      t.result = r.Raw();
    } else if (key == "error") {
      t.error = true;
      r.Skip();
    } else {
      r.Skip();
    }
  }
  t.object = r.Finish().has_value();
  return t;
}

// Blanks the "sessionId" member and one comma next to it: white space is
// valid JSON, and nothing moves.
void blankSession(std::string& msg, const Top& t) {
  if (t.sidEnd == 0) return;
  size_t b = t.sidBegin, e = t.sidEnd;
  size_t after = msg.find_first_not_of(" \t\r\n", e);
  // Exactly one comma must go with the member. In {"a":1,"sessionId":"S","b":2} the later one is
  // blanked and the earlier still separates the rest; for a last member there is none behind, so
  // the one before it goes.
  if (after != std::string::npos && msg[after] == ',') {
    e = after + 1;
  } else {
    size_t before = msg.find_last_not_of(" \t\r\n", b == 0 ? 0 : b - 1);
    if (before != std::string::npos && msg[before] == ',') b = before;
  }
  std::fill(msg.begin() + static_cast<ptrdiff_t>(b), msg.begin() + static_cast<ptrdiff_t>(e), ' ');
}

std::string resultMember(std::string_view result, std::string_view key) {
  auto v = jsx::Decode(result);
  return v ? jsx::Str(jsx::Get(*v, key)) : std::string();
}

// A conversation's side inside the router.
struct Chan {
  bool root = false;
  std::string session;  // its own session; empty for the root
  size_t maxPending = 0;  // 0: no bound
  size_t pending = 0;     // its calls the browser has not answered; guarded by the pipe's mu
  // Set before the conversation is shared, never after.
  std::function<void(Incoming)> onMessage;
  std::function<void()> onEnd;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Incoming> queue;  // guarded by mu
  bool ended = false;          // guarded by mu
  std::optional<Error> endErr;  // guarded by mu

  // With a callback set, nothing is queued and the message is delivered on the calling thread: the
  // reader's, or a writer's own when send refuses a message. What arrives after the end is
  // dropped.
  void push(Incoming in) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      if (!onMessage) queue.push_back(std::move(in));
    }
    if (onMessage) return onMessage(std::move(in));
    cv.notify_one();
  }
  // The first call decides the reason and later ones do nothing, so `onEnd` runs at most once,
  // with this mutex already released. Messages queued before stay readable.
  void end(std::optional<Error> why) {
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      endErr = std::move(why);
    }
    cv.notify_all();
    if (onEnd) onEnd();
  }
};

// Where a call of the pipe's own sleeps until route or the reader's end fills it. The condition
// variable is the "any" kind because waiting with a stop token needs it.
struct Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  Result<std::string> reply;
};

}  // namespace

// Reads the id from the start of a message that was cut off and so is no longer valid JSON. It
// must be the first member: {"id":12,"resu gives 12, while a head that starts with another member
// gives 0. The pipe's ids start at 1, so 0 can mean none.
int64_t LeadingReplyID(std::string_view head) {
  const size_t open = head.find_first_not_of(" \t\r\n");
  if (open == std::string_view::npos || head[open] != '{') return 0;
  head.remove_prefix(open + 1);
  // When only blanks are left the search returns npos; the min turns that into dropping what
  // remains, and the next test fails.
  head.remove_prefix(std::min(head.find_first_not_of(" \t\r\n"), head.size()));
  if (!head.starts_with("\"id\"")) return 0;
  head.remove_prefix(4);
  head.remove_prefix(std::min(head.find_first_not_of(" \t\r\n"), head.size()));
  if (!head.starts_with(':')) return 0;
  head.remove_prefix(1);
  head.remove_prefix(std::min(head.find_first_not_of(" \t\r\n"), head.size()));
  int64_t id = 0;
  auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), id);
  if (ec != std::errc() || p == head.data()) return 0;
  return id;
}

// --- WebSocket as a conversation -------------------------------------------

namespace {

// Owns the WebSocket and passes calls through, with the mark of a cut message carried along to the
// reader of the conversation.
class WSMessageConn final : public MessageConn {
 public:
  explicit WSMessageConn(std::unique_ptr<WSConn> ws) : ws_(std::move(ws)) {}
  ~WSMessageConn() override { (void)ws_->Close(); }
  Result<Incoming> Read() override {
    WSConn::Message m = TRY(ws_->ReadMessage());
    return Incoming{.payload = std::move(m.payload), .cut = m.cut};
  }
  Status Write(std::string_view msg) override { return ws_->WriteText(msg); }
  void Close() override { (void)ws_->Close(); }

 private:
  std::unique_ptr<WSConn> ws_;
};

}  // namespace

std::unique_ptr<MessageConn> OverWS(std::unique_ptr<WSConn> ws) {
  return std::make_unique<WSMessageConn>(std::move(ws));
}

// --- The pipe -----------------------------------------------------------------

struct BrowserPipe::Impl : std::enable_shared_from_this<BrowserPipe::Impl> {
  std::unique_ptr<NetStream> s;
  size_t maxMessage = 32u << 20;
  std::mutex wmu;  // one message at a time
  std::thread reader;
  // One range for the conversations and the pipe's own calls, so a reply's id points to a single
  // entry of `pending`. Incremented before use, it never hands out 0.
  std::atomic<int64_t> nextID{0};

  // Holds either a conversation or a waiter. The conversation is held weakly, so an unanswered
  // call does not keep a closed one alive.
  struct Pending {
    std::weak_ptr<Chan> chan;
    std::string localID;  // the id as the conversation wrote it
    bool attach = false;  // a reply that names a new session of the conversation's
    std::shared_ptr<Waiter> waiter;  // a call of the pipe's own
  };

  // May be held while a conversation's own mutex is taken, as send does when it refuses a message;
  // taking them the other way round could deadlock.
  std::mutex mu;
  std::unordered_map<int64_t, Pending> pending;  // guarded by mu
  // Sessions of outside conversations (theirs and the ones they opened);
  // every other session is the root's.
  std::unordered_map<std::string, std::weak_ptr<Chan>> owners;  // guarded by mu
  std::weak_ptr<Chan> root;                                     // guarded by mu
  std::vector<std::weak_ptr<Chan>> chans;                       // guarded by mu
  bool ended = false;                                           // guarded by mu
  std::optional<Error> endErr;                                  // guarded by mu

  Error endedError() {
    std::lock_guard lock(mu);
    return endErr ? *endErr : Error(Code::kUnavailable, std::string(kEndedText));
  }

  // The NUL ends the message and goes out in the same locked write, so two writers cannot mix
  // their bytes. Callers do not hold `mu` here, so a slow write does not keep the reader from
  // routing.
  Status writeRaw(std::string msg) {
    msg.push_back('\0');
    std::lock_guard lock(wmu);
    return s->WriteAll(msg);
  }

  // A command of the router's own on `session`; its reply is dropped.
  void fireAndForget(std::string_view session, std::string_view method, const jsx::Value& params) {
    // This id is not entered in `pending`, which is how route comes to drop the reply.
    const int64_t id = ++nextID;
    std::string msg = fmt::format("{{\"id\":{}", id);
    if (!session.empty()) {
      msg += ",\"sessionId\":";
      jsx::AppendQuoted(msg, session);
    }
    msg += ",\"method\":";
    jsx::AppendQuoted(msg, method);
    if (auto p = jsx::Marshal(params)) msg += ",\"params\":" + *p;
    msg += '}';
    (void)writeRaw(std::move(msg));
  }

  Result<std::string> call(const agent::Ctx& ctx, std::string_view method, const jsx::Value& params) {
    // Shared, because route may already have taken the entry when this call gives up; the late
    // reply then fills a waiter that still exists.
    auto w = std::make_shared<Waiter>();
    const int64_t id = ++nextID;
    {
      std::lock_guard lock(mu);
      if (ended) return Fail(endErr ? *endErr : Error(Code::kUnavailable, std::string(kEndedText)));
      // Entered before the message is written, since the reply can arrive before writeRaw returns.
      // The test for `ended` under the same lock keeps out a waiter the finished reader would
      // never fill.
      pending.emplace(id, Pending{.waiter = w});
    }
    std::string msg = fmt::format("{{\"id\":{},\"method\":", id);
    jsx::AppendQuoted(msg, method);
    if (!params.IsAbsent()) msg += ",\"params\":" + TRY(jsx::Marshal(params));
    msg += '}';
    if (auto st = writeRaw(std::move(msg)); !st) {
      std::lock_guard lock(mu);
      pending.erase(id);
      return Fail(st.error());
    }
    std::unique_lock lock(w->mu);
    const auto ready = [&] { return w->ready; };
    // The result is the state of `ready`, so a reply that arrives just as the context ends still
    // counts.
    const bool got = ctx.deadline == agent::Ctx::Clock::time_point::max()
                         ? w->cv.wait(lock, ctx.stop, ready)
                         : w->cv.wait_until(lock, ctx.stop, ctx.deadline, ready);
    if (!got) {
      // The waiter's lock goes first, so it is never held together with the pipe's.
      lock.unlock();
      std::lock_guard again(mu);
      pending.erase(id);
      return Fail(ContextError(ctx));
    }
    return std::move(w->reply);
  }

  static void fill(Waiter& w, Result<std::string> r) {
    {
      std::lock_guard lock(w.mu);
      w.reply = std::move(r);
      w.ready = true;
    }
    w.cv.notify_all();
  }

  // What a conversation sends, with its id mapped and, for an outside one,
  // its session put in.
  Status send(const std::shared_ptr<Chan>& c, std::string_view msg) {
    // The scan finds the offsets at which the message is spliced below; the text between them is
    // copied as the sender wrote it.
    const Top t = scanTop(msg);
    if (!t.object) return Fail(Code::kInvalid, "CDP 消息不是 JSON 对象");
    const std::string localID = t.idEnd > 0 ? std::string(msg.substr(t.idBegin, t.idEnd - t.idBegin)) : "0";
    // Answered here with the first id and not sent on: the browser's refusal would carry an id
    // that belongs to no entry.
    if (t.twice) {
      c->push(Incoming{.payload = fmt::format(R"({{"id":{},"error":{{"code":-32600,"message":"{}"}}}})",
                                              t.firstID.empty() ? localID : t.firstID, kAmbiguousText)});
      return {};
    }
    std::string inject;
    {
      std::lock_guard lock(mu);
      if (ended) return Fail(endErr ? *endErr : Error(Code::kUnavailable, std::string(kEndedText)));
      if (!c->root) {
        // An outside conversation may use its own session and those it opened. If it owns "A" and
        // opened "B", a message without a session goes out on "A", one for "A" or "B" passes
        // unchanged, and one for "C" is refused.
        if (t.sidEnd == 0 && t.session.empty()) {
          inject = c->session;
        } else if (t.session != c->session) {
          auto it = owners.find(t.session);
          if (it == owners.end() || it->second.lock() != c) {
            // Another's session, or none: answered as the browser answers
            // an unknown one, without reaching it.
            c->push(Incoming{.payload = fmt::format(R"({{"id":{},"error":{{"code":-32001,"message":"{}"}}}})",
                                                    localID, kNoSessionText)});
            return {};
          }
        }
      }
    }
    const int64_t id = ++nextID;
    {
      std::lock_guard lock(mu);
      // With a bound of 2, a third call is refused while two are unanswered. The root has no
      // bound.
      if (!c->root && c->maxPending > 0 && c->pending >= c->maxPending) {
        std::string refusal = fmt::format(R"({{"id":{},"error":{{"code":-32000,"message":"{}"}})", localID,
                                          kTooManyPendingText);
        // A call on one of its tab sessions is answered there, as the
        // browser's reply would be: the client looks for the call in it.
        if (!t.session.empty() && t.session != c->session) {
          refusal += ",\"sessionId\":";
          jsx::AppendQuoted(refusal, t.session);
        }
        refusal += '}';
        c->push(Incoming{.payload = std::move(refusal)});
        return {};
      }
      // Counted and entered under the lock that tested the bound, so two writers cannot both take
      // the last place, and before the write, because the reply may come first.
      ++c->pending;
      pending.emplace(id, Pending{.chan = c,
                                  .localID = localID,
                                  .attach = !c->root && (t.method == "Target.attachToTarget" ||
                                                         t.method == "Target.attachToBrowserTarget")});
    }
    std::string out;
    out.reserve(msg.size() + inject.size() + 32);
    // From session "A", {"id":7,"method":"X"} with the new id 41 becomes
    // {"sessionId":"A","id":41,"method":"X"}. White space before the brace is kept.
    out.append(msg.substr(0, t.open + 1));
    if (!inject.empty()) {
      out += "\"sessionId\":";
      jsx::AppendQuoted(out, inject);
      out += ',';
    }
    if (t.idEnd > 0) {
      out.append(msg.substr(t.open + 1, t.idBegin - t.open - 1));
      out += std::to_string(id);
      out.append(msg.substr(t.idEnd));
    } else {
      // A message without an id gets one too, so its reply finds the sender, where it arrives with
      // id 0.
      out += fmt::format("\"id\":{},", id);
      out.append(msg.substr(t.open + 1));
    }
    if (auto st = writeRaw(std::move(out)); !st) {
      std::lock_guard lock(mu);
      // The count drops only if the entry was still there; a close or the reader may have removed
      // it in the meantime.
      if (pending.erase(id) > 0 && c->pending > 0) --c->pending;
      return st;
    }
    return {};
  }

  void closeChan(const std::shared_ptr<Chan>& c) {
    std::vector<std::string> children;
    {
      std::lock_guard lock(mu);
      // Its calls the browser has not answered go with it: a reply would
      // reach no one, and a client that leaves many behind would otherwise
      // keep them while the browser runs.
      std::erase_if(pending, [&](const auto& kv) {
        // The pipe's own calls name no conversation and would otherwise look like those of one
        // that is gone.
        if (kv.second.waiter) return false;
        auto owner = kv.second.chan.lock();
        return !owner || owner == c;
      });
      c->pending = 0;
      if (c->root) {
        // A later OpenRoot may have put another conversation here, which closing the old one must
        // leave in place.
        if (root.lock() == c) root.reset();
      } else {
        for (auto it = owners.begin(); it != owners.end();) {
          auto owner = it->second.lock();
          if (!owner || owner == c) {
            // Collects the sessions this conversation opened, apart from its own, for the
            // detaching below. Entries whose conversation is gone are swept out in the same pass.
            if (owner && it->first != c->session) children.push_back(it->first);
            it = owners.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
    // Called with the pipe's lock released, because `onEnd` may run the caller's code.
    c->end(std::nullopt);
    if (c->root || c->session.empty() || Ended()) return;
    // The commands for the opened sessions travel on the conversation's own session, so that one
    // has to be detached last, by a command without a session.
    for (const auto& child : children) {
      fireAndForget(c->session, "Target.detachFromTarget", jsx::Obj({{"sessionId", child}}));
    }
    fireAndForget("", "Target.detachFromTarget", jsx::Obj({{"sessionId", c->session}}));
  }

  bool Ended() {
    std::lock_guard lock(mu);
    return ended;
  }

  // A call of a conversation came back: one fewer waits. Under mu.
  static std::shared_ptr<Chan> answered(const Pending& p) {
    auto c = p.chan.lock();
    // closeChan sets the count to 0, so it must not be taken below that.
    if (c && c->pending > 0) --c->pending;
    return c;
  }

  // Replaces the reply's id by the conversation's own: in place when it is
  // not longer (blanks after a number are valid JSON).
  static void mapID(std::string& msg, size_t begin, size_t end, const std::string& local) {
    // Going from 1234 back to 7 writes the digit and three blanks, and nothing behind it moves. A
    // longer id shifts the rest of the message, which makes later offsets stale.
    if (local.size() <= end - begin) {
      std::copy(local.begin(), local.end(), msg.begin() + static_cast<ptrdiff_t>(begin));
      std::fill(msg.begin() + static_cast<ptrdiff_t>(begin + local.size()), msg.begin() + static_cast<ptrdiff_t>(end),
                ' ');
    } else {
      msg.replace(begin, end - begin, local);
    }
  }

  // Runs on the reader's thread alone, so messages reach a conversation in the order the browser
  // sent them. Delivery and the filling of waiters happen after the lock is released.
  void route(Incoming in) {
    if (in.cut) {
      // Only its id is known: the call it answers fails, nothing else.
      const int64_t id = LeadingReplyID(in.payload);
      if (id == 0) return;
      Pending p;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(id);
        if (it == pending.end()) return;
        p = std::move(it->second);
        pending.erase(it);
        answered(p);
      }
      if (p.waiter) return fill(*p.waiter, Fail(Code::kTooLarge, std::string(kReplyTooLargeText)));
      if (auto c = p.chan.lock()) {
        c->push(Incoming{.payload = fmt::format(R"({{"id":{},"error":{{"code":-32000,"message":"{}"}}}})", p.localID,
                                                kReplyTooLargeText)});
      }
      return;
    }
    std::string& msg = in.payload;
    Top t = scanTop(msg);
    if (!t.object) return;
    int64_t id = 0;
    if (t.idEnd > 0) {
      auto [ptr, ec] = std::from_chars(msg.data() + t.idBegin, msg.data() + t.idEnd, id);
      // An id that is not a number the pipe could have given is treated as none.
      if (ec != std::errc()) id = 0;
    }
    if (id != 0) {
      Pending p;
      std::shared_ptr<Chan> c;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(id);
        // Nobody waits for this id: it was the router's own command, the call gave up, or its
        // conversation was closed.
        if (it == pending.end()) return;
        p = std::move(it->second);
        pending.erase(it);
        c = answered(p);
        if (c && p.attach && !t.error) {
          // The new session is recorded before the reply is delivered, so a message the client
          // sends on it at once is already accepted by send.
          if (std::string sid = resultMember(t.result, "sessionId"); !sid.empty()) owners[sid] = c;
        }
      }
      if (p.waiter) {
        if (t.error) {
          auto v = jsx::Decode(msg);
          const jsx::Value e = v ? jsx::Get(*v, "error") : jsx::Value();
          const double code = jsx::Num(jsx::Get(e, "code"));
          // An error without a usable code reports 0, since converting NaN to an int is undefined.
          return fill(*p.waiter, Fail(Code::kInvalid, fmt::format("CDP 错误 {}：{}", std::isnan(code) ? 0 : static_cast<int>(code),
                                                                  jsx::Str(jsx::Get(e, "message")))));
        }
        // A null result is handed to the caller as empty text.
        return fill(*p.waiter, std::string(t.result == "null" ? std::string_view() : t.result));
      }
      if (!c) return;
      // The conversation did not write its own session, so it does not see it either; sessions it
      // opened stay named. This comes before mapID, which may move the text the offsets refer to.
      if (!c->root && !t.session.empty() && t.session == c->session) blankSession(msg, t);
      mapID(msg, t.idBegin, t.idEnd, p.localID);
      c->push(std::move(in));
      return;
    }
    if (t.method.empty()) return;

    std::shared_ptr<Chan> c;
    {
      std::lock_guard lock(mu);
      if (!t.session.empty()) {
        if (auto it = owners.find(t.session); it != owners.end()) c = it->second.lock();
      }
      // A session without a living owner falls to the root; with no root open, the event is
      // dropped further down.
      if (!c) c = root.lock();
      if (t.method == "Target.attachedToTarget") {
        auto v = jsx::Decode(t.params);
        const std::string sid = v ? jsx::Str(jsx::Get(*v, "sessionId")) : std::string();
        const std::string type = v ? jsx::Str(jsx::Get(jsx::Get(*v, "targetInfo"), "type")) : std::string();
        // An outside conversation's own browser session: its reply names it.
        if (t.session.empty() && type == "browser") return;
        // A session attached from one the conversation owns becomes its own too, and later events
        // on it go the same way.
        if (c && !c->root && !sid.empty()) owners[sid] = c;
      } else if (t.method == "Target.detachedFromTarget") {
        auto v = jsx::Decode(t.params);
        // The receiver was chosen above, so removing the entry does not keep this event from being
        // delivered.
        if (v) owners.erase(jsx::Str(jsx::Get(*v, "sessionId")));
      }
    }
    if (!c) return;
    if (!c->root && t.session == c->session) blankSession(msg, t);
    c->push(std::move(in));
  }

  // One read may hold several messages or a piece of one. With "ab", a NUL and "cd", "ab"
  // completes the message in `buf` and is routed, and "cd" waits there for the next read.
  void run() {
    std::string buf;
    std::string head;  // of a message past the cap
    bool skipping = false;
    std::optional<Error> why;
    char chunk[64 * 1024];
    for (;;) {
      auto n = s->ReadSome(chunk, sizeof chunk);
      if (!n) {
        // A plain end of the stream leaves `why` empty, which the conversations see as an ordinary
        // end; other failures are passed on to them.
        if (!IsEndOfStream(n.error())) why = n.error();
        break;
      }
      std::string_view got(chunk, *n);
      while (!got.empty()) {
        const size_t nul = got.find('\0');
        const std::string_view part = got.substr(0, nul);
        if (skipping) {
          if (head.size() < kCutHead) head.append(part.substr(0, kCutHead - head.size()));
        } else if (buf.size() + part.size() > maxMessage) {
          // With a cap of 10, 8 bytes held and 5 more coming, the message is given up: only its
          // first bytes are kept, for LeadingReplyID, and the rest is read past up to the NUL.
          skipping = true;
          head = buf.substr(0, kCutHead);
          if (head.size() < kCutHead) head.append(part.substr(0, kCutHead - head.size()));
          // Swapping with an empty string gives the memory back, which clear() need not do.
          std::string().swap(buf);
        } else {
          buf.append(part);
        }
        if (nul == std::string_view::npos) break;
        got.remove_prefix(nul + 1);
        if (skipping) {
          route(Incoming{.payload = std::move(head), .cut = true});
          // A moved-from string has no promised content, so it is emptied before it is used again.
          head.clear();
          skipping = false;
        } else {
          route(Incoming{.payload = std::move(buf)});
          buf.clear();
        }
      }
    }

    std::unordered_map<int64_t, Pending> taken;
    std::vector<std::weak_ptr<Chan>> all;
    {
      std::lock_guard lock(mu);
      // Set under the same lock that empties the tables, so a call either was entered before and
      // is failed below, or sees the end and does not start.
      ended = true;
      endErr = why;
      taken.swap(pending);
      all.swap(chans);
      owners.clear();
      root.reset();
    }
    const Error err = why ? *why : Error(Code::kUnavailable, std::string(kEndedText));
    // Works on the local copies with the lock released, since filling a waiter and ending a
    // conversation take other locks and may run callbacks.
    for (auto& [id, p] : taken) {
      if (p.waiter) fill(*p.waiter, Fail(err));
    }
    for (auto& w : all) {
      if (auto c = w.lock()) c->end(why);
    }
  }
};

namespace {

class PipeConn final : public MessageConn {
 public:
  PipeConn(std::shared_ptr<BrowserPipe::Impl> pipe, std::shared_ptr<Chan> chan)
      : pipe_(std::move(pipe)), chan_(std::move(chan)) {}
  ~PipeConn() override { Close(); }

  Result<Incoming> Read() override {
    std::unique_lock lock(chan_->mu);
    // Waiting messages are handed out even after the end, and only an empty queue reports it. With
    // a callback set the queue stays empty, so this returns only at the end.
    chan_->cv.wait(lock, [&] { return !chan_->queue.empty() || chan_->ended; });
    if (!chan_->queue.empty()) {
      Incoming in = std::move(chan_->queue.front());
      chan_->queue.pop_front();
      return in;
    }
    if (chan_->endErr) return Fail(*chan_->endErr);
    return Fail(ErrEndOfStream());
  }
  Status Write(std::string_view msg) override {
    {
      // Released before send is called, which may push a refusal to this same conversation and
      // lock it again.
      std::lock_guard lock(chan_->mu);
      if (chan_->ended) return Fail(Code::kUnavailable, std::string(kEndedText));
    }
    return pipe_->send(chan_, msg);
  }
  void Close() override {
    // An explicit Close and the destructor both come here; the flag keeps the session from being
    // detached twice.
    std::call_once(closed_, [this] { pipe_->closeChan(chan_); });
  }

 private:
  std::shared_ptr<BrowserPipe::Impl> pipe_;
  std::shared_ptr<Chan> chan_;
  std::once_flag closed_;
};

}  // namespace

Result<BrowserPipe::Ends> BrowserPipe::MakeEnds() {
  int fds[2];
  // Both ends close on exec, so a child process gets one only if it is passed on expressly.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail(Error::FromErrno("socketpair", errno));
  }
  return Ends{osutil::UniqueFd(fds[0]), osutil::UniqueFd(fds[1])};
}

std::shared_ptr<BrowserPipe> BrowserPipe::Start(osutil::UniqueFd ours, size_t maxMessage) {
  auto impl = std::make_shared<Impl>();
  impl->s = std::make_unique<NetStream>(std::move(ours));
  impl->maxMessage = maxMessage;
  // The reader shares the state: a pipe let go on another thread's last
  // reference still finds it while it ends.
  impl->reader = std::thread([self = impl] { self->run(); });
  return std::shared_ptr<BrowserPipe>(new BrowserPipe(std::move(impl)));
}

BrowserPipe::BrowserPipe(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserPipe::~BrowserPipe() {
  // Shutting the stream wakes the reader from its read, so the join below comes to an end.
  Close();
  if (impl_->reader.joinable()) {
    // The last reference may be dropped inside a callback on the reader's own thread, which cannot
    // join itself. Detached, it finishes on the state it shares.
    if (impl_->reader.get_id() == std::this_thread::get_id()) {
      impl_->reader.detach();
    } else {
      impl_->reader.join();
    }
  }
}

Result<std::unique_ptr<MessageConn>> BrowserPipe::OpenRoot() {
  auto c = std::make_shared<Chan>();
  c->root = true;
  std::shared_ptr<Chan> old;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->ended) return Fail(impl_->endErr ? *impl_->endErr : Error(Code::kUnavailable, std::string(kEndedText)));
    // There is one root at a time: the new one takes the events from here on, and the old one is
    // ended once the lock is released.
    old = impl_->root.lock();
    impl_->root = c;
    // Drops the entries of conversations that are gone, so the list does not grow with every one
    // opened.
    std::erase_if(impl_->chans, [](const std::weak_ptr<Chan>& w) { return w.expired(); });
    impl_->chans.push_back(c);
  }
  if (old) old->end(std::nullopt);
  return std::unique_ptr<MessageConn>(new PipeConn(impl_, c));
}

Result<std::unique_ptr<MessageConn>> BrowserPipe::OpenSession(const agent::Ctx& ctx, std::string_view targetID,
                                                              SessionOptions opts) {
  // An empty target asks for a session on the browser itself. For a page, "flatten" makes the
  // session's messages travel on this same connection, marked with its id, which the routing
  // relies on.
  auto raw = targetID.empty()
                 ? TRY(impl_->call(ctx, "Target.attachToBrowserTarget", {}))
                 : TRY(impl_->call(ctx, "Target.attachToTarget",
                                   jsx::Obj({{"targetId", std::string(targetID)}, {"flatten", true}})));
  const std::string sid = resultMember(raw, "sessionId");
  if (sid.empty()) return Fail(Code::kUnavailable, "浏览器未返回调试会话");
  auto c = std::make_shared<Chan>();
  c->session = sid;
  c->maxPending = opts.maxPending;
  // Both callbacks are set before the conversation is entered in the tables, because the reader
  // then uses them without a lock.
  c->onMessage = std::move(opts.onMessage);
  c->onEnd = std::move(opts.onEnd);
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->ended) {
      impl_->owners[sid] = c;
      std::erase_if(impl_->chans, [](const std::weak_ptr<Chan>& w) { return w.expired(); });
      impl_->chans.push_back(c);
    }
  }
  // If the reader finished during the attach, the conversation was not entered and would never
  // hear of the end, so opening it fails here.
  if (impl_->Ended()) return Fail(impl_->endedError());
  return std::unique_ptr<MessageConn>(new PipeConn(impl_, c));
}

Result<std::string> BrowserPipe::Call(const agent::Ctx& ctx, std::string_view method, const jsx::Value& params) {
  return impl_->call(ctx, method, params);
}

bool BrowserPipe::Ended() const { return impl_->Ended(); }

size_t BrowserPipe::PendingCalls() const {
  std::lock_guard lock(impl_->mu);
  // Counts the conversations' calls and the pipe's own, but not the router's commands, which are
  // never entered.
  return impl_->pending.size();
}

// Only shuts the stream; the reader notices and does the cleaning up, so Ended() may turn true a
// little later.
void BrowserPipe::Close() { impl_->s->Shutdown(); }

}  // namespace vesk::cdp
