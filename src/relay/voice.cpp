// "voice-token": the organisation's short-lived speech credential, over the
// built-in SSH client or a system ssh program.
#include <filesystem>

#include <fmt/format.h>

#include "config/files.h"
#include "config/config.h"
#include "osutil/process.h"
#include "relay/enroll.h"
#include "relay/relay.h"

namespace vesk::relay {

using namespace std::chrono_literals;

namespace {

struct Ran {
  std::string out, err;
  int status = 0;
  Status error;
};

bool contains(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

std::string redacted(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (size_t at = 0; (at = text.find(token, at)) != std::string::npos;) {
    text.replace(at, token.size(), "[已脱敏]");
    at += std::string_view("[已脱敏]").size();
  }
  return text;
}

std::optional<VoiceToken> tokenOf(std::string_view line) {
  auto v = jsx::Decode(line);
  if (!v || !v->AsObject()) return std::nullopt;
  const jsx::Object& o = *v->AsObject();
  VoiceToken t;
  bool ok = true;
  auto flag = [&](std::string_view key, bool& out) {
    const jsx::Value& m = o.Get(key);
    if (const bool* b = m.AsBool()) out = *b;
    else if (!m.IsAbsent()) ok = false;
  };
  auto text = [&](std::string_view key, std::optional<std::string>& out) {
    const jsx::Value& m = o.Get(key);
    if (const std::string* s = m.AsString()) out = *s;
    else if (!m.IsAbsent()) ok = false;
  };
  flag("ok", t.ok);
  text("orgId", t.orgId);
  text("orgName", t.orgName);
  flag("voiceEnabled", t.voiceEnabled);
  flag("disabled", t.disabled);
  text("token", t.token);
  text("endpoint", t.endpoint);
  text("streamEndpoint", t.streamEndpoint);
  text("statusEndpoint", t.statusEndpoint);
  text("error", t.error);
  if (!ok) return std::nullopt;
  return t;
}

Ran viaStub(const Context& ctx, const std::string& program, const std::string& keyFile, const group::Tunnel& t) {
  Ran r;
  const std::string home = config::Home();
  if (Status st = config::MakeDirs(home); !st) {
    r.error = Fail(Code::kUnavailable, fmt::format("无法创建配置目录：{}", st.error().message));
    return r;
  }
  const std::string known = home + "/voice-known-hosts";
  std::string lines = t.host + " " + t.hostKey + "\n";
  if (t.port != 22) lines += fmt::format("[{}]:{} {}\n", t.host, t.port, t.hostKey);
  if (Status st = config::WriteFile(known, lines); !st) {
    r.error = Fail(Code::kUnavailable, fmt::format("写入服务器主机公钥失败：{}", st.error().message));
    return r;
  }
  directnet::RouteAnswer route = directnet::Route(t.host);
  std::vector<std::string> args = {"-T", "-i", keyFile, "-p", std::to_string(t.port)};
  args.insert(args.end(), route.args.begin(), route.args.end());
  args.insert(args.end(), {"-o", "HostKeyAlias=" + t.host, "-o", "CheckHostIP=no"});
  for (const std::string& a : tunnel::SSHCommonArgs(known)) args.push_back(a);
  for (std::string_view a : {"-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
                             "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3", "-o",
                             "ClearAllForwardings=yes"})
    args.emplace_back(a);
  args.push_back(t.user + "@" + route.address);
  args.push_back("voice-token");
  osutil::RunOptions ro{.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
                            ctx.deadline - directnet::Clock::now()),
                        .maxOutput = 1 << 20,
                        .stop = ctx.stop};
  if (ro.timeout.count() <= 0) ro.timeout = 1ms;
  auto run = osutil::Run(osutil::Command{.program = program, .args = std::move(args)}, ro);
  if (!run) {
    r.status = -1;
    r.error = Fail(run.error());
    return r;
  }
  r.out = std::move(run->out);
  r.err = std::move(run->err);
  if (!run->status.Success()) {
    r.status = run->status.code;
    r.error = Fail(Code::kUnknown, fmt::format("exit status {}", run->status.code));
  }
  return r;
}

}  // namespace

jsx::ObjectPtr ToJSON(const VoiceToken& t) {
  auto o = jsx::Obj({{"ok", t.ok}});
  if (t.orgId) o->Set("orgId", *t.orgId);
  if (t.orgName) o->Set("orgName", *t.orgName);
  o->Set("voiceEnabled", t.voiceEnabled);
  o->Set("disabled", t.disabled);
  for (auto [key, v] : {std::pair{"token", &t.token}, {"endpoint", &t.endpoint}, {"streamEndpoint", &t.streamEndpoint},
                        {"statusEndpoint", &t.statusEndpoint}, {"error", &t.error}})
    if (*v) o->Set(key, **v);
  return o;
}

std::string voiceStubProgram() {
  for (const char* name : {"VESK_SSH", "VESK_UPDATE_SSH"})
    if (const char* v = std::getenv(name))
      if (std::string_view p = jsx::Trim(v); !p.empty()) return std::string(p);
  return {};
}

Result<VoiceToken> FetchVoiceToken(const Context& ctx, const group::Relay& relay) {
  if (Status st = relay.Check(); !st) return Fail(Code::kInvalid, fmt::format("服务器配置无效：{}", st.error().message));
  const std::string program = voiceStubProgram();
  const std::string keyFile = tunnel::KeyFile();
  std::error_code ec;
  if (program.empty() && !std::filesystem::exists(keyFile, ec))
    return Fail(Code::kNotFound, "尚未生成隧道密钥，请先重新开通远程服务器");
  const Context c = ctx.Within(20s);
  const group::Tunnel& t = relay.tunnel;

  Ran r;
  if (!program.empty()) {
    r = viaStub(c, program, keyFile, t);
  } else {
    tunnel::SSHOptions o{.Host = t.host, .Port = t.port, .User = t.user, .HostKey = t.hostKey, .KeyFile = keyFile};
    tunnel::ExecResult e = tunnel::Exec(c, o, "voice-token", std::nullopt);
    r = Ran{std::move(e.out), std::move(e.err), e.status, std::move(e.error)};
  }

  std::string_view first = jsx::Trim(r.out);
  first = first.substr(0, first.find('\n'));
  if (!first.empty())
    if (std::optional<VoiceToken> tok = tokenOf(first)) {
      if (tok->ok) return *tok;
      if (tok->error && !jsx::Trim(*tok->error).empty())
        return Fail(Code::kUnavailable, redacted(std::string(jsx::Trim(*tok->error)), tok->token.value_or("")));
    }

  const std::string detail(jsx::Trim(r.err));
  const std::string address = fmt::format("{}:{}", t.host, t.port);
  const Error* err = r.error ? nullptr : &r.error.error();
  if (r.status == 4 || contains(detail, {"不支持", "not available", "unknown command"}))
    return Fail(Code::kUnsupported, "当前服务器暂不支持组织语音服务");
  if ((err && tunnel::Is(*err, tunnel::errHostKeyMismatch())) ||
      contains(detail, {"Host key verification failed", "REMOTE HOST IDENTIFICATION HAS CHANGED"}))
    return Fail(Code::kPermission, fmt::format("服务器 {} 的主机公钥不匹配，已取消同步", address));
  if ((err && tunnel::Is(*err, tunnel::errAuthDenied())) || contains(detail, {"Permission denied"}))
    return Fail(Code::kPermission, fmt::format("服务器 {} 拒绝隧道登录，请确认主机已正常开通", address));
  if (c.Done()) {
    Error e = c.stop.stop_requested() ? Error(Code::kCanceled, "context canceled")
                                      : Error(Code::kTimeout, "context deadline exceeded");
    return Fail(friendlyNetError(&e, address).error());
  }
  if (err) return Fail(friendlyNetError(err, address + (detail.empty() ? "" : " " + detail)).error());
  return Fail(Code::kInvalid, fmt::format("服务器 {} 返回的语音凭证格式无效", address));
}

}  // namespace vesk::relay
