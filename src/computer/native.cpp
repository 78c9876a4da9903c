#include "computer/native.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "localipc/localipc.h"
#include "osutil/procgroup.h"

namespace vesk::computer {
namespace {

// Upper bound on a launch's wait for the socket; an earlier scope deadline wins, so a scope with
// 400 ms left waits about 400 ms.
constexpr auto kSocketWait = std::chrono::milliseconds(1500);

// lstat does not follow symbolic links, so a link at this path does not count, even when it points
// at a socket.
bool isSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The helpers one program started; `stop` kills every group still there.
struct programRuns {
  std::mutex mu;
  std::vector<std::shared_ptr<osutil::ProcGroup>> groups;  // guarded by mu
  bool stopped = false;                                    // guarded by mu

  // The groups are swapped out under the lock and closed after its release, so a slow Close does
  // not hold up a launch waiting for mu. Setting the flag in the same locked section leaves no
  // gap: a launch either has its group in the swapped list or sees the flag and closes the group
  // itself.
  void stop() {
    std::vector<std::shared_ptr<osutil::ProcGroup>> all;
    {
      std::lock_guard lock(mu);
      stopped = true;
      all.swap(groups);
    }
    for (auto& g : all) (void)g->Close();
  }
};

}  // namespace

Result<osutil::UniqueFd> dialNativeSocket(const Scope&, const std::string&) {
  return Fail(Code::kUnsupported, std::string(kUnsupportedText));
}

vesk::Status launchNativeHelper(const Scope&, const std::string&) {
  return Fail(Code::kUnsupported, std::string(kUnsupportedText));
}

std::string HelperSocketPath(std::string_view home) { return fmt::format("{}/computer-helper.sock", home); }

NativeHelper HelperProgram(std::string program) {
  auto runs = std::make_shared<programRuns>();
  NativeHelper h;
  h.dial = [](const Scope& scope, const std::string& home) -> Result<osutil::UniqueFd> {
    auto conn = TRY(localipc::DialEndpoint(HelperSocketPath(home), scope.Deadline()));
    return osutil::UniqueFd(conn.ReleaseFd());
  };
  h.launch = [runs, program](const Scope& scope, const std::string& home) -> vesk::Status {
    const std::string sock = HelperSocketPath(home);
    // Only called after a dial found nobody listening: what is left there
    // belongs to a helper that is gone.
    ::unlink(sock.c_str());
    osutil::Command cmd{.program = program, .args = {sock, home}};
    cmd.err = osutil::Stdio::kInherit;
    cmd.dieWithParent = true;
    auto started = osutil::StartProcGroup(std::move(cmd));
    if (!started) return Fail(Code::kUnavailable, fmt::format("无法启动电脑控制程序：{}", started.error().message));
    std::shared_ptr<osutil::ProcGroup> g = std::move(*started);
    {
      std::lock_guard lock(runs->mu);
      if (runs->stopped) {
        (void)g->Close();
        return Fail(Code::kCanceled, "电脑控制已停止，请重新打开 Vesk 后重试");
      }
      // Exited groups are dropped on each launch, so restarting the helper repeatedly does not
      // grow the list.
      std::erase_if(runs->groups, [](const auto& old) { return old->Exited(); });
      runs->groups.push_back(g);
    }
    const auto until = std::min(Scope::Clock::now() + kSocketWait, scope.Deadline());
    while (!isSocket(sock)) {
      // Tested before the deadline, so a program that died is reported as unavailable and not as a
      // timeout.
      if (g->Exited()) return Fail(Code::kUnavailable, "电脑控制程序启动后立即退出");
      if (Scope::Clock::now() >= until || scope.Done()) {
        return Fail(Code::kTimeout, "电脑控制程序没有及时就绪");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  };
  h.stop = [runs] { runs->stop(); };
  return h;
}

std::optional<NativeHelper> NativeHelperFromEnvironment() {
  const char* program = std::getenv("VESK_COMPUTER_HELPER");
  // An unset variable gives a null pointer, so that test must precede reading the first character.
  if (program == nullptr || *program == '\0' || !config::Isolated()) return std::nullopt;
  return HelperProgram(program);
}

}  // namespace vesk::computer
