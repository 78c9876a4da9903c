// The core's part of the service object's state: the configuration, the
// entries' tables and gates, the change signals every area raises, and the
// stop signals. The other areas' parts build on it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "devices/devices.h"
#include "group/group.h"
#include "hooks/tracker.h"
#include "server/core/core.h"
#include "server/core/http.h"
#include "server/core/keylocks.h"
#include "server/core/pipeline.h"
#include "server/core/routes.h"
#include "voice/config.h"
#include "voice/usage.h"

namespace vesk::computer {
class Manager;
}

namespace vesk::server {

// Stands in for a store or manager of a subsystem that is not built yet.
struct Later {};

// A paired device's refusal of a request signature.
struct DeviceRefusal {
  std::string text;
  bool stale = false;
};

// The paired-device store as the request pipeline uses it. Empty functions
// mean "no device store": no login names a device.
struct DeviceGate {
  std::function<std::optional<Device>(std::string_view login)> check;
  std::function<std::optional<DeviceRefusal>(const Device&, std::string_view method,
                                             std::string_view ep, std::string_view sig,
                                             std::string_view body)>
      verify;
  // The same in two steps, for bodies too large to hold: the header alone
  // before the body is read, then the signature over its SHA-256 (hex).
  std::function<std::optional<DeviceRefusal>(std::string_view sig)> checkHeader;
  std::function<std::optional<DeviceRefusal>(const Device&, std::string_view method, std::string_view ep,
                                             std::string_view sig, std::string_view digestHex)>
      verifyDigest;
  std::function<std::string()> boot;
  std::function<void(const Device&)> setHostApp;
  std::function<jsx::List()> list;
};

// The host group as the pipeline uses it; empty functions: no group.
struct GroupGate {
  std::function<std::string()> hostId;   // this host's id, which names the login cookie
  std::function<std::string()> groupId;  // "" before joining
  std::function<int()> mySlot;           // 0 when this host is not listed
  std::function<std::string()> myName;   // relay host name, "" without relay
  std::function<bool(std::string_view method, std::string_view path, std::string_view rawQuery,
                     std::string_view sign, std::string_view body)>
      verifyHostRequest;
  std::function<jsx::ObjectPtr()> me;  // this host's card {id, slot, name, os, arch}
  std::function<jsx::List()> hosts;    // the group's hosts; more than one: peers
  std::function<void()> syncProfile;   // pushes the profile to the group
  std::function<void()> syncOrder;     // pushes the session order to the group
  std::function<void()> syncPins;      // pushes the pins to the group
  std::function<void()> syncGroups;    // pushes the category list to the group
  // A host-signed POST to the host of `slot` within `limit`: (status, body),
  // or an error (`Code::kTimeout` for a time-out). Empty: no host requests.
  struct PeerReply {
    int status = 0;
    std::string body;
  };
  std::function<Result<PeerReply>(int64_t slot, std::string_view path, std::string_view body,
                                  std::chrono::milliseconds limit)>
      request;
  // POST /group/sync with its decoded body, before any login. Empty: not built.
  std::function<void(Reply& x, jsx::ObjectPtr body)> sync;
  // Whether a sync from host `id` may be worth reading: a member or a
  // removed host. Empty: every sender is read.
  std::function<bool(std::string_view id)> syncSender;
  // Forwards a request under /h/<slot>/ to that host; `path` is the rest
  // after the prefix, still escaped. Runs on a worker. Empty: 502.
  std::function<void(Request& r, Reply& x, int slot, std::string_view path)> forward;
};

// The file service as the overview uses it; empty: every folder is allowed.
struct FilesGate {
  std::function<bool(std::string_view path)> eligible;
};

// `VoiceSummary`: the voice state the overview frame and the check info
// carry as "voice"; all zero without a voice service.
struct VoiceSummary {
  bool signedStream = false;  // the stream endpoints take signed URLs
  bool configured = false;
  std::string mode, activeSource, orgName;
  bool orgAvailable = false, orgDisabled = false;
};
// Empty texts and false flags left out, but the first two.
jsx::ObjectPtr ToJSON(const VoiceSummary& v);

// The voice service as the areas below the voice area read it; empty: no
// voice service.
struct VoiceGate {
  std::function<voice::PublicConfig()> view;                     // its settings as the web app sees them
  std::function<voice::Sources(std::string_view period)> usage;  // the usage ledger of a day, month or "total"
  std::function<VoiceSummary()> summary;                         // `voiceSummary`
  // The summary, or all zero without a voice service.
  VoiceSummary Summary() const { return summary ? summary() : VoiceSummary{}; }
};

// The disabled-agents store; empty: no kind is disabled.
// The traffic statistics: the byte counter a request's reply or upload
// feeds, for feature `kind` (0 view and control, 1 audio, 2 files).
using ByteCounter = std::function<void(int64_t bytes)>;
struct TrafficGate {
  std::function<ByteCounter(const Request& r, int kind)> counter;  // empty result: not counted
};
// `countResponse`: the first call on a reply decides its counter.
void CountReply(const TrafficGate& g, Reply& x, int kind);
// `uploadMeter`: the counter an upload's body chunks go through.
ByteCounter UploadMeter(const TrafficGate& g, const Request& r);
// A person's input, both ways: the request's body and then the reply are
// view-and-control bytes of the remote statistics.
void CountInput(const TrafficGate& g, Reply& x, std::string_view body);

// The self-update as the overview and the check report reach it; empty
// functions: no updater. The states come as compact JSON, encoded again only
// after they change.
struct UpdateGate {
  using Text = std::shared_ptr<const std::string>;
  std::function<Text()> shown;           // the update state as shown; null: none
  std::function<Text()> fernhop;         // the sibling app's state; null: none
  std::function<void()> refreshFernhop;  // a background fetch of its manifest, when useful
};

// The overview's desktop-control members, set with the computer manager;
// empty: no manager, and the overview has neither member.
struct ComputerGate {
  std::function<jsx::ObjectPtr()> summary;    // `computer`
  std::function<jsx::ObjectPtr()> fastModel;  // `fastModel`
};

struct DisabledAgentsGate {
  std::function<std::vector<std::string>()> list;
};

// The categories chosen for sessions still being created; empty: none.
struct PendingGroupsGate {
  std::function<std::string(std::string_view session)> peek;
};

// One push message to the user's devices.
struct PushMessage {
  std::string title;
  std::string body;
  std::string session;  // "" for none
  std::string host;     // the sending host's display name
};

// The push service: the senders of each provider that this build has.
class Push {
 public:
  virtual ~Push() = default;
  // At least one sender is enabled.
  virtual bool IsEnabled() const = 0;
  // One message to the targets, grouped by provider; true when any sender
  // reported success.
  virtual bool SendTargets(const std::vector<devices::PushTarget>& targets, const PushMessage& msg) = 0;
};

// Answers the open endpoints of pairing and signing in (/pair, /auth/...)
// before any login is checked; false: not such an endpoint.
using OpenDeviceFn =
    std::function<bool(CorePart& s, Reply& x, std::string_view path, const jsx::Object& body, bool hostApp)>;

// Fires once per process; every long-lived stream subscribes and ends when
// it fires. `Broadcast` waits (up to `wait`) so that open streams can say
// goodbye before the listeners close.
class RestartSignal {
 public:
  struct Subscription {
    bool triggered = false;        // a restart is already under way
    std::function<void()> done;    // call when the stream ends (runs once)
  };
  // `onFire` runs on the broadcasting thread; not called when already
  // triggered. Once `done` returns, `onFire` neither runs nor is running, so
  // it may hold on to what dies with the subscriber.
  Subscription Subscribe(std::function<void()> onFire);
  void Broadcast(std::chrono::milliseconds wait);
  bool Triggered() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable allDone_;
  std::condition_variable called_;
  bool triggered_ = false;                                  // guarded by mu_
  uint64_t calling_ = 0;                                    // guarded by mu_; the listener running now
  std::thread::id caller_;                                  // guarded by mu_; the thread running it
  int subs_ = 0;                                            // guarded by mu_
  uint64_t nextId_ = 1;                                     // guarded by mu_
  std::map<uint64_t, std::function<void()>> listeners_;     // guarded by mu_
};

// "event: host_restarting" with its data, as every stream writes it.
std::string RestartingSSE();

// A background task: a jthread that stops through its token.
struct Task {
  std::string name;
  bool awaited = false;
  std::jthread thread;
};

struct CorePart {
  CorePart() = default;
  CorePart(const CorePart&) = delete;
  CorePart& operator=(const CorePart&) = delete;
  virtual ~CorePart();

  ListenOptions listen;

  // group life
  std::mutex groupLifeMu;
  std::shared_ptr<std::stop_source> groupLife;  // guarded by groupLifeMu; stops when this host changes group
  Later ingress;  // the tunnel ingress; connections come through `FeedTunnel`
  // The long /group/sync bodies being read or handled now.
  std::shared_ptr<std::atomic<int>> longSyncs = std::make_shared<std::atomic<int>>(0);

  std::shared_ptr<config::Config> cfg;
  std::unique_ptr<vesk::group::Group> hostGroup;   // behind `group`, from step 10 on
  std::unique_ptr<vesk::devices::Devices> paired;  // behind `devices`, from step 17 on
  GroupGate group;
  DeviceGate devices;
  FilesGate files;
  TrafficGate traffic;
  VoiceGate voice;  // from step 14 on
  OpenDeviceFn openDevice;  // empty: no open endpoints
  // Answers POST /group/join before any login; empty: not built.
  std::function<void(CorePart& s, Reply& x, const jsx::Object& body)> openJoin;
  // Builds the push service for one announcement; empty, or a null result:
  // no sender is enabled.
  std::function<std::shared_ptr<Push>()> newPush;
  std::string web;         // the `VESK_WEB` folder, or "" for the built-in files
  bool webStatic = false;  // true for the built-in files
  std::string exe;
  std::string hostForm;  // "tower" or "laptop", worked out once

  // The gates of the later areas' stores.
  DisabledAgentsGate disabledAgents;
  PendingGroupsGate pendingGrp;

  // The change signals.
  std::unique_ptr<hooks::Tracker> hooks;   // the hook tracker and change signal; never null
  std::unique_ptr<hooks::Tracker> stream;  // the event signal: live text changed; never null
  KeyLocks keys;

  // Subsystems not built yet.
  // The relay clients of host-to-host requests: ordinary ones and streams,
  // and uploads and long requests.
  vesk::group::PeerClient relay, relayLong;
  Later relayAdmin, enroll;
  UpdateGate update;
  // Desktop control; null only when the service was built without it.
  std::shared_ptr<vesk::computer::Manager> computer;
  ComputerGate computerView;

  // stopping
  RestartSignal restarting;
  std::chrono::milliseconds restartBroadcastWait{0};  // 0: 150 ms
  std::mutex shutdownMu;
  std::condition_variable_any shutdownCv;
  bool shutdownRequested = false;  // guarded by shutdownMu
  std::mutex shutdownHookMu;  // held while the hook runs
  std::function<void()> shutdownHook;  // guarded by shutdownHookMu
  // Marks the shutdown asked for and runs the hook, the first time only.
  void AskShutdown() {
    {
      std::lock_guard lock(shutdownMu);
      if (std::exchange(shutdownRequested, true)) return;
      shutdownCv.notify_all();
    }
    std::lock_guard hook(shutdownHookMu);
    if (shutdownHook) shutdownHook();
  }
  std::stop_source tasksStop;      // stops every background task

  // routing, built once before anything is served
  Routes routes;

  // The bound entries, once running.
  int port = 0;
  int tlsPort = 0;
  std::string tlsAddr;
};

}  // namespace vesk::server
