// The operations of the provider contract that every provider built on the
// ACP runtime shares, and the helpers those providers use for creating
// sessions, titles, usage, commands and rows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  agent::Caps CapsFor(std::string_view /*session*/) { return spec_.Caps; }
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
  // The model and effort to keep for what a request named.
  using PrefsFn = std::function<std::pair<std::string, std::string>(std::string_view model,
                                                                    std::string_view effort)>;
  struct Created {
    std::string Session, Model, Effort;
  };
  // Starts the session `a` asks for (with `effort`, which the provider may
  // have rewritten) and stores its entry with the model and effort it keeps:
  // the runtime's saved choice, else the live session's, else what
  // `requested` makes of the request's when it named either; the runtime
  // remembers them too. `stored` runs once the entry is in the list. A
  // session not made through the admin socket counts as touched. When the
  // first message failed, its error is the answer, though the session stays.
  agent::Outcome<Created> CreateSession(const agent::CreateReq& req, const CreateArgs& a,
                                        const std::string& effort, bool skip,
                                        const PrefsFn& requested,
                                        const std::function<void(const std::string& id)>& stored = {});
  // A row's fields that the list entry and the host give: key, title (the
  // folder's last element when it has none), folder, workspace, branch,
  // caps, agent, times, and whether it is live or being opened.
  agent::RowData BaseRow(const std::string& session, std::string_view title, const std::string& folder,
                         double added, bool live);
  // The model and effort a dormant session keeps: its entry's (`entry`, else
  // the list's) when it names either, else the runtime's saved choice.
  std::pair<std::string, std::string> ModelPrefsOf(const std::string& session,
                                                   const sessions::Entry* entry = nullptr);
  // The host's session list; null without a host.
  sessions::List* List() { return host_ ? host_->List() : nullptr; }

 private:
  agent::MaybeFail noRow(std::string_view session);

  ProviderSpec spec_;
  acpruntime::Host* host_;
  Runtime* rt_;
  alerts::Lost lost_;
};

// An agent provider on the runtime: the operations of the contract that
// `ProviderBase` answers, handed to it; each provider adds the rest (rows,
// creation, models, quotas, sleep, titles and its life cycle).
class AcpProvider : public agent::Provider,
                    public agent::LiveStreamProvider,
                    public agent::DisplayNameProvider,
                    protected ProviderBase {
 public:
  // What the runtime gives every session: attaching, the queue, compaction,
  // the shell and a first message at creation.
  static const agent::Caps& Capabilities();

  agent::MaybeFail Answer(const agent::Ctx& ctx, std::string_view session, std::string_view tool,
                          const jsx::Value& answers) override {
    return ProviderBase::Answer(ctx, session, tool, answers);
  }
  std::vector<std::string> BusyTitles(const TitleOf& title) override {
    return ProviderBase::BusyTitles(title);
  }
  agent::MaybeFail CanArchive(const sessions::Item& item) override {
    return ProviderBase::CanArchive(item);
  }
  agent::Caps CapsFor(std::string_view session) override { return ProviderBase::CapsFor(session); }
  [[nodiscard]] Status Close(const agent::Ctx& ctx, const sessions::Item& item) override {
    return ProviderBase::Close(ctx, item);
  }
  bool HasLive(std::string_view session) override { return ProviderBase::HasLive(session); }
  agent::MaybeFail Key(const agent::Ctx& ctx, std::string_view session, std::string_view key) override {
    return ProviderBase::Key(ctx, session, key);
  }
  std::string Kind() override { return ProviderBase::Kind(); }
  std::vector<agent::Notice> Notices(const std::vector<agent::RowSnapshot>& rows) override {
    return ProviderBase::Notices(rows);
  }
  agent::MaybeFail Open(const agent::Ctx& ctx, const sessions::Item& item, bool front) override {
    return ProviderBase::Open(ctx, item, front);
  }
  agent::Outcome<agent::SendRes> Send(const agent::Ctx& ctx, std::string_view session,
                                      const agent::SendMsg& msg) override {
    return ProviderBase::Send(ctx, session, msg);
  }
  std::vector<agent::Gone> StepLost(const std::vector<agent::RowSnapshot>& rows) override {
    return ProviderBase::StepLost(rows);
  }
  agent::Outcome<agent::TrustAnswer> Trust(const agent::Ctx& ctx, int64_t pid, bool trust) override {
    return ProviderBase::Trust(ctx, pid, trust);
  }
  bool ValidID(std::string_view id) override { return ProviderBase::ValidID(id); }

  // agent::LiveStreamProvider
  void ClearFlushedStream(std::string_view session, std::string_view lastText, bool toolSeen) override {
    ProviderBase::ClearFlushedStream(session, lastText, toolSeen);
  }
  agent::QueueState QueueState(std::string_view session) override {
    return ProviderBase::QueueState(session);
  }
  agent::Outcome<agent::UnqueueRes> Requeue(const agent::Ctx& ctx, std::string_view session,
                                            std::string_view id, std::string_view text,
                                            bool sendNow) override {
    return ProviderBase::Requeue(ctx, session, id, text, sendNow);
  }
  std::optional<agent::StreamSnap> StreamSnap(std::string_view session) override {
    return ProviderBase::StreamSnap(session);
  }

  std::string DisplayName() override { return ProviderBase::DisplayName(); }

  using ProviderBase::NotifyChange;

 protected:
  AcpProvider(ProviderSpec spec, acpruntime::Host* host, Runtime* rt)
      : ProviderBase(std::move(spec), host, rt) {}
};

// Tells `host` (when there is one) that rows changed: the overview is built
// again and its watchers poked.
std::function<void()> ChangeNotifier(Host* host);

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
