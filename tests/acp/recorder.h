// Collects what an agent sends to an ACP client: its session updates and its
// requests, with waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "acp/client.h"

namespace vesk::acp::e2e {

struct AgentRequest {
  std::string id;  // raw
  std::string method;
  std::string params;
};

class Recorder {
 public:
  Handlers handlers() {
    return {.onNotify =
                [this](std::string method, RawJSON params) {
                  SessionUpdateParams p;
                  bool ok = method == "session/update" && Decode(params, p).has_value();
                  std::lock_guard lock(mu_);
                  if (ok) updates_.push_back(std::move(p));
                  cv_.notify_all();
                },
            .onRequest =
                [this](RawJSON id, std::string method, RawJSON params) {
                  std::lock_guard lock(mu_);
                  requests_.push_back({std::move(id), std::move(method), std::move(params)});
                  cv_.notify_all();
                }};
  }

  std::vector<SessionUpdateParams> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  // The chunk texts of the updates of `kind`, joined.
  std::string Chunks(const std::string& kind) {
    std::string out;
    for (const auto& u : Updates()) {
      if (u.update.sessionUpdate == kind) out += u.update.ChunkText();
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    updates_.clear();
    requests_.clear();
  }
  // Waits until `n` requests have arrived; false after `timeout`.
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  std::vector<AgentRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SessionUpdateParams> updates_;  // guarded by mu_
  std::vector<AgentRequest> requests_;        // guarded by mu_
};

}  // namespace vesk::acp::e2e
