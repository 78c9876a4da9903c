// One profile's browser as the service knows it: where its files lie, the
// Chromium it launches, reuses and stops (or the outside browser it attaches
// to), its one DevTools connection, its tabs, the agents working in it, its
// event subscribers and when it goes to sleep by itself.
//
//   auto m = Manager::New({.home = home, .log = logLine});
//   auto out = m->Connect(ctx, {});          // launches or reuses Chromium
//   if (!out) ... out.error->message ...     // the status comes either way
//   m->Disconnect(Stop::kStopBrowser);
//
// Every method may be called from any thread. No lock of the manager is held
// while it waits for the browser, a process or a callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "browser/automation.h"
#include "browser/ctx.h"
#include "browser/input.h"
#include "browser/sharp_frame.h"
#include "browserapi/records.h"
#include "computer/audio_hub.h"
#include "computer/packet_queue.h"
#include "computer/stream_hub.h"
#include "computer/transport.h"
#include "jsx/jsx.h"

namespace vesk::computer {
class HubClock;
}

namespace vesk::browser {

class Automation;
// Goal runs: browser/fastloop.h.
struct DoRequest;
class FastBackend;
class browserDoDriver;
class AudioProvider;
class WindowStreamer;

using Clock = std::chrono::steady_clock;

// The overview's view of one browser, readable without the manager's lock.
struct Summary {
  bool connected = false;
  bool agentControlled = false;  // an agent acted within the last seconds, or a proxy client is connected
  bool screenLocked = false;
  std::vector<std::string> sessions;       // agent sessions bound to visible tabs, sorted
  std::vector<std::string> agentSessions;  // those of them active now, sorted
  std::string mode;                        // "managed" or "cdp"
  bool headless = false;
  bool operator==(const Summary&) const = default;
};

// One event for the viewers' event streams: "status", "tabs", "viewport",
// "dialog", "focus" or "agent_pointer", with its JSON data.
struct StreamEvent {
  std::string kind;
  jsx::Value data;
};
using EventQueue = computer::PacketQueue<StreamEvent>;

struct Subscription {
  std::shared_ptr<EventQueue> events;  // 32 events; a slow reader loses its oldest
  std::function<void()> unsubscribe;   // acts once
};

// Knobs for tests; the service sets none.
struct Tuning {
  // The timers of the idle, agent-activity and empty-tab rules, and the
  // clock they read; empty: the steady clock.
  std::shared_ptr<computer::HubClock> timers;
  std::chrono::nanoseconds agentActiveWindow{0};   // 0: 5 s
  std::chrono::nanoseconds emptyCloseDebounce{0};  // 0: 150 ms
  std::chrono::nanoseconds reusedGraceTimeout{0};  // 0: 5 s for a reused browser to exit after its close
  std::chrono::nanoseconds reusedPollInterval{0};  // 0: 40 ms
  std::chrono::nanoseconds restoreTimeout{0};      // 0: 15 s for reopening the saved tabs
  double liveViewTimeScale = 0;  // 0: 1; scales the window stream's back-offs and limits
  // Replaces the check, after a connect in mode "managed" and when its tab
  // restore ends, that the browser did not keep the person's focus; told
  // the browser's process id (0 unknown).
  std::function<void(int browserPID)> focusVerify;
};

struct Options {
  // The data home; empty: nothing is persisted and the browser profile lives
  // in the temporary folder.
  std::string home;
  std::string profileID;    // trimmed; empty: "default"
  std::string profileName;  // trimmed; empty with "default": "默认"
  std::string profileDir;   // the browser profile folder; empty: <home>/browser/profile
  std::string configPath;   // empty: <home>/browser.json
  int managedPID = 0;       // a browser process known from outside
  // Asked before a managed browser is launched; its release (which may be
  // empty) runs once when the connect ends.
  std::function<Result<std::function<void()>>()> beforeLaunch;
  // Also called with the manager's lock held (a failed save of browser.json):
  // it must not call back into the manager.
  std::function<void(std::string_view line)> log;
  // The new DevTools address whenever it changes ("" when there is none).
  std::function<void(std::string_view wsURL)> onWSChange;
  // The status whenever the summary changes.
  std::function<void(const browserapi::Status&)> onStatusChange;
  // Replaces the launch of a managed browser: the browser's WebSocket address.
  std::function<Result<std::string>(const vesk::Ctx&)> managedLauncher;
  // The label and model provider of an agent session.
  std::function<std::pair<std::string, std::string>(std::string_view sessionID)> resolveAgent;
  bool headless = false;
  std::chrono::nanoseconds idleTimeout{0};  // 0: 30 minutes; below 0: never
  std::function<Clock::time_point()> idleNow;  // empty: the timers' clock
  Tuning tuning;
};

struct ConnectRequest {
  std::string mode;      // "managed" or "cdp"; empty: the preferred mode
  std::string endpoint;  // an outside browser's loopback DevTools address ("cdp")
  std::string url;       // an http or https address to bring the user to
  bool skipRestore = false;
  std::string sessionID;  // the agent session the connect is for
};

// A browser command's answer: the status on every way out, and the error
// when the command failed.
struct Outcome {
  browserapi::Status status;
  std::optional<Error> error;
  explicit operator bool() const { return !error; }
};

// `NewTabWithOptions`'s answer: the new tab (empty when the connection was
// replaced meanwhile) besides the status.
struct NewTabOutcome {
  browserapi::TabInfo tab;
  browserapi::Status status;
  std::optional<Error> error;
  explicit operator bool() const { return !error; }
};

// A viewer's viewport request.
struct ViewportRequest {
  int width = 0;
  int height = 0;
  bool mobile = false;
  double dpr = 1;
  std::string deviceID;        // the requesting device
  std::string streamOwnerKey;  // the viewer's stream owner key
  bool passive = false;        // an automatic fit, never taking ownership
  bool preserveLock = false;   // change only the ratio of an agent's viewport
};
struct ViewportOutcome {
  browserapi::ViewportState state;
  bool applied = false;  // false: ignored by the ownership rules
  std::optional<Error> error;
};

enum class Stop {
  kKeepRunning,  // a managed browser stays up and the next connect reuses it
  kStopBrowser,
};

class Manager {
 public:
  // Never fails: an unreadable configuration leaves the defaults.
  static std::shared_ptr<Manager> New(Options o);
  // Closes the manager (see `Close`).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Connects in the asked mode: "managed" launches or reuses this profile's
  // Chromium, "cdp" attaches to an outside browser's endpoint (an endpoint,
  // given or in VESK_BROWSER_CDP_WS, always means "cdp"). An open connection
  // of the same mode and endpoint stays. Then one tab is attached, creating
  // a blank one when none is visible.
  [[nodiscard]] Outcome Connect(const Ctx& ctx, const ConnectRequest& req);
  // Drops the connection; with `kStopBrowser` a managed browser is closed
  // (politely, then its whole process group) and its port file removed.
  browserapi::Status Disconnect(Stop stop);
  // For good: the browser is stopped, and every later connect fails with
  // "远程浏览器管理器已关闭".
  void Close();
  // The same, the browser asked to close only while `deadline` allows, and
  // then killed.
  void Close(std::chrono::steady_clock::time_point deadline);

  // The status record every browser command answers with.
  browserapi::Status Status();
  Summary CachedSummary() const;
  // Sets the preferred mode ("" keeps it), saves and announces. A save that
  // fails changes nothing and answers why.
  [[nodiscard]] Result<browserapi::Status> UpdateConfig(const Ctx& ctx, std::string_view mode);
  // The events for one viewer; it starts with "status" (and "viewport" while
  // the viewport is pinned).
  Subscription SubscribeWithPeer(const Ctx& ctx, std::string_view peerID);
  // Marks a tab as the agent session's.
  void BindTabSession(std::string_view targetID, std::string_view sessionID);

  // The tab commands; each answers the status on every way out.
  [[nodiscard]] Outcome SwitchTab(const Ctx& ctx, std::string_view targetID);
  // An empty address opens a blank tab; `background` leaves the active tab.
  [[nodiscard]] NewTabOutcome NewTabWithOptions(const Ctx& ctx, std::string_view url, bool background);
  // An empty id closes the active tab.
  [[nodiscard]] Outcome CloseTab(const Ctx& ctx, std::string_view targetID);
  [[nodiscard]] Outcome CloseTabs(const Ctx& ctx, const std::vector<std::string>& targetIDs);
  // "goto" (with `url`), "back", "forward", "reload" or "stop" on the active
  // tab; does not wait for the page.
  [[nodiscard]] vesk::Status Navigate(const Ctx& ctx, std::string_view action, std::string_view url);
  // Answers the active tab's JavaScript dialog.
  [[nodiscard]] vesk::Status HandleDialog(const Ctx& ctx, bool accept, std::string_view promptText);

  // The emulated viewport: a viewer's request, an agent's (which locks it
  // against viewers), back to automatic, and what the page shows now.
  ViewportOutcome SetViewport(const Ctx& ctx, const ViewportRequest& req);
  [[nodiscard]] Result<browserapi::ViewportState> SetAgentViewport(const Ctx& ctx, int width, int height,
                                                                   bool mobile, double dpr);
  [[nodiscard]] Result<browserapi::ViewportState> ClearViewport(const Ctx& ctx);
  browserapi::ViewportState CurrentViewport(const Ctx& ctx);

  // The automation commands of agents and the command line. A tab
  // reference is empty (the active tab), a position from 1 or a target id
  // or unique prefix of one; failures are texts for the agent.
  [[nodiscard]] OpenOutcome OpenWithOptions(const Ctx& ctx, const OpenOptions& o);
  // "goto" (with `url`), "back", "forward", "reload" or "stop"; waits for the page.
  [[nodiscard]] Result<browserapi::NavResult> NavigateTab(const Ctx& ctx, std::string_view tabRef,
                                                          std::string_view action, std::string_view url);
  // "status" (or empty), "accept" or "dismiss" of the tab's JavaScript dialog.
  [[nodiscard]] Result<browserapi::DialogResult> DialogTab(const Ctx& ctx, std::string_view tabRef,
                                                           std::string_view action, std::string_view promptText);
  std::vector<browserapi::TabInfo> ListTabs(const Ctx& ctx);
  [[nodiscard]] Result<browserapi::TabInfo> SwitchTabByRef(const Ctx& ctx, std::string_view tabRef);
  // An empty reference closes the active tab.
  [[nodiscard]] Outcome CloseTabByRef(const Ctx& ctx, std::string_view tabRef);
  [[nodiscard]] Result<browserapi::ViewportState> ApplyViewport(const Ctx& ctx, const ViewportOptions& v);
  // The numbered snapshot of the visible interactive elements (`limit` 1 to
  // 300; 0 or less: 80), within the element `scope` selects when set.
  [[nodiscard]] Result<browserapi::SnapshotResult> Snapshot(const Ctx& ctx, std::string_view tabRef, int limit);
  [[nodiscard]] Result<browserapi::SnapshotResult> SnapshotWithOptions(const Ctx& ctx, std::string_view tabRef,
                                                                       int limit, std::string_view scope);
  // A PNG of the viewport, or of the page (at most 16384 pixels high).
  [[nodiscard]] Result<std::string> Screenshot(const Ctx& ctx, std::string_view tabRef, bool fullPage);

  // Forgets a frequent site (any address of it); a save that fails keeps it
  // and answers why.
  [[nodiscard]] Result<browserapi::Status> RemoveFrequentSite(std::string_view url);
  // The stored icon of an address's site, a PNG.
  std::optional<std::string> GetCachedFavicon(std::string_view origin);
  [[nodiscard]] vesk::Status SaveCachedFavicon(std::string_view origin, std::string_view png);

  void SetProfileName(std::string_view name);
  // The session title and model provider of an agent session.
  void SetSessionResolver(std::function<std::pair<std::string, std::string>(std::string_view sessionID)> fn);
  // Open and connected, or with a managed browser known to run.
  bool IsRunning();

  // Starts the local DevTools proxy once: its address, which outlives
  // browser relaunches.
  [[nodiscard]] Result<std::string> EnsureProxy();
  // The proxy's address while it runs, else the browser's own while connected.
  std::string ActiveWSURL();
  // The proxy's address, or "".
  std::string ProxyWSURL();

  // A viewer's input batch on the active tab; an empty `expectedTarget`
  // accepts whichever tab is active.
  [[nodiscard]] Result<InputResult> SendInputToTarget(const Ctx& ctx, std::string_view expectedTarget,
                                                      const std::vector<InputEvent>& events);

  // A full-quality still of the active tab (`targetID` empty: whichever is
  // active) within `maxBytes` (outside 1..4 MiB: 4 MiB).
  SharpCapture CaptureSharpFrame(const Ctx& ctx, std::string_view targetID, int64_t maxBytes);


  // --- The live view's window video and tab sound (browser/stream.h) ---------
  // Installs or replaces the streamer; an unchanged one changes nothing.
  void SetWindowStreamer(std::shared_ptr<WindowStreamer> s);
  // Installs `s` only when no streamer is installed.
  void EnsureDefaultWindowStreamer(std::shared_ptr<WindowStreamer> s);
  // A viewer of the window video; a non-empty owner key replaces that
  // owner's older subscription.
  computer::StreamSubscription SubscribeVideoStreamWithOptions(std::string_view profile, bool pinned, int maxEdge,
                                                               std::string_view ownerKey, std::string_view streamID,
                                                               bool hevc);
  // A peer link's take-over of the viewer's stream `streamID`; empty when
  // there is none to take.
  computer::StreamSubscription SubscribeVideoUpgrade(std::string_view ownerKey, std::string_view streamID, bool hevc);
  // Removes the matching viewers: how many, and the status after.
  std::pair<int, browserapi::Status> StopVideoStream(std::string_view ownerKey, std::string_view streamID, bool all);
  // Asks the window stream for a keyframe (at most one per 120 ms, with viewers only).
  void RequestStreamKeyframe();
  // The viewer's input slot for batch `seq` on tab `targetID` (empty: any
  // active tab); no release when refused.
  computer::StreamInputClaim BeginStreamInput(std::string_view ownerKey, std::string_view streamID,
                                              std::string_view targetID, uint64_t seq);
  // A live viewer of exactly this stream watching the active tab `targetID`.
  bool MatchesStream(std::string_view ownerKey, std::string_view streamID, std::string_view targetID);
  // The host screen was locked or unlocked.
  void NotifyScreenLocked(bool locked, bool force);
  // Asks the streamer afresh and answers the new status.
  browserapi::Status ProbeStreamPermission(const vesk::Ctx& ctx);
  // A listener of the tabs' sound; one capture serves every listener.
  [[nodiscard]] computer::HelperResult<computer::AudioSubscription> SubscribeAudio(const vesk::Ctx& ctx,
                                                                                 AudioProvider& provider,
                                                                                 std::string_view ownerKey,
                                                                                 std::string_view streamID);

  // What an agent can do here (browser/automation.h); made on first use.
  Automation& Automate();

  // --- Goal runs (browser/fastloop.h, fastloop.cpp and fast_driver.cpp) ---
  // One web sub-task on the instant table or the fast model; fails only for
  // a blank goal.
  [[nodiscard]] Result<browserapi::DoResult> Do(const Ctx& ctx, const DoRequest& req);
  // The fast model the runs use; none until the service sets it.
  void SetFastBackend(std::shared_ptr<FastBackend> backend);
  // The browser operations a run acts through, over `Automate`.
  std::unique_ptr<browserDoDriver> doDriver();
  // True once only: the service wires its own resolvers into a manager once.
  bool FirstWiring() { return !wired_.exchange(true); }

  struct Impl;

 private:
  explicit Manager(std::shared_ptr<Impl> impl);
  friend Impl& internals(const Manager& m);
  std::shared_ptr<Impl> impl_;
  std::once_flag automationOnce_;
  std::atomic<bool> wired_ = false;
  std::unique_ptr<Automation> automation_;
  std::mutex fastMu_;
  std::shared_ptr<FastBackend> fastBackend_;  // guarded by fastMu_
};

}  // namespace vesk::browser
