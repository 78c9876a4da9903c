// The release sources for real: the download site as a loopback HTTP server,
// the relay as the fake relay reached by our own SSH client and by the
// system ssh.
#include "update/source.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/fake_relay/fixture.h"
#include "support/release_site.h"
#include "testkit/testkit.h"
#include "tunnel/tunnel.h"

namespace vesk::update {
namespace {

TEST(SiteAddress, SchemesHostsAndTrailingSlashes) {
  struct Case {
    std::string site, base, error;
  } cases[] = {
      {"https://dl.example.com", "https://dl.example.com", ""},
      {"https://dl.example.com///", "https://dl.example.com", ""},
      {"HTTPS://dl.example.com/vesk/", "https://dl.example.com/vesk", ""},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", ""},
      {"http://127.9.9.9/", "http://127.9.9.9", ""},
      {"http://[::1]:8080/x", "http://[::1]:8080/x", ""},
      {"http://localhost:8080", "", "下载页的地址要是 https"},
      {"http://10.0.0.1", "", "下载页的地址要是 https"},
      {"ftp://dl.example.com", "", "下载页的地址要是 https"},
      {"dl.example.com", "", "下载页的地址无效"},
      {"https://", "", "下载页的地址无效"},
      {"https:///vesk", "", "下载页的地址无效"},
      {"https://dl.example.com:80a", "", "下载页的地址无效"},
      {"https://dl example.com", "", "下载页的地址无效"},
      {"", "", "下载页的地址无效"},
  };
  for (const Case& c : cases) {
    auto base = SiteBase(c.site);
    EXPECT_EQ(base ? *base : "", c.base) << c.site;
    EXPECT_EQ(base ? "" : base.error().message, c.error) << c.site;
    EXPECT_EQ(NewWebSourceFor(c.site, "linux-amd64", "").has_value(), c.error.empty()) << c.site;
  }
}

TEST(SiteAddress, EscapesAnInstallerNameAsOneSegment) {
  EXPECT_EQ(EscapeSegment("Vesk-1.2.3-linux-amd64.tar.gz"), "Vesk-1.2.3-linux-amd64.tar.gz");
  EXPECT_EQ(EscapeSegment("Vesk 1.2#3/a?b;c,d%e~$&+:=@"), "Vesk%201.2%233%2Fa%3Fb%3Bc%2Cd%25e~$&+:=@");
}

TEST(RelayWords, NameThePlatformButTheBareOne) {
  EXPECT_EQ(RelayWords("release", "linux-amd64"), (std::vector<std::string>{"release", "linux-amd64"}));
  EXPECT_EQ(RelayWords("watch", "darwin-arm64"), (std::vector<std::string>{"watch"}));
  EXPECT_EQ(RelayWords("release", ""), (std::vector<std::string>{"release"}));
}

class SiteSource : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::ReleaseSite::Start();
    ASSERT_TRUE(s) << s.error().message;
    site = std::move(*s);
  }
  std::unique_ptr<Source> source(std::string_view base, std::string_view platform = "linux-amd64",
                                 std::string_view query = "?v=1.2.0") {
    return std::move(NewWebSourceFor(base, platform, query).value());
  }
  // The installer's bytes as the sink gets them.
  Status fetch(Source& src, const std::string& name, std::string& got) {
    return src.Open({}, name, [&](std::string_view chunk) -> Status {
      got.append(chunk);
      return {};
    });
  }

  std::unique_ptr<testsupport::ReleaseSite> site;
};

TEST_F(SiteSource, ReadsTheReleaseFileAndTheInstaller) {
  site->Put("/sub/releases/linux-amd64/release.jws", "signed text\n");
  site->Put("/sub/release.jws", "bare");
  site->Put("/sub/download/Vesk 1.2#3.tar.gz", "installer bytes");
  auto src = source(site->BaseURL() + "/sub//", "linux-amd64", "?id=ab&v=1.2.0");
  EXPECT_EQ(src->Release({}).value(), "signed text\n");
  EXPECT_EQ(source(site->BaseURL() + "/sub", "darwin-arm64")->Release({}).value(), "bare");
  std::string got;
  ASSERT_TRUE(fetch(*src, "Vesk 1.2#3.tar.gz", got));
  EXPECT_EQ(got, "installer bytes");

  auto reqs = site->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/sub/releases/linux-amd64/release.jws?id=ab&v=1.2.0");
  EXPECT_EQ(reqs[1].target, "/sub/release.jws?v=1.2.0");
  EXPECT_EQ(reqs[2].target, "/sub/download/Vesk%201.2%233.tar.gz") << "no query behind an installer";
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Cache-Control"), "no-cache") << r.target;
}

TEST_F(SiteSource, AnswersOtherThanTheFile) {
  auto src = source(site->BaseURL());
  EXPECT_EQ(src->Release({}).error().message, "下载页还没有发布版本") << "the query stands behind the path";
  std::string got;
  EXPECT_EQ(fetch(*src, "Vesk-1.3.0-linux-amd64.tar.gz", got).error().message, "下载页上找不到安装包，请稍后重试");
  site->Put("/releases/linux-amd64/release.jws", "busy", 503);
  EXPECT_EQ(src->Release({}).error().message, "下载页回应 503，请稍后重试");
  site->Put("/download/x", "moved", 302);
  EXPECT_EQ(fetch(*src, "x", got).error().message, "下载页回应 302，请稍后重试");
  EXPECT_EQ(got, "") << "no body of a refusal reaches the sink";

  // A release file is cut at 1 MiB; its signature check then refuses it.
  site->Put("/releases/linux-amd64/release.jws", std::string((1 << 20) + 10, 'x'));
  EXPECT_EQ(src->Release({}).value(), std::string(1 << 20, 'x'));

  // A sink's refusal ends the transfer and is the result.
  site->PutGenerated("/download/big", 8 << 20);
  size_t seen = 0;
  Status st = src->Open({}, "big", [&](std::string_view chunk) -> Status {
    seen += chunk.size();
    return Fail(Code::kInvalid, "够了");
  });
  EXPECT_EQ(st.error().message, "够了");
  EXPECT_LT(seen, size_t{8} << 20);
}

TEST_F(SiteSource, ASiteOutOfReachOrACutDownload) {
  site->PutCut("/download/cut", "only a part", 1000);
  std::string got;
  EXPECT_EQ(fetch(*source(site->BaseURL()), "cut", got).error().message, "无法连接下载页，请检查网络后重试");
  auto gone = source("http://127.0.0.1:" + std::to_string(testkit::FreePort()));
  EXPECT_TRUE(Is(gone->Release({}).error(), ErrSiteUnreachable()));
  EXPECT_TRUE(Is(fetch(*gone, "x", got).error(), ErrSiteUnreachable()));
}

TEST_F(SiteSource, DownloadsCheckLengthAndDigest) {
  testkit::TempDir tmp;
  const int64_t size = (1 << 20) + 5;  // four full pieces and a bit
  const std::string sha = site->PutGenerated("/download/Vesk-1.3.0-linux-amd64.tar.gz", size);
  auto src = source(site->BaseURL());
  std::vector<std::pair<std::string, double>> steps;
  auto progress = [&](std::string step, double p) { steps.emplace_back(std::move(step), p); };
  const std::string dest = tmp.Path("Vesk-1.3.0-linux-amd64.tar.gz");
  ASSERT_TRUE(Download({}, *src, "Vesk-1.3.0-linux-amd64.tar.gz", size, sha, dest, progress));
  EXPECT_EQ(std::filesystem::file_size(dest), static_cast<uintmax_t>(size));
  EXPECT_EQ(std::filesystem::status(dest).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].first, "正在下载 24%");
  EXPECT_DOUBLE_EQ(steps[0].second, 0.05 + 0.7 * (256 << 10) / static_cast<double>(size));
  EXPECT_EQ(steps.back(), (std::pair<std::string, double>{"正在下载 100%", 0.75}));

  struct Case {
    int64_t size;
    std::string digest;
  } cases[] = {{size - 1, sha}, {size + 1, sha}, {size, std::string(64, '0')}, {0, sha}};
  for (const Case& c : cases) {
    steps.clear();
    Status st = Download({}, *src, "Vesk-1.3.0-linux-amd64.tar.gz", c.size, c.digest, dest, progress);
    EXPECT_EQ(st ? "" : st.error().message, "安装包不完整或已被改动，已停止更新") << c.size;
  }
  EXPECT_EQ(Download({}, *src, "nothing", size, sha, dest, nullptr).error().message,
            "下载页上找不到安装包，请稍后重试");
}

// The relay's update commands, through our own client (false) and the
// system ssh (true).
class RelaySource : public e2e::FakeRelayTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeRelayTest::SetUp());
    env.Set("VESK_SSH", nullptr);
    env.Set("VESK_UPDATE_SSH", GetParam() ? "/usr/bin/ssh" : nullptr);
    remote = relay::Remote{.Host = "127.0.0.1", .Port = fake->SSHPort(), .User = "g1", .HostKey = fake->HostKey(),
                           .Key = tunnel::KeyFile()};
  }
  std::string home() const { return tmp.Path("home"); }

  relay::Remote remote;
};

TEST_P(RelaySource, ReleaseAndFetch) {
  auto src = NewRelaySource(remote, home(), "linux-amd64");
  EXPECT_EQ(src->Release({}).error().message, "远程服务上还没有发布版本");
  ASSERT_TRUE(fake->SetReleases(jsx::Obj({{"platform", "linux-amd64"}, {"text", "signed text"}})));
  EXPECT_EQ(src->Release({}).value(), "signed text\n");
  ASSERT_TRUE(fake->SetReleases(jsx::Obj({{"text", "bare"}})));
  EXPECT_EQ(NewRelaySource(remote, home(), "darwin-arm64")->Release({}).value(), "bare\n");

  // Bytes of every value, in more than one piece.
  std::string bytes;
  for (int i = 0; i < (3 << 20); ++i) bytes += static_cast<char>(i * 7 % 256);
  const std::string file = tmp.Write("Vesk-1.3.0-linux-amd64.tar.gz", bytes);
  ASSERT_TRUE(fake->SetReleases(jsx::Obj({{"files", jsx::Obj({{"Vesk-1.3.0-linux-amd64.tar.gz", file}})}})));
  std::string got;
  Status st = src->Open({}, "Vesk-1.3.0-linux-amd64.tar.gz", [&](std::string_view chunk) -> Status {
    got.append(chunk);
    return {};
  });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_TRUE(got == bytes) << got.size();
  EXPECT_EQ(src->Open({}, "Vesk-9.9.9-linux-amd64.tar.gz", [](std::string_view) -> Status { return {}; })
                .error()
                .message,
            "远程服务上找不到安装包，请稍后重试");

  std::vector<std::string> commands;
  const jsx::List log = fake->Log().value();
  for (const jsx::Value& e : log) commands.push_back(jsx::Str(jsx::Get(e, "command")));
  EXPECT_EQ(commands, (std::vector<std::string>{"release linux-amd64", "release linux-amd64", "release",
                                                "fetch Vesk-1.3.0-linux-amd64.tar.gz",
                                                "fetch Vesk-9.9.9-linux-amd64.tar.gz"}));
  if (GetParam()) {
    EXPECT_EQ(testkit::ReadAll(home() + "/update-known-hosts"), "127.0.0.1 " + fake->HostKey() + "\n");
  }
}

TEST_P(RelaySource, RelayRefusals) {
  auto src = NewRelaySource(remote, home(), "linux-amd64");
  struct Case {
    jsx::ObjectPtr override;
    std::string error;
  } cases[] = {
      {jsx::Obj({{"exit", 3}, {"stderr", "还没有发布任何版本\n"}}), "远程服务上还没有发布版本"},
      {jsx::Obj({{"exit", 3}}), "远程服务上找不到安装包，请稍后重试"},
      {jsx::Obj({{"exit", 4}}), "远程服务不支持检查更新"},
      {jsx::Obj({{"exit", 1}, {"stderr", "command not available\n"}}), "远程服务不支持检查更新"},
      {jsx::Obj({{"exit", 1}, {"stderr", "boom\n"}}), "无法连接远程服务，请检查网络后重试"},
  };
  for (const Case& c : cases) {
    c.override->Set("word", "release linux-amd64");
    ASSERT_TRUE(fake->Override(jsx::Value(c.override)));
    EXPECT_EQ(src->Release({}).error().message, c.error) << jsx::Marshal(jsx::Value(c.override)).value();
  }

  // Settings without a key: the release read maps every failure, the
  // installer's start does not.
  relay::Remote keyless = remote;
  keyless.Key.clear();
  auto none = NewRelaySource(keyless, home(), "linux-amd64");
  EXPECT_EQ(none->Release({}).error().message, "无法连接远程服务，请检查网络后重试");
  EXPECT_EQ(none->Open({}, "x", [](std::string_view) -> Status { return {}; }).error().message, "没有隧道密钥");

  relay::Remote closed = remote;
  closed.Port = testkit::FreePort();
  EXPECT_EQ(NewRelaySource(closed, home(), "linux-amd64")->Release({}).error().message,
            "无法连接远程服务，请检查网络后重试");
}

INSTANTIATE_TEST_SUITE_P(Clients, RelaySource, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SystemSSH" : "OwnClient"; });

}  // namespace
}  // namespace vesk::update
