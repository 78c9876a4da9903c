// Live dictation over server-sent events: GET /api/voice/stream/sse carries
// the events of a stream the client named, POST /api/voice/stream/chunk
// brings its audio, finish and cancel, and hands out tickets.
#include "base/log.h"
#include "base/safe.h"
#include "base/strings.h"
#include "config/config.h"
#include "server/core/routes.h"
#include "server/voice/part.h"
#include "server/voice/streams.h"
#include "server/voice/voice_api.h"
#include "tunnel/wire.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counted from registration, over the whole stream. Speech may last 120 s and finishing 12 s,
// together 132 s, so a late finish still fits.
constexpr auto kStreamLife = 135s;
constexpr auto kIdle = 30s;
constexpr auto kMaxSpeech = 120s;
// Decoded bytes for one stream, equal to 32 chunks of the largest size.
constexpr int64_t kMaxStreamBytes = 4'194'304;
constexpr size_t kMaxChunk = 131'072;
constexpr std::string_view kTooLong = "录音时长超过 120 秒上限";

jsx::Value event(std::string_view type) { return jsx::Value(jsx::Obj({{"type", type}})); }
jsx::Value errorEvent(std::string_view text) { return jsx::Value(jsx::Obj({{"type", "error"}, {"error", text}})); }

// One stream's loop, from the start of recognition to its end.
void runSSE(VoicePart& s, std::shared_ptr<VoiceSSEStream> st, std::shared_ptr<Stream> out, voice::SessionContext sctx,
            Clock::time_point deadline, std::stop_token service) {
  // Passes a service stop on to the stream's own stop source, which ctx watches. The wake is
  // needed because the loop may be asleep in Wait.
  std::stop_callback onServiceStop(service, [&] {
    st->cancelCtx.request_stop();
    st->Wake();
  });
  const Ctx ctx{.stop = st->cancelCtx.get_token(), .deadline = deadline};
  auto here = [&] { return !out->Closed(); };
  // Writes one event, closed by a blank line as the format requires. False means that it could not
  // be encoded or written.
  auto send = [&](const jsx::Value& ev) {
    auto text = jsx::Marshal(ev);
    return text && out->Write("data: " + *text + "\n\n");
  };
  // Read anew for each event, so a setting changed during dictation shows in the final one.
  auto autoSend = [&] { return s.speech->Public().autoSend; };
  voice::StreamSession started;
  // The common way out. It marks the stream closed before removing it, so a chunk request that
  // already holds the stream gets 410.
  auto leave = [&] {
    st->cancelCtx.request_stop();
    st->markClosed();
    s.voiceStreams->removeVoiceStream(st->id, st.get());
    if (started) started.Cancel();
    out->Close();
  };

  auto opened = s.speech->StartStream(
      ctx,
      [w = std::weak_ptr<VoiceSSEStream>(st)](std::string_view text) {
        // A weak reference, as the stream keeps the session and a strong one here could keep both
        // alive. The callback only stores the text; the loop does the writing.
        if (auto sp = w.lock()) {
          sp->partial.Put(std::string(text), true);
          sp->Wake();
        }
      },
      sctx);
  // A cancel stops ctx and can itself make the opening fail, so it is told apart from a real
  // failure first.
  if (!opened) {
    if (st->isCanceled()) {
      if (here()) send(event("canceled"));
    } else {
      send(VoiceFailureEvent(opened.error()));
    }
    return leave();
  }
  started = *opened;
  {
    // A cancel may arrive while recognition opens. Testing closed and storing the session under
    // one lock means a chunk request sees either a closed stream or a usable session.
    std::unique_lock lock(st->mu);
    if (st->closed) {
      const bool canceled = st->canceled;
      // Released before writing to the client and before leave, which sets the flag this mutex
      // guards.
      lock.unlock();
      if (canceled && here()) send(event("canceled"));
      return leave();
    }
    st->sess = started;
  }
  // Sent after the session is stored, so a client that waits for "ready" does not get the 409 for
  // a stream not yet ready.
  if (!send(jsx::Value(jsx::Obj({{"type", "ready"}, {"autoSend", autoSend()}})))) return leave();

  // Tells the loop when the session ends by itself.
  std::jthread watcher([sess = started, st](std::stop_token own) {
    if (sess.WaitDone(Ctx{.stop = own})) st->Wake();
  });
  const auto idle = std::chrono::duration_cast<Clock::duration>(config::Tick(kIdle));
  Clock::time_point idleAt = Clock::now() + idle;
  for (;;) {
    // One wake can stand for several signals, so each pass looks at all of them in order; an
    // ending found first drops a pending partial.
    st->Wait(std::min(idleAt, deadline));
    if (ctx.Done()) {
      if (st->isCanceled()) {
        if (here()) send(event("canceled"));
      } else if (here()) {
        send(errorEvent(kTooLong));
      }
      break;
    }
    if (Clock::now() >= idleAt) {
      send(errorEvent("语音流长时间无数据，已自动断开"));
      break;
    }
    // The session ended unasked. Text, or a finish under way, makes it final even if empty;
    // neither text nor finish sends the client to one-shot recognition.
    if (started.Done()) {
      if (auto err = started.Err()) {
        send(VoiceFailureEvent(*err));
      } else if (std::string text = started.Text(); !text.empty() || st->isFinishing()) {
        send(jsx::Value(jsx::Obj({{"type", "final"}, {"text", text}, {"autoSend", autoSend()}})));
      } else {
        send(jsx::Value(jsx::Obj({{"type", "fallback"}, {"reason", "暂不支持流式识别，已切换为单次识别"}})));
      }
      break;
    }
    if (st->finishSig.Take()) {
      // Blocks the loop for at most 12 s, less if the stream's deadline is nearer.
      auto text = started.Finish(ctx.WithTimeout(12s));
      if (st->isCanceled()) {
        if (here()) send(event("canceled"));
      } else if (!text) {
        send(VoiceFailureEvent(text.error()));
      } else {
        send(jsx::Value(jsx::Obj({{"type", "final"}, {"text", *text}, {"autoSend", autoSend()}})));
      }
      break;
    }
    if (st->cancelSig.Take()) {
      if (here()) send(event("canceled"));
      break;
    }
    if (auto ev = st->term.Take()) {
      send(*ev);
      break;
    }
    // Chunk requests extend the idle time; recognised text does not.
    if (st->activity.Take()) idleAt = Clock::now() + idle;
    if (auto text = st->partial.Take())
      if (!send(jsx::Value(jsx::Obj({{"type", "partial"}, {"text", *text}})))) break;
  }
  // Without the stop, join would wait for the session to end by itself, since its Cancel comes
  // later in leave.
  watcher.request_stop();
  watcher.join();
  leave();
}

}  // namespace

// Every check that answers with a status has to precede StartStream, which sends 200. The stream
// is registered before that too, so a refused registration can still be reported.
void voiceStreamSSEAPI(VoicePart& s, ReqCtx& c) {
  if (!s.speech) return c.x.Fail(503, kVoiceMissing);
  if (BadOrigin(c.x.r)) return c.x.Fail(403, "请求来源无效");
  if (badVoiceFetchDest(c.x.r)) return c.x.Fail(403, "请求类型无效");
  const std::string id = VoiceQuery(c, "id");
  if (!ValidVoiceStreamID(id)) return c.x.Fail(400, "语音流标识无效");
  const std::string owner = VoiceStreamOwner(c);
  if (owner.empty()) return c.x.Fail(403, "无权发起语音会话");
  if (!authorizeVoiceStream(s, c, owner, "sse", id)) return c.x.Fail(403, "语音流签名或票据无效或已过期");

  auto st = std::make_shared<VoiceSSEStream>();
  st->id = id;
  st->owner = owner;
  st->startedAt = Clock::now();
  const Clock::time_point deadline = st->startedAt + kStreamLife;
  if (auto [status, text] = s.voiceStreams->addVoiceStream(st); status != 0) {
    st->cancelCtx.request_stop();
    return c.x.Fail(status, text);
  }
  auto out = c.x.StartStream(200, Hdr({"Content-Type", "text/event-stream; charset=utf-8", "Cache-Control", "no-cache",
                                       "X-Accel-Buffering", "no"}));
  // No loop will run to clean up, so the registration is undone here.
  if (!out) {
    st->markClosed();
    s.voiceStreams->removeVoiceStream(id, st.get());
    return;
  }
  // A line that starts with a colon is a comment in this format; clients skip it.
  out->Write(": open\n\n");
  // A client that goes ends the stream's context, not as a cancel.
  out->OnClose([w = std::weak_ptr<VoiceSSEStream>(st)] {
    if (auto sp = w.lock()) {
      sp->cancelCtx.request_stop();
      sp->Wake();
    }
  });
  // Resolved while the request is at hand; the task outlives this call and gets copies and shared
  // pointers instead of c.
  voice::SessionContext sctx = resolveVoiceSessionContext(s, VoiceQuery(c, "session"), VoiceQuery(c, "sessionTitle"),
                                                         VoiceQuery(c, "projectName"));
  VoicePart* sp = &s;
  s.voiceStreams->Spawn(s.tasksStop.get_token(), [sp, st, out, sctx = std::move(sctx), deadline](std::stop_token tok) {
    Safe("语音流", [&] { runSSE(*sp, st, out, sctx, deadline, tok); });
    // Also after a throw: no registration outlives its loop.
    st->markClosed();
    // After a normal end leave has done all this already, so these calls must bear repetition.
    sp->voiceStreams->removeVoiceStream(st->id, st.get());
    out->Close();
  });
}

// With "open" it issues a ticket; otherwise it acts on a running stream. Cancel wins over the
// rest, and audio is written before finish is signalled, so the last chunk may carry both.
void voiceStreamChunkAPI(VoicePart& s, ReqCtx& c) {
  if (!s.speech) return c.x.Fail(503, kVoiceMissing);
  bool open = false, finish = false, cancel = false;
  std::string mode, id, audio;
  const auto doc = jsx::Decode(c.raw);
  const jsx::Object* o = c.raw.empty() ? nullptr : voice::recordOf(doc);
  if (!o || !voice::readFlag(*o, "open", open) || !voice::readText(*o, "mode", mode) ||
      !voice::readText(*o, "id", id) || !voice::readText(*o, "audio", audio) ||
      !voice::readFlag(*o, "finish", finish) || !voice::readFlag(*o, "cancel", cancel))
    return c.x.Fail(400, "请求内容无法解析");
  const std::string owner = VoiceStreamOwner(c);
  if (owner.empty()) return c.x.Fail(403, "无权操作该语音会话");
  id = voice::trimmed(id);

  if (open) {
    mode = AsciiLower(voice::trimmed(mode));
    if (mode != "ws" && mode != "sse") return c.x.Fail(400, "语音流模式无效");
    std::string streamId;
    // An sse ticket is tied to the stream id; for ws any id sent is ignored.
    if (mode == "sse") {
      if (!ValidVoiceStreamID(id)) return c.x.Fail(400, "语音流标识无效");
      streamId = id;
    }
    auto ticket = s.voiceStreams->issueVoiceTicket(owner, mode, streamId);
    if (!ticket) return c.x.Fail(500, "无法签发语音流票据");
    return c.x.Send(200, jsx::Value(jsx::Obj({{"ticket", *ticket}, {"ttl", 30}})));
  }

  if (!ValidVoiceStreamID(id)) return c.x.Fail(400, "语音流标识无效");
  std::shared_ptr<VoiceSSEStream> st = s.voiceStreams->getVoiceStream(id);
  if (!st) return c.x.Fail(404, "语音流不存在或已结束");
  if (st->owner != owner) return c.x.Fail(403, "无权操作该语音会话");
  // Set before the audio is looked at, so a request with nothing but the id also keeps the stream
  // from idling out.
  st->activity.Put(true);
  st->Wake();
  const jsx::Value ok = jsx::Value(jsx::Obj({{"ok", true}}));
  // Answered before opMu is taken, so a cancel does not wait for a chunk being written.
  if (cancel) {
    st->markCanceled();
    return c.x.Send(200, ok);
  }
  std::string pcm;
  if (std::string text = voice::trimmed(audio); !text.empty()) {
    auto decoded = tunnel::wire::UnBase64(text);
    if (!decoded) return c.x.Fail(400, "无法识别音频格式，请重试");
    if (decoded->size() > kMaxChunk) return c.x.Fail(413, "单个音频分片过大");
    pcm = std::move(*decoded);
  }

  // Lets one chunk at a time through reading the total, writing and adding, so two cannot both
  // pass the limit on the same total. The shorter mu is not held during WriteAudio.
  std::lock_guard op(st->opMu);
  voice::StreamSession sess;
  int64_t total = 0;
  bool closed = false, finishing = false;
  {
    std::lock_guard lock(st->mu);
    sess = st->sess;
    total = st->totalBytes;
    closed = st->closed;
    finishing = st->finishing;
  }
  if (closed) return c.x.Fail(410, "语音流已结束");
  if (!sess) return c.x.Fail(409, "语音流尚未就绪");
  if (!pcm.empty()) {
    if (finishing) return c.x.Fail(409, "语音流正在结束");
    // With 4,063,232 bytes received, a full chunk of 131,072 reaches the limit exactly and passes;
    // one byte more ends the stream, with the same text in the event and the reply.
    if (Clock::now() - st->startedAt > kMaxSpeech || total + static_cast<int64_t>(pcm.size()) > kMaxStreamBytes) {
      st->term.Put(errorEvent(kTooLong));
      st->Wake();
      return c.x.Fail(400, kTooLong);
    }
    if (Status w = sess.WriteAudio(pcm); !w) {
      st->term.Put(VoiceFailureEvent(w.error()));
      st->Wake();
      return c.x.Fail(400, w.error());
    }
    std::lock_guard lock(st->mu);
    st->totalBytes += static_cast<int64_t>(pcm.size());
  }
  if (finish) {
    bool first = false;
    {
      std::lock_guard lock(st->mu);
      // A repeated finish is answered with ok but signals the loop no second time.
      first = !st->finishing;
      st->finishing = true;
    }
    if (first) {
      st->finishSig.Put(true);
      st->Wake();
    }
  }
  c.x.Send(200, ok);
}

}  // namespace vesk::server
