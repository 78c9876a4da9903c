#include "files/files.h"

#include <filesystem>

#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::files {
namespace {

TEST(DetectImageMIME, SignatureThenExtension) {
  struct Case {
    std::string bytes, name, want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\nrest", "x.txt", "image/png"},
      {"\xFF\xD8\xFF\xE0", "photo", "image/jpeg"},
      {"GIF89a....", "a.bin", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "noext", "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt ", "sound", ""},  // RIFF that is not WebP
      {"plain text", "shot.PNG", "image/png"},  // the extension is the last fallback
      {"plain text", "a.JpEg", "image/jpeg"},
      {"plain text", "dir.png/notes.txt", ""},  // only the last element's extension counts
      {"plain text", "a.bmp", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectImageMIME(c.bytes, c.name), c.want) << c.name;
}

TEST(Eligible, HomeDepthPrivateAndRoots) {
  testkit::TempDir tmp;
  std::string home = tmp / "home/user";
  std::filesystem::create_directories(home + "/code/app");
  std::filesystem::create_directories(home + "/Library/x");
  std::filesystem::create_directories(home + "/.claude/projects");
  std::filesystem::create_directories(tmp / "granted/proj");
  std::filesystem::create_directories(tmp / "elsewhere/proj");
  std::filesystem::create_symlink(tmp / "elsewhere/proj", home + "/code/link");
  testkit::ScopedEnv env("HOME", home);

  EXPECT_TRUE(eligible(home + "/code/app"));
  EXPECT_TRUE(eligible(home + "/code"));
  EXPECT_FALSE(eligible(home));                       // the home itself
  EXPECT_FALSE(eligible(home + "/Library/x"));        // private folders
  EXPECT_FALSE(eligible(home + "/.claude/projects"));
  EXPECT_FALSE(eligible("code/app"));                 // relative
  EXPECT_FALSE(eligible(home + "/code/missing"));
  EXPECT_FALSE(eligible("/"));
  EXPECT_FALSE(eligible("/etc"));
  EXPECT_FALSE(eligible(home + "/code/link"));        // its real path is outside the home
  EXPECT_FALSE(eligible(tmp / "granted/proj"));
  EXPECT_TRUE(eligible(tmp / "granted/proj", {tmp / "granted"}));
}

TEST(Sealed, SecretsPrivatePlacesAndLinks) {
  testkit::TempDir tmp;
  std::string home = tmp / "home/user";
  std::filesystem::create_directories(home + "/code/app/src");
  std::filesystem::create_directories(home + "/.ssh");
  std::filesystem::create_directories(tmp / "data");
  tmp.Write("home/user/.ssh/id_ed25519", "key");
  std::filesystem::create_symlink(home + "/.ssh/id_ed25519", home + "/code/app/notes.txt");
  std::filesystem::create_symlink(home + "/.ssh", home + "/code/app/keys");
  testkit::ScopedEnv env("HOME", home);
  testkit::ScopedEnv data("VESK_HOME", tmp / "data");
  struct Case {
    std::string path;
    bool sealed;
  } cases[] = {
      {home + "/code/app/src/main.cpp", false},
      {home + "/code/app/src/new-file.txt", false},  // not written yet
      {home + "/code/app/.env", true},
      {home + "/code/app/.env.local", true},
      {home + "/code/app/server.PEM", true},
      {home + "/code/app/id_rsa.pub", true},
      {home + "/.ssh/config", true},
      {home + "/code/app/../../.ssh/config", true},
      {home + "/code/app/notes.txt", true},      // a link to a key
      {home + "/code/app/keys/other", true},     // inside a linked private folder
      {tmp / "data/sessions.json", true},
      {"/etc/hosts", true},
      {"code/app/main.cpp", true},  // relative: cannot be placed
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Sealed(c.path), c.sealed) << c.path;
}

// What the file action lets out: files of the session's folder and beyond,
// never a secret, a private or system place, the data home (but the
// session's own uploads), a second hard link or a way out through "..".
TEST(Locate, GuardsAndResolution) {
  testkit::TempDir tmp;
  std::string home = tmp / "home/user";
  const std::string ws = home + "/code/app";
  std::filesystem::create_directories(ws + "/shots");
  std::filesystem::create_directories(ws + "/.git");
  std::filesystem::create_directories(home + "/.ssh");
  std::filesystem::create_directories(home + "/other");
  std::filesystem::create_directories(tmp / "data/uploads/session-one");
  std::filesystem::create_directories(tmp / "data/uploads/session-two");
  tmp.Write("home/user/code/app/shots/a.png", "\x89PNG\r\n\x1a\nxx");
  tmp.Write("home/user/code/app/notes", std::string("bin\0ary", 7));
  tmp.Write("home/user/code/app/README.md", "# hi");
  tmp.Write("home/user/code/app/.env", "KEY=1");
  tmp.Write("home/user/code/app/.git/config", "[core]");
  tmp.Write("home/user/other/.env", "KEY=2");
  tmp.Write("home/user/other/b.jpg", "\xFF\xD8\xFFzz");
  tmp.Write("home/user/.ssh/config", "Host x");
  tmp.Write("data/uploads/session-one/up.png", "png");
  tmp.Write("data/uploads/session-two/up.png", "png");
  tmp.Write("data/state.json", "{}");
  std::filesystem::create_symlink(home + "/.ssh/config", ws + "/ssh-config.txt");
  std::filesystem::create_symlink(home + "/other/b.jpg", ws + "/linked.jpg");
  tmp.Write("home/user/code/app/one.md", "one");
  std::filesystem::create_hard_link(ws + "/one.md", ws + "/twin.md");
  std::filesystem::create_directories(ws + "/dir.png");
  testkit::ScopedEnv env("HOME", home);
  testkit::ScopedEnv data("VESK_HOME", tmp / "data");

  struct Case {
    std::string asked;
    int status;            // 0: found
    std::string realPath;  // when found
    std::string kind;
  } cases[] = {
      {"shots/a.png", 0, ws + "/shots/a.png", "image"},             // relative to the session's folder
      {"  " + ws + "/shots/a.png ", 0, ws + "/shots/a.png", "image"},
      {"~/other/b.jpg", 0, home + "/other/b.jpg", "image"},         // outside the folder, not private
      {"linked.jpg", 0, home + "/other/b.jpg", "image"},            // a link is shown where it leads
      {"README.md", 0, ws + "/README.md", "markdown"},
      {"notes", 0, ws + "/notes", "other"},
      {"shots/../../app/shots/a.png", 0, ws + "/shots/a.png", "image"},
      {"../../.ssh/config", 403, "", ""},                           // ".." out into a private folder
      {"ssh-config.txt", 403, "", ""},                              // a link into one
      {home + "/.ssh/config", 403, "", ""},
      {".git/config", 403, "", ""},
      {"~/other/.env", 403, "", ""},                                // settings outside the folder
      {tmp / "data/state.json", 403, "", ""},                       // the data home
      {tmp / "data/uploads/session-two/up.png", 403, "", ""},       // another session's upload
      {tmp / "data/uploads/session-one/up.png", 0, tmp / "data/uploads/session-one/up.png", "image"},
      {"/etc/hosts", 403, "", ""},
      {"twin.md", 403, "", ""},                                     // a second hard link
      {"dir.png", 400, "", ""},
      {"missing.png", 404, "", ""},
      {"", 400, "", ""},
      {std::string("a\0b", 3), 400, "", ""},
  };
  for (const Case& c : cases) {
    auto r = Locate(c.asked, ws, "session-one");
    if (c.status) {
      ASSERT_TRUE(std::holds_alternative<DirFail>(r)) << c.asked;
      EXPECT_EQ(std::get<DirFail>(r).status, c.status) << c.asked;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Located>(r)) << c.asked << ": " << std::get<DirFail>(r).error;
    const Located& f = std::get<Located>(r);
    EXPECT_EQ(f.path, std::filesystem::canonical(c.realPath).string()) << c.asked;
    EXPECT_EQ(f.kind, c.kind) << c.asked;
    EXPECT_FALSE(f.environment) << c.asked;
  }

  // The folder's own settings file is shown as such; without a folder a
  // relative path cannot be placed.
  auto env2 = Locate(".env", ws, "session-one");
  ASSERT_TRUE(std::holds_alternative<Located>(env2));
  EXPECT_TRUE(std::get<Located>(env2).environment);
  EXPECT_EQ(std::get<Located>(env2).mime, "text/plain");
  auto rel = Locate("shots/a.png", "", "session-one");
  ASSERT_TRUE(std::holds_alternative<DirFail>(rel));
  EXPECT_EQ(std::get<DirFail>(rel).error, "请提供包含盘符的完整路径");

  // A located file opens again only while it is the same file.
  auto a = std::get<Located>(Locate("shots/a.png", ws));
  int fd = OpenLocated(a, a.size);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_LT(OpenLocated(a, a.size - 1), 0);  // grew past the limit
  tmp.Write("home/user/code/app/shots/new.png", "other bytes");
  std::filesystem::rename(ws + "/shots/new.png", ws + "/shots/a.png");  // another file at the same path
  fd = OpenLocated(a, 1 << 20);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace vesk::files
