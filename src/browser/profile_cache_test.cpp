#include "browser/profile_cache.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osutil/procgroup.h"
#include "testkit/testkit.h"

namespace vesk::browser {
namespace {

namespace fs = std::filesystem;

bool exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

// A profile with files in two caches, a cookie file beside them and a
// secret outside the profile.
struct Profile {
  testkit::TempDir root;
  std::string dir = root.Path("profile");
  std::string secret = root.Write("outside/secret", "keep");
  Profile() {
    root.Write("profile/Default/Cache/Cache_Data/f_000001", "x");
    root.Write("profile/Default/Cache/index", "x");
    root.Write("profile/ShaderCache/data_0", "x");
    root.Write("profile/Default/Cookies", "keep");
  }
  Status prune() { return pruneProfileCacheDirs(dir, nullptr); }
};

TEST(ProfileCache, EmptiesTheCachesAndNothingElse) {
  Profile p;
  ASSERT_TRUE(p.prune());
  EXPECT_TRUE(testkit::Names(p.dir + "/Default/Cache").empty());
  EXPECT_TRUE(testkit::Names(p.dir + "/ShaderCache").empty());
  EXPECT_TRUE(exists(p.dir + "/Default/Cookies"));
  // A profile that is not there is nothing to do.
  EXPECT_TRUE(pruneProfileCacheDirs(p.root.Path("absent"), nullptr));
  EXPECT_FALSE(pruneProfileCacheDirs("relative/path", nullptr));
}

TEST(ProfileCache, NeverFollowsALink) {
  Profile p;
  // The cache folder itself a link to the outside.
  fs::remove_all(p.dir + "/ShaderCache");
  fs::create_directory_symlink(p.root.Path("outside"), p.dir + "/ShaderCache");
  // A cache below a link ("Crashpad" links outside, holding "reports").
  p.root.Write("outside/reports/r1", "keep");
  fs::create_directory_symlink(p.root.Path("outside"), p.dir + "/Crashpad");
  // A link inside a cache: it stays, and so does its parent folder.
  p.root.Write("profile/Default/GPUCache/sub/data", "x");
  fs::create_symlink(p.secret, p.dir + "/Default/GPUCache/sub/link");

  auto st = p.prune();
  EXPECT_FALSE(st);  // the folder holding the link could not go
  EXPECT_EQ(testkit::ReadAll(p.secret), "keep");
  EXPECT_EQ(testkit::ReadAll(p.root.Path("outside/reports/r1")), "keep");
  EXPECT_TRUE(exists(p.dir + "/Default/GPUCache/sub/link"));
  EXPECT_FALSE(exists(p.dir + "/Default/GPUCache/sub/data"));
  // The failure stopped no other cache.
  EXPECT_TRUE(testkit::Names(p.dir + "/Default/Cache").empty());

  // The profile folder reached through a link is refused.
  fs::create_directory_symlink(p.dir, p.root.Path("via-link"));
  EXPECT_EQ(openProfileRoot(p.root.Path("via-link")).error().code, Code::kInvalid);
}

TEST(ProfileCache, AComponentSwappedForALinkIsRefused) {
  Profile p;
  p.root.Write("outside/Cache/precious", "keep");
  openCacheDirTestHook = [&](int, std::string_view name) {
    if (name != "Cache") return;
    fs::rename(p.dir + "/Default/Cache", p.root.Path("moved"));
    fs::create_directory_symlink(p.root.Path("outside/Cache"), p.dir + "/Default/Cache");
  };
  auto st = pruneCacheDir(openProfileRoot(p.dir).value().Get(), "Default/Cache");
  openCacheDirTestHook = nullptr;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kInvalid);
  EXPECT_EQ(testkit::ReadAll(p.root.Path("outside/Cache/precious")), "keep");

  // Swapped for another folder: the handle is not the entry looked up.
  openCacheDirTestHook = [&](int, std::string_view name) {
    if (name != "ShaderCache") return;
    fs::rename(p.dir + "/ShaderCache", p.root.Path("moved2"));
    fs::create_directory(p.dir + "/ShaderCache");
  };
  st = pruneCacheDir(openProfileRoot(p.dir).value().Get(), "ShaderCache");
  openCacheDirTestHook = nullptr;
  ASSERT_FALSE(st);
  EXPECT_TRUE(exists(p.root.Path("moved2/data_0")));
}

TEST(ProfileCache, PortFileDecidesWhetherABrowserIsAlive) {
  // A listener on a chosen port stands for a live browser.
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int live = testkit::FreePort();
  addr.sin_port = htons(static_cast<uint16_t>(live));
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  const int dead = testkit::FreePort();

  struct Case {
    std::string name;
    std::function<void(const std::string& file)> plant;
    bool alive;
  } cases[] = {
      {"missing", [](const std::string&) {}, false},
      {"unparsable", [](const std::string& f) { testkit::WriteAll(f, "port\n/devtools/browser/x"); }, false},
      {"port 0", [](const std::string& f) { testkit::WriteAll(f, "0\n"); }, false},
      {"4,097 bytes", [&](const std::string& f) { testkit::WriteAll(f, std::to_string(live) + std::string(4093, '\n')); }, true},
      {"unreadable", [](const std::string& f) { testkit::WriteAll(f, "9\n"); ::chmod(f.c_str(), 0); }, ::geteuid() != 0},
      {"a folder", [](const std::string& f) { fs::create_directories(f); }, true},
      {"a dead port", [&](const std::string& f) { testkit::WriteAll(f, std::to_string(dead) + "\n/devtools/browser/x"); }, false},
      {"a listening port", [&](const std::string& f) { testkit::WriteAll(f, " " + std::to_string(live) + " \n/x"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    c.plant(p.dir + "/DevToolsActivePort");
    EXPECT_EQ(profilePortAlive(openProfileRoot(p.dir).value().Get()), c.alive);
    ASSERT_TRUE(p.prune());
    EXPECT_EQ(testkit::Names(p.dir + "/Default/Cache").empty(), !c.alive);
  }
  ::close(lfd);

  // The caller's own check goes first.
  Profile p;
  ASSERT_TRUE(pruneProfileCacheDirs(p.dir, [](const std::string&) { return true; }));
  EXPECT_FALSE(testkit::Names(p.dir + "/Default/Cache").empty());
}

// The managed browser speaks over a pipe and writes no port file, so a
// process started on the folder is what says a browser still uses it.
TEST(ProfileCache, AProcessOnTheFolderKeepsItsCaches) {
  struct Case {
    const char* name;
    bool onThisFolder;
  } cases[] = {{"a browser on this folder", true}, {"a browser on another folder", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p;
    const std::string named = c.onThisFolder ? p.dir : p.root.Path("other");
    osutil::Command cmd{.program = "/bin/sh", .args = {"-c", "sleep 300 & wait", "sh", "--user-data-dir=" + named}};
    auto browser = osutil::StartProcGroup(std::move(cmd));
    ASSERT_TRUE(browser) << browser.error().message;
    ASSERT_TRUE(p.prune());
    EXPECT_EQ(testkit::Names(p.dir + "/Default/Cache").empty(), !c.onThisFolder);
    EXPECT_EQ(testkit::Names(p.dir + "/ShaderCache").empty(), !c.onThisFolder);
  }
}

TEST(ProfileCache, RemovesATreeWithoutFollowingLinks) {
  Profile p;
  fs::create_directory_symlink(p.root.Path("outside"), p.dir + "/Default/linked");
  ASSERT_TRUE(removeTreeNoFollow(p.root.path(), "profile"));
  EXPECT_FALSE(exists(p.dir));
  EXPECT_EQ(testkit::ReadAll(p.secret), "keep");
  EXPECT_EQ(removeTreeNoFollow(p.root.path(), "profile").error().code, Code::kNotFound);
}

}  // namespace
}  // namespace vesk::browser
