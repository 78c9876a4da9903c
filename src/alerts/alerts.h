// When a session deserves a notification and what it says: `Watcher` turns
// the watch loop's session states into "waiting" and "done" events, `Lost`
// notices running work that vanished, `AlertText` writes the notification.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider.h"
#include "transcript/item.h"

namespace vesk::alerts {

// One session as the watchers see it.
struct State {
  std::string Session;
  std::string Title;
  std::string Status;  // "idle", "busy", "waiting" or empty
  bool Live = false;
  bool Ended = false;
  bool Compacted = false;
  bool Reported = false;
};

struct Alert {
  std::string Session;
  std::string Title;
  std::string Kind;  // "waiting" or "done"
  bool Reported = false;
  bool operator==(const Alert&) const = default;
};

// A notification text.
struct Text {
  std::string Title;
  std::string Body;
  bool operator==(const Text&) const = default;
};

// One per service; used by the watch loop only (no lock).
class Watcher {
 public:
  using Clock = std::chrono::steady_clock;

  // `settle` is how long an idle session must stay idle after a turn before
  // it counts as done; by default `Tick` of 2 seconds, read at each step.
  explicit Watcher(Clock::duration settle = Clock::duration::zero()) : settle_(settle) {}

  std::vector<Alert> Step(const std::vector<State>& states, Clock::time_point now);
  // Some session waits out its idle time: a later step may raise "done"
  // without any row changing.
  bool Pending() const { return !due_.empty(); }

 private:
  Clock::duration settle_;
  std::map<std::string, std::string, std::less<>> last_;
  std::map<std::string, Clock::time_point, std::less<>> due_;
};

// The state of an overview row as the watchers read it.
State StateOf(const agent::RowSnapshot& r);

// One per provider, used from its `StepLost` only (no lock).
class Lost {
 public:
  std::vector<agent::Gone> Step(bool running, const std::vector<State>& states);

 private:
  bool seen_ = false;
  bool running_ = false;
  std::map<std::string, std::string> working_;  // session -> title
};

// Title and body of a notification from the session's last transcript items.
Text AlertText(std::string_view kind, std::string_view title, const std::vector<transcript::Item>& items,
               std::string_view dialog, std::string_view hookQuestion);
// The confirmation text of a hook permission request.
std::string AskText(std::string_view tool, std::string_view command);
// The text up to the first sentence end ("。", or "." at the end or before
// white space).
std::string FirstSentence(std::string_view text);
// Markdown as one line of plain text.
std::string Plain(std::string_view text);
// More than 100 characters: the first 100 and "…".
std::string cutText(std::string_view text);
// The pending question of a list of items ("待回答：…", "待确认：…"), or empty.
std::string pendingQuestion(const std::vector<transcript::Item>& items);

}  // namespace vesk::alerts
