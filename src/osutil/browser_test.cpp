/*
 * Tests the link check against a table, the fields of the xdg-open command, and the whole way
 * through OpenBrowser. The fixture puts a fake xdg-open first on PATH; it writes its arguments to
 * a file, which the tests poll for because OpenBrowser does not wait for the opener to end. PATH
 * and VESK_NO_BROWSER belong to the whole process, so SetUp saves them and TearDown restores them
 * after the tests have changed them.
 */
#include "osutil/browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::osutil {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ValidateBrowserURLTest, Table) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com/login?code=abc&state=1#top", true},
      {"  http://example.com  ", true},
      {"HTTPS://Example.com/x", true},
      {"https://user@example.com:8443/a%20b", true},
      {"http://127.0.0.1:7720/", true},
      {"http://[::1]:7720/x", true},
      {"https://例子.测试/路径", true},
      {"", false},
      {"   ", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\"b", false},
      {"https://example.com/a'b", false},
      {"https://example.com/a`b", false},
      {"https://example.com/a\\b", false},
      {"https://example.com/<x>", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\tx", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.com", false},
      {"http:///x", false},
      {"http://", false},
      {"http://:80/", false},
      {"http:example.com", false},
      {"example.com", false},
      {"example.com/path", false},
      {"ftp://example.com/", false},
      {"/usr/bin/xterm", false},
      {"evil.desktop", false},
      {"-https://example.com", false},
      {"https://example.com:port/", false},
      {"https://example.com/%zz", false},
      {"https://exa{mple}.com/", false},
      {"https://[::1/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ValidateBrowserURL(c.text);
    EXPECT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, std::string(c.text.substr(c.text.find_first_not_of(' '),
                                                c.text.find_last_not_of(' ') - c.text.find_first_not_of(' ') + 1)));
    } else {
      EXPECT_EQ(got.error().code, Code::kInvalid);
      EXPECT_EQ(got.error().message, "仅允许打开合法的 http/https 链接");
    }
  }
}

// A folder on PATH holding a fake `xdg-open` that records its arguments.
class OpenBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("vesk-browser-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    record_ = dir_ / "args";
    std::ofstream script(dir_ / "xdg-open");
    // Each argument gets its own line, so an extra one would show up. The record is written under
    // a temporary name and then renamed, so once it exists it is complete.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record_.string() << ".tmp'\n"
           << "mv '" << record_.string() << ".tmp' '" << record_.string() << "'\n";
    // Closed before any test runs it: this flushes the text, and Linux refuses to execute a file
    // that is still open for writing.
    script.close();
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
    const char* off = std::getenv("VESK_NO_BROWSER");
    if (off) oldNoBrowser_ = off;
    ::unsetenv("VESK_NO_BROWSER");
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    if (oldNoBrowser_) ::setenv("VESK_NO_BROWSER", oldNoBrowser_->c_str(), 1);
    else ::unsetenv("VESK_NO_BROWSER");
    fs::remove_all(dir_);
  }

  // The recorded arguments, once the fake has run (or empty after a while).
  std::string recorded() {
    // Waits at most 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(10ms);
    return testkit::ReadAll(record_.string());
  }

  fs::path dir_, record_;
  std::string oldPath_;
  // None when the variable was unset, so that TearDown unsets it again instead of leaving it set
  // to nothing.
  std::optional<std::string> oldNoBrowser_;
};

TEST_F(OpenBrowserTest, OpensValidatedLinkWithXdgOpen) {
  ASSERT_TRUE(OpenBrowser("  https://example.com/login?x=1&y=2  ").has_value());
  // One line means one argument: the '&' did not split the link, and the spaces around it are
  // gone.
  EXPECT_EQ(recorded(), "https://example.com/login?x=1&y=2\n");
}

TEST_F(OpenBrowserTest, RefusesBeforeStartingAnything) {
  // Both rounds must refuse, since validation comes before the switch is read.
  for (const char* noBrowser : {"", "1"}) {
    SCOPED_TRACE(noBrowser);
    if (*noBrowser) ::setenv("VESK_NO_BROWSER", noBrowser, 1);
    // The last text has a proper scheme and host; its backticks get it refused.
    for (const char* text : {"file:///etc/passwd", "/bin/sh", "x.desktop", "https://a.b/$(id)`x`"}) {
      auto st = OpenBrowser(text);
      ASSERT_FALSE(st.has_value()) << text;
      EXPECT_EQ(st.error().message, "仅允许打开合法的 http/https 链接");
    }
  }
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(OpenBrowserTest, NoBrowserSwitch) {
  // With the switch exactly "1" nothing starts: not even a missing opener
  // is noticed.
  ::setenv("PATH", "/nonexistent", 1);
  ::setenv("VESK_NO_BROWSER", "1", 1);
  // PATH leads nowhere here, so success shows that the call returned before it tried to start
  // anything.
  EXPECT_TRUE(OpenBrowser("https://example.com/").has_value());
  // Any other value opens as usual, here failing to find the opener.
  ::setenv("VESK_NO_BROWSER", "true", 1);
  auto st = OpenBrowser("https://example.com/");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code, Code::kNotFound);
  ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  // The variable still holds "true"; only PATH has changed back, so the fake is found and runs.
  ASSERT_TRUE(OpenBrowser("https://example.com/true").has_value());
  EXPECT_EQ(recorded(), "https://example.com/true\n");
}

TEST(BuildOpenBrowserCmdTest, XdgOpenWithTheLinkAlone) {
  Command cmd = buildOpenBrowserCmd("https://example.com/");
  EXPECT_EQ(cmd.program, "xdg-open");
  EXPECT_EQ(cmd.args, std::vector<std::string>{"https://example.com/"});
  // buildOpenBrowserCmd does not set the streams, so these checks pin the defaults of Command that
  // it relies on.
  EXPECT_EQ(cmd.in, Stdio::kNull);
  EXPECT_EQ(cmd.out, Stdio::kNull);
  EXPECT_EQ(cmd.onDestroy, OnDestroy::kDetach);
}

}  // namespace
}  // namespace vesk::osutil
