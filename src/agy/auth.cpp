#include "agy/auth.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "agy/login.h"
#include "agy/paths.h"
#include "agy/runtime.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "jsx/jsx.h"
#include "osutil/proxy.h"

namespace vesk::agy {
namespace {

using namespace std::chrono_literals;
using acpruntime::RuntimeError;

constexpr auto kProbeDeadline = 2s;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : "";
}

std::string parentOf(const std::string& home) { return config::DirOf(config::CleanPath(home)); }

bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool isLoginError(const jsonrpc::RPCError& e) {
  if (e.code == -32000 || e.code == 401) return true;
  const std::string msg = AsciiLower(e.message);
  for (std::string_view p : {"authentication required", "unauthenticated", "invalid_grant",
                             "unauthorized", "invalid credentials", "not logged in"}) {
    if (msg.find(p) != std::string::npos) return true;
  }
  return false;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

std::function<std::pair<bool, std::optional<RuntimeError>>(const RuntimeError&)> classifyAuthError(
    ReachFn reachable) {
  return [reachable = std::move(reachable)](const RuntimeError& err)
             -> std::pair<bool, std::optional<RuntimeError>> {
    if (!err.rpc || !isLoginError(*err.rpc)) return {false, std::nullopt};
    if (hasOAuthCredentials() && reachable) {
      agent::Ctx ctx = agent::Ctx::Background().WithTimeout(kProbeDeadline);
      if (!reachable(ctx)) return {true, RuntimeError::Fail(502, std::string(kErrNoGoogle))};
    }
    return {false, RuntimeError{.msg = std::string(kErrNotLoggedIn), .auth = true}};
  };
}

bool hasOAuthCredentials() {
  for (const std::string& home : {Home(), IsolatedHome()}) {
    if (home.empty()) continue;
    for (const std::string& p : {home + "/oauth_creds.json", home + "/antigravity-oauth-token-unified",
                                 parentOf(home) + "/antigravity-unified-session"}) {
      if (nonEmptyFile(p)) return true;
    }
  }
  return false;
}

std::string googleOAuthTokenURL() {
  if (config::Isolated())
    if (std::string u = env("VESK_AGY_OAUTH_URL"); !u.empty()) return u;
  return "https://oauth2.googleapis.com/token";
}

ProxyChoice chooseProxy() {
  std::string https = env("HTTPS_PROXY");
  if (https.empty()) https = env("https_proxy");
  if (!https.empty()) {
    std::string no = env("NO_PROXY");
    if (no.empty()) no = env("no_proxy");
    return {.proxy = https, .noProxy = no};
  }
  std::string all = env("ALL_PROXY");
  if (all.empty()) all = env("all_proxy");
  if (!all.empty()) {
    // socks and other schemes are curl's to parse; a bare host:port is HTTP.
    if (all.find("://") != std::string::npos) return {.proxy = all};
    std::string url = osutil::NormalizeHTTPProxyURL(all);
    if (url.empty()) return {.ok = false};
    return {.proxy = url};
  }
  osutil::SystemProxy sys = osutil::DetectSystemProxy();
  return {.proxy = !sys.HTTPS.empty() ? sys.HTTPS : sys.HTTP};
}

bool googleOAuthReachable(const agent::Ctx& ctx) {
  ProxyChoice proxy = chooseProxy();
  if (!proxy.ok) return false;
  if (ctx.Done()) return false;
  long ms = 2000;
  if (ctx.deadline != agent::Ctx::Clock::time_point::max())
    ms = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 ctx.deadline - agent::Ctx::Clock::now())
                                                 .count()));
  CURL* h = curl_easy_init();
  if (!h) return false;
  const std::string url = googleOAuthTokenURL();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  // An empty proxy is a direct connection, never curl's own look at the
  // environment: the choice above is the whole rule.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  if (!proxy.noProxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return false;
  return status < 500 && status != 407 && status != 429;
}

std::string DiskAuthFingerprint() {
  std::vector<std::string> paths;
  if (const std::string home = Home(); !home.empty()) {
    paths.push_back(home + "/oauth_creds.json");
    paths.push_back(home + "/google_accounts.json");
    paths.push_back(parentOf(home) + "/antigravity-unified-session");
  }
  if (config::Isolated()) {
    if (std::string k(jsx::Trim(env("VESK_AGY_KEYCHAIN"))); !k.empty()) paths.push_back(k);
    if (const char* v = std::getenv("VESK_AGY_LOGIN_STATUS")) {
      std::string s(jsx::Trim(v));
      const std::string word = AsciiLower(s);
      if (word != "" && word != "0" && word != "1" && word != "true" && word != "false")
        paths.push_back(s);
    }
  }
  return acpruntime::HashAuthFiles(paths);
}

std::pair<bool, bool> detectAuthChangeFresh(const std::string& oldDisk, const std::string& oldID) {
  const std::string disk = DiskAuthFingerprint();
  if (disk == oldDisk) {
    FreshIdentity f = ProbeFreshIdentity();
    if (f.ok) {
      if (!f.loggedIn) return {true, false};
      if (!f.identity.empty() && !oldID.empty() && f.identity != oldID) return {true, true};
    }
    return {false, true};
  }
  if (!disk.empty()) return {true, true};
  FreshIdentity f = ProbeFreshIdentity();
  return f.ok ? std::pair{true, f.loggedIn} : std::pair{true, false};
}

}  // namespace vesk::agy
