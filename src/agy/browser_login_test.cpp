// The pieces of the browser login that read `agy login`'s output: which
// addresses are taken, which lines say the browser failed, and how a
// failed login's line is cleaned before the user sees it.
#include "agy/browser_login.h"

#include <gtest/gtest.h>

namespace vesk::agy {
namespace {

TEST(AgyLoginOutput, TheFirstOfficialHTTPSAddressIsTaken) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {"Visit https://accounts.google.com/o/oauth2/auth?x=1 to sign in.", "https://accounts.google.com/o/oauth2/auth?x=1"},
      {"(https://accounts.google.com/a).", "https://accounts.google.com/a"},
      {"\x1b[1mhttps://accounts.google.com/b\x1b[0m", "https://accounts.google.com/b"},
      {"\"https://login.withgoogle.com/c\"", "https://login.withgoogle.com/c"},
      {"first https://evil.example.com/x then https://accounts.google.com/y", "https://accounts.google.com/y"},
      {"VESK_INTERCEPTED_LOGIN_URL https://oauth2.googleapis.com/z", "https://oauth2.googleapis.com/z"},
      {"VESK_INTERCEPTED_LOGIN_URL https://evil.example.com/z", ""},
      {"http://accounts.google.com/plain", ""},
      {"https://user:pw@accounts.google.com/x", ""},
      {"https://googleapis.com.evil.com/x", ""},
      {"https://127.0.0.1/x", ""},
      {"no address here", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(extractLoginURL(c.line), c.want) << c.line;
}

TEST(AgyLoginOutput, BrowserFailuresAndConditionalHints) {
  struct Case {
    std::string line;
    bool failed;
  } cases[] = {
      {"Failed to open browser", true},
      {"ERROR OPENING BROWSER: exec: xdg-open", true},
      {"无法打开浏览器，请手动打开", true},
      {"If the browser does not open, visit this URL:", false},
      {"If not, open the following URL", false},
      {"Visit this URL to continue", true},
      {"Please open it manually", true},
      {"Opening browser...", false},
      {"   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(indicatesBrowserOpenFailure(c.line), c.failed) << c.line;
}

TEST(AgyLoginOutput, FailedLinesAreCleanedAndChosen) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {"the newest line with a keyword", {"Error: denied", "Waiting...", "done"}, "无法完成 Antigravity 登录：Error: denied"},
      {"credential pairs masked", {"fatal: refresh_token = 1//abc; Bearer ya29.x, state=s1&code=c2"},
       "无法完成 Antigravity 登录：fatal: refresh_token=[redacted]; Bearer=[redacted], state=[redacted]&code=[redacted]"},
      {"addresses removed, ends trimmed", {"  • Error -  https://accounts.google.com/x?code=1 ：  "},
       "无法完成 Antigravity 登录：Error"},
      {"no keyword: the newest", {"alpha", "beta", ""}, "无法完成 Antigravity 登录：beta"},
      {"nothing usable", {"https://accounts.google.com/x", "   "}, "Antigravity 登录进程异常退出，请重试"},
      {"cut at 160 characters", {"错误" + std::string(200, 'y')},
       "无法完成 Antigravity 登录：错误" + std::string(158, 'y') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeLoginError(c.lines), c.want) << c.name;
}

}  // namespace
}  // namespace vesk::agy
