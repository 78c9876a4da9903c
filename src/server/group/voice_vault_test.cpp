// The voice settings between a voice service and the group vault of a real
// service: which way the preferences and the key go, alone and with another
// host, the fill before a joiner, the take-over on joining, and the one
// organisation sync per 30 s; with a fake voice service for the rules of
// the vault, and with the real one and its voice.json.
#include "server/group/voice_vault.h"

#include <gtest/gtest.h>

#include "server/group/peer_testing.h"
#include "server/group/reconcile.h"
#include "server/testing.h"
#include "testkit/testkit.h"
#include "voice/service.h"

namespace vesk::server {
namespace {

constexpr std::string_view kPrefs = "voice.prefs";
constexpr std::string_view kKey = "voice.doubao.apiKey";

// The voice service's sync rules over memory.
class FakeVoice : public VoiceService {
 public:
  voice::Prefs prefs;
  int64_t prefsAt = 0;
  voice::KeyState key;
  voice::PublicConfig pub{.mode = "custom"};

  std::pair<voice::Prefs, int64_t> PrefsSnapshot() override { return {prefs, prefsAt}; }
  Result<bool> ApplyPrefsSync(int64_t clock, bool force, const voice::Prefs& p) override {
    if (clock <= 0 || !(force || prefsAt < clock) || (p == prefs && clock == prefsAt)) return false;
    prefs = p;
    prefsAt = clock;
    return true;
  }
  voice::KeyState KeySnapshot() override { return key; }
  Result<bool> ApplyKeySync(const voice::KeyState& k, bool force) override {
    if (k.updatedAt <= 0 && k.clearedAt <= 0) return false;
    voice::KeyState in = k;
    if (in.clearedAt > 0 && in.clearedAt >= in.updatedAt) in.key.clear();
    if (!force && key.updatedAt >= in.updatedAt && in.clearedAt <= key.clearedAt) return false;
    voice::KeyState next = key;
    if (force || in.updatedAt > key.updatedAt) {
      next.updatedAt = in.updatedAt;
      next.key = in.key;
    }
    next.clearedAt = std::max(key.clearedAt, in.clearedAt);
    if (next.clearedAt > 0 && next.clearedAt >= next.updatedAt) next.key.clear();
    const bool changed = !(next == key);
    key = next;
    return changed;
  }
  voice::PublicConfig Public() override { return pub; }
  Status ClearOrg() override {
    calls.push_back("ClearOrg");
    return {};
  }
  Status UsePersonal() override {
    calls.push_back("UsePersonal");
    return {};
  }
  std::vector<std::string> calls;
};

class VoiceVaultTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    state().voiceService = voice;
  }
  GroupPart& s() { return state(); }
  group::Group& g() { return *state().hostGroup; }
  int64_t v() { return g().Snapshot().v; }

  void setRelay() { testing::SetTestRelay(g()); }
  void addPeer() { testing::AddTestPeer(g()); }

  std::shared_ptr<FakeVoice> voice = std::make_shared<FakeVoice>();
};

TEST_F(VoiceVaultTest, PreferencesGoWhereTheClocksSay) {
  // Never set, and no vault record: nothing is written.
  ReconcileGroupVoiceVault(s());
  EXPECT_FALSE(g().Domain(kPrefs));

  // Local preferences newer than the vault, alone: stored without a version.
  voice->prefs = {.mode = "custom", .provider = "doubao"};
  voice->prefsAt = 100;
  int64_t v0 = v();
  ReconcileGroupVoiceVault(s());
  ASSERT_TRUE(g().Domain(kPrefs));
  EXPECT_EQ(g().Domain(kPrefs)->updatedAt, 100);
  EXPECT_EQ(v(), v0);

  // With a peer the same case commits.
  ASSERT_NO_FATAL_FAILURE(addPeer());
  voice->prefsAt = 200;
  v0 = v();
  ReconcileGroupVoiceVault(s());
  EXPECT_EQ(g().Domain(kPrefs)->updatedAt, 200);
  EXPECT_EQ(v(), v0 + 1);

  // The same clock written by this host: nothing happens.
  voice->prefs.provider = "other";
  ReconcileGroupVoiceVault(s());
  EXPECT_EQ(voice->prefs.provider, "other");

  struct Case {
    const char* name;
    std::string data;
    int64_t at;
    voice::Prefs want;
  };
  const std::vector<Case> cases = {
      {"newer vault",
       R"({"mode":"auto","autoSend":true})",
       300,
       {.mode = "auto", .autoSend = true}},
      {"no preferences in the data", R"({"mode":7})", 400, {.mode = "auto", .autoSend = true}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(g().EnsureDomain(kPrefs, c.data, c.at)) << c.name;
    ReconcileGroupVoiceVault(s());
    EXPECT_EQ(voice->prefs, c.want) << c.name;
  }
  EXPECT_EQ(voice->prefsAt, 300);
}

TEST_F(VoiceVaultTest, TheKeyGoesWhereTheClocksSay) {
  // Data that are no preferences leave them; the key is still handled.
  ASSERT_TRUE(g().EnsureDomain(kPrefs, "[1]", 500));
  voice->key = {.key = "sk-local", .updatedAt = 300};
  ReconcileGroupVoiceVault(s());
  EXPECT_EQ(voice->prefsAt, 0);
  ASSERT_TRUE(g().Secret(kKey));
  EXPECT_EQ(g().Secret(kKey)->value, "sk-local");

  // A newer key in the vault is taken, and nothing is pushed.
  ASSERT_TRUE(g().EnsureSecret(kKey, "sk-vault", 900, 0));
  const int64_t v0 = v();
  ReconcileGroupVoiceVault(s());
  EXPECT_EQ(voice->key, (voice::KeyState{.key = "sk-vault", .updatedAt = 900}));
  EXPECT_EQ(g().Secret(kKey)->value, "sk-vault");
  EXPECT_EQ(v(), v0);

  // With a peer, a local clear goes into the vault as a cleared record.
  ASSERT_NO_FATAL_FAILURE(addPeer());
  voice->key = {.key = "", .updatedAt = 900, .clearedAt = 1000};
  ReconcileGroupVoiceVault(s());
  EXPECT_EQ(g().Secret(kKey)->clearedAt, 1000);
  EXPECT_EQ(g().Secret(kKey)->value, "");
}

TEST_F(VoiceVaultTest, LocalChangesFillingAndTakingOver) {
  // A key never set nor cleared is not written before a joiner.
  voice->prefs = {.mode = "custom"};
  voice->prefsAt = 50;
  EnsureGroupVoiceVault(s());
  EXPECT_EQ(g().Domain(kPrefs)->updatedAt, 50);
  EXPECT_FALSE(g().Secret(kKey));

  // A change while the vault's record is later than the local clock: the
  // record goes in past the vault's clock and the local preferences take it.
  ASSERT_TRUE(g().EnsureDomain(kPrefs, R"({"mode":"custom"})", 55));
  voice->prefs = {.mode = "auto"};
  voice->key = {.key = "sk-1", .updatedAt = 60};
  ASSERT_TRUE(SyncVoiceVaultToGroup(s(), true, true));
  EXPECT_GT(g().Domain(kPrefs)->updatedAt, 55);
  EXPECT_EQ(voice->prefsAt, g().Domain(kPrefs)->updatedAt);
  EXPECT_EQ(g().Secret(kKey)->value, "sk-1");
  // Neither flag: the vault is not touched.
  voice->prefs = {.mode = "org"};
  const int64_t v0 = v();
  ASSERT_TRUE(SyncVoiceVaultToGroup(s(), false, false));
  EXPECT_EQ(v(), v0);

  // On joining the vault's settings win, even against newer local ones.
  voice->prefsAt = 9'000'000'000'000;
  voice->key = {.key = "sk-new", .updatedAt = 9'000'000'000'000};
  AdoptJoinedVoiceVault(s());
  EXPECT_EQ(voice->prefs.mode, "auto");
  EXPECT_EQ(voice->key.key, "sk-1");
}

TEST_F(VoiceVaultTest, OneOrganisationSyncPerThirtySeconds) {
  int syncs = 0;
  s().orgVoiceSyncHook = [&] { ++syncs; };
  setRelay();
  voice->pub = {.mode = "auto"};
  for (int64_t at : {1000, 2000}) {
    ASSERT_TRUE(g().EnsureDomain(kPrefs, R"({"mode":"auto"})", at));
    ReconcileGroupVoiceVault(s());
  }
  EXPECT_EQ(syncs, 1);
  struct Case {
    const char* name;
    voice::PublicConfig pub;
  };
  const std::vector<Case> cases = {
      {"custom mode", {.mode = "custom"}},
      {"organisation already available", {.mode = "auto", .orgAvailable = true}},
  };
  int64_t at = 3000;
  for (const Case& c : cases) {
    voice->pub = c.pub;
    s().orgVoiceAutoSyncAt = 0;
    ASSERT_TRUE(g().EnsureDomain(kPrefs, R"({"mode":"custom"})", at += 1000)) << c.name;
    ReconcileGroupVoiceVault(s());
    EXPECT_EQ(syncs, 1) << c.name << " starts none";
  }
}

// The service's own voice service: what the vault brings ends up in
// voice.json, and what the user changes there goes out.
class RealVoiceVaultTest : public testing::ServiceTest {
 protected:
  GroupPart& s() { return state(); }
  group::Group& g() { return *state().hostGroup; }
  voice::Service& voice() { return *state().speech; }
  jsx::Value file() { return jsx::Decode(testkit::ReadAll(home_ + "/voice.json")).value_or(jsx::Value()); }
  std::string member(std::string_view key) { return *jsx::Marshal(jsx::Get(file(), key)); }
};

TEST_F(RealVoiceVaultTest, TheVaultsSettingsReachVoiceJsonAndLocalOnesGoOut) {
  ASSERT_TRUE(state().voiceService && state().hotwords) << "the voice service stands behind both";
  ASSERT_TRUE(g().EnsureDomain(kPrefs, R"({"mode":"custom","autoSend":true,"provider":"other"})", 900));
  ASSERT_TRUE(g().EnsureSecret(kKey, "sk-vault-1234", 900, 0));
  ASSERT_TRUE(g().EnsureVoiceHotwords({.words = {"栗舟", "WebRTC"}, .updatedAt = 900}));
  ReconcileGroupRecords(s());
  ReconcileGroupVoiceVault(s());
  EXPECT_EQ(member("mode"), R"("custom")");
  EXPECT_EQ(member("provider"), R"("doubao")") << "a provider this build has not stays the one it has";
  EXPECT_EQ(member("autoSend"), "true");
  EXPECT_EQ(member("apiKey"), R"("sk-vault-1234")");
  EXPECT_EQ(member("keyUpdatedAt"), "900");
  EXPECT_EQ(member("hotwords"), R"(["栗舟","WebRTC"])");
  EXPECT_EQ(member("hotwordsUpdatedAt"), "900");
  EXPECT_EQ(voice().Public().activeSource, "custom");

  // A clear here goes out as a cleared record once another host listens,
  // and so do the preferences.
  ASSERT_NO_FATAL_FAILURE(testing::AddTestPeer(g()));
  ASSERT_TRUE(voice().Update({.mode = "auto", .clearKey = true}));
  ASSERT_TRUE(SyncVoiceVaultToGroup(s(), true, true));
  ASSERT_TRUE(g().Secret(kKey));
  EXPECT_EQ(g().Secret(kKey)->value, "");
  EXPECT_EQ(g().Secret(kKey)->clearedAt, voice().KeySnapshot().clearedAt);
  EXPECT_EQ(voice::PrefsOf(g().Domain(kPrefs)->data)->mode, "auto");
  EXPECT_TRUE(jsx::Get(file(), "apiKey").IsAbsent());

  // On joining, the group's settings win over newer local ones: its mode,
  // and its clear over a key set here since.
  const voice::KeyState cleared = voice().KeySnapshot();
  ASSERT_TRUE(voice().Update({.mode = "org", .apiKey = "sk-mine"}));
  AdoptJoinedVoiceVault(s());
  EXPECT_EQ(voice().Public().mode, "auto");
  EXPECT_EQ(voice().KeySnapshot(), cleared);
  EXPECT_EQ(member("mode"), R"("auto")");
}

}  // namespace
}  // namespace vesk::server
