// GET /api/voice/stream: live dictation over a WebSocket. Audio comes up as
// binary messages, "stop" and "cancel" as text, the events go down as text.
#include <atomic>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "server/core/routes.h"
#include "server/voice/part.h"
#include "server/voice/streams.h"
#include "server/voice/voice_api.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

// 256 KiB, handed to AcceptWebSocket as the limit for one message.
constexpr size_t kMaxMessage = 262'144;
// 4 MiB of audio over a whole connection. A message that ends exactly on the limit still passes.
constexpr int64_t kMaxStreamBytes = 4'194'304;
// Longer than the speech limit: 120 s of speech and the 12 s that Finish may wait make 132 s.
constexpr auto kStreamLife = 135s;
constexpr auto kMaxSpeech = 120s;
constexpr std::string_view kTooLong = "录音时长超过 120 秒上限";

// The events of one connection: the handler and the session's reading
// thread both send, one message at a time.
class Sender {
 public:
  explicit Sender(std::shared_ptr<WebSocket> ws) : ws_(std::move(ws)) {}
  bool Send(const jsx::Value& event) {
    auto text = jsx::Marshal(event);
    if (!text) return false;
    // Held for the write alone; the event is encoded before, so a large one doesn't keep the other
    // thread waiting.
    std::lock_guard lock(mu_);
    return bool(ws_->Write(*text, 5s));
  }
  void Close() { ws_->CloseWith(1000, 2s); }

 private:
  std::mutex mu_;
  std::shared_ptr<WebSocket> ws_;
};

jsx::Value event(std::string_view type) { return jsx::Value(jsx::Obj({{"type", type}})); }

// Stays in the read loop for the whole connection. The session's thread sends partials meanwhile,
// and the watcher wakes the loop by closing the socket when the session fails or the time is up.
void run(VoicePart& s, std::shared_ptr<WebSocket> ws, voice::SessionContext sctx) {
  // Shared with the partial callback, which keeps the sender alive for as long as the session
  // holds it.
  auto out = std::make_shared<Sender>(ws);
  // The stream's context: 135 s, the service's life and this handler.
  std::stop_source streamStop;
  std::stop_callback onServiceStop(s.tasksStop.get_token(), [&] { streamStop.request_stop(); });
  const Ctx ctx = Ctx{.stop = streamStop.get_token()}.WithTimeout(kStreamLife);
  auto autoSend = [&] { return s.speech->Public().autoSend; };

  auto started = s.speech->StartStream(
      ctx, [out](std::string_view text) { out->Send(jsx::Value(jsx::Obj({{"type", "partial"}, {"text", text}}))); },
      sctx);
  if (!started) {
    out->Send(VoiceFailureEvent(started.error()));
    out->Close();
    return;
  }
  const voice::StreamSession sess = *started;
  // Tells the watcher that the handler is already leaving, so it must neither report nor close.
  std::atomic<bool> ending = false;
  std::jthread watcher;
  // The order counts. The flag is set before the stop, so the watcher woken by it returns quietly.
  // The watcher is joined before Cancel, so it can't report the cancel as a failure. The early
  // return for a failed "ready" comes here before the watcher exists, hence the joinable check.
  auto leave = [&] {
    ending = true;
    streamStop.request_stop();
    if (watcher.joinable()) watcher.join();
    sess.Cancel();
    ws->Close();
  };
  if (!out->Send(jsx::Value(jsx::Obj({{"type", "ready"}, {"autoSend", autoSend()}})))) return leave();

  // A session that fails on its own says so and ends the connection; the
  // stream's end (time, the service) ends a waiting read.
  watcher = std::jthread([&] {
    const bool done = sess.WaitDone(ctx);
    if (ending) return;
    // True means the session ended, false that the stream's context did. Without an error there is
    // nothing to say here.
    if (done) {
      if (auto err = sess.Err()) {
        out->Send(VoiceFailureEvent(*err));
        out->Close();
      }
      return;
    }
    ws->Close();
  });

  const auto start = std::chrono::steady_clock::now();
  int64_t total = 0;
  for (;;) {
    auto msg = ws->Read();
    if (!msg) break;
    if (!msg->text) {
      if (msg->data.empty()) continue;
      // The time is checked only when audio arrives, and the message at hand counts towards the
      // size before it is written.
      if (std::chrono::steady_clock::now() - start > kMaxSpeech ||
          total + static_cast<int64_t>(msg->data.size()) > kMaxStreamBytes) {
        out->Send(jsx::Value(jsx::Obj({{"type", "error"}, {"error", kTooLong}})));
        out->Close();
        break;
      }
      total += static_cast<int64_t>(msg->data.size());
      if (Status st = sess.WriteAudio(msg->data); !st) {
        out->Send(VoiceFailureEvent(st.error()));
        out->Close();
        break;
      }
      continue;
    }
    std::string type;
    const auto doc = jsx::Decode(msg->data);
    const jsx::Object* o = voice::recordOf(doc);
    if (!o || !voice::readText(*o, "type", type)) continue;
    type = AsciiLower(voice::trimmed(type));
    if (type == "stop") {
      // Waits under its own 12 s instead of ctx, so the 135 s don't cut it short, though a service
      // stop still does.
      auto text = sess.Finish(Ctx{.stop = streamStop.get_token()}.WithTimeout(12s));
      if (text) {
        out->Send(jsx::Value(jsx::Obj({{"type", "final"}, {"text", *text}, {"autoSend", autoSend()}})));
      } else {
        out->Send(VoiceFailureEvent(text.error()));
      }
      out->Close();
      break;
    }
    if (type == "cancel") {
      sess.Cancel();
      out->Send(event("canceled"));
      out->Close();
      break;
    }
  }
  leave();
}

// Origin, fetch destination and owner come before the ticket, so a request refused for one of them
// leaves the ticket unspent.
void voiceStreamAPI(VoicePart& s, ReqCtx& c) {
  if (!s.speech) return c.x.Fail(503, kVoiceMissing);
  if (BadOrigin(c.x.r)) return c.x.Fail(403, "请求来源无效");
  if (badVoiceFetchDest(c.x.r)) return c.x.Fail(403, "请求类型无效");
  const std::string owner = VoiceStreamOwner(c);
  if (owner.empty()) return c.x.Fail(403, "无权发起语音会话");
  // A ticket is spent here even when the upgrade below is missing.
  if (!authorizeVoiceStream(s, c, owner, "ws", "")) return c.x.Fail(403, "语音流签名或票据无效或已过期");
  if (!AsciiEqualFold(voice::trimmed(c.x.r.Header("Upgrade")), "websocket"))
    return c.x.Fail(426, "需要 WebSocket 升级连接");
  voice::SessionContext sctx = resolveVoiceSessionContext(s, VoiceQuery(c, "session"), VoiceQuery(c, "sessionTitle"),
                                                         VoiceQuery(c, "projectName"));
  VoicePart* sp = &s;
  c.x.AcceptWebSocket(kMaxMessage, [sp, sctx = std::move(sctx)](std::shared_ptr<WebSocket> ws) {
    run(*sp, std::move(ws), sctx);
  });
}

}  // namespace

// The chunk route serves WebSocket clients too, since they get their tickets there.
void InstallVoiceStreamRoutes(VoicePart& s) {
  s.routes.SetHandler("GET", "/api/voice/stream", voiceStreamAPI);
  s.routes.SetHandler("GET", "/api/voice/stream/sse", voiceStreamSSEAPI);
  s.routes.SetHandler("POST", "/api/voice/stream/chunk", voiceStreamChunkAPI);
}

}  // namespace vesk::server
