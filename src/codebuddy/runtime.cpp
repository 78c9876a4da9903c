/*
 * Turns the agent's config options into a session's state, judges a wanted model or effort against
 * that state, and sends what may be sent. Replies enter through applySessionState or
 * applyConfigOptions; applyTargetConfig later reads a copy of the state, checks the wish and calls
 * applyConfigSwitch, whose reply updates the state again. The model must go before the effort,
 * because the efforts on offer can depend on the current model. The rest wires these functions
 * into the hooks of two runtimes: the full one, which follows account changes, and the text-only
 * one, whose command line is fixed when its hooks are built.
 */
#include "codebuddy/runtime.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "acpruntime/provider.h"
#include "alerts/errortext.h"
#include "base/strings.h"
#include "codebuddy/auth.h"
#include "codebuddy/home.h"
#include "codebuddy/models.h"
#include "jsx/jsx.h"

namespace vesk::codebuddy {
namespace {

using acpruntime::ConfigState;
using acpruntime::RuntimeError;

// One budget for a whole applyConfigSwitch call: the model request, its fallback and the effort
// request share it, so a slow model switch leaves less time for the effort.
constexpr auto kSwitchDeadline = std::chrono::seconds(10);

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool sameFold(std::string_view a, std::string_view b) { return AsciiEqualFold(TrimSpace(a), TrimSpace(b)); }

// Options are recognised by this normalized key, not by their raw id: id "m" with category "model"
// gives "model", and id "reasoning_effort" with category "thinking" gives "effort".
std::string key(const acp::ConfigOption& o) { return normalizeConfigKey(o.id, o.category); }

// Returns a copy taken inside the update callback. It does not follow later changes, so callers
// must read again after a switch.
ConfigState readState(acpruntime::Session& s) {
  ConfigState out;
  s.UpdateConfigState([&](ConfigState& c) { out = c; });
  return out;
}

// Decides with a list of efforts: (known, listed).
std::pair<bool, bool> decide(const std::vector<std::string>& efforts, std::string_view effort) {
  // A blank effort is never listed, even if the list holds a blank entry. Callers pass only
  // non-empty lists, which is why the first flag is always true.
  const bool listed = !TrimSpace(effort).empty() &&
                      std::ranges::any_of(efforts, [&](const std::string& e) { return sameFold(e, effort); });
  return {true, listed};
}

std::string failText(const RuntimeError& e) { return e.msg; }

acpruntime::RtStatus refusal(const jsonrpc::CallError& e) {
  return std::unexpected(RuntimeError::Fail(400, alerts::ErrorText(e.message())));
}

}  // namespace

// --- Model and effort -------------------------------------------------------------------

void applyConfigOptionsToState(ConfigState& c, const std::vector<acp::ConfigOption>& opts) {
  // Without this return an empty update would replace the stored options and, with sawEffort still
  // false, wipe the effort.
  if (opts.empty()) return;
  c.ConfigOptions = opts;
  bool sawEffort = false;
  for (const acp::ConfigOption& o : opts) {
    const std::string k = key(o);
    if (k == "model") {
      c.ModelConfigID = o.id;
      // The raw name starts as the id and gives way to the display name of the choice with exactly
      // this value. A current model that is missing from the choices, or has no name there, keeps
      // its id.
      c.ModelID = c.ModelRaw = o.currentValue;
      for (const acp::ConfigOptionChoice& ch : o.options) {
        if (ch.value != o.currentValue) continue;
        if (!ch.name.empty()) c.ModelRaw = ch.name;
        break;
      }
    } else if (k == "effort") {
      sawEffort = true;
      c.EffortConfigID = o.id;
      c.Effort = normalizeEffortValue(o.currentValue);
    }
  }
  // The options were replaced as a whole, so an old effort no longer has an option behind it. Left
  // in place, it could make applyTargetConfig take a wanted effort as already in use. A missing
  // model option, in contrast, leaves the model as it was.
  if (!sawEffort) c.Effort.clear();
}

void applyConfigOptionsToSession(acpruntime::Session& s, const std::vector<acp::ConfigOption>& opts) {
  if (opts.empty()) return;
  s.UpdateConfigState([&](ConfigState& c) { applyConfigOptionsToState(c, opts); });
}

void applySessionState(acpruntime::Session& s, const acp::SessionStateResult* r) {
  if (!r) return;
  // Static, so that the reference below can bind to a list that outlives the expression when the
  // reply has no models, without copying the list when it has.
  static const std::vector<acp::ModelOption> kNone;
  const std::vector<acp::ModelOption>& avail = r->models ? r->models->availableModels : kNone;
  const std::string current = r->models ? r->models->currentModelId : "";
  UpdateModelsFromACP(avail, r->configOptions, current);
  s.UpdateConfigState([&](ConfigState& c) {
    // A reply without models keeps the list from an earlier one.
    if (!avail.empty()) c.AvailModels = avail;
    applyConfigOptionsToState(c, r->configOptions);
    // The options have been applied by now, so the separately named current model only fills a
    // gap. A session that already has a model keeps it.
    if (c.ModelID.empty() && !current.empty()) {
      c.ModelID = c.ModelRaw = current;
      for (const acp::ModelOption& m : avail) {
        if (m.modelId != current) continue;
        if (!m.name.empty()) c.ModelRaw = m.name;
        break;
      }
    }
  });
}

void applyConfigOptions(acpruntime::Session& s, const std::vector<acp::ConfigOption>& opts) {
  // An option update carries neither a model list nor a current id, hence the empty arguments; the
  // session's AvailModels stay as they are.
  UpdateModelsFromACP({}, opts, "");
  applyConfigOptionsToSession(s, opts);
}

// Looks in both sources before saying no. With "a" among the option's choices and "b" in
// AvailModels, "b" gives (true, true) and "c" gives (true, false); with no list at all, the answer
// is (false, false). A model option without choices does not count as a list.
std::pair<bool, bool> modelAvailableInState(const ConfigState& c, std::string_view model) {
  bool known = false;
  for (const acp::ConfigOption& o : c.ConfigOptions) {
    if (key(o) != "model" || o.options.empty()) continue;
    known = true;
    for (const acp::ConfigOptionChoice& ch : o.options)
      if (sameFold(ch.value, model)) return {true, true};
  }
  if (!c.AvailModels.empty()) {
    known = true;
    for (const acp::ModelOption& m : c.AvailModels)
      if (sameFold(m.modelId, model)) return {true, true};
  }
  return {known, false};
}

std::pair<bool, bool> effortSupportedInState(const ConfigState& c, std::string_view effort) {
  if (!TrimSpace(c.ModelID).empty()) {
    for (const acp::ConfigOption& o : c.ConfigOptions) {
      if (key(o) != "model") continue;
      for (const acp::ConfigOptionChoice& ch : o.options) {
        if (!sameFold(ch.value, c.ModelID)) continue;
        // An empty effort list in the meta means that it says nothing, not that no effort is
        // supported, so the search goes on to the next source.
        if (std::vector<std::string> e = parseMetaEfforts(ch.meta); !e.empty()) return decide(e, effort);
      }
    }
    for (const acp::ModelOption& m : c.AvailModels) {
      if (!sameFold(m.modelId, c.ModelID)) continue;
      if (std::vector<std::string> e = parseMetaEfforts(m.meta); !e.empty()) return decide(e, effort);
    }
  }
  for (const acp::ConfigOption& o : c.ConfigOptions) {
    if (key(o) != "effort") continue;
    std::vector<std::string> values;
    // Choices that normalize to nothing are dropped. If none remain, the option gives no list and
    // the next effort option is tried.
    for (const acp::ConfigOptionChoice& ch : o.options)
      if (std::string v = normalizeEffortValue(ch.value); !v.empty()) values.push_back(std::move(v));
    if (!values.empty()) return decide(values, effort);
  }
  return {false, false};
}

// An empty argument leaves that setting alone. The two steps are not undone together: when the
// effort is refused, a model switched just before stays switched, both at the agent and in the
// session's state.
acpruntime::RtStatus applyConfigSwitch(acpruntime::Session& s, const std::string& model, const std::string& effort) {
  const agent::Ctx ctx = agent::Ctx{}.WithTimeout(kSwitchDeadline);
  // The ids come from the session; where one is still empty, the literal ids in the requests below
  // stand in for it.
  auto [modelKey, effortKey] = s.ConfigKeys();
  const std::string sid = s.ID();
  if (!model.empty()) {
    auto r = s.Client().SetConfigOption(ctx, sid, modelKey.empty() ? "model" : modelKey, model);
    if (!r) {
      RuntimeError e = RuntimeError::From(r.error());
      // Only a missing method leads to the fallback. Any other error is the agent's answer about
      // this model, so it goes back to the caller instead of being tried another way.
      if (!acpruntime::IsMethodNotFound(&e)) return refusal(r.error());
      if (auto set = s.Client().SetModel(ctx, sid, model); !set) return refusal(set.error());
      s.SetModel(model, model);
    } else if (r->empty()) {
      // A reply without options does not tell the new state, so the requested id is recorded as
      // both id and name. With options, the reply decides, even where it differs from the request.
      s.SetModel(model, model);
    } else {
      UpdateModelsFromACP({}, *r, "");
      applyConfigOptionsToSession(s, *r);
    }
  }
  if (!effort.empty()) {
    auto r = s.Client().SetConfigOption(ctx, sid, effortKey.empty() ? "thought_level" : effortKey, effort);
    // The effort has no second method to fall back to, so here a missing method counts as a
    // refusal too.
    if (!r) return refusal(r.error());
    if (r->empty()) {
      s.SetEffort(effort);
    } else {
      UpdateModelsFromACP({}, *r, "");
      applyConfigOptionsToSession(s, *r);
    }
  }
  return {};
}

void applyTargetConfig(const TargetOps& ops, std::string_view modelIn, std::string_view effortIn,
                       std::string_view label) {
  const std::string model = trimmed(modelIn);
  const std::string effort = normalizeEffortValue(effortIn);
  const std::string& sid = ops.session;
  // Stays true when no model is wanted or the wanted one is already in use; it turns false only
  // for an unlisted or refused model.
  bool modelApplied = true;
  if (!model.empty()) {
    const ConfigState c = ops.state();
    auto [known, listed] = modelAvailableInState(c, model);
    if (AsciiEqualFold(model, c.ModelID)) {
      // already in use
    } else if (known && !listed) {
      ops.log(fmt::format("CodeBuddy 会话 {} {}模型 {} 不在可用列表中，保留默认模型 {}", sid, label,
                          jsx::Quote(model), jsx::Quote(c.ModelID)));
      modelApplied = false;
    } else if (auto st = ops.apply(model, ""); !st) {
      ops.log(fmt::format("CodeBuddy 会话 {} 切换{}模型 {} 失败，降级保留默认模型 {}：{}", sid, label,
                          jsx::Quote(model), jsx::Quote(c.ModelID), failText(st.error())));
      modelApplied = false;
    }
  }
  if (effort.empty()) return;
  // Read afresh, because a model switch may have replaced the options and the effort that the
  // earlier copy holds.
  const ConfigState c = ops.state();
  auto [known, supported] = effortSupportedInState(c, effort);
  // Checked before the support test, so an effort already in use is neither sent again nor logged
  // as unsupported, even if no list names it.
  if (AsciiEqualFold(effort, c.Effort)) return;
  if (known && !supported) {
    ops.log(fmt::format("CodeBuddy 会话 {} 当前模型 {} 不支持{}推理强度 {}，保留默认设置", sid,
                        jsx::Quote(c.ModelID), label, jsx::Quote(effort)));
    return;
  }
  // Without a list to go by, an effort is only worth trying on the model
  // that was asked for.
  if (!modelApplied && !known) return;
  if (auto st = ops.apply("", effort); !st)
    ops.log(fmt::format("CodeBuddy 会话 {} 切换{}推理强度 {} 失败，降级保留默认设置：{}", sid, label,
                        jsx::Quote(effort), failText(st.error())));
}

// The lambdas hold the runtime and the session by reference, which is enough because they are
// called only before this function returns.
void applyTargetConfig(acpruntime::Runtime& rt, acpruntime::Session& s, std::string_view model,
                       std::string_view effort, std::string_view label) {
  TargetOps ops{.session = s.ID(),
                .state = [&s] { return readState(s); },
                .apply = [&s](const std::string& m, const std::string& e) { return applyConfigSwitch(s, m, e); },
                .log = [&rt](const std::string& line) { rt.Logf("{}", line); }};
  applyTargetConfig(ops, model, effort, label);
}

int64_t transcriptSize(const std::string& id) {
  const std::string file = RecordFile(id, "");
  struct stat st{};
  if (file.empty() || ::stat(file.c_str(), &st) != 0) return 0;
  return st.st_size;
}

// --- The runtime ----------------------------------------------------------------------

std::unique_ptr<Runtime> Runtime::NewRuntime(ChangeFn onChange, TitleFn onTitle) {
  // The constructor is private, out of reach of std::make_unique. The object has to exist before
  // its hooks are built, since they capture its address, and shared_ stays null until the next
  // line is done.
  std::unique_ptr<Runtime> rt(new Runtime());
  rt->shared_ = std::make_unique<acpruntime::Runtime>(rt->hooks(std::move(onChange), std::move(onTitle)));
  return rt;
}

namespace {

// Both runtimes start from these hooks, so a change here reaches the text-only workers too. What
// concerns sign-in or resuming is added in Runtime::hooks alone.
acpruntime::Hooks baseHooks() {
  acpruntime::Hooks h;
  h.Name = "WorkBuddy";
  h.ClientInfo = {"vesk", VESK_VERSION};
  h.ApplySessionState = applySessionState;
  h.ApplyConfigOptions = applyConfigOptions;
  h.FormatError = [](const std::string& text) { return alerts::ErrorText(text); };
  h.AcceptEmptyStopReason = true;
  return h;
}

Result<std::vector<std::string>> commandFor(bool skip) { return CommandSpec(skip); }

}  // namespace

acpruntime::Hooks Runtime::hooks(ChangeFn onChange, TitleFn onTitle) {
  acpruntime::Hooks h = baseHooks();
  h.CommandSpec = commandFor;
  h.BuildEnv = [](const std::string& exe, const std::string& id) { return SubprocessEnv(exe, id); };
  h.AuthError = std::string(kErrNotLoggedIn);
  // A changed answer reaches the agent list at once, not at the next look.
  h.OnAuthResult = [onChange](bool ok) {
    // Must be read before MarkAuth stores the new answer, or the comparison would find no change.
    // A first answer notifies, the same answer again is silent, and a flip from true to false
    // notifies.
    auto [known, was] = cachedAuthState();
    MarkAuth(ok);
    if ((!known || was != ok) && onChange) onChange();
  };
  h.FallbackLoadOnResume = true;
  // Runs on the runtime's own tasks, before the session is shared: `this`
  // owns the shared runtime, so it is alive whenever a hook runs.
  h.ApplyInitialConfig = [this](acpruntime::Session& s, const std::string& model,
                                const std::string& effort) -> acpruntime::RtStatus {
    applyTargetConfig(*shared_, s, model, effort, "初始");
    // Success in any case: what could not be set has been logged, so an unavailable model does not
    // fail the new session.
    return {};
  };
  h.ApplyConfigSwitch = applyConfigSwitch;
  h.RestoreConfig = [this](acpruntime::Session& s, const std::string& model, const std::string& effort) {
    applyTargetConfig(*shared_, s, model, effort, "持久化");
  };
  h.BeforePromptLaunch = transcriptSize;
  h.OnChange = onChange;
  h.OnTitle = std::move(onTitle);
  auto rebind = std::make_shared<acpruntime::AuthRebindHooks>();
  rebind->DiskFingerprint = DiskAuthFingerprint;
  rebind->CheckLoggedIn = [] {
    // Dropped first, so that the check does not start from the answer held for the previous
    // sign-in.
    ForgetAuth();
    return LoggedIn(agent::Ctx::Background());
  };
  rebind->OnInvalidateAuth = [] {
    ForgetAuth();
    InvalidateModels();
  };
  rebind->OnLoggedOut = [] {
    // Ends with a definite "not signed in" rather than an unknown state. This path calls MarkAuth
    // directly, so it does not go through the change notice in OnAuthResult.
    ForgetAuth();
    MarkAuth(false);
  };
  h.AuthRebind = std::move(rebind);
  return h;
}

std::optional<Snap> Runtime::Snapshot(std::string_view id) {
  std::optional<acpruntime::Snap> s = shared_->Snapshot(id);
  if (!s) return std::nullopt;
  return acpruntime::ToPlain(*s);
}

std::map<std::string, Snap> Runtime::Snapshots() {
  std::map<std::string, Snap> out;
  for (auto& [id, s] : shared_->Snapshots()) out.emplace(id, acpruntime::ToPlain(s));
  return out;
}

std::vector<commands::Command> Runtime::Commands(std::string_view id, const std::vector<commands::Command>& builtin) {
  return acpruntime::MergeAvailableCommands(builtin, shared_->AvailableCommands(id));
}

// --- The text-only runtime ----------------------------------------------------------------

acpruntime::RtResult<acpruntime::Hooks> textOnlyHooks(const std::string& home, std::function<void()> onChange) {
  // Resolved once, here, so a missing program fails the construction instead of the first session.
  // The full runtime passes commandFor and gets the command when the hook is called.
  Result<std::vector<std::string>> spec = CommandSpec(false);
  if (!spec) return std::unexpected(RuntimeError::Plain(spec.error().message));
  std::vector<std::string> argv = std::move(*spec);
  for (const char* w : {"--tools", "", "--strict-mcp-config", "--setting-sources", ""}) argv.emplace_back(w);
  acpruntime::Hooks h = baseHooks();
  // The mode the runtime asks for is not ours to follow: a worker never
  // skips permissions, and it has no tools to ask about anyway.
  h.CommandSpec = [argv](bool) -> Result<std::vector<std::string>> { return argv; };
  h.BuildEnv = [home](const std::string& exe, const std::string& id) {
    return SubprocessEnv(exe, id, {{"CODEBUDDY_HOME", home}, {"CODEBUDDY_CONFIG_DIR", home}});
  };
  // The strict switch, not applyTargetConfig: a model or effort the agent refuses comes back as an
  // error instead of a log line.
  h.ApplyInitialConfig = applyConfigSwitch;
  h.OnChange = std::move(onChange);
  return h;
}

acpruntime::RtResult<std::unique_ptr<acpruntime::Runtime>> NewTextOnlyRuntime(const std::string& home,
                                                                            std::function<void()> onChange) {
  auto h = textOnlyHooks(home, std::move(onChange));
  if (!h) return std::unexpected(h.error());
  return std::make_unique<acpruntime::Runtime>(std::move(*h));
}

}  // namespace vesk::codebuddy
