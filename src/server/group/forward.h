// Requests under /h/<slot>/ for another host of the group, from the
// loopback entry (a page of this host) or the admin socket (the command
// line, signed with this host's key): sent on to that host and its answer
// passed back as it arrives.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "server/core/http.h"

namespace vesk::server {

struct GroupPart;

// The transfers still running when the service goes; each copies one
// answer on a thread of its own, so that a long answer (an event stream, a
// large file) holds no request worker.
class ForwardTransfers {
 public:
  ForwardTransfers();
  ~ForwardTransfers();  // stops the transfers and waits for them
  ForwardTransfers(const ForwardTransfers&) = delete;
  ForwardTransfers& operator=(const ForwardTransfers&) = delete;
  // Stops once the service goes.
  std::stop_token Stopping() const;
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// `forward`: answers the request; runs on a worker.
void Forward(GroupPart& s, Request& r, Reply& x, int slot, std::string_view path);

// `forwardWS`: the WebSocket bridge to the target's `pathQ` (path and
// query), with `cookie` (the target's own login, when any) on the dial.
void ForwardWS(GroupPart& s, Request& r, Reply& x, int slot, const std::string& pathQ,
               const std::vector<std::pair<std::string, std::string>>& cookie);

// The request classes of forwarding.
bool IsStreamRequest(const Request& r, std::string_view pathWithQuery);
bool IsLongForwardRequest(std::string_view method, std::string_view path);
// The headers passed on to the target; the cookie only the target's own
// login ("vesk-" and its host id).
std::vector<std::pair<std::string, std::string>> ForwardRequestHeaders(const Request& r, std::string_view targetId);
// The target's answer headers as passed back: hop-by-hop ones dropped,
// "Secure" taken out of every Set-Cookie.
Headers ForwardReplyHeaders(const std::vector<std::pair<std::string, std::string>>& target);

}  // namespace vesk::server
