// The browser area's part of the service object: the profile pool, its
// default manager, and the host screen-lock state they are told about.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "server/state/part.h"

namespace vesk::browser {
class Manager;
class Pool;
}  // namespace vesk::browser

namespace vesk::server {

struct BrowserPart : virtual StatePart {
  BrowserPart();
  ~BrowserPart() override;
  std::shared_ptr<browser::Pool> browserPool;  // null before start and in tests without one
  std::shared_ptr<browser::Manager> browser;   // the default manager
  // Whether the host screen is locked, as the service last knew it (never
  // probes); empty: unlocked. Set at assembly.
  std::function<bool()> hostScreenLocked;
};

// Builds the pool and its default manager, starts the default manager's
// local DevTools proxy (its address becomes the agents' BU_CDP_WS) and sets
// the overview's and the doctor's gates.
void BuildBrowser(BrowserPart& s, const std::string& home);
// The pool first (every profile's browser), then the default manager.
void ShutdownBrowser(BrowserPart& s);

class Routes;
void InstallBrowserRoutes(Routes& r);

}  // namespace vesk::server
