// The voice area's part of the service object: the voice service, built at
// step 14 of the construction and reached by the group, the lower areas'
// gate and the voice endpoints; and the live dictation streams.
#pragma once

#include <memory>

#include "server/group/part.h"

namespace vesk::voice {
class Service;
}

namespace vesk::server {

class VoiceStreams;

struct VoicePart : virtual GroupPart {
  VoicePart();
  ~VoicePart() override;

  // Settings, recognition and usage of this data home; null before step 14.
  std::shared_ptr<voice::Service> speech;
  // The stream tickets, the registry of event-stream streams and the tasks
  // the area runs; a group reset empties the first two. Never null.
  std::unique_ptr<VoiceStreams> voiceStreams;
};

// Step 14: the voice service of the data home, and what the group sync, the
// group reset, the relay and the lower areas' gate reach of it.
void BuildVoice(VoicePart& s);
// The voice endpoints: settings, organisation sync, test, one-shot
// recognition and the two stream transports.
void InstallVoiceRoutes(VoicePart& s);
// At start, with a relay configured: the organisation sync once, as the
// task "同步组织语音" within the service's life.
void StartOrgVoiceSync(VoicePart& s);

}  // namespace vesk::server
