// The Linux install step on temporary folders: install locations, the
// archive's checks, the moves over a running installation, the install id,
// and the manager's own platform steps against a loopback download site.
#include "update/install.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/files.h"
#include "osutil/fileutil.h"
#include "osutil/procgroup.h"
#include "osutil/unique_fd.h"
#include "support/release_site.h"
#include "testkit/testkit.h"
#include "update/manager.h"
#include "update/testing.h"

namespace vesk::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Member;

// lstat reports a symlink itself rather than its target. A missing path gives 0, so a comparison
// with expected permission bits fails instead of reading junk.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Each layout isolates one condition: in "folder" vesk.json is a directory and not a file, "upper"
// differs in letter case alone, "flat" has no bin level, and "none" is not created. The row with
// "json//bin/../bin/./vesk" must still give "json", so the path is tidied before its parts are
// compared.
TEST(InstallLocation, NeedsTheLayoutNamedExactly) {
  testkit::TempDir tmp;
  tmp.Write("shell/bin/vesk", "");
  tmp.Write("shell/Vesk", "");
  tmp.Write("json/bin/vesk", "");
  tmp.Write("json/vesk.json", "{}");
  tmp.Write("folder/bin/vesk", "");
  fs::create_directories(tmp.Path("folder/vesk.json"));
  tmp.Write("upper/BIN/VESK", "");
  tmp.Write("upper/Vesk", "");
  tmp.Write("flat/vesk", "");
  tmp.Write("flat/Vesk", "");
  struct Case {
    std::string exe, app;
  } cases[] = {
      {tmp.Path("shell/bin/vesk"), tmp.Path("shell")},
      {tmp.Path("json/bin/vesk"), tmp.Path("json")},
      {tmp.Path("json//bin/../bin/./vesk"), tmp.Path("json")},
      {tmp.Path("folder/bin/vesk"), ""},
      {tmp.Path("upper/BIN/VESK"), ""},
      {tmp.Path("flat/vesk"), ""},
      {tmp.Path("none/bin/vesk"), ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // AppOf forwards to PlatformAppOf, so both have to give the same folder for every row.
    EXPECT_EQ(PlatformAppOf(c.exe), c.app) << c.exe;
    EXPECT_EQ(AppOf(c.exe), c.app) << c.exe;
  }
  EXPECT_TRUE(WritablePath(tmp.Path("shell")));
  EXPECT_FALSE(WritablePath(tmp.Path("missing")));
  EXPECT_FALSE(WritablePath(""));
}

TEST(InstallID, MadeOnceAndKept) {
  testkit::TempDir tmp;
  EXPECT_EQ(InstallID(""), "");
  const std::string id = InstallID(tmp.path());
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(testkit::ReadAll(tmp.Path("install-id")), id + "\n");
  EXPECT_EQ(modeOf(tmp.Path("install-id")) & 0777, 0600u);
  // A second call has to read the saved id back; a fresh one each time would make one installation
  // look like many.
  EXPECT_EQ(InstallID(tmp.path()), id);
  // An id of another form is replaced.
  tmp.Write("install-id", "0123456789ABCDEF0123456789ABCDEF\n");
  // The planted id has the right length and hexadecimal digits but upper-case letters, so it must
  // not be accepted as it stands.
  const std::string fresh = InstallID(tmp.path());
  EXPECT_THAT(fresh, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // A lower-cased copy of the planted text would pass the pattern above, so this line shows that a
  // new id was made.
  EXPECT_NE(fresh, "0123456789abcdef0123456789abcdef");
  // Nothing saved, nothing sent.
  EXPECT_EQ(InstallID(tmp.Path("no/such/home")), "");
}

// The archive most cases start from. It mixes names with and without "./", and lib has no folder
// entry of its own, so its parent must be made on demand. Both links are relative and stay inside:
// lib/current leads to lib/data.txt, and bin/lib leads to lib. The program carries the setuid bit
// (04755) to show that it is dropped.
const std::vector<Member> kGood = {
    {.name = "./", .kind = Member::kDir, .mode = 0755},
    {.name = "./bin/", .kind = Member::kDir, .mode = 0755},
    {.name = "./bin/vesk", .content = "new program", .mode = 04755},
    {.name = "./Vesk", .content = "new shell", .mode = 0755},
    {.name = "lib/data.txt", .content = "data", .mode = 0640},
    {.name = "lib/current", .content = "data.txt", .kind = Member::kLink},
    {.name = "bin/lib", .content = "../lib", .kind = Member::kLink},
};

// The extra member comes last and everything before it is acceptable, so a refusal can be put down
// to that member alone.
std::vector<Member> with(Member m) {
  std::vector<Member> out = kGood;
  out.push_back(std::move(m));
  return out;
}

// The "link through a link" row needs care. Read as text from lib, "../bin/lib/../.." ends at the
// archive's root and looks harmless. On disk bin/lib is itself a link to lib, so the two ".."
// parts start from lib and end one level above the root. "a name twice" adds "Vesk" after
// "./Vesk", which are the same file once "./" is dropped.
TEST(Unpack, TakesOnlyWhatStaysInside) {
  struct Case {
    std::string name;
    std::vector<Member> members;
    bool ok;
  } cases[] = {
      {"good", kGood, true},
      {"parent part", with({.name = "bin/../../evil", .content = "x"}), false},
      {"absolute name", with({.name = "/tmp/evil", .content = "x"}), false},
      {"link out", with({.name = "lib/out", .content = "../../etc", .kind = Member::kLink}), false},
      {"absolute link", with({.name = "lib/abs", .content = "/etc/passwd", .kind = Member::kLink}), false},
      {"link through a link", with({.name = "lib/up", .content = "../bin/lib/../..", .kind = Member::kLink}), false},
      {"device", with({.name = "dev", .kind = Member::kDevice}), false},
      {"fifo", with({.name = "fifo", .kind = Member::kFifo}), false},
      {"hard link", with({.name = "bin/again", .content = "bin/vesk", .kind = Member::kHardLink}), false},
      {"no program", {{.name = "Vesk", .content = "shell"}}, false},
      {"program not executable", {{.name = "bin/vesk", .content = "p", .mode = 0644}}, false},
      {"program as a link", {{.name = "bin/real", .content = "p", .mode = 0755},
                             {.name = "bin/vesk", .content = "real", .kind = Member::kLink}}, false},
      {"a name twice", with({.name = "Vesk", .content = "again"}), false},
  };
  // Every case unpacks into a temporary folder of its own, because Unpack wants a new destination
  // and a refused archive may leave a partial one behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    ASSERT_TRUE(testing::WriteArchive(tmp.Path("a.tar.gz"), c.members));
    Status st = Unpack(tmp.Path("a.tar.gz"), tmp.Path("out"));
    EXPECT_EQ(st ? "" : st.error().message, c.ok ? "" : "安装包内容无效，已停止更新");
    // From "out", the name "bin/../../evil" leads to "evil" beside it, which is where an escaped
    // file would show up.
    EXPECT_FALSE(fs::exists(tmp.Path("evil")));
  }

  testkit::TempDir tmp;
  ASSERT_TRUE(testing::WriteArchive(tmp.Path("a.tar.gz"), kGood));
  ASSERT_TRUE(Unpack(tmp.Path("a.tar.gz"), tmp.Path("out")));
  EXPECT_EQ(testkit::ReadAll(tmp.Path("out/bin/vesk")), "new program");
  // The mask 07777 includes the setuid, setgid and sticky bits, so 04755 in the archive has to
  // arrive as exactly 0755.
  EXPECT_EQ(modeOf(tmp.Path("out/bin/vesk")) & 07777, 0755u) << "no setuid";
  EXPECT_EQ(modeOf(tmp.Path("out/lib/data.txt")) & 07777, 0640u);
  EXPECT_EQ(fs::read_symlink(tmp.Path("out/lib/current")), "data.txt");
  // Reading through bin/lib shows that the link works after unpacking and was not just stored.
  EXPECT_EQ(testkit::ReadAll(tmp.Path("out/bin/lib/data.txt")), "data");

  // Data that is not gzip at all must give the same message as a bad member.
  tmp.Write("not.tar.gz", "plain text");
  EXPECT_EQ(Unpack(tmp.Path("not.tar.gz"), tmp.Path("out2")).error().message, "安装包内容无效，已停止更新");
}

TEST(Replace, MovesOverARunningInstallation) {
  testkit::TempDir tmp;
  const std::string app = tmp.Path("app");
  fs::create_directories(app + "/bin");
  // A real executable is needed here, since the test runs the very file that is about to be
  // replaced. Its 30 seconds of sleep outlast the checks.
  fs::copy_file("/bin/sleep", app + "/bin/vesk");
  tmp.Write("app/Vesk", "old shell");
  tmp.Write("app/lib/data.txt", "old data");
  tmp.Write("app/lib/only-old.txt", "kept");
  auto running = osutil::StartProcGroup(osutil::Command{.program = app + "/bin/vesk", .args = {"30"}});
  ASSERT_TRUE(running) << running.error().message;

  // The installation has no "share" at all, which covers moving a new folder as a whole. "lib"
  // exists on both sides and must be merged, so that only-old.txt survives.
  ASSERT_TRUE(testing::WriteArchive(tmp.Path("a.tar.gz"), with({.name = "share/new/readme", .content = "new"})));
  // Staging inside the installation keeps both sides on one filesystem here; rename cannot cross
  // from one to another.
  ASSERT_TRUE(Unpack(tmp.Path("a.tar.gz"), app + "/.update-x"));
  ASSERT_TRUE(Replace(app + "/.update-x", app));
  EXPECT_EQ(testkit::ReadAll(app + "/bin/vesk"), "new program");
  EXPECT_EQ(testkit::ReadAll(app + "/Vesk"), "new shell");
  EXPECT_EQ(testkit::ReadAll(app + "/lib/data.txt"), "data");
  EXPECT_EQ(testkit::ReadAll(app + "/lib/only-old.txt"), "kept");
  EXPECT_EQ(testkit::ReadAll(app + "/share/new/readme"), "new");
  EXPECT_EQ(fs::read_symlink(app + "/lib/current"), "data.txt");
  EXPECT_FALSE(fs::exists(app + "/.update-x"));
  EXPECT_FALSE((*running)->Exited()) << "the old program keeps its image";
  // The short wait also catches a program that dies a moment after the moves.
  EXPECT_FALSE((*running)->WaitFor(100ms));
  (void)(*running)->Kill();

  // A file where the installation has a folder: refused before anything moves.
  ASSERT_TRUE(testing::WriteArchive(tmp.Path("b.tar.gz"), with({.name = "share", .content = "a file now"})));
  // The first update created the folder "share", so this file clashes with it. Unpack cannot see
  // that, as the archive is valid by itself; Replace has to find it.
  ASSERT_TRUE(Unpack(tmp.Path("b.tar.gz"), app + "/.update-y"));
  // The staged shell is given text unlike the installed one. If a file were moved before the clash
  // was found, the last check would read "newest shell".
  tmp.Write("app/.update-y/Vesk", "newest shell");
  Status st = Replace(app + "/.update-y", app);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "替换安装目录里的 share 失败：那里是一个文件夹，请手动安装新版");
  EXPECT_EQ(testkit::ReadAll(app + "/Vesk"), "new shell");
}

// The manager's own install step, from a loopback site into a temporary
// installation.
class PlatformInstall : public ::testing::Test {
 protected:
  // The signing key is made once for the whole test program and copied into each test, while the
  // site, home and installation are new every time.
  void SetUp() override {
    site = std::move(testsupport::ReleaseSite::Start().value());
    static const testing::ReleaseKey made = testing::MakeKey();
    key = made;
    fs::create_directories(home);
    fs::create_directories(app + "/bin");
    tmp.Write("app/bin/vesk", "old program");
    tmp.Write("app/Vesk", "old shell");
  }

  // Publishes `members` as release 1.3.0; gives the installer's bytes.
  std::string publish(const std::vector<Member>& members, const std::string& platform = "linux-amd64") {
    // FileNameFor supplies the name the release is downloaded under. The archive must be on disk
    // before Sign is called, because Sign is given its path.
    const std::string file = tmp.Path("dl/" + FileNameFor(platform, "1.3.0").value());
    fs::create_directories(tmp.Path("dl"));
    EXPECT_TRUE(testing::WriteArchive(file, members));
    const std::string text = testing::Sign(key, platform, file, {{"1.3.0", "新版"}});
    EXPECT_FALSE(text.starts_with("error")) << text;
    site->Put("/releases/" + platform + "/release.jws", text);
    std::string bytes = testkit::ReadAll(file);
    site->Put("/download/" + std::string(config::BaseOf(file)), bytes);
    return bytes;
  }
  // Web points at the loopback site, which the manager prefers to a remote. Apply and
  // PrepareRestart stay unset so that the platform's own steps run. A RestartDelay of 0 would mean
  // the default of 1.5 seconds; a negative one skips the wait. Log captures the fixture, so a
  // manager must not outlive it.
  Options options() {
    return Options{.Home = home,
                   .Current = "1.2.0",
                   .Target = "linux-amd64",
                   .App = app,
                   .Web = site->BaseURL(),
                   .Keys = key.Keys(),
                   .Log = [this](std::string_view line) { lines.emplace_back(line); },
                   .RestartDelay = -1ms};
  }
  // Looks for leftover staging folders as well as changed files, since a refused update has to
  // clean up after itself.
  void expectUntouched() {
    EXPECT_EQ(testkit::ReadAll(app + "/bin/vesk"), "old program");
    EXPECT_EQ(testkit::ReadAll(app + "/Vesk"), "old shell");
    for (const auto& e : fs::directory_iterator(app))
      EXPECT_FALSE(e.path().filename().string().starts_with(".update-")) << e.path();
  }

  // Must stay first: home and app are built from it and env from home, in order of declaration.
  // Destruction runs in reverse, so the folder goes after everything that uses it.
  testkit::TempDir tmp;
  const std::string home = tmp.Path("home");
  const std::string app = tmp.Path("app");
  testkit::ScopedEnv env{"VESK_HOME", home};
  std::unique_ptr<testsupport::ReleaseSite> site;
  testing::ReleaseKey key;
  std::vector<std::string> lines;
};

TEST_F(PlatformInstall, UpgradeReplacesTheFiles) {
  const std::string bytes = publish(kGood);
  std::vector<std::string> steps;
  Options o = options();
  o.Progress = [&](std::string_view step, double) { steps.emplace_back(step); };
  Manager m(o);
  auto done = m.Upgrade({}, "");
  ASSERT_TRUE(done) << done.error().message;
  // No state means that the release was installed; a state would mean that another version than
  // the one asked for was on offer.
  EXPECT_EQ(*done, std::nullopt);
  EXPECT_EQ(testkit::ReadAll(app + "/bin/vesk"), "new program");
  EXPECT_EQ(testkit::ReadAll(app + "/Vesk"), "new shell");
  EXPECT_EQ(m.State().Step, "已更新，正在重新打开");
  // Upgrade leaves the restart to its caller, so nothing may arrive on the channel.
  EXPECT_EQ(m.Restart().ReceiveFor(100ms), std::nullopt);
  // A superset check, because the download may report other percentages on its way to 100.
  EXPECT_THAT(steps, ::testing::IsSupersetOf({"正在检查新版本", "正在下载 100%", "正在核对安装包",
                                               "已更新，正在重新打开"}));

  // The download kept owner-only, the query carrying the install id.
  const std::string saved = home + "/update/Vesk-1.3.0-linux-amd64.tar.gz";
  EXPECT_EQ(testkit::ReadAll(saved), bytes);
  EXPECT_EQ(modeOf(saved) & 0777, 0600u);
  EXPECT_EQ(modeOf(home + "/update") & 0777, 0700u);
  auto reqs = site->Requests();
  ASSERT_FALSE(reqs.empty());
  // The release lookup comes first, and InstallID reads back the same saved id that the query
  // carried.
  EXPECT_EQ(reqs[0].target, "/releases/linux-amd64/release.jws?id=" + InstallID(home) + "&v=1.2.0");
}

TEST_F(PlatformInstall, TheRestartStartsTheNewProgram) {
  publish(kGood);
  Manager m(options());
  ASSERT_TRUE(m.InstallWithOptions({}, "", false, false));
  // InstallWithOptions returns while the install still runs in a task, so the channel is what
  // tells the test that it has finished.
  EXPECT_EQ(m.Restart().ReceiveFor(10s), app + "/bin/vesk");
  EXPECT_EQ(testkit::ReadAll(app + "/bin/vesk"), "new program");
}

// All cases share one installation, which is why each must leave it as it was for the next. In the
// first three the signed record still describes the good archive, and what is served differs:
// other bytes, extra bytes after the right ones, or half the bytes under the full declared length.
TEST_F(PlatformInstall, RefusalsLeaveTheInstallationAlone) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"tampered installer",
       [&] {
         publish(kGood);
         site->Put("/download/Vesk-1.3.0-linux-amd64.tar.gz", "tampered bytes");
       },
       "安装包不完整或已被改动，已停止更新"},
      {"longer installer",
       [&] {
         std::string bytes = publish(kGood);
         site->Put("/download/Vesk-1.3.0-linux-amd64.tar.gz", bytes + "more");
       },
       "安装包不完整或已被改动，已停止更新"},
      {"cut download",
       [&] {
         std::string bytes = publish(kGood);
         site->PutCut("/download/Vesk-1.3.0-linux-amd64.tar.gz", bytes.substr(0, bytes.size() / 2),
                      static_cast<int64_t>(bytes.size()));
       },
       "无法连接下载页，请检查网络后重试"},
      {"missing installer",
       [&] {
         publish(kGood);
         site->Put("/download/Vesk-1.3.0-linux-amd64.tar.gz", "", 404);
       },
       "下载页上找不到安装包，请稍后重试"},
      {"bad archive", [&] { publish(with({.name = "../evil", .content = "x"})); }, "安装包内容无效，已停止更新"},
      {"install held by another", [&] { publish(kGood); }, "正在更新，请稍候"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    osutil::UniqueFd other;
    // The lock is taken before the manager starts and is let go when `other` closes at the end of
    // the round.
    if (c.name == "install held by another") {
      other.Reset(::open((home + "/update.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(osutil::LockFileNonBlock(other.Get()));
    }
    Manager m(options());
    auto r = m.Upgrade({}, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // These failures come after the release lookup, so they go through failed() and stay visible
    // in the state. A failed lookup would clear the phase instead.
    EXPECT_EQ(m.State().Phase, "failed");
    EXPECT_EQ(m.State().Error, c.error);
    expectUntouched();
    EXPECT_FALSE(fs::exists(tmp.Path("evil")));
  }
}

TEST_F(PlatformInstall, ChecksBeforeAnyDownload) {
  // An installer of another format (a record for another platform).
  publish(kGood, "windows-amd64");
  Options o = options();
  o.Target = "windows-amd64";
  EXPECT_EQ(Manager(o).Upgrade({}, "").error().message, "暂不支持此格式的 Linux 安装包，请手动安装新版");
  o = options();
  // This folder was not created, and WritablePath answers no for a missing path.
  o.App = tmp.Path("gone");
  publish(kGood);
  EXPECT_EQ(Manager(o).Upgrade({}, "").error().message, "没有权限替换当前安装目录里的 Vesk，请手动安装新版");
  // The site's request list covers both attempts, so one loop shows that neither fetched an
  // installer.
  for (const auto& r : site->Requests()) EXPECT_FALSE(r.path.starts_with("/download/")) << r.path;
  expectUntouched();
}

}  // namespace
}  // namespace vesk::update
