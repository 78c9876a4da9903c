/*
 * Runs the Python router script as a child process and steers it through a JSON file that maps
 * names to ports. `Start` writes an empty map, launches the script and returns once its port
 * accepts TCP connections; `Route` rewrites the file from the map kept in memory, and the
 * destructor kills the child.
 */
#include "support/relay_router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "jsx/jsx.h"
#include "testkit/testkit.h"

namespace vesk::testsupport {
namespace {

bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<RelayRouter>> RelayRouter::Start(const std::string& dir) {
  std::unique_ptr<RelayRouter> r(new RelayRouter());
  r->port_ = testkit::FreePort();
  r->file_ = dir + "/routes.json";
  testkit::WriteAll(r->file_, "{}");
  r->proc_ = TRY(osutil::StartProcGroup({.program = "python3",
                                         .args = {VESK_SNI_ROUTER, "--port", std::to_string(r->port_), "--map", r->file_},
                                         .dieWithParent = true}));
  // Up to 200 tries 50 ms apart, about 10 seconds. Giving up destroys `r`, whose destructor kills
  // the child.
  for (int i = 0; i < 200; ++i) {
    if (accepting(r->port_)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail(Code::kTimeout, "sni_router.py did not start");
}

RelayRouter::~RelayRouter() {
  if (!proc_) return;
  (void)proc_->Kill();
  (void)proc_->WaitFor(std::chrono::seconds(10));
}

std::string RelayRouter::Dial() const { return fmt::format("127.0.0.1:{}", port_); }

void RelayRouter::Route(const std::string& name, int port) {
  routes_[name] = port;
  auto o = jsx::NewObject();
  // The file is rebuilt from the whole map, so earlier routes survive and a repeated name gets its
  // new port.
  for (const auto& [n, p] : routes_) o->Set(n, p);
  // Written whole and moved in place: the router reads it at every connection.
  testkit::WriteAll(file_ + ".new", *jsx::Marshal(jsx::Value(o)));
  std::rename((file_ + ".new").c_str(), file_.c_str());
}

}  // namespace vesk::testsupport
