// The relay as an SSH endpoint that runs one command with plain-text
// arguments and answers plain text (`Remote`): commands run to their end
// (`Exec`) or read while they run (`StartStream`), this host's relay address
// (`Addr`) and registering a tunnel key by slot (`RegisterPeer`), the
// fallback when the relay's JSON registration is not offered. The self-update
// reads releases through it too. Runs through our own SSH client, or the
// system ssh program when `VESK_UPDATE_SSH` or `VESK_SSH` names one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsx/jsx.h"
#include "relay/relay.h"

namespace vesk::relay {

struct Remote {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string HostKey;  // "ssh-ed25519 <base64>"
  std::string Key;      // the identity key file
  std::string Target;   // dial address in place of `Host`; not in JSON
  std::vector<std::string> Options;  // extra system-ssh arguments; not in JSON

  // The first failing rule: host, port, user, host key, key file.
  [[nodiscard]] Status Check() const;
};
// {host, port, user, hostKey, key}; nothing for another shape.
std::optional<Remote> RemoteOf(const jsx::Value& v);

// How one command ended.
struct CommandRun {
  std::string out, err;     // standard output and error output
  std::optional<int> exit;  // none: it never ran to an exit
  Status error;             // a failure, a non-zero exit status included
};

// Runs one command (the words joined by blanks, nothing on standard input)
// to its end within 30 s of `ctx`. The settings are checked first; their
// error comes back as it is. The known-hosts file of the system-ssh path
// lives in `home`.
[[nodiscard]] CommandRun Exec(const Context& ctx, const Remote& r, const std::string& home,
                              const std::vector<std::string>& words);

// A command whose standard output is read while it runs, for as long as
// `ctx` lasts.
struct RemoteStream {
  std::unique_ptr<tunnel::StreamReader> out;
  // The error output collected so far.
  std::function<std::string()> err;
  // Waits for the command's end, once (later calls give the same); releases
  // the connection or the program, so call it also after closing `out`
  // early. The result's `out` stays empty.
  std::function<CommandRun()> finish;
};
// With `keepalive` a dead connection is noticed within about a minute
// (keep-alives every 15 s, three missed answers). Settings and start
// failures come back as they are.
[[nodiscard]] Result<RemoteStream> StartStream(const Context& ctx, const Remote& r, const std::string& home,
                                               bool keepalive, const std::vector<std::string>& words);

// What a user is told of a failed command: exit status 3 "远程服务上还没有发布
// 版本" (when the error output says "还没有发布") or "远程服务上找不到安装包，请稍后
// 重试"; exit status 4, or another one with "not available" in the error
// output, "远程服务不支持检查更新"; anything else "无法连接远程服务，请检查网络后重试".
Error RelayError(const CommandRun& run);

// The line the system-ssh path pins the host key with. The command names
// the key by `HostKeyAlias` (the bare host), which ssh looks up without a
// port, so the line carries the bare host for every port.
std::string KnownHostsLine(const Remote& r);

// This host's address on the relay: "addr", trimmed ("本机在远程服务器上还没有
// 随机编号" for exit status 3). The known-hosts file of the system-ssh path
// lives in `home`.
[[nodiscard]] Result<std::string> Addr(const Context& ctx, const Remote& r, const std::string& home);
// "register <slot> ssh-ed25519 <base64>": the relay's answer, trimmed; its
// error output as the error when it wrote one.
[[nodiscard]] Result<std::string> RegisterPeer(const Context& ctx, const Remote& r, const std::string& home,
                                               int64_t slot, std::string_view keyLine);

}  // namespace vesk::relay
