// The background daemon as `vesk _daemon` runs it, except that its tunnel
// task writes "tunnel-ended" into the data home once the run has returned:
// a test can then tell a run the stop ended from one cut off with the
// process.
//
//   VESK_HOME=<home> vesk_tunnel_daemon
#include <unistd.h>

#include "config/config.h"
#include "config/files.h"
#include "daemon/daemon.h"
#include "server/server.h"
#include "tunnel/tunnel.h"

int main() {
  using namespace vesk;
  daemon::Neighbours n{
      .tunnel =
          [](std::stop_token st, server::Server& srv, int logFd) {
            srv.RunTunnel(st, [logFd](std::string_view line) { (void)!::write(logFd, line.data(), line.size()); });
            (void)config::WriteFile(config::Home() + "/tunnel-ended", "ended\n");
          },
      .stopTunnels = tunnel::StopActive,
  };
  return daemon::Serve(config::Load(), daemon::Mode::kDaemon, {"_daemon"}, n);
}
