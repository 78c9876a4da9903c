/*
 * Finds a browser program on this machine and settles which DevTools WebSocket address to use.
 * `resolveWSForMode` ties the address half together: it hands over to the managed launch, or
 * passes the endpoint through `validateLoopbackCDPURL`, asks `ResolveHTTPToWS` when it is an http
 * one, and checks the answer again. `FindChromeBinary` puts a cache, the one state calls share, in
 * front of the plain search. The requests and probes go through the loopback dialer, under short
 * time limits.
 */
#include "browser/discovery.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "cdp/url.h"
#include "config/files.h"
#include "jsx/jsx.h"
#include "osutil/procgroup.h"

namespace vesk::browser {

namespace {

using Clock = std::chrono::steady_clock;

// `stat` follows links, so a link to a program counts and a dangling one does not. The execute bit
// is not looked at.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// One search result shared by every manager: found at most once every 30 s
// while the override and PATH stay the same.
struct ChromeCache {
  // Shared while an entry is compared and copied out, exclusive while one is stored, so that
  // inputs and result belong together.
  std::shared_mutex mu;
  bool set = false;  // guarded by mu
  Clock::time_point expires;
  std::string override;
  std::string path;
  std::string result;
};

ChromeCache& chromeCache() {
  static ChromeCache cache;
  return cache;
}

}  // namespace

std::string NormalizeMode(std::string_view mode) {
  return AsciiLower(TrimSpace(mode)) == "cdp" ? "cdp" : "managed";
}

std::string SafeEndpointLabel(std::string_view endpoint) {
  const std::string_view s = TrimSpace(endpoint);
  if (s.empty()) return {};
  auto u = cdp::ParseURL(s);
  if (u && !u->host.empty()) return u->host;
  return "本机 Chrome";
}

std::string findChromeBinaryUncached(std::string_view override, std::string_view pathList) {
  if (!override.empty() && isFile(std::string(override))) return std::string(override);
  // The name is the outer loop: chromium in the last `PATH` folder wins over google-chrome in the
  // first.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable", "microsoft-edge",
                           "microsoft-edge-stable", "brave-browser"}) {
    if (auto found = osutil::LookPath(name, pathList)) return *found;
  }
  for (const char* fixed : {"/usr/bin/chromium", "/opt/google/chrome/chrome", "/snap/bin/chromium"}) {
    if (isFile(fixed)) return fixed;
  }
  return {};
}

std::string FindChromeBinary() {
  const std::string override(TrimSpace(envValue("VESK_CHROME_BIN")));
  const std::string path = envValue("PATH");
  ChromeCache& c = chromeCache();
  {
    std::shared_lock lock(c.mu);
    // An empty result is a hit too, so a browser installed after a failed search may take up to 30
    // s to be found.
    if (c.set && Clock::now() < c.expires && c.override == override && c.path == path) return c.result;
  }
  // Two callers that miss together may both search; the last one stores.
  std::string found = findChromeBinaryUncached(override, path);
  std::unique_lock lock(c.mu);
  c.set = true;
  c.expires = Clock::now() + std::chrono::seconds(30);
  c.override = override;
  c.path = path;
  c.result = found;
  return found;
}

Result<ActivePort> ReadDevToolsActivePort(const std::string& profileDir) {
  const std::string text = TRY(config::ReadFile(profileDir + "/DevToolsActivePort"));
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    const size_t nl = rest.find('\n');
    // With no newline left `nl` is npos and `substr` takes all the rest, so "9222" gives one line
    // and "9222\n" gives two, the second empty.
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  if (lines.empty() || TrimSpace(lines[0]).empty()) return Fail(Code::kInvalid, "DevToolsActivePort 内容为空");
  ActivePort out{.port = std::string(TrimSpace(lines[0]))};
  if (lines.size() > 1) out.path = std::string(TrimSpace(lines[1]));
  return out;
}

Result<osutil::UniqueFd> dialLoopbackContext(const agent::Ctx& ctx, std::string_view hostPort,
                                             cdp::DialOptions opts) {
  opts.connectTimeout = std::chrono::seconds(5);
  return cdp::DialLoopback(ctx, hostPort, opts);
}

Result<std::string> ResolveHTTPToWS(const agent::Ctx& ctx, std::string_view base, int* status,
                                    const cdp::DialOptions& opts) {
  // Cleared first, so that a request without a reply leaves 0 and not the caller's old value.
  if (status) *status = 0;
  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  cdp::GetOptions get{.dial = opts, .maxBody = 256 * 1024};
  get.dial.connectTimeout = std::chrono::seconds(5);
  // The 1.5 s deadline covers the request as a whole; the 5 s above is the limit for connecting to
  // one address.
  cdp::HTTPReply reply = TRY(cdp::GetLoopback(ctx.WithTimeout(std::chrono::milliseconds(1500)),
                                              std::string(trimmed) + "/json/version", get));
  if (status) *status = reply.status;
  if (reply.status != 200) return Fail(Code::kUnavailable, fmt::format("HTTP {}", reply.status));
  auto v = jsx::Decode(reply.body);
  if (!v || !v->AsObject()) return Fail(Code::kInvalid, "浏览器调试接口响应格式无效");
  const jsx::Value& ws = jsx::Get(*v, "webSocketDebuggerUrl");
  std::string_view url = ws.AsString() ? TrimSpace(*ws.AsString()) : std::string_view();
  if (url.empty()) return Fail(Code::kInvalid, "响应缺少 webSocketDebuggerUrl");
  return std::string(url);
}

Result<std::string> validateLoopbackCDPURL(std::string_view raw, bool wsOnly) {
  const std::string_view s = TrimSpace(raw);
  const auto bad = [] { return Fail(Code::kInvalid, "CDP 地址格式无效"); };
  if (s.empty()) return bad();
  auto u = cdp::ParseURL(s);
  if (!u || u->host.empty() || u->hasUser) return bad();
  const std::string& scheme = u->scheme;
  const bool ws = scheme == "ws" || scheme == "wss";
  if (!ws && (wsOnly || (scheme != "http" && scheme != "https"))) return bad();
  // Only the name localhost passes; other names are refused without being resolved, whatever
  // address they stand for.
  const std::string host = AsciiLower(TrimSpace(u->Hostname()));
  if (host != "localhost" && !cdp::IsLoopbackIP(host)) {
    return Fail(Code::kPermission, "出于安全限制，CDP 地址仅允许本机回环地址");
  }
  return std::string(s);
}

Result<std::string> resolveWSForMode(const agent::Ctx& ctx, std::string_view mode, std::string_view endpoint,
                                     const ManagedLaunch& launch, const cdp::DialOptions& opts) {
  // The match is exact: " CDP " would start the managed launch, so the mode has to go through
  // `NormalizeMode` first.
  if (mode != "cdp") return launch(ctx);
  const std::string checked = TRY(validateLoopbackCDPURL(endpoint, false));
  const std::string lower = AsciiLower(checked);
  if (lower.starts_with("ws://") || lower.starts_with("wss://")) return checked;
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) return Fail(Code::kInvalid, "CDP 地址格式无效");
  auto wrap = [](const Error& e) { return Fail(e.code, "解析 CDP 端点失败：" + e.message); };
  auto ws = ResolveHTTPToWS(ctx, checked, nullptr, opts);
  if (!ws) return wrap(ws.error());
  // The reply decides this address, so it gets the same host check as the user's own, and `wsOnly`
  // now refuses http, which could not be used as a WebSocket.
  auto again = validateLoopbackCDPURL(*ws, true);
  if (!again) return wrap(again.error());
  return *again;
}

bool probeWSAlive(std::string_view wsURL) {
  auto u = cdp::ParseURL(wsURL);
  if (!u || u->Hostname().empty()) return false;
  const std::string hostPort = cdp::WithDefaultPort(u->host, u->scheme == "wss" ? "443" : "80");
  cdp::DialOptions opts{.connectTimeout = std::chrono::milliseconds(400)};
  // The context's 400 ms bound the attempt as a whole, also when a name gives several addresses to
  // try.
  return cdp::DialLoopback(agent::Ctx::Background().WithTimeout(std::chrono::milliseconds(400)), hostPort, opts)
      .has_value();
}

}  // namespace vesk::browser
