#include "relay/enroll.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/config.h"
#include "config/files.h"
#include "devices/devices.h"
#include "directnet/directnet.h"
#include "group/fields.h"
#include "group/group.h"
#include "osutil/process.h"
#include "tunnel/tunnel.h"

namespace vesk::relay {

using namespace std::chrono_literals;

namespace {

constexpr size_t kMaxEntry = 16384;
constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";

int64_t nowMs() { return devices::Now(); }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(jsx::Trim(v)) : std::string();
}

bool relayHostName(std::string_view s) {
  static const RE2 re(R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$)");
  return RE2::FullMatch(s, re);
}
bool hostKeyLine(std::string_view s) {
  static const RE2 re(R"(^ssh-ed25519 [A-Za-z0-9+/]+=*$)");
  return RE2::FullMatch(s, re);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}
bool has(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

// The first two lines of a detail, joined by a full-width semicolon.
std::string twoLines(std::string_view detail) {
  std::string out;
  int n = 0;
  while (!detail.empty() && n < 2) {
    size_t nl = detail.find('\n');
    std::string_view line = jsx::Trim(detail.substr(0, nl));
    if (!line.empty()) {
      if (!out.empty()) out += "；";
      out += line;
      ++n;
    }
    if (nl == std::string_view::npos) break;
    detail.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<Entry> entryOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  Entry e;
  group::fields::Reader r(*o);
  r.Text("instanceId", e.instanceId);
  r.Integer("v", e.v);
  r.Text("host", e.host);
  r.Integer("port", e.port);
  r.Text("hostKey", e.hostKey);
  if (!r.ok()) return std::nullopt;
  return e;
}

// Removes a file when the scope ends.
struct Removed {
  std::string path;
  ~Removed() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// ---- records ----------------------------------------------------------------------

jsx::ObjectPtr ToJSON(const EnrollStatus& s) {
  auto o = jsx::Obj({{"state", s.state}});
  if (!s.error.empty()) o->Set("error", s.error);
  if (!s.name.empty()) o->Set("name", s.name);
  if (s.at != 0) o->Set("at", s.at);
  if (s.pending) o->Set("pending", group::ToJSON(*s.pending));
  return o;
}

jsx::ObjectPtr ToJSON(const LinkResult& r) {
  auto o = jsx::Obj({{"ok", r.ok}});
  if (!r.claimId.empty()) o->Set("claimId", r.claimId);
  if (!r.credential.empty()) o->Set("credential", r.credential);
  if (!r.fingerprint.empty()) o->Set("fingerprint", r.fingerprint);
  if (!r.name.empty()) o->Set("name", r.name);
  if (r.expires != 0) o->Set("expires", r.expires);
  return o;
}

namespace {
Result<LinkResult> linkResultOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return Fail(Code::kInvalid, "json: reply is not an object");
  LinkResult r;
  group::fields::Reader rd(*o);
  rd.Bool("ok", r.ok);
  rd.Text("claimId", r.claimId);
  rd.Text("credential", r.credential);
  rd.Text("fingerprint", r.fingerprint);
  rd.Text("name", r.name);
  rd.Integer("expires", r.expires);
  if (!rd.ok()) return Fail(Code::kInvalid, "json: reply member of the wrong kind");
  return r;
}
}  // namespace

Result<LinkRequest> LinkRequestOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return Fail(Code::kInvalid, "json: not an object");
  LinkRequest r;
  group::fields::Reader rd(*o);
  rd.Text("requestId", r.requestId);
  rd.Integer("revision", r.revision);
  rd.Text("groupId", r.groupId);
  rd.Text("hostId", r.hostId);
  rd.Integer("slot", r.slot);
  rd.Text("name", r.name);
  rd.Text("credential", r.credential);
  rd.Text("claimId", r.claimId);
  rd.Text("fingerprint", r.fingerprint);
  rd.Text("invite", r.invite);
  if (!rd.ok()) return Fail(Code::kInvalid, "json: member of the wrong kind");
  return r;
}

// ---- the code and the entry document ----------------------------------------------------

Result<std::string> ParseCode(std::string_view text) {
  std::string code;
  for (unsigned char c : text) {
    if (std::isspace(c) || c == '-') continue;
    code += static_cast<char>(std::toupper(c));
  }
  if (code.empty()) return Fail(Code::kInvalid, "请输入 8 位邀请码");
  if (code.size() != 8) return Fail(Code::kInvalid, "邀请码应为 8 位字符（如 XXXX-XXXX）");
  for (char c : code)
    if (kAlphabet.find(c) == std::string_view::npos)
      return Fail(Code::kInvalid, "邀请码包含无效字符，请核对管理员提供的 8 位邀请码");
  return code;
}

Result<std::string> EntryURL(std::string_view domain) {
  std::string url;
  if (std::string e = env("VESK_ENROLL_ENTRY_URL"); !e.empty()) {
    url = e;
  } else if (std::string site = env("VESK_UPDATE_SITE"); !site.empty()) {
    while (site.ends_with('/')) site.pop_back();
    url = site + "/enroll-entry.json";
  } else {
    std::string d(jsx::Trim(domain));
    url = "https://" + (d.empty() ? std::string(Enroller::kDefaultDomain) : d) + "/enroll-entry.json";
  }
  // The document pins the relay's SSH host key: it must come over TLS.
  if (!lower(url.substr(0, 8)).starts_with("https://") || url.size() <= 8)
    return Fail(Code::kInvalid, "远程服务入口地址无效，请联系管理员");
  return url;
}

UserError friendlyNetError(const Error* err, std::string_view detail) {
  const std::string d(jsx::Trim(detail));
  UserError u;
  if (!d.empty()) u.cause = err ? fmt::format("{} ({})", err->message, twoLines(d)) : twoLines(d);
  else if (err) u.cause = err->message;
  const std::string text = lower((err ? err->message : std::string()) + " " + d);
  const Code code = err ? err->code : Code::kUnknown;
  if (code == Code::kTimeout || has(text, {"timeout", "timed out", "deadline exceeded"}))
    u.message = "连接远程服务超时，请检查网络或暂时关闭代理 / VPN 后重试";
  else if (has(text, {"no such host", "lookup ", "server misbehaving", "temporary failure in name resolution",
                      "resolve host"}))
    u.message = "无法解析远程服务地址，请检查网络连接或 DNS 设置后重试";
  else if (has(text, {"x509:", "tls:", "certificate", "ssl"}))
    u.message = "远程服务安全连接失败，请检查系统时间或网络代理设置后重试";
  else if (has(text, {"connection refused", "actively refused", "connection reset", "forcibly closed", "broken pipe",
                      "network is unreachable", "no route to host", "eof", "couldn't connect", "failed to connect"}))
    u.message = "无法连接到远程服务，请检查网络或暂时关闭代理 / VPN 后重试";
  else
    u.message = "无法连接远程服务，请检查网络后重试";
  return u;
}

std::expected<Entry, UserError> FetchEntry(const Context& ctx, std::string_view address) {
  const Context c = ctx.Within(15s);
  if (!lower(std::string(address.substr(0, 8))).starts_with("https://") || address.size() <= 8)
    return std::unexpected(UserError{"远程服务入口地址无效，请联系管理员", std::string(address)});
  auto transport = directnet::NewTransport("");
  long status = 0;
  std::string body;
  bool cut = false;
  directnet::Request req{.method = "GET", .url = std::string(address), .ctx = c};
  req.onHead = [&](long st, const std::vector<directnet::Header>&) -> ::vesk::Status {
    status = st;
    return {};
  };
  req.onData = [&](std::string_view data) -> Status {
    if (status != 200) return {};
    size_t room = kMaxEntry - body.size();
    body.append(data.substr(0, room));
    if (data.size() > room) {
      cut = true;
      return Fail(Code::kTooLarge, "entry cut");
    }
    return {};
  };
  auto res = transport->RoundTrip(std::move(req));
  if (!res && !cut) {
    if (res.error().code == Code::kInvalid) return std::unexpected(UserError{"远程服务入口地址无效，请联系管理员", res.error().message});
    return std::unexpected(friendlyNetError(&res.error(), ""));
  }
  if (res) status = res->status;
  if (status == 426) return std::unexpected(UserError{tunnel::errUpgradeRequired().message, ""});
  if (status != 200) return std::unexpected(UserError{fmt::format("获取远程服务入口配置失败（HTTP {}）", status), ""});
  auto v = jsx::Decode(body);
  std::optional<Entry> e = v ? entryOf(*v) : std::nullopt;
  if (!e) return std::unexpected(UserError{"远程服务入口配置格式无效", v ? "" : v.error().message});
  if ((e->v != 1 && e->v != 2) || !relayHostName(e->host) || e->port < 1 || e->port > 65535 ||
      !hostKeyLine(e->hostKey))
    return std::unexpected(UserError{"远程服务入口配置内容无效，请联系管理员", ""});
  return *e;
}

std::string conflictText(int64_t slot, bool inGroup, const group::Relay& relay) {
  if (inGroup || slot != 1)
    return fmt::format("远程服务上用户 {} 的 {} 号主机已登记其他主机公钥。确认旧主机不再使用后，请加 --replace 顶替它",
                       relay.tenant, slot);
  return fmt::format("用户 {} 已有 1 号主机。请在已有电脑的 Vesk 里复制配对信息，在这里加入它的主机组（无需第二张邀请码）；"
                     "要顶替旧主机（如重装电脑）时请使用 --replace",
                     relay.tenant);
}

// ---- the Enroller ---------------------------------------------------------------------------

Enroller::Enroller(group::Group* g, std::string home, EnrollLog log)
    : g_(g), home_(std::move(home)), file_(home_ + "/enroll.json"), log_(std::move(log)) {
  std::string text;
  if (FILE* f = std::fopen(file_.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  if (text.empty()) return;
  auto v = jsx::Decode(text);
  if (!v) return;
  auto pending = group::RelayOf(jsx::Get(*v, "pending"));
  if (!pending || !pending->Check()) return;
  status_ = {.state = "conflict", .error = conflictText(1, false, *pending), .pending = std::move(pending)};
}

void Enroller::SetDomain(std::string_view domain) {
  std::string d(jsx::Trim(domain));
  if (d.empty()) return;
  std::lock_guard lock(mu_);
  domain_ = std::move(d);
}

EnrollStatus Enroller::Status() {
  std::lock_guard lock(mu_);
  return status_;
}

Result<std::string> Enroller::EntryAddress() {
  std::string d;
  {
    std::lock_guard lock(mu_);
    d = domain_;
  }
  return EntryURL(d);
}

void Enroller::save(const std::optional<group::Relay>& pending) {
  // Failures are silent: the status in memory stays right.
  if (!pending) {
    ::unlink(file_.c_str());
    return;
  }
  auto text = jsx::MarshalIndent(jsx::Value(jsx::Obj({{"pending", group::ToJSON(*pending)}})));
  if (text) (void)config::WriteFile(file_, *text);
}

void Enroller::Forget() {
  std::lock_guard lock(mu_);
  status_ = {};
  ::unlink(file_.c_str());
}

void Enroller::UpgradeRequired(std::string_view groupId) {
  if (!g_ || groupId != g_->GroupID()) return;
  std::lock_guard lock(mu_);
  status_ = {.state = "failed", .error = tunnel::errUpgradeRequired().message, .at = nowMs()};
}

EnrollStatus Enroller::Enroll(const Context& ctx, std::string_view invite, bool replace, std::string_view name) {
  std::lock_guard run(runMu_);
  std::string groupId;
  std::optional<group::Relay> pending;
  {
    std::lock_guard lock(mu_);
    groupId = g_->GroupID();
    pending = status_.pending;
    status_ = {.state = "running", .at = nowMs(), .pending = pending};
  }
  auto result = attempt(ctx, invite, replace, name, groupId);
  std::lock_guard lock(mu_);
  if (g_->GroupID() != groupId) return {.state = "failed", .error = "原主机组已退出", .at = nowMs()};
  EnrollStatus out;
  if (result) {
    out = std::move(*result);
  } else {
    out = {.state = "failed", .error = result.error().message, .pending = pending};
    if (!result.error().cause.empty())
      log(fmt::format("开通没成功：{}（详情：{}）", result.error().message, result.error().cause));
    else
      log(fmt::format("开通没成功：{}", result.error().message));
  }
  out.at = nowMs();
  status_ = out;
  save(out.pending);
  return out;
}

std::expected<EnrollStatus, UserError> Enroller::attempt(const Context& ctx, std::string_view invite, bool replace,
                                                         std::string_view name, const std::string& groupId) {
  auto plain = [](const Error& e) { return std::unexpected(UserError{e.message, ""}); };
  auto code = ParseCode(invite);
  if (!code) return plain(code.error());
  if (auto key = tunnel::EnsureKey(); !key) return plain(key.error());
  auto address = EntryAddress();
  if (!address) return plain(address.error());
  Entry entry = TRY(FetchEntry(ctx, *address));
  std::optional<group::Relay> have = g_->Relay();
  if (have) {
    if (have->tunnel.hostKey != entry.hostKey) return std::unexpected(UserError{"远程服务的主机公钥不一致，请重新核验", ""});
    if (have->tunnel.host != entry.host)
      return std::unexpected(UserError{
          fmt::format("组里的远程服务是 {}，入口配置指向的是 {}：换远程服务时请在组里一台主机上运行 vesk relay set <新的接入配置>",
                      have->tunnel.host, entry.host),
          ""});
  }
  group::Me me = g_->Me();
  if (g_->GroupID() != groupId) return std::unexpected(UserError{"主机组已变更", ""});
  Answer a = TRY(submit(ctx, *code, me.slot, replace, name, entry, groupId, me.id));
  if (a.relay) {
    if (auto st = a.relay->Check(); !st)
      return std::unexpected(UserError{fmt::format("远程服务回的接入信息无效：{}", st.error().message), ""});
  }
  if (a.ok && a.relay && a.slot == me.slot && group::Addr(a.addr)) {
    group::Relay relay = *a.relay;
    if (entry.v == 2) relay.tunnel.protocol = 2;
    if (!a.groupId.empty() && a.groupId != groupId) return std::unexpected(UserError{"开通回应的主机组不符", ""});
    if (auto st = g_->Enroll(groupId, a.addr, a.identity, relay); !st) return plain(st.error());
    log(fmt::format("已开通：用户 {} 的 {} 号主机，地址 {}", relay.tenant, me.slot, relay.Name(a.addr)));
    std::string n(jsx::Trim(a.name));
    if (n.empty()) n = jsx::Trim(name);
    return EnrollStatus{.state = "done", .name = std::move(n)};
  }
  if (!a.ok) {
    if (a.status == 409 && a.relay) {
      if (have) return EnrollStatus{.state = "conflict", .error = conflictText(me.slot, true, *have)};
      log("远程服务器上的用户 " + a.relay->tenant + " 已有 1 号主机，请加入其主机组或使用 --replace 替换");
      return EnrollStatus{.state = "conflict", .error = conflictText(me.slot, false, *a.relay), .pending = a.relay};
    }
    return std::unexpected(UserError{fmt::format("远程服务拒绝开通：{}", a.error), ""});
  }
  return std::unexpected(UserError{"远程服务的回应无法解析", ""});
}

std::expected<Answer, UserError> Enroller::submit(const Context& ctx, const std::string& code, int64_t slot,
                                                  bool replace, std::string_view name, const Entry& entry,
                                                  const std::string& groupId, const std::string& hostId) {
  const Context c = ctx.Within(90s);
  auto req = jsx::NewObject();
  if (!groupId.empty()) {
    req->Set("groupId", groupId);
    req->Set("hostId", hostId);
  }
  req->Set("invite", code);
  if (std::string_view n = jsx::Trim(name); !n.empty()) req->Set("name", n);
  req->Set("replace", replace);
  req->Set("slot", slot);
  if (!groupId.empty()) req->Set("v", 2);
  std::string input = jsx::EscapeHTML(jsx::Marshal(jsx::Value(req)).value_or("{}")) + "\n";

  std::string out, err;
  ::vesk::Status session;
  if (std::string program = env("VESK_SSH"); !program.empty()) {
    // The system ssh program: argv only, the pinned key in a known-hosts
    // file of our own that goes when the run ends.
    const std::string known = home_ + "/enroll-known-hosts";
    if (auto st = config::WriteFile(known, entry.host + " " + entry.hostKey + "\n"); !st)
      return std::unexpected(UserError{st.error().message, ""});
    Removed gone{known};
    directnet::RouteAnswer route = directnet::Route(entry.host);
    std::vector<std::string> args = {"-T", "-i", tunnel::KeyFile(), "-p", std::to_string(entry.port)};
    args.insert(args.end(), route.args.begin(), route.args.end());
    args.insert(args.end(), {"-o", "HostKeyAlias=" + entry.host, "-o", "CheckHostIP=no"});
    for (const std::string& a : tunnel::SSHCommonArgs(known)) args.push_back(a);
    for (std::string_view a : {"-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
                               "ConnectTimeout=15", "-o", "ClearAllForwardings=yes"})
      args.emplace_back(a);
    args.push_back("veskenroll@" + route.address);
    osutil::RunOptions ro{.input = input, .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          c.deadline - directnet::Clock::now()),
                          .maxOutput = 1 << 20, .stop = c.stop};
    if (ro.timeout.count() <= 0) ro.timeout = 1ms;
    auto r = osutil::Run(osutil::Command{.program = program, .args = std::move(args)}, ro);
    if (!r) {
      session = Fail(r.error());
    } else {
      out = r->out;
      err = r->err;
      if (!r->status.Success()) session = Fail(Code::kUnknown, fmt::format("exit status {}", r->status.code));
    }
  } else {
    tunnel::SSHOptions o{.Host = entry.host, .Port = entry.port, .User = "veskenroll", .HostKey = entry.hostKey,
                         .KeyFile = tunnel::KeyFile(), .Timeout = 15s};
    tunnel::ExecResult r = tunnel::Exec(c, o, "", input);
    out = std::move(r.out);
    err = std::move(r.err);
    session = std::move(r.error);
  }

  std::string_view first = jsx::Trim(out);
  first = first.substr(0, first.find('\n'));
  std::optional<Answer> a;
  if (auto v = jsx::Decode(first); v)
    if (auto parsed = AnswerOf(*v)) a = std::move(*parsed);
  const std::string detail(jsx::Trim(err));
  if ((!session && tunnel::Is(session.error(), tunnel::errUpgradeRequired())) || (a && a->status == 426) ||
      tunnel::UpgradeRequired((a ? a->code + " " + a->error : std::string(" ")) + " " + detail))
    return std::unexpected(UserError{tunnel::errUpgradeRequired().message, ""});
  if (a && (a->ok || !a->error.empty())) return *a;

  const std::string endpoint = fmt::format("{}:{}", entry.host, entry.port);
  if ((!session && tunnel::Is(session.error(), tunnel::errHostKeyMismatch())) ||
      has(detail, {"Host key verification failed", "REMOTE HOST IDENTIFICATION HAS CHANGED"}))
    return std::unexpected(UserError{
        fmt::format("远程服务 {} 的主机公钥和入口配置里的不一致，已取消开通，请联系管理员", endpoint), detail});
  if ((!session && tunnel::Is(session.error(), tunnel::errAuthDenied())) || has(detail, {"Permission denied"}))
    return std::unexpected(UserError{fmt::format("远程服务 {} 拒绝登录开通账号，请联系管理员", endpoint), detail});
  if (c.Done()) {
    Error e = c.stop.stop_requested() ? Error(Code::kCanceled, "context canceled")
                                      : Error(Code::kTimeout, "context deadline exceeded");
    return std::unexpected(friendlyNetError(&e, endpoint));
  }
  if (!session) return std::unexpected(friendlyNetError(&session.error(), endpoint + (detail.empty() ? "" : " " + detail)));
  return std::unexpected(UserError{fmt::format("远程服务 {} 的回应无法解析", endpoint), ""});
}

// ---- linking a host -----------------------------------------------------------------------

Result<LinkResult> Enroller::Link(const Context& ctx, std::string_view step, LinkRequest req) {
  group::Binding b = g_->Binding();
  group::Tunnel target;
  std::optional<Entry> entry;
  if (step == "begin" || step == "confirm") {
    if (!b.relay || !b.identity.Valid()) return Fail(errUnsupported());
    if (req.revision != b.identity.revision || (step == "confirm" && (req.claimId.empty() || req.fingerprint.empty())))
      return Fail(Code::kInvalid, "请重新核对主机组和目标主机指纹");
    target = b.relay->tunnel;
  } else if (step == "claim") {
    if (b.relay || req.credential.empty()) return Fail(Code::kInvalid, "请在未开通的主机上使用关联凭证");
    std::string address = TRY(EntryAddress());
    auto e = FetchEntry(ctx, address);
    if (!e) return Fail(e.error().error());
    entry = std::move(*e);
    target = {.protocol = 0, .host = entry->host, .port = entry->port, .user = "veskenroll", .hostKey = entry->hostKey};
    TRY(tunnel::EnsureKey());
    group::Me me = g_->Me();
    req.name = me.name;
    req.slot = me.slot;
  } else {
    return Fail(errUnsupported());
  }
  req.groupId = b.groupId;
  req.hostId = g_->ID();
  req.requestId = requestID();
  jsx::Value body(ToJSON(req));
  LinkResult out;
  TRY(command(ctx, "link-" + std::string(step), &body, [&](const jsx::Value& v) -> ::vesk::Status {
    out = TRY(linkResultOf(v));
    return {};
  }, target));
  if (!out.ok || g_->GroupID() != b.groupId) return Fail(Code::kExists, "关联未确认，请重新核对主机组");
  out.entry = std::move(entry);
  out.groupId = b.groupId;
  return out;
}

::vesk::Status Enroller::AwaitLink(const Context& ctx, const LinkResult& claim) {
  if (!claim.entry || claim.entry->instanceId.empty() || claim.expires == 0 || claim.claimId.empty())
    return Fail(errUnsupported());
  Context c = ctx;
  const auto untilWall = std::chrono::system_clock::time_point(std::chrono::seconds(claim.expires));
  const auto until = directnet::Clock::now() + std::chrono::duration_cast<directnet::Clock::duration>(
                                                  untilWall - std::chrono::system_clock::now());
  c.deadline = std::min(c.deadline, until);
  const Entry& entry = *claim.entry;
  const group::Tunnel target{.protocol = 2, .host = entry.host, .port = entry.port, .user = "vesktunnel",
                             .hostKey = entry.hostKey};
  auto ended = [&]() -> ::vesk::Status {
    if (c.stop.stop_requested()) return Fail(Code::kCanceled, "context canceled");
    return Fail(Code::kTimeout, "context deadline exceeded");
  };
  Answer a;
  group::Me me;
  for (;;) {
    // Wait the interval, or until the scope ends.
    const auto wake = std::min(c.deadline, directnet::Clock::now() + pollEvery_);
    while (!c.Done() && directnet::Clock::now() < wake) std::this_thread::sleep_for(std::min<directnet::Clock::duration>(50ms, wake - directnet::Clock::now()));
    if (c.Done()) return ended();
    if (g_->GroupID() != claim.groupId || g_->Relay()) return Fail(Code::kExists, "主机组或接入配置已变更");
    me = g_->Me();
    jsx::Value req(jsx::Obj({{"groupId", claim.groupId}, {"hostId", me.id}, {"slot", me.slot}}));
    auto st = command(c, "identity", &req, [&](const jsx::Value& v) -> ::vesk::Status {
      a = TRY(AnswerOf(v));
      return {};
    }, target);
    if (st) break;
    const Error& e = st.error();
    if (tunnel::Is(e, tunnel::errHostKeyMismatch()) || tunnel::Is(e, errUnsupported()) ||
        tunnel::Is(e, tunnel::errUpgradeRequired()))
      return st;
  }
  const bool matches = a.ok && a.groupId == claim.groupId && a.hostId == me.id && a.slot == me.slot &&
                       group::Addr(a.addr) && a.relay && a.relay->Check() && a.relay->tunnel == target &&
                       a.relay->tenant == a.account && a.identity && a.identity->instanceId == entry.instanceId &&
                       a.identity->Valid();
  if (!matches) return Fail(Code::kInvalid, "关联回应与目标主机或远程服务不符");
  if (c.Done()) return ended();
  TRY(g_->Enroll(claim.groupId, a.addr, a.identity, *a.relay));
  Forget();
  return {};
}

}  // namespace vesk::relay
