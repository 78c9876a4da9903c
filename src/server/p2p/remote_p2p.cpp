// The peer link's HTTP side: what the host offers a device, and the answer
// to its offer, with the attempt's outcome counted once for the relay's
// statistics and the link run under the device's remote lifetime.
#include <atomic>
#include <mutex>

#include "base/strings.h"
#include "relay/stats.h"
#include "remotep2p/stun.h"
#include "server/group/tunnel_sync.h"
#include "server/media/media.h"
#include "server/p2p/p2p.h"
#include "server/p2p/part.h"

namespace vesk::server {
namespace {

constexpr std::string_view kDevicesOnly = "仅限已配对设备";
constexpr std::string_view kNothingToView = "远程电脑未初始化";
constexpr std::string_view kBadClient = "无效的客户端编号";
constexpr std::string_view kLocked = "目标电脑已锁屏";
constexpr std::string_view kNoLink = "无法建立点对点连接";
constexpr std::string_view kStopped = "画面已停止";

std::vector<std::string> stunFor(P2PPart& s) { return remotep2p::ConfiguredSTUNURLs(StunList(s)); }

void ConfigAPI(P2PPart& s, ReqCtx& c) {
  jsx::List urls;
  for (std::string& u : stunFor(s)) urls.emplace_back(std::move(u));
  c.x.Send(200, jsx::Value(jsx::Obj({{"directHttp", DirectHTTP(c.x.r)},
                                     {"urls", std::move(urls)},
                                     {"h264Tracks", 2},
                                     {"flexFEC", true}})));
}

// One offer's attempt: counted once, and only once the offer was accepted.
struct Attempt {
  std::atomic<bool> accepted{false};
  std::atomic<bool> connected{false};
  std::once_flag outcome;
  std::shared_ptr<relay::Stats> stats;
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();

  void Record(std::string_view what) {
    if (!accepted.load()) return;
    std::call_once(outcome, [&] {
      connected.store(what == "success");
      if (stats) stats->Result(start, what);
    });
  }
};

// `remoteOffer`.
void OfferAPI(P2PPart& s, ReqCtx& c) {
  if (!c.dev || c.admin || c.peerHost) return c.x.Fail(403, kDevicesOnly);
  if (!s.computer && !s.browser && !s.browserPool) return c.x.Fail(503, kNothingToView);
  const std::string clientID(TrimSpace(c.str("clientId")));
  if (clientID.empty() || clientID.size() > 128) return c.x.Fail(400, kBadClient);
  if (RemoteScreenLocked(s)) return c.x.Fail(423, kLocked);

  // Later checks see only the device and its login, as the link outlives
  // the request.
  const InputCaller caller{.dev = c.dev, .login = c.login};
  auto session = remotep2p::Scope::make();
  auto life = std::make_shared<RemoteLifetime>(s, caller, [session] { session->cancel(); });
  auto attempt = std::make_shared<Attempt>();
  attempt->stats = RequestStats(s, c.x.r);
  remotep2p::Observer observer{
      .Accepted = [attempt] { attempt->accepted.store(true); },
      .Dropped =
          [attempt] {
            if (attempt->connected.exchange(false) && attempt->stats)
              attempt->stats->Result(std::chrono::system_clock::now(), "dropped");
          },
      .Open = [attempt] { attempt->Record("success"); },
      .Sent =
          [stats = attempt->stats](bool browser, int feature, size_t bytes) {
            if (stats) stats->FeatureBytes(true, browser, feature, static_cast<int64_t>(bytes));
          },
  };
  bool alive = true;
  Result<std::pair<std::shared_ptr<remotep2p::PeerSession>, std::string>> answered = [&] {
    // The request going away ends the attempt while it is answered.
    std::stop_callback onGone(c.x.r.gone, [session] { session->cancel(); });
    auto got = remotep2p::AnswerObserved(session, c.dev->id, clientID, c.str("sdp"), observer, stunFor(s),
                                         s.linkOptions);
    alive = !c.x.r.gone.stop_requested();
    return got;
  }();
  if (!answered) {
    attempt->Record(session->done() ? "cancel" : "negotiation");
    session->cancel();
    return c.x.Fail(400, kNoLink);
  }
  auto [link, sdp] = std::move(*answered);
  if (!alive || session->done() || !RemoteAuthorized(s, caller)) {
    attempt->Record("cancel");
    session->cancel();
    link->Close();
    return c.x.Fail(423, kStopped);
  }
  P2PPart* sp = &s;
  auto endLink = [session] { session->cancel(); };
  remotep2p::Handler handler = [sp, caller, endLink](std::shared_ptr<remotep2p::Scope> scope,
                                                     const remotep2p::Identity& who, remotep2p::Subscription sub,
                                                     remotep2p::Channel& ch) {
    if (!RemoteAuthorized(*sp, caller)) return endLink();
    const std::string& label = ch.label();
    if (label == "input:browser" || label == "sharp:browser" || label == "input:computer" ||
        label == "sharp:computer")
      return RemoteControl(*sp, scope, caller, ch, endLink, sub);
    RemoteChannel(*sp, scope, who.DeviceID, ch, sub);
  };
  const bool started = s.links.Spawn([link, life, session, attempt, handler](std::stop_token st) {
    std::stop_callback onStop(st, [session] { session->cancel(); });
    link->Serve(handler);
    attempt->Record(session->done() ? "cancel" : "timeout");
    session->cancel();
  });
  if (!started) {
    attempt->Record("cancel");
    session->cancel();
    link->Close();
    return c.x.Fail(423, kStopped);
  }
  c.x.Send(200, jsx::Value(jsx::Obj({{"sdp", sdp}, {"orderedMoves", true}, {"directControl", true}})));
}

}  // namespace

void InstallP2PRoutes(Routes& r) {
  r.SetHandler("GET", "/api/remote/p2p/config", ConfigAPI);
  r.SetHandler("POST", "/api/remote/p2p/offer", OfferAPI);
}

}  // namespace vesk::server
