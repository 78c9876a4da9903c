#include "core/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "testkit/testkit.h"

namespace vesk::desktop {
namespace {

TEST(ShellEnv, UrlRules) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host;
    uint16_t port;
  } cases[] = {
      {"HTTP://LocalHost/x", true, "http", "localhost", 80},
      {"https://h.example/p?q", true, "https", "h.example", 443},
      {"ws://h", true, "ws", "h", 0},
      {"http://[::1]:7720/", true, "http", "[::1]", 7720},
      {"http://[::1]", true, "http", "[::1]", 80},
      {"http://a:1:2", true, "http", "a:1", 2},
      {"http://h:0", true, "http", "h", 0},
      {"http://h#frag", true, "http", "h", 80},
      {"http://user@h/", false},
      {"http://h:", false},
      {"http://h:65536", false},
      {"http://h:80x", false},
      {"http://[::1]x", false},
      {"http://[::1", false},
      {"http://[::1]:", false},
      {"://h", false},
      {"http:/h", false},
      {"http://", false},
      {"h", false},
  };
  for (const auto& c : cases) {
    auto o = ParseUrl(c.url);
    ASSERT_EQ(o.has_value(), c.ok) << c.url;
    if (!o) continue;
    EXPECT_EQ(o->scheme, c.scheme) << c.url;
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
  }

  EXPECT_EQ(OriginText({"http", "127.0.0.1", 80}), "http://127.0.0.1");
  EXPECT_EQ(OriginText({"http", "127.0.0.1", 7720}), "http://127.0.0.1:7720");
  EXPECT_EQ(OriginText({"https", "h", 80}), "https://h:80");
  EXPECT_EQ(OriginText({"ws", "h", 0}), "ws://h");
  EXPECT_EQ(OriginText({"", "h", 1}), "");

  UrlOrigin svc{"http", "127.0.0.1", 7720};
  struct Same {
    std::string url;
    bool same, loopback;
  } same[] = {
      {"http://127.0.0.1:7720/x", true, true},
      {"http://localhost:7720/", false, true},
      {"http://[::1]:7720/", false, true},
      {"http://127.0.0.2:7720/", false, false},
      {"http://localhost:7721/", false, false},
      {"https://127.0.0.1:7720/", false, false},
      {"not a url", false, false},
  };
  for (const auto& c : same) {
    EXPECT_EQ(IsSameOrigin(svc, c.url), c.same) << c.url;
    EXPECT_EQ(IsSameOriginOrLoopback(svc, c.url), c.loopback) << c.url;
  }
  EXPECT_FALSE(IsSameOrigin(UrlOrigin{}, "http://h/"));
  EXPECT_FALSE(IsLocalHost("0.0.0.0"));

  struct Link {
    std::string url;
    bool internal, external;
  } links[] = {
      {"about:blank", true, false},
      {"DATA:text/plain,x", true, false},
      {"blob:http://h/1", true, false},
      {"about", false, false},
      {":about", false, false},
      {"mailto:", false, false},
      {"mailto:   ", false, false},
      {"mailto:a@b.c", false, true},
      {"https://x.example/", false, true},
      {"http://", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
  };
  for (const auto& c : links) {
    EXPECT_EQ(IsInternalScheme(c.url), c.internal) << c.url;
    EXPECT_EQ(IsExternalLink(c.url), c.external) << c.url;
  }
}

TEST(ShellEnv, Text) {
  EXPECT_EQ(TrimSpace("\t\v\f\r\n a b \n"), "a b");
  EXPECT_EQ(AsciiLower("AbC\xC3\x89"), "abc\xC3\x89");
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode("\xff\xfe\xfd\xfc"), "//79/A==");
  EXPECT_EQ(AppVersion(), "0.14.3");
  EXPECT_EQ(DeviceNameOf(" PC01\n"), "PC01（Vesk 应用）");
  EXPECT_EQ(DeviceNameOf(""), "Linux（Vesk 应用）");
  EXPECT_TRUE(DeviceName().ends_with("（Vesk 应用）"));
}

TEST(ShellEnv, RemoteModeAndHome) {
  testkit::TempDir tmp;
  for (auto [value, remote] : {std::pair{"1", true},
                               {" 1 ", true},
                               {"true", false},
                               {"yes", false},
                               {"01", false},
                               {"", false}}) {
    testkit::ScopedEnv env("VESK_REMOTE_MODE", value);
    EXPECT_EQ(IsRemoteMode(), remote) << value;
  }
  // The service's rule: VESK_HOME exactly as given.
  testkit::ScopedEnv home("VESK_HOME", tmp.path());
  EXPECT_EQ(DataDirectory(), tmp.path());
  EXPECT_EQ(WebViewDataFolder(), tmp.path() + "/webview2");
}

TEST(ShellEnv, ExeDirectoryAndServicePath) {
  EXPECT_EQ(ExeDirectoryOf("/opt/vesk/Vesk"), "/opt/vesk");
  EXPECT_EQ(ExeDirectoryOf("/opt/vesk//Vesk"), "/opt/vesk");
  EXPECT_EQ(ExeDirectoryOf("/opt/vesk/Vesk (deleted)"), "/opt/vesk");
  EXPECT_EQ(ExeDirectoryOf("/Vesk"), "/");
  std::string self = ExeDirectory();
  EXPECT_TRUE(std::filesystem::exists(self + "/desktop_core_test")) << self;

  testkit::TempDir tmp;
  std::string d = tmp.Path("src/app/linux/build/Release");
  std::filesystem::create_directories(d);
  EXPECT_EQ(ServicePathIn(d), "");
  EXPECT_EQ(ServicePathIn(""), "");
  tmp.Write("src/app/bin/vesk", "#");
  EXPECT_EQ(ServicePathIn(d), tmp.Path("src/app/bin/vesk"));
  std::filesystem::create_directories(d + "/vesk");  // a folder is skipped
  EXPECT_EQ(ServicePathIn(d), tmp.Path("src/app/bin/vesk"));
  std::filesystem::remove(d + "/vesk");
  tmp.Write("src/app/linux/build/Release/vesk", "#");
  EXPECT_EQ(ServicePathIn(d), d + "/vesk");
  tmp.Write("src/app/linux/build/Release/bin/vesk", "#");
  EXPECT_EQ(ServicePathIn(d), d + "/bin/vesk");
}

TEST(ShellEnv, Files) {
  testkit::TempDir tmp;
  std::string p = tmp.Path("new/deeper/shell.json");
  EXPECT_EQ(ReadFileText(p), std::nullopt);
  ASSERT_TRUE(SaveFileAtomic(p, std::string("a\0b", 3)));
  EXPECT_EQ(ReadFileText(p), std::string("a\0b", 3));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
  ASSERT_TRUE(SaveFileAtomic(p, ""));
  EXPECT_EQ(ReadFileText(p), std::string());
  // The target is a folder: the rename fails and the temporary file goes.
  std::filesystem::create_directories(tmp.Path("dir/x"));
  EXPECT_FALSE(SaveFileAtomic(tmp.Path("dir"), "x"));
  EXPECT_FALSE(std::filesystem::exists(tmp.Path("dir.tmp")));
  EXPECT_FALSE(EnsureDirectory(""));
  EXPECT_TRUE(EnsureDirectory(tmp.Path("e/f")));
  EXPECT_TRUE(EnsureDirectory(tmp.Path("e/f")));
  EXPECT_FALSE(EnsureDirectory(p));  // a file stands there
}

TEST(ShellEnv, PostToWindowRunsOnTheContextWhileTheOwnerLives) {
  GMainContext* ctx = g_main_context_new();
  auto owner = std::make_shared<int>(1);
  std::vector<int> ran;
  std::thread worker([&] {
    PostToWindow(
        owner, [&] { ran.push_back(1); }, ctx);
    PostToWindow(
        owner, [&] { ran.push_back(2); }, ctx);
    PostToWindow(owner, {}, ctx);
  });
  worker.join();
  // Posted from the context's own thread: queued behind the others, not run inline.
  PostToWindow(
      owner, [&] { ran.push_back(3); }, ctx);
  EXPECT_TRUE(ran.empty());
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

  std::weak_ptr<int> weak = owner;
  PostToWindow(
      owner, [&] { ran.push_back(4); }, ctx);
  owner.reset();  // the window went before its turn came
  PostToWindow(
      weak, [&] { ran.push_back(5); }, ctx);
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  g_main_context_unref(ctx);
}

}  // namespace
}  // namespace vesk::desktop
