// The request pipeline: where a request comes from, the /h/<slot> prefix,
// the body within its limit, the open endpoints, who is calling, and the
// hand-over to `Dispatch`.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ranges>

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "computerapi/actions.h"
#include "localipc/localipc.h"
#include "server/core/part.h"
#include "server/core/pipeline.h"

namespace vesk::server {
namespace {

constexpr size_t kDefaultLimit = 262'144;
constexpr size_t kTextPasteLimit = 2'097'152;
constexpr size_t kPicturePasteLimit = 31'457'280;
constexpr size_t kTranscribeLimit = 8'388'608;
// A clipboard text up to its own cap must reach the clipboard's check: in
// JSON every byte may take up to six ("\u001f"), plus the request's other
// members.
constexpr size_t kClipboardLimit = 6 * static_cast<size_t>(computerapi::kClipboardCap) + 4096;
// An upload's body is read on its connection up to this (past the largest
// file any entry takes), so a slow client never holds a request worker.
constexpr size_t kUploadBuffer = 64u << 20;

// "^/h/(\d{1,2})(/.*)$": the slot and the rest of the path.
std::optional<std::pair<int, std::string_view>> SlotPrefix(std::string_view path) {
  if (!path.starts_with("/h/")) return std::nullopt;
  std::string_view rest = path.substr(3);
  size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  if (digits < 1 || digits > 2 || digits >= rest.size() || rest[digits] != '/') return std::nullopt;
  return std::pair{std::atoi(std::string(rest.substr(0, digits)).c_str()), rest.substr(digits)};
}


bool IsTextPaste(const Request& r) {
  std::string type = r.Header("Content-Type");
  std::string_view media = std::string_view(type).substr(0, type.find(';'));
  media = jsx::Trim(media);
  return AsciiEqualFold(media, "text/plain") || AsciiEqualFold(media, "application/json");
}

size_t LimitOf(const Request& r, std::string_view path) {
  if (path == "/api/paste") return IsTextPaste(r) ? kTextPasteLimit : kPicturePasteLimit;
  if (path == "/api/voice/transcribe") return kTranscribeLimit;
  if (path == "/api/computer/clipboard") return kClipboardLimit;
  // A whole group document, which may be several MiB.
  if (path == "/group/sync") return vesk::group::kSyncBodyLimit;
  return kDefaultLimit;
}

std::string_view TooLargeText(const Request& r, std::string_view path) {
  if (path == "/api/paste") return IsTextPaste(r) ? "文本不能超过 2 MB" : "图片不能超过 30 MB";
  if (path == "/api/voice/transcribe") return "音频内容不能超过 8 MB";
  return "内容过长";
}

// A sync envelope names its sender before the sealed document: the sender
// when the body's first bytes name it there, else none.
std::optional<std::string> EnvelopeSender(std::string_view head) {
  jsx::Reader r(head);
  if (!r.EnterObject()) return std::nullopt;
  for (std::string_view key; r.NextMember(key);) {
    if (key == "from") {
      std::string id;
      r.Text(id);
      return id;
    }
    if (key == "box") return std::nullopt;
    r.Skip();
  }
  return std::nullopt;
}

// Anyone who reaches the TLS entry may post to /group/sync before any
// check: a body past the usual limit is read on only when a host this group
// knows sent it, and only a few at a time.
constexpr int kLongSyncs = 2;
BodyAdmission AdmitLongSync(CorePart& s, std::string_view head) {
  if (auto from = EnvelopeSender(head); from && s.group.syncSender && !s.group.syncSender(*from))
    return {.status = 403, .error = "主机组、成员密钥或入组代次不符"};
  struct Place {
    std::shared_ptr<std::atomic<int>> taken;
    ~Place() { taken->fetch_sub(1); }
  };
  std::shared_ptr<std::atomic<int>> taken = s.longSyncs;
  if (taken->fetch_add(1) >= kLongSyncs) {
    taken->fetch_sub(1);
    return {.status = 503, .error = "服务繁忙，请稍后重试", .retryAfter = 5};
  }
  return {.hold = std::make_shared<Place>(std::move(taken))};
}

bool RawBodyPath(std::string_view path) {
  return path == "/api/paste" || path == "/api/voice/transcribe" || path == "/api/power/unlock" ||
         path == "/api/power/helper/install" || path == "/api/power/helper/uninstall";
}

int MySlot(CorePart& s) { return s.group.mySlot ? s.group.mySlot() : 0; }

// The group's slots for a page that may not have signed in yet: numbers
// only, since names and ids come with the signed-in overview.
void SendHosts(CorePart& s, Reply& x) {
  const int me = MySlot(s);
  jsx::List hosts;
  if (s.group.hosts) {
    for (const jsx::Value& h : s.group.hosts()) {
      const int64_t* slot = jsx::Get(h, "slot").AsInt();
      if (slot && *slot > 0) hosts.emplace_back(jsx::Obj({{"slot", *slot}}));
    }
  }
  if (hosts.empty() && me > 0) hosts.emplace_back(jsx::Obj({{"slot", me}}));
  x.Send(200, jsx::Obj({{"me", me}, {"hosts", std::move(hosts)}}), Hdr({"Cache-Control", "no-store"}));
}

// Where the handler of a request runs, from the route tables; the refusals
// that `Dispatch` answers by itself are cheap and run inline. Open
// endpoints, agent checks and web files may block.
Runs RunsOf(CorePart& s, std::string_view method, std::string_view path) {
  if (const ApiRoute* route = s.routes.ByKey(method, path)) return route->runs;
  if (!s.routes.ByPath(path).empty()) return Runs::kInline;  // 403, 404 or 405
  if (auto action = SessionActionOf(path)) {
    if (const SessionRoute* route = s.routes.Action(*action)) return route->runs;
  }
  if (path.starts_with("/api/") && !path.starts_with("/api/check/")) return Runs::kInline;  // 404
  return Runs::kWorker;
}

}  // namespace

std::optional<std::string_view> SessionActionOf(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/sessions/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  std::string_view action = rest.substr(slash + 1);
  if (action.empty() || action.find('/') != std::string_view::npos) return std::nullopt;
  return action;
}

bool IsUploadRequest(std::string_view method, std::string_view path) {
  return method == "POST" && SessionActionOf(path) == "upload";
}

bool LocalHost(std::string_view host, int port) {
  // Asked of every request: compared in place.
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon), digits = host.substr(colon + 1);
  char want[12];
  const auto [end, ec] = std::to_chars(want, want + sizeof want, port);
  return ec == std::errc() && digits == std::string_view(want, static_cast<size_t>(end - want)) &&
         (name == "127.0.0.1" || AsciiEqualFold(name, "localhost"));
}

std::optional<std::string> Unescape(std::string_view s) { return PercentDecode(s); }

bool FromAgent(const Request& r) {
  if (r.entry != Entry::kAdmin) return false;
  return !r.peer || localipc::AgentCaller(*r.peer, static_cast<int>(::getpid()));
}

bool AllowsForThePerson(std::string_view path, const jsx::Object& body) {
  if (path == "/api/trust") return jsx::Truthy(body.Get("trust"));
  const std::optional<std::string_view> action = SessionActionOf(path);
  if (!action) return false;
  if (*action == "key") {
    // Only the keys that refuse or interrupt; every other one may allow.
    const std::string key = AsciiLower(jsx::Trim(jsx::Str(body.Get("key"))));
    return key != "esc" && key != "ctrl-c" && key != "n" && key != "interrupt";
  }
  if (*action == "answer") {
    // An empty list declines.
    const jsx::List* answers = body.Get("answers").AsList();
    return !answers || !answers->empty();
  }
  // A dialog's options are the agent's own words: none is known to refuse.
  return *action == "choose";
}

std::string LoginCookieName(CorePart& s) {
  // The host id, not the group id: hosts of one group reached through one
  // origin (a forward under /h/<slot>/) each keep a login of their own.
  return "vesk-" + (s.group.hostId ? s.group.hostId() : std::string());
}

BodyPlan PlanBody(CorePart& s, const Request& r) {
  std::string_view path = r.path;
  Runs runs = Runs::kWorker;
  auto slot = SlotPrefix(r.path);
  if (slot) path = slot->second;
  // A forwarded body stays on the wire: the forward reads what it holds
  // and streams the rest to the other host.
  if (slot && slot->first != MySlot(s) && r.entry != Entry::kRemote) return {.read = false, .runs = Runs::kWorker};
  if (!slot || slot->first == MySlot(s)) {
    runs = r.method == "GET" && path.starts_with("/file/") && s.routes.FileTicketRuns()
               ? s.routes.FileTicketRuns()(s, r, path)
               : RunsOf(s, r.method, path);
  }
  if (IsUploadRequest(r.method, path)) return {.read = false, .runs = Runs::kWorker, .buffer = kUploadBuffer};
  BodyPlan plan{.read = true, .limit = r.method == "POST" ? LimitOf(r, path) : kDefaultLimit, .runs = runs};
  if (r.method == "POST" && path == "/group/sync") {
    plan.admitPast = kDefaultLimit;
    plan.admit = [&s](std::string_view head) { return AdmitLongSync(s, head); };
  }
  return plan;
}

GroupBound::GroupBound(CorePart& s, Request& r) {
  auto slot = SlotPrefix(r.path);
  const bool forwarded = slot && slot->first != MySlot(s) && r.entry != Entry::kRemote;
  std::string_view path = slot ? slot->second : std::string_view(r.path);
  const bool bound = (r.entry == Entry::kRemote && path != "/group/sync") || forwarded ||
                     path.starts_with("/api/voice/") || path.find("/relay-admin/") != std::string_view::npos;
  if (!bound) return;
  std::stop_token life;
  {
    std::lock_guard lock(s.groupLifeMu);
    if (!s.groupLife) return;
    life = s.groupLife->get_token();
  }
  auto stop = [src = either_] { src->request_stop(); };
  client_.emplace(r.gone, stop);
  group_.emplace(life, stop);
  r.gone = either_->get_token();
}

bool VerifySigned(CorePart& s, ReqCtx& c) {
  if (!c.dev) return true;
  std::string sig;
  if (c.ep == "/api/computer/input-ws" || c.ep == "/api/browser/input-ws") {
    // Browsers cannot set headers on a WebSocket: the signature is in the query.
    for (std::string_view part : std::views::split(std::string_view(c.x.r.rawQuery), '&') |
                                     std::views::transform([](auto p) { return std::string_view(p.begin(), p.end()); })) {
      if (part.starts_with("sign=")) {
        std::string v(part.substr(5));
        for (char& ch : v)
          if (ch == '+') ch = ' ';
        sig = Unescape(v).value_or("");
        break;
      }
    }
  } else {
    sig = c.x.r.Header("X-Vesk-Sign");
  }
  std::optional<DeviceRefusal> refusal;
  if (s.devices.verify) {
    refusal = s.devices.verify(*c.dev, c.x.r.method, c.ep, sig, c.raw);
  } else {
    refusal = DeviceRefusal{.text = "设备签名无效"};  // no store to check against
  }
  if (!refusal) return true;
  auto body = jsx::Obj({{"error", refusal->text}});
  if (refusal->stale) body->Set("boot", s.devices.boot ? s.devices.boot() : std::string());
  c.x.Send(403, body);
  return false;
}

void Handle(CorePart& s, Request& r, Reply& x) {
  const Entry entry = r.entry;
  const bool remote = entry == Entry::kRemote;

  // 1. The loopback entry answers only to its own names, which keeps out
  //    pages that reach 127.0.0.1 through a rebinding DNS name.
  if (entry == Entry::kLocal && !LocalHost(r.HeaderView("Host"), s.port))
    return x.Fail(403, "只接受 127.0.0.1 或 localhost 的访问");

  // Work of the current group ends when this host changes group.
  GroupBound bound(s, r);

  // 2. The /h/<slot> prefix.
  std::string path = r.path;
  if (auto slot = SlotPrefix(r.path)) {
    if (slot->first != MySlot(s)) {
      if (remote) return x.Fail(404, "请直接连接目标电脑");
      if (!(r.method == "GET" || r.method == "HEAD" || !BadOrigin(r)))
        return x.Fail(403, "请求来源无效");
      // The target checks the caller's own login and signatures (or this
      // host's signature for the admin entry), so no local login is asked.
      if (!s.group.forward) return x.Fail(502, "电脑未连接");
      return s.group.forward(r, x, slot->first, slot->second);
    }
    path = std::string(slot->second);
  }

  // 3. The host's own desktop app.
  const bool hostApp = entry == Entry::kLocal && r.HeaderView("X-Vesk-App") == "1";

  // 4. Changing requests must come from our own pages.
  if (r.method != "GET" && r.method != "HEAD" && BadOrigin(r)) return x.Fail(403, "请求来源无效");

  // 5-6. The body.
  const bool streamed = IsUploadRequest(r.method, path);
  std::string raw;
  jsx::ObjectPtr body = jsx::NewObject();
  if (r.method == "POST" && !streamed) {
    if (path == "/api/paste" && remote) return x.Fail(403, "只能在电脑上操作");
    if (const BodyAdmission& a = r.bodyAdmission; a.status != 0) {
      if (a.retryAfter > 0) x.Send(a.status, jsx::Obj({{"error", a.error}}), Hdr({"Retry-After", std::to_string(a.retryAfter)}));
      else x.Fail(a.status, a.error);
      return;
    }
    if (r.bodyTooLarge) return x.Fail(413, TooLargeText(r, path));
    if (r.bodyError || !r.bodyRead) return x.Fail(400, "请求内容无法读取");
    raw = std::move(r.body);
    std::string_view text = RawBodyPath(path) ? std::string_view("{}") : std::string_view(raw);
    if (jsx::Trim(text).empty()) text = "{}";
    auto decoded = jsx::Decode(text);
    if (!decoded) return x.Fail(400, "请求内容无法解析");
    if (jsx::ObjectPtr obj = decoded->ObjectRef()) body = std::move(obj);
  }

  // 7. Endpoints that need no login.
  if (r.method == "POST" && path == "/group/join" && s.openJoin) return s.openJoin(s, x, *body);
  if (r.method == "POST" && path == "/group/sync" && s.group.sync) {
    std::string().swap(raw);  // a long document is held once, decoded
    return s.group.sync(x, std::move(body));
  }
  if (r.method == "POST" && (path == "/group/sync" || path == "/group/join")) return NotBuilt(x);
  if (r.method == "GET" && path == "/hosts") return SendHosts(s, x);
  if (r.method == "POST" && s.openDevice && s.openDevice(s, x, path, *body, hostApp)) return;
  if (r.method == "GET" && path.starts_with("/file/") && s.routes.FileAsset() && s.routes.FileAsset()(s, x, path))
    return;

  // 8. Who is calling.
  ReqCtx c{.x = x};
  c.entry = entry;
  c.admin = entry == Entry::kAdmin;
  c.relayed = remote;
  c.hostApp = hostApp;
  c.login = Cookie(r, LoginCookieName(s));
  c.ep = path;
  c.path = std::move(path);
  c.raw = std::move(raw);
  c.body = std::move(body);
  if (!c.admin) {
    std::string hostSign = remote ? r.Header("X-Vesk-Host-Sign") : std::string();
    if (!hostSign.empty()) {
      bool ok = !streamed && s.group.verifyHostRequest &&
                s.group.verifyHostRequest(r.method, c.path, r.rawQuery, hostSign, c.raw);
      if (!ok) return x.Fail(403, "主机签名无效");
      c.peerHost = true;
    } else if (s.devices.check && !c.login.empty()) {
      c.dev = s.devices.check(c.login);
      if (c.dev && hostApp && !c.dev->hostApp && s.devices.setHostApp) s.devices.setHostApp(*c.dev);
    }
  }

  // 9. Authenticated callers go on.
  if (c.admin || c.peerHost || c.dev) return Dispatch(s, c);

  // 10. Everyone else gets the pages, or 401.
  if (r.method == "GET" && !c.path.starts_with("/api/") && !c.path.starts_with("/file/") &&
      !c.path.starts_with("/local/")) {
    std::string file = Unescape(c.path).value_or(c.path);
    return ServeFile(s, x, file == "/" ? "index.html" : std::string_view(file));
  }
  x.Fail(401, "尚未配对");
}

}  // namespace vesk::server
