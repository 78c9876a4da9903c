// The media area's part of the service object: the writers of the live
// video, sound and event streams, one thread per viewer.
#pragma once

#include <functional>

#include "base/tasks.h"
#include "server/group/part.h"
#include "server/input/part.h"

namespace vesk::server {

struct MediaPart : virtual GroupPart, virtual InputPart {
  // Every viewer's writer; stopped before desktop control shuts down.
  TaskGroup mediaWriters;
  // Whether the host screen is locked, as the service last knew it (never
  // probes); empty: as the computer manager knows it. Set at assembly.
  std::function<bool()> hostScreenLocked;
  // Tells the power manager that a remote person was active (the end of a
  // video stream, a batch of input); empty: nobody to tell. Set at assembly.
  std::function<void()> noteRemoteActivity;
};

}  // namespace vesk::server
