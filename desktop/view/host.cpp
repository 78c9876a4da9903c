/*
 * Runs one WebKit view inside a GTK window and serves the page's requests to the desktop program.
 * Start builds the view, injects the bridge script and connects the signal handlers; a page
 * message passes the origin and token checks in HandleWebMessage and is then carried out by
 * CarryOut. Slow work goes to the BridgePool workers, and its result is posted back and sent to
 * the page as a script. Handlers, timers and posted steps check that the host is still open, since
 * Close can come between any two of them. The web context, the pairing code run and the attachment
 * read budget are shared by every host in the process.
 */
#include "view/host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "attach/attach.h"
#include "core/commands.h"
#include "core/json.h"
#include "osutil/browser.h"
#include "osutil/procgroup.h"
#include "view/bridge.h"
#include "view/downloads.h"
#include "view/pickers.h"
#include "view/policy.h"
#include "view/workers.h"

namespace vesk::desktop::view {

// State used by the signal handlers and the message code together, kept behind a pointer so that
// its types stay out of the class's own layout.
struct WebViewHost::Shared {
  DropLatch drop;
  CrashBackoff crashes;
  // A mouse button was pressed in the view since the last download began:
  // each such press lets one download go on, however long the page takes to
  // start it (it fetches a file before it saves it), and a page that starts
  // one by itself, from a key (which the page may have scripted to follow
  // the user's typing) or from a bridge answer (which WebKit runs as a
  // gesture) gets none.
  bool userActed = false;
  // Where the last drop landed, in the view's own coordinates.
  std::optional<std::pair<double, double>> dropAt;
  // How far GTK's belief of the window's place is off, as last told the page.
  std::pair<int, int> dragShift{0, 0};
  OpenWindowLimit opens;
};

namespace {

// Counts failed loads in a row; a page that finishes loading sets the count back to zero.
constexpr int kMaxRetries = 15;
// The page's theme changes: at most one applied and stored per this time.
constexpr std::chrono::milliseconds kThemeEvery{250};
// Attachment pieces read and not yet handed to the page, over all hosts;
// reads past it wait, and past kMaxWaitingReads are refused.
constexpr int64_t kReadBudget = 32 << 20;
constexpr size_t kMaxWaitingReads = 64;
// Pages waiting for the one pairing code command.
constexpr size_t kMaxCodeCallers = 64;
// The host of a view, for the context's download signal.
constexpr char kHostKey[] = "vesk-host";
constexpr std::string_view kRemoteRefused = "远程模式不支持此操作";

// The owner of steps posted for every host together; never goes.
std::weak_ptr<void> ProcessOwner() {
  // The shared pointer is never deleted, so the weak pointers made from it never expire. Steps
  // that must run even after the asking host has gone are posted under this owner.
  static auto* owner = new std::shared_ptr<int>(std::make_shared<int>(0));
  return *owner;
}

// At most one `_app code` runs; whoever asks meanwhile gets its answer too.
struct CodeRun {
  // `running` is set from the moment the command is handed to a worker until AnswerCode has taken
  // the list of callers.
  bool running = false;
  std::vector<std::pair<std::weak_ptr<WebViewHost>, int64_t>> callers;
};
CodeRun& Code() {
  static auto* run = new CodeRun;
  return *run;
}
void AnswerCode(bool ok, std::string_view text) {
  CodeRun& run = Code();
  // The list is emptied and `running` cleared before anyone is answered, so a request that arrives
  // from here on starts a fresh run instead of joining one that has already ended.
  auto callers = std::exchange(run.callers, {});
  run.running = false;
  std::string json = ToJsonText(JsonValue(text));
  for (auto& [weak, id] : callers)
    if (auto h = weak.lock(); h && !h->Closed()) h->ReplyToPage(id, ok, json);
}
void AskCode(std::weak_ptr<WebViewHost> host, int64_t id, std::string exeDir) {
  CodeRun& run = Code();
  // Over the limit only the new caller is refused; those already waiting keep their place.
  if (run.callers.size() >= kMaxCodeCallers) {
    if (auto h = host.lock()) h->ReplyToPage(id, false, ToJsonText(JsonValue(kBridgeBusy)));
    return;
  }
  run.callers.emplace_back(std::move(host), id);
  // A second caller is only added to the list. If three pages ask while one command runs, the
  // command runs once and AnswerCode replies to all three, each with its own id.
  if (run.running) return;
  run.running = true;
  bool queued = BridgePool().Submit([exeDir = std::move(exeDir)] {
    CodeResult r = RunAppCode(exeDir);
    PostToWindow(ProcessOwner(), [r = std::move(r)] { AnswerCode(r.ok, r.text); });
  });
  // When the pool takes no more work, everyone in the list is answered at once. This also clears
  // `running`, without which no later request could start the command.
  if (!queued) AnswerCode(false, kBridgeBusy);
}

// The bytes of attachment reads in flight, and the reads waiting for room.
struct Reads {
  // The sum of the costs of the reads that were started and whose ReadDone has not yet run. Each
  // started read must therefore end in exactly one ReadDone with the same cost.
  int64_t inFlight = 0;
  std::deque<std::pair<int64_t, std::function<void()>>> waiting;
};
Reads& AttachReads() {
  static auto* reads = new Reads;
  return *reads;
}
void StartRead(int64_t cost, std::function<void()> start) {
  Reads& r = AttachReads();
  // The cost is added before `start` runs, because `start` may call ReadDone at once when the pool
  // refuses the work.
  r.inFlight += cost;
  start();
}
void ReadDone(int64_t cost) {
  Reads& r = AttachReads();
  r.inFlight -= cost;
  // Waiting reads start in the order they came. A read larger than the whole budget still runs
  // once nothing else is in flight, or it would block the queue for good. With 30 MiB in flight
  // and 4 MiB at the front, a finished read of 8 MiB leaves 22, and 22 + 4 fits into 32.
  while (!r.waiting.empty() && (r.inFlight == 0 || r.inFlight + r.waiting.front().first <= kReadBudget)) {
    // The entry is taken out of the queue before it starts, since a refused start comes back into
    // this function and must not find the same entry again.
    auto [next, start] = std::move(r.waiting.front());
    r.waiting.pop_front();
    StartRead(next, std::move(start));
  }
}

// One context for every view of the process: one cookie jar and data folder.
WebKitWebContext* SharedContext() {
  // Built on first use and kept until the process ends. Cookies go to an SQLite file in the data
  // folder, so a sign-in can outlast the process.
  static WebKitWebContext* context = [] {
    std::string dir = WebViewDataFolder();
    EnsureDirectory(dir);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dir.c_str(), "base-cache-directory", (dir + "/cache").c_str(), nullptr);
    WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 (dir + "/cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(data);
    return c;
  }();
  return context;
}

void OpenExternal(const std::string& url) {
  // The policy decides first; an address it does not allow is dropped without a word to the page.
  if (!MayOpenExternal(url)) return;
  // The scheme is compared in lower case, so "MAILTO:" takes this way too. Mail addresses start
  // the opener command directly, others go through OpenBrowser.
  if (AsciiLower(url.substr(0, 7)) == "mailto:") {
    (void)osutil::StartProcGroup(osutil::buildOpenBrowserCmd(url));
    return;
  }
  (void)osutil::OpenBrowser(url);
}

Key KeyOf(guint keyval) {
  // Lowering the key value makes a letter match with Shift or Caps Lock on; the modifiers are
  // judged separately by DecideKey.
  switch (gdk_keyval_to_lower(keyval)) {
    case GDK_KEY_F12:
      return Key::kF12;
    case GDK_KEY_i:
      return Key::kI;
    case GDK_KEY_j:
      return Key::kJ;
    case GDK_KEY_n:
      return Key::kN;
    case GDK_KEY_p:
      return Key::kP;
    case GDK_KEY_s:
      return Key::kS;
    case GDK_KEY_u:
      return Key::kU;
    case GDK_KEY_w:
      return Key::kW;
    case GDK_KEY_comma:
      return Key::kComma;
    default:
      return Key::kOther;
  }
}

// Lies outside -1 to 1, the values that stand for a zoom step, so it can mean "not a zoom key".
constexpr int kNoZoom = 2;
// 1 in, -1 out, 0 back to 100 %; the keypad's keys as well.
int ZoomKeyOf(guint keyval) {
  switch (keyval) {
    case GDK_KEY_equal:
    case GDK_KEY_plus:
    case GDK_KEY_KP_Add:
      return 1;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      return -1;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    // What the keypad's 0 sends while Num Lock is off.
    case GDK_KEY_KP_Insert:
      return 0;
    default:
      return kNoZoom;
  }
}

MenuItem MenuItemOf(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item)) return MenuItem::kSeparator;
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return MenuItem::kCopy;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return MenuItem::kCut;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return MenuItem::kPaste;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return MenuItem::kSelectAll;
    default:
      return MenuItem::kOther;
  }
}

std::optional<double> NumberMember(const JsonValue& m, std::string_view key) {
  const JsonValue* v = FindField(m, key);
  // Infinite and NaN values are treated as missing, so they never reach the drop coordinates.
  if (!v || !v->IsNumber() || !std::isfinite(v->Number())) return std::nullopt;
  return v->Number();
}

// A timer that runs `fn` once unless the host has gone or closed.
void After(std::chrono::milliseconds delay, std::weak_ptr<WebViewHost> weak,
           std::function<void(WebViewHost&)> fn) {
  struct Timer {
    std::weak_ptr<WebViewHost> weak;
    std::function<void(WebViewHost&)> fn;
  };
  // The timer owns its Timer object and GLib deletes it through the destroy function after the
  // single run. The weak pointer keeps a pending timer from holding the host alive, while the
  // locked one keeps the host alive during `fn`.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Timer*>(p);
        if (auto h = t->weak.lock(); h && !h->Closed()) t->fn(*h);
        return G_SOURCE_REMOVE;
      },
      new Timer{std::move(weak), std::move(fn)}, [](gpointer p) { delete static_cast<Timer*>(p); });
}

// One download the user started, from its destination to its file.
struct DownloadJob {
  std::weak_ptr<WebViewHost> host;
  std::string part, target;
  bool replace = false;
  bool failed = false;
};

// WebKit writes into a part file of our own (so a failure removes nothing
// else); the finished file then takes its place.
void BeginDownload(WebKitDownload* download, DownloadJob* job, const std::string& target, bool replace) {
  auto part = ReservePartFile(target);
  // Nothing was reserved, so `job->part` stays empty and the failure handler has no file to
  // remove.
  if (!part) return webkit_download_cancel(download);
  job->part = *part;
  job->target = target;
  job->replace = replace;
  // The reserved part file already exists, and WebKit would refuse to write to it without this.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, part->c_str());
}

void OnDownloadFailed(WebKitDownload*, GError*, gpointer p) {
  auto* job = static_cast<DownloadJob*>(p);
  job->failed = true;
  if (!job->part.empty()) ::unlink(job->part.c_str());
}

void OnDownloadFinished(WebKitDownload*, gpointer p) {
  auto* job = static_cast<DownloadJob*>(p);
  // WebKit emits "finished" after "failed" as well, so the end of a failed or cancelled download
  // also arrives here and must not move anything into place.
  if (job->failed || job->part.empty()) return;
  (void)PlaceDownload(job->part, job->target, job->replace);
}

// Finds a free name in the download folder, then asks the user where to save. Returning TRUE tells
// WebKit that the destination is handled here, which lets it be set later, once the dialog is
// answered.
gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer p) {
  auto* job = static_cast<DownloadJob*>(p);
  auto h = job->host.lock();
  if (!h || h->Closed() || !h->View()) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::string folder = DownloadFolder();
  // A missing suggestion becomes an empty string, which DownloadFileName turns into "download".
  std::string name = FreeName(folder, DownloadFileName(suggested ? suggested : ""));
  GtkWidget* top = gtk_widget_get_toplevel(h->View());
  // Without a shown window to own a dialog, the free name is taken as it is.
  if (!GTK_IS_WINDOW(top) || !gtk_widget_get_visible(top)) {
    BeginDownload(download, job, folder + "/" + name, false);
    return TRUE;
  }
  // The dialog's answer comes later. This reference keeps the download alive until then, and with
  // it the job that the callback uses. It is given back once, either in the callback or below when
  // no dialog was shown.
  g_object_ref(download);
  bool shown = SaveFileDialog(GTK_WINDOW(top), folder, name, [download, job](std::optional<std::string> chosen) {
    // The download may fail while the dialog is still open. Then the answer no longer matters and
    // only the reference is released.
    if (!job->failed) {
      if (!chosen) {
        webkit_download_cancel(download);
      } else {
        // The dialog asked before the user chose an existing file.
        struct stat st {};
        // An existing path means the user agreed to replace it. If the path is free now, `replace`
        // is false, and a file that appears there during the download is kept, with the new one
        // numbered beside it.
        BeginDownload(download, job, *chosen, ::lstat(chosen->c_str(), &st) == 0);
      }
    }
    g_object_unref(download);
  });
  if (!shown) {
    webkit_download_cancel(download);
    g_object_unref(download);
  }
  return TRUE;
}

}  // namespace

// The view's signal handlers; each holds the host alive while it runs.
struct WebViewHost::Signals {
  // Gives no host once Close has begun, so a signal that arrives during the teardown does nothing.
  static WebViewHost* Live(gpointer data) {
    auto* h = static_cast<WebViewHost*>(data);
    return h->closed_ ? nullptr : h;
  }

  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    WebViewHost* h = Live(data);
    if (!h) return;
    // A callback run from here may close the host and drop its last outside reference. This one
    // keeps the object valid until the handler returns, and the other handlers that call out do
    // the same.
    auto self = h->shared_from_this();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    h->HandleWebMessage(text ? text : "");
    g_free(text);
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* h = static_cast<WebViewHost*>(data);
    // FALSE leaves responses to WebKit's default handling; the navigation decision read below
    // exists only for the other two types.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    bool gesture = webkit_navigation_action_is_user_gesture(action);
    // Links for a new window and moves of the view itself have separate rules, but both are judged
    // by the page's origin and by whether a user gesture led to them.
    Navigation n = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                       ? DecideNewWindow(h->origin_, url, gesture)
                       : DecideNavigation(h->origin_, url, gesture);
    if (n == Navigation::kProceed) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
      // The view stays on its page while the address opens outside. The decision itself is settled
      // even for a closed host, and only the outside opening is held back.
      if (n == Navigation::kOpenExternal && !h->closed_) OpenExternal(url);
    }
    return TRUE;
  }

  // No view is ever made for a new window.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean OnPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* h = static_cast<WebViewHost*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    bool allow = false;
    // Only a media request is considered, and only while the view shows the host's own origin. A
    // host without a parsed origin grants nothing.
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && h->origin_ && uri &&
        IsSameOrigin(*h->origin_, uri)) {
      auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
      // Sound alone is allowed: a request for microphone and camera together is refused as a
      // whole, as is one for the screen.
      allow = webkit_user_media_permission_is_for_audio_device(media) &&
              !webkit_user_media_permission_is_for_video_device(media) &&
              !webkit_user_media_permission_is_for_display_device(media);
    }
    if (allow) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    WebViewHost* h = Live(data);
    if (!h) return;
    auto self = h->shared_from_this();
    if (event == WEBKIT_LOAD_STARTED) {
      // WebKit's error page arrives as a load of its own.
      h->inErrorPage_ = h->errorPagePending_;
      h->errorPagePending_ = false;
      if (!h->inErrorPage_) h->loadFailed_ = false;
    }
    // WebKit reports a load as finished after a failure too. Without these checks a failed attempt
    // would reset the retry count, and the retries would never end.
    if (event != WEBKIT_LOAD_FINISHED || h->loadFailed_ || h->inErrorPage_) return;
    h->retries_ = 0;
    // A newly loaded page knows nothing of the window, so it is told the maximized state each
    // time.
    GtkWidget* top = gtk_widget_get_toplevel(h->view_);
    bool maxed = GTK_IS_WINDOW(top) && gtk_window_is_maximized(GTK_WINDOW(top));
    h->NotifyMaximized(maxed);
    if (h->callbacks_.OnPageLoaded) h->callbacks_.OnPageLoaded();
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    WebViewHost* h = Live(data);
    if (!h) return FALSE;
    h->loadFailed_ = true;
    // A load stopped by a policy decision or a cancel is not a failure to
    // retry: retrying would load what was refused.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR)
      return TRUE;
    // A remote page isn't retried at all. A local one is loaded again up to 15 times in a row,
    // with `retryDelay` between the attempts.
    if (h->options_.remote || h->retries_ >= kMaxRetries) {
      // The last failure stays on WebKit's error page.
      h->errorPagePending_ = true;
      return FALSE;
    }
    ++h->retries_;
    After(h->options_.retryDelay, h->Weak(), [](WebViewHost& host) {
      if (host.view_) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(host.view_), host.pageUrl_.c_str());
    });
    // TRUE keeps WebKit's error page from showing while a retry is due.
    return TRUE;
  }

  static void OnCrashed(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    WebViewHost* h = Live(data);
    if (!h) return;
    // The wait before the reload comes from the backoff, which is given the time of each crash.
    // The reload runs from a timer, so a host closed meanwhile does nothing.
    auto delay = h->state_->crashes.Next(std::chrono::steady_clock::now());
    After(delay, h->Weak(), [](WebViewHost& host) {
      if (host.view_) webkit_web_view_reload(WEBKIT_WEB_VIEW(host.view_));
    });
  }

  // Reduces WebKit's menu to the entries the policy keeps. `kinds` and `items` run in parallel, so
  // an index returned by FilterContextMenu points to the matching WebKit item.
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                gpointer) {
    bool editable = webkit_hit_test_result_context_is_editable(hit);
    bool selection = webkit_hit_test_result_context_is_selection(hit);
    std::vector<MenuItem> kinds;
    std::vector<WebKitContextMenuItem*> items;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      auto* item = static_cast<WebKitContextMenuItem*>(l->data);
      kinds.push_back(MenuItemOf(item));
      // The menu drops its references when it is emptied below. These hold the items until the
      // kept ones have been appended again.
      items.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
    }
    std::vector<size_t> keep = FilterContextMenu(kinds, editable, selection);
    webkit_context_menu_remove_all(menu);
    for (size_t i : keep) webkit_context_menu_append(menu, items[i]);
    for (auto* item : items) g_object_unref(item);
    return keep.empty();  // TRUE: no menu
  }

  static gboolean OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
    WebViewHost* h = Live(data);
    if (!h) return FALSE;
    auto self = h->shared_from_this();
    unsigned code = event->hardware_keycode;
    // A key the page left alone comes back once more from WebKit, to travel
    // up to the window; it was already decided.
    std::pair<uint32_t, unsigned> seen{event->time, code};
    if (std::find(h->recentKeys_.begin(), h->recentKeys_.end(), seen) != h->recentKeys_.end()) {
      int zoom = ZoomKeyOf(event->keyval);
      // Zoom acts only on the second pass, so a page that handles Ctrl and plus itself keeps the
      // key. Alt rules it out, as AltGr combinations can set both modifiers.
      if (zoom == kNoZoom || !(event->state & GDK_CONTROL_MASK) || (event->state & GDK_MOD1_MASK)) return FALSE;
      // WebKit's own handler must still see the key come back, or it keeps
      // the next key from the page too.
      h->Zoom(zoom);
      return FALSE;
    }
    h->recentKeys_.push_back(seen);
    // The second copy follows soon after the first, so a short list is enough and keeps the search
    // small.
    if (h->recentKeys_.size() > 16) h->recentKeys_.erase(h->recentKeys_.begin());
    // The event carries no repeat flag, so a code that is pressed again without a release in
    // between is taken as an auto-repeat.
    bool repeat = std::find(h->heldKeys_.begin(), h->heldKeys_.end(), code) != h->heldKeys_.end();
    if (!repeat) h->heldKeys_.push_back(code);
    Modifiers mods{.ctrl = (event->state & GDK_CONTROL_MASK) != 0,
                   .shift = (event->state & GDK_SHIFT_MASK) != 0,
                   .alt = (event->state & GDK_MOD1_MASK) != 0};
    // This runs before WebKit's own handling. TRUE keeps the key from the page, FALSE lets it
    // through.
    switch (DecideKey(KeyOf(event->keyval), mods, repeat)) {
      case KeyOutcome::kPass:
        return FALSE;
      case KeyOutcome::kSwallow:
        return TRUE;
      case KeyOutcome::kClose:
        if (h->callbacks_.OnClose) h->callbacks_.OnClose();
        return TRUE;
      case KeyOutcome::kNewSession:
        h->RunScript(MenuActionScript("newSession"));
        return TRUE;
      case KeyOutcome::kOpenSettings:
        h->RunScript(MenuActionScript("openSettings"));
        return TRUE;
    }
    return FALSE;
  }

  // A wheel turn the page left alone comes back from WebKit as the key does.
  static gboolean OnScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    WebViewHost* h = Live(data);
    if (!h) return FALSE;
    bool comeback = std::find(h->recentScrolls_.begin(), h->recentScrolls_.end(), event->time) !=
                    h->recentScrolls_.end();
    // On the first pass the turn is only remembered and goes on to the page. Zooming happens when
    // the same time stamp comes back, which means the page didn't use it.
    if (!comeback) {
      h->recentScrolls_.push_back(event->time);
      if (h->recentScrolls_.size() > 16) h->recentScrolls_.erase(h->recentScrolls_.begin());
      return FALSE;
    }
    if (!(event->state & GDK_CONTROL_MASK) || (event->state & GDK_MOD1_MASK)) return FALSE;
    int steps = 0;
    if (event->direction == GDK_SCROLL_UP) steps = 1;
    if (event->direction == GDK_SCROLL_DOWN) steps = -1;
    if (event->direction == GDK_SCROLL_SMOOTH) {
      // A touchpad's small deltas add up to whole steps.
      h->zoomScroll_ -= event->delta_y;
      // The whole part becomes steps and the rest is kept. Three deltas of -0.4 add up to 1.2,
      // which gives one step in and leaves 0.2 for the next turn; the cast cuts towards zero, so
      // zooming out works alike.
      steps = static_cast<int>(h->zoomScroll_);
      h->zoomScroll_ -= steps;
    }
    for (; steps > 0; --steps) h->Zoom(1);
    for (; steps < 0; ++steps) h->Zoom(-1);
    return FALSE;  // as for keys: WebKit's handler takes its turn back
  }

  static gboolean OnKeyRelease(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* h = static_cast<WebViewHost*>(data);
    std::erase(h->heldKeys_, static_cast<unsigned>(event->hardware_keycode));
    return FALSE;
  }

  static gboolean OnFocusOut(GtkWidget*, GdkEvent*, gpointer data) {
    // A key let go while another window has the focus sends no release here. If its code stayed in
    // the list, its next press would be taken for a repeat.
    static_cast<WebViewHost*>(data)->heldKeys_.clear();
    return FALSE;
  }

  // Notes the press for two uses: it lets one download go on, and EndPress needs its button, place
  // and time to build the matching release.
  static gboolean OnButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* h = static_cast<WebViewHost*>(data);
    h->state_->userActed = true;
    h->lastPress_ = Press{.button = event->button,
                          .rootX = static_cast<int>(event->x_root),
                          .rootY = static_cast<int>(event->y_root),
                          .time = event->time};
    h->pressHeld_ = true;
    return FALSE;
  }

  static gboolean OnButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* h = static_cast<WebViewHost*>(data);
    // Letting go of another button does not end the press that was noted last.
    if (event->button == h->lastPress_.button) h->pressHeld_ = false;
    return FALSE;
  }

  static void OnTitle(GObject*, GParamSpec*, gpointer data) {
    WebViewHost* h = Live(data);
    if (!h || !h->callbacks_.OnTitleChanged) return;
    auto self = h->shared_from_this();
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(h->view_));
    h->callbacks_.OnTitleChanged(title ? title : "");
  }

  // WebKit reads the dragged URI list while the drag moves over the view;
  // that list is all this process learns of the dropped files. A drag that
  // started in this process is the page's own (or another of its windows'):
  // what it carries was never handed over by the user.
  static void OnDragData(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                         gpointer p) {
    auto* h = static_cast<WebViewHost*>(p);
    if (gtk_drag_get_source_widget(context)) {
      // An empty list replaces whatever an earlier drag left behind, so the page's own drag can't
      // pass on those paths.
      h->state_->drop.Seen({});
      return;
    }
    std::vector<std::string> uris;
    // Data without a URI list leaves the remembered paths as they are, since WebKit may ask for
    // several formats during one drag.
    if (gchar** list = data ? gtk_selection_data_get_uris(data) : nullptr) {
      for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
      g_strfreev(list);
      h->state_->drop.Seen(FilePathsOfUris(uris));
    }
  }

  // GTK (and WebKit with it) places a drop by where it last heard the
  // window was; a window the window manager placed and never moved is
  // believed at 0,0, so the page's own coordinates are off by the window's
  // position. The window's true origin, asked of the X server, mends that.
  static std::optional<std::pair<int, int>> BeliefShift(GtkWidget* view) {
    GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(view));
    if (!top) return std::nullopt;
    int believedX = 0, believedY = 0, trueX = 0, trueY = 0;
    gdk_window_get_position(top, &believedX, &believedY);
    gdk_window_get_origin(top, &trueX, &trueY);
    return std::pair<int, int>(trueX - believedX, trueY - believedY);
  }
  static gboolean OnDragDrop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint, gpointer p) {
    Shared& state = *static_cast<WebViewHost*>(p)->state_;
    if (gtk_drag_get_source_widget(context)) state.drop.Seen({});
    // The drop's time is noted because the page's message about it arrives later, and
    // HandleFileDrop takes the paths with the time of that message.
    state.drop.Dropped(std::chrono::steady_clock::now());
    // Cleared first, so a drop whose shift can't be found doesn't reuse the place of an earlier
    // one.
    state.dropAt.reset();
    if (auto shift = BeliefShift(view)) state.dropAt = std::pair<double, double>(x - shift->first, y - shift->second);
    return FALSE;
  }
  // The same error in the places the page hears while files hover: the page
  // takes the shift off before it is told (this runs before WebKit's own
  // handler sends the move on to the page).
  static gboolean OnDragMotion(GtkWidget* view, GdkDragContext*, gint, gint, guint, gpointer p) {
    auto* h = static_cast<WebViewHost*>(p);
    auto shift = BeliefShift(view);
    // Motion events come in quick succession, so the script runs only when the shift differs from
    // the one last sent.
    if (shift && *shift != h->state_->dragShift) {
      h->state_->dragShift = *shift;
      h->RunScript(DragShiftScript(shift->first, shift->second));
    }
    return FALSE;
  }

  // Every download of every view: only one that follows a user's action in a
  // view of ours goes on, and only to where the user agreed.
  static void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto* h = view ? static_cast<WebViewHost*>(g_object_get_data(G_OBJECT(view), kHostKey)) : nullptr;
    // Taking the flag also clears it, so one press lets one download through and a second started
    // by the same press is cancelled. A view without the host key, or one already closed, gets
    // none.
    if (!h || h->Closed() || !std::exchange(h->state_->userActed, false)) return webkit_download_cancel(download);
    auto* job = new DownloadJob{.host = h->weak_from_this()};
    // Ties the job's life to the download, so the raw pointer given to the handlers below stays
    // valid as long as they can be called.
    g_object_set_data_full(G_OBJECT(download), "vesk-download", job,
                           [](gpointer j) { delete static_cast<DownloadJob*>(j); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), job);
    g_signal_connect(download, "failed", G_CALLBACK(OnDownloadFailed), job);
    g_signal_connect(download, "finished", G_CALLBACK(OnDownloadFinished), job);
  }
};

// The constructor is reached through here so that a shared pointer owns the host from the
// beginning. The handlers call `shared_from_this`, so the view is made only later, in Start.
std::shared_ptr<WebViewHost> WebViewHost::Create(GtkWidget* parent, std::string pageUrl, ThemeChoice theme,
                                                 WebViewCallbacks callbacks, HostOptions options) {
  return std::shared_ptr<WebViewHost>(
      new WebViewHost(parent, std::move(pageUrl), theme, std::move(callbacks), std::move(options)));
}

// `origin_` is parsed from the member `pageUrl_`, as the parameter has been moved from by then.
// For this `pageUrl_` must be declared before `origin_` in the class.
WebViewHost::WebViewHost(GtkWidget* parent, std::string pageUrl, ThemeChoice theme, WebViewCallbacks callbacks,
                         HostOptions options)
    : parent_(parent ? GTK_WIDGET(g_object_ref(parent)) : nullptr),
      pageUrl_(std::move(pageUrl)),
      origin_(ParseUrl(pageUrl_)),
      theme_(theme),
      callbacks_(std::move(callbacks)),
      options_(std::move(options)),
      token_(NewBridgeToken()),
      state_(std::make_unique<Shared>()) {}

WebViewHost::~WebViewHost() {
  // Close does nothing if the owner called it before. The parent's reference is given up
  // afterwards, because the view may still sit inside the parent until then.
  Close();
  if (parent_) g_object_unref(parent_);
}

void WebViewHost::Start() {
  // A second call, or one after Close, has no effect.
  if (closed_ || view_) return;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string origin = origin_ ? OriginText(*origin_) : "";
  // The script carries the token that ReadPageMessage checks in each message. It goes into the top
  // frame only, before the page's own scripts run, so embedded frames don't receive it.
  std::string script = BridgeScript(options_.remote, BridgeValues(options_.remote), origin, token_);
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  // Connected before the handler is registered, so no message can arrive without a receiver.
  g_signal_connect(ucm, "script-message-received::vesk", G_CALLBACK(Signals::OnMessage), this);
  webkit_user_content_manager_register_script_message_handler(ucm, "vesk");

  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "enable-javascript", TRUE, "enable-media-stream", TRUE, "enable-developer-extras",
               FALSE, "enable-back-forward-navigation-gestures", FALSE, "javascript-can-open-windows-automatically",
               FALSE, "enable-mock-capture-devices", options_.mockCapture ? TRUE : FALSE, nullptr);

  // Connected once for the whole process, as the context is shared. With one connection for each
  // host, the second handler would find the press already used and cancel a download the first had
  // allowed.
  static const gulong downloads [[maybe_unused]] =
      g_signal_connect(SharedContext(), "download-started", G_CALLBACK(Signals::OnDownloadStarted), nullptr);
  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", SharedContext(), "user-content-manager",
                                  ucm, "settings", settings, nullptr));
  // The host holds its own reference besides the container's, so `view_` stays valid until Close
  // releases it.
  g_object_ref_sink(view_);
  // A plain pointer without ownership, through which OnDownloadStarted finds the host. Close
  // clears it before the view goes.
  g_object_set_data(G_OBJECT(view_), kHostKey, this);
  g_object_unref(settings);
  g_object_unref(ucm);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::OnDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(Signals::OnCreate), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(Signals::OnPermission), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(Signals::OnLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::OnCrashed), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(Signals::OnContextMenu), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(Signals::OnKeyPress), this);
  g_signal_connect(view_, "key-release-event", G_CALLBACK(Signals::OnKeyRelease), this);
  g_signal_connect(view_, "scroll-event", G_CALLBACK(Signals::OnScroll), this);
  g_signal_connect(view_, "focus-out-event", G_CALLBACK(Signals::OnFocusOut), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(Signals::OnButtonPress), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(Signals::OnButtonRelease), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(Signals::OnDragData), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(Signals::OnDragDrop), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(Signals::OnDragMotion), this);
  if (callbacks_.OnTitleChanged) g_signal_connect(view_, "notify::title", G_CALLBACK(Signals::OnTitle), this);

  // Theme and background are set before the view is shown and loaded, so the empty view already
  // has the right colour.
  WatchOwnClipboard();
  ApplyTheme();
  if (parent_) gtk_container_add(GTK_CONTAINER(parent_), view_);
  gtk_widget_show(view_);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), pageUrl_.c_str());
}

void WebViewHost::Close() {
  if (closed_) return;
  // Set before anything is torn down, so a call that comes back into the host from the steps below
  // finds it closed.
  closed_ = true;
  // The page's last choice, held back by the last change, is still kept.
  if (wantedTheme_ && *wantedTheme_ != theme_) SaveThemeChoice(*wantedTheme_);
  if (!view_) return;
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view_));
  // The handlers got the host as a plain pointer. They are disconnected from both objects here,
  // because WebKit may still hold either of them after the host has gone.
  g_signal_handlers_disconnect_by_data(ucm, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_set_data(G_OBJECT(view_), kHostKey, nullptr);
  webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(view_));
  // `view_` is emptied before the widget is destroyed, so code reached from the destruction sees
  // no view. The host's own reference keeps the widget valid until the last line.
  GtkWidget* view = view_;
  view_ = nullptr;
  gtk_widget_destroy(view);
  g_object_unref(view);
}

void WebViewHost::SetThemeChoice(ThemeChoice choice) {
  theme_ = choice;
  ApplyTheme();
}

void WebViewHost::ApplyTheme() {
  bool dark = IsDarkTheme(theme_);
  // One setting for the whole process: GTK's dialogs and every page's
  // prefers-color-scheme follow it. Each change restyles every window.
  GtkSettings* settings = gtk_settings_get_default();
  gboolean wasDark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &wasDark, nullptr);
  // Negating both sides compares them as truth values, since a gboolean is an int. An unchanged
  // setting isn't written again, which spares the restyling.
  if (!wasDark != !dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  if (!view_) return;
  uint32_t bg = PaletteFor(dark).windowBackground;
  // The colour is packed as red, green, blue from the high byte down, and each part is scaled to 0
  // to 1. A red byte of 0x80 gives 128 / 255, about 0.5.
  GdkRGBA rgba{((bg >> 16) & 0xFF) / 255.0, ((bg >> 8) & 0xFF) / 255.0, (bg & 0xFF) / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &rgba);
}

// Takes 1, -1 or 0 as ZoomKeyOf gives them; NextZoomLevel works out the new level from the current
// one.
void WebViewHost::Zoom(int direction) {
  if (closed_ || !view_) return;
  WebKitWebView* v = WEBKIT_WEB_VIEW(view_);
  webkit_web_view_set_zoom_level(v, NextZoomLevel(webkit_web_view_get_zoom_level(v), direction));
}

// The single way by which the host's scripts reach the page. On a closed host the call does
// nothing, so callers need no check of their own. The length is passed along, so the text needs no
// ending zero, and the script's result is not awaited.
void WebViewHost::RunScript(std::string_view script) {
  if (closed_ || !view_) return;
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// `valueJson` must already be JSON text; plain text goes through ReplyString, which encodes it
// first.
void WebViewHost::ReplyToPage(int64_t id, bool ok, std::string_view valueJson) {
  RunScript(ReplyScript(id, ok, valueJson));
}
void WebViewHost::NotifyFront(std::optional<bool> front) { RunScript(FrontScript(front)); }
void WebViewHost::NotifyMaximized(bool maximized) { RunScript(MaximizedScript(maximized)); }
void WebViewHost::NotifyPopoutSessions(const std::vector<std::string>& sids) {
  RunScript(PopoutSessionsScript(sids));
}
void WebViewHost::NotifyUpdate() { RunScript(UpdateScript()); }

void WebViewHost::ReplyString(int64_t id, bool ok, std::string_view text) {
  ReplyToPage(id, ok, ToJsonText(JsonValue(text)));
}

// Runs `work` on a pool thread and sends its result to the page under `id`. `work` must not touch
// the host or GTK: it gets its input by capture and returns a success flag and JSON text. A full
// pool is answered at once, so the page isn't left waiting.
void WebViewHost::Work(int64_t id, std::function<std::pair<bool, std::string>()> work) {
  std::weak_ptr<WebViewHost> weak = Weak();
  bool queued = BridgePool().Submit([weak, id, work = std::move(work)] {
    auto [ok, json] = work();
    PostToWindow(weak, [weak, id, ok, json = std::move(json)] {
      // The host may have closed while the work ran; the result is then dropped.
      if (auto h = weak.lock(); h && !h->closed_) h->ReplyToPage(id, ok, json);
    });
  });
  if (!queued) ReplyString(id, false, kBridgeBusy);
}

// Applies the latest choice at once and then holds back further ones for 250 ms. If the page picks
// A at 0 ms, B at 50 and C at 100, A shows at once, B is overwritten, and C follows at 250 when
// the timer calls this again. With nothing new wanted no timer is started, and the next choice
// applies at once.
void WebViewHost::TakeWantedTheme() {
  std::optional<ThemeChoice> wanted = std::exchange(wantedTheme_, std::nullopt);
  if (!wanted || *wanted == theme_) return;
  SaveThemeChoice(*wanted);
  SetThemeChoice(*wanted);
  if (callbacks_.OnThemeChanged) callbacks_.OnThemeChanged(*wanted);
  themeWaiting_ = true;
  After(kThemeEvery, Weak(), [](WebViewHost& h) {
    h.themeWaiting_ = false;
    h.TakeWantedTheme();
  });
}

// Sends the view a made-up button release for a press that is still held. CarryOut calls it after
// the window drag callback, so that the page doesn't go on believing the button is down.
void WebViewHost::EndPress() {
  // GDK has state masks for buttons 1 to 5 only, and the shift further down relies on that range.
  if (!view_ || !pressHeld_ || !lastPress_.button || lastPress_.button > 5) return;
  GdkWindow* win = gtk_widget_get_window(view_);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view_));
  if (!win || !seat) return;
  pressHeld_ = false;
  int ox = 0, oy = 0;
  gdk_window_get_origin(win, &ox, &oy);
  GdkEvent* e = gdk_event_new(GDK_BUTTON_RELEASE);
  // gdk_event_free gives back the window's reference, so the event needs one of its own.
  e->button.window = GDK_WINDOW(g_object_ref(win));
  e->button.send_event = TRUE;
  e->button.time = lastPress_.time;
  // The press was noted in root coordinates. Taking off the view window's origin gives the place
  // within the view: 500 on the root with an origin of 420 becomes 80.
  e->button.x = lastPress_.rootX - ox;
  e->button.y = lastPress_.rootY - oy;
  e->button.x_root = lastPress_.rootX;
  e->button.y_root = lastPress_.rootY;
  e->button.button = lastPress_.button;
  // A release event reports the state just before it, with its button still down. Button 1 gives
  // the first mask and button 3 the first shifted by two.
  e->button.state = static_cast<guint>(GDK_BUTTON1_MASK) << (lastPress_.button - 1);
  gdk_event_set_device(e, gdk_seat_get_pointer(seat));
  gtk_widget_event(view_, e);
  gdk_event_free(e);
}

void WebViewHost::HandleWebMessage(std::string_view text) {
  if (closed_ || !view_ || !origin_) return;
  const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view_));
  // The view's present address is compared, not the one it was started with, so a page of another
  // origin gets no answer from the bridge.
  if (!uri || !IsSameOrigin(*origin_, uri)) return;
  // Text without the right token or form is dropped silently here.
  auto message = ReadPageMessage(text, token_);
  if (!message) return;
  bool dropAct = message->IsObject() && StringField(*message, "act") == "vesk-drop";
  // The drop notice comes either as a bare string or as an object with the place in it. It only
  // says that a drop happened; the paths come from what OnDragData saw.
  if ((message->IsString() && message->String() == "vesk-drop") || dropAct) {
    if (options_.remote) return;
    auto x = NumberMember(*message, "x"), y = NumberMember(*message, "y");
    // Half a place is of no use, so one missing coordinate discards both.
    if (!x || !y) x = y = std::nullopt;
    HandleFileDrop(x, y);
    return;
  }
  if (!message->IsObject()) return;
  const JsonValue* act = FindField(*message, "act");
  if (!act || !act->IsString() || act->String().empty()) return;
  CarryOut(act->String(), IntegerField(*message, "id"), *message);
}

// Carries out one request by its name. The acts in the first half also work in remote mode and
// mostly need no id. From the id check on, an act needs an id of at least 1 and a local page, and
// it answers either at once or later from a worker or dialog.
void WebViewHost::CarryOut(const std::string& act, int64_t id, const JsonValue& m) {
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  if (act == "setTheme") {
    auto choice = ParseThemeChoice(StringField(m, "theme"));
    if (!choice) return;
    // A page that keeps choosing gets its latest choice, a few times a
    // second at most; choosing what is shown changes nothing.
    wantedTheme_ = *choice;
    // While the pause runs, the choice only waits in `wantedTheme_`, and the timer picks it up.
    if (!themeWaiting_) TakeWantedTheme();
    return;
  }
  if (act == "setZoomable") {
    // WebKit has no switch for pinch zoom: turning zoom off resets it.
    const JsonValue* on = FindField(m, "on");
    if (!(on && on->IsBool() && on->Bool())) webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view_), 1.0);
    return;
  }
  if (act == "winDrag" || act == "drag") {
    call(callbacks_.OnDragWindow);
    // The callback may have closed the host; EndPress then finds no view and returns.
    return EndPress();
  }
  if (act == "winDblClick" || act == "winToggleMaximize" || act == "zoom") return call(callbacks_.OnToggleMaximize);
  if (act == "winMinimize") return call(callbacks_.OnMinimize);
  if (act == "winClose") return call(callbacks_.OnClose);
  if (act == "openWindow") {
    std::string url = StringField(m, "url");
    // Only addresses of the page's own origin may get a window. Refusals are answered when the
    // page gave an id.
    if (url.empty() || !IsSameOrigin(*origin_, url)) {
      if (id >= 1) ReplyString(id, false, "无效的窗口地址");
      return;
    }
    // The limit is asked first, so the callback isn't called once it is reached. The window opens
    // even without an id; the page then just hears nothing of the result.
    bool opened = state_->opens.Allow(std::chrono::steady_clock::now()) && callbacks_.OnOpenWindow &&
                  callbacks_.OnOpenWindow(url);
    if (id < 1) return;
    JsonObject o;
    o["opened"] = JsonValue(opened);
    if (!opened) o["reason"] = JsonValue("limit");
    ReplyToPage(id, true, ToJsonText(JsonValue(std::move(o))));
    return;
  }
  if (act == "focusPopout") {
    bool focused = callbacks_.OnFocusPopout && callbacks_.OnFocusPopout(StringField(m, "sid"));
    if (id >= 1) ReplyToPage(id, true, focused ? "true" : "false");
    return;
  }
  if (act == "setPopoutSessions") {
    std::vector<std::string> sids;
    if (const JsonValue* list = FindField(m, "sids"))
      for (const JsonValue& v : AsArray(*list))
        if (v.IsString()) sids.push_back(v.String());
    if (callbacks_.OnPopoutSessions) callbacks_.OnPopoutSessions(std::move(sids));
    return;
  }
  // Everything below answers, so without an id nothing runs at all.
  if (id < 1) return;
  if (options_.remote) return ReplyString(id, false, kRemoteRefused);
  // A name outside the local list gets no reply at all.
  if (!IsLocalOnlyAct(act)) return;

  std::string exeDir = options_.exeDir.empty() ? ExeDirectory() : options_.exeDir;
  GtkWidget* top = gtk_widget_get_toplevel(view_);
  GtkWindow* window = GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  std::weak_ptr<WebViewHost> weak = Weak();
  // `this` is captured without ownership, so it may be called only while the host is held. The
  // clipboard callback below locks its weak pointer first.
  auto entriesReply = [this, id](std::vector<std::string> paths, bool emptyFails) {
    Work(id, [paths = std::move(paths), emptyFails] {
      std::string entries = attach::FileEntryJson(paths);
      // With `emptyFails` an empty result becomes an error: files were on the clipboard, but no
      // entry could be made from them.
      if (emptyFails && entries == "[]") return std::pair{false, ToJsonText(JsonValue("无法读取剪贴板文件"))};
      return std::pair{true, ToJsonText(JsonValue(entries))};
    });
  };

  if (act == "pairCode") {
    AskCode(weak, id, exeDir);
  } else if (act == "pairInfo") {
    Work(id, [exeDir] {
      PairResult r = RunAppPair(false, exeDir);
      if (!r.ok) return std::pair{false, ToJsonText(JsonValue(r.error))};
      JsonObject o;
      o["expires"] = JsonValue(r.expires);
      o["info"] = JsonValue(r.info);
      o["name"] = JsonValue(r.name);
      o["qr"] = JsonValue(r.qr);
      return std::pair{true, ToJsonText(JsonValue(std::move(o)))};
    });
  } else if (act == "copyPairInfo") {
    // The command on a worker, the clipboard back on this thread.
    bool queued = BridgePool().Submit([weak, id, exeDir] {
      PairResult r = RunAppPair(true, exeDir);
      PostToWindow(weak, [weak, id, r = std::move(r)] {
        auto h = weak.lock();
        if (!h || h->closed_) return;
        if (!r.ok) return h->ReplyString(id, false, r.error);
        if (!SetClipboardText(nullptr, r.info)) return h->ReplyString(id, false, "无法写入剪贴板");
        JsonObject o;
        // The page hears only the expiry; the copied text itself goes to the clipboard and isn't
        // sent back.
        o["expires"] = JsonValue(r.expires);
        h->ReplyToPage(id, true, ToJsonText(JsonValue(std::move(o))));
      });
    });
    if (!queued) ReplyString(id, false, kBridgeBusy);
  } else if (act == "pickFiles") {
    bool shown = PickFilesDialog(window, [weak, id](std::vector<std::string> paths) {
      auto h = weak.lock();
      if (!h || h->closed_) return;
      // A dialog closed without a choice is a success with an empty list, not an error.
      if (paths.empty()) return h->ReplyString(id, true, "[]");
      h->Work(id, [paths = std::move(paths)] {
        std::string entries = attach::FileEntryJson(paths);
        // An empty result is an error only if some chosen path can't be named. Otherwise the empty
        // list goes back as it is.
        if (entries == "[]" && !std::all_of(paths.begin(), paths.end(), attach::NamablePath))
          return std::pair{false, ToJsonText(JsonValue(attach::kUnnamableFile))};
        return std::pair{true, ToJsonText(JsonValue(entries))};
      });
    });
    if (!shown) ReplyString(id, false, kDialogOpen);
  } else if (act == "pickFolder") {
    bool shown = PickFolderDialog(window, StringField(m, "dir"), [weak, id](std::optional<std::string> chosen) {
      auto h = weak.lock();
      if (!h || h->closed_) return;
      if (chosen && !attach::NamablePath(*chosen)) return h->ReplyString(id, false, attach::kUnnamableFolder);
      // A cancelled dialog answers null, which the page can tell apart from a path.
      h->ReplyToPage(id, true, chosen ? ToJsonText(JsonValue(*chosen)) : "null");
    });
    if (!shown) ReplyString(id, false, kDialogOpen);
  } else if (act == "clipboardFiles") {
    ClipboardFiles([weak, id, entriesReply](std::vector<std::string> paths, bool hadList) {
      auto h = weak.lock();
      if (!h || h->closed_) return;
      if (paths.empty()) {
        // `hadList` separates a file list that yielded no usable path from a clipboard that held
        // no files.
        if (hadList) return h->ReplyString(id, false, "无法读取剪贴板文件");
        return h->ReplyString(id, true, "[]");
      }
      entriesReply(std::move(paths), true);
    });
  } else if (act == "readAttachFile") {
    std::string path = StringField(m, "path");
    int64_t offset = IntegerField(m, "offset"), length = IntegerField(m, "length"),
            maxBytes = IntegerField(m, "maxBytes");
    // One buffer per read: the piece, then the reply script it is written
    // into, the only copy that waits for this thread.
    int64_t cost = attach::AttachPieceBytes(length);
    auto start = [weak, id, path, offset, length, maxBytes, cost] {
      bool queued = BridgePool().Submit([weak, id, path, offset, length, maxBytes, cost] {
        std::string script;
        if (auto piece = attach::ReadAttachPiece(path, offset, length, maxBytes)) {
          script = PieceReplyScript(id, piece->bytes, piece->size, piece->eof);
        } else {
          script = ReplyScript(id, false, ToJsonText(JsonValue(piece.error())));
        }
        // Posted under the process owner, not the host. If the host has gone, only the script is
        // dropped, while ReadDone still runs; otherwise the cost would stay booked and block the
        // reads of every host.
        PostToWindow(ProcessOwner(), [weak, cost, script = std::move(script)] {
          if (auto h = weak.lock(); h && !h->closed_) h->RunScript(script);
          ReadDone(cost);
        });
      });
      if (queued) return;
      if (auto h = weak.lock(); h && !h->closed_) h->ReplyString(id, false, kBridgeBusy);
      // The pool took no work, so no posted step will follow and the cost is given back here.
      ReadDone(cost);
    };
    Reads& reads = AttachReads();
    // A new read may start at once only if none is waiting, so a small one can't overtake those
    // already in the queue. With nothing in flight it starts whatever its size.
    if (reads.inFlight == 0 || (reads.waiting.empty() && reads.inFlight + cost <= kReadBudget)) {
      StartRead(cost, std::move(start));
    } else if (reads.waiting.size() < kMaxWaitingReads) {
      reads.waiting.emplace_back(cost, std::move(start));
    } else {
      ReplyString(id, false, kBridgeBusy);
    }
  } else if (act == "attachPicture") {
    std::string path = StringField(m, "path");
    Work(id, [path] {
      auto url = attach::AttachPicture(path);
      if (!url) return std::pair{false, ToJsonText(JsonValue("未授权或无法读取图片"))};
      return std::pair{true, ToJsonText(JsonValue(*url))};
    });
  }
}

// Joins the page's notice of a drop with the paths the drag handlers recorded. The place measured
// by OnDragDrop, if there is one, takes precedence over the page's own, and taking it clears it
// for the next drop.
void WebViewHost::HandleFileDrop(std::optional<double> x, std::optional<double> y) {
  if (closed_ || options_.remote) return;
  std::vector<std::string> paths = state_->drop.Take(std::chrono::steady_clock::now());
  if (auto at = std::exchange(state_->dropAt, std::nullopt)) {
    x = at->first;
    y = at->second;
  }
  if (paths.empty()) return;
  std::weak_ptr<WebViewHost> weak = Weak();
  (void)BridgePool().Submit([weak, paths = std::move(paths), x, y] {
    std::string entries = attach::FileEntryJson(paths);
    // Tells a drop whose files can't be named from one that gave no entries for another reason;
    // the second is still delivered to the page as an empty list.
    bool unnamable = entries == "[]" && !std::all_of(paths.begin(), paths.end(), attach::NamablePath);
    PostToWindow(weak, [weak, entries = std::move(entries), unnamable, x, y] {
      auto h = weak.lock();
      if (!h || h->closed_) return;
      if (!unnamable) return h->DeliverDrop(entries, x, y);
      // What the file dialog answers for such names, in a box of the window's.
      GtkWidget* top = h->view_ ? gtk_widget_get_toplevel(h->view_) : nullptr;
      (void)ShowRefusal(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, std::string(attach::kUnnamableFile));
    });
  });
}

void WebViewHost::DeliverDrop(const std::string& entries, std::optional<double> x, std::optional<double> y) {
  RunScript(DropScript(entries, x, y));
}

}  // namespace vesk::desktop::view
