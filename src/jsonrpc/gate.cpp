#include "jsonrpc/gate.h"

#include <algorithm>
#include <vector>

namespace vesk::jsonrpc {

namespace {
// The gates the current thread is inside of, so that closing one from a
// handler does not wait for itself.
thread_local std::vector<const HandlerGate*> tlsInside;
}  // namespace

bool HandlerGate::Run(const std::function<void()>& fn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++inside_;
  }
  tlsInside.push_back(this);
  struct leave {
    HandlerGate* g;
    ~leave() {
      tlsInside.pop_back();
      std::lock_guard lock(g->mu_);
      if (--g->inside_ == 0) g->cv_.notify_all();
    }
  } out{this};
  fn();
  return true;
}

void HandlerGate::Close() {
  const int mine = static_cast<int>(std::ranges::count(tlsInside, this));
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [&] { return inside_ <= mine; });
}

}  // namespace vesk::jsonrpc
