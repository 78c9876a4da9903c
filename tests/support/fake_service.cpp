/*
 * Runs a small HTTP server on a local socket that answers from a table of routes and records what
 * it was asked. One thread accepts connections and starts a thread for each, which reads a single
 * request, records it, looks up its handler and writes one reply. Routes and recorded requests are
 * shared with the test's thread under `mu_`, so routes may be changed while the server runs.
 * Shutdown has to go in order: the accept thread, the connection threads, then the listener.
 */
#include "support/fake_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"
#include "localipc/localipc.h"
#include "support/e2e_util.h"
#include "support/vesk_cli.h"

namespace vesk::e2e {
namespace {

// The limit for one wait, not for a whole request: it starts again after every chunk that arrives.
constexpr int kReadWaitMs = 5000;

// Reads until `pred` holds on what arrived, the peer closes or the wait ends.
bool readUntil(int fd, std::string& buf, const std::function<bool()>& pred) {
  char chunk[8192];
  // Tested before the first read, so a body that arrived together with the head needs no further
  // wait.
  while (!pred()) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, kReadWaitMs) <= 0) return false;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// `send` may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has hung
// up into an error return, where SIGPIPE would end the test process.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return "";
}

Result<std::unique_ptr<FakeService>> FakeService::Start(const std::string& path) {
  std::unique_ptr<FakeService> f(new FakeService());
  f->path_ = path;
  f->listener_ = TRY(localipc::ListenEndpoint(path));
  // Started last, since `serve` uses the listener at once. The raw pointer stays good because
  // moving the `unique_ptr` does not move the object.
  f->acceptor_ = std::jthread([raw = f.get()](std::stop_token st) { raw->serve(st); });
  return f;
}

Result<std::unique_ptr<FakeService>> FakeService::ForCli(VeskCli& cli) {
  std::string run = UseOwnRuntimeDir(cli);
  return Start(run + "/" + localipc::SocketName(cli.Home()));
}

// The accept thread must be gone before `conns_` is touched, as it adds to that list without a
// lock. A connection still waiting for input can delay the join until its read wait ends.
FakeService::~FakeService() {
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  conns_.clear();  // joins the connection threads
  listener_.Close();
}

void FakeService::On(std::string method, std::string target, int status, std::string body) {
  On(std::move(method), std::move(target),
     [reply = FakeReply{status, std::move(body)}](const FakeRequest&) { return reply; });
}

void FakeService::On(std::string method, std::string target, Handler handler) {
  std::lock_guard lock(mu_);
  // Replacing in place keeps one route per pair, so the lookup in `handle` finds at most one
  // match.
  auto it = std::ranges::find_if(routes_, [&](const Route& r) { return r.method == method && r.target == target; });
  if (it != routes_.end()) {
    it->handler = std::move(handler);
  } else {
    routes_.push_back({std::move(method), std::move(target), std::move(handler)});
  }
}

std::vector<FakeRequest> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeService::RequestsTo(std::string_view target) const {
  std::vector<FakeRequest> out;
  // `Requests()` returns a copy, so moving out of it leaves the record whole.
  for (FakeRequest& r : Requests()) {
    if (r.target == target) out.push_back(std::move(r));
  }
  return out;
}

void FakeService::serve(std::stop_token st) {
  while (!st.stop_requested()) {
    pollfd p{.fd = listener_.fd(), .events = POLLIN, .revents = 0};
    // The short wait lets the loop notice a stop request within about 50 ms when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    conns_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void FakeService::handle(int fd) {
  std::string buf;
  size_t headEnd = std::string::npos;
  if (!readUntil(fd, buf, [&] { return (headEnd = buf.find("\r\n\r\n")) != std::string::npos; })) return;
  FakeRequest req;
  // A view into `buf`, good only until the next `readUntil`, which may grow the buffer and move
  // it. Method, target and headers are copied out before that.
  std::string_view head(buf.data(), headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.rfind(' ');
  // "GET /api/group HTTP/1.1" has its spaces at 3 and 14, which gives a target of 10 characters.
  // With fewer than two spaces the connection ends with no reply and no record.
  if (sp1 == std::string_view::npos || sp2 <= sp1) return;
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t contentLength = 0;
  // `lineEnd` stands on the line break before the next header. The last header has none after it,
  // so `next` becomes npos, the line runs to the end of the head and the loop stops.
  while (lineEnd != std::string_view::npos && lineEnd < head.size()) {
    size_t next = head.find("\r\n", lineEnd + 2);
    std::string_view line = head.substr(lineEnd + 2, next == std::string_view::npos ? next : next - lineEnd - 2);
    lineEnd = next;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(TrimSpace(line.substr(colon + 1)));
    if (AsciiEqualFold(name, "content-length")) {
      // A value that does not parse leaves the length at 0, and the request then counts as having
      // no body.
      std::from_chars(value.data(), value.data() + value.size(), contentLength);
    }
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  const size_t bodyAt = headEnd + 4;
  if (!readUntil(fd, buf, [&] { return buf.size() >= bodyAt + contentLength; })) return;
  req.body = buf.substr(bodyAt, contentLength);

  // Copied under the lock but called outside it, so a handler may itself call `On` or `Requests`
  // without a deadlock.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    for (const Route& r : routes_) {
      if (r.method == req.method && r.target == req.target) handler = r.handler;
    }
  }
  FakeReply reply = handler ? handler(req) : FakeReply{404, R"({"error":"接口不存在"})"};
  writeAll(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                           "Connection: close\r\n\r\n{}",
                           reply.status, reply.body.size(), reply.body));
}

}  // namespace vesk::e2e
