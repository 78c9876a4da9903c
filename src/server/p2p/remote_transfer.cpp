// The peer link's live media and file channels: a channel takes over the
// device's own HTTP video or desktop sound stream by its stream id, or
// serves one file ticket the device was given.
#include <unistd.h>

#include <re2/re2.h>

#include "base/strings.h"
#include "browser/manager.h"
#include "computer/manager.h"
#include "computer/v264.h"
#include "computer/vaud.h"
#include "remotep2p/track.h"
#include "remotep2p/vp.h"
#include "server/browser/browser_api.h"
#include "server/files/tickets.h"
#include "server/p2p/p2p.h"
#include "server/p2p/part.h"

namespace vesk::server {
namespace {

using remotep2p::Channel;
using Scope = remotep2p::Scope;
using remotep2p::Subscription;

constexpr auto kPadding = std::chrono::milliseconds(60);
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr auto kAudioCheck = std::chrono::seconds(4);
constexpr std::string_view kBadFile = "文件请求无效";

bool hostLocked(P2PPart& s) { return s.hostScreenLocked && s.hostScreenLocked(); }

// The video of the device's stream `sub.streamId` until the channel ends.
void serveVideo(const std::shared_ptr<Scope>& scope, Channel& ch, computer::StreamSubscription frames,
                const std::function<void()>& keyframe, const std::function<bool()>& locked) {
  auto stop = [&] { return scope->done() || locked(); };
  remotep2p::Sender sender(ch.dc(), ch.nacks ? &*ch.nacks : nullptr, ch.sent, keyframe,
                           ch.video ? std::function<std::string()>([v = ch.video] { return v->meta(); }) : nullptr);
  if (ch.video) sender.setTrack(ch.video.get());
  bool padding = false;  // the padding timer exists (from the first keyframe on)
  std::optional<remotep2p::Clock::time_point> padAt;
  while (!scope->done()) {
    auto wait = std::chrono::duration_cast<remotep2p::Clock::duration>(kPoll);
    computer::VideoPacketPtr p;
    const auto got = frames.queue->WaitPop(p, wait);
    if (got == computer::VideoQueue::Pop::kClosed) return;
    if (got == computer::VideoQueue::Pop::kItem && p) {
      if (stop()) return;
      if (ch.video) {
        if (!sender.SendVideo(p->Codec, p->Payload.view(), p->PtsUs, p->Key, p->MicroDirty, stop)) return;
        if (padding || p->Key) {
          padding = true;
          padAt = remotep2p::Clock::now() + kPadding;
        }
      } else {
        computer::StringWriter w;
        if (!computer::WriteH264StreamPacket(w, *p)) return;
        const std::string& packet = w.str();
        const uint8_t flags = packet.size() > 4 ? static_cast<uint8_t>(packet[4]) : 0;
        if (!sender.Send(packet, flags, p->Key, stop)) return;
      }
      if (frames.queue->empty() && frames.drained) frames.drained();
    }
    if (ch.Pings.tryTake()) {
      if (stop() || !sender.Heartbeat()) return;
    }
    if (ch.KeyRequests.tryTake()) sender.RequestKeyframe();
    if (ch.nacks) {
      while (auto n = ch.nacks->tryTake()) (void)sender.resend(*n);
    }
    if (padAt && remotep2p::Clock::now() >= *padAt) {
      padAt.reset();  // again only after the next frame
      if (stop() || !sender.SendVideoPadding()) return;
    }
  }
}

// `remoteAudio`: the desktop's sound, named like the device's HTTP stream.
void remoteAudio(P2PPart& s, const std::shared_ptr<Scope>& scope, std::string_view owner, Channel& ch,
                 const Subscription& sub) {
  std::shared_ptr<computer::Manager> m = s.computer;
  {
    auto [check, cancel] = computer::Scope().WithTimeout(kAudioCheck);
    auto allowed = m->CheckAudioStreamAllowed(check);
    cancel();
    if (!allowed || *allowed || scope->done() || hostLocked(s)) return;
  }
  computer::AudioSubscription audio = m->SubscribeAudioSessionWithIdentity(sub.displayId, owner, sub.streamId);
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() {
      if (fn) fn();
    }
  } cancelAudio{audio.cancel};
  auto send = [&](const computer::AudioPacket& p) {
    if (scope->done() || m->IsScreenLocked()) return false;
    computer::StringWriter w;
    if (!computer::WriteAudioStreamPacket(w, p)) return false;
    return static_cast<bool>(ch.SendAudio(w.str()));
  };
  if (!send(computer::AudioPacket{.Flags = computer::kAudioKeepAlive})) return;
  while (!scope->done()) {
    computer::AudioPacketPtr p;
    const auto got = audio.queue->WaitPop(p, std::chrono::duration_cast<remotep2p::Clock::duration>(kPoll));
    if (got == computer::AudioQueue::Pop::kClosed) return;
    if (got == computer::AudioQueue::Pop::kItem && p) {
      if (!send(*p) || (p->Flags & computer::kAudioEnd)) return;
    }
    if (ch.Pings.tryTake()) {
      if (!send(computer::AudioPacket{.Flags = computer::kAudioKeepAlive})) return;
    }
  }
}

void writeReply(remotep2p::FileWriter& w, Reply& x) {
  for (const auto& [name, value] : x.headers) w.Header()[name].push_back(value);
  w.WriteHeader(x.status);
  if (x.kept) {
    (void)w.Write(*x.kept);
  } else if (x.file) {
    std::string buf;
    for (const FileBody::Piece& p : x.file->pieces) {
      if (!p.ranged) {
        if (!w.Write(p.bytes)) return;
        continue;
      }
      for (int64_t at = p.offset, end = p.offset + p.length; at < end;) {
        buf.resize(static_cast<size_t>(std::min<int64_t>(end - at, 1 << 16)));
        const ssize_t n = ::pread(x.file->fd->Get(), buf.data(), buf.size(), at);
        if (n <= 0) return;
        if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
        at += n;
      }
    }
  } else if (!x.body.empty()) {
    (void)w.Write(x.body);
  }
}

// `remoteFile`: one fetch of a file ticket.
void remoteFile(P2PPart& s, const std::shared_ptr<Scope>& scope, std::string_view deviceID, Channel& ch,
                const Subscription& sub) {
  std::unique_ptr<remotep2p::FileWriter> w = ch.MakeFileWriter(scope);
  static const RE2 kTicket("^[A-Za-z0-9_-]{24}$");
  static const RE2 kRange("^bytes=[0-9]{0,18}-[0-9]{0,18}$");
  std::string query;
  if (sub.variant == "thumb" || sub.variant == "preview" || sub.variant == "download") {
    query = sub.variant + "=1";
  } else if (!sub.variant.empty()) {
    query = "-";
  }
  if (!RE2::FullMatch(sub.ticket, kTicket) || (!sub.range.empty() && !RE2::FullMatch(sub.range, kRange)) ||
      query == "-") {
    w->Header()["Content-Type"].push_back("application/json; charset=utf-8");
    w->WriteHeader(403);
    (void)w->Write(jsx::Marshal(jsx::Obj({{"error", kBadFile}})).value_or(""));
    return;
  }
  Request r;
  r.entry = Entry::kRemote;
  r.method = "GET";
  r.path = "/file/" + sub.ticket;
  r.rawQuery = query;
  r.target = query.empty() ? r.path : r.path + "?" + query;
  if (!sub.range.empty()) r.headers.emplace_back("Range", sub.range);
  r.bodyRead = true;
  std::stop_source gone;
  const uint64_t token = scope->onCancel([&gone] { gone.request_stop(); });
  r.gone = gone.get_token();
  Reply x(r);
  ReqCtx c{.x = x, .entry = Entry::kRemote, .relayed = false, .body = jsx::NewObject()};
  ServeClaimedFile(s, c, sub.ticket, deviceID, true);
  scope->removeOnCancel(token);
  writeReply(*w, x);
}

}  // namespace

void RemoteChannel(P2PPart& s, const std::shared_ptr<remotep2p::Scope>& scope, std::string_view deviceID, Channel& ch,
                   const Subscription& sub) {
  if (scope->done() || hostLocked(s)) return;
  const std::string& label = ch.label();
  if (label == "file") return remoteFile(s, scope, deviceID, ch, sub);
  if (sub.streamId.empty() || sub.streamId.size() > 128) return;
  if ((label == "audio:computer" || label == "video:computer") && !s.computer) return;
  const std::string owner = "dev:" + std::string(deviceID);
  if (label == "audio:computer") return remoteAudio(s, scope, owner, ch, sub);
  const bool hevc = !ch.video || ch.video->format().mimeType == "video/H265";
  computer::StreamSubscription frames;
  std::function<void()> keyframe;
  std::function<bool()> locked;
  if (label == "video:browser") {
    Resolved r = ResolveBrowserManager(s, nullptr, sub.profile);
    if (!r.manager || r.manager->CachedSummary().screenLocked) return;
    std::shared_ptr<browser::Manager> m = r.manager;
    std::shared_ptr<computer::Manager> cm = s.computer;
    frames = m->SubscribeVideoUpgrade(owner, sub.streamId, hevc);
    keyframe = [m] { m->RequestStreamKeyframe(); };
    locked = [m, cm] { return m->CachedSummary().screenLocked || (cm && cm->IsScreenLocked()); };
  } else if (label == "video:computer") {
    std::shared_ptr<computer::Manager> m = s.computer;
    frames = m->SubscribeVideoUpgrade(owner, sub.streamId, hevc);
    keyframe = [m] { (void)m->RequestKeyframe(computer::Scope(), ""); };
    locked = [m] { return m->IsScreenLocked(); };
  } else {
    return;  // "audio:browser" and any other label
  }
  if (!frames) return;
  serveVideo(scope, ch, frames, keyframe, locked);
  if (frames.cancel) frames.cancel();
  if (s.power) NoteRemoteActivity(s);
}

}  // namespace vesk::server
