// What a browser manager needs before it can talk to a browser: finding a
// Chromium-family program, reading the DevTools port a running browser
// published, turning a debugging HTTP address into its WebSocket address,
// and the checks every address passes. Every network access here stays on
// loopback: no DevTools connection, `/json/version` request or endpoint a
// user names ever reaches another host.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "agent/ctx.h"
#include "base/error.h"
#include "cdp/loopback.h"
#include "cdp/url.h"
#include "osutil/unique_fd.h"

namespace vesk::browser {

// What a launch answers when `FindChromeBinary` finds nothing.
inline constexpr std::string_view kNoChromeText =
    "本机未找到 Chrome / Chromium 浏览器，请先安装 Google Chrome 或设置 VESK_CHROME_BIN";

// "cdp" for "cdp" in any case with blanks around it, else "managed".
std::string NormalizeMode(std::string_view mode);

// A display label for a DevTools endpoint: "" for blank text, the host and
// port of a parsed address, else "本机 Chrome".
std::string SafeEndpointLabel(std::string_view endpoint);

// The address rules of navigation live with the URL parser (cdp/url.h), so
// that the fast model's text side below the browser reads them too.
using cdp::isHostPortCandidate;
using cdp::ValidateNavURL;

// The browser program: `VESK_CHROME_BIN` when it names a file (not a
// folder), else the first of chromium, chromium-browser, google-chrome,
// google-chrome-stable, microsoft-edge, microsoft-edge-stable and
// brave-browser on `PATH`, else /usr/bin/chromium, /opt/google/chrome/chrome
// or /snap/bin/chromium; "" when none exists. The answer is kept for 30 s
// while both variables stay as they were.
std::string FindChromeBinary();
// The same search without the cache.
std::string findChromeBinaryUncached(std::string_view override, std::string_view pathList);

// The two lines of `DevToolsActivePort` in a profile folder.
struct ActivePort {
  std::string port;
  std::string path;  // the browser's WebSocket path; may be empty
};
// Fails with the file system's error, or "DevToolsActivePort 内容为空".
[[nodiscard]] Result<ActivePort> ReadDevToolsActivePort(const std::string& profileDir);

// A loopback-only connection to "host:port", 5 s for each address (the
// `cdp::DialLoopback` rules).
[[nodiscard]] Result<osutil::UniqueFd> dialLoopbackContext(const agent::Ctx& ctx, std::string_view hostPort,
                                                           cdp::DialOptions opts = {});

// The browser's WebSocket address from `<base>/json/version` over the
// loopback dialer: 1.5 s, no proxy, no redirect followed, at most 256 KiB
// read. `status` receives the reply's status (0 when none arrived). Fails
// with the request's error, "HTTP <status>", "浏览器调试接口响应格式无效" or
// "响应缺少 webSocketDebuggerUrl".
[[nodiscard]] Result<std::string> ResolveHTTPToWS(const agent::Ctx& ctx, std::string_view base, int* status = nullptr,
                                                  const cdp::DialOptions& opts = {});

// The trimmed endpoint when it is an address (ws or wss only when
// `wsOnly`; also http and https otherwise) without user information whose
// host is localhost or a loopback IP. Fails with "CDP 地址格式无效" or
// "出于安全限制，CDP 地址仅允许本机回环地址".
[[nodiscard]] Result<std::string> validateLoopbackCDPURL(std::string_view raw, bool wsOnly);

// The browser WebSocket address for a connection mode: the managed launch's
// for any mode but "cdp"; for "cdp" the checked endpoint itself, or, for an
// http one, the address its `/json/version` names (checked again, failures
// as "解析 CDP 端点失败：…").
using ManagedLaunch = std::function<Result<std::string>(const agent::Ctx&)>;
[[nodiscard]] Result<std::string> resolveWSForMode(const agent::Ctx& ctx, std::string_view mode,
                                                   std::string_view endpoint, const ManagedLaunch& launch,
                                                   const cdp::DialOptions& opts = {});

// Whether a TCP connection to the address's host and port (the WebSocket
// default ports when it names none) opens within 400 ms; no handshake.
bool probeWSAlive(std::string_view wsURL);

}  // namespace vesk::browser
