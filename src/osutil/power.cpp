/*
 * Holds off system sleep while references are out, and runs systemd's tools to suspend and to read
 * the session's idle and lock hints. The guard counts references under a mutex and calls its
 * driver when the count leaves or reaches 0. The driver passes each request to its own thread and
 * waits for the reply; that thread starts and ends a child process whose life is the hold. Closing
 * the child's stdin ends the hold, so a dying process lets go of it too. The hint queries are
 * separate: each runs a command and parses its output.
 */
#include "osutil/power.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "osutil/process.h"
#include "osutil/procgroup.h"
#include "osutil/unique_fd.h"

namespace vesk::osutil {
namespace {

using Clock = std::chrono::steady_clock;

// Reads from `fd` until `stop` says enough, end of file or the deadline.
// False on the deadline.
template <class Stop>
bool readUntil(int fd, std::string& buf, Clock::time_point deadline, Stop stop) {
  char chunk[4096];
  // A true result also covers end of file and read errors, so the caller has to look in buf for
  // what it wanted.
  while (!stop(buf)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The remainder is cut to whole milliseconds, so less than one counts as the deadline.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0 ? false : true;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    // Past the limit, bytes are still read but dropped, which keeps the writer from blocking on a
    // full pipe. The check comes before the append, so buf can reach 65535 + 4096 bytes.
    if (buf.size() < 64 * 1024) buf.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

Result<RunOutput> runCapture(const std::string& program, std::vector<std::string> args,
                             std::chrono::milliseconds timeout) {
  return Run(Command{.program = program, .args = std::move(args)}, {.timeout = timeout});
}

std::string firstLine(std::string_view s) {
  s = TrimSpace(s);
  // Without a line feed, find gives npos and the whole text is returned.
  return std::string(s.substr(0, s.find('\n')));
}

// Calls must come one at a time, as there is a single request slot; PowerGuard ensures this with
// its mutex. held_ and heldIn_ are touched by the thread alone and so need no lock.
class InhibitDriver final : public PowerDriver {
 public:
  explicit InhibitDriver(InhibitOptions o) : options_(std::move(o)) {}
  InhibitDriver(const InhibitDriver&) = delete;
  InhibitDriver& operator=(const InhibitDriver&) = delete;
  // Ends the thread (and the hold) when the guard was never closed.
  ~InhibitDriver() override { (void)Close(); }

  Status Acquire() override {
    // Started on first use. After Close the thread is no longer joinable and a new call would
    // start another; the guard's closed flag keeps that from happening.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    return send(Req::kHold);
  }
  Status Release() override {
    // No thread means that nothing was ever held.
    if (!thread_.joinable()) return {};
    return send(Req::kDrop);
  }
  Status Close() override {
    if (!thread_.joinable()) return {};
    Status st = send(Req::kStop);
    // The thread returns right after answering kStop, so the join is short. It also makes a second
    // Close, such as the destructor's, return at once.
    thread_.join();
    return st;
  }

 private:
  enum class Req { kHold, kDrop, kStop };
  struct Pending {
    Req req;
    std::promise<Status> reply;
  };

  // One request at a time (the guard's lock); each waits for its answer so
  // the caller knows the state took effect.
  Status send(Req r) {
    // Lives on this stack while the thread uses it through pending_, which holds because get()
    // blocks until the reply is set.
    Pending p{r, {}};
    auto f = p.reply.get_future();
    {
      std::lock_guard lock(mu_);
      pending_ = &p;
    }
    cv_.notify_one();
    return f.get();
  }

  void loop() {
    for (;;) {
      Pending* p = nullptr;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return pending_ != nullptr; });
        // Empties the slot before the work starts, so the same request is not taken twice.
        p = std::exchange(pending_, nullptr);
      }
      // Once set_value has answered, the caller may return and destroy the request, so p is not
      // used after it.
      switch (p->req) {
        case Req::kHold: p->reply.set_value(hold()); break;
        case Req::kDrop: p->reply.set_value(drop()); break;
        case Req::kStop:
          (void)drop();
          p->reply.set_value(Status{});
          return;
      }
    }
  }

  Status hold() {
    if (held_) return {};
    // systemd-inhibit runs its command after it has the lock, so the echoed "held" proves the lock
    // was taken. cat then replaces the shell and waits for its stdin to end.
    auto child = StartProcGroup(Command{.program = options_.program,
                                        .args = {"--what=sleep", "--who=Vesk", "--why=智能体正在工作", "--mode=block",
                                                 "/bin/sh", "-c", "echo held && exec cat"},
                                        .in = Stdio::kPipe,
                                        .out = Stdio::kPipe,
                                        .err = Stdio::kPipe});
    if (!child) return Fail(Code::kUnavailable, "拿不到系统的睡眠抑制锁：" + child.error().message);
    UniqueFd in = (*child)->TakeStdin();
    UniqueFd out = (*child)->TakeStdout();
    UniqueFd err = (*child)->TakeStderr();
    std::string said;
    auto deadline = Clock::now() + options_.startTimeout;
    bool inTime = readUntil(out.Get(), said, deadline,
                            [](const std::string& b) { return b.find("held\n") != std::string::npos; });
    // Tests for the marker itself, because readUntil also returns true when the child exits
    // without printing it.
    if (said.find("held\n") != std::string::npos) {
      // The lock is held as long as the child's `cat` waits on our pipe; it
      // also ends on its own when this process dies and the pipe closes.
      held_ = std::move(*child);
      heldIn_ = std::move(in);
      return {};
    }
    in.Reset();
    std::string why;
    // The child's output has ended, so its error text should end soon too; one second bounds the
    // wait. After a timeout the child may still be running, and this step is skipped.
    if (inTime) readUntil(err.Get(), why, Clock::now() + std::chrono::seconds(1), [](const std::string&) { return false; });
    (void)(*child)->Terminate(inTime ? std::chrono::seconds(1) : std::chrono::seconds(0));
    if (!inTime) return Fail(Code::kTimeout, "拿不到系统的睡眠抑制锁：" + options_.program + " 没有及时应答");
    why = firstLine(why);
    if (why.empty()) why = options_.program + " 已退出";
    return Fail(Code::kUnavailable, "拿不到系统的睡眠抑制锁：" + why);
  }

  Status drop() {
    if (!held_) return {};
    // End of file lets cat finish by itself, before Terminate deals with whatever is left of the
    // group.
    heldIn_.Reset();
    (void)held_->Terminate(std::chrono::seconds(2));
    held_.reset();
    return {};
  }

  InhibitOptions options_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Pending* pending_ = nullptr;  // guarded by mu_
  std::unique_ptr<ProcGroup> held_;  // owned by the driver thread
  UniqueFd heldIn_;                  // its stdin; closing it ends the child
};

// An empty variable counts as unset. loginctl takes "auto" as the caller's own session.
std::string sessionId() {
  const char* id = std::getenv("XDG_SESSION_ID");
  return (id != nullptr && *id != '\0') ? std::string(id) : "auto";
}

SessionHints readHints() {
  auto ran = runCapture("loginctl",
                        {"show-session", sessionId(), "-p", "IdleHint", "-p", "IdleSinceHintMonotonic", "-p", "LockedHint"},
                        std::chrono::seconds(2));
  // Any failure leaves both hints unknown, not false.
  if (!ran || !ran->status.Success()) return {};
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Microseconds on the monotonic clock, the unit of IdleSinceHintMonotonic: 5 s and 250000000 ns
  // give 5250000. It is read after the command ends, so the reported time should not lie ahead of
  // it.
  uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  return ParseSessionHints(ran->out, now);
}

}  // namespace

// Shared by all copies of a guard. The mutex stays locked during driver calls, so an Active() on
// another thread waits while a slow Acquire starts the child.
struct PowerGuard::Inner {
  std::mutex mu;
  std::unique_ptr<PowerDriver> driver;  // called only under mu
  int count = 0;                        // guarded by mu
  bool closed = false;                  // guarded by mu

  void releaseOne() {
    std::lock_guard lock(mu);
    // After Close the count is already 0, so a late release must not lower it or reach the closed
    // driver.
    if (closed || count <= 0) return;
    // From 2 to 1 the driver hears nothing; from 1 to 0 it lets go.
    if (--count == 0) (void)driver->Release();  // the next acquisition sets the state again
  }
};

PowerGuard NewPowerGuardWith(std::unique_ptr<PowerDriver> driver) {
  PowerGuard g;
  g.inner_ = std::make_shared<PowerGuard::Inner>();
  g.inner_->driver = std::move(driver);
  return g;
}

PowerGuard NewPowerGuard() { return NewPowerGuardWith(NewInhibitDriver()); }

std::unique_ptr<PowerDriver> NewInhibitDriver(InhibitOptions options) {
  return std::make_unique<InhibitDriver>(std::move(options));
}

Result<PowerRelease> PowerGuard::Acquire() const {
  if (!inner_) return PowerRelease([] {});
  std::lock_guard lock(inner_->mu);
  if (inner_->closed) return Fail(Code::kCanceled, "电源守卫已关闭");
  // TRY returns the driver's error before the count goes up, so the guard stays at 0 and the next
  // call tries again.
  if (inner_->count == 0) TRY(inner_->driver->Acquire());
  ++inner_->count;
  // Shared because a std::function can be copied and all copies stand for one reference. The
  // atomic exchange lets a single caller through, even from two threads.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // A weak pointer keeps an outstanding release from prolonging the guard's life. When the last
  // guard copy goes, the driver is destroyed and its hold ends, and later releases find nothing.
  std::weak_ptr<Inner> weak = inner_;
  return PowerRelease([weak, once] {
    if (once->exchange(true)) return;
    if (auto in = weak.lock()) in->releaseOne();
  });
}

bool PowerGuard::Active() const {
  if (!inner_) return false;
  std::lock_guard lock(inner_->mu);
  return !inner_->closed && inner_->count > 0;
}

Status PowerGuard::Close() const {
  if (!inner_) return {};
  std::lock_guard lock(inner_->mu);
  if (inner_->closed) return {};
  // The count and flag change before the driver is called, so the guard ends up closed even when
  // the driver reports an error.
  int held = std::exchange(inner_->count, 0);
  inner_->closed = true;
  Status released;
  if (held > 0) released = inner_->driver->Release();
  Status closed = inner_->driver->Close();
  // The driver is closed in either case; when both steps fail, the release error is the one
  // returned.
  if (!released) return released;
  return closed;
}

Status SleepNow() {
  auto ran = runCapture("systemctl", {"suspend"}, std::chrono::seconds(15));
  if (!ran) return Fail(ran.error().code, "触发系统睡眠失败：" + ran.error().message);
  if (!ran->status.Success()) {
    // Error text goes first, so its first line wins over normal output.
    std::string why = firstLine(ran->err + ran->out);
    if (why.empty()) why = "systemctl suspend 调用失败";
    return Fail(Code::kUnavailable, "触发系统睡眠失败：" + why);
  }
  return {};
}

// Accepts the properties in any order, and skips lines without "=" and unknown keys. A hint whose
// value is neither "yes" nor "no" stays unknown.
SessionHints ParseSessionHints(std::string_view text, uint64_t nowMonotonicMicros) {
  std::optional<bool> idleHint;
  uint64_t since = 0;
  SessionHints out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = TrimSpace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    if (key == "IdleHint" && (value == "yes" || value == "no")) idleHint = value == "yes";
    else if (key == "LockedHint" && (value == "yes" || value == "no")) out.locked = value == "yes";
    else if (key == "IdleSinceHintMonotonic") since = std::strtoull(std::string(value).c_str(), nullptr, 10);
  }
  // An empty optional equals neither false nor true, so an absent hint leaves idle unset.
  if (idleHint == false) {
    out.idle = std::chrono::milliseconds(0);
  } else if (idleHint == true && since > 0 && since <= nowMonotonicMicros) {
    // With since at 1000000 and now at 4500000 this gives 3500 ms. The bound checked above keeps
    // the unsigned subtraction from wrapping, and a since of 0 counts as not reported.
    out.idle = std::chrono::milliseconds((nowMonotonicMicros - since) / 1000);
  }
  return out;
}

// Runs loginctl anew on each call and can block for up to its two-second limit, as does
// ScreenLocked.
std::optional<std::chrono::milliseconds> UserIdleDuration() { return readHints().idle; }

std::optional<bool> ScreenLocked() { return readHints().locked; }

BatteryInfo BatteryStatus() { return BatteryInfo{}; }

void ZeroBytes(std::span<char> bytes) {
  // explicit_bzero is not removed as a dead store, as a plain memset before a free may be.
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

// The string keeps its length and now consists of zero bytes.
void ZeroBytes(std::string& bytes) { ZeroBytes(std::span<char>(bytes.data(), bytes.size())); }

}  // namespace vesk::osutil
