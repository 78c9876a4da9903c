/*
 * Lets this host's pages and paired devices use the relay's admin console through one bound
 * account. The endpoint takes a copy of the binding, turns the last word of the path into a relay
 * request, sends it without holding the mutex, and hands the reply to `finish`. That step applies
 * it only if the binding's generation is still the one copied, so a logout or new login meanwhile
 * wins over a late reply. Scope and account are kept on disk; the session token lives in memory
 * only, so a restart leaves the account bound but locked.
 */
#include "server/group/relay_admin.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "config/files.h"
#include "devices/crypto.h"
#include "devices/devices.h"
#include "group/fields.h"
#include "group/group.h"
#include "server/group/part.h"

namespace vesk::server {

namespace {

// Both limits are in milliseconds: 30 minutes since the last successful request, and 8 hours since
// login however busy the session is.
constexpr int64_t kIdleMs = 30LL * 60 * 1000;
constexpr int64_t kMaxMs = 8LL * 60 * 60 * 1000;
constexpr std::string_view kChanged = "管理会话已变更，请重新打开";
constexpr std::string_view kLocked = "请重新输入管理口令";
constexpr std::string_view kBadRequest = "管理请求无效";
constexpr std::string_view kMismatch = "管理账号或远程服务器不匹配";

jsx::ObjectPtr errorOf(std::string_view text) { return jsx::Obj({{"error", text}}); }

// The account members of a console login or session reply.
std::optional<jsx::ObjectPtr> accountReply(const jsx::Value& body, AdminAccount& out) {
  const jsx::Object* o = body.AsObject();
  if (!o) return std::nullopt;
  group::fields::Reader r(*o);
  AdminAccount a;
  int64_t revision = 0;
  bool stats = false;
  r.Text("name", a.name);
  r.Text("role", a.role);
  r.Text("instanceId", a.instanceId);
  r.Integer("revision", revision);
  r.Bool("statsEnabled", stats);
  // An absent `orgId` leaves the account without one; a present value that is not text fails the
  // whole reply.
  const jsx::Value& org = o->Get("orgId");
  if (const std::string* s = org.AsString()) a.orgId = *s;
  else if (!org.IsAbsent()) r.Fail();
  if (!r.ok()) return std::nullopt;
  // Written only after every member was read, so on failure the caller's account is untouched.
  out = a;
  // Rebuilt from the members read above, so anything else in the relay's reply does not reach the
  // page.
  return jsx::Obj({{"name", a.name},
                   {"role", a.role},
                   {"orgId", a.orgId ? jsx::Value(*a.orgId) : jsx::Value()},
                   {"instanceId", a.instanceId},
                   {"revision", revision},
                   {"statsEnabled", stats}});
}

// A member of an object, its name matched without regard to case.
const jsx::Value& member(const jsx::Object& o, std::string_view name) {
  // Static, because the function returns a reference. Other results point into `o`, which must
  // outlive their use.
  static const jsx::Value kNone;
  for (const auto& [k, v] : o.entries()) {
    if (k.size() != name.size()) continue;
    bool same = true;
    // Only the key is lowered, so `name` must be given in lower case: "Path" matches "path". If
    // several spellings are present, the first entry wins. The cast is needed because std::tolower
    // is undefined for negative chars.
    for (size_t i = 0; i < k.size() && same; ++i) same = std::tolower(static_cast<unsigned char>(k[i])) == name[i];
    if (same) return v;
  }
  return kNone;
}

}  // namespace

std::string AdminScope(std::string_view groupId, std::string_view hostId, const std::optional<group::Relay>& relay,
                       const group::Identity& identity) {
  // The empty scope means that no console can be bound; `current` matches no binding to it.
  if (!relay || !identity.Valid()) return {};
  // Ties the binding to this group, host, identity and relay host key. A change in any of them
  // gives another digest, and the stored binding no longer applies.
  return devices::Sha256Hex(fmt::format("{}\n{}\n{}\n{}\n{}", groupId, hostId, identity.instanceId,
                                        identity.userId, relay->tunnel.hostKey));
}

bool AdminPathAllowed(std::string_view method, std::string_view path) {
  static constexpr std::array<std::string_view, 9> kGet = {"/api/overview", "/api/members",     "/api/invites",
                                                           "/api/voice/orgs", "/api/voice/usage", "/api/traffic",
                                                           "/api/health",   "/api/audit",       "/api/export"};
  static constexpr std::array<std::string_view, 15> kPost = {
      "/api/invites",          "/api/invites/revoke",      "/api/members/remark",     "/api/members/toggle",
      "/api/members/plan",     "/api/orgs/plan",           "/api/hosts/key",          "/api/hosts/revoke",
      "/api/voice/orgs",       "/api/voice/orgs/key",      "/api/voice/orgs/test",    "/api/voice/orgs/toggle",
      "/api/voice/members/toggle", "/api/voice/members/org", "/api/stats/toggle"};
  // Whole paths are compared exactly, so "/api/members/" is refused although "/api/members" is
  // listed for GET. Methods other than GET and POST are refused outright.
  auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), path) != list.end(); };
  return method == "GET" ? in(kGet) : method == "POST" ? in(kPost) : false;
}

// ---- the binding ------------------------------------------------------------------

RelayAdminState::RelayAdminState(std::string home, Clock now) : file_(home + "/relay-admin.json"), now_(std::move(now)) {}

void RelayAdminState::load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  auto v = jsx::Decode(text.str());
  // A missing or unreadable file is not an error: the state simply stays unbound.
  if (!v || !v->AsObject()) return;
  AdminBinding b;
  group::fields::Reader r(*v->AsObject());
  r.Text("scope", b.scope);
  r.Text("name", b.account.name);
  r.Text("role", b.account.role);
  r.Text("instanceId", b.account.instanceId);
  if (const std::string* org = v->AsObject()->Get("orgId").AsString()) b.account.orgId = *org;
  if (!r.ok() || b.account.name.empty()) return;
  // The lock covers only the swap, not the file reading. The swap replaces the generation as well,
  // so loading belongs before any request holds a copy.
  std::lock_guard lock(mu_);
  b_ = std::move(b);
}

Status RelayAdminState::forget() {
  std::lock_guard lock(mu_);
  // The raised generation makes `finish` reject replies to requests already under way. Memory is
  // cleared before the file is removed, so the binding is gone from this process even if unlink
  // fails; a file already missing counts as success.
  b_ = AdminBinding{.generation = b_.generation + 1};
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno("unlink", errno));
  return {};
}

AdminBinding RelayAdminState::current(std::string_view scope) {
  std::lock_guard lock(mu_);
  // A caller with another scope gets an unbound copy carrying just the generation. The stored
  // binding is kept and applies again if the scope returns.
  if (scope.empty() || scope != b_.scope) return AdminBinding{.generation = b_.generation};
  const int64_t t = now();
  // Expiry drops only the token, so the account stays bound and needs just its password. A session
  // started at 0:00 and last used at 7:50 ends at 8:00, though it was idle for ten minutes only.
  if (!b_.token.empty() && (t - b_.last >= kIdleMs || t - b_.start >= kMaxMs)) b_.token.clear();
  return b_;
}

// Works on the copy passed in and does not touch `mu_`; `status` calls it after `current` has
// released the lock.
jsx::ObjectPtr RelayAdminState::statusLocked(const AdminBinding& b) const {
  const bool enabled = !b.account.name.empty();
  auto o = jsx::Obj({{"enabled", enabled}, {"authenticated", !b.token.empty()}});
  if (enabled) {
    o->Set("name", b.account.name);
    o->Set("role", b.account.role);
    o->Set("orgId", b.account.orgId ? jsx::Value(*b.account.orgId) : jsx::Value());
    o->Set("instanceId", b.account.instanceId);
  }
  return o;
}

jsx::ObjectPtr RelayAdminState::status(std::string_view scope) { return statusLocked(current(scope)); }

void RelayAdminState::lock(uint64_t generation) {
  std::lock_guard lock(mu_);
  // Does nothing if the binding changed since the caller's copy. If the copy was read at
  // generation 4 and a login has made it 5, the newer session stays open.
  if (b_.generation != generation) return;
  ++b_.generation;
  b_.token.clear();
}

AdminOutcome RelayAdminState::finish(std::string_view scope, std::string_view instanceId, std::string_view path,
                                     bool requestEnded, const AdminBinding& read, std::string_view expected,
                                     int64_t at, const relay::AdminReply& got) {
  std::lock_guard lock(mu_);
  // Checked before the reply is looked at, so that a late 401 for an old token cannot clear a
  // newer one.
  if (requestEnded || b_.generation != read.generation) return {409, errorOf(kChanged)};
  // The relay no longer accepts the session: drop the token but keep the account. The 423 tells
  // the page to ask for the password again.
  if (got.status == 401) {
    b_.token.clear();
    return {423, errorOf(kLocked)};
  }
  if (got.status == 200) {
    jsx::Value out = got.body;
    if (path == "/api/login" || path == "/api/session") {
      AdminAccount account;
      auto reply = accountReply(got.body, account);
      // The reply must come from the instance this group is bound to and name the account that was
      // asked for; otherwise nothing is stored.
      if (!reply || account.instanceId != instanceId || account.name != expected) return {502, errorOf(kMismatch)};
      if (path == "/api/login") {
        if (got.sessionToken.empty()) return {502, errorOf(kMismatch)};
        // Of two logins that both read generation 4, the first to finish stores 5 and the other
        // gets 409. Both time limits start at `at`, taken before the request was sent.
        AdminBinding next{.scope = std::string(scope), .account = account, .generation = read.generation + 1,
                          .token = got.sessionToken, .start = at, .last = at};
        jsx::Value orgId;
        if (account.orgId) orgId = jsx::Value(*account.orgId);
        auto file = jsx::Obj({{"scope", next.scope},
                              {"name", account.name},
                              {"role", account.role},
                              {"orgId", orgId},
                              {"instanceId", account.instanceId}});
        auto text = jsx::Marshal(jsx::Value(file));
        // The file is written before the binding in memory is replaced, so a failed write leaves
        // the previous binding in force. The token is left out of the file.
        if (!text || !config::WriteFile(file_, *text)) return {500, errorOf("保存管理后台绑定失败")};
        b_ = std::move(next);
      }
      out = jsx::Value(*reply);
    }
    // Replies can finish out of order, so the time only moves forward: one sent at 100 that ends
    // after one sent at 200 leaves 200.
    if (at > b_.last) b_.last = at;
    return {200, out};
  }
  // Other statuses with a body go to the page as the relay sent them.
  if (!got.body.IsAbsent()) return {static_cast<int>(got.status), got.body};
  // A refusal without a body gets the host's words for its status (an empty
  // text for the others, which the pages word themselves).
  std::string_view text;
  switch (got.status) {
    case 400: text = kBadRequest; break;
    case 403: text = "口令、凭证或权限无效"; break;
    case 429: text = "尝试过于频繁，请稍后重试"; break;
    default: break;
  }
  return {static_cast<int>(got.status), errorOf(text)};
}

// ---- the endpoint -----------------------------------------------------------------

void RelayAdminAPI(GroupPart& s, ReqCtx& c) {
  if (!s.hostGroup || !s.tunnel.admin) return c.x.Fail(503, "主机组未初始化");
  RelayAdminState& st = *s.tunnel.admin;
  const group::Binding gb = s.hostGroup->Binding();
  const std::string scope = AdminScope(gb.groupId, s.hostGroup->ID(), gb.relay, gb.identity);
  // Every later decision uses this one copy, and its generation is what `lock` and `finish`
  // compare against.
  const AdminBinding read = st.current(scope);
  const std::string& path = c.path;
  const bool local = path.starts_with("/local/");
  // With no slash, rfind gives npos, and adding one wraps to 0, so the whole path is the word.
  const std::string word = path.substr(path.rfind('/') + 1);
  // Local requests pass without a bound account, as the first login has to create one.
  if (!local && (!c.dev || read.account.name.empty())) return c.x.Fail(403, "管理后台未启用");
  const relay::Context ctx{.stop = c.x.r.gone};

  // A local logout removes the binding and its file; one from a device only locks it, so the
  // device can unlock it later.
  if (word == "logout") {
    if (local) {
      if (!st.forget()) return c.x.Fail(500, "清除管理后台绑定失败");
    } else {
      st.lock(read.generation);
    }
    // Uses the token from the earlier copy, since the state has dropped it by now. The result is
    // ignored: an unreachable relay must not keep the user logged in here.
    if (!read.token.empty() && gb.relay)
      (void)relay::Admin(ctx, *gb.relay, {.method = "POST", .path = "/api/logout", .sessionToken = read.token});
    return c.x.Send(200, jsx::Value(st.status(scope)));
  }
  // Answered before the scope check, so the pages can ask for the state even when no relay is set
  // up.
  if (word == "status") return c.x.Send(200, jsx::Value(st.status(scope)));
  if (scope.empty()) return c.x.Fail(409, "请先开通远程服务并确认主机组身份");

  relay::AdminRequest req;
  std::string expected = read.account.name;
  if (word == "login") {
    std::string name, token;
    if (local) {
      if (const std::string* n = c.get("name").AsString()) name = *n;
      if (const std::string* t = c.get("token").AsString()) token = *t;
    } else {
      // A device may only unlock the account bound on this host, so it cannot choose a name or
      // supply a credential for another.
      if (c.body->Has("name") || c.body->Has("token")) return c.x.Fail(400, "只能解锁本机已绑定的账号");
      name = read.account.name;
    }
    std::string password;
    if (const std::string* p = c.get("password").AsString()) password = *p;
    if (name.empty() || password.empty()) return c.x.Fail(400, "请输入账号和口令");
    req = {.method = "POST", .path = "/api/login",
           .body = jsx::Value(jsx::Obj({{"name", name}, {"password", password}, {"token", token}}))};
    expected = name;
  } else {
    if (read.token.empty()) return c.x.Fail(423, kLocked);
    if (word == "session") {
      req = {.method = "GET", .path = "/api/session"};
    } else {
      // Any word other than "query" that gets this far is treated as a POST and checked against
      // the POST list.
      const std::string method = word == "query" ? "GET" : "POST";
      // An empty request body reads as an empty object, which then fails for lack of a path. `o`,
      // `p` and `q` point into `v`, so it must stay alive until the request is built.
      auto v = jsx::Decode(c.raw.empty() ? std::string_view("{}") : std::string_view(c.raw));
      const jsx::Object* o = v ? v->AsObject() : nullptr;
      const std::string* p = o ? member(*o, "path").AsString() : nullptr;
      // Only the paths the pages use: an unlocked console is open to every
      // paired device, so nothing else reaches the relay.
      if (!p || !p->starts_with("/api/") || *p == "/api/login" || *p == "/api/logout" || *p == "/api/session" ||
          !AdminPathAllowed(method, *p))
        return c.x.Fail(400, kBadRequest);
      const jsx::Value& q = member(*o, "query");
      if (!q.IsAbsent()) {
        // The query must be an object whose values are all text; a number such as 5 is refused
        // rather than converted.
        if (!q.AsObject()) return c.x.Fail(400, kBadRequest);
        for (const auto& [k, val] : q.AsObject()->entries())
          if (!val.AsString()) return c.x.Fail(400, kBadRequest);
      }
      req = {.method = method, .path = *p, .query = q};
      if (method == "POST") req.body = member(*o, "body");
    }
    req.sessionToken = read.token;
  }
  // Taken before the call, so time spent waiting for the relay counts as idle time.
  const int64_t at = st.now();
  // A non-empty scope already implies a relay; the other branch keeps the optional from being
  // dereferenced when empty.
  auto got = gb.relay ? relay::Admin(ctx, *gb.relay, req) : Result<relay::AdminReply>(Fail(relay::errUnsupported()));
  // If the relay could not be asked, `finish` is skipped and the session stays as it was.
  if (!got) return c.x.Fail(502, got.error());
  AdminOutcome out = st.finish(scope, gb.identity.instanceId, req.path, c.x.r.gone.stop_requested(), read, expected,
                               at, *got);
  c.x.Send(out.status, out.body);
}

}  // namespace vesk::server
