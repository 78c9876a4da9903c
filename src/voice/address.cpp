/*
 * Picks the address a recognition request goes to and refuses those that may not be used.
 * Candidates are split by parseURL into a URL value, checked, and for streams given a WebSocket
 * scheme and joined again by String(). The resolve functions take the first non-empty candidate
 * and check only that one, so a refused address is not replaced by the next in line. The
 * environment is read again at each call, so a changed variable takes effect at once.
 */
#include "voice/address.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "voice/config.h"

namespace vesk::voice {
namespace {

// An absolute address split the way a URL parser splits it; the parts are
// kept as written, so writing them out again gives the same text.
struct URL {
  std::string scheme;  // lower-cased
  bool authority = false;
  std::string userinfo, host, port;  // host without brackets
  bool bracketed = false;
  std::string path, query, fragment;
  bool hasQuery = false, hasFragment = false;

  std::string String() const {
    std::string out = scheme + ":";
    if (authority) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      // The brackets were stripped while parsing and must return here, or the colons of an IPv6
      // host would run into the port.
      out += bracketed ? "[" + host + "]" : host;
      if (!port.empty()) out += ":" + port;
    }
    out += path;
    if (hasQuery) out += "?" + query;
    if (hasFragment) out += "#" + fragment;
    return out;
  }
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII bytes a host may hold unescaped.
bool hostByte(char c) {
  // Bytes from 0x80 up pass, so a host name in UTF-8 is accepted. The cast matters where char is
  // signed: such bytes would otherwise be negative and fail the comparison.
  if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '<': case '>': case '"': case '%':
      return true;
    default:
      return false;
  }
}

std::optional<URL> parseURL(std::string_view s) {
  if (hasControlByte(s)) return std::nullopt;
  URL u;
  // The fragment goes first and the query next, so that a "/", "?" or "@" inside them cannot be
  // taken for a part of the authority or the path.
  if (size_t hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    u.hasFragment = true;
    s = s.substr(0, hash);
  }
  // The first character must be a letter; digits, "+", "-" and "." count only after it.
  // "localhost:8080/x" therefore gives the scheme "localhost", the path "8080/x" and no host, and
  // checkAddress refuses it.
  size_t i = 0;
  while (i < s.size() && (isAlpha(s[i]) || (i > 0 && (isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')))) ++i;
  if (i == 0 || i >= s.size() || s[i] != ':') return std::nullopt;  // only absolute addresses are of use here
  u.scheme = AsciiLower(s.substr(0, i));
  std::string_view rest = s.substr(i + 1);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view auth = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
    u.authority = true;
    // The last "@" divides, so "a@b@c" has the user info "a@b" and the host "c". hostOf and the
    // loopback test then see the host alone.
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    std::string_view portPart;
    if (auth.starts_with("[")) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      u.host = std::string(auth.substr(1, close - 1));
      u.bracketed = true;
      std::string_view after = auth.substr(close + 1);
      if (!after.empty() && after.front() != ':') return std::nullopt;
      if (!after.empty()) portPart = after.substr(1);
    } else {
      // Without a colon the position is npos, and substr(0, npos) takes the whole authority as the
      // host.
      size_t colon = auth.rfind(':');
      u.host = std::string(auth.substr(0, colon));
      if (colon != std::string_view::npos) portPart = auth.substr(colon + 1);
    }
    for (char c : portPart)
      if (!isDigit(c)) return std::nullopt;
    u.port = std::string(portPart);
    for (char c : u.host)
      if (!hostByte(c)) return std::nullopt;
    if (!PercentEscapesComplete(u.host) || !PercentEscapesComplete(u.path)) return std::nullopt;
  } else {
    // No "//" means no authority: the host stays empty, which callers have to test for themselves.
    u.path = std::string(rest);
  }
  return u;
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? trimmed(v) : std::string();
}

// True for http and ws to another computer. Both schemes are covered, so the answer is the same
// before and after toWebSocketURL swaps one for the other.
bool cleartext(const URL& u) { return (u.scheme == "http" || u.scheme == "ws") && !isLoopbackHost(u.host); }

Status checkAddress(std::string_view address, bool websocket) {
  if (address.empty()) return {};
  // Tested before parsing, which would also refuse the byte but leave only the general format
  // message to report.
  if (hasControlByte(address)) return Fail(Code::kInvalid, "语音服务地址包含无效字符");
  std::optional<URL> u = parseURL(address);
  const bool scheme = u && (u->scheme == "http" || u->scheme == "https" ||
                            (websocket && (u->scheme == "ws" || u->scheme == "wss")));
  if (!scheme || u->host.empty()) return Fail(Code::kInvalid, "语音服务器地址格式无效");
  // The token and the key travel with every request: in the clear only to
  // this computer.
  if (cleartext(*u)) return Fail(Code::kInvalid, "语音服务器地址格式无效");
  return {};
}

// The variable counts by being non-blank, not by its value: "0" allows remote hosts as well.
bool remoteAllowed(std::string_view host) {
  return !isolatedInstance() || !envText("VESK_VOICE_ALLOW_REMOTE").empty() || isLoopbackHost(host);
}

Error isolatedRemote() { return Error(Code::kPermission, "测试隔离环境禁止请求外部组织语音服务器"); }

}  // namespace

Error ErrStreamUnsupported(std::string_view detail) {
  if (detail.empty()) return StreamUnsupportedWith({});
  return StreamUnsupportedWith("：" + std::string(detail));
}

Error StreamUnsupportedWith(std::string_view rest) {
  return Error(Code::kUnsupported, std::string(kStreamUnsupportedText) + std::string(rest));
}

bool IsStreamUnsupported(const Error& err) { return err.code == Code::kUnsupported; }

// Set but empty counts as not isolated.
bool isolatedInstance() {
  const char* home = std::getenv("VESK_HOME");
  return home && *home;
}

Status validateHTTPURL(std::string_view address) { return checkAddress(address, false); }
Status validateWSOrHTTPURL(std::string_view address) { return checkAddress(address, true); }

bool isLoopbackHost(std::string_view host) {
  const std::string h = AsciiLower(trimmed(host));
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string cleanHeaderValue(std::string_view text) {
  std::string out;
  for (char c : trimmed(text))
    if (static_cast<unsigned char>(c) >= 32 && c != 127) out.push_back(c);
  // Dropping a control byte can bare a space that the first trim could not reach: byte 1 followed
  // by " abc" leaves " abc" here, and the second trim makes it "abc".
  return trimmed(out);
}

std::string hostOf(std::string_view address) {
  std::optional<URL> u = parseURL(trimmed(address));
  return u ? u->host : std::string();
}

Result<std::string> toWebSocketURL(std::string_view address) {
  std::optional<URL> u = parseURL(trimmed(address));
  if (!u || u->host.empty()) return Fail(Code::kInvalid, "流式语音识别地址格式无效");
  if (u->scheme == "http") {
    u->scheme = "ws";
  } else if (u->scheme == "https") {
    u->scheme = "wss";
  } else if (u->scheme != "ws" && u->scheme != "wss") {
    return Fail(Code::kInvalid, "流式语音识别地址协议无效");
  }
  if (cleartext(*u)) return Fail(Code::kInvalid, "流式语音识别地址协议无效");
  return u->String();
}

Result<std::string> resolveOrgURL(std::string_view address) {
  const std::string a = trimmed(address);
  if (a.empty()) return Fail(Code::kUnavailable, "未配置组织语音服务器地址");
  TRY(validateHTTPURL(a));
  if (!remoteAllowed(hostOf(a))) return Fail(isolatedRemote());
  return a;
}

Result<std::string> resolveOrgStreamURL(const Config& c) {
  std::string a = trimmed(c.orgStreamEndpoint);
  if (a.empty()) {
    const std::string base = trimmed(c.orgEndpoint);
    // The failures up to the path test carry kUnsupported, so callers can fall back to one-shot
    // recognition. A stream address that is configured but malformed fails below with kInvalid
    // instead, which IsStreamUnsupported does not match.
    if (base.empty()) return Fail(ErrStreamUnsupported("未配置组织流式语音地址"));
    std::optional<URL> u = parseURL(base);
    if (!u || u->host.empty()) return Fail(ErrStreamUnsupported("组织语音地址格式无效"));
    constexpr std::string_view kTranscribe = "/voice/transcribe";
    // Only the path is compared, so a query neither hinders the match nor gets lost:
    // "/api/voice/transcribe" becomes "/api/voice/stream" and whatever followed it stays.
    if (!std::string_view(u->path).ends_with(kTranscribe))
      return Fail(ErrStreamUnsupported("当前组织服务器未提供流式语音地址"));
    u->path.replace(u->path.size() - kTranscribe.size(), kTranscribe.size(), "/voice/stream");
    a = u->String();
  }
  // A derived address passes the same checks as a configured one. Until here it has only been
  // parsed, so plain http to another computer is refused at this point.
  TRY(validateWSOrHTTPURL(a));
  std::string ws = TRY(toWebSocketURL(a));
  if (!remoteAllowed(hostOf(ws))) return Fail(isolatedRemote());
  return ws;
}

Result<std::string> resolveStreamEndpoint(std::string_view given) {
  if (std::string g = trimmed(given); !g.empty()) return toWebSocketURL(g);
  if (std::string env = envText("VESK_VOICE_STREAM_ENDPOINT"); !env.empty()) return toWebSocketURL(env);
  if (!isolatedInstance()) return std::string(kDefaultStreamEndpoint);
  // An isolated instance without an address reports kUnsupported, the signal to fall back;
  // resolveFlashEndpoint, which has nothing left to fall back to, reports kUnavailable.
  return Fail(ErrStreamUnsupported("测试隔离环境未配置流式语音识别地址"));
}

Result<std::string> resolveFlashEndpoint(std::string_view given) {
  auto checked = [](std::string a) -> Result<std::string> {
    if (std::optional<URL> u = parseURL(a); u && cleartext(*u)) return Fail(Code::kInvalid, "语音服务器地址格式无效");
    return a;
  };
  if (std::string g = trimmed(given); !g.empty()) return checked(std::move(g));
  if (std::string env = envText("VESK_VOICE_ENDPOINT"); !env.empty()) return checked(std::move(env));
  if (!isolatedInstance()) return std::string(kDefaultFlashEndpoint);
  return Fail(Code::kUnavailable, "测试隔离环境未配置语音识别接口地址");
}

}  // namespace vesk::voice
