// The voice endpoints but the streams, on a whole service: settings and
// what they write to the group vault, one-shot recognition against the
// scripted recogniser, the summary in the overview and the check info.
#include "server/voice/voice_api.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/files.h"
#include "group/group.h"
#include "server/state/overview.h"
#include "server/voice_testing.h"
#include "support/fake_relay/fake_relay.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

namespace vesk::server::testing {
namespace {

using testsupport::SpeechReply;
using testsupport::SpeechRequest;

// Adds direct reads of the group's stored records to the service fixture, so a test can compare
// what an endpoint answered with what reached the vault.
class VoiceAPITest : public VoiceService {
 protected:
  std::optional<group::DomainRecord> prefs() { return state().hostGroup->Domain("voice.prefs"); }
  std::optional<group::SecretRecord> key() { return state().hostGroup->Secret("voice.doubao.apiKey"); }
  // Only the identity changes: the group id and relay binding are handed back as they are. The
  // binding is dereferenced, so the group must already have one.
  void Personal() {
    group::Group& g = *state().hostGroup;
    group::Identity id{.instanceId = "inst", .userId = "u1", .kind = "personal", .revision = 1};
    ASSERT_TRUE(g.SetIdentity(g.GroupID(), *g.Relay(), id));
  }
  // Talks to the local socket itself because the recognition cases need their own Content-Type. An
  // empty type sends no such header, and a call without a reply gives a default Wire instead of
  // stopping the test.
  Wire Transcribe(std::string_view target, std::string_view type, std::string_view body) {
    localipc::Request req{.method = "POST", .target = std::string(target), .body = std::string(body)};
    if (!type.empty()) req.headers.push_back({"Content-Type", std::string(type)});
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(30))});
    if (!res) return {};
    return {.status = res->status, .body = res->body};
  }
};

// The cases share one service and run in order, so the two written flags are cumulative: false
// shows that nothing up to and including that case was stored. A case that writes must therefore
// come after those expecting false.
TEST_F(VoiceAPITest, SettingsChangesAndWhatReachesTheVault) {
  // An empty error with status 400 means that some text is required but not pinned; with status
  // 200 it means the reply is the settings document.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
    bool prefsWritten, keyWritten;
  } cases[] = {
      {"an empty body is no change", "", 200, "", false, false},
      {"an apiKey of blanks is neither", R"({"apiKey":"   "})", 200, "", false, false},
      {"a member of the wrong kind", R"({"autoSend":"yes"})", 400, "请求内容无法解析", false, false},
      {"hotwords of the wrong kind", R"({"hotwords":[1]})", 400, "请求内容无法解析", false, false},
      {"an unknown mode is Update's refusal", R"({"mode":"bogus"})", 400, "", false, false},
      {"autoSend false alone changes the preferences", R"({"autoSend":false})", 200, "", true, false},
      {"a key", R"({"apiKey":"sk-new-5678"})", 200, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w = Admin("POST", "/api/voice/config", c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(w.error(), c.error);
    } else if (c.status == 400) {
      EXPECT_FALSE(w.error().empty());
    } else {
      EXPECT_EQ(w.str("mode"), "auto") << w.body;
    }
    // Presence alone is compared. After the autoSend case the preferences exist and the key does
    // not; after the last case both do.
    EXPECT_EQ(prefs().has_value(), c.prefsWritten);
    EXPECT_EQ(key().has_value(), c.keyWritten);
  }
  // Relies on the last case having stored a key; moved before the loop, this would dereference an
  // empty optional.
  EXPECT_EQ(key()->value, "sk-new-5678");
  EXPECT_EQ(Admin("GET", "/api/voice/config").body.find("sk-new-5678"), std::string::npos) << "the key is masked";

  // Mode "org" in a personal group, on both routes that take a mode.
  ASSERT_NO_FATAL_FAILURE(Personal());
  // The blanks and capitals in " ORG " matter: the 403 shows that the mode was normalised and
  // recognised before the group's kind was judged, where an unknown mode such as "bogus" gets 400.
  for (std::string_view path : {"/api/voice/config", "/api/voice/test"}) {
    Wire w = Admin("POST", path, R"({"mode":" ORG "})");
    EXPECT_EQ(w.status, 403) << path;
    EXPECT_EQ(w.error(), "个人主机组不支持组织语音");
  }
}

// The group's copy is part of a settings change: when it cannot be saved
// the change is taken back here too and the answer says why, so the same
// request goes through once the group can be saved.
TEST_F(VoiceAPITest, AChangeWhoseGroupCopyCannotBeSavedIsTakenBack) {
  // The failure is staged by putting a directory with a child where the file was, so that the
  // group document cannot be written there. The group already loaded in memory stays usable, which
  // lets the request get as far as saving.
  const std::string file = home_ + "/group.json";
  ASSERT_TRUE(std::filesystem::exists(file));
  const voice::PublicConfig before = state().speech->Public();
  // Taken before the request, as the text the rollback has to restore. It may be empty when no
  // settings were saved yet; the exact comparison below is then skipped and only the absence of
  // the new key is checked.
  const std::string saved = testkit::ReadAll(home_ + "/voice.json");
  std::filesystem::remove(file);
  std::filesystem::create_directories(file + "/inside");
  const std::string body = R"({"apiKey":"sk-new-5678","autoSend":true})";
  Wire refused = Admin("POST", "/api/voice/config", body);
  EXPECT_EQ(refused.status, 500) << refused.body;
  // Only the beginning of the message is pinned; the rest is left open.
  EXPECT_TRUE(refused.error().starts_with("保存语音配置失败：无法保存主机组")) << refused.error();
  EXPECT_EQ(state().speech->Public(), before);
  const std::string now = testkit::ReadAll(home_ + "/voice.json");
  if (!saved.empty()) {
    EXPECT_EQ(now, saved);
  }
  EXPECT_EQ(now.find("sk-new-5678"), std::string::npos) << now;
  // The group's records in memory must be rolled back as well, not just the two files.
  EXPECT_FALSE(key());
  EXPECT_FALSE(prefs());

  // The directory has a child, so a plain remove would fail here. The same body is then sent
  // again: had the refused change left traces, this attempt could pass for no change and store
  // nothing.
  std::filesystem::remove_all(file);
  Wire again = Admin("POST", "/api/voice/config", body);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(state().speech->Public().autoSend);
  ASSERT_TRUE(key());
  EXPECT_EQ(key()->value, "sk-new-5678");
}

// Hotwords have a place of their own in the group document, apart from the "voice.prefs" record
// that autoSend writes, hence the check at the end that no such record appeared.
TEST_F(VoiceAPITest, AHotwordChangeGoesToTheGroupDocument) {
  Wire w = Admin("POST", "/api/voice/config", R"({"hotwords":["栗舟","WebRTC"]})");
  ASSERT_EQ(w.status, 200) << w.body;
  // Compared as marshalled text, so the order of the words counts too.
  EXPECT_EQ(jsx::Marshal(jsx::Get(w.json(), "hotwords")).value_or(""), R"(["栗舟","WebRTC"])");
  auto words = state().hostGroup->VoiceHotwords();
  ASSERT_TRUE(words);
  EXPECT_EQ(words->words, (std::vector<std::string>{"栗舟", "WebRTC"}));
  EXPECT_FALSE(prefs().has_value()) << "hotwords alone are no preference";
}

// One service runs through three stages: the accepted and refused forms of audio, the context that
// reaches the recogniser, and a refusal by the recogniser. The scripted answer stays the same
// until the last stage replaces it.
TEST_F(VoiceAPITest, OneShotRecognition) {
  ASSERT_NO_FATAL_FAILURE(UseCloud());
  std::mutex mu;
  std::string lastBody;  // guarded by mu
  // Called while a request is being served, not from the test's own flow, hence the lock. Each
  // call overwrites lastBody, so it holds the latest request alone.
  OnFlash([&](const SpeechRequest& r) {
    std::lock_guard lock(mu);
    lastBody = r.body;
    return Recognised("你好");
  });
  const std::string clip = voice::SilentWAV(300);
  const std::string b64 = tunnel::wire::Base64(clip);
  // The extra text is spliced in right behind the audio string and must bring its own leading
  // comma. With "data:" and no extra the result is {"audio":"data:"}.
  auto json = [](std::string_view audio, std::string_view extra = "") {
    return fmt::format(R"({{"audio":"{}"{}}})", audio, extra);
  };
  // 6 * 1024 * 1024 bytes, the largest body accepted. It is filled with plain letters and still
  // gets 200 as audio/wav, so the pair of cases around this size tests the limit and not the
  // content.
  const std::string big(6'291'456, 'a');
  // The cases cover both ways in: a raw body chosen by its content type, compared without regard
  // to case or parameters, and a JSON body whose audio is base64 or a data URL. "data:" without a
  // comma counts as base64 and fails on its colon, while a data URL with only blanks after the
  // comma is empty audio.
  struct Case {
    const char* name;
    std::string type, body;
    int status;
    std::string error;
  } cases[] = {
      {"raw audio with a parameter", "audio/wav; codec=1", clip, 200, ""},
      {"raw octets", "Application/Octet-Stream", clip, 200, ""},
      {"plain base64", "application/json", json(b64), 200, ""},
      {"a data URL in capitals", "application/json", json(" DATA:audio/wav;base64," + b64 + " "), 200, ""},
      {"\"data:\" alone is base64", "application/json", json("data:"), 400, "无法识别音频格式，请重试"},
      {"an empty data URL", "application/json", json("data:audio/wav;base64,  "), 400, "录音内容为空"},
      {"no audio", "application/json", json(""), 400, "录音内容为空"},
      {"an empty JSON body", "", "", 400, "音频请求格式无效"},
      {"a body that is no JSON", "text/plain", "RIFF", 400, "音频请求格式无效"},
      {"a member of the wrong kind", "application/json", R"({"audio":1})", 400, "音频请求格式无效"},
      {"empty raw audio", "audio/wav", "", 400, "录音内容为空"},
      {"6 MiB exactly", "audio/wav", big, 200, ""},
      {"one byte more", "audio/wav", big + "a", 413, "录音文件超过 6 MB 限制，请缩短录音时长"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w = Transcribe("/api/voice/transcribe", c.type, c.body);
    ASSERT_EQ(w.status, c.status) << w.body;
    // The text is the scripted one whatever the audio was. autoSend is false because no preference
    // has been set on this service yet.
    if (c.status == 200) {
      EXPECT_EQ(w.str("text"), "你好");
      EXPECT_EQ(jsx::Get(w.json(), "autoSend"), jsx::Value(false));
    } else {
      EXPECT_EQ(w.error(), c.error);
    }
  }

  // The context: the request's title and project stand for a key no row
  // has; the body's members win over the query's.
  Wire w = Transcribe("/api/voice/transcribe?session=nope&sessionTitle=%E6%97%A7&projectName=old", "application/json",
                      json(b64, R"(,"sessionTitle":"修复登录","projectName":"/work/vesk-app")"));
  ASSERT_EQ(w.status, 200) << w.body;
  {
    // The lock has to end with this block: the next transcription runs the handler, which takes
    // the same mutex, and the test would wait for itself.
    std::lock_guard lock(mu);
    // The body also carries the audio, so a failure prints just its first 400 characters.
    EXPECT_NE(lastBody.find("修复登录"), std::string::npos) << lastBody.substr(0, 400);
    EXPECT_NE(lastBody.find("vesk-app"), std::string::npos);
    EXPECT_EQ(lastBody.find("/work"), std::string::npos) << "the project's last element only";
  }
  // The next reply must show the changed setting without a restart.
  ASSERT_EQ(Admin("POST", "/api/voice/config", R"({"autoSend":true})").status, 200);
  w = Transcribe("/api/voice/transcribe", "audio/wav", clip);
  EXPECT_EQ(jsx::Get(w.json(), "autoSend"), jsx::Value(true));

  // A refusal of the service is the reply's error, the key redacted.
  OnFlash([](const SpeechRequest&) {
    return SpeechReply{.status = 401, .headers = {{"X-Api-Message", std::string("bad key ") + std::string(kVoiceKey)}}};
  });
  w = Transcribe("/api/voice/transcribe", "audio/wav", clip);
  // The recogniser's 401 is not passed on as such: the client sees 400. The scripted message
  // quotes the key on purpose, so that the next check has something to find if redaction stops
  // working.
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body.find(kVoiceKey), std::string::npos) << w.body;
}

class VoiceRowTest : public VoiceAPITest {
 protected:
  // Holds the start back so that the provider and the session exist before the service first runs.
  VoiceRowTest() { startAtOnce_ = false; }
};

// The same supplied title and project are tried against a known and an unknown key: a row wins
// over them, and without a row they are used.
TEST_F(VoiceRowTest, TheSessionRowLendsItsTitleAndProject) {
  auto fake = AddProvider("fake", "Fake Agent");
  const std::string work = tmp_.Path("shop-app");
  ASSERT_TRUE(config::MakeDirs(work));
  AddSession("voice0000001", {.title = "改登录页", .workspace = work, .added = 1700000000000, .agent = "fake"});
  fake->SetLive("voice0000001", true);
  ASSERT_NO_FATAL_FAILURE(Start());
  // The row has to be in the overview before it can lend anything. Each attempt invalidates first,
  // so that polling does not keep seeing an overview built without the row.
  ASSERT_TRUE(Eventually([&] {
    Invalidate(state());
    return !RowIn(Overview(), "voice0000001").IsAbsent();
  }));
  // The blanks around the key show that it is trimmed before the lookup. The project is the last
  // element of the row's workspace, "shop-app", not the supplied "given".
  voice::SessionContext ctx = resolveVoiceSessionContext(state(), " voice0000001 ", "给定", "given");
  EXPECT_EQ(ctx.title, "改登录页");
  EXPECT_EQ(ctx.project, "shop-app");
  // A supplied project is shortened in the same way: "/a/given" becomes "given".
  ctx = resolveVoiceSessionContext(state(), "s-none", "给定", "/a/given");
  EXPECT_EQ(ctx, (voice::SessionContext{.title = "给定", .project = "given"}));
}

TEST_F(VoiceAPITest, TheSummaryInTheOverviewAndTheCheckInfo) {
  // Marshals the whole member, so an additional or missing one fails as well. activeSource, for
  // instance, must be absent while nothing is configured.
  auto summary = [](const jsx::Value& doc) { return jsx::Marshal(jsx::Get(doc, "voice")).value_or(""); };
  EXPECT_EQ(summary(Overview()), R"({"signedStream":true,"configured":false,"mode":"auto"})");
  EXPECT_EQ(jsx::Get(Overview(), "voiceConfigured"), jsx::Value(false));
  ASSERT_NO_FATAL_FAILURE(UseCloud());
  ASSERT_EQ(Admin("POST", "/api/voice/config", R"({"autoSend":true})").status, 200);
  // The overview may lag behind the settings, so it is polled until it shows the change; the exact
  // comparisons follow after that.
  EXPECT_TRUE(Eventually([&] { return jsx::Get(Overview(), "voiceConfigured") == jsx::Value(true); }));
  EXPECT_EQ(summary(Overview()), R"({"signedStream":true,"configured":true,"mode":"custom","activeSource":"custom"})");
  const jsx::Value check = Call("GET", "/api/check").json();
  EXPECT_EQ(summary(check), R"({"signedStream":true,"configured":true,"mode":"custom","activeSource":"custom"})");
  EXPECT_EQ(jsx::Get(check, "voiceConfigured"), jsx::Value(true));
}

class NoVoiceTest : public VoiceAPITest {
 protected:
  // The voice service has to be taken away before anything is served, so the start is left to the
  // test.
  NoVoiceTest() { startAtOnce_ = false; }
};

TEST_F(NoVoiceTest, EveryRouteSaysSo) {
  state().speech.reset();
  ASSERT_NO_FATAL_FAILURE(Start());
  // The stream routes are included. Their requests carry no stream id and would fail later checks,
  // so 503 everywhere also shows that the missing service is tested first.
  for (auto [method, path] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"GET", "/api/voice/config"},
           {"POST", "/api/voice/config"},
           {"POST", "/api/voice/org/sync"},
           {"POST", "/api/voice/test"},
           {"POST", "/api/voice/transcribe"},
           {"GET", "/api/voice/stream"},
           {"GET", "/api/voice/stream/sse"},
           {"POST", "/api/voice/stream/chunk"}}) {
    Wire w = Admin(method, path, method == "POST" ? "{}" : "");
    EXPECT_EQ(w.status, 503) << path;
    EXPECT_EQ(w.error(), "语音服务未初始化") << path;
  }
}

}  // namespace
}  // namespace vesk::server::testing

// ---- the organisation's credential through the fake relay --------------------------

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

// Works on a service that is built but not running, with a fake relay behind it. As the start
// performs a sync of its own, leaving it out lets a test count relay calls from zero.
class OrgVoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = e2e::FakeRelay::StartFor(tmp.Path("relay"), "g1");
    ASSERT_TRUE(r) << r.error().message;
    relay = std::move(*r);
    auto built = srv_.Build({});
    ASSERT_TRUE(built) << built.error().message;
    group::Group& g = *s().hostGroup;
    // Kept as a member so that tests can set the same binding again or change a single field of
    // it.
    bound = {.tenant = "acme",
             .number = e2e::FreeRelayNumber(g.Me().slot),
             .domain = "relay.test",
             .tunnel = relay->TunnelAs("g1")};
    auto set = g.SetRelay(bound);
    ASSERT_TRUE(set) << set.error().message;
    // What an identity refresh finds: the organisation of the credential, with voice.
    auto identity = jsx::Obj({{"instanceId", "inst-fake"}, {"userId", "u1"}, {"kind", "org"}, {"orgId", "o1"},
                              {"orgName", "研发部"}, {"revision", 1}, {"orgVoice", true}});
    // The identity and the voice token below both name organisation "o1"; they have to agree for
    // the credential to be accepted.
    auto grouped = relay->SetGroup(
        jsx::Value(jsx::Obj({{"groupId", g.GroupID()}, {"user", "g1"}, {"identity", identity}})));
    ASSERT_TRUE(grouped) << grouped.error().message;
    ASSERT_TRUE(relay->SetModel(jsx::Value(jsx::Obj(
        {{"voiceToken", jsx::Obj({{"ok", true}, {"orgId", "o1"}, {"orgName", "研发部"}, {"voiceEnabled", true},
                                  {"disabled", false}, {"token", "tok-org-1"},
                                  {"endpoint", "http://127.0.0.1:9/voice/transcribe"}})}}))));
  }
  // Ends the service while the fake relay and the temporary home still exist.
  void TearDown() override { srv_.Reset(); }
  Server::State& s() { return srv_.state(); }
  // Counts over the relay's whole log, which is not cleared between steps, so expected numbers add
  // up within a test. A log that cannot be read counts as zero.
  int Count(std::string_view word) {
    int n = 0;
    for (const jsx::Value& e : relay->Log().value_or(jsx::List{}))
      if (jsx::Str(jsx::Get(e, "command")) == word) ++n;
    return n;
  }

  // The order of the members matters: the environment variable needs the directory, and the
  // service comes after it so that it finds its home there. Destruction runs in reverse.
  testkit::TempDir tmp;
  testkit::ScopedEnv env{"VESK_HOME", tmp.Path("home")};
  std::unique_ptr<e2e::FakeRelay> relay;
  testsupport::InProcessService srv_;
  group::Relay bound;
};

TEST_F(OrgVoiceTest, ALocalIdentityAsksTheRelayAPersonalOneNever) {
  ASSERT_EQ(s().hostGroup->Identity().kind, "local");
  auto [pub, st] = syncOrgVoice(s(), Ctx::Background().WithTimeout(20s));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(pub.orgId, "o1");
  EXPECT_TRUE(pub.orgAvailable);
  EXPECT_EQ(Count("voice-token"), 1);
  EXPECT_EQ(s().speech->Public().orgName, "研发部");

  // The group id and the binding stay the same, so the refusal can only come from the kind of
  // identity.
  group::Identity personal{.instanceId = "inst", .userId = "u1", .kind = "personal", .revision = 1};
  ASSERT_TRUE(s().hostGroup->SetIdentity(s().hostGroup->GroupID(), bound, personal));
  auto refused = fetchOrgVoiceToken(s(), Ctx::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "当前主机组未开通组织语音");
  EXPECT_EQ(Count("voice-token"), 1) << "refused before any relay call";
}

TEST_F(OrgVoiceTest, AResetAfterTheFetchLeavesTheCredential) {
  auto fetched = fetchOrgVoiceToken(s(), Ctx::Background().WithTimeout(20s));
  ASSERT_TRUE(fetched) << fetched.error().message;
  // The fetched credential carries the generation read before the relay was asked. Clearing raises
  // it, so applying the older credential must fail and leave the organisation empty.
  ASSERT_TRUE(s().speech->ClearOrg());  // as a group reset raises the generation
  auto applied = s().speech->ApplyOrgToken(*fetched);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "语音所属主机组已变更");
  EXPECT_EQ(s().speech->Public().orgId, "");
}

TEST_F(OrgVoiceTest, TheRelayChangingDuringTheFetch) {
  // The delay has to outlast the 500 ms the thread sleeps, so that the binding changes between the
  // first reading and the second check.
  ASSERT_TRUE(relay->Override(jsx::Value(jsx::Obj({{"word", "voice-token"}, {"delay", 1.5}}))));
  std::jthread moved([&] {
    std::this_thread::sleep_for(500ms);
    group::Relay other = bound;
    other.tenant = "acme-2";
    EXPECT_TRUE(s().hostGroup->SetRelay(other));
  });
  auto [pub, st] = syncOrgVoice(s(), Ctx::Background().WithTimeout(20s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "语音凭证的组织不符");
  // A failed sync still returns the public settings, here without an organisation.
  EXPECT_EQ(pub.orgId, "");
}

TEST_F(OrgVoiceTest, TheEndpointAndTheBackgroundSync) {
  ASSERT_TRUE(srv_.Run());
  localipc::Request req{.method = "POST", .target = "/api/voice/org/sync", .body = "{}"};
  auto res = localipc::Call(config::Home(), req, {.deadline = localipc::After(30s)});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Decode(res->body).value_or(jsx::Value()), "orgName")), "研发部");
  // The group's summary names the credential's organisation for a local identity.
  req = {.method = "GET", .target = "/api/group"};
  res = localipc::Call(config::Home(), req, {.deadline = localipc::After(30s)});
  ASSERT_TRUE(res);
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Get(jsx::Decode(res->body).value_or(jsx::Value()), "relay"), "orgName")), "研发部")
      << res->body;

  // The start's own sync asked too.
  EXPECT_TRUE(testing::Eventually([&] { return Count("voice-token") == 2; }, 20s));
  // A relay without organisation voice stays silent in the background.
  ASSERT_TRUE(s().speech->ClearOrg());
  // The override serves one call: the first background sync meets the failure, the second gets the
  // normal credential again and logs its success.
  ASSERT_TRUE(relay->Override(jsx::Value(jsx::Obj({{"word", "voice-token"}, {"exit", 4}, {"stdout", ""}}))));
  testkit::LogCapture log;
  auto logged = [&](std::string_view text) {
    for (const std::string& l : log.lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  syncOrgVoiceBackground(s(), Ctx::Background());
  // Read without polling, since the background variant asks the relay before it returns.
  EXPECT_EQ(Count("voice-token"), 3);
  EXPECT_FALSE(logged("后台同步组织语音未就绪"));
  syncOrgVoiceBackground(s(), Ctx::Background());
  EXPECT_TRUE(logged("已自动同步组织语音：研发部"));
}

}  // namespace
}  // namespace vesk::server
