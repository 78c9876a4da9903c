// The browser manager with Debian's chromium: the managed browser launched,
// reused and stopped, the connection it loses when the browser dies, what a
// dead service leaves behind (nothing), and outside browsers in mode "cdp".
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/manager.h"
#include "browser/manager_impl.h"
#include "config/files.h"
#include "osutil/procgroup.h"
#include "support/chromium.h"
#include "support/fake_cdp.h"
#include "support/xvfb.h"
#include "testkit/testkit.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

// Starts real chromium processes through Manager and checks them from outside, by reading /proc,
// sending signals and looking at the files under a temporary home. The ManagedChromium fixture
// points the environment at the test browser and gives its managers their home and log sink, while
// the free functions answer questions about process groups, arguments and sockets. A managed
// browser leads its own process group, so the pid read from the manager's internals is also the
// group id to wait on; tests note it before they stop or kill the browser. The last test has no
// managed browser and attaches to one started apart from the manager.
vesk::Ctx within() { return vesk::Ctx::Background().WithTimeout(30s); }

// A process that has not ended: present, and not a zombie.
bool running(int pid) {
  // For a process that is gone the file does not open, the text stays empty, no parenthesis is
  // found and the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or a ')', so
  // the last one marks its end. In "12 (a) b) S 1" it is at index 8, and the state letter S is at
  // 10.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The running processes of a process group.
std::vector<int> groupMembers(int pgid) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Folders named with digits alone are processes; entries such as "self" or "net" are passed
    // over, which also keeps std::stoi below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    // A process can end between the listing and the read, which leaves no text to parse.
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    std::string state;
    int ppid = 0, pgrp = 0;
    // After the name come state, parent and group: "S 1 812" gives group 812. Zombies are left
    // out, since a killed member that nobody has reaped yet would otherwise keep the group from
    // ever looking empty.
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

// The running processes whose command line names the profile folder (a
// process that left the browser's group would still name it).
std::vector<int> profileProcesses(const std::string& dir) {
  std::vector<int> out;
  const std::string arg = "--user-data-dir=" + dir;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline");
    // Arguments in cmdline end in a NUL. Comparing whole arguments keeps a folder whose path
    // merely begins with `dir` from matching.
    for (std::string a; std::getline(in, a, '\0');) {
      if (a == arg && running(std::stoi(name))) out.push_back(std::stoi(name));
    }
  }
  return out;
}

// Polls every 20 ms until no member is left. The group is looked at before the clock, so one that
// is already empty gives true whatever the limit. Inside, `within` is the parameter and hides the
// function of that name.
bool groupGone(int pgid, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!groupMembers(pgid).empty()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Gives an empty list for a process that has ended, as its file cannot be read.
std::vector<std::string> cmdline(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
  return out;
}

// Needs the full argument, value included. It is false for a process that is gone too, so a test
// expecting an argument to be absent relies on the browser being alive.
bool hasArg(int pid, std::string_view arg) {
  for (const auto& a : cmdline(pid))
    if (a == arg) return true;
  return false;
}

// The inodes of the listening TCP sockets of the machine (IPv4 and IPv6).
std::set<std::string> listeningInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // The two queue sizes are joined by a colon into one word, and so are the timer's two
      // numbers, which makes the inode the tenth word of the row.
      row >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // The state is in hexadecimal; 0A is LISTEN.
      if (state == "0A") out.insert(inode);
    }
  }
  return out;
}

// The socket inodes the processes hold open.
std::set<std::string> socketInodes(const std::vector<int>& pids) {
  std::set<std::string> out;
  for (int pid : pids) {
    // With the error code, the folder of a process that has just ended yields an empty loop rather
    // than an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code again;
      const std::string target = std::filesystem::read_symlink(e.path(), again).string();
      // "socket:[48213]" has 14 characters: 8 before the number and one after it, so 14 - 9 = 5
      // are kept, "48213". A link that can't be read gives an empty target and is skipped.
      if (target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
    }
  }
  return out;
}

// Runs `done` on the calling thread until it is true. The deadline is looked at only after a
// failed try, so `done` runs at least once, and a slow one can overrun the limit.
template <class F>
bool eventually(F done, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The log callback of a manager made here holds `this`. Tests keep their managers as locals, which
// end before the fixture's mutex and lines do.
class ManagedChromium : public ::testing::Test {
 protected:
  // With the outside endpoint cleared, a plain Connect goes for a managed browser whatever the
  // surrounding environment has set.
  void SetUp() override {
    env.Set("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH);
    env.Set("VESK_BROWSER_HEADLESS", "1");
    env.Set("VESK_BROWSER_CDP_WS", nullptr);
  }
  // Overwrites `home` and `log` in the options a test passes in; the other options reach the
  // manager as given.
  std::shared_ptr<Manager> make(Options o = {}) {
    o.home = home.path();
    // The line is a view, so it is copied into a string, and under the lock because the test's
    // thread may be reading the list in logged().
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    return Manager::New(std::move(o));
  }
  // Is 0 when there is no managed browser, as after a launch that failed.
  static int browserPID(Manager& m) {
    auto& in = internals(m);
    std::lock_guard lock(in.mu);
    return in.managedPID;
  }
  // The bare pointer is for comparing identity only. The lock is released on return, after which
  // the manager may drop the client, so it must not be dereferenced.
  static cdp::Client* clientOf(Manager& m) {
    auto& in = internals(m);
    std::lock_guard lock(in.mu);
    return in.client.get();
  }
  // Chromium writes this file when DevTools listens on a TCP port; a launch that uses only the
  // pipe leaves none.
  std::string portFile() const { return home.Path("browser/profile/DevToolsActivePort"); }
  bool logged(std::string_view part) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  testkit::TempDir home;
  testkit::ScopedEnv env;
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
};

TEST_F(ManagedChromium, ConnectReuseAndStop) {
  int asked = 0, released = 0;
  // The hook runs before a launch and returns a function to call when that step is over; the two
  // counters show whether the calls come in pairs.
  auto m = make({.beforeLaunch = [&]() -> Result<std::function<void()>> {
    ++asked;
    return std::function<void()>([&] { ++released; });
  }});
  auto out = m->Connect(within(), {});
  ASSERT_TRUE(out) << out.error->message;
  EXPECT_TRUE(out.status.connected);
  EXPECT_EQ(out.status.mode, "managed");
  EXPECT_TRUE(out.status.headless);
  EXPECT_TRUE(out.status.managedRunning);
  EXPECT_TRUE(out.status.chromeAvailable);
  ASSERT_FALSE(out.status.tabs.empty());
  EXPECT_EQ(out.status.activeTargetId, out.status.tabs[0].id);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(released, 1);
  // Taken now because the group has to be checked after the stop, when the manager no longer
  // reports this browser.
  const int pid = browserPID(*m);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid);  // a group of its own
  EXPECT_TRUE(hasArg(pid, "--headless=new"));
  EXPECT_TRUE(hasArg(pid, "--password-store=basic"));
  EXPECT_TRUE(hasArg(pid, "--user-data-dir=" + home.Path("browser/profile")));
  // Chromium refuses to run as root with its sandbox, so the flag must be there for root and must
  // be missing for everyone else.
  EXPECT_EQ(::geteuid() == 0, hasArg(pid, "--no-sandbox"));
  // DevTools only over the pipe: no port file, and no process of the
  // browser listens on any TCP port.
  EXPECT_TRUE(hasArg(pid, "--remote-debugging-pipe"));
  EXPECT_FALSE(std::filesystem::exists(portFile()));
  // The main process alone would be one member; more than one shows that its children stayed in
  // the group, which the checks on the whole group depend on.
  const std::vector<int> procs = groupMembers(pid);
  EXPECT_GT(procs.size(), 1u);
  // The kernel's table lists listening sockets by inode, and a descriptor's link names the same
  // inode, so comparing the two sets tells whether the browser owns a listener.
  const std::set<std::string> listening = listeningInodes(), held = socketInodes(procs);
  // With nothing held, the loop below would pass without having compared anything.
  EXPECT_FALSE(held.empty());
  for (const std::string& inode : held) EXPECT_FALSE(listening.contains(inode)) << "socket " << inode;
  struct stat st {};
  ASSERT_EQ(::stat(home.Path("browser/profile").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second connect keeps the connection.
  cdp::Client* first = clientOf(*m);
  ASSERT_TRUE(m->Connect(within(), {}));
  EXPECT_EQ(clientOf(*m), first);

  // Let go without stopping: the next connect finds the same browser.
  auto st1 = m->Disconnect(Stop::kKeepRunning);
  EXPECT_FALSE(st1.connected);
  EXPECT_TRUE(st1.managedRunning);
  EXPECT_TRUE(running(pid));
  ASSERT_TRUE(m->Connect(within(), {}));
  EXPECT_EQ(browserPID(*m), pid);
  // Two more connects added one call between them and the pid stayed the same, so the hook can run
  // without a new process following.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(released, 2);

  // Stopping closes it, with all its processes, and its port file.
  auto st2 = m->Disconnect(Stop::kStopBrowser);
  EXPECT_FALSE(st2.connected);
  EXPECT_FALSE(st2.managedRunning);
  EXPECT_TRUE(groupGone(pid));
  EXPECT_FALSE(std::filesystem::exists(portFile()));
  // And the browser.json of a managed connect names the mode.
  EXPECT_EQ(config::ReadFile(home.Path("browser.json")).value_or(""),
            "{\n  \"mode\": \"managed\",\n  \"schemaVersion\": 1\n}\n");
}

TEST_F(ManagedChromium, CloseStopsTheBrowserForGood) {
  // Both are declared before the manager, whose callback refers to them, so they are destroyed
  // after it.
  std::vector<std::string> ws;
  std::mutex wsMu;
  auto m = make({.onWSChange = [&](std::string_view u) {
    std::lock_guard lock(wsMu);
    ws.emplace_back(u);
  }});
  ASSERT_TRUE(m->Connect(within(), {}));
  const int pid = browserPID(*m);
  m->Close();
  EXPECT_TRUE(groupGone(pid));
  auto out = m->Connect(within(), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error->message, "远程浏览器管理器已关闭");
  std::lock_guard lock(wsMu);
  // At least two reports, one for the connect and one for the end; more in between are allowed.
  ASSERT_GE(ws.size(), 2u);
  // The managed browser listens on no TCP port, so this loopback address is not one of chromium's
  // own.
  EXPECT_TRUE(ws.front().starts_with("ws://127.0.0.1:"));
  EXPECT_EQ(ws.back(), "");
}

// A browser that answers nothing (its main process frozen) is asked to
// close only while the stop's deadline allows, and then killed.
TEST_F(ManagedChromium, AFrozenBrowserIsKilledAtTheStopsDeadline) {
  auto m = make();
  ASSERT_TRUE(m->Connect(within(), {}));
  const int pid = browserPID(*m);
  ASSERT_GT(pid, 0);
  // Stops the main process only. It can no longer answer a request to close, yet SIGKILL still
  // works on a stopped process.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  // The deadline is a point in time, 300 ms after the start, not a duration. The 3 s allowed below
  // leave room for a slow machine and still stay under the full polite wait.
  m->Close(started + 300ms);
  // The polite close alone would wait 6 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(groupGone(pid));
}

TEST_F(ManagedChromium, AKilledBrowserEndsTheConnection) {
  auto m = make();
  ASSERT_TRUE(m->Connect(within(), {}));
  const int pid = browserPID(*m);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The manager learns of the death through its connection some time later, so the status is
  // polled.
  ASSERT_TRUE(eventually([&] { return !m->Status().connected; }));
  // Read without further waiting: the error must already be set by the time `connected` turns
  // false.
  auto st = m->Status();
  EXPECT_EQ(st.lastError, "浏览器连接已断开");
  // Losing the connection and noticing that the process has ended are separate events, so this one
  // gets a wait of its own.
  EXPECT_TRUE(eventually([&] { return !m->Status().managedRunning; }));
  EXPECT_TRUE(groupGone(pid));
  // The next connect launches afresh.
  ASSERT_TRUE(m->Connect(within(), {}));
  EXPECT_NE(browserPID(*m), pid);
  EXPECT_EQ(m->Status().lastError, "");
}

TEST_F(ManagedChromium, AKilledServiceLeavesNoBrowser) {
  // The helper is a process of its own that opens a browser on this home and reports through its
  // piped output.
  osutil::Command cmd{.program = VESK_LAUNCH_HELPER, .args = {home.path()}, .out = osutil::Stdio::kPipe};
  auto helper = osutil::StartProcGroup(std::move(cmd));
  ASSERT_TRUE(helper) << helper.error().message;
  osutil::UniqueFd out = (*helper)->TakeStdout();
  std::string text;
  char buf[128];
  // One read may bring only part of the line. End of file or an error leaves the loop, and the
  // check below then shows what had arrived.
  while (text.find('\n') == std::string::npos) {
    const ssize_t n = ::read(out.Get(), buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(text.starts_with("ready ")) << text;
  // From "ready 4321" and a newline, the text after six characters is "4321" and the newline,
  // where std::stoi stops.
  const int pid = std::stoi(text.substr(6));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(running(pid));
  // Proves that the search finds the browser while it lives; without that, the empty result at the
  // end would mean nothing.
  ASSERT_FALSE(profileProcesses(home.Path("browser/profile")).empty());
  // SIGKILL cannot be caught, so no cleanup in the helper gets to run and the browser must end
  // without its help.
  ASSERT_EQ(::kill((*helper)->Pid(), SIGKILL), 0);  // the service alone, not its browser's group
  EXPECT_TRUE(groupGone(pid)) << ::testing::PrintToString(groupMembers(pid));
  // Looks past the group, for processes that moved to another one but still use the profile.
  EXPECT_TRUE(eventually([&] { return profileProcesses(home.Path("browser/profile")).empty(); }))
      << ::testing::PrintToString(profileProcesses(home.Path("browser/profile")));
}

TEST_F(ManagedChromium, AStalePortFileIsNotAdopted) {
  // A port nobody listens on, and a port whose answer is another browser's.
  auto fake = testsupport::FakeCDP::Start().value();
  // The forms are a dead port with a path, a live port with no path, and a live port with a path.
  // The fake server stands behind the live ones and would count a connection.
  const std::string files[] = {"1\n/devtools/browser/stale\n",
                               std::to_string(fake->Port()) + "\n",
                               std::to_string(fake->Port()) + "\n/devtools/browser/other\n"};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    home.Write("browser/profile/DevToolsActivePort", file);
    auto m = make();
    auto out = m->Connect(within(), {});
    ASSERT_TRUE(out) << out.error->message;
    EXPECT_GT(browserPID(*m), 0);  // launched, not found
    // The file may be gone or replaced; only its old text must not remain.
    EXPECT_NE(config::ReadFile(portFile()).value_or(""), file);
    EXPECT_EQ(fake->Opened(), 0);
    // The rounds share one profile folder, so this browser has to end before the next round writes
    // its file there.
    m->Close();
  }
}

TEST_F(ManagedChromium, ABrowserLeftOnTheProfileMakesRoom) {
  // A browser this manager has no pipe to (left by a service that ended
  // without stopping it) holds the profile's lock: it is ended, and a browser
  // of the manager's own starts on the folder.
  auto chrome = testsupport::HeadlessChromium::Start();
  ASSERT_TRUE(chrome) << chrome.error().message;
  auto m = make({.profileDir = (*chrome)->ProfileDir()});
  auto out = m->Connect(within(), {});
  ASSERT_TRUE(out) << out.error->message;
  // The old browser must have ended by itself from the test's point of view: the test sends it no
  // signal.
  EXPECT_TRUE((*chrome)->WaitExit(10));
  const int pid = browserPID(*m);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(hasArg(pid, "--user-data-dir=" + (*chrome)->ProfileDir()));
  EXPECT_FALSE(internals(*m).reusedWindow);
  EXPECT_FALSE(std::filesystem::exists((*chrome)->ProfileDir() + "/DevToolsActivePort"));
  EXPECT_TRUE(logged("残留的浏览器进程"));
  (void)m->Disconnect(Stop::kStopBrowser);
  EXPECT_TRUE(groupGone(pid));
}

TEST_F(ManagedChromium, ABrowserThatExitsAtOnce) {
  const std::string script = home.Write("bin/exits.sh", "#!/bin/sh\nexit 1\n");
  // Without the execute bit the script could not be started at all, which is a different failure
  // from a browser that starts and exits.
  ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
  env.Set("VESK_CHROME_BIN", script.c_str());
  int released = 0;
  auto m = make({.beforeLaunch = [&]() -> Result<std::function<void()>> {
    return std::function<void()>([&] { ++released; });
  }});
  auto out = m->Connect(within(), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error->message, "专属 Chrome 启动后意外退出");
  EXPECT_EQ(out.status.lastError, "专属 Chrome 启动后意外退出");
  EXPECT_FALSE(out.status.managedRunning);
  EXPECT_EQ(browserPID(*m), 0);
  // The function returned by the hook is called after a failed launch too; otherwise whatever it
  // holds would stay taken.
  EXPECT_EQ(released, 1);
}

TEST_F(ManagedChromium, WindowedWithADisplayHeadlessWithout) {
  auto x = testsupport::Xvfb::Start();
  ASSERT_TRUE(x) << x.error().message;
  // SetUp forced headless mode. With that cleared, and Wayland ruled out below, DISPLAY alone
  // decides between the two halves of the test.
  env.Set("VESK_BROWSER_HEADLESS", nullptr);
  env.Set("WAYLAND_DISPLAY", nullptr);
  env.Set("DISPLAY", (*x)->Display().c_str());
  {
    // The inner scope ends the first manager before a second one is made on the same home.
    auto m = make();
    auto out = m->Connect(within(), {});
    ASSERT_TRUE(out) << out.error->message;
    EXPECT_FALSE(out.status.headless);
    EXPECT_EQ(out.status.streamUnsupportedReason,
              "当前操作系统暂不支持远程浏览器实时视频流，仍可使用 vesk browser 自动化命令");
    const int pid = browserPID(*m);
    EXPECT_FALSE(hasArg(pid, "--headless=new"));
    EXPECT_FALSE(hasArg(pid, "--password-store=basic"));
    EXPECT_TRUE(hasArg(pid, "--window-size=1440,1040"));
    // Guarded like a windowed browser: its tabs open in the background.
    EXPECT_TRUE(internals(*m).shouldGuardManagedFocus());
    (void)m->Disconnect(Stop::kStopBrowser);
    EXPECT_TRUE(groupGone(pid));
  }
  // With neither display variable set, the same options now give a headless browser instead of a
  // failed launch.
  env.Set("DISPLAY", nullptr);
  auto m = make();
  auto out = m->Connect(within(), {});
  ASSERT_TRUE(out) << out.error->message;
  EXPECT_TRUE(out.status.headless);
  EXPECT_TRUE(hasArg(browserPID(*m), "--headless=new"));
}

TEST(OutsideChromium, AttachesInModeCDP) {
  testkit::ScopedEnv env;
  env.Set("VESK_BROWSER_CDP_WS", nullptr);
  env.Set("VESK_BROWSER_HEADLESS", "1");
  auto chrome = testsupport::HeadlessChromium::Start();
  ASSERT_TRUE(chrome) << chrome.error().message;
  testkit::TempDir home;
  auto m = Manager::New({.home = home.path()});
  auto& in = internals(*m);
  // The counterpart of the fixture's clientOf, again for comparing pointers under the lock.
  auto current = [&] {
    std::lock_guard lock(in.mu);
    return in.client.get();
  };

  const std::string http = fmt::format("http://127.0.0.1:{}", (*chrome)->Port());
  auto out = m->Connect(within(), {.endpoint = http});
  ASSERT_TRUE(out) << out.error->message;
  EXPECT_EQ(out.status.mode, "cdp");
  EXPECT_EQ(out.status.endpoint, fmt::format("127.0.0.1:{}", (*chrome)->Port()));
  EXPECT_FALSE(out.status.managedRunning);
  cdp::Client* first = current();
  ASSERT_TRUE(m->Connect(within(), {.endpoint = http}));
  EXPECT_NE(current(), first);  // an http endpoint resolves anew

  ASSERT_TRUE(m->Connect(within(), {.endpoint = (*chrome)->WSURL()}));
  first = current();
  env.Set("VESK_BROWSER_CDP_WS", (*chrome)->WSURL().c_str());
  // Asks for "managed", but the variable names the address that is already connected, so the
  // connection is kept and no browser is launched.
  ASSERT_TRUE(m->Connect(within(), {.mode = "managed"}));
  EXPECT_EQ(current(), first);

  // Letting an outside browser go never stops it.
  (void)m->Disconnect(Stop::kStopBrowser);
  // The wait must run out with the browser still alive, although the call above asked for a stop.
  EXPECT_FALSE((*chrome)->WaitExit(1));
}

}  // namespace
}  // namespace vesk::browser
