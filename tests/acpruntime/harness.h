// A runtime over the scripted fake ACP agent: hooks that start it with a
// log of what it received, and waits on the runtime's state.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "acpruntime/runtime.h"
#include "osutil/procgroup.h"
#include "testkit/testkit.h"
#include "wait.h"

namespace vesk::acpruntime::testing {

using namespace std::chrono_literals;

class Harness {
 public:
  Harness() { std::filesystem::create_directories(Work()); }

  std::string Work() const { return tmp.Path("work"); }
  std::string LogPath() const { return tmp.Path("agent.log"); }

  // Hooks that start the fake agent; `env` entries (KEY=VALUE) are added to
  // its environment.
  Hooks Base() {
    Hooks h;
    h.Name = "Fake";
    h.ClientInfo = {"vesk", "test"};
    h.CommandSpec = [](bool) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{FAKE_ACP_SCRIPT};
    };
    h.BuildEnv = [this](const std::string&, const std::string&) {
      std::vector<std::string> e = osutil::Environ();
      osutil::SetEnv(e, "FAKE_ACP_LOG", LogPath());
      std::lock_guard lock(mu_);
      for (const auto& [k, v] : env) osutil::SetEnv(e, k, v);
      return e;
    };
    h.OnChange = [this] { ++changes; };
    return h;
  }

  void Start(Hooks h) {
    rt = std::make_unique<Runtime>(std::move(h));
    rt->SetLogger([this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs.push_back(line);
    });
  }

  // A new session with no first message; its id.
  std::string NewSession() {
    auto [id, err] = rt->Create(Work(), "", "", "", {}, false);
    EXPECT_FALSE(err) << err->msg;
    EXPECT_FALSE(id.empty());
    return id;
  }

  RtResult<SendResult> Send(const std::string& id, const std::string& text, bool now = false,
                            bool force = false) {
    return rt->Send(id, agent::SendMsg{.Text = text, .Now = now, .Force = force});
  }

  Snap SnapOf(const std::string& id) {
    auto s = rt->Snapshot(id);
    return s ? *s : Snap{};
  }
  bool WaitStatus(const std::string& id, std::string_view status) {
    return Eventually([&] { return SnapOf(id).Status == status; });
  }
  // Waits for the end of the turn (idle and ended).
  bool WaitIdle(const std::string& id) {
    return Eventually([&] {
      Snap s = SnapOf(id);
      return s.Status == "idle" && s.Ended;
    });
  }

  // Lines of the agent's log ("<pid> <method> <text>") without the pid.
  std::vector<std::string> AgentLog() {
    std::vector<std::string> out;
    std::istringstream in(testkit::ReadAll(LogPath()));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  int Count(const std::string& line) {
    auto all = AgentLog();
    return static_cast<int>(std::count(all.begin(), all.end(), line));
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs;
  }
  bool Logged(const std::string& line) {
    auto all = Logs();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  testkit::TempDir tmp;
  std::vector<std::pair<std::string, std::string>> env;
  std::atomic<int> changes{0};
  std::unique_ptr<Runtime> rt;

 private:
  std::mutex mu_;
  std::vector<std::string> logs;  // guarded by mu_
};

}  // namespace vesk::acpruntime::testing
