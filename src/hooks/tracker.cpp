/*
 * Converts hook events to JSON and back through one member table, decides which events are
 * accepted, and implements the change signal as a chain of throwaway generations. Poking swaps a
 * new generation in under the tracker's lock and then closes the old one, which wakes its waiters
 * and runs its callbacks. A waiter should take the current generation before it looks at the state
 * it follows: a poke in between has then closed that generation, and the wait returns at once.
 */
#include "hooks/tracker.h"

#include <array>
#include <utility>

#include "jsx/jsx.h"

namespace vesk::hooks {
namespace {

constexpr std::array<std::string_view, 13> kKnown = {
    "SessionStart",      "SessionEnd", "UserPromptSubmit", "Stop",          "StopFailure",
    "Interrupt",         "PermissionRequest", "PreCompact", "PostCompact",  "SubagentStart",
    "SubagentStop",      "Notification",      "PostToolUse",
};

// The text members in their JSON order, after "session" and "event".
struct Member {
  std::string_view key;
  std::string Event::*field;
};
// Both directions walk this table, so a row added here is written and read alike.
constexpr std::array<Member, 11> kMembers = {{
    {"session", &Event::Session},
    {"event", &Event::Event},
    {"source", &Event::Source},
    {"trigger", &Event::Trigger},
    {"tool", &Event::Tool},
    {"command", &Event::Command},
    {"questions", &Event::Questions},
    {"toolUseId", &Event::ToolUseID},
    {"agentId", &Event::AgentID},
    {"message", &Event::Message},
    {"type", &Event::Type},
}};

}  // namespace

std::string ToJSON(const Event& ev) {
  auto obj = jsx::NewObject();
  for (size_t i = 0; i < kMembers.size(); ++i) {
    const auto& [key, field] = kMembers[i];
    const std::string& v = ev.*field;
    // Rows 0 and 1 are written even when empty, so the order of the table matters: a default event
    // gives {"session":"","event":""}.
    if (i >= 2 && v.empty()) continue;
    if (field == &Event::Questions) {
      // Raw JSON; text that does not decode is left out rather than sent broken.
      if (auto raw = jsx::Decode(v); raw) obj->Set(key, std::move(*raw));
      continue;
    }
    obj->Set(key, v);
  }
  auto text = obj->MarshalJSON();
  return text ? std::move(*text) : std::string("{}");
}

std::optional<Event> FromJSON(std::string_view body) {
  auto v = jsx::Decode(body);
  if (!v) return std::nullopt;
  const jsx::Object* obj = v->AsObject();
  if (!obj) return std::nullopt;
  Event ev;
  // A missing key leaves its member empty, even "session" or "event"; it is `Record` that refuses
  // such an event.
  for (const auto& [key, field] : kMembers) {
    const jsx::Value& m = obj->Get(key);
    if (m.IsAbsent()) continue;
    if (field == &Event::Questions) {
      auto raw = jsx::Marshal(m);
      if (!raw) return std::nullopt;
      ev.*field = std::move(*raw);
      continue;
    }
    const std::string* s = m.AsString();
    if (!s) return std::nullopt;
    ev.*field = *s;
  }
  return ev;
}

bool Known(std::string_view name) {
  for (std::string_view k : kKnown)
    if (k == name) return true;
  return false;
}

bool ValidSession(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  for (char ch : id) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- change signal ----------------------------------------------------------

bool Change::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Change::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakes and returns at once when the generation closed before the
  // wait began.
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

bool Change::WaitFor(std::stop_token st, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, st, timeout, [&] { return closed_; });
}

void Change::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // Testing and queuing under one lock means `Close` either finds `fn` in the list or has
    // already set `closed_`, so `fn` runs exactly once.
    if (!closed_) {
      onClose_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Change::Close() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Taking the list out lets the callbacks run without `mu_`, so one may call `Closed` or
    // `OnClose` on this same generation without deadlock.
    callbacks.swap(onClose_);
  }
  cv_.notify_all();
  for (auto& fn : callbacks) fn();
}

Tracker::Tracker() : ch_(std::make_shared<Change>()) {}

bool Tracker::Record(std::chrono::system_clock::time_point, const Event& ev) {
  if (!ValidSession(ev.Session)) return false;
  if (!Known(ev.Event)) return false;
  if (ev.Event == "SessionStart" && ev.Source == "compact") return false;
  return true;
}

void Tracker::Poke() {
  ChangeRef old;
  {
    std::lock_guard lock(mu_);
    // Concurrent pokes each take out a different generation, so none is closed twice or left open.
    old = std::exchange(ch_, std::make_shared<Change>());
  }
  // Closed outside `mu_`: the callbacks of asynchronous waiters run here and
  // may take the new generation at once.
  old->Close();
}

ChangeRef Tracker::Changed() const {
  std::lock_guard lock(mu_);
  return ch_;
}

}  // namespace vesk::hooks
