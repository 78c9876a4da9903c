// The operations of the provider contract that every provider built on the
// ACP runtime shares, and the helpers those providers use for creating
// sessions, titles, usage, commands and rows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acpruntime/runtime.h"
#include "agent/caps.h"
#include "agent/provider.h"
#include "alerts/alerts.h"
#include "commands/commands.h"
#include "sessions/list.h"
#include "usage/usage.h"

namespace vesk::files {
class Files;
}

namespace vesk::acpruntime {

struct ProviderSpec {
  std::string Kind;
  std::string DisplayName;
  agent::Caps Caps;
  std::function<bool(std::string_view)> ValidID;
  // Status and user message of an error; may be empty.
  std::function<std::pair<int, std::string>(const RuntimeError&)> ErrorStatus;
  std::function<bool(const sessions::Item&)> SkipPermForEntry;
  bool RequireWorkspaceDir = false;
};

// The service's side, as the base needs it.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::string BranchOf(std::string_view folder) = 0;
  // Takes the service's per-session lock; the result releases it.
  virtual std::function<void()> HoldSession(std::string_view id) = 0;
  virtual void Invalidate() = 0;
  virtual bool IsOpening(std::string_view id) = 0;
  virtual sessions::List* List() = 0;
  virtual void Log(const std::string& line) = 0;
  virtual void MarkOpening(std::string_view id, int delta) = 0;
  virtual void MarkTouched(std::string_view id) = 0;
  virtual void Poke() = 0;
  virtual void PokeStream() = 0;
  virtual bool RowExists(std::string_view id) = 0;
  virtual bool ValidSessionID(std::string_view id) = 0;
  // The service's file service, through which Codex reads a thread's local
  // pictures; the ACP agents never need it.
  virtual files::Files* Files() { return nullptr; }
};

struct CreateArgs {
  std::string Workspace;
  std::string RealWorkspace;
  std::string Prompt, Name, Model, Effort, Parent;
  std::string Title;
  bool CustomTitle = false;
};

// Not thread-hostile: it holds no lock of its own (the runtime and the host
// guard their data); `StepLost` is called from the watch loop only.
class ProviderBase {
 public:
  // Binds the runtime's session list, stream and log to the host.
  ProviderBase(ProviderSpec spec, Host* host, Runtime* rt);

  agent::MaybeFail Answer(const agent::Ctx& ctx, std::string_view session, std::string_view tool,
                          const jsx::Value& answers);
  std::vector<std::string> BusyTitles(const agent::Provider::TitleOf& title);
  agent::MaybeFail CanArchive(const sessions::Item& item);
  agent::Caps CapsFor(std::string_view session) { return spec_.Caps; }
  [[nodiscard]] Status Close(const agent::Ctx& ctx, const sessions::Item& item);
  bool HasLive(std::string_view session) { return rt_ && rt_->Has(session); }
  agent::MaybeFail Key(const agent::Ctx& ctx, std::string_view session, std::string_view key);
  std::string Kind() const { return spec_.Kind; }
  std::vector<agent::Notice> Notices(const std::vector<agent::RowSnapshot>&) { return {}; }
  agent::MaybeFail Open(const agent::Ctx& ctx, const sessions::Item& item, bool front);
  agent::Outcome<agent::SendRes> Send(const agent::Ctx& ctx, std::string_view session,
                                      const agent::SendMsg& msg);
  std::vector<agent::Gone> StepLost(const std::vector<agent::RowSnapshot>& rows);
  agent::Outcome<agent::TrustAnswer> Trust(const agent::Ctx&, int64_t, bool) {
    return agent::TrustAnswer{};
  }
  bool ValidID(std::string_view id) { return spec_.ValidID && spec_.ValidID(id); }

  std::string DisplayName() const { return spec_.DisplayName; }
  void ClearFlushedStream(std::string_view session, std::string_view text, bool force);
  agent::QueueState QueueState(std::string_view session);
  agent::Outcome<agent::UnqueueRes> Requeue(const agent::Ctx& ctx, std::string_view session,
                                            std::string_view id, std::string_view text, bool now);
  std::optional<agent::StreamSnap> StreamSnap(std::string_view session);

  void NotifyChange();
  std::vector<std::string> RecentFolders() { return {}; }
  void Log(const std::string& line);
  acpruntime::Host* Host() { return host_; }
  agent::Fail mapErr(const RuntimeError& err) const;
  agent::MaybeFail Wake(std::string_view session);
  // (changed, the custom title that kept the stored one).
  std::pair<bool, std::string> AutoTitle(std::string_view session, std::string_view title);
  agent::Outcome<CreateArgs> ValidateCreate(const agent::CreateReq& req);
  // Whether a new session skips permission prompts: the request's text alone
  // decides ("false" and "0" ask). For what an agent creates, the service
  // has already made it "0" when the session the agent runs in asks; the
  // parent the request names never lets a session skip them.
  static bool CreateSkipsPermissions(const agent::CreateReq& req);
  // Stores a new session's entry. A refused write closes the session (a
  // live process without an entry would be lost from every list) and
  // answers 500 "会话列表保存失败：…"; without a host or list nothing is stored.
  agent::MaybeFail RecordCreated(const std::string& session, const sessions::Entry& entry);

 private:
  agent::MaybeFail noRow(std::string_view session);

  ProviderSpec spec_;
  acpruntime::Host* host_;
  Runtime* rt_;
  alerts::Lost lost_;
};

// The first title: the name, else the first line of the prompt (30 UTF-16
// units and "…" at most), else the folder's last element.
std::pair<std::string, bool> InitialTitle(std::string_view name, std::string_view prompt,
                                          std::string_view folder);
bool IsDir(const std::string& path);
using NormalizeFn = std::function<commands::ModelName(std::string_view id, std::string_view raw)>;
std::optional<usage::Usage> BuildUsage(std::string_view modelID, std::string_view raw,
                                       std::string_view effort, int64_t used, int64_t size,
                                       const NormalizeFn& normalize);
std::vector<commands::Command> MergeAvailableCommands(
    const std::vector<commands::Command>& builtin,
    const std::vector<acp::AvailableCommand>& advertised);
void ApplyLiveFields(agent::RowData& row, int pid, std::string_view status, int queued, bool ended,
                     std::string_view stopped, const std::optional<agent::Ask>& ask,
                     std::string_view waitingFor, const Compaction& compaction,
                     std::chrono::system_clock::time_point changed,
                     const std::optional<usage::Usage>& usage, bool keepLater);

}  // namespace vesk::acpruntime
