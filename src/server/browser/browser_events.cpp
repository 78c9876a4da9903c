// GET /api/browser/events: one profile's browser changes as server-sent
// events, with a keep-alive, the check that the viewer's device is still
// paired, and the restart notice.
#include <atomic>

#include "base/strings.h"
#include "browser/manager.h"
#include "config/config.h"
#include "server/browser/browser_api.h"
#include "server/state/events.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The writer waits for the socket before taking the next event, so a slow
// viewer's backlog stays in the manager's queue, which drops the oldest.
constexpr size_t kRoom = 64 * 1024;
// How often the loop looks at the restart, the viewer and the tickers
// while no event comes.
constexpr auto kPoll = 200ms;

std::string frame(std::string_view kind, std::string_view data) {
  std::string out;
  out.reserve(kind.size() + data.size() + 18);
  out.append("event: ").append(kind).append("\ndata: ").append(data).append("\n\n");
  return out;
}

void serve(BrowserPart& s, Stream& out, const std::atomic<bool>& restart, const browser::Subscription& events,
           bool recheck, const std::string& login, std::stop_token own, std::stop_token service) {
  const auto checkEvery = std::chrono::duration_cast<Clock::duration>(config::Tick(10s));
  const auto keepEvery = std::chrono::duration_cast<Clock::duration>(config::Tick(20s));
  Clock::time_point checkAt = Clock::now() + checkEvery, keepAt = Clock::now() + keepEvery;
  for (;;) {
    if (own.stop_requested() || service.stop_requested() || out.Closed()) return;
    if (restart.load()) {
      out.Write(RestartingSSE());
      return;
    }
    const Clock::time_point now = Clock::now();
    if (now >= checkAt) {
      checkAt = now + checkEvery;
      if (recheck && !(s.devices.check && s.devices.check(login))) {
        out.Write(frame("gone", "{}"));
        return;
      }
    }
    if (now >= keepAt) {
      keepAt = now + keepEvery;
      if (!out.Write(": 在线\n\n")) return;
    }
    if (!out.WaitRoom(kRoom)) return;
    const auto wait = std::min({checkAt, keepAt, Clock::now() + kPoll}) - Clock::now();
    browser::StreamEvent ev;
    auto got = events.events->WaitPop(ev, std::max(wait, Clock::duration(1ms)));
    if (got == browser::EventQueue::Pop::kClosed) return;
    if (got != browser::EventQueue::Pop::kItem || ev.kind.empty()) continue;  // empty: a wake-up
    auto data = jsx::Marshal(ev.data);
    if (!data) continue;
    if (!out.Write(frame(ev.kind, *data))) return;
  }
}

void eventsAPI(BrowserPart& s, ReqCtx& c) {
  Resolved r = ResolveBrowserManager(s, &c.x.r, "");
  if (!r.manager) return c.x.Fail(r.status, r.error);
  auto out = c.x.StartStream(200, Hdr({"Content-Type", "text/event-stream; charset=utf-8", "Cache-Control", "no-store",
                                       "X-Accel-Buffering", "no"}));
  if (!out) return;
  auto restart = std::make_shared<std::atomic<bool>>(false);
  // Set once the subscription exists: a wake-up for the writer's wait.
  auto wake = std::make_shared<std::weak_ptr<browser::EventQueue>>();
  auto poke = [wake] {
    if (auto q = wake->lock()) q->PushDropOldest(browser::StreamEvent{});
  };
  RestartSignal::Subscription sub = s.restarting.Subscribe([restart, poke] {
    restart->store(true);
    poke();
  });
  struct release {
    std::function<void()> fn;
    ~release() {
      if (fn) fn();
    }
  } releaseRestart{sub.done};
  if (sub.triggered) {
    out->Write(RestartingSSE());
    out->Close();
    return;
  }
  const std::string clientID(TrimSpace(QueryParam(c.x.r, "clientId").value_or("")));
  browser::Subscription events = r.manager->SubscribeWithPeer(browser::Ctx(), clientID);
  *wake = events.events;
  if (restart->load()) poke();
  out->OnClose(poke);
  // The reply goes out once the handler returns: the loop runs on a thread
  // of its own, and ends with the stream (or the service).
  const bool recheck = !c.admin && !c.peerHost;
  BrowserPart* sp = &s;
  s.streams.Spawn([sp, m = r.manager, out, restart, done = sub.done, events, recheck, login = c.login,
                   service = s.tasksStop.get_token()](std::stop_token own) mutable {
    serve(*sp, *out, *restart, events, recheck, login, own, service);
    events.unsubscribe();
    out->Close();
    if (done) done();
  });
  releaseRestart.fn = nullptr;
}

}  // namespace

void InstallBrowserEventRoutes(Routes& r) { r.SetHandler("GET", "/api/browser/events", eventsAPI); }

}  // namespace vesk::server
