// One-use file tickets: a random name standing for some bytes for five
// minutes, fetched as /file/<ticket>; and the session action that issues
// one for a picture of a transcript.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "files/files.h"
#include "server/core/core.h"

namespace vesk::server {

class Routes;
struct ReqCtx;

struct Ticketed {
  std::string bytes;
  std::string mime;
  std::string name;
  // A file on disk, read when fetched (then `bytes` stays empty): it must
  // still pass the checks for the session and be the same file.
  std::optional<files::Located> file;
  int64_t limit = 0;
  std::string workspace;
  std::string session;
  // Who asked for it ("admin" or a paired device's id); only they fetch it.
  std::string owner;
};

class FileTickets {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kLife{5};

  explicit FileTickets(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}
  // A new random ticket for `file`.
  std::string Issue(Ticketed file);
  // The file of a ticket that is known, not expired and issued to `owner`.
  std::shared_ptr<const Ticketed> Get(std::string_view ticket, std::string_view owner);

 private:
  struct Entry {
    std::shared_ptr<const Ticketed> file;
    Clock::time_point until;
  };
  void Sweep(Clock::time_point now);
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> byName_;
};

// Who a request speaks for, as tickets record it.
std::string TicketOwner(const ReqCtx& c);
// GET /file/<ticket>[/<name>]: the bytes of a live ticket.
void ServeTicket(FilesPart& s, ReqCtx& c);
// The session actions `image` ({item, n} -> {ticket, size, mime}) and
// `file` ({path} -> the opened file with its ticket).
void InstallTicketRoutes(Routes& r);

}  // namespace vesk::server
