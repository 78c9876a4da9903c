// The URL form every piece of browser code reads addresses with: DevTools
// endpoints, navigation addresses, saved tabs and sites. One parser, so that
// an address checked in one place means the same thing in the next.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vesk::cdp {

// A parsed absolute or relative reference after RFC 3986. Fields hold the
// text as it prints: characters a URL may not carry raw (blanks, quotes,
// angle brackets, bytes beyond ASCII, ...) are percent-encoded, escapes that
// were already there are kept as written.
struct URL {
  std::string scheme;    // lower-cased; empty for a reference without one
  std::string opaque;    // what follows "scheme:" when no "/" does ("alert(1)")
  std::string user;      // user information without the "@"
  bool hasUser = false;  // "@" was present (the information may be empty)
  std::string host;      // the host part with its port, as written ("[::1]:9222")
  std::string path;
  std::string rawQuery;     // without the "?"
  bool forceQuery = false;  // a lone "?" at the end
  std::string fragment;     // without the "#"

  // The host without port and brackets ("::1" of "[::1]:9222").
  std::string Hostname() const;
  // The port's digits; empty when the host part names none.
  std::string Port() const;
  // Path and query as an HTTP request line carries them; "/" when empty.
  std::string RequestURI() const;
  // The canonical text of the whole address.
  std::string String() const;
};

// Parses `raw` as written (nothing is trimmed). Fails on control
// characters, a broken percent escape, a host or port of characters a host
// may not hold, a missing scheme before ":" and a first path segment with a
// colon in a reference without a scheme.
[[nodiscard]] Result<URL> ParseURL(std::string_view raw);

// Splits "host:port" or "[v6]:port" the standard way: the brackets are
// removed, the port may be empty, the host may not hold a colon unless it
// is bracketed.
[[nodiscard]] Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostPort);

// Whether `text` is an IPv4 (dotted decimal) or IPv6 address.
bool IsIP(std::string_view text);
// Whether `text` is a loopback address: 127.0.0.0/8, ::1, or an IPv4-mapped
// address in 127.0.0.0/8. False for anything that is not an address.
bool IsLoopbackIP(std::string_view text);

// Checks and completes an address a user or an agent asks to open: a bare
// host gets "https://" (localhost and 127.0.0.1 "http://"), other schemes
// are refused, and the answer is the address's canonical text. Fails with
// "请输入网址", "网址格式无效", "出于安全限制，不支持跳转到 <scheme>: 协议",
// "出于安全限制，仅允许 http/https 网址" or "网址缺少域名或主机".
[[nodiscard]] Result<std::string> ValidateNavURL(std::string_view raw);

// Whether `text` begins with a host and a numeric port ("localhost:3000/x",
// "a.com:8443", "[::1]:9222"): the host is localhost, holds a dot, or is an
// IP address.
bool isHostPortCandidate(std::string_view text);

}  // namespace vesk::cdp
