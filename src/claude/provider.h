// The Claude Code provider as the service sees it: the agent contract for
// sessions of kind "claude" that run the program directly, with the live
// stream and queue, the check card and login actions, deleting a session's
// files and discovering the sessions in Claude Code's projects folder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/caps.h"
#include "agent/provider.h"
#include "alerts/alerts.h"
#include "claude/runtime.h"

namespace vesk::sessions {
class List;
}

namespace vesk::claude {

// The service's callbacks, each of which may be absent.
struct Host {
  std::function<sessions::List*()> List;
  std::function<void()> OnState;
  std::function<void()> OnStream;
  std::function<void(const std::string& id)> OnTouched;
  std::function<void()> OnInvalidate;
  std::function<bool(const std::string& id)> IsOpening;
  std::function<void(const std::string& id, int delta)> MarkOpening;
  std::function<std::string(const std::string& folder)> BranchOf;
  std::function<bool(std::string_view id)> ValidID;
  std::function<void(const std::string& line)> Log;
};

// The Windows-style install line of the card is a setting; on this system
// the default is the vendor's published shell installer, shown to the user
// and never run by the service.
inline constexpr std::string_view kDefaultInstallCmd = "curl -fsSL https://claude.ai/install.sh | bash";

class Provider : public agent::Provider,
                 public agent::LiveStreamProvider,
                 public agent::NamedAnswerProvider,
                 public agent::CheckProvider,
                 public agent::LoginModeProvider,
                 public agent::ForceCheckProvider,
                 public agent::PassiveCheckProvider,
                 public agent::DisconnectableProvider,
                 public agent::DisplayNameProvider,
                 public agent::SessionDeleter,
                 public agent::DiscoverProvider,
                 public agent::ProjectDirIndexProvider {
 public:
  explicit Provider(Host host);
  ~Provider() override;

  Runtime& Rt() { return *rt_; }
  // The install command shown on the card (`VESK_CLAUDE_INSTALL_CMD`, else
  // the default above).
  static std::string InstallCmd();
  // The transcript of a session, or empty.
  std::string RecordFile(std::string_view id);
  // agent::ProjectDirIndexProvider: the projects folder.
  std::string RecordProjectsRoot() override;

  // agent::Provider
  agent::MaybeFail Answer(const agent::Ctx& ctx, std::string_view session, std::string_view tool,
                          const jsx::Value& answers) override;
  std::vector<std::string> BusyTitles(const TitleOf& title) override;
  agent::MaybeFail CanArchive(const sessions::Item& item) override;
  bool CanSleep(const sessions::Item& item, const agent::RowData& row) override;
  agent::Caps CapsFor(std::string_view session) override;
  [[nodiscard]] Status Close(const agent::Ctx& ctx, const sessions::Item& item) override;
  agent::Collected Collect(const agent::Ctx& ctx, const std::vector<sessions::Item>& all) override;
  std::vector<commands::Command> Commands(const agent::Ctx& ctx, std::string_view session,
                                          std::string_view dir) override;
  agent::Outcome<agent::CreateRes> Create(const agent::Ctx& ctx, const agent::CreateReq& req) override;
  bool HasLive(std::string_view session) override;
  agent::Info Info(const agent::Ctx& ctx) override;
  agent::MaybeFail Key(const agent::Ctx& ctx, std::string_view session, std::string_view key) override;
  // agent::NamedAnswerProvider
  agent::MaybeFail KeyFor(const agent::Ctx& ctx, std::string_view session, std::string_view key,
                          std::string_view request) override;
  agent::MaybeFail AnswerFor(const agent::Ctx& ctx, std::string_view session, std::string_view request,
                             std::string_view tool, const jsx::Value& answers) override;
  std::string Kind() override { return "claude"; }
  std::optional<commands::Models> Models(const agent::Ctx& ctx) override;
  std::vector<agent::Notice> Notices(const std::vector<agent::RowSnapshot>& rows) override;
  void OnArchive(const agent::Ctx& ctx, const sessions::Item& item) override;
  agent::MaybeFail OnUnarchive(const agent::Ctx& ctx, const sessions::Item& item) override;
  agent::MaybeFail Open(const agent::Ctx& ctx, const sessions::Item& item, bool front) override;
  std::vector<usage::ProviderQuota> Quotas(const agent::Ctx& ctx, const std::vector<agent::RowData>& rows) override;
  std::optional<usage::ProviderQuota> RowQuota(const agent::RowData& row,
                                               const std::vector<usage::ProviderQuota>& quotas) override;
  agent::Outcome<agent::SendRes> Send(const agent::Ctx& ctx, std::string_view session,
                                      const agent::SendMsg& msg) override;
  void Shutdown(const agent::Ctx& ctx) override;
  std::vector<agent::Gone> StepLost(const std::vector<agent::RowSnapshot>& rows) override;
  [[nodiscard]] Status SyncTitle(std::string_view session, std::string_view workspace,
                                 std::string_view title) override;
  agent::Outcome<agent::TrustAnswer> Trust(const agent::Ctx& ctx, int64_t pid, bool trust) override;
  bool ValidID(std::string_view id) override;
  void Warmup(bool hasSessions) override;

  // agent::LiveStreamProvider
  void ClearFlushedStream(std::string_view session, std::string_view lastText, bool toolSeen) override;
  agent::QueueState QueueState(std::string_view session) override;
  agent::Outcome<agent::UnqueueRes> Requeue(const agent::Ctx& ctx, std::string_view session, std::string_view id,
                                            std::string_view text, bool sendNow) override;
  std::optional<agent::StreamSnap> StreamSnap(std::string_view session) override;

  // Checks and login.
  agent::Outcome<agent::CheckCard> CheckAction(const agent::Ctx& ctx, std::string_view action) override;
  agent::CheckCard CheckCard(const agent::Ctx& ctx) override;
  agent::Outcome<agent::CheckCard> CheckActionWithMode(const agent::Ctx& ctx, std::string_view action,
                                                       std::string_view mode) override;
  bool ForceRefreshAuth(const agent::Ctx& ctx) override;
  agent::CheckCard PassiveCheckCard() override;

  void Disconnect(const agent::Ctx& ctx) override;
  std::string DisplayName() override { return "Claude Code"; }
  [[nodiscard]] Result<bool> DeleteSessionFiles(const agent::Ctx& ctx, std::string_view session,
                                                std::string_view workspace) override;
  [[nodiscard]] Result<std::vector<agent::DiscoveredSession>> Discover(const agent::Ctx& ctx) override;

  // One row of the overview.
  agent::RowData BuildRow(const sessions::Item& item, const std::optional<Snap>& snap, bool installed,
                          const std::optional<usage::Limits>& limits);

 private:
  void autoTitle(const std::string& id, const std::string& title);
  void notifyHost();
  sessions::List* list();

  Host host_;
  std::unique_ptr<Runtime> rt_;
  alerts::Lost lost_;
  std::mutex titleMu_;
};

// The title of a new session and whether it is the user's own.
std::pair<std::string, bool> initialTitle(std::string_view name, std::string_view prompt, std::string_view folder);

// The sessions of Claude Code's projects folder (`root`, empty: the usual
// one) that can be imported, newest first.
std::vector<agent::DiscoveredSession> DiscoverIn(const std::string& root);

}  // namespace vesk::claude
