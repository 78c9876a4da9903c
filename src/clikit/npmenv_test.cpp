#include "clikit/npmenv.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::clikit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Options with no .npmrc, no system proxy and a dialer that reaches only
// the addresses listed.
NPMEnvOptions hermetic(std::vector<std::string> reachable = {}, osutil::SystemProxy sys = {},
                       NPMRCNetwork rc = {}) {
  return {.GOOS = "linux",
          .Home = "/nonexistent",
          .DetectSystemProxy = [sys] { return sys; },
          .CanDialProxy = [reachable](const RunContext&, std::string_view a) {
            return std::find(reachable.begin(), reachable.end(), a) != reachable.end();
          },
          .ReadNPMRC = [rc] { return rc; }};
}

TEST(ParseProxyValueTest, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host, port, dial;
    bool socks, loopback;
  } cases[] = {
      {"127.0.0.1:7890", true, "http", "127.0.0.1", "7890", "127.0.0.1:7890", false, true},
      {" socks5://10.0.0.2 ", true, "socks5", "10.0.0.2", "1080", "10.0.0.2:1080", true, false},
      {"https://user:pw@proxy.lan", true, "https", "proxy.lan", "443", "proxy.lan:443", false, false},
      {"http://[::1]:3128/", true, "http", "::1", "3128", "[::1]:3128", false, true},
      {"http://localhost", true, "http", "localhost", "80", "localhost:80", false, true},
      {"null", false}, {"FALSE", false}, {"", false}, {"http://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParseProxyValue(c.in);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!p) continue;
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->dialAddr, c.dial);
    EXPECT_EQ(p->socks, c.socks);
    EXPECT_EQ(p->loopback, c.loopback);
  }
  EXPECT_EQ(SanitizeProxyDisplay("http://u:secret@10.1.1.1:8080/x"), "http://10.1.1.1:8080");
}

TEST(PrepareNPMEnvTest, SocksAndDeadLoopbackProxiesGo) {
  auto r = PrepareNPMEnv({}, {"https_proxy=socks5://127.0.0.1:1080", "HTTPS_PROXY=socks5://127.0.0.1:1080",
                              "Https_Proxy=x", "HTTP_PROXY=http://127.0.0.1:9", "http_proxy=http://127.0.0.1:9",
                              "ALL_PROXY=http://10.0.0.5:8080", "PATH=/bin"},
                         hermetic());
  EXPECT_TRUE(r.RemovedSocks);
  EXPECT_THAT(r.BypassedProxies, ElementsAre("127.0.0.1:9"));
  // ALL_PROXY on another host is not probed and fills both when nothing else is left.
  EXPECT_TRUE(r.ProxyApplied);
  EXPECT_EQ(GetEnvFold(r.Env, "HTTPS_PROXY"), "http://10.0.0.5:8080");
  for (const auto& e : r.Env) EXPECT_EQ(e.find("socks"), std::string::npos) << e;
  EXPECT_THAT(r.FilledSystemProxy, IsEmpty());
}

TEST(PrepareNPMEnvTest, NPMRCProxyJudgedOnlyWithoutEnvValue) {
  NPMRCNetwork rc{.Proxy = "http://127.0.0.1:7890", .Registry = "https://r.example/"};
  // Dead .npmrc proxy, no system proxy: npm is told to ignore it.
  auto r = PrepareNPMEnv({}, {"PATH=/bin"}, hermetic({}, {}, rc));
  EXPECT_EQ(GetEnvFold(r.Env, "npm_config_proxy"), "null");
  EXPECT_THAT(r.BypassedProxies, ElementsAre("127.0.0.1:7890"));
  EXPECT_FALSE(r.ProxyApplied);
  EXPECT_EQ(r.Registry, "https://r.example/");

  // A reachable system proxy takes its place.
  r = PrepareNPMEnv({}, {"PATH=/bin"}, hermetic({"10.0.0.9:3128"}, {.HTTP = "http://10.0.0.9:3128"}, rc));
  EXPECT_EQ(GetEnvFold(r.Env, "npm_config_proxy"), "http://10.0.0.9:3128");
  EXPECT_EQ(GetEnvFold(r.Env, "HTTP_PROXY"), "http://10.0.0.9:3128");
  EXPECT_EQ(GetEnvFold(r.Env, "HTTPS_PROXY"), "http://10.0.0.9:3128");
  EXPECT_EQ(r.FilledSystemProxy, "http://10.0.0.9:3128");
  EXPECT_TRUE(r.ProxyApplied);

  // A proxy already in the environment leaves .npmrc alone.
  r = PrepareNPMEnv({}, {"npm_config_proxy=http://10.0.0.1:1"}, hermetic({}, {}, rc));
  EXPECT_THAT(r.BypassedProxies, IsEmpty());
  EXPECT_EQ(GetEnvFold(r.Env, "npm_config_proxy"), "http://10.0.0.1:1");
}

TEST(PrepareNPMEnvTest, RealDialerSeesListeningAndDeadPorts) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string live = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  std::string dead = "127.0.0.1:" + std::to_string(testkit::FreePort());
  auto opts = hermetic();
  opts.CanDialProxy = nullptr;
  auto r = PrepareNPMEnv({}, {"HTTP_PROXY=http://" + live, "HTTPS_PROXY=http://" + dead}, opts);
  close(fd);
  EXPECT_THAT(r.BypassedProxies, ElementsAre(dead));
  EXPECT_EQ(GetEnvFold(r.Env, "HTTP_PROXY"), "http://" + live);
  EXPECT_EQ(GetEnvFold(r.Env, "HTTPS_PROXY"), "");
}

TEST(NPMEnvHelpersTest, CaseRulesAndArgv) {
  std::vector<std::string> env{"http_proxy=a"};
  SetEnvCase(env, "windows", "HTTP_PROXY", "b");
  EXPECT_THAT(env, ElementsAre("HTTP_PROXY=b"));
  env = {"http_proxy=a"};
  SetProxyEnvPair(env, "windows", "p", "");
  EXPECT_THAT(env, ElementsAre("HTTP_PROXY=p"));
  env = {};
  SetProxyEnvPair(env, "linux", "p", "q");
  EXPECT_THAT(env, UnorderedElementsAre("HTTP_PROXY=p", "http_proxy=p", "HTTPS_PROXY=q", "https_proxy=q"));
  EXPECT_THAT(StripProxyForDirectNPM({"https_proxy=x", "NPM_CONFIG_PROXY=y", "A=1"}, "linux"),
              ElementsAre("A=1", "npm_config_proxy=null", "npm_config_https_proxy=null"));

  EXPECT_TRUE(IsNPMInstallArgv({"/usr/bin/NPM.cmd", " Install "}));
  EXPECT_FALSE(IsNPMInstallArgv({"/usr/bin/pnpm", "install"}));
  EXPECT_THAT(*WithNPMRegistry({"npm", "install", "-g", "pkg"}, " https://m/ "),
              ElementsAre("npm", "install", "-g", "--registry=https://m/", "pkg"));
  EXPECT_FALSE(WithNPMRegistry({"npm", "install", "--registry=https://x", "pkg"}, "https://m"));
  EXPECT_FALSE(WithNPMRegistry({"npm", "install", "pkg"}, "https://m\nx"));
  EXPECT_TRUE(IsMirrorRegistry(" HTTPS://Registry.npmmirror.com/ "));
  EXPECT_FALSE(IsMirrorRegistry("https://registry.npmjs.org"));
}

TEST(NPMRCTest, ParsesQuotesCommentsAndOrder) {
  testkit::TempDir dir;
  dir.Write(".npmrc", "# c\r\n; c\r\nproxy = 'http://1.2.3.4:1'\r\nregistry=\"https://a\"\r\nregistry=\r\n"
                      "https-proxy=http://5.6.7.8:2\r\n");
  dir.Write("user.npmrc", "registry=https://user\n");
  auto rc = ReadNPMRCNetworkConfig({"NPM_CONFIG_USERCONFIG=" + dir.Path("user.npmrc")}, dir.path(), "linux");
  EXPECT_EQ(rc.Proxy, "http://1.2.3.4:1");
  EXPECT_EQ(rc.HTTPSProxy, "http://5.6.7.8:2");
  EXPECT_EQ(rc.Registry, "https://user");
  EXPECT_EQ(ParseNPMRCNetworkFile(dir.Path(".npmrc")).Registry, "");  // a later empty line wins
}

struct FakeRuns {
  std::vector<std::vector<std::string>> argvs, envs;
  std::vector<NPMCommandResult> answers;
  NPMRunFunc fn() {
    return [this](const RunContext&, const std::vector<std::string>& a, const std::vector<std::string>& e) {
      argvs.push_back(a);
      envs.push_back(e);
      auto r = answers.at(argvs.size() - 1);
      return r;
    };
  }
};

const std::string kRefusedProxy =
    "npm error code ECONNREFUSED\nnpm error errno ECONNREFUSED\n"
    "npm error request to https://registry.npmjs.org/x failed, reason: connect ECONNREFUSED 127.0.0.1:7890\n";

TEST(RunNPMWithFallbackTest, MirrorRetryOnlyWhenAllowed) {
  const std::vector<std::string> argv{"/usr/bin/npm", "install", "-g", "pkg"};
  NPMRunOptions base{.GOOS = "linux", .Home = "/nonexistent",
                     .DetectSystemProxy = [] { return osutil::SystemProxy{}; },
                     .CanDialProxy = [](const RunContext&, std::string_view) { return true; },
                     .ReadNPMRC = [] { return NPMRCNetwork{}; }};
  struct Case {
    const char* name;
    bool allow;
    std::vector<std::string> argv, env;
    std::vector<NPMCommandResult> answers;
    size_t runs;
    std::string output;
    bool ok;
  } cases[] = {
      {"off by default", false, argv, {}, {{"npm error code ETIMEDOUT", Fail(Code::kUnknown, "exit status 1")}}, 1,
       "npm error code ETIMEDOUT", false},
      {"retry succeeds", true, argv, {}, {{"npm error code ETIMEDOUT", Fail(Code::kUnknown, "exit status 1")},
                                          {"added 1 package", Fail(Code::kUnknown, "")}}, 2, "added 1 package", false},
      {"retry succeeds, reported clean", true, argv, {},
       {{"npm error code ENOTFOUND", Fail(Code::kUnknown, "exit status 1")}, {"added 1 package", {}}}, 2,
       "added 1 package", true},
      {"not a network error", true, argv, {}, {{"npm error code E404", Fail(Code::kUnknown, "exit status 1")}}, 1,
       "npm error code E404", false},
      {"deadline never retries", true, argv, {}, {{"npm error code ETIMEDOUT", Fail(Code::kTimeout, "timeout")}},
       1, "npm error code ETIMEDOUT", false},
      {"already names a registry", true, {"/usr/bin/npm", "install", "--registry=https://x", "pkg"}, {},
       {{"npm error code ETIMEDOUT", Fail(Code::kUnknown, "exit status 1")}}, 1, "npm error code ETIMEDOUT", false},
      {"already on the mirror without proxy", true, argv, {"npm_config_registry=https://registry.npmmirror.com"},
       {{"npm error code ETIMEDOUT", Fail(Code::kUnknown, "exit status 1")}}, 1, "npm error code ETIMEDOUT", false},
      {"proxy cause kept over a plain retry failure", true, argv, {"HTTP_PROXY=http://10.0.0.1:1"},
       {{kRefusedProxy, Fail(Code::kUnknown, "exit status 1")},
        {"npm error code E404", Fail(Code::kUnknown, "exit status 1")}}, 2, kRefusedProxy, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuns fake{.answers = c.answers};
    auto opts = base;
    opts.MirrorFallback = c.allow;
    opts.Run = fake.fn();
    std::string retried;
    opts.OnMirrorRetry = [&](std::string_view m) { retried = m; };
    auto r = RunNPMWithFallback({}, c.argv, c.env, opts);
    ASSERT_EQ(fake.argvs.size(), c.runs);
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(bool(r.Err), c.ok);
    if (c.runs == 2) {
      EXPECT_EQ(retried, kNPMMirrorRegistry);
      EXPECT_EQ(fake.argvs[1][3], "--registry=" + std::string(kNPMMirrorRegistry));
    }
  }
}

TEST(RunNPMWithFallbackTest, RetryGoesDirectWhenAProxyWasUsed) {
  FakeRuns fake{.answers = {{"npm error code ECONNRESET", Fail(Code::kUnknown, "exit status 1")}, {"ok", {}}}};
  NPMRunOptions opts{.GOOS = "linux", .Home = "/nonexistent",
                     .DetectSystemProxy = [] { return osutil::SystemProxy{}; },
                     .CanDialProxy = [](const RunContext&, std::string_view) { return true; },
                     .ReadNPMRC = [] { return NPMRCNetwork{}; }, .MirrorFallback = true, .Run = fake.fn()};
  auto r = RunNPMWithFallback({}, {"npm", "install", "-g", "pkg"}, {"HTTPS_PROXY=http://10.0.0.1:8080"}, opts);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Env.ProxyApplied);
  EXPECT_EQ(GetEnvFold(fake.envs[0], "HTTPS_PROXY"), "http://10.0.0.1:8080");
  EXPECT_EQ(GetEnvFold(fake.envs[1], "HTTPS_PROXY"), "");
  EXPECT_EQ(GetEnvFold(fake.envs[1], "npm_config_https_proxy"), "null");
}

}  // namespace
}  // namespace vesk::clikit
