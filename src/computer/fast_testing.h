// A scripted fast model for tests: each turn delivers its lines from a
// task of its own (as the service's backend does), with a pause before
// each, then ends with its text or its error; every turn's request is
// recorded, with whether its image existed while the turn ran.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "computer/fast_config.h"

namespace vesk::computer::testing {

struct ScriptedTurn {
  std::vector<std::string> lines;
  std::chrono::milliseconds lineDelay{0};  // before each line
  std::optional<Error> error;              // the turn fails with this after its lines
};

struct TurnRecord {
  FastTurnRequest request;
  bool imageExisted = false;
  unsigned imageMode = 0;  // its permission bits while the turn ran
  std::chrono::milliseconds deadlineIn{0};  // the turn scope's time left at its start
  int delivered = 0;                         // lines the handler heard
};

// One agent, "claude", logged in and offering "claude-haiku-4-5" with a low effort.
inline std::vector<computerapi::FastModelAgentInfo> ReadyCatalog() {
  return {computerapi::FastModelAgentInfo{
      .Kind = "claude",
      .Name = "Claude Code",
      .Installed = true,
      .LoggedIn = true,
      .Available = true,
      .Status = "已登录可用",
      .Models = {{.Value = "claude-haiku-4-5", .Label = "Haiku 4.5"}},
      .Efforts = {{.Value = "low", .Label = "低"}}}};
}

class FakeFastBackend final : public FastAgentBackend {
 public:
  void AddTurn(ScriptedTurn t) {
    std::lock_guard lock(mu_);
    turns_.push_back(std::move(t));
  }
  void SetCatalog(std::vector<computerapi::FastModelAgentInfo> c) {
    std::lock_guard lock(mu_);
    catalog_ = std::move(c);
  }
  void SetTestOutcome(FastTestOutcome t) {
    std::lock_guard lock(mu_);
    test_ = std::move(t);
  }
  std::vector<TurnRecord> Turns() {
    std::lock_guard lock(mu_);
    return records_;
  }
  struct TestCall {
    std::string agent, model, effort;
    bool fast = false;
  };
  std::vector<TestCall> TestCalls() {
    std::lock_guard lock(mu_);
    return tests_;
  }
  int Resets() {
    std::lock_guard lock(mu_);
    return resets_;
  }
  int CatalogCalls() {
    std::lock_guard lock(mu_);
    return catalogCalls_;
  }

  std::vector<computerapi::FastModelAgentInfo> Catalog(const Scope&) override {
    std::lock_guard lock(mu_);
    ++catalogCalls_;
    return catalog_;
  }
  void ResetHotSession() override {
    std::lock_guard lock(mu_);
    ++resets_;
  }
  bool SupportsFastMode(std::string_view agent) override { return agent == "codex"; }
  FastTestOutcome TestConnection(const Scope&, std::string_view agent, std::string_view model,
                                 std::string_view effort, bool fast) override {
    std::lock_guard lock(mu_);
    tests_.push_back({std::string(agent), std::string(model), std::string(effort), fast});
    return test_;
  }

  Result<std::string> StreamTurn(const Scope& scope, const FastTurnRequest& req,
                                 const std::function<bool(std::string_view)>& onLine) override {
    ScriptedTurn t;
    size_t index = 0;
    {
      std::lock_guard lock(mu_);
      struct stat st;
      const bool exists = !req.ImagePath.empty() && ::stat(req.ImagePath.c_str(), &st) == 0;
      records_.push_back({.request = req,
                          .imageExisted = exists,
                          .imageMode = exists ? static_cast<unsigned>(st.st_mode & 07777) : 0u,
                          .deadlineIn = std::chrono::duration_cast<std::chrono::milliseconds>(
                              scope.Deadline() - Scope::Clock::now())});
      index = records_.size() - 1;
      if (turns_.empty()) return Fail(Code::kUnavailable, "快速模型未返回内容");
      t = std::move(turns_.front());
      turns_.pop_front();
    }
    int delivered = 0;
    std::string text;
    std::thread turn([&] {
      bool more = true;
      for (const auto& line : t.lines) {
        if (t.lineDelay.count() > 0 && !scope.Sleep(t.lineDelay)) return;
        if (!text.empty()) text += '\n';
        text += line;
        if (!more) continue;  // the turn runs on, unheard
        ++delivered;
        more = onLine(line);
      }
    });
    turn.join();
    {
      std::lock_guard lock(mu_);
      records_[index].delivered = delivered;
    }
    if (auto cause = scope.Cause()) return Fail(*cause);
    if (t.error) return Fail(*t.error);
    if (text.empty()) return Fail(Code::kUnavailable, "快速模型未返回内容");
    return text;
  }

 private:
  std::mutex mu_;
  std::deque<ScriptedTurn> turns_;                          // guarded by mu_
  std::vector<TurnRecord> records_;                         // guarded by mu_
  std::vector<computerapi::FastModelAgentInfo> catalog_ = ReadyCatalog();  // guarded by mu_
  FastTestOutcome test_{.latencyMs = 12, .reply = "OK"};   // guarded by mu_
  std::vector<TestCall> tests_;                            // guarded by mu_
  int resets_ = 0;                                          // guarded by mu_
  int catalogCalls_ = 0;                                    // guarded by mu_
};

}  // namespace vesk::computer::testing
