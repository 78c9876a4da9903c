// The remote input area's part of the service object.
#pragma once

#include <memory>

#include "server/state/part.h"

namespace vesk::server {

struct InputTargets;

struct InputPart : virtual StatePart {
  std::shared_ptr<InputTargets> input;  // the remote input targets; never null, each may be missing
};

}  // namespace vesk::server
