// The user's HTTP proxy, for the environment of child programs and for
// reachability checks.
#pragma once

#include <string>
#include <string_view>

namespace vesk::osutil {

// Each address is a proxy URL ("http://host:port", "https://host") or empty.
struct SystemProxy {
  std::string HTTP;
  std::string HTTPS;
  // The bypass list as the environment gives it (`no_proxy`), passed on
  // unchanged; empty when none is set.
  std::string NoProxy;

  bool operator==(const SystemProxy&) const = default;
};

// Reads `http_proxy`, `https_proxy` and `no_proxy` (lower case first, then
// upper case). An unusable address leaves its member empty; nothing fails.
SystemProxy DetectSystemProxy();

// Parses a proxy-server list in the form "host:port" (one proxy for all) or
// "http=a:1;https=b:2;..." into the HTTP and HTTPS addresses.
SystemProxy ParseWinProxyServer(std::string_view text);

// "host:port" becomes "http://host:port"; a URL keeps its (lower-cased)
// scheme, host and port when the scheme is http or https. Empty when the text
// is not a usable proxy address.
std::string NormalizeHTTPProxyURL(std::string_view text);

}  // namespace vesk::osutil
