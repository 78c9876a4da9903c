// The desktop-control area's part of the service object. The manager itself
// is the core's `computer`, so that lower areas (the overview, input, media)
// reach it without including this area.
#pragma once

#include "server/media/part.h"

namespace vesk::server {

struct ComputerPart : virtual MediaPart {};

}  // namespace vesk::server
