// The fast model: an installed, logged-in agent driven as a text-only model
// for short desktop goals. This holds the user's choice of it
// (fast-model.json in the data home, checked and normalised), the views
// built from the backend's agent catalog, and `FastAgentBackend`, the
// contract through which desktop control runs model turns (the service
// implements it).
//
// fast-model.json is not a versioned store: it carries no `schemaVersion`,
// is written through "<file>.tmp" and a rename (owner-only), and a file
// that does not decode is ignored, kept aside before the first save.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "computer/scope.h"
#include "computerapi/fast_model.h"

namespace vesk::computer {

struct FastTurnRequest {
  std::string Agent;
  std::string Model;
  std::string Effort;
  bool Fast = false;
  std::string Prompt;
  std::string ImagePath;  // a screenshot to attach; empty for none
};

struct FastTestOutcome {
  int64_t latencyMs = 0;
  std::string reply;
  std::optional<Error> error;  // the turn's failure, with the latency still set
};

class FastAgentBackend {
 public:
  virtual ~FastAgentBackend() = default;
  // The agents that can serve, with install, login and disabled state and
  // their model and effort choices.
  virtual std::vector<computerapi::FastModelAgentInfo> Catalog(const Scope& scope) = 0;
  // Forgets every warm worker: the next turn starts with the current settings.
  virtual void ResetHotSession() = 0;
  // One model turn: `onLine` hears each complete output line in order and
  // answers false when it wants no more. The final text.
  [[nodiscard]] virtual Result<std::string> StreamTurn(const Scope& scope, const FastTurnRequest& req,
                                                       const std::function<bool(std::string_view line)>& onLine) = 0;
  // Whether the agent has a fast mode for models its catalog does not list.
  virtual bool SupportsFastMode(std::string_view agent) = 0;
  // A short probe turn.
  virtual FastTestOutcome TestConnection(const Scope& scope, std::string_view agent, std::string_view model,
                                         std::string_view effort, bool fast) = 0;
};

// The normalised value when acceptable (an empty input stays empty), else
// none. Agent kinds and efforts: trimmed, lower-cased, at most 32 bytes of
// a-z, 0-9, "-" and "_" ("auto" is no agent kind). Models: trimmed, at most
// 160 bytes of valid UTF-8 without control characters.
std::optional<std::string> normalizeFastAgent(std::string_view s);
std::optional<std::string> normalizeFastModel(std::string_view s);
std::optional<std::string> normalizeFastEffort(std::string_view s);
// 0 or less: the default; else into 3..30 and 10..300.
int64_t clampFastSteps(int64_t n);
int64_t clampFastTimeout(int64_t sec);

// What a catalog says about one agent and model.
struct FastModelLookup {
  const computerapi::FastModelAgentInfo* agent = nullptr;  // into the catalog; null when not listed
  std::string label;                                       // the model's catalog label
  bool fast = false;                                       // a fast mode is offered
};
FastModelLookup lookupFastModel(FastAgentBackend* backend,
                                const std::vector<computerapi::FastModelAgentInfo>& catalog,
                                std::string_view agent, std::string_view model);

// A short display label: the catalog label without a remark in brackets,
// else a family name found in the model id ("Haiku"), else the id.
std::string ShortFastModelLabel(std::string_view model, std::string_view label);

// The members of an update; absent ones stay as they are.
struct FastModelUpdate {
  std::optional<bool> enabled;
  std::optional<std::string> agent;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<bool> fast;
  std::optional<int64_t> maxSteps;
  std::optional<int64_t> timeoutSec;
};

class FastConfigStore {
 public:
  // Loads `<dir>/fast-model.json` (or, when it is missing, one of its two
  // older names, which is then written under the new one). An empty `dir`
  // keeps the settings in memory only.
  explicit FastConfigStore(std::string dir);
  FastConfigStore(const FastConfigStore&) = delete;
  FastConfigStore& operator=(const FastConfigStore&) = delete;

  computerapi::FastModelConfig Config() const;

  struct Updated {
    computerapi::FastModelConfig config;
    // The backend's warm workers no longer match: agent, model, effort or
    // the fast flag changed, or the fast model was switched off.
    bool reset = false;
  };
  // Checks every member first; a refusal or a failed save changes nothing.
  [[nodiscard]] Result<Updated> Update(const FastModelUpdate& u);

  computerapi::FastModelSummary Summary(FastAgentBackend* backend,
                                        const std::vector<computerapi::FastModelAgentInfo>& catalog) const;
  computerapi::FastModelPublic BuildPublic(FastAgentBackend* backend,
                                           const std::vector<computerapi::FastModelAgentInfo>& catalog) const;

 private:
  void load();
  [[nodiscard]] vesk::Status saveLocked(const computerapi::FastModelConfig& c);

  const std::string dir_;
  const std::string path_;  // empty: in memory only
  mutable std::mutex mu_;
  computerapi::FastModelConfig cfg_;  // guarded by mu_
  bool damaged_ = false;              // the file did not decode; guarded by mu_
};

}  // namespace vesk::computer
