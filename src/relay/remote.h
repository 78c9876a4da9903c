// The relay as an SSH endpoint that runs one command with plain-text
// arguments and answers plain text (`Remote`): this host's relay address
// (`Addr`) and registering a tunnel key by slot (`RegisterPeer`), the
// fallback when the relay's JSON registration is not offered. Runs through
// our own SSH client, or the system ssh program when `VESK_UPDATE_SSH` or
// `VESK_SSH` names one.
#pragma once

#include <cstdint>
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

// This host's address on the relay: "addr", trimmed ("本机在远程服务器上还没有
// 随机编号" for exit status 3). The known-hosts file of the system-ssh path
// lives in `home`.
[[nodiscard]] Result<std::string> Addr(const Context& ctx, const Remote& r, const std::string& home);
// "register <slot> ssh-ed25519 <base64>": the relay's answer, trimmed; its
// error output as the error when it wrote one.
[[nodiscard]] Result<std::string> RegisterPeer(const Context& ctx, const Remote& r, const std::string& home,
                                               int64_t slot, std::string_view keyLine);

}  // namespace vesk::relay
