#include "agent/queue.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

namespace vesk::agent {
namespace {

constexpr size_t kDispatchedKept = 20;

int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Go's unicode.IsSpace for the ASCII range, and the few non-ASCII spaces that
// agents write; enough to compare queued texts.
bool isSpaceAt(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  auto starts = [&](std::string_view m) { return s.substr(i, m.size()) == m; };
  for (std::string_view m : {"\xc2\x85", "\xc2\xa0"}) {
    if (starts(m)) {
      *len = m.size();
      return true;
    }
  }
  for (std::string_view m : {"\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                             "\xe3\x80\x80"}) {
    if (starts(m)) {
      *len = m.size();
      return true;
    }
  }
  // U+2000..U+200A: E2 80 80..8A
  if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x80 && static_cast<unsigned char>(s[i + 2]) <= 0x8a) {
    *len = 3;
    return true;
  }
  return false;
}

class RealTimers final : public Timers {
 public:
  ~RealTimers() override {
    {
      std::lock_guard lock(mu_);
      due_.clear();
    }
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

  uint64_t After(Clock::duration d, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_;
    due_.emplace(id, Entry{Clock::now() + d, std::move(fn)});
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    cv_.notify_all();
    return id;
  }

  bool Stop(uint64_t id) override {
    std::lock_guard lock(mu_);
    return due_.erase(id) > 0;
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::function<void()> fn;
  };

  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      auto first = due_.end();
      for (auto it = due_.begin(); it != due_.end(); ++it) {
        if (first == due_.end() || it->second.at < first->second.at) first = it;
      }
      if (first == due_.end()) {
        cv_.wait(lock, st, [&] { return !due_.empty(); });
        continue;
      }
      if (Clock::now() < first->second.at) {
        const auto at = first->second.at;
        cv_.wait_until(lock, st, at, [] { return false; });
        continue;  // the set may have changed while waiting
      }
      auto fn = std::move(first->second.fn);
      due_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<uint64_t, Entry> due_;  // guarded by mu_
  uint64_t next_ = 0;              // guarded by mu_
  std::jthread thread_;            // started under mu_
};

}  // namespace

bool IsCompactCommand(std::string_view text) {
  std::string_view t = jsx::Trim(text);
  return t == "/compact" || t.starts_with("/compact ");
}

std::string PlainQueuedText(std::string_view text) {
  static const re2::RE2 placeholder(R"(\[Image #\d+\])");
  std::string s(text);
  re2::RE2::GlobalReplace(&s, placeholder, "");
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (isSpaceAt(s, i, &len)) {
      i += len;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

QueuedMsg MemoryQueue::newItem(std::string_view text, const std::vector<Part>& parts) {
  ++seq_;
  QueuedMsg m;
  m.At = now_ ? now_() : unixMs();
  m.Text = std::string(text);
  m.Parts = parts;
  m.ID = fmt::format("q-{}-{}", m.At, seq_);
  return m;
}

int MemoryQueue::FindIndex(std::string_view id, std::string_view text) const {
  if (!id.empty()) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].ID == id) return static_cast<int>(i);
    }
  }
  const std::string plain = PlainQueuedText(text);
  for (size_t i = 0; i < items.size(); ++i) {
    if (plain.empty() ? items[i].Text == text : PlainQueuedText(items[i].Text) == plain) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::pair<QueuedMsg, bool> MemoryQueue::Remove(std::string_view id, std::string_view text) {
  int i = FindIndex(id, text);
  if (i < 0) return {QueuedMsg{}, false};
  QueuedMsg m = std::move(items[i]);
  items.erase(items.begin() + i);
  return {std::move(m), true};
}

void MemoryQueue::MarkDispatched(std::string_view id) {
  if (id.empty()) return;
  dispatched.emplace_back(id);
  if (dispatched.size() > kDispatchedKept) {
    dispatched.erase(dispatched.begin(), dispatched.end() - kDispatchedKept);
  }
}

void MemoryQueue::UnmarkDispatched(std::string_view id) {
  std::erase(dispatched, std::string(id));
}

bool MemoryQueue::WasDispatched(std::string_view id) const {
  if (id.empty()) return false;
  return std::find(dispatched.begin(), dispatched.end(), id) != dispatched.end();
}

std::unique_ptr<Timers> NewTimers() { return std::make_unique<RealTimers>(); }

StreamThrottle::StreamThrottle(Timers::Clock::duration window, std::function<void()> fire, Timers* timers)
    : window_(window), fire_(std::move(fire)) {
  if (timers == nullptr) {
    own_ = NewTimers();
    timers = own_.get();
  }
  timers_ = timers;
}

StreamThrottle::~StreamThrottle() {
  Close();
  own_.reset();  // joins the timer thread while the members still exist
}

void StreamThrottle::Mark() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  dirty_ = true;
  if (timer_ == 0) {
    const uint64_t gen = ++gen_;
    timer_ = timers_->After(window_, [this, gen] { fireStep(gen); });
    timerGen_ = gen;
  }
}

void StreamThrottle::fireStep(uint64_t gen) {
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (timer_ == 0 || gen != timerGen_) return;  // cancelled while it was starting
    timer_ = 0;
    notify = dirty_ && !closed_;
    dirty_ = false;
  }
  if (notify && fire_) fire_();
}

void StreamThrottle::Cancel() {
  std::lock_guard lock(mu_);
  dirty_ = false;
  if (timer_ != 0) timers_->Stop(timer_);
  timer_ = 0;
}

void StreamThrottle::Close() {
  std::lock_guard lock(mu_);
  dirty_ = false;
  closed_ = true;
  if (timer_ != 0) timers_->Stop(timer_);
  timer_ = 0;
}

std::unique_ptr<StreamThrottle> NewStreamThrottle(Timers::Clock::duration window, std::function<void()> fire) {
  return std::make_unique<StreamThrottle>(window, std::move(fire));
}

}  // namespace vesk::agent
