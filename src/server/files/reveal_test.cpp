// The session action "reveal" with a recording stand-in for the desktop,
// the Linux launchers that a program file never reaches, and a session's
// folder found through a scripted `olm`.
#include "server/files/reveal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "osutil/procgroup.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

std::string Script(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RevealTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceTest::SetUp());
    AddProvider("claude", "Claude Code");
    work_ = tmp_.Path("work");
    fs::create_directories(work_);
    AddSession(kSid, {.title = "看", .workspace = work_, .added = 1700000000000, .agent = "claude"});
    log_ = tmp_.Path("reveal.log");
    env_.Set("VESK_REVEAL", Script(tmp_.Path("bin/reveal"), "echo \"$1 $2\" >> " + log_).c_str());
    Start();
    ASSERT_TRUE(testing::Eventually([&] {
      Invalidate(state());
      return !RowIn(Overview(), kSid).IsAbsent();
    }));
  }
  Answer Reveal(std::string mode, std::string path, std::string sid = kSid) {
    return Call("POST", "/api/sessions/" + sid + "/reveal", testing::Body({{"mode", mode}, {"path", path}}));
  }
  static constexpr const char* kSid = "reveal000001";
  std::string work_, log_;
};

TEST_F(RevealTest, HowEachThingIsShown) {
  tmp_.Write("work/notes.txt", "words");
  tmp_.Write("work/page.html", "<p>x</p>");
  tmp_.Write("work/setup.exe", std::string("MZ\0\0\x90\0", 6));
  tmp_.Write("work/pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  tmp_.Write("work/server.pem", "-----BEGIN PRIVATE KEY-----\n");
  fs::create_directories(work_ + "/Tool.app");
  fs::create_directories(work_ + "/plain");
  struct {
    std::string mode, path, how, target;
  } cases[] = {
      {"open", "notes.txt", "text", work_ + "/notes.txt"},   {"open", "page.html", "open", work_ + "/page.html"},
      {"open", "setup.exe", "reveal", work_ + "/setup.exe"}, {"open", "pic.svg", "reveal", work_ + "/pic.svg"},
      {"open", "server.pem", "reveal", work_ + "/server.pem"}, {"open", "Tool.app", "reveal", work_ + "/Tool.app"},
      {"open", "plain", "open", work_ + "/plain"},           {"reveal", "notes.txt", "reveal", work_ + "/notes.txt"},
      {"folder", "", "folder", work_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.path);
    fs::remove(log_);
    Answer a = Reveal(c.mode, c.path);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "how")), c.how);
    EXPECT_EQ(Slurp(log_), c.how + " " + fs::canonical(c.target).string() + "\n");
  }
  EXPECT_EQ(Reveal("edit", "notes.txt").error(), "不支持的打开方式");
  EXPECT_EQ(Reveal("open", "notes.txt", "reveal000404").status, 404);
  EXPECT_EQ(Reveal("open", "missing.txt").status, 404);
  // The launcher's failure comes back with what it said.
  env_.Set("VESK_REVEAL", Script(tmp_.Path("bin/broken"), "echo no desktop here; exit 3").c_str());
  Answer broken = Reveal("open", "notes.txt");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.error(), "无法打开：no desktop here");
  fs::remove_all(work_);
  EXPECT_EQ(Reveal("folder", "").error(), "会话的文件夹不存在");
}

// What the desktop starts for the person (an editor or a file manager its
// launcher put in a group of its own and left to us) is the person's: the end of the
// service, which ends everything else below it, leaves it running.
TEST(RunRevealTest, WhatTheDesktopStartedOutlivesTheService) {
  if (const char* way = std::getenv("VESK_TEST_REVEAL_WAY")) {
    // The service of its own, run afresh (a fork of this process could wait
    // for ever on a lock another thread held): the subreaper that ends what
    // is left at its end.
    if (!osutil::BecomeSubreaper() || !RunReveal(way, std::getenv("VESK_TEST_REVEAL_FILE"))) ::_exit(1);
    osutil::EndDescendants(std::chrono::milliseconds(300), std::chrono::seconds(2));
    ::_exit(0);
  }
  testkit::TempDir tmp;
  const std::string pidFile = tmp.Path("app.pid");
  for (const char* launcher : {"xdg-open", "gio"})
    Script(tmp.Path(std::string("bin/") + launcher),
           "perl -e 'setpgrp(0, 0); exec qw(sleep 30)' </dev/null >/dev/null 2>&1 & echo $! > " + pidFile +
               "; sleep 0.2");
  Script(tmp.Path("bin/xdg-mime"), "echo editor.desktop");
  testkit::ScopedEnv env("PATH", tmp.Path("bin") + ":/usr/bin:/bin");
  env.Set("VESK_REVEAL", nullptr);
  const std::string plain = tmp.Write("a.txt", "x");
  for (const char* way : {"open", "folder"}) {
    SCOPED_TRACE(way);
    fs::remove(pidFile);
    std::vector<std::string> envs;
    // Not the shard of a sharded run: the one test asked for runs whatever.
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string_view(*e).rfind("GTEST_", 0) != 0) envs.emplace_back(*e);
    envs.push_back(std::string("VESK_TEST_REVEAL_WAY=") + way);
    envs.push_back("VESK_TEST_REVEAL_FILE=" + plain);
    std::vector<char*> envp;
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "server_test", filter = "--gtest_filter=RunRevealTest.WhatTheDesktopStartedOutlivesTheService";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const pid_t service = ::fork();
    if (service == 0) {
      ::execve("/proc/self/exe", argv, envp.data());
      ::_exit(127);
    }
    int raw = 0;
    ASSERT_EQ(::waitpid(service, &raw, 0), service);
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    const int app = std::atoi(Slurp(pidFile).c_str());
    ASSERT_GT(app, 0);
    EXPECT_TRUE(osutil::ProcessAlive(app));
    ::kill(app, SIGKILL);
  }
}

TEST(RunRevealTest, ProgramsAreShownNeverOpened) {
  testkit::TempDir tmp;
  const std::string log = tmp.Path("calls.log");
  Script(tmp.Path("bin/xdg-open"), "echo \"xdg-open $*\" >> " + log);
  Script(tmp.Path("bin/gdbus"), "echo \"gdbus $*\" >> " + log);
  testkit::ScopedEnv env("PATH", tmp.Path("bin") + ":/usr/bin:/bin");
  env.Set("VESK_REVEAL", nullptr);
  const std::string script = tmp.Write("build.sh", "make"), plain = tmp.Write("a.txt", "x");
  const std::string tool = tmp.Write("tool", "x"), launcher = tmp.Write("App.AppImage", "x");
  ::chmod(tool.c_str(), 0755);
  for (const std::string& p : {script, tool, launcher, tmp.Write("Setup.EXE", "x")}) {
    SCOPED_TRACE(p);
    fs::remove(log);
    ASSERT_TRUE(RunReveal("open", p));
    const std::string calls = Slurp(log);
    EXPECT_EQ(calls.find("xdg-open"), std::string::npos) << calls;
    EXPECT_NE(calls.find("org.freedesktop.FileManager1.ShowItems ['file://" + p + "']"), std::string::npos) << calls;
  }
  fs::remove(log);
  ASSERT_TRUE(RunReveal("open", plain));
  EXPECT_EQ(Slurp(log), "xdg-open " + plain + "\n");
  // Without a file manager on the bus, the folder that holds it.
  Script(tmp.Path("bin/gdbus"), "exit 1");
  fs::remove(log);
  ASSERT_TRUE(RunReveal("reveal", plain));
  EXPECT_EQ(Slurp(log), "xdg-open " + tmp.path() + "\n");
  EXPECT_FALSE(RunReveal("edit", plain));
  EXPECT_TRUE(bundleLike("/x/Tool.app"));
  EXPECT_TRUE(bundleLike("/x/archive.d/"));
  EXPECT_FALSE(bundleLike("/x/.config"));
}

TEST(FolderOfTest, TheStoredFolderElseWhatOlmSays) {
  testkit::TempDir tmp;
  const std::string projects = tmp.Path("projects"), stored = tmp.Path("stored"), moved = tmp.Path("moved");
  testkit::ScopedEnv env("VESK_PROJECTS", projects);
  fs::create_directories(stored);
  fs::create_directories(moved);
  const std::string sid = "0f3c2a1e-sess";
  auto keep = [&](const std::string& dir) {
    tmp.Write("projects/" + transcript::EncodeDir(dir) + "/" + sid + ".jsonl", "{}\n");
  };
  const std::string calls = tmp.Path("olm.calls");
  env.Set("VESK_OLM", Script(tmp.Path("bin/olm"), "echo \"$*\" >> " + calls + "; echo '{\"cwd\":\"" + moved +
                                                     "\",\"ready\":true}'").c_str());
  keep(stored);
  EXPECT_EQ(folderOf(sid, stored), stored);
  EXPECT_FALSE(fs::exists(calls)) << "a folder that holds the transcript asks nobody";
  EXPECT_EQ(folderOf(sid, moved), "") << "olm names a folder without the transcript";
  EXPECT_EQ(Slurp(calls), "resume " + sid + " --json\n");
  keep(moved);
  fs::remove_all(tmp.Path("projects/" + transcript::EncodeDir(stored)));
  EXPECT_EQ(folderOf(sid, stored), moved);
  env.Set("VESK_OLM", Script(tmp.Path("bin/olm-wait"), "echo '{\"cwd\":\"" + moved + "\",\"ready\":false}'").c_str());
  EXPECT_EQ(folderOf(sid, stored), "");
  env.Set("VESK_OLM", Script(tmp.Path("bin/olm-slow"), "sleep 12; echo '{\"cwd\":\"" + moved + "\",\"ready\":true}'").c_str());
  EXPECT_EQ(folderOf(sid, stored), "") << "past the 10 seconds";
  env.Set("VESK_OLM", "");
  EXPECT_EQ(olmFolder(sid), "");
}

}  // namespace
}  // namespace vesk::server
