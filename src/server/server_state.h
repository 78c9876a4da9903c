// The service object's state: every area's part, and what only the service
// object itself holds (its network, its background tasks and the stop).
// Handlers never see this whole: each takes the part of its own area.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "localipc/localipc.h"
#include "server/browser/part.h"
#include "server/computer/part.h"
#include "server/core/net.h"
#include "server/core/pipeline.h"
#include "server/input/part.h"
#include "server/p2p/part.h"
#include "server/power/part.h"
#include "server/search/part.h"
#include "server/server.h"
#include "server/update/part.h"
#include "server/voice/part.h"

namespace vesk::server {

struct Server::State final : UpdatePart, SearchPart, VoicePart, P2PPart {
  State() = default;
  // The providers' hosts reach every part, so the providers end before any
  // part does, once nothing calls them any more.
  ~State() override;

  std::unique_ptr<Net> net;
  std::shared_ptr<localipc::Listener> adminListener;  // keeps the socket file and its lock
  std::vector<Task> tasks;

  // the stop operation: runs once; later callers wait for it
  std::once_flag stopOnce;
  std::atomic<bool> running = false;
  std::mutex stopMu;
  std::vector<std::string> stopSteps;  // guarded by stopMu; the steps run, in order
};

}  // namespace vesk::server
