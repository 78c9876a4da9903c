// Live media over plain HTTP: who owns a viewer's stream, which profile and
// codec a viewer gets, the writers of V264 video and VAUD sound, and still
// frames. The desktop's endpoints use them, and so will the browser's live
// view.
//
// A writer is a thread of its own (never a request worker): it takes a
// packet from its hub queue, writes it, and waits until the connection has
// taken it before the next one, so the hub sees the viewer's real pace. A
// packet not taken within 20 s ends the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "computer/audio_hub.h"
#include "computer/io.h"
#include "computer/stream_hub.h"
#include "server/core/http.h"
#include "server/core/routes.h"

namespace vesk::server {

struct MediaPart;

// `computerStreamOwnerKey`: "dev:<device>", else "cid:<client id cut to 128
// bytes>", else "admin:local" on the admin socket, else "".
std::string StreamOwnerKey(const ReqCtx& c, std::string_view clientID);
// `s` cut to at most `n` bytes.
std::string CutBytes(std::string_view s, size_t n);

// What a stop of viewers names: the body's stream id (cut to 128 bytes), its
// owner (the body's client id, else the query's) and "all".
struct StreamStopRequest {
  std::string ownerKey;
  std::string streamID;
  bool all = false;
};
StreamStopRequest ReadStreamStop(const ReqCtx& c);
// The stop's reply: {"ok", "stopped", "streamActive", "streamSubscribers"}.
jsx::Value StreamStopReply(int stopped, bool active, int subscribers);

// `directHTTP`: the request did not come through the relay: the loopback
// port and the admin socket always, the TLS entry from a private or
// link-local peer.
bool DirectHTTP(const Request& r);

// `videoStreamProfile`: "relay" or "direct", and whether a preset chose it.
struct VideoProfile {
  std::string profile;
  bool pinned = false;
  bool operator==(const VideoProfile&) const = default;
};
VideoProfile VideoStreamProfile(const Request& r, std::string_view queryName);
// `preferredVideoCodec`: "hevc" when `codecs` or `codec` lists it, else "h264".
std::string PreferredVideoCodec(const Request& r);
// The still-frame byte cap of a profile, lowered by a smaller `maxBytes`.
int64_t SharpFrameCap(std::string_view profile, std::string_view maxBytes);

// The host screen is locked, as last seen (never asks anyone).
bool HostScreenLocked(MediaPart& s);

// What a video viewer asks its hub for.
struct VideoWant {
  std::string profile;
  bool pinned = false;
  int maxEdge = 0;
  std::string ownerKey;
  std::string streamID;  // cut to 128 bytes
  bool hevc = false;
};
using VideoSubscribe = std::function<computer::StreamSubscription(const VideoWant&)>;
// `serveV264Stream`: the response is the stream; `profileQuery` names the
// query member of the profile ("profile", "quality").
void ServeV264Stream(MediaPart& s, ReqCtx& c, std::string ownerKey, std::string_view profileQuery,
                     const VideoSubscribe& subscribe);

using AudioSubscribe = std::function<computer::AudioSubscription()>;
// `serveVAUD`: sound as VAUD packets, ended by an end packet when the
// screen locks. Needs the computer manager.
void ServeVAUD(MediaPart& s, ReqCtx& c, const AudioSubscribe& subscribe);

// `sendSharpFrame`: the picture with `h`, or 204 when it must be withheld;
// a "relay" picture carries an ETag and may be a 304.
void SendSharpFrame(MediaPart& s, ReqCtx& c, std::string_view profile, const computer::SharedBytes& picture,
                    Headers h);
// `skipSharpFrame`: 204, "no-store", no body.
void SkipSharpFrame(Reply& x);

// The 22-byte V264 keep-alive of now.
std::string V264KeepAlive();

// The writers' pace: the device re-check and the keep-alive (both through
// `Tick`), and what a viewer may leave untaken.
inline constexpr std::chrono::seconds kMediaDeviceCheck{10};
inline constexpr std::chrono::seconds kMediaKeepAlive{15};
inline constexpr std::chrono::seconds kMediaWriteDeadline{20};
inline constexpr std::size_t kMediaRoom = 64 << 10;

// Writes `chunks` and waits for the connection to take them (down to
// `kMediaRoom`) within the write deadline; false, with the stream closed,
// when it did not.
bool WriteAndWait(Stream& out, std::vector<std::shared_ptr<const std::string>> chunks);

// Who a long-lived stream serves, kept beyond its request.
struct StreamCaller {
  bool admin = false;
  bool peerHost = false;
  std::string login;
  static StreamCaller Of(const ReqCtx& c) { return {.admin = c.admin, .peerHost = c.peerHost, .login = c.login}; }
};
// The admin socket and peer hosts always; a device while its login checks.
bool StillAllowed(MediaPart& s, const StreamCaller& c);

}  // namespace vesk::server
