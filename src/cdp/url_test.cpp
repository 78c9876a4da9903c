/*
 * Checks parsing, printing, host splitting and address classification with tables of inputs and
 * expected results. Each test loops over its table and adds the input to most failure messages,
 * because the line number alone would not tell the row. ASSERT guards a result before its value or
 * error is read, and EXPECT compares the fields so that one mismatch does not hide the next. The
 * tests share no state and can run in any order.
 */
#include "cdp/url.h"

#include <gtest/gtest.h>

namespace vesk::cdp {
namespace {

// Expected fields are in encoded form, as the parser stores them. The rows pair neighbouring
// cases: an upper-case scheme is lowered while the host keeps its case, and existing escapes such
// as "%2f" keep theirs while new ones get upper-case digits.
TEST(URLTest, ParsesAndPrintsCanonically) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* query;
    const char* out;
  } cases[] = {
      {"https://example.com", "https", "example.com", "example.com", "", "", "", "https://example.com"},
      {"HTTP://Example.COM:8080/A/b?Q=1#Frag", "http", "Example.COM:8080", "Example.COM", "8080", "/A/b", "Q=1",
       "http://Example.COM:8080/A/b?Q=1#Frag"},
      {"ws://[::1]:9222/devtools/browser/x", "ws", "[::1]:9222", "::1", "9222", "/devtools/browser/x", "",
       "ws://[::1]:9222/devtools/browser/x"},
      {"ws://[::1]", "ws", "[::1]", "::1", "", "", "", "ws://[::1]"},
      {"http://a:/x", "http", "a:", "a", "", "/x", "", "http://a:/x"},
      // What a browser leaves raw prints raw; what it encodes is encoded.
      {"https://a.cn/搜索 词?q=中文 'x'#片段", "https", "a.cn", "a.cn", "", "/%E6%90%9C%E7%B4%A2%20%E8%AF%8D",
       "q=%E4%B8%AD%E6%96%87%20%27x%27",
       "https://a.cn/%E6%90%9C%E7%B4%A2%20%E8%AF%8D?q=%E4%B8%AD%E6%96%87%20%27x%27#%E7%89%87%E6%AE%B5"},
      {"https://a.com/%41%2f?x=%zz|{}", "https", "a.com", "a.com", "", "/%41%2f", "x=%zz|{}",
       "https://a.com/%41%2f?x=%zz|{}"},
      {"https://a.com/x|y^z{w}", "https", "a.com", "a.com", "", "/x|y^z%7Bw%7D", "", "https://a.com/x|y^z%7Bw%7D"},
      {"https://a.com?", "https", "a.com", "a.com", "", "", "", "https://a.com?"},
      {"https://user:pw@host.com/p", "https", "host.com", "host.com", "", "/p", "", "https://user:pw@host.com/p"},
      {"http://", "http", "", "", "", "", "", "http:"},
      {"example.com/a:b", "", "", "", "", "example.com/a:b", "", "example.com/a:b"},
      {"//host/p", "", "host", "host", "", "/p", "", "//host/p"},
      {"javascript:alert(1)", "javascript", "", "", "", "", "", "javascript:alert(1)"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    // Ends the test on a failed parse, since the lines below read through `u`.
    ASSERT_TRUE(u) << c.in << ": " << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->rawQuery, c.query) << c.in;
    EXPECT_EQ(u->String(), c.out) << c.in;
    // The canonical text reads back as itself.
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again) << u->String();
    EXPECT_EQ(again->String(), u->String());
  }
  auto user = ParseURL("https://user:pw@host.com/p");
  // Not in the table, which has no columns for the user information or the opaque part.
  EXPECT_TRUE(user->hasUser);
  EXPECT_EQ(user->user, "user:pw");
  EXPECT_EQ(ParseURL("javascript:alert(1)")->opaque, "alert(1)");
  // The path itself stays empty here; only the request form supplies the "/".
  EXPECT_EQ(ParseURL("ws://h:1")->RequestURI(), "/");
  EXPECT_EQ(ParseURL("ws://h:1/devtools/x?a=1&b")->RequestURI(), "/devtools/x?a=1&b");
}

TEST(URLTest, RefusesBrokenAddresses) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"http://a.com/\n", "地址含有控制字符"},
      {"http://a\x7f.com", "地址含有控制字符"},
      {":foo", "地址缺少协议名"},
      {"a:b/c", ""},  // a scheme "a" with an opaque part: fine
      {"ab/c:d", ""},
      {"1a:b", "地址的首段路径不能含有冒号"},
      {"http://a b.com/", "地址的主机名含有无效字符"},
      {"http://a.com:8x/", "地址的端口无效"},
      {"http://[::1/", "地址的 IPv6 主机缺少 ]"},
      {"http://[::1]x/", "地址的端口无效"},
      {"http://a.com/%zz", "地址中的百分号转义无效"},
      {"http://a.com/#%", "地址中的百分号转义无效"},
      {"http://us er@a.com/", "地址的用户信息含有无效字符"},
      {"http://a<b.com/", "地址的主机名含有无效字符"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.in);
    // An empty message marks an input that must parse. These rows sit next to "1a:b" to show where
    // the colon rule stops: a valid scheme or an earlier "/" makes the colon acceptable.
    if (c.err[0] == '\0') {
      EXPECT_TRUE(u) << c.in;
      continue;
    }
    // The message reads `u` only when the parse succeeded by mistake; the next line needs the
    // error to exist.
    ASSERT_FALSE(u) << c.in << " parsed as " << u->String();
    EXPECT_EQ(u.error().message, c.err) << c.in;
  }
}

// The expected errors include the input after the message, since SplitHostPort appends it. Both
// ":80" and "localhost:" succeed: either side may be empty at this level, and stricter callers
// test for that themselves.
TEST(URLTest, SplitsHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // empty: no error
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", ""},
      {"[::1]:9222", "::1", "9222", ""},
      {"localhost:", "localhost", "", ""},
      {":80", "", "80", ""},
      {"localhost", "", "", "地址缺少端口：localhost"},
      {"[::1]", "", "", "地址缺少端口：[::1]"},
      {"::1:80", "", "", "地址中冒号过多：::1:80"},
      {"[::1]:80:1", "", "", "地址中冒号过多：[::1]:80:1"},
      {"[::1]x:80", "", "", "地址缺少端口：[::1]x:80"},
      {"[::1:80", "", "", "地址缺少 ]：[::1:80"},
      {"a]:80", "", "", "地址中有多余的 ]：a]:80"},
      {"[a]:8[0", "", "", "地址中有多余的 [：[a]:8[0"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.err[0] != '\0') {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message, c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ(got->first, c.host) << c.in;
    EXPECT_EQ(got->second, c.port) << c.in;
  }
}

TEST(URLTest, TellsLoopbackAddresses) {
  struct Case {
    const char* in;
    bool ip;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true, true},        {"127.255.0.9", true, true}, {"::1", true, true},
      {"::ffff:127.0.0.2", true, true}, {"10.0.0.5", true, false},   {"192.168.1.2", true, false},
      {"::", true, false},              {"::2", true, false},        {"localhost", false, false},
      {"127.0.0.01", false, false},     {"127.1", false, false},     {"", false, false},
      {"fe80::1%eth0", false, false},
  };
  for (const Case& c : cases) {
    // Both functions get the same text, so a row that is no address also proves that the loopback
    // test refuses it.
    EXPECT_EQ(IsIP(c.in), c.ip) << c.in;
    EXPECT_EQ(IsLoopbackIP(c.in), c.loopback) << c.in;
  }
}

}  // namespace
}  // namespace vesk::cdp
