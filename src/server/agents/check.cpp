/*
 * Builds the agent check report and carries out the status plugin's switch. A report request may
 * first make providers re-read their login; then CheckInfo walks the providers once to collect
 * probes, runs these together under one deadline, and walks the rows again to turn answers into
 * cards. Disabled agents get a card without a probe, and a probe with no answer gets a timed-out
 * card, so one bad agent does not cost the others theirs. Plugin requests either run Claude Code's
 * own command and read its last output line, or install the plugin folder directly.
 */
#include "server/agents/agent_install.h"
#include "server/agents/cli_upgrade.h"
#include "server/agents/check.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "base/strings.h"
#include "config/config.h"
#include "hooks/hook.h"
#include "hooks/tracker.h"
#include "osutil/process.h"
#include "server/state/registry.h"
#include "server/state/events.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/agents/part.h"

namespace vesk::server {
namespace {

// What one enabled provider's probe found.
struct Found {
  // Both parts are filled by one probe, one after the other. If the later call hangs or throws,
  // the whole answer is lost, including the part already obtained.
  std::optional<agent::CheckCard> card;
  std::optional<jsx::Value> legacy;
};

// True for anything stat can reach, folders included; it does not test whether the file can be
// run. An error such as a forbidden parent folder reads as absent.
bool existsAt(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

agent::CheckCard blankCard(agent::Provider* p) {
  return agent::CheckCard{.Kind = p->Kind(), .Name = ProviderDisplayName(p)};
}

// Marks the card in two places because CheckInfo reuses `Extra` as the provider's own report
// member, where clients find the flag without the card.
void markDisabled(agent::CheckCard& c) {
  c.Disabled = true;
  c.Status = "未接入";
  c.Extra.Set("disabled", true);
}

}  // namespace

std::chrono::milliseconds ProbeDeadline() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(config::Tick(kProbeDeadline));
}

// Blocks the caller until the probes answer or their deadline passes. Cards keep the order of
// `s.providers`, followed by the install-only ones.
jsx::ObjectPtr CheckInfo(AgentsPart& s) {
  if (s.update.refreshFernhop) s.update.refreshFernhop();
  std::map<std::string, jsx::Value> out;  // a map reply: sorted keys
  out["plugin"] = hooks::PluginState();

  struct Row {
    std::shared_ptr<agent::Provider> p;
    bool disabled = false;
    std::optional<agent::CheckCard> card;
    CheckLegacyProvider* legacy = nullptr;
    // Probe numbers differ from row numbers because some rows have none. With claude enabled,
    // other disabled and agy enabled, the rows 0, 1, 2 hold probe 0, nothing and probe 1.
    std::optional<size_t> probe;  // index into the probes
  };
  std::vector<Row> rows;
  std::vector<Probe<Found>> probes;
  for (const auto& p : s.providers) {
    Row r{.p = p, .disabled = IsAgentDisabled(s, p->Kind())};
    r.legacy = dynamic_cast<CheckLegacyProvider*>(p.get());
    // An empty key means the provider has no member to add now, so it is treated as if it lacked
    // the interface and its value is not asked for.
    if (r.legacy && r.legacy->CheckLegacyKey().empty()) r.legacy = nullptr;
    auto* check = agent::As<agent::CheckProvider>(p.get());
    if (r.disabled) {
      // A disabled agent's program is never started for the report.
      if (auto* passive = agent::As<agent::PassiveCheckProvider>(p.get())) r.card = passive->PassiveCheckCard();
      else if (check) r.card = blankCard(p.get());
      if (r.card) markDisabled(*r.card);
    } else if (check || r.legacy) {
      r.probe = probes.size();
      // The captured `p` keeps the provider alive, and with it the raw `check` and `legacy`
      // pointers, because a hung probe can go on running after this function has returned. For the
      // same reason nothing local is captured by reference.
      probes.push_back([p, check, legacy = r.legacy](const agent::Ctx& ctx) {
        Found f;
        if (check) f.card = check->CheckCard(ctx);
        if (legacy) f.legacy = legacy->CheckLegacyValue(ctx);
        return f;
      });
    }
    rows.push_back(std::move(r));
  }
  // Each entry lines up with its probe's index; an entry is empty if the probe timed out, threw or
  // could not be started.
  std::vector<std::optional<Found>> found = RunProbes(s.agentTasks, std::move(probes), ProbeDeadline());
  const std::optional<cliupdate::InfoMap> updates = CLIUpdatesSnapshot(s);

  jsx::List cards;
  for (Row& r : rows) {
    std::optional<jsx::Value> legacyValue;
    if (r.probe) {
      const std::optional<Found>& f = found[*r.probe];
      if (agent::As<agent::CheckProvider>(r.p.get())) {
        if (f && f->card) {
          r.card = f->card;
        } else {
          // No answer still yields a card, carrying just the kind, the name and the timed-out
          // status.
          r.card = blankCard(r.p.get());
          r.card->Status = std::string(kProbeTimedOut);
        }
      }
      if (f && f->legacy) legacyValue = f->legacy;
    }
    if (r.card && updates)
      if (auto it = updates->find(r.card->Kind); it != updates->end()) r.card->CLI = it->second.ToJSON();
    if (r.card) cards.emplace_back(agent::ToJSON(*r.card));
    if (!r.legacy) continue;
    const std::string key = r.legacy->CheckLegacyKey();
    if (r.disabled) {
      // A copy of the card's extra object, so that the member and the card do not share one. A
      // disabled provider that offers no card at all gets a plain disabled flag.
      out[key] = r.card ? jsx::Value(r.card->Extra.Clone()) : jsx::Value(jsx::Obj({{"disabled", true}}));
    } else {
      out[key] = legacyValue ? *legacyValue : jsx::Value(jsx::Obj({{"status", std::string(kProbeTimedOut)}}));
    }
  }
  // These two kinds can have a card without a registered provider. A registered one already has
  // its row above, and the skip avoids a second card.
  for (std::string_view kind : {"codex", "codebuddy"}) {
    if (s.providerByKind.contains(kind)) continue;
    std::optional<agent::CheckCard> card = InstallOnlyCard(s, kind);
    if (!card) continue;
    if (updates)
      if (auto it = updates->find(card->Kind); it != updates->end()) card->CLI = it->second.ToJSON();
    cards.emplace_back(agent::ToJSON(*card));
  }
  out["cards"] = std::move(cards);
  if (std::vector<std::string> off = DisabledAgents(s); !off.empty())
    out["disabledAgents"] = jsx::List(off.begin(), off.end());
  if (updates) out["cliUpdates"] = cliupdate::InfoMapJSON(*updates);
  const VoiceSummary voice = s.voice.Summary();
  out["voiceConfigured"] = voice.configured;
  out["voice"] = ToJSON(voice);

  auto o = jsx::NewObject();
  for (auto& [k, v] : out) o->Set(k, std::move(v));
  return o;
}

// Kinds are compared in lower case, so "Claude" matches "claude"; an empty kind matches every
// enabled provider. The calls run in turn on the caller's thread, and however many report a
// change, the overview is invalidated and poked once.
void ForceRefreshAuthProviders(AgentsPart& s, const agent::Ctx& ctx, std::string_view kind) {
  bool changed = false;
  const std::string want = AsciiLower(kind);
  for (const auto& p : s.providers) {
    const std::string k = p->Kind();
    if (IsAgentDisabled(s, k)) continue;
    if (!want.empty() && AsciiLower(k) != want) continue;
    if (auto* f = agent::As<agent::ForceCheckProvider>(p.get()))
      if (f->ForceRefreshAuth(ctx)) changed = true;
  }
  if (!changed) return;
  Invalidate(s);
  s.hooks->Poke();
}

jsx::ObjectPtr CheckInfoForRequest(AgentsPart& s, ReqCtx& c) {
  // The match is exact, so "TRUE" or "yes" does not force. The refresh ends before CheckInfo
  // starts its probes, which lets the cards show the new login state.
  const std::string force = QueryParam(c.x.r, "force").value_or("");
  if (force == "1" || force == "true")
    ForceRefreshAuthProviders(s, agent::Ctx::Background(), QueryParam(c.x.r, "agent").value_or(""));
  return CheckInfo(s);
}

std::string ClaudeCommand() {
  // A non-empty value is returned without checking that the file exists; a wrong path then shows
  // up as a command that gives no output. An empty value counts as unset.
  if (const char* cmd = std::getenv("VESK_CLAUDE_CMD"); cmd && *cmd) return cmd;
  if (std::string home = config::UserHome(); !home.empty()) {
    std::string local = home + "/.local/bin/claude";
    if (existsAt(local)) return local;
  }
  const char* path = std::getenv("PATH");
  auto found = osutil::LookPath("claude", path ? path : "");
  return found ? *found : std::string();
}

Status SwitchPlugin(std::string_view action, std::chrono::milliseconds limit) {
  // Anything other than "enable" is worded as switching off, so callers must pass one of the two
  // actions.
  const std::string verb = action == "enable" ? "启用" : "停用";
  const std::string program = ClaudeCommand();
  if (program.empty()) return Fail(Code::kUnavailable, "未检测到 Claude Code，请在 Claude Code 的 /plugin 中" + verb);
  std::string printed;
  auto ran = osutil::Run(
      osutil::Command{.program = program,
                      .args = {"plugin", std::string(action), "vesk-status@skills-dir", "--json"}},
      {.timeout = limit, .maxOutput = size_t{1} << 20});
  if (ran) printed = ran->out;  // a failed start or exit is judged by the output alone
  std::string_view text = jsx::Trim(printed);
  // The command may print progress before its JSON result. For "updating", a newline and the JSON,
  // only the text after the last newline is decoded; with a single line the whole text is used.
  // Trimming first matters, since a trailing newline would otherwise leave an empty last line.
  std::string_view last = text.substr(text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1);
  std::string message;
  if (auto v = jsx::Decode(last); v && v->AsObject()) {
    if (jsx::Str(jsx::Get(*v, "outcome")) == "ok") return {};
    message = jsx::Str(jsx::Get(*v, "message"));
  }
  // Reached with no message when the start failed, the output was empty, or the last line was not
  // a JSON object.
  if (message.empty()) message = "Claude Code 的命令行没有回应";
  return Fail(Code::kUnknown, "无法" + verb + "：" + message + "，请在 Claude Code 的 /plugin 中" + verb);
}

void CheckAPI(AgentsPart& s, ReqCtx& c) { c.x.Send(200, CheckInfoForRequest(s, c)); }

void PluginPostAPI(AgentsPart& s, ReqCtx& c) {
  const std::string action = c.str("action");
  Status done;
  if (action == "enable" || action == "disable") {
    done = SwitchPlugin(action);
  } else if (action == "install") {
    done = hooks::Install(hooks::PluginDir(), s.exe);
  } else {
    // Returns before anything has run, so an unknown action changes nothing.
    return c.x.Fail(400, "不支持的操作");
  }
  if (!done) return c.x.Fail(409, done.error());
  // The plugin state is read after the action, so the reply shows the result and the page needs no
  // second request.
  c.x.Send(200, jsx::Obj({{"ok", true}, {"plugin", hooks::PluginState()}}));
}

}  // namespace vesk::server
