// Repairing npm's proxy environment before it runs (socks proxies and dead
// loopback proxies dropped, a working proxy filled in) and one retry of a
// failed npm command on a mirror registry, when the user allows it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "osutil/proxy.h"

namespace vesk::clikit {

// The public mirror used for the retry, and the host names that mark it.
inline constexpr std::string_view kNPMMirrorRegistry = "https://registry.npmmirror.com";

// What a run may take: a stop request and a deadline (max: none).
struct RunContext {
  std::stop_token Stop;
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  bool Done() const { return Stop.stop_requested() || std::chrono::steady_clock::now() >= Deadline; }
  // Time left for one command (0: no limit); at least 1 ms once a deadline is set.
  std::chrono::milliseconds Remaining() const;
};

struct ProxyValue {
  std::string raw, scheme, host, port, dialAddr;
  bool socks = false, http = false, loopback = false;
};
std::optional<ProxyValue> ParseProxyValue(std::string_view text);
bool IsLoopbackHost(std::string_view host);
bool IsProxyEnvKey(std::string_view key);
std::string FirstValidProxy(const std::vector<std::string>& values);
std::string SanitizeProxyDisplay(std::string_view text);
bool DefaultCanDialProxy(const RunContext& ctx, std::string_view addr);

std::string GetEnvFold(const std::vector<std::string>& env, std::string_view key);
void UnsetEnvFold(std::vector<std::string>& env, std::string_view key);
void SetEnvCase(std::vector<std::string>& env, std::string_view goos, std::string_view key, std::string_view value);
void SetProxyEnvPair(std::vector<std::string>& env, std::string_view goos, std::string_view httpValue,
                     std::string_view httpsValue);
std::string EnvHomeDir(const std::vector<std::string>& env, std::string_view goos);

struct NPMRCNetwork {
  std::string Proxy, HTTPSProxy, Registry;
};
NPMRCNetwork ParseNPMRCNetworkFile(const std::string& path);
NPMRCNetwork ReadNPMRCNetworkConfig(const std::vector<std::string>& env, std::string_view home,
                                    std::string_view goos);

using DetectSystemProxyFunc = std::function<osutil::SystemProxy()>;
using CanDialProxyFunc = std::function<bool(const RunContext&, std::string_view addr)>;

struct NPMEnvOptions {
  std::string GOOS;  // empty: "windows"
  std::string Home;  // empty: from the environment
  DetectSystemProxyFunc DetectSystemProxy;
  CanDialProxyFunc CanDialProxy;
  std::function<NPMRCNetwork()> ReadNPMRC;
};

struct NPMEnv {
  std::vector<std::string> Env;
  bool ProxyApplied = false;
  std::string FilledSystemProxy;
  bool RemovedSocks = false;
  std::vector<std::string> BypassedProxies;
  std::string Registry;
};

NPMEnv PrepareNPMEnv(const RunContext& ctx, const std::vector<std::string>& env, const NPMEnvOptions& opts);

struct NPMCommandResult {
  std::string Output;
  Status Err;
};
using NPMRunFunc = std::function<NPMCommandResult(const RunContext&, const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env)>;

struct NPMRunOptions {
  std::string GOOS;
  std::string Home;
  DetectSystemProxyFunc DetectSystemProxy;
  CanDialProxyFunc CanDialProxy;
  std::function<NPMRCNetwork()> ReadNPMRC;
  // The retry on the mirror happens only when this is set (a user setting).
  bool MirrorFallback = false;
  std::string MirrorRegistry;  // empty: kNPMMirrorRegistry
  std::function<void(const NPMEnv&)> OnPrepared;
  std::function<void(std::string_view mirror)> OnMirrorRetry;
  NPMRunFunc Run;  // empty: RunStreaming without a line callback
};

struct NPMRunResult {
  std::string Output;
  Status Err;
  NPMEnv Env;
};

NPMRunResult RunNPMWithFallback(const RunContext& ctx, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env, const NPMRunOptions& opts);

bool IsNPMInstallArgv(const std::vector<std::string>& argv);
// `argv` with "--registry=<registry>" before its last element, or nothing
// when it already names a registry, the registry is blank or the list is short.
std::optional<std::vector<std::string>> WithNPMRegistry(const std::vector<std::string>& argv,
                                                        std::string_view registry);
bool IsMirrorRegistry(std::string_view text);
std::vector<std::string> StripProxyForDirectNPM(const std::vector<std::string>& env, std::string_view goos);

}  // namespace vesk::clikit
