#include "codebuddy/auth.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "codebuddy/home.h"
#include "codebuddy/test_fixture.h"

namespace vesk::codebuddy {
namespace {

using namespace std::chrono_literals;

class AuthTest : public CodeBuddyTest {
 protected:
  void SetUp() override {
    CodeBuddyTest::SetUp();
    install(exe("bin/codebuddy"));
  }
  // A CodeBuddy home of its own for one case.
  std::string freshHome(const std::string& name) {
    std::string h = home_.Path("homes/" + name);
    std::filesystem::create_directories(h);
    env_.Set("VESK_CODEBUDDY_HOME", h.c_str());
    ForgetAuth();
    return h;
  }
  bool loggedIn() { return LoggedIn(agent::Ctx::Background()); }
};

TEST_F(AuthTest, OverrideProgramAndVariables) {
  env_.Set("VESK_CODEBUDDY_AUTH", " TRUE ");
  install("off");
  EXPECT_TRUE(loggedIn());
  EXPECT_EQ(cachedAuthState(), std::make_pair(true, true));
  env_.Set("VESK_CODEBUDDY_AUTH", "no");
  install(exe("bin/codebuddy"));
  env_.Set("CODEBUDDY_API_KEY", "sk-1");
  EXPECT_FALSE(loggedIn());
  for (const char* ignored : {"2", "y", ""}) {
    env_.Set("VESK_CODEBUDDY_AUTH", ignored);
    EXPECT_TRUE(loggedIn()) << ignored;  // the key counts
  }
  install("off");
  EXPECT_FALSE(loggedIn());  // no program: not signed in, key or not
  install(exe("bin/codebuddy"));
  env_.Set("CODEBUDDY_API_KEY", nullptr);
  env_.Set("CODEBUDDY_AUTH_TOKEN", "   ");
  EXPECT_FALSE(loggedIn());
  env_.Set("TENCENT_API_KEY", "t");
  EXPECT_TRUE(loggedIn());
  EXPECT_EQ(cachedAuthState(), std::make_pair(true, true));
}

TEST_F(AuthTest, CredentialDocuments) {
  const std::string pad(600 * 1024, ' ');
  struct Case {
    std::string name, file, content;
    bool want;
  } cases[] = {
      {"nested env key", "settings.json", R"({"env":{"API_KEY":" k "}})", true},
      {"null key", "settings.json", R"({"apiKey":null})", false},
      {"depth 4", "auth.json", R"({"a":{"b":{"c":{"d":{"token":"x"}}}}})", true},
      {"depth 5", "auth.json", R"({"a":{"b":{"c":{"d":{"e":{"token":"x"}}}}}})", false},
      {"in a list", "oauth.json", R"([{"access_token":"x"}])", true},
      {"empty token", "auth.json", R"({"token":"  ","loggedIn":false,"login":0,"uid":[],"account":{}})", false},
      {"account object", "account.json", R"({"account":{"uid":7}})", true},
      {"refresh list", "credentials.json", R"({"Refresh_Token":["r"]})", true},
      {"json null", "auth.json", "null", false},
      {"not json", "config.json", "token=abc", false},
      {"600 KiB", "auth.json", R"({"token":"x","pad":")" + pad + "\"}", false},
      {"local storage", "local_storage/user.info", R"({"uid":"u-1"})", true},
      {"local storage, other name", "local_storage/user.txt", R"({"uid":"u-1"})", false},
      {"local storage folder", "local_storage/dir.info/inner.info", R"({"uid":"u-1"})", false},
  };
  for (const Case& c : cases) {
    std::string h = freshHome(c.name);
    std::filesystem::path p = std::filesystem::path(h) / c.file;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << c.content;
    EXPECT_EQ(loggedIn(), c.want) << c.name;
  }
}

TEST_F(AuthTest, IDELoginCountsWhileItsTokenIsValid) {
  freshHome("ide");
  const std::string file = home_.Path("ide.info");
  env_.Set("VESK_CODEBUDDY_AUTH_FILE", file.c_str());
  home_.Write("ide.info", R"({"auth":{"accessToken":"tok","expiresAt":"2001-01-01T00:00:00Z"}})");
  EXPECT_FALSE(loggedIn());
  ForgetAuth();
  home_.Write("ide.info", R"({"auth":{"accessToken":"tok","expiresAt":4102444800}})");
  EXPECT_TRUE(loggedIn());
}

TEST_F(AuthTest, CachedAnswersLastTheirTimeUnderTheTestTick) {
  env_.Set("VESK_HOME", home_.Path("vesk").c_str());
  env_.Set("VESK_TEST_TICK", "20");  // 60 s -> 1.2 s, 15 s -> 300 ms
  const std::string h = freshHome("ttl");
  EXPECT_EQ(cachedAuthState(), std::make_pair(false, false));

  // Signed out: trusted while the credential files stay as they are...
  MarkAuth(false);
  EXPECT_EQ(cachedAuthState(), std::make_pair(true, false));
  home_.Write("homes/ttl/settings.json", R"({"token":"x"})");  // not a fingerprinted file
  EXPECT_FALSE(loggedIn());
  std::this_thread::sleep_for(350ms);
  EXPECT_TRUE(loggedIn());

  // ...and not once one of them changed.
  std::filesystem::remove(h + "/settings.json");
  MarkAuth(false);
  home_.Write("homes/ttl/auth.json", R"({"token":"x"})");
  EXPECT_TRUE(loggedIn());

  // Signed in: trusted for the whole minute even when the files are gone.
  MarkAuth(true);
  std::filesystem::remove(h + "/auth.json");
  EXPECT_TRUE(loggedIn());
  std::this_thread::sleep_for(1300ms);
  EXPECT_FALSE(loggedIn());

  // An answer for another home is not used.
  MarkAuth(true);
  freshHome("other");
  EXPECT_FALSE(loggedIn());
}

TEST_F(AuthTest, FingerprintCoversVariablesAndFingerprintedFiles) {
  const std::string h = freshHome("fp");
  EXPECT_EQ(DiskAuthFingerprint(), "");
  home_.Write("homes/fp/config.json", R"({"token":"x"})");
  home_.Write("homes/fp/settings.json", R"({"token":"x"})");
  EXPECT_EQ(DiskAuthFingerprint(), "");  // neither is fingerprinted

  home_.Write("homes/fp/auth.json", R"({"token":"a"})");
  const std::string one = DiskAuthFingerprint();
  EXPECT_TRUE(one.starts_with("disk:")) << one;
  EXPECT_EQ(one.size(), 5u + 16u);
  home_.Write("homes/fp/auth.json", R"({"token":"b"})");  // same size, new content
  const std::string two = DiskAuthFingerprint();
  EXPECT_NE(two, one);
  home_.Write("homes/fp/local_storage/x.info", "{}");
  const std::string three = DiskAuthFingerprint();
  EXPECT_NE(three, two);
  env_.Set("CODEBUDDY_AUTH_TOKEN", "t");
  EXPECT_NE(DiskAuthFingerprint(), three);
  env_.Set("CODEBUDDY_AUTH_TOKEN", "  ");
  EXPECT_EQ(DiskAuthFingerprint(), three);
}

}  // namespace
}  // namespace vesk::codebuddy
