// Pairing, login and device endpoints, the push note of a new device, and
// the desktop-app entries of the group document.
#include "server/group/pairing.h"

#include <map>
#include <thread>

#include "base/safe.h"
#include "server/state/overview.h"
#include "server/group/join_api.h"
#include "server/group/pairing_api.h"
#include "server/group/revoke.h"

namespace vesk::server {
namespace {

constexpr std::string_view kErrSaveDevices = "保存设备列表失败：";

constexpr int kCookieSeconds = 86'400;
constexpr std::string_view kBadRequest = "请求参数无效";
constexpr std::string_view kErrAgentCode = "Agent 不能获取配对码或加入码，请在电脑上的 Vesk 中操作";

std::string CookieName(GroupPart& s) { return LoginCookieName(s); }

std::string MeName(GroupPart& s) { return s.hostGroup ? s.hostGroup->Me().name : std::string(); }
std::string MyName(GroupPart& s) { return s.hostGroup ? s.hostGroup->MyName() : std::string(); }

// `grant`: a new login of the device as the reply's cookie.
Headers Grant(GroupPart& s, const devices::Device& dev, bool tls) {
  return Hdr({"Set-Cookie", LoginCookie(CookieName(s), s.paired->Login(dev), tls)});
}

// Every kind of code pairs a device; codes of other kinds never do.
bool DeviceCodeKind(std::string_view kind) {
  return kind == kCodeLocal || kind == kCodeScreen || kind == kCodeCopy || kind == kCodeInvite;
}

// `announceDevice`: tells the user's other devices that one joined, `via`
// its pairing source. Local pairings and the desktop apps the group grants
// too: the person hears of every new device at once, however it came.
void AnnounceDevice(GroupPart& s, const devices::Device& dev, std::string_view via) {
  std::vector<devices::PushTarget> targets;
  for (devices::PushTarget& t : s.paired->PushTargetsExcept(dev.id))
    if (!t.token.empty()) targets.push_back(std::move(t));
  if (targets.empty()) return;
  std::shared_ptr<Push> push = s.newPush ? s.newPush() : nullptr;
  if (!push || !push->IsEnabled()) return;
  const std::string host = MeName(s);
  PushMessage msg{.title = "新设备已加入",
                  .body = fmt::format("「{}」（{}）可以查看和操作「{}」上的会话。不是你加的，请在设置 › 设备里移除",
                                      dev.name, via, host),
                  .host = host};
  std::thread([push, targets = std::move(targets), msg = std::move(msg)] {
    Safe("推送", [&] { (void)push->SendTargets(targets, msg); });
  }).detach();
}

// POST /pair
void PairAPI(GroupPart& s, Reply& x, const jsx::Object& body, bool hostApp) {
  const bool tls = x.r.entry == Entry::kRemote;
  const jsx::Value& key = body.Get("key");
  if (!devices::CleanKey(key).second) return x.Fail(400, kErrBadKey);
  if (!jsx::Truthy(body.Get("code"))) return x.Fail(403, kErrNoCode);
  if (!s.paired) return x.Fail(409, kErrIdInUse);
  CodeUse use = s.pairing.codes.Use(body.Get("code"), DeviceCodeKind);
  if (use.status != 0) return x.Fail(use.status, use.message);
  // Nothing is paired until it is on disk; the code then stays good for the
  // same request sent again.
  auto unsaved = [&](const Error& e) {
    s.pairing.codes.GiveBack(use.code);
    x.Fail(500, std::string(kErrSaveDevices) + e.message);
  };
  auto added = s.paired->AddWithPlatform(key, body.Get("name"), body.Get("id"),
                                         PairingPlatform(x.r.Header("User-Agent")));
  if (!added && added.error().code != Code::kExists) return unsaved(added.error());
  if (!added || !*added) return x.Fail(409, kErrIdInUse);  // the code is spent all the same
  const devices::Device& dev = **added;
  if (Status st = s.paired->SetVia(dev.id, ViaText(use.code, s.paired.get())); !st) return unsaved(st.error());
  if (hostApp)
    if (Status st = MarkHostApp(s, dev.id); !st) return unsaved(st.error());
  AnnounceDevice(s, dev, ViaText(use.code, s.paired.get()));
  int slot = s.hostGroup ? static_cast<int>(s.hostGroup->Me().slot) : 0;
  x.Send(200, jsx::Obj({{"ok", true}, {"device", dev.id}, {"slot", slot}, {"name", MeName(s)}}), Grant(s, dev, tls));
}

// POST /auth/login
void LoginAPI(GroupPart& s, Reply& x, const jsx::Object& body) {
  std::optional<devices::Device> dev;
  if (s.paired)
    dev = s.paired->Answer(jsx::Str(body.Get("device")), jsx::Str(body.Get("nonce")), jsx::Str(body.Get("sig")));
  if (!dev) return x.Fail(403, kErrNotPaired);
  x.Send(200, jsx::Obj({{"ok", true}}), Grant(s, *dev, x.r.entry == Entry::kRemote));
}

// POST /auth/logout: the login the cookie carries ends on this host too, so a
// copy of the cookie is no use afterwards. Answers the same with no login.
void LogoutAPI(GroupPart& s, Reply& x) {
  const std::string name = CookieName(s);
  if (std::string login = Cookie(x.r, name); !login.empty() && s.paired) {
    // The cookie stays with a login that did not end, so the same request
    // can be sent again.
    if (auto out = s.paired->Logout(login); !out) return x.Fail(500, std::string(kErrSaveDevices) + out.error().message);
  }
  x.Send(200, jsx::Obj({{"ok", true}}), Hdr({"Set-Cookie", LogoutCookie(name)}));
}

// POST /api/code (admin socket)
void CodeAPI(GroupPart& s, ReqCtx& c) {
  // A code pairs a device or joins a computer, which may then approve what
  // only the person may: an agent pairing itself would approve its own steps.
  if (FromAgent(c.x.r)) return c.x.Fail(403, kErrAgentCode);
  std::string kind = c.str("kind");
  if (kind.empty()) kind = kCodeLocal;
  if (kind == kCodeLocal) {
    PairCode code = NewCode(s, kind);
    return c.x.Send(200, jsx::Obj({{"code", code.code}, {"expires", code.expires}}));
  }
  // A join code admits a computer into the group: this computer only.
  if (kind != kCodeScreen && kind != kCodeCopy && kind != kCodeJoin) return c.x.Fail(400, kBadRequest);
  if (auto ready = EnsureRemote(s, relay::Context{.stop = c.x.r.gone}); !ready) return c.x.Fail(409, ready.error().message);
  PairCode code = NewCode(s, kind);
  c.x.Send(200, jsx::Obj({{"info", PairInfoOf(s, code).String()},
                          {"host", MyName(s)},
                          {"name", MeName(s)},
                          {"expires", code.expires}}));
}

// POST /api/device/invite
void InviteAPI(GroupPart& s, ReqCtx& c) {
  if (!c.dev) return c.x.Fail(403, "只有配对过的设备能授权新设备");
  if (MyName(s).empty()) return c.x.Fail(409, "该电脑尚未开通远程服务，请在电脑端点击「添加设备」");
  PairCode code = NewCode(s, kCodeInvite, c.dev->id);
  c.x.Send(200, jsx::Obj({{"info", PairInfoOf(s, code).String()}, {"expires", code.expires}}));
}

// POST /api/device/rename
void RenameAPI(GroupPart& s, ReqCtx& c) {
  if (!s.paired) return c.x.Fail(404, kErrNoDevice);
  auto renamed = s.paired->Rename(c.str("id"), c.get("name"));
  if (!renamed) return c.x.Fail(500, std::string(kErrSaveDevices) + renamed.error().message);
  auto [name, found] = *renamed;
  if (!found) return c.x.Fail(404, kErrNoDevice);
  SyncOwnHostApp(s);
  c.x.Send(200, jsx::Obj({{"ok", true}, {"name", name}}));
}

// POST /api/device/remove: by id or name. Every login ends with it.
void RemoveAPI(GroupPart& s, ReqCtx& c) {
  if (!s.paired) return c.x.Fail(404, kErrNoDevice);
  auto gone = s.paired->RemoveWithInfo(c.str("id"));
  if (!gone) return c.x.Fail(500, std::string(kErrSaveDevices) + gone.error().message);
  auto& [removed, found] = *gone;
  if (!found) return c.x.Fail(404, kErrNoDevice);
  RecordDeviceRevoked(s, removed);
  SyncOwnHostApp(s);
  Invalidate(s);
  s.hooks->Poke();
  c.x.Send(200, jsx::Obj({{"ok", true}, {"name", removed.name}}));
}

// POST /api/push
void PushAPI(GroupPart& s, ReqCtx& c) {
  if (!c.dev || !s.paired) return c.x.Fail(400, "只有配对过的设备能登记推送");
  std::string env = c.str("env");
  if (env.empty() && jsx::Truthy(c.get("sandbox"))) env = "sandbox";
  auto set = s.paired->SetPushTarget(c.dev->id, c.str("provider"), c.str("token"), c.str("mode"), c.str("encKey"), env);
  if (!set) return c.x.Fail(500, std::string(kErrSaveDevices) + set.error().message);
  if (!*set) return c.x.Fail(400, "推送令牌无效");
  c.x.Send(200, jsx::Obj({{"ok", true}}));
}

}  // namespace

std::string PairingPlatform(std::string_view ua) {
  auto has = [&](std::string_view w) { return ua.find(w) != std::string_view::npos; };
  if (has("HarmonyOS") || has("OpenHarmony")) return "HarmonyOS";
  if (has("Android")) return "Android";
  if (has("iPhone") || has("iPad")) return "iOS";
  if (has("Macintosh")) return "Mac";
  if (has("Windows")) return "Windows";
  if (has("Linux")) return "Linux";
  return {};
}

std::string LoginCookie(std::string_view name, std::string_view token, bool tls) {
  std::string v = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict; Max-Age={}", name, token, kCookieSeconds);
  if (tls) v += "; Secure";
  return v;
}

std::string LogoutCookie(std::string_view name) {
  return fmt::format("{}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0", name);
}

std::string ViaText(const PairCode& code, devices::Devices* store) {
  if (code.kind == kCodeCopy) return "配对信息";
  if (code.kind == kCodeScreen) return "扫码";
  if (code.kind == kCodeInvite) {
    if (auto by = store ? store->Find(code.by) : std::nullopt) return "由「" + by->name + "」授权";
    return "由已配对的设备授权";
  }
  return "本机";
}

PairCode NewCode(GroupPart& s, std::string_view kind, std::string_view by) {
  return s.pairing.codes.New(kind, by);
}

group::PairInfo PairInfoOf(GroupPart& s, const PairCode& code) {
  return {.v = 1,
          .host = MyName(s),
          .code = code.code,
          .pin = s.hostGroup ? s.hostGroup->MyPin() : std::string(),
          .name = MeName(s),
          .exp = code.expires};
}

std::string Guide(int port, std::string_view code) {
  return fmt::format("在这台电脑的浏览器中打开：\n  http://127.0.0.1:{}\n输入配对码 {}（1 分钟内有效，仅可使用一次）", port,
                     code);
}

bool HandleOpenDevice(GroupPart& s, Reply& x, std::string_view path, const jsx::Object& body, bool hostApp) {
  if (path == "/pair") PairAPI(s, x, body, hostApp);
  else if (path == "/auth/challenge")
    x.Send(200, jsx::Obj({{"nonce", s.paired ? s.paired->Challenge() : std::string()}}));
  else if (path == "/auth/login") LoginAPI(s, x, body);
  else if (path == "/auth/logout") LogoutAPI(s, x);
  else return false;
  return true;
}

void InstallPairing(GroupPart& s) {
  static constexpr std::pair<std::string_view, void (*)(GroupPart&, ReqCtx&)> kHandlers[] = {
      {"/api/code", CodeAPI},           {"/api/device/invite", InviteAPI}, {"/api/device/rename", RenameAPI},
      {"/api/device/remove", RemoveAPI}, {"/api/push", PushAPI},
  };
  for (const auto& [path, fn] : kHandlers) s.routes.SetHandler("POST", path, fn);
  s.openDevice = [](CorePart& core, Reply& x, std::string_view path, const jsx::Object& body, bool hostApp) {
    return HandleOpenDevice(dynamic_cast<GroupPart&>(core), x, path, body, hostApp);
  };
}

// ---- desktop-app entries ------------------------------------------------------

std::optional<group::HostApp> OwnHostApp(GroupPart& s, const std::optional<devices::Device>& dev) {
  if (!s.paired) return std::nullopt;
  std::optional<devices::Device> pick;
  if (dev && dev->hostApp && dev->via != devices::kViaGroup) pick = dev;
  else pick = s.paired->OwnHostApp();
  if (!pick) return std::nullopt;
  return group::HostApp{.id = pick->id, .name = pick->name, .key = pick->key};
}

void SyncOwnHostApp(GroupPart& s) {
  if (s.hostGroup) s.hostGroup->SetHostApp(OwnHostApp(s));
}

Status MarkHostApp(GroupPart& s, std::string_view deviceId) {
  if (!s.paired) return {};
  TRY(s.paired->SetHostApp(deviceId));
  SyncOwnHostApp(s);
  return {};
}

void GrantHostApp(GroupPart& s, const std::optional<group::HostApp>& app) {
  if (!app || app->id.empty() || !s.paired) return;
  // Adding a key already stored answers its device: only a new id is news.
  const bool known = s.paired->Find(app->id).has_value();
  auto added = s.paired->Add(jsx::Value(devices::ToJSON(app->key)), jsx::Value(app->name), jsx::Value(app->id));
  if (!added || !*added) {
    Log("自动授权同组主机的本机应用失败：" + (added ? std::string(kErrBadKey) : added.error().message));
    return;
  }
  if (!known && (*added)->id == app->id) AnnounceDevice(s, **added, devices::kViaGroup);
  // The group's own entries come back at its next change, so a failed save
  // is only logged.
  Status st = s.paired->SetVia((*added)->id, devices::kViaGroup);
  if (st) st = s.paired->SetHostApp((*added)->id);
  if (!st) Log("自动授权同组主机的本机应用失败：" + st.error().message);
}

void ReconcileGroupHostApps(GroupPart& s) {
  if (!s.hostGroup || !s.paired) return;
  std::vector<group::HostApp> apps = s.hostGroup->PeerHostApps();
  std::map<std::string, const group::HostApp*> byId;
  for (const group::HostApp& a : apps) byId[a.id] = &a;
  for (const devices::Summary& d : s.paired->List()) {
    if (!d.hostApp || d.via != devices::kViaGroup) continue;
    auto it = byId.find(d.id);
    auto stored = it == byId.end() ? std::nullopt : s.paired->Find(d.id);
    if (it != byId.end() && !(stored && (stored->key.x != it->second->key.x || stored->key.y != it->second->key.y)))
      continue;
    if (auto gone = s.paired->RemoveByID(d.id); !gone)
      Log("移除同组主机的本机应用失败：" + gone.error().message);
  }
  for (const group::HostApp& a : apps) GrantHostApp(s, a);
}

}  // namespace vesk::server
