// The voice area's part of the service object: the voice service, built at
// step 14 of the construction and reached by the group, the lower areas'
// gate and, with the voice endpoints, the web app.
#pragma once

#include <memory>

#include "server/group/part.h"

namespace vesk::voice {
class Service;
}

namespace vesk::server {

struct VoicePart : virtual GroupPart {
  // Settings, recognition and usage of this data home; null before step 14.
  std::shared_ptr<voice::Service> speech;
};

// Step 14: the voice service of the data home, and what the group sync, the
// group reset, the relay and the lower areas' gate reach of it.
void BuildVoice(VoicePart& s);

}  // namespace vesk::server
