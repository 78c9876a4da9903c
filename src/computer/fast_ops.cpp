// The manager's fast-model operations: the settings view and its catalog,
// updating the choice, the connection test and the diagnosis of desktop
// control.
#include <fmt/format.h>

#include "base/strings.h"
#include "computer/manager.h"

namespace vesk::computer {
namespace {

constexpr std::string_view kPickAModel = "请先在设置 → 偏好设置 → 快速模型中选择一个模型";
constexpr std::string_view kNoBackend = "快速模型暂时不可用，请稍后重试";

}  // namespace

std::shared_ptr<FastAgentBackend> Manager::FastBackend() {
  std::lock_guard lock(mu_);
  return fastBackend_;
}

computerapi::FastModelPublic Manager::FastModelPublic(const Scope& scope) {
  std::shared_ptr<FastAgentBackend> backend = FastBackend();
  std::vector<computerapi::FastModelAgentInfo> catalog;
  if (backend) {
    catalog = backend->Catalog(scope);
    std::lock_guard lock(mu_);
    fastAgentsCache_ = catalog;
  }
  return fastCfg_.BuildPublic(backend.get(), catalog);
}

computerapi::FastModelSummary Manager::FastModelSummary() {
  std::shared_ptr<FastAgentBackend> backend;
  std::vector<computerapi::FastModelAgentInfo> catalog;
  {
    std::lock_guard lock(mu_);
    backend = fastBackend_;
    catalog = fastAgentsCache_;
  }
  return fastCfg_.Summary(backend.get(), catalog);
}

Result<computerapi::FastModelPublic> Manager::UpdateFastModel(const Scope& scope, const FastModelUpdate& u) {
  auto updated = fastCfg_.Update(u);
  if (!updated) return Fail(updated.error());
  if (updated->reset)
    if (auto backend = FastBackend()) backend->ResetHotSession();
  computerapi::FastModelPublic view = FastModelPublic(scope);
  if (onStateChange_) onStateChange_();
  return view;
}

Result<computerapi::FastModelTestResult> Manager::TestFastModel(const Scope& scope, std::string_view agentIn,
                                                                std::string_view modelIn, std::string_view effortIn,
                                                                std::optional<bool> fastIn) {
  std::shared_ptr<FastAgentBackend> backend = FastBackend();
  if (!backend) return Fail(Code::kUnavailable, std::string(kNoBackend));
  const std::vector<computerapi::FastModelAgentInfo> catalog = backend->Catalog(scope);
  const computerapi::FastModelConfig cfg = fastCfg_.Config();

  std::string agent(TrimSpace(agentIn));
  if (!agent.empty()) {
    auto norm = normalizeFastAgent(agent);
    if (!norm || norm->empty()) return Fail(Code::kInvalid, "不支持的 Agent：" + agent);
    agent = *norm;
  } else if (cfg.Enabled) {
    agent = cfg.Agent;
  }
  if (agent.empty()) return Fail(Code::kInvalid, std::string(kPickAModel));

  std::string model(TrimSpace(modelIn)), effort(TrimSpace(effortIn));
  bool fast = false;
  if (cfg.Enabled && agent == cfg.Agent) {
    if (model.empty()) model = cfg.Model;
    if (effort.empty()) effort = std::string(TrimSpace(cfg.Effort));
    fast = cfg.Fast;
  }
  if (fastIn) fast = *fastIn;

  FastModelLookup found = lookupFastModel(backend.get(), catalog, agent, model);
  if (found.agent && found.agent->Available) {
    if (model.empty()) return Fail(Code::kInvalid, std::string(kPickAModel));
    if (effort.empty()) effort = "low";
    fast = fast && found.fast;
    FastTestOutcome out = backend->TestConnection(scope, agent, model, effort, fast);
    if (out.error) return Fail(*out.error);
    return computerapi::FastModelTestResult{.OK = true,
                                            .Agent = agent,
                                            .Model = model,
                                            .Effort = effort,
                                            .Fast = fast,
                                            .LatencyMs = out.latencyMs,
                                            .Reply = out.reply};
  }
  const std::string name = found.agent && !found.agent->Name.empty() ? found.agent->Name : agent;
  return Fail(Code::kUnavailable, fmt::format("{} 当前未登录或未启用，无法连接测试", name));
}

computerapi::DoctorResult Manager::Doctor(const Scope& scope) {
  computerapi::Status st = Status(scope, true);
  computerapi::DoctorResult d{.HostOS = st.HostOS,
                              .Supported = st.Supported,
                              .UnsupportedReason = st.UnsupportedReason,
                              .HelperRunning = st.HelperRunning,
                              .HelperMode = st.HelperMode,
                              .HostBundleID = st.HostBundleID,
                              .HostExecutable = st.HostExecutable,
                              .ScreenLocked = st.ScreenLocked,
                              .Permissions = st.Permissions,
                              .Displays = st.Displays,
                              .ActiveDisplayID = st.ActiveDisplayID,
                              .NaturalScroll = st.NaturalScroll,
                              .SystemBlockedCount = static_cast<int64_t>(st.SystemBlocked.size()),
                              .CustomBlockedCount = static_cast<int64_t>(st.CustomBlocked.size()),
                              .FastModel = FastModelPublic(scope)};
  if (!st.Supported) {
    std::string why(TrimSpace(st.UnsupportedReason));
    d.Issues.push_back(why.empty() ? "当前操作系统暂不支持远程电脑" : why);
    return d;
  }
  auto pair = [&](std::string issue, std::string hint) {
    d.Issues.push_back(std::move(issue));
    d.Hints.push_back(std::move(hint));
  };
  if (!st.HelperRunning) pair("电脑控制尚未启动", "请在电脑上打开 Vesk 后重试");
  if (st.ScreenLocked) pair("目标电脑当前处于锁屏或息屏状态", "请先解锁电脑屏幕后再执行桌面操控");
  if (!st.Permissions.Accessibility)
    pair("尚未开启「辅助功能」权限", "前往 系统设置 → 隐私与安全性 → 辅助功能，勾选 Vesk 并重新授权");
  if (!st.Permissions.ScreenRecording)
    pair("尚未开启「屏幕录制」权限", "前往 系统设置 → 隐私与安全性 → 屏幕录制，勾选 Vesk 后重启应用");
  const computerapi::FastModelPublic& fm = d.FastModel;
  if (!fm.Enabled || fm.Agent.empty() || fm.Model.empty()) {
    d.Hints.push_back("如需启用 vesk computer do 极速闭环，请先在设置 → 偏好设置 → 快速模型中选择一个模型");
  } else if (!fm.Ready) {
    std::string why(TrimSpace(fm.Reason));
    pair(why.empty() ? "快速模型当前不可用" : why, "请在设置 → 偏好设置 → 快速模型中选择一个已登录可用的模型");
  }
  return d;
}

}  // namespace vesk::computer
