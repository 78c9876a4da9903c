#include "server/agents/builtin.h"

#include <fmt/format.h>

#include "base/log.h"
#include "claude/provider.h"
#include "server/state/registry.h"
#include "server/state/events.h"
#include "server/state/order_api.h"
#include "server/agents/sleep.h"
#include "server/files/reveal.h"
#include "transcript/transcript.h"
#include "server/agents/part.h"
#include "server/state/tree.h"

namespace vesk::server {
namespace {

// The Claude Code provider plus the service's choice of idle processes to
// close. Everything else is the provider's own.
class DirectClaudeProvider final : public claude::Provider,
                                   public SleepProvider,
                                   public OverviewMetaProvider,
                                   public LostRecordProvider,
                                   public RunningAgentsProvider {
 public:
  DirectClaudeProvider(claude::Host host, AgentsPart* s) : claude::Provider(std::move(host)), s_(s) {}

  void FillOverviewMeta(Overview& ov, const std::vector<agent::RowSnapshot>&) override {
    if (ov.limits) return;
    if (auto l = Rt().Limits()) ov.limits = std::move(*l);
  }
  std::vector<std::string> RecentFolders() override { return {}; }

  std::vector<Drowsy> PickDrowsy(const Overview& ov, const IdSet& skip, const IdSet& busyParents) override {
    return PickDrowsyOf(*s_, *this, target_, ov, skip, busyParents);
  }

  void Doze(const Drowsy& d) override { DozeOf(*s_, *this, target_, d); }

  // The sub-agents and background tasks the live process reported started
  // and not yet ended: the row's `agents`.
  std::set<std::string> RunningAgents(std::string_view session) override {
    auto snap = Rt().Snapshot(session);
    if (!snap) return {};
    return {snap->Agents.begin(), snap->Agents.end()};
  }

  // A session whose stored folder lost its transcript may live on in
  // another folder, which `olm` may know.
  bool IsRecordLost(const sessions::Item& item) override {
    if (!IsClaudeAgent(item.agent)) return false;
    if (!transcript::Path(item.session, {item.workspace}).empty()) return false;
    return folderOf(item.session, item.workspace).empty();
  }

 private:
  SleepTarget target() {
    return {.agent = "claude",
            .mine = [](const Row& r) { return IsClaudeAgent(r.agent) && !r.caps.Fernhop; },
            .has = [this](std::string_view id) { return Rt().Has(id); },
            .close = [this](std::string_view id) { return Rt().Close(id); },
            .recordFile = [this](std::string_view id) { return RecordFile(id); }};
  }

  AgentsPart* const s_;
  const SleepTarget target_ = target();
};

class ProviderHost final : public acpruntime::Host {
 public:
  explicit ProviderHost(AgentsPart* s) : s_(s) {}
  std::string BranchOf(std::string_view folder) override { return server::BranchOf(folder); }
  std::function<void()> HoldSession(std::string_view id) override {
    auto held = std::make_shared<std::optional<KeyLocks::Held>>(s_->keys.Hold(std::string(id)));
    return [held] { held->reset(); };
  }
  void Invalidate() override { server::Invalidate(*s_); }
  bool IsOpening(std::string_view id) override { return s_->opener.Busy(id); }
  sessions::List* List() override { return s_->list.get(); }
  void Log(const std::string& line) override { server::Log(line); }
  void MarkOpening(std::string_view id, int delta) override { s_->opener.Mark(id, delta); }
  void MarkTouched(std::string_view id) override { RecordTouch(*s_, id); }
  void Poke() override { s_->hooks->Poke(); }
  void PokeStream() override { server::PokeStream(*s_); }
  bool RowExists(std::string_view id) override { return RowOf(*s_, id).has_value(); }
  bool ValidSessionID(std::string_view id) override { return server::ValidSessionID(*s_, id); }
  files::Files* Files() override { return s_->fileService.get(); }

 private:
  AgentsPart* const s_;
};

}  // namespace

std::unique_ptr<acpruntime::Host> NewProviderHost(AgentsPart& s) { return std::make_unique<ProviderHost>(&s); }

std::shared_ptr<agent::Provider> NewClaudeProvider(AgentsPart& s) {
  AgentsPart* sp = &s;
  claude::Host host{
      .List = [sp] { return sp->list.get(); },
      .OnState = [sp] { sp->hooks->Poke(); },
      // Live text wakes the session streams only.
      .OnStream = [sp] { PokeStream(*sp); },
      .OnTouched = [sp](const std::string& id) {
        if (sp->touched) LogStampFailure(sp->touched->Set(id));
      },
      // A prompt or a turn's end must reach the streams now, not at the
      // watch loop's next look.
      .OnInvalidate = [sp] { Invalidate(*sp); },
      .IsOpening = [sp](const std::string& id) { return sp->opener.Busy(id); },
      .MarkOpening = [sp](const std::string& id, int n) { sp->opener.Mark(id, n); },
      .BranchOf = [](const std::string& folder) { return BranchOf(folder); },
      .ValidID = [sp](std::string_view id) { return ValidSessionID(*sp, id); },
      .Log = [](const std::string& line) { Log(line); },
  };
  return std::make_shared<DirectClaudeProvider>(std::move(host), sp);
}

}  // namespace vesk::server
