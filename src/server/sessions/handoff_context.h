// What a hand-off carries into the new session: the brief and its text
// block (put in front of the first message the new agent gets), the store
// where that block waits for the user's first send, and the naming helpers
// the hand-off uses for hosts and agents.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsx/jsx.h"
#include "server/core/core.h"
#include "sessions/list.h"
#include "transcript/item.h"

namespace vesk::server {

// Context blocks parked for a session's first send, in memory only; blocks
// older than 2 hours are swept by `Put` and `Take`.
class DeferredHandoffStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DeferredHandoffStore(std::function<Clock::time_point()> now = {}) : now_(std::move(now)) {}

  void Put(std::string_view session, std::string_view context);
  // Removes and returns the block, or "".
  std::string Take(std::string_view session);
  // Puts a block back after a failed send, unless another is parked.
  void Restore(std::string_view session, std::string_view context);

 private:
  struct Entry {
    std::string context;
    Clock::time_point at;
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  void sweepLocked();

  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> m_;  // guarded by mu_
};

inline constexpr std::string_view kHandoffOpen = "<vesk-handoff-context>";
inline constexpr std::string_view kHandoffClose = "</vesk-handoff-context>";

// The text without any context block, trimmed.
std::string StripHandoffTag(std::string_view text);
// Trimmed; more than `n` code points keep n-1 and end with "…".
std::string HandoffTruncateRunes(std::string_view text, int n);
// White-space runs become single blanks, then `HandoffTruncateRunes`.
std::string CompactLine(std::string_view text, int n);
// The file a tool call's input names, or "".
std::string ExtractFilePathFromInput(const jsx::Value& input);
// Relative to `folder` when inside it; forward slashes.
std::string ShortenHandoffPath(std::string_view path, std::string_view folder);
// (the path relative to the user's home when inside it, the last element).
std::pair<std::string, std::string> RelativeToHome(std::string_view path);

// The brief of an origin session and its context block.
std::pair<sessions::HandoffBrief, std::string> BuildHandoffBrief(
    std::string_view title, std::string_view folder, const std::vector<transcript::Item>& items,
    const sessions::ContinuedFrom* origin);
// The context block of a brief: at most 4000 code points, always closed.
std::string FormatHandoffContextOnly(std::string_view folder, const sessions::HandoffBrief& brief);

// A host name fit to show: "" for relay tunnel names and names of two or
// more dots; local suffixes (".local", ".lan", ...) dropped.
std::string CleanFriendlyHostName(std::string_view name);
std::string FriendlySelfHostName(SessionsPart& s);
std::string HostFormIcon(std::string_view form);
// "Claude Code", "Antigravity", "Codex", "WorkBuddy", else the kind as given.
std::string AgentDisplayName(std::string_view kind);

}  // namespace vesk::server
