/*
 * Connects `agy` to the shared ACP runtime: builds the command line and environment of its
 * processes, fills in the hooks the shared runtime calls, and keeps the quota cache and login
 * state in step with what sessions report. Runtime owns both the shared runtime and the cache, and
 * its hooks hold a bare `this`, so the shared runtime has to go first at destruction. A smaller
 * set of hooks serves the text-only runtime, which has its own home directory and no quota cache.
 */
#include "agy/runtime.h"

#include <sys/stat.h>

#include <cerrno>

#include "acpruntime/provider.h"
#include "agy/auth.h"
#include "agy/import.h"
#include "agy/login.h"
#include "agy/models.h"
#include "agy/paths.h"
#include "agy/titles.h"
#include "alerts/errortext.h"
#include "clikit/login.h"
#include "config/config.h"
#include "config/files.h"
#include "subenv/subenv.h"

namespace vesk::agy {
namespace {

using acpruntime::RuntimeError;

bool envIs(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

// Asks for the binary at each launch; a missing one becomes an unavailable error instead of an
// empty command line. `words` is called before this returns, which lets callers pass lambdas that
// capture by reference.
Result<std::vector<std::string>> commandFor(
    const std::function<std::vector<std::string>(const std::string&)>& words) {
  std::string bin = Bin();
  if (bin.empty()) return Fail(Code::kUnavailable, errNotInstalled());
  return words(bin);
}

}  // namespace

std::string errNotInstalled() {
  return "未检测到 Antigravity，请先完成安装：https://antigravity.google/docs/install";
}

// --- Snapshots -------------------------------------------------------------------

std::optional<usage::Usage> Snap::Usage() const {
  return acpruntime::BuildUsage(ModelID, ModelRaw, Effort, UsedTokens, ContextSize,
                                commands::NormalizeModel);
}

// --- Environment, meta, errors ------------------------------------------------------

std::vector<std::string> platformExtraPathDirs() {
  std::vector<std::string> dirs;
  // Without a home the two folders would turn into paths at the root of the file system, such as
  // /.gemini/bin.
  if (std::string home = config::UserHome(); !home.empty()) {
    dirs.push_back(home + "/.gemini/bin");
    dirs.push_back(home + "/.local/bin");
  }
  if (!envIs("VESK_NO_LOGIN_ENV", "1") && !envIs("VESK_AGY_LOGIN", "0") && !config::Isolated()) {
    for (std::string& d : subenv::RegistryPathDirs()) dirs.push_back(std::move(d));
  }
  return dirs;
}

std::vector<std::string> BuildEnv() {
  return subenv::Build({.ExtraPathDirs = platformExtraPathDirs()});
}

std::vector<std::string> BuildSessionEnv(const std::string& id) {
  return subenv::Build({.ExtraPathDirs = platformExtraPathDirs(), .SessionID = id});
}

// Null stands for no hint. Anything short of a boolean true, including a meta that does not
// decode, counts as no support.
jsx::ObjectPtr newSessionMeta(const acp::AgentCapabilities& caps) {
  if (caps.meta.empty()) return nullptr;
  Result<jsx::Value> meta = jsx::Decode(caps.meta);
  if (!meta) return nullptr;
  const bool* append = jsx::Path(*meta, {"antigravity", "systemPrompt", "append"}).AsBool();
  if (!append || !*append) return nullptr;
  return jsx::Obj(
      {{"antigravity", jsx::Obj({{"systemPrompt", jsx::Obj({{"append", kSkillHint}})}})}});
}

// The order matters: a failure with its own code wins, an empty message means no error and gives
// 200, and the refusals are searched for inside the text, so a wrapped one is found and returned
// with its wrapping.
std::pair<int, std::string> ErrorStatus(const RuntimeError& err) {
  if (err.IsFail()) return {err.code, err.msg};
  if (err.msg.empty()) return {200, ""};
  for (const std::string& known :
       {errNotInstalled(), std::string(kErrNotLoggedIn), std::string(kErrRunningInTerminal)}) {
    if (err.msg.find(known) != std::string::npos) return {409, err.msg};
  }
  return {500, alerts::ErrorText(err.msg)};
}

// --- The runtime ---------------------------------------------------------------------

Runtime::Runtime(ChangeFn onChange)
    : onChange_(std::move(onChange)), quota_(std::make_unique<QuotaCache>(onChange_)) {}

std::unique_ptr<Runtime> Runtime::newRuntime(ChangeFn onChange, TitleFn onTitle,
                                             ReachFn reachable) {
  // Built in two steps because the hooks capture `this`: the object must exist before the shared
  // runtime gets them. They read `shared_` when called, not while being made, as it is still null
  // then.
  std::unique_ptr<Runtime> rt(new Runtime(std::move(onChange)));
  rt->shared_ =
      std::make_unique<acpruntime::Runtime>(rt->hooks(std::move(onTitle), std::move(reachable)));
  return rt;
}

acpruntime::Hooks Runtime::hooks(TitleFn onTitle, ReachFn reachable) {
  acpruntime::Hooks h;
  h.Name = "Antigravity";
  h.ClientInfo = {"vesk", VESK_VERSION};
  h.CommandSpec = [](bool skip) {
    return commandFor([&](const std::string& bin) { return ACPArgv(bin, skip); });
  };
  h.CommandSpecForSession = [](const std::string& id, bool skip) {
    return commandFor([&](const std::string& bin) { return ACPArgvForSession(bin, id, skip); });
  };
  h.BuildEnv = [](const std::string&, const std::string& id) {
    return id.empty() ? BuildEnv() : BuildSessionEnv(id);
  };
  // Trust is a courtesy to the agent: a settings file it cannot take does
  // not stop the session.
  h.BeforeCreate = [](const std::string& cwd) -> acpruntime::RtStatus {
    (void)TrustWorkspace(cwd);
    return {};
  };
  h.NewSessionMeta = newSessionMeta;
  h.BeforeResume = [this](const std::string& id, const std::string& cwd) {
    return beforeResume(id, cwd);
  };
  h.FallbackLoadOnResume = false;
  h.ApplySessionState = applySessionState;
  h.ApplyConfigOptions = applyConfigOptions;
  h.ApplyInitialConfig = applyConfigSwitch;
  h.ApplyConfigSwitch = applyConfigSwitch;
  h.RestoreConfig = [this](acpruntime::Session& s, const std::string& model,
                           const std::string& effort) {
    restoreConfig(*shared_, s, model, effort);
  };
  h.BeforePromptLaunch = transcriptSize;
  h.HasTurnReplyAfter = hasTurnReplyAfter;
  h.OnPromptLaunched = [this](const acpruntime::SessionPtr&) { startIdleGuard(); };
  h.FormatError = [](const std::string& text) { return alerts::ErrorText(text); };
  h.AcceptEmptyStopReason = false;
  h.OnChange = onChange_;
  h.OnTitle = std::move(onTitle);
  h.ClassifyAuthError = classifyAuthError(std::move(reachable));
  h.OnAuthResult = [this](bool ok) {
    if (MarkAuth(ok) && onChange_) onChange_();
  };
  // Turns that end close together lead to one fetch, since each TriggerSoon restarts the quiet
  // period.
  h.OnTurnComplete = [this](const acpruntime::SessionPtr& s) {
    if (!shared_->IsStaleSession(s)) quota_->TriggerSoon();
  };
  h.OnSessionReady = [this](const acpruntime::SessionPtr&) { quota_->Warmup(); };
  // A send to a session without a process keeps the runtime's 409 "会话未打开".
  auto rebind = std::make_shared<acpruntime::AuthRebindHooks>();
  rebind->DiskFingerprint = DiskAuthFingerprint;
  rebind->IdentityFingerprint = CachedIdentityHash;
  rebind->DetectFreshChange = detectAuthChangeFresh;
  // The model list is dropped along with the login. Resetting the quota also voids a fetch still
  // running, so numbers of the former account cannot be stored afterwards.
  rebind->OnInvalidateAuth = [this] {
    ForgetLogin();
    InvalidateModels();
    quota_->Reset();
  };
  rebind->OnLoggedOut = [this] {
    ForgetLogin();
    (void)MarkAuth(false);
    quota_->Reset();
  };
  rebind->IsAuthOrQuotaError = [](const std::string& text) {
    return text.starts_with("Google 账号需要安全验证") || acpruntime::IsAuthOrQuotaError(text);
  };
  h.AuthRebind = std::move(rebind);
  return h;
}

// Finds the home the session can run in and refuses when the session is locked there. The isolated
// home is tried first, then the agent's own, and a copy is made only when neither can run it. The
// refusal text is one that ErrorStatus maps to 409.
acpruntime::RtStatus Runtime::beforeResume(const std::string& id, const std::string& cwd) {
  const std::string iso = IsolatedHome();
  if (!hasRunnableSessionInHome(iso, id)) {
    const std::string home = Home();
    if (hasRunnableSessionInHome(home, id)) {
      if (LockHeldIn(home, id))
        return std::unexpected(RuntimeError::Plain(std::string(kErrRunningInTerminal)));
      return {};
    }
    // A session only in a read-only home is copied into the isolated home
    // before it runs there.
    auto [title, custom] = lookupCustomTitle(id);
    if (Status st = EnsureIsolatedClone(agent::Ctx::Background(), id, title, custom); !st)
      return std::unexpected(RuntimeError::Plain(st.error().message));
    if (!IsIsolatedSession(id)) return {};
  }
  if (LockHeldIn(iso, id))
    return std::unexpected(RuntimeError::Plain(std::string(kErrRunningInTerminal)));
  (void)TrustWorkspaceIn(iso, cwd);
  return {};
}

Runtime::~Runtime() {
  // The process-wide login state may hold our change callback.
  ForgetLoginCallback();
  // Shutdown sets the guard thread's stop flag, so the join must follow it. The shared runtime is
  // then destroyed by hand while the quota cache and the title lock, which its hooks use, still
  // exist; by declaration order the lock would be gone first.
  Shutdown(agent::Ctx::Background());
  if (guard_.joinable()) guard_.join();
  shared_.reset();
}

void Runtime::SetCustomTitleLookup(
    std::function<std::pair<std::string, bool>(const std::string&)> fn) {
  std::lock_guard lock(titleMu_);
  customTitleFn_ = std::move(fn);
}

std::pair<std::string, bool> Runtime::lookupCustomTitle(const std::string& id) {
  // The lookup is called on a copy, outside the lock, so it may take long or set a new function
  // without a deadlock.
  std::function<std::pair<std::string, bool>(const std::string&)> fn;
  {
    std::lock_guard lock(titleMu_);
    fn = customTitleFn_;
  }
  if (!fn) return {"", false};
  return fn(id);
}

// Without an installed `agy` nothing is started. The quota is fetched ahead only when there are
// sessions; the login and the model list are asked for either way.
void Runtime::Warmup(bool hasSessions) {
  if (Bin().empty()) return;
  (void)triggerOrJoinLoginRefresh(onChange_);
  (void)Models();
  if (hasSessions) quota_->Warmup();
}

void Runtime::Disconnect(const agent::Ctx& ctx) {
  quota_->Stop();
  shared_->Disconnect(ctx);
}

void Runtime::Shutdown(const agent::Ctx& ctx) {
  {
    // Set under the lock so that a thread between testing the flag and going to sleep cannot miss
    // the wake-up. The destructor calls Shutdown again after an explicit call, so it must bear
    // running twice.
    std::lock_guard lock(guardMu_);
    stopped_ = true;
  }
  guardCv_.notify_all();
  Disconnect(ctx);
}

std::optional<Snap> Runtime::Snapshot(std::string_view id) {
  std::optional<acpruntime::Snap> s = shared_->Snapshot(id);
  if (!s) return std::nullopt;
  return Snap{acpruntime::ToPlain(*s)};
}

std::map<std::string, Snap> Runtime::Snapshots() {
  std::map<std::string, Snap> out;
  for (auto& [id, s] : shared_->Snapshots()) out.emplace(id, Snap{acpruntime::ToPlain(s)});
  return out;
}

std::vector<commands::Command> Runtime::Commands(std::string_view id,
                                                 const std::vector<commands::Command>& base) {
  return acpruntime::MergeAvailableCommands(base, shared_->AvailableCommands(id));
}

// --- Text-only runtime -----------------------------------------------------------------

acpruntime::RtResult<std::unique_ptr<acpruntime::Runtime>> NewTextOnlyRuntime(
    const std::string& folder, std::function<void()> onChange) {
  if (Bin().empty()) return std::unexpected(RuntimeError::Plain(errNotInstalled()));
  const std::string home = folder + "/antigravity-cli";
  // mkdir makes one level and fails on an existing directory, so `folder` must exist and each call
  // needs a fresh one. After a later failure the directory stays behind.
  if (::mkdir(home.c_str(), 0700) != 0)
    return std::unexpected(RuntimeError::Plain(Error::FromErrno("mkdir " + home, errno).message));
  const std::string agentHome = Home();
  if (auto st = clikit::CopyLoginFile(agentHome, home, "antigravity-oauth-token-unified"); !st)
    return std::unexpected(RuntimeError::Plain(st.error().message));
  // This file sits one level above the home on both sides: with a Home() of /a/b it is taken from
  // /a and put into `folder`, the parent of the new home.
  if (auto st = clikit::CopyLoginFile(config::DirOf(config::CleanPath(agentHome)), folder,
                                      "antigravity-unified-session");
      !st)
    return std::unexpected(RuntimeError::Plain(st.error().message));
  if (auto st = config::WriteFile(home + "/settings.json", kTextOnlySettings); !st)
    return std::unexpected(RuntimeError::Plain(st.error().message));

  acpruntime::Hooks h;
  h.Name = "Antigravity";
  h.ClientInfo = {"vesk", VESK_VERSION};
  // `home` is captured by value because the hook outlives this function; the inner lambda runs at
  // once and may use references.
  h.CommandSpec = [home](bool) {
    return commandFor([&](const std::string& bin) {
      std::vector<std::string> argv = ACPArgvForHome(bin, home, false);
      argv.push_back("--include-default-customizations=false");
      return argv;
    });
  };
  h.BuildEnv = [](const std::string&, const std::string&) { return BuildEnv(); };
  // A failure to record trust stops the session here, while Runtime::hooks ignores it.
  h.BeforeCreate = [home](const std::string& cwd) -> acpruntime::RtStatus {
    if (auto st = TrustWorkspaceIn(home, cwd); !st)
      return std::unexpected(RuntimeError::Plain(st.error().message));
    return {};
  };
  h.ApplySessionState = applySessionState;
  h.ApplyConfigOptions = applyConfigOptions;
  h.ApplyInitialConfig = applyConfigSwitch;
  h.FormatError = [](const std::string& text) { return alerts::ErrorText(text); };
  h.ClassifyAuthError = classifyAuthError(googleOAuthReachable);
  h.OnChange = std::move(onChange);
  return std::make_unique<acpruntime::Runtime>(std::move(h));
}

}  // namespace vesk::agy
