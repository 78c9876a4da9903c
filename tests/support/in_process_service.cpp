/*
 * Runs a server inside the test process and keeps the shared count of running services in step
 * with it. `Build` makes the server, `Run` starts it, and `Stop` can be repeated.
 */
#include "support/in_process_service.h"

#include <optional>
#include <string>
#include <utility>

#include "config/config.h"
#include "testkit/testkit.h"
#include "server/server_state.h"

namespace vesk::testsupport {

InProcessService::~InProcessService() { Reset(); }

Status InProcessService::Build(const InProcessOptions& opts) {
  // Ends and frees an earlier server before the new one is made.
  Reset();
  auto cfg = opts.config ? opts.config : std::make_shared<config::Config>();
  srv_ = TRY(server::Server::New(std::move(cfg), {.port = 0,
                                                  .tlsPort = 0,
                                                  .tlsHost = "127.0.0.1",
                                                  .adminSocket = opts.adminSocket,
                                                  .builtinProviders = opts.builtinProviders}));
  return {};
}

Status InProcessService::Run(bool detached) {
  stop_ = TRY(srv_->Run(detached));
  // Reached only when the server did start, so `Stop` takes back exactly what was added.
  ++testkit::ServicesRunningHere();
  return {};
}

Status InProcessService::Start(const InProcessOptions& opts) {
  TRY(Build(opts));
  return Run();
}

void InProcessService::Stop() {
  if (stop_) {
    stop_();
    stop_ = nullptr;
    --testkit::ServicesRunningHere();
  }
}

// Needs a built server. The views are copied into strings because the check outlives this call.
void InProcessService::TrustLogin(std::string_view token, std::string_view id) {
  srv_->state().devices.check = [token = std::string(token),
                                 id = std::string(id)](std::string_view login) -> std::optional<server::Device> {
    if (login == token) return server::Device{.id = id};
    return std::nullopt;
  };
}

void InProcessService::Reset() {
  Stop();
  stop_ = nullptr;
  srv_.reset();
}

}  // namespace vesk::testsupport
