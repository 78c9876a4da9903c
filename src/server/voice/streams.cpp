/*
 * Decides who may open a live dictation stream, keeps the running event-stream streams findable by
 * id, and owns the threads that serve them. A request is reduced to an owner and then let in by a
 * device signature or by a ticket bound to owner, mode and stream id. Other requests reach a
 * registered stream through its slots and flags, and `Wake` makes its loop look at them. Tickets,
 * streams and tasks each have a mutex of their own. On destruction everything is told to stop
 * before any thread is joined.
 */
#include "server/voice/streams.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "devices/crypto.h"
#include "server/core/routes.h"
#include "server/state/events.h"
#include "server/voice/part.h"
#include "voice/config.h"

namespace vesk::server {

// The first match wins, so an admin request from a paired device belongs to the device. The empty
// owner matters: `consumeVoiceTicket` refuses it whatever the ticket.
std::string VoiceStreamOwner(const ReqCtx& c) {
  if (c.dev && !c.dev->id.empty()) return "dev:" + c.dev->id;
  if (c.admin) return "admin";
  if (c.peerHost) return "peer";
  return {};
}

bool ValidVoiceStreamID(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_';
  });
}

// The query must begin with "sign=" to take the signature path, and once there a failure is final:
// the ticket is not tried. With `sign` further back the request is judged by its ticket.
bool authorizeVoiceStream(VoicePart& s, const ReqCtx& c, std::string_view owner, std::string_view mode,
                          std::string_view streamId) {
  std::string_view query = c.x.r.rawQuery;
  if (query.starts_with("sign=")) {
    std::string_view rest = query.substr(5);
    // "sign=1700.ab&mode=x" gives `sig` "1700.ab" and `signedRest` "mode=x". Without "&",
    // `substr(0, npos)` takes everything and `signedRest` is empty.
    const size_t amp = rest.find('&');
    const std::string_view sig = rest.substr(0, amp);
    const std::string_view signedRest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (!c.dev || !s.devices.verify) return false;
    // The device check allows 300 s; a stream URL is good for 30.
    const std::string_view ms = sig.substr(0, sig.find('.'));
    int64_t at = 0;
    auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), at);
    // The whole part before the dot must be a number: "17x" parses as 17 but leaves `end` short of
    // the end, and a number too large for 64 bits sets `ec`.
    if (ms.empty() || ec != std::errc() || end != ms.data() + ms.size()) return false;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Clocks may differ either way, so the window reaches 30 s into the future too. The bounds are
    // computed from `now`, as subtracting an arbitrary `at` could overflow.
    if (at < now - 30'000 || at > now + 30'000) return false;
    // `verify` gives a true value for a refusal, hence the negation.
    return !s.devices.verify(*c.dev, c.x.r.method, c.ep, sig, signedRest);
  }
  return s.voiceStreams->consumeVoiceTicket(QueryParam(c.x.r, "ticket").value_or(""), owner, mode, streamId);
}

bool badVoiceFetchDest(const Request& r) {
  const std::string dest = AsciiLower(voice::trimmed(r.Header("Sec-Fetch-Dest")));
  return !(dest.empty() || dest == "empty" || dest == "websocket");
}

// ---- one event-stream stream ------------------------------------------------------

void VoiceSSEStream::Wake() {
  {
    // The flag is set under the mutex, so a waiter that has just found it false cannot go to sleep
    // after the notify and miss it.
    std::lock_guard lock(wakeMu_);
    woken_ = true;
  }
  wakeCv_.notify_all();
}

void VoiceSSEStream::Wait(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(wakeMu_);
  // Returns on a wake or on the deadline without saying which, so the caller has to look at the
  // slots and flags itself. Several wakes before one wait count as one.
  wakeCv_.wait_until(lock, until, [&] { return woken_; });
  woken_ = false;
}

void VoiceSSEStream::markCanceled() {
  {
    // The flags come first, so that the woken loop already sees them. `mu` is released before
    // `request_stop`, which runs the registered stop callbacks on this thread; one that takes `mu`
    // would otherwise deadlock.
    std::lock_guard lock(mu);
    canceled = true;
    closed = true;
  }
  cancelSig.Put(true);
  cancelCtx.request_stop();
  Wake();
}

void VoiceSSEStream::markClosed() {
  std::lock_guard lock(mu);
  closed = true;
}

bool VoiceSSEStream::isCanceled() {
  std::lock_guard lock(mu);
  return canceled;
}

bool VoiceSSEStream::isFinishing() {
  std::lock_guard lock(mu);
  return finishing;
}

// ---- tickets -----------------------------------------------------------------------

Result<std::string> VoiceStreams::issueVoiceTicket(std::string_view owner, std::string_view mode,
                                                   std::string_view streamId) {
  std::string ticket = devices::RandomHex(32);
  // 32 random bytes make 64 hex digits; any other length means that none could be drawn.
  if (ticket.size() != 64) return Fail(Code::kUnknown, "无法签发语音流票据");
  const Clock::time_point now = Now();
  std::lock_guard lock(ticketsMu_);
  // Expired tickets go first, so a live one is given up only when 64 live ones are held. The loop
  // then leaves at most 63, making room for the new one.
  std::erase_if(tickets_, [&](const auto& kv) { return kv.second.expiresAt <= now; });
  while (tickets_.size() >= kMaxVoiceTickets) {
    auto first = std::min_element(tickets_.begin(), tickets_.end(), [](const auto& a, const auto& b) {
      return a.second.expiresAt < b.second.expiresAt;
    });
    tickets_.erase(first);
  }
  tickets_[ticket] = Ticket{.owner = std::string(owner), .mode = std::string(mode),
                            .streamId = std::string(streamId), .expiresAt = now + kVoiceTicketTTL};
  return ticket;
}

bool VoiceStreams::consumeVoiceTicket(std::string_view ticket, std::string_view owner, std::string_view mode,
                                      std::string_view streamId) {
  ticket = jsx::Trim(ticket);
  if (ticket.size() < 32 || owner.empty()) return false;
  const Clock::time_point now = Now();
  // Finding and erasing happen under one lock, so of two requests with the same ticket only one
  // gets in.
  std::lock_guard lock(ticketsMu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return false;
  if (it->second.expiresAt <= now) {
    tickets_.erase(it);
    return false;
  }
  if (it->second.owner != owner || it->second.mode != mode || it->second.streamId != streamId) return false;
  tickets_.erase(it);
  return true;
}

size_t VoiceStreams::TicketCount() {
  std::lock_guard lock(ticketsMu_);
  return tickets_.size();
}

// ---- the registry ------------------------------------------------------------------

std::pair<int, std::string> VoiceStreams::addVoiceStream(std::shared_ptr<VoiceSSEStream> st) {
  std::lock_guard lock(streamsMu_);
  // Looked at before the limit, so a repeated id is told so even when all 8 places are taken.
  if (streams_.contains(st->id)) return {400, "语音流标识重复"};
  if (streams_.size() >= kMaxVoiceSSEStreams) return {429, "同时进行的语音流过多，请稍后重试"};
  std::string id = st->id;
  streams_.emplace(std::move(id), std::move(st));
  return {0, ""};
}

std::shared_ptr<VoiceSSEStream> VoiceStreams::getVoiceStream(std::string_view id) {
  std::lock_guard lock(streamsMu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// The pointer is compared because the id may have been registered again by a newer stream, which a
// late clean-up of the old one must not remove.
void VoiceStreams::removeVoiceStream(std::string_view id, const VoiceSSEStream* st) {
  std::lock_guard lock(streamsMu_);
  if (auto it = streams_.find(id); it != streams_.end() && it->second.get() == st) streams_.erase(it);
}

void VoiceStreams::Reset() {
  {
    std::lock_guard lock(ticketsMu_);
    tickets_.clear();
  }
  std::lock_guard lock(streamsMu_);
  // Canceled streams stay registered, and count towards the limit, until `removeVoiceStream`. The
  // registry's lock is held meanwhile, so a stop callback of a stream must not call back into the
  // registry.
  for (auto& [id, st] : streams_) st->markCanceled();
}

// ---- tasks -------------------------------------------------------------------------

void VoiceStreams::Spawn(std::stop_token service, std::function<void(std::stop_token)> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Declared before the lock and so destroyed after it: the joins happen with `tasksMu_` free.
  std::vector<Runner> finished;
  std::lock_guard lock(tasksMu_);
  // Threads that ended are joined here, so the list stays as long as the
  // tasks still running.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back({.thread = std::jthread([fn = std::move(fn), done, service, own = tasksStop_.get_token()](
                                               std::stop_token st) {
                      // Joins three reasons to stop into one token: the thread's own, the
                      // service's and this object's. A callback on a token already stopped runs at
                      // once, so a late task still sees the stop. `fn` must not throw, as an
                      // exception leaving a thread ends the process.
                      std::stop_source either;
                      std::stop_callback a(st, [&] { either.request_stop(); });
                      std::stop_callback b(service, [&] { either.request_stop(); });
                      std::stop_callback c(own, [&] { either.request_stop(); });
                      fn(either.get_token());
                      done->store(true);
                    }),
                    .done = done});
}

VoiceStreams::~VoiceStreams() {
  // Stop and cancel come before the joins, or a loop still waiting would hold up the destructor.
  // The threads are moved out under the lock and joined without it, while the registry and tickets
  // they may use still exist.
  tasksStop_.request_stop();
  Reset();
  std::vector<Runner> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins them
}

}  // namespace vesk::server
