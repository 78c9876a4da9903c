// What the shared runtime needs to tell a login failure of `agy` from a
// computer that cannot reach Google, and to notice that the login changed:
// the error classification, the login-file fingerprint and the fresh check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "acpruntime/runtime.h"
#include "agent/ctx.h"

namespace vesk::agy {

inline constexpr std::string_view kErrNoGoogle =
    "无法连接 Google 服务，请检查电脑的网络代理是否已开启后重试";

using ReachFn = std::function<bool(const agent::Ctx&)>;

// The `ClassifyAuthError` hook: a JSON-RPC login error becomes "not logged
// in" (the login state turns logged out), or, when credentials exist but
// `reachable` says Google cannot be reached, a 502 that keeps the state.
std::function<std::pair<bool, std::optional<acpruntime::RuntimeError>>(
    const acpruntime::RuntimeError&)>
classifyAuthError(ReachFn reachable);
// A non-empty credential file in the agent or the isolated home.
bool hasOAuthCredentials();
// One HEAD to the Google OAuth token endpoint (2 s at most from the
// classification); false on any transport failure, 5xx, 407 or 429.
bool googleOAuthReachable(const agent::Ctx& ctx);
// The token endpoint: `VESK_AGY_OAUTH_URL` in an isolated data home (tests),
// else Google's.
std::string googleOAuthTokenURL();
// The proxy a request to `url` goes through ("" for none): HTTPS_PROXY's
// rules when it is set (NO_PROXY applies), else ALL_PROXY, else the system
// proxy (HTTPS, then HTTP); `ok` false when ALL_PROXY does not parse.
struct ProxyChoice {
  std::string proxy;
  std::string noProxy;
  bool ok = true;
};
ProxyChoice chooseProxy();
// "disk:" and 16 hex digits over the login files (and the test overrides
// of an isolated home); empty when none exists.
std::string DiskAuthFingerprint();
// (changed, logged in) for a process that recorded `oldDisk` and `oldID`.
std::pair<bool, bool> detectAuthChangeFresh(const std::string& oldDisk, const std::string& oldID);

}  // namespace vesk::agy
