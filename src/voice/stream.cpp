// Streaming recognition: one WebSocket a session, one reading thread on it,
// audio written by the caller as it comes.
#include "voice/stream.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/strings.h"
#include "cdp/ws.h"
#include "voice/address.h"
#include "voice/caser.h"
#include "voice/config.h"
#include "voice/frames.h"
#include "voice/oneshot.h"
#include "voice/service.h"
#include "voice/ws_client.h"
#include "voicemeter/voicemeter.h"

namespace vesk::voice {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counted from before the dial, so connecting and a credential refresh use up part of it.
constexpr auto kSessionLimit = 135s;
// For one dial; a stream of the organisation may dial twice, each time with this limit.
constexpr auto kDialLimit = 10s;
constexpr auto kFirstFrameLimit = 10s;
constexpr auto kLastFrameLimit = 5s;
constexpr size_t kChunk = 6400;             // 200 ms
constexpr int64_t kMaxAudio = 4194304;      // 4 MiB, about 131 s
constexpr double kBytesPerSecond = 32000;  // 16 kHz, 16 bits, mono

// A stream resource id of its own, else a one-shot one that names the
// streaming service, else the streaming default: the one-shot default does
// not carry over.
std::string resolveStreamResourceID(const Config& c) {
  if (std::string id = trimmed(c.streamResourceId); !id.empty()) return id;
  // The search ignores case but the id is returned as stored. The default "volc.bigasr.auc_turbo"
  // has no ".sauc." in it and so falls through to the streaming default.
  if (std::string id = trimmed(c.resourceId); AsciiLower(id).find(".sauc.") != std::string::npos) return id;
  return "volc.seedasr.sauc.duration";
}

Error canceled() { return Error(Code::kCanceled, std::string(kCanceledText)); }
Error rateLimited() { return Error(Code::kUnavailable, std::string(kRateLimitedText)); }

// A coded error of the service, in a frame.
Error codeError(uint32_t code, std::string_view message, bool hasText) {
  // The status is 0 because the error came in a frame and not in an HTTP answer. Before any text
  // the caller may still fall back to one-shot recognition, so the error is of that kind; once
  // text has been shown it is a plain permission error.
  if (isAuthOrResourceError(0, std::to_string(code), message)) {
    if (!hasText) return ErrStreamUnsupported("API Key 无效或未开通流式语音资源");
    return Error(Code::kPermission, "API Key 无效或未开通对应语音识别资源");
  }
  if (code == 45000029 || code == 55000031) return rateLimited();
  if (!message.empty()) return Error(Code::kUnavailable, "语音识别失败：" + std::string(message));
  return Error(Code::kUnavailable, fmt::format("语音识别失败（状态码 {}）", code));
}

}  // namespace

struct Service::StreamDial {
  std::unique_ptr<cdp::WSConn> conn;
  std::string secret;  // what opened it
};

// The session's state, shared by its handles and its reading thread.
struct StreamSession::Core {
  // Not owned. The reading thread uses it for the usage count at its end, so the service must live
  // until then.
  Service* service = nullptr;
  std::string secret;  // removed from every text taken from the service
  std::string source;  // "org" or "custom"
  // The session's context: its end stops the dial and aborts the connection.
  std::stop_source stop;
  Clock::time_point deadline;
  PartFunc onPart;
  std::shared_ptr<const HotwordCaser> caser;
  // The abort callback below holds a bare pointer to this. Destroying the callback first
  // unregisters it and waits for a call in progress, so it cannot run on a freed connection.
  std::unique_ptr<cdp::WSConn> conn;
  // Declared after `conn`, so it goes first.
  std::optional<std::stop_callback<std::function<void()>>> abortOnStop;

  std::mutex doneMu;
  std::condition_variable_any doneCv;
  bool done = false;  // guarded by doneMu

  // Held while a whole piece of audio goes out, so that sequence numbers reach the service in
  // order. Where both are needed, writeMu is taken before stateMu.
  std::mutex writeMu;
  // Raised before each audio frame, so the first one carries 2.
  int32_t seq = 1;                // guarded by writeMu
  std::atomic<int64_t> total{0};  // changed under writeMu; read by the usage count
  bool finished = false;          // guarded by writeMu
  std::atomic<bool> canceled{false};

  mutable std::mutex stateMu;
  std::string lastText;            // guarded by stateMu
  bool hasPartial = false;         // guarded by stateMu
  std::optional<Error> streamErr;  // guarded by stateMu
  bool gotFinal = false;           // guarded by stateMu
  bool closedClean = false;        // guarded by stateMu

  // The reading thread's own.
  std::string lastPart;
  int64_t durationMs = 0;

  Ctx ctx() const { return Ctx{.stop = stop.get_token(), .deadline = deadline}; }
  void endCtx() { stop.request_stop(); }

  std::optional<Error> err() const {
    std::lock_guard lock(stateMu);
    return streamErr;
  }
  bool hasText() const {
    std::lock_guard lock(stateMu);
    return hasPartial;
  }
  void record(Error e) {
    std::lock_guard lock(stateMu);
    // The first error is the cause; later ones tend to follow from it and are dropped.
    if (!streamErr) streamErr = std::move(e);
  }
  std::string restoreCasing(std::string text) const {
    if (text.empty()) return text;
    if (caser) return caser->Restore(std::move(text));
    return RestoreHotwordCasing(std::move(text), {});
  }

  bool waitDone(const Ctx& c) {
    std::unique_lock lock(doneMu);
    // Returns the state of `done` itself, so false means that the deadline or the caller's stop
    // came first.
    return doneCv.wait_until(lock, c.stop, c.deadline, [this] { return done; });
  }

  void cancel() {
    // Set before the context ends: the abort makes the pending read fail, and readFailed must
    // already see that this was wanted, or it would record an error.
    canceled = true;
    endCtx();
    // Waits without a limit, relying on the abort to end the read. Only the reading thread sets
    // `done`, so this must not run on that thread.
    waitDone(Ctx::Background());
  }

  // Runs on the reading thread. Every way out of the loop is a break, so the usage count and the
  // end signal below always follow.
  void readLoop() {
    for (;;) {
      auto m = conn->ReadMessage();
      if (!m) {
        readFailed(m.error());
        break;
      }
      if (m->op != cdp::WSOp::kBinary || m->payload.empty()) continue;
      auto f = decodeServerFrame(m->payload, secret);
      if (!f) {
        // As with service errors, a frame that cannot be decoded allows the fallback only while no
        // text has come.
        record(hasText() ? f.error() : ErrStreamUnsupported(f.error().message));
        break;
      }
      if (f->isError) {
        if (f->code == 20000003) {  // no speech: finished with what there is
          std::lock_guard lock(stateMu);
          gotFinal = true;
          break;
        }
        record(codeError(f->code, f->message, hasText()));
        break;
      }
      if (f->msgType != 9) continue;
      // A result without text leaves the last text standing, so an empty final frame does not wipe
      // out what was heard.
      if (!f->text.empty()) {
        std::string text = restoreCasing(std::move(f->text));
        {
          std::lock_guard lock(stateMu);
          lastText = text;
          hasPartial = true;
        }
        // Called with no lock held, so the callback may ask the session for its text or error.
        // Compared after the casing is restored: a result that differs only in casing that the
        // hotwords put right is not reported twice.
        if (onPart && text != lastPart) {
          lastPart = std::move(text);
          onPart(lastPart);
        }
      }
      if (f->final) {
        durationMs = voicemeter::StreamDurationMS(m->payload);
        std::lock_guard lock(stateMu);
        gotFinal = true;
        break;
      }
    }
    // Counted before the end is told, so whoever waits for it sees the use.
    const int64_t sent = total.load();
    // The service's own duration goes first, then the bytes sent: 64000 bytes with no duration
    // count as 2 s, with a duration of 1500 ms as 1.5 s. With nothing sent the result is 0,
    // whatever duration was reported.
    const double seconds = sent > 0 && durationMs > 0 ? static_cast<double>(durationMs) / 1000
                                                      : static_cast<double>(sent) / kBytesPerSecond;
    service->RecordUsage(std::chrono::system_clock::now(), source, seconds);
    std::lock_guard lock(doneMu);
    done = true;
    doneCv.notify_all();
  }

  void readFailed(const Error& e) {
    std::lock_guard lock(stateMu);
    if (canceled || gotFinal || streamErr) return;
    const int peer = conn->PeerCloseStatus();
    // 1000 and 1001 are WebSocket's normal closure and "going away". Such an end records no error
    // even without a final result, so Finish then returns the last text.
    if (cdp::IsEndOfStream(e) && (peer == 0 || peer == 1000 || peer == 1001)) {
      closedClean = true;
      return;
    }
    streamErr = hasPartial ? Error(Code::kUnavailable, "流式语音连接意外中断")
                           : ErrStreamUnsupported("流式语音连接中断");
  }
};

struct StreamSession::Impl {
  // Shared with the reading thread, which holds a reference of its own and can therefore outlive
  // this handle.
  std::shared_ptr<Core> core = std::make_shared<Core>();
  std::thread reader;
  // The caller's context ends the session's.
  std::optional<std::stop_callback<std::function<void()>>> linked;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Ends the session as `Cancel` does. Dropped by `onPart` on the reading
  // thread itself, it cannot wait for that thread: the thread keeps the
  // state alive and ends on its own.
  ~Impl() {
    // First, because the callback refers to the core by plain reference; after this the caller's
    // stop can no longer reach it.
    linked.reset();
    // No thread means that StartStream failed on the way; there is nothing to wait for.
    if (!reader.joinable()) {
      core->endCtx();
      return;
    }
    if (reader.get_id() == std::this_thread::get_id()) {
      core->canceled = true;
      core->endCtx();
      reader.detach();
      return;
    }
    core->cancel();
    // `done` is set shortly before the thread returns, so the join is still needed: a joinable
    // std::thread that is destroyed terminates the program.
    reader.join();
  }
};

Status StreamSession::WriteAudio(std::string_view pcm) const {
  if (!impl_ || pcm.empty()) return {};
  Core& c = *impl_->core;
  std::lock_guard lock(c.writeMu);
  if (c.canceled || c.finished) return Fail(Code::kInvalid, "语音会话已结束");
  // An error found by the reading thread is reported at the next write, before more audio goes
  // out.
  if (std::optional<Error> e = c.err()) return Fail(*e);
  // Checked for the whole piece before any of it is sent: one that would pass the limit is refused
  // entirely, one that reaches exactly 4194304 bytes is accepted.
  if (c.total.load() + static_cast<int64_t>(pcm.size()) > kMaxAudio)
    return Fail(Code::kTooLarge, "录音时长超过 120 秒上限");
  // A first piece of 15000 bytes goes out as 6400, 6400 and 2200 with sequence numbers 2, 3 and 4.
  for (size_t at = 0; at < pcm.size(); at += kChunk) {
    const std::string_view chunk = pcm.substr(at, kChunk);
    ++c.seq;
    auto frame = encodeAudioOnlyRequest(chunk, c.seq, false, true);
    if (!frame) return Fail(Code::kIO, "音频帧编码失败");
    if (Status st = c.conn->WriteBinary(*frame); !st) {
      // The reading thread may already have recorded why the connection broke, which says more
      // than the failed write.
      if (std::optional<Error> e = c.err()) return Fail(*e);
      return Fail(ErrStreamUnsupported("流式音频发送失败"));
    }
    // Counted chunk by chunk after each write, so a failure halfway leaves the total at what was
    // really written.
    c.total += static_cast<int64_t>(chunk.size());
  }
  return {};
}

Result<std::string> StreamSession::Finish(const Ctx& ctx) const {
  if (!impl_) return std::string();
  Core& c = *impl_->core;
  {
    std::lock_guard lock(c.writeMu);
    if (c.canceled) return Fail(canceled());
    // A second call sends no second last frame; it only waits for the same result.
    if (!c.finished) {
      c.finished = true;
      ++c.seq;
      // Whether the last frame goes out or not, the answer is waited for.
      if (auto frame = encodeAudioOnlyRequest({}, c.seq, true, true))
        (void)c.conn->WriteBinary(*frame, Clock::now() + kLastFrameLimit);
    }
  }
  // Waits with writeMu released; a late WriteAudio is then refused at once and not held up.
  if (c.waitDone(ctx)) {
    (void)c.conn->Close(1000, "");
    c.endCtx();
    std::lock_guard lock(c.stateMu);
    // An error goes before any text already received; callers can still get that through Text().
    if (c.streamErr) return Fail(*c.streamErr);
    return c.restoreCasing(c.lastText);
  }
  // The caller's limit or stop came first. This must come before stateMu is taken, since the
  // reading thread needs that lock to finish; afterwards lastText no longer changes.
  c.cancel();
  std::lock_guard lock(c.stateMu);
  // A partial text is worth more to the user than a timeout error.
  if (!c.lastText.empty()) return c.restoreCasing(c.lastText);
  return Fail(Code::kTimeout, "语音识别收尾超时，请重试");
}

void StreamSession::Cancel() const {
  if (impl_) impl_->core->cancel();
}

bool StreamSession::Done() const {
  // An empty handle counts as ended, so waiting on one returns at once.
  if (!impl_) return true;
  std::lock_guard lock(impl_->core->doneMu);
  return impl_->core->done;
}

bool StreamSession::WaitDone(const Ctx& ctx) const { return !impl_ || impl_->core->waitDone(ctx); }

std::optional<Error> StreamSession::Err() const {
  if (!impl_) return std::nullopt;
  return impl_->core->err();
}

std::string StreamSession::Text() const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->core->stateMu);
  // The latest text, partial or final, with its casing already restored.
  return impl_->core->lastText;
}

Result<StreamSession> Service::StartStream(const Ctx& ctx, PartFunc onPart,
                                           const std::optional<SessionContext>& session) {
  // One copy serves the whole start: a change of settings made meanwhile does not mix into this
  // session.
  const Config c = Settings();
  const std::optional<Corpus> corpus =
      BuildCorpus(c.hotwords, session ? session->title : "", session ? session->project : "");
  const std::string source = activeSource(c);
  if (source.empty()) return Fail(unconfiguredVoiceError(c));

  auto impl = std::make_shared<StreamSession::Impl>();
  StreamSession::Core& core = *impl->core;
  // The caller's deadline can only shorten the session: with 60 s left it ends after 60 s, with
  // 200 s left after 135 s.
  core.deadline = std::min(ctx.deadline, Clock::now() + kSessionLimit);
  // If the caller has already stopped, the callback runs right here and the dial below starts with
  // an ended context.
  impl->linked.emplace(ctx.stop, [&core] { core.endCtx(); });

  const Ctx sctx = core.ctx();
  Result<StreamDial> dial = source == "org" ? dialOrgStream(sctx, c, true) : dialDoubaoStream(sctx, c);
  if (!dial) return Fail(dial.error());  // the handle's end ends the session's context
  core.conn = std::move(dial->conn);
  core.secret = std::move(dial->secret);
  // Aborting is what frees a read that is blocked when the context ends. Set only now because it
  // needs the address of the connection, which stays the same from here on.
  core.abortOnStop.emplace(core.stop.get_token(), [conn = core.conn.get()] { conn->Abort(); });
  core.conn->SetReadLimit(kMaxStreamPayload);
  // Ends a blocked read at the session's limit even if nobody stops the session.
  core.conn->SetDeadline(core.deadline);

  auto json = streamRequestJSON(corpus);
  if (!json) {
    core.endCtx();
    return Fail(Code::kInvalid, "流式语音初始化参数构建失败");
  }
  auto frame = encodeFullClientRequest(*json, true);
  if (!frame) {
    core.endCtx();
    return Fail(Code::kIO, "流式语音初始化帧编码失败");
  }
  if (!core.conn->WriteBinary(*frame, Clock::now() + kFirstFrameLimit)) {
    core.endCtx();
    return Fail(ErrStreamUnsupported("流式语音初始化发送失败"));
  }

  // Everything the reading thread uses must be in place before it starts, as these members are
  // read without a lock.
  core.service = this;
  core.source = source;
  core.onPart = std::move(onPart);
  core.caser = HotwordCaser::New(c.hotwords);
  // The thread keeps the core and not the Impl: holding the Impl would keep its destructor, which
  // ends the thread, from running when the caller drops the session.
  impl->reader = std::thread([keep = impl->core] { keep->readLoop(); });
  return StreamSession(std::move(impl));
}

Result<Service::StreamDial> Service::dialDoubaoStream(const Ctx& ctx, const Config& c) const {
  std::string url = TRY(resolveStreamEndpoint(streamEndpoint_));
  cdp::WSRefusal refused;
  auto conn = dialWebSocket(ctx.WithTimeout(kDialLimit), url,
                            {{"X-Api-Key", c.apiKey},
                             {"X-Api-Resource-Id", resolveStreamResourceID(c)},
                             {"X-Api-Request-Id", randomUUID()},
                             {"X-Api-Connect-Id", randomUUID()}},
                            refused);
  if (conn) return StreamDial{std::move(*conn), c.apiKey};
  // No HTTP answer at all. A stop by the caller is reported as canceled, so that it does not set
  // off a fallback; a dial that merely ran out of time may fall back.
  if (refused.status == 0) {
    if (ctx.stop.stop_requested()) return Fail(canceled());
    return Fail(ErrStreamUnsupported("无法连接流式语音服务"));
  }
  const std::string code = trimmed(refused.Header("X-Api-Status-Code"));
  // The key is taken out before the text goes into an error, since a service may repeat it in its
  // answer.
  std::string message = sanitizeSecret(trimmed(refused.Header("X-Api-Message")), c.apiKey);
  if (isAuthOrResourceError(refused.status, code, message))
    return Fail(ErrStreamUnsupported("未开通流式语音资源或密钥校验未通过"));
  // The header's message goes first, then one from the body, then the bare status; in each case
  // the caller may fall back.
  if (message.empty()) message = extractBodyMessage(refused.body, c.apiKey);
  if (!message.empty()) return Fail(ErrStreamUnsupported(message));
  return Fail(StreamUnsupportedWith(fmt::format("（HTTP {}）", refused.status)));
}

Result<Service::StreamDial> Service::dialOrgStream(const Ctx& ctx, const Config& c, bool mayRetry) {
  std::string url = TRY(resolveOrgStreamURL(c));
  std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + c.orgToken}};
  if (!hostName_.empty()) headers.emplace_back("X-Vesk-Host", hostName_);
  cdp::WSRefusal refused;
  auto conn = dialWebSocket(ctx.WithTimeout(kDialLimit), url, std::move(headers), refused);
  if (conn) return StreamDial{std::move(*conn), c.orgToken};
  switch (refused.status) {
    case 0:
      if (ctx.stop.stop_requested()) return Fail(canceled());
      return Fail(ErrStreamUnsupported("无法连接组织流式语音服务"));
    // The stored token was refused: fetch a new one and dial once more with the settings that come
    // back, which may also name another address. The second dial passes false, so a second 401
    // ends here and cannot loop.
    case 401: {
      if (!mayRetry) return Fail(Code::kPermission, std::string(kOrgExpiredText));
      const Config fresh = TRY(refreshAndApplyOrg(ctx));
      return dialOrgStream(ctx, fresh, false);
    }
    case 403:
      return Fail(formatOrgForbiddenError(refused.body, c.orgToken));
    // Not marked for fallback, unlike the default case: the user is told of the rate limit.
    case 429:
      return Fail(rateLimited());
    default:
      return Fail(StreamUnsupportedWith(fmt::format("（HTTP {}）", refused.status)));
  }
}

}  // namespace vesk::voice
