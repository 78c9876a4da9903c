#include "remotep2p/scope.h"

#include <vector>

namespace vesk::remotep2p {

std::shared_ptr<Scope> Scope::make(const std::shared_ptr<Scope>& parent) {
  std::shared_ptr<Scope> s(new Scope());
  if (parent) {
    s->parent_ = parent;
    std::weak_ptr<Scope> weak = s;
    s->parentToken_ = parent->onCancel([weak] {
      if (auto child = weak.lock()) child->cancel();
    });
  }
  return s;
}

Scope::~Scope() {
  if (auto p = parent_.lock()) p->removeOnCancel(parentToken_);
}

void Scope::cancel() {
  // A waker may let go of the scope's last other owner.
  auto keep = weak_from_this().lock();
  std::unique_lock lock(mu_);
  if (done_.exchange(true, std::memory_order_acq_rel)) return;
  canceller_ = std::this_thread::get_id();
  // One at a time, each taken out only as it runs, so that an owner's
  // removal either drops a waker still waiting or waits for the one running.
  while (!wakers_.empty()) {
    auto it = wakers_.begin();
    running_ = it->first;
    std::function<void()> fn = std::move(it->second);
    wakers_.erase(it);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running_ = 0;
    ran_.notify_all();
  }
}

uint64_t Scope::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done()) {
      uint64_t t = next_++;
      wakers_.emplace(t, std::move(fn));
      return t;
    }
  }
  fn();
  return 0;
}

void Scope::removeOnCancel(uint64_t token) {
  std::unique_lock lock(mu_);
  if (wakers_.erase(token) || token == 0) return;
  // The cancelling thread removing a waker (its own, or a child scope's that
  // ends inside it) has nothing to wait for.
  if (canceller_ == std::this_thread::get_id()) return;
  ran_.wait(lock, [&] { return running_ != token; });
}

}  // namespace vesk::remotep2p
