/*
 * Splits an address into fields that are percent-encoded while parsing, so String() mostly just
 * joins them again. ParseURL narrows one view step by step: the fragment goes first, then the
 * scheme, the query and the authority, and what remains is the path, so the order of the cuts
 * decides which delimiter counts. SplitHostPort, IsIP and IsLoopbackIP work on bare host text
 * without a URL. ValidateNavURL builds on both groups: it picks a prefix with
 * isHostPortCandidate's help, parses the result and returns its printed form. No function keeps
 * state between calls.
 */
#include "cdp/url.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"

namespace vesk::cdp {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// Which bytes of one component are percent-encoded when printed. The sets
// follow what browsers encode, so that an address a browser reports prints
// back unchanged.
enum class Part { kPath, kQuery, kFragment };

bool mustEncode(unsigned char c, Part part) {
  // Taking blanks and lower bytes here also keeps NUL away from strchr, which would match the
  // terminator of the set. 0x7F is in no set because ParseURL has refused it by then.
  if (c >= 0x80 || c <= 0x20) return true;
  switch (part) {
    case Part::kPath:
      return std::strchr("\"<>`{}\\", c) != nullptr;
    case Part::kQuery:
      return std::strchr("\"<>'", c) != nullptr;
    case Part::kFragment:
      return std::strchr("\"<>`", c) != nullptr;
  }
  return false;
}

// `s` with the bytes of `part`'s set percent-encoded. A "%" must start a
// complete escape unless `lenientPercent` (a query is kept as written).
Result<std::string> encode(std::string_view s, Part part, bool lenientPercent) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The length test comes first so that both digits exist before they are read: "%4" at i = 0
    // has size 2 and fails, while "%41" goes on to the hex checks. "%" is in no part's set, so an
    // existing escape is copied and does not turn into "%25".
    if (c == '%' && !lenientPercent && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) {
      return Fail(Code::kInvalid, "地址中的百分号转义无效");
    }
    if (mustEncode(c, part)) {
      out += '%';
      // High half first, then low: byte 0xE6 becomes "%E6".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    // "@" is allowed because ParseURL splits at the last one, which leaves earlier ones in the
    // user information.
    if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr) return false;
  }
  return PercentEscapesComplete(s);
}

// Bytes a host name may hold: letters, digits, the sub-delimiters, escapes
// and UTF-8 (an internationalised name goes to the browser as written).
bool validHostChars(std::string_view s) {
  for (char c : s) {
    if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    // ":" is missing on purpose of the split in checkHost: "a:b:80" is cut at its last colon, and
    // the remaining "a:b" is refused here.
    if (std::strchr("-._~!$&'()*+,;=%", c) == nullptr) return false;
  }
  return PercentEscapesComplete(s);
}

// Checks the authority's host part ("name", "name:port", "[v6]:port").
Status checkHost(std::string_view host) {
  // Stays empty when there is no port or nothing after the colon. allDigits accepts an empty view,
  // so "a" and "a:" both pass.
  std::string_view port;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(Code::kInvalid, "地址的 IPv6 主机缺少 ]");
    // The length leaves out the opening bracket: in "[::1]:9222" the "]" is at 4, so three
    // characters from 1 give "::1".
    std::string_view inner = host.substr(1, close - 1);
    for (char c : inner)
      if (!isHex(c) && c != ':' && c != '.' && c != '%') return Fail(Code::kInvalid, "地址的 IPv6 主机无效");
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Code::kInvalid, "地址的端口无效");
      port = after.substr(1);
    }
  } else {
    const size_t colon = host.rfind(':');
    std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    if (!validHostChars(name)) return Fail(Code::kInvalid, "地址的主机名含有无效字符");
  }
  if (!allDigits(port)) return Fail(Code::kInvalid, "地址的端口无效");
  return {};
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  // Runs over the whole text before any cut, so the component checks need not look for control
  // characters. A blank passes here; it is encoded in a path, query or fragment and refused in a
  // host.
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail(Code::kInvalid, "地址含有控制字符");
  }
  URL u;
  std::string_view rest = raw;
  // Must come first: "?", ":" and "/" behind the "#" belong to the fragment and would otherwise be
  // taken for delimiters.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = TRY(encode(rest.substr(hash + 1), Part::kFragment, false));
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    // The loop stops at the first character a scheme cannot hold, so "ab/c:d" ends at "/" with no
    // scheme. Once the scheme is cut off the loop ends too, so `i` never indexes the shortened
    // view.
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // "1a:b" leaves here without a scheme, and its colon is then refused as part of the first
      // path segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Code::kInvalid, "地址缺少协议名");
      u.scheme = AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = TRY(encode(rest.substr(q + 1), Part::kQuery, true));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    // The query has been cut off already, so it stays in rawQuery and not in the opaque part. A
    // plain "http:" also ends here, with nothing in `opaque`.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // "a:b/c" would read back as the scheme "a".
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail(Code::kInvalid, "地址的首段路径不能含有冒号");
    }
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    // The authority ends before the first "/", so an "@" in the path is not seen. The last "@"
    // separates: "a@b@host" gives the user "a@b".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      if (!validUserinfo(info)) return Fail(Code::kInvalid, "地址的用户信息含有无效字符");
      u.user = std::string(info);
      u.hasUser = true;
      authority = authority.substr(at + 1);
    }
    TRY(checkHost(authority));
    u.host = std::string(authority);
  }
  u.path = TRY(encode(rest, Part::kPath, false));
  return u;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  // Brackets are handled before any colon search, because the last colon of "[::1]" lies inside
  // the address.
  if (h.starts_with('[')) {
    const size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

std::string URL::Port() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return {};
    // Skips the address so that only a colon behind the bracket counts: "[::1]" leaves nothing and
    // yields an empty port.
    h = h.substr(close + 1);
  }
  const size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  std::string out = opaque.empty() ? path : opaque;
  if (out.empty()) out.push_back('/');  // not = "/": g++ 12 takes that for an overlapping copy
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) out += user + "@";
      out += host;
    }
    // ParseURL gives a path beside a host its leading slash; this serves fields set by hand, where
    // "a.com" and "x" would otherwise run together.
    if (!path.empty() && path.front() != '/' && !host.empty()) out += '/';
    // A relative path whose first segment holds a colon would read back as a
    // scheme.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (forceQuery || !rawQuery.empty()) {
    out += '?';
    out += rawQuery;
  }
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostPort) {
  auto bad = [&](std::string_view why) { return Fail(Code::kInvalid, fmt::format("{}：{}", why, hostPort)); };
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return bad("地址缺少端口");
  std::string_view host;
  size_t noOpen = 0, noClose = 0;  // no "[" (no "]") may follow these positions
  if (hostPort.starts_with('[')) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return bad("地址缺少 ]");
    // Guards the index close + 1 used on the next line.
    if (close + 1 == hostPort.size()) return bad("地址缺少端口");
    // `colon` is the last one. In "[::1]:80:1" a colon follows the bracket but is not the last,
    // hence too many; in "[::1]x:80" another character follows, hence no port.
    if (close + 1 != colon) return bad(hostPort[close + 1] == ':' ? "地址中冒号过多" : "地址缺少端口");
    host = hostPort.substr(1, close - 1);
    noOpen = 1;
    noClose = close + 1;
  } else {
    host = hostPort.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("地址中冒号过多");
  }
  // These searches include the port, so "[a]:8[0" is refused. The start positions skip the one
  // legitimate pair of brackets.
  if (hostPort.find('[', noOpen) != std::string_view::npos) return bad("地址中有多余的 [");
  if (hostPort.find(']', noClose) != std::string_view::npos) return bad("地址中有多余的 ]");
  return std::pair{std::string(host), std::string(hostPort.substr(colon + 1))};
}

bool IsIP(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  // inet_pton needs a terminated string, which a view does not promise; the length test above
  // keeps this copy short.
  std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool IsLoopbackIP(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  std::string s(text);
  unsigned char b[16];
  // inet_pton writes in network order, so b[0] is the first number of the dotted form.
  if (::inet_pton(AF_INET, s.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, s.c_str(), b) != 1) return false;
  static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kLoop, 16) == 0) return true;
  return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
}

bool isHostPortCandidate(std::string_view text) {
  const size_t cut = text.find_first_of("/?#");
  auto split = SplitHostPort(text.substr(0, cut));
  if (!split) return false;
  const auto& [host, port] = *split;
  if (host.empty() || port.empty()) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  // The host test separates a host with a port from a scheme: "mailto:123" has digits after the
  // colon but neither a dot nor an IP address before it. IsIP is needed for "::1", which has no
  // dot.
  return AsciiEqualFold(host, "localhost") || host.find('.') != std::string::npos || IsIP(host);
}

Result<std::string> ValidateNavURL(std::string_view raw) {
  std::string s(TrimSpace(raw));
  if (s.empty()) return Fail(Code::kInvalid, "请输入网址");
  // Answered before parsing, since the scheme check at the end would refuse it.
  if (AsciiEqualFold(s, "about:blank")) return std::string("about:blank");
  const std::string lower = AsciiLower(s);
  const size_t colon = lower.find(':');
  if (colon == std::string::npos || colon == 0) {
    if (s.find_first_of(" \t\r\n") != std::string::npos) return Fail(Code::kInvalid, "网址格式无效");
    // A bare prefix: "127.0.0.10" and "127.0.0.1/a" both count.
    if (lower == "localhost" || lower.starts_with("localhost/") || lower.starts_with("127.0.0.1")) {
      s = "http://" + s;
    } else {
      s = "https://" + s;
    }
  } else {
    const std::string scheme = lower.substr(0, colon);
    if (scheme.find_first_of("/?# ") == std::string::npos && scheme != "http" && scheme != "https") {
      if (!isHostPortCandidate(s)) {
        return Fail(Code::kPermission, fmt::format("出于安全限制，不支持跳转到 {}: 协议", scheme));
      }
      const bool local = lower.starts_with("localhost:") || lower.starts_with("127.0.0.1:") ||
                         lower.starts_with("[::1]:");
      s = (local ? "http://" : "https://") + s;
    }
  }
  auto u = ParseURL(s);
  if (!u) return Fail(Code::kInvalid, "网址格式无效");
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(Code::kPermission, "出于安全限制，仅允许 http/https 网址");
  }
  if (u->Hostname().empty()) return Fail(Code::kInvalid, "网址缺少域名或主机");
  return u->String();
}

}  // namespace vesk::cdp
