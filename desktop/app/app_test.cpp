// The program `Vesk` for real: copied into <tmp>/app beside the scripted
// fake `vesk`, under Xvfb with openbox, driven by xdotool.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/loopback_http.h"
#include "testkit/testkit.h"

namespace vesk::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built program as a child process and judges it from outside: windows through xdotool,
// calls to the fake command through its log, and page answers through requests to /report. Each
// test gets its own App fixture with a temporary home, a copied program folder and a loopback page
// server, while one window manager started in main serves them all. A test first writes the fake's
// answers and the page's script, then calls Start, and then polls, since the program, the page and
// the display work at their own pace. Shell output comes back with trailing newlines and spaces
// trimmed, so it can be compared directly.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Tests the condition before the deadline, so it runs at least once, then again after pauses of 50
// ms. The limit does not interrupt a condition that itself takes long. Some callers pass one with
// effects, such as reaping the child or moving the mouse.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The main page opens what its query names, one a second, and reports
// each answer.
constexpr char kMainPage[] = R"HTML(<title>probe</title><p>page</p><script src="/plan.js"></script><script>
(async () => {
  for (const u of (window.__plan || [])) {
    const r = await veskShell.openWindow(location.origin + u).then((v) => JSON.stringify(v), (e) => 'error:' + e.message);
    await fetch('/report?' + encodeURIComponent(r));
    await new Promise((ok) => setTimeout(ok, 700));
  }
})();
</script>)HTML";

// tmp_ is declared before home_ because home_ takes its path from it. The scripts and the page
// must be set before Start, as the program and its page may ask for them from then on.
class App : public ::testing::Test {
 protected:
  App() : home_("VESK_HOME", tmp_.Path("home")) {
    fs::create_directories(tmp_.Path("app/bin/fake"));
    fs::copy_file(VESK_APP_BINARY, tmp_.Path("app/Vesk"));
    fs::copy_file(VESK_DESKTOP_TESTDATA "/fake-vesk", tmp_.Path("app/bin/vesk"));
    // The copy must be executable whatever mode the test data has.
    fs::permissions(tmp_.Path("app/bin/vesk"), fs::perms::owner_all);
    page_ = testsupport::LoopbackHTTP::Start([this](const testsupport::HTTPRequest& req,
                                                    testsupport::HTTPExchange& ex) {
              if (req.path == "/report") {
                std::lock_guard lock(mu_);
                // Kept percent-encoded as it came, so the tests compare with encoded text such as
                // `%7B%22opened%22%3Atrue%7D`.
                reports_.push_back(req.target.substr(req.target.find('?') + 1));
                return ex.Reply(200, "text/plain", "");
              }
              if (req.path == "/plan.js") return ex.Reply(200, "text/javascript", planScript_);
              if (req.target.find("popout=") != std::string::npos) {
                // The tests look for windows named exactly `first` or `second`, so they also need
                // the ` · Vesk` suffix to be gone from the window's name.
                std::string t = req.target.find("sid=s2") != std::string::npos ? "second" : "first";
                return ex.Reply(200, "text/html; charset=utf-8", "<title>" + t + " · Vesk</title><p>popout</p>");
              }
              ex.Reply(200, "text/html", kMainPage);
            }).value();
  }
  ~App() override {
    // pid_ is -1 when nothing was started or Exit has already collected the child. Otherwise a
    // child that ended by itself is checked for a signal, and one still running is killed and
    // reaped so that it does not reach into the next test.
    if (pid_ > 0) {
      // A GTK critical (fatal in these tests) ends the program by a signal.
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        EXPECT_FALSE(WIFSIGNALED(status)) << "Vesk ended by signal " << WTERMSIG(status);
        pid_ = -1;
        return;
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The words name the files, spaces included: `_app setup` gives `_app setup.out` with the output
  // and `_app setup.code` with the exit code as text.
  void Script(const std::string& words, const std::string& out, int code = 0) {
    tmp_.Write("app/bin/fake/" + words + ".out", out);
    tmp_.Write("app/bin/fake/" + words + ".code", std::to_string(code));
  }
  // Empty while the fake has logged nothing. A call is one line with its arguments joined by bars,
  // as `_app|setup|--take-over`, so comparing the whole log also proves that there was no further
  // call.
  std::string Log() {
    std::string p = tmp_.Path("app/bin/fake/log");
    return fs::exists(p) ? testkit::ReadAll(p) : "";
  }
  // Returns at once, without waiting for a window. The child inherits VESK_HOME from home_; if
  // exec fails it leaves by _exit, so the copied test process runs no destructors or further
  // tests.
  void Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string exe = tmp_.Path("app/Vesk");
      ::execl(exe.c_str(), exe.c_str(), nullptr);
      ::_exit(127);
    }
  }
  std::string Window() {
    std::string id;
    // The anchors keep out windows whose name merely contains the word. The id stays empty if none
    // shows within the default limit, and callers assert on that.
    WaitFor([&] { return !(id = Output("xdotool search --onlyvisible --name '^Vesk$' 2>/dev/null | head -1")).empty(); });
    return id;
  }
  // The exit code once the program has ended, or -1.
  int Exit(std::chrono::milliseconds limit = 15s) {
    int status = 0;
    // A timeout leaves pid_ as it was, so `Exit(1s) == -1` serves as a check that the program
    // still runs, and Exit can be called again later. After success pid_ is cleared, since a
    // reaped number may pass to another process.
    bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    // An end by signal becomes 128, so it cannot pass for a clean exit of 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  std::vector<std::string> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::string Geometry(const std::string& title) {
    std::string id = Output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1");
    if (id.empty()) return "";
    // The second line reads like `  Position: 100,60 (screen: 0)`; with its spaces squeezed, the
    // third field is `100,60`.
    return Output("xdotool getwindowgeometry " + id + " | sed -n 2p | tr -s ' ' | cut -d' ' -f3");
  }
  int Count(const std::string& title) {
    std::string ids = Output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
    // Output has trimmed the last newline, so two ids hold one newline and count as 2; empty
    // output is handled apart, or it would count as 1.
    return ids.empty() ? 0 : static_cast<int>(std::count(ids.begin(), ids.end(), '\n')) + 1;
  }

  std::mutex mu_;
  std::vector<std::string> reports_;  // guarded by mu_
  testkit::TempDir tmp_;
  testkit::ScopedEnv home_;
  std::unique_ptr<testsupport::LoopbackHTTP> page_;
  pid_t pid_ = -1;
  std::vector<std::string> plan_;
  // Turns `/a` and `/b` into `window.__plan = ['/a','/b',];`. The entries are not escaped, so they
  // must hold no single quote.
  void setPlan(std::vector<std::string> plan) {
    std::string js = "window.__plan = [";
    for (const std::string& u : plan) js += "'" + u + "',";
    js += "];";
    plan_ = std::move(plan);
    planScript_ = js;
  }
  // What /plan.js answers. Left empty it defines no plan, and the main page then opens nothing.
  std::string planScript_;
};

TEST_F(App, FailedSetupRetriesOnlyInsideTheButton) {
  Script("_app setup", "{\"ok\":false,\"error\":\"端口被占用\"}\n", 1);
  Start();
  std::string win = Window();
  ASSERT_FALSE(win.empty());
  // The failed first set-up is the only call so far, which shows that nothing retries by itself.
  ASSERT_TRUE(WaitFor([&] { return Log() == "_app|setup|--take-over\n"; })) << Log();
  std::this_thread::sleep_for(500ms);
  // 1180 x 760 centred on 1280 x 800: the button spans x 586..693, y 500..533.
  Output("xdotool mousemove 585 517 click 1");
  // Gives a wrong retry time to reach the log before it is checked; the click at 585 was one pixel
  // left of the button.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Log(), "_app|setup|--take-over\n");
  Output("xdotool mousemove 587 517 click 1");
  EXPECT_TRUE(WaitFor([&] { return Log() == "_app|setup|--take-over\n_app|setup\n"; })) << Log();
}

TEST_F(App, SecondStartShowsTheFirstAndClosingQuitsWithoutATray) {
  Script("_app setup", "{\"mode\":\"host\",\"url\":\"" + page_->BaseURL() + "/\"}\n");
  Start();
  std::string win = Window();
  ASSERT_FALSE(win.empty());
  Output("xdotool windowminimize --sync " + win);
  std::string second = tmp_.Path("app/Vesk");
  // system waits for the second program to end, so this also shows that it does not stay running
  // beside the first.
  EXPECT_EQ(std::system(second.c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return Output("xdotool getactivewindow") == win; })) << "shown and active again";
  // No status-notifier host runs here: the close button of the page quits.
  ASSERT_TRUE(WaitFor([&] { return Log().find("_app|setup") != std::string::npos; }));
  // The set-up's log line comes before the page has loaded; the pause lets the page take the key.
  std::this_thread::sleep_for(1s);
  Output("xdotool windowactivate --sync " + win + " key ctrl+w");
  EXPECT_EQ(Exit(), 0);
  EXPECT_NE(Log().find("_app|presence|off"), std::string::npos) << Log();
}

TEST_F(App, PopoutsMatchAndCascade) {
  // The page's plan comes in through a script the test serves at /plan.js.
  Script("_app setup", "{\"mode\":\"host\",\"url\":\"" + page_->BaseURL() + "/\"}\n");
  // A remembered size that leaves room on the 1280 x 800 screen for the cascade.
  tmp_.Write("home/popouts.json", "{\"ToolPopoutWidth\":600,\"ToolPopoutHeight\":420}");
  // The first two are equal and must share one window; the third differs in its sid and must get
  // its own. The page awaits each answer before the next, so the reports arrive in this order.
  setPlan({"/?popout=files&sid=s1", "/?popout=files&sid=s1", "/?popout=files&sid=s2"});
  Start();
  ASSERT_TRUE(WaitFor([&] { return Reports().size() == 3; }, 20s));
  auto r = Reports();
  EXPECT_EQ(r[0], "%7B%22opened%22%3Atrue%7D");
  EXPECT_EQ(r[1], "%7B%22opened%22%3Atrue%7D") << "brought forward";
  EXPECT_EQ(r[2], "%7B%22opened%22%3Atrue%7D");
  EXPECT_TRUE(WaitFor([&] { return Count("first") == 1 && Count("second") == 1; })) << Output("for w in $(xdotool search --onlyvisible --name '.*'); do xdotool getwindowname $w; done");
  std::string a, b;
  // Both windows must have a position before the offsets are compared; the second is asked for
  // only once the first has one.
  WaitFor([&] { return !(a = Geometry("first")).empty() && !(b = Geometry("second")).empty(); });
  int ax = 0, ay = 0, bx = 0, by = 0;
  ASSERT_EQ(std::sscanf(a.c_str(), "%d,%d", &ax, &ay), 2) << a;
  ASSERT_EQ(std::sscanf(b.c_str(), "%d,%d", &bx, &by), 2) << b;
  EXPECT_EQ(bx - ax, 28);
  EXPECT_EQ(by - ay, 28);
}

TEST_F(App, WithoutASessionBusItExitsOne) {
  // The address names a socket that does not exist, so the connection to the bus fails whatever
  // bus the tests run under.
  std::string cmd = "env -u DBUS_SESSION_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS=unix:path=" + tmp_.Path("none") + " " +
                    tmp_.Path("app/Vesk") + " 2>/dev/null";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(Log(), "") << "no setup without the one-instance check";
}

// The tray item as the fake status-notifier host sees it: its bus name,
// object path and menu path.
struct TrayItem {
  std::string name, path, menu;
  std::string Call(const std::string& path, const std::string& method, const std::string& args) const {
    // Errors are merged into the result, so a failed call shows up in the assertion's message. The
    // arguments go through the shell, so callers quote them.
    return Output("gdbus call --session --dest " + name + " --object-path " + path + " --method " + method + " " +
                  args + " 2>&1");
  }
  // Parent 0 with depth -1 asks for the whole menu tree, and the empty list for its full set of
  // properties.
  std::string Layout() const { return Call(menu, "com.canonical.dbusmenu.GetLayout", "0 'int32 -1' '@as []'"); }
  // Clicks the menu item with that label.
  bool Click(const std::string& label) const {
    std::string layout = Layout();
    std::string id;
    // `[^}]*` keeps the match within one item's properties, so the number is the id of the item
    // with that label: `(6, {'label': <'退出 Vesk'>` gives 6. A label not in the menu gives false.
    if (!RE2::PartialMatch(layout, "\\((\\d+), \\{[^}]*'label': <'" + RE2::QuoteMeta(label) + "'>", &id)) return false;
    Call(menu, "com.canonical.dbusmenu.Event", id + " clicked '<0>' 0");
    return true;
  }
};

TEST_F(App, TrayMenuShowsCopiesAndQuits) {
  Script("_app setup", "{\"mode\":\"host\",\"url\":\"" + page_->BaseURL() + "/\"}\n");
  Script("_app pair copy", "{\"info\":\"vesk-pair:tray\",\"expires\":1,\"name\":\"pc\"}\n");
  std::string items = tmp_.Path("tray-items");
  pid_t tray = ::fork();
  if (tray == 0) {
    ::execl(VESK_DESKTOP_TESTDATA "/fake-tray.py", "fake-tray.py", items.c_str(), nullptr);
    ::_exit(127);
  }
  // The fake host has to be on the bus before the program starts and looks for it.
  std::this_thread::sleep_for(1s);
  Start();
  std::string win = Window();
  ASSERT_FALSE(win.empty());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(items) && !testkit::ReadAll(items).empty(); })) << "never registered";
  TrayItem t;
  // The file holds the bus name and the object path, parted by white space.
  std::istringstream(testkit::ReadAll(items)) >> t.name >> t.path;
  std::string menu = t.Call(t.path, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem Menu");
  ASSERT_TRUE(RE2::PartialMatch(menu, "'(/[^']*)'", &t.menu)) << menu;
  // The menu can be filled after the item is registered, so its last entry is waited for before
  // the order is checked.
  ASSERT_TRUE(WaitFor([&] { return t.Layout().find("退出 Vesk") != std::string::npos; })) << t.Layout();
  std::string layout = t.Layout();
  size_t at = 0;
  for (const char* label : {"Vesk v", "显示 Vesk", "复制配对信息", "检查更新…", "打开数据目录", "退出 Vesk"}) {
    // Each search starts where the previous label was found, so the labels must also come in this
    // order. A missing label leaves the start where it was, and the later ones are still checked.
    size_t found = layout.find(label, at);
    EXPECT_NE(found, std::string::npos) << label;
    if (found != std::string::npos) at = found;
  }

  // With a tray host, closing only hides; the middle click shows again.
  ASSERT_TRUE(WaitFor([&] { return Log().find("_app|setup") != std::string::npos; }));
  std::this_thread::sleep_for(1s);
  Output("xdotool windowactivate --sync " + win + " key ctrl+w");
  EXPECT_TRUE(WaitFor([&] { return Output("xdotool search --onlyvisible --name '^Vesk$'").empty(); }));
  EXPECT_EQ(Exit(1s), -1) << "still running";
  t.Call(t.path, "org.kde.StatusNotifierItem.SecondaryActivate", "0 0");
  EXPECT_FALSE(Window().empty());

  ASSERT_TRUE(t.Click("复制配对信息"));
  EXPECT_TRUE(WaitFor([] { return Output("xclip -o -selection clipboard 2>/dev/null") == "vesk-pair:tray"; }));
  // The second line of the search is a second visible window of that name, beside the main one.
  EXPECT_TRUE(WaitFor([] { return !Output("xdotool search --onlyvisible --name '^Vesk$' | sed -n 2p").empty(); }))
      << "the box";

  // A tray host that restarts gets the icon back, menu and all.
  ::kill(tray, SIGTERM);
  ::waitpid(tray, nullptr, 0);
  // A new file, as the old one still holds the first registration and would end the wait at once.
  std::string again = tmp_.Path("tray-items-again");
  tray = ::fork();
  if (tray == 0) {
    ::execl(VESK_DESKTOP_TESTDATA "/fake-tray.py", "fake-tray.py", again.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return fs::exists(again) && !testkit::ReadAll(again).empty(); }))
      << "never registered again";
  TrayItem back;
  std::istringstream(testkit::ReadAll(again)) >> back.name >> back.path;
  menu = back.Call(back.path, "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem Menu");
  ASSERT_TRUE(RE2::PartialMatch(menu, "'(/[^']*)'", &back.menu)) << menu;
  ASSERT_TRUE(WaitFor([&] { return back.Layout().find("退出 Vesk") != std::string::npos; })) << back.Layout();
  EXPECT_EQ(Exit(1s), -1) << "still running";

  ASSERT_TRUE(back.Click("退出 Vesk"));
  EXPECT_EQ(Exit(), 0);
  EXPECT_NE(Log().find("_app|presence|off"), std::string::npos) << Log();
  ::kill(tray, SIGTERM);
  ::waitpid(tray, nullptr, 0);
}

// Without a window manager the tray menu's rebuild after set-up raised a
// GTK critical; on a display of its own the program must come through it.
TEST_F(App, NoCriticalOnADisplayWithoutAWindowManager) {
  Script("_app setup", "{\"mode\":\"host\",\"url\":\"" + page_->BaseURL() + "/\"}\n");
  // Set directly rather than through setPlan: the page reports first and then closes, so the
  // report tells a page that loaded from a program that ended early.
  planScript_ = "fetch('/report?loaded').then(() => veskShell.winClose());";
  testkit::ScopedEnv fatal("G_DEBUG", "fatal-criticals");
  // pid_ is that of xvfb-run, which finds a free display and passes on the exit status of the
  // program it runs.
  pid_ = ::fork();
  if (pid_ == 0) {
    std::string exe = tmp_.Path("app/Vesk");
    ::execlp("xvfb-run", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24", exe.c_str(), nullptr);
    ::_exit(127);
  }
  auto ended = [&] {
    siginfo_t si{};
    // WNOWAIT leaves the ended child uncollected, so Exit can still read its status. si starts at
    // zero, and si_pid stays 0 while the child runs.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid_;
  };
  EXPECT_TRUE(WaitFor([&] { return !Reports().empty() || ended(); }, 30s));
  EXPECT_FALSE(Reports().empty()) << "the page never loaded";
  // No tray host either: the page's close quits.
  EXPECT_EQ(Exit(30s), 0);
}

TEST_F(App, TermRunsTheWholeQuit) {
  Script("_app setup", "{\"mode\":\"host\",\"url\":\"" + page_->BaseURL() + "/\"}\n");
  Start();
  ASSERT_FALSE(Window().empty());
  // The signal must come after set-up, so that there is a presence to turn off. An unhandled
  // SIGTERM would make Exit return 128.
  ASSERT_TRUE(WaitFor([&] { return Log().find("_app|setup") != std::string::npos; }));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Exit(), 0);
  EXPECT_NE(Log().find("_app|presence|off"), std::string::npos) << Log();
}

TEST_F(App, TheSessionManagersLogoutRunsTheWholeQuit) {
  Script("_app setup", "{\"mode\":\"host\",\"url\":\"" + page_->BaseURL() + "/\"}\n");
  std::string client = tmp_.Path("session-client");
  pid_t session = ::fork();
  if (session == 0) {
    ::execl(VESK_DESKTOP_TESTDATA "/fake-session.py", "fake-session.py", client.c_str(), nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(1s);
  Start();
  ASSERT_FALSE(Window().empty());
  // The logout must not come before the program has registered with the fake session manager; the
  // program itself is sent no signal here.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(client) && !testkit::ReadAll(client).empty(); }))
      << "never registered";
  ASSERT_TRUE(WaitFor([&] { return Log().find("_app|setup") != std::string::npos; }));
  ::kill(session, SIGUSR1);
  EXPECT_EQ(Exit(), 0);
  EXPECT_NE(Log().find("_app|presence|off"), std::string::npos) << Log();
  ::kill(session, SIGTERM);
  ::waitpid(session, nullptr, 0);
}

// The window's place on the screen, as the window manager shows it.
struct Place {
  int x = 0, y = 0;
};
Place PlaceOf(const std::string& win) {
  Place p;
  std::string out = Output("xdotool getwindowgeometry --shell " + win);
  // Skips the window id and reads the two coordinates; if the window is gone they stay 0.
  std::sscanf(out.c_str(), "WINDOW=%*d\nX=%d\nY=%d", &p.x, &p.y);
  return p;
}

// A header that moves the window as the web app's does: a press, then a
// move of a few pixels with the button held asks the shell to move it.
constexpr char kHeaderPage[] = R"JS(
document.body.style.margin = '0';
const bar = document.createElement('div');
bar.style.cssText = 'position:fixed;left:0;top:0;right:0;height:40px;background:#ccd';
document.body.append(bar);
let armed = null;
bar.addEventListener('pointerdown', (e) => { armed = { x: e.screenX, y: e.screenY }; fetch('/report?down'); });
addEventListener('pointermove', (e) => {
  if (!armed || !(e.buttons & 1)) return;
  if (Math.abs(e.screenX - armed.x) < 3 && Math.abs(e.screenY - armed.y) < 3) return;
  armed = null;
  veskShell.winDrag();
});
addEventListener('pointerup', () => { armed = null; });
let hover = '';
window.__veskDrag = (on, x, y) => { if (on && x !== undefined) hover = x + ',' + y; };
window.__veskDrop = (list, x, y) => fetch('/report?' + encodeURIComponent('drop:' + list.length + ':' + x + ',' + y + ' over ' + hover));
fetch('/report?loaded');
)JS";

// The window manager takes the release of a press that moved the window;
// the view must not be left believing the button is still down, or every
// second move by the header does nothing.
TEST_F(App, EveryDragByTheHeaderMovesTheWindow) {
  Script("_app setup", "{\"mode\":\"host\",\"url\":\"" + page_->BaseURL() + "/\"}\n");
  planScript_ = kHeaderPage;
  Start();
  std::string win = Window();
  ASSERT_FALSE(win.empty());
  ASSERT_TRUE(WaitFor([&] { return !Reports().empty(); }, 30s)) << "the page never loaded";
  std::this_thread::sleep_for(500ms);
  // One drag would not do, since a button state left over from the first shows only at the second.
  for (int drag = 0; drag < 3; ++drag) {
    SCOPED_TRACE("drag " + std::to_string(drag));
    Place from = PlaceOf(win);
    // 20 pixels down is the middle of the 40 pixel header.
    int x = from.x + 300, y = from.y + 20;
    Output("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
    int d = 0;
    bool moved = WaitFor([&] {
      // Moves in steps of 10 up to 150. The first step passes the page's threshold of 3 pixels,
      // and the later ones give the window manager motion to follow once it has taken over.
      d = std::min(d + 10, 150);
      Output("xdotool mousemove " + std::to_string(x + d) + " " + std::to_string(y + d / 2));
      Place now = PlaceOf(win);
      return now.x > from.x && now.y > from.y;
    }, 10s);
    Output("xdotool mouseup 1");
    EXPECT_TRUE(moved) << "the window stayed at " << from.x << "," << from.y;
    std::this_thread::sleep_for(700ms);
  }
}

// On a fresh start the window manager placed the window and it never moved:
// the drag and the drop still reach the page in the view's own coordinates.
TEST_F(App, DropsLandInTheViewsCoordinatesBeforeTheWindowMoved) {
  // The drag source built with the sanitizers misses XDND's timed handshake.
  if (std::getenv("VESK_SANITIZER_BUILD")) GTEST_SKIP() << "not run against the sanitizer build";
  Script("_app setup", "{\"mode\":\"host\",\"url\":\"" + page_->BaseURL() + "/\"}\n");
  planScript_ = kHeaderPage;
  std::string file = tmp_.Write("dropped.txt", "dropped");
  Start();
  std::string win = Window();
  ASSERT_FALSE(win.empty());
  ASSERT_TRUE(WaitFor([&] { return !Reports().empty(); }, 30s)) << "the page never loaded";
  Place at = PlaceOf(win);
  // At 0,0 screen and view coordinates would be the same, and the test could not tell them apart.
  ASSERT_GT(at.x, 0) << "centred on the screen";
  pid_t src = ::fork();
  if (src == 0) {
    ::execl(VESK_DRAG_SOURCE, VESK_DRAG_SOURCE, file.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return !Output("xdotool search --onlyvisible --pid " + std::to_string(src)).empty(); }));
  std::this_thread::sleep_for(800ms);
  // A press on the source and a short move begin the drag, then the pointer goes over the window.
  // The pauses leave time for the drag's messages between the steps.
  Output("xdotool mousemove 1050 50 mousedown 1 sleep 0.2 mousemove 1040 60 sleep 0.2 mousemove 600 300 sleep 0.2 "
         "mousemove 600 400 sleep 0.2 mousemove 602 402 sleep 0.3 mouseup 1 sleep 0.3");
  // The page heard the drag hover where it was, last at 600,400 or 602,402.
  auto at2 = [&](int x, int y) { return std::to_string(x - at.x) + "%2C" + std::to_string(y - at.y); };
  std::string want = "drop%3A1%3A" + at2(602, 402) + "%20over%20";
  bool dropped = WaitFor([&] {
    for (const std::string& r : Reports())
      if (r == want + at2(602, 402) || r == want + at2(600, 400)) return true;
    return false;
  }, 10s);
  ::kill(src, SIGKILL);
  ::waitpid(src, nullptr, 0);
  std::string seen;
  for (const std::string& r : Reports()) seen += r + " ";
  EXPECT_TRUE(dropped) << "want " << want << ", seen " << seen;
}

}  // namespace
}  // namespace vesk::desktop::app

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // A window manager: activation and minimising need one.
  pid_t wm = ::fork();
  if (wm == 0) {
    ::execlp("openbox", "openbox", nullptr);
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The result is kept, so that the window manager can be ended and reaped before it is returned.
  int rc = RUN_ALL_TESTS();
  ::kill(wm, SIGTERM);
  ::waitpid(wm, nullptr, 0);
  return rc;
}
