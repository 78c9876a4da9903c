// A connection's far end over two pipes, for tests: what the test writes the
// connection reads, and the other way round. Header-only; not for production
// code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>

#include "jsonrpc/conn.h"
#include "osutil/process.h"
#include "osutil/unique_fd.h"

namespace vesk::jsonrpc::testing {

struct Peer {
  osutil::UniqueFd toConn;    // the peer's output: the connection reads it
  osutil::UniqueFd fromConn;  // what the connection wrote
  std::string pending;

  // False when the connection's end is gone.
  bool Send(std::string_view bytes) { return osutil::WriteAll(toConn.Get(), bytes).has_value(); }
  bool SendLine(std::string_view line) { return Send(std::string(line) + "\n"); }

  // The next line the connection wrote, without its line feed; "" at the end
  // or after 5 s without one.
  std::string Line() {
    for (;;) {
      if (size_t lf = pending.find('\n'); lf != std::string::npos) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        return line;
      }
      struct pollfd p {
        fromConn.Get(), POLLIN, 0
      };
      if (::poll(&p, 1, 5000) <= 0) return "";
      char buf[65536];
      ssize_t n = ::read(fromConn.Get(), buf, sizeof buf);
      if (n <= 0) return "";
      pending.append(buf, static_cast<size_t>(n));
    }
  }
};

struct Pair {
  Peer peer;
  std::unique_ptr<Conn> conn;
};

inline Pair OpenPair(Handlers handlers = {}, ConnOptions opts = {}) {
  int a[2], b[2];
  if (::pipe2(a, O_CLOEXEC) != 0 || ::pipe2(b, O_CLOEXEC) != 0) std::abort();
  Pair p;
  p.peer.toConn.Reset(a[1]);
  p.peer.fromConn.Reset(b[0]);
  p.conn =
      Conn::New(osutil::UniqueFd(a[0]), osutil::UniqueFd(b[1]), std::move(handlers), opts).value();
  return p;
}

}  // namespace vesk::jsonrpc::testing
