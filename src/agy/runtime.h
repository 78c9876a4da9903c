// Antigravity sessions on the shared ACP runtime: one `agy` process per live
// session, with every hook of the runtime filled with Antigravity behaviour
// (command lines and homes, environment, the session meta, trust, models,
// turn completion read from the transcript), the error mapping, and a
// text-only runtime without tools for the fast-model backend.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "acp/protocol.h"
#include "acpruntime/runtime.h"
#include "agy/quota.h"
#include "agent/ctx.h"
#include "commands/commands.h"
#include "usage/usage.h"

namespace vesk::agy {

// The package's three refusals; `ErrorStatus` answers each with 409, also
// when another text wraps it.
std::string errNotInstalled();
inline constexpr std::string_view kErrNotLoggedIn =
    "Antigravity 尚未登录，请在电脑端 Vesk 中登录后重试";
inline constexpr std::string_view kErrRunningInTerminal =
    "该会话正在电脑终端中运行，关闭后再从 Vesk 打开";

// Appended to the agent's system prompt when it offers that.
inline constexpr std::string_view kSkillHint =
    "需要管理会话、操作网页或桌面应用时先加载 vesk "
    "技能；用户要求开子会话、分会话或可单独查看、插话的并行任务时，一律加载 vesk 技能用 vesk new "
    "建子会话，不用内置子代理。";

// One live session as the provider reads it.
struct Snap : acpruntime::PlainSnap {
  std::optional<usage::Usage> Usage() const;
};

// The environment of every `agy` the package runs; with the session's id in
// `VESK_SESSION_ID` for a resumed session.
std::vector<std::string> BuildEnv();
std::vector<std::string> BuildSessionEnv(const std::string& id);
// ~/.gemini/bin and ~/.local/bin, then the login shell's PATH folders unless
// `VESK_NO_LOGIN_ENV` is "1", `VESK_AGY_LOGIN` is "0" or the data home is
// isolated.
std::vector<std::string> platformExtraPathDirs();

// The `_meta` of session/new: the skill hint when the agent says its system
// prompt takes an appendix (`_meta.antigravity.systemPrompt.append` true).
jsx::ObjectPtr newSessionMeta(const acp::AgentCapabilities& caps);

// (status, message): a `Fail` its own, the package's refusals 409, anything
// else 500 with the user's text.
std::pair<int, std::string> ErrorStatus(const acpruntime::RuntimeError& err);

// --- Turn completion from the transcript ---------------------------------------------

// The size of the session's transcript; 0 when it cannot be examined.
int64_t transcriptSize(const std::string& id);
// Whether the last typed step after `offset` is a reply or an error.
bool hasTurnReplyAfter(const std::string& id, int64_t offset);
struct TranscriptProbe {
  bool done = false;
  int64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modTime;
};
// Whether the transcript's last complete line (read from at most the last
// 512 KiB after `offset`) is a finished reply, or a finished compaction.
TranscriptProbe probeTranscriptDone(const std::string& path, int64_t offset, bool compacting);

// Thread-safe. The hooks run on the shared runtime's tasks; the idle guard
// is one thread of its own, started by the first prompt and stopped by
// `Shutdown` (or the destructor).
class Runtime {
 public:
  using ChangeFn = std::function<void()>;
  using TitleFn = std::function<void(const std::string& id, const std::string& title)>;
  using ReachFn = std::function<bool(const agent::Ctx&)>;

  // `reachable` tells login trouble from network trouble.
  static std::unique_ptr<Runtime> newRuntime(ChangeFn onChange, TitleFn onTitle, ReachFn reachable);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The shared runtime every session operation goes through.
  acpruntime::Runtime& Shared() { return *shared_; }
  acpruntime::Runtime* operator->() { return shared_.get(); }

  void SetCustomTitleLookup(std::function<std::pair<std::string, bool>(const std::string&)> fn);
  std::pair<std::string, bool> lookupCustomTitle(const std::string& id);

  // The change callback given to `newRuntime`.
  const ChangeFn& OnChange() const { return onChange_; }
  // The quota cache of this runtime.
  QuotaCache* Quota() { return quota_.get(); }

  void Warmup(bool hasSessions);
  void Disconnect(const agent::Ctx& ctx);
  void Shutdown(const agent::Ctx& ctx);

  std::optional<Snap> Snapshot(std::string_view id);
  std::map<std::string, Snap> Snapshots();
  std::vector<commands::Command> Commands(std::string_view id,
                                          const std::vector<commands::Command>& base);

  // The idle guard's steps (exposed for tests).
  void startIdleGuard();
  void checkBgIdleProcs();
  void checkBgIdleProc(const acpruntime::SessionPtr& s);

 private:
  explicit Runtime(ChangeFn onChange);
  acpruntime::Hooks hooks(TitleFn onTitle, ReachFn reachable);
  acpruntime::RtStatus beforeResume(const std::string& id, const std::string& cwd);
  void idleGuardLoop();

  ChangeFn onChange_;
  std::unique_ptr<QuotaCache> quota_;
  std::unique_ptr<acpruntime::Runtime> shared_;

  std::mutex titleMu_;
  std::function<std::pair<std::string, bool>(const std::string&)> customTitleFn_;  // guarded

  std::mutex guardMu_;
  std::condition_variable guardCv_;
  bool stopped_ = false;       // guarded by guardMu_: `Shutdown` ran
  bool guardStarted_ = false;  // guarded by guardMu_
  std::thread guard_;          // started under guardMu_, joined by the destructor
};

// A runtime for one-shot text turns without tools, in a private home below
// `folder` (made here: an existing one is an error) holding copies of the
// login files and settings that deny every tool.
acpruntime::RtResult<std::unique_ptr<acpruntime::Runtime>> NewTextOnlyRuntime(
    const std::string& folder, std::function<void()> onChange);
// The exact settings.json of the text-only home.
inline constexpr std::string_view kTextOnlySettings =
    R"json({"permissions":{"deny":["command(*)","read_file(*)","write_file(*)","read_url(*)","execute_url(*)","download_url(*)","mcp(*)"]}})json";

}  // namespace vesk::agy
