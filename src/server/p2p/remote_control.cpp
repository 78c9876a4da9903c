// The input and still-frame channels of a peer link: batches go through the
// same check as the input WebSocket, still frames come under pull credits
// and only to a live viewer of the stream and tab (or display) they name.
#include "base/strings.h"
#include "browser/manager.h"
#include "computer/manager.h"
#include "server/browser/browser_api.h"
#include "server/core/http.h"
#include "server/p2p/p2p.h"
#include "server/p2p/part.h"

namespace vesk::server {
namespace {

constexpr int64_t kStillLimit = 4194304;
constexpr auto kCaptureLimit = std::chrono::seconds(4);

// A member of the request object by name in any letter case.
std::string member(const jsx::Object& o, std::string_view name) {
  for (const auto& [k, v] : o.entries())
    if (AsciiLower(k) == name) return jsx::Str(v);
  return "";
}

struct Still {
  std::string data, mimeType, scopeKey;
};

// `remoteSharp`: one still frame; false ends the channel.
bool RemoteSharp(P2PPart& s, const std::shared_ptr<remotep2p::Scope>& scope, const InputCaller& caller,
                 std::string_view request, remotep2p::Channel& ch, const std::function<bool()>& authorized,
                 const remotep2p::Subscription& sub) {
  auto v = jsx::Decode(request);
  const jsx::Object* o = v ? v->AsObject() : nullptr;
  if (!o) return false;
  const std::string target = member(*o, "target"), etag = member(*o, "etag");
  const std::string owner = "dev:" + caller.dev->id;

  std::function<bool()> matches;
  std::optional<Still> still;
  if (ch.label() == "sharp:browser") {
    Resolved r = ResolveBrowserManager(s, nullptr, sub.profile);
    if (!r.manager) return false;
    std::shared_ptr<browser::Manager> m = r.manager;
    matches = [m, owner, stream = sub.streamId, target] { return m->MatchesStream(owner, stream, target); };
    if (!matches() || !authorized()) return false;
    std::stop_source ended;
    const uint64_t token = scope->onCancel([&ended] { ended.request_stop(); });
    vesk::Ctx ctx{.stop = ended.get_token()};
    browser::SharpCapture c = m->CaptureSharpFrame(ctx.WithTimeout(kCaptureLimit), target, kStillLimit);
    scope->removeOnCancel(token);
    if (!c.err && !c.frame.Skipped && !c.frame.Data.empty())
      still = Still{std::move(c.frame.Data), c.frame.MimeType, c.frame.TargetID};
  } else {
    std::shared_ptr<computer::Manager> m = s.computer;
    if (!m) return false;
    matches = [m, owner, stream = sub.streamId, target] { return m->MatchesStream(owner, stream, target); };
    if (!matches() || !authorized()) return false;
    auto [capture, cancel] = computer::Scope().WithTimeout(kCaptureLimit);
    const uint64_t token = scope->onCancel(cancel);
    auto [frame, err] = m->CaptureSharpFrame(capture, target, kStillLimit);
    scope->removeOnCancel(token);
    cancel();
    if (!err && !frame.Skipped && !frame.Data.empty())
      still = Still{std::string(frame.Data.view()), frame.MimeType, frame.DisplayID};
  }

  auto head = jsx::Obj({{"status", 204}});
  bool body = false;
  if (still && !still->data.empty() && !still->mimeType.empty() &&
      (target.empty() || still->scopeKey.empty() || still->scopeKey == target)) {
    const std::string tag = ComputeETag(still->data);
    if (ETagMatches({etag}, tag)) {
      head = jsx::Obj({{"status", 304}, {"etag", tag}});
    } else {
      head = jsx::Obj({{"status", 200}, {"etag", tag}, {"type", still->mimeType},
                       {"size", static_cast<int64_t>(still->data.size())}});
      if (!still->scopeKey.empty()) head->Set("scopeKey", still->scopeKey);
      body = true;
    }
  }
  if (!authorized() || !matches()) return false;
  auto text = jsx::Marshal(head);
  if (!text || !ch.SendText(*text)) return false;
  if (!body) return true;
  return static_cast<bool>(ch.SendSharp(scope, still->data, [&] { return authorized() && matches(); }));
}

}  // namespace

void RemoteControl(P2PPart& s, const std::shared_ptr<remotep2p::Scope>& scope, const InputCaller& caller,
                   remotep2p::Channel& ch, const std::function<void()>& endLink, const remotep2p::Subscription& sub) {
  const std::string& label = ch.label();
  if (label.ends_with(":computer") && !s.computer) return;
  auto authorized = [&] {
    if (scope->done()) return false;
    if (RemoteAuthorized(s, caller)) return true;
    endLink();
    return false;
  };
  if (!authorized() || !ch.Requests) return;
  if (!ch.SendText(R"({"ready":true})")) return;
  const bool sharp = label.starts_with("sharp:");
  for (;;) {
    auto req = ch.Requests->take(scope.get(), remotep2p::Clock::time_point::max());
    if (!req || !authorized()) return;
    if (sharp) {
      if (!RemoteSharp(s, scope, caller, *req, ch, authorized, sub)) return;
      continue;
    }
    auto reply = FastInput(agent::Ctx::Background(), s, caller, label == "input:browser", *req);
    if (!reply || !authorized()) return;
    if (!ch.SendText(*reply)) return;
  }
}

}  // namespace vesk::server
