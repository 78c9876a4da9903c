// The service process and its control commands, on the real binary in a
// temporary data home.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "claude/env.h"
#include "devices/crypto.h"
#include "group/relay.h"
#include "jsx/jsx.h"
#include "osutil/procgroup.h"
#include "support/e2e_util.h"
#include "support/fake_relay/fake_relay.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ReadAll;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A data home whose service listens on free loopback ports, with its own
// runtime folder for the admin socket.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    port_ = UseFreePorts(cli_.Home());
    run_ = UseOwnRuntimeDir(cli_);
  }
  ~ServiceTest() override {
    // Never leave a service behind, whatever the test did.
    (void)cli_.Run({"stop"});
  }

  CliResult run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30s) {
    auto r = cli_.Run(args, {.timeout = timeout});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : CliResult{};
  }

  int pidFromFile() {
    std::string text = ReadAll(cli_.Home() + "/server.pid");
    return text.empty() ? 0 : std::stoi(text);
  }

  // The environment of a run started outside the harness.
  std::vector<std::string> env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("VESK_") &&
          !std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) {
        env.emplace_back(*e);
      }
    }
    env.push_back("VESK_HOME=" + cli_.Home());
    env.push_back("XDG_RUNTIME_DIR=" + run_);
    return env;
  }

  VeskCli cli_;
  int port_ = 0;
  std::string run_;
};

TEST_F(ServiceTest, StartStatusLogStop) {
  auto started = run({"start"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  EXPECT_EQ(started.out, "添加手机或别的电脑：在主机的 Vesk 应用里点「添加设备」\n");
  const int pid = pidFromFile();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(osutil::ProcessAlive(pid));
  struct stat st {};
  ASSERT_EQ(::stat((cli_.Home() + "/server.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Running again finds the service and starts nothing.
  auto again = run({"start"});
  EXPECT_EQ(again.code, 0);
  EXPECT_THAT(again.out, StartsWith("服务已在运行\n"));
  EXPECT_EQ(pidFromFile(), pid);

  auto status = run({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_THAT(
      status.out,
      StartsWith("服务运行中\n开机自启：不涉及（设了 VESK_HOME，自启只管默认的数据目录）\n程序："));

  auto log = run({"log"});
  EXPECT_EQ(log.code, 0);
  EXPECT_THAT(log.out, HasSubstr(fmt::format("Vesk 服务已启动，端口 {}", port_)));

  auto stopped = run({"stop"});
  EXPECT_EQ(stopped.code, 0);
  EXPECT_EQ(stopped.out, "服务已停止\n");
  EXPECT_FALSE(osutil::ProcessAlive(pid));
  EXPECT_FALSE(fs::exists(cli_.Home() + "/server.pid"));
  EXPECT_THAT(run({"status"}).out, StartsWith("服务未运行\n"));
}

// The children the service starts for an agent (here the version probe of
// the update check) reach this very `vesk` first on PATH, and the folders
// where agent programs live last.
TEST_F(ServiceTest, AgentChildrenFindThisVeskFirstAndTheAgentFoldersLast) {
  const std::string user = cli_.Root() + "/user", seen = cli_.Root() + "/paths.txt";
  fs::create_directories(user);
  const std::string codex = cli_.Root() + "/agents/codex";
  fs::create_directories(fs::path(codex).parent_path());
  testkit::WriteAll(codex, fmt::format("#!/bin/sh\nprintf '%s\\n' \"$PATH\" >> '{}'\n"
                                       "[ \"$1\" = --version ] && echo 'codex-cli 0.40.0' && exit 0\nexit 1\n",
                                       seen));
  fs::permissions(codex, fs::perms::owner_all);
  cli_.SetEnv("HOME", user);
  cli_.SetEnv("VESK_CODEX_BIN", codex);
  ASSERT_EQ(run({"start"}).code, 0);
  (void)run({"update", "check"});  // re-reads every agent's version
  ASSERT_TRUE(Eventually([&] { return ReadAll(seen).find('\n') != std::string::npos; }, 20s));

  const std::string line = ReadAll(seen).substr(0, ReadAll(seen).find('\n'));
  std::vector<std::string> dirs;
  for (size_t at = 0; at <= line.size();) {
    size_t colon = std::min(line.find(':', at), line.size());
    dirs.push_back(line.substr(at, colon - at));
    at = colon + 1;
  }
  ASSERT_GE(dirs.size(), 4u) << line;
  const fs::path vesk = fs::path(VeskBinary()).parent_path();
  EXPECT_TRUE(dirs.front() == vesk.lexically_normal().string() || dirs.front() == fs::canonical(vesk).string())
      << line;
  EXPECT_EQ(std::count(dirs.begin(), dirs.end(), dirs.front()), 1) << line;
  // After everything the service's own PATH holds come the agent folders
  // (and then only what the caller adds, such as the program's own folder).
  auto local = std::find(dirs.begin(), dirs.end(), user + "/.local/bin");
  ASSERT_LE(local + 3, dirs.end()) << line;
  EXPECT_THAT(std::vector<std::string>(local, local + 3),
              ::testing::ElementsAre(user + "/.local/bin", user + "/.gemini/bin", user + "/.npm-global/bin"))
      << line;
  const std::string own = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (size_t at = 0; at < own.size();) {
    size_t colon = std::min(own.find(':', at), own.size());
    const std::string dir = own.substr(at, colon - at);
    at = colon + 1;
    auto it = std::find(dirs.begin(), dirs.end(), dir);
    if (!dir.empty() && it != dirs.begin()) {
      EXPECT_LT(it, local) << dir << " in " << line;
    }
  }
}

// The agent children that a crashed service of this home left behind end
// when the next service of the home starts; the record then lists only
// children of the new service.
TEST_F(ServiceTest, StartEndsChildrenACrashedServiceLeft) {
  auto left = osutil::StartProcGroup({.program = "sleep", .args = {"300"}, .onDestroy = osutil::OnDestroy::kDetach});
  ASSERT_TRUE(left) << left.error().message;
  const int pid = (*left)->Pid();
  std::string record = cli_.Home() + "/claude-children.json";
  claude::RecordChildrenIn(record);
  claude::noteChildStarted(pid);
  claude::RecordChildrenIn("");
  ASSERT_THAT(ReadAll(record), HasSubstr(fmt::format("\"pid\":{}", pid)));

  auto started = run({"start"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  EXPECT_TRUE(Eventually([&] { return (*left)->Exited(); }, 10s));
  EXPECT_EQ(ReadAll(record), R"({"children":[]})");
  EXPECT_THAT(run({"log"}).out, HasSubstr("Claude：已结束上次服务遗留的 1 个 Claude Code 进程组"));
}

TEST_F(ServiceTest, StartThatFailsShowsTheLogAndTheError) {
  // Someone else holds the port (bound, not answering), so the daemon cannot open its entry.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto r = run({"start"});
  ::close(holder);
  EXPECT_EQ(r.code, 1);
  // The log lines come first, the error after them.
  EXPECT_THAT(r.out, HasSubstr("服务启动失败："));
  EXPECT_THAT(r.out, ::testing::EndsWith("\n启动失败，详见以上报错\n"));
  EXPECT_LT(r.out.find("服务启动失败："), r.out.find("启动失败，详见以上报错"));
}

TEST_F(ServiceTest, StopWithNothingRunning) {
  auto r = run({"stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "服务未运行\n");
}

// A service word given -h or --help prints its usage and does nothing else:
// the running service is neither stopped nor joined by another.
TEST_F(ServiceTest, HelpAfterAServiceWordOnlyPrintsItsUsage) {
  ASSERT_EQ(run({"start"}).code, 0);
  const int pid = pidFromFile();
  const std::vector<std::vector<std::string>> asks = {
      {"stop", "--help"}, {"stop", "-h"}, {"serve", "--help"}, {"start", "-h"}};
  for (const auto& args : asks) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto r = run(args, 20s);
    EXPECT_EQ(r.code, 0);
    EXPECT_THAT(r.out, StartsWith("用法：\n  vesk " + args[0] + " "));
    EXPECT_TRUE(osutil::ProcessAlive(pid));
  }
  EXPECT_EQ(pidFromFile(), pid);
  EXPECT_EQ(run({"stop"}).out, "服务已停止\n");
}

// A service word takes no option: one given anyway, a mistyped "--help"
// first of all, is refused with the word's usage and nothing is done, so the
// running service is neither stopped, nor joined, nor installed or removed.
TEST_F(ServiceTest, AServiceWordRefusesAnUnknownOption) {
  ASSERT_EQ(run({"start"}).code, 0);
  const int pid = pidFromFile();
  const std::vector<std::vector<std::string>> asks = {
      {"stop", "--he"},        {"start", "--force"},   {"serve", "--port"}, {"status", "-v"},
      {"log", "--all"},        {"install", "--now"},   {"uninstall", "-y"}, {"install-skill", "--here"},
      {"stop", "now", "--he"}};
  for (const auto& args : asks) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    auto r = run(args, 20s);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, StartsWith("未知选项 " + args.back() + "\n用法：\n  vesk " + args[0] + " "));
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(osutil::ProcessAlive(pid));
  }
  EXPECT_EQ(pidFromFile(), pid);
  EXPECT_THAT(run({"status"}).out, StartsWith("服务运行中\n"));
  EXPECT_EQ(run({"stop"}).out, "服务已停止\n");
}

TEST_F(ServiceTest, StopWithoutPidFileGoesThroughTheAdminSocket) {
  ASSERT_EQ(run({"start"}).code, 0);
  const int pid = pidFromFile();
  fs::remove(cli_.Home() + "/server.pid");  // as for a service started at logon
  auto r = run({"stop"});
  EXPECT_EQ(r.out, "服务已停止\n");
  EXPECT_TRUE(Eventually([&] { return !osutil::ProcessAlive(pid); }, 5s));
}

TEST_F(ServiceTest, SecondServeOnTheSameHomeIsRefused) {
  ASSERT_EQ(run({"start"}).code, 0);
  auto second = run({"serve"}, 15s);
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.out, HasSubstr("服务启动失败："));
  // The first service is untouched.
  EXPECT_THAT(run({"status"}).out, StartsWith("服务运行中\n"));
}

// `status` asks the service through the admin socket, the command line's
// own channel: it answers though the loopback port it was started on is no
// longer the configured one, and its relay line is a state.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// `vesk relay set` on a running daemon: the tunnel comes up at once (the
// renewal wakes the wait) and says so in tunnel.log.
TEST_F(ServiceTest, RelaySetBringsTheTunnelUp) {
  testkit::TempDir relayDir;
  auto relay = FakeRelay::Start(relayDir.Path("relay"));
  ASSERT_TRUE(relay) << relay.error().message;
  ASSERT_TRUE((*relay)->AddHomeKey("g1", cli_.Home()));
  ASSERT_EQ(run({"start"}).code, 0);
  const std::string log = cli_.Home() + "/tunnel.log";
  auto has = [&](std::string_view text) { return ReadAll(log).find(text) != std::string::npos; };
  ASSERT_TRUE(WaitUntil([&] { return has("尚未配置远程服务，等待建立隧道"); }, 10s)) << ReadAll(log);

  group::Relay r{.tenant = "acme",
                 .number = FreeRelayNumber(1),  // this host's slot
                 .domain = "relay.test",
                 .tunnel = (*relay)->TunnelAs("g1", 0)};
  const std::string access = "vesk-relay:" + devices::B64(*jsx::Marshal(jsx::Value(group::ToJSON(r))));
  auto set = run({"relay", "set", access});
  EXPECT_EQ(set.code, 0) << set.out << set.err;
  EXPECT_THAT(set.out, HasSubstr("vesk-relay key acme "));
  // Well within the 5 s poll: the renewal woke the wait.
  ASSERT_TRUE(WaitUntil([&] { return has("远程服务隧道已建立（127.0.0.1:"); }, 4s)) << ReadAll(log);
  const std::string lines = ReadAll(log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_EQ(run({"stop"}).code, 0);
}

TEST_F(ServiceTest, StatusGoesThroughTheAdminSocket) {
  ASSERT_EQ(run({"start"}).code, 0);
  UseFreePorts(cli_.Home());
  auto status = run({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_THAT(status.out, StartsWith("服务运行中\n"));
  EXPECT_THAT(status.out, HasSubstr("远程服务：还没开通远程服务："));
  EXPECT_THAT(status.out, Not(HasSubstr("该接口尚未实现")));
}

TEST_F(ServiceTest, SecondServiceOnAnotherPortIsRefused) {
  ASSERT_EQ(run({"start"}).code, 0);
  const int first = pidFromFile();
  // After a port change the new entries are free, but the home is not.
  UseFreePorts(cli_.Home());
  auto second = run({"serve"}, 15s);
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.out, HasSubstr("服务启动失败：本机管理员通道已被占用"));
  EXPECT_TRUE(osutil::ProcessAlive(first));
  EXPECT_EQ(pidFromFile(), first);
}

// Two starts at once: whichever daemon wins the home is the one recorded.
TEST_F(ServiceTest, ConcurrentStartsRecordTheServingDaemon) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CliResult a, b;
    std::thread other([&] { a = run({"start"}); });
    b = run({"start"});
    other.join();
    EXPECT_EQ(a.code, 0) << a.out;
    EXPECT_EQ(b.code, 0) << b.out;
    const int pid = pidFromFile();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(osutil::ProcessAlive(pid));
    EXPECT_EQ(run({"stop"}).out, "服务已停止\n");
    EXPECT_FALSE(osutil::ProcessAlive(pid));
    EXPECT_THAT(run({"status"}).out, StartsWith("服务未运行\n"));
  }
}

// `stop` of one home never signals the service of another, even when its
// `server.pid` names that service.
TEST_F(ServiceTest, StopOfAnotherHomeLeavesItsServiceAlone) {
  ASSERT_EQ(run({"start"}).code, 0);
  const int pid = pidFromFile();
  VeskCli other;
  UseFreePorts(other.Home());
  other.SetEnv("XDG_RUNTIME_DIR", run_);
  testkit::WriteAll(other.Home() + "/server.pid", fmt::format("{}\n", pid));
  auto r = other.Run({"stop"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "服务未运行\n");
  EXPECT_TRUE(osutil::ProcessAlive(pid));
  EXPECT_THAT(run({"status"}).out, StartsWith("服务运行中\n"));
}

TEST_F(ServiceTest, PortOutsideTheRangeIsRefused) {
  for (const char* bad : {R"({"port": 70000})", R"({"port": 65535})", R"({"tlsPort": 65536})"}) {
    SCOPED_TRACE(bad);
    testkit::WriteAll(cli_.Home() + "/config.json", bad);
    auto start = run({"start"});
    EXPECT_EQ(start.code, 1);
    EXPECT_THAT(start.out, HasSubstr("端口只能在 1 到 65535 之间"));
    auto serve = run({"serve"}, 15s);
    EXPECT_EQ(serve.code, 1);
    EXPECT_THAT(serve.out, HasSubstr("服务启动失败：config.json 里的"));
  }
}

TEST_F(ServiceTest, TestLifetimeEndsTheServiceByItself) {
  cli_.SetEnv("VESK_TEST_TTL", "1");
  const auto start = std::chrono::steady_clock::now();
  auto r = run({"serve"}, 20s);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("测试服务跑满 1s，自动停\n"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// The parent's end ends an isolated service: one started directly (`serve`)
// and one started through `vesk start` by a process that then exits.
TEST_F(ServiceTest, ParentExitEndsAnIsolatedService) {
  for (const char* word : {"serve", "start"}) {
    SCOPED_TRACE(word);
    const std::string out = cli_.Root() + "/" + word + ".out";
    std::vector<std::string> envStore = env();
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string bin = VeskBinary();
    const std::string pidPath = cli_.Home() + "/server.pid";
    int pids[2];
    ASSERT_EQ(::pipe(pids), 0);

    // The middle process starts vesk, reports its pid and exits.
    pid_t middle = ::fork();
    if (middle == 0) {
      pid_t child = ::fork();
      if (child == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        const char* argv[] = {bin.c_str(), word, nullptr};
        ::execve(bin.c_str(), const_cast<char**>(argv), envp.data());
        ::_exit(127);
      }
      if (std::string_view(word) == "start") {
        ::waitpid(child, nullptr, 0);
        // The service's pid, read before this process exits: once it has,
        // the service stops and its pid file goes.
        char buf[32] = {};
        int fd = ::open(pidPath.c_str(), O_RDONLY);
        ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : 0;
        if (fd >= 0) ::close(fd);
        child = n > 0 ? static_cast<pid_t>(std::atoi(buf)) : 0;
      } else {
        // Stay until the service is up, so that it knows who its parent was.
        for (int i = 0; i < 200; ++i) {
          char buf[4096];
          int fd = ::open(out.c_str(), O_RDONLY);
          ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : 0;
          if (fd >= 0) ::close(fd);
          buf[n > 0 ? n : 0] = '\0';
          if (std::strstr(buf, "Vesk 服务已启动") != nullptr) break;
          ::usleep(50000);
        }
      }
      (void)!::write(pids[1], &child, sizeof child);
      ::_exit(0);
    }
    ::close(pids[1]);
    pid_t child = 0;
    ASSERT_EQ(::read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pids[0]);
    ::waitpid(middle, nullptr, 0);

    const std::string logPath =
        std::string_view(word) == "serve" ? out : cli_.Home() + "/server.log";
    const int service = child;
    ASSERT_GT(service, 0) << ReadAll(out);
    EXPECT_TRUE(Eventually([&] { return !osutil::ProcessAlive(service); }, 10s)) << ReadAll(logPath);
    EXPECT_THAT(ReadAll(logPath), HasSubstr("启动它的进程已经退出，测试服务跟着停"));
    EXPECT_THAT(run({"status"}).out, StartsWith("服务未运行\n"));
  }
}

}  // namespace
}  // namespace vesk::e2e
