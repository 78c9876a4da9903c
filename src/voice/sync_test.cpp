// The merges of values from other hosts by their clocks, the organisation
// credential and its generation, and the group reset.
#include <gtest/gtest.h>

#include "config/schema.h"
#include "testkit/testkit.h"
#include "voice/service.h"

namespace vesk::voice {
namespace {

class SyncTest : public ::testing::Test {
 protected:
  SyncTest() : env_("VESK_HOME", home_) {}
  void SetUp() override { v_ = open(); }
  std::unique_ptr<Service> open() {
    return std::make_unique<Service>(Options{.home = home_, .now = [this] { return now_; }});
  }

  testkit::TempDir tmp_;
  std::string home_ = tmp_.Path("home");
  testkit::ScopedEnv env_;
  int64_t now_ = 3'000;
  std::unique_ptr<Service> v_;
};

TEST_F(SyncTest, PreferencesGoByTheirClock) {
  ASSERT_TRUE(v_->InheritPrefs({.mode = "custom"}, 5'000));
  struct Step {
    const char* name;
    Prefs in;
    int64_t at;
    bool force, changed;
    std::string mode;
    int64_t clock;
  } steps[] = {
      {"a tie keeps the local value", {.mode = "org"}, 5'000, false, false, "custom", 5'000},
      {"a later clock applies", {.mode = "org"}, 5'001, false, true, "org", 5'001},
      {"the same values and clock", {.mode = "org", .provider = "other"}, 5'001, false, false, "org", 5'001},
      {"the same values, a newer clock", {.mode = "org"}, 6'000, false, true, "org", 6'000},
      {"an older clock, forced", {.mode = "auto", .autoSend = true}, 4'000, true, true, "auto", 4'000},
      {"no clock", {.mode = "custom"}, 0, true, false, "auto", 4'000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = v_->ApplyPrefsSync(s.in, s.at, s.force);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, s.changed);
    auto [prefs, clock] = v_->PrefsSnapshot();
    EXPECT_EQ(prefs.mode, s.mode);
    EXPECT_EQ(clock, s.clock);
  }
  EXPECT_TRUE(v_->PrefsSnapshot().first.autoSend);
  EXPECT_EQ(open()->PrefsSnapshot().second, 4'000) << "saved";
}

TEST_F(SyncTest, TheKeyAndItsClearGoByTheirClocks) {
  struct Case {
    const char* name;
    KeyState local;   // reached through a forced merge
    KeyState in;
    bool force, changed;
    KeyState want;
  } cases[] = {
      {"a clear as new as the key", {"sk-a", 3'000, 0}, {"", 0, 3'000}, false, true, {"", 3'000, 3'000}},
      {"an older clear", {"sk-a", 3'000, 0}, {"", 1'000, 2'000}, false, false, {"sk-a", 3'000, 0}},
      {"a newer key", {"sk-a", 3'000, 0}, {"sk-b", 3'500, 0}, false, true, {"sk-b", 3'500, 0}},
      {"a key older than the local clear", {"", 4'000, 4'000}, {"sk-b", 3'500, 0}, false, false, {"", 4'000, 4'000}},
      {"the same, forced", {"", 4'000, 4'000}, {"sk-b", 3'500, 0}, true, false, {"", 4'000, 4'000}},
      {"an older key, forced", {"sk-a", 3'000, 0}, {"sk-b", 2'000, 0}, true, true, {"sk-b", 2'000, 0}},
      {"a line feed inside", {"sk-a", 3'000, 0}, {"sk\nb", 9'000, 0}, false, false, {"sk-a", 3'000, 0}},
      {"no clocks", {"sk-a", 3'000, 0}, {"sk-b", 0, -1}, true, false, {"sk-a", 3'000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(v_->ResetGroup());
    ASSERT_TRUE(v_->InheritKey(c.local.key, c.local.updatedAt, c.local.clearedAt));
    ASSERT_EQ(v_->KeySnapshot(), c.local);
    auto r = v_->ApplyKeySync(c.in.key, c.in.updatedAt, c.in.clearedAt, c.force);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(v_->KeySnapshot(), c.want);
  }
}

TEST_F(SyncTest, HotwordsGoByTheirClock) {
  ASSERT_TRUE(*v_->ApplyHotwordsSync({"a，b"}, 100));
  EXPECT_FALSE(*v_->ApplyHotwordsSync({"c"}, 100)) << "a tie keeps the local list";
  EXPECT_TRUE(*v_->ApplyHotwordsSync({"a", "b"}, 101)) << "the same list with a newer clock";
  EXPECT_FALSE(*v_->ApplyHotwordsSync({"c"}, 0));
  EXPECT_TRUE(*v_->InheritHotwords({}, 50)) << "joining takes an older, empty list";
  EXPECT_EQ(v_->HotwordsSnapshot(), (std::pair{std::vector<std::string>{}, int64_t{50}}));
  EXPECT_FALSE(*v_->InheritHotwords({}, 0));
  EXPECT_TRUE(*v_->InheritHotwords({"x"}, -4));
  EXPECT_EQ(open()->HotwordsSnapshot(), (std::pair{std::vector<std::string>{"x"}, int64_t{0}}));
}

TEST_F(SyncTest, TheOrganisationCredentialAndItsGeneration) {
  const OrgTokenInfo info{.orgId = " o1 ", .orgName = "研发部", .voiceEnabled = true, .token = " tok ",
                          .endpoint = "http://127.0.0.1:9/voice/transcribe"};
  // Voice off: stored without the token, so not available.
  OrgTokenInfo off = info;
  off.voiceEnabled = false;
  auto p = v_->ApplyOrgToken(off);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->orgAvailable);
  EXPECT_EQ(v_->Settings().orgToken, "");
  EXPECT_FALSE(v_->Settings().orgEnabled);

  p = v_->ApplyOrgToken(info);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->orgAvailable);
  EXPECT_EQ(p->activeSource, "org");
  EXPECT_EQ(p->orgId, "o1");
  EXPECT_EQ(v_->Settings().orgToken, "tok");

  // A credential fetched before a clear is refused; generation 0 is not checked.
  const uint64_t before = v_->Generation();
  ASSERT_TRUE(v_->ClearOrg());
  EXPECT_EQ(v_->Generation(), before + 1);
  OrgTokenInfo stale = info;
  stale.generation = before;
  EXPECT_EQ(v_->ApplyOrgToken(stale).error().message, "语音所属主机组已变更");
  EXPECT_EQ(v_->Settings().orgId, "");
  stale.generation = 0;
  EXPECT_TRUE(v_->ApplyOrgToken(stale));
  stale.generation = v_->Generation();
  EXPECT_TRUE(v_->ApplyOrgToken(stale));

  struct Bad {
    OrgTokenInfo info;
    std::string error;
  } bad[] = {
      {{.token = "t\x01"}, "组织语音凭证包含无效字符"},
      {{.token = "t", .endpoint = "ftp://x/y"}, "语音服务器地址格式无效"},
      {{.token = "t", .streamEndpoint = "wss://ok/s", .statusEndpoint = "ws://x/y"}, "语音服务器地址格式无效"},
  };
  for (const Bad& b : bad) EXPECT_EQ(v_->ApplyOrgToken(b.info).error().message, b.error);
  EXPECT_EQ(v_->Settings().orgId, "o1") << "a refused credential leaves the stored one";
}

TEST_F(SyncTest, LeavingTheOrganisation) {
  for (auto [mode, want] : {std::pair{"org", "auto"}, {"custom", "custom"}}) {
    ASSERT_TRUE(v_->Update({.mode = mode}));
    ASSERT_TRUE(v_->ApplyOrgToken({.orgId = "o1", .voiceEnabled = true, .token = "t", .endpoint = "http://127.0.0.1/v"}));
    auto p = v_->UsePersonal();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->mode, want) << mode;
    EXPECT_EQ(p->orgId, "");
    ASSERT_TRUE(v_->Update({.mode = mode}));
    EXPECT_EQ(v_->ClearOrg()->mode, mode) << "ClearOrg keeps the mode";
  }
}

TEST_F(SyncTest, TheGroupResetLeavesTheDefaults) {
  testkit::WriteAll(home_ + "/voice.json", R"({"mode":"custom","apiKey":"k","hotwords":["a"],"kept":1})");
  v_ = open();
  const uint64_t gen = v_->Generation();
  ASSERT_TRUE(v_->ResetGroup());
  EXPECT_EQ(v_->Generation(), gen + 1);
  EXPECT_EQ(v_->Settings(), DefaultConfig());
  EXPECT_EQ(testkit::ReadAll(home_ + "/voice.json"),
            "{\n  \"autoSend\": false,\n  \"mode\": \"auto\",\n  \"provider\": \"doubao\",\n"
            "  \"resourceId\": \"volc.bigasr.auc_turbo\",\n  \"schemaVersion\": 1\n}\n");

  // Read-only: the defaults take effect here, the file stays, the refusal
  // comes back.
  const std::string newer = R"({"schemaVersion":4,"apiKey":7})";
  testkit::WriteAll(home_ + "/voice.json", newer);
  testkit::LogCapture log;
  v_ = open();
  ASSERT_TRUE(v_->InheritHotwords({"x"}, 5).error().message.starts_with("voice.json 含高版本格式"));
  Status st = v_->ResetGroup();
  ASSERT_FALSE(st);
  EXPECT_TRUE(config::IsFutureSchema(st.error()));
  EXPECT_EQ(v_->Settings(), DefaultConfig());
  EXPECT_EQ(testkit::ReadAll(home_ + "/voice.json"), newer);
}

}  // namespace
}  // namespace vesk::voice
