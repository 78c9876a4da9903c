// The Codex agent kind as the session service sees it: every operation of
// the provider contract turned into calls on the one runtime that keeps all
// Codex threads on the shared app-server, plus the session rows, creation,
// waking dormant threads, titles, the check card and the installer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acpruntime/provider.h"
#include "agent/caps.h"
#include "agent/provider.h"
#include "alerts/alerts.h"
#include "clikit/installer.h"
#include "codex/runtime.h"

namespace vesk::codex {

class Provider : public agent::Provider,
                 public agent::HistoryProvider,
                 public agent::RecordImageProber,
                 public agent::LiveStreamProvider,
                 public agent::CheckProvider,
                 public agent::LoginModeProvider,
                 public agent::ForceCheckProvider,
                 public agent::PassiveCheckProvider,
                 public agent::DiscoverProvider,
                 public agent::ModelConfigProvider,
                 public agent::DisconnectableProvider,
                 public agent::DisplayNameProvider,
                 public agent::ImportPolicyProvider,
                 public agent::SessionDeleter,
                 public agent::ModelCacheInvalidator {
 public:
  // `host` may be null (every host call is then skipped); it must outlive
  // the provider.
  explicit Provider(acpruntime::Host* host);
  ~Provider() override;

  static const agent::Caps& Capabilities();
  Runtime& Rt() { return *rt_; }
  // Called when an install ends well (the service's agent-update state).
  void SetOnInstalled(std::function<void()> fn) { onInstalled_ = std::move(fn); }

  // agent::Provider
  agent::MaybeFail Answer(const agent::Ctx& ctx, std::string_view session, std::string_view tool,
                          const jsx::Value& answers) override;
  std::vector<std::string> BusyTitles(const TitleOf& title) override;
  agent::MaybeFail CanArchive(const sessions::Item& item) override;
  bool CanSleep(const sessions::Item& item, const agent::RowData& row) override;
  agent::Caps CapsFor(std::string_view) override { return Capabilities(); }
  [[nodiscard]] Status Close(const agent::Ctx& ctx, const sessions::Item& item) override;
  agent::Collected Collect(const agent::Ctx& ctx, const std::vector<sessions::Item>& all) override;
  std::vector<commands::Command> Commands(const agent::Ctx& ctx, std::string_view session,
                                          std::string_view dir) override;
  agent::Outcome<agent::CreateRes> Create(const agent::Ctx& ctx, const agent::CreateReq& req) override;
  bool HasLive(std::string_view session) override { return rt_->Has(session); }
  agent::Info Info(const agent::Ctx& ctx) override;
  agent::MaybeFail Key(const agent::Ctx& ctx, std::string_view session, std::string_view key) override;
  std::string Kind() override { return "codex"; }
  std::optional<commands::Models> Models(const agent::Ctx& ctx) override;
  std::vector<agent::Notice> Notices(const std::vector<agent::RowSnapshot>&) override { return {}; }
  void OnArchive(const agent::Ctx& ctx, const sessions::Item& item) override;
  agent::MaybeFail OnUnarchive(const agent::Ctx& ctx, const sessions::Item& item) override;
  agent::MaybeFail Open(const agent::Ctx& ctx, const sessions::Item& item, bool front) override;
  std::vector<usage::ProviderQuota> Quotas(const agent::Ctx& ctx, const std::vector<agent::RowData>& rows) override;
  std::optional<usage::ProviderQuota> RowQuota(const agent::RowData& row,
                                               const std::vector<usage::ProviderQuota>& quotas) override;
  agent::Outcome<agent::SendRes> Send(const agent::Ctx& ctx, std::string_view session,
                                      const agent::SendMsg& msg) override;
  void Shutdown(const agent::Ctx& ctx) override { rt_->Shutdown(ctx); }
  std::vector<agent::Gone> StepLost(const std::vector<agent::RowSnapshot>& rows) override;
  [[nodiscard]] Status SyncTitle(std::string_view session, std::string_view workspace,
                                 std::string_view title) override;
  agent::Outcome<agent::TrustAnswer> Trust(const agent::Ctx&, int64_t, bool) override {
    return agent::TrustAnswer{};
  }
  bool ValidID(std::string_view id) override { return validThreadID(id); }
  void Warmup(bool hasSessions) override;

  // agent::HistoryProvider and agent::RecordImageProber
  std::string MentionBytes(const agent::Ctx& ctx, std::string_view session) override;
  agent::ItemRef Origin(const agent::Ctx& ctx, std::string_view session, std::string_view child) override;
  [[nodiscard]] Result<agent::ImageBytes> ReadImage(const agent::Ctx& ctx, std::string_view session,
                                                    std::string_view itemID, int index) override;
  [[nodiscard]] Result<agent::Follow> ReadNew(const agent::Ctx& ctx, std::string_view session,
                                              int64_t offset) override;
  [[nodiscard]] Result<transcript::Page> ReadPage(const agent::Ctx& ctx, std::string_view session,
                                                  int64_t before, int limit) override;
  std::vector<transcript::Item> RecentItems(const agent::Ctx& ctx, std::string_view session,
                                            int count) override;
  [[nodiscard]] Result<SubPage> SubagentPage(const agent::Ctx& ctx, std::string_view session,
                                             std::string_view agent, int64_t before, int64_t after) override;
  std::vector<transcript::Agent> Subagents(const agent::Ctx& ctx, std::string_view session) override;
  [[nodiscard]] Result<std::vector<transcript::Edit>> TurnEdits(const agent::Ctx& ctx, std::string_view session,
                                                                std::string_view agent, int64_t from,
                                                                int64_t to) override;
  [[nodiscard]] Result<agent::RecordImageSource> ProbeImage(const agent::Ctx& ctx, std::string_view session,
                                                            std::string_view itemID, int index) override;
  // The last 24 rows of a history already in memory; never loads one.
  std::vector<transcript::Item> CachedPreviewItems(std::string_view session);

  // agent::LiveStreamProvider
  void ClearFlushedStream(std::string_view session, std::string_view lastText, bool toolSeen) override;
  agent::QueueState QueueState(std::string_view session) override;
  agent::Outcome<agent::UnqueueRes> Requeue(const agent::Ctx& ctx, std::string_view session, std::string_view id,
                                            std::string_view text, bool sendNow) override;
  std::optional<agent::StreamSnap> StreamSnap(std::string_view session) override;

  // The check card and its actions.
  agent::Outcome<agent::CheckCard> CheckAction(const agent::Ctx& ctx, std::string_view action) override;
  agent::CheckCard CheckCard(const agent::Ctx& ctx) override;
  agent::Outcome<agent::CheckCard> CheckActionWithMode(const agent::Ctx& ctx, std::string_view action,
                                                       std::string_view mode) override;
  bool ForceRefreshAuth(const agent::Ctx& ctx) override;
  agent::CheckCard PassiveCheckCard() override;

  [[nodiscard]] Result<std::vector<agent::DiscoveredSession>> Discover(const agent::Ctx& ctx) override;
  agent::Outcome<agent::ModelConfigRes> SetModelConfig(const agent::Ctx& ctx, std::string_view session,
                                                       const agent::ModelConfigReq& req) override;
  void Disconnect(const agent::Ctx& ctx) override { rt_->Disconnect(ctx); }
  std::string DisplayName() override { return "OpenAI Codex"; }
  bool DefaultSkipPermissions() override { return true; }
  [[nodiscard]] Result<bool> DeleteSessionFiles(const agent::Ctx& ctx, std::string_view session,
                                                std::string_view workspace) override;
  void InvalidateModels() override { rt_->InvalidateModels(); }

 private:
  agent::MaybeFail noRow(std::string_view session);
  agent::MaybeFail wake(const agent::Ctx& ctx, std::string_view session);
  void autoTitle(const std::string& threadID, const std::string& name);
  std::string workspaceFor(const std::string& threadID);
  bool isInstalled() const;
  void notifyHost();

  acpruntime::Host* const host_;
  std::unique_ptr<Runtime> rt_;
  std::unique_ptr<clikit::Installer> inst_;
  std::function<void()> onInstalled_;
  alerts::Lost lost_;
};

// Moves the thread's rollout files below the Codex home's sessions folder
// to the trash; true when at least one went.
[[nodiscard]] Result<bool> DeleteRolloutFiles(std::string_view threadID);

}  // namespace vesk::codex
