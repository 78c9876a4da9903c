// When a manager lets its browser go by itself: after a while without use
// (the browser is stopped, and started again on the next use), and when the
// last visible tab went away.
#include "base/strings.h"
#include "browser/manager_impl.h"

namespace vesk::browser {
namespace {

constexpr auto kFastTouchStep = std::chrono::seconds(1);

int64_t nanosOf(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Manager::Impl::touchActivity() {
  std::lock_guard lock(mu);
  touchActivityLocked();
}

void Manager::Impl::touchActivityLocked() {
  lastActivityAt = idleNow();
  if (!customIdleClock) lastTouchFastNano.store(nanosOf(lastActivityAt));
  rescheduleIdleTimerLocked();
}

void Manager::Impl::touchActivityFast() {
  if (!customIdleClock) {
    const int64_t last = lastTouchFastNano.load();
    if (last > 0 && nanosOf(idleNow()) - last < std::chrono::nanoseconds(kFastTouchStep).count()) return;
  }
  touchActivity();
}

std::function<void()> Manager::Impl::beginAction() {
  {
    std::lock_guard lock(mu);
    ++activeActions;
    stopIdleTimerLocked();
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  return [weak, once] {
    std::call_once(*once, [&] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->mu);
      if (s->activeActions > 0) --s->activeActions;
      s->touchActivityLocked();
    });
  };
}

void Manager::Impl::stopIdleTimerLocked() {
  ++idleGen;
  cancelTimer(idleTimer);
}

bool Manager::Impl::isIdleCandidateLocked() {
  if (closed || idleTimeout <= std::chrono::nanoseconds::zero()) return false;
  if (client && mode != "managed") return false;  // an outside browser is never put to sleep
  if (!client && !managedKnownLocked()) return false;
  if (streamWant || lastAgentAt != TimePoint{}) return false;
  if (activeActions > 0 || restoringTabs) return false;
  if (streamHub->Stats().subscribers > 0) return false;
  if (proxyHasClientsLocked()) return false;
  return subscriberCount() == 0;
}

void Manager::Impl::rescheduleIdleTimerLocked() {
  stopIdleTimerLocked();
  if (!isIdleCandidateLocked()) return;
  const TimePoint now = idleNow();
  if (lastActivityAt == TimePoint{}) lastActivityAt = now;
  auto delay = idleTimeout - std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastActivityAt);
  if (delay <= std::chrono::nanoseconds::zero()) delay = std::chrono::milliseconds(1);
  const uint64_t gen = idleGen;
  idleTimer = after(delay, [gen](Impl& s) {
    // The sleep waits for the life lock: never on the timers' thread.
    s.spawn([gen](Impl& s2) { s2.onIdleTimeout(gen); });
  });
}

void Manager::Impl::onIdleTimeout(uint64_t gen) {
  std::unique_lock life(lifeMu);
  std::unique_lock lock(mu);
  if (closed || gen != idleGen) return;
  if (!isIdleCandidateLocked()) {
    idleTimer = 0;
    return;
  }
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(idleNow() - lastActivityAt);
  if (since >= idleTimeout) {
    const auto timeout = idleTimeout;
    sleepLocked(lock, false);
    logf("托管 Chrome 已空闲超过 {}，自动关闭释放内存（下次使用将按需拉起）", DurationString(timeout));
    return;
  }
  const uint64_t next = ++idleGen;
  idleTimer = after(idleTimeout - since, [next](Impl& s) {
    s.spawn([next](Impl& s2) { s2.onIdleTimeout(next); });
  });
}

void Manager::Impl::sleepLocked(std::unique_lock<std::mutex>& lock, bool evicted) {
  (void)disconnectWithStateLocked(lock, true, evicted);
  // Runs once the caller lets go of `lifeMu`.
  startCachePrune();
}

void Manager::Impl::onEmptyTabsDisconnect(uint64_t gen, const ClientPtr& c) {
  std::lock_guard life(lifeMu);
  bool managed = false;
  {
    std::lock_guard lock(mu);
    if (closed || gen != emptyCloseGen || client != c) return;
    emptyCloseTimer = 0;
    if (closingTabsCount > 0 || !visibleTabsLocked().empty() || restoringTabs || isAgentControlledLocked()) return;
    managed = mode == "managed";
  }
  if (managed) {
    logf("托管浏览器最后一个可见标签已关闭，自动断开并退出托管 Chrome 进程");
  } else {
    logf("外接浏览器最后一个可见标签已关闭，已自动断开 Vesk 连接");
  }
  (void)disconnectLocked(managed);
}

std::pair<browserapi::Status, bool> Manager::Impl::disconnectIfEmptyTabs(const ClientPtr& c, bool stopProcess) {
  std::lock_guard life(lifeMu);
  {
    std::unique_lock lock(mu);
    const bool keep = closed || client != c || !visibleTabsLocked().empty() || restoringTabs ||
                      isAgentControlledLocked();
    if (keep) {
      browserapi::Status st = statusLocked();
      lock.unlock();
      enrichTabs(st.tabs);
      return {st, false};
    }
  }
  return {disconnectLocked(stopProcess), true};
}

}  // namespace vesk::browser
