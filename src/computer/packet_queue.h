// A small bounded queue between one hub and one viewer's writer. The hub
// side never waits; the writer waits with a deadline. Closing ends the
// subscription: the writer still takes what was queued, then sees the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::computer {

template <class T>
class PacketQueue {
 public:
  enum class Pop { kItem, kTimeout, kClosed };

  explicit PacketQueue(size_t capacity) : ring_(capacity) {}
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  size_t capacity() const { return ring_.size(); }

  // Puts `v` at the back without waiting; the length before the push, or
  // nothing when the queue is full or closed. With `clearFirst` whatever was
  // queued is dropped first (the length reported is the one before that).
  std::optional<size_t> TryPush(T v, bool clearFirst = false) {
    std::unique_lock lock(mu_);
    const size_t before = count_;
    if (closed_) return std::nullopt;
    if (clearFirst) ClearLocked();
    if (count_ == ring_.size()) return std::nullopt;
    PushLocked(std::move(v));
    Wake(lock);
    return before;
  }
  // As `TryPush`, but a full queue loses its oldest item to make room.
  bool PushDropOldest(T v) {
    std::unique_lock lock(mu_);
    if (closed_ || ring_.empty()) return false;
    if (count_ == ring_.size()) PopLocked();
    PushLocked(std::move(v));
    Wake(lock);
    return true;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    ClearLocked();
  }
  // Idempotent; wakes every waiting reader. A hub closes its viewers'
  // queues; a viewer cancels instead (a closed queue reads as a full one).
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  bool empty() const { return size() == 0; }
  // Closed and nothing left to take.
  bool Ended() const {
    std::lock_guard lock(mu_);
    return closed_ && count_ == 0;
  }

  // The front item when there is one.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    return PopLocked();
  }
  // Waits up to `timeout` for an item; `kClosed` once closed and drained.
  Pop WaitPop(T& out, std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    ++waiters_;
    cv_.wait_for(lock, timeout, [&] { return count_ > 0 || closed_; });
    --waiters_;
    if (count_ > 0) {
      out = PopLocked();
      return Pop::kItem;
    }
    return closed_ ? Pop::kClosed : Pop::kTimeout;
  }

 private:
  void PushLocked(T v) {
    ring_[(head_ + count_) % ring_.size()] = std::move(v);
    ++count_;
  }
  T PopLocked() {
    T v = std::move(ring_[head_]);
    ring_[head_] = T();
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return v;
  }
  void ClearLocked() {
    while (count_ > 0) PopLocked();
  }
  // Only a waiting reader costs a wake-up; the hub's broadcast stays cheap.
  void Wake(std::unique_lock<std::mutex>&) {
    if (waiters_ > 0) cv_.notify_one();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> ring_;  // guarded by mu_
  size_t head_ = 0;      // guarded by mu_
  size_t count_ = 0;     // guarded by mu_
  size_t waiters_ = 0;   // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace vesk::computer
