// What the service knows about the four agents' installed programs: the
// installed and newest published version, how each is upgraded, and an
// upgrade run on request. Refreshed in the background.
//
//   cliupdate::Manager m({.FindBin = binFor, .OnChange = poke});
//   std::jthread watch([&](std::stop_token st) { m.Watch(st); });
//   auto info = m.StartUpgrade("codex", nullptr);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clikit/npmenv.h"
#include "jsx/jsx.h"

namespace vesk::cliupdate {

// The agents, in the order they are handled.
inline constexpr std::string_view kAgents[] = {"agy", "claude", "codex", "codebuddy"};
// The public registry asked for the newest versions when none is configured.
inline constexpr std::string_view kPublicNPMRegistry = "https://registry.npmjs.org";

// The fixed texts of `StartUpgrade` refusals (compared by the endpoint).
inline constexpr std::string_view kErrUnsupportedAgent = "不支持的 Agent 类型";
inline constexpr std::string_view kErrNotInstalled = "未安装对应的 CLI";
inline constexpr std::string_view kErrUpgrading = "正在升级中，请稍候";
inline constexpr std::string_view kErrManualOnly = "当前安装方式不支持自动升级，请复制命令在终端手动升级";

bool ValidAgent(std::string_view agent);
std::string DisplayName(std::string_view agent);
// The x.y.z version of a `--version` output (without a leading "v"), or empty.
std::string ExtractVersion(std::string_view text);
// a ranks above b (both non-empty) in the program's version order.
bool Newer(std::string_view a, std::string_view b);

// The Antigravity vendor's release manifest, read by the update check (its
// version) and by the agy installer (the package and its SHA-512 digest).
struct AgyManifest {
  std::string Version;  // "version"
  std::string URL;      // "url"
  std::string SHA512;   // "sha512", 128 hexadecimal digits in either case
};
// The manifest's text members (absent ones empty); an error when the body
// is not one JSON object.
[[nodiscard]] Result<AgyManifest> ParseAgyManifest(std::string_view body);

struct Plan {
  bool CanUpgrade = false;
  std::vector<std::string> Argv;
  std::string Command;
  std::vector<std::string> ExtraPathDirs;
};

using LookToolFunc = std::function<std::string(std::string_view tool, const std::vector<std::string>& dirs)>;

std::string DefaultManualCommand(std::string_view agent);
// How the program at `path` is upgraded; never fails.
Plan ResolvePlan(std::string_view agent, std::string_view path, const LookToolFunc& lookTool = nullptr);
std::string DefaultLookTool(std::string_view name, const std::vector<std::string>& dirs);

// The sentence for a failed upgrade run.
std::string SummarizeUpgradeError(std::string_view output, const Status& err,
                                  const std::vector<std::string>& droppedProxies);

struct Info {
  std::string Agent, Installed, Latest;
  bool HasUpdate = false, CanUpgrade = false;
  std::string Command;
  bool Upgrading = false;
  std::string LastError;
  int64_t CheckedAt = 0;

  jsx::ObjectPtr ToJSON() const;
};
using InfoMap = std::map<std::string, Info>;
jsx::ObjectPtr InfoMapJSON(const InfoMap& m);

struct HTTPReply {
  int Status = 0;
  std::string Body;
};
// GET `url` with `headers` within `timeout`, the body cut at `maxBody`.
using HTTPGetFunc = std::function<Result<HTTPReply>(const std::string& url,
                                                    const std::vector<std::string>& headers,
                                                    std::chrono::milliseconds timeout, size_t maxBody)>;
Result<HTTPReply> CurlGet(const std::string& url, const std::vector<std::string>& headers,
                          std::chrono::milliseconds timeout, size_t maxBody);

struct CommandResult {
  std::string Output;
  Status Err;
};

struct Options {
  std::function<std::string(std::string_view agent)> FindBin;
  std::function<void()> OnChange;
  std::function<void(std::string_view)> Log;
  std::chrono::milliseconds CacheTTL{0};        // 0 or less: 12 h
  std::chrono::milliseconds StartupDelay{0};    // 0: 3 s
  std::chrono::milliseconds FetchTimeout{0};    // 0 or less: 6 s
  std::chrono::milliseconds VersionTimeout{0};  // 0 or less: 5 s
  std::chrono::milliseconds UpgradeTimeout{0};  // 0 or less: 180 s
  HTTPGetFunc HTTPClient;                       // empty: libcurl
  std::string NPMRegistry;                      // empty: VESK_CLI_NPM_REGISTRY, else the public one
  std::string AgyManifestURL;                   // empty: VESK_CLI_AGY_MANIFEST
  std::function<Result<std::string>(const clikit::RunContext&, std::string_view agent)> FetchLatest;
  LookToolFunc LookTool;
  std::function<CommandResult(const clikit::RunContext&, const std::vector<std::string>&,
                              const std::vector<std::string>& env)>
      RunCommand;
  std::function<std::chrono::system_clock::time_point()> Now;
  // Retry a failed npm upgrade on the mirror registry (a user setting).
  bool MirrorFallback = false;
  // When set, asked at each upgrade instead of `MirrorFallback`.
  std::function<bool()> MirrorFallbackNow;
};

class Manager {
 public:
  explicit Manager(Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Watch(std::stop_token stop);
  InfoMap Snapshot();
  void RefreshAsync();
  InfoMap Refresh(const clikit::RunContext& ctx);
  InfoMap RefreshWithOptions(const clikit::RunContext& ctx, bool force);
  using DoneFunc = std::function<void(const Status& err, const Info& info)>;
  // The agent's record and none, or the record and one of the refusals above.
  std::pair<Info, Status> StartUpgrade(std::string_view agent, DoneFunc done);
  // The newest published version of `agent` (empty when not looked up).
  Result<std::string> FetchLatestRemote(const clikit::RunContext& ctx, std::string_view agent);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::cliupdate
