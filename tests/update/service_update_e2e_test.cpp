// The service updating itself: `vesk_update_serve` (the service with the
// fake provider, trusting the test's release key) installed as
// `<tmp>/app/bin/vesk` and run from there, a loopback download site holding
// a release made with the real `vesk _release keygen|sign` whose archive
// holds a copy of that program, a marker file and `vesk.json`; then the
// restart hand-over to the new program on the same port, and `vesk update`
// against it.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "osutil/procgroup.h"
#include "support/e2e_util.h"
#include "support/release_site.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"
#include "update/release.h"
#include "update/testing.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kNewVersion = "99.0.0";

// The release, made once: its archive holds the test program itself, so it
// is some tens of MB.
struct Published {
  std::string dir;
  std::string seed, publicKey;
  std::string file;     // the archive's base name
  std::string archive;  // its bytes
  std::string jws;      // the signed release file
};

class ServiceUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testkit::TempDir dir;
    static VeskCli tool;
    Published p{.dir = dir.path()};
    auto made = tool.Run({"_release", "keygen"});
    ASSERT_TRUE(made && made->code == 0);
    p.seed = jsx::Str(jsx::Get((*jsx::Get(jsx::Decode(made->out).value(), "fields").AsList())[0], "value"));
    p.publicKey = std::string(jsx::Trim(made->err));
    const std::string target = update::RunningTarget();
    p.file = update::FileNameFor(target, kNewVersion).value();
    const std::string path = p.dir + "/" + p.file;
    ASSERT_TRUE(update::testing::WriteArchive(
        path, {{.name = "bin/vesk", .content = testkit::ReadAll(VESK_UPDATE_SERVE), .mode = 0755},
               {.name = "marker", .content = std::string(kNewVersion)},
               {.name = "vesk.json", .content = "{}"}}));
    testkit::WriteAll(p.dir + "/CHANGELOG.md", "# 更新记录\n\n## v99.0.0（2026-01-02）\n\n- 新功能\n");
    auto sign = tool.Run({"_release", "sign", "--target", target, "--file", path, "--history", p.dir + "/CHANGELOG.md"},
                         {.input = p.seed + "\n", .timeout = 120s});
    ASSERT_TRUE(sign && sign->code == 0) << (sign ? sign->err : sign.error().message);
    p.jws = sign->out;
    p.archive = testkit::ReadAll(path);
    published_ = std::make_unique<Published>(std::move(p));
  }

  void SetUp() override {
    ASSERT_NE(published_, nullptr);
    site_ = std::move(testsupport::ReleaseSite::Start().value());
    run_ = UseOwnRuntimeDir(cli_);
    runtime_.Set("XDG_RUNTIME_DIR", run_.c_str());
    port_ = UseFreePorts(cli_.Home());
    fs::create_directories(app_ + "/bin");
    fs::copy_file(VESK_UPDATE_SERVE, app_ + "/bin/vesk");
    testkit::WriteAll(app_ + "/vesk.json", "{}");
  }
  void TearDown() override {
    // The program the restart started is no child of ours: ask it to stop.
    (void)post("/api/shutdown", "{}");
    Eventually([&] { return !answers(); }, 10s);
  }

  void publish() {
    const std::string target = update::RunningTarget();
    site_->Put("/releases/" + target + "/release.jws", published_->jws);
    site_->Put("/download/" + published_->file, published_->archive);
  }

  std::vector<std::string> env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      if (!kv.starts_with("VESK_") && !kv.starts_with("XDG_RUNTIME_DIR=")) env.emplace_back(kv);
    }
    env.push_back("VESK_HOME=" + cli_.Home());
    env.push_back("VESK_INDEX=" + cli_.Root() + "/index.sqlite");
    env.push_back("VESK_NO_BROWSER=1");
    env.push_back("XDG_RUNTIME_DIR=" + run_);
    env.push_back("VESK_UPDATE_SITE=" + site_->BaseURL());
    env.push_back("VESK_TEST_RELEASE_KEYS=" + published_->publicKey);
    return env;
  }

  // `serve` of `program`, its output appended to the home's server.log,
  // where the program the restart starts writes too.
  void start(const std::string& program) {
    const std::string log = cli_.Home() + "/server.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    auto p = osutil::StartProcGroup({.program = program,
                                     .args = {"serve"},
                                     .env = env(),
                                     .out = osutil::Stdio::kFd,
                                     .err = osutil::Stdio::kFd,
                                     .outFd = fd,
                                     .errFd = fd});
    ::close(fd);
    ASSERT_TRUE(p) << p.error().message;
    old_ = std::move(*p);
    ASSERT_TRUE(Eventually([&] { return answers(); }, 30s)) << serverLog();
  }

  Result<localipc::Response> post(const std::string& target, const std::string& body) {
    return localipc::Call(cli_.Home(), {.method = "POST", .target = target, .body = body},
                          {.deadline = localipc::After(30s)});
  }
  jsx::Value updateState() {
    auto r = localipc::Call(cli_.Home(), {.target = "/api/update"}, {.deadline = localipc::After(10s)});
    if (!r || r->status != 200) return {};
    return jsx::Get(jsx::Decode(r->body).value_or(jsx::Value()), "state");
  }
  // The loopback port answers as a running service (401 without a login).
  bool answers() {
    const int fd = testkit::ConnectLoopback(port_);
    if (fd < 0) return false;
    const std::string req = fmt::format("GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port_);
    (void)!::write(fd, req.data(), req.size());
    char buf[64] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return n > 0 && std::string_view(buf, n).starts_with("HTTP/1.1 401");
  }
  std::string serverLog() { return testkit::ReadAll(cli_.Home() + "/server.log"); }
  bool logged(std::string_view line) { return serverLog().find(line) != std::string::npos; }

  // A session of the fake agent that is busy.
  std::string busySession() {
    auto r = post("/api/sessions", R"({"agent":"fake","workspace":")" + cli_.Root() + R"(","prompt":"写点东西"})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
    return r ? jsx::Str(jsx::Get(jsx::Decode(r->body).value_or(jsx::Value()), "session")) : "";
  }
  void idle(const std::string& session) {
    auto r = post("/api/sessions/" + session + "/key", R"({"key":"esc"})");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message);
  }

  // The old process ended by itself and the new one answers on the port.
  void expectRestarted() {
    auto ended = old_->WaitFor(60s);
    ASSERT_TRUE(ended) << serverLog();
    EXPECT_EQ(ended->code, 0);
    EXPECT_TRUE(Eventually([&] { return answers(); }, 30s)) << serverLog();
    EXPECT_THAT(serverLog(), HasSubstr("已更新，换成新程序：" + app_ + "/bin/vesk"));
    EXPECT_EQ(testkit::ReadAll(app_ + "/marker"), kNewVersion);
    EXPECT_EQ(testkit::ReadAll(cli_.Home() + "/format.json"), R"({"step":8})");
  }

  static inline std::unique_ptr<Published> published_;
  VeskCli cli_;
  testkit::ScopedEnv runtime_;
  std::string run_;
  int port_ = 0;
  const std::string app_ = cli_.Root() + "/app";
  std::unique_ptr<testsupport::ReleaseSite> site_;
  std::unique_ptr<osutil::ProcGroup> old_;
};

TEST_F(ServiceUpdate, InstallsAndRestartsIntoTheNewProgram) {
  publish();
  ASSERT_NO_FATAL_FAILURE(start(app_ + "/bin/vesk"));

  auto check = cli_.Run({"update"});
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_EQ(check->code, 0) << check->err;
  EXPECT_EQ(check->out, fmt::format("当前版本 {}\n有新版本 99.0.0（vesk update install 安装）\n- 新功能\n", VESK_VERSION));

  auto r = post("/api/update", "{}");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->status, 200) << r->body;
  ASSERT_NO_FATAL_FAILURE(expectRestarted());
  EXPECT_THAT(serverLog(), HasSubstr("更新：已装好 99.0.0，正在重启"));
}

TEST_F(ServiceUpdate, AWaitEndsWhenTheSessionTurnsIdle) {
  publish();
  ASSERT_NO_FATAL_FAILURE(start(app_ + "/bin/vesk"));
  const std::string session = busySession();
  ASSERT_FALSE(session.empty());

  // A cancelled wait leaves the old program running, idle sessions or not.
  auto wait = post("/api/update", R"({"wait":true})");
  ASSERT_TRUE(wait && wait->status == 200) << (wait ? wait->body : wait.error().message);
  ASSERT_TRUE(Eventually([&] { return jsx::Str(jsx::Get(updateState(), "phase")) == "waiting"; }, 60s))
      << serverLog();
  EXPECT_EQ(jsx::Str((*jsx::Get(updateState(), "waitingSessions").AsList())[0]), session);
  auto cancel = post("/api/update/cancel", "{}");
  ASSERT_TRUE(cancel && cancel->status == 200);
  idle(session);
  // Past the busy check and the restart delay a wait would have taken.
  EXPECT_EQ(old_->WaitFor(4s), std::nullopt) << serverLog();
  EXPECT_TRUE(answers());
  EXPECT_EQ(jsx::Str(jsx::Get(updateState(), "phase")), "");
  EXPECT_FALSE(fs::exists(app_ + "/marker"));

  // Busy again, a wait restarts once the session is idle.
  auto send = post("/api/sessions/" + session + "/send", R"({"text":"再写点"})");
  ASSERT_TRUE(send && send->status == 200) << (send ? send->body : send.error().message);
  wait = post("/api/update", R"({"wait":true})");
  ASSERT_TRUE(wait && wait->status == 200) << (wait ? wait->body : wait.error().message);
  ASSERT_TRUE(Eventually([&] { return jsx::Str(jsx::Get(updateState(), "phase")) == "waiting"; }, 60s))
      << serverLog();
  EXPECT_FALSE(old_->Exited());
  idle(session);
  ASSERT_NO_FATAL_FAILURE(expectRestarted());
  EXPECT_THAT(serverLog(), HasSubstr("更新：托管会话已空闲，正在重启到 99.0.0"));
}

TEST_F(ServiceUpdate, ACopyOutsideAnInstallation) {
  ASSERT_NO_FATAL_FAILURE(start(VESK_UPDATE_SERVE));
  auto check = cli_.Run({"update"});
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_EQ(check->code, 1);
  EXPECT_EQ(check->out, fmt::format("当前版本 {}\n", VESK_VERSION));
  EXPECT_EQ(check->err, "当前 vesk 不在 Vesk 应用里，请用 git 更新\n");
}

}  // namespace
}  // namespace vesk::e2e
