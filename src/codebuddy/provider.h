// The CodeBuddy agent kind ("codebuddy", shown as WorkBuddy) as the session
// service sees it: the shared ACP provider base for sending, keys, answers,
// opening and closing, and of its own the new-session entry, rows (live and
// dormant), creation, the sleep rule, models and commands, the credit quota,
// the check card with its sign-in buttons, discovery of the agent's own
// sessions and deleting a session's files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "acpruntime/provider.h"
#include "agent/caps.h"
#include "agent/provider.h"
#include "codebuddy/quota.h"
#include "codebuddy/runtime.h"

namespace vesk::clikit {
class Installer;
}

namespace vesk::codebuddy {

// Holds the runtime so that it exists before the provider base that binds
// it, and goes after it.
struct runtimeHolder {
  std::unique_ptr<Runtime> cb_;
};

// The texts of the agent's entry and check card.
inline constexpr std::string_view kIcon = "logos/workbuddy.png";
inline constexpr std::string_view kSummary = "腾讯编程 Agent，由 Vesk 托管运行";
inline constexpr std::string_view kInstallCmd = "npm install -g @tencent-ai/codebuddy-code";
inline constexpr std::string_view kInstallStepTitle = "安装 WorkBuddy CLI";
inline constexpr std::string_view kInstallStepNote = "自动安装腾讯 WorkBuddy CLI，安装完成后进入下一步登录";

// A login's completion reaches the provider through this, which the
// provider empties when it goes (the login may outlive it).
struct loginGuard {
  std::mutex mu;
  std::function<void(bool)> fn;  // guarded by mu
};

// The installer of the `codebuddy` program, as the service shares it; null
// when there is none.
using InstallerFn = std::function<std::shared_ptr<clikit::Installer>()>;

class Provider : private runtimeHolder,
                 public acpruntime::AcpProvider,
                 public agent::DisconnectableProvider,
                 public agent::SessionDeleter,
                 public agent::ModelCacheInvalidator,
                 public agent::DiscoverProvider,
                 public agent::CheckProvider,
                 public agent::LoginModeProvider,
                 public agent::PassiveCheckProvider,
                 public agent::ForceCheckProvider,
                 public agent::ProjectDirIndexProvider {
 public:
  // `host` may be null; it must outlive the provider.
  explicit Provider(acpruntime::Host* host, InstallerFn installer = {});
  ~Provider() override;

  Runtime& Rt() { return *cb_; }
  QuotaCache* Quota() { return quota_.get(); }

  // agent::Provider: what the base leaves to each provider.
  bool CanSleep(const sessions::Item& item, const agent::RowData& row) override;
  agent::Collected Collect(const agent::Ctx& ctx, const std::vector<sessions::Item>& all) override;
  std::vector<commands::Command> Commands(const agent::Ctx& ctx, std::string_view session,
                                          std::string_view dir) override;
  agent::Outcome<agent::CreateRes> Create(const agent::Ctx& ctx, const agent::CreateReq& req) override;
  agent::Info Info(const agent::Ctx& ctx) override;
  std::optional<commands::Models> Models(const agent::Ctx& ctx) override;
  void OnArchive(const agent::Ctx& ctx, const sessions::Item& item) override;
  agent::MaybeFail OnUnarchive(const agent::Ctx& ctx, const sessions::Item& item) override;
  std::vector<usage::ProviderQuota> Quotas(const agent::Ctx& ctx, const std::vector<agent::RowData>& rows) override;
  std::optional<usage::ProviderQuota> RowQuota(const agent::RowData& row,
                                               const std::vector<usage::ProviderQuota>& quotas) override;
  void Shutdown(const agent::Ctx& ctx) override;
  [[nodiscard]] Status SyncTitle(std::string_view, std::string_view, std::string_view) override { return {}; }
  void Warmup(bool hasSessions) override;

  void Disconnect(const agent::Ctx& ctx) override { Shutdown(ctx); }
  [[nodiscard]] Result<bool> DeleteSessionFiles(const agent::Ctx& ctx, std::string_view session,
                                                std::string_view workspace) override;
  void InvalidateModels() override;
  [[nodiscard]] Result<std::vector<agent::DiscoveredSession>> Discover(const agent::Ctx& ctx) override;
  std::string RecordProjectsRoot() override;

  // The check card and its buttons ("install", "login", "logout", "refresh").
  agent::CheckCard CheckCard(const agent::Ctx& ctx) override;
  agent::CheckCard PassiveCheckCard() override;
  agent::Outcome<agent::CheckCard> CheckAction(const agent::Ctx& ctx, std::string_view action) override {
    return CheckActionWithMode(ctx, action, "system");
  }
  agent::Outcome<agent::CheckCard> CheckActionWithMode(const agent::Ctx& ctx, std::string_view action,
                                                       std::string_view openMode) override;
  bool ForceRefreshAuth(const agent::Ctx& ctx) override;

  // The session's transcript: in its list entry's workspace when the list
  // has it.
  std::string RecordFile(std::string_view session);
  // Whether the program is found (the installer's lookup when there is one).
  bool isInstalled();
  // A stored CodeBuddy session whose transcript is no longer found, in its
  // entry's workspace or any project folder.
  bool IsRecordLost(const sessions::Item& item);

 private:
  agent::RowData buildRow(const sessions::Item& it, const std::optional<Snap>& snap, bool installed,
                          const commands::Models& catalog);
  // The transcript's last stop reason, read once per size and time.
  std::string stoppedOf(const std::string& file, int64_t size, int64_t modNs);
  void refreshAfterLoginAsync();
  void onLoginDone(bool ok);
  std::shared_ptr<clikit::Installer> installer() const { return installer_ ? installer_() : nullptr; }

  InstallerFn installer_;
  std::unique_ptr<QuotaCache> quota_;
  std::shared_ptr<loginGuard> login_ = std::make_shared<loginGuard>();

  struct stopEntry {
    int64_t size = 0, modNs = 0;
    std::string stopped;
  };
  std::mutex stopMu_;
  std::map<std::string, stopEntry> stops_;  // guarded by stopMu_: by transcript path
  // Model list reloads after a login; joined by the destructor.
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;  // guarded by tasksMu_
};

// The usage of a dormant row: the model's display label from the catalog,
// no context figures; none without a model.
std::optional<usage::Usage> dormantUsageForCodeBuddy(std::string_view model, std::string_view effort,
                                                     const commands::Models& catalog);

// Discovery and deletion of the agent's own session files.
[[nodiscard]] Result<std::vector<agent::DiscoveredSession>> Discover(const agent::Ctx& ctx);
[[nodiscard]] Result<bool> DeleteLocalSessionFiles(std::string_view session, std::string_view workspace);

// Exposed for tests.
struct indexEntry {
  std::string title;
  std::string workspace;
  double updatedAt = 0;
};
std::map<std::string, indexEntry> readIndexSnapshots(const std::string& home);
double parseAnyTimestamp(const std::vector<const jsx::Value*>& values);
struct sessionMeta {
  bool hasConversation = false;
  std::string title;
  std::string firstUserText;
  std::string folder;
};
sessionMeta scanSessionMeta(const std::string& path);
std::string extractShortText(const jsx::Value& content);

}  // namespace vesk::codebuddy
