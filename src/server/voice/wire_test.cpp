// The voice service as the service object builds it: behind the group's
// sync and the core's gate, its hotwords kept over a restart, emptied by a
// group reset, and its organisation dropped when the relay changes.
#include "server/voice/part.h"

#include <gtest/gtest.h>

#include "server/group/group_life.h"
#include "server/testing.h"
#include "testkit/testkit.h"
#include "voice/service.h"

namespace vesk::server {
namespace {

// voice() goes through state() each time it is called, so after srv_.Reset() and a new Build it
// reaches the rebuilt service. file() reads the bytes on disk, which can differ from what the view
// shows.
class VoiceWireTest : public testing::ServiceTest {
 protected:
  voice::Service& voice() { return *state().speech; }
  std::string file() { return testkit::ReadAll(home_ + "/voice.json"); }
};

TEST_F(VoiceWireTest, HotwordsSurviveARestart) {
  ASSERT_TRUE(state().hotwords);
  // One string holding a full-width comma comes back as two hotwords, stored together with the
  // stamp 1'234.
  ASSERT_TRUE(*state().hotwords->ApplyHotwordsSync({"栗舟，OpenCode"}, 1'234));
  srv_.Reset();
  auto built = srv_.Build({.builtinProviders = false});
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(state().hotwords->HotwordsSnapshot(),
            (std::pair{std::vector<std::string>{"栗舟", "OpenCode"}, int64_t{1'234}}));
  EXPECT_EQ(state().voice.view().hotwords, (std::vector<std::string>{"栗舟", "OpenCode"}));
}

TEST_F(VoiceWireTest, AGroupResetLeavesTheDefaults) {
  // The service is already running, so the file takes effect only through the Reset and Build that
  // follow.
  testkit::WriteAll(home_ + "/voice.json", R"({"mode":"custom","apiKey":"sk-1","hotwords":["a"],"hotwordsUpdatedAt":5})");
  srv_.Reset();
  ASSERT_TRUE(srv_.Build({.builtinProviders = false}));
  ASSERT_EQ(state().voice.view().activeSource, "custom");
  // Read just before the reset, so that gen + 1 below proves exactly one step.
  const uint64_t gen = voice().Generation();
  ResetGroup(state(), false);
  EXPECT_EQ(voice().Settings(), voice::DefaultConfig());
  EXPECT_EQ(voice().Generation(), gen + 1) << "credentials fetched for the old group are refused";
  // Comparing the whole file shows that the key, the hotwords and their stamp are gone and not
  // merely hidden.
  EXPECT_EQ(file(), "{\n  \"autoSend\": false,\n  \"mode\": \"auto\",\n  \"provider\": \"doubao\",\n"
                    "  \"resourceId\": \"volc.bigasr.auc_turbo\",\n  \"schemaVersion\": 1\n}\n");

  // A refused save is logged and the reset still holds here.
  testkit::WriteAll(home_ + "/voice.json", R"({"schemaVersion":2,"apiKey":[]})");
  srv_.Reset();
  ASSERT_TRUE(srv_.Build({.builtinProviders = false}));
  testkit::LogCapture log;
  ResetGroup(state(), false);
  bool logged = false;
  // Only the start of the line is matched, and one matching line among all those captured is
  // enough.
  for (const std::string& line : log.lines()) logged |= line.starts_with("清空原主机组配置失败：voice.json 含高版本格式");
  EXPECT_TRUE(logged);
}

TEST_F(VoiceWireTest, AnotherRelayDropsTheOrganisationButNotTheMode) {
  ASSERT_TRUE(voice().Update({.mode = "org"}));
  ASSERT_TRUE(voice().ApplyOrgToken(
      {.orgId = "o1", .voiceEnabled = true, .token = "t", .endpoint = "http://127.0.0.1:9/voice/transcribe"}));
  ASSERT_TRUE(state().voice.view().orgAvailable);
  ASSERT_TRUE(state().tunnel.clearOrgVoice);
  // Calling the hook directly takes the place of a real relay change.
  state().tunnel.clearOrgVoice();
  const voice::PublicConfig p = state().voice.view();
  EXPECT_EQ(p.mode, "org");
  EXPECT_FALSE(p.orgAvailable);
  EXPECT_EQ(p.orgId, "");
  // The view could hide a token that is still stored, so the file is searched too.
  EXPECT_EQ(file().find("orgToken"), std::string::npos);
}

}  // namespace
}  // namespace vesk::server
