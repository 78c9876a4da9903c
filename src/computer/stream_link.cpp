// The stream-socket handshake, the one-shot native stream and the loop that
// keeps a link's socket alive while it is switched on.
#include "computer/stream_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stop_token>

#include "computer/manager.h"
#include "osutil/power.h"

namespace vesk::computer {
namespace {

constexpr auto kStreamWriteLimit = std::chrono::seconds(3);
constexpr auto kStreamReplyWait = std::chrono::seconds(5);
constexpr auto kDialStreamLimit = std::chrono::seconds(5);
constexpr auto kEnsureFailedWait = std::chrono::milliseconds(500);
constexpr auto kDialFailedWait = std::chrono::milliseconds(400);

}  // namespace

// --- sockets ------------------------------------------------------------------

streamSocket::streamSocket(osutil::UniqueFd fd) : fd_(std::move(fd)) {
  // Reads block (with a poll for deadlines); writes pass MSG_DONTWAIT.
  if (const int flags = ::fcntl(fd_.Get(), F_GETFL); flags >= 0 && (flags & O_NONBLOCK)) {
    ::fcntl(fd_.Get(), F_SETFL, flags & ~O_NONBLOCK);
  }
}

void streamSocket::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.Get(), SHUT_RDWR);
}

vesk::Status writeAllBefore(int fd, std::string_view bytes, std::chrono::steady_clock::time_point until) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(Error::FromErrno("send", errno));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Code::kTimeout, std::string(kHelperLate));
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return Fail(Error::FromErrno("poll", errno));
    }
  }
  return {};
}

attachResult attachStream(streamSocket& conn, int64_t id, std::string_view method, const jsx::Value& params,
                          std::string_view token, size_t bufferSize) {
  attachResult out;
  auto line = requestLine(id, method, params, token);
  if (!line) {
    out.failure = std::move(line).error();
    return out;
  }
  auto wrote = writeAllBefore(conn.fd(), *line, std::chrono::steady_clock::now() + kStreamWriteLimit);
  osutil::ZeroBytes(*line);
  if (!wrote) {
    out.failure = std::move(wrote).error();
    return out;
  }
  auto reader = std::make_unique<lineReader>(conn.fd(), bufferSize);
  reader->SetDeadline(std::chrono::steady_clock::now() + kStreamReplyWait);
  auto reply = readBoundedLine(*reader, kStreamReplyLimit);
  reader->SetDeadline(std::nullopt);
  if (!reply) {
    out.failure = std::move(reply).error();
    return out;
  }
  auto v = jsx::Decode(*reply);
  if (!v || !v->AsObject()) {
    out.failure = v ? Error(Code::kInvalid, "不是 JSON 对象") : std::move(v).error();
    return out;
  }
  if (const jsx::Value& err = jsx::Get(*v, "error"); !err.IsAbsent()) {
    const std::string* code = jsx::Get(err, "code").AsString();
    const std::string* message = jsx::Get(err, "message").AsString();
    out.refusal = HostError{.Code = code ? *code : "", .Message = message ? *message : ""};
    return out;
  }
  out.reader = std::move(reader);
  return out;
}

Result<VideoPacket> nativeStreamConn::ReadPacket() { return ReadH264StreamPacket(*br_); }

Result<size_t> nativeStreamConn::Read(char* out, size_t n) { return br_->Read(out, n); }

// --- links --------------------------------------------------------------------

std::function<void()> streamLink::switchLocked(bool on) {
  CancelFunc oldCancel = std::move(cancel);
  streamSocketPtr oldConn = std::move(conn);
  ++epoch;
  ctx.reset();
  cancel = nullptr;
  conn.reset();
  if (on) {
    auto [scope, stop] = Scope().WithCancel();
    ctx = std::move(scope);
    cancel = std::move(stop);
  }
  return [oldCancel = std::move(oldCancel), oldConn = std::move(oldConn)] {
    if (oldCancel) oldCancel();
    if (oldConn) oldConn->Close();
  };
}

HelperResult<std::unique_ptr<nativeStreamConn>> Manager::openNativeStream(const Scope& scope, std::string_view method,
                                                                          const jsx::Value& params) {
  auto c = ensureClient(scope, true);
  if (!c) return std::unexpected(std::move(c).error());
  auto fd = dialFn_(scope, home_);
  if (!fd) return std::unexpected(ConnectionError{.cause = std::move(fd).error()});
  auto conn = std::make_shared<streamSocket>(std::move(*fd));
  attachResult a;
  {
    // A caller that goes away ends the handshake at once.
    std::stop_callback onStop(scope.StopToken(), [conn] { conn->Close(); });
    a = attachStream(*conn, 1, method, params, c->token, kVideoStreamBuffer);
  }
  if (a.refusal) {
    conn->Close();
    noteStreamRefusal(*a.refusal);
    return std::unexpected(std::move(*a.refusal));
  }
  if (!a.reader) {
    conn->Close();
    return std::unexpected(ConnectionError{.cause = a.failure ? std::move(a.failure) : scope.Cause()});
  }
  return std::make_unique<nativeStreamConn>(std::move(conn), std::move(a.reader));
}

std::pair<Manager::dialed, std::optional<HelperError>> Manager::dialStream(const Scope& ctx) {
  TimedScope limit(ctx, kDialStreamLimit);
  auto c = ensureClient(limit, true);
  if (!c) return {dialed{.wait = kEnsureFailedWait}, std::move(c).error()};
  auto fd = dialFn_(limit, home_);
  if (!fd) return {dialed{.wait = kDialFailedWait}, HelperError(ConnectionError{.cause = std::move(fd).error()})};
  return {dialed{.conn = std::make_shared<streamSocket>(std::move(*fd)), .token = std::move(c->token)}, std::nullopt};
}

void Manager::runStream(streamLink& link, const streamBody& body) {
  std::unique_lock lock(mu_);
  if (link.running) return;
  link.running = true;
  while (link.ctx) {
    const uint64_t epoch = link.epoch;
    const Scope ctx = *link.ctx;
    std::string display = streamDisplayID_;
    if (&link == &audioLink_ && !audioDisplayID_.empty()) display = audioDisplayID_;
    lock.unlock();

    auto [got, err] = dialStream(ctx);
    lock.lock();
    const bool current = link.epoch == epoch;
    if (current && got.conn) link.conn = got.conn;
    lock.unlock();

    std::chrono::milliseconds wait{0};
    if (!current) {
      // A switch came meanwhile: what this pass got is stale.
      if (got.conn) got.conn->Close();
    } else if (err) {
      setLastError(err->Text());
      wait = got.wait;
    } else {
      wait = body(ctx, got.conn, got.token, display);
      lock.lock();
      if (link.epoch == epoch) link.conn.reset();
      lock.unlock();
      got.conn->Close();
    }
    if (current && wait > std::chrono::milliseconds::zero()) sleepContext(ctx, wait);
    lock.lock();
  }
  link.running = false;
}

Manager::linkView Manager::videoLinkState() {
  std::lock_guard lock(mu_);
  return {videoLink_.epoch, videoLink_.ctx.has_value(), videoLink_.conn != nullptr, videoLink_.running};
}

Manager::linkView Manager::audioLinkState() {
  std::lock_guard lock(mu_);
  return {audioLink_.epoch, audioLink_.ctx.has_value(), audioLink_.conn != nullptr, audioLink_.running};
}

std::string Manager::streamDisplayID() {
  std::lock_guard lock(mu_);
  return streamDisplayID_;
}

// --- what refusals and openings say about the desktop -------------------------

bool Manager::markScreenLocked() {
  std::lock_guard lock(mu_);
  if (!cachedProbe_) cachedProbe_.emplace();
  const bool changed = !cachedProbe_->ScreenLocked;
  cachedProbe_->ScreenLocked = true;
  cachedProbeAt_ = clock_->Now();
  return changed;
}

void Manager::noteStreamRefusal(const HostError& e) {
  bool changed = false;
  if (e.Code == "screen_locked") {
    changed = markScreenLocked();
  } else if (e.Code == "permission_denied") {
    std::lock_guard lock(mu_);
    if (!cachedProbe_) cachedProbe_.emplace();
    changed = cachedProbe_->Permissions.ScreenRecording;
    cachedProbe_->Permissions.ScreenRecording = false;
    cachedProbeAt_ = clock_->Now();
  }
  if (!changed) return;
  broadcastStatus();
  if (onStateChange_) onStateChange_();
}

void Manager::noteWindowStreamOpened() {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (!cachedProbe_) return;
    changed = !cachedProbe_->Permissions.ScreenRecording || cachedProbe_->ScreenLocked;
    cachedProbe_->Permissions.ScreenRecording = true;
    cachedProbe_->ScreenLocked = false;
    if (changed) cachedProbeAt_ = clock_->Now();
  }
  if (!changed) return;
  broadcastStatus();
  if (onStateChange_) onStateChange_();
}

}  // namespace vesk::computer
