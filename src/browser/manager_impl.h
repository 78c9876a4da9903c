// The inside of a `Manager`, for the browser component's own files only:
// its state, its locks and the steps the public methods are made of.
//
// Locks, in the order they may be taken: `lifeMu` (connect, disconnect,
// close, the idle sleep and the empty-tab disconnect), then `mu` (the
// state). `subsMu` and `snapMu` guard only their own tables. `mu` is never
// held across a DevTools command, a launch, a process wait or a callback:
// state is read under it, the command is sent, and the result is applied
// under it again only while the same client is still the current one.
// Methods ending in `Locked` expect `mu` held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/tasks.h"
#include "browser/focus.h"
#include "browser/manager.h"
#include "browser/proxy.h"
#include "browser/sharp_frame.h"
#include "browser/stream.h"
#include "cdp/client.h"
#include "computer/hub_clock.h"
#include "computer/stream_hub.h"
#include "config/schema.h"

namespace vesk::browser {

struct pipelineBase;
struct mousePipeline;
struct touchPipeline;
struct pendingMouseEvent;
struct pendingTouchMove;
std::shared_ptr<mousePipeline> newMousePipeline();
std::shared_ptr<touchPipeline> newTouchPipeline();
struct browserSharpState;
struct browserSharpCall;
std::shared_ptr<browserSharpState> newSharpState();
struct screenWorkArea;

using TimePoint = Clock::time_point;
using ClientPtr = std::shared_ptr<cdp::Client>;

inline constexpr std::string_view kClosedText = "远程浏览器管理器已关闭";
inline constexpr std::string_view kNotConnectedText = "远程浏览器尚未连接";
inline constexpr std::string_view kReplacedText = "远程浏览器已断开";
inline constexpr std::string_view kConnectionLostText = "浏览器连接已断开";
inline constexpr std::string_view kNoVisibleTabText = "没有可用的可见标签页";
inline constexpr std::string_view kLaunchExitedText = "专属 Chrome 启动后意外退出";
inline constexpr std::string_view kPageCrashedText = "标签页已崩溃";
inline constexpr std::string_view kPageClosedText = "标签页已关闭";

// "<what><cause>", with the cause's code.
Error wrap(std::string_view what, const Error& cause);
// A member of a DevTools reply's result; "" when it has none.
std::string resultText(const std::string& raw, std::string_view key);
// Both absent, or both present and equal in every field.
bool sameDialog(const std::optional<browserapi::DialogInfo>& a, const std::optional<browserapi::DialogInfo>& b);

// `errNoVisibleTab`: no visible tab, and none may be created.
Error errNoVisibleTab();
bool isNoVisibleTab(const Error& e);

// Titles an agent marks its tabs with: the horse face first, or anywhere
// followed by a blank.
bool hasHorseMarker(std::string_view title);
// Pages of the browser itself (DevTools, extensions), never tabs.
bool isIgnoredTargetURL(std::string_view url);

// What the agent marking of the visible tabs knows.
struct AgentMarkInput {
  bool proxyOpen = false;       // a client of the local DevTools proxy is connected
  bool agentWindow = false;     // an agent acted within the agent window
  std::string lastSession;      // the agent session of that action
  std::string lastTarget;       // its tab
};
// Sets `agentActive` on the tabs the agents work in now; `titles` are the
// targets' own titles, by tab.
void markAgentTabs(std::vector<browserapi::TabInfo>& tabs, const std::vector<std::string>& titles,
                   const AgentMarkInput& in);
// The tab to attach among the visible ones (index), or none.
std::optional<size_t> pickAttachTab(const std::vector<browserapi::TabInfo>& tabs,
                                    const std::vector<std::string>& titles, std::string_view activeTargetID);

// The headless decision of the environment: VESK_BROWSER_HEADLESS is "1",
// or there is no display (neither DISPLAY nor WAYLAND_DISPLAY), where a
// windowed Chromium would exit at once.
bool envForceHeadless();

// The summary's change signature: four 0/1 flags (connected, agent
// controlled, headless, screen locked), then "|" mode "|" sessions "|"
// agent sessions, each list joined by ",".
std::string summarySignature(const Summary& s);

// The live view's side of a manager: the calls the core makes into it, each
// doing nothing until the live view is built. Called without `mu` unless the
// name ends in `Locked`.
class LiveView {
 public:
  virtual ~LiveView() = default;
  // The manager the window stream and tab audio calls go to (stream.cpp,
  // audio.cpp); set once by `Manager::New`.
  Manager::Impl* owner = nullptr;
  // The video hub's hooks.
  virtual void onWindowStreamWantChanged(bool want);
  virtual void onWindowStreamNeedKeyframe();
  virtual void onWindowStreamProfileChanged(std::string_view profile, int maxEdge);
  virtual void stopStreamsOnDisconnect();
  virtual void syncWindowStreamConfig();
  virtual void ensureWindowStreamLoop();
  virtual void notifyTabSwitchedForStream();
  // A DevTools session's page starts or ends navigating (after the sharp
  // frames took note).
  virtual void markSharpNavigating(std::string_view /*session*/) {}
  virtual void clearSharpNavigating(std::string_view /*session*/) {}
  // Measures the browser's top bar without emulation (`windowHeight` 0:
  // unknown).
  virtual void measureChromeTopBarUnemulated(const vesk::Ctx& ctx, const ClientPtr& client,
                                             const std::string& session, int windowHeight);
  // The tab audio, when the browser exited under it.
  virtual void closeAudio();
};

struct StreamStatus {
  bool supported = false;
  std::string reason;
  std::string permission;
  bool screenLocked = false;
  bool active = false;
  int subscribers = 0;
};

// Marks the thread as handling a DevTools event for its lifetime: writes of
// browser.json asked for meanwhile are gathered (`saveConfigLocked`).
class EventSaveScope {
 public:
  EventSaveScope();
  ~EventSaveScope();
  EventSaveScope(const EventSaveScope&) = delete;
  EventSaveScope& operator=(const EventSaveScope&) = delete;
};

// A browser this manager launched: one process group, killed as a whole.
class ManagedProcess;

// The processes started with `--user-data-dir=<dir>` that run as this user
// (`helper`: one of a browser's own `--type=` processes).
struct ProfileProcess {
  int pid = 0;
  bool helper = false;
};
std::vector<ProfileProcess> listProfileProcesses(const std::string& dir);
// Ends every such process by its process group: SIGTERM, up to `wait` for
// them to go, then SIGKILL.
void cleanupReusedProfileChrome(const std::string& dir, std::chrono::nanoseconds wait);

struct Point {
  double x = 0;
  double y = 0;
};

// A browser window as `Browser.getWindowForTarget` tells it.
struct HostWindow {
  int windowID = 0;
  std::optional<int> left;
  std::optional<int> top;
  int width = 0;
  int height = 0;
  std::string state;  // trimmed, lower case
};
// `readHostWindow`: the window of a tab; none unless the call succeeded
// with a window id above 0.
std::optional<HostWindow> readHostWindow(const vesk::Ctx& ctx, cdp::Client& c, const std::string& targetID);

// The viewport answered into a window's content below the top bar
// (`fitViewportToWindowContent`).
std::pair<int, int> fitViewportToWindowContent(int width, int height, int windowWidth, int windowHeight,
                                               double topBar);

// Whether a DevTools failure says no dialog was open.
bool isNoDialogShowingError(const Error& e, const cdp::ProtocolError* protocol = nullptr);

// Standard base64 (no line breaks); none when it is not.
std::optional<std::string> decodeBase64(std::string_view text);

// The tab a reference names among the visible tabs: empty for the active
// one (else the first), a whole number for a position from 1, else a
// target id or a unique prefix of one in any case.
Result<browserapi::TabInfo> resolveTabRef(const std::vector<browserapi::TabInfo>& tabs, std::string_view ref);

// A page script of scripts/ by file name (empty when there is none).
std::string_view pageScript(std::string_view name);

// The address the ready wait after a reload or a history step waits for
// when no address is known: it only has to be something other than
// about:blank.
inline constexpr std::string_view kReadyPlaceholderURL = "https://page.invalid/";

// The tab an automation command acts on, and the DevTools session it uses:
// the active tab's own, or one attached for this command alone.
struct TabSession {
  ClientPtr client;
  std::string targetID;
  std::string sessionID;
  bool active = false;
  // Ends the command (and detaches a temporary session); runs once.
  std::function<void()> release;
};

// A context that also ends when a JavaScript dialog opens on a tab, and
// what ends it early; `cancel` must run right after the guarded call.
struct DialogGuard {
  Ctx ctx;
  std::function<void()> cancel;
};

// One remembered element of a tab's last snapshot and how to find it again.
struct cachedSnapshotElement {
  browserapi::SnapshotElement element;
  std::string domPath;                 // in its own document; empty when none
  std::vector<std::string> framePath;  // one step per same-origin frame
};

// The answer of a page script: its value, or why it failed.
struct PageEval {
  jsx::Value value;       // absent when the reply had none
  jsx::Value remote;      // the reply's whole "result" record
  std::string exception;  // the exception's text, when the script threw
  bool threw = false;
};
// The text of a script's exception details.
std::string exceptionText(const jsx::Value& details);

// How `evalGuarded` evaluates: by value always, the rest as asked.
struct EvalFlags {
  bool awaitPromise = false;
  bool userGesture = false;
  bool silent = true;
  bool guardDialog = true;  // false: under the caller's context alone
};

struct keyDef;
struct actionOutcome;


// The first-packet signal of one window stream session (stream.cpp).
struct FirstPacket;
// The running tab-audio capture of one manager (audio.cpp).
struct browserAudio;
// Ends a capture: every listener's queue emptied and closed, with an end
// packet first when `sendEnd`, then the source.
void closeBrowserAudio(browserAudio& a, bool sendEnd);
// The part of the window below the top bar `top`, `width` by `height`
// points (each below 64: 1280 by 840), rounded to whole points.
computer::WindowCropRect computeWindowCropRect(double top, double width, double height);

struct Manager::Impl : std::enable_shared_from_this<Manager::Impl> {
  explicit Impl(Options o);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // --- Record, construction and configuration file --------------------------
  std::string configPath() const;
  std::string managedProfileDir() const;
  void loadConfig();
  void captureConfigItemExtrasLocked(const jsx::Object& doc);
  // Writes browser.json; asked for while an event is handled, the write
  // happens shortly after on a task, once for all asks meanwhile.
  void saveConfigLocked();
  // The write itself: why browser.json was not written, the cause kept.
  vesk::Status writeConfigLocked();
  // Logs a failed write with its cause; the lists go back to what the file
  // holds (`keepWrittenListsLocked`). The failure to answer with.
  Error logConfigFailure(std::string_view step, const Error& cause);
  // After a write (or the load): the preferred mode, the saved tabs and the
  // frequent sites are what the file holds; after a failed one they are put
  // back to that, so no answer shows what was never stored and the next
  // change writes again.
  void keepWrittenListsLocked(bool written);
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    if (log) log(fmt::format(f, std::forward<Args>(args)...));
  }
  bool isRunningLocked() const;
  // Ends the timers and the background tasks; the owner's last step.
  void shutdown();

  // --- Status, events and agent activity ------------------------------------
  browserapi::Status status();
  browserapi::Status statusLocked();
  Summary buildSummaryLocked();
  void refreshSummaryLocked();
  StreamStatus streamStatusSnapshotLocked();
  void sessionListsLocked(const std::vector<browserapi::TabInfo>& tabs, std::vector<std::string>& sessions,
                          std::vector<std::string>& agentSessions);
  void notifySummaryIfChanged();
  void notifyStatus(browserapi::Status st);
  void broadcastTabs();
  void enrichTabs(std::vector<browserapi::TabInfo>& tabs);
  std::optional<browserapi::DialogInfo> activeDialogForTargetLocked(std::string_view targetID);
  // The agent session a tab is bound to, trimmed; "" for none.
  std::string boundSessionLocked(std::string_view targetID) const;
  // Binds the active tab to `session` unless it is bound already; whether it did.
  bool bindActiveTabLocked(const std::string& session);
  void broadcastEvent(std::string_view kind, jsx::Value data);
  int subscriberCount();
  Subscription subscribeWithPeer(std::string_view peerID);
  void bindTabSession(std::string_view targetID, std::string_view sessionID);
  Result<browserapi::Status> updateConfig(std::string_view mode);
  void emitAgentPointerWithThrottle(std::string_view targetID, std::string_view sessionID, std::string_view kind,
                                    std::string_view button, double x, double y, bool throttle);
  void emitAgentPointer(std::string_view sessionID, std::string_view kind, std::string_view button, double x,
                        double y);
  Point fallbackAgentPos(std::string_view targetID);
  Point referenceSizeLocked() const;
  bool hasActiveAgentWindowLocked();
  bool isAgentControlledLocked();
  void clearAgentActivityLocked();
  void onAgentActivityTimeout(uint64_t gen);
  void cancelEmptyCloseTimerLocked();
  void scheduleEmptyTabsDisconnectLocked(const ClientPtr& c);
  // Whether a client of the local DevTools proxy is connected.
  bool proxyHasClientsLocked() const;

  // --- Connection lifecycle ---------------------------------------------------
  Outcome connect(const Ctx& ctx, const ConnectRequest& req);
  Outcome connectLocked(const Ctx& ctx, const ConnectRequest& req);
  browserapi::Status disconnectLocked(bool stopProcess);
  // Entered with `lifeMu` and `mu` held; releases `mu`.
  browserapi::Status disconnectWithStateLocked(std::unique_lock<std::mutex>& lock, bool stopProcess,
                                               bool noStoppingMark);
  void close();
  void handleCDPClosed(cdp::Client& c, const Error* err);
  void handleCDPEvent(cdp::Client& c, const cdp::Event& ev);
  // Clears the connection state; `clearWS` also forgets `wsURL`.
  void resetConnectionStateLocked(bool clearWS);
  void runResetSideEffects();
  bool useHeadless();
  Outcome fail(Error e);

  // --- Idle, activity and empty-tab rules -------------------------------------
  TimePoint nowForIdle() const { return idleNow(); }
  void touchActivity();
  void touchActivityLocked();
  void touchActivityFast();
  std::function<void()> beginAction();
  void stopIdleTimerLocked();
  bool isIdleCandidateLocked();
  void rescheduleIdleTimerLocked();
  void onIdleTimeout(uint64_t gen);
  // Entered with `lifeMu` and `mu` held; releases `mu`.
  void sleepLocked(std::unique_lock<std::mutex>& lock, bool evicted);
  void onEmptyTabsDisconnect(uint64_t gen, const ClientPtr& c);
  std::pair<browserapi::Status, bool> disconnectIfEmptyTabs(const ClientPtr& c, bool stopProcess);

  // --- The managed browser process -------------------------------------------
  // The launched (or still running) browser's pipe, or the launcher's
  // address.
  Result<Upstream> ensureManagedChrome(const Ctx& ctx);
  Result<Upstream> launchManagedChrome(const Ctx& ctx);
  std::vector<std::string> managedChromeArgs(const std::string& profileDir, bool headless) const;
  bool managedKnownLocked() const;
  void forgetManagedLocked();
  void onManagedProcessExit(const ManagedProcess* h);
  void stopManagedProcessWithClient(const ClientPtr& c);
  void finishStopManagedProcess(const ClientPtr& c, std::shared_ptr<ManagedProcess> h);
  int resolveManagedPIDLocked() const;

  // --- Focus guard -------------------------------------------------------------
  bool shouldGuardManagedFocus();
  void runWithManagedFocusGuard(const std::function<void()>& action);
  // The person's window before a connect in mode "managed", and the check
  // after its first tab is attached that the browser did not keep the focus.
  std::optional<focus::Foreground> captureConnectFocusSnapshot(std::string_view wantMode);
  void verifyConnectFocusSnapshot(const std::optional<focus::Foreground>& snapshot);
  void restoreFocusShortWindow(const focus::Foreground& user, int browserPID);

  // --- Tabs and targets ------------------------------------------------------
  // With `titles`, also the targets' own titles, tab by tab.
  std::vector<browserapi::TabInfo> visibleTabsLocked(std::vector<std::string>* titles = nullptr);
  vesk::Status refreshTargets(const Ctx& ctx, const ClientPtr& c);
  vesk::Status ensureAttachedTabWithOptions(const Ctx& ctx, const ClientPtr& c, bool createIfNone);
  vesk::Status attachTarget(const Ctx& ctx, const ClientPtr& c, const std::string& targetID, bool activate);
  void refreshNavigationHistory(const vesk::Ctx& ctx, const ClientPtr& c, const std::string& sessionID,
                                const std::string& targetID);
  struct Active {
    ClientPtr client;
    std::string session;
    std::string target;
    double width = 0;
    double height = 0;
    double scale = 1;
  };
  Result<Active> requireActiveWithTarget();
  Result<Active> requireActive() { return requireActiveWithTarget(); }
  // Forgets a tab that went away, with what other parts keep for it.
  void purgeTabLocked(const std::string& targetID);
  // The tab commands.
  Outcome switchTab(const Ctx& ctx, std::string_view targetID);
  NewTabOutcome newTabWithOptions(const Ctx& ctx, std::string_view url, bool background);
  Outcome closeTab(const Ctx& ctx, std::string_view targetID);
  Outcome closeTabs(const Ctx& ctx, const std::vector<std::string>& ids);
  // What a close does once the tabs are gone: re-attach, or let the
  // browser go when nothing is left and nothing keeps it.
  Outcome afterClose(const Ctx& ctx, const ClientPtr& c, bool activeClosed, bool visibleLeft, bool keepAlive,
                     bool managed, const std::function<void()>& releaseClosing);
  vesk::Status navigate(const Ctx& ctx, std::string_view action, std::string_view url);
  vesk::Status handleDialog(const Ctx& ctx, bool accept, std::string_view prompt);
  void notifyAgentKeepalive(std::string_view targetID, std::string_view sessionID);

  // --- DevTools events ----------------------------------------------------------
  void onTargetCreatedOrChanged(const ClientPtr& c, const cdp::TargetInfo& info, bool created);
  void onTargetDestroyed(const ClientPtr& c, const std::string& targetID);
  enum class PageChange { kFrameNavigated, kWithinDocument, kLoad };
  void onPageChange(const ClientPtr& c, const std::string& sessionID, PageChange kind, const std::string& url);
  // The tab a dialog event is for: the active tab on the active session,
  // else the tab of a temporary session; "" for none.
  std::string dialogTabLocked(const cdp::Client& c, const std::string& sessionID, bool& active);

  // --- Viewport ----------------------------------------------------------------
  // A viewer's request, or an agent's with `agent`.
  ViewportOutcome setViewport(const Ctx& ctx, const ViewportRequest& req, bool agent);
  Result<browserapi::ViewportState> setAgentViewport(const Ctx& ctx, int width, int height, bool mobile, double dpr);
  Result<browserapi::ViewportState> clearViewport(const Ctx& ctx);
  browserapi::ViewportState currentViewport(const Ctx& ctx);
  browserapi::ViewportState viewportStateLocked() const;
  double viewportDPRLocked() const;
  vesk::Status applyDeviceMetrics(const vesk::Ctx& ctx, const ClientPtr& c, const std::string& session, int width,
                                  int height, bool mobile, double dpr);
  std::pair<int, int> ensureHostWindowFitsViewport(const vesk::Ctx& ctx, const ClientPtr& c,
                                                   const std::string& targetID, int width, int height);
  struct PageViewport {
    int width = 0;
    int height = 0;
    double dpr = 1;
  };
  std::optional<PageViewport> queryPageViewport(const vesk::Ctx& ctx, const ClientPtr& c, const std::string& session);
  void schedulePageScaleSync(const ClientPtr& c, const std::string& session, const std::string& targetID);
  void syncPageScaleFromLayoutMetrics(const vesk::Ctx& ctx, const ClientPtr& c, const std::string& session,
                                      const std::string& targetID, double referenceWidth);
  double effectiveChromeTopBarPt();

  // --- Site icons --------------------------------------------------------------
  std::string faviconDir() const;
  std::string faviconFilePath(std::string_view fileKey) const;
  std::optional<std::string> getCachedFavicon(std::string_view origin);
  vesk::Status saveCachedFavicon(std::string_view origin, std::string_view bytes);
  bool shouldCaptureFavicon(const std::string& origin, const std::string& fileKey);
  void scheduleFaviconCapture(const ClientPtr& c, const std::string& session, const std::string& targetID,
                              const std::string& pageURL);
  void captureFaviconInSession(const vesk::Ctx& ctx, const ClientPtr& c, const std::string& session,
                               const std::string& targetID, const std::string& origin);

  bool hasOnlyBlankTabsLocked();
  void syncPersistedTabsLocked(bool allowEmpty);
  void recordSiteVisitLocked(const std::string& targetID, std::string_view url, std::string_view title);
  Result<browserapi::Status> removeFrequentSite(std::string_view url);
  vesk::Status openOrSwitchURL(const Ctx& ctx, const std::string& url);
  // What a connect hands the restore of the saved tabs.
  struct RestoreStart {
    ClientPtr client;
    std::string initialTarget;   // the tab attached at the connect
    std::string initialSession;  // its DevTools session
    uint64_t generation = 0;     // `userActedGen` then
    std::vector<browserapi::SavedTab> saved;
    std::string savedActive;
    std::string first;  // the address the connect was asked to open
    // The person's window before the connect, checked again at the end.
    std::optional<focus::Foreground> focusBefore;
  };
  // Runs on a task of its own; clears `restoringTabs` when it ends.
  void restoreLastTabs(const vesk::Ctx& task, const RestoreStart& start);

  // --- Services of the automation --------------------------------------------
  // The current client, connecting in mode "managed" when there is none.
  Result<ClientPtr> ensureAutoConnected(const Ctx& ctx);
  void clearSnapshotCache(std::string_view targetID);

  // --- Automation: the command spine (automate.cpp) ---------------------------
  Result<browserapi::TabInfo> resolveTabRefLocked(std::string_view ref);
  Result<TabSession> targetSession(const Ctx& ctx, std::string_view ref);
  std::optional<browserapi::DialogInfo> currentDialogForTarget(std::string_view targetID);
  vesk::Status checkBlockingDialog(std::string_view targetID);
  DialogGuard contextCanceledOnDialog(const Ctx& ctx, std::string_view targetID);
  // Runs one expression on a session (by value, silent) guarded against a
  // dialog on the tab; a failed call whose caller is still live reports
  // the tab's dialog when one opened (and says so in `blockedByDialog`).
  Result<PageEval> evalGuarded(const Ctx& ctx, const TabSession& s, const std::string& expression,
                               bool* blockedByDialog = nullptr, EvalFlags flags = {});
  // Fails only when the connection ends or the page crashes or goes while
  // it waits; a page that is slow to load is no failure.
  vesk::Status waitPageReady(const Ctx& ctx, const ClientPtr& c, const std::string& sessionID,
                             std::string_view expectedURL, std::chrono::nanoseconds limit);
  // The pages of `sessions` crashed or went (`why`): their pending calls
  // fail at once. Called on the client's reader.
  void pageEnded(cdp::Client& c, const std::vector<std::string>& sessions, std::string_view why);
  // How often the page of `session` ended so far.
  uint64_t pageEndings(const std::string& session);
  // A failed call on a page as the user reads it: the lost connection, or
  // the page's end after `since` endings, else `e` itself.
  Error pageCallError(const ClientPtr& c, const std::string& session, uint64_t since, Error e);

  // --- Automation: tab commands (automate_tabs.cpp) ---------------------------
  OpenOutcome openWithOptions(const Ctx& ctx, const OpenOptions& o);
  // What a navigation waits for: the page after every step, or, for goal
  // runs, only after a goto or a history step that was sent (a reload
  // returns once the browser took it; a step past the history's end does
  // nothing at all).
  enum class NavWait { kAlways, kSentStepOnly };
  Result<browserapi::NavResult> navigateOnSession(const Ctx& ctx, const TabSession& s, std::string_view action,
                                                  std::string_view url, NavWait wait = NavWait::kAlways);
  std::pair<std::string, std::string> readPageMeta(const Ctx& ctx, const ClientPtr& c, const std::string& targetID,
                                                   const std::string& sessionID, std::string_view fallbackURL);
  Result<browserapi::DialogResult> dialogOnSession(const Ctx& ctx, const TabSession& s, std::string_view action,
                                                   std::string_view promptText);
  std::vector<browserapi::TabInfo> listTabs(const Ctx& ctx);
  Result<browserapi::TabInfo> switchTabByRef(const Ctx& ctx, std::string_view ref);
  Outcome closeTabByRef(const Ctx& ctx, std::string_view ref);
  Result<browserapi::ViewportState> applyViewportPresetOrSize(const Ctx& ctx, const ViewportOptions& v);

  // --- Automation: snapshot and screenshot (automate_snapshot.cpp) ------------
  Result<browserapi::SnapshotResult> snapshotOnSession(const Ctx& ctx, const TabSession& s, int limit,
                                                       std::string_view scope);
  Result<std::string> screenshot(const Ctx& ctx, std::string_view ref, bool full);
  void storeSnapshotCache(std::string_view targetID, std::vector<cachedSnapshotElement> elements);
  std::optional<cachedSnapshotElement> lookupSnapshotElement(std::string_view targetID, int index);

  // --- Automation: pointer, keys, scrolling, evaluation, waits, batches -----
  // (automate_click.cpp, automate_input.cpp, automate_eval.cpp,
  // automate_batch.cpp). The result of an action comes also with a failure
  // after input was sent.
  struct clickPoint {
    std::string label;
    double x = 0;
    double y = 0;
  };
  Result<clickPoint> resolveClickablePointOnSession(const Ctx& ctx, const TabSession& s, const ClickOptions& o);
  Result<clickPoint> resolveTargetPoint(const Ctx& ctx, const TabSession& s, std::string_view target);
  actionOutcome clickOnSession(const Ctx& ctx, const TabSession& s, const ClickOptions& o);
  vesk::Status dispatchClickViaJS(const Ctx& ctx, const TabSession& s, bool dbl, double x, double y,
                                  std::string_view button);
  actionOutcome typeOnSession(const Ctx& ctx, const TabSession& s, const TypeOptions& o);
  vesk::Status pressOnSession(const Ctx& ctx, const TabSession& s, std::string_view keys,
                              std::string_view agentSession);
  static vesk::Status dispatchCDPKey(const Ctx& ctx, cdp::Client& c, const std::string& sessionID, const keyDef& k);
  Result<browserapi::ActionPointResult> scrollOnSession(const Ctx& ctx, const TabSession& s, double amount,
                                                        std::string_view direction);
  std::optional<Point> queryActiveElementCenter(const Ctx& ctx, const TabSession& s);
  void notifyAgentAtFocusOrFallback(const Ctx& ctx, const TabSession& s, std::string_view agentSession);
  Result<jsx::Value> evalOnSession(const Ctx& ctx, const TabSession& s, std::string_view expression);
  Result<browserapi::WaitResult> waitOnSession(const Ctx& ctx, const TabSession& s, const WaitOptions& o);
  Result<browserapi::BatchResult> batch(const Ctx& ctx, std::string_view tabRef,
                                        const std::vector<browserapi::BatchStep>& steps, bool continueOnError,
                                        std::string_view sessionID);
  // Held while an action or a viewer sends input events, so that the events
  // of one never interleave with another's; taken before `mu`.
  std::mutex inputMu;

  // Runs `fn` on a task of the manager's own while the manager lives; the
  // context handed to the second form ends when the manager shuts down.
  void spawn(std::function<void(Impl&)> fn);
  void spawn(std::function<void(Impl&, const vesk::Ctx& task)> fn);
  // The same; false (and `fn` never runs) once the manager has shut down.
  bool spawnTask(std::function<void(Impl&, const vesk::Ctx& task)> fn);
  // Whether the calling thread is one of a manager's tasks (which may not
  // wait for the task group).
  static bool onOwnTask();
  // Runs `fn` `d` from now on the timers' thread while the manager lives;
  // the id cancels it.
  uint64_t after(std::chrono::nanoseconds d, std::function<void(Impl&)> fn);
  void cancelTimer(uint64_t& id);

  // --- Options, fixed after construction --------------------------------------
  const std::string home;
  const std::string profileID;
  const std::string profileDirOverride;
  const std::string configPathOverride;
  const std::function<Result<std::function<void()>>()> beforeLaunch;
  const std::function<void(std::string_view)> log;
  const std::function<void(std::string_view)> onWSChange;
  const std::function<void(const browserapi::Status&)> onStatusChange;
  const int managedPIDOverride;
  const std::function<Result<std::string>(const vesk::Ctx&)> managedLauncher;
  const std::function<std::pair<std::string, std::string>(std::string_view)> resolveAgent;
  const bool forceHeadless;
  const std::shared_ptr<computer::HubClock> timers;
  const std::chrono::nanoseconds agentActiveWindow;
  const std::chrono::nanoseconds emptyCloseDebounce;
  const std::chrono::nanoseconds reusedGraceTimeout;
  const std::chrono::nanoseconds reusedPollInterval;
  const std::chrono::nanoseconds restoreTimeout;
  const std::function<void(int)> focusVerifyHook;
  const std::chrono::nanoseconds idleTimeout;  // 0: never
  const bool customIdleClock;                  // before `idleNow`, which takes the option over
  const std::function<TimePoint()> idleNow;

  std::mutex lifeMu;

  std::mutex mu;
  std::string profileName;  // guarded by mu
  std::function<std::pair<std::string, std::string>(std::string_view)> resolveSession;  // guarded by mu
  bool closed = false;      // guarded by mu
  bool stopping = false;    // guarded by mu
  int activeActions = 0;    // guarded by mu

  // browser.json, guarded by mu.
  config::SchemaGuard configGuard;
  std::map<std::string, config::RawMap, std::less<>> lastTabExtras;       // by address
  std::map<std::string, config::RawMap, std::less<>> frequentSiteExtras;  // by origin
  bool configSavePending = false;  // a write asked for by events is due
  std::string preferredMode = "managed";
  std::vector<browserapi::SavedTab> lastTabs;
  std::string lastActiveURL;
  std::vector<browserapi::FrequentSite> frequentSites;
  // The four above as browser.json holds them.
  std::string writtenMode = "managed";
  std::vector<browserapi::SavedTab> writtenTabs;
  std::string writtenActiveURL;
  std::vector<browserapi::FrequentSite> writtenSites;

  // The connection, guarded by mu.
  std::string mode = "managed";
  std::string wsURL;  // of a WebSocket connection; empty over a pipe
  std::shared_ptr<cdp::BrowserPipe> clientPipe;  // the pipe of the connection over one
  ClientPtr client;
  std::string lastError;
  // The browser dropped the connection by itself and no command was told
  // yet: the next one that would connect again says so instead, as what it
  // acts on went with the browser.
  bool lossUntold = false;
  // How long a close may take to stop the browser: a service that stops
  // shares one deadline among its parts.
  TimePoint stopDeadline = TimePoint::max();
  const cdp::Client* toldLoss = nullptr;  // whose loss a command was told before its end was handled

  // Tabs, guarded by mu.
  std::map<std::string, cdp::TargetInfo, std::less<>> targets;
  std::vector<std::string> targetOrder;
  std::map<std::string, std::string, std::less<>> tabSessions;  // target → agent session
  std::string activeTargetID;
  std::string activeSession;
  bool canGoBack = false;
  bool canGoForward = false;
  double frameWidth = 1280;
  double frameHeight = 840;
  double pageScaleFactor = 1;

  // The set viewport, guarded by mu; 0 × 0 is automatic.
  int desiredWidth = 0;
  int desiredHeight = 0;
  double desiredDPR = 0;
  bool desiredMobile = false;
  bool viewportLocked = false;  // set by an agent
  std::string viewportOwnerDevice;
  TimePoint viewportOwnerAt{};  // zero: nobody owns it
  std::function<TimePoint()> viewportNow;
  double chromeTopBarPt = 0;  // measured by the live view; 0: unknown
  HostWindow parkedWindow;
  std::mutex viewportMu;  // serialises whole viewport changes, DevTools calls included; before mu
  std::map<std::string, browserapi::DialogInfo, std::less<>> dialogs;
  std::map<std::string, std::string, std::less<>> tempSessions;  // DevTools session → target
  // Fired under `mu`: a waiter waits on the token and registers no callback
  // that takes `mu`.
  std::map<std::string, std::shared_ptr<std::stop_source>, std::less<>> dialogSignals;
  std::map<std::string, std::string, std::less<>> lastVisitByTarget;
  // What became of the page of a DevTools session: `endings` counts its
  // crashes and closes, `down` holds until it navigates again.
  struct PageFate {
    uint64_t endings = 0;
    bool down = false;
    std::string why;
  };
  std::map<std::string, PageFate, std::less<>> pageFates;
  bool restoringTabs = false;
  int closingTabsCount = 0;
  uint64_t userActedGen = 0;
  // Tabs a close command closed that the browser has not reported gone yet:
  // Chromium answers `Target.closeTarget` before `Target.getTargets` stops
  // listing the tab, and a refresh must not bring it back.
  std::set<std::string, std::less<>> closedTargets;

  // Agent activity, guarded by mu.
  TimePoint lastAgentMove{};
  std::string lastAgentSession;
  std::string lastAgentTarget;
  TimePoint lastAgentAt{};  // zero: none
  uint64_t lastAgentTimer = 0;
  uint64_t lastAgentGen = 0;
  std::map<std::string, Point, std::less<>> lastAgentPos;
  Point lastAgentGlobalPos;
  bool hasLastAgentGlobalPos = false;
  std::string lastSummarySig;
  uint64_t emptyCloseTimer = 0;
  uint64_t emptyCloseGen = 0;

  // The managed browser, guarded by mu.
  std::shared_ptr<ManagedProcess> managedHandle;
  int managedPID = 0;
  bool pendingBottomPark = false;
  bool reusedWindow = false;

  // The live view, guarded by mu.
  bool screenLocked = false;
  bool streamWant = false;
  std::stop_source streamStop;  // fired when the manager closes
  std::unique_ptr<computer::StreamHub> streamHub;
  std::unique_ptr<LiveView> live;

  // Idle, guarded by mu.
  TimePoint lastActivityAt{};
  std::atomic<int64_t> lastTouchFastNano{0};
  uint64_t idleTimer = 0;
  uint64_t idleGen = 0;

  std::atomic<std::shared_ptr<const Summary>> summaryCache;

  struct Subscriber {
    std::string peer;
    std::shared_ptr<EventQueue> queue;
    std::atomic<bool> closed{false};
  };
  std::mutex subsMu;
  std::vector<std::shared_ptr<Subscriber>> subs;  // guarded by subsMu

  std::mutex snapMu;
  std::map<std::string, std::map<int, cachedSnapshotElement>, std::less<>> snapCache;  // guarded by snapMu

  // Site icons.
  std::mutex faviconMu;  // serialises the folder's file operations; after mu when both
  std::map<std::string, TimePoint, std::less<>> faviconAttempts;  // guarded by faviconMu

  // --- Viewer input (input.cpp, input_pipeline.cpp, mouse_pipeline.cpp, touch_pipeline.cpp)
  // Here `Locked` means the input lock `inputMu` is held: it serialises every
  // batch and the pipelines' pumps, and is taken before `mu` and before a
  // pipeline's own lock.
  Result<InputResult> sendInputToTarget(const vesk::Ctx& ctx, std::string_view expectedTarget,
                                        const std::vector<InputEvent>& events);
  struct Dispatched {
    ClientPtr client;
    std::string session;
    bool probe = false;
  };
  Result<Dispatched> dispatchInput(const vesk::Ctx& ctx, std::string_view source, std::string_view expectedTarget,
                                   const std::vector<InputEvent>& events);
  // The CDP timestamp (seconds) of a touch event at local time `nowS`.
  std::optional<double> resolveTouchTimestampLocked(std::string_view kind, double nowS, double timeMS);
  // (editable, answered).
  std::pair<bool, bool> probeFocusEditable(const vesk::Ctx& ctx, const ClientPtr& c, const std::string& session);
  void cancelFocusProbe();

  // What both pipelines do: a command goes out without waiting for its reply
  // (forgotten when generation `gen` of `p` passed meanwhile); the reply
  // frees its slot and starts `pump` when work waits.
  using pipelinePump = void (Impl::*)(uint64_t gen);
  vesk::Status sendPipelinedLocked(pipelineBase& p, pipelinePump pump, uint64_t gen, const ClientPtr& c,
                                   const std::string& session, std::string_view method, jsx::ObjectPtr params,
                                   const InputEvent& ev);
  void onPipelinedReply(pipelineBase& p, pipelinePump pump, uint64_t gen, int64_t id);
  // The active tab's visible size and scale for a queued command, or none
  // when its tab, connection or page is no longer the active one.
  struct pipelineView {
    double width = 0;
    double height = 0;
    double scale = 1;
  };
  std::optional<pipelineView> activeViewForLocked(const ClientPtr& c, const std::string& session,
                                                  const std::string& targetID);

  Result<bool> enqueueMousePipelineLocked(const vesk::Ctx& ctx, std::string_view source, const ClientPtr& c,
                                          const std::string& session, const std::string& targetID, double vw,
                                          double vh, double scale, const InputEvent& ev);
  void barrierMousePipelineLocked(const vesk::Ctx& ctx);
  vesk::Status sendMouseAsyncLocked(const ClientPtr& c, const std::string& session, double vw, double vh,
                                    double scale, const InputEvent& ev);
  // Sends a queued event if its binding still names the active tab; false
  // when the pipeline must reset instead.
  bool sendMouseToActiveLocked(const pendingMouseEvent& e);
  void pumpPendingMouse(uint64_t gen);
  void invalidateMouse();

  jsx::ObjectPtr buildTouchEventParamsLocked(double vw, double vh, const InputEvent& ev);
  Result<bool> enqueueTouchMovePipelineLocked(const vesk::Ctx& ctx, std::string_view source, const ClientPtr& c,
                                              const std::string& session, const std::string& targetID, double vw,
                                              double vh, const InputEvent& ev);
  void barrierTouchPipelineLocked(const vesk::Ctx& ctx, bool flush, bool endGesture, bool cancelOnFailure);
  // Drops queued viewer input of both pipelines; with `sendCancel` an open
  // gesture also ends in the page. Takes no manager lock.
  void invalidateTouchPipeline(bool sendCancel);
  void invalidateTouchOnly(bool sendCancel);
  vesk::Status sendTouchMoveAsyncLocked(const ClientPtr& c, const std::string& session, uint64_t seq, double vw,
                                        double vh, const InputEvent& ev);
  bool sendTouchToActiveLocked(const pendingTouchMove& m);
  void pumpPendingTouchMove(uint64_t gen);

  // The touch clock, guarded by inputMu.
  bool touchClockActive = false;
  std::string touchClockSource;
  double touchClientBaseMS = 0;
  double touchServerBaseS = 0;
  double touchLastSentS = 0;
  // The focus probe: at most one runs; the generation counts every start and
  // cancellation, and a probe broadcasts only when nothing of the kind
  // happened while it ran.
  std::atomic<bool> focusProbeActive{false};
  std::atomic<uint64_t> focusProbeGen{0};
  std::atomic<std::shared_ptr<std::stop_source>> focusProbeCancel;
  const std::shared_ptr<mousePipeline> mousePipe = newMousePipeline();
  const std::shared_ptr<touchPipeline> touchPipe = newTouchPipeline();

  // --- Sharp frames (sharp_frame.cpp) ---------------------------------------
  SharpCapture captureSharpFrame(const vesk::Ctx& ctx, std::string_view targetID, int64_t limit);
  // The page on a DevTools session starts navigating / stopped (an empty
  // session: any); called without `mu`.
  void markSharpNavigating(std::string_view session);
  void clearSharpNavigating(std::string_view session);
  // (navigating, navigation generation).
  std::pair<bool, uint64_t> sharpNavSnapshot(std::string_view session);
  TimePoint sharpNowTime();
  struct SharpView;
  SharpView sharpViewLocked();
  void runSharpCapture(const vesk::Ctx& task, const std::shared_ptr<browserSharpCall>& call, const SharpView& v,
                       uint64_t navGen, uint64_t seq, int64_t limit, const std::string& profile);
  const std::shared_ptr<browserSharpState> sharp = newSharpState();

  // --- Parking the managed window (bottom_park.cpp) --------------------------
  // Moves a freshly connected visible managed window almost off the work
  // area once, and measures the browser's top bar on the way.
  void parkManagedWindowAtBottom(const Ctx& ctx, const ClientPtr& c);
  void rememberParkedWindow(const ClientPtr& c, const HostWindow& w);

  TaskGroup tasks;

  // --- Window stream (stream.cpp) and tab audio (audio.cpp) -----------------
  // Lock order: `audioStartMu`, the hub's encoder lock, `mu`, then the
  // hub's own lock and the streamer's (its cached answer is read under
  // `mu`). No streamer call that may block runs under `mu`.
  void setWindowStreamer(std::shared_ptr<WindowStreamer> s, bool onlyWhenNone);
  void runWindowStreamLoop();
  void windowStreamLoop();
  bool sleepStreamBackoff(uint64_t epoch, std::chrono::nanoseconds d);
  std::pair<bool, bool> waitStreamWakeOrBackoff(uint64_t epoch, std::chrono::nanoseconds d);
  void offerStreamWake();
  void onWindowStreamWantChanged(bool want);
  void onWindowStreamNeedKeyframe();
  void pushStreamConfig(std::string_view profile, int maxEdge, int fps);
  void syncWindowStreamConfig();
  void notifyTabSwitchedForStream();
  void stopStreamsOnDisconnect();
  // The accepted height, or 0 when nothing was measured.
  int measureChromeTopBarUnemulated(const vesk::Ctx& ctx, const ClientPtr& c, const std::string& session,
                                    int referenceHeight);
  void updateWindowEncoder(const std::shared_ptr<WindowStreamer>& ws, bool keyframe, computer::WindowStreamSpec spec);
  computer::WindowStreamSpec buildWindowStreamSpecLocked(int pid, std::string_view profile, int maxEdge);
  std::string streamKeyLocked() const;
  int resolveOrFindManagedPID();
  // The cached-lock rule: a streamer's cached answer moves `screenLocked`
  // only when it changed, and not to locked right after an unlock notice.
  void applyCachedLockLocked(bool wsLocked);
  void watchFirstPacket(uint64_t epoch, std::shared_ptr<computer::WindowStreamSession> sess,
                        std::shared_ptr<FirstPacket> first);
  void broadcastCurrentStatus();
  void notifyScreenLocked(bool locked, bool force);
  browserapi::Status probeStreamPermission(const vesk::Ctx& ctx);
  // A context that ends with the manager, within `d` (scaled for tests).
  vesk::Ctx streamCtx(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds liveDelay(std::chrono::nanoseconds d) const;
  computer::HelperResult<computer::AudioSubscription> subscribeAudio(const vesk::Ctx& ctx, AudioProvider& p,
                                                                     std::string_view owner, std::string_view streamID);
  std::optional<computer::HelperError> audioAllowedLocked(int pid);
  void readAudio(std::shared_ptr<browserAudio> a);
  void closeAudio();

  double liveScale = 1;  // the live view's delays; set once at construction (tests shorten them)
  // Guarded by mu.
  std::shared_ptr<WindowStreamer> windowStreamer;
  bool streamRunning = false;
  uint64_t streamEpoch = 0;
  std::shared_ptr<computer::WindowStreamSession> streamSess;
  bool streamWake = false;  // the one pending wake
  bool lastWsLocked = false;
  bool ignoreCachedLock = false;
  uint64_t lockNotices = 0;  // lock notices so far: an open begun before one must not end the lock
  std::string screenPerm;
  double lastStreamCropW = 0;
  double lastStreamCropH = 0;
  double lastStreamCropY = 0;
  std::shared_ptr<browserAudio> audio;
  std::condition_variable_any streamCv;  // with mu: wakes, epoch changes, the close
  std::mutex audioStartMu;               // before mu

  // --- Profiles: cache pruning and the local DevTools proxy ------------------
  // Entered with `lifeMu` held.
  void pruneCacheLocked();
  // Starts the pruning of a sleep, counted in `cacheRunning`.
  void startCachePrune();
  void waitCachePrunes();
  Result<std::string> ensureProxy();
  Result<Upstream> ensureUpstreamForProxy(const vesk::Ctx& ctx);
  void onProxyConnStateChanged();
  std::string activeWSURL();
  std::string proxyWSURL();
  std::shared_ptr<CDPProxy> currentProxy();
  // The pool's alive check of a profile folder; set once, before first use.
  std::function<bool(const std::string& dir)> cacheAlive;
  std::shared_ptr<CDPProxy> proxy;  // guarded by mu
  std::mutex cacheMu;
  std::condition_variable cacheCv;
  int cacheRunning = 0;  // guarded by cacheMu
};

inline Manager::Impl& internals(const Manager& m) { return *m.impl_; }

}  // namespace vesk::browser
