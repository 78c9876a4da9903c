// The model picker, the slash-command menu and the account quota built from
// what Claude Code reports, and the short-lived process that reads them when
// no session runs.
#include <algorithm>
#include <filesystem>
#include <set>

#include "base/strings.h"
#include "claude/proc.h"
#include "claude/runtime.h"
#include "usage/usage.h"

namespace vesk::claude {

namespace {

// Sets the order of the effort menu. A reported level that is not in this list does not appear
// there.
constexpr const char* kEffortOrder[] = {"low", "medium", "high", "xhigh", "max"};
// Commands of the program that are left out of the menu; compared without the leading slash.
constexpr std::string_view kHidden[] = {"mcp",    "vim",    "help",   "login",  "config",
                                        "doctor", "logout", "plugin", "status", "permissions"};

}  // namespace

// Falls back to the built-in list when nothing was reported or no reported entry is usable. The
// preselected model and effort come from the built-in list in either case.
commands::Models Runtime::Models() {
  std::vector<RawModel> raw = ReportedModels();
  commands::Models built = commands::Claude(usage::ModelNames());
  if (raw.empty()) return built;
  std::vector<commands::Option> opts;
  std::set<std::string> levels;
  for (const RawModel& m : raw) {
    std::string value(TrimSpace(m.value));
    if (value.empty() || value == "default") continue;
    std::string label(TrimSpace(m.displayName));
    // The label is the display name, else a name made from the resolved model, else the bare
    // value, so it is never empty.
    if (label.empty() && !TrimSpace(m.resolvedModel).empty()) label = commands::NormalizeModel(m.resolvedModel, {}).label;
    if (label.empty()) label = value;
    commands::Option o{.value = m.value,
                       .label = label,
                       .provider = "anthropic",
                       .quotaProvider = "anthropic",
                       .efforts = m.supportedEffortLevels,
                       .fixed = !m.supportsEffort && m.supportedEffortLevels.empty()};
    // Collects the levels of all listed models; the shared effort menu below is their union in the
    // order of kEffortOrder.
    levels.insert(m.supportedEffortLevels.begin(), m.supportedEffortLevels.end());
    opts.push_back(std::move(o));
  }
  if (opts.empty()) return built;
  std::vector<commands::Option> efforts;
  if (levels.empty()) {
    efforts = built.efforts;
  } else {
    for (const char* l : kEffortOrder)
      if (levels.contains(l)) efforts.push_back({.value = l, .label = l});
  }
  return {std::move(opts), std::move(efforts), built.model, built.effort};
}

// Our own commands come first and win over a reported one of the same name. The session's own
// process is asked before the list of the last probe.
std::vector<commands::Command> Runtime::Commands(std::string_view id, std::string_view folder) {
  std::vector<commands::Command> out = commands::WithModelNames(commands::For(folder), usage::ModelNames());
  std::set<std::string, std::less<>> seen;
  for (const commands::Command& c : out) seen.insert(c.name);
  std::vector<RawCommand> theirs;
  if (ProcPtr p = lookup(id)) {
    std::lock_guard lk(p->mu);
    // Copied under the process lock, so the loop below runs without holding it.
    theirs = p->commands;
  }
  if (theirs.empty()) theirs = ReportedCommands();
  for (const RawCommand& c : theirs) {
    std::string name(TrimSpace(c.name));
    // Names are compared without the slash: "/compact" and "compact" are the same entry.
    if (name.starts_with("/")) name.erase(0, 1);
    if (name.empty() || seen.contains(name) ||
        std::find(std::begin(kHidden), std::end(kHidden), name) != std::end(kHidden))
      continue;
    // Also catches a name that the program reports twice.
    seen.insert(name);
    out.push_back({.name = name, .hint = c.description, .arg = c.argumentHint});
  }
  return out;
}

std::optional<usage::Limits> Runtime::Limits() {
  std::lock_guard lk(mu_);
  // A quota without a single window counts as none, so callers need not look for that case.
  if (!quota_ || (!quota_->Five && !quota_->Seven)) return std::nullopt;
  return quota_;
}

std::optional<usage::ProviderQuota> anthropicQuota(const std::optional<usage::Limits>& l) {
  if (!l) return std::nullopt;
  usage::ProviderQuota q{.Provider = "anthropic", .Name = "Claude"};
  if (l->Five) q.Limits.push_back({.Label = "5h", .Used = l->Five->Used, .Resets = l->Five->Resets});
  if (l->Seven) q.Limits.push_back({.Label = "7d", .Used = l->Seven->Used, .Resets = l->Seven->Resets});
  // A provider is listed only with at least one window to show.
  if (q.Limits.empty()) return std::nullopt;
  return q;
}

std::vector<usage::ProviderQuota> Runtime::Quotas() {
  auto q = anthropicQuota(Limits());
  if (!q) return {};
  q->Account = QuotaAccount();
  return {*q};
}

void Runtime::mergeQuota(const usage::Limits& l) {
  std::lock_guard lk(mu_);
  if (!quota_) {
    quota_ = l;
    return;
  }
  // The stored value takes part in the merge, so an event with only one window is weighed against
  // what is known. Without a merged result the old quota stays.
  if (auto merged = usage::Freshest({quota_, l})) quota_ = merged;
}

void Runtime::RefreshUsageAndModelsNow() {
  // No probe runs when the program is not installed or when an API key is set in the service's
  // environment.
  if (Bin().empty() || !TrimSpace(std::getenv("ANTHROPIC_API_KEY") ? std::getenv("ANTHROPIC_API_KEY") : "").empty())
    return;
  uint64_t gen;
  auto cancel = std::make_shared<std::stop_source>();
  {
    std::lock_guard lk(mu_);
    // One probe at a time: a second call returns while the first is running. The new gen lets the
    // probe find out later whether it was cancelled or replaced.
    if (usageProbeRunning_) return;
    gen = ++usageProbeGen_;
    usageProbeRunning_ = true;
    usageProbeCancel_ = cancel;
  }
  agent::Ctx ctx{.stop = cancel->get_token()};
  // The whole probe gets 10 seconds, which covers the 6 and 4 seconds allowed to its two calls.
  ctx = ctx.WithTimeout(std::chrono::seconds(10));
  spawnTask([this, ctx, cancel, gen] { runUsageProbe(ctx, cancel, gen); });
}

// Runs as a task of its own. It collects its results in local variables and stores the model and
// command lists at the end, in one locked section.
void Runtime::runUsageProbe(agent::Ctx ctx, std::shared_ptr<std::stop_source> cancel, uint64_t gen) {
  std::vector<RawModel> models;
  std::vector<RawCommand> cmds;
  bool quotaChanged = false;
  LaunchOptions o{.Cwd = std::filesystem::temp_directory_path().string(),
                  .PermissionMode = "default",
                  .Ephemeral = true};
  {
    std::lock_guard lk(mu_);
    o.Env = launchEnv_;
  }
  auto conn = StartConn(nullptr, nullptr, nullptr, o);
  if (conn) {
    std::shared_ptr<Conn> c = *conn;
    // Closes the process as soon as the probe's time is up.
    std::stop_callback watch(ctx.stop, [this, c] { spawnTask([c] { c->Close(); }); });
    if (auto init = c->Call(ctx.WithTimeout(std::chrono::seconds(6)), "initialize")) {
      models = decodeModels(jsx::Get(*init, "models"));
      cmds = decodeCommands(jsx::Get(*init, "commands"));
      if (auto u = c->Call(ctx.WithTimeout(std::chrono::seconds(4)), "get_usage")) {
        const jsx::Value& sess = jsx::Get(*u, "session");
        // The usage fields may sit under "session" or at the top level. The flag
        // rate_limits_available decides which of the two is read.
        const jsx::Value& src = jsx::Get(sess, "rate_limits_available").IsAbsent() ? *u : sess;
        const bool* avail = jsx::Get(src, "rate_limits_available").AsBool();
        if (avail && *avail) {
          if (auto l = limitsFromRaw(jsx::Get(src, "rate_limits"))) {
            bool current;
            {
              std::lock_guard lk(mu_);
              // A probe that was cancelled or replaced skips the merge, since its numbers may
              // belong to an earlier login.
              current = usageProbeGen_ == gen;
            }
            if (current) {
              auto before = Quota();
              mergeQuota(*l);
              // Compared with the value before the merge, so unchanged numbers cause no
              // notification.
              quotaChanged = Quota() != before;
            }
          }
        }
      }
    }
    c->Close();
  }
  bool changed = quotaChanged;
  {
    std::lock_guard lk(mu_);
    // Only the current probe may clear the running flag; otherwise an old one could clear that of
    // its successor. An empty list, as after a failed call, keeps the earlier one.
    if (usageProbeGen_ == gen) {
      usageProbeRunning_ = false;
      usageProbeCancel_.reset();
      if (!models.empty() && models != models_) {
        models_ = models;
        changed = true;
      }
      if (!cmds.empty() && cmds != commands_) {
        commands_ = cmds;
        changed = true;
      }
    } else {
      changed = false;
    }
  }
  if (changed) notify();
  // The stop callback above is gone by now, so this does not close the process a second time.
  cancel->request_stop();
}

// Raising gen makes the running probe drop its lists, and clearing the flag lets a new one start
// at once. The stop is requested after the lock is released, because it runs the callback that
// closes the process.
void Runtime::cancelUsageProbe() {
  std::shared_ptr<std::stop_source> cancel;
  {
    std::lock_guard lk(mu_);
    cancel = std::move(usageProbeCancel_);
    usageProbeRunning_ = false;
    ++usageProbeGen_;
  }
  if (cancel) cancel->request_stop();
}

void Runtime::ResetModelsAndQuota() {
  // The cancel goes first because it takes mu_ itself. It also has to precede the clearing, so
  // that a probe still running cannot fill the model and command lists again.
  cancelUsageProbe();
  std::lock_guard lk(mu_);
  models_.clear();
  commands_.clear();
  quota_.reset();
}

}  // namespace vesk::claude
