// A TCP listener on 127.0.0.1 under the loopback fakes: it takes a free port,
// serves each connection on a thread of its own, and on destruction stops
// accepting, shuts every open connection down and waits for their threads
// (a serving function that waits must end when its connection does).
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace vesk::testsupport {

class LoopbackListener {
 public:
  // Runs on the connection's thread; the connection is shut down and closed
  // once it returns.
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;

  [[nodiscard]] static Result<std::unique_ptr<LoopbackListener>> Start(Serve serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const;
  // True once the destructor has begun.
  bool Stopping() const;

  struct Impl;

 private:
  LoopbackListener();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testsupport
