#include "codex/history.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "codex/format.h"

namespace vesk::codex {

namespace {

double nowMs() {
  using namespace std::chrono;
  return double(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// The key prefix of each item type that shows in the conversation; empty
// for the types that show nothing.
std::string_view prefixOf(const ThreadItem& item) {
  const std::string& t = item.Type;
  bool hasText = !jsx::Trim(item.Text).empty();
  if (t == "userMessage") return "user:";
  if (t == "hookPrompt") return "hook:";
  if (t == "agentMessage") return hasText ? "agent:" : "";
  if (t == "reasoning") return extractReasoningText(item).empty() ? "" : "reason:";
  if (t == "plan") return hasText ? "plan:" : "";
  if (t == "commandExecution") return "cmd-call:";
  if (t == "fileChange") return "fc-call:";
  if (t == "mcpToolCall" || t == "dynamicToolCall") return "tool-call:";
  if (t == "webSearch") return "ws-call:";
  if (t == "imageView" || t == "viewImage") return "iv-call:";
  if (t == "imageGeneration") return "ig-call:";
  if (t == "contextCompaction") return "compact:";
  if (t == "collabAgentToolCall") return "sub-call:";
  return "";
}

}  // namespace

bool threadHistory::ingestThreadItemLocked(std::string_view turnID, const imageSizes*,
                                           double time, const ThreadItem& item) {
  std::string_view prefix = prefixOf(item);
  if (prefix.empty()) return false;
  std::string itemKey = !item.ID.empty()
                            ? item.ID
                            : fmt::format("{}:{}:{}", turnID, item.Type, entries.size());
  std::string key = std::string(prefix) + itemKey;
  if (!seenKeys.insert(key).second) return false;
  entries.push_back({int64_t(entries.size()) + 1, key, std::string(turnID),
                     time > 0 ? time : nowMs(), item});
  if (item.Type == "userMessage" && !turnID.empty()) turnHasUser.emplace(turnID);
  return true;
}

bool threadHistory::ingestThreadItemWithSizes(std::string_view turnID, const imageSizes* sizes,
                                              double time, const ThreadItem& item) {
  std::unique_lock lk(mu);
  return ingestThreadItemLocked(turnID, sizes, time > 0 ? time : nowMs(), item);
}

bool threadHistory::ingestTurnPlan(std::string_view turnID, std::string_view explanation,
                                   const std::vector<TurnPlanStep>& steps, double time) {
  PlanTodo plan = formatTurnPlanTodo(explanation, steps);
  if (plan.signature.empty()) return false;
  std::unique_lock lk(mu);
  auto it = lastPlanSig.find(turnID);
  if (it != lastPlanSig.end() && it->second == plan.signature) return false;
  lastPlanSig[std::string(turnID)] = plan.signature;
  std::string planID = fmt::format("plan-{}-{}", turnID, entries.size() + 1);
  ThreadItem row{.Type = "plan", .ID = planID, .Text = plan.checklist};
  std::string key = "plan-call:" + planID;
  seenKeys.insert(key);
  entries.push_back({int64_t(entries.size()) + 1, key, std::string(turnID),
                     time > 0 ? time : nowMs(), row});
  return true;
}

void threadHistory::recordTurnDiff(std::string_view turnID, std::string_view diff) {
  if (turnID.empty() || jsx::Trim(diff).empty()) return;
  std::unique_lock lk(mu);
  turnDiffs[std::string(turnID)] = std::string(diff);
}

bool threadHistory::Loaded() const {
  std::shared_lock lk(mu);
  return loaded;
}
void threadHistory::MarkLoaded() {
  std::unique_lock lk(mu);
  loaded = true;
}
size_t threadHistory::Len() const {
  std::shared_lock lk(mu);
  return entries.size();
}
std::vector<histEntry> threadHistory::Entries() const {
  std::shared_lock lk(mu);
  return entries;
}
std::string threadHistory::TurnDiff(std::string_view turnID) const {
  std::shared_lock lk(mu);
  auto it = turnDiffs.find(turnID);
  return it == turnDiffs.end() ? "" : it->second;
}

}  // namespace vesk::codex
