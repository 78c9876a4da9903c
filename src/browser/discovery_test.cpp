/*
 * Checks the browser discovery functions with tables of inputs and the answers or error texts they
 * must give. The pure address functions need nothing around them; the resolving and probing tests
 * talk to a `FakeCDP` on loopback, whose `/json/version` answer they change between rows. The file
 * and program tests work on temporary folders. The browser search has a cache that outlives a
 * test, so its table calls the uncached function, and the calls of `FindChromeBinary` rely on
 * changed variables to get a new search.
 */
#include "browser/discovery.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "support/fake_cdp.h"
#include "testkit/testkit.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeCDP;

// Bounds each call, so that a server that does not answer fails the test after 5 s and does not
// hang it.
agent::Ctx within(std::chrono::milliseconds d = 5s) { return agent::Ctx::Background().WithTimeout(d); }

TEST(ValidateNavURLTest, CompletesOrRefusesAddresses) {
  struct Case {
    const char* in;
    const char* want;  // the canonical address, or the error
    bool ok;
  } cases[] = {
      {"example.com", "https://example.com", true},
      {"  example.com/a?b=1#c  ", "https://example.com/a?b=1#c", true},
      {"localhost:3000", "http://localhost:3000", true},
      {"127.0.0.1:8080/x", "http://127.0.0.1:8080/x", true},
      {"[::1]:9222", "http://[::1]:9222", true},
      {"docs.example.com:8443/a", "https://docs.example.com:8443/a", true},
      {"LOCALHOST", "http://LOCALHOST", true},
      {"localhost/path", "http://localhost/path", true},
      {"127.0.0.1/a", "http://127.0.0.1/a", true},
      {"127.0.0.10", "http://127.0.0.10", true},  // the bare prefix counts
      {"192.168.1.2:8000", "https://192.168.1.2:8000", true},
      {"About:Blank", "about:blank", true},
      {"HTTPS://Example.COM/Path?Q=1", "https://Example.COM/Path?Q=1", true},
      {"http://10.0.0.5:8080/", "http://10.0.0.5:8080/", true},  // private hosts are the remote browser's job
      {"https://例子.cn/路径 x?q=词", "https://例子.cn/%E8%B7%AF%E5%BE%84%20x?q=%E8%AF%8D", true},
      {"https://user:pw@a.com/", "https://user:pw@a.com/", true},
      {"", "请输入网址", false},
      {" \t ", "请输入网址", false},
      {"foo bar", "网址格式无效", false},
      {"foo\tbar", "网址格式无效", false},
      {":8080", "网址缺少域名或主机", false},
      {"http://a b.com/", "网址格式无效", false},
      {"https://a.com/%zz", "网址格式无效", false},
      {"javascript:alert(1)", "出于安全限制，不支持跳转到 javascript: 协议", false},
      {"JavaScript:alert(1)", "出于安全限制，不支持跳转到 javascript: 协议", false},
      {"ftp://host/x", "出于安全限制，不支持跳转到 ftp: 协议", false},
      {"file:///c:/x", "出于安全限制，不支持跳转到 file: 协议", false},
      {"mailto:a@b.com", "出于安全限制，不支持跳转到 mailto: 协议", false},
      {"a.com:abc", "出于安全限制，不支持跳转到 a.com: 协议", false},
      {"example.com/a:b", "出于安全限制，仅允许 http/https 网址", false},
      {"http://", "网址缺少域名或主机", false},
      {"https://:443/", "网址缺少域名或主机", false},
  };
  for (const Case& c : cases) {
    auto got = ValidateNavURL(c.in);
    if (c.ok) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message, c.want) << c.in;
    }
  }
}

// A host with a port needs digits after the colon and, apart from localhost, a dotted name or a
// bracketed address: "a.com:8443" counts, "intranet:8080" and "::1:80" do not. Without this
// distinction "a.com:8443" could be taken for an address with the scheme "a.com".
TEST(ValidateNavURLTest, TellsHostsWithPorts) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"localhost:3000", true},    {"LocalHost:1/x", true},  {"a.com:8443/a?b#c", true}, {"[::1]:9222", true},
      {"10.0.0.1:80", true},       {"intranet:8080", false}, {"a.com:", false},          {":80", false},
      {"a.com:80x", false},        {"javascript:alert(1)", false}, {"a.com", false},     {"::1:80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isHostPortCandidate(c.in), c.want) << c.in;
}

TEST(EndpointTest, ChecksLoopbackEndpoints) {
  struct Case {
    const char* in;
    bool wsOnly;
    const char* err;  // empty: accepted as the trimmed text
  } cases[] = {
      {"http://localhost:9222", false, ""},
      {" ws://127.0.0.1:9222/devtools/browser/x ", false, ""},
      {"wss://[::1]:9222/x", true, ""},
      {"ws://127.3.4.5:1/x", true, ""},
      {"https://LOCALHOST:9222", false, ""},
      {"ws://192.168.1.2:9222/x", false, "出于安全限制，CDP 地址仅允许本机回环地址"},
      {"http://loopback.example:9222", false, "出于安全限制，CDP 地址仅允许本机回环地址"},
      {"ws://user@127.0.0.1:9222/x", false, "CDP 地址格式无效"},
      {"tcp://127.0.0.1:9222", false, "CDP 地址格式无效"},
      {"http://127.0.0.1:9222", true, "CDP 地址格式无效"},
      {"", false, "CDP 地址格式无效"},
      {"127.0.0.1:9222", false, "CDP 地址格式无效"},
      {"ws:///x", false, "CDP 地址格式无效"},
  };
  for (const Case& c : cases) {
    auto got = validateLoopbackCDPURL(c.in, c.wsOnly);
    if (c.err[0] == '\0') {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message;
      EXPECT_EQ(*got, std::string(TrimSpace(c.in)));
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.err) << c.in;
    }
  }
}

TEST(EndpointTest, NormalisesModesAndLabelsEndpoints) {
  EXPECT_EQ(NormalizeMode(" CDP "), "cdp");
  EXPECT_EQ(NormalizeMode("cdp"), "cdp");
  EXPECT_EQ(NormalizeMode("managed"), "managed");
  EXPECT_EQ(NormalizeMode("remote"), "managed");
  EXPECT_EQ(NormalizeMode(""), "managed");
  EXPECT_EQ(SafeEndpointLabel("  "), "");
  EXPECT_EQ(SafeEndpointLabel("ws://127.0.0.1:9222/devtools/browser/abc?token=x"), "127.0.0.1:9222");
  EXPECT_EQ(SafeEndpointLabel("http://[::1]:9222"), "[::1]:9222");
  EXPECT_EQ(SafeEndpointLabel("not a url"), "本机 Chrome");
  EXPECT_EQ(SafeEndpointLabel("ws://%zz/"), "本机 Chrome");
}

class FakeEndpointTest : public testing::Test {
 protected:
  void SetUp() override { fake_ = FakeCDP::Start().value(); }
  std::unique_ptr<FakeCDP> fake_;
};

// The status is checked apart from the error, since it is filled for failures too: a 404 gives
// both 404 and "HTTP 404", and a reply without the key gives 200 with an error.
TEST_F(FakeEndpointTest, ResolvesTheWebSocketFromJsonVersion) {
  struct Case {
    FakeCDP::Version version;
    int status;
    const char* err;  // empty: the fake's WebSocket address
  } cases[] = {
      {FakeCDP::Version::kOK, 200, ""},
      {FakeCDP::Version::kNotFound, 404, "HTTP 404"},
      {FakeCDP::Version::kRedirect, 302, "HTTP 302"},
      {FakeCDP::Version::kNoKey, 200, "响应缺少 webSocketDebuggerUrl"},
      {FakeCDP::Version::kHuge, 200, "浏览器调试接口响应格式无效"},
  };
  for (const Case& c : cases) {
    fake_->SetVersion(c.version);
    // Starts at -1, a value the call does not leave, so a missing write would show.
    int status = -1;
    // The two slashes must go before "/json/version" is added, or the path would start with three.
    auto ws = ResolveHTTPToWS(within(), fake_->HTTPBase() + "//", &status);
    EXPECT_EQ(status, c.status);
    if (c.err[0] == '\0') {
      ASSERT_TRUE(ws) << ws.error().message;
      EXPECT_EQ(*ws, fake_->WSURL());
    } else {
      ASSERT_FALSE(ws);
      EXPECT_EQ(ws.error().message, c.err);
    }
  }

  // A host name that resolves away from loopback is refused before a
  // connection; no reply, status 0.
  int status = -1;
  // The port is the running fake's and the first address is loopback, so a dialer that tried the
  // addresses in turn would connect. One address outside loopback must refuse the name as a whole.
  auto away = ResolveHTTPToWS(within(), fmt::format("http://devtools.local:{}", fake_->Port()), &status,
                              {.resolve = [](const agent::Ctx&, const std::string&) -> Result<std::vector<std::string>> {
                                return std::vector<std::string>{"127.0.0.1", "10.1.2.3"};
                              }});
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message, "出于安全限制，仅允许连接本机回环地址（拒绝 10.1.2.3）");
  EXPECT_EQ(status, 0);

  // Nothing listening: the dialer's error, status 0.
  auto closed = ResolveHTTPToWS(within(), fmt::format("http://127.0.0.1:{}", testkit::FreePort()), &status);
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().message, testing::HasSubstr("Connection refused"));
  EXPECT_EQ(status, 0);
}

TEST_F(FakeEndpointTest, ResolvesEndpointsForTheirMode) {
  int launched = 0;
  ManagedLaunch launch = [&](const agent::Ctx&) -> Result<std::string> {
    ++launched;
    return std::string("ws://127.0.0.1:1/devtools/browser/managed");
  };
  auto managed = resolveWSForMode(within(), "managed", "ws://ignored", launch);
  ASSERT_TRUE(managed);
  EXPECT_EQ(*managed, "ws://127.0.0.1:1/devtools/browser/managed");
  EXPECT_EQ(launched, 1);

  // A ws endpoint is returned without a connection, so nothing has to listen on port 9.
  auto direct = resolveWSForMode(within(), "cdp", " ws://localhost:9/devtools/browser/x ", launch);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, "ws://localhost:9/devtools/browser/x");

  auto viaHTTP = resolveWSForMode(within(), "cdp", fake_->HTTPBase(), launch);
  ASSERT_TRUE(viaHTTP) << viaHTTP.error().message;
  EXPECT_EQ(*viaHTTP, fake_->WSURL());

  // The first three rows fail after the request to the fake and carry the prefix; the last two
  // fail at the first check, before any request, and do not.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string endpoint;
    const char* err;
  } cases[] = {
      {"names a LAN WebSocket", [&] { fake_->SetVersionWS("ws://10.0.0.5:9222/devtools/browser/x"); }, fake_->HTTPBase(),
       "解析 CDP 端点失败：出于安全限制，CDP 地址仅允许本机回环地址"},
      {"names an http address", [&] { fake_->SetVersionWS("http://127.0.0.1:9222/"); }, fake_->HTTPBase(),
       "解析 CDP 端点失败：CDP 地址格式无效"},
      {"answers 404", [&] { fake_->SetVersion(FakeCDP::Version::kNotFound); }, fake_->HTTPBase(),
       "解析 CDP 端点失败：HTTP 404"},
      {"a LAN endpoint", [] {}, "http://192.168.1.2:9222", "出于安全限制，CDP 地址仅允许本机回环地址"},
      {"another scheme", [] {}, "tcp://127.0.0.1:9222", "CDP 地址格式无效"},
  };
  for (const Case& c : cases) {
    c.setup();
    auto got = resolveWSForMode(within(), "cdp", c.endpoint, launch);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.err) << c.name;
  }
  // Still the one launch from the managed call: a failing endpoint does not fall back to starting
  // a browser.
  EXPECT_EQ(launched, 1);
}

TEST(ProbeTest, OpensATCPConnectionOnly) {
  auto fake = FakeCDP::Start().value();
  EXPECT_TRUE(probeWSAlive(fake->WSURL()));
  EXPECT_FALSE(probeWSAlive(fmt::format("ws://127.0.0.1:{}/x", testkit::FreePort())));
  EXPECT_FALSE(probeWSAlive("ws://10.0.0.5:9222/x"));
  EXPECT_FALSE(probeWSAlive("ws:///x"));
  EXPECT_FALSE(probeWSAlive("%%"));
}

// The port is kept as text and not checked for being a number. A blank first line fails even when
// a path follows, while a missing second line only leaves the path empty: "9222" gives port "9222"
// and path "".
TEST(ActivePortTest, ReadsThePortAndPath) {
  testkit::TempDir dir;
  struct Case {
    const char* content;
    const char* port;
    const char* path;
    const char* err;
  } cases[] = {
      {"9222\n/devtools/browser/abc\n", "9222", "/devtools/browser/abc", ""},
      {"9222\r\n/devtools/browser/abc\r\n", "9222", "/devtools/browser/abc", ""},
      {"  9222  \n  /x  ", "9222", "/x", ""},
      {"9222", "9222", "", ""},
      {"9222\n", "9222", "", ""},
      {"", "", "", "DevToolsActivePort 内容为空"},
      {"  \n/x\n", "", "", "DevToolsActivePort 内容为空"},
  };
  for (const Case& c : cases) {
    dir.Write("DevToolsActivePort", c.content);
    auto got = ReadDevToolsActivePort(dir.path());
    if (c.err[0] != '\0') {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().message, c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.content;
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->path, c.path);
  }
  // Here the folder itself is missing; the read error comes through with its code, apart from the
  // empty-content error.
  auto missing = ReadDevToolsActivePort(dir.Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Code::kNotFound);
}

class FindChromeTest : public testing::Test {
 protected:
  // An executable stub `name` in folder `sub`.
  std::string stub(const std::string& sub, const std::string& name) {
    const std::string p = tmp_.Write(sub + "/" + name, "#!/bin/sh\nexit 0\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // The first of the fixed locations that exists here, as the search's last resort.
  static std::string fixed() { return findChromeBinaryUncached("", ""); }

  testkit::TempDir tmp_;
  testkit::ScopedEnv env_;
};

// Rows that find nothing on `PATH` expect `fixed()` and not "", since the machine that runs the
// test may have a browser in one of the fixed places.
TEST_F(FindChromeTest, SearchesOverridePathAndFixedPlaces) {
  const std::string a = stub("a", "google-chrome");
  const std::string b = stub("b", "chromium");
  const std::string edge = stub("c", "microsoft-edge");
  // Folder a comes first but holds google-chrome; b holds chromium, the earlier name, and so wins.
  const std::string pathAB = tmp_.Path("a") + ":" + tmp_.Path("b");
  std::filesystem::create_directories(tmp_.Path("folder/chromium"));
  struct Case {
    const char* name;
    std::string override;
    std::string path;
    std::string want;
  } cases[] = {
      {"override file", edge, pathAB, edge},
      {"override folder ignored", tmp_.Path("folder"), pathAB, b},
      {"override missing ignored", tmp_.Path("nope"), pathAB, b},
      {"names before folders", "", pathAB, b},
      {"a later name", "", tmp_.Path("a"), a},
      {"relative folders skipped", "", "a:" + tmp_.Path("c"), edge},
      {"a folder named like the program", "", tmp_.Path("folder"), fixed()},
      {"nothing on PATH", "", "", fixed()},
  };
  for (const Case& c : cases) EXPECT_EQ(findChromeBinaryUncached(c.override, c.path), c.want) << c.name;
  // The override is read trimmed.
  env_.Set("VESK_CHROME_BIN", ("  " + edge + " ").c_str());
  env_.Set("PATH", pathAB.c_str());
  EXPECT_EQ(FindChromeBinary(), edge);
}

TEST_F(FindChromeTest, KeepsItsAnswerWhileTheVariablesStay) {
  const std::string b = stub("b", "chromium");
  const std::string c = stub("c", "chromium-browser");
  // With no override, the entry the test above may have left, stored for `edge`, cannot match.
  env_.Set("VESK_CHROME_BIN", nullptr);
  env_.Set("PATH", tmp_.Path("b").c_str());
  EXPECT_EQ(FindChromeBinary(), b);
  // With the file gone a new search could not return `b`; only the cache can.
  std::filesystem::remove(b);
  EXPECT_EQ(FindChromeBinary(), b) << "searched again within 30 s";
  // A changed PATH or override searches again at once.
  env_.Set("PATH", tmp_.Path("c").c_str());
  EXPECT_EQ(FindChromeBinary(), c);
  // The new override is part of the key, so the search runs again although `PATH` is the same; the
  // file it names was removed above.
  env_.Set("VESK_CHROME_BIN", b.c_str());
  EXPECT_EQ(FindChromeBinary(), c) << "a missing override is passed over";
  env_.Set("PATH", tmp_.Path("b").c_str());
  // The first entry had this `PATH` but no override, and the cache holds just one entry, so the
  // deleted `b` does not come back.
  EXPECT_EQ(FindChromeBinary(), fixed());
}

}  // namespace
}  // namespace vesk::browser
