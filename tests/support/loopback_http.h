// The small HTTP/1.1 server under the loopback fakes of the agents' model
// APIs: it listens on 127.0.0.1 on a free port, serves each connection on a
// thread of its own and hands every request to one handler, which answers
// with a whole reply (the connection may carry more requests) or streams raw
// bytes (server-sent events) until it closes the connection.
//
//   auto http = LoopbackHTTP::Start([](const HTTPRequest& req, HTTPExchange& ex) {
//     ex.Reply(200, "application/json", "{}");
//   }).value();
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::testsupport {

struct HTTPRequest {
  std::string method;
  std::string target;  // path and query
  std::string path;    // without the query
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent

  // The first header of that name (any case), or empty.
  std::string Header(std::string_view name) const;
};

// One request's answer, used on the connection's thread.
class HTTPExchange {
 public:
  virtual ~HTTPExchange() = default;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // A whole reply; the connection stays open when the client asked for it.
  virtual void Reply(int status, std::string_view contentType, std::string_view body,
                     const Headers& headers = {}) = 0;
  // Raw bytes of a streamed reply (the caller writes the status line and
  // headers first); the connection closes after the handler returns. False
  // once the client has gone.
  virtual bool Write(std::string_view data) = 0;
  // Whether the client closed its end (does not block).
  virtual bool ClientGone() = 0;
  // The connection itself, for a handler that upgrades it: a duplicate of
  // its socket (the caller closes it) and the bytes read past the request.
  // The connection ends when the handler returns, or when the server stops.
  virtual std::pair<int, std::string> TakeOver() = 0;
};

class LoopbackHTTP {
 public:
  using Handler = std::function<void(const HTTPRequest&, HTTPExchange&)>;

  [[nodiscard]] static Result<std::unique_ptr<LoopbackHTTP>> Start(Handler handler);
  // Stops accepting, shuts every open connection down and waits for their
  // threads (a handler that waits must end when the client goes).
  ~LoopbackHTTP();
  LoopbackHTTP(const LoopbackHTTP&) = delete;
  LoopbackHTTP& operator=(const LoopbackHTTP&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  // True once the destructor has begun.
  bool Stopping() const;

  struct Impl;

 private:
  LoopbackHTTP();
  std::unique_ptr<Impl> impl_;
};

// `s` in about `n` pieces (at least one), cut between UTF-8 characters only:
// the deltas of a streamed text.
std::vector<std::string> SplitUTF8(const std::string& s, int n);

}  // namespace vesk::testsupport
