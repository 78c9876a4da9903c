// The desktop's event stream, video and sound streams, still frames and
// clipboard.
#include "server/computer/streams.h"

#include <atomic>

#include "base/strings.h"
#include "computer/manager.h"
#include "config/config.h"
#include "server/computer/computer_api.h"
#include "server/computer/call.h"
#include "server/computer/part.h"
#include "server/media/media.h"
#include "server/state/events.h"

namespace vesk::server {
namespace {

using Clock = std::chrono::steady_clock;

// These two periods run through `config::Tick` where they are used; `kPoll` is taken as it stands.
constexpr auto kEventsDeviceCheck = std::chrono::seconds(10);
constexpr auto kEventsKeepAlive = std::chrono::seconds(20);
// The longest single wait on the event queue. Neither the stop token nor the restart flag wakes
// that wait, so this bounds how late the loop notices them.
constexpr auto kPoll = std::chrono::milliseconds(50);

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }
std::string Query(const Request& r, std::string_view name) { return QueryParam(r, name).value_or(""); }



// The empty line at the end is what closes an event for the client. A value that cannot be
// marshalled gives "", which callers skip without ending the stream.
std::string SSE(std::string_view name, const jsx::Value& v) {
  auto text = jsx::Marshal(v);
  if (!text) return "";
  return fmt::format("event: {}\ndata: {}\n\n", name, *text);
}

// --- the event stream -----------------------------------------------------------

void EventsAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  std::shared_ptr<computer::Manager> mgr = s.computer;
  const StreamCaller caller = StreamCaller::Of(c);
  computer::LinkedScope scope(computer::Scope(), c.x.r.gone);
  auto out = c.x.StartStream(200, Hdr({"Content-Type", "text/event-stream; charset=utf-8", "X-Accel-Buffering", "no"}));
  // Nothing has been subscribed yet at this point, so there is nothing to undo.
  if (!out) return;
  // Held by both the restart callback and the writer's loop, either of which may outlast this
  // function; atomic because they can run on different threads.
  auto restarting = std::make_shared<std::atomic<bool>>(false);
  auto restart = s.restarting.Subscribe([restarting] { *restarting = true; });
  if (restart.triggered) {
    out->Write(RestartingSSE());
    if (restart.done) restart.done();
    return out->Close();
  }
  // Subscribed before the first status is read, so a change that falls between the two waits in
  // the queue instead of being missed.
  computer::EventSubscription events = mgr->SubscribeEvents();
  // Releases the event subscription, reports to the restart signal and closes the stream. From
  // here on each way out must run it once: this function until the writer has been spawned, the
  // writer afterwards.
  auto finish = [out, events, done = restart.done] {
    if (events.unsubscribe) events.unsubscribe();
    if (done) done();
    out->Close();
  };
  const computerapi::Status first = mgr->Status(scope, false);
  if (std::string text = SSE("status", jsx::Value(computerapi::ToJSON(first))); !text.empty() && !out->Write(text))
    return finish();
  // Asked for only after the first status has been written, so the client does not wait for the
  // probe.
  if (first.Supported && !first.PermissionsProbed) mgr->EnsurePermissionsProbedAsync();
  MediaPart* sp = &s;
  const bool spawned = s.mediaWriters.Spawn([sp, out, events, finish, restarting, caller](std::stop_token st) {
    auto device = Clock::now() + config::Tick(kEventsDeviceCheck);
    auto keep = Clock::now() + config::Tick(kEventsKeepAlive);
    while (!st.stop_requested() && !out->Closed()) {
      // Checked before the timers and the queue, so a restart is announced ahead of events still
      // waiting.
      if (*restarting) {
        out->Write(RestartingSSE());
        break;
      }
      auto now = Clock::now();
      if (now >= keep) {
        keep = now + config::Tick(kEventsKeepAlive);
        // A line that starts with a colon is a comment in an event stream: clients ignore it, but
        // a failed write shows that the connection is gone.
        if (!out->Write(": 在线\n\n")) break;
      }
      if (now >= device) {
        device = now + config::Tick(kEventsDeviceCheck);
        // The stream outlives the check made when it was opened, so the caller's access is tested
        // again at each device period; one who lost it gets "gone" as the last event.
        if (!StillAllowed(*sp, caller)) {
          out->Write("event: gone\ndata: {}\n\n");
          break;
        }
      }
      computer::EventPtr e;
      // Sleeps until the nearest of the device check, the keep-alive and the poll limit. With 4 s
      // and 12 s left on the first two, the wait is 50 ms.
      auto wait = std::min({device - now, keep - now, std::chrono::duration_cast<Clock::duration>(kPoll)});
      auto got = events.queue->WaitPop(e, std::max(wait, Clock::duration(0)));
      if (got == computer::EventQueue::Pop::kClosed) break;
      // A wait that timed out lands here too and goes round again to look at the flags and timers.
      if (got != computer::EventQueue::Pop::kItem || !e) continue;
      std::string text = SSE(e->Type, jsx::Value(computer::ToJSON(*e)));
      if (!text.empty() && !out->Write(text)) break;
    }
    finish();
  });
  // Without a writer nobody else would release the subscriptions or close the stream.
  if (!spawned) finish();
}

// --- video --------------------------------------------------------------------

void VideoStreamAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  std::shared_ptr<computer::Manager> mgr = s.computer;
  const std::string display = Trim(Query(c.x.r, "displayId"));
  // The lambda holds copies of the manager pointer and the display, so it does not depend on this
  // function's locals.
  ServeV264Stream(s, c, StreamOwnerKey(c, Query(c.x.r, "clientId")), "profile", [mgr, display](const VideoWant& w) {
    return mgr->SubscribeVideoStream(display, w.profile, w.pinned, w.maxEdge, w.ownerKey, w.streamID, w.hevc);
  });
}

void KeyframeAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  CallScope scope(c, std::chrono::seconds(3));
  if (auto st = s.computer->RequestKeyframe(scope, Trim(c.str("displayId"))); !st)
    return c.x.Fail(400, st.error().Text());
  c.x.Send(200, jsx::Value(jsx::Obj({{"ok", true}})));
}

void StreamStopAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  const StreamStopRequest q = ReadStreamStop(c);
  auto [stopped, st] = s.computer->StopStream(q.ownerKey, q.streamID, q.all);
  c.x.Send(200, StreamStopReply(stopped, st.StreamActive, st.StreamSubscribers));
}

void SharpFrameAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  // A locked screen is answered like a frame that could not be had, before anything is captured.
  if (HostScreenLocked(s)) return SkipSharpFrame(c.x);
  const std::string display = Trim(Query(c.x.r, "displayId"));
  const VideoProfile prof = VideoStreamProfile(c.x.r, "profile");
  const int64_t cap = SharpFrameCap(prof.profile, Query(c.x.r, "maxBytes"));
  CallScope scope(c, std::chrono::seconds(4));
  auto [frame, err] = s.computer->CaptureSharpFrame(scope, display, cap);
  // An error, a skipped capture and a frame without data or type all end in the same reply, so the
  // client needs no error path for a still frame.
  if (err || frame.Skipped || frame.Data.empty() || frame.MimeType.empty()) return SkipSharpFrame(c.x);
  Headers h = Hdr({"Content-Type", frame.MimeType, "Cache-Control", "no-store"});
  if (!frame.DisplayID.empty()) h.emplace_back("X-Vesk-Display", frame.DisplayID);
  // Sent only when both sides are known, in a form like "1920x1080".
  if (frame.Width > 0 && frame.Height > 0)
    h.emplace_back("X-Vesk-Frame-Size", fmt::format("{}x{}", frame.Width, frame.Height));
  SendSharpFrame(s, c, prof.profile, frame.Data, std::move(h));
}

// --- sound and the clipboard ----------------------------------------------------

void AudioStreamAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  std::shared_ptr<computer::Manager> mgr = s.computer;
  {
    // The block ends this short scope before the long-lived sound stream begins. Failing to learn
    // the lock state gives 503, while a locked screen gives 423 with a code the client can test.
    CallScope scope(c, std::chrono::seconds(4));
    auto locked = mgr->CheckAudioStreamAllowed(scope);
    if (!locked) return c.x.Fail(503, locked.error());
    if (*locked)
      return c.x.Send(423, jsx::Value(jsx::Obj({{"error", "目标电脑当前已锁屏，已禁止系统声音传输"},
                                                {"code", "screen_locked"},
                                                {"screenLocked", true}})));
  }
  std::string display = Trim(Query(c.x.r, "display"));
  // `display` wins; `displayId` is read only when the former is missing or blank.
  if (display.empty()) display = Trim(Query(c.x.r, "displayId"));
  // The id comes from the client, so its length is capped at 128 bytes.
  const std::string stream = CutBytes(Trim(Query(c.x.r, "streamId")), 128);
  const std::string owner = StreamOwnerKey(c, Query(c.x.r, "clientId"));
  ServeVAUD(s, c, [mgr, display, owner, stream] {
    return mgr->SubscribeAudioSessionWithIdentity(display, owner, stream);
  });
}

void ReplyClipboardError(ReqCtx& c, const computer::HelperError& e) {
  // A host error keeps its own code and message and gets a status chosen by that code; other
  // failures become 400 with plain text.
  if (const computer::HostError* h = e.host()) {
    return c.x.Send(ClipboardErrorStatus(h->Code),
                    jsx::Value(jsx::Obj({{"error", h->Message}, {"code", h->Code}})));
  }
  c.x.Fail(400, e.Text());
}

void ClipboardAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  // Stays null when the body has no `text`, which keeps "no text" apart from "empty text" further
  // down.
  const jsx::Value* text = nullptr;
  if (!TrimSpace(c.raw).empty()) {
    auto v = jsx::Decode(c.raw);
    const jsx::Object* o = v ? v->AsObject() : nullptr;
    const jsx::Value* action = o ? &c.get("action") : nullptr;
    // An absent action passes here and is refused below as neither get nor set; one of another
    // type is refused at once.
    if (!o || (!action->IsAbsent() && !action->AsString()) ||
        (!c.get("text").IsAbsent() && !c.get("text").AsString()))
      return c.x.Fail(400, "剪贴板请求参数格式无效");
    if (!c.get("text").IsAbsent()) text = &c.get("text");
  }
  // False only for a caller with `dev` set and neither `admin` nor `peerHost`; other combinations
  // count as an agent.
  const bool isAgent = !(c.dev && !c.admin && !c.peerHost);
  const std::string action = [&] {
    std::string a = Trim(c.str("action"));
    // The cast matters: std::tolower is undefined for negative values, which plain char can hold
    // for non-ASCII bytes.
    for (char& ch : a) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return a;
  }();
  CallScope scope(c, std::chrono::seconds(5));
  computer::HelperResult<computerapi::ClipboardResult> got;
  if (action == "get") {
    got = s.computer->GetClipboard(scope, isAgent);
  } else if (action == "set") {
    // {"action": "set", "text": ""} gets past this and writes an empty clipboard text; leaving
    // `text` out does not.
    if (!text) return c.x.Fail(400, "缺少剪贴板写入字段 text");
    got = s.computer->SetClipboard(scope, *text->AsString(), isAgent);
  } else {
    return c.x.Fail(400, "剪贴板操作仅支持 get 或 set");
  }
  if (!got) return ReplyClipboardError(c, got.error());
  c.x.Send(200, jsx::Value(computerapi::ToJSON(*got)));
}

}  // namespace

void InstallComputerStreamRoutes(Routes& r) {
  r.SetHandler("GET", "/api/computer/events", EventsAPI);
  r.SetHandler("GET", "/api/computer/stream", VideoStreamAPI);
  // Both video paths lead to the same handler and take the same parameters.
  r.SetHandler("GET", "/api/computer/video-stream", VideoStreamAPI);
  r.SetHandler("GET", "/api/computer/audio-stream", AudioStreamAPI);
  r.SetHandler("GET", "/api/computer/sharp-frame", SharpFrameAPI);
  r.SetHandler("POST", "/api/computer/stream/keyframe", KeyframeAPI);
  r.SetHandler("POST", "/api/computer/stream/stop", StreamStopAPI);
  r.SetHandler("POST", "/api/computer/clipboard", ClipboardAPI);
}

}  // namespace vesk::server
