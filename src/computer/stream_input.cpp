#include "computer/stream_input.h"

#include <algorithm>
#include <atomic>

namespace vesk::computer {

void InputReady::Fire() {
  std::lock_guard lock(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool InputReady::Wait(HubClock& clock, HubClock::Duration d) {
  std::unique_lock lock(mu_);
  return clock.WaitFor(cv_, lock, d, [this] { return fired_; });
}

void ResumeBook::Keep(const std::string& owner, const std::string& streamID,
                      std::shared_ptr<StreamInputRecord> input, HubClock::TimePoint now) {
  for (auto it = byOwner_.begin(); it != byOwner_.end();) {
    if (it->second.until <= now || it->first == owner) {
      // Waiters on a record that goes away look again at once.
      it->second.ready->Fire();
      it = byOwner_.erase(it);
    } else {
      ++it;
    }
  }
  byOwner_[owner] = ResumeInput{.streamID = streamID,
                                .input = std::move(input),
                                .ready = std::make_shared<InputReady>(),
                                .until = now + kInputResumeWindow};
}

std::shared_ptr<StreamInputRecord> ResumeBook::Adopt(std::string_view owner, std::string_view streamID,
                                                     HubClock::TimePoint now) {
  auto it = byOwner_.find(owner);
  if (it == byOwner_.end()) return nullptr;
  ResumeInput r = std::move(it->second);
  byOwner_.erase(it);
  r.ready->Fire();
  if (r.streamID != streamID || now >= r.until) return nullptr;
  return std::move(r.input);
}

std::optional<ResumeInput> ResumeBook::Find(std::string_view owner) const {
  auto it = byOwner_.find(owner);
  if (it == byOwner_.end()) return std::nullopt;
  return it->second;
}

StreamInputClaim ClaimStreamInput(HubClock& clock, const std::function<InputLookup()>& lookup,
                                  std::string_view owner, std::string_view streamID, uint64_t seq,
                                  const std::function<bool()>& accept) {
  if (owner.empty() || streamID.empty() || seq == 0) return {};
  InputLookup found = lookup();
  std::shared_ptr<StreamInputRecord> rec = std::move(found.live);
  std::optional<ResumeInput> resume = std::move(found.resume);
  for (;;) {
    if (rec) {
      rec->held.acquire();
      InputLookup again = lookup();
      if (again.live == rec && (!accept || accept())) {
        const uint64_t last = rec->last;
        rec->last = std::max(rec->last, seq);
        auto once = std::make_shared<std::atomic<bool>>(false);
        return {.last = last, .release = [rec, once] {
                  if (!once->exchange(true)) rec->held.release();
                }};
      }
      rec->held.release();
      resume = std::move(again.resume);
      rec = nullptr;
    }
    if (!resume || resume->streamID != streamID || clock.Now() >= resume->until) return {};
    if (!resume->ready->Wait(clock, kInputReconnectWait)) return {};
    rec = std::move(resume->input);
    resume.reset();
  }
}

}  // namespace vesk::computer
