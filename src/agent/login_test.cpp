#include "agent/login.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "jsx/jsx.h"

namespace vesk::agent {
namespace {

TEST(LoginTest, ValidateLoginURL) {
  struct {
    const char* kind;
    const char* link;
    const char* err;  // empty: accepted
  } cases[] = {
      {"claude", "  https://claude.ai/oauth/authorize?x=1  ", ""},
      {"claude", "https://console.anthropic.com/login", ""},
      {"Claude ", "HTTPS://claude.ai/login", ""},
      {"claude", "https://claude.ai./login", ""},
      {"codex", "https://auth.openai.com:443/authorize", ""},
      {"agy", "https://accounts.google.com/o/oauth2/auth", ""},
      {"codebuddy", "https://www.codebuddy.ai/login", ""},
      {"other", "https://example.org/login", ""},
      {"claude", "   ", "登录链接为空"},
      {"claude", "https://claude.ai/a b", "登录链接格式无效"},
      {"claude", "https://claude.ai/\x01", "登录链接包含非法控制字符"},
      {"claude", "https://claude.ai/\x7f", "登录链接包含非法控制字符"},
      {"claude", "http://claude.ai/login", "出于安全限制，登录链接仅允许 https 地址"},
      {"claude", "javascript:alert(1)", "出于安全限制，登录链接仅允许 https 地址"},
      {"claude", "claude.ai/login", "出于安全限制，登录链接仅允许 https 地址"},
      {"claude", "https://claude.ai/%zz", "出于安全限制，登录链接仅允许 https 地址"},
      {"claude", "https://me:pw@claude.ai/", "登录链接不允许包含账号凭据段"},
      {"claude", "https://claude.ai@evil.com/", "登录链接不允许包含账号凭据段"},
      {"other", "https://localhost:8080/", "登录链接不允许指向本机地址"},
      {"other", "https://box.local/", "登录链接不允许指向本机地址"},
      {"other", "https://a.localhost./", "登录链接不允许指向本机地址"},
      {"other", "https:///path", "登录链接不允许指向本机地址"},
      {"other", "https://127.0.0.1/", "登录链接不允许使用 IP 地址"},
      {"other", "https://[::1]:9/", "登录链接不允许使用 IP 地址"},
      {"claude", "https://evilclaude.ai/", "登录链接域名不在该 Agent 的官方授权白名单内"},
      {"claude", "https://claude.ai.evil.com/", "登录链接域名不在该 Agent 的官方授权白名单内"},
      {"codex", "https://claude.ai/", "登录链接域名不在该 Agent 的官方授权白名单内"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.link);
    auto r = ValidateLoginURL(c.kind, c.link);
    if (*c.err == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, std::string(jsx::Trim(c.link)));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.err);
    }
  }
}

TEST(LoginTest, DomainListsOfBuiltInKinds) {
  EXPECT_EQ(LoginDomains("agy").size(), 3u);
  EXPECT_EQ(LoginDomains("claude").size(), 3u);
  EXPECT_EQ(LoginDomains("codex").size(), 2u);
  EXPECT_EQ(LoginDomains("codebuddy").size(), 4u);
  EXPECT_TRUE(LoginDomains("acp").empty());
}

TEST(LoginTest, OpenModes) {
  EXPECT_EQ(NormalizeLoginOpenMode("").value(), "system");
  EXPECT_EQ(NormalizeLoginOpenMode(" Remote ").value(), "remote");
  EXPECT_EQ(NormalizeLoginOpenMode("SYSTEM").value(), "system");
  EXPECT_EQ(NormalizeLoginOpenMode("tab").error().message, "不支持的登录打开方式");
}

TEST(LoginTest, Extract) {
  EXPECT_EQ(ExtractInterceptedLoginURL("noise\nVESK_INTERCEPTED_LOGIN_URL  https://x.y/a?b=1 more\n"),
            "https://x.y/a?b=1");
  EXPECT_EQ(ExtractInterceptedLoginURL("no marker here https://x.y"), "");
  EXPECT_EQ(ExtractInterceptedLoginURL("VESK_INTERCEPTED_LOGIN_URL    \n"), "");
}

TEST(LoginTest, SilentBrowserEnv) {
  auto env = ApplySilentBrowserEnv({"Browser=firefox", "PATH=/bin", "BROWSER=x", "=odd"}, "/tmp/s", "/tmp");
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "=odd", "BROWSER=/tmp/s"}));
  EXPECT_EQ(ApplySilentBrowserEnv({"BROWSER=x"}, "", ""), std::vector<std::string>{});
}

TEST(LoginTest, NoopBrowserCatchesTheLink) {
  auto shim = CreateNoopBrowserShim();
  ASSERT_TRUE(shim.has_value()) << shim.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(shim->dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(shim->script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::path(shim->dir).filename().string().starts_with("vesk-nobrowser-"));

  // Run it as a program "opening" a link would, reading its standard error.
  std::string cmd = "'" + shim->script + "' 'https://claude.ai/x?a=1&b=2' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
  EXPECT_EQ(ExtractInterceptedLoginURL(out), "https://claude.ai/x?a=1&b=2");

  shim->cleanup();
  EXPECT_FALSE(std::filesystem::exists(shim->dir));
}

}  // namespace
}  // namespace vesk::agent
