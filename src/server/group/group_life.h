// The host group's life in the service: the group-lifetime scope that a
// change of group ends, the reset of what the service kept for the old
// group, the callbacks the group reports through, the re-announcing loop,
// /group/sync, and the group summary and host endpoints.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/error.h"

namespace vesk::server {

struct GroupPart;

struct GroupLife {
  // `resync`: one pending wake-up of the announcing loop at most.
  std::mutex mu;
  std::condition_variable_any cv;
  bool resync = false;  // guarded by mu

  // Reset steps on stores this area cannot reach; empty: no such store.
  std::function<void()> clearTickets;        // every issued file ticket
  std::function<Status()> resetVoice;        // voice.json back to its defaults
  std::function<void()> cancelVoiceStreams;  // the voice tickets and open streams
};

// Wakes the announcing loop; a second call before it ran adds nothing.
void RaiseResync(GroupPart& s);
// The current group life: it stops when this host changes group.
std::stop_token GroupContext(GroupPart& s);
// A new group life; the old one stops after the swap, the tunnel with it.
void RenewGroupLife(GroupPart& s);
// Clears what belonged to the previous group (and the tunnel key pair with
// `dropTunnelKeys`); every step is tried, failures are logged.
void ResetGroup(GroupPart& s, bool dropTunnelKeys);
// Step 19 of the construction: the group life, the group's callbacks and
// /group/sync. Nothing while group.json is read-only.
void WireGroupLife(GroupPart& s);
// "同步主机组": announces with replies asked while the group has another
// host, then waits 30 s (through `Tick`) or for `resync`.
void WatchGroupAccess(GroupPart& s, std::stop_token st);
// GET /api/group, POST /api/host/rename and /api/host/remove.
void InstallGroupRoutes(GroupPart& s);

}  // namespace vesk::server
