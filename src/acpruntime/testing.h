// The service as the providers on the shared agent runtime see it, for their
// tests: a real session list of its own, and a record of every call.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "acpruntime/provider.h"
#include "agent/provider.h"
#include "sessions/list.h"

namespace vesk::acpruntime::testing {

class RecordingHost final : public Host {
 public:
  // The list is kept in the folder `dir` (its sessions.json).
  explicit RecordingHost(const std::string& dir,
                         std::function<bool(std::string_view)> validID = agent::ValidSessionID)
      : list(sessions::New(dir)), validID_(std::move(validID)) {}

  std::string BranchOf(std::string_view) override { return "main"; }
  std::function<void()> HoldSession(std::string_view) override {
    ++held;
    return [this] { --held; };
  }
  void Invalidate() override { ++invalidated; }
  bool IsOpening(std::string_view) override { return opening > 0; }
  sessions::List* List() override { return list.get(); }
  void Log(const std::string& line) override {
    std::lock_guard lock(mu);
    logs.push_back(line);
  }
  void MarkOpening(std::string_view, int delta) override {
    opening += delta;
    maxOpening = std::max(maxOpening.load(), opening.load());
    if (delta < 0 && afterOpen) std::exchange(afterOpen, nullptr)();
  }
  void MarkTouched(std::string_view id) override {
    std::lock_guard lock(mu);
    touched.emplace_back(id);
  }
  void Poke() override { ++poked; }
  void PokeStream() override { ++streamPoked; }
  bool RowExists(std::string_view id) override {
    std::lock_guard lock(mu);
    return !missingRows.contains(std::string(id));
  }
  bool ValidSessionID(std::string_view id) override { return validID_(id); }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }

  std::unique_ptr<sessions::List> list;
  std::function<void()> afterOpen;  // once, when a wake has opened a session
  std::atomic<int> held{0}, invalidated{0}, opening{0}, maxOpening{0}, poked{0}, streamPoked{0};
  std::mutex mu;
  std::set<std::string> missingRows;  // guarded by mu
  std::vector<std::string> logs;      // guarded by mu
  std::vector<std::string> touched;   // guarded by mu

 private:
  std::function<bool(std::string_view)> validID_;
};

}  // namespace vesk::acpruntime::testing
