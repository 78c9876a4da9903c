// The fast-model backend: short goal-driven turns on an agent program the
// user has installed and signed in to, with one warm text-only session (a
// hot worker) per business ("computer", "browser", "probe"), the reply
// handed on line by line while the agent writes it, idle workers shut down
// after 5 minutes, the agents' catalog and the connection test.
//
// One turn runs at a time for the whole service; a caller waiting for its
// turn gives up when its own scope ends. Worker folders hold copies of the
// user's sign-in files, so they live only under the data home
// (`computer-fast-ws/`); what a crash left there is removed at start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider.h"
#include "computer/fast_config.h"
#include "server/computer/fast_drivers.h"

namespace vesk::server {

inline constexpr std::chrono::minutes kFastIdleTTL{5};
inline constexpr std::string_view kFastProbePrompt = "连通性测试：禁止调用任何工具，只回复两个字母 OK";
inline constexpr std::string_view kFastNoReply = "快速模型未返回内容";
inline constexpr std::string_view kFastConfigChanged = "快速模型配置已变更";
inline constexpr std::string_view kFastConnectionLost = "快速模型连接中断，请重试";
inline constexpr std::string_view kFastNoAgent = "未指定快速模型 Agent";

// A one-shot timer: runs `fn` after `d` on a thread of its own unless the
// returned stop function ran first. Tests give a fake clock.
using fastTimerFn = std::function<std::function<void()>(std::chrono::milliseconds d, std::function<void()> fn)>;

// What the catalog reads of the service: the registered provider of a kind
// (null when none) and whether the user turned the kind off.
struct FastProviders {
  std::function<agent::Provider*(std::string_view kind)> named;
  std::function<bool(std::string_view kind)> disabled;
};

struct FastBackendOptions {
  std::string home;  // the data home; the workers' folder is `computer-fast-ws` in it
  std::chrono::milliseconds idleTTL = kFastIdleTTL;  // 0 or less: never reclaimed
  fastDriverFactory factory;                         // empty: `defaultFastDriverFactory`
  fastTimerFn timer;                                 // empty: real timers
  FastProviders providers;                           // empty: an empty catalog
};

class subscriptionFastBackend final : public computer::FastAgentBackend {
 public:
  using LineFn = std::function<bool(std::string_view line)>;

  explicit subscriptionFastBackend(FastBackendOptions o);
  // Closes every worker and waits for the idle timers.
  ~subscriptionFastBackend() override;
  subscriptionFastBackend(const subscriptionFastBackend&) = delete;
  subscriptionFastBackend& operator=(const subscriptionFastBackend&) = delete;

  std::vector<computerapi::FastModelAgentInfo> Catalog(const computer::Scope& scope) override;
  void ResetHotSession() override;
  [[nodiscard]] Result<std::string> StreamTurn(const computer::Scope& scope, const computer::FastTurnRequest& req,
                                               const LineFn& onLine) override;
  bool SupportsFastMode(std::string_view agent) override;
  computer::FastTestOutcome TestConnection(const computer::Scope& scope, std::string_view agent,
                                           std::string_view model, std::string_view effort, bool fast) override;

  // A turn of `business` ("computer", "browser" or "probe"). On failure
  // the text so far comes with the error (`partial`).
  struct TurnResult {
    std::string text;
    std::optional<Error> error;
  };
  TurnResult StreamFastTurn(const computer::Scope& scope, std::string_view business, std::string_view agent,
                            std::string_view model, std::string_view effort, bool fast, std::string_view prompt,
                            std::string_view imagePath, const LineFn& onLine);

  // The folder the workers live in.
  const std::string& BaseDir() const { return base_; }

 private:
  struct wakeQueue;
  struct hotFastWorker;
  using WorkerPtr = std::shared_ptr<hotFastWorker>;

  TurnResult streamTurn(const computer::Scope& scope, const LineFn& onLine, std::string_view business,
                        std::string_view agent, std::string_view model, std::string_view effort, bool fast,
                        std::string_view prompt, std::string_view imagePath);
  Result<WorkerPtr> startWorker(const computer::Scope& scope, const std::string& business, const std::string& kind,
                                const std::string& model, const std::string& effort, bool fast,
                                const std::string& prompt, const std::vector<agent::Part>& parts);
  TurnResult consumeStreamingTurn(const computer::Scope& scope, const WorkerPtr& w, const LineFn& onLine);
  void scheduleIdleReclaim(const WorkerPtr& w);
  bool reclaim(const WorkerPtr& w, uint64_t idleGen);
  void closeWorker(const WorkerPtr& w);
  // The turn lock, given up when `scope` ends first.
  std::optional<Error> acquireRun(const computer::Scope& scope);
  void releaseRun();

  const std::string base_;
  const std::chrono::milliseconds idleTTL_;
  const fastDriverFactory factory_;
  const fastTimerFn timer_;
  const FastProviders providers_;

  std::mutex runMu_;
  std::condition_variable_any runCv_;
  bool running_ = false;  // guarded by runMu_: a turn holds the service's one turn slot

  std::mutex stateMu_;  // never held while an agent is called
  std::map<std::string, WorkerPtr, std::less<>> hot_;  // guarded by stateMu_
  uint64_t resetGen_ = 0;                             // guarded by stateMu_

  struct timers;
  std::shared_ptr<timers> timers_;  // the real timers; null when `timer` was given
};

// Trailing lines after a finished turn: the rest of `text` after `offset`,
// split at line feeds (one carriage return dropped), blank pieces skipped.
void flushTrailingLine(std::string_view text, size_t offset, bool stopped,
                       const subscriptionFastBackend::LineFn& onLine);

}  // namespace vesk::server
