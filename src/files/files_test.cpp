#include "files/files.h"

#include <filesystem>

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

}  // namespace
}  // namespace vesk::files
