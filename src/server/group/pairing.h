// Pairing and signing in of devices: the code book's place in the service,
// the open endpoints (/pair, /auth/challenge, /auth/login, /auth/logout),
// the device and code routes, the push note to the other devices when one
// joins, and this host's desktop-app entry in the group document.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/devices.h"
#include "group/group.h"
#include "jsx/jsx.h"
#include "server/group/codes.h"
#include "server/core/http.h"
#include "server/core/part.h"

namespace vesk::server {

class Routes;

// The service's pairing state.
struct Pairing {
  CodeBook codes;
};

inline constexpr std::string_view kErrNoCode = "请输入配对码";
inline constexpr std::string_view kErrBadKey = "设备密钥无效";
inline constexpr std::string_view kErrIdInUse = "设备编号已被占用，请重新配对";
inline constexpr std::string_view kErrNotPaired = "设备未配对或已被移除";
inline constexpr std::string_view kErrNoDevice = "未找到该设备";

// `pairingPlatform`: the platform a `User-Agent` names, "" for none.
std::string PairingPlatform(std::string_view userAgent);
// The `Set-Cookie` value of a login; "; Secure" on the TLS entry.
std::string LoginCookie(std::string_view name, std::string_view token, bool tls);
// The `Set-Cookie` value that ends a login.
std::string LogoutCookie(std::string_view name);
// The pairing-source text stored in a device's `via`.
std::string ViaText(const PairCode& code, devices::Devices* store);

}  // namespace vesk::server
