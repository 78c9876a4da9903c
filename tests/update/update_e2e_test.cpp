// `_app update check|install` of a copy installed in a temporary folder,
// against a loopback download site, with releases made by the real
// `vesk _release keygen|sign`.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "osutil/process.h"
#include "osutil/procgroup.h"
#include "support/release_site.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"
#include "update/release.h"
#include "update/testing.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;
using update::testing::Member;

// Each test builds a small installed tree under the CLI's temporary root and runs that tree's own
// bin/vesk against a loopback site. SetUp makes a fresh key pair and the old files, publish()
// signs an archive with the seed and puts it on the site with its release file, and update() runs
// the installed program with the public key in its environment. The tests then compare output,
// exit code and the files on disk. publish() has to come before update(), since it is what gives
// the site a release.
class InstalledUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    site = std::move(testsupport::ReleaseSite::Start().value());
    auto made = cli.Run({"_release", "keygen"});
    ASSERT_TRUE(made && made->code == 0) << (made ? made->err : made.error().message);
    // keygen splits its result: the seed is in the first "fields" entry of the JSON on stdout, the
    // public key is plain text on stderr.
    seed = jsx::Str(jsx::Get((*jsx::Get(jsx::Decode(made->out).value(), "fields").AsList())[0], "value"));
    publicKey = std::string(jsx::Trim(made->err));
    ASSERT_FALSE(seed.empty());

    fs::create_directories(app + "/bin");
    // A copy, because a successful install replaces this very file.
    fs::copy_file(VESK_UPDATE_PROBE, app + "/bin/vesk");
    testkit::WriteAll(app + "/vesk.json", "{}");
    testkit::WriteAll(app + "/Vesk", "old shell");
  }

  // Release 0.99.0 for this platform, its installer served as it is or
  // with one byte changed.
  void publish(bool tampered) {
    const std::string target = update::RunningTarget();
    const std::string file = cli.Root() + "/dl/" + update::FileNameFor(target, "0.99.0").value();
    fs::create_directories(cli.Root() + "/dl");
    // The new bin/vesk is a shell script, so running it after an install shows both that the file
    // was swapped and that its 0755 mode survived.
    ASSERT_TRUE(update::testing::WriteArchive(
        file, {{.name = "bin/vesk", .content = "#!/bin/sh\necho 新的 vesk\n", .mode = 0755},
               {.name = "Vesk", .content = "new shell", .mode = 0755},
               {.name = "vesk.json", .content = "{}"}}));
    testkit::WriteAll(cli.Root() + "/dl/CHANGELOG.md", "# 更新记录\n\n## v0.99.0（2026-01-02）\n\n- 新功能\n\n## v0.98.0\n\n- 旧的\n");
    auto sign = cli.Run({"_release", "sign", "--target", target, "--file", file, "--history",
                         cli.Root() + "/dl/CHANGELOG.md"},
                        {.input = seed + "\n"});
    ASSERT_TRUE(sign && sign->code == 0) << (sign ? sign->err : sign.error().message);
    site->Put("/releases/" + target + "/release.jws", sign->out);
    std::string bytes = testkit::ReadAll(file);
    // Flipped after signing and only in the served bytes, so the signature stays valid and the
    // length is unchanged; only the content differs.
    if (tampered) bytes[bytes.size() / 2] ^= 1;
    site->Put("/download/" + fs::path(file).filename().string(), bytes);
  }

  // The installed copy's `_app update <sub> --from <site>`.
  CliResult update(const std::string& sub) {
    std::vector<std::string> env;
    // Drops inherited VESK_ settings so that the caller's environment can't change the result.
    for (const std::string& kv : osutil::Environ())
      if (!kv.starts_with("VESK_")) env.push_back(kv);
    env.push_back("VESK_HOME=" + cli.Home());
    env.push_back("VESK_TEST_RELEASE_KEYS=" + publicKey);
    auto r = osutil::Run(
        osutil::Command{.program = app + "/bin/vesk", .args = {"_app", "update", sub, "--from", site->BaseURL()}, .env = env},
        {.timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    return {.out = r->out, .err = r->err, .code = r->status.code};
  }

  VeskCli cli;
  // Initialized from cli, so it must stay declared after it. The space and the non-ASCII name put
  // such a path through the whole update.
  const std::string app = cli.Root() + "/Vesk 应用";
  std::unique_ptr<testsupport::ReleaseSite> site;
  std::string seed, publicKey;
};

TEST_F(InstalledUpdate, ChecksThenInstalls) {
  publish(false);
  auto check = update("check");
  EXPECT_EQ(check.code, 0) << check.err;
  // Doubled braces are fmt escapes; the last {} takes the running version.
  EXPECT_EQ(check.out, fmt::format(R"({{"latest":"0.99.0","notes":[{{"version":"0.99.0","notes":"- 新功能"}},)"
                                   R"({{"version":"0.98.0","notes":"- 旧的"}}],"version":"{}"}})"
                                   "\n",
                                   VESK_VERSION));

  auto install = update("install");
  EXPECT_EQ(install.code, 0) << install.err;
  EXPECT_EQ(install.out, "{\"ok\":true}\n");
  EXPECT_NE(install.err.find("正在下载 100%"), std::string::npos) << install.err;
  auto ran = osutil::Run(osutil::Command{.program = app + "/bin/vesk"});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "新的 vesk\n");
  EXPECT_EQ(testkit::ReadAll(app + "/Vesk"), "new shell");
  for (const auto& e : fs::directory_iterator(app))
    EXPECT_FALSE(e.path().filename().string().starts_with(".update-")) << e.path();
}

TEST_F(InstalledUpdate, ATamperedInstallerChangesNothing) {
  publish(true);
  auto install = update("install");
  EXPECT_EQ(install.code, 1);
  EXPECT_EQ(install.out, "{\"error\":\"安装包不完整或已被改动，已停止更新\"}\n");
  // The replacement script is far smaller than the probe, so an equal size is enough to show that
  // no swap happened.
  EXPECT_EQ(fs::file_size(app + "/bin/vesk"), fs::file_size(VESK_UPDATE_PROBE));
  EXPECT_EQ(testkit::ReadAll(app + "/Vesk"), "old shell");

  // A key the copy does not trust: the release file itself is refused.
  publish(false);
  // Well-formed base64 of 32 bytes. The release was published again unaltered, which leaves the
  // key as the only mismatch.
  publicKey = update::Base64Std(std::string(32, 'k'));
  auto check = update("check");
  EXPECT_EQ(check.code, 1);
  EXPECT_EQ(check.out, "{\"error\":\"版本文件的签名无效\"}\n");
}

}  // namespace
}  // namespace vesk::e2e
