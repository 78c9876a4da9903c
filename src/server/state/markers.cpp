/*
 * Keeps in-memory marks per session, tracks whether the desktop app is in front, and decides if a
 * submitted prompt counts as the user's touch. Prompted first takes the quiet mark, and a fresh
 * one ends the matter. Otherwise a background thread polls the transcript until a recent enough
 * prompt or the deadline, and a prompt by the user is recorded before the state is invalidated.
 * Each check stays in the shared list until a later call sweeps the finished ones.
 */
#include "server/state/markers.h"

#include <cstdlib>
#include <thread>

#include "base/safe.h"
#include "config/config.h"
#include "jsx/jsx.h"
#include "server/state/order_api.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/state/part.h"
#include "transcript/transcript.h"

namespace vesk::server {

// ---- opening counters ------------------------------------------------------

void Wakers::Mark(std::string_view id, int n) {
  std::lock_guard lock(mu_);
  auto it = ids_.find(id);
  int next = (it == ids_.end() ? 0 : it->second) + n;
  // A -1 without an entry gives -1 and stores nothing, so a later +1 starts at 1 and is not
  // swallowed.
  if (next < 1) {
    if (it != ids_.end()) ids_.erase(it);
    return;
  }
  if (it == ids_.end()) ids_.emplace(std::string(id), next);
  else it->second = next;
}

bool Wakers::Busy(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = ids_.find(id);
  return it != ids_.end() && it->second > 0;
}

// ---- nudges and quiet marks ----------------------------------------------------

void Nudges::Mark(std::string_view id) {
  std::lock_guard lock(mu_);
  m_[std::string(id)] = std::chrono::system_clock::now();
}

std::chrono::system_clock::time_point Nudges::At(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? std::chrono::system_clock::time_point{} : it->second;
}

void QuietMarks::Mark(std::string_view id) {
  std::lock_guard lock(mu_);
  // Ages are measured on the steady clock, so a change of the system time cannot lengthen or
  // shorten a mark.
  m_[std::string(id)] = std::chrono::steady_clock::now();
}

bool QuietMarks::Take(std::string_view id) {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(id);
    if (it == m_.end()) return false;
    at = it->second;
    // The mark goes whatever its age, so one quiet send explains at most one prompt.
    m_.erase(it);
  }
  return std::chrono::steady_clock::now() - at < config::Tick(std::chrono::seconds(120));
}

// ---- presence ------------------------------------------------------------------

std::chrono::seconds PresenceTTL() {
  const char* v = std::getenv("VESK_PRESENCE_TTL");
  if (!v) return std::chrono::seconds(60);
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  // `end == v` means no digits at all, as in "soon"; a character left over rejects "10x".
  if (end == v || *end != '\0' || n < 1) return std::chrono::seconds(60);
  return std::chrono::seconds(n);
}

void Presence::Set(bool front) {
  std::lock_guard lock(mu_);
  front_ = front;
  at_ = std::chrono::steady_clock::now();
}

bool Presence::AppInFront() {
  auto ttl = PresenceTTL();
  std::lock_guard lock(mu_);
  // Until the first Set, `front_` is false, so the initial `at_` never matters.
  return front_ && std::chrono::steady_clock::now() - at_ < ttl;
}

void PresenceAPI(StatePart& s, ReqCtx& c) {
  s.present.Set(jsx::Truthy(c.get("front")));
  c.x.Send(200, jsx::Obj({{"ok", true}}));
}

// ---- the prompt check -----------------------------------------------------------

namespace {

// Whether the newest prompt since `since` was the user's: true when the user
// typed it or nothing showed up by the deadline, false for a wake-up or
// another agent's message. None when the check was stopped.
std::optional<bool> PromptByUser(StatePart& s, const std::string& id, double since,
                                 std::chrono::steady_clock::time_point deadline, std::stop_token st) {
  std::string agentKind;
  if (auto e = s.list->Get(id)) agentKind = e->agent;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string file = FileOf(s, id);
    // Without a transcript there is nothing to wait for, so the prompt counts as the user's at
    // once.
    if (file.empty()) break;
    transcript::AskBy ask = transcript::LastAskBy(transcript::FormatForAgent(agentKind), file);
    // An older prompt means the new one is not written yet, so the loop looks again.
    if (ask.time >= since) return ask.byUser;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies this local variable and the predicate stays false, so it is a 200 ms sleep
    // that a stop request cuts short.
    cv.wait_for(lock, st, std::chrono::milliseconds(200), [] { return false; });
    if (st.stop_requested()) return std::nullopt;
  }
  return true;
}

}  // namespace

void Prompted(StatePart& s, std::string_view id, std::chrono::system_clock::time_point at) {
  if (s.quiet.Take(id)) return;
  const double atMs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  // Allows 2 s of slack for transcript times slightly before `at`: a prompt reported at 10,000 ms
  // matches entries from 8,000 ms on.
  const double since = atMs - 2000;
  // `at` is wall time; the deadline is 3 s (scaled) after it.
  auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      (at + config::Tick(std::chrono::seconds(3))) - std::chrono::system_clock::now());
  // Moving the remaining time to the steady clock shields the wait from clock changes. If `at` is
  // over 3 s old, `left` is negative and the check answers true without reading.
  const auto deadline = std::chrono::steady_clock::now() + left;
  StatePart* sp = &s;
  std::string sid(id);
  std::lock_guard lock(s.checksMu);
  // Erasing a check joins its thread, which is brief because `done` is the last thing the thread
  // sets.
  std::erase_if(s.checks, [](const std::unique_ptr<PromptCheck>& c) { return c->done.load(); });
  auto check = std::make_unique<PromptCheck>();
  std::atomic<bool>* done = &check->done;  // lives until the thread is joined
  check->thread = std::jthread([sp, sid, since, deadline, done](std::stop_token st) {
    Safe("看这一轮是谁说的", [&] {
      std::optional<bool> byUser = PromptByUser(*sp, sid, since, deadline, st);
      if (byUser.value_or(false)) {
        RecordTouch(*sp, sid);
        Invalidate(*sp);
      }
    });
    done->store(true);
  });
  s.checks.push_back(std::move(check));
}

}  // namespace vesk::server
