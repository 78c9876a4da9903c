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
  std::map<uint64_t, std::function<void()>> wakers;
  {
    std::lock_guard lock(mu_);
    if (done_.exchange(true, std::memory_order_acq_rel)) return;
    wakers.swap(wakers_);
  }
  for (auto& [_, fn] : wakers) fn();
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
  std::lock_guard lock(mu_);
  wakers_.erase(token);
}

}  // namespace vesk::remotep2p
