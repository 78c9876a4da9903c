#include "subenv/subenv.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "osutil/process.h"
#include "subenv/testing.h"

namespace vesk::subenv {
namespace {

constexpr std::chrono::milliseconds kLoginShellDeadline{5000};
constexpr std::string_view kBeginMark = "__VESK_ENV_BEGIN__";
constexpr std::string_view kEndMark = "__VESK_ENV_END__";

std::string_view keyOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(0, eq);
}

// The index of the first entry with `key`, or -1. Entries without "=" have no
// key and never match.
long findKey(const Env& env, std::string_view key) {
  for (size_t i = 0; i < env.size(); ++i) {
    size_t eq = env[i].find('=');
    if (eq != std::string::npos && std::string_view(env[i]).substr(0, eq) == key) return static_cast<long>(i);
  }
  return -1;
}

// Whether some entry has `key` with a non-empty value.
bool hasEnvKey(const Env& env, std::string_view key) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) {
    return e.size() > key.size() + 1 && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=';
  });
}

std::vector<std::string> splitPathList(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    size_t colon = value.find(':');
    std::string_view part = value.substr(0, colon);
    if (!part.empty()) out.emplace_back(part);
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return out;
}

enum class Where { kFirst, kLast };

Env addPathDirs(Env env, const std::vector<std::string>& dirs, Where where) {
  std::vector<std::string> given;
  for (const auto& d : dirs) {
    std::string_view t = TrimSpace(d);
    if (!t.empty()) given.emplace_back(t);
  }
  if (given.empty()) return env;

  long at = findKey(env, "PATH");
  std::vector<std::string> old;
  if (at >= 0) old = splitPathList(std::string_view(env[static_cast<size_t>(at)]).substr(5));

  std::vector<std::string> ordered;
  if (where == Where::kFirst) {
    ordered = given;
    ordered.insert(ordered.end(), old.begin(), old.end());
  } else {
    ordered = old;
    ordered.insert(ordered.end(), given.begin(), given.end());
  }
  std::set<std::string> seen;
  std::string value;
  for (const auto& dir : ordered) {
    if (!seen.insert(config::CleanPath(dir)).second) continue;
    if (!value.empty()) value += ':';
    value += dir;
  }
  std::string entry = "PATH=" + value;
  if (at >= 0) {
    env[static_cast<size_t>(at)] = std::move(entry);
  } else {
    env.push_back(std::move(entry));
  }
  return env;
}

// The running program as it was started (its name may be a link, as in
// ~/.local/bin/vesk -> /opt/vesk/vesk) and as it resolves.
struct ProgramPaths {
  std::string invoked;
  std::string resolved;
};

const ProgramPaths& programPaths() {
  static const ProgramPaths paths = [] {
    ProgramPaths p;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) p.resolved = exe.string();
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    if (argv0.find('/') != std::string::npos) {
      p.invoked = config::CleanPath(std::filesystem::absolute(argv0, ec).string());
    } else if (!argv0.empty()) {
      const char* path = std::getenv("PATH");
      auto found = osutil::LookPath(argv0, path ? path : "");
      if (found) p.invoked = *found;
    }
    if (p.invoked.empty()) p.invoked = p.resolved;
    return p;
  }();
  return paths;
}

std::vector<std::string> programDirs() {
  const ProgramPaths& p = programPaths();
  std::vector<std::string> dirs;
  if (!p.invoked.empty()) dirs.push_back(config::DirOf(p.invoked));
  if (!p.resolved.empty()) dirs.push_back(config::DirOf(p.resolved));
  return dirs;
}

// The program's folders when it runs as `vesk`, so that agents calling
// `vesk` reach this very build.
std::vector<std::string> currentVeskExeDirs() {
  if (config::BaseOf(programPaths().invoked) != "vesk") return {};
  return programDirs();
}

// Where agent programs and npm usually live.
std::vector<std::string> veskPathDirs() {
  std::vector<std::string> dirs = programDirs();
  std::string home = config::UserHome();
  if (!home.empty() && home != "/") {
    for (const char* sub : {"/.local/bin", "/.gemini/bin", "/.npm-global/bin"}) dirs.push_back(home + sub);
  }
  return dirs;
}

bool envIs(const char* name, std::string_view want) {
  const char* v = std::getenv(name);
  return v != nullptr && want == v;
}

bool skipLoginEnv() {
  return envIs("VESK_NO_LOGIN_ENV", "1") || envIs("VESK_AGY_LOGIN", "0") || config::Isolated();
}

Env withoutSkipped(const Env& base) {
  Env out;
  out.reserve(base.size());
  for (const auto& entry : base) {
    if (entry.find('=') == std::string::npos) continue;
    if (SkipKey(keyOf(entry))) continue;
    out.push_back(entry);
  }
  return out;
}

std::string loginShell() {
  const char* sh = std::getenv("SHELL");
  if (sh != nullptr && sh[0] == '/' && ::access(sh, X_OK) == 0) return sh;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_shell != nullptr &&
                                                   pw->pw_shell[0] == '/' && ::access(pw->pw_shell, X_OK) == 0) {
    return pw->pw_shell;
  }
  return "/bin/sh";
}

struct LoginState {
  std::mutex mu;  // held while the shell runs, so concurrent first callers wait for it
  bool loaded = false;                                   // guarded by mu
  Env env;                                               // guarded by mu; never changed once loaded
  std::chrono::milliseconds deadline = kLoginShellDeadline;  // guarded by mu
};

LoginState& loginState() {
  static LoginState s;
  return s;
}

// The login environment, read once; empty when the shell failed, in which
// case one line says so and the service's own environment serves.
Env loadLoginEnv() {
  LoginState& s = loginState();
  std::lock_guard lock(s.mu);
  if (!s.loaded) {
    std::string shell = loginShell();
    auto got = LoginShellEnv(shell, withoutSkipped(osutil::Environ()), s.deadline);
    if (got) {
      s.env = std::move(*got);
    } else {
      Logf("环境：读取登录 shell（{}）的环境失败：{}，改用服务自身的环境", shell, got.error().message);
    }
    s.loaded = true;
  }
  return s.env;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = AsciiLower(host);
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Whether the raw query names a parameter `name` (keys compared unescaped).
bool queryHas(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find_first_of("&;");
    std::string_view pair = query.substr(0, amp);
    std::string_view key = pair.substr(0, pair.find('='));
    std::string plain;
    for (size_t i = 0; i < key.size(); ++i) {
      if (key[i] == '+') {
        plain += ' ';
      } else if (key[i] == '%' && i + 2 < key.size() && std::isxdigit(static_cast<unsigned char>(key[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(key[i + 2]))) {
        plain += static_cast<char>(std::stoi(std::string(key.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        plain += key[i];
      }
    }
    if (plain == name) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// Tags the managed browser's loopback DevTools address with the session, so
// that its proxy can tell which agent drives a tab.
std::string appendProxySessionID(std::string_view rawAddr, std::string_view rawSid) {
  std::string addr(TrimSpace(rawAddr));
  std::string_view sid = TrimSpace(rawSid);
  if (addr.empty() || sid.empty()) return addr;
  size_t colon = addr.find("://");
  if (colon == std::string::npos) return addr;
  std::string scheme = AsciiLower(std::string_view(addr).substr(0, colon));
  if (scheme != "ws" && scheme != "wss") return addr;
  size_t authStart = colon + 3;
  size_t authEnd = addr.find_first_of("/?#", authStart);
  if (authEnd == std::string::npos) authEnd = addr.size();
  std::string_view authority = std::string_view(addr).substr(authStart, authEnd - authStart);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return addr;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return addr;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (!isLoopbackHost(host) || port.empty()) return addr;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return addr;
  }
  size_t hash = addr.find('#', authEnd);
  size_t qmark = addr.find('?', authEnd);
  if (qmark != std::string::npos && hash != std::string::npos && qmark > hash) qmark = std::string::npos;
  size_t queryEnd = hash == std::string::npos ? addr.size() : hash;
  std::string query = qmark == std::string::npos ? "" : addr.substr(qmark + 1, queryEnd - qmark - 1);
  if (queryHas(query, "sid")) return addr;
  std::string tag = "sid=" + queryEscape(sid);
  std::string base = addr.substr(0, qmark == std::string::npos ? queryEnd : qmark);
  std::string out = base + "?" + (query.empty() ? tag : query + "&" + tag);
  if (hash != std::string::npos) out += addr.substr(hash);
  return out;
}

struct Shared {
  std::shared_mutex mu;
  std::map<std::string, std::string> values;  // guarded by mu
};

Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

void ResetLoginEnvForTesting(std::chrono::milliseconds deadline) {
  LoginState& s = loginState();
  std::lock_guard lock(s.mu);
  s.loaded = false;
  s.env.clear();
  s.deadline = deadline;
}

bool SkipKey(std::string_view key) {
  std::string up(key);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static const std::set<std::string, std::less<>> exact = {"CLAUDECODE",       "TMUX",        "TMUX_PANE",
                                                            "VESK_TURN_SECRET", "VESK_ICE_SERVERS", "VESK_DAEMON"};
  return exact.contains(up) || up.starts_with("CLAUDE_");
}

Env SetEnv(Env env, std::string_view key, std::string_view value) {
  std::string entry = fmt::format("{}={}", key, value);
  long i = findKey(env, key);
  if (i >= 0) {
    env[static_cast<size_t>(i)] = std::move(entry);
  } else {
    env.push_back(std::move(entry));
  }
  return env;
}

Env PrependPathDirs(Env env, const std::vector<std::string>& dirs) {
  return addPathDirs(std::move(env), dirs, Where::kFirst);
}

Env AppendPathDirs(Env env, const std::vector<std::string>& dirs) {
  return addPathDirs(std::move(env), dirs, Where::kLast);
}

std::vector<std::string> PathDirs(const Env& env) {
  long i = findKey(env, "PATH");
  if (i < 0) return {};
  return splitPathList(std::string_view(env[static_cast<size_t>(i)]).substr(5));
}

void SetSharedEnv(std::string_view rawKey, std::string_view value) {
  std::string key(TrimSpace(rawKey));
  if (key.empty()) return;
  Shared& s = shared();
  std::unique_lock lock(s.mu);
  if (value.empty()) {
    s.values.erase(key);
  } else {
    s.values[key] = std::string(value);
  }
}

Env Build(const BuildOptions& opts) {
  Env base;
  if (skipLoginEnv()) {
    base = osutil::Environ();
  } else {
    base = loadLoginEnv();
    if (base.empty()) base = osutil::Environ();
  }
  Env env = withoutSkipped(base);

  if (auto first = currentVeskExeDirs(); !first.empty()) env = PrependPathDirs(std::move(env), first);
  std::vector<std::string> last = veskPathDirs();
  last.insert(last.end(), opts.ExtraPathDirs.begin(), opts.ExtraPathDirs.end());
  env = AppendPathDirs(std::move(env), last);

  if (!opts.SessionID.empty()) env = SetEnv(std::move(env), "VESK_SESSION_ID", opts.SessionID);

  {
    Shared& s = shared();
    std::shared_lock lock(s.mu);
    for (const auto& [key, value] : s.values) {
      if (key.empty() || value.empty() || hasEnvKey(env, key)) continue;
      std::string v = value;
      if (key == "BU_CDP_WS" && !opts.SessionID.empty()) v = appendProxySessionID(v, opts.SessionID);
      env = SetEnv(std::move(env), key, v);
    }
  }

  for (const auto& [key, value] : opts.ExtraEnv) {
    if (!key.empty()) env = SetEnv(std::move(env), key, value);
  }
  return env;
}

std::vector<std::string> RegistryPathDirs() {
  if (skipLoginEnv()) return {};
  return PathDirs(loadLoginEnv());
}

Result<Env> LoginShellEnv(const std::string& shell, const Env& base, std::chrono::milliseconds deadline) {
  // Markers around NUL-separated entries, so that banners and whatever the
  // profile prints before or after are told apart from the environment.
  std::string script = fmt::format("printf '%s\\000' {}; env -0; printf '%s\\000' {}", kBeginMark, kEndMark);
  osutil::Command cmd{.program = shell, .args = {"-lic", script}, .env = base, .newSession = true};
  osutil::RunOptions ro{.timeout = deadline, .maxOutput = size_t{8} << 20};
  osutil::RunOutput out = TRY(osutil::Run(std::move(cmd), ro));
  if (!out.status.Success()) {
    return Fail(Code::kUnavailable,
                out.status.signal != 0 ? fmt::format("signal: {}", out.status.signal)
                                       : fmt::format("exit status {}", out.status.code));
  }
  std::string begin = std::string(kBeginMark) + '\0';
  std::string end = '\0' + std::string(kEndMark) + '\0';
  size_t b = out.out.find(begin);
  if (b == std::string::npos) return Fail(Code::kInvalid, "登录 shell 没有输出环境");
  b += begin.size();
  // The NUL that ends the last entry opens the end mark; with no entries at
  // all it is the begin mark's own.
  size_t e = out.out.find(end, b - 1);
  if (e == std::string::npos) return Fail(Code::kInvalid, "登录 shell 没有输出环境");
  std::string_view body = e >= b ? std::string_view(out.out).substr(b, e - b) : std::string_view();
  Env env;
  while (!body.empty()) {
    size_t nul = body.find('\0');
    std::string_view entry = body.substr(0, nul);
    if (entry.find('=') != std::string_view::npos) env.emplace_back(entry);
    if (nul == std::string_view::npos) break;
    body.remove_prefix(nul + 1);
  }
  if (env.empty()) return Fail(Code::kInvalid, "登录 shell 没有输出环境");
  return env;
}

}  // namespace vesk::subenv
