// The service object's state, shared by the handler files of this package.
// Members appear in the order `New` builds them; a member whose subsystem is
// not built yet is a `Later` placeholder that its own work replaces.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clikit/installer.h"
#include "cliupdate/cliupdate.h"
#include "config/config.h"
#include "devices/devices.h"
#include "group/group.h"
#include "groups/groups.h"
#include "hooks/tracker.h"
#include "localipc/localipc.h"
#include "sessions/list.h"
#include "sessions/order.h"
#include "server/archive.h"
#include "server/disabled_agents.h"
#include "server/error_notes.h"
#include "server/groups_api.h"
#include "server/handoff_context.h"
#include "server/http.h"
#include "server/markers.h"
#include "server/net.h"
#include "server/overview.h"
#include "server/pairing.h"
#include "server/tickets.h"
#include "server/reports.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/shell_cmd.h"
#include "server/sleep.h"
#include "server/stamps.h"
#include "server/tree.h"

namespace vesk::server {

class Net;
class EventHub;
struct TalkSearch;
struct InputTargets;
class ProfileStore;
class PreviewCache;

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
};

// The file service as the overview uses it; empty: every folder is allowed.
struct FilesGate {
  std::function<bool(std::string_view path)> eligible;
};

// The disabled-agents store; empty: no kind is disabled.
struct DisabledAgentsGate {
  std::function<std::vector<std::string>()> list;
};

// The categories chosen for sessions still being created; empty: none.
struct PendingGroupsGate {
  std::function<std::string(std::string_view session)> peek;
};

// Sets `reported` on child rows whose result the parent took in.
using MarkReportedFn =
    std::function<void(std::vector<Row>& rows, const std::map<std::string, live::Session>& live)>;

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

struct Server::State {
  ListenOptions listen;

  // group life
  std::mutex groupLifeMu;
  Later ingress;  // the tunnel ingress; connections come through `FeedTunnel`

  // core
  std::shared_ptr<config::Config> cfg;
  std::unique_ptr<vesk::group::Group> hostGroup;   // behind `group`, from step 10 on
  std::unique_ptr<vesk::devices::Devices> paired;  // behind `devices`, from step 17 on
  GroupGate group;
  DeviceGate devices;
  FilesGate files;
  Pairing pairing;  // the pending pairing codes and the push service of announcements
  std::string web;         // the `VESK_WEB` folder, or "" for the built-in files
  bool webStatic = false;  // true for the built-in files

  // overview
  OverviewCache cache;
  Samples samples;
  std::shared_ptr<PreviewCache> previews;  // the last-message lines; never null
  std::unique_ptr<Stamps> seen, reported;
  std::unique_ptr<Reports> reports;
  std::unique_ptr<Stamps> done, touched;
  MarkReportedFn markReported;  // the child-session reports; empty: none
  QuietMarks quiet;
  std::unique_ptr<Tree> tree;
  Later born;  // the archive shelf (`shelf`) is declared last

  // sessions: the three stores are never null
  std::unique_ptr<sessions::List> list;
  std::unique_ptr<sessions::Order> order;
  std::unique_ptr<groups::Store> groups;
  std::unique_ptr<ShellStore> shells;  // composer shell commands; never null
  std::chrono::milliseconds shellTimeout{0};  // 0: 30 s
  std::unique_ptr<ErrorNoteStore> errNotes;  // runtime error notes; never null
  std::unique_ptr<FileTickets> tickets = std::make_unique<FileTickets>();  // never null
  std::unique_ptr<PendingGroups> pending;  // behind `pendingGrp`; never null
  PendingGroupsGate pendingGrp;
  std::unique_ptr<DeferredHandoffStore> deferred;  // hand-off blocks for a first send; never null
  Wakers opener;
  KeyLocks keys;
  Nudges nudge;

  // relay
  Later relayAdmin, relay, relayLong, enroll;

  // people
  std::shared_ptr<ProfileStore> profile;  // never null

  // process
  std::string exe;
  std::unique_ptr<hooks::Tracker> hooks;  // the hook tracker and change signal; never null
  std::unique_ptr<hooks::Tracker> stream;  // the event signal: live text changed; never null
  std::shared_ptr<EventHub> events;       // runs the event streams; never null
  std::shared_ptr<TalkSearch> talk;       // the conversation index and its upkeep; never null

  // providers, in registration order
  std::vector<std::shared_ptr<agent::Provider>> providers;
  std::map<std::string, agent::Provider*, std::less<>> providerByKind;
  std::unique_ptr<DisabledAgentsStore> disabledStore;  // behind `disabledAgents`
  DisabledAgentsGate disabledAgents;
  Sleeper sleeper;  // idle sleep's marks and skip times

  // services
  Later update;
  std::unique_ptr<cliupdate::Manager> cliUpdate;  // the agents' program updates; null before `New`
  std::shared_ptr<struct CLIGate> cliGate;        // lets the manager's own threads reach this state
  // The installers of the agents that install their own program, by kind;
  // the kind's provider and the check report share one.
  std::map<std::string, std::shared_ptr<clikit::Installer>, std::less<>> installers;
  Presence present;
  std::string hostForm;  // "tower" or "laptop", worked out once
  Later browser, browserPool, computer, voice, power;
  std::shared_ptr<InputTargets> input;  // the remote input targets; never null, each may be missing

  // stopping
  RestartSignal restarting;
  std::chrono::milliseconds restartBroadcastWait{0};  // 0: 150 ms
  std::mutex shutdownMu;
  std::condition_variable_any shutdownCv;
  bool shutdownRequested = false;  // guarded by shutdownMu

  // routing, built once before anything is served
  Routes routes;

  // running
  std::unique_ptr<Net> net;
  std::shared_ptr<localipc::Listener> adminListener;  // keeps the socket file and its lock
  int port = 0;
  int tlsPort = 0;
  std::string tlsAddr;
  std::vector<Task> tasks;
  std::stop_source tasksStop;
  // Prompt checks in flight; declared late so they are joined first.
  std::mutex checksMu;
  std::vector<std::unique_ptr<PromptCheck>> checks;  // guarded by checksMu
  // Delayed closes after an archive; declared late so its worker ends
  // before the stores it uses. Never null.
  std::unique_ptr<ArchiveShelf> shelf;

  // the stop operation: runs once; later callers wait for it
  std::once_flag stopOnce;
  std::atomic<bool> running = false;
  std::mutex stopMu;
  std::vector<std::string> stopSteps;  // guarded by stopMu; the steps run, in order
};

// The request pipeline (`handle`): from an entry's request to a reply.
void Handle(Server::State& s, Request& req, Reply& reply);
// How an entry reads the body of a request whose header it has read.
BodyPlan PlanBody(Server::State& s, const Request& req);
// `verifySigned`: true when the request may go on; otherwise the 403 is written.
bool VerifySigned(Server::State& s, ReqCtx& c);
// Dispatch of an authenticated request (the route tables).
void Dispatch(Server::State& s, ReqCtx& c);
// The web-app file of `path` (already unescaped; "/" is "index.html").
void ServeFile(Server::State& s, Reply& x, std::string_view path);
// `localHost`: "127.0.0.1:<port>" or "localhost:<port>", any case.
bool LocalHost(std::string_view host, int port);
// Percent-decoding of a path; nullopt when an escape does not decode.
std::optional<std::string> Unescape(std::string_view s);
// The login cookie's name: "vesk-" and the group id.
std::string LoginCookieName(Server::State& s);

}  // namespace vesk::server
