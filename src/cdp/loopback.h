// Connections that never leave this computer: a browser's DevTools port is
// reached only on loopback addresses, whatever host name an address names.
// Every address a name resolves to must be loopback, or nothing is dialled.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ctx.h"
#include "base/error.h"
#include "osutil/unique_fd.h"

namespace vesk::cdp {

// The IP addresses of a host name as text, in the order they are tried.
using Resolver = std::function<Result<std::vector<std::string>>(const agent::Ctx&, const std::string& host)>;

// The system's resolver: IPv4 and IPv6 addresses, each once. An address
// given as text is answered as it is.
[[nodiscard]] Result<std::vector<std::string>> SystemResolve(const agent::Ctx& ctx, const std::string& host);

struct DialOptions {
  Resolver resolve;  // empty: `SystemResolve`
  std::chrono::milliseconds connectTimeout{10'000};  // for each address tried
};

// The host part of a URL ready to dial: ":" and `port` are appended when it
// names none (no ":" in it, or a bracketed IPv6 literal alone).
std::string WithDefaultPort(std::string_view host, std::string_view port);

// The error of a context that has ended: "已取消" (kCanceled) when it was
// stopped, else "已超时" (kTimeout).
Error ContextError(const agent::Ctx& ctx);

// A TCP connection to "host:port" (IPv6 addresses in brackets). Fails with
// the split's error, the resolver's error, "无法解析本机回环地址：<host>" for
// an empty answer, "出于安全限制，仅允许连接本机回环地址（拒绝 <address>）"
// naming the first address that is not loopback (nothing is dialled then),
// or the error of the last address tried.
[[nodiscard]] Result<osutil::UniqueFd> DialLoopback(const agent::Ctx& ctx, std::string_view hostPort,
                                                    const DialOptions& opts = {});

struct HTTPReply {
  int status = 0;
  std::string body;  // at most the asked bytes; cut there when longer
};

struct GetOptions {
  DialOptions dial;
  size_t maxBody = 256 * 1024;
};

// One GET of an "http" or "https" address over `DialLoopback`: no proxy, and
// a redirect is an answer like any other. Bounded by `ctx`.
[[nodiscard]] Result<HTTPReply> GetLoopback(const agent::Ctx& ctx, std::string_view url, const GetOptions& opts = {});

}  // namespace vesk::cdp
