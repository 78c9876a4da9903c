// The program `Vesk` for real: copied into <tmp>/app beside the scripted
// fake `vesk`, under Xvfb with openbox, driven by xdotool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/loopback_http.h"
#include "testkit/testkit.h"

namespace vesk::desktop::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class App : public ::testing::Test {
 protected:
  App() : home_("VESK_HOME", tmp_.Path("home")) {
    fs::create_directories(tmp_.Path("app/bin/fake"));
    fs::copy_file(VESK_APP_BINARY, tmp_.Path("app/Vesk"));
    fs::copy_file(VESK_DESKTOP_TESTDATA "/fake-vesk", tmp_.Path("app/bin/vesk"));
    fs::permissions(tmp_.Path("app/bin/vesk"), fs::perms::owner_all);
    page_ = testsupport::LoopbackHTTP::Start([](const testsupport::HTTPRequest&, testsupport::HTTPExchange& ex) {
              ex.Reply(200, "text/html", "<title>probe</title><p>page</p>");
            }).value();
  }
  ~App() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Script(const std::string& words, const std::string& out, int code = 0) {
    tmp_.Write("app/bin/fake/" + words + ".out", out);
    tmp_.Write("app/bin/fake/" + words + ".code", std::to_string(code));
  }
  std::string Log() {
    std::string p = tmp_.Path("app/bin/fake/log");
    return fs::exists(p) ? testkit::ReadAll(p) : "";
  }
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
    WaitFor([&] { return !(id = Output("xdotool search --onlyvisible --name '^Vesk$' 2>/dev/null | head -1")).empty(); });
    return id;
  }
  // The exit code once the program has ended, or -1.
  int Exit(std::chrono::milliseconds limit = 15s) {
    int status = 0;
    bool ended = WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  testkit::TempDir tmp_;
  testkit::ScopedEnv home_;
  std::unique_ptr<testsupport::LoopbackHTTP> page_;
  pid_t pid_ = -1;
};

TEST_F(App, FailedSetupRetriesOnlyInsideTheButton) {
  Script("_app setup", "{\"ok\":false,\"error\":\"端口被占用\"}\n", 1);
  Start();
  std::string win = Window();
  ASSERT_FALSE(win.empty());
  ASSERT_TRUE(WaitFor([&] { return Log() == "_app|setup|--take-over\n"; })) << Log();
  std::this_thread::sleep_for(500ms);
  // 1180 x 760 centred on 1280 x 800: the button spans x 586..693, y 500..533.
  Output("xdotool mousemove 585 517 click 1");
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
  EXPECT_EQ(std::system(second.c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return Output("xdotool getactivewindow") == win; })) << "shown and active again";
  // No status-notifier host runs here: the close button of the page quits.
  ASSERT_TRUE(WaitFor([&] { return Log().find("_app|setup") != std::string::npos; }));
  std::this_thread::sleep_for(1s);
  Output("xdotool windowactivate --sync " + win + " key ctrl+w");
  EXPECT_EQ(Exit(), 0);
  EXPECT_NE(Log().find("_app|presence|off"), std::string::npos) << Log();
}

TEST_F(App, TermRunsTheWholeQuit) {
  Script("_app setup", "{\"mode\":\"host\",\"url\":\"" + page_->BaseURL() + "/\"}\n");
  Start();
  ASSERT_FALSE(Window().empty());
  ASSERT_TRUE(WaitFor([&] { return Log().find("_app|setup") != std::string::npos; }));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(Exit(), 0);
  EXPECT_NE(Log().find("_app|presence|off"), std::string::npos) << Log();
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
  int rc = RUN_ALL_TESTS();
  ::kill(wm, SIGTERM);
  ::waitpid(wm, nullptr, 0);
  return rc;
}
