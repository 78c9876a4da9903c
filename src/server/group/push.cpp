/*
 * Installs a factory that builds the push registry from the current environment and config, adds
 * the APNs relay sender, and wraps it all in an adapter to the service's own interface. The
 * callbacks given to that sender look up the relay address and the paired-device store through the
 * group part whenever they run, so they see later changes. They hold a plain pointer, so the group
 * part must outlive every registry built here.
 */
#include "server/group/push.h"

#include <cstdlib>

#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "devices/devices.h"
#include "group/group.h"
#include "push/push.h"
#include "tunnel/tunnel.h"

namespace vesk::server {
namespace {

// The registry behind the service's push interface.
class PushService : public Push {
 public:
  explicit PushService(std::shared_ptr<push::Push> p) : p_(std::move(p)) {}
  bool IsEnabled() const override { return p_->IsEnabled(); }
  bool SendTargets(const std::vector<devices::PushTarget>& targets, const PushMessage& msg) override {
    std::vector<push::Target> list;
    list.reserve(targets.size());
    for (const devices::PushTarget& t : targets)
      list.push_back({.Provider = t.provider, .Token = t.token, .Mode = t.mode, .EncKey = t.encKey, .Env = t.env});
    return p_->SendTargets(list, {.Title = msg.title, .Body = msg.body, .Session = msg.session, .Host = msg.host});
  }

 private:
  std::shared_ptr<push::Push> p_;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable becomes the empty string, since building a std::string from null is
  // undefined.
  return v ? v : "";
}

// A bearer token and signed requests never travel in the clear: outside an
// isolated home an override must be https.
bool allowedOverride(std::string_view url) {
  return config::Isolated() || AsciiLower(TrimSpace(url).substr(0, 8)) == "https://";
}

}  // namespace

void WirePush(GroupPart& s) {
  GroupPart* sp = &s;
  s.newPush = [sp]() -> std::shared_ptr<Push> {
    GroupPart& s = *sp;
    const std::string base = env("VESK_PUSH_URL");
    const std::string category = s.cfg ? s.cfg->Get("pushCategory") : std::string();
    // Only an explicit false turns test mode off; an absent or non-boolean `pushTest` counts as
    // true.
    const jsx::Value test = s.cfg ? s.cfg->Raw("pushTest") : jsx::Value();
    const bool* flag = test.AsBool();
    std::shared_ptr<push::Push> p;
    if (base.empty() || allowedOverride(base)) {
      p = push::New(config::Home(), base, category, !(flag && !*flag), [](std::string_view l) { Log(l); });
    } else {
      Log("推送：VESK_PUSH_URL 不是 https 地址，已停用华为推送");
      // An empty registry rather than null, because the APNs sender is still registered on it
      // below.
      p = std::make_shared<push::Push>();
    }
    const std::string relayURL(TrimSpace(env("VESK_APNS_RELAY_URL")));
    if (!relayURL.empty() && !allowedOverride(relayURL))
      Log("推送：VESK_APNS_RELAY_URL 不是 https 地址，已停用 iOS 推送");
    auto endpoint = [sp] {
      std::string over(TrimSpace(env("VESK_APNS_RELAY_URL")));
      if (!over.empty()) return allowedOverride(over) ? over : std::string();
      if (!sp->hostGroup) return std::string();
      std::optional<group::Relay> relay = sp->hostGroup->Relay();
      std::string domain = relay ? std::string(TrimSpace(relay->domain)) : std::string();
      return domain.empty() ? std::string() : "https://" + domain + "/push/apns";
    };
    auto invalid = [sp](const std::string& token) {
      if (sp->paired) (void)sp->paired->ClearPushToken("apns", token);
    };
    p->Register(push::NewAPNsRelaySender(endpoint, tunnel::KeyFile(), nullptr, invalid, 0, {},
                                         [](std::string_view l) { Log(l); }, nullptr));
    return std::make_shared<PushService>(std::move(p));
  };
}

}  // namespace vesk::server
