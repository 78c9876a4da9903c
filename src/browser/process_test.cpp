// Ending what is left on a profile folder: found by its --user-data-dir,
// ended by process group, by force when it ignores the polite signal, and
// nothing of another folder.
#include <signal.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "browser/manager_impl.h"
#include "osutil/procgroup.h"
#include "testkit/testkit.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A shell in a group of its own that names `dir` the way a browser does, with
// a child of its own; `ignoreTerm` makes both deaf to SIGTERM.
std::unique_ptr<osutil::ProcGroup> leftover(const std::string& dir, bool ignoreTerm) {
  const std::string script = std::string(ignoreTerm ? "trap '' TERM; " : "") + "sleep 300 & wait";
  osutil::Command cmd{.program = "/bin/sh", .args = {"-c", script, "sh", "--user-data-dir=" + dir}};
  auto pg = osutil::StartProcGroup(std::move(cmd));
  EXPECT_TRUE(pg) << pg.error().message;
  return pg ? std::move(*pg) : nullptr;
}

TEST(ProfileLeftovers, EndedByGroupPolitelyOrByForce) {
  testkit::TempDir home;
  const std::string mine = home.Path("profile"), other = home.Path("other");
  struct Case {
    const char* name;
    bool ignoreTerm;
  } cases[] = {{"leaves on SIGTERM", false}, {"ignores SIGTERM", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto left = leftover(mine, c.ignoreTerm);
    auto bystander = leftover(other, false);
    ASSERT_TRUE(left && bystander);
    ASSERT_TRUE(eventually([&] { return listProfileProcesses(mine).size() == 1; }));
    cleanupReusedProfileChrome(mine, 300ms);
    // The whole group went, the shell's child too.
    EXPECT_TRUE(left->WaitFor(5s).has_value());
    EXPECT_TRUE(listProfileProcesses(mine).empty());
    EXPECT_TRUE(eventually([&] { return ::kill(-left->Pid(), 0) != 0; }));
    EXPECT_EQ(listProfileProcesses(other).size(), 1u);
    EXPECT_FALSE(bystander->Exited());
  }
}

// Processes that end while the list reads their command lines: each read
// that fails (the process went between opening and reading) counts as gone,
// never as a failure of the whole scan.
TEST(ProfileLeftovers, ListingWhileProcessesComeAndGo) {
  testkit::TempDir home;
  const std::string dir = home.Path("profile");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      osutil::Command cmd{.program = "/bin/sh", .args = {"-c", ":", "sh", "--user-data-dir=" + dir}};
      if (auto pg = osutil::StartProcGroup(std::move(cmd))) (void)(*pg)->Wait();
    }
  });
  for (int i = 0; i < 3000; ++i) EXPECT_NO_THROW((void)listProfileProcesses(dir));
  stop = true;
  churn.join();
}

}  // namespace
}  // namespace vesk::browser
