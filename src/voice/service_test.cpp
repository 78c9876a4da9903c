// The voice service over a real data home: the settings it starts from, the
// checks and clocks of a change, voice.json as it is written and read back,
// a file of a newer version, and the addresses of an isolated instance.
#include "voice/service.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "config/schema.h"
#include "jsx/jsx.h"
#include "testkit/testkit.h"
#include "voice/address.h"

namespace vesk::voice {
namespace {

// Gives each test a data home of its own and a clock it can set. Tests that need an existing
// voice.json write it before open(), since the service reads the file only in its constructor.
class ServiceTest : public ::testing::Test {
 protected:
  // env_ takes home_ here, so tmp_, home_ and env_ must stay declared in that order: members are
  // initialised in declaration order, whatever this list says.
  ServiceTest() : env_("VESK_HOME", home_) {
    env_.Set("VESK_VOICE_ENDPOINT", nullptr);
    env_.Set("VESK_VOICE_STREAM_ENDPOINT", nullptr);
    env_.Set("VESK_VOICE_ALLOW_REMOTE", nullptr);
  }
  std::unique_ptr<Service> open(Options o = {}) {
    if (o.home.empty()) o.home = home_;
    // Captures the fixture and not the value, so a test can move now_ after opening and the
    // service sees the new time at its next change.
    if (!o.now) o.now = [this] { return now_; };
    return std::make_unique<Service>(std::move(o));
  }
  std::string file() { return testkit::ReadAll(home_ + "/voice.json"); }
  // A file that does not decode gives an empty value, so the comparison on it fails and not the
  // helper.
  jsx::Value stored() { return jsx::Decode(file()).value_or(jsx::Value()); }

  testkit::TempDir tmp_;
  std::string home_ = tmp_.Path("home");
  testkit::ScopedEnv env_;
  int64_t now_ = 1'000;
};

TEST_F(ServiceTest, WithoutAFileTheDefaultsApply) {
  auto v = open();
  const PublicConfig p = v->Public();
  EXPECT_EQ(p.mode, "auto");
  EXPECT_EQ(p.provider, "doubao");
  EXPECT_EQ(p.resourceId, "volc.bigasr.auc_turbo");
  EXPECT_FALSE(p.configured);
  EXPECT_EQ(p.activeSource, "");
  EXPECT_TRUE(p.hotwords.empty());
  EXPECT_FALSE(v->Configured());
  // Generations start at 1 because 0 in an OrgTokenInfo turns the check off.
  EXPECT_EQ(v->Generation(), 1u);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/voice.json")) << "reading writes nothing";
}

TEST_F(ServiceTest, ChangesAreCheckedInOrderAndChangeNothingWhenRefused) {
  auto v = open();
  struct Case {
    const char* name;
    Change change;
    std::string error;
  } cases[] = {
      {"an unknown mode", {.mode = "cloud", .apiKey = "k"}, "无效的语音模式"},
      {"the provider in another case", {.provider = "Doubao"}, "暂不支持该语音服务商"},
      {"a control byte in the key", {.apiKey = "sk\x01x"}, "API Key 包含无效字符"},
      {"a tab in the resource id", {.apiKey = "k", .resourceId = "a\tb"}, "Resource ID 包含无效字符"},
      {"a control byte in the stream id", {.streamResourceId = "s\x7f"}, "Stream Resource ID 包含无效字符"},
  };
  // One service takes all the refused changes in turn, so anything a refusal left behind would
  // show in the comparison with the defaults after the loop. Two cases carry a valid key beside
  // the bad member, which proves that the good part is not kept either.
  for (const Case& c : cases) {
    auto r = v->Update(c.change);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.error) << c.name;
  }
  EXPECT_EQ(v->Settings(), DefaultConfig());
  EXPECT_FALSE(std::filesystem::exists(home_ + "/voice.json"));

  // Mode and key are trimmed and the mode's case is folded: " Custom " becomes "custom", and "
  // sk-abcdefgh " is stored without its spaces, so the mask ends in "efgh".
  auto p = v->Update({.mode = " Custom ", .provider = "doubao", .apiKey = " sk-abcdefgh ", .resourceId = ""});
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->mode, "custom");
  EXPECT_EQ(p->activeSource, "custom");
  EXPECT_EQ(p->maskedKey, "••••efgh");
  EXPECT_EQ(p->resourceId, "volc.bigasr.auc_turbo") << "an empty resource id is the default";
  // The preferences had no clock before, so the first change takes the time itself, 1000.
  EXPECT_EQ(v->Settings().prefsUpdatedAt, 1'000);
}

TEST_F(ServiceTest, TheClocksMoveOnWithEveryChange) {
  auto v = open();
  now_ = 0;  // a clock at or before 1970 still counts from 1
  ASSERT_TRUE(v->Update({.clearKey = true}));
  EXPECT_EQ(v->KeySnapshot(), (KeyState{.updatedAt = 1, .clearedAt = 1}));
  now_ = 5'000;
  ASSERT_TRUE(v->Update({.clearKey = true}));
  EXPECT_EQ(v->KeySnapshot(), (KeyState{.updatedAt = 5'000, .clearedAt = 5'000}));
  ASSERT_TRUE(v->Update({.apiKey = "sk-new", .clearKey = true})) << "the clear wins over a key given with it";
  EXPECT_EQ(v->KeySnapshot(), (KeyState{.updatedAt = 5'001, .clearedAt = 5'001})) << "same millisecond: one more";
  // The time is still 5000 and both key clocks stand at 5001, so the new key gets 5002. The clear
  // keeps 5001, and being older than the key it no longer wins.
  ASSERT_TRUE(v->Update({.apiKey = "sk-new"}));
  EXPECT_EQ(v->KeySnapshot(), (KeyState{.key = "sk-new", .updatedAt = 5'002, .clearedAt = 5'001}));
  // Trimmed to nothing, the key counts as not given: neither the key nor its clocks move, though
  // the record is saved again.
  ASSERT_TRUE(v->Update({.apiKey = "   "})) << "a blank key changes nothing";
  EXPECT_EQ(v->KeySnapshot().key, "sk-new");

  // Auto-send alone is a change of the preferences; the same hotwords
  // again still move their clock.
  ASSERT_TRUE(v->Update({.autoSend = false}));
  // It is 5000 and not 5003: the preferences have a clock apart from the key's, so the key changes
  // above did not push it on.
  EXPECT_EQ(v->PrefsSnapshot().second, 5'000);
  ASSERT_TRUE(v->Update({.hotwords = std::vector<std::string>{"Vesk", "vesk"}}));
  // The first list set the hotword clock to 5000; this one comes in the same millisecond and moves
  // it to 5001.
  ASSERT_TRUE(v->Update({.hotwords = std::vector<std::string>{"Vesk"}}));
  EXPECT_EQ(v->HotwordsSnapshot(), (std::pair{std::vector<std::string>{"Vesk"}, int64_t{5'001}}));
  ASSERT_TRUE(v->Update({}));
  EXPECT_EQ(v->PrefsSnapshot().second, 5'000) << "an empty change touches no clock";
}

TEST_F(ServiceTest, TheFileKeepsUnknownKeysSortedAndSurvivesARestart) {
  // Has no schemaVersion and no clocks, two keys the service does not know, and a mode that needs
  // trimming and folding.
  testkit::WriteAll(home_ + "/voice.json", R"({"zeta":[1,2],"mode":" CUSTOM ","apiKey":"sk-1","alpha":"x"})");
  auto v = open();
  EXPECT_EQ(v->Public().mode, "custom");
  // The value 1 is the lowest clock that counts, so an old file's key can be shared but gives way
  // to any later change in the group.
  EXPECT_EQ(v->KeySnapshot().updatedAt, 1) << "an old file's key gets the first clock";
  EXPECT_EQ(v->PrefsSnapshot().second, 1);
  ASSERT_TRUE(v->Update({.hotwords = std::vector<std::string>{"栗舟", "OpenCode"}}));
  const std::string bytes = file();
  // Compared byte by byte: sorted keys, two-space indent, Chinese text unescaped, a newline at the
  // end. Values that are unset, such as the stream resource id and the time of the clear, are not
  // written. Only the hotword clock has the time of the change, 1000; the key and the preferences
  // keep the 1 given at load.
  EXPECT_EQ(bytes,
            "{\n  \"alpha\": \"x\",\n  \"apiKey\": \"sk-1\",\n  \"autoSend\": false,\n  \"hotwords\": [\n    \"栗舟\",\n"
            "    \"OpenCode\"\n  ],\n  \"hotwordsUpdatedAt\": 1000,\n  \"keyUpdatedAt\": 1,\n  \"mode\": \"custom\",\n"
            "  \"prefsUpdatedAt\": 1,\n  \"provider\": \"doubao\",\n  \"resourceId\": \"volc.bigasr.auc_turbo\",\n"
            "  \"schemaVersion\": 1,\n  \"zeta\": [\n    1,\n    2\n  ]\n}\n");
  // The file holds the API key in plain text, so only its owner may read or write it.
  EXPECT_EQ(testkit::ModeOf(home_ + "/voice.json"), 0600u);

  // The first service goes before the second opens, so what the second knows can only come from
  // the file.
  v.reset();
  auto again = open();
  EXPECT_EQ(again->HotwordsSnapshot().first, (std::vector<std::string>{"栗舟", "OpenCode"}));
  // The key clock is still 1: a load gives a clock to a key that lacks one and leaves a stored one
  // alone.
  EXPECT_EQ(again->KeySnapshot(), (KeyState{.key = "sk-1", .updatedAt = 1}));
}

TEST_F(ServiceTest, ANewerFileIsNeverOverwritten) {
  // The mode is an object here, which this version cannot decode, so the load falls to the
  // defaults and the guard remembers the version 3.
  const std::string newer = R"({"schemaVersion":3,"mode":{"kind":"next"}})";
  testkit::WriteAll(home_ + "/voice.json", newer);
  testkit::LogCapture log;
  auto v = open();
  EXPECT_EQ(v->Public().mode, "auto");
  // The empty change is among them because Update saves whatever it is given, and the guard
  // refuses before anything is written.
  for (const Change& c : {Change{.mode = "custom"}, Change{.clearKey = true}, Change{}}) {
    auto r = v->Update(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(config::IsFutureSchema(r.error())) << r.error().message;
    EXPECT_TRUE(r.error().message.starts_with("voice.json 含高版本格式（schemaVersion=3 > 1）")) << r.error().message;
  }
  EXPECT_EQ(file(), newer);
  EXPECT_EQ(v->Settings(), DefaultConfig());

  // A damaged file of this version is kept aside and replaced.
  testkit::WriteAll(home_ + "/voice.json", "{broken");
  // A second service, because the first read the newer file at its start and its guard still
  // refuses to write.
  auto w = open();
  ASSERT_TRUE(w->Update({.mode = "custom"}));
  EXPECT_EQ(jsx::Str(jsx::Get(stored(), "mode")), "custom");
  bool aside = false;
  // Only the start of the name is fixed, so the directory is searched for it.
  for (const auto& e : std::filesystem::directory_iterator(home_))
    aside |= e.path().filename().string().starts_with("voice.json.corrupt-");
  EXPECT_TRUE(aside);
}

TEST_F(ServiceTest, NoHomeMeansNothingIsWritten) {
  // Built directly, since open() would fill in the test's home.
  Service v(Options{.now = [] { return int64_t{7}; }});
  // The save succeeds without writing, so the change is still made current and the source becomes
  // active.
  ASSERT_TRUE(v.Update({.mode = "custom", .apiKey = "k"}));
  EXPECT_EQ(v.Public().activeSource, "custom");
  v.RecordUsage(std::chrono::system_clock::now(), "custom", 1);
  EXPECT_EQ(v.Usage("total").custom.calls, 1);
}

TEST_F(ServiceTest, AnIsolatedInstanceHasNoOutsideAddresses) {
  auto v = open();
  auto r = v->resolveEndpoint();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "测试隔离环境未配置语音识别接口地址");
  // The environment is read at each call: the service opened before this line already finds the
  // address.
  env_.Set("VESK_VOICE_ENDPOINT", " http://127.0.0.1:9/flash ");
  EXPECT_EQ(v->resolveEndpoint().value_or(""), "http://127.0.0.1:9/flash");
  // An address given in the options goes before the environment, which still names port 9.
  EXPECT_EQ(open({.endpoint = " http://127.0.0.1:8/given "})->resolveEndpoint().value_or(""),
            "http://127.0.0.1:8/given");

  auto stream = resolveStreamEndpoint("");
  ASSERT_FALSE(stream);
  // This kind of error tells the caller that it may fall back to one-shot recognition.
  EXPECT_TRUE(IsStreamUnsupported(stream.error()));
  EXPECT_EQ(stream.error().message, "暂不支持流式识别，已切换为单次识别：测试隔离环境未配置流式语音识别地址");
  EXPECT_EQ(resolveStreamEndpoint("http://127.0.0.1:7/s").value_or(""), "ws://127.0.0.1:7/s");

  EXPECT_EQ(resolveOrgURL(" http://127.0.0.1:9/voice/transcribe ").value_or(""), "http://127.0.0.1:9/voice/transcribe");
  EXPECT_EQ(resolveOrgURL("").error().message, "未配置组织语音服务器地址");
  EXPECT_EQ(resolveOrgURL("https://voice.example.com/t").error().message, "测试隔离环境禁止请求外部组织语音服务器");
  Config org{.orgEndpoint = "https://voice.example.com/v1/voice/transcribe?team=1"};
  EXPECT_EQ(resolveOrgStreamURL(org).error().message, "测试隔离环境禁止请求外部组织语音服务器");
  env_.Set("VESK_VOICE_ALLOW_REMOTE", "1");
  EXPECT_TRUE(resolveOrgURL("https://voice.example.com/t"));
  // The stream address is derived from the one-shot one: the last path part "transcribe" becomes
  // "stream", https becomes wss, and the query stays.
  EXPECT_EQ(resolveOrgStreamURL(org).value_or(""), "wss://voice.example.com/v1/voice/stream?team=1");
  // This path does not end in "transcribe", so no stream address can be derived and the caller is
  // told to fall back.
  org.orgEndpoint = "https://voice.example.com/v1/recognize";
  EXPECT_EQ(resolveOrgStreamURL(org).error().message,
            "暂不支持流式识别，已切换为单次识别：当前组织服务器未提供流式语音地址");
  // An explicit stream address needs no deriving; only its scheme is turned from https to wss.
  org.orgStreamEndpoint = "https://voice.example.com/live";
  EXPECT_EQ(resolveOrgStreamURL(org).value_or(""), "wss://voice.example.com/live");
}

// The key and the token travel with every request: in the clear only to
// this computer, also where remote servers are allowed.
TEST_F(ServiceTest, AddressesInTheClearOnlyToThisComputer) {
  env_.Set("VESK_VOICE_ALLOW_REMOTE", "1");
  struct Case {
    const char* address;
    // A plain function pointer, which works because none of the lambdas below captures anything.
    Result<std::string> (*check)(std::string_view);
    std::string error;  // "" when accepted
  };
  auto http = [](std::string_view a) -> Result<std::string> {
    TRY(validateHTTPURL(a));
    return std::string(a);
  };
  auto wsOrHTTP = [](std::string_view a) -> Result<std::string> {
    TRY(validateWSOrHTTPURL(a));
    return std::string(a);
  };
  auto flash = [](std::string_view a) { return resolveFlashEndpoint(a); };
  auto stream = [](std::string_view a) { return resolveStreamEndpoint(a); };
  const Case cases[] = {
      {"http://127.0.0.1:9/voice/transcribe", http, ""},
      {"http://localhost/x", http, ""},
      {"http://[::1]:8/x", http, ""},
      {"https://voice.example.com/x", http, ""},
      {"http://voice.example.com/x", http, "语音服务器地址格式无效"},
      {"http://10.0.0.2/x", http, "语音服务器地址格式无效"},
      {"ws://127.0.0.1/s", wsOrHTTP, ""},
      {"wss://voice.example.com/s", wsOrHTTP, ""},
      {"ws://voice.example.com/s", wsOrHTTP, "语音服务器地址格式无效"},
      {"http://speech.example.com/flash", flash, "语音服务器地址格式无效"},
      {"https://speech.example.com/flash", flash, ""},
      {"http://127.0.0.1:5/flash", flash, ""},
      {"ws://speech.example.com/s", stream, "流式语音识别地址协议无效"},
      {"http://speech.example.com/s", stream, "流式语音识别地址协议无效"},
      {"http://localhost:5/s", stream, ""},
      {"https://speech.example.com/s", stream, ""},
  };
  for (const Case& c : cases) {
    auto r = c.check(c.address);
    // The message after EXPECT_TRUE is evaluated only when the check fails, so error() is not read
    // from a result that holds a value.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.address << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().message, c.error) << c.address;
      EXPECT_FALSE(IsStreamUnsupported(r.error())) << "a bad address is shown, not fallen back from";
    }
  }
  auto v = open();
  // A credential from the relay passes the same address check before it is stored.
  auto refused = v->ApplyOrgToken({.voiceEnabled = true, .token = "t", .endpoint = "http://voice.example.com/voice/transcribe"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "语音服务器地址格式无效");
  // An address from the environment gets no exception either.
  env_.Set("VESK_VOICE_STREAM_ENDPOINT", "ws://speech.example.com/s");
  EXPECT_EQ(resolveStreamEndpoint("").error().message, "流式语音识别地址协议无效");
}

}  // namespace
}  // namespace vesk::voice
