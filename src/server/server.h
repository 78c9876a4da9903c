// The one service object: it owns every store and manager, opens the four
// entries (loopback HTTP, the TLS entry, the tunnel-fed TLS server and the
// admin socket), routes their requests and stops them in order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "server/core/core.h"

namespace vesk::config {
class Config;
}

namespace vesk::server {

class Server {
 public:
  // Builds every store and manager in the order the service needs them; opens
  // no listener. Fails only on conflicting registrations (a duplicate route).
  [[nodiscard]] static Result<std::unique_ptr<Server>> New(std::shared_ptr<config::Config> cfg,
                                                           ListenOptions listen = {});

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Runs the stop operation when `Run` succeeded and nobody stopped yet.
  ~Server();

  // Opens the entries, starts the background loops and logs the start line.
  // Returns the stop operation: it runs once, even when called concurrently;
  // later calls wait for the first to finish and return. `detached` is true
  // for the background daemon (no pairing guide is logged).
  [[nodiscard]] Result<std::function<void()>> Run(bool detached);

  // Blocks until POST /api/shutdown on the admin entry asked the service to
  // stop (true) or `st` was stopped (false). The service keeps running: the
  // caller then calls the stop operation.
  bool WaitShutdown(std::stop_token st);
  bool ShutdownRequested() const;
  // Closes the shutdown signal; later calls do nothing.
  void RequestShutdown();
  // `fn` runs on the thread that asks for the shutdown (at once when one was
  // already asked for); nullptr removes it and waits for a call under way.
  void OnShutdown(std::function<void()> fn);
  // `fn` gets the new program's path (empty: only stop) when the updater
  // hands it over, on the updater's thread; nullptr removes it. Without an
  // updater it is never called.
  void OnRestart(std::function<void(std::string)> fn);

  // The bound ports after a successful `Run` (0 before).
  int Port() const;
  int TLSPort() const;

  // Hands an already-connected stream socket to the tunnel-fed TLS server,
  // which takes ownership of `fd` (closed on failure too).
  [[nodiscard]] Status FeedTunnel(int fd);
  // Keeps the reverse tunnel up until `st` stops, writing its lines to `log`.
  void RunTunnel(std::stop_token st, const std::function<void(std::string_view)>& log);

  // Everything else lives in `State` (server/server_state.h): one part per area
  // of the service, each in its area's folder.
  struct State;
  State& state() { return *s_; }

 private:
  explicit Server(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Installs the service's sink: each line goes to the doctor's buffer and then
// to standard output with a line end. Idempotent.
void InstallLogSink();

}  // namespace vesk::server
