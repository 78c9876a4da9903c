#include "clikit/npmenv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "clikit/find.h"
#include "clikit/npmerr.h"
#include "clikit/stream.h"
#include "config/config.h"
#include "config/files.h"
#include "osutil/fileutil.h"

namespace vesk::clikit {
namespace {

std::string keyOf(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? std::string() : std::string(entry.substr(0, eq));
}

bool isWindows(std::string_view goos) { return goos.empty() || goos == "windows"; }

void addOnce(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

constexpr std::string_view kProxyNames[] = {"ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY", "NPM_CONFIG_PROXY",
                                            "NPM_CONFIG_HTTPS_PROXY"};

}  // namespace

std::chrono::milliseconds RunContext::Remaining() const {
  if (Deadline == std::chrono::steady_clock::time_point::max()) return std::chrono::milliseconds(0);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = AsciiLower(TrimSpace(host));
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(h.begin());
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  if (h.empty()) return false;
  if (h == "localhost" || h == "0.0.0.0") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    uint32_t v = ntohl(a4.s_addr);
    return (v >> 24) == 127 || v == 0;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127 || (a6.s6_addr[12] | a6.s6_addr[13] | a6.s6_addr[14] | a6.s6_addr[15]) == 0;
  }
  return false;
}

std::optional<ProxyValue> ParseProxyValue(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty() || AsciiEqualFold(t, "null") || AsciiEqualFold(t, "false")) return std::nullopt;
  ProxyValue p;
  p.raw = t.find("://") == std::string_view::npos ? "http://" + std::string(t) : std::string(t);
  std::string_view rest = p.raw;
  size_t sep = rest.find("://");
  std::string_view scheme = rest.substr(0, sep);
  if (scheme.empty()) return std::nullopt;
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  p.scheme = AsciiLower(TrimSpace(scheme));
  rest = rest.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host, port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    } else {
      host = rest;
    }
  }
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  for (char c : host)
    if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  if (host.empty()) return std::nullopt;
  p.host = std::string(host);
  p.port = std::string(port);
  p.socks = p.scheme == "socks" || p.scheme == "socks4" || p.scheme == "socks4a" || p.scheme == "socks5" ||
            p.scheme == "socks5h";
  p.http = p.scheme == "http" || p.scheme == "https";
  if (p.port.empty()) {
    if (p.scheme == "http") p.port = "80";
    else if (p.scheme == "https") p.port = "443";
    else if (p.socks) p.port = "1080";
  }
  std::string h = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  p.dialAddr = p.port.empty() ? h : h + ":" + p.port;
  p.loopback = IsLoopbackHost(p.host);
  return p;
}

bool IsProxyEnvKey(std::string_view key) {
  std::string k = AsciiLower(TrimSpace(key));
  return k == "all_proxy" || k == "http_proxy" || k == "https_proxy" || k == "npm_config_proxy" ||
         k == "npm_config_https_proxy";
}

std::string FirstValidProxy(const std::vector<std::string>& values) {
  for (const auto& v : values)
    if (auto p = ParseProxyValue(v); p && p->http) return p->raw;
  return "";
}

std::string SanitizeProxyDisplay(std::string_view text) {
  if (auto p = ParseProxyValue(text)) return p->scheme + "://" + p->dialAddr;
  return SanitizeLine(TrimSpace(text));
}

bool DefaultCanDialProxy(const RunContext& ctx, std::string_view addr) {
  std::string a(TrimSpace(addr));
  if (a.empty() || ctx.Done()) return false;
  std::string host, port;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string::npos) return false;
    host = a.substr(1, close - 1);
    if (close + 1 < a.size() && a[close + 1] == ':') port = a.substr(close + 2);
  } else if (size_t colon = a.rfind(':'); colon != std::string::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  } else {
    host = a;
  }
  if (port.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLOUT, 0};
      if (left.count() > 0 && poll(&pfd, 1, static_cast<int>(left.count())) == 1) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
      }
    }
    close(fd);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  freeaddrinfo(res);
  return ok;
}

std::string GetEnvFold(const std::vector<std::string>& env, std::string_view key) {
  std::string out;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && AsciiEqualFold(std::string_view(e).substr(0, eq), key)) out = e.substr(eq + 1);
  }
  return out;
}

void UnsetEnvFold(std::vector<std::string>& env, std::string_view key) {
  std::erase_if(env, [&](const std::string& e) {
    size_t eq = e.find('=');
    return eq != std::string::npos && AsciiEqualFold(std::string_view(e).substr(0, eq), key);
  });
}

void SetEnvCase(std::vector<std::string>& env, std::string_view goos, std::string_view key, std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  for (auto& e : env) {
    std::string k = keyOf(e);
    if (k.empty()) continue;
    if (k == key || (isWindows(goos) && AsciiEqualFold(k, key))) {
      e = entry;
      return;
    }
  }
  env.push_back(std::move(entry));
}

void SetProxyEnvPair(std::vector<std::string>& env, std::string_view goos, std::string_view httpValue,
                     std::string_view httpsValue) {
  if (!httpValue.empty()) {
    SetEnvCase(env, goos, "HTTP_PROXY", httpValue);
    if (!isWindows(goos)) SetEnvCase(env, goos, "http_proxy", httpValue);
  }
  if (!httpsValue.empty()) {
    SetEnvCase(env, goos, "HTTPS_PROXY", httpsValue);
    if (!isWindows(goos)) SetEnvCase(env, goos, "https_proxy", httpsValue);
  }
}

std::string EnvHomeDir(const std::vector<std::string>& env, std::string_view goos) {
  std::string home(TrimSpace(GetEnvFold(env, "HOME")));
  if (!home.empty() && (!isWindows(goos) || home.starts_with('/') || (home.size() > 2 && home[1] == ':')))
    return home;
  if (isWindows(goos)) {
    std::string profile(TrimSpace(GetEnvFold(env, "USERPROFILE")));
    if (!profile.empty()) return profile;
  }
  return UserHome();
}

NPMRCNetwork ParseNPMRCNetworkFile(const std::string& path) {
  NPMRCNetwork out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::istringstream lines(text);
  std::string raw;
  while (std::getline(lines, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = AsciiLower(TrimSpace(line.substr(0, eq)));
    std::string_view value = TrimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = TrimSpace(value.substr(1, value.size() - 2));
    if (key == "proxy") out.Proxy = value;
    else if (key == "https-proxy" || key == "https_proxy") out.HTTPSProxy = value;
    else if (key == "registry") out.Registry = value;
  }
  return out;
}

NPMRCNetwork ReadNPMRCNetworkConfig(const std::vector<std::string>& env, std::string_view home,
                                    std::string_view goos) {
  std::vector<std::string> paths;
  std::string user(TrimSpace(GetEnvFold(env, "NPM_CONFIG_USERCONFIG")));
  if (!user.empty()) paths.push_back(config::CleanPath(ExpandUserPath(user, home, goos)));
  if (!home.empty()) {
    std::string p = config::CleanPath(std::string(home) + "/.npmrc");
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
  }
  NPMRCNetwork out;
  for (const auto& p : paths) {
    NPMRCNetwork f = ParseNPMRCNetworkFile(p);
    if (out.Proxy.empty()) out.Proxy = f.Proxy;
    if (out.HTTPSProxy.empty()) out.HTTPSProxy = f.HTTPSProxy;
    if (out.Registry.empty()) out.Registry = f.Registry;
  }
  return out;
}

NPMEnv PrepareNPMEnv(const RunContext& ctx, const std::vector<std::string>& env, const NPMEnvOptions& opts) {
  std::string goos = opts.GOOS.empty() ? "windows" : opts.GOOS;
  CanDialProxyFunc canDial = opts.CanDialProxy ? opts.CanDialProxy : CanDialProxyFunc(DefaultCanDialProxy);
  DetectSystemProxyFunc detect = opts.DetectSystemProxy;
  if (!detect) {
    if (config::Isolated()) detect = [] { return osutil::SystemProxy{}; };
    else detect = [] { return osutil::DetectSystemProxy(); };
  }
  std::string home(TrimSpace(opts.Home));
  if (home.empty()) home = EnvHomeDir(env, goos);
  NPMRCNetwork rc = opts.ReadNPMRC ? opts.ReadNPMRC() : ReadNPMRCNetworkConfig(env, home, goos);

  NPMEnv out;
  out.Env = env;
  std::string reg(TrimSpace(GetEnvFold(env, "npm_config_registry")));
  out.Registry = reg.empty() ? std::string(TrimSpace(rc.Registry)) : reg;

  std::set<std::string> marked;
  for (const auto& e : env) {
    std::string k = keyOf(e);
    if (k.empty() || !IsProxyEnvKey(k)) continue;
    auto p = ParseProxyValue(std::string_view(e).substr(k.size() + 1));
    if (!p) continue;
    if (p->socks) {
      marked.insert(AsciiLower(TrimSpace(k)));
      out.RemovedSocks = true;
    } else if (p->http && p->loopback && !canDial(ctx, p->dialAddr)) {
      marked.insert(AsciiLower(TrimSpace(k)));
      addOnce(out.BypassedProxies, p->dialAddr);
    }
  }
  if (!marked.empty())
    for (auto name : kProxyNames)
      if (marked.contains(AsciiLower(name))) UnsetEnvFold(out.Env, name);

  std::string npmProxy = GetEnvFold(out.Env, "npm_config_proxy");
  std::string npmHTTPSProxy = GetEnvFold(out.Env, "npm_config_https_proxy");

  auto judge = [&](const std::string& envValue, const std::string& rcValue, bool& override, std::string& cand) {
    if (!TrimSpace(envValue).empty()) return;
    auto p = ParseProxyValue(rcValue);
    if (!p) return;
    if (p->socks) {
      out.RemovedSocks = true;
      override = true;
    } else if (p->http && p->loopback && !canDial(ctx, p->dialAddr)) {
      addOnce(out.BypassedProxies, p->dialAddr);
      override = true;
    } else if (p->http) {
      cand = p->raw;
    }
  };
  bool overrideProxy = false, overrideHTTPS = false;
  std::string rcCand, rcHTTPSCand;
  judge(npmProxy, rc.Proxy, overrideProxy, rcCand);
  judge(npmHTTPSProxy, rc.HTTPSProxy, overrideHTTPS, rcHTTPSCand);

  std::string httpProxy = FirstValidProxy({npmProxy, rcCand, GetEnvFold(out.Env, "HTTP_PROXY")});
  std::string httpsProxy = FirstValidProxy({npmHTTPSProxy, rcHTTPSCand, GetEnvFold(out.Env, "HTTPS_PROXY")});
  if (httpProxy.empty() && httpsProxy.empty()) {
    std::string all = FirstValidProxy({GetEnvFold(out.Env, "ALL_PROXY")});
    if (!all.empty()) {
      SetProxyEnvPair(out.Env, goos, all, all);
      httpProxy = httpsProxy = all;
    }
  }
  if (httpProxy.empty()) httpProxy = httpsProxy;
  if (httpsProxy.empty()) httpsProxy = httpProxy;

  auto applyOverrides = [&](const std::string& h, const std::string& hs) {
    if (overrideProxy) SetEnvCase(out.Env, goos, "npm_config_proxy", h);
    if (overrideHTTPS) SetEnvCase(out.Env, goos, "npm_config_https_proxy", hs);
  };
  if (!httpProxy.empty()) {
    applyOverrides(httpProxy, httpsProxy);
    out.ProxyApplied = true;
    return out;
  }
  osutil::SystemProxy sys = detect();
  std::string sysHTTP, sysHTTPS;
  if (auto p = ParseProxyValue(sys.HTTP); p && p->http && canDial(ctx, p->dialAddr)) sysHTTP = p->raw;
  if (auto p = ParseProxyValue(sys.HTTPS); p && p->http) {
    if ((!sysHTTP.empty() && p->raw == sysHTTP) || canDial(ctx, p->dialAddr)) sysHTTPS = p->raw;
  }
  if (sysHTTP.empty()) sysHTTP = sysHTTPS;
  if (sysHTTPS.empty()) sysHTTPS = sysHTTP;
  if (!sysHTTP.empty()) {
    SetProxyEnvPair(out.Env, goos, sysHTTP, sysHTTPS);
    applyOverrides(sysHTTP, sysHTTPS);
    out.ProxyApplied = true;
    out.FilledSystemProxy = SanitizeProxyDisplay(!TrimSpace(sys.HTTPS).empty() && !sysHTTPS.empty() ? sysHTTPS : sysHTTP);
  } else {
    applyOverrides("null", "null");
  }
  return out;
}

bool IsNPMInstallArgv(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return false;
  std::string base = AsciiLower(osutil::PathBase(argv[0]));
  if (base.ends_with(".cmd")) base.resize(base.size() - 4);
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  return base == "npm" && AsciiEqualFold(TrimSpace(argv[1]), "install");
}

std::optional<std::vector<std::string>> WithNPMRegistry(const std::vector<std::string>& argv,
                                                        std::string_view registry) {
  std::string_view reg = TrimSpace(registry);
  if (argv.size() < 2 || reg.empty()) return std::nullopt;
  for (const auto& a : argv) {
    std::string l = AsciiLower(TrimSpace(a));
    if (l == "--registry" || l.starts_with("--registry=")) return std::nullopt;
  }
  std::vector<std::string> out(argv.begin(), argv.end() - 1);
  out.push_back("--registry=" + std::string(reg));
  out.push_back(argv.back());
  if (!ValidateArgv(out)) return std::nullopt;
  return out;
}

bool IsMirrorRegistry(std::string_view text) {
  std::string l = AsciiLower(TrimSpace(text));
  return l.find("registry.npmmirror.com") != std::string::npos || l.find("registry.npm.taobao.org") != std::string::npos;
}

std::vector<std::string> StripProxyForDirectNPM(const std::vector<std::string>& env, std::string_view goos) {
  std::string os = goos.empty() ? "windows" : std::string(goos);
  std::vector<std::string> out = env;
  for (auto name : kProxyNames) UnsetEnvFold(out, name);
  SetEnvCase(out, os, "npm_config_proxy", "null");
  SetEnvCase(out, os, "npm_config_https_proxy", "null");
  return out;
}

NPMRunResult RunNPMWithFallback(const RunContext& ctx, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env, const NPMRunOptions& opts) {
  NPMRunFunc run = opts.Run;
  if (!run) {
    run = [](const RunContext& c, const std::vector<std::string>& a, const std::vector<std::string>& e) {
      auto r = RunStreaming(c.Stop, a, e, {.MaxOutputBytes = 65536, .Timeout = c.Remaining()});
      return NPMCommandResult{std::move(r.Output), std::move(r.Err)};
    };
  }
  NPMRunResult res;
  res.Env = PrepareNPMEnv(ctx, env,
                          {.GOOS = opts.GOOS, .Home = opts.Home, .DetectSystemProxy = opts.DetectSystemProxy,
                           .CanDialProxy = opts.CanDialProxy, .ReadNPMRC = opts.ReadNPMRC});
  if (opts.OnPrepared) opts.OnPrepared(res.Env);
  NPMCommandResult first = run(ctx, argv, res.Env.Env);
  res.Output = first.Output;
  res.Err = first.Err;
  if (first.Err || !opts.MirrorFallback || ctx.Done()) return res;
  if (first.Err.error().code == Code::kTimeout || first.Err.error().code == Code::kCanceled) return res;
  if (!IsNPMNetworkError(first.Output, first.Err)) return res;
  if (!res.Env.ProxyApplied && IsMirrorRegistry(res.Env.Registry)) return res;
  std::string mirror = opts.MirrorRegistry.empty() ? std::string(kNPMMirrorRegistry) : opts.MirrorRegistry;
  auto retryArgv = WithNPMRegistry(argv, mirror);
  if (!retryArgv) return res;
  std::vector<std::string> retryEnv =
      res.Env.ProxyApplied ? StripProxyForDirectNPM(res.Env.Env, opts.GOOS) : res.Env.Env;
  if (opts.OnMirrorRetry) opts.OnMirrorRetry(mirror);
  NPMCommandResult second = run(ctx, *retryArgv, retryEnv);
  if (second.Err) {
    res.Output = std::move(second.Output);
    res.Err = {};
    return res;
  }
  if (HasNPMProxyError(first.Output) && !HasNPMProxyError(second.Output)) return res;
  res.Output = std::move(second.Output);
  res.Err = std::move(second.Err);
  return res;
}

}  // namespace vesk::clikit
