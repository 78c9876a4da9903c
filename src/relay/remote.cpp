#include "relay/remote.h"

#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/files.h"
#include "group/fields.h"
#include "osutil/process.h"
#include "relay/relay.h"
#include "tunnel/tunnel.h"

namespace vesk::relay {
namespace {

using namespace std::chrono_literals;

// One finished command: its output, and the exit status when it ran.
struct Run {
  std::string out, err;
  std::optional<int> exit;  // none: it never ran to an exit
  Status error;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(jsx::Trim(v)) : std::string();
}

// `stubSSHProgram`.
std::string sshProgram() {
  if (std::string p = env("VESK_UPDATE_SSH"); !p.empty()) return p;
  return env("VESK_SSH");
}

Run systemSSH(const Context& ctx, const Remote& r, const std::string& home, const std::string& program,
              const std::vector<std::string>& words) {
  const std::string known = home + "/update-known-hosts";
  const std::string entry = r.Port == 22 ? r.Host : fmt::format("[{}]:{}", r.Host, r.Port);
  if (Status st = config::WriteFile(known, entry + " " + r.HostKey + "\n"); !st) return {.error = st};
  std::vector<std::string> args = {"-T", "-i", r.Key, "-p", std::to_string(r.Port)};
  args.insert(args.end(), r.Options.begin(), r.Options.end());
  args.insert(args.end(), {"-o", "HostKeyAlias=" + r.Host, "-o", "CheckHostIP=no"});
  for (const std::string& a : tunnel::SSHCommonArgs(known)) args.push_back(a);
  for (std::string_view a : {"-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
                             "ConnectTimeout=10", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"})
    args.emplace_back(a);
  args.push_back(r.User + "@" + (r.Target.empty() ? r.Host : r.Target));
  args.insert(args.end(), words.begin(), words.end());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - directnet::Clock::now());
  osutil::RunOptions ro{.timeout = std::max(left, std::chrono::milliseconds(1)), .maxOutput = 1 << 20, .stop = ctx.stop};
  auto res = osutil::Run(osutil::Command{.program = program, .args = std::move(args)}, ro);
  if (!res) return {.error = Fail(res.error())};
  Run out{.out = res->out, .err = res->err};
  if (!res->status.Success()) {
    out.exit = res->status.code;
    out.error = Fail(Code::kUnknown, fmt::format("exit status {}", res->status.code));
  } else {
    out.exit = 0;
  }
  return out;
}

// `exec`: the words joined by blanks, with nothing on standard input.
Run exec(const Context& ctx, const Remote& r, const std::string& home, const std::vector<std::string>& words) {
  if (Status st = r.Check(); !st) return {.error = st};
  const Context c = ctx.Within(30s);
  if (std::string program = sshProgram(); !program.empty()) return systemSSH(c, r, home, program, words);
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  tunnel::SSHOptions o{.Host = r.Host, .Port = r.Port, .User = r.User, .HostKey = r.HostKey, .KeyFile = r.Key,
                       .Target = r.Target, .Timeout = 10s};
  tunnel::ExecResult e = tunnel::Exec(c, o, line, std::nullopt);
  Run out{.out = std::move(e.out), .err = std::move(e.err), .error = std::move(e.error)};
  if (e.status != 0 || !out.error) out.exit = e.status;
  return out;
}

// `relayError`.
Error relayError(const Run& run) {
  if (run.exit && *run.exit != 0 && (*run.exit == 4 || run.err.find("not available") != std::string::npos))
    return Error(Code::kUnsupported, "远程服务不支持检查更新");
  return Error(Code::kUnavailable, "无法连接远程服务，请检查网络后重试");
}

}  // namespace

Status Remote::Check() const {
  static const RE2 host("[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?");
  static const RE2 user("[a-z_][a-z0-9_-]{0,31}");
  static const RE2 key("ssh-ed25519 [A-Za-z0-9+/]+=*");
  if (!RE2::FullMatch(Host, host)) return Fail(Code::kInvalid, "远程服务器地址无效");
  if (Port < 1 || Port > 65535) return Fail(Code::kInvalid, "远程服务器端口无效");
  if (!RE2::FullMatch(User, user)) return Fail(Code::kInvalid, "远程服务器用户无效");
  if (!RE2::FullMatch(HostKey, key)) return Fail(Code::kInvalid, "远程服务器的主机公钥无效");
  if (Key.empty()) return Fail(Code::kInvalid, "没有隧道密钥");
  return {};
}

std::optional<Remote> RemoteOf(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return std::nullopt;
  Remote r;
  group::fields::Reader rd(*o);
  rd.Text("host", r.Host);
  rd.Integer("port", r.Port);
  rd.Text("user", r.User);
  rd.Text("hostKey", r.HostKey);
  rd.Text("key", r.Key);
  if (!rd.ok()) return std::nullopt;
  return r;
}

Result<std::string> Addr(const Context& ctx, const Remote& r, const std::string& home) {
  Run run = exec(ctx, r, home, {"addr"});
  if (!run.error || (run.exit && *run.exit != 0)) {
    if (run.exit && *run.exit == 3) return Fail(Code::kNotFound, "本机在远程服务器上还没有随机编号");
    return Fail(relayError(run));
  }
  return std::string(jsx::Trim(run.out));
}

Result<std::string> RegisterPeer(const Context& ctx, const Remote& r, const std::string& home, int64_t slot,
                                 std::string_view keyLine) {
  // The words go into the relay's command line as they are.
  const std::optional<std::string> b64 = TunnelKeyBase64(keyLine);
  if (!b64 || slot < 0) return Fail(ErrTunnelKeyLine());
  Run run = exec(ctx, r, home, {"register", std::to_string(slot), "ssh-ed25519", *b64});
  if (!run.error || (run.exit && *run.exit != 0)) {
    if (std::string_view e = jsx::Trim(run.err); !e.empty()) return Fail(Code::kUnavailable, std::string(e));
    return Fail(relayError(run));
  }
  return std::string(jsx::Trim(run.out));
}

}  // namespace vesk::relay
