// What a session without a live `agy` shows in the session list: its model,
// effort and context use read from the end of its transcript (cached per
// file), with the model and effort the user last chose laid over them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "usage/usage.h"

namespace vesk::agy {

// The usage of the last model answer in the last 2 MiB of the transcript;
// none when there is none. Cached by path, size and modification time in a
// bounded least-recently-used table (`kUsageCacheEntries`), so a session
// list larger than the table keeps the hits of its most recent rows.
std::optional<usage::Usage> UsageFromTranscript(const std::string& path);
inline constexpr size_t kUsageCacheEntries = 4096;
// `Stopped` of the transcript (its error text for the user), cached in the
// same table: the session list asks it of every dormant row.
std::string StoppedFromTranscript(const std::string& path);
// Both, with the file's modification time, from one look at the file; none
// when it cannot be examined.
struct DormantTranscript {
  double modMs = 0;
  std::optional<usage::Usage> usage;
  std::string stopped;
};
std::optional<DormantTranscript> DormantFacts(const std::string& path);
std::optional<usage::Usage> readTranscriptUsage(const std::string& path, int64_t size);
// (provider word, label, effort) of a model text as the agent wrote it.
std::tuple<std::string, std::string, std::string> resolveTranscriptModel(std::string_view model);
int64_t contextWindowFor(std::string_view provider, std::string_view model, double tokens);
// The saved model and effort over the transcript's usage.
std::optional<usage::Usage> ApplyPersistedUsage(const std::optional<usage::Usage>& u,
                                                std::string_view model, std::string_view effort);

// Reads of transcripts since start (tests and the benchmark).
uint64_t TranscriptUsageReadsForTesting();
void ResetUsageCacheForTesting();

}  // namespace vesk::agy
