// The relay's routing of host names, played by `sni_router.py`: every TLS
// connection to it goes to the loopback port registered for its server
// name. Services under test reach it through `VESK_RELAY_DIAL`.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "osutil/procgroup.h"

namespace vesk::testsupport {

class RelayRouter {
 public:
  // Starts the router on a free port; its routes file lives in `dir`.
  [[nodiscard]] static Result<std::unique_ptr<RelayRouter>> Start(const std::string& dir);
  // Ends the router and waits until it is reaped, so that no watcher is
  // left running when the test program exits.
  ~RelayRouter();
  RelayRouter(const RelayRouter&) = delete;
  RelayRouter& operator=(const RelayRouter&) = delete;
  int Port() const { return port_; }
  // "127.0.0.1:<port>", the value of `VESK_RELAY_DIAL`.
  std::string Dial() const;
  // Sends connections for `name` to `port` from now on.
  void Route(const std::string& name, int port);

 private:
  RelayRouter() = default;
  std::unique_ptr<osutil::ProcGroup> proc_;
  std::string file_;
  std::map<std::string, int> routes_;
  int port_ = 0;
};

}  // namespace vesk::testsupport
