// The media area's part of the service object: the writers of the live
// video, sound and event streams, one thread per viewer.
#pragma once

#include "base/tasks.h"
#include "server/group/part.h"
#include "server/input/part.h"

namespace vesk::server {

struct MediaPart : virtual GroupPart, virtual InputPart {
  // Every viewer's writer; stopped before desktop control shuts down.
  TaskGroup mediaWriters;
};

}  // namespace vesk::server
