#include "agy/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agy/testing.h"
#include "testkit/testkit.h"

namespace vesk::agy {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

TEST(AgyRuntime, SessionMetaCarriesTheSkillHintOnlyForTheValueTrue) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"null", false},
      {"[]", false},
      {R"({"antigravity":{"systemPrompt":{"append":true}}})", true},
      {R"({"antigravity":{"systemPrompt":{"append":"true"}}})", false},
      {R"({"antigravity":{"systemPrompt":{"append":1}}})", false},
      {R"({"antigravity":{"systemPrompt":{"append":false}}})", false},
      {R"({"antigravity":{"systemPrompt":true}})", false},
  };
  for (const auto& [meta, want] : cases) {
    jsx::ObjectPtr got = newSessionMeta({.meta = meta});
    ASSERT_EQ(got != nullptr, want) << meta;
    if (!got) continue;
    EXPECT_EQ(got->MarshalJSON().value_or(""), R"({"antigravity":{"systemPrompt":{"append":")" +
                                                   std::string(kSkillHint) + R"("}}})");
  }
  EXPECT_EQ(kSkillHint.size(), 235u);
}

TEST(AgyRuntime, ErrorStatusMapsRefusalsTo409AndTheRestTo500) {
  using acpruntime::RuntimeError;
  struct Case {
    RuntimeError err;
    int code;
    std::string msg;
  };
  const std::string wrapped = "恢复失败：" + std::string(kErrNotLoggedIn);
  const std::vector<Case> cases = {
      {RuntimeError::Fail(400, "坏"), 400, "坏"},
      {RuntimeError::Plain(errNotInstalled()), 409, errNotInstalled()},
      {RuntimeError::Plain(wrapped), 409, wrapped},
      {RuntimeError::Plain(std::string(kErrRunningInTerminal)), 409,
       std::string(kErrRunningInTerminal)},
      {RuntimeError::Plain("会话未打开"), 500, "会话未打开"},
      {RuntimeError::Plain("  boom  "), 500, "boom"},
      {RuntimeError{}, 200, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorStatus(c.err), std::pair(c.code, c.msg)) << c.err.msg;
  }
  EXPECT_THAT(errNotInstalled(), ::testing::EndsWith("/docs/install"));
}

TEST(AgyRuntime, ExtraPathFoldersLeaveTheLoginPathOutWhenSwitchedOff) {
  testkit::TempDir tmp;
  testing::CleanEnv env(tmp.Path("u"));
  env.Set("VESK_AGY_LOGIN", "0");
  EXPECT_THAT(platformExtraPathDirs(),
              ElementsAre(tmp.Path("u/.gemini/bin"), tmp.Path("u/.local/bin")));
  env.Unset("VESK_AGY_LOGIN");
  env.Set("VESK_HOME", tmp.Path("vh"));
  EXPECT_THAT(platformExtraPathDirs(),
              ElementsAre(tmp.Path("u/.gemini/bin"), tmp.Path("u/.local/bin")));
  env.Set("VESK_NO_LOGIN_ENV", "1");
  EXPECT_THAT(BuildSessionEnv("abc"), Contains("VESK_SESSION_ID=abc"));
  for (const std::string& e : BuildEnv()) EXPECT_FALSE(e.starts_with("VESK_SESSION_ID=")) << e;
}

TEST(AgyTextOnly, APrivateHomeWithLoginCopiesAndToolsDenied) {
  testkit::TempDir tmp;
  testing::CleanEnv env(tmp.Path("u"));
  env.Set("VESK_HOME", tmp.Path("vh"));
  env.Set("VESK_AGY_HOME", tmp.Path("g/antigravity-cli"));
  tmp.Write("g/antigravity-cli/antigravity-oauth-token-unified", "token");
  tmp.Write("g/antigravity-unified-session", "session");
  const std::string folder = tmp.Path("fast");
  std::filesystem::create_directories(folder);

  auto missing = NewTextOnlyRuntime(folder, nullptr);
  ASSERT_FALSE(missing);  // no agy
  EXPECT_EQ(ErrorStatus(missing.error()), std::pair(409, errNotInstalled()));
  EXPECT_FALSE(std::filesystem::exists(folder + "/antigravity-cli"));

  const std::string bin = tmp.Write("bin/agy", "");
  env.Set("VESK_AGY", bin);
  auto rt = NewTextOnlyRuntime(folder, nullptr);
  ASSERT_TRUE(rt) << rt.error().msg;
  const std::string home = folder + "/antigravity-cli";
  EXPECT_EQ(testkit::ModeOf(home), 0700u);
  EXPECT_EQ(kTextOnlySettings.size(), 128u);
  EXPECT_EQ(testkit::ReadAll(home + "/settings.json"), kTextOnlySettings);
  EXPECT_EQ(testkit::ModeOf(home + "/settings.json"), 0600u);
  EXPECT_EQ(testkit::ReadAll(home + "/antigravity-oauth-token-unified"), "token");
  EXPECT_EQ(testkit::ModeOf(home + "/antigravity-oauth-token-unified"), 0600u);
  EXPECT_EQ(testkit::ReadAll(folder + "/antigravity-unified-session"), "session");
  EXPECT_EQ(testkit::ModeOf(folder + "/antigravity-unified-session"), 0600u);

  const acpruntime::Hooks& h = (*rt)->hooks();
  for (bool skip : {false, true}) {
    auto argv = h.CommandSpec(skip);
    ASSERT_TRUE(argv);
    EXPECT_THAT(*argv, ElementsAre(bin, "acp", "--stdio", "--disable-telemetry", "--gemini-dir",
                                   folder, "--app-data-dir", "antigravity-cli",
                                   "--include-default-customizations=false"));
  }
  EXPECT_FALSE(h.BeforeResume);
  EXPECT_FALSE(h.ApplyConfigSwitch);
  EXPECT_FALSE(h.NewSessionMeta);
  // Creating trusts the folder in the private home, and fails when it cannot.
  ASSERT_TRUE(h.BeforeCreate("/work/a"));
  EXPECT_THAT(testkit::ReadAll(home + "/settings.json"), ::testing::HasSubstr("\"/work/a\""));
  tmp.Write("fast/antigravity-cli/settings.json", "[]");
  EXPECT_FALSE(h.BeforeCreate("/work/b"));

  auto again = NewTextOnlyRuntime(folder, nullptr);
  ASSERT_FALSE(again);  // the private home exists already
  EXPECT_THAT(again.error().msg, ::testing::HasSubstr("mkdir"));
}

TEST(AgyTextOnly, MissingLoginFilesAreNoError) {
  testkit::TempDir tmp;
  testing::CleanEnv env(tmp.Path("u"));
  env.Set("VESK_HOME", tmp.Path("vh"));
  env.Set("VESK_AGY_HOME", tmp.Path("g/antigravity-cli"));
  env.Set("VESK_AGY", tmp.Write("bin/agy", ""));
  std::filesystem::create_directories(tmp.Path("fast"));
  ASSERT_TRUE(NewTextOnlyRuntime(tmp.Path("fast"), nullptr));
  EXPECT_THAT(
      std::filesystem::exists(tmp.Path("fast/antigravity-cli/antigravity-oauth-token-unified")),
      false);
}

}  // namespace
}  // namespace vesk::agy
