// GET /api/browser/sharp-frame: a full-quality still of the managed
// browser's active tab; 204 whenever no trustworthy picture exists.
#include "base/strings.h"
#include "browser/manager.h"
#include "server/browser/browser_api.h"
#include "server/media/media.h"
#include "server/state/events.h"

namespace vesk::server {

namespace {

constexpr auto kSharpDeadline = std::chrono::seconds(3);

void sharpFrameAPI(BrowserPart& s, ReqCtx& c) {
  Resolved r = ResolveBrowserManager(s, &c.x.r, "");
  if (!r.manager) return c.x.Fail(r.status, r.error);
  if (s.hostScreenLocked && s.hostScreenLocked()) return SkipSharpFrame(c.x);
  const std::string target(TrimSpace(QueryParam(c.x.r, "targetId").value_or("")));
  const VideoProfile prof = VideoStreamProfile(c.x.r, "quality");
  const int64_t cap = SharpFrameCap(prof.profile, TrimSpace(QueryParam(c.x.r, "maxBytes").value_or("")));
  browser::SharpCapture got = r.manager->CaptureSharpFrame(RequestCtx(c, kSharpDeadline), target, cap);
  const browser::SharpFrame& f = got.frame;
  if (got.err || f.Skipped || f.Data.empty() || f.MimeType.empty()) return SkipSharpFrame(c.x);
  Headers h = Hdr({"Content-Type", f.MimeType, "Cache-Control", "no-store"});
  if (!r.profileID.empty()) h.emplace_back("X-Vesk-Profile", r.profileID);
  if (!f.TargetID.empty()) h.emplace_back("X-Vesk-Target", f.TargetID);
  if (f.Width > 0 && f.Height > 0) h.emplace_back("X-Vesk-Frame-Size", fmt::format("{}x{}", f.Width, f.Height));
  SendSharpFrame(s, c, prof.profile, computer::SharedBytes(f.Data), std::move(h));
}

}  // namespace

void InstallBrowserSharpRoutes(Routes& r) { r.SetHandler("GET", "/api/browser/sharp-frame", sharpFrameAPI); }

}  // namespace vesk::server
