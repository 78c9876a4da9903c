/*
 * Runs the main window, its popouts and the tray icon on the GTK thread. Create builds the widgets
 * and starts the setup on a worker thread; its answer comes back as a posted step that either
 * mounts a web page over the drawn start-up screen or changes that screen's texts. Pages act on
 * the windows through the callbacks given to their hosts, the tray through its menu. Worker
 * threads get copies of the state they need and return results through PostToWindow. Quit sets a
 * flag first, and worker results that arrive later check it before they touch a window.
 */
#include "app/main_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "app/layout.h"
#include "app/popout_logic.h"
#include "app/prompts.h"
#include "core/env.h"
#include "osutil/procgroup.h"
#include "view/host.h"

namespace vesk::desktop::app {
namespace {

using view::WebViewCallbacks;
using view::WebViewHost;

// The 1280x800 rectangle at 0,0 is the answer when the display reports no monitor, so callers
// always have an area to place a window in.
GdkRectangle WorkAreaAt(GdkDisplay* display, int x, int y) {
  GdkRectangle r{0, 0, 1280, 800};
  if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) gdk_monitor_get_workarea(m, &r);
  return r;
}

// GDK has no value for "no edge", so kNone shares the bottom-right case. No band is created with
// kNone, and the last return only serves a value outside the enum.
GdkWindowEdge GdkEdge(Edge e) {
  switch (e) {
    case Edge::kTop:
      return GDK_WINDOW_EDGE_NORTH;
    case Edge::kBottom:
      return GDK_WINDOW_EDGE_SOUTH;
    case Edge::kLeft:
      return GDK_WINDOW_EDGE_WEST;
    case Edge::kRight:
      return GDK_WINDOW_EDGE_EAST;
    case Edge::kTopLeft:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case Edge::kTopRight:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case Edge::kBottomLeft:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
    case Edge::kBottomRight:
    case Edge::kNone:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

Edge EdgeOf(GtkWidget* w) {
  return static_cast<Edge>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "vesk-edge")));
}

// The window manager does the resizing from here on, which is why it gets root coordinates and the
// time of the press. TRUE keeps the press from going further; other buttons pass through.
gboolean OnBandPress(GtkWidget* w, GdkEventButton* e, gpointer win) {
  if (e->button != 1) return FALSE;
  gtk_window_begin_resize_drag(GTK_WINDOW(win), GdkEdge(EdgeOf(w)), 1, static_cast<int>(e->x_root),
                               static_cast<int>(e->y_root), e->time);
  return TRUE;
}

// The cursor belongs to the GdkWindow, which a widget has only once it is realised, so this can't
// be done when the band is created.
void OnBandRealize(GtkWidget* w, gpointer) {
  // Indexed by the number of the Edge value, so the order must match the enum: kTop is 1 and gives
  // "n-resize", kBottomRight is 8 and gives "se-resize".
  static const char* const kNames[] = {"default",   "n-resize",  "s-resize",  "w-resize", "e-resize",
                                       "nw-resize", "ne-resize", "sw-resize", "se-resize"};
  GdkCursor* c = gdk_cursor_new_from_name(gtk_widget_get_display(w), kNames[static_cast<int>(EdgeOf(w))]);
  gdk_window_set_cursor(gtk_widget_get_window(w), c);
  if (c) g_object_unref(c);
}

// Seven-pixel bands over the window's edges that start a resize; hidden
// while the window is maximised.
void AddResizeBands(GtkWidget* overlay, GtkWidget* window) {
  // A size of -1 sets no request, and the FILL alignment then stretches the band along its edge.
  // The corners come last because later overlay children lie on top: at 3,3 the top-left band gets
  // the press, not the top or left one under it.
  struct Band {
    Edge edge;
    GtkAlign h, v;
    int w, hgt;
  } bands[] = {
      {Edge::kTop, GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kResizeBand},
      {Edge::kBottom, GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kResizeBand},
      {Edge::kLeft, GTK_ALIGN_START, GTK_ALIGN_FILL, kResizeBand, -1},
      {Edge::kRight, GTK_ALIGN_END, GTK_ALIGN_FILL, kResizeBand, -1},
      {Edge::kTopLeft, GTK_ALIGN_START, GTK_ALIGN_START, kResizeBand, kResizeBand},
      {Edge::kTopRight, GTK_ALIGN_END, GTK_ALIGN_START, kResizeBand, kResizeBand},
      {Edge::kBottomLeft, GTK_ALIGN_START, GTK_ALIGN_END, kResizeBand, kResizeBand},
      {Edge::kBottomRight, GTK_ALIGN_END, GTK_ALIGN_END, kResizeBand, kResizeBand},
  };
  for (const Band& b : bands) {
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_set_halign(box, b.h);
    gtk_widget_set_valign(box, b.v);
    gtk_widget_set_size_request(box, b.w, b.hgt);
    // ShowBands tells bands from other overlay children by this data being non-null. That works
    // because kNone, the one Edge stored as 0, is not in the table.
    g_object_set_data(G_OBJECT(box), "vesk-edge", GINT_TO_POINTER(static_cast<int>(b.edge)));
    g_signal_connect(box, "button-press-event", G_CALLBACK(OnBandPress), window);
    g_signal_connect(box, "realize", G_CALLBACK(OnBandRealize), nullptr);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
  }
}

void ShowBands(GtkWidget* overlay, bool show) {
  // The list is a copy that the caller frees, while the widgets in it still belong to the
  // container. The page box carries no edge data and keeps its visibility.
  GList* kids = gtk_container_get_children(GTK_CONTAINER(overlay));
  for (GList* l = kids; l; l = l->next)
    if (g_object_get_data(G_OBJECT(l->data), "vesk-edge")) gtk_widget_set_visible(GTK_WIDGET(l->data), show);
  g_list_free(kids);
}

// Takes 0xRRGGBB and scales each byte to 0..1: 0xFF8000 becomes 1.0, about 0.502 and 0.0.
void SetRgb(cairo_t* cr, uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// A modal box answered from its response; `yes` runs on "是".
void ShowBox(GtkWindow* owner, const Box& box, std::function<void()> yes = {}) {
  GtkWidget* d = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL,
                                        box.icon == BoxIcon::kInfo ? GTK_MESSAGE_INFO : GTK_MESSAGE_WARNING,
                                        GTK_BUTTONS_NONE, "%s", box.text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), box.caption.c_str());
  if (box.yesNo) {
    gtk_dialog_add_button(GTK_DIALOG(d), "否", GTK_RESPONSE_NO);
    gtk_dialog_add_button(GTK_DIALOG(d), "是", GTK_RESPONSE_YES);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_YES);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(d), "确定", GTK_RESPONSE_OK);
  }
  // The dialog outlives this call, so the action moves to the heap. The signal's destroy notice
  // deletes it along with the handler, whichever way the box is answered.
  auto* fn = new std::function<void()>(std::move(yes));
  g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer p) {
                          auto* f = static_cast<std::function<void()>*>(p);
                          // Any response but YES, closing the box included, leaves an empty
                          // function. The action is moved out first so that it runs after the
                          // modal box is gone and may open another box or quit.
                          auto run = response == GTK_RESPONSE_YES ? std::move(*f) : std::function<void()>{};
                          gtk_widget_destroy(GTK_WIDGET(dialog));
                          if (run) run();
                        }),
                        fn, [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
                        GConnectFlags(0));
  gtk_widget_show(d);
}

}  // namespace

// One popout window and its page. Signal handlers and callbacks keep raw pointers to it, so it
// lives on the heap and, after a user's close, stays in the list with `closed` set until a posted
// step removes it.
struct Popout {
  std::string url;
  PopoutKind kind = PopoutKind::kSession;
  std::string key;
  std::vector<std::string> sessions;
  bool closed = false;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  std::shared_ptr<WebViewHost> host;
  // Id of the pending placement save, 0 when there is none. The timer holds a raw pointer to this
  // struct, so it must be removed before the struct goes.
  guint saveTimer = 0;
};

// Its fields belong to the GTK thread; worker threads use the copies they captured. Widgets and
// callbacks hold raw pointers to this object, so hosts have to be closed before it is destroyed.
struct MainWindow::Impl {
  // Held without a reference of its own: main keeps the application until after the window object
  // is reset.
  GtkApplication* app;
  std::string exeDir;
  std::shared_ptr<int> alive = std::make_shared<int>(0);  // weak target of posted steps
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* screen = nullptr;
  GtkWidget* pageBox = nullptr;
  ThemeChoice theme = LoadThemeChoice();
  std::string status = "正在启动服务…";
  std::string detail;
  bool retry = false;
  // Where Draw last put the retry button, in the coordinates of the start-up screen. ScreenPress
  // tests presses against it.
  GdkRectangle retryRect{};
  // True for the first setup only; StartBackendSetup clears it, so a retry passes false.
  bool takeOver = true;
  bool remote = false;
  bool quitting = false;
  std::shared_ptr<WebViewHost> host;
  std::vector<std::unique_ptr<Popout>> popouts;
  AppIndicator* tray = nullptr;
  // Stays false until the indicator reports a connection. CloseMain hides the window only when it
  // is true and quits otherwise.
  bool trayConnected = false;
  std::unique_ptr<SystemThemeWatch> themeWatch;

  void Post(std::function<void()> fn) { PostToWindow(alive, std::move(fn)); }
  GtkWindow* Win() const { return GTK_WINDOW(window); }
  bool Maximized(GtkWidget* w) const { return gtk_window_is_maximized(GTK_WINDOW(w)); }

  // --- start-up screen ---------------------------------------------------------

  void Draw(cairo_t* cr) {
    int w = gtk_widget_get_allocated_width(screen), h = gtk_widget_get_allocated_height(screen);
    // Everything is placed from the middle line. At 1180x760 it is 380: the status box starts at y
    // 330, the detail at 378, and the retry button lies at 536,480.
    int m = h / 2;
    bool dark = IsDarkTheme(theme);
    Palette p = PaletteFor(dark);
    SetRgb(cr, p.windowBackground);
    cairo_paint(cr);
    auto text = [&](const std::string& s, const char* font, uint32_t colour, int x, int y, int width, int height,
                    bool wrap) {
      PangoLayout* l = gtk_widget_create_pango_layout(screen, s.c_str());
      PangoFontDescription* fd = pango_font_description_from_string(font);
      pango_layout_set_font_description(l, fd);
      pango_font_description_free(fd);
      // Pango counts in units of PANGO_SCALE per pixel. Callers keep the width at 1 or more, since
      // a negative width means no limit and would turn off wrapping and ellipsis.
      pango_layout_set_width(l, width * PANGO_SCALE);
      pango_layout_set_alignment(l, PANGO_ALIGN_CENTER);
      if (wrap) {
        pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
      } else {
        pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
      }
      int tw, th;
      pango_layout_get_pixel_size(l, &tw, &th);
      SetRgb(cr, colour);
      // A single line is centred in its box: 20 pixels of text in a height of 42 starts 11 below
      // y. Wrapped text starts at y and runs down from there.
      cairo_move_to(cr, x, wrap ? y : y + (height - th) / 2);
      pango_cairo_show_layout(cr, l);
      g_object_unref(l);
    };
    text(status, "Sans Semi-Bold 13", p.titleText, 24, m - 50, std::max(1, w - 48), 42, false);
    if (!detail.empty()) text(detail, "Sans 10", p.detailText, 48, m - 2, std::max(1, w - 96), 92, true);
    if (retry) {
      int bw = 108, bh = 34;
      retryRect = {(w - bw) / 2, m + 100, bw, bh};
      double r = 4, x = retryRect.x, y = retryRect.y;
      // The text drawn before leaves a current point; without a new sub-path the first arc would
      // be joined to it by a line. The four arcs then run clockwise from the top right, and cairo
      // draws the straight sides between them.
      cairo_new_sub_path(cr);
      cairo_arc(cr, x + bw - r, y + r, r, -G_PI / 2, 0);
      cairo_arc(cr, x + bw - r, y + bh - r, r, 0, G_PI / 2);
      cairo_arc(cr, x + r, y + bh - r, r, G_PI / 2, G_PI);
      cairo_arc(cr, x + r, y + r, r, G_PI, 3 * G_PI / 2);
      cairo_close_path(cr);
      SetRgb(cr, kRetryButton);
      cairo_fill(cr);
      text("重试", "Sans 10", 0xFFFFFF, retryRect.x, retryRect.y, bw, bh, false);
    } else {
      retryRect = {};
    }
  }

  // The retry button is tested before the caption strip. StartBackendSetup clears `retry` at once,
  // so a second press on the same spot can't start a second setup even before the screen is
  // redrawn.
  bool ScreenPress(GdkEventButton* e) {
    if (e->button != 1) return false;
    if (retry && e->x >= retryRect.x && e->x < retryRect.x + retryRect.width && e->y >= retryRect.y &&
        e->y < retryRect.y + retryRect.height) {
      StartBackendSetup();
      return true;
    }
    // A mounted page covers this screen and asks for moves through OnDragWindow instead, hence the
    // test for a host.
    if (IsCaptionAt(static_cast<int>(e->y), host != nullptr, Maximized(window))) {
      gtk_window_begin_move_drag(Win(), 1, static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time);
      return true;
    }
    return false;
  }

  void Repaint() {
    if (screen) gtk_widget_queue_draw(screen);
  }

  // --- setup and page ------------------------------------------------------------

  void StartBackendSetup() {
    status = "正在启动服务…";
    detail.clear();
    retry = false;
    Repaint();
    bool take = takeOver;
    takeOver = false;
    // The worker holds only a weak reference to `alive`, so it does not prolong the window's life.
    // `this` is captured for the posted step and is not used on the worker thread itself.
    std::weak_ptr<int> weak = alive;
    std::string dir = exeDir;
    std::thread([this, weak, take, dir] {
      SetupResult r = RunAppSetup(take, dir);
      PostToWindow(weak, [this, r] { OnBackendSetupDone(r); });
    }).detach();
  }

  void OnBackendSetupDone(const SetupResult& r) {
    // The setup can finish after Quit, when the window is already destroyed but this object still
    // exists.
    if (quitting) return;
    SetupScreen s = ScreenAfterSetup(r, IsRemoteMode(), GetEnv("VESK_REMOTE_URL"));
    // Must be set before the tray menu is rebuilt, which reads it; popouts opened later also take
    // it for their hosts.
    remote = s.remote;
    RebuildTrayMenu();
    if (!s.pageUrl.empty()) {
      MountWebView(s.pageUrl, s.remote);
      return;
    }
    // After a failed setup a mounted page stays, and the new texts wait on the screen underneath
    // it. Remote mode without a usable address does drop the page, so that its texts are seen.
    if (!s.keepPage) DropHost();
    status = s.status;
    detail = s.detail;
    retry = s.retry;
    Repaint();
  }

  // Closes explicitly before letting go, because another shared pointer may still hold the host
  // for a moment. Hiding the page box uncovers the start-up screen.
  void DropHost() {
    if (!host) return;
    host->Close();
    host.reset();
    gtk_widget_hide(pageBox);
  }

  // Builds the callbacks for one page; a null `popout` means the main window's. The popout ones
  // capture the raw pointer and look at `closed` before they use its host or window.
  WebViewCallbacks Callbacks(GtkWidget* win, Popout* popout) {
    WebViewCallbacks cb;
    cb.OnThemeChanged = [this](ThemeChoice t) { ChangeTheme(t); };
    cb.OnDragWindow = [this, win, popout] {
      std::shared_ptr<WebViewHost> h = popout ? popout->host : host;
      if (!h) return;
      // The page asks for the move with no GDK event at hand, so the host's last recorded press
      // supplies the button, root position and time. Button 0 means none was recorded, and 1 is
      // used.
      const view::Press& p = h->LastPress();
      gtk_window_begin_move_drag(GTK_WINDOW(win), p.button ? static_cast<int>(p.button) : 1, p.rootX, p.rootY,
                                 p.time);
    };
    cb.OnMinimize = [win] { gtk_window_iconify(GTK_WINDOW(win)); };
    cb.OnToggleMaximize = [win] {
      if (gtk_window_is_maximized(GTK_WINDOW(win))) {
        gtk_window_unmaximize(GTK_WINDOW(win));
      } else {
        gtk_window_maximize(GTK_WINDOW(win));
      }
    };
    cb.OnClose = [this, popout] {
      // Closing drops the very host whose callback is running, so it is left to a posted step.
      Post([this, popout] {
        if (popout) {
          ClosePopout(popout, true);
        } else {
          CloseMain();
        }
      });
    };
    cb.OnOpenWindow = [this](const std::string& url) { return OpenPopoutWindow(url); };
    cb.OnFocusPopout = [this, popout](const std::string& sid) { return FocusSessionPopout(sid, popout); };
    if (popout) {
      cb.OnPopoutSessions = [this, popout](std::vector<std::string> sids) {
        if (popout->closed || popout->kind != PopoutKind::kSession) return;
        auto norm = NormalizeSessionIds(sids);
        // Both lists are normalised, so a repeated report of the same sessions stops here and
        // sends no new notices to the other windows.
        if (norm == popout->sessions) return;
        popout->sessions = std::move(norm);
        ReportPopoutSessions();
      };
      // A page that has just loaded gets the current list straight away instead of waiting for the
      // next change in some window.
      cb.OnPageLoaded = [this, popout] {
        if (!popout->closed && popout->host && popout->kind == PopoutKind::kSession)
          popout->host->NotifyPopoutSessions(CollectSessions(popout));
      };
      cb.OnTitleChanged = [popout](const std::string& title) {
        if (!popout->closed && popout->window)
          gtk_window_set_title(GTK_WINDOW(popout->window), PopoutTitle(popout->url, title, popout->kind).c_str());
      };
    } else {
      cb.OnPageLoaded = [this] {
        if (host) host->NotifyPopoutSessions(CollectSessions(nullptr));
      };
    }
    return cb;
  }

  // The old host is closed before the new one is created in the same box, so at most one page is
  // mounted there.
  void MountWebView(const std::string& url, bool remoteFlag) {
    DropHost();
    host = WebViewHost::Create(pageBox, url, theme, Callbacks(window, nullptr), {.remote = remoteFlag, .exeDir = exeDir});
    host->Start();
    gtk_widget_show(pageBox);
    // Keys reach the page (and the host's key rules) without a click first.
    gtk_widget_grab_focus(host->View());
  }

  // Front means visible, not minimised and active. The host then gets an empty optional, and false
  // in all other cases; true is never passed. The host test comes first, and Quit drops the host
  // before the window, so signals during teardown don't reach the null window.
  void UpdateFrontState() {
    if (!host) return;
    bool front = gtk_widget_get_visible(window) && !(gdk_window_get_state(gtk_widget_get_window(window)) &
                                                     GDK_WINDOW_STATE_ICONIFIED) &&
                 gtk_window_is_active(Win());
    host->NotifyFront(front ? std::nullopt : std::optional<bool>(false));
  }

  // Hiding leaves the page and its host running, so Activate can bring the same window back from
  // the tray or a second start.
  void CloseMain() {
    if (quitting) return;
    // With no tray host a hidden window could be neither reached nor quit.
    if (!trayConnected) return Quit();
    gtk_widget_hide(window);
    if (host) host->NotifyFront(false);
  }

  void ChangeTheme(ThemeChoice t) {
    theme = t;
    // A choice made in a popout reaches the main page's host too, so that
    // the host knows what it shows when its own page chooses next.
    if (host && host->Theme() != t) host->SetThemeChoice(t);
    Repaint();
    // Popouts are told without comparing first, including the one where the choice was made.
    for (auto& p : popouts)
      if (p->host) p->host->SetThemeChoice(t);
  }

  // --- popouts --------------------------------------------------------------------

  std::vector<PopoutEntry> Entries() const {
    std::vector<PopoutEntry> out;
    for (const auto& p : popouts) out.push_back({p->kind, p->key, p->sessions, !p->closed && p->window});
    return out;
  }
  // Empty for a popout that is not in the list, as during CreatePopoutWindow, which runs before
  // the popout is added.
  std::optional<size_t> IndexOf(const Popout* p) const {
    for (size_t i = 0; i < popouts.size(); ++i)
      if (popouts[i].get() == p) return i;
    return std::nullopt;
  }
  std::vector<std::string> CollectSessions(const Popout* leaveOut) const {
    return CollectPopoutSessions(Entries(), leaveOut ? IndexOf(leaveOut) : std::nullopt);
  }
  // The main page hears of the sessions in all popouts, a session popout only of those in the
  // others. With s1 open in one and s2 in another, the main page gets both and the first popout
  // gets s2.
  void ReportPopoutSessions() {
    if (quitting) return;
    if (host) host->NotifyPopoutSessions(CollectSessions(nullptr));
    for (auto& p : popouts)
      if (!p->closed && p->host && p->kind == PopoutKind::kSession) p->host->NotifyPopoutSessions(CollectSessions(p.get()));
  }
  // Each call covers one state: show for a hidden window, deiconify for a minimised one, present
  // to raise it and ask for focus.
  static void BringToFront(GtkWidget* w) {
    gtk_widget_show(w);
    gtk_window_deiconify(GTK_WINDOW(w));
    gtk_window_present(GTK_WINDOW(w));
  }
  // `leaveOut` is the popout whose page asks, so that it doesn't find itself. False tells the page
  // that no other popout shows the session.
  bool FocusSessionPopout(const std::string& sid, const Popout* leaveOut) {
    if (quitting) return false;
    auto i = FindSessionPopout(Entries(), sid, leaveOut ? IndexOf(leaveOut) : std::nullopt);
    if (!i) return false;
    BringToFront(popouts[*i]->window);
    return true;
  }

  bool OpenPopoutWindow(const std::string& url) {
    if (quitting || url.empty()) return false;
    // The decision may raise an existing window, ask for a new one, or both; without a new one its
    // own `opened` is the answer.
    OpenDecision d = DecideOpen(url, Entries());
    if (d.bringForward) BringToFront(popouts[*d.bringForward]->window);
    if (!d.create) return d.opened;
    auto p = std::make_unique<Popout>();
    p->url = url;
    p->kind = PopoutKindOf(url);
    p->key = PopoutKey(url, p->kind);
    if (p->kind == PopoutKind::kSession)
      if (std::string sid = SessionIdFromUrl(url); !sid.empty()) p->sessions = {sid};
    // The pointer stays valid when the unique_ptr moves into the list and when the list grows,
    // since the struct itself does not move.
    Popout* raw = p.get();
    CreatePopoutWindow(raw, d.cascade);
    popouts.push_back(std::move(p));
    // Comes after the popout has joined the list, or its session would be missing from the report.
    if (raw->kind == PopoutKind::kSession) ReportPopoutSessions();
    return true;
  }

  void CreatePopoutWindow(Popout* p, int cascade) {
    int wx = 0, wy = 0;
    gtk_window_get_position(Win(), &wx, &wy);
    StoredPlacement stored = LoadPopoutPlacement(p->kind);
    // By default the popout goes to the monitor that holds the main window's corner; the extra
    // pixel puts the point inside the window. A stored position and size take over with their
    // centre: x 2000 and width 800 look up the monitor at x 2400.
    GdkRectangle wa = WorkAreaAt(gtk_widget_get_display(window), wx + 1, wy + 1);
    if (stored.position && stored.size)
      wa = WorkAreaAt(gtk_widget_get_display(window), stored.position->first + stored.size->width / 2,
                      stored.position->second + stored.size->height / 2);
    Rect r = PlacePopout(p->kind, {wa.x, wa.y, wa.width, wa.height}, stored, cascade);
    p->window = gtk_application_window_new(app);
    gtk_window_set_decorated(GTK_WINDOW(p->window), FALSE);
    gtk_window_set_title(GTK_WINDOW(p->window), PopoutTitle(p->url, "", p->kind).c_str());
    Size min = MinimumSize(p->kind);
    gtk_widget_set_size_request(p->window, min.width, min.height);
    gtk_window_set_default_size(GTK_WINDOW(p->window), r.width, r.height);
    gtk_window_move(GTK_WINDOW(p->window), r.x, r.y);
    p->overlay = gtk_overlay_new();
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(p->overlay), box);
    AddResizeBands(p->overlay, p->window);
    gtk_container_add(GTK_CONTAINER(p->window), p->overlay);
    p->host = WebViewHost::Create(box, p->url, theme, Callbacks(p->window, p), {.remote = remote, .exeDir = exeDir});
    p->host->Start();
    gtk_widget_grab_focus(p->host->View());
    g_object_set_data(G_OBJECT(p->window), "vesk-popout", p);
    struct Ctx {
      Impl* impl;
      Popout* p;
    };
    // The delete handler needs both pointers but gets one argument. The pair is freed with the
    // handler when the window is destroyed.
    auto* ctx = new Ctx{this, p};
    g_signal_connect_data(p->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer c) -> gboolean {
                            auto* x = static_cast<Ctx*>(c);
                            x->impl->ClosePopout(x->p, true);
                            // ClosePopout has already destroyed the window, so TRUE stops GTK from
                            // doing its own default close.
                            return TRUE;
                          }),
                          ctx, [](gpointer c, GClosure*) { delete static_cast<Ctx*>(c); }, GConnectFlags(0));
    // The end of a move or resize: the configure events fall quiet for 500 ms.
    g_signal_connect(p->window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer pp) -> gboolean {
                       auto* pop = static_cast<Popout*>(pp);
                       // Each event restarts the wait: events at 0, 200 and 400 ms lead to one
                       // save at about 900 ms.
                       if (pop->saveTimer) g_source_remove(pop->saveTimer);
                       pop->saveTimer = g_timeout_add(500, [](gpointer q) -> gboolean {
                         auto* po = static_cast<Popout*>(q);
                         // Cleared before the source ends, so that a later event or ClosePopout
                         // doesn't try to remove an id that is gone.
                         po->saveTimer = 0;
                         SavePlacement(po);
                         return G_SOURCE_REMOVE;
                       }, pop);
                       return FALSE;
                     }),
                     p);
    g_signal_connect(p->window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* e, gpointer pp) -> gboolean {
                       auto* pop = static_cast<Popout*>(pp);
                       bool maxed = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                       if (pop->host) pop->host->NotifyMaximized(maxed);
                       ShowBands(pop->overlay, !maxed);
                       (void)w;
                       return FALSE;
                     }),
                     p);
    gtk_widget_show_all(p->window);
    gtk_window_present(GTK_WINDOW(p->window));
  }

  static void SavePlacement(Popout* p) {
    if (!p->window) return;
    GdkWindow* gw = gtk_widget_get_window(p->window);
    // A maximised, minimised or fullscreen window has a size the user didn't choose, so the last
    // normal placement is kept. A window not yet realised has no GdkWindow and is skipped too.
    if (!gw || (gdk_window_get_state(gw) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_ICONIFIED |
                                            GDK_WINDOW_STATE_FULLSCREEN)))
      return;
    int x, y, w, h;
    gtk_window_get_position(GTK_WINDOW(p->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(p->window), &w, &h);
    SavePopoutPlacement(p->kind, {x, y, w, h});
  }

  // A user's close removes the popout from the list afterwards; at quit the
  // whole list goes.
  void ClosePopout(Popout* p, bool byUser) {
    if (p->closed) return;
    // The order matters: the timer goes first because it would use `p` later, and the placement is
    // saved while the window still exists. `closed` is set before the host and window go, so
    // callbacks fired by the teardown return early.
    if (p->saveTimer) {
      g_source_remove(p->saveTimer);
      p->saveTimer = 0;
    }
    SavePlacement(p);
    p->closed = true;
    p->sessions.clear();
    if (p->host) {
      p->host->Close();
      p->host.reset();
    }
    if (p->window) {
      GtkWidget* w = p->window;
      // Cleared before the destroy, so code that runs during it sees no window.
      p->window = nullptr;
      gtk_widget_destroy(w);
    }
    if (!byUser) return;
    ReportPopoutSessions();
    // The struct is still in use by the signal handler or callback that led here, so it is freed
    // in a later step. At quit the caller is looping over the list and clears it itself.
    Post([this, p] {
      std::erase_if(popouts, [p](const std::unique_ptr<Popout>& q) { return q.get() == p; });
      ReportPopoutSessions();
    });
  }

  // --- tray ------------------------------------------------------------------------

  void RebuildTrayMenu() {
    if (!tray) return;
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show = nullptr;
    for (const TrayItem& item : TrayMenu(remote)) {
      GtkWidget* w = item.command == TrayCommand::kSeparator ? gtk_separator_menu_item_new()
                                                             : gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      if (item.command == TrayCommand::kShow) show = w;
      // Separators and disabled items get no handler. The others share one handler that reads the
      // command back from the item's data.
      if (item.command != TrayCommand::kSeparator && item.enabled) {
        g_object_set_data(G_OBJECT(w), "vesk-command", GINT_TO_POINTER(static_cast<int>(item.command)));
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           static_cast<Impl*>(self)->HandleTrayCommand(static_cast<TrayCommand>(
                               GPOINTER_TO_INT(g_object_get_data(G_OBJECT(mi), "vesk-command"))));
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
    gtk_widget_show_all(menu);
    // The old menu, and its item with it, goes with the replacement: the
    // indicator must not look at that item as its middle-click target then.
    app_indicator_set_secondary_activate_target(tray, nullptr);
    app_indicator_set_menu(tray, GTK_MENU(menu));
    // There is no left click on a status-notifier item: the middle click shows.
    if (show) app_indicator_set_secondary_activate_target(tray, show);
  }

  // Show and quit act at once; pairing and the update check run on worker threads and answer with
  // a box. The version entry and separators do nothing.
  void HandleTrayCommand(TrayCommand c) {
    std::weak_ptr<int> weak = alive;
    std::string dir = exeDir;
    switch (c) {
      case TrayCommand::kShow:
        return Activate();
      case TrayCommand::kCopyPairing:
        if (remote)
          return ShowBox(Win(), {"Vesk", "当前处于远程模式，本机未启动宿主服务，无需复制本机配对信息。", BoxIcon::kInfo});
        std::thread([this, weak, dir] {
          PairResult r = RunAppPair(true, dir);
          PostToWindow(weak, [this, r] {
            // Back on the GTK thread, where the clipboard and dialogs may be used. `copied` is
            // false when pairing failed or the clipboard refused, and the box is chosen from both
            // results.
            if (quitting) return;
            bool copied = r.ok && SetClipboardText(nullptr, r.info);
            ShowBox(Win(), PairingCopyBox(r, copied));
          });
        }).detach();
        return;
      case TrayCommand::kCheckUpdate: {
        // Read here, on the GTK thread, because a later setup answer may change the field while
        // the worker runs.
        bool rem = remote;
        std::thread([this, weak, dir, rem] {
          UpdateCheckResult r = CheckForUpdate(rem, dir);
          PostToWindow(weak, [this, r] { ShowUpdateResult(r); });
        }).detach();
        return;
      }
      case TrayCommand::kOpenData: {
        std::string data = DataDirectory();
        // Created before the file manager starts, so that it has a folder to open.
        EnsureDirectory(data);
        (void)osutil::StartProcGroup(osutil::Command{.program = "xdg-open", .args = {data}});
        return;
      }
      case TrayCommand::kQuit:
        return Quit();
      case TrayCommand::kVersion:
      case TrayCommand::kSeparator:
        return;
    }
  }

  void ShowUpdateResult(const UpdateCheckResult& r) {
    if (quitting) return;
    // Uses the mode and host as they are when the answer arrives, not as they were when the check
    // was started.
    UpdatePrompt p = PromptForUpdate(r, remote, host != nullptr);
    if (p.pageFlow) {
      Activate();
      std::weak_ptr<WebViewHost> weakHost = host;
      // The page is told 1.5 seconds after its window comes forward. The timer holds a weak
      // pointer, so a page dropped or closed in the meantime is simply not told, and the destroy
      // notice frees that pointer.
      g_timeout_add_full(G_PRIORITY_DEFAULT, 1500, [](gpointer w) -> gboolean {
        if (auto h = static_cast<std::weak_ptr<WebViewHost>*>(w)->lock(); h && !h->Closed()) h->NotifyUpdate();
        return G_SOURCE_REMOVE;
      }, new std::weak_ptr<WebViewHost>(weakHost), [](gpointer w) { delete static_cast<std::weak_ptr<WebViewHost>*>(w); });
      return;
    }
    if (!p.box) return;
    // Copied because the box is answered after this method has returned and the prompt is gone.
    std::string version = p.version;
    ShowBox(Win(), *p.box, [this, version] { Install(version); });
  }

  // Installs on a worker thread. A failure shows a box and leaves this program running; success
  // quits it and starts the program from the same folder.
  void Install(const std::string& version) {
    std::weak_ptr<int> weak = alive;
    std::string dir = exeDir;
    std::thread([this, weak, dir, version] {
      InstallResult r = RunAppUpdateInstall(version, dir);
      PostToWindow(weak, [this, r, dir] {
        if (quitting) return;
        if (!r.ok) return ShowBox(Win(), UpdateFailureBox(r.error));
        // The new shell takes over once this one has gone.
        Quit();
        (void)osutil::StartProcGroup(osutil::Command{.program = dir + "/Vesk"});
      });
    }).detach();
  }

  // Does nothing before Create or after Quit. Both a second start of the program and the tray's
  // show item end here.
  void Activate() {
    if (!window) return;
    BringToFront(window);
    UpdateFrontState();
  }

  // May be called more than once: the signal handler, the tray and the end of main all use it, and
  // only the first call does the work.
  void Quit() {
    if (quitting) return;
    // Set before anything is torn down, so that reports, new popouts and closes set off by the
    // steps below return at once.
    quitting = true;
    for (auto& p : popouts) ClosePopout(p.get(), false);
    popouts.clear();
    if (host) {
      host->NotifyFront(false);
      host->Close();
      // Gone before the window is destroyed, since the state and focus handlers stop when there is
      // no host.
      host.reset();
    }
    if (tray) app_indicator_set_status(tray, APP_INDICATOR_STATUS_PASSIVE);
    // In remote mode no local service was started by the setup, so there is no notice to send.
    if (!remote) ReportPresenceOff(exeDir);
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    screen = nullptr;
    g_application_quit(G_APPLICATION(app));
  }

  // Builds the window, the tray and the theme watch, then starts the setup last, when the screen
  // and tray menu that its answer changes exist.
  void Create() {
    window = gtk_application_window_new(app);
    gtk_window_set_title(Win(), "Vesk");
    gtk_window_set_icon_name(Win(), "vesk");
    gtk_window_set_decorated(Win(), FALSE);
    gtk_widget_set_size_request(window, kMainMinimum.width, kMainMinimum.height);
    GdkDisplay* display = gtk_widget_get_display(window);
    int px = 0, py = 0;
    // Places the window on the monitor under the pointer; without a seat the point stays 0,0.
    if (GdkSeat* seat = gdk_display_get_default_seat(display))
      gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &px, &py);
    GdkRectangle wa = WorkAreaAt(display, px, py);
    Rect r = PlaceMainWindow({wa.x, wa.y, wa.width, wa.height});
    gtk_window_set_default_size(Win(), r.width, r.height);
    gtk_window_move(Win(), r.x, r.y);

    overlay = gtk_overlay_new();
    screen = gtk_drawing_area_new();
    // A drawing area doesn't ask for button presses by itself, and ScreenPress would not be called
    // without this.
    gtk_widget_add_events(screen, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(screen, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                       static_cast<Impl*>(self)->Draw(cr);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(screen, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                       return static_cast<Impl*>(self)->ScreenPress(e);
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(overlay), screen);
    pageBox = gtk_event_box_new();
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), pageBox);
    // Added after the page box so that the bands lie above the page and still get presses at the
    // edges.
    AddResizeBands(overlay, window);
    gtk_container_add(GTK_CONTAINER(window), overlay);

    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* impl = static_cast<Impl*>(self);
                       // While quitting, FALSE lets GTK close the window; at other times CloseMain
                       // decides between hiding and quitting, and TRUE keeps GTK out of it.
                       if (impl->quitting) return FALSE;
                       impl->CloseMain();
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                       auto* impl = static_cast<Impl*>(self);
                       bool maxed = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
                       ShowBands(impl->overlay, !maxed);
                       if (!impl->host) return FALSE;
                       if (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) {
                         impl->host->NotifyFront(false);
                       } else {
                         // This event also fires for focus and other state changes, so the page
                         // hears of maximising only when that bit has changed.
                         if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) impl->host->NotifyMaximized(maxed);
                         impl->UpdateFrontState();
                       }
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                       static_cast<Impl*>(self)->UpdateFrontState();
                     }),
                     this);

    themeWatch = std::make_unique<SystemThemeWatch>([this](bool) {
      // A fixed light or dark choice ignores changes of the system theme.
      if (theme != ThemeChoice::kSystem) return;
      ChangeTheme(ThemeChoice::kSystem);
      // ChangeTheme skips the main host when its choice is already kSystem. The choice is the same
      // but the colours behind it have changed, so the host is told here.
      if (host) host->SetThemeChoice(ThemeChoice::kSystem);
    });

    std::string icons = exeDir + "/icons";
    // Without a tray host the indicator falls back to a status icon, whose search for our icon
    // folder in the theme's search path runs past the path list's end when the folder is missing
    // from it (a crash in the library); with the folder already listed the search stops there.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
    tray = app_indicator_new("vesk", "vesk", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(tray, icons.c_str());
    app_indicator_set_title(tray, "Vesk");
    app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(tray, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       static_cast<Impl*>(self)->trayConnected = connected;
                     }),
                     this);
    RebuildTrayMenu();

    gtk_widget_show_all(window);
    // show_all has also shown the empty page box, which would cover the start-up screen.
    gtk_widget_hide(pageBox);
    StartBackendSetup();
  }
};

// Only stores its arguments; no widget exists until Create is called.
MainWindow::MainWindow(GtkApplication* app, std::string exeDir) : impl_(std::make_unique<Impl>()) {
  impl_->app = app;
  impl_->exeDir = std::move(exeDir);
}

// After Quit the list and host are already empty and only the tray reference is left to release.
// Without it, this closes the pages while the Impl their callbacks point to still exists.
MainWindow::~MainWindow() {
  for (auto& p : impl_->popouts) impl_->ClosePopout(p.get(), false);
  impl_->popouts.clear();
  if (impl_->host) impl_->host->Close();
  if (impl_->tray) g_object_unref(impl_->tray);
}

void MainWindow::Create() { impl_->Create(); }
void MainWindow::Activate() { impl_->Activate(); }
void MainWindow::Quit() { impl_->Quit(); }

}  // namespace vesk::desktop::app
