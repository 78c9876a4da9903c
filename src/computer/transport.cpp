#include "computer/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/random.h"
#include "base/strings.h"
#include "computer/lease.h"
#include "config/files.h"
#include "osutil/power.h"

namespace vesk::computer {
namespace {

constexpr std::string_view kCanceledText = "操作已取消";
constexpr size_t kReadBuffer = 64 * 1024;
constexpr auto kWriteTimeout = std::chrono::seconds(5);

bool isDeadline(const Error& e) { return e.code == Code::kTimeout || IsDeadlineExceeded(e); }

}  // namespace

// --- errors -----------------------------------------------------------------

std::string ConnectionError::Text() const {
  if (!message.empty()) return message;
  if (cause) {
    if (IsManualTakeover(*cause)) return cause->message;
    if (isDeadline(*cause)) return std::string(kHelperLate);
    if (IsCanceled(*cause) || cause->code == Code::kCanceled) return std::string(kCanceledText);
  }
  return std::string(kHelperNoAnswer);
}

std::string HelperError::Text() const {
  if (const auto* h = host()) return h->Message;
  if (const auto* c = connection()) return c->Text();
  return std::get<Error>(v_).message;
}

Error HelperError::ToError() const {
  if (const auto* h = host()) {
    return Error(h->Code == "permission_denied" ? Code::kPermission : Code::kUnavailable, h->Message);
  }
  if (const auto* c = connection()) {
    Code code = Code::kUnavailable;
    if (c->message.empty() && c->cause) {
      if (IsManualTakeover(*c->cause)) {
        code = c->cause->code;
      } else if (isDeadline(*c->cause)) {
        code = Code::kTimeout;
      } else if (IsCanceled(*c->cause) || c->cause->code == Code::kCanceled) {
        code = Code::kCanceled;
      }
    }
    return Error(code, c->Text());
  }
  return std::get<Error>(v_);
}

// --- the token --------------------------------------------------------------

Result<std::string> ensureAuthToken(const std::string& home) {
  TRY(config::MakeDirs(home));
  TRY(config::ProtectPath(home));
  const std::string path = home + "/computer.token";
  if (auto old = config::ReadFile(path)) {
    std::string_view t = TrimSpace(*old);
    if (t.size() >= 32) return std::string(t);
  }
  unsigned char raw[32];
  TRY(SystemRandom(raw));
  std::string token;
  token.reserve(64);
  for (unsigned char b : raw) token += fmt::format("{:02x}", b);
  TRY(config::WriteFile(path, token + "\n"));
  return token;
}

// --- reading lines ----------------------------------------------------------

lineReader::lineReader(int fd, size_t bufferSize) : fd_(fd), buf_(std::max<size_t>(bufferSize, 16)) {}

Result<size_t> lineReader::recvInto(char* out, size_t n) {
  for (;;) {
    if (deadline_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(Code::kTimeout, std::string(kHelperLate));
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", errno));
      if (ready <= 0) continue;
    }
    const ssize_t got = ::recv(fd_, out, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", errno));
      continue;
    }
    return Fail(Error::FromErrno("recv", errno));
  }
}

vesk::Status lineReader::fill() {
  start_ = end_ = 0;
  end_ = TRY(recvInto(buf_.data(), buf_.size()));
  return {};
}

Result<size_t> lineReader::Read(char* out, size_t n) {
  if (n == 0) return 0;
  // A large read with nothing buffered goes straight to the caller (a
  // frame's payload), saving a copy.
  if (start_ == end_ && n >= buf_.size()) return recvInto(out, n);
  if (start_ == end_) TRY(fill());
  const size_t take = std::min(n, end_ - start_);
  std::memcpy(out, buf_.data() + start_, take);
  start_ += take;
  return take;
}

Result<std::string> readBoundedLine(lineReader& r, size_t limit) {
  std::string line;
  bool any = false;
  for (;;) {
    if (r.start_ == r.end_) {
      TRY(r.fill());
      if (r.end_ == 0) {
        if (!any) return Fail(EndOfStream());
        return line;
      }
    }
    const char* from = r.buf_.data() + r.start_;
    const size_t avail = r.end_ - r.start_;
    const void* nl = std::memchr(from, '\n', avail);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - from) : avail;
    if (line.size() + take > limit) return Fail(Code::kTooLarge, std::string(kHelperTooLarge));
    line.append(from, take);
    any = true;
    r.start_ += take;
    if (nl) {
      ++r.start_;
      return line;
    }
  }
}

// --- the client -------------------------------------------------------------

namespace {

// Where one waiting call is woken: filled once, by the reader or by close.
struct replySlot {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;  // guarded by mu
  std::variant<jsx::Value, HostError, ConnectionError> reply;  // guarded by mu

  void deliver(std::variant<jsx::Value, HostError, ConnectionError> r) {
    std::lock_guard lock(mu);
    if (ready) return;
    reply = std::move(r);
    ready = true;
    cv.notify_all();
  }
};

// Wipes a buffer on every way out.
struct wipeOnExit {
  std::string& s;
  ~wipeOnExit() { osutil::ZeroBytes(s); }
};

std::string textOf(const jsx::Value& v) {
  const std::string* s = v.AsString();
  return s ? *s : std::string();
}

}  // namespace

Result<std::string> requestLine(int64_t id, std::string_view method, const jsx::Value& params,
                                std::string_view token) {
  // Built by hand so that the params' own text, which may hold a secret,
  // is one buffer that can be wiped.
  std::string paramsText;
  wipeOnExit wipeParams{paramsText};
  if (!params.IsAbsent()) paramsText = TRY(jsx::Marshal(params));
  std::string line = fmt::format("{{\"id\":{},\"method\":{}", id, TRY(jsx::Marshal(jsx::Value(method))));
  if (!paramsText.empty()) {
    line.reserve(line.size() + paramsText.size() + token.size() + 24);
    line += ",\"params\":";
    line += paramsText;
  }
  if (!token.empty()) line += fmt::format(",\"token\":{}", TRY(jsx::Marshal(jsx::Value(token))));
  line += "}\n";
  return line;
}

struct hostClient::State {
  osutil::UniqueFd fd;
  hostHooks hooks;
  osutil::UniqueFd writeWake;  // an eventfd: a scope that ends interrupts a blocked write
  std::atomic<int64_t> nextID{0};

  std::mutex mu;
  bool closed = false;                                               // guarded by mu
  std::unordered_map<int64_t, std::shared_ptr<replySlot>> pending;  // guarded by mu

  // The write gate: one writer at a time, waiting cancellable.
  std::mutex gateMu;
  std::condition_variable_any gateCv;
  bool gateHeld = false;    // guarded by gateMu
  bool gateBroken = false;  // guarded by gateMu; the connection broke or closed

  mutable std::mutex doneMu;
  mutable std::condition_variable_any doneCv;
  bool done = false;  // guarded by doneMu

  std::atomic<bool> abandoned{false};  // the owner let go inside a hook
  std::thread reader;

  void forget(int64_t id) {
    std::lock_guard lock(mu);
    pending.erase(id);
  }

  void close() {
    std::unordered_map<int64_t, std::shared_ptr<replySlot>> waiting;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      waiting.swap(pending);
    }
    {
      std::lock_guard lock(gateMu);
      gateBroken = true;
      gateCv.notify_all();
    }
    // The descriptor stays open until the state goes, so it is never reused
    // under a reader or writer; shutting it down wakes both.
    ::shutdown(fd.Get(), SHUT_RDWR);
    for (auto& [id, slot] : waiting) slot->deliver(ConnectionError{});
  }

  HelperResult<void> write(const Scope& scope, std::string_view line);
  void readLoop();
  void dispatch(std::string_view line);
  void notice(const std::string& method, const jsx::Value& params);
};

HelperResult<void> hostClient::State::write(const Scope& scope, std::string_view line) {
  {
    std::unique_lock lock(gateMu);
    const bool got = scope.WaitUntil(gateCv, lock, Scope::Clock::time_point::max(),
                                     [&] { return !gateHeld || gateBroken; });
    if (gateBroken) return std::unexpected(ConnectionError{});
    if (!got || scope.Done()) {
      // The turn this caller was woken for goes to the next one.
      if (got) gateCv.notify_one();
      return std::unexpected(ConnectionError{.cause = scope.Cause().value_or(ErrCanceled())});
    }
    gateHeld = true;
  }
  // One waiter is woken per turn; a broken connection wakes them all.
  auto giveBack = [&](bool broken) {
    std::lock_guard lock(gateMu);
    gateHeld = false;
    if (broken) {
      gateBroken = true;
      gateCv.notify_all();
    } else {
      gateCv.notify_one();
    }
  };

  const auto deadline = std::min(Scope::Clock::now() + kWriteTimeout, scope.Deadline());
  size_t written = 0;
  std::optional<Error> failure;
  std::optional<std::stop_callback<std::function<void()>>> interrupt;
  while (written < line.size()) {
    const ssize_t n = ::send(fd.Get(), line.data() + written, line.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      failure = Error::FromErrno("send", errno);
      break;
    }
    // The socket is full: wait for room, the deadline or the scope's end.
    if (!interrupt) {
      const int wake = writeWake.Get();
      interrupt.emplace(scope.StopToken(), std::function<void()>([wake] {
                          const uint64_t one = 1;
                          (void)!::write(wake, &one, sizeof one);
                        }));
    }
    if (scope.StopToken().stop_requested()) {
      failure = scope.Cause().value_or(ErrCanceled());
      break;
    }
    const auto now = Scope::Clock::now();
    if (now >= deadline) {
      // The 5 s limit of a write is a broken connection, not a slow answer.
      failure = Scope::Clock::now() >= scope.Deadline() ? ErrDeadlineExceeded()
                                                         : Error(Code::kIO, "send: 写入超时");
      break;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p[2] = {{.fd = fd.Get(), .events = POLLOUT, .revents = 0},
                   {.fd = writeWake.Get(), .events = POLLIN, .revents = 0}};
    if (::poll(p, 2, static_cast<int>(std::min<int64_t>(ms, 60'000))) < 0 && errno != EINTR) {
      failure = Error::FromErrno("poll", errno);
      break;
    }
  }
  if (interrupt) {
    interrupt.reset();  // waits for a callback already running
    uint64_t drained = 0;
    while (::read(writeWake.Get(), &drained, sizeof drained) > 0) {
    }
  }
  if (!failure) {
    giveBack(false);
    return {};
  }
  if (written == 0 && scope.Done()) {
    // Nothing went out: the connection is intact for the other callers.
    giveBack(false);
    return std::unexpected(ConnectionError{.cause = scope.Cause()});
  }
  giveBack(true);
  close();
  return std::unexpected(ConnectionError{.cause = std::move(failure)});
}

void hostClient::State::notice(const std::string& method, const jsx::Value& params) {
  if (abandoned.load()) return;
  if (method == "event.cursor") {
    if (!params.AsObject() || !hooks.onCursor) return;
    auto c = computerapi::FromJSON<computerapi::CursorState>(params);
    if (c) hooks.onCursor(std::move(*c));
  } else if (method == "event.cursorShape") {
    if (!params.AsObject() || !hooks.onCursorShape) return;
    const jsx::Value& s = jsx::Get(params, "cursorShape");
    if (!s.IsAbsent() && !s.AsString()) return;
    hooks.onCursorShape(textOf(s));
  } else if (method == "event.paused") {
    if (!hooks.onPaused) return;
    const jsx::Value& at = jsx::Get(params, "autoStopAt");
    const double n = jsx::IsNumber(at) ? jsx::Num(at) : 0;
    hooks.onPaused(textOf(jsx::Get(params, "reason")), static_cast<int64_t>(n));
  } else if (method == "event.resumed") {
    if (hooks.onResumed) hooks.onResumed();
  } else if (method == "event.aborted") {
    if (hooks.onAbort) hooks.onAbort(textOf(jsx::Get(params, "reason")));
  } else if (method == "event.display") {
    if (!params.AsObject() || !hooks.onDisplay) return;
    displayNotice n;
    const jsx::Value& vd = jsx::Get(params, "virtualDisplay");
    if (!vd.IsAbsent()) {
      auto v = computerapi::FromJSON<computerapi::VirtualDisplayState>(vd);
      if (!v || !vd.AsObject()) return;
      n.virtualDisplay = std::move(*v);
    }
    const jsx::Value& list = jsx::Get(params, "displays");
    if (!list.IsAbsent()) {
      const jsx::List* l = list.AsList();
      if (!l) return;
      for (const jsx::Value& d : *l) {
        auto info = computerapi::FromJSON<computerapi::DisplayInfo>(d);
        if (!info) return;
        n.displays.push_back(std::move(*info));
      }
    }
    const jsx::Value& active = jsx::Get(params, "activeDisplayId");
    if (!active.IsAbsent() && !active.AsString()) return;
    n.activeDisplayID = textOf(active);
    hooks.onDisplay(std::move(n));
  }
}

void hostClient::State::dispatch(std::string_view line) {
  auto v = jsx::Decode(line);
  if (!v || !v->AsObject()) return;
  const jsx::Value& id = jsx::Get(*v, "id");
  const jsx::Value& method = jsx::Get(*v, "method");
  const jsx::Value& err = jsx::Get(*v, "error");
  // An id must be an integer of the 64-bit range (ours count up from 1).
  if ((!id.IsAbsent() && !(jsx::IsInteger(id) && std::abs(jsx::Num(id)) < 0x1p63)) ||
      (!method.IsAbsent() && !method.AsString()) || (!err.IsAbsent() && !err.AsObject())) {
    return;  // not the shape of a message
  }
  if (id.IsAbsent()) {
    if (const std::string* m = method.AsString()) notice(*m, jsx::Get(*v, "params"));
    return;
  }
  const auto key = static_cast<int64_t>(jsx::Num(id));
  std::shared_ptr<replySlot> slot;
  {
    std::lock_guard lock(mu);
    auto it = pending.find(key);
    if (it == pending.end()) return;  // nobody waits for it any more
    slot = std::move(it->second);
    pending.erase(it);
  }
  if (!err.IsAbsent()) {
    slot->deliver(HostError{.Code = textOf(jsx::Get(err, "code")), .Message = textOf(jsx::Get(err, "message"))});
  } else {
    slot->deliver(jsx::Get(*v, "result"));
  }
}

void hostClient::State::readLoop() {
  lineReader r(fd.Get(), kReadBuffer);
  for (;;) {
    auto line = readBoundedLine(r, kHelperLineLimit);
    if (!line) break;
    if (!line->empty()) dispatch(*line);
  }
  close();
  {
    std::lock_guard lock(doneMu);
    done = true;
    doneCv.notify_all();
  }
  if (!abandoned.load() && hooks.onDisconnect) hooks.onDisconnect();
}

std::shared_ptr<hostClient> newHostClient(osutil::UniqueFd conn, hostHooks hooks) {
  auto st = std::make_shared<hostClient::State>();
  // The reader blocks; writes never do (they pass MSG_DONTWAIT).
  if (const int flags = ::fcntl(conn.Get(), F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) {
    ::fcntl(conn.Get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  st->fd = std::move(conn);
  st->hooks = std::move(hooks);
  st->writeWake = osutil::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  st->reader = std::thread([st] { st->readLoop(); });
  return std::shared_ptr<hostClient>(new hostClient(st));
}

hostClient::~hostClient() {
  st_->close();
  if (!st_->reader.joinable()) return;
  if (st_->reader.get_id() == std::this_thread::get_id()) {
    st_->abandoned = true;
    st_->reader.detach();
  } else {
    st_->reader.join();
  }
}

HelperResult<jsx::Value> hostClient::call(const Scope& scope, std::string_view token, std::string_view method,
                                          const jsx::Value& params) {
  State& st = *st_;
  const int64_t id = ++st.nextID;
  auto slot = std::make_shared<replySlot>();
  {
    std::lock_guard lock(st.mu);
    if (st.closed) return std::unexpected(ConnectionError{});
    st.pending.emplace(id, slot);
  }
  auto encoded = requestLine(id, method, params, token);
  if (!encoded) {
    st.forget(id);
    return std::unexpected(encoded.error());
  }
  std::string line = std::move(*encoded);
  wipeOnExit wipe{line};
  if (auto w = st.write(scope, line); !w) {
    st.forget(id);
    return std::unexpected(std::move(w).error());
  }

  std::unique_lock lock(slot->mu);
  scope.WaitUntil(slot->cv, lock, Scope::Clock::time_point::max(), [&] { return slot->ready; });
  if (!slot->ready || scope.Done()) {
    lock.unlock();
    st.forget(id);
    return std::unexpected(ConnectionError{.cause = scope.Cause().value_or(ErrCanceled())});
  }
  auto reply = std::move(slot->reply);
  lock.unlock();
  if (auto* h = std::get_if<HostError>(&reply)) return std::unexpected(std::move(*h));
  if (auto* c = std::get_if<ConnectionError>(&reply)) return std::unexpected(std::move(*c));
  return std::move(std::get<jsx::Value>(reply));
}

void hostClient::close() { st_->close(); }

bool hostClient::alive() const {
  std::lock_guard lock(st_->doneMu);
  return !st_->done;
}

bool hostClient::waitDone(const Scope& scope) const {
  std::unique_lock lock(st_->doneMu);
  return scope.WaitUntil(st_->doneCv, lock, Scope::Clock::time_point::max(), [&] { return st_->done; });
}

}  // namespace vesk::computer
