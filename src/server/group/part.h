// The group area's part of the service object: pairing devices.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/ctx.h"
#include "voice/config.h"

#include "server/group/forward.h"
#include "server/group/group_life.h"
#include "server/group/hotwords.h"
#include "server/group/pairing.h"
#include "server/group/tunnel.h"
#include "server/group/tunnel_sync.h"
#include "server/group/voice_vault.h"
#include "server/state/part.h"

namespace vesk::server {

struct GroupPart : virtual StatePart {
  Pairing pairing;  // the pending pairing codes
  ForwardTransfers forwards;  // answers of other hosts still being passed on
  TunnelState tunnel;         // the reverse tunnel's scope and ingress
  GroupLife life;             // the announcing loop's wake-up, reset steps of other areas' stores
  RelaySync sync;             // capabilities, traffic counters, usage
  // The voice service as the group syncs it: the hotwords, the
  // preferences and the key. Null: no voice service, nothing of them is
  // synced.
  std::shared_ptr<HotwordStore> hotwords;
  std::shared_ptr<VoiceService> voiceService;
  std::atomic<int64_t> orgVoiceAutoSyncAt{0};  // Unix ms of the last automatic organisation sync
  std::function<void()> orgVoiceSyncHook;       // tests: called in place of that sync
  // The voice area's organisation sync: started as the task "同步组织语音",
  // and run within a request (the public settings after it, also when it
  // failed). Empty: no voice service.
  std::function<void()> startOrgVoiceSync;
  std::function<voice::PublicConfig(const Ctx& ctx)> syncOrgVoice;
};

}  // namespace vesk::server
