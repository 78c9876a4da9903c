// The managed browser's window video: the V264 stream of a viewer, its
// keyframe request and the stop of viewers.
#include "base/strings.h"
#include "browser/manager.h"
#include "server/browser/browser_api.h"
#include "server/media/media.h"
#include "server/state/events.h"

namespace vesk::server {
namespace {

std::string Query(const Request& r, std::string_view name) { return QueryParam(r, name).value_or(""); }

// `browserVideoStreamWithCtx`.
void VideoStreamAPI(BrowserPart& s, ReqCtx& c) {
  std::string owner = StreamOwnerKey(c, Query(c.x.r, "clientId"));
  Resolved r = ResolveBrowserManager(s, &c.x.r, "");
  if (!r.manager) return c.x.Fail(r.status, r.error);
  std::shared_ptr<browser::Manager> m = std::move(r.manager);
  ServeV264Stream(s, c, std::move(owner), "quality", [m](const VideoWant& w) {
    return m->SubscribeVideoStreamWithOptions(w.profile, w.pinned, w.maxEdge, w.ownerKey, w.streamID, w.hevc);
  });
}

// `browserStreamKeyframeAPI`.
void KeyframeAPI(BrowserPart& s, ReqCtx& c) {
  Resolved r = ResolveBrowserManager(s, &c.x.r, c.str("profile"));
  if (!r.manager) return c.x.Fail(r.status, r.error);
  r.manager->RequestStreamKeyframe();
  c.x.Send(200, jsx::Value(jsx::Obj({{"ok", true}})));
}

// `browserStreamStopAPI`.
void StopAPI(BrowserPart& s, ReqCtx& c) {
  Resolved r = ResolveBrowserManager(s, &c.x.r, c.str("profile"));
  if (!r.manager) return c.x.Fail(r.status, r.error);
  const StreamStopRequest q = ReadStreamStop(c);
  auto [stopped, st] = r.manager->StopVideoStream(q.ownerKey, q.streamID, q.all);
  c.x.Send(200, StreamStopReply(stopped, st.streamActive, st.streamSubscribers));
}

}  // namespace

void InstallBrowserStreamRoutes(Routes& r) {
  r.SetHandler("GET", "/api/browser/stream", VideoStreamAPI);
  r.SetHandler("POST", "/api/browser/stream/keyframe", KeyframeAPI);
  r.SetHandler("POST", "/api/browser/stream/stop", StopAPI);
}

}  // namespace vesk::server
