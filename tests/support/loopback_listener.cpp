/*
 * Runs one accept thread and one thread per connection with blocking Asio calls; the sockets need
 * the `io_context`, but nothing runs it. `Start` fills in the serving function and the port before
 * the accept thread begins, so these need no lock, while `mu` guards the lists shared with the
 * destructor. Teardown depends on its order: flag, wake, join the accept thread, shut the sockets
 * down, join the workers.
 */
#include "support/loopback_listener.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace vesk::testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct LoopbackListener::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  int port = 0;
  Serve serve;
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::list<std::shared_ptr<tcp::socket>> sockets;  // guarded by mu
  std::vector<std::thread> workers;                 // guarded by mu

  void acceptLoop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor.accept(*sock, ec);
      // The destructor's wake-up connection ends here and is never served.
      if (ec || stopping) return;
      std::lock_guard lk(mu);
      sockets.push_back(sock);
      workers.emplace_back([this, sock] { run(sock); });
    }
  }

  void run(const std::shared_ptr<tcp::socket>& sock) {
    serve(*sock);
    boost::system::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
    sock->close(ec);
    std::lock_guard lk(mu);
    sockets.remove(sock);
  }
};

LoopbackListener::LoopbackListener() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Start(Serve serve) {
  std::unique_ptr<LoopbackListener> l(new LoopbackListener());
  Impl& im = *l->impl_;
  im.serve = std::move(serve);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(ep.protocol(), ec);
  if (!ec) im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) im.acceptor.bind(ep, ec);
  if (!ec) im.acceptor.listen(64, ec);
  if (ec) return Fail(Code::kIO, "loopback listener: " + ec.message());
  im.port = im.acceptor.local_endpoint().port();
  im.acceptThread = std::thread([&im] { im.acceptLoop(); });
  return l;
}

LoopbackListener::~LoopbackListener() {
  Impl& im = *impl_;
  im.stopping = true;
  boost::system::error_code ec;
  {
    // Wake the blocking accept by connecting once.
    tcp::socket poke(im.io);
    // `stopping` is already set, so the accept that this completes returns. After a failed `Start`
    // the port is still 0, and the connect merely fails into `ec`.
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), im.port), ec);
  }
  if (im.acceptThread.joinable()) im.acceptThread.join();
  im.acceptor.close(ec);
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(im.mu);
    // With the accept thread joined, the list can no longer grow. The shutdown releases a serving
    // function blocked in a read.
    for (auto& s : im.sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    workers.swap(im.workers);
  }
  // Joined without `mu`, because each worker takes it in `run` to remove its socket; holding it
  // here would deadlock.
  for (auto& t : workers) t.join();
}

int LoopbackListener::Port() const { return impl_->port; }
bool LoopbackListener::Stopping() const { return impl_->stopping; }

}  // namespace vesk::testsupport
