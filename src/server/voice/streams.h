// Live dictation: the single-use tickets that authorise a stream request,
// the registry of event-stream streams that chunk uploads find by id, and
// the tasks the voice area runs beside its requests (event-stream loops,
// organisation syncs), which end with the service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "jsx/jsx.h"
#include "voice/stream.h"

namespace vesk::server {

struct ReqCtx;
struct Request;
struct VoicePart;

inline constexpr size_t kMaxVoiceTickets = 64;
inline constexpr size_t kMaxVoiceSSEStreams = 8;
inline constexpr std::chrono::seconds kVoiceTicketTTL{30};

// The owner of a stream request: "dev:<id>", "admin", "peer", or "" (none).
std::string VoiceStreamOwner(const ReqCtx& c);
// 16 to 64 of A-Z a-z 0-9 "-" "_" (the caller trims).
bool ValidVoiceStreamID(std::string_view id);

// `authorizeVoiceStream`: a signed URL of a paired device (within 30 s), or
// a ticket issued for this owner, mode and stream id, which it spends.
bool authorizeVoiceStream(VoicePart& s, const ReqCtx& c, std::string_view owner, std::string_view mode,
                          std::string_view streamId);
// `badVoiceFetchDest`: a Sec-Fetch-Dest other than none, "empty" or "websocket".
bool badVoiceFetchDest(const Request& r);

// The stream routes: GET /api/voice/stream (WebSocket), GET
// /api/voice/stream/sse and POST /api/voice/stream/chunk.
void InstallVoiceStreamRoutes(VoicePart& s);
void voiceStreamSSEAPI(VoicePart& s, ReqCtx& c);
void voiceStreamChunkAPI(VoicePart& s, ReqCtx& c);

// A one-slot queue: a put while full is dropped (or, with `replace`, takes
// the place of the waiting value).
template <class T>
class Slot {
 public:
  bool Put(T v, bool replace = false) {
    std::lock_guard lock(mu_);
    if (v_ && !replace) return false;
    v_ = std::move(v);
    return true;
  }
  std::optional<T> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(v_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<T> v_;  // guarded by mu_
};

// `voiceSSEStream`: one event-stream stream. Lock order: the registry's,
// then `opMu`, then `mu`.
struct VoiceSSEStream {
  std::string id, owner;
  std::chrono::steady_clock::time_point startedAt;

  std::mutex mu;
  voice::StreamSession sess;  // guarded by mu; set once recognition is ready
  int64_t totalBytes = 0;     // guarded by mu
  bool finishing = false;     // guarded by mu
  bool canceled = false;      // guarded by mu
  bool closed = false;        // guarded by mu

  std::mutex opMu;  // held for a whole chunk request

  // What chunk requests hand the stream's loop; `Wake` tells it.
  Slot<std::string> partial;  // latest interim text only
  Slot<bool> finishSig, cancelSig, activity;
  Slot<jsx::Value> term;  // a terminal event raised by a chunk
  std::stop_source cancelCtx;  // ends the stream's context

  void Wake();
  // Waits until `Wake` or `until`; returns at once when woken since the last wait.
  void Wait(std::chrono::steady_clock::time_point until);

  void markCanceled();
  void markClosed();
  bool isCanceled();
  bool isFinishing();

 private:
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool woken_ = false;  // guarded by wakeMu_
};

class VoiceStreams {
 public:
  using Clock = std::chrono::steady_clock;
  VoiceStreams() = default;
  // Cancels every stream and task, then waits for the tasks.
  ~VoiceStreams();
  VoiceStreams(const VoiceStreams&) = delete;
  VoiceStreams& operator=(const VoiceStreams&) = delete;

  // ---- tickets ----
  // 64 lower-case hex digits for 30 s; past 64 held, the one expiring first goes.
  [[nodiscard]] Result<std::string> issueVoiceTicket(std::string_view owner, std::string_view mode,
                                                    std::string_view streamId);
  // Once only, and only for the owner, mode and stream id it was issued to
  // (a mismatch leaves it); an expired one is removed.
  bool consumeVoiceTicket(std::string_view ticket, std::string_view owner, std::string_view mode,
                          std::string_view streamId);
  size_t TicketCount();

  // ---- the registry ----
  // 0 and "" when registered, else the refusal's status and text.
  std::pair<int, std::string> addVoiceStream(std::shared_ptr<VoiceSSEStream> st);
  std::shared_ptr<VoiceSSEStream> getVoiceStream(std::string_view id);
  // Only while `id` still names `st`.
  void removeVoiceStream(std::string_view id, const VoiceSSEStream* st);

  // The group reset: every ticket forgotten, every registered stream canceled.
  void Reset();

  // ---- tasks ----
  // Runs `fn` on a thread of its own with a token that stops with the
  // service (`service`) or this object's end.
  void Spawn(std::stop_token service, std::function<void(std::stop_token)> fn);

  // Tests: the clock of ticket expiry.
  std::function<Clock::time_point()> now;

 private:
  Clock::time_point Now() const { return now ? now() : Clock::now(); }

  struct Ticket {
    std::string owner, mode, streamId;
    Clock::time_point expiresAt;
  };
  std::mutex ticketsMu_;
  std::map<std::string, Ticket, std::less<>> tickets_;  // guarded by ticketsMu_

  std::mutex streamsMu_;  // `voiceStreamsMu`
  std::map<std::string, std::shared_ptr<VoiceSSEStream>, std::less<>> streams_;  // guarded by streamsMu_

  struct Runner {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::stop_source tasksStop_;
  std::vector<Runner> tasks_;  // guarded by tasksMu_
};

}  // namespace vesk::server
