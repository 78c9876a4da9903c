// The Antigravity agent kind ("agy") as the session service sees it: the
// shared ACP provider base for sending, keys, answers, opening and closing,
// and of its own the new-session entry, rows (live and dormant), creation
// with its model and effort checks, the sleep rule, titles, models and
// commands, quotas, deleting session files and the conversation-index
// source of its transcripts.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acpruntime/provider.h"
#include "agent/caps.h"
#include "agent/provider.h"
#include "agy/auth.h"
#include "agy/runtime.h"
#include "talkindex/talkindex.h"

namespace vesk::agy {

// The conversation index's source of Antigravity transcripts.
class talkSource final : public talkindex::FileSource {
 public:
  std::string Format() const override { return "agy"; }
  bool Owns(const std::string& path) const override;
  talkindex::ScanResult Scan(const talkindex::Ctx& ctx) override;
};

// Holds the runtime so that it exists before the provider base that binds
// it, and goes after it.
struct agyRuntimeHolder {
  std::unique_ptr<Runtime> agy_;
};

// The check information of the card, also kept under the key "agy" of the
// check reply: installed, loggedIn (a blocking check), install, command,
// canLogout, and loginUrl/authUrl while a login offers its address.
jsx::ObjectPtr CheckInfo();

class Provider : private agyRuntimeHolder,
                 public acpruntime::AcpProvider,
                 public agent::CheckProvider,
                 public agent::LoginModeProvider,
                 public agent::ForceCheckProvider,
                 public agent::PassiveCheckProvider,
                 public agent::DiscoverProvider,
                 public agent::DisconnectableProvider,
                 public agent::SessionDeleter,
                 public agent::ModelCacheInvalidator {
 public:
  // `host` may be null; it must outlive the provider. `reachable` is the
  // Google reachability probe (`googleOAuthReachable` unless a test says).
  explicit Provider(acpruntime::Host* host, ReachFn reachable = googleOAuthReachable);
  ~Provider() override;

  Runtime& Rt() { return *agy_; }

  // agent::Provider: what the base leaves to each provider.
  bool CanSleep(const sessions::Item& item, const agent::RowData& row) override;
  agent::Collected Collect(const agent::Ctx& ctx, const std::vector<sessions::Item>& all) override;
  std::vector<commands::Command> Commands(const agent::Ctx& ctx, std::string_view session,
                                          std::string_view dir) override;
  agent::Outcome<agent::CreateRes> Create(const agent::Ctx& ctx, const agent::CreateReq& req) override;
  agent::Info Info(const agent::Ctx& ctx) override;
  std::optional<commands::Models> Models(const agent::Ctx& ctx) override;
  void OnArchive(const agent::Ctx&, const sessions::Item&) override {}
  agent::MaybeFail OnUnarchive(const agent::Ctx& ctx, const sessions::Item& item) override;
  std::vector<usage::ProviderQuota> Quotas(const agent::Ctx& ctx,
                                           const std::vector<agent::RowData>& rows) override;
  std::optional<usage::ProviderQuota> RowQuota(const agent::RowData& row,
                                               const std::vector<usage::ProviderQuota>& quotas) override;
  void Shutdown(const agent::Ctx& ctx) override { agy_->Shutdown(ctx); }
  [[nodiscard]] Status SyncTitle(std::string_view session, std::string_view workspace,
                                 std::string_view title) override;
  void Warmup(bool hasSessions) override;

  void Disconnect(const agent::Ctx& ctx) override { agy_->Disconnect(ctx); }
  [[nodiscard]] Result<bool> DeleteSessionFiles(const agent::Ctx& ctx, std::string_view session,
                                                std::string_view workspace) override;
  void InvalidateModels() override;

  // The check card and its actions ("install", "login", "logout", "refresh").
  agent::Outcome<agent::CheckCard> CheckAction(const agent::Ctx& ctx, std::string_view action) override;
  agent::CheckCard CheckCard(const agent::Ctx& ctx) override;
  agent::Outcome<agent::CheckCard> CheckActionWithMode(const agent::Ctx& ctx, std::string_view action,
                                                       std::string_view mode) override;
  bool ForceRefreshAuth(const agent::Ctx& ctx) override;
  agent::CheckCard PassiveCheckCard() override;
  std::string CheckLegacyKey() { return "agy"; }
  jsx::Value CheckLegacyValue(const agent::Ctx&) { return jsx::Value(CheckInfo()); }

  // Sessions found in the homes and outside apps; an import only checks
  // that the session is among them (its files are copied at first open).
  [[nodiscard]] Result<std::vector<agent::DiscoveredSession>> Discover(const agent::Ctx& ctx) override;
  [[nodiscard]] Status PrepareImport(const agent::Ctx& ctx, const agent::DiscoveredSession& found);

  // The service's probes.
  std::string RecordFile(std::string_view session);
  std::shared_ptr<talkindex::FileSource> TalkIndexSource() { return std::make_shared<talkSource>(); }

  agent::RowData BuildRowData(const std::string& id, const std::string& title,
                              const std::string& folder, bool live, double added,
                              const std::optional<Snap>& snap);
  commands::Models ModelsCatalog();
  // The agent named the session: kept unless the user named it, whose
  // title then goes back into the annotation.
  void AutoTitle(const std::string& id, const std::string& title);
  void SyncCustomAnnotation(const std::string& id, const std::string& title, bool log);

 private:
  // `BuildRowData` with the session's transcript found already.
  // `entry`, when given, is the session's list entry the caller holds.
  agent::RowData buildRow(const std::string& id, const std::string& title, const std::string& folder,
                          bool live, double added, const std::optional<Snap>& snap, const std::string& file,
                          const sessions::Entry* entry);

  // What follows a login: the status, the models and the quota again.
  void refreshAfterLoginAsync();
  void onLoginDone(bool ok);

  std::mutex failedMu_;
  std::map<std::string, std::string> failedTitleWrites_;  // guarded by failedMu_
};

// (model, effort): the model's plain id when the list knows it, with the
// effort of an id-effort form when no effort is given.
std::pair<std::string, std::string> normalizeAgyModelPref(std::string_view model, std::string_view effort);

}  // namespace vesk::agy
