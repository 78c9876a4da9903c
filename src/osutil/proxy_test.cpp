/*
 * Checks the list parser with a table of inputs, and the environment reader with a fixture that
 * changes real process variables. Those variables are shared by the whole process, so the fixture
 * clears them around each test.
 */
#include "osutil/proxy.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vesk::osutil {
namespace {

// Each row holds the input, then the expected HTTP and HTTPS addresses; an empty string means the
// entry was missing or refused.
TEST(ProxyTest, ParsesProxyServerLists) {
  struct Case {
    const char* in;
    const char* http;
    const char* https;
  } cases[] = {
      {"10.0.0.1:8080", "http://10.0.0.1:8080", "http://10.0.0.1:8080"},
      {"  10.0.0.1:8080  ", "http://10.0.0.1:8080", "http://10.0.0.1:8080"},
      {"http=a:1;https=b:2;ftp=c:3", "http://a:1", "http://b:2"},
      {"a:1;https=b:2", "http://a:1", "http://b:2"},
      {"https=b:2;a:1", "http://a:1", "http://b:2"},
      {"http=a:1;http=z:9", "http://z:9", ""},
      {"http=a:1;http=bad", "http://a:1", ""},
      {" HTTP = a:1 ; ; ", "http://a:1", ""},
      {"HTTPS://Gate:443", "https://Gate:443", "https://Gate:443"},
      {"http://user:pw@proxy:3128/path", "http://proxy:3128", "http://proxy:3128"},
      // An "=" anywhere makes it a list, and that part names no known scheme.
      {"http://proxy:3128/?q=1", "", ""},
      {"http://proxy", "http://proxy", "http://proxy"},
      {"[::1]:3128", "http://[::1]:3128", "http://[::1]:3128"},
      {"http://[::1]:3128", "http://[::1]:3128", "http://[::1]:3128"},
      {"proxyhost", "", ""},
      {"proxy:0", "", ""},
      {"proxy:70000", "", ""},
      {"proxy:+80", "", ""},
      {"http://proxy:0", "", ""},
      {"socks5://proxy:1080", "", ""},
      {"socks=s:1080", "", ""},
      {"::1:3128", "", ""},
      {":3128", "", ""},
      {"", "", ""},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed input shows which row
  // failed.
  for (const Case& c : cases) {
    SystemProxy got = ParseWinProxyServer(c.in);
    EXPECT_EQ(got.HTTP, c.http) << c.in;
    EXPECT_EQ(got.HTTPS, c.https) << c.in;
  }
}

class ProxyEnvTest : public testing::Test {
 protected:
  // Clearing beforehand matters too: the shell that starts the tests may have its own proxy set.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(n);
  }
};

TEST_F(ProxyEnvTest, ReadsEnvironmentLowerCaseFirst) {
  setenv("HTTP_PROXY", "upper:1", 1);
  setenv("http_proxy", "lower:2", 1);
  // The trailing slash must go while the capital in the host stays.
  setenv("HTTPS_PROXY", "https://Secure:443/", 1);
  setenv("no_proxy", "localhost,.corp", 1);
  SystemProxy got = DetectSystemProxy();
  EXPECT_EQ(got.HTTP, "http://lower:2");
  EXPECT_EQ(got.HTTPS, "https://Secure:443");
  EXPECT_EQ(got.NoProxy, "localhost,.corp");
}

TEST_F(ProxyEnvTest, UnsetOrUnusableGivesEmpty) {
  EXPECT_EQ(DetectSystemProxy(), SystemProxy{});
  // The two addresses fail differently: the socks5 value is set but refused, while the blank
  // http_proxy gives way to HTTP_PROXY.
  setenv("https_proxy", "socks5://s:1080", 1);
  setenv("http_proxy", "  ", 1);
  setenv("HTTP_PROXY", "fallback:8080", 1);
  SystemProxy got = DetectSystemProxy();
  EXPECT_EQ(got.HTTPS, "");
  EXPECT_EQ(got.HTTP, "http://fallback:8080");
}

}  // namespace
}  // namespace vesk::osutil
