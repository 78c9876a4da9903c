// Traffic statistics of one relay binding and scope: hourly buckets and a
// monthly tally kept in a traffic file, the hourly buckets uploaded to the
// relay with "stats-put". Counting sits on the path of every streamed frame,
// so it takes one lock, looks up two maps and allocates only when a new hour
// or month begins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "group/relay.h"
#include "jsx/jsx.h"
#include "tunnel/tunnel.h"

namespace vesk::relay {

struct Failures {
  uint64_t timeout = 0, udpBlocked = 0, symmetricSuspected = 0, negotiation = 0, unknown = 0;
};

// One bucket, and the request of "stats-put".
struct StatsBatch {
  std::vector<int64_t> computer, browser;  // [direct 0, direct 1, relayed 0, relayed 1]; empty: left out
  int64_t v = 1;
  std::string batch;   // 32 hex digits, given when queued
  std::string bucket;  // "2026-12-26T02:00Z"; empty in the monthly tally
  std::string scope;   // "remote" or "local"
  uint64_t attempts = 0, success = 0, cancel = 0, dropped = 0;
  Failures failure;
  std::vector<uint64_t> direct, forward;  // by feature index

  // A new batch of `scope` with both surfaces at four zeros.
  static StatsBatch Fresh(std::string_view scope);
};
jsx::ObjectPtr ToJSON(const StatsBatch& b);

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Stats {
 public:
  // The state of `path` when it reads and decodes, else empty.
  Stats(std::string path, std::string scope, Clock now = {});
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  void SetReporting(bool enabled, bool legacy);
  [[nodiscard]] Status Save();
  // One peer-link outcome ("success", "cancel", "timeout", ..., "dropped").
  void Result(std::chrono::system_clock::time_point at, std::string_view outcome);
  // Bytes of feature `index` (0 view and control, 1 audio, 2 files) now.
  void FeatureBytes(bool direct, bool browser, int index, int64_t bytes);
  // Queues every hourly bucket and uploads the queue within `ctx`.
  [[nodiscard]] Status Flush(const tunnel::Context& ctx, const group::Relay& relay);

  // The traffic file as `Save` would write it.
  std::string Encoded();
  const std::string& Path() const { return path_; }

 private:
  template <class Change>
  void count(std::chrono::system_clock::time_point at, const Change& change);

  std::mutex sending_, saving_, mu_;
  const std::string path_;
  std::string scope_;  // guarded by mu_, as everything below
  Clock now_;
  bool dirty_ = false, disabled_ = false, legacy_ = false;
  // Months by year × 100 + month (UTC+8), hours by their start in Unix
  // seconds: integer keys, so a lookup allocates nothing.
  std::map<int64_t, StatsBatch> months_, hours_;
  std::vector<StatsBatch> queue_;
  bool monthsMade_ = false, hoursMade_ = false, queueMade_ = false;  // written as null before
};

// "traffic-<32 hex>-<scope>.json" for a destination's ids.
std::string TrafficFileName(std::string_view groupId, std::string_view instance, std::string_view user,
                            std::string_view org, std::string_view scope);

}  // namespace vesk::relay
