// The fast model's records: the stored choice (the whole of
// fast-model.json), the agent catalog the backend reports, the settings view,
// the overview's short form and the connection test's result. JSON rules:
// json.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "computerapi/json.h"
#include "jsx/jsx.h"

namespace vesk::computerapi {

inline constexpr int64_t kDefaultFastMaxSteps = 15;
inline constexpr int64_t kDefaultFastTimeoutSec = 60;

struct FastModelConfig {
  bool Enabled = false;  // always written
  std::string Agent;     // normalised agent kind
  std::string Model;
  std::string Effort;
  bool Fast = false;
  int64_t MaxSteps = 0;    // always written; 3 to 30
  int64_t TimeoutSec = 0;  // left out when 0; 10 to 300
  bool operator==(const FastModelConfig&) const = default;
};

// One model or effort an agent offers.
struct FastModelOption {
  std::string Value;
  std::string Label;
  std::string Provider;  // left out when empty
  std::string Cost;      // left out when empty
  bool Hidden = false;
  std::vector<std::string> Efforts;
  bool Fast = false;  // the model offers a fast mode
  bool operator==(const FastModelOption&) const = default;
};

// One agent that can serve as fast model.
struct FastModelAgentInfo {
  std::string Kind;
  std::string Name;  // display name
  bool Installed = false;
  bool LoggedIn = false;
  bool Disabled = false;  // switched off in the service's settings; left out when false
  bool Available = false;
  std::string Status;  // a short state text; left out when empty
  std::vector<FastModelOption> Models;
  std::vector<FastModelOption> Efforts;
  bool operator==(const FastModelAgentInfo&) const = default;
};

// The settings view: the stored choice, what takes effect, and whether it
// can run now (with the reason when not).
struct FastModelPublic {
  bool Enabled = false;
  std::string Agent;
  std::string Model;
  std::string Effort;
  bool Fast = false;
  int64_t MaxSteps = 0;    // always written
  int64_t TimeoutSec = 0;  // always written
  std::string EffectiveAgent;
  std::string EffectiveModel;
  std::string EffectiveEffort;
  bool EffectiveFast = false;
  bool Ready = false;  // always written
  std::string Reason;
  std::vector<FastModelAgentInfo> Agents;
  bool operator==(const FastModelPublic&) const = default;
};

// The overview's short form.
struct FastModelSummary {
  bool Enabled = false;
  std::string Agent;
  std::string Model;
  std::string Label;
  std::string Effort;
  bool Fast = false;
  bool operator==(const FastModelSummary&) const = default;
};

struct FastModelTestResult {
  bool OK = false;
  std::string Agent;
  std::string Model;   // left out when empty
  std::string Effort;  // left out when empty
  bool Fast = false;   // left out when false
  int64_t LatencyMs = 0;
  std::string Reply;  // left out when empty
  bool operator==(const FastModelTestResult&) const = default;
};

jsx::ObjectPtr ToJSON(const FastModelConfig& r);
jsx::ObjectPtr ToJSON(const FastModelOption& r);
jsx::ObjectPtr ToJSON(const FastModelAgentInfo& r);
jsx::ObjectPtr ToJSON(const FastModelPublic& r);
jsx::ObjectPtr ToJSON(const FastModelSummary& r);
jsx::ObjectPtr ToJSON(const FastModelTestResult& r);

[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, FastModelConfig& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, FastModelOption& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, FastModelAgentInfo& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, FastModelPublic& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, FastModelSummary& out);
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, FastModelTestResult& out);

}  // namespace vesk::computerapi
