// The managed browser's tab sound as VAUD packets: one capture of the
// browser's process serves every listener.
#include "base/strings.h"
#include "browser/manager.h"
#include "browser/stream.h"
#include "computer/manager.h"
#include "server/browser/browser_api.h"
#include "server/media/media.h"
#include "server/state/events.h"

namespace vesk::server {
namespace {

constexpr std::string_view kAudioUnavailable = "浏览器声音不可用";
constexpr std::string_view kAudioLocked = "目标电脑已锁屏，浏览器声音已关闭";
constexpr std::string_view kAudioRetry = "浏览器声音连接失败，请重试";

// Where the computer manager has no native helper, opening the capture
// fails the way its own open would.
class noHelperAudio final : public browser::AudioProvider {
 public:
  computer::HelperResult<std::unique_ptr<computer::AudioByteStream>> OpenBrowserAudio(const vesk::Ctx&, int,
                                                                                      std::string_view) override {
    return std::unexpected(computer::HelperError(Error(Code::kUnsupported, std::string(computer::kUnsupportedText))));
  }
};

void lockedReply(ReqCtx& c) {
  c.x.Send(423, jsx::Value(jsx::Obj({{"error", kAudioLocked}, {"code", "screen_locked"}, {"screenLocked", true}})));
}

// `browserAudioStreamAPI`.
void AudioStreamAPI(BrowserPart& s, ReqCtx& c) {
  Resolved r = ResolveBrowserManager(s, &c.x.r, "");
  if (!r.manager) return c.x.Fail(r.status, r.error);
  if (!s.computer) return c.x.Fail(503, kAudioUnavailable);
  if (s.hostScreenLocked && s.hostScreenLocked()) return lockedReply(c);
  const std::string stream = CutBytes(TrimSpace(QueryParam(c.x.r, "streamId").value_or("")), 128);
  const std::string owner = StreamOwnerKey(c, QueryParam(c.x.r, "clientId").value_or(""));
  noHelperAudio none;
  browser::AudioProvider& provider = s.audioProvider ? *s.audioProvider : none;
  auto sub = r.manager->SubscribeAudio(RequestCtx(c, std::chrono::seconds(5)), provider, owner, stream);
  if (!sub) {
    const computer::HelperError& e = sub.error();
    if (const computer::HostError* h = e.host()) {
      if (h->Code == "screen_locked") return lockedReply(c);
      const int status = h->Code == "permission_denied" ? 403 : h->Code == "browser_unavailable" ? 409 : 503;
      return c.x.Fail(status, h->Message);
    }
    if (e.Text() == browser::kAudioNeedsBrowserText) return c.x.Fail(409, browser::kAudioNeedsBrowserText);
    return c.x.Fail(503, kAudioRetry);
  }
  computer::AudioSubscription got = std::move(*sub);
  ServeVAUD(s, c, [got] { return got; });
}

}  // namespace

void InstallBrowserAudioRoutes(Routes& r) { r.SetHandler("GET", "/api/browser/audio-stream", AudioStreamAPI); }

}  // namespace vesk::server
