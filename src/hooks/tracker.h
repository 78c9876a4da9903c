// Claude Code's hook events as they travel from `vesk hook` to the service,
// the rule by which the service accepts one, and the service-wide change
// signal through which everything shown in the session overview announces
// that it changed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::hooks {

// One hook event. Exchanged as a JSON object whose keys are "session",
// "event", then the others in this order, each left out when empty.
struct Event {
  std::string Session;    // "session": Claude Code's session id
  std::string Event;      // "event": the hook event's name
  std::string Source;     // "source": why a session started ("compact", ...)
  std::string Trigger;    // "trigger": what started a compaction
  std::string Tool;       // "tool": a permission request's tool, or "TaskStop"
  std::string Command;    // "command": the shell command of a Bash request
  std::string Questions;  // "questions": raw JSON array of an AskUserQuestion request
  std::string ToolUseID;  // "toolUseId"
  std::string AgentID;    // "agentId": subagent id, or a stopped task's id
  std::string Message;    // "message": notification text, at most 200 characters
  std::string Type;       // "type": notification type
  bool operator==(const struct Event&) const = default;
};

// The JSON text of an event (compact).
std::string ToJSON(const Event& ev);
// Decodes a posted event: a JSON object whose members, when present, are
// strings (or null), "questions" being any JSON value kept as raw text. None
// for anything else.
std::optional<Event> FromJSON(std::string_view body);

// Whether `name` is one of the 13 event names the service handles
// (case-sensitive).
bool Known(std::string_view name);
// 1 to 100 ASCII letters, digits, '_' or '-'.
bool ValidSession(std::string_view id);

// One generation of the change signal: open until the next `Poke` closes it.
// Closing is its only state change. Thread-safe.
class Change {
 public:
  Change() = default;
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  // Whether a `Poke` happened since this generation was current.
  bool Closed() const;
  // Waits until the generation closes or `timeout` passes; true when closed.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // The same, also returning (false unless closed) once `st` is stopped.
  bool WaitFor(std::stop_token st, std::chrono::nanoseconds timeout) const;
  // Runs `fn` once when the generation closes, on the poking thread, or at
  // once on this thread when it already has. For asynchronous waiters that
  // must not hold a thread; `fn` must not block.
  void OnClose(std::function<void()> fn);

 private:
  friend class Tracker;
  void Close();

  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;                         // guarded by mu_
  std::vector<std::function<void()>> onClose_;  // guarded by mu_
};

using ChangeRef = std::shared_ptr<Change>;

// Accepts or refuses hook events and carries the change signal. One per
// service, living as long as it. Thread-safe.
class Tracker {
 public:
  Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Whether the service takes the event received at `at`: its session id is
  // valid, its name is known, and it is not the "SessionStart" that follows
  // a compaction.
  bool Record(std::chrono::system_clock::time_point at, const Event& ev);

  // Closes the current generation and puts a fresh one in its place. Pokes
  // between two `Changed` calls wake a waiter once.
  void Poke();
  // The current generation. After waking, take it again for the next change.
  ChangeRef Changed() const;

 private:
  mutable std::mutex mu_;
  ChangeRef ch_;  // guarded by mu_; never null
};

}  // namespace vesk::hooks
