#include "agy/login.h"

#include <gtest/gtest.h>

#include "agy/auth.h"
#include "agy/testing.h"
#include "testkit/testkit.h"
#include "usage/usage.h"

namespace vesk::agy {
namespace {

TEST(LoginStatusOutputTest, IdentityAndAccountOfTheStatusText) {
  const std::string alice = usage::AccountHash("agy", "alice@example.com");
  struct Case {
    std::string name, out, identity, account;
  } cases[] = {
      {"empty", "", "ok", ""},
      {"a bare word", "  Authenticated \n", "", ""},
      {"an address in any letter case", "Logged in as Alice@Example.com\n", alice, alice},
      {"the same address among other words", "\x1b[32m✓\x1b[0m signed in: alice@example.com (Google)", alice, alice},
      {"a spinner frame before the address", "\x1b[2K\r⠋ checking…\x1b]0;agy\x07 alice@example.com", alice, alice},
      {"other text", "user: bob", "", usage::AccountHash("agy", "user: bob")},
      {"other text in any letter case", "User:  ÉLAN", "", usage::AccountHash("agy", "user: élan")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = hashLoginStatusOutput(c.out);
    if (c.identity.empty()) {
      EXPECT_TRUE(id.starts_with("id:") && id.size() == 19) << id;
    } else {
      EXPECT_EQ(id, c.identity);
    }
    EXPECT_EQ(accountFingerprintFromLoginStatus(c.out), c.account);
  }
  // Terminal sequences, letter case and white space are no login change.
  EXPECT_EQ(hashLoginStatusOutput("Logged  in\n"), hashLoginStatusOutput("\x1b[1mlogged in\x1b[0m"));
  EXPECT_NE(hashLoginStatusOutput("logged in"), hashLoginStatusOutput("logged out"));
  EXPECT_EQ(hashLoginStatusOutput("用户 ÉLAN"), hashLoginStatusOutput("用户 élan"));
  EXPECT_EQ(stripANSI("a\x1b]8;;http://x\x1b\\b\x1b[?25lc"), "a bc");
}

class LoginFilesTest : public ::testing::Test {
 protected:
  LoginFilesTest() : env_(tmp_.Path("u")) { env_.Set("VESK_AGY_HOME", tmp_.Path("home")); }
  testkit::TempDir tmp_;
  testing::CleanEnv env_;
};

TEST_F(LoginFilesTest, PassiveChecksReadTheAgentHome) {
  EXPECT_FALSE(passiveFileLoggedIn());
  tmp_.Write("home/oauth_creds.json", "{}");
  EXPECT_FALSE(passiveFileLoggedIn());  // two bytes are no credentials
  tmp_.Write("home/oauth_creds.json", R"({"t":1})");
  EXPECT_TRUE(passiveFileLoggedIn());

  EXPECT_EQ(passiveDiskAccountFingerprint(), "");
  tmp_.Write("home/google_accounts.json", R"({"active":" Bob@Example.org "})");
  EXPECT_EQ(passiveDiskAccountFingerprint(), usage::AccountHash("agy", "bob@example.org"));
  tmp_.Write("home/google_accounts.json", R"({"active":"nobody"})");
  EXPECT_EQ(passiveDiskAccountFingerprint(), "");
  tmp_.Write("home/google_accounts.json", R"({"active":"bob@example.org","pad":")" + std::string(65536, 'x') + "\"}");
  EXPECT_EQ(passiveDiskAccountFingerprint(), "");
  tmp_.Write("home/google_accounts.json", R"({"active":"bob@example.org"})");
  env_.Set("VESK_PROJECTS", tmp_.Path("p"));  // such setups never read the user's account
  EXPECT_EQ(passiveDiskAccountFingerprint(), "");
}

TEST_F(LoginFilesTest, TheOverrideAndTheFingerprintOfAnIsolatedHome) {
  EXPECT_EQ(loginOverride(), (std::pair{false, false}));  // not isolated: never
  env_.Set("VESK_HOME", tmp_.Path("vesk"));
  EXPECT_EQ(loginOverride(), (std::pair{true, true}));  // no VESK_AGY: never run one
  env_.Set("VESK_AGY", "/bin/false");
  EXPECT_EQ(loginOverride(), (std::pair{false, false}));
  const std::string marker = tmp_.Path("logged-in");
  struct Case {
    std::string value;
    std::pair<bool, bool> want;
  } cases[] = {{"TRUE", {true, true}}, {" 0 ", {false, true}}, {"", {false, true}},
               {marker, {false, true}}};
  for (const Case& c : cases) {
    env_.Set("VESK_AGY_LOGIN_STATUS", c.value);
    EXPECT_EQ(loginOverride(), c.want) << c.value;
  }
  tmp_.Write("logged-in", "yes");
  EXPECT_EQ(loginOverride(), (std::pair{true, true}));

  // A path's file is part of the fingerprint; a word is not.
  const std::string withFile = DiskAuthFingerprint();
  EXPECT_TRUE(withFile.starts_with("disk:")) << withFile;
  tmp_.Write("logged-in", "changed");
  EXPECT_NE(DiskAuthFingerprint(), withFile);
  env_.Set("VESK_AGY_LOGIN_STATUS", "TRUE");
  EXPECT_EQ(DiskAuthFingerprint(), "");
  tmp_.Write("home/oauth_creds.json", R"({"t":1})");
  EXPECT_TRUE(DiskAuthFingerprint().starts_with("disk:"));
}

}  // namespace
}  // namespace vesk::agy
