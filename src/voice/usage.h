// The counters of the voice usage ledger and its period keys.
#pragma once

#include <array>
#include <chrono>
#include <string>

#include "config/schema.h"
#include "voicemeter/voicemeter.h"

namespace vesk::voice {

inline constexpr std::string_view kUsageFile = "voice-usage.json";
inline constexpr std::string_view kUsageTotal = "total";

// One period's counters, by source: "relay" the organisation's server,
// "custom" the user's own key, "local" recordings reported as local.
struct Sources {
  voicemeter::Usage relay, custom, local;
  bool operator==(const Sources&) const = default;
};

// The members of one period's entry that this build does not know, kept
// through every rewrite of the ledger: beside the sources, and inside each
// source's counters (relay, custom, local).
struct UsageExtras {
  config::RawMap entry;
  std::array<config::RawMap, 3> sources;
};

// The day ("2025-03-01") and the month ("2025-03") of a moment in UTC+8,
// the zone the ledger counts in.
std::string UsageDay(std::chrono::system_clock::time_point at);
std::string UsageMonth(std::chrono::system_clock::time_point at);

}  // namespace vesk::voice
