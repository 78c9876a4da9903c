#include "osutil/proxy.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "osutil/fileutil.h"

namespace vesk::osutil {
namespace {

// Only plain digits: a sign or spaces would end up inside the URL.
bool validProxyPort(std::string_view port) {
  // Five digits at most keep n at or below 99999, so the sum below cannot overflow an int.
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

// Splits "host:port" or "[v6]:port" the way network addresses are split.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view s) {
  // For "[::1]:3128" the bracket closes at index 4, so the host is "::1" and the port starts at
  // index 6.
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    std::string_view host = s.substr(1, close - 1);
    std::string_view port = s.substr(close + 2);
    if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return std::pair{host, port};
  }
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  // Bare "::1:3128" stops here: the host part "::1" still has a colon, so address and port cannot
  // be told apart.
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return std::pair{host, s.substr(colon + 1)};
}

bool hasBadHostChar(std::string_view host) {
  // The bytes must be unsigned, or UTF-8 bytes could be negative and count as control characters.
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f || c == '/' || c == '@' || c == '?' || c == '#') return true;
  return false;
}

// Hosts are handled without brackets, so an IPv6 address needs them back before a port can follow.
std::string bracketed(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

bool validScheme(std::string_view scheme) {
  if (scheme.empty()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return false;
  }
  return true;
}

std::string urlForm(std::string_view text) {
  // The caller must have found "://" already; sep is used below without a check.
  size_t sep = text.find("://");
  std::string_view schemeText = text.substr(0, sep);
  if (!validScheme(schemeText)) return {};
  std::string scheme = AsciiLower(schemeText);
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = text.substr(sep + 3);
  // Cutting at the path first keeps an "@" in a path or query from being read as the end of the
  // login part.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {};
      port = after.substr(1);
      hasPort = !port.empty();
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    hasPort = !port.empty();
    if (host.find(':') != std::string_view::npos) return {};
  }
  host = TrimSpace(host);
  if (host.empty() || hasBadHostChar(host)) return {};
  if (!hasPort) return scheme + "://" + bracketed(host);
  if (!validProxyPort(port)) return {};
  return scheme + "://" + bracketed(host) + ":" + std::string(port);
}

// A blank value counts as unset and lets the upper-case name through. A value that is set but
// unusable still wins, because usability is checked later.
std::string envFirst(const char* lowerName, const char* upperName) {
  for (const char* name : {lowerName, upperName}) {
    const char* v = std::getenv(name);
    if (v != nullptr && !TrimSpace(v).empty()) return std::string(TrimSpace(v));
  }
  return {};
}

}  // namespace

std::string NormalizeHTTPProxyURL(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return {};
  // Only the URL form may leave out the port; "proxyhost" alone gives an empty result.
  if (text.find("://") != std::string_view::npos) return urlForm(text);
  auto split = splitHostPort(text);
  if (!split) return {};
  std::string_view host = TrimSpace(split->first);
  if (host.empty() || hasBadHostChar(host) || !validProxyPort(split->second)) return {};
  return "http://" + bracketed(host) + ":" + std::string(split->second);
}

SystemProxy ParseWinProxyServer(std::string_view text) {
  SystemProxy out;
  text = TrimSpace(text);
  if (text.empty()) return out;
  if (text.find_first_of("=;") == std::string_view::npos) {
    out.HTTP = NormalizeHTTPProxyURL(text);
    out.HTTPS = out.HTTP;
    return out;
  }
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view part = TrimSpace(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      std::string url = NormalizeHTTPProxyURL(part);
      // An unnamed entry fills only gaps, while a named one overwrites. So "a:1;https=b:2" and
      // "https=b:2;a:1" both give a:1 for HTTP and b:2 for HTTPS.
      if (out.HTTP.empty()) out.HTTP = url;
      if (out.HTTPS.empty()) out.HTTPS = url;
      continue;
    }
    std::string name = AsciiLower(TrimSpace(part.substr(0, eq)));
    std::string url = NormalizeHTTPProxyURL(part.substr(eq + 1));
    // An unusable entry must not erase an earlier good one: "http=a:1;http=bad" keeps a:1.
    if (url.empty()) continue;
    if (name == "http") out.HTTP = std::move(url);
    else if (name == "https") out.HTTPS = std::move(url);
  }
  return out;
}

SystemProxy DetectSystemProxy() {
  SystemProxy out;
  out.HTTP = NormalizeHTTPProxyURL(envFirst("http_proxy", "HTTP_PROXY"));
  out.HTTPS = NormalizeHTTPProxyURL(envFirst("https_proxy", "HTTPS_PROXY"));
  // The bypass list is not an address, so it skips normalization and only loses its outer blanks.
  out.NoProxy = envFirst("no_proxy", "NO_PROXY");
  return out;
}

}  // namespace vesk::osutil
