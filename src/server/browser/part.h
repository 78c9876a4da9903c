// The browser area's part of the service object: the profile pool, its
// default manager, and the host screen-lock state they are told about.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/media/part.h"
#include "base/error.h"
#include "server/state/part.h"

namespace vesk::browser {
class AudioProvider;
class Manager;
class Pool;
class WindowStreamer;
}  // namespace vesk::browser

namespace vesk::computer {
class FastAgentBackend;
class Scope;
struct FastTurnRequest;
}  // namespace vesk::computer

namespace vesk::server {

// The threads that serve the open browser event streams; joined when the
// area stops (or goes).
class BrowserStreams {
 public:
  BrowserStreams() = default;
  BrowserStreams(const BrowserStreams&) = delete;
  BrowserStreams& operator=(const BrowserStreams&) = delete;
  ~BrowserStreams() { Stop(); }
  void Spawn(std::function<void(std::stop_token)> fn);
  // Asks every runner to end and waits for them.
  void Stop();

 private:
  struct Runner {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::stop_source stop_;
  std::vector<Runner> runners_;  // guarded by mu_
};

// Still frames go out through the media area's sender.
struct BrowserPart : virtual StatePart, virtual MediaPart {
  BrowserPart();
  ~BrowserPart() override;
  std::shared_ptr<browser::Pool> browserPool;  // null before start and in tests without one
  std::shared_ptr<browser::Manager> browser;   // the default manager
  // One fast-model turn of a browser goal run on the computer manager's
  // backend: the service's own backend runs it on its warm worker of
  // business "browser" (the computer area's, handed in at assembly); empty:
  // the backend's general turn.
  std::function<Result<std::string>(computer::FastAgentBackend& backend, const computer::Scope& scope,
                                    const computer::FastTurnRequest& req,
                                    const std::function<bool(std::string_view line)>& onLine)>
      browserFastTurn;


  // The computer manager as window streamer and tab-sound provider, only
  // where it has a native helper; null otherwise (then the live view says
  // window video is unsupported and sound is refused).
  std::shared_ptr<browser::WindowStreamer> windowStreamer;
  std::shared_ptr<browser::AudioProvider> audioProvider;
  // The first sweep (at start) also removes the profile folders no record names.
  std::atomic<bool> straysSwept{false};
  // Declared last: its runners end before anything they use.
  BrowserStreams streams;
};

// Builds the pool and its default manager, starts the default manager's
// local DevTools proxy (its address becomes the agents' BU_CDP_WS) and sets
// the overview's and the doctor's gates.
void BuildBrowser(BrowserPart& s, const std::string& home);
// Trims the profiles' caches, the first time (at start) after removing the
// folders of profiles no record names; the service's chores call it twice a
// day.
void SweepBrowserCaches(BrowserPart& s);
// The pool first (every profile's browser), then the default manager; their
// browsers are asked to close only while `deadline` allows, then killed.
void ShutdownBrowser(BrowserPart& s, std::chrono::steady_clock::time_point deadline);
// Tells every profile's manager the host's lock state; `force` publishes
// their status even when it did not change.
void NotifyBrowserScreenLocked(BrowserPart& s, bool locked, bool force);

class Routes;
void InstallBrowserRoutes(Routes& r);

}  // namespace vesk::server
