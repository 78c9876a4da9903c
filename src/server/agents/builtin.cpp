#include "server/agents/builtin.h"

#include <fmt/format.h>

#include "base/log.h"
#include "claude/provider.h"
#include "server/state/registry.h"
#include "server/state/events.h"
#include "server/state/order_api.h"
#include "server/agents/sleep.h"
#include "server/agents/part.h"
#include "server/state/tree.h"

namespace vesk::server {
namespace {

// The Claude Code provider plus the service's choice of idle processes to
// close. Everything else is the provider's own.
class DirectClaudeProvider final : public claude::Provider, public SleepProvider, public OverviewMetaProvider {
 public:
  DirectClaudeProvider(claude::Host host, AgentsPart* s) : claude::Provider(std::move(host)), s_(s) {}

  void FillOverviewMeta(Overview& ov, const std::vector<agent::RowSnapshot>&) override {
    if (ov.limits) return;
    if (auto l = Rt().Limits()) ov.limits = std::move(*l);
  }
  std::vector<std::string> RecentFolders() override { return {}; }

  std::vector<Drowsy> PickDrowsy(const Overview& ov, const IdSet& skip, const IdSet& busyParents) override {
    std::vector<Drowsy> out;
    const double now = NowMs();
    const double after = static_cast<double>(SleepAfter().count());
    for (const Row& r : ov.sessions) {
      const std::string& id = r.id();
      if (!IsClaudeAgent(r.agent) || r.caps.Fernhop || !r.live || r.status != "idle" || id.empty()) continue;
      if (skip.contains(id) || busyParents.contains(id) || s_->opener.Busy(id)) continue;
      if (!Rt().Has(id)) continue;
      const double idle = now - IdleSince(*s_, id, r.at);
      if (idle < after) continue;
      std::optional<sessions::Entry> e = s_->list->Get(id);
      if (!e || e->archived > 0) continue;
      if (!CanSleep(ItemOf(id, *e), {.Session = id, .At = r.at, .Live = r.live, .Status = r.status, .Agent = r.agent}))
        continue;
      out.push_back({.id = id, .title = r.title, .file = RecordFile(id),
                     .idle = std::chrono::milliseconds(static_cast<int64_t>(idle)), .agent = "claude"});
    }
    return out;
  }

  void Doze(const Drowsy& d) override {
    auto held = s_->keys.HoldUntil(d.id, std::chrono::steady_clock::now());
    if (!held) return;  // an action on the session runs
    Invalidate(*s_);
    if (!Rt().Has(d.id)) return;
    std::optional<Row> row = RowOf(*s_, d.id);
    if (!row || !row->live || row->status != "idle") return;
    if (std::chrono::system_clock::now() - s_->nudge.At(d.id) < std::chrono::seconds(60)) return;
    std::optional<sessions::Entry> e = s_->list->Get(d.id);
    sessions::Item item = ItemOf(d.id, e.value_or(sessions::Entry{}));
    if (!CanSleep(item, {.Session = d.id, .Live = row->live, .Status = row->status})) return;
    {
      std::lock_guard lock(s_->sleeper.mu);
      auto mark = s_->sleeper.marks.find(d.id);
      if (mark == s_->sleeper.marks.end() || mark->second != SizeOf(d.file)) return;
    }
    if (auto closed = Rt().Close(d.id); !closed) {
      {
        std::lock_guard lock(s_->sleeper.mu);
        s_->sleeper.skip[d.id] = std::chrono::system_clock::now() + std::chrono::hours(1);
      }
      Log(fmt::format("休眠：没关掉「{}」（{}），一小时内不再试", d.title, closed.error().message));
      return;
    }
    {
      std::lock_guard lock(s_->sleeper.mu);
      s_->sleeper.marks.erase(d.id);
    }
    Invalidate(*s_);
    Log(fmt::format("休眠：关掉「{}」，空闲 {} 分钟", d.title,
                    std::chrono::duration_cast<std::chrono::minutes>(d.idle).count()));
  }

 private:
  static double NowMs() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch()).count());
  }
  static sessions::Item ItemOf(const std::string& id, sessions::Entry e) {
    sessions::Item it;
    static_cast<sessions::Entry&>(it) = std::move(e);
    it.session = id;
    return it;
  }

  AgentsPart* const s_;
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
        if (sp->touched) sp->touched->Set(id);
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
