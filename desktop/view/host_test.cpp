// Real hosts in real windows: WebKit under Xvfb, pages from loopback
// servers on two origins, keys and clicks from xdotool, the clipboard read
// back by xclip or offered by another program, a fake `xdg-open` and the
// scripted fake `vesk`.
#include "view/host.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "attach/attach.h"
#include "core/json.h"
#include "testkit/testkit.h"
#include "support/loopback_http.h"

// Last: X11 defines words like None.
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Bool

namespace vesk::desktop::view {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HTTPExchange;
using testsupport::HTTPRequest;
using testsupport::LoopbackHTTP;

// The run's temporary folder, owned by `main` and set before the first test runs. The fake
// programs, the fake `HOME`, the logs and the download folder all live in it, so files one test
// leaves there are seen by the next.
testkit::TempDir* gTmp = nullptr;

// The tests share the UI thread with the host, so nothing of GTK or WebKit happens while a test
// merely waits. This runs all pending main loop events between two checks of `done`. A condition
// that already holds returns at once, without running the loop. False means the limit passed.
bool Spin(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // The pause leaves the processor to the web process, the server threads and the fake programs,
    // which the awaited event usually comes from.
    std::this_thread::sleep_for(5ms);
  }
  return true;
}
// A condition that never holds makes `Spin` run the loop for the whole of `d`. Tests use it before
// they assert that something did not happen, since such an absence has no event to wait for.
void Pump(std::chrono::milliseconds d) {
  Spin([] { return false; }, d);
}

// The JSON text of the script's value ("" when it threw).
std::string Eval(WebViewHost& host, const std::string& js) {
  // Filled in by the completion callback. `out` stays empty for a script that threw and also for a
  // value that JSON has no text for, such as `undefined`.
  struct R {
    bool done = false;
    std::string out;
  } r;
  // The script goes after a `return`, in brackets, so it must be one expression; several steps are
  // joined by commas, and the closing `, 1` of many calls gives a plain value instead of a
  // promise. The result is JSON text: the title probe comes back with its quotes, as "\"probe\"",
  // while a number comes back bare.
  std::string wrapped = "JSON.stringify((() => { return (" + js + "); })())";
  // With no world name the script runs in the page's own world, so it sees what the page's scripts
  // see: `veskShell`, `__log` and the variables earlier calls left on `window`.
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(host.View()), wrapped.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        auto* r = static_cast<R*>(p);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), res, &err);
        if (v && jsc_value_is_string(v)) {
          gchar* s = jsc_value_to_string(v);
          r->out = s;
          g_free(s);
        }
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        r->done = true;
      },
      &r);
  // The main loop runs inside this call until the answer is in, so the host's callbacks, timers
  // and signal handlers can fire in the middle of any `Eval`.
  Spin([&] { return r.done; });
  return r.out;
}
bool WaitEval(WebViewHost& host, const std::string& js, const std::string& want,
              std::chrono::milliseconds limit = 10s) {
  // Asks the page anew on each round. `want` is compared with JSON text, so a string needs its
  // quotes ("\"made\"") and a number or boolean does not ("20", "true").
  return Spin([&] { return Eval(host, js) == want; }, limit);
}

// Blocks the UI thread until the command ends, so it suits only commands that need no answer from
// this process; `OutputPumping` is for the others. 0 means success.
int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }
// Reads to the end of the command's standard output and drops its exit status. A command that
// could not be started gives an empty string, just as a silent one does.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

// A command's output, read while the main loop runs: the command may need
// this process (the clipboard's owner, a drop target) to answer it.
std::string OutputPumping(const std::string& cmd, std::chrono::milliseconds limit = 20s) {
  // The thread is detached and may still be running when the limit has passed, so it shares
  // ownership of both objects instead of pointing into this frame. `done` is set after the text is
  // stored, so whoever sees it true reads the whole output.
  auto out = std::make_shared<std::string>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([cmd, out, done] {
    *out = Output(cmd);
    *done = true;
  }).detach();
  Spin([&] { return done->load(); }, limit);
  return *out;
}

// The visible file dialog, or null. Hidden ones are passed over, and with several open the last in
// GTK's list wins. The list is freed but not its windows, which GTK keeps owning, so the result is
// borrowed.
GtkFileChooser* OpenChooser() {
  GtkFileChooser* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_FILE_CHOOSER(l->data);
  g_list_free(tops);
  return found;
}
// Null after ten seconds without a dialog, which is why callers assert on the result before they
// use it.
GtkFileChooser* WaitChooser() {
  GtkFileChooser* c = nullptr;
  Spin([&] { return (c = OpenChooser()) != nullptr; });
  return c;
}
// Every row of the dialog's file list, as a user's Ctrl+A would.
void SelectAllRows(GtkWidget* w) {
  // Walks down the widget tree and stops at each tree view. `gtk_container_forall` also visits a
  // container's internal children, which `gtk_container_foreach` would leave out.
  if (GTK_IS_TREE_VIEW(w)) {
    gtk_tree_selection_select_all(gtk_tree_view_get_selection(GTK_TREE_VIEW(w)));
    return;
  }
  if (GTK_IS_CONTAINER(w))
    gtk_container_forall(GTK_CONTAINER(w), [](GtkWidget* child, gpointer) { SelectAllRows(child); }, nullptr);
}
// GTK hands over a string the caller must free, or null when the dialog has no local folder to
// name; null becomes the empty string.
std::string CurrentFolder(GtkFileChooser* c) {
  gchar* f = gtk_file_chooser_get_current_folder(c);
  std::string s = f ? f : "";
  g_free(f);
  return s;
}

// Selects the one item, once the dialog shows it.
bool Choose(GtkFileChooser* c, const std::string& path) {
  // The dialog reads its folder in the background, so a selection does not show at once. Polling
  // the file name until it equals `path` keeps a test from answering the dialog too early. The
  // comparison is by text, so `path` must be spelled as GTK reports it.
  gtk_file_chooser_select_filename(c, path.c_str());
  return Spin([&] {
    gchar* f = gtk_file_chooser_get_filename(c);
    bool ok = f && path == f;
    g_free(f);
    return ok;
  });
}

// The screen as a PNG, for looking at what a person would see.
void Shot(const std::string& path) {
  // Taking the root window rather than the shell's own gets menus and dialogs into the picture
  // too. Called only when `VESK_SHOT_DIR` is set; a picture that cannot be taken or written is
  // passed over in silence.
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!pb) return;
  gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
}

// Reads a log and removes it, so each call returns only what was written since the call before,
// and a missing log reads as empty. Tests rely on the removal when they wait for the file to exist
// again.
std::string ReadLog(const std::string& name) {
  std::string p = gTmp->Path(name);
  std::string s = fs::exists(p) ? testkit::ReadAll(p) : "";
  fs::remove(p);
  return s;
}

// Every target has a fixed place, and the shell window sits undecorated at the screen's corner, so
// page and screen coordinates agree: the link `ext` covers y 120 to 150 and is clicked at 135.
// `__log` gathers keys with their modifiers in front, so Ctrl+Shift+N reads "CSn", along with menu
// actions, drops and drags. ORIGIN_B and ALIAS are filled in by the server.
constexpr char kProbe[] = R"HTML(<!doctype html><html><head><title>probe</title><style>
:root{color-scheme:light dark} body{margin:0;font:16px sans-serif}
@media (prefers-color-scheme: dark){body{background:#18181b;color:#f4f4f5}} a,p,input{position:absolute;left:20px;width:200px;height:30px;margin:0}
iframe{position:absolute;left:400px;width:100px;height:50px}
</style></head><body>
<p id="t" style="top:20px">plain text here</p>
<input id="i" style="top:70px" value="some input">
<a id="ext" style="top:120px" href="ORIGIN_B/ext">ext</a>
<a id="blank" style="top:170px" href="ORIGIN_B/blank" target="_blank">blank</a>
<a id="alias" style="top:220px" href="ALIAS/alias">alias</a>
<a id="file" style="top:270px" href="file:///etc/hostname">file</a>
<div id="zone" style="position:absolute;left:20px;top:320px;width:200px;height:60px;background:#ddd">zone</div>
<iframe id="f" style="top:20px" src="/frame"></iframe>
<iframe id="s" style="top:100px" src="/sandboxed"></iframe>
<script>
window.__log = []; window.__sandbox = '';
addEventListener('keydown', (e) => __log.push((e.ctrlKey ? 'C' : '') + (e.shiftKey ? 'S' : '') + (e.altKey ? 'A' : '') + e.key.toLowerCase()));
window.__veskMenuAction = (a) => __log.push('menu:' + a);
window.__veskDrop = (...a) => __log.push('drop:' + JSON.stringify(a));
window.__veskDrag = (...a) => __log.push('drag:' + a[0]);
addEventListener('message', (e) => { window.__sandbox = String(e.data); });
const zone = document.getElementById('zone');
for (const t of ['dragenter', 'dragover', 'drop']) zone.addEventListener(t, (e) => { e.preventDefault(); if (t === 'drop') __log.push('zone'); });
if (location.search === '?go') setTimeout(() => { location.href = 'ORIGIN_B/script'; }, 50);
</script></body></html>)HTML";

// The sandbox gives this frame an origin of its own, so the top page cannot look into it; it
// reports what it sees of the bridge by message instead. Then it tries to close the window through
// the raw message handler, without a token.
constexpr char kSandboxed[] = R"HTML(<!doctype html><script>
parent.postMessage(typeof window.veskShell + '/' + typeof window.__veskReply, '*');
try { window.webkit.messageHandlers.vesk.postMessage('{"act":"winClose"}'); } catch (e) {}
</script>)HTML";

// A blob saved as the files pane saves one (at once, or once the page has
// waited as for a fetch), a reply the server marks as an attachment, a
// download armed by a click, and (with ?auto) one the page starts by itself.
constexpr char kDownloads[] = R"HTML(<!doctype html><title>dl</title><body style="margin:0">
<button style="position:absolute;left:20px;top:20px;width:200px;height:30px" onclick="dl('important.txt')">blob</button>
<a style="position:absolute;left:20px;top:70px;width:200px;height:30px;display:block" href="/attach">attach</a>
<button style="position:absolute;left:20px;top:120px;width:200px;height:30px"
  onclick="setTimeout(() => dl('important.txt'), 1500)">later</button>
<button style="position:absolute;left:20px;top:170px;width:200px;height:30px"
  onclick="window.__go = () => dl('important.txt')">arm</button>
<script>
function dl(name) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob(['new bytes']));
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
}
if (location.search === '?auto') dl('auto.txt');
addEventListener('keydown', (e) => { if (e.key === 'k') dl('typed.txt'); });
</script>)HTML";

// Two origins and a port that drops every connection.
struct Servers {
  std::unique_ptr<LoopbackHTTP> a, b;
  // Requests that reached the foreign origin. The servers live for the whole run and the counts
  // are not reset, so a test compares with a value it took earlier.
  std::atomic<int> bHits{0};
  // Connections to this port are accepted and closed without a byte, so a load from it fails while
  // the attempt can still be counted in `drops`.
  int dropPort = 0;
  int dropFd = -1;
  std::atomic<int> drops{0};
  std::jthread dropper;

  void Start() {
    // The handler looks up `a` and `b` when a request comes in, not when it is made, so it may
    // refer to servers that are not assigned yet. No page may be loaded before `Start` has
    // returned.
    a = LoopbackHTTP::Start([this](const HTTPRequest& req, HTTPExchange& ex) {
          if (req.path == "/frame") return ex.Reply(200, "text/html", "<p>frame</p>");
          // Without `allow-same-origin` this header gives the document an opaque origin, although
          // its address is that of the page's own server.
          if (req.path == "/sandboxed")
            return ex.Reply(200, "text/html", kSandboxed, {{"Content-Security-Policy", "sandbox allow-scripts"}});
          // What the service's previews are served with, loaded as the top document.
          if (req.path == "/sandboxed-top")
            return ex.Reply(200, "text/html", "<title>preview</title><p>preview</p>",
                            {{"Content-Security-Policy", "sandbox allow-scripts allow-popups; default-src 'none'"}});
          if (req.path == "/empty") return ex.Reply(200, "text/html", "<title>empty</title>");
          if (req.path == "/dl") return ex.Reply(200, "text/html; charset=utf-8", kDownloads);
          if (req.path == "/attach")
            return ex.Reply(200, "text/plain", "attached", {{"Content-Disposition", "attachment; filename=\"keep.txt\""}});
          std::string page = kProbe;
          // Replaces each occurrence, searching from the start again every time, so a value must
          // not contain the key it stands in for, or the loop would not end.
          auto put = [&](std::string_view k, const std::string& v) {
            for (size_t at; (at = page.find(k)) != std::string::npos;) page.replace(at, k.size(), v);
          };
          put("ORIGIN_B", b->BaseURL());
          // The same server and port under another host name. To a browser that is a different
          // origin, even though the same program answers.
          put("ALIAS", "http://localhost:" + std::to_string(a->Port()));
          ex.Reply(200, "text/html; charset=utf-8", page);
        }).value();
    b = LoopbackHTTP::Start([this](const HTTPRequest&, HTTPExchange& ex) {
          ++bHits;
          ex.Reply(200, "text/html", "<title>foreign</title>");
        }).value();
    // A bare socket, because the point is to close connections without any HTTP reply.
    dropFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // `FreePort` picks a port without keeping it, so another program can take it before the bind.
    // The loop asks for a new one until a bind succeeds.
    for (;;) {
      dropPort = testkit::FreePort();
      addr.sin_port = htons(static_cast<uint16_t>(dropPort));
      if (::bind(dropFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    }
    ::listen(dropFd, 64);
    dropper = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        // Blocks until a connection comes, so the stop token alone would not end this thread; it
        // leaves when `accept` fails after `Stop` has shut the socket down.
        int c = ::accept(dropFd, nullptr, nullptr);
        if (c < 0) return;
        // Counted before the connection is closed, so by the time the view can notice a failure,
        // its attempt is already in the number.
        ++drops;
        ::close(c);
      }
    });
  }
  // The order matters: the shutdown wakes the thread out of `accept`, and only then can the join
  // return. Must be called before the object goes, since the thread's own destructor would ask it
  // to stop and then wait on a blocked `accept`.
  void Stop() {
    dropper.request_stop();
    ::shutdown(dropFd, SHUT_RDWR);
    ::close(dropFd);
    if (dropper.joinable()) dropper.join();
    // `a` goes first because its handler reads `b` to fill in the probe page.
    a.reset();
    b.reset();
  }
};
// Set by `main` before the tests run and valid until they are done; all tests share the same
// servers and their counters.
Servers* gServers = nullptr;

// A plain undecorated window at the screen's corner, holding one host.
struct Shell {
  GtkWidget* window = nullptr;
  std::shared_ptr<WebViewHost> host;
  // Counted by the callbacks, so they change only while the main loop runs or while a test hands
  // the host a message directly.
  int loads = 0, closes = 0, drags = 0, maximizes = 0, themes = 0;
  std::vector<std::string> opened, focused, titles;
  std::vector<std::vector<std::string>> sessions;
  std::optional<ThemeChoice> theme;
  // What the window answers to an open request. False reaches the page as `opened: false` with the
  // reason `limit`.
  bool openAnswer = false;
  // Runs inside the host's `OnFocusPopout` call, while the page's request is still unanswered,
  // which lets a test act at exactly that moment. Without it the answer is false.
  std::function<bool(const std::string&)> onFocus;

  // The callbacks hold `this`, so a `Shell` must stay where it was built and outlive its host's
  // calls. A window without decoration at 0,0 makes page coordinates equal to screen coordinates,
  // which the `xdotool` clicks count on.
  explicit Shell(const std::string& url, HostOptions options = {}, ThemeChoice choice = ThemeChoice::kLight) {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    WebViewCallbacks cb;
    cb.OnThemeChanged = [this](ThemeChoice t) {
      theme = t;
      ++themes;
    };
    cb.OnDragWindow = [this] { ++drags; };
    cb.OnToggleMaximize = [this] { ++maximizes; };
    cb.OnClose = [this] { ++closes; };
    cb.OnOpenWindow = [this](const std::string& u) {
      opened.push_back(u);
      return openAnswer;
    };
    cb.OnFocusPopout = [this](const std::string& sid) {
      focused.push_back(sid);
      return onFocus ? onFocus(sid) : false;
    };
    cb.OnPopoutSessions = [this](std::vector<std::string> s) { sessions.push_back(std::move(s)); };
    cb.OnPageLoaded = [this] { ++loads; };
    cb.OnTitleChanged = [this](const std::string& t) { titles.push_back(t); };
    // Points the host at the folder where `main` put the fake `vesk`, unless a test names its own.
    if (options.exeDir.empty()) options.exeDir = gTmp->Path("app");
    options.mockCapture = true;
    host = WebViewHost::Create(window, url, choice, std::move(cb), options);
    // The load is only started at this point; its signals come once the loop runs. A test can
    // therefore still connect handlers right after the constructor and miss nothing.
    host->Start();
    gtk_widget_show_all(window);
  }
  ~Shell() {
    // A dialog a failed test left open would answer the next test's request.
    GList* tops = gtk_window_list_toplevels();
    // Cancelling lets the host's dialog code run to its normal end while host and window are both
    // still there.
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
    g_list_free(tops);
    // The host has to be closed before its window is destroyed. The short run of the loop
    // afterwards deals with what both left behind before the next test opens a window in the same
    // place.
    host->Close();
    gtk_widget_destroy(window);
    Pump(50ms);
  }
  // Counts loads since the shell was made, not since this call: after a first load,
  // `WaitLoaded(2)` waits for one more and `WaitLoaded(1)` returns at once.
  bool WaitLoaded(int n = 1) { return Spin([&] { return loads >= n; }, 20s); }
  // The window must be mapped before X accepts it as the focus, hence the loop run before
  // `xdotool`. That command sets the X input focus directly, and key events sent later go wherever
  // this focus is.
  void Focus() {
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(host->View());
    Pump(100ms);
    Sh("xdotool windowfocus --sync " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window))));
    Pump(100ms);
  }
  // A real input event, delivered once the main loop runs again.
  void Xdo(const std::string& words) {
    // A failed command ends only this method, not the test that called it. The loop run afterwards
    // is what brings the event to the view, so callers can look at its effects straight away.
    ASSERT_EQ(Sh("xdotool " + words), 0) << words;
    Pump(300ms);
  }
  WebViewHost& H() { return *host; }
};

std::string PageUrl() { return gServers->a->BaseURL() + "/"; }

// Only a document that is both the top frame and of the page's origin gets the bridge. The frame
// `f` is same-origin, so the test can look into it; the sandboxed one has to report by message.
TEST(Host, BridgeOnlyInTheTopFrameOfThePagesOrigin) {
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  EXPECT_EQ(Eval(s.H(), "typeof veskShell + '/' + veskShell.kind + '/' + veskShell.autoPair"),
            "\"object/win/true\"");
  EXPECT_EQ(Eval(s.H(), "typeof document.getElementById('f').contentWindow.veskShell"), "\"undefined\"");
  ASSERT_TRUE(WaitEval(s.H(), "window.__sandbox", "\"undefined/undefined\""));
  // Neither the sandboxed page's nor the top page's tokenless posts count.
  Eval(s.H(), "window.webkit.messageHandlers.vesk.postMessage('{\"act\":\"winClose\"}'), 1");
  // Both tokenless close requests, the sandboxed frame's and the top page's, have had time to
  // arrive by now; a count still at 0 shows that they were ignored.
  Pump(200ms);
  EXPECT_EQ(s.closes, 0);
  // The page's own functions do get through. `winDrag` and `drag` both end in the same callback,
  // hence two drags, and a double click asks for the maximize toggle.
  Eval(s.H(), "veskShell.winClose(), veskShell.winDrag(), veskShell.drag(), veskShell.winDblClick(), 1");
  ASSERT_TRUE(Spin([&] { return s.closes == 1 && s.drags == 2 && s.maximizes == 1; }));
  EXPECT_EQ(s.titles.back(), "probe");
}

TEST(Host, NoBridgeInASandboxedTopDocumentOfThePagesOrigin) {
  Shell s(gServers->a->BaseURL() + "/sandboxed-top");
  ASSERT_TRUE(s.WaitLoaded());
  // `location.origin` still names the server while `self.origin` is "null", so the expression
  // yields the latter. A check on the address alone would take this document for one of the
  // service's pages.
  EXPECT_EQ(Eval(s.H(), "location.origin === '" + gServers->a->BaseURL() + "' && self.origin"), "\"null\"");
  EXPECT_EQ(Eval(s.H(), "typeof window.veskShell + '/' + typeof window.__veskReply"), "\"undefined/undefined\"");
}

TEST(Host, WindowActs) {
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  std::string a = gServers->a->BaseURL();
  Eval(s.H(), "window.__r = {}, 1");
  // Stores the JSON text of a result, which `Eval` then encodes a second time; that is where the
  // doubled escapes in the expectations come from. A rejected call is stored as "error:" and its
  // message.
  auto ask = [&](const std::string& name, const std::string& call) {
    Eval(s.H(), call + ".then((v) => { __r['" + name + "'] = JSON.stringify(v); }, (e) => { __r['" + name +
                    "'] = 'error:' + e.message; }), 1");
  };
  // A foreign and an empty address are turned down before the window is asked, so `opened` ends up
  // with just the one address of the page's origin.
  ask("foreign", "veskShell.openWindow('" + gServers->b->BaseURL() + "/x')");
  ask("empty", "veskShell.openWindow('')");
  ask("limit", "veskShell.openWindow('" + a + "/?popout=1')");
  ask("focus", "veskShell.focusPopout()");
  // List entries that are no strings arrive as text, so 2 becomes "2". An argument that is no list
  // still reaches the window, as an empty list; that makes two calls in all.
  Eval(s.H(), "veskShell.setPopoutSessions(['s1', 2]), veskShell.setPopoutSessions('x'), 1");
  ASSERT_TRUE(WaitEval(s.H(), "Object.keys(__r).length", "4"));
  EXPECT_EQ(Eval(s.H(), "__r.foreign"), "\"error:无效的窗口地址\"");
  EXPECT_EQ(Eval(s.H(), "__r.empty"), "\"error:无效的窗口地址\"");
  EXPECT_EQ(Eval(s.H(), "__r.limit"), "\"{\\\"opened\\\":false,\\\"reason\\\":\\\"limit\\\"}\"");
  EXPECT_EQ(Eval(s.H(), "__r.focus"), "\"false\"");
  EXPECT_EQ(s.opened, (std::vector<std::string>{a + "/?popout=1"}));
  EXPECT_EQ(s.focused, (std::vector<std::string>{""}));
  ASSERT_TRUE(Spin([&] { return s.sessions.size() == 2; }));
  EXPECT_EQ(s.sessions[0], (std::vector<std::string>{"s1", "2"}));
  EXPECT_TRUE(s.sessions[1].empty());
}

TEST(Host, ThemeIsStoredAndReachesThePage) {
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  const std::string dark = "matchMedia('(prefers-color-scheme: dark)').matches";
  // The page spells the choice with a capital, while the settings file is searched for the
  // lower-case word further down.
  Eval(s.H(), "veskShell.setTheme('Dark'), 1");
  ASSERT_TRUE(Spin([&] { return s.theme == ThemeChoice::kDark; }));
  EXPECT_TRUE(WaitEval(s.H(), dark, "true"));
  Pump(500ms);
  if (const char* dir = std::getenv("VESK_SHOT_DIR")) Shot(std::string(dir) + "/theme-dark.png");
  Eval(s.H(), "veskShell.setTheme('Light'), 1");
  ASSERT_TRUE(Spin([&] { return s.theme == ThemeChoice::kLight; }));
  EXPECT_TRUE(WaitEval(s.H(), dark, "false"));
  if (const char* dir = std::getenv("VESK_SHOT_DIR")) Shot(std::string(dir) + "/theme-light.png");
  EXPECT_NE(testkit::ReadAll(ShellSettingsPath()).find("light"), std::string::npos);
  // An unknown name is dropped: the stored choice is still light after the wait.
  Eval(s.H(), "veskShell.setTheme('purple'), 1");
  Pump(200ms);
  EXPECT_EQ(LoadThemeChoice(), ThemeChoice::kLight);
}

TEST(Host, Navigations) {
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  // Throws away what earlier tests logged, so each later read belongs to one click of this test.
  ReadLog("xdg-open.log");
  s.Focus();
  // Compared at the end of the clicks. An unchanged count shows that the view never fetched
  // anything from the foreign server, not even for links that were then opened outside.
  int before = gServers->bHits;
  {
    // By the page's own script: a foreign page neither loads nor opens outside.
    Shell self(PageUrl() + "?go");
    // With `?go` the page sends itself to the foreign origin 50 ms after its script runs. The wait
    // spans that, and the title shows that the probe page is still in place.
    ASSERT_TRUE(self.WaitLoaded());
    Pump(500ms);
    EXPECT_EQ(ReadLog("xdg-open.log"), "");
    EXPECT_EQ(Eval(self.H(), "document.title"), "\"probe\"");
  }
  // By the user's click: to the system browser, never into the view.
  s.Xdo("mousemove 40 135 click 1");
  // The fake `xdg-open` writes one line per run, so comparing the whole log also shows that it ran
  // exactly once for this click.
  ASSERT_TRUE(Spin([] { return fs::exists(gTmp->Path("xdg-open.log")); }));
  EXPECT_EQ(ReadLog("xdg-open.log"), gServers->b->BaseURL() + "/ext\n");
  s.Xdo("mousemove 40 185 click 1");  // target=_blank
  ASSERT_TRUE(Spin([] { return fs::exists(gTmp->Path("xdg-open.log")); }));
  EXPECT_EQ(ReadLog("xdg-open.log"), gServers->b->BaseURL() + "/blank\n");
  s.Xdo("mousemove 40 235 click 1");  // the service under another loopback name
  s.Xdo("mousemove 40 285 click 1");  // file:
  // Covers both clicks before it: neither the other loopback name nor the file link went to the
  // browser, and the title checked below shows that the view stayed where it was.
  EXPECT_EQ(ReadLog("xdg-open.log"), "");
  EXPECT_EQ(gServers->bHits, before);
  // window.open of the page's own origin makes no window.
  Eval(s.H(), "String(window.open('/?popout=1'))");
  // Unlike `veskShell.openWindow`, the browser's own `window.open` never gets as far as the
  // window's callback.
  Pump(300ms);
  EXPECT_TRUE(s.opened.empty());
  EXPECT_EQ(Eval(s.H(), "document.title"), "\"probe\"");
  // A data: frame stays in the view.
  Eval(s.H(), "document.getElementById('f').src = 'data:text/html,<p>data</p>', 1");
  Pump(300ms);
  EXPECT_EQ(Eval(s.H(), "document.title"), "\"probe\"");
}

TEST(Host, OnlyThePagesMicrophone) {
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  Eval(s.H(), "window.__m = {}, 1");
  // The shell turns on WebKit's mock devices, so the outcome depends on the permission decision
  // and not on the machine's hardware.
  auto media = [&](const std::string& name, const std::string& constraints) {
    Eval(s.H(), "navigator.mediaDevices.getUserMedia(" + constraints + ").then(() => { __m." + name +
                    " = 'ok'; }, (e) => { __m." + name + " = e.name; }), 1");
  };
  media("audio", "{audio: true}");
  media("video", "{video: true}");
  media("both", "{audio: true, video: true}");
  ASSERT_TRUE(WaitEval(s.H(), "Object.keys(__m).length", "3", 20s)) << Eval(s.H(), "__m");
  EXPECT_EQ(Eval(s.H(), "__m.audio"), "\"ok\"");
  EXPECT_EQ(Eval(s.H(), "__m.video"), "\"NotAllowedError\"");
  // A request for both devices is refused as a whole; it is not cut down to the microphone.
  EXPECT_EQ(Eval(s.H(), "__m.both"), "\"NotAllowedError\"");
}

TEST(Host, Keys) {
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  s.Focus();
  s.Xdo("mousemove 60 85 click 1");  // into the input
  Eval(s.H(), "__log.length = 0, 1");
  for (const char* k : {"F12", "ctrl+shift+i", "ctrl+shift+j", "ctrl+p", "ctrl+s", "ctrl+u", "ctrl+alt+p",
                        "ctrl+shift+n", "ctrl+comma", "ctrl+w", "x"})
    s.Xdo(std::string("key ") + k);
  // Held past the auto-repeat delay: one action each.
  s.Xdo("keydown ctrl keydown n sleep 1.2 keyup n keyup ctrl");
  // The second of two closes: one from the single press in the list above, one from this long
  // press, however often the key repeats while it is down.
  s.Xdo("keydown ctrl keydown w sleep 1.2 keyup w keyup ctrl");
  // The filter drops the entries for the modifier keys themselves, such as "Ccontrol", which are
  // logged on the way to each combination.
  ASSERT_TRUE(WaitEval(s.H(), "__log.filter((k) => !/(control|shift|alt)$/.test(k)).join(' ')",
                       "\"CAp CSn menu:openSettings x menu:newSession\""))
      << Eval(s.H(), "__log.join(' ')");
  EXPECT_EQ(s.closes, 2);
}

TEST(Host, CtrlWithKeysOrTheWheelZoomsWhatThePageLeavesAlone) {
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  s.Focus();
  // An empty spot of the page, between the controls on the left and the frames on the right, so
  // that neither an input nor a frame takes the keys and the wheel.
  s.Xdo("mousemove 300 250 click 1");
  auto zoom = [&] { return webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(s.H().View())); };
  // The steps build on each other, so their order counts. Zoom moves along fixed levels: 1.0, 1.1,
  // 1.25, 1.5 upwards and 0.9, 0.8, 0.75 downwards. Two wheel clicks take 0.9 to 0.75, and one
  // click back gives 0.8. A wheel click or key without Ctrl, and one with Alt added, change
  // nothing.
  struct Step {
    std::string words;
    double want;
  } steps[] = {
      {"key ctrl+equal", 1.1},       {"key ctrl+plus", 1.25},        {"key ctrl+KP_Add", 1.5},
      {"key ctrl+minus", 1.25},      {"key ctrl+KP_Subtract", 1.1},  {"key ctrl+0", 1.0},
      // The wheel zooms only where it scrolls nothing (the page fits the view).
      {"keydown ctrl click 5 keyup ctrl", 0.9}, {"keydown ctrl click 5 sleep 0.3 click 5 keyup ctrl", 0.75},
      {"keydown ctrl click 4 keyup ctrl", 0.8}, {"click 4", 0.8}, {"key equal", 0.8}, {"key ctrl+alt+equal", 0.8},
      {"key ctrl+KP_0", 1.0},
  };
  for (const Step& st : steps) {
    s.Xdo(st.words);
    EXPECT_NEAR(zoom(), st.want, 1e-6) << st.words;
  }
  // The keys after a zoom still reach the page.
  Eval(s.H(), "__log.length = 0, 1");
  s.Xdo("key ctrl+equal key x key ctrl+0 key y");
  EXPECT_EQ(Eval(s.H(), "__log.filter((k) => !/(control|shift|alt)$/.test(k)).join(' ')"), "\"C= x C0 y\"");
  // The page's own use of the keys and the wheel wins.
  Eval(s.H(), "addEventListener('keydown', (e) => { if (e.ctrlKey) e.preventDefault(); }), "
              "addEventListener('wheel', (e) => { if (e.ctrlKey) e.preventDefault(); }, {passive: false}), 1");
  // The page's listeners now cancel both events, and a cancelled event must not zoom. The wheel
  // listener is declared non-passive because a passive one may not cancel.
  s.Xdo("key ctrl+equal");
  s.Xdo("keydown ctrl click 4 keyup ctrl");
  EXPECT_NEAR(zoom(), 1.0, 1e-6);
  // Zoomed from outside the bridge, so that there is something to undo: `setZoomable` brings the
  // page back to 1.0.
  webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(s.H().View()), 1.5);
  Eval(s.H(), "veskShell.setZoomable(1), 1");
  ASSERT_TRUE(Spin([&] { return std::abs(zoom() - 1.0) < 1e-6; }));
}

TEST(Host, ContextMenus) {
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  std::vector<std::string> shown;
  // Connected after the host's own handler, and handlers run in that order, so this one sees the
  // menu as the host left it. It is not reached when the host suppresses the menu, which is what
  // keeps `shown` empty for plain text. Returning FALSE lets the menu open.
  g_signal_connect(s.H().View(), "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer p) -> gboolean {
                     std::string items;
                     for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
                       auto* item = static_cast<WebKitContextMenuItem*>(l->data);
                       if (!items.empty()) items += ",";
                       // A menu is noted as its stock action numbers joined by commas, with "-"
                       // for a separator, so one comparison covers both the entries and their
                       // order.
                       items += webkit_context_menu_item_is_separator(item)
                                    ? "-"
                                    : std::to_string(webkit_context_menu_item_get_stock_action(item));
                     }
                     static_cast<std::vector<std::string>*>(p)->push_back(items);
                     return FALSE;
                   }),
                   &shown);
  s.Focus();
  s.Xdo("mousemove 60 35 click 3");
  EXPECT_TRUE(shown.empty()) << "plain text shows no menu";
  Eval(s.H(), "getSelection().selectAllChildren(document.getElementById('t')), 1");
  s.Xdo("mousemove 60 35 click 3");
  ASSERT_EQ(shown.size(), 1u);
  const std::string copy = std::to_string(WEBKIT_CONTEXT_MENU_ACTION_COPY),
                    cut = std::to_string(WEBKIT_CONTEXT_MENU_ACTION_CUT),
                    paste = std::to_string(WEBKIT_CONTEXT_MENU_ACTION_PASTE),
                    all = std::to_string(WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL);
  EXPECT_EQ(shown[0], copy);
  // An open menu holds the pointer, and the next click would only dismiss it instead of reaching
  // the page.
  s.Xdo("key Escape");
  // Puts the caret in the input first; the editing entries are expected for the right click that
  // follows.
  s.Xdo("mousemove 60 85 click 1");
  s.Xdo("mousemove 60 85 click 3");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], cut + "," + copy + "," + paste + ",-," + all) << shown[1];
  if (const char* dir = std::getenv("VESK_SHOT_DIR")) {
    Shot(std::string(dir) + "/input-menu.png");
  }
  s.Xdo("key Escape");
}

// The loads that failed, counted beside the host's own handler.
struct Failures {
  int n = 0;
  // The host's handler was connected earlier, and one that returns TRUE ends the signal there.
  // Only failures the host lets pass on to WebKit's error page are therefore counted.
  explicit Failures(Shell& s) {
    g_signal_connect(s.H().View(), "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer p) -> gboolean {
                       ++static_cast<Failures*>(p)->n;
                       return FALSE;
                     }),
                     this);
  }
};

TEST(Host, FailedLoadsRetryFifteenTimes) {
  int before = gServers->drops;
  // A retry delay of 50 ms in place of the two seconds by default, so that fifteen retries fit
  // into the test.
  Shell s("http://127.0.0.1:" + std::to_string(gServers->dropPort) + "/", {.retryDelay = 50ms});
  Failures failed(s);
  ASSERT_TRUE(Spin([&] { return s.H().RetryCount() == 15; }, 30s)) << s.H().RetryCount();
  // Time for the last retry to fail as well. After that the number of connections must stand
  // still.
  Pump(1500ms);
  int drops = gServers->drops;
  Pump(500ms);
  EXPECT_EQ(gServers->drops, drops) << "no more attempts";
  // The first attempt and fifteen retries make 16. More is allowed, since one load may open more
  // than one connection.
  EXPECT_GE(drops - before, 16);
  EXPECT_EQ(failed.n, 1) << "only the last failure reaches the error page";
  EXPECT_EQ(s.H().RetryCount(), 15);
  // The error page that ends the retries does not count as a loaded page.
  EXPECT_EQ(s.loads, 0);
}

TEST(Host, RemotePagesAreNotRetriedAndRefuseLocalActs) {
  int before = gServers->drops;
  {
    Shell dropped("http://127.0.0.1:" + std::to_string(gServers->dropPort) + "/",
                  {.remote = true, .retryDelay = 50ms});
    ASSERT_TRUE(Spin([&] { return gServers->drops > before; }));
    // Twenty times the retry delay: had the remote host retried, the count would still be rising
    // in the second wait.
    Pump(1000ms);
    int drops = gServers->drops;
    Pump(1000ms);
    EXPECT_EQ(gServers->drops, drops);
    EXPECT_EQ(dropped.H().RetryCount(), 0);
    EXPECT_EQ(dropped.loads, 0);
  }
  Shell s(PageUrl(), {.remote = true});
  ASSERT_TRUE(s.WaitLoaded());
  EXPECT_EQ(Eval(s.H(), "[typeof veskShell.pairCode, typeof veskShell.pickFiles, veskShell.remoteMode, "
                        "veskShell.autoPair === undefined].join()"),
            "\"undefined,undefined,true,true\"");
  // Posted while the page's own request 1 is pending, so its reply is seen.
  std::string token(s.H().BridgeToken());
  // The page's first request has the id 1 and is pending while this runs, so the forged message
  // uses the same id and its refusal settles the page's promise before the real answer can. The
  // page leaves `pairCode` out in remote mode, so a direct message is the way to show that the
  // host refuses it too.
  s.onFocus = [&](const std::string&) {
    s.H().HandleWebMessage(token + ":{\"act\":\"pairCode\",\"id\":1}");
    return true;
  };
  Eval(s.H(), "veskShell.focusPopout('a').then((v) => { window.__v = v; }, (e) => { window.__v = e.message; }), 1");
  EXPECT_TRUE(WaitEval(s.H(), "window.__v", "\"远程模式不支持此操作\""));
  // An empty log means the fake `vesk` was never run for the refused act.
  EXPECT_EQ(ReadLog("app/bin/fake/log"), "");
}

TEST(Host, KilledRendererReloads) {
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  // Ends the renderer with no request from the page or the test to load again. The second load has
  // to come from the host, and the new document must have its bridge.
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(s.H().View()));
  EXPECT_TRUE(s.WaitLoaded(2));
  EXPECT_EQ(Eval(s.H(), "typeof veskShell"), "\"object\"");
}

// Asks the page and keeps the answer (or the error's text) in __r[name].
void Ask(WebViewHost& h, const std::string& name, const std::string& call) {
  // Returns at once and leaves the call running in the page, so a test can handle a dialog before
  // it fetches the result with `Answer`. A name used twice in one page would still hold the
  // earlier result.
  Eval(h, "(window.__r = window.__r || {}), " + call + ".then((v) => { __r['" + name +
              "'] = JSON.stringify(v); }, (e) => { __r['" + name + "'] = 'error:' + e.message; }), 1");
}
std::string Answer(WebViewHost& h, const std::string& name) {
  std::string got;
  Spin([&] {
    // Until the answer is stored the expression is undefined, which `Eval` reports as an empty
    // string.
    got = Eval(h, "window.__r && __r['" + name + "']");
    // A stored null is the text "null" and comes back from `Eval` in quotes, so it is not mistaken
    // for a missing answer.
    return !got.empty() && got != "null";
  }, 20s);
  // Takes off the layer of quotes that `Eval` added; what is left is the JSON the page stored, or
  // the text of its error.
  auto v = ParseJson(got);
  return v ? AsString(*v) : got;
}

TEST(Host, PickFiles) {
  std::string pick = gTmp->Path("pick");
  gTmp->Write("pick/a.txt", "hello");
  fs::create_directories(pick + "/dirs/sub1");
  fs::create_directories(pick + "/dirs/sub2");
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());

  // "添加" with one file selected; the file becomes readable.
  Ask(s.H(), "one", "veskShell.pickFiles()");
  GtkFileChooser* c = WaitChooser();
  ASSERT_TRUE(c);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(c)), "添加文件或文件夹");
  gtk_file_chooser_set_current_folder(c, pick.c_str());
  Pump(300ms);
  gtk_file_chooser_select_filename(c, (pick + "/a.txt").c_str());
  // The selection shows only once the folder has been read; answering earlier would hand over
  // nothing, or the folder itself.
  ASSERT_TRUE(Spin([&] { return g_slist_length(gtk_file_chooser_get_filenames(c)) == 1; }));
  if (const char* dir = std::getenv("VESK_SHOT_DIR")) Shot(std::string(dir) + "/pick-files.png");
  gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
  auto one = ParseJson(Answer(s.H(), "one"));
  ASSERT_TRUE(one);
  ASSERT_EQ(AsArray(*one).size(), 1u);
  EXPECT_EQ(StringField(AsArray(*one)[0], "name"), "a.txt");
  Ask(s.H(), "read", "veskShell.readAttachFile('" + pick + "/a.txt', 0, 0, 0)");
  // "hello" in Base64, five bytes, read to the end in one call with a length of 0.
  EXPECT_EQ(Answer(s.H(), "read"), "{\"data\":\"aGVsbG8=\",\"eof\":true,\"size\":5}");
  Ask(s.H(), "never", "veskShell.readAttachFile('" + pick + "/../pick/never', 0, 0, 0)");
  // Permission to read comes from the pick, path by path. One that was never handed over is
  // refused as not allowed, even though it lies in the folder just used and does not exist.
  EXPECT_EQ(Answer(s.H(), "never"), "error:未授权的附件路径");

  // "添加文件夹" with two folders selected, then with none: the shown folder.
  Ask(s.H(), "two", "veskShell.pickFiles()");
  c = WaitChooser();
  ASSERT_TRUE(c);
  gtk_file_chooser_set_current_folder(c, (pick + "/dirs").c_str());
  Pump(300ms);
  // Selects again on each round, because rows that arrive after a selection are not part of it.
  ASSERT_TRUE(Spin([&] {
    SelectAllRows(GTK_WIDGET(c));
    Pump(50ms);
    return g_slist_length(gtk_file_chooser_get_filenames(c)) == 2;
  })) << g_slist_length(gtk_file_chooser_get_filenames(c));
  // Response 1 is the dialog's own button for adding folders; `GTK_RESPONSE_ACCEPT` is the one for
  // files.
  gtk_dialog_response(GTK_DIALOG(c), 1);
  EXPECT_EQ(Answer(s.H(), "two"), "[{\"dir\":true,\"name\":\"sub1\",\"path\":\"" + pick +
                                      "/dirs/sub1\"},{\"dir\":true,\"name\":\"sub2\",\"path\":\"" + pick +
                                      "/dirs/sub2\"}]");

  Ask(s.H(), "none", "veskShell.pickFiles()");
  c = WaitChooser();
  ASSERT_TRUE(c);
  gtk_file_chooser_set_current_folder(c, pick.c_str());
  Pump(300ms);
  // With nothing selected, the folder button means the folder the dialog is showing, hence the
  // single entry for `pick` itself.
  gtk_file_chooser_unselect_all(c);
  gtk_dialog_response(GTK_DIALOG(c), 1);
  EXPECT_EQ(Answer(s.H(), "none"), "[{\"dir\":true,\"name\":\"pick\",\"path\":\"" + pick + "\"}]");

  // While a dialog is open every other ask for one is refused at once (so
  // no queue of dialogs keeps the window from closing); a cancel gives [].
  Ask(s.H(), "c1", "veskShell.pickFiles()");
  c = WaitChooser();
  ASSERT_TRUE(c);
  int more = 0;
  // Files and folders share one latch: while either dialog is open, an ask for any other is
  // answered with an error instead of being queued.
  for (const char* call : {"veskShell.pickFiles()", "veskShell.pickFiles()", "veskShell.pickFolder('~')"}) {
    std::string name = "more" + std::to_string(more++);
    Ask(s.H(), name, call);
    EXPECT_EQ(Answer(s.H(), name), "error:请先完成已打开的对话框") << call;
  }
  int shown = 0;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) shown += GTK_IS_FILE_CHOOSER_DIALOG(l->data) ? 1 : 0;
  g_list_free(tops);
  EXPECT_EQ(shown, 1);
  gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(Answer(s.H(), "c1"), "[]");
  // Shows that a cancel releases the latch, so the next ask opens a dialog again.
  Ask(s.H(), "c2", "veskShell.pickFiles()");
  c = WaitChooser();
  ASSERT_TRUE(c);
  gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(Answer(s.H(), "c2"), "[]");

  // Without an id nothing opens.
  std::string token(s.H().BridgeToken());
  // A message with no id, or with id 0, has nobody to answer to, so it must not open a dialog.
  s.H().HandleWebMessage(token + ":{\"act\":\"pickFiles\"}");
  s.H().HandleWebMessage(token + ":{\"act\":\"pickFiles\",\"id\":0}");
  Pump(300ms);
  EXPECT_FALSE(OpenChooser());
}

// A name that is no UTF-8 could not be written to the page, whose script
// engine then dropped the whole answer: the pick is refused in words.
TEST(Host, PicksOfNamesThatAreNoUtf8AreAnswered) {
  // The byte E9 is a letter in Latin-1 but an incomplete sequence in UTF-8. Linux file names are
  // plain bytes, so such a file can exist and be selected.
  std::string dir = gTmp->Path("latin1"), file = gTmp->Write("latin1/caf\xE9.txt", "x");
  fs::create_directories(dir + "/d\xE9j\xE0");
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  Ask(s.H(), "file", "veskShell.pickFiles()");
  GtkFileChooser* c = WaitChooser();
  ASSERT_TRUE(c);
  gtk_file_chooser_set_current_folder(c, dir.c_str());
  Pump(300ms);
  gtk_file_chooser_select_filename(c, file.c_str());
  ASSERT_TRUE(Spin([&] { return g_slist_length(gtk_file_chooser_get_filenames(c)) == 1; }));
  gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(Answer(s.H(), "file"), "error:文件名含有无法识别的字符，无法添加");

  Ask(s.H(), "folder", "veskShell.pickFolder('" + dir + "')");
  c = WaitChooser();
  ASSERT_TRUE(c);
  ASSERT_TRUE(Choose(c, dir + "/d\xE9j\xE0"));
  gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(Answer(s.H(), "folder"), "error:文件夹名含有无法识别的字符，无法使用");
}

TEST(Host, PickFolder) {
  std::string home = getenv("HOME");
  fs::create_directories(home + "/work");
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  // `dir` is what the page passes and `start` is where the dialog should open. Blanks around the
  // path are trimmed, `~` is the home folder, and a missing or empty folder falls back to home.
  struct Case {
    std::string dir, start;
  } cases[] = {{"~/work", home + "/work"}, {" ~/missing ", home}, {"", home}};
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "f" + std::to_string(n++);
    Ask(s.H(), name, "veskShell.pickFolder('" + c.dir + "')");
    GtkFileChooser* d = WaitChooser();
    ASSERT_TRUE(d);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "选择文件夹");
    EXPECT_TRUE(Spin([&] { return CurrentFolder(d) == c.start; })) << c.dir << " " << CurrentFolder(d);
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    // A cancelled folder dialog gives null, while the file dialog gives an empty list.
    EXPECT_EQ(Answer(s.H(), name), "null");
  }
  Ask(s.H(), "chosen", "veskShell.pickFolder('~')");
  GtkFileChooser* d = WaitChooser();
  ASSERT_TRUE(d);
  ASSERT_TRUE(Choose(d, home + "/work"));
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(Answer(s.H(), "chosen"), "\"" + home + "/work\"");
}

// Holds the clipboard with the given targets from another program, as a
// file manager would, until the next offer or the end of the test.
class ClipboardOffer {
 public:
  ClipboardOffer() = default;
  ClipboardOffer(const ClipboardOffer&) = delete;
  ClipboardOffer& operator=(const ClipboardOffer&) = delete;
  ~ClipboardOffer() { Stop(); }

  // Replaces the previous offer and returns once the new owner has reported itself. On failure it
  // records the error and returns; the calling test goes on.
  void Offer(const std::vector<std::pair<std::string, std::string>>& targets) {
    Stop();
    // The helper's command line is its own path followed by target and value in turn, such as
    // "text/uri-list" and then its content.
    std::vector<std::string> args{VESK_CLIPBOARD_SOURCE};
    for (const auto& [target, value] : targets) args.insert(args.end(), {target, value});
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, which must not change from here until the
    // child has started.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // This process has other threads, so the child does nothing but rearrange descriptors and
    // start the program; everything that needs memory was prepared before. If the program cannot
    // start, the child exits without running this process's cleanup.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // It owns the clipboard once it says so; it needs nothing of this process.
    std::string said;
    // Read one byte at a time up to the first newline. A helper that dies early closes the pipe,
    // which also ends the loop and leaves a text other than "ready".
    char c;
    while (said.find('\n') == std::string::npos && ::read(fds[0], &c, 1) == 1) said += c;
    ::close(fds[0]);
    ASSERT_EQ(said, "ready\n");
  }
  void Stop() {
    // Needed before the kill: to `kill`, a pid of -1 means every process it may signal, and -1 is
    // the value both before an offer and after a failed fork.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(Host, ClipboardFiles) {
  std::string a = gTmp->Write("clip/a.txt", "A"), b = gTmp->Write("clip/b.txt", "B");
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  // Turns a list into its names, so two files would read "a.txt;b.txt;". An empty list gives an
  // empty string, and an answer that is no JSON, such as an error, comes back as it is.
  auto names = [&](const std::string& name) {
    auto v = ParseJson(Answer(s.H(), name));
    if (!v) return Answer(s.H(), name);
    std::string out;
    for (const JsonValue& e : AsArray(*v)) out += StringField(e, "name") + ";";
    return out;
  };
  ClipboardOffer clip;
  // Both targets: the file manager's list wins.
  clip.Offer({{"x-special/gnome-copied-files", "copy\nfile://" + a}, {"text/uri-list", "file://" + b + "\r\n"}});
  Ask(s.H(), "both", "veskShell.clipboardFiles()");
  EXPECT_EQ(names("both"), "a.txt;");
  // Only a URI list, from another program.
  gTmp->Write("clip/list", "file://" + b + "\r\nhttp://example.com/\r\n");
  // `xclip` stays behind as the clipboard's new owner, taking it from the helper above. The web
  // address in its list is no file and does not show up in the answer.
  ASSERT_EQ(Sh("xclip -selection clipboard -t text/uri-list -i " + gTmp->Path("clip/list")), 0);
  Pump(200ms);
  Ask(s.H(), "list", "veskShell.clipboardFiles()");
  EXPECT_EQ(names("list"), "b.txt;");
  // Text is no file list; missing files are.
  clip.Offer({{"UTF8_STRING", "hello"}, {"text/plain", "hello"}});
  Ask(s.H(), "text", "veskShell.clipboardFiles()");
  EXPECT_EQ(names("text"), "");
  // A file list whose files are gone is an error, unlike a clipboard with plain text, which gives
  // an empty list.
  clip.Offer({{"text/uri-list", "file://" + gTmp->Path("clip/gone") + "\r\n"}});
  Ask(s.H(), "gone", "veskShell.clipboardFiles()");
  EXPECT_EQ(Answer(s.H(), "gone"), "error:无法读取剪贴板文件");
  // What the clipboard handed over is readable.
  Ask(s.H(), "read", "veskShell.readAttachFile('" + b + "', 0, 0, 0)");
  EXPECT_EQ(Answer(s.H(), "read"), "{\"data\":\"Qg==\",\"eof\":true,\"size\":1}");
}

TEST(Host, CopyPairInfo) {
  std::string fake = gTmp->Path("app/bin/fake/");
  // The fake `vesk` finds its output by its arguments: this file is what it prints for `_app pair
  // copy`.
  gTmp->Write("app/bin/fake/_app pair copy.out", "{\"info\":\"vesk-pair:abc\",\"expires\":1700000000000,\"name\":\"pc\"}\n");
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  Ask(s.H(), "copy", "veskShell.copyPairInfo()");
  // The page learns only when the code expires. The code itself goes to the clipboard and not into
  // the answer.
  EXPECT_EQ(Answer(s.H(), "copy"), "{\"expires\":1700000000000}");
  // This process owns the clipboard now and must serve `xclip` from its main loop, so a blocking
  // read would never get its data.
  EXPECT_EQ(OutputPumping("xclip -o -selection clipboard"), "vesk-pair:abc");
  gTmp->Write("app/bin/fake/_app pair copy.out", "{\"error\":\"远程服务未开通\"}\n");
  Ask(s.H(), "fail", "veskShell.copyPairInfo()");
  EXPECT_EQ(Answer(s.H(), "fail"), "error:远程服务未开通");
  fs::remove(fake + "_app pair copy.out");
}

// Drags from the drag-source program onto the window at (x, y), over XDND.
void DragOnto(const std::vector<std::string>& args, int x, int y) {
  // Arguments are put in single quotes for the shell and so must not contain one themselves.
  std::string cmd = VESK_DRAG_SOURCE;
  for (const std::string& a : args) cmd += " '" + a + "'";
  // The source runs in the background and the shell prints its process id, which is needed to end
  // it after the drag.
  FILE* src = ::popen((cmd + " & echo $!").c_str(), "r");
  char pid[32] = {};
  if (src) std::fgets(pid, sizeof pid, src);
  Pump(800ms);
  // Starts at 1050,50, outside the 800 by 600 shell window. The pointer moves in several steps
  // with pauses, since a drag begins only after some movement and the target learns of it from
  // motion events. The last step adds 2 to each coordinate, so a drop aimed at 300,450 lands at
  // 302,452.
  OutputPumping("xdotool mousemove 1050 50 mousedown 1 sleep 0.2 mousemove 1040 60 sleep 0.2 mousemove 600 300 "
                "sleep 0.2 mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.2 mousemove " +
                std::to_string(x + 2) + " " + std::to_string(y + 2) + " sleep 0.3 mouseup 1 sleep 0.3");
  Pump(500ms);
  Sh(std::string("kill ") + pid);
  if (src) ::pclose(src);
}

TEST(Host, FileDrops) {
  // The drag source built with the sanitizers misses XDND's timed handshake.
  if (std::getenv("VESK_SANITIZER_BUILD")) GTEST_SKIP() << "not run against the sanitizer build";
  std::string a = gTmp->Write("drop/a.txt", "dropped");
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  Eval(s.H(), "__log.length = 0, 1");
  DragOnto({a}, 300, 450);
  ASSERT_TRUE(WaitEval(s.H(), "__log.some((l) => l.startsWith('drop:'))", "true", 10s)) << Eval(s.H(), "__log");
  std::string drop = Eval(s.H(), "__log.find((l) => l.startsWith('drop:'))");
  EXPECT_NE(drop.find("a.txt"), std::string::npos) << drop;
  // The coordinates of the last pointer step, not the ones passed to `DragOnto`.
  EXPECT_NE(drop.find(",302,452]"), std::string::npos) << drop;
  EXPECT_EQ(Eval(s.H(), "__log.includes('drag:true') && __log.includes('drag:false')"), "true");
  Ask(s.H(), "read", "veskShell.readAttachFile('" + a + "', 0, 0, 0)");
  EXPECT_EQ(Answer(s.H(), "read"), "{\"data\":\"ZHJvcHBlZA==\",\"eof\":true,\"size\":7}");

  // Onto the page's own drop zone, and a text drag: no drop reaches the page.
  Eval(s.H(), "__log.length = 0, 1");
  // The point lies inside the page's zone, which accepts the drag itself; the log then holds its
  // own "zone" entry and no `__veskDrop` call.
  DragOnto({a}, 100, 350);
  DragOnto({"--text", "words"}, 300, 450);
  Pump(300ms);
  EXPECT_EQ(Eval(s.H(), "__log.filter((l) => l.startsWith('drop') || l === 'zone').join()"), "\"zone\"");
}

std::vector<std::string> FolderNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  return names;
}

// Downloads go where the save dialog says, which offers a free name; none
// replaces or removes a file, and each needs a user's action in the view.
TEST(Host, DownloadsNeverReplaceAFile) {
  const std::string dl = gTmp->Path("user/下载");
  gTmp->Write("user/下载/important.txt", "old important");
  gTmp->Write("user/下载/keep.txt", "old keep");
  // With `?auto` the page starts a download by itself while loading, before any click.
  Shell s(gServers->a->BaseURL() + "/dl?auto");
  ASSERT_TRUE(s.WaitLoaded());
  Pump(500ms);
  EXPECT_FALSE(OpenChooser()) << "the page's own download";
  s.Focus();
  // The cases depend on their order: the first saves "important (1).txt", so the third, which has
  // the same name, is offered "(2)". In the third the page waits 1.5 seconds after the click, and
  // the click must still count.
  struct Case {
    std::string click, saved, bytes;
  } cases[] = {{"mousemove 60 35 click 1", "important (1).txt", "new bytes"},
               {"mousemove 60 85 click 1", "keep (1).txt", "attached"},
               {"mousemove 60 135 click 1", "important (2).txt", "new bytes"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    s.Xdo(c.click);
    GtkFileChooser* d = WaitChooser();
    ASSERT_TRUE(d);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "保存文件");
    EXPECT_TRUE(Spin([&] { return CurrentFolder(d) == dl; })) << CurrentFolder(d);
    gchar* name = gtk_file_chooser_get_current_name(d);
    EXPECT_STREQ(name, c.saved.c_str());
    g_free(name);
    if (const char* dir = std::getenv("VESK_SHOT_DIR")) Shot(std::string(dir) + "/download-" + c.bytes + ".png");
    gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    // The content is compared as well, since a file may exist before its bytes are written.
    EXPECT_TRUE(Spin([&] { return fs::exists(dl + "/" + c.saved) && testkit::ReadAll(dl + "/" + c.saved) == c.bytes; }));
  }
  // Every action was used: the page's next one (run as a gesture) is refused.
  Eval(s.H(), "dl('important.txt'), 1");
  Pump(500ms);
  EXPECT_FALSE(OpenChooser()) << "a download without a new action";
  // Cancelled: nothing is saved.
  s.Xdo("mousemove 60 35 click 1");
  GtkFileChooser* d = WaitChooser();
  ASSERT_TRUE(d);
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  // With no window shown to own a dialog, the free name is taken at once.
  s.Xdo("mousemove 60 185 click 1");
  gtk_widget_hide(s.window);
  Eval(s.H(), "__go(), 1");
  // The number is 3 because the cancelled download took no name.
  EXPECT_TRUE(Spin([&] { return fs::exists(dl + "/important (3).txt"); }));
  gtk_widget_show(s.window);
  Pump(300ms);
  // The exact list also rules out leftovers, such as partial files or anything from the refused
  // and cancelled downloads.
  EXPECT_EQ(FolderNames(dl), (std::vector<std::string>{"important (1).txt", "important (2).txt", "important (3).txt",
                                                       "important.txt", "keep (1).txt", "keep.txt"}));
  EXPECT_EQ(testkit::ReadAll(dl + "/important.txt"), "old important");
  EXPECT_EQ(testkit::ReadAll(dl + "/keep.txt"), "old keep");
  EXPECT_EQ(testkit::ReadAll(dl + "/important (3).txt"), "new bytes");
}

// Only files the user hands over count: a file URI the page itself puts on
// the clipboard or drags across the view makes nothing readable.
TEST(Host, ThePagesOwnCopiesAndDragsHandNothingOver) {
  std::string copied = gTmp->Write("own/copied.txt", "copied"), dragged = gTmp->Write("own/dragged.txt", "dragged");
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  // The page's listener puts a file address on the clipboard in place of the selection; cancelling
  // the event is what makes the browser use that data.
  Eval(s.H(), "document.addEventListener('copy', (e) => { e.clipboardData.setData('text/uri-list', 'file://" +
                  copied + "'); e.preventDefault(); }, { once: true }), document.execCommand('copy')");
  // Other programs do see the address, so the empty answer below comes from the host's decision
  // and not from an empty clipboard.
  ASSERT_EQ(TrimSpace(OutputPumping("xclip -o -selection clipboard -t text/uri-list")), "file://" + copied)
      << "the page's copy";
  Ask(s.H(), "clip", "veskShell.clipboardFiles()");
  EXPECT_EQ(Answer(s.H(), "clip"), "[]");
  // A clipboard manager takes the clipboard over with the same content: it
  // is still the page's own.
  {
    ClipboardOffer manager;
    manager.Offer({{"text/uri-list", "file://" + copied}});
    Ask(s.H(), "managed", "veskShell.clipboardFiles()");
    EXPECT_EQ(Answer(s.H(), "managed"), "[]");
  }

  Eval(s.H(), "(() => { const d = document.createElement('div'); d.draggable = true; d.textContent = 'drag me';"
              "d.style.cssText = 'position:absolute;left:600px;top:300px;width:100px;height:60px;background:#ccf';"
              "d.addEventListener('dragstart', (e) => e.dataTransfer.setData('text/uri-list', 'file://" + dragged +
                  "'));"
              "addEventListener('drop', () => __log.push('pagedrop')); document.body.append(d); })(), 1");
  Eval(s.H(), "__log.length = 0, 1");
  s.Focus();
  // Begins on the draggable box at 600,300 and ends on an empty part of the same page, so source
  // and target are one view.
  OutputPumping("xdotool mousemove 650 330 mousedown 1 sleep 0.2 mousemove 640 340 sleep 0.2 mousemove 500 400 "
                "sleep 0.2 mousemove 300 450 sleep 0.2 mousemove 302 452 sleep 0.3 mouseup 1 sleep 0.3");
  // The page's own drop event shows that the drag did arrive; without it the missing `__veskDrop`
  // call would prove nothing.
  ASSERT_TRUE(WaitEval(s.H(), "__log.includes('pagedrop')", "true")) << Eval(s.H(), "__log");
  Pump(500ms);
  EXPECT_EQ(Eval(s.H(), "__log.filter((l) => l.startsWith('drop:')).join()"), "\"\"");

  for (const std::string& path : {copied, dragged}) {
    Ask(s.H(), path, "veskShell.readAttachFile('" + path + "', 0, 0, 0)");
    EXPECT_EQ(Answer(s.H(), path), "error:未授权的附件路径") << path;
  }
}

TEST(Host, RemoteWindowsTakeNoDrops) {
  std::string a = gTmp->Write("drop/r.txt", "remote");
  Shell s(PageUrl(), {.remote = true});
  ASSERT_TRUE(s.WaitLoaded());
  Eval(s.H(), "__log.length = 0, 1");
  DragOnto({a}, 300, 450);
  Pump(300ms);
  // Not even the notice that a drag is over the view reaches a remote page.
  EXPECT_EQ(Eval(s.H(), "__log.filter((l) => l.startsWith('drop') || l.startsWith('drag')).join()"), "\"\"");
}

// A number of this process's /proc/self/status ("Threads", "VmHWM" in kB).
long Status(const std::string& key) {
  std::istringstream in(testkit::ReadAll("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  // The key was not found. Otherwise the number follows the colon; `stol` skips the blanks before
  // it and stops at a unit such as kB.
  return -1;
}

// A page that asks in a loop gets a few workers and one `_app code`, not a
// thread (and a `vesk`) per call; whoever is past the bound is told so.
TEST(Host, BridgeWorkIsBoundedAndOneCodeCommandRunsAtATime) {
  std::string fake = gTmp->Path("app/bin/fake/");
  gTmp->Write("app/bin/fake/_app code.out", "ABCDEFGHIJKLMNOPQRSTUV\n");
  // Keeps the fake command busy for two seconds, so that the calls of the loop below arrive while
  // it runs.
  gTmp->Write("app/bin/fake/_app code.sleep", "2");
  fs::remove(fake + "log");
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  long before = Status("Threads"), most = before;
  Eval(s.H(), "window.__codes = [], 1");
  Eval(s.H(), "[...Array(300)].forEach(() => veskShell.pairCode().then((c) => __codes.push(c),"
              "(e) => __codes.push('error:' + e.message))), 1");
  ASSERT_TRUE(Spin([&] {
    // Sampled on every round, so the highest number of threads during the calls is kept, not the
    // one at the end.
    most = std::max(most, Status("Threads"));
    return Eval(s.H(), "__codes.length") == "300";
  }, 60s)) << Eval(s.H(), "__codes.length");
  EXPECT_LE(most, before + 8) << "threads while the calls ran";
  // 64 calls wait for the one running command and share its output; the other 236 of the 300 are
  // refused at once.
  EXPECT_EQ(Eval(s.H(), "__codes.filter((c) => c === 'ABCDEFGHIJKLMNOPQRSTUV').length"), "64");
  EXPECT_EQ(Eval(s.H(), "__codes.filter((c) => c === 'error:操作过于频繁，请稍后重试').length"), "236");
  EXPECT_EQ(testkit::ReadAll(fake + "log"), "_app|code\n");

  // The next call after the answer runs the command again.
  Ask(s.H(), "again", "veskShell.pairCode()");
  EXPECT_EQ(Answer(s.H(), "again"), "\"ABCDEFGHIJKLMNOPQRSTUV\"");
  // The answer is not kept: once the command has ended, the next call starts it again, hence the
  // second line.
  EXPECT_EQ(testkit::ReadAll(fake + "log"), "_app|code\n_app|code\n");
  fs::remove(fake + "_app code.sleep");
  fs::remove(fake + "_app code.out");
}

// Reads of big pieces in flight wait for room: the shell holds a few pieces
// at a time, each once, however many the page asks for together.
TEST(Host, AttachReadsInFlightHoldABoundedNumberOfBytes) {
  std::string big = gTmp->Path("big/16m.bin");
  testkit::WriteAll(big, std::string(16 << 20, 'v'));
  // Grants the file directly, as a pick would, so the test needs no dialog.
  attach::AllowAttachPath(big);
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  Pump(500ms);
  // Writing 5 resets the peak memory mark to the present use. Without it `VmHWM` would still show
  // the highest point of earlier tests.
  testkit::WriteAll("/proc/self/clear_refs", "5");
  long base = Status("VmHWM");
  Eval(s.H(), "window.__reads = [], 1");
  Eval(s.H(), "[...Array(24)].forEach(() => veskShell.readAttachFile('" + big +
                  "', 0, 8 << 20, 0).then((v) => __reads.push(v.data.length + ':' + v.size + ':' + v.eof),"
                  "(e) => __reads.push('error:' + e.message))), 1");
  ASSERT_TRUE(WaitEval(s.H(), "__reads.length", "24", 60s)) << Eval(s.H(), "__reads.length");
  long grew = Status("VmHWM") - base;
  // The sanitizers keep freed memory aside, so there the peak tells nothing.
  if (!std::getenv("VESK_SANITIZER_BUILD")) {
    // 24 pieces of 8 MiB are 192 MiB, and their Base64 text another 256 MiB. Held all together
    // they would pass the limit of 300 MiB.
    EXPECT_LT(grew, 300 * 1024) << "kB more at the peak";
  }
  // 8 MiB is 8388608 bytes, or 2796203 groups of three with the last one padded, and so 11184812
  // characters. The file is twice as long, so `eof` is false.
  EXPECT_EQ(Eval(s.H(), "__reads.filter((r) => r === '11184812:16777216:false').length"), "24")
      << Eval(s.H(), "__reads.slice(0, 3)");
  // Starts at the last byte of the file, which gives one "v" and the end of the file.
  Ask(s.H(), "end", "veskShell.readAttachFile('" + big + "', 16777215, 0, 0)");
  EXPECT_EQ(Answer(s.H(), "end"), "{\"data\":\"dg==\",\"eof\":true,\"size\":16777216}");
}

// A page that keeps choosing a theme gets its last choice, applied and
// stored a few times, not once a call; its choice of what is shown does
// nothing at all.
TEST(Host, ThemeFloodsApplyAndStoreTheLastChoiceOnly) {
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  // Dark, then light again (held back, then applied): stored as light.
  Eval(s.H(), "veskShell.setTheme('Dark'), veskShell.setTheme('Light'), 1");
  ASSERT_TRUE(Spin([&] { return LoadThemeChoice() == ThemeChoice::kLight && s.theme == ThemeChoice::kLight; }));
  Pump(500ms);
  int flips = 0;
  gulong watch = g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                                  G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) { ++*static_cast<int*>(n); }),
                                  &flips);
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Watches the folder rather than the file, so a file renamed into place is noticed as well as
  // one written directly.
  ASSERT_GE(::inotify_add_watch(fd, fs::path(ShellSettingsPath()).parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  // Drains the queue, so each call counts only what happened since the last one. The descriptor
  // does not block; a read with nothing left fails and ends the loop.
  auto writes = [&] {
    int n = 0;
    alignas(inotify_event) char buf[8192];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;)
      for (char* at = buf; at < buf + got;) {
        auto* e = reinterpret_cast<inotify_event*>(at);
        if (e->len && std::string_view(e->name) == "shell.json") ++n;
        // Records vary in length because the padded name follows the fixed part.
        at += sizeof(inotify_event) + e->len;
      }
    return n;
  };
  s.themes = 0;
  // The last call of the loop has the odd index 1999 and asks for light, so the final dark differs
  // from it and from the theme at the start.
  Eval(s.H(), "[...Array(2000)].forEach((_, i) => veskShell.setTheme(i % 2 ? 'Light' : 'Dark')), "
              "veskShell.setTheme('Dark'), 1");
  ASSERT_TRUE(Spin([&] { return LoadThemeChoice() == ThemeChoice::kDark && s.theme == ThemeChoice::kDark; }, 30s));
  EXPECT_TRUE(WaitEval(s.H(), "matchMedia('(prefers-color-scheme: dark)').matches", "true"));
  Pump(1s);
  EXPECT_EQ(LoadThemeChoice(), ThemeChoice::kDark);
  int written = writes();
  EXPECT_LT(s.themes, 100);
  EXPECT_LT(flips, 100);
  EXPECT_LT(written, 100);
  // At least one store must have been seen, or the upper bound would also hold for a watch that
  // sees nothing.
  EXPECT_GE(written, 1);

  s.themes = flips = 0;
  // Asking for the choice already in force leads to no callback, no change in GTK and no write.
  Eval(s.H(), "veskShell.setTheme('Dark'), veskShell.setTheme('Dark'), 1");
  Pump(600ms);
  EXPECT_EQ(s.themes, 0);
  EXPECT_EQ(flips, 0);
  EXPECT_EQ(writes(), 0);
  // The settings object outlives this test, while the handler points at the local `flips`.
  g_signal_handler_disconnect(gtk_settings_get_default(), watch);
  ::close(fd);
  // The stored choice lasts beyond this test, so it ends on light again.
  Eval(s.H(), "veskShell.setTheme('Light'), 1");
  ASSERT_TRUE(Spin([&] { return LoadThemeChoice() == ThemeChoice::kLight; }));
}

TEST(Host, APageOpensOnlyAFewWindowsInAShortTime) {
  Shell s(PageUrl());
  // The window would agree to every request, so each refusal below comes from the host.
  s.openAnswer = true;
  ASSERT_TRUE(s.WaitLoaded());
  Eval(s.H(), "window.__opens = [], [...Array(20)].forEach((_, i) => veskShell.openWindow(location.origin + "
              "'/?popout=files&sid=s' + i).then((v) => __opens.push(JSON.stringify(v)))), 1");
  ASSERT_TRUE(WaitEval(s.H(), "__opens.length", "20"));
  // The window is asked five times only. The other fifteen requests are answered by the host
  // itself, in the same form as a refusal by the window.
  EXPECT_EQ(s.opened.size(), 5u);
  EXPECT_EQ(Eval(s.H(), "__opens.filter((v) => v === '{\"opened\":true}').length"), "5");
  EXPECT_EQ(Eval(s.H(), "__opens.filter((v) => v === '{\"opened\":false,\"reason\":\"limit\"}').length"), "15");
}

// A key the page hears may be one it scripted to follow the user's typing:
// only a pointer press lets a download go on.
TEST(Host, OnlyAPointerPressLetsADownloadGoOn) {
  Shell s(gServers->a->BaseURL() + "/dl");
  ASSERT_TRUE(s.WaitLoaded());
  s.Focus();
  s.Xdo("key k");
  // A second key, in case the first one had been taken as the action that lets a later download
  // through.
  s.Xdo("key k");
  Pump(500ms);
  EXPECT_FALSE(OpenChooser()) << "a download started on a key";
  // The same download after a click does open the dialog, so the silence before was due to the
  // key.
  s.Xdo("mousemove 60 35 click 1");
  GtkFileChooser* d = WaitChooser();
  ASSERT_TRUE(d);
  gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
}

// A blob: document the page makes is no page of the service's: no bridge.
TEST(Host, BlobDocumentsGetNoBridge) {
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  Eval(s.H(), "location.href = URL.createObjectURL(new Blob(['<title>made</title><p>made</p>'], "
              "{ type: 'text/html' })), 1");
  // The title proves that the blob document did load, so the missing bridge is not just that of a
  // page that never came.
  ASSERT_TRUE(WaitEval(s.H(), "document.title", "\"made\"")) << Eval(s.H(), "location.href");
  EXPECT_EQ(Eval(s.H(), "location.protocol + typeof window.veskShell + '/' + typeof window.__veskReply"),
            "\"blob:undefined/undefined\"");
}

// Dropped files whose names are no UTF-8 are refused in the words of the
// file dialog, in a box: the page could not be handed them.
TEST(Host, DropsOfNamesThatAreNoUtf8AreRefusedInWords) {
  if (std::getenv("VESK_SANITIZER_BUILD")) GTEST_SKIP() << "not run against the sanitizer build";
  std::string file = gTmp->Write("latin1drop/caf\xE9.txt", "x");
  Shell s(PageUrl());
  ASSERT_TRUE(s.WaitLoaded());
  Eval(s.H(), "__log.length = 0, 1");
  DragOnto({file}, 300, 450);
  GtkWidget* box = nullptr;
  // Looks for a visible message box among all windows, since the refusal is shown by the shell and
  // not in the page.
  ASSERT_TRUE(Spin([&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) box = GTK_WIDGET(l->data);
    g_list_free(tops);
    return box != nullptr;
  })) << Eval(s.H(), "__log");
  gchar* text = nullptr;
  // Returns a copy of the text, which has to be freed.
  g_object_get(box, "text", &text, nullptr);
  EXPECT_STREQ(text, "文件名含有无法识别的字符，无法添加");
  g_free(text);
  if (const char* dir = std::getenv("VESK_SHOT_DIR")) Shot(std::string(dir) + "/drop-unnamable.png");
  gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  Pump(200ms);
  EXPECT_EQ(Eval(s.H(), "__log.filter((l) => l.startsWith('drop:')).join()"), "\"\"");
}

}  // namespace
}  // namespace vesk::desktop::view

// The environment is set up before GTK starts and before any host exists, since programs and
// folders are looked up through it. The temporary folder is created before the servers and so
// outlives them.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  vesk::testkit::TempDir tmp;
  vesk::desktop::view::gTmp = &tmp;
  namespace fs = std::filesystem;
  // Takes the place of the real program by coming first in `PATH`, and appends its arguments as
  // one line to the log the navigation test reads.
  tmp.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >>" + tmp.Path("xdg-open.log") + "\n");
  fs::permissions(tmp.Path("bin/xdg-open"), fs::perms::owner_all);
  fs::create_directories(tmp.Path("app/bin/fake"));
  fs::copy_file(VESK_DESKTOP_TESTDATA "/fake-vesk", tmp.Path("app/bin/vesk"));
  fs::permissions(tmp.Path("app/bin/vesk"), fs::perms::owner_all);
  setenv("PATH", (tmp.Path("bin") + ":" + getenv("PATH")).c_str(), 1);
  setenv("VESK_HOME", tmp.Path("home").c_str(), 1);
  setenv("HOME", tmp.Path("user").c_str(), 1);
  fs::create_directories(tmp.Path("user"));
  // The download folder, read once by GLib.
  setenv("XDG_CONFIG_HOME", tmp.Path("user/.config").c_str(), 1);
  tmp.Write("user/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  unsetenv("VESK_NO_BROWSER");
  gtk_init(nullptr, nullptr);
  vesk::desktop::view::Servers servers;
  servers.Start();
  vesk::desktop::view::gServers = &servers;
  int rc = RUN_ALL_TESTS();
  // Explicit, because the thread that drops connections sits in `accept` and ends only through
  // `Stop`.
  servers.Stop();
  return rc;
}
