// The one object through which the service controls its desktop: the write
// lease and its confirmations, the blocked-application policy and the
// keep-awake switch, the fast model's settings, the video and audio hubs,
// a keep-awake guard, and the connection to the native helper, which does
// the work on the screen. It tells the service what desktop control looks
// like (`Status`, `Summary`, events) and carries the user's controls (stop,
// resume, the policy, permissions, the virtual display, a person's input).
//
// Without a helper (`NativeHelper::dial` empty: this system) every operation
// that needs one fails with `kUnsupportedText`, while the lease, the policy,
// the events, keep-awake, the fast-model settings and the hubs work.
//
// Locks: `mu_` guards the state listed after it; the subscriber map and the
// overlay each have their own. No helper call, dial, launch or wait runs
// under `mu_`, and callbacks (the session resolver, `onStateChange`, the
// hubs' hooks) run outside it. Every fire-and-forget helper call runs as a
// counted background task that `Shutdown` waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"
#include "computer/audio_hub.h"
#include "computer/fast_config.h"
#include "computer/instant.h"
#include "computer/lease.h"
#include "computer/native.h"
#include "computer/packet_queue.h"
#include "computer/policy.h"
#include "computer/scope.h"
#include "computer/sharp.h"
#include "computer/stream_hub.h"
#include "computer/stream_link.h"
#include "computer/transport.h"
#include "computer/wall_clock.h"
#include "computer/window_stream.h"
#include "computerapi/actions.h"
#include "computerapi/status.h"
#include "jsx/jsx.h"
#include "osutil/power.h"

namespace vesk::computer {

inline constexpr std::chrono::milliseconds kDefaultLeaseHold{6000};
inline constexpr size_t kEventQueueSize = 16;
inline constexpr std::chrono::seconds kRemoteActivityWindow{30};

// "电脑控制已停止，请重新打开 Vesk 后重试": the manager was shut down.
inline constexpr std::string_view kClosedText = "电脑控制已停止，请重新打开 Vesk 后重试";
// A helper handing over to another version.
inline constexpr std::string_view kUpgradingText = "Vesk 正在切换至新版本，请稍候";

// One item of the event feed: "status", "cursor", "confirm" or "aborted".
struct Event {
  std::string Type;
  std::optional<computerapi::Status> Status;
  std::optional<computerapi::CursorState> Cursor;
  std::optional<computerapi::PendingConfirm> Confirm;
  std::string Reason;
};
using EventPtr = std::shared_ptr<const Event>;
using EventQueue = PacketQueue<EventPtr>;
jsx::ObjectPtr ToJSON(const Event& e);

struct EventSubscription {
  std::shared_ptr<EventQueue> queue;  // 16 events; a full queue loses its oldest
  std::function<void()> unsubscribe;  // closes the queue; only the first call acts
};

struct ManagerOptions {
  std::string home;  // the data home: the stores, the token and the helper's socket live there
  // A session's title for its id; may be empty.
  std::function<std::string(std::string_view sessionID)> sessionResolver;
  // Told after changes the service's overview shows; may be empty.
  std::function<void()> onStateChange;
  // How long the lease lingers after an action: 0 is 6 s, below 0 none.
  std::chrono::milliseconds leaseHold{0};
  std::shared_ptr<FastAgentBackend> fastBackend;  // may be empty
  NativeHelper helper;                            // empty: no helper on this system
  // The service's own version, which the helper must report; empty or "dev"
  // accepts any helper.
  std::string version = VESK_VERSION;
  std::shared_ptr<WallClock> clock;       // empty: the system's
  std::optional<osutil::PowerGuard> power;  // empty: the platform's keep-awake
};

// What the helper reports about itself and the desktop ("auth.hello",
// "env.probe").
struct nativeProbeResult {
  bool permissionsProbed = false;  // set here once a hello or probe succeeded
  std::string Version;
  std::string HelperMode;  // "helper": a helper that may be told to step aside
  std::string HostBundleID;
  std::string HostExecutable;
  std::optional<bool> NaturalScroll;
  std::string CursorShape;
  bool ScreenLocked = false;
  computerapi::Permissions Permissions;
  std::vector<computerapi::DisplayInfo> Displays;
  std::string ActiveDisplayID;
  std::optional<computerapi::VirtualDisplayState> VirtualDisplay;
};
[[nodiscard]] vesk::Status FromJSON(const jsx::Value& v, nativeProbeResult& out);

struct fastCommand;  // fast_loop.h

// One goal for `Manager::Do`.
struct DoRequest {
  std::string Goal;       // the sub-goal in plain words
  std::string App;        // the application to act in; optional
  std::string Window;     // the window to act in; optional
  std::string SessionID;  // the asking session, for the lease and the overlay; optional
  int64_t MaxSteps = 0;    // 0 or less: the setting
  int64_t TimeoutSec = 0;  // 0 or less: the setting
};

// The members of a policy change; empty texts and an absent switch are no change.
struct PolicyUpdate {
  std::optional<bool> preventSleep;
  std::string addBundleID;
  std::string addName;
  std::string removeBundleID;
  std::string removeName;
};

class Manager {
 public:
  explicit Manager(ManagerOptions o);
  // Shuts down, then waits for hooks still running on a helper connection.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The full status; with `probe` (and a helper) the helper is asked first.
  computerapi::Status Status(const Scope& scope, bool probe);
  // The overview's member; never asks the helper.
  computerapi::Summary Summary();
  // Status, cursor, confirmation and abort events.
  EventSubscription SubscribeEvents();
  // Someone watches the desktop, or a person's remote input came within 30 s.
  bool RemoteActive();
  // Changes the policy in the order of the members, stopping at the first
  // refusal (and an empty status); then syncs the helper and tells the
  // event feed. The new status.
  [[nodiscard]] Result<computerapi::Status> UpdatePolicy(const PolicyUpdate& u);
  // The emergency stop: the lease is aborted with `reason` ("用户主动点击停止"
  // when blank) even when nothing runs, and the helper is told.
  void Stop(std::string_view reason);
  // Resumes a paused action through the helper; without a connection the
  // pause is cleared and it fails with "当前没有可恢复的暂停操作".
  [[nodiscard]] vesk::Status Resume(const Scope& scope);
  // Asks the helper to open the system settings of a permission.
  [[nodiscard]] vesk::Status OpenPermissionSettings(const Scope& scope, std::string_view permission);
  // Configures the virtual display (`params` go to the helper unchanged).
  [[nodiscard]] Result<computerapi::Status> ConfigureDisplay(const Scope& scope, const jsx::ObjectPtr& params);
  std::string CursorShape();
  // A remote person's input: it takes over from an agent's lease, then
  // goes to the helper.
  [[nodiscard]] vesk::Status ExecuteHumanInput(const Scope& scope,
                                               const std::vector<computerapi::RemoteInputEvent>& events);
  // Probes the helper in the background once, while no probe has succeeded.
  void EnsurePermissionsProbedAsync();
  // The screen's lock state as another part of the service learned it.
  void SyncScreenLocked(bool locked);
  // Unlocks the screen with the login password. `password` is wiped at
  // once, and nothing of it is kept. Whether it was unlocked already.
  [[nodiscard]] HelperResult<bool> UnlockScreen(const Scope& scope, std::string& password);

  // --- the desktop's video ---
  // A viewer of the desktop (`displayID` empty: the one streamed now). The
  // first viewer starts the helper's stream.
  StreamSubscription SubscribeVideoStream(std::string_view displayID, std::string_view profile, bool pinned,
                                          int maxEdge, std::string_view ownerKey, std::string_view streamID,
                                          bool hevc);
  // A peer link's take-over of the viewer's stream `streamID` (see
  // `StreamHub::SubscribeUpgrade`); empty when there is none to take.
  StreamSubscription SubscribeVideoUpgrade(std::string_view ownerKey, std::string_view streamID, bool hevc);
  // A live desktop stream of this owner and id, on `displayID` when given.
  bool MatchesStream(std::string_view ownerKey, std::string_view streamID, std::string_view displayID);
  // Stops the matching viewers (see `StreamHub::StopSubscribers`); how many,
  // and the status after.
  std::pair<int, computerapi::Status> StopStream(std::string_view ownerKey, std::string_view streamID, bool all);
  // A keyframe: through the hub without a display, else from the helper for
  // that display (nothing without a connection).
  [[nodiscard]] HelperResult<void> RequestKeyframe(const Scope& scope, std::string_view displayID);

  // --- the desktop's sound ---
  // Whether sound may be streamed: locked (true) or not; refused without a
  // helper.
  [[nodiscard]] Result<bool> CheckAudioStreamAllowed(const Scope& scope);
  // The cached lock state; never asks the helper.
  bool IsScreenLocked();
  // A listener; the first starts the helper's audio stream, another display
  // restarts it.
  AudioSubscription SubscribeAudioSessionWithIdentity(std::string_view displayID, std::string_view ownerKey,
                                                      std::string_view streamID);
  // The managed browser's tab audio as VAUD bytes.
  [[nodiscard]] HelperResult<std::unique_ptr<AudioByteStream>> OpenBrowserAudio(const Scope& scope, int pid,
                                                                                 std::string_view profileDir);

  // --- window streams for the browser live view ---
  WindowStreamSupportInfo WindowStreamSupport(const Scope& scope, bool probe);
  [[nodiscard]] HelperResult<std::unique_ptr<WindowStreamSession>> OpenWindowStream(const Scope& scope,
                                                                                     const WindowStreamSpec& spec);
  // These act only on a connection that is already up; without one they
  // succeed doing nothing.
  [[nodiscard]] HelperResult<void> UpdateWindowStream(const Scope& scope, const WindowStreamSpec& spec);
  [[nodiscard]] HelperResult<void> RequestWindowKeyframe(const Scope& scope, std::string_view streamKey);
  [[nodiscard]] HelperResult<void> StopWindowStream(const Scope& scope, std::string_view streamKey);

  // --- clipboard and still frames ---
  [[nodiscard]] HelperResult<computerapi::ClipboardResult> GetClipboard(const Scope& scope, bool isAgent);
  [[nodiscard]] HelperResult<computerapi::ClipboardResult> SetClipboard(const Scope& scope, std::string_view text,
                                                                        bool isAgent);
  // A still frame of a display (empty: the streamed one) of at most
  // `maxBytes` (outside 1..4 MiB: 4 MiB). A skipped frame when there is none
  // to give; with an error only when the helper failed or `scope` ended.
  std::pair<SharpFrame, std::optional<Error>> CaptureSharpFrame(const Scope& scope, std::string_view displayID,
                                                                int64_t maxBytes);
  // --- agents' actions (execute.cpp, batch.cpp) ---
  // One desktop action an agent asks for (`request` as the act endpoint
  // got it; it is not changed): the manager's own words (status, doctor,
  // do, stop, open_settings, display), or a helper action after the block
  // check, under the write lease for input actions, with the user's
  // confirmation for high-risk steps and the output filtered for agents.
  // The result as JSON.
  [[nodiscard]] HelperResult<jsx::Value> Execute(const Scope& scope, const jsx::ObjectPtr& request);

  // --- goal runs (do_loop.cpp) ---
  // Carries out a short goal: the instant matcher, else a loop on the fast
  // model. Fails only for a blank goal; every other outcome is a result.
  [[nodiscard]] Result<computerapi::DoResult> Do(const Scope& scope, const DoRequest& req);

  // --- the fast model and the diagnosis (doctor.cpp) ---
  std::shared_ptr<FastAgentBackend> FastBackend();
  // The settings view with a fresh catalog from the backend (cached).
  computerapi::FastModelPublic FastModelPublic(const Scope& scope);
  // The overview's form, from the cached catalog only.
  computerapi::FastModelSummary FastModelSummary();
  [[nodiscard]] Result<computerapi::FastModelPublic> UpdateFastModel(const Scope& scope, const FastModelUpdate& u);
  // A probe turn of an agent and model (empty: the stored choice).
  [[nodiscard]] Result<computerapi::FastModelTestResult> TestFastModel(const Scope& scope, std::string_view agent,
                                                                       std::string_view model,
                                                                       std::string_view effort,
                                                                       std::optional<bool> fast);
  // What stands in the way of desktop control and of the fast model.
  computerapi::DoctorResult Doctor(const Scope& scope);

  // Closes desktop control for good; later calls do nothing.
  void Shutdown();

  // --- for the rest of desktop control and its tests ---

  struct connected {
    std::shared_ptr<hostClient> client;
    std::string token;
  };
  // A live helper connection, connecting first when needed; `launch`
  // allows starting the helper (and 14 tries instead of 1).
  [[nodiscard]] HelperResult<connected> ensureClient(const Scope& scope, bool launch);
  // The current connection while its read side lives; never connects.
  std::optional<connected> peekConnectedClient();
  bool isClosed();
  // Runs `fn` as a background task that `Shutdown` waits for; dropped after
  // `Shutdown` (false then).
  bool spawnBG(std::function<void()> fn);
  // Waits `d` on the manager's clock: true when all of it passed, false
  // when the manager stopped (or `scope` ended) first.
  bool sleepOrStop(std::chrono::milliseconds d);
  bool sleepContext(const Scope& scope, std::chrono::milliseconds d);
  // Stores the last connection or stream error; a change is a "status" event.
  void setLastError(std::string text);
  std::string resolveTitle(std::string_view sessionID);
  bool isProbeVersionMismatch(std::string_view version);
  // Drops a helper of the wrong version (asking it to yield first when
  // `askYield`), forgetting it and its probe when it is the current one.
  void yieldAndCloseStaleClient(const Scope& scope, const std::shared_ptr<hostClient>& client,
                                std::string_view token, bool askYield);
  // One probe of the helper at a time; callers that come meanwhile wait
  // for it (their `scope` bounds only that wait).
  void probeNativeSingleflight(const Scope& scope);

  void broadcastEvent(Event e);
  // A "status" event with a fresh status, when anybody listens.
  void broadcastStatus();
  // After video or audio subscriptions changed.
  void notifyStreamStateChanged();
  void reconcilePowerGuard();
  // The block lists for the helper: "blockedBundleIds" and "blockedNames".
  void applyActionPolicy(jsx::Object& params);
  void syncPolicyToHost();
  void notifyNativeAbortAsync(std::string reason);
  void cancelLeaseHoldTimer();
  // The end of an action: the lease lingers for the hold, or is released.
  void scheduleLeaseHoldRelease(uint64_t leaseToken, const std::shared_ptr<hostClient>& client,
                                std::string clientToken, std::string sessionTitle);
  // `expectedPrev`: change only while the shape is still that one.
  void updateCursorShape(std::string shape, std::optional<std::string> expectedPrev);
  // The overlay on the controlled screen; the newest state wins.
  void pushOverlayHud(const std::shared_ptr<hostClient>& client, std::string token, bool active,
                      std::string sessionTitle, std::string stepText, bool waitingConfirm, bool withdrawPreview);

  // One action's call context: the helper connection and the lease.
  struct stepCall {
    connected conn;
    std::string holder;
    uint64_t leaseToken = 0;  // 0: no lease (a read action)
    uint64_t abortGen = 0;
    std::string sessionID;
    std::string sessionTitle;
  };
  [[nodiscard]] HelperResult<jsx::Value> execSingleStep(const Scope& scope, const stepCall& k, std::string_view action,
                                                        const jsx::Object& req, bool leased);
  [[nodiscard]] HelperResult<computerapi::BatchResult> execBatch(const Scope& scope, const stepCall& k,
                                                                 const jsx::Object& req);
  [[nodiscard]] vesk::Status gateHighRiskConfirm(const Scope& scope, const stepCall& k,
                                                 computerapi::PendingConfirm info);
  [[nodiscard]] HelperResult<jsx::Value> maybeRunPostClickWait(const Scope& scope, const stepCall& k,
                                                               std::string_view action, const jsx::Object& req,
                                                               jsx::Value result, bool leased);
  [[nodiscard]] HelperResult<jsx::Value> filterOutput(std::string_view action, jsx::Value result);
  // A helper's "aborted" answer aborts the lease and becomes the takeover
  // error; every other failure passes unchanged.
  HelperError takeoverOr(HelperError e);
  // One understood fast-model line as a desktop action (not done or stuck).
  [[nodiscard]] HelperResult<void> executeFastCommand(const Scope& scope, std::string_view app,
                                                      std::string_view window, std::string_view sessionID,
                                                      const fastCommand& cmd);
  struct appHint {
    std::string name;
    std::string bundleID;
  };
  // The application in front: the given one, else the helper's focused
  // (or first) window; nothing without a connection.
  appHint detectFrontmostAppHint(const Scope& scope, std::string_view app);
  [[nodiscard]] HelperResult<computerapi::SnapResult> captureInteractiveSnap(const Scope& scope, std::string_view app,
                                                                            std::string_view window,
                                                                            std::string_view sessionID);
  // A screenshot in "computer-fast-ws" of the data home; empty when none
  // could be made.
  std::string captureTempShotFile(const Scope& scope, std::string_view app, std::string_view window,
                                  std::string_view sessionID);
  // The folder of a goal run's screenshots ("<home>/computer-fast-ws").
  std::string fastWorkspace() const;

  LeaseCoordinator& leases() { return leases_; }
  PolicyStore& policy() { return policy_; }
  FastConfigStore& fastConfig() { return fastCfg_; }
  InstantTracker& instant() { return instant_; }
  // A new stream socket to the helper on an open connection's token,
  // launching the helper when needed.
  [[nodiscard]] HelperResult<std::unique_ptr<nativeStreamConn>> openNativeStream(const Scope& scope,
                                                                                 std::string_view method,
                                                                                 const jsx::Value& params);
  struct dialed {
    streamSocketPtr conn;
    std::string token;
    std::chrono::milliseconds wait{0};
  };
  // A stream socket for a link's pass: an error carries the wait before the
  // next pass.
  std::pair<dialed, std::optional<HelperError>> dialStream(const Scope& ctx);
  // The loop of one link; returns at once when it already has one.
  void runStream(streamLink& link, const streamBody& body);
  std::chrono::milliseconds receiveStream(const Scope& ctx, const streamSocketPtr& conn, const std::string& token,
                                          const std::string& displayID);
  std::chrono::milliseconds receiveAudio(const Scope& ctx, const streamSocketPtr& conn, const std::string& token,
                                         const std::string& displayID);
  // Replaces the still-frame clock (tests).
  void setSharpClock(std::function<WallClock::TimePoint()> now);
  // The link state, read under the lock (tests).
  struct linkView {
    uint64_t epoch = 0;
    bool on = false;
    bool connected = false;
    bool running = false;
  };
  linkView videoLinkState();
  linkView audioLinkState();
  std::string streamDisplayID();

  StreamHub& videoHub() { return stream_; }
  AudioHub& audioHub() { return audio_; }
  std::chrono::milliseconds leaseHold() const { return leaseHold_; }

 private:
  struct probeFlight;
  struct hudState {
    uint64_t seq = 0;
    bool active = false;
    std::string sessionTitle;
    std::string stepText;
    bool waitingConfirm = false;
    bool withdrawPreview = false;
    std::shared_ptr<hostClient> client;
    std::string token;
  };

  // The pause after a failed connection or probe try, by the try's number.
  static std::chrono::milliseconds retryPause(int attempt);
  computerapi::Status statusNow();
  void onLeaseOrConfirmChanged();
  void onStreamWantChanged(bool want);
  void onStreamNeedKeyframe();
  void onStreamProfileChanged(std::string_view profile, int maxEdge);
  void onAudioWantChanged(bool want);
  // Marks the cached probe screen-locked (making one when there is none);
  // whether that changed it.
  bool markScreenLocked();
  // A stream refusal's mark on the cached probe: "screen_locked" or
  // "permission_denied"; a change is a "status" event and a state change.
  void noteStreamRefusal(const HostError& e);
  // After an open window stream: permission granted and the screen unlocked.
  void noteWindowStreamOpened();
  std::pair<SharpFrame, std::optional<Error>> waitSharp(const Scope& scope, const std::shared_ptr<sharpCall>& call,
                                                        const std::string& displayID, int64_t limit, bool joined);
  void captureSharp(const std::shared_ptr<sharpCall>& call, std::shared_ptr<hostClient> client, std::string token,
                    uint64_t seq);
  hostHooks hooksFor(uint64_t clientID);
  // Runs `fn` unless the manager is being destroyed, counted so the
  // destructor can wait.
  void inHook(const std::function<void()>& fn);
  void onCursorNotice(computerapi::CursorState c);
  void onDisplayNotice(uint64_t clientID, displayNotice n);
  void onDisconnectNotice(uint64_t clientID);
  void cacheProbeLocked(nativeProbeResult result, uint64_t lockGen);
  // The helper's answer as a probe record, for "auth.hello" and "env.probe".
  static HelperResult<nativeProbeResult> probeOf(HelperResult<jsx::Value> reply);
  bool canRespawnHelperForAX();
  std::optional<nativeProbeResult> respawnHelperAndReprobe(const Scope& scope,
                                                            const std::shared_ptr<hostClient>& client,
                                                            const std::string& token);
  void holdTimer(uint64_t leaseToken, uint64_t seq, WallClock::TimePoint until);
  // After an input action: the lease lingers as a hold, or is released (or
  // cancelled when the caller went away) with the overlay hidden.
  void endInputLease(const Scope& scope, const stepCall& k, bool failed);
  void hudSender();

  const std::string home_;
  const std::shared_ptr<WallClock> clock_;
  PolicyStore policy_;
  FastConfigStore fastCfg_;
  InstantTracker instant_;
  const std::function<std::string(std::string_view)> sessionResolver_;
  const std::function<void()> onStateChange_;
  const std::chrono::milliseconds leaseHold_;
  const bool customDial_;  // a dialer was given: desktop control is supported
  const HelperDialer dialFn_;
  const HelperLauncher launchFn_;
  const std::function<void()> stopHelper_;
  const std::string version_;
  osutil::PowerGuard power_;
  LeaseCoordinator leases_;
  StreamHub stream_;
  AudioHub audio_;

  std::mutex mu_;
  std::condition_variable_any cv_;  // with mu_: the connection gate, the hold timer, shutdown
  std::shared_ptr<FastAgentBackend> fastBackend_;      // guarded by mu_; taken by Shutdown
  std::vector<computerapi::FastModelAgentInfo> fastAgentsCache_;  // guarded by mu_; the last catalog
  std::string token_;                                   // guarded by mu_
  std::shared_ptr<hostClient> client_;                  // guarded by mu_
  uint64_t clientID_ = 0;                               // guarded by mu_; 0: none
  uint64_t nextClientID_ = 0;                           // guarded by mu_
  bool connecting_ = false;                             // guarded by mu_; the connection gate
  uint64_t holdToken_ = 0;                              // guarded by mu_; 0: no hold timer
  uint64_t holdSeq_ = 0;                                // guarded by mu_; moves on when a timer is replaced
  std::string holdTitle_;                               // guarded by mu_
  std::string streamDisplayID_;                         // guarded by mu_
  std::string audioDisplayID_;                          // guarded by mu_
  streamLink videoLink_;                                // guarded by mu_
  streamLink audioLink_;                                // guarded by mu_
  std::optional<nativeProbeResult> cachedProbe_;        // guarded by mu_
  WallClock::TimePoint cachedProbeAt_;                  // guarded by mu_
  uint64_t screenLockGen_ = 0;                          // guarded by mu_
  std::shared_ptr<probeFlight> probeInFlight_;          // guarded by mu_
  WallClock::TimePoint lastHelperRespawnAt_;            // guarded by mu_
  WallClock::TimePoint lastHumanInput_;                 // guarded by mu_
  std::optional<computerapi::CursorState> cursor_;      // guarded by mu_
  std::string cursorShape_;                             // guarded by mu_
  std::string lastError_;                               // guarded by mu_
  bool closed_ = false;                                 // guarded by mu_
  std::stop_source stop_;  // requested by Shutdown: every wait of the manager ends on it
  TaskGroup bg_;           // spawned under mu_

  // Keep-awake decisions, one thread at a time (taking a reference may wait
  // for the platform, so never under mu_).
  std::mutex powerMu_;
  bool powerBusy_ = false;             // guarded by powerMu_: a thread is deciding
  bool powerDirty_ = false;            // guarded by powerMu_: the inputs changed since it looked
  osutil::PowerRelease powerRelease_;  // only the deciding thread touches it

  std::mutex subMu_;
  uint64_t nextSubID_ = 0;                                  // guarded by subMu_
  std::map<uint64_t, std::shared_ptr<EventQueue>> subs_;  // guarded by subMu_

  std::mutex hudMu_;
  uint64_t hudSeq_ = 0;      // guarded by hudMu_
  uint64_t hudSentSeq_ = 0;  // guarded by hudMu_
  hudState hudDesired_;      // guarded by hudMu_
  bool hudSending_ = false;  // guarded by hudMu_

  sharpState sharp_;

  std::mutex hookMu_;
  std::condition_variable hookCv_;
  int hooksRunning_ = 0;  // guarded by hookMu_
  bool dying_ = false;    // guarded by hookMu_
};

// `text` cut to at most `limit` bytes at a character boundary (bytes that
// are no UTF-8 count as one character each); empty for a limit of 0 or less.
std::string truncateUTF8Bytes(std::string_view text, int64_t limit);

// The manager of a data home (`ManagerOptions`).
std::unique_ptr<Manager> New(ManagerOptions o);

}  // namespace vesk::computer
