// The desktop-control area's part of the service object. The manager itself
// is the core's `computer`, so that lower areas (the overview, input, media)
// reach it without including this area.
#pragma once

#include <memory>

#include "server/media/part.h"

namespace vesk::server {

class subscriptionFastBackend;

struct ComputerPart : virtual MediaPart {
  // The manager's fast-model backend (null before step 15); the browser's
  // goal runs reach it too.
  std::shared_ptr<subscriptionFastBackend> fastBackend;
};

}  // namespace vesk::server
