// Shared pieces of an agent login: the open modes, a stand-in "browser" that
// catches the login link instead of opening it, and the check that a link is
// a safe, official login link of the agent before the service opens it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::agent {

inline constexpr std::string_view kInterceptMarker = "VESK_INTERCEPTED_LOGIN_URL ";

// "" and "system" give "system", "remote" gives itself (trimmed, any letter
// case); anything else is "不支持的登录打开方式".
[[nodiscard]] Result<std::string> NormalizeLoginOpenMode(std::string_view mode);

// The stand-in browser: an owner-only folder "vesk-nobrowser-*" in the
// temporary folder holding the script "vesk-noop-browser", which writes the
// marker and its first argument to standard error and exits 0.
struct NoopBrowser {
  std::string script;
  std::string dir;
  std::function<void()> cleanup;  // removes the folder and everything in it
};
[[nodiscard]] Result<NoopBrowser> CreateNoopBrowserShim();

// `env` without its BROWSER entries (any letter case), plus
// "BROWSER=<script>" at the end when `script` is not empty.
std::vector<std::string> ApplySilentBrowserEnv(const std::vector<std::string>& env, std::string_view script,
                                               std::string_view dir);

// The first word after the marker in a program's output, or empty.
std::string ExtractInterceptedLoginURL(std::string_view output);

// The official login domains of a built-in agent kind (empty for others).
const std::vector<std::string>& LoginDomains(std::string_view kind);

// The trimmed link when it is an https link without credentials to a named
// host that is not this computer and, for a kind with an allow-list, lies in
// one of its domains.
[[nodiscard]] Result<std::string> ValidateLoginURL(std::string_view kind, std::string_view link);

}  // namespace vesk::agent
