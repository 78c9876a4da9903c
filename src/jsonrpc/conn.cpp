/*
 * Runs a JSON-RPC connection over two descriptors, one JSON object per line. A read thread splits
 * the input into lines, hands each reply to the slot of the call waiting for it, and queues
 * notifications for a dispatch thread, which runs their handlers in order of arrival. Requests run
 * on that thread or on one of their own, depending on the options. Callers write from their own
 * threads under one lock. Whatever ends the connection goes through `finish`, which keeps the
 * first reason, fails the waiting calls and makes an eventfd readable so that blocked reads and
 * writes give up.
 */
#include "jsonrpc/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/safe.h"
#include "base/strings.h"
#include "jsx/jsx.h"
#include "osutil/process.h"

namespace vesk::jsonrpc {

// ---------------------------------------------------------------------------
// Errors

std::string RPCError::Text() const {
  // The data is added only when it says something the message does not: code 5, message "bad" and
  // data {"a":1} give `jsonrpc error 5: bad ({"a":1})`, while data {} or null adds nothing.
  std::string_view d = TrimJSON(data);
  if (!d.empty() && d != "null" && d != "{}" && d != "\"\"" &&
      message.find(d) == std::string::npos) {
    return fmt::format("jsonrpc error {}: {} ({})", code, message, d);
  }
  return fmt::format("jsonrpc error {}: {}", code, message);
}

CallError::CallError(RPCError r) : err(Code::kUnknown, r.Text()), rpc(std::move(r)) {}

const Error& ErrConnClosed() {
  static const Error err(Code::kUnavailable, "jsonrpc connection closed");
  return err;
}

bool IsConnClosed(const Error& err) {
  // Errors are passed around as copies, so they are matched by code and message and not by
  // address.
  return err.code == ErrConnClosed().code && err.message == ErrConnClosed().message;
}
// An error reply sent by the peer never counts as a closed connection, whatever its text says.
bool IsConnClosed(const CallError& err) { return !err.rpc && IsConnClosed(err.err); }

// ---------------------------------------------------------------------------
// Signal

struct Signal::State {
  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  bool fired = false;  // guarded by mu
};

// Copies of a signal share this state, so a copy held by a queued barrier can wake whoever waits
// on another.
Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::Fire() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->fired) return;
    state_->fired = true;
  }
  state_->cv.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

void Signal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->fired; });
}

bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->fired; });
}

bool Signal::WaitCtx(const Ctx& ctx) const {
  std::unique_lock lock(state_->mu);
  // The result is the predicate's value, so a signal that has fired gives true even when `ctx` is
  // already cancelled or past its deadline.
  return state_->cv.wait_until(lock, ctx.stop, ctx.deadline, [&] { return state_->fired; });
}

// ---------------------------------------------------------------------------
// Line reading

const Error& LineReader::ErrEOF() {
  static const Error err(Code::kUnavailable, "EOF");
  return err;
}

// Returns the next line, trimmed. On end of input, closing or a read error, `text` holds the
// unfinished line gathered so far next to `err`, so callers must look at `text` before acting on
// `err`. A line that is too long yields the error alone.
LineReader::Line LineReader::ReadLineLimited(int64_t max) {
  const size_t limit = max <= 0 ? 0 : static_cast<size_t>(max);
  auto tooLong = [&] {
    return Line{.text = {},
                .err = Error(Code::kTooLarge, fmt::format("jsonrpc frame exceeds {} bytes", max))};
  };
  std::string line;
  for (;;) {
    std::string_view avail(buf_.data() + start_, end_ - start_);
    size_t lf = avail.find('\n');
    size_t take = lf == std::string_view::npos ? avail.size() : lf + 1;
    // The newline counts towards the limit: with a limit of 10, nine characters and the newline
    // pass, ten and the newline do not. Testing before the append keeps `line` from growing past
    // the limit.
    if (line.size() + take > limit) return tooLong();
    line.append(avail.substr(0, take));
    start_ += take;
    if (lf != std::string_view::npos)
      return Line{.text = std::string(TrimSpace(line)), .err = std::nullopt};

    // Refill the buffer.
    start_ = end_ = 0;
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Line{.text = std::string(TrimSpace(line)), .err = Error::FromErrno("poll", errno)};
      }
      // Tested before the input is read, so once the connection has ended, data still in the pipe
      // is left unread.
      if (p[1].revents != 0) {
        return Line{.text = std::string(TrimSpace(line)),
                    .err = Error(Code::kIO, "read: file already closed")};
      }
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n > 0) {
        end_ = static_cast<size_t>(n);
        break;
      }
      if (n == 0) return Line{.text = std::string(TrimSpace(line)), .err = ErrEOF()};
      // The descriptor is non-blocking, so a read that finds nothing goes back to `poll`, where
      // the wake descriptor is watched too.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Line{.text = std::string(TrimSpace(line)), .err = Error::FromErrno("read", errno)};
    }
  }
}

// ---------------------------------------------------------------------------
// The connection

namespace {

// One decoded incoming message.
struct Envelope {
  // Kept as raw JSON, quotes included, so that an answer can repeat the id exactly as the peer
  // sent it.
  RawJSON id;
  std::string method;
  RawJSON params;
  RawJSON result;
  std::optional<RPCError> error;
};

// Decodes an incoming line strictly: a member of the wrong type drops it.
std::optional<Envelope> decodeEnvelope(std::string_view line) {
  auto members = ObjectMembers(line);
  if (!members) return std::nullopt;
  Envelope env;
  // Unknown keys are skipped, and a repeated key replaces the earlier value. "jsonrpc" must be a
  // string or null, but which version it names is not checked.
  for (const RawMember& m : *members) {
    if (m.key == "jsonrpc" || m.key == "method") {
      if (IsNullish(m.value)) continue;
      auto s = Unquote(m.value);
      if (!s) return std::nullopt;
      if (m.key == "method") env.method = std::move(*s);
    } else if (m.key == "id") {
      env.id = std::string(m.value);
    } else if (m.key == "params") {
      env.params = std::string(m.value);
    } else if (m.key == "result") {
      env.result = std::string(m.value);
    } else if (m.key == "error") {
      if (IsNullish(m.value)) {
        env.error.reset();
        continue;
      }
      auto fields = ObjectMembers(m.value);
      if (!fields) return std::nullopt;
      RPCError e;
      for (const RawMember& f : *fields) {
        // A null field keeps its default and does not refuse the message.
        if (IsNullish(f.value)) continue;
        if (f.key == "code") {
          auto code = ParseInt(f.value);
          if (!code) return std::nullopt;
          e.code = *code;
        } else if (f.key == "message") {
          auto s = Unquote(f.value);
          if (!s) return std::nullopt;
          e.message = std::move(*s);
        } else if (f.key == "data") {
          e.data = std::string(f.value);
        }
      }
      env.error = std::move(e);
    }
  }
  return env;
}

// The key under which a call waits: the id's text, unquoted when it is a
// string, so that 7 and "7" answer the same call.
std::string idKey(std::string_view raw) {
  raw = TrimJSON(raw);
  if (KindOf(raw) == RawKind::kString) {
    if (auto s = Unquote(raw)) return *s;
  }
  return std::string(raw);
}

// A null id counts as none, so a message with a method and "id":null is handled as a notification
// and gets no reply.
bool hasID(std::string_view raw) { return !IsNullish(raw); }

// Call this only after a wait on `ctx` ended without its result: anything other than a requested
// stop is reported as a timeout.
std::unexpected<Error> ctxErr(const Ctx& ctx) {
  if (ctx.stop.stop_requested()) return Fail(Code::kCanceled, "context canceled");
  return Fail(Code::kTimeout, "context deadline exceeded");
}

// Without this flag a read or write could block inside the system call, where the wake descriptor
// cannot reach it. The flag belongs to the open file description, so duplicates of the descriptor
// see it as well.
void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The one-slot reply queue of a waiting call.
struct Slot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Envelope> reply;  // guarded by mu
  bool closed = false;            // guarded by mu

  // An empty `env` means the connection ended. It leaves a stored reply in place, so an answer
  // that arrived just before the end still reaches its caller.
  void Put(std::optional<Envelope> env) {
    {
      std::lock_guard lock(mu);
      if (env) {
        reply = std::move(env);
      } else {
        closed = true;
      }
    }
    cv.notify_all();
  }
};

struct QueueItem {
  std::string method;
  RawJSON params;
  std::function<void()> barrier;  // set for flushes and serialised requests
};

}  // namespace

// Shared by the connection, its two threads and each pending wait function, and so outlives the
// `Conn` when one of them is still running. `finish` may be called with `writeMu` held, so
// `writeMu` must not be taken while holding any of the other locks. Handlers run with none of them
// held.
struct Conn::Impl {
  Handlers handlers;
  ConnOptions opts;
  osutil::UniqueFd wake;  // an eventfd, readable once the connection ended

  std::mutex writeMu;
  osutil::UniqueFd w;                    // guarded by writeMu
  std::atomic<bool> closeWAsked{false};  // `Close` left closing `w` to the writer

  osutil::UniqueFd r;  // read only by the read thread, which closes it

  std::atomic<int64_t> nextID{0};

  std::mutex pendMu;
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending;  // guarded by pendMu
  bool closed = false;                                             // guarded by pendMu
  Signal closeCh;

  mutable std::mutex errMu;
  std::optional<Error> readErr;  // guarded by errMu

  std::mutex nqMu;
  std::condition_variable nqCond;
  std::deque<QueueItem> nq;          // guarded by nqMu
  bool nqDone = false;               // guarded by nqMu
  std::vector<Signal> flushWaiters;  // guarded by nqMu; fired at the end

  std::thread readThread, dispatchThread;

  void finish(const Error& err);
  Status writeLine(std::string line);
  std::string head() const { return opts.omitJSONRPC ? "{" : R"({"jsonrpc":"2.0",)"; }
  void readLoop();
  void dispatchLoop();
  void handleLine(std::string_view line);
  void enqueue(QueueItem item);
  void startRequest(RawJSON id, std::string method, RawJSON params);
  Status respondError(std::string_view id, int64_t code, std::string_view message) {
    return writeLine(fmt::format(R"({}"id":{},"error":{{"code":{},"message":{}}}}})", head(), id,
                                 code, jsx::Quote(message)));
  }
};

// May be called several times and from several threads: the first `err` stays as the reason, and
// later calls find nothing left to fail.
void Conn::Impl::finish(const Error& err) {
  {
    // The reason is stored before `closed` is set, because `StartCall` reads it as soon as it sees
    // `closed`.
    std::lock_guard lock(errMu);
    if (!readErr) readErr = err;
  }
  std::vector<std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lock(pendMu);
    if (!closed) {
      closed = true;
      closeCh.Fire();
      for (auto& [key, slot] : pending) waiting.push_back(std::move(slot));
      pending.clear();
    }
  }
  for (auto& slot : waiting) slot->Put(std::nullopt);
  std::vector<Signal> flushes;
  {
    std::lock_guard lock(nqMu);
    // From here on `enqueue` drops new items, but those already queued are still delivered before
    // the dispatch thread ends.
    nqDone = true;
    flushes.swap(flushWaiters);
  }
  nqCond.notify_all();
  for (auto& s : flushes) s.Fire();
  // Wakes the read thread and any writer waiting for room in the pipe.
  uint64_t one = 1;
  (void)!::write(wake.Get(), &one, sizeof one);
}

Status Conn::Impl::writeLine(std::string line) {
  line.push_back('\n');
  // Held for the whole line, so that lines from different threads do not mix.
  std::lock_guard lock(writeMu);
  Status st;
  if (!w) {
    st = Fail(Code::kIO, "write: file already closed");
  } else {
    st = osutil::WriteAllUnless(w.Get(), line, wake.Get());
    // Given up because the connection ended: report why it ended.
    if (!st && st.error().code == Code::kCanceled) {
      std::lock_guard errLock(errMu);
      st = Fail(readErr.value_or(ErrConnClosed()));
    }
  }
  // A failed write ends the whole connection: part of the line may already be in the pipe, and the
  // peer could no longer tell where the next message starts.
  if (!st) finish(st.error());
  if (closeWAsked.load()) w.Reset();
  return st;
}

void Conn::Impl::readLoop() {
  LineReader reader(r.Get(), wake.Get());
  const int64_t limit = opts.maxLineBytes;
  for (;;) {
    LineReader::Line line = reader.ReadLineLimited(limit);
    // Handled before the error, since the last line may arrive without a newline, together with
    // the end of input.
    if (!line.text.empty()) handleLine(line.text);
    if (line.err) {
      // A plain end of input is the ordinary way to end and is reported as a closed connection;
      // other errors keep their own text.
      const bool eof = line.err->message == LineReader::ErrEOF().message;
      finish(eof ? ErrConnClosed() : *line.err);
      break;
    }
  }
  r.Reset();
}

void Conn::Impl::handleLine(std::string_view line) {
  if (line.empty() || line[0] != '{') return;  // log text on stdout, or a batch
  std::optional<Envelope> env = decodeEnvelope(line);
  if (!env) return;
  bool withID = hasID(env->id);
  bool withMethod = !env->method.empty();
  // A reply has an id and no method, a notification a method and no id, a request both. A message
  // with neither falls through and is ignored.
  if (withID && !withMethod) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(pendMu);
      auto it = pending.find(idKey(env->id));
      if (it == pending.end()) return;  // never sent, answered or abandoned
      slot = std::move(it->second);
      // Removed under the lock, so a second reply with the same id finds no slot and is dropped.
      pending.erase(it);
    }
    slot->Put(std::move(env));
  } else if (withMethod && !withID) {
    enqueue({.method = std::move(env->method), .params = std::move(env->params), .barrier = {}});
  } else if (withMethod && withID) {
    if (!handlers.onRequest) {
      (void)respondError(env->id, -32601, "method not handled");
      return;
    }
    // Takes precedence over `serializeRequests`. The handler runs on the dispatch thread itself,
    // so the notifications behind it wait until it returns.
    if (opts.inlineRequests) {
      auto fn = handlers.onRequest;
      // The parts sit behind shared pointers because `std::function` needs a copyable callable;
      // the barrier runs once and moves the values out.
      auto id = std::make_shared<RawJSON>(std::move(env->id));
      auto method = std::make_shared<std::string>(std::move(env->method));
      auto params = std::make_shared<RawJSON>(std::move(env->params));
      enqueue({.method = {}, .params = {}, .barrier = [fn, id, method, params] {
                 Safe("jsonrpc 请求 " + *method, [&] { fn(std::move(*id), *method, std::move(*params)); });
               }});
      return;
    }
    // Started straight from the read thread, the request may overtake notifications that arrived
    // before it and are still queued.
    if (!opts.serializeRequests) {
      startRequest(std::move(env->id), std::move(env->method), std::move(env->params));
      return;
    }
    auto id = std::make_shared<RawJSON>(std::move(env->id));
    auto method = std::make_shared<std::string>(std::move(env->method));
    auto params = std::make_shared<RawJSON>(std::move(env->params));
    // Only the start is queued: notifications that arrived earlier have been delivered by then,
    // but the handler runs on its own thread and does not hold up later ones.
    enqueue({.method = {}, .params = {}, .barrier = [this, id, method, params] {
               startRequest(std::move(*id), std::move(*method), std::move(*params));
             }});
  }
}

void Conn::Impl::enqueue(QueueItem item) {
  {
    std::lock_guard lock(nqMu);
    if (nqDone) return;
    nq.push_back(std::move(item));
  }
  nqCond.notify_one();
}

void Conn::Impl::startRequest(RawJSON id, std::string method, RawJSON params) {
  // The handler may wait for a user for minutes: it never holds up the
  // connection's own threads.
  auto fn = handlers.onRequest;
  // Detached and holding its own copy of the handler, the thread may outlive the connection. What
  // the handler refers to must therefore live long enough by other means.
  std::thread([fn = std::move(fn), id = std::move(id), method = std::move(method),
               params = std::move(params)]() mutable {
    Safe("jsonrpc 请求 " + method, [&] { fn(std::move(id), method, std::move(params)); });
  }).detach();
}

void Conn::Impl::dispatchLoop() {
  for (;;) {
    std::deque<QueueItem> batch;
    {
      std::unique_lock lock(nqMu);
      nqCond.wait(lock, [&] { return !nq.empty() || nqDone; });
      if (nq.empty()) return;  // ended, and everything queued was delivered
      // Taking the whole queue at once lets the handlers run without `nqMu`, so the read thread
      // can go on queuing meanwhile.
      batch.swap(nq);
    }
    for (QueueItem& item : batch) {
      if (item.barrier) {
        item.barrier();
      } else if (handlers.onNotify) {
        Safe("jsonrpc 通知 " + item.method,
             [&] { handlers.onNotify(std::move(item.method), std::move(item.params)); });
      }
    }
  }
}

Result<std::unique_ptr<Conn>> Conn::New(osutil::UniqueFd r, osutil::UniqueFd w, Handlers handlers,
                                        ConnOptions opts) {
  auto impl = std::make_shared<Impl>();
  // Without it neither `Close` nor a failure could wake the read thread.
  impl->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return Fail(Error::FromErrno("eventfd", errno));
  impl->handlers = std::move(handlers);
  if (opts.maxLineBytes <= 0) opts.maxLineBytes = kDefaultMaxLineBytes;
  impl->opts = opts;
  setNonBlocking(r.Get());
  setNonBlocking(w.Get());
  impl->r = std::move(r);
  impl->w = std::move(w);
  // Each thread holds a reference to the state, which keeps it alive when a callback destroys the
  // `Conn`.
  impl->readThread = std::thread([impl] { impl->readLoop(); });
  impl->dispatchThread = std::thread([impl] { impl->dispatchLoop(); });
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

// Closing first is what makes the threads end. Joining the dispatch thread also waits for the
// items still queued, so handlers can run until this returns and what they use must exist until
// then.
Conn::~Conn() {
  (void)Close();
  for (std::thread* t : {&impl_->readThread, &impl_->dispatchThread}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();  // destroyed from its own callback: it ends by itself
    } else {
      t->join();
    }
  }
}

// Sends the request at once and returns a function that waits for the reply, so a caller can have
// several requests under way before waiting for any. Failures to send are reported here, the rest
// by the returned function.
CallResult<CallWait> Conn::StartCall(const Ctx& ctx, std::string_view method,
                                     std::optional<std::string_view> params, ResultDecoder result) {
  Impl& c = *impl_;
  const int64_t id = c.nextID.fetch_add(1) + 1;
  const std::string key = std::to_string(id);
  auto slot = std::make_shared<Slot>();
  {
    // The slot is registered before the line goes out, because the reply may arrive before
    // `writeLine` returns. `finish` sets `closed` and collects the slots under this same lock, so
    // no slot can slip in after the collection and wait for nothing.
    std::lock_guard lock(c.pendMu);
    if (c.closed) return std::unexpected(CallError(Err()));
    c.pending[key] = slot;
  }
  std::string line = c.head();
  line += fmt::format(R"("id":{},"method":{})", id, jsx::Quote(method));
  // The text goes in as it is, so it must be valid JSON without line breaks: a newline inside it
  // would split the message in two.
  if (params) fmt::format_to(std::back_inserter(line), R"(,"params":{})", *params);
  line += '}';
  if (Status st = c.writeLine(std::move(line)); !st) {
    std::lock_guard lock(c.pendMu);
    c.pending.erase(key);
    return std::unexpected(CallError(st.error()));
  }
  return CallWait([impl = impl_, slot, key, ctx, method = std::string(method),
                   result = std::move(result)]() -> CallStatus {
    std::optional<Envelope> reply;
    {
      std::unique_lock lock(slot->mu);
      bool ended = slot->cv.wait_until(lock, ctx.stop, ctx.deadline,
                                       [&] { return slot->reply.has_value() || slot->closed; });
      if (!ended) {
        // The slot's lock is released before `pendMu` is taken, so the two are never held together
        // here. With the entry gone, `handleLine` drops a late reply.
        lock.unlock();
        std::lock_guard pendLock(impl->pendMu);
        impl->pending.erase(key);
        return ctxErr(ctx);
      }
      reply = std::move(slot->reply);
    }
    if (!reply) {
      std::lock_guard lock(impl->errMu);
      return std::unexpected(CallError(impl->readErr.value_or(ErrConnClosed())));
    }
    if (reply->error) return std::unexpected(CallError(std::move(*reply->error)));
    // For a missing or null result the decoder is not run and the call succeeds, so whatever it
    // would have filled keeps its earlier value.
    if (result && !IsNullish(reply->result)) {
      if (Status st = result(TrimJSON(reply->result)); !st) {
        return Fail(Code::kInvalid,
                    fmt::format("jsonrpc decode {} result: {}", method, st.error().message));
      }
    }
    return {};
  });
}

CallStatus Conn::Call(const Ctx& ctx, std::string_view method,
                      std::optional<std::string_view> params, ResultDecoder result) {
  CallWait wait = TRY(StartCall(ctx, method, params, std::move(result)));
  return wait();
}

// Success means that the line was written, not that the peer has read or handled it.
Status Conn::Notify(std::string_view method, std::optional<std::string_view> params) {
  std::string line = impl_->head();
  line += fmt::format(R"("method":{})", jsx::Quote(method));
  if (params) fmt::format_to(std::back_inserter(line), R"(,"params":{})", *params);
  line += '}';
  return impl_->writeLine(std::move(line));
}

Status Conn::Respond(std::string_view id, std::optional<std::string_view> result) {
  // A reply needs a result member to be recognised as one, so a missing or blank result is sent as
  // null.
  std::string_view value =
      result && !TrimJSON(*result).empty() ? *result : std::string_view("null");
  // `id` goes in unquoted and must be the raw text the handler received: a string id has to bring
  // its own quotes.
  return impl_->writeLine(fmt::format(R"({}"id":{},"result":{}}})", impl_->head(), id, value));
}

Status Conn::RespondError(std::string_view id, int64_t code, std::string_view message) {
  return impl_->respondError(id, code, message);
}

// Waits until the notifications queued before this call have been handled, by queuing a barrier
// behind them. It also returns when `ctx` ends or the connection closes, possibly before they are
// handled. Called from a notification handler it would wait for its own thread, until one of those
// two happens.
void Conn::FlushNotifications(const Ctx& ctx) {
  Impl& c = *impl_;
  Signal reached;
  {
    // Checking `nqDone` and registering the signal under one lock ensures that either the barrier
    // is queued and `finish` will find the signal, or the call returns at once.
    std::lock_guard lock(c.nqMu);
    if (c.nqDone) return;
    c.nq.push_back({.method = {}, .params = {}, .barrier = [reached] { reached.Fire(); }});
    c.flushWaiters.push_back(reached);
  }
  c.nqCond.notify_one();
  reached.WaitCtx(ctx);
  std::lock_guard lock(c.nqMu);
  // A barrier left behind by an expired `ctx` still fires later, on its own copy of the signal,
  // which by then has no waiter.
  std::erase(c.flushWaiters, reached);
}

Signal Conn::Done() const { return impl_->closeCh; }

Error Conn::Err() const {
  std::lock_guard lock(impl_->errMu);
  return impl_->readErr.value_or(ErrConnClosed());
}

// May be called repeatedly. If the connection had already failed, `finish` keeps that earlier
// reason, and `Err` goes on reporting it.
Status Conn::Close() {
  Impl& c = *impl_;
  c.finish(ErrConnClosed());
  // A writer blocked on a full pipe has been woken by `finish`; whoever holds
  // the write lock last closes `w`, so closing never waits behind it.
  c.closeWAsked.store(true);
  std::unique_lock lock(c.writeMu, std::try_to_lock);
  if (lock.owns_lock() && c.w) {
    // Ownership is released first so that the result of `close` can be reported and the descriptor
    // is not closed a second time.
    if (::close(c.w.Release()) != 0) return Fail(Error::FromErrno("close", errno));
  }
  // The read thread closes `r` itself once it has woken.
  return {};
}

// Ends the connection with `err` as its reason, unless one is already recorded; the read thread
// then wakes through the eventfd.
void Conn::abortRead(Error err) { impl_->finish(err); }

}  // namespace vesk::jsonrpc
