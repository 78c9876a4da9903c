// One web view per shell window: the web app kept to the service's origin,
// the bridge to the page, and what the view lets through (navigations, new
// windows, permissions, keys, the context menu). Always shared-owned; the
// window calls `Close` before it lets the host go. UI thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "core/theme.h"

typedef struct _GtkWidget GtkWidget;

namespace vesk::desktop::view {

// What the page asks of its window. An empty slot is skipped; one that
// answers counts as false when empty.
struct WebViewCallbacks {
  std::function<void(ThemeChoice)> OnThemeChanged;
  std::function<void()> OnDragWindow;
  std::function<void()> OnMinimize;
  std::function<void()> OnToggleMaximize;
  std::function<void()> OnClose;
  // A URL of the page's origin; true when a popout opened or came forward.
  std::function<bool(const std::string& url)> OnOpenWindow;
  std::function<bool(const std::string& sid)> OnFocusPopout;
  std::function<void(std::vector<std::string> sids)> OnPopoutSessions;
  std::function<void()> OnPageLoaded;
  std::function<void(const std::string& title)> OnTitleChanged;
};

struct HostOptions {
  bool remote = false;
  // Where `vesk` is looked for; empty: beside the running program.
  std::string exeDir;
  std::chrono::milliseconds retryDelay{2000};
  // WebKit's fake microphone and camera, for tests.
  bool mockCapture = false;
};

// The view's last button press, where a window drag starts from.
struct Press {
  unsigned button = 0;
  int rootX = 0, rootY = 0;
  uint32_t time = 0;
};

class WebViewHost : public std::enable_shared_from_this<WebViewHost> {
 public:
  // `parent` is the container the view is packed into.
  static std::shared_ptr<WebViewHost> Create(GtkWidget* parent, std::string pageUrl, ThemeChoice theme,
                                             WebViewCallbacks callbacks, HostOptions options = {});
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;

  // Makes the view, packs and shows it and loads the page.
  void Start();
  // Destroys the view once; later calls and posted results do nothing.
  void Close();
  bool Closed() const { return closed_; }

  void SetThemeChoice(ThemeChoice choice);
  ThemeChoice Theme() const { return theme_; }
  void ApplyTheme();
  void RunScript(std::string_view script);
  // One zoom step of the page: 1 in, -1 out, 0 back to 100 %.
  void Zoom(int direction);

  void ReplyToPage(int64_t id, bool ok, std::string_view valueJson);
  void NotifyFront(std::optional<bool> front);
  void NotifyMaximized(bool maximized);
  void NotifyPopoutSessions(const std::vector<std::string>& sids);
  void NotifyUpdate();

  GtkWidget* View() const { return view_; }
  const Press& LastPress() const { return lastPress_; }
  bool Remote() const { return options_.remote; }
  const std::string& PageUrl() const { return pageUrl_; }
  // Failed loads retried in a row (never above 15).
  int RetryCount() const { return retries_; }

  // One message of the page ("<token>:" and its JSON), as the view hands it
  // over; open so that tests can post what the page's bridge never would.
  void HandleWebMessage(std::string_view text);
  std::string_view BridgeToken() const { return token_; }

  struct Signals;

 private:
  WebViewHost(GtkWidget* parent, std::string pageUrl, ThemeChoice theme, WebViewCallbacks callbacks,
              HostOptions options);
  friend struct Signals;

  void CarryOut(const std::string& act, int64_t id, const JsonValue& message);
  void TakeWantedTheme();
  // After a window move has begun from the view's press: the window manager
  // takes the release, so the view is told the button is up.
  void EndPress();
  void HandleFileDrop(std::optional<double> x, std::optional<double> y);
  void DeliverDrop(const std::string& entries, std::optional<double> x, std::optional<double> y);
  // Runs `work` on a bridge worker and replies with its result, or refuses
  // the call at once when the workers are all taken.
  void Work(int64_t id, std::function<std::pair<bool, std::string>()> work);
  void ReplyString(int64_t id, bool ok, std::string_view text);
  std::weak_ptr<WebViewHost> Weak() { return weak_from_this(); }

  GtkWidget* parent_ = nullptr;  // a reference is held while the host lives
  std::string pageUrl_;
  std::optional<UrlOrigin> origin_;
  ThemeChoice theme_;
  WebViewCallbacks callbacks_;
  HostOptions options_;
  std::string token_;
  GtkWidget* view_ = nullptr;
  bool closed_ = false;
  int retries_ = 0;
  bool loadFailed_ = false;
  bool errorPagePending_ = false;  // the next load is WebKit's error page
  bool inErrorPage_ = false;
  std::vector<std::pair<uint32_t, unsigned>> recentKeys_;  // (time, key code) of the last presses
  std::vector<uint32_t> recentScrolls_;                     // times of the last wheel events
  double zoomScroll_ = 0;                                   // touchpad wheel not yet a zoom step
  Press lastPress_;
  bool pressHeld_ = false;  // the view saw lastPress_ and not yet its release
  std::optional<ThemeChoice> wantedTheme_;  // the page's latest, not yet applied
  bool themeWaiting_ = false;               // a change was applied just now
  std::vector<unsigned> heldKeys_;  // hardware key codes pressed and not released
  struct Shared;
  std::unique_ptr<Shared> state_;  // drop latch, crash backoff
};

}  // namespace vesk::desktop::view
