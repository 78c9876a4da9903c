// Probing a host's published addresses: a TLS handshake to each at once,
// under the host's relay name and checked against its key; the best-ranked
// answer wins. Also the real clock and timer thread of direct links.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "group/direct.h"

namespace vesk::group {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using directnet::Clock;

// ---- one timer thread for the process --------------------------------------------

class TimerThread {
 public:
  static TimerThread& Process() {
    // Never deleted, so the detached thread cannot meet a destroyed mutex during static
    // destruction.
    static TimerThread* t = new TimerThread();  // lives as long as the process
    return *t;
  }

  uint64_t Add(Clock::time_point at, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    // Ids start at 1, which leaves 0 in `firing_` free to mean that no callback is running. The id
    // in the key also keeps timers with equal times apart.
    const uint64_t id = ++next_;
    queue_.emplace(std::make_pair(at, id), std::move(fire));
    // The timer thread and waiting cancels share `cv_`, so waking just one waiter could miss the
    // thread.
    cv_.notify_all();
    return id;
  }
  // After this returns the timer's callback is not running and never will.
  void Cancel(uint64_t id) {
    std::unique_lock lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) {
        queue_.erase(it);
        return;
      }
    }
    // No longer queued: the callback has finished or is running now. A callback must not cancel
    // its own timer, since `firing_` would then never change.
    cv_.wait(lock, [&] { return firing_ != id; });
  }

 private:
  TimerThread() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: a cancel may erase the entry while this waits.
      const Clock::time_point at = first->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      std::function<void()> fire = std::move(first->second);
      // Set under the same lock as the erase, so a cancel finds a pending timer in the queue or in
      // `firing_`, never in neither.
      firing_ = first->first.second;
      queue_.erase(first);
      lock.unlock();
      // Runs unlocked so that callbacks may add timers; a slow one delays every other timer.
      fire();
      lock.lock();
      firing_ = 0;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> queue_;  // guarded by mu_
  uint64_t next_ = 0;    // guarded by mu_
  uint64_t firing_ = 0;  // guarded by mu_
};

class RealTimer final : public DirectTimer {
 public:
  explicit RealTimer(uint64_t id) : id_(id) {}
  // Dropping the handle cancels the timer and waits out a running callback, so the owner must not
  // hold a lock which that callback takes.
  ~RealTimer() override { TimerThread::Process().Cancel(id_); }

 private:
  uint64_t id_;
};

// "ip:port" or "[ip6]:port" as an endpoint.
std::optional<tcp::endpoint> endpointOf(const std::string& addr) {
  // The last colon splits off the port: "[::1]:443" gives host "::1" and port 443.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  for (char c : addr.substr(colon + 1)) {
    // Testing the range before each digit keeps `port` at 655359 or less, so a long run of digits
    // cannot overflow.
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  boost::system::error_code ec;
  // Parses literal addresses only; a host name is refused, not looked up.
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

struct CheckArg {
  const PeerCheck* check = nullptr;
};

// Stands in for OpenSSL's own chain verification: the `PeerCheck` alone decides, from the name
// this client sent and the leaf certificate. Returning 0 fails the handshake.
int verifyLeaf(X509_STORE_CTX* x, void* p) {
  auto* arg = static_cast<CheckArg*>(p);
  auto* s = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* sni = s ? SSL_get_servername(s, TLSEXT_NAMETYPE_host_name) : nullptr;
  const std::string der = directnet::CertDER(X509_STORE_CTX_get0_cert(x));
  if ((*arg->check)(sni ? sni : "", der)) return 1;
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

DirectClock DirectClock::Real() {
  return {.now = [] { return Clock::now(); },
          .after = [](Clock::duration d, std::function<void()> fire) -> std::unique_ptr<DirectTimer> {
            return std::make_unique<RealTimer>(TimerThread::Process().Add(Clock::now() + d, std::move(fire)));
          }};
}

std::string probeDirect(const directnet::Context& ctx, const std::string& hostName,
                        const std::vector<std::string>& candidates, const PeerCheck& check, const DirectClock& clockIn,
                        ProbeTrace* trace) {
  // Without `after` the whole clock is replaced, even if `now` was set.
  const DirectClock clock = clockIn.after ? clockIn : DirectClock::Real();
  auto now = [&] { return clock.now ? clock.now() : Clock::now(); };
  if (trace) *trace = ProbeTrace{.started = now()};
  if (candidates.empty() || hostName.empty() || ctx.Done()) return {};

  asio::io_context ioc(1);
  ssl::context tls(ssl::context::tls_client);
  CheckArg arg{.check = &check};
  SSL_CTX* native = tls.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(native, verifyLeaf, &arg);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);

  const size_t n = candidates.size();
  // The state below is touched only by this thread, before the loop or in its handlers, so it
  // needs no lock.
  std::vector<bool> done(n, false);
  size_t arrived = 0;
  int winner = -1;
  bool finished = false;
  std::unique_ptr<DirectTimer> grace;

  // Timers and the caller's cancellation reach the loop through this box,
  // which forgets the loop before it goes.
  struct Box {
    std::mutex mu;
    asio::io_context* ioc = nullptr;  // guarded by mu
  };
  auto box = std::make_shared<Box>();
  box->ioc = &ioc;
  auto finish = [&] {
    finished = true;
    ioc.stop();
  };
  auto postToLoop = [box](std::function<void()> fn) {
    // The lock is held across the post so that the loop cannot be withdrawn halfway; afterwards
    // `fn` is dropped.
    std::lock_guard lock(box->mu);
    if (box->ioc) asio::post(*box->ioc, std::move(fn));
  };

  // A lower index ranks higher. With three candidates, a success from 2 starts the grace, as 0 and
  // 1 are still open. If 0 then fails and 1 succeeds, 1 becomes the winner and, with nothing open
  // before it, ends the probe at once.
  auto onResult = [&](size_t idx, bool ok) {
    if (finished) return;
    done[idx] = true;
    ++arrived;
    if (ok && (winner < 0 || static_cast<int>(idx) < winner)) {
      winner = static_cast<int>(idx);
      if (trace) trace->winnerAnswered = now();
    }
    if (winner >= 0) {
      bool settled = true;
      for (int i = 0; i < winner; ++i) settled = settled && done[static_cast<size_t>(i)];
      if (settled) return finish();
    }
    // Reached with all answers in only when every candidate failed, because a winner would have
    // settled above.
    if (arrived == n) return finish();
    // Started once; a better answer arriving later does not extend it.
    if (winner >= 0 && !grace) grace = clock.after(kProbeGrace, [postToLoop, &finish] { postToLoop(finish); });
  };

  std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> streams;
  streams.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    streams.push_back(std::make_unique<ssl::stream<tcp::socket>>(ioc, tls));
    auto ep = endpointOf(candidates[i]);
    if (!ep) {
      // Counts as a failed answer; otherwise a winner ranked after it would have to wait out the
      // grace.
      asio::post(ioc, [&, i] { onResult(i, false); });
      continue;
    }
    ssl::stream<tcp::socket>& s = *streams[i];
    s.lowest_layer().async_connect(*ep, [&, i](boost::system::error_code ec) {
      if (ec) return onResult(i, false);
      // Must precede the handshake, because `verifyLeaf` reads this name back.
      if (!SSL_set_tlsext_host_name(s.native_handle(), hostName.c_str())) return onResult(i, false);
      s.async_handshake(ssl::stream_base::client, [&, i](boost::system::error_code hec) {
        boost::system::error_code ignored;
        // The handshake was the whole test, so the connection is not kept.
        s.lowest_layer().close(ignored);
        onResult(i, !hec);
      });
    });
  }

  // The bound: the whole probe and each dial, cut to what the caller has.
  Clock::duration bound = kProbeBound;
  if (ctx.deadline != Clock::time_point::max()) {
    Clock::duration left = ctx.deadline - Clock::now();
    // A deadline already past gives a zero bound, not a negative one.
    if (left < bound) bound = std::max<Clock::duration>(left, Clock::duration::zero());
  }
  std::unique_ptr<DirectTimer> boundTimer = clock.after(bound, [postToLoop, &finish] { postToLoop(finish); });
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  // If stop was already requested, the callback runs right here, and its post waits for the loop.
  if (ctx.stop.stop_possible())
    onStop.emplace(ctx.stop, std::function<void()>([postToLoop, &finish] { postToLoop(finish); }));

  // The timers live outside asio, so without the guard `run` would not count them as pending work.
  auto work = asio::make_work_guard(ioc);
  while (!finished) {
    ioc.run();
    if (!finished) ioc.restart();
  }
  {
    // Withdraw the loop first, then release the lock before the resets below. They wait for
    // callbacks in progress, and those need this same lock.
    std::lock_guard lock(box->mu);
    box->ioc = nullptr;
  }
  onStop.reset();
  boundTimer.reset();
  grace.reset();
  for (auto& s : streams) {
    boost::system::error_code ignored;
    s->lowest_layer().close(ignored);
  }
  if (trace) {
    trace->returned = now();
    trace->winner = winner;
  }
  // A bound or cancellation still returns the best winner so far; empty means nobody passed.
  return winner >= 0 ? candidates[static_cast<size_t>(winner)] : std::string();
}

}  // namespace vesk::group
