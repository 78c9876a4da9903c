#include "server/agents/agent_install.h"

#include <shared_mutex>

#include "agent/provider.h"
#include "clikit/agents.h"
#include "codebuddy/provider.h"
#include "codex/provider.h"
#include "server/state/registry.h"
#include "server/agents/cli_upgrade.h"
#include "server/state/overview.h"
#include "server/agents/part.h"

namespace vesk::server {
namespace {

// The fixed parts of a kind's card.
struct CardText {
  std::string_view kind, name, icon, summary, installCmd, stepTitle, stepNote;
};

constexpr CardText kCards[] = {
    {"codex", "Codex", "logos/openai.svg", "OpenAI Codex CLI（直连官方 app-server）", "npm install -g @openai/codex",
     "安装 Codex CLI", ""},
    {"codebuddy", "WorkBuddy", codebuddy::kIcon, codebuddy::kSummary, codebuddy::kInstallCmd,
     codebuddy::kInstallStepTitle, codebuddy::kInstallStepNote},
};

const CardText* textOf(std::string_view kind) {
  for (const CardText& t : kCards)
    if (t.kind == kind) return &t;
  return nullptr;
}

void pokeOverview(AgentsPart& s) {
  Invalidate(s);
  s.hooks->Poke();
}

// Whatever the installer calls back reaches the service only while it lives.
void onInstalled(AgentsPart& s, std::string_view kind) {
  if (agent::Provider* p = ProviderNamed(s, kind); p && p->Kind() == kind)
    if (auto* m = agent::As<agent::ModelCacheInvalidator>(p)) m->InvalidateModels();
  if (s.cliUpdate) s.cliUpdate->RefreshAsync();
}

}  // namespace

void NewAgentInstallers(AgentsPart& s) {
  std::shared_ptr<CLIGate> gate = s.cliGate;
  for (const CardText& t : kCards) {
    std::optional<clikit::InstallSpec> spec = clikit::AgentInstallSpec(t.kind);
    if (!spec) continue;
    const std::string kind(t.kind);
    s.installers[kind] = clikit::NewInstaller(
        std::move(*spec),
        {.OnChange = [gate] {
           if (!gate) return;
           std::shared_lock lock(gate->mu);
           if (gate->s) pokeOverview(*gate->s);
         },
         .OnInstalled = [gate, kind] {
           if (!gate) return;
           std::shared_lock lock(gate->mu);
           if (gate->s) onInstalled(*gate->s, kind);
         },
         .Log = [](std::string_view line) { Log(line); },
         // The setting as it stands at each install.
         .MirrorFallbackNow = [gate] {
           if (!gate) return false;
           std::shared_lock lock(gate->mu);
           return gate->s && MirrorFallbackOn(*gate->s);
         }});
  }
  // The Codex provider runs its own installer; its end refreshes the versions the same way.
  if (auto* p = dynamic_cast<codex::Provider*>(ProviderNamed(s, "codex")))
    p->SetOnInstalled([gate] {
      if (!gate) return;
      std::shared_lock lock(gate->mu);
      if (gate->s && gate->s->cliUpdate) gate->s->cliUpdate->RefreshAsync();
    });
}

std::shared_ptr<clikit::Installer> InstallerFor(AgentsPart& s, std::string_view kind) {
  auto it = s.installers.find(kind);
  return it == s.installers.end() ? nullptr : it->second;
}

jsx::ObjectPtr CardInstallState(const clikit::InstallState& st, bool installed) {
  if (!installed || st.Phase != "failed") return st.ToJSON();
  clikit::InstallState done{.Phase = "done", .Method = st.Method, .Progress = 1, .UpdatedAt = st.UpdatedAt};
  return done.ToJSON();
}

std::optional<agent::CheckCard> InstallOnlyCard(AgentsPart& s, std::string_view kind) {
  const CardText* t = textOf(kind);
  std::shared_ptr<clikit::Installer> inst = InstallerFor(s, kind);
  if (!t || !inst || IsAgentDisabled(s, kind)) return std::nullopt;
  const clikit::InstallState st = inst->State();
  const bool working = st.Phase == "working";
  const bool installed = !working && !inst->FindBin().empty();
  const std::string status = working ? "正在安装" : installed ? "已安装" : "未安装";
  agent::CheckCard c{.Kind = std::string(t->kind), .Name = std::string(t->name), .Icon = std::string(t->icon),
                     .Summary = std::string(t->summary), .Installed = installed, .Status = status,
                     .InstallCmd = std::string(t->installCmd)};
  c.Steps.push_back({.ID = "install", .Title = std::string(t->stepTitle), .Level = installed ? "ok" : "bad",
                     .Status = status, .Note = std::string(t->stepNote)});
  if (!installed) c.Actions.push_back({.Label = "安装", .Action = "install"});
  c.Extra.Set("install", CardInstallState(st, installed));
  if (kind == "codebuddy") {
    c.Extra.Set("installScript", "curl -fsSL " + std::string(clikit::kCodeBuddyInstallScript) + " | bash");
    c.Extra.Set("loginCmd", "codebuddy");
  }
  return c;
}

agent::Outcome<agent::CheckCard> InstallOnlyAction(AgentsPart& s, std::string_view kind,
                                                   std::string_view action) {
  std::shared_ptr<clikit::Installer> inst = InstallerFor(s, kind);
  if (!inst || !textOf(kind)) return agent::Unexpected(agent::NewFail(400, "不支持的 Agent"));
  if (action == "install") {
    (void)inst->Start();  // the card reads the state again
  } else if (action == "refresh") {
    clikit::ResetAgentProgram(kind);
    if (!inst->FindBin().empty()) inst->ResetInstalled();
    pokeOverview(s);
  } else {
    return agent::Unexpected(agent::NewFail(400, "不支持的操作"));
  }
  std::optional<agent::CheckCard> card = InstallOnlyCard(s, kind);
  if (!card) return agent::Unexpected(agent::NewFail(409, "已停用该 Agent，可在设置中重新接入"));
  return *card;
}

}  // namespace vesk::server
