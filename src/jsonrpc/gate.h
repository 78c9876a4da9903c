// Keeps a connection's handlers out of an owner that is going away: the
// handlers run through the gate, and the owner closes it before it goes,
// which waits for the handlers already inside. Handlers of a connection may
// outlive it on threads of their own; the gate, shared with them, does.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vesk::jsonrpc {

class HandlerGate {
 public:
  // Runs `fn` unless the gate is closed; false when it did not run.
  bool Run(const std::function<void()>& fn);
  // Later `Run`s run nothing; returns once the ones inside have ended (a
  // `Run` of the calling thread itself is not waited for).
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int inside_ = 0;
};

}  // namespace vesk::jsonrpc
