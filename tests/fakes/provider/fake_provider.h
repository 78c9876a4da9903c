// A provider for tests: the whole provider contract and every optional
// capability, with a small in-memory session model (create, send, queue,
// live state, history) that tests script: set replies, failures and delays,
// and read back the calls it received. Thread-safe; hooks and delays run
// outside its lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/caps.h"
#include "agent/provider.h"
#include "agent/queue.h"
#include "alerts/alerts.h"

namespace vesk::fakes {

// One call the provider received: the operation's name as in the contract
// ("Send", "Key", "CheckAction", ...), the session id when there is one and
// its main argument as text (the key, the tool, the message text, ...).
struct Call {
  std::string op;
  std::string session;
  std::string arg;
  bool operator==(const Call&) const = default;
};

// One session of the fake's model.
struct FakeSession {
  bool live = false;
  std::string status = "idle";  // "idle", "busy" or "waiting"
  bool compacting = false;
  std::string model, effort;
  bool fast = false;
  std::string skipPermissions;  // as the create request said it
  agent::MemoryQueue queue;
  std::vector<agent::SendMsg> sent;  // delivered to the "agent"
  std::vector<transcript::Item> history;
  std::optional<agent::StreamSnap> stream;
  jsx::Value dialog;
};

class FakeProvider : public agent::Provider,
                           public agent::HistoryProvider,
                           public agent::LiveStreamProvider,
                           public agent::DialogProvider,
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
                           public agent::RecordImageProber {
 public:
  explicit FakeProvider(std::string kind = "fake", std::string name = "Fake Agent");

  // --- Scripting -------------------------------------------------------------
  // `op` fails with `f` the next `times` calls (-1: until cleared). Operations
  // that answer a plain error fail with `f.Msg`.
  void FailOn(std::string op, agent::Fail f, int times = -1);
  void ClearFail(std::string_view op);
  // `op` waits `d` before answering; an operation with a context ends the wait
  // early when the context ends and then fails with 503 "请求已取消".
  void DelayOn(std::string op, std::chrono::milliseconds d);
  // Runs `hook` (outside the lock) at the start of every call of `op`.
  void OnCall(std::string op, std::function<void(const Call&)> hook);

  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(std::string_view op) const;
  size_t Count(std::string_view op) const;
  // How many delayed calls of `op` ended early because their context ended.
  size_t Cancelled(std::string_view op) const;
  void ClearCalls();

  // --- Replies and state -----------------------------------------------------
  void SetInfo(agent::Info info);
  void SetCaps(agent::Caps caps);
  void SetModels(std::optional<commands::Models> models);
  void SetCommands(std::vector<commands::Command> list);
  void SetNotices(std::vector<agent::Notice> notices);
  // Extra interruptions `StepLost` reports once, besides its own `Lost`.
  void AddGone(agent::Gone g);
  void SetQuotas(std::vector<usage::ProviderQuota> quotas);
  void SetRowUsage(std::string session, usage::Usage u);
  // A model every row reports as its usage unless set otherwise, as a real
  // agent's sessions name the model they run on.
  void SetDefaultModel(std::string model);
  void SetTrustWaiting(std::vector<agent::TrustData> waiting);
  void SetCreateRes(std::optional<agent::CreateRes> res);
  // A card that names a login link stays logged out after a login: the page
  // waits for the person.
  void SetCard(agent::CheckCard card);
  void SetAuthChanged(bool changed);
  void SetDiscovered(std::vector<agent::DiscoveredSession> list);
  void SetSkipPermissions(bool skip);
  void SetImage(std::string session, agent::ImageBytes img);
  // What ProbeImage answers for the session (else the image's type, else 404).
  void SetProbe(std::string session, agent::RecordImageSource src);

  // Adds or changes a session of the model.
  void SetLive(std::string session, bool live);
  void SetStatus(std::string session, std::string status, bool compacting = false);
  void SetHistory(std::string session, std::vector<transcript::Item> items);
  void SetStream(std::string session, std::optional<agent::StreamSnap> snap);
  void SetDialog(std::string session, jsx::Value dialog);
  // Hands the oldest queued message of the session to the "agent".
  bool DispatchQueued(std::string_view session);
  std::optional<FakeSession> Session(std::string_view session) const;

  // --- Provider ----------------------------------------------------------------
  agent::MaybeFail Answer(const agent::Ctx& ctx, std::string_view session, std::string_view tool,
                          const jsx::Value& answers) override;
  std::vector<std::string> BusyTitles(const TitleOf& title) override;
  agent::MaybeFail CanArchive(const sessions::Item& item) override;
  bool CanSleep(const sessions::Item& item, const agent::RowData& row) override;
  agent::Caps CapsFor(std::string_view session) override;
  Status Close(const agent::Ctx& ctx, const sessions::Item& item) override;
  agent::Collected Collect(const agent::Ctx& ctx, const std::vector<sessions::Item>& all) override;
  std::vector<commands::Command> Commands(const agent::Ctx& ctx, std::string_view session,
                                          std::string_view dir) override;
  agent::Outcome<agent::CreateRes> Create(const agent::Ctx& ctx, const agent::CreateReq& req) override;
  bool HasLive(std::string_view session) override;
  agent::Info Info(const agent::Ctx& ctx) override;
  agent::MaybeFail Key(const agent::Ctx& ctx, std::string_view session, std::string_view key) override;
  std::string Kind() override;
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
  Status SyncTitle(std::string_view session, std::string_view workspace, std::string_view title) override;
  agent::Outcome<agent::TrustAnswer> Trust(const agent::Ctx& ctx, int64_t pid, bool trust) override;
  bool ValidID(std::string_view id) override;
  void Warmup(bool hasSessions) override;

  // --- HistoryProvider -----------------------------------------------------------
  std::string MentionBytes(const agent::Ctx& ctx, std::string_view session) override;
  agent::ItemRef Origin(const agent::Ctx& ctx, std::string_view session, std::string_view child) override;
  Result<agent::ImageBytes> ReadImage(const agent::Ctx& ctx, std::string_view session, std::string_view itemID,
                                      int index) override;
  Result<agent::Follow> ReadNew(const agent::Ctx& ctx, std::string_view session, int64_t offset) override;
  Result<transcript::Page> ReadPage(const agent::Ctx& ctx, std::string_view session, int64_t before,
                                    int limit) override;
  std::vector<transcript::Item> RecentItems(const agent::Ctx& ctx, std::string_view session, int count) override;
  Result<SubPage> SubagentPage(const agent::Ctx& ctx, std::string_view session, std::string_view agent,
                               int64_t before, int64_t after) override;
  std::vector<transcript::Agent> Subagents(const agent::Ctx& ctx, std::string_view session) override;
  Result<std::vector<transcript::Edit>> TurnEdits(const agent::Ctx& ctx, std::string_view session,
                                                  std::string_view agent, int64_t from, int64_t to) override;

  // --- LiveStreamProvider --------------------------------------------------------
  void ClearFlushedStream(std::string_view session, std::string_view lastText, bool toolSeen) override;
  agent::QueueState QueueState(std::string_view session) override;
  agent::Outcome<agent::UnqueueRes> Requeue(const agent::Ctx& ctx, std::string_view session, std::string_view id,
                                            std::string_view text, bool sendNow) override;
  std::optional<agent::StreamSnap> StreamSnap(std::string_view session) override;

  // --- The other capabilities ----------------------------------------------------
  agent::MaybeFail Choose(const agent::Ctx& ctx, std::string_view session, int option,
                          std::string_view sign) override;
  agent::Outcome<jsx::Value> Dialog(const agent::Ctx& ctx, std::string_view session) override;
  agent::Outcome<agent::CheckCard> CheckAction(const agent::Ctx& ctx, std::string_view action) override;
  agent::CheckCard CheckCard(const agent::Ctx& ctx) override;
  agent::Outcome<agent::CheckCard> CheckActionWithMode(const agent::Ctx& ctx, std::string_view action,
                                                       std::string_view mode) override;
  bool ForceRefreshAuth(const agent::Ctx& ctx) override;
  agent::CheckCard PassiveCheckCard() override;
  Result<std::vector<agent::DiscoveredSession>> Discover(const agent::Ctx& ctx) override;
  agent::Outcome<agent::ModelConfigRes> SetModelConfig(const agent::Ctx& ctx, std::string_view session,
                                                       const agent::ModelConfigReq& req) override;
  void Disconnect(const agent::Ctx& ctx) override;
  std::string DisplayName() override;
  bool DefaultSkipPermissions() override;
  Result<bool> DeleteSessionFiles(const agent::Ctx& ctx, std::string_view session,
                                  std::string_view workspace) override;
  Result<agent::RecordImageSource> ProbeImage(const agent::Ctx& ctx, std::string_view session,
                                              std::string_view itemID, int index) override;

 private:
  struct Scripted {
    agent::Fail fail;
    int times = -1;
  };

  // Records the call, runs its hook and delay, and answers its scripted
  // failure, if any.
  agent::MaybeFail enter(std::string_view op, std::string_view session, std::string_view arg,
                         const agent::Ctx* ctx);
  FakeSession& sessionLocked(std::string_view id);
  agent::MaybeFail openLocked(std::string_view id);

  const std::string kind_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;                                           // guarded by mu_
  std::map<std::string, size_t, std::less<>> cancelled_;              // guarded by mu_
  std::map<std::string, Scripted, std::less<>> fails_;                // guarded by mu_
  std::map<std::string, std::chrono::milliseconds, std::less<>> delays_;  // guarded by mu_
  std::map<std::string, std::function<void(const Call&)>, std::less<>> hooks_;  // guarded by mu_
  std::map<std::string, FakeSession, std::less<>> sessions_;          // guarded by mu_
  agent::Info info_;                                                  // guarded by mu_
  std::optional<commands::Models> models_;                            // guarded by mu_
  std::vector<commands::Command> commands_;                           // guarded by mu_
  std::vector<agent::Notice> notices_;                                // guarded by mu_
  std::vector<agent::Gone> gone_;                                     // guarded by mu_
  std::vector<usage::ProviderQuota> quotas_;                          // guarded by mu_
  std::map<std::string, usage::Usage, std::less<>> usage_;            // guarded by mu_
  std::string defaultModel_;                                          // guarded by mu_
  std::vector<agent::TrustData> trust_;                               // guarded by mu_
  std::optional<agent::CreateRes> createRes_;                         // guarded by mu_
  agent::CheckCard card_;                                             // guarded by mu_
  bool authChanged_ = false;                                          // guarded by mu_
  std::vector<agent::DiscoveredSession> discovered_;                  // guarded by mu_
  bool skipPermissions_ = false;                                      // guarded by mu_
  std::map<std::string, agent::ImageBytes, std::less<>> images_;      // guarded by mu_
  std::map<std::string, agent::RecordImageSource, std::less<>> probes_;  // guarded by mu_
  int created_ = 0;                                                   // guarded by mu_
  alerts::Lost lost_;                                                 // guarded by mu_
};

}  // namespace vesk::fakes
