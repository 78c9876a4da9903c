#include "computer/scope.h"

#include <algorithm>
#include <map>
#include <vector>

namespace vesk::computer {
namespace {

constexpr std::string_view kCanceledText = "操作已取消";
constexpr std::string_view kDeadlineText = "操作已超时";

}  // namespace

Error ErrCanceled() { return Error(Code::kCanceled, std::string(kCanceledText)); }
bool IsCanceled(const Error& e) { return std::string_view(e.message).ends_with(kCanceledText); }
Error ErrDeadlineExceeded() { return Error(Code::kTimeout, std::string(kDeadlineText)); }
bool IsDeadlineExceeded(const Error& e) { return std::string_view(e.message).ends_with(kDeadlineText); }

// Every state but the background's can be cancelled; a child is registered
// with its parent so that the parent's end reaches it, and leaves the
// parent's list when it ends or goes away.
struct Scope::State {
  std::shared_ptr<State> parent;  // null once the parent had ended at creation, or for a root
  uint64_t id = 0;                // key in the parent's `children`
  Clock::time_point deadline = Clock::time_point::max();
  std::stop_source stop;

  std::mutex mu;
  bool ended = false;                                // guarded by mu
  Error err;                                         // guarded by mu
  Error cause;                                       // guarded by mu
  std::map<uint64_t, std::weak_ptr<State>> children;  // guarded by mu
  uint64_t nextChild = 0;                            // guarded by mu

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (parent) parent->forget(id);
  }

  void forget(uint64_t child) {
    std::lock_guard lock(mu);
    children.erase(child);
  }

  // The first end wins. A deadline that passed unseen still names the end
  // (it came first); children end with this scope's reason.
  void end(const Error& why, const Error& because) {
    std::vector<std::shared_ptr<State>> kids;
    Error e, c;
    {
      std::lock_guard lock(mu);
      if (ended) return;
      ended = true;
      if (Clock::now() >= deadline) {
        err = cause = ErrDeadlineExceeded();
      } else {
        err = why;
        cause = because;
      }
      e = err;
      c = cause;
      for (auto& [id, w] : children)
        if (auto k = w.lock()) kids.push_back(std::move(k));
      children.clear();
    }
    stop.request_stop();
    for (auto& k : kids) k->end(e, c);
    if (parent) parent->forget(id);
  }
};

std::shared_ptr<Scope::State> Scope::child(Clock::time_point deadline) const {
  auto c = std::make_shared<State>();
  c->deadline = std::min(deadline, Deadline());
  if (!s_) return c;
  bool parentEnded = false;
  Error e, cause;
  {
    std::lock_guard lock(s_->mu);
    if (s_->ended) {
      parentEnded = true;
      e = s_->err;
      cause = s_->cause;
    } else {
      c->parent = s_;
      c->id = ++s_->nextChild;
      s_->children.emplace(c->id, c);
    }
  }
  if (parentEnded) c->end(e, cause);
  return c;
}

std::pair<Scope, CancelFunc> Scope::WithCancel() const {
  return WithDeadline(Clock::time_point::max());
}

std::pair<Scope, CancelCauseFunc> Scope::WithCancelCause() const {
  auto c = child(Clock::time_point::max());
  std::weak_ptr<State> w = c;
  return {Scope(c), [w](std::optional<Error> cause) {
            if (auto s = w.lock()) {
              Error canceled = ErrCanceled();
              s->end(canceled, cause ? *cause : canceled);
            }
          }};
}

std::pair<Scope, CancelFunc> Scope::WithDeadline(Clock::time_point deadline) const {
  auto c = child(deadline);
  std::weak_ptr<State> w = c;
  return {Scope(c), [w] {
            if (auto s = w.lock()) {
              Error canceled = ErrCanceled();
              s->end(canceled, canceled);
            }
          }};
}

bool Scope::Done() const {
  if (!s_) return false;
  return s_->stop.stop_requested() || Clock::now() >= s_->deadline;
}

std::optional<Error> Scope::Err() const {
  if (!s_) return std::nullopt;
  {
    std::lock_guard lock(s_->mu);
    if (s_->ended) return s_->err;
  }
  if (Clock::now() >= s_->deadline) return ErrDeadlineExceeded();
  return std::nullopt;
}

std::optional<Error> Scope::Cause() const {
  if (!s_) return std::nullopt;
  {
    std::lock_guard lock(s_->mu);
    if (s_->ended) return s_->cause;
  }
  if (Clock::now() >= s_->deadline) return ErrDeadlineExceeded();
  return std::nullopt;
}

Scope::Clock::time_point Scope::Deadline() const { return s_ ? s_->deadline : Clock::time_point::max(); }

std::stop_token Scope::StopToken() const { return s_ ? s_->stop.get_token() : std::stop_token(); }

bool Scope::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Clock::time_point until,
                      const std::function<bool()>& wake) const {
  const Clock::time_point end = std::min(until, Deadline());
  std::stop_token st = StopToken();
  if (end == Clock::time_point::max()) return cv.wait(lock, st, wake);
  return cv.wait_until(lock, st, end, wake);
}

bool Scope::Sleep(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  const Clock::time_point end = Clock::now() + d;
  WaitUntil(cv, lock, end, [] { return false; });
  return !StopToken().stop_requested() && Deadline() > end && Clock::now() >= end;
}

TimedScope::TimedScope(const Scope& parent, Scope::Clock::duration d) {
  auto [s, c] = parent.WithTimeout(d);
  scope_ = std::move(s);
  cancel_ = std::move(c);
}

LinkedScope::LinkedScope(const Scope& parent, std::stop_token stop) {
  auto [s, c] = parent.WithCancel();
  scope_ = std::move(s);
  cancel_ = std::move(c);
  onStop_.emplace(std::move(stop), cancel_);
}

LinkedScope::~LinkedScope() {
  onStop_.reset();
  cancel_();
}

}  // namespace vesk::computer
