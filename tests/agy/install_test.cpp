// Installing agy from a release service on loopback HTTPS (a real TLS
// server under a test certificate): tar.gz, zip and plain packages built
// with libarchive, the digest check, bad manifests, the download cap, a
// program that appears at the target meanwhile, and the progress steps.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agy/install.h"
#include "agy/testing.h"
#include "base/strings.h"
#include "osutil/process.h"
#include "osutil/procgroup.h"
#include "testkit/testkit.h"

namespace vesk::agy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kProgram = "#!/bin/sh\necho agy 1.2.3\n";

std::string sha512(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha512(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct entry {
  std::string path;
  std::string body;  // a folder when the path ends in "/"
};
// A zip or a gzip-compressed tar with these entries.
std::string archiveOf(bool zip, const std::vector<entry>& entries) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    const bool dir = e.path.ends_with("/");
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_filetype(ae, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(ae, 0755);
    archive_entry_set_size(ae, dir ? 0 : static_cast<la_int64_t>(e.body.size()));
    archive_write_header(a, ae);
    if (!dir) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

class AgyInstallTest : public ::testing::Test {
 protected:
  AgyInstallTest() : env_(tmp_.Path("u")) {
    fs::create_directories(tmp_.Path("www"));
    fs::create_directories(tmp_.Path("vesk"));
    env_.Set("VESK_HOME", tmp_.Path("vesk"));
    env_.Set("VESK_AGY", tmp_.Path("none"));  // not installed
    env_.Set("VESK_AGY_INSTALL_DIR", tmp_.Path("bin"));
    env_.Set("VESK_AGY_MANIFEST", "");
    const std::string cert = tmp_.Path("cert.pem"), key = tmp_.Path("key.pem");
    auto made = osutil::Run({.program = "openssl",
                             .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                      "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj",
                                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}},
                            {.timeout = 30s});
    EXPECT_TRUE(made && made->status.Success());
    env_.Set("SSL_CERT_FILE", cert);
    port_ = testkit::FreePort();
    osutil::Command cmd{.program = "python3",
                        .args = {RELEASE_SERVER, tmp_.Path("www"), cert, key, std::to_string(port_),
                                 InstallPath()}};
    auto started = osutil::StartProcGroup(std::move(cmd));
    EXPECT_TRUE(started);
    if (!started) return;
    server_ = std::move(*started);
    // Ready once it accepts a connection.
    bool up = false;
    for (int i = 0; i < 1000 && !up && !server_->Exited(); ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (!up) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(up) << "the release service did not listen";
    SetDownloadLimitForTesting(0);
  }
  ~AgyInstallTest() override { SetDownloadLimitForTesting(0); }

  std::string url(std::string_view path) { return fmt::format("https://127.0.0.1:{}/{}", port_, path); }
  // Publishes `pkg` as `name` and a manifest naming it (at `pkgPath`).
  void publish(const std::string& name, const std::string& pkg, std::string pkgPath = "",
               std::string digest = "") {
    tmp_.Write("www/" + name, pkg);
    if (pkgPath.empty()) pkgPath = name;
    if (digest.empty()) digest = sha512(pkg);
    manifest(fmt::format(R"({{"version":"1.2.3","url":{},"sha512":"{}"}})", jsx::Quote(url(pkgPath)), digest));
  }
  void manifest(const std::string& body) {
    tmp_.Write("www/manifest.json", body);
    env_.Set("VESK_AGY_MANIFEST", url("manifest.json"));
  }
  std::string installed() { return testkit::ReadAll(InstallPath()); }

  testkit::TempDir tmp_;
  testing::CleanEnv env_;
  int port_ = 0;
  std::unique_ptr<osutil::ProcGroup> server_;
  const agent::Ctx ctx_ = agent::Ctx::Background().WithTimeout(60s);
};

TEST_F(AgyInstallTest, PackagesAndTheirExecutable) {
  const std::string other = "#!/bin/sh\necho wrong\n";
  struct Case {
    std::string name, file, pkg, err;
  } cases[] = {
      {"tar.gz, inside a folder", "agy.tar.gz",
       archiveOf(false, {{"agy-1.2.3/", ""}, {"agy-1.2.3/README", other}, {"agy-1.2.3/antigravity", std::string(kProgram)}}),
       ""},
      {"tar.gz: the name's case counts", "agy.tar.gz", archiveOf(false, {{"x/Antigravity", std::string(kProgram)}}),
       "安装包里没有 antigravity"},
      {"zip: the first of agy or antigravity, any case; folders skipped", "AGY.ZIP",
       archiveOf(true, {{"agy/", ""}, {"pkg/AgY", std::string(kProgram)}, {"pkg/antigravity", other}}), ""},
      {"zip without either", "agy.zip", archiveOf(true, {{"pkg/tool", other}}), "安装包里没有 antigravity 或 agy"},
      {"zip that is no zip", "agy.zip", "not a zip at all", "安装包无法解开"},
      {"tar.gz that is no gzip", "agy.tar.gz", "plain text", "安装包无法解开"},
      {".tgz is the program itself", "agy.tgz", std::string(kProgram), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.Path("bin"));
    publish(c.file, c.pkg);
    Status st = install(ctx_, nullptr);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(installed(), kProgram);
      struct stat sb {};
      ASSERT_EQ(::stat(InstallPath().c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0755u);
      EXPECT_FALSE(fs::exists(InstallPath() + ".vesk-part"));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, c.err);
      EXPECT_FALSE(fs::exists(InstallPath()));
    }
    // The temporary folder in the data home is gone either way.
    for (const auto& e : fs::directory_iterator(tmp_.Path("vesk")))
      EXPECT_FALSE(e.path().filename().string().starts_with("agy-install-")) << e.path();
  }
}

TEST_F(AgyInstallTest, TheDigestIsCheckedBeforeAnythingIsTakenOut) {
  const std::string pkg = archiveOf(false, {{"antigravity", std::string(kProgram)}});
  publish("agy.tar.gz", pkg, "", upper(sha512(pkg)));
  ASSERT_TRUE(install(ctx_, nullptr));  // letter case does not count
  fs::remove_all(tmp_.Path("bin"));
  std::string wrong = sha512(pkg);
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  publish("agy.tar.gz", pkg, "", wrong);
  Status st = install(ctx_, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "下载的文件与 Google 的发布清单不一致，已停止安装");
  EXPECT_FALSE(fs::exists(InstallPath()));
}

TEST_F(AgyInstallTest, BadManifestsAndAddresses) {
  const std::string digest = sha512("x");
  tmp_.Write("www/agy", "x");
  const std::string bad = "发布清单格式无法识别，请复制命令在终端中安装";
  struct Case {
    std::string name, body, manifestPath, err;
  } cases[] = {
      {"127 digits", fmt::format(R"({{"url":{},"sha512":"{}"}})", jsx::Quote(url("agy")), digest.substr(1)), "", bad},
      {"129 digits", fmt::format(R"({{"url":{},"sha512":"{}0"}})", jsx::Quote(url("agy")), digest), "", bad},
      {"no url", fmt::format(R"({{"url":"","sha512":"{}"}})", digest), "", bad},
      {"not JSON", "<html>", "", bad},
      {"the object ends after 64 KiB",
       fmt::format(R"({{"url":{},"sha512":"{}","pad":"{}"}})", jsx::Quote(url("agy")), digest, std::string(70000, 'p')),
       "", bad},
      {"the server's status", "", "status/503", "Google 的发布服务器返回 503"},
      {"a plain http package",
       fmt::format(R"({{"url":"http://127.0.0.1:{}/agy","sha512":"{}"}})", port_, digest), "",
       "安装包地址不是 https 地址，已停止安装"},
      {"a missing package", fmt::format(R"({{"url":{},"sha512":"{}"}})", jsx::Quote(url("gone")), digest), "",
       "下载失败（404）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manifest(c.body);
    if (!c.manifestPath.empty()) env_.Set("VESK_AGY_MANIFEST", url(c.manifestPath));
    Status st = install(ctx_, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.err);
  }
  // A manifest over plain http is never read.
  env_.Set("VESK_AGY_MANIFEST", fmt::format("http://127.0.0.1:{}/manifest.json", port_));
  EXPECT_EQ(install(ctx_, nullptr).error().message, "无法连接 Google 的发布服务器，请检查网络");
}

TEST_F(AgyInstallTest, TheDownloadIsCapped) {
  SetDownloadLimitForTesting(1000);
  publish("agy", std::string(5000, 'x'));
  Status st = install(ctx_, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "安装包超过 1 GiB，已停止安装");
}

TEST_F(AgyInstallTest, AProgramAtTheTargetIsKept) {
  // Already there when the install starts: nothing is fetched.
  fs::create_directories(tmp_.Path("bin"));
  tmp_.Write("bin/agy", "mine");
  manifest("not even read");
  ASSERT_TRUE(install(ctx_, nullptr));
  EXPECT_EQ(installed(), "mine");
  // Put there by another installer during the download.
  fs::remove(InstallPath());
  publish("agy", std::string(kProgram), "drop/agy");
  ASSERT_TRUE(install(ctx_, nullptr));
  EXPECT_EQ(installed(), "#!/bin/sh\necho other\n");
  EXPECT_FALSE(fs::exists(InstallPath() + ".vesk-part"));
}

TEST_F(AgyInstallTest, TheStepsOfOneInstall) {
  struct Case {
    std::string name, path;
  } cases[] = {{"with a length", "agy"}, {"without a length", "nolen/agy"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.Path("bin"));
    publish("agy", std::string(300000, 'z'), c.path);
    std::mutex mu;
    std::vector<Install> seen;
    auto record = [&] {
      std::lock_guard lock(mu);
      seen.push_back(InstallState());
    };
    StartInstall(record);
    StartInstall(record);  // joined: one task
    WaitInstallForTesting();
    std::lock_guard lock(mu);
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(seen.front(), (Install{.Phase = "working", .Step = "正在获取版本信息"}));
    EXPECT_EQ(seen.back(), Install{});
    std::vector<std::string> steps;
    bool between = false;
    for (const Install& in : seen) {
      if (steps.empty() || steps.back() != in.Step) steps.push_back(in.Step);
      if (in.Step == "正在下载") {
        EXPECT_EQ(in.Version, "1.2.3");
        between = between || (in.Progress > 0.02 && in.Progress < 0.92);
      }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"正在获取版本信息", "正在下载", "正在校验", "正在安装", ""}));
    EXPECT_EQ(between, c.path == "agy");  // progress only with an announced length
    EXPECT_TRUE(fs::exists(InstallPath()));
  }
  // A failure stays on the record until the next start.
  fs::remove_all(tmp_.Path("bin"));
  manifest("{}");
  StartInstall(nullptr);
  WaitInstallForTesting();
  EXPECT_EQ(InstallState().Phase, "failed");
  EXPECT_EQ(InstallState().Error, "发布清单格式无法识别，请复制命令在终端中安装");
}

}  // namespace
}  // namespace vesk::agy
