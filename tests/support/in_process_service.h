// The service object of this process for tests and benchmarks: the data
// home that VESK_HOME names, the entries on free loopback ports and the TLS
// entry on 127.0.0.1.
//
//   testsupport::InProcessService srv;
//   ASSERT_TRUE(srv.Build({.builtinProviders = false}));
//   RegisterProvider(srv->state(), fake);   // before it runs
//   ASSERT_TRUE(srv.Run());
//   ... srv->Port() ...                      // stopped and dropped at the end
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "server/server.h"

namespace vesk::config {
class Config;
}

namespace vesk::testsupport {

struct InProcessOptions {
  std::shared_ptr<config::Config> config;  // empty: the defaults
  bool adminSocket = true;
  bool builtinProviders = true;  // false: the caller registers its own
};

class InProcessService {
 public:
  InProcessService() = default;
  // `Reset`.
  ~InProcessService();
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  // Builds the service object (after `Reset` of any earlier one). It opens
  // no listener, so the caller may change its state before `Run`.
  [[nodiscard]] Status Build(const InProcessOptions& opts = {});
  // Opens the entries and starts the loops (`Server::Run`).
  [[nodiscard]] Status Run(bool detached = true);
  // `Build`, then `Run`.
  [[nodiscard]] Status Start(const InProcessOptions& opts = {});
  // Runs the stop operation of the last `Run`, if any. It may be called
  // again, and from several threads at once: the service stops once, later
  // calls wait for that and return.
  void Stop();
  // Stops and drops the service object.
  void Reset();
  // Takes the login cookie value `token` as the paired device `id`, and no
  // other login (in place of the device store; before `Run`).
  void TrustLogin(std::string_view token, std::string_view id);

  explicit operator bool() const { return srv_ != nullptr; }
  server::Server* operator->() const { return srv_.get(); }
  server::Server& operator*() const { return *srv_; }
  server::Server::State& state() const { return srv_->state(); }

 private:
  std::unique_ptr<server::Server> srv_;
  std::function<void()> stop_;
};

}  // namespace vesk::testsupport
