#include "codebuddy/auth.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "acpruntime/runtime.h"
#include "base/strings.h"
#include "codebuddy/home.h"
#include "codebuddy/login.h"
#include "codebuddy/quota.h"
#include "config/config.h"
#include "jsx/jsx.h"

namespace vesk::codebuddy {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMaxDocument = 512 * 1024;
constexpr int kMaxDepth = 4;
constexpr const char* kCredentialVars[] = {"CODEBUDDY_API_KEY", "CODEBUDDY_AUTH_TOKEN", "TENCENT_API_KEY"};
constexpr const char* kNamedFiles[] = {"auth.json", "credentials.json", "oauth.json", "account.json", "config.json",
                                       "settings.json"};
constexpr size_t kFingerprintFiles = 4;  // the first four of `kNamedFiles`

struct SignIn {
  bool valid = false;
  bool loggedIn = false;
  std::string home;
  std::string fingerprint;
  std::chrono::steady_clock::time_point checkedAt{};
};

std::mutex authMu;
SignIn& cache() {
  static SignIn c;  // guarded by authMu
  return c;
}

std::optional<bool> overrideAnswer() {
  const char* v = std::getenv("VESK_CODEBUDDY_AUTH");
  if (!v) return std::nullopt;
  const std::string s = AsciiLower(TrimSpace(v));
  if (s == "1" || s == "ok" || s == "yes" || s == "true") return true;
  if (s == "0" || s == "no" || s == "false") return false;
  return std::nullopt;
}

bool credentialVarSet() {
  return std::ranges::any_of(kCredentialVars, [](const char* name) {
    const char* v = std::getenv(name);
    return v && !TrimSpace(v).empty();
  });
}

// The ".info" files directly inside the home's `local_storage`, by name.
std::vector<std::string> localStorageInfos(const std::string& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(home + "/local_storage", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".info") || it->is_directory(ec)) continue;
    out.push_back(it->path().string());
  }
  std::ranges::sort(out);
  return out;
}

bool signalKey(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"access_token", "accesstoken", "refresh_token", "refreshtoken",
                                               "auth_token",   "authtoken",   "api_key",       "apikey",
                                               "token",        "user_id",     "userid",        "uid",
                                               "account",      "login",       "logged_in",     "loggedin"};
  const std::string k = AsciiLower(TrimSpace(key));
  return std::ranges::find(kKeys, k) != std::end(kKeys);
}

bool signalValue(const jsx::Value& v) {
  if (const bool* b = v.AsBool()) return *b;
  if (const std::string* s = v.AsString()) return !TrimSpace(*s).empty();
  if (const jsx::List* l = v.AsList()) return !l->empty();
  if (const jsx::Object* o = v.AsObject()) return !o->empty();
  if (jsx::IsNumber(v)) return jsx::Num(v) > 0;
  return false;
}

}  // namespace

bool anyHasAuthSignal(const jsx::Value& v, int depth) {
  if (depth > kMaxDepth) return false;
  if (const jsx::Object* o = v.AsObject()) {
    for (const auto& [key, value] : o->entries()) {
      if (signalKey(key) && signalValue(value)) return true;
      if (anyHasAuthSignal(value, depth + 1)) return true;
    }
    return false;
  }
  if (const jsx::List* l = v.AsList()) {
    return std::ranges::any_of(*l, [&](const jsx::Value& e) { return anyHasAuthSignal(e, depth + 1); });
  }
  return false;
}

bool jsonHasAuthSignal(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxDocument)
    return false;
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  if (data.empty() || static_cast<int64_t>(data.size()) > kMaxDocument) return false;
  auto v = jsx::Decode(data);
  if (!v || v->IsAbsent()) return false;
  return anyHasAuthSignal(*v, 0);
}

bool hasLocalCredentials(const std::string& home) {
  if (!home.empty()) {
    for (const char* name : kNamedFiles)
      if (jsonHasAuthSignal(home + "/" + name)) return true;
    for (const std::string& p : localStorageInfos(home))
      if (jsonHasAuthSignal(p)) return true;
  }
  const std::string ide = resolveAuthFile();
  return !ide.empty() && readAuthCredentials(ide, std::chrono::system_clock::now()).has_value();
}

std::string DiskAuthFingerprint() {
  const std::string home = Home();
  std::vector<std::string> paths;
  if (!home.empty()) {
    for (size_t i = 0; i < kFingerprintFiles; ++i) paths.push_back(home + "/" + kNamedFiles[i]);
    for (std::string& p : localStorageInfos(home)) paths.push_back(std::move(p));
  }
  if (std::string ide = resolveAuthFile(); !ide.empty()) paths.push_back(std::move(ide));
  return acpruntime::HashAuthInputs(std::vector<std::string>(std::begin(kCredentialVars), std::end(kCredentialVars)),
                                    paths);
}

bool LoggedIn(const agent::Ctx&) {
  if (auto o = overrideAnswer()) return *o;
  if (Program().empty()) return false;
  if (credentialVarSet()) return true;

  const std::string home = Home();
  SignIn c;
  {
    std::lock_guard lock(authMu);
    c = cache();
  }
  if (c.valid && c.home == home) {
    const auto age = std::chrono::steady_clock::now() - c.checkedAt;
    if (c.loggedIn && age < config::Tick(60s)) return true;
    if (!c.loggedIn && age < config::Tick(15s) && !isLoginRunning() && DiskAuthFingerprint() == c.fingerprint)
      return false;
  }
  const bool answer = hasLocalCredentials(home);
  std::string fp = answer ? "" : DiskAuthFingerprint();
  std::lock_guard lock(authMu);
  cache() = {.valid = true, .loggedIn = answer, .home = home, .fingerprint = std::move(fp),
             .checkedAt = std::chrono::steady_clock::now()};
  return answer;
}

void MarkAuth(bool loggedIn) {
  std::string fp = loggedIn ? "" : DiskAuthFingerprint();
  const std::string home = Home();
  {
    std::lock_guard lock(authMu);
    cache() = {.valid = true, .loggedIn = loggedIn, .home = home, .fingerprint = std::move(fp),
               .checkedAt = std::chrono::steady_clock::now()};
  }
  if (loggedIn) clearActiveLoginURL();
}

void ForgetAuth() {
  std::lock_guard lock(authMu);
  cache() = SignIn{};
}

std::pair<bool, bool> cachedAuthState() {
  if (auto o = overrideAnswer()) return {true, *o};
  if (credentialVarSet()) return {true, true};
  const std::string home = Home();
  std::lock_guard lock(authMu);
  if (cache().valid && cache().home == home) return {true, cache().loggedIn};
  return {false, false};
}

}  // namespace vesk::codebuddy
