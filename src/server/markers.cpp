/*
 * Holds small lock-guarded marks (counts, per-key locks, timestamps, the front state) and decides
 * whether a new prompt counts as the user's touch. Each mark type guards its own data with its own
 * mutex, so no lock order between them is needed. Prompted first spends a quiet mark if there is
 * one; otherwise it starts a thread that polls the transcript and, for a user's prompt, records
 * the touch and then invalidates. Those threads are owned by s.checks under s.checksMu, and
 * finished ones are joined when a later check starts.
 */
#include "server/markers.h"

#include <cstdlib>
#include <thread>

#include "base/safe.h"
#include "config/config.h"
#include "jsx/jsx.h"
#include "server/order_api.h"
#include "server/overview.h"
#include "server/routes.h"
#include "server/state.h"
#include "transcript/transcript.h"

namespace vesk::server {

// ---- opening counters ------------------------------------------------------

void Wakers::Mark(std::string_view id, int n) {
  std::lock_guard lock(mu_);
  auto it = ids_.find(id);
  int next = (it == ids_.end() ? 0 : it->second) + n;
  // Counts below one are not stored, so an unmatched Mark(id, -1) leaves nothing behind and a
  // later Mark(id, 1) gives 1, not 0.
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

// ---- key locks ---------------------------------------------------------------

KeyLocks::Held KeyLocks::Hold(const std::string& sid) {
  // The largest time point means "no deadline" to HoldUntil, which then returns only with the lock
  // held, so the optional is filled here.
  return *HoldUntil(sid, std::chrono::steady_clock::time_point::max());
}

std::optional<KeyLocks::Held> KeyLocks::HoldUntil(const std::string& sid,
                                                  std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  Entry& e = entries_[sid];
  // Counted before the wait: Release erases an entry only when it has no waiters, and `e` must
  // stay valid while the mutex is let go.
  ++e.waiters;
  bool got = deadline == std::chrono::steady_clock::time_point::max()
                 ? (cv_.wait(lock, [&] { return !e.held; }), true)
                 : cv_.wait_until(lock, deadline, [&] { return !e.held; });
  --e.waiters;
  // A timeout means the key was still held at the last look, so the holder's Release is left to
  // drop the entry.
  if (!got) return std::nullopt;
  e.held = true;
  return Held(this, sid);
}

void KeyLocks::Release(const std::string& sid) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(sid);
    if (it == entries_.end()) return;
    it->second.held = false;
    if (it->second.waiters == 0) entries_.erase(it);
  }
  // One condition variable serves all the keys, so waking a single thread could pick a waiter of
  // another key and leave this key's waiter asleep.
  cv_.notify_all();
}

std::chrono::steady_clock::duration KeyWait() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(config::Tick(std::chrono::seconds(30)));
}

// ---- nudges and quiet marks ----------------------------------------------------

void Nudges::Mark(std::string_view id) {
  std::lock_guard lock(mu_);
  m_[std::string(id)] = std::chrono::system_clock::now();
}

std::chrono::system_clock::time_point Nudges::At(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  // An id never marked reads as the clock's epoch, older than any real mark.
  return it == m_.end() ? std::chrono::system_clock::time_point{} : it->second;
}

void QuietMarks::Mark(std::string_view id) {
  std::lock_guard lock(mu_);
  m_[std::string(id)] = std::chrono::steady_clock::now();
}

bool QuietMarks::Take(std::string_view id) {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(id);
    if (it == m_.end()) return false;
    at = it->second;
    // The mark is spent whatever its age: a stale one returns false below and is gone for the next
    // call too.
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
  // Only a whole positive number counts: "90" gives 90 s, while "90s", "0" and an empty value fall
  // back to 60 s.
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
  // A front report expires: without a fresh Set within the TTL the app counts as not in front.
  return front_ && std::chrono::steady_clock::now() - at_ < ttl;
}

void PresenceAPI(Server::State& s, ReqCtx& c) {
  s.present.Set(jsx::Truthy(c.get("front")));
  c.x.Send(200, jsx::Obj({{"ok", true}}));
}

// ---- the prompt check -----------------------------------------------------------

namespace {

// Whether the newest prompt since `since` was the user's: true when the user
// typed it or nothing showed up by the deadline, false for a wake-up or
// another agent's message. None when the check was stopped.
std::optional<bool> PromptByUser(Server::State& s, const std::string& id, double since,
                                 std::chrono::steady_clock::time_point deadline, std::stop_token st) {
  std::string agentKind;
  if (auto e = s.list->Get(id)) agentKind = e->agent;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string file = FileOf(s, id);
    // With no transcript file to read, the prompt is taken as the user's at once.
    if (file.empty()) break;
    transcript::AskBy ask = transcript::LastAskBy(transcript::FormatForAgent(agentKind), file);
    if (ask.time >= since) return ask.byUser;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is always false, so this is a 200 ms sleep that a stop request cuts short.
    cv.wait_for(lock, st, std::chrono::milliseconds(200), [] { return false; });
    if (st.stop_requested()) return std::nullopt;
  }
  return true;
}

}  // namespace

void Prompted(Server::State& s, std::string_view id, std::chrono::system_clock::time_point at) {
  if (s.quiet.Take(id)) return;
  const double atMs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  // An ask stamped up to 2 s before `at` still counts as this prompt: 10000 ms gives 8000.
  const double since = atMs - 2000;
  // `at` is wall time; the deadline is 3 s (scaled) after it.
  auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      (at + config::Tick(std::chrono::seconds(3))) - std::chrono::system_clock::now());
  // If `at` is already older than the allowance, the deadline has passed and the check answers
  // true without reading the transcript.
  const auto deadline = std::chrono::steady_clock::now() + left;
  Server::State* sp = &s;
  std::string sid(id);
  std::lock_guard lock(s.checksMu);
  // Destroying a finished check joins its thread; `done` is the thread's last store, so the join
  // is short.
  std::erase_if(s.checks, [](const std::unique_ptr<PromptCheck>& c) { return c->done.load(); });
  auto check = std::make_unique<PromptCheck>();
  std::atomic<bool>* done = &check->done;  // lives until the thread is joined
  check->thread = std::jthread([sp, sid, since, deadline, done](std::stop_token st) {
    Safe("看这一轮是谁说的", [&] {
      std::optional<bool> byUser = PromptByUser(*sp, sid, since, deadline, st);
      // A stopped check has no answer and must not record a touch.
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
