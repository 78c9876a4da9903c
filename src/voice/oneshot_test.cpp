// One-shot recognition against scripted recognisers on loopback: the cloud
// "flash" API and an organisation's server, what each request carries, how
// every answer reads, the credential refresh, the connection tests, TLS; no
// text that comes back holds the key or the token.
#include "voice/oneshot.h"

#include <openssl/evp.h>

#include <mutex>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "support/fake_speech.h"
#include "testkit/testkit.h"
#include "voice/address.h"
#include "voice/service.h"

namespace vesk::voice {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeSpeech;
using testsupport::IsUUIDv4;
using testsupport::SpeechReply;
using testsupport::SpeechRequest;

// The fixture hands all three secrets to scan_. None contains another, and the two tokens differ,
// so a script can tell the stored credential from the refreshed one by the Authorization header
// alone.
constexpr std::string_view kKey = "sk-user-key-5f3a9c";
constexpr std::string_view kToken = "org-token-1-b7e2";
constexpr std::string_view kFreshToken = "org-token-2-c9d4";
constexpr std::string_view kFlashPath = "/api/v3/auc/bigmodel/recognize/flash";

// EVP_DecodeBlock counts padding as zero bytes, so its length is a multiple of 3 and the '=' signs
// at the end have to be taken off. For "TQ==" the buffer is 3 bytes, n is 3, pad is 2, and 1 byte
// remains. Input that doesn't decode gives a marker text, so the comparison with the clip fails
// readably.
std::string decodeBase64(std::string_view s) {
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "(bad base64)";
  size_t pad = 0;
  for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}


// Runs a Service against a FakeSpeech on loopback. A test sets the reply with answer(), opens a
// service, and passes what comes back through outcome(), which both yields the text to compare and
// notes it for the leak check in TearDown. A text read straight from a Result is not noted.
class OneShotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VESK_HOME", home_.c_str());
    env_.Set("VESK_VOICE_STREAM_ENDPOINT", nullptr);
    env_.Set("VESK_VOICE_ALLOW_REMOTE", nullptr);
    start({});
  }

  void TearDown() override {
    // Whatever the services answered, no text that came back shows a secret.
    EXPECT_EQ(scan_.Leaks(), std::vector<std::string>{});
  }

  // Also called in mid-test to swap the server, as the TLS test does. The old one is gone before
  // the new one starts, and the endpoint variable is written last because the address is known
  // only once the new server is up. Call it before org(), which copies the address too.
  void start(FakeSpeech::Options o) {
    fake_.reset();
    fake_ = FakeSpeech::Start(std::move(o)).value();
    fake_->OnHTTP([this](const SpeechRequest& r) {
      std::function<SpeechReply(const SpeechRequest&)> s;
      {
        // The script is copied under the lock and run outside it. A script that sleeps, as in
        // TransportFailures, would otherwise hold mu_ and block answer() and other requests for
        // that long.
        std::lock_guard lock(mu_);
        s = script_;
      }
      return s ? s(r) : SpeechReply{.status = 404};
    });
    env_.Set("VESK_VOICE_ENDPOINT", (fake_->HTTPBase() + std::string(kFlashPath)).c_str());
  }

  // Takes effect from the next request on, even for a service already open; a request being
  // answered keeps the copy it took.
  void answer(std::function<SpeechReply(const SpeechRequest&)> s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // The same reply serves any number of requests, so a 401 set here meets both the first try and
  // the retry.
  void answer(SpeechReply r) {
    answer([r](const SpeechRequest&) { return r; });
  }

  // The callback looks at refresh_ when it is called, so a test may change it after opening the
  // service. The count goes up before the outcome is known, so failed refreshes count too. With no
  // refresh_ set, the failure text carries kToken, and a service that passed it on would show up
  // in the message. The callback holds `this`: the service must not outlive the fixture.
  std::unique_ptr<Service> open() {
    return std::make_unique<Service>(Options{.home = home_,
                                             .hostName = "host-1",
                                             .refreshOrg = [this](const Ctx&) -> Result<OrgTokenInfo> {
                                               ++refreshes_;
                                               if (refresh_) return refresh_();
                                               return Fail(Code::kUnavailable, std::string("relay: ") + std::string(kToken));
                                             }});
  }

  // The credential as the organisation would issue it, pointing at the server running now. After
  // another start() it has to be built and applied again, or it names the old address.
  OrgTokenInfo org(std::string_view token = kToken) const {
    return {.orgId = "o1",
            .orgName = "Org",
            .voiceEnabled = true,
            .token = std::string(token),
            .endpoint = fake_->HTTPBase() + "/voice/transcribe",
            .statusEndpoint = fake_->HTTPBase() + "/voice/status"};
  }

  // The text, or the error's message (kept for the scan).
  template <class T>
  std::string outcome(const Result<T>& r) {
    if (r) {
      // A Result whose value is no string has no text to return, so its success reads as "". An
      // empty recognised text reads the same, which is why a table that has to tell success from
      // failure also checks bool(r).
      if constexpr (std::is_same_v<T, std::string>) {
        scan_.Note(*r);
        return *r;
      }
      return "";
    }
    scan_.Note(r.error().message);
    return r.error().message;
  }

  size_t requests() const { return fake_->Requests().size(); }
  // Needs at least one request to have arrived, since back() on an empty list is undefined. The
  // request is returned by value and stays usable after later ones.
  SpeechRequest last() const { return fake_->Requests().back(); }

  testkit::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  std::string home_ = tmp_.Path("home");
  testkit::ScopedEnv env_;
  std::unique_ptr<FakeSpeech> fake_;
  std::mutex mu_;
  std::function<SpeechReply(const SpeechRequest&)> script_;  // guarded by mu_
  testsupport::SecretScan scan_{{std::string(kKey), std::string(kToken), std::string(kFreshToken)}};
  // Runs on through a whole test and is not reset between steps, so expected values are totals.
  std::atomic<int> refreshes_{0};
  // Unlike script_ it is read without a lock; change it only between calls to the service.
  std::function<Result<OrgTokenInfo>()> refresh_;
  Ctx ctx_ = Ctx::Background().WithTimeout(20s);
};

TEST(OneShotHelpersTest, SilentClipAndRequestIds) {
  // 300 ms at 16 samples per ms and 2 bytes per sample is 9600 bytes, plus the 44-byte header:
  // 9644. One ms is 16 samples, so 32 bytes of data. A length of 0 must give the 300 ms default,
  // not a clip without sound data.
  const std::string w = SilentWAV(300);
  ASSERT_EQ(w.size(), 9644u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(w.substr(36, 4), "data");
  EXPECT_DOUBLE_EQ(voicemeter::WAVSeconds(w), 0.3);
  EXPECT_EQ(SilentWAV(0).size(), 9644u);
  EXPECT_EQ(SilentWAV(1).size(), 44u + 32);

  const std::string a = randomUUID(), b = randomUUID();
  EXPECT_TRUE(IsUUIDv4(a)) << a;
  EXPECT_TRUE(IsUUIDv4(b)) << b;
  EXPECT_NE(a, b);
}

TEST(OneShotHelpersTest, Redaction) {
  // 300 bytes in all, to try the cut on both sides of a character boundary. Alone, 160 bytes would
  // be 53 characters (159 bytes) and one byte of the 54th, so the cut falls back to 159. With an
  // "x" in front, 1 + 159 is exactly 160 and nothing falls back.
  const std::string c100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "语";  // 3 bytes each
    return s;
  }();
  // An empty secret must replace nothing, though an empty string is found at every position. The
  // limit is inclusive: 160 bytes stay as they are, while 200 become 160 plus the "…", which comes
  // on top of the limit.
  struct Case {
    std::string text, secret, want;
  } cases[] = {
      {"", "k", ""},
      {"no secret here", "", "no secret here"},
      {"k1 and k1 again", "k1", "[已脱敏] and [已脱敏] again"},
      {std::string(160, 'a'), "", std::string(160, 'a')},
      {std::string(200, 'a'), "", std::string(160, 'a') + "…"},
      {"x" + c100, "", "x" + c100.substr(0, 159) + "…"},  // 160 falls inside the 54th character
      {c100, "", c100.substr(0, 159) + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeSecret(c.text, c.secret), c.want) << c.text;
}

// Status, code and message each suffice by themselves: the rows with HTTP 200 are decided by the
// code or the wording alone. The messages mix upper and lower case. Rate limiting and a busy
// server must stay out, or the user would be told to change a good key.
TEST(OneShotHelpersTest, RefusalsThatMeanAKeyOrResourceProblem) {
  struct Case {
    int status;
    std::string code, message;
    bool want;
  } cases[] = {
      {401, "", "", true},          {403, "", "", true},         {200, "45000001", "", true},
      {200, "45000030", "", true},  {200, "", "Invalid API key", true},
      {200, "", "requested resource not granted", true},
      {200, "", "Access Denied", true}, {500, "55000001", "server busy", false}, {429, "", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isAuthOrResourceError(c.status, c.code, c.message), c.want) << c.status << c.code << c.message;
}

TEST_F(OneShotTest, TheFlashRequest) {
  auto v = open();
  // The hotword is used twice: it goes out in the corpus context, and it restores the casing of
  // "webrtc" in the reply.
  ASSERT_TRUE(v->Update({.mode = "custom", .apiKey = std::string(kKey), .hotwords = std::vector<std::string>{"WebRTC"}}));
  answer(SpeechReply{.headers = {{"X-Api-Status-Code", "20000000"}}, .body = R"({"result":{"text":" webrtc 连接好了 "}})"});
  const std::string clip = SilentWAV(500);
  auto text = v->Transcribe(ctx_, clip, SessionContext{.title = "修复登录", .project = "vesk-app"});
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "WebRTC 连接好了") << "trimmed, the hotword's casing restored";

  const SpeechRequest r = last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kFlashPath);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-Api-Key"), kKey);
  EXPECT_EQ(r.Header("X-Api-Resource-Id"), "volc.bigasr.auc_turbo");
  EXPECT_TRUE(IsUUIDv4(r.Header("X-Api-Request-Id"))) << r.Header("X-Api-Request-Id");
  EXPECT_EQ(r.Header("X-Api-Sequence"), "-1");
  auto body = jsx::Decode(r.body);
  ASSERT_TRUE(body) << r.body.substr(0, 200);
  const jsx::Object& o = *body->AsObject();
  // Keys are compared as a full list, here and for "request" below, so an added key fails the test
  // just as a missing one does.
  EXPECT_EQ(o.Keys(), (std::vector<std::string>{"user", "audio", "request"}));
  EXPECT_EQ(jsx::Str(jsx::Path(*body, {"user", "uid"})), "vesk");
  EXPECT_EQ(decodeBase64(jsx::Str(jsx::Path(*body, {"audio", "data"}))), clip);
  const jsx::Value& req = o.Get("request");
  EXPECT_EQ(req.AsObject()->Keys(),
            (std::vector<std::string>{"model_name", "enable_itn", "enable_punc", "enable_ddc", "corpus"}));
  EXPECT_EQ(jsx::Str(req.AsObject()->Get("model_name")), "bigmodel");
  const std::string context = jsx::Str(jsx::Path(req, {"corpus", "context"}));
  EXPECT_NE(context.find("WebRTC"), std::string::npos) << context;
  EXPECT_NE(context.find("vesk-app"), std::string::npos) << context;

  const Sources used = v->Usage("total");
  // The reply names no duration; the 0.5 s matches the 500 ms clip that was sent.
  EXPECT_EQ(used.custom.calls, 1);
  EXPECT_DOUBLE_EQ(used.custom.seconds, 0.5);
}

TEST_F(OneShotTest, EveryAnswerOfTheFlashAPI) {
  auto v = open();
  ASSERT_TRUE(v->Update({.mode = "custom", .apiKey = std::string(kKey)}));
  const std::string c100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "错";
    return s;
  }();
  // 5 << 19 is 2,621,440 bytes, past the 2,097,152 of kMaxReplyBody. The cut loses the closing
  // quote and braces, so the outcome is a parse failure and not a shortened text.
  const std::string huge = R"({"result":{"text":")" + std::string(size_t{5} << 19, 'a') + R"("}})";  // 2.5 MiB
  // The rows fix what wins when signals disagree. A 403 or a code of 45000029 refuses even though
  // the body holds a text. With no usable message, the status code is reported, then the HTTP
  // status. The 160-byte cut applies to the service's message, not to the prefix "语音识别失败：" before
  // it.
  struct Case {
    const char* name;
    SpeechReply reply;
    std::string want;  // the text, or the error's message
    bool ok;
  } cases[] = {
      {"no speech", {.headers = {{"X-Api-Status-Code", "20000003"}}, .body = "{}"}, "", true},
      {"success with an empty body", {.headers = {{"X-Api-Status-Code", "20000000"}}}, "", true},
      {"a body of white space", {.body = " \n"}, "", true},
      {"no result and no message", {.body = "{}"}, "", true},
      {"403 whatever the body says", {.status = 403, .body = R"({"result":{"text":"hi"}})"},
       "API Key 无效或未开通对应语音识别资源", false},
      {"401", {.status = 401}, "API Key 无效或未开通对应语音识别资源", false},
      {"a resource code on 200", {.headers = {{"X-Api-Status-Code", "45000030"}}}, "API Key 无效或未开通对应语音识别资源",
       false},
      {"45000029 on 200", {.headers = {{"X-Api-Status-Code", "45000029"}}, .body = R"({"result":{"text":"x"}})"},
       "语音识别请求过于频繁，请稍后重试", false},
      {"429", {.status = 429}, "语音识别请求过于频繁，请稍后重试", false},
      {"a message holding the key",
       {.status = 500, .headers = {{"X-Api-Message", "key " + std::string(kKey) + " rejected"}}},
       "语音识别失败：key [已脱敏] rejected", false},
      {"a 200-byte message", {.status = 500, .headers = {{"X-Api-Message", std::string(200, 'm')}}},
       "语音识别失败：" + std::string(160, 'm') + "…", false},
      {"a long Chinese message", {.status = 500, .headers = {{"X-Api-Message", c100}}},
       "语音识别失败：" + c100.substr(0, 159) + "…", false},
      {"the body's message", {.status = 500, .body = R"({"message":" busy "})"}, "语音识别失败：busy", false},
      {"the body's error", {.status = 500, .body = R"({"error":"boom"})"}, "语音识别失败：boom", false},
      {"a code alone", {.headers = {{"X-Api-Status-Code", "55000001"}}, .body = "x"}, "语音识别失败（状态码 55000001）",
       false},
      {"a status alone", {.status = 502, .body = "<html>"}, "语音识别失败（HTTP 502）", false},
      {"no JSON", {.body = "<html>"}, "语音识别结果解析失败", false},
      {"a result of the wrong kind", {.body = R"({"result":"x"})"}, "语音识别结果解析失败", false},
      {"a message without a result", {.body = R"({"message":"quota used up"})"}, "语音识别失败：quota used up", false},
      {"a body past 2 MiB is cut there", {.body = huge}, "语音识别结果解析失败", false},
  };
  // One service runs the whole table, so its usage adds up over the rows. The first four succeed,
  // all with an empty text, and each must count as a use.
  int64_t successes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    auto r = v->Transcribe(ctx_, SilentWAV(100));
    // Checked apart from the text because outcome() gives "" for an empty success.
    EXPECT_EQ(bool(r), c.ok);
    EXPECT_EQ(outcome(r), c.want);
    if (r) ++successes;
  }
  EXPECT_EQ(v->Usage("total").custom.calls, successes) << "an empty text is a use too; a failure is none";
}

TEST_F(OneShotTest, ClipLimits) {
  auto v = open();
  ASSERT_TRUE(v->Update({.apiKey = std::string(kKey)}));
  answer(SpeechReply{.body = R"({"result":{"text":"ok"}})"});
  std::string clip = SilentWAV(1000);
  // Grows a 32,044-byte clip with zeros to exactly the limit, which must still be accepted. The
  // limit goes by the bytes handed in, not by the sound length in the WAV header.
  clip.resize(kMaxClip, '\0');
  ASSERT_EQ(outcome(v->Transcribe(ctx_, clip)), "ok");
  // 6,291,456 bytes become 8,388,608 base64 characters; the largest clip has to come back byte for
  // byte.
  EXPECT_EQ(decodeBase64(jsx::Str(jsx::Path(jsx::Decode(last().body).value(), {"audio", "data"}))), clip);
  const size_t before = requests();
  clip.push_back('\0');
  EXPECT_EQ(outcome(v->Transcribe(ctx_, clip)), "录音文件超过 6 MB 限制，请缩短录音时长");
  EXPECT_EQ(outcome(v->Transcribe(ctx_, "")), "录音内容为空");
  EXPECT_EQ(requests(), before) << "refused before any request";
}

TEST_F(OneShotTest, TheSourceDecidesAndSaysWhyNone) {
  auto v = open();
  answer(SpeechReply{.body = R"({"result":{"text":"by key"}})"});
  // The rows build on one another and can't be reordered. The key stored in the second row is
  // still there in the third, which needs it, and in the fourth, where org mode must refuse and
  // not fall back to it. The fifth row clears it, so the last one finds auto mode without a key.
  struct Case {
    const char* name;
    Change change;
    bool disabled;
    std::string want;
  } cases[] = {
      {"nothing set", {}, false, "尚未配置豆包语音 API Key"},
      {"org mode with a key but no organisation", {.mode = "org", .apiKey = std::string(kKey)}, false,
       "尚未接入组织语音服务"},
      {"auto with a key uses it", {.mode = "auto"}, false, "by key"},
      {"org mode, the right switched off", {.mode = "org"}, true, "你的组织语音权限已停用"},
      {"custom mode", {.mode = "custom", .clearKey = true}, false, "尚未配置豆包语音 API Key"},
      {"auto, switched off, no key", {.mode = "auto"}, true, "你的组织语音权限已停用，可切换自定义 API Key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(v->Update(c.change));
    OrgTokenInfo off{.orgId = c.disabled ? "o1" : "", .disabled = c.disabled};
    // Mode and key carry over from row to row, the organisation doesn't: it is cleared first and
    // then applied only where the row wants the right switched off.
    ASSERT_TRUE(v->ClearOrg());
    if (c.disabled) {
      ASSERT_TRUE(v->ApplyOrgToken(off));
    }
    EXPECT_EQ(outcome(v->Transcribe(ctx_, SilentWAV(100))), c.want);
  }
  ASSERT_TRUE(v->ClearOrg());
  ASSERT_TRUE(v->Update({.mode = "org"}));
  // An organisation that is known but has voice off must read differently from having no
  // organisation at all, the second row above.
  ASSERT_TRUE(v->ApplyOrgToken({.orgName = "Org", .voiceEnabled = false}));
  EXPECT_EQ(outcome(v->Transcribe(ctx_, SilentWAV(100))), "组织暂未开启语音服务");
}

TEST_F(OneShotTest, TheOrganisationsServer) {
  auto v = open();
  ASSERT_TRUE(v->ApplyOrgToken(org()));
  // A key is stored beside the organisation's token, so both sources could serve; the
  // Authorization header below shows which one was taken.
  ASSERT_TRUE(v->Update({.apiKey = std::string(kKey), .hotwords = std::vector<std::string>{"Kubernetes"}}));
  answer(SpeechReply{.body = R"({"text":" kubernetes 好 ","durationSec":1.5,"orgName":"Org"})"});
  const std::string clip = SilentWAV(250);
  auto text = v->Transcribe(ctx_, clip, SessionContext{.title = "部署", .project = "infra"});
  ASSERT_EQ(outcome(text), "Kubernetes 好") << "auto takes the organisation first";
  const SpeechRequest r = last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/voice/transcribe");
  EXPECT_EQ(r.body, clip) << "the clip as it is";
  EXPECT_EQ(r.Header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(r.Header("Content-Type"), "audio/wav");
  EXPECT_EQ(r.Header("X-Vesk-Host"), "host-1");
  // The context holds Chinese text, which travels in the header as base64 of a JSON document. The
  // body is left to the clip alone, unlike the cloud request, which wraps both in one JSON body.
  const std::string context = decodeBase64(r.Header("X-Vesk-Voice-Context"));
  EXPECT_NE(context.find("Kubernetes"), std::string::npos) << context;
  EXPECT_NE(context.find("infra"), std::string::npos) << context;
  EXPECT_TRUE(jsx::Decode(context)) << context;
  EXPECT_EQ(v->Usage("total").relay.calls, 1) << "the organisation's uses count as relay";
  // The 250 ms of the clip are counted, not the durationSec of 1.5 in the reply.
  EXPECT_DOUBLE_EQ(v->Usage("total").relay.seconds, 0.25);

  // A 403 is read from the most definite sign to the least. The code matches despite spaces and
  // capitals, and "disabled" wins over a message beside it. A missing voiceEnabled is not the same
  // as false: "{}" gives the text that leaves both reasons open. The organisation's own message is
  // shown without a prefix on 403, but with one on 500.
  struct Case {
    const char* name;
    SpeechReply reply;
    std::string want;
  } cases[] = {
      {"an empty body", {.body = ""}, ""},
      {"no JSON", {.body = "<html>"}, "语音识别结果解析失败"},
      {"a user switched off", {.status = 403, .body = R"({"code":" USER_DISABLED "})"}, "你的组织语音权限已停用"},
      {"disabled true", {.status = 403, .body = R"({"disabled":true,"message":"x"})"}, "你的组织语音权限已停用"},
      {"voice not enabled", {.status = 403, .body = R"({"voiceEnabled":false})"}, "组织暂未开启语音服务"},
      {"a message saying so", {.status = 403, .body = R"({"error":"voice is not enabled"})"}, "组织暂未开启语音服务"},
      {"an empty object", {.status = 403, .body = "{}"}, "你的组织语音权限已停用或组织暂未开启语音服务"},
      {"not JSON", {.status = 403, .body = "nope"}, "你的组织语音权限已停用或组织暂未开启语音服务"},
      {"its own message, redacted", {.status = 403, .body = R"({"error":"名额已满 )" + std::string(kToken) + "\"}"},
       "名额已满 [已脱敏]"},
      {"429", {.status = 429}, "语音识别请求过于频繁，请稍后重试"},
      {"another status with a message", {.status = 500, .body = R"({"message":"down"})"}, "组织语音识别失败：down"},
      {"another status without one", {.status = 500, .body = "{}"}, "组织语音识别失败（HTTP 500）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    EXPECT_EQ(outcome(v->Transcribe(ctx_, clip)), c.want);
  }
}

TEST_F(OneShotTest, OneRefreshAfterA401) {
  auto v = open();
  ASSERT_TRUE(v->ApplyOrgToken(org()));
  refresh_ = [this]() -> Result<OrgTokenInfo> { return org(kFreshToken); };
  // Only the fresh token is let in.
  answer([](const SpeechRequest& r) {
    if (r.Header("Authorization") == "Bearer " + std::string(kFreshToken)) return SpeechReply{.body = R"({"text":"在"})"};
    return SpeechReply{.status = 401};
  });
  // The path is: request with kToken, 401, refresh, request with kFreshToken, text. Storing the
  // fresh token matters, since the next call would otherwise start with a 401 and refresh again.
  EXPECT_EQ(outcome(v->Transcribe(ctx_, SilentWAV(100))), "在");
  EXPECT_EQ(refreshes_, 1);
  EXPECT_EQ(v->Settings().orgToken, kFreshToken) << "the fresh credential is stored";

  // 401 whatever the token: one refresh, one retry, then the answer.
  answer(SpeechReply{.status = 401});
  // Two more requests are the first try and a single retry. A server that refuses every token must
  // not lead to a loop of refreshes.
  const size_t before = requests();
  EXPECT_EQ(outcome(v->Transcribe(ctx_, SilentWAV(100))), "组织语音凭证已失效，请在设置中重新同步");
  EXPECT_EQ(refreshes_, 2);
  EXPECT_EQ(requests(), before + 2);

  // The refresh itself fails: its own text (holding the token) stays out.
  refresh_ = nullptr;
  EXPECT_EQ(outcome(v->Transcribe(ctx_, SilentWAV(100))), "组织语音凭证已失效，自动重新同步失败，请在设置中重试");
  // The refresh says the right is off now.
  refresh_ = [this]() -> Result<OrgTokenInfo> {
    // The refresh succeeds here but brings word that the right is off, so the message must name
    // that and not an expired credential. The script still answers 401.
    OrgTokenInfo i = org(kFreshToken);
    i.disabled = true;
    return i;
  };
  EXPECT_EQ(outcome(v->Transcribe(ctx_, SilentWAV(100))), "你的组织语音权限已停用");

  // Opened without a refresh callback, so the 401 is final at once. It has a home of its own,
  // apart from what the first service stored.
  auto noRefresh = std::make_unique<Service>(Options{.home = tmp_.Path("other")});
  ASSERT_TRUE(noRefresh->ApplyOrgToken(org()));
  EXPECT_EQ(outcome(noRefresh->Transcribe(ctx_, SilentWAV(100))), "组织语音凭证已失效，请在设置中重新同步");
}

TEST_F(OneShotTest, ConnectionTests) {
  auto v = open();
  ASSERT_TRUE(v->Update({.mode = "custom", .apiKey = std::string(kKey)}));
  answer(SpeechReply{.headers = {{"X-Api-Status-Code", "20000003"}}});
  // The mode is matched without regard to spaces and case, and a key given for the test goes
  // before the stored one. Below, empty arguments fall back to the stored mode and key.
  ASSERT_TRUE(v->TestMode(ctx_, " Custom ", "sk-other-key", ""));
  SpeechRequest r = last();
  EXPECT_EQ(r.Header("X-Api-Key"), "sk-other-key");
  auto body = jsx::Decode(r.body).value();
  EXPECT_EQ(decodeBase64(jsx::Str(jsx::Path(body, {"audio", "data"}))), SilentWAV(300));
  EXPECT_TRUE(jsx::Path(body, {"request", "corpus"}).IsAbsent()) << "no corpus in a test";
  ASSERT_TRUE(v->TestMode(ctx_, "", "", "res.custom"));
  EXPECT_EQ(last().Header("X-Api-Key"), kKey) << "the stored key";
  EXPECT_EQ(last().Header("X-Api-Resource-Id"), "res.custom");
  EXPECT_EQ(v->Usage("total").custom.calls, 0) << "tests count no use";

  EXPECT_EQ(outcome(v->TestMode(ctx_, "cloud", "", "")), "无效的测试模式");
  // Key and resource id are sent as header values, where a line break would end the header, so
  // control characters are refused with a text that names the field.
  EXPECT_EQ(outcome(v->TestConnection(ctx_, "sk\x01", "")), "API Key 包含无效字符");
  EXPECT_EQ(outcome(v->TestConnection(ctx_, "", "a\nb")), "Resource ID 包含无效字符");
  answer(SpeechReply{.status = 401});
  EXPECT_EQ(outcome(v->TestMode(ctx_, "custom", "", "")), "API Key 无效或未开通对应语音识别资源");
  // With the stored key gone, a key of one space must count as none given.
  ASSERT_TRUE(v->Update({.clearKey = true}));
  EXPECT_EQ(outcome(v->TestConnection(ctx_, " ", "")), "请先填写豆包 API Key");

  // The organisation's status call.
  EXPECT_EQ(outcome(v->TestOrgConnection(ctx_)), "尚未接入组织语音服务，请先重新同步");
  OrgTokenInfo noStatus = org();
  noStatus.statusEndpoint.clear();
  ASSERT_TRUE(v->ApplyOrgToken(noStatus));
  EXPECT_EQ(outcome(v->TestOrgConnection(ctx_)), "组织语音状态地址缺失，请重新同步");
  ASSERT_TRUE(v->ApplyOrgToken(org()));
  // A status of 200 is not enough: voiceEnabled must be there and true, "disabled" must not be
  // set, and "ok" must be true. So {"ok":true} alone fails for voice, and voiceEnabled alone fails
  // as unavailable. Unlike transcription, a 429 has no text of its own here.
  struct Case {
    const char* name;
    SpeechReply reply;
    std::string want;  // "" for success
  } cases[] = {
      {"ok", {.body = R"({"ok":true,"orgId":"o1","voiceEnabled":true})"}, ""},
      {"voice not on", {.body = R"({"ok":true})"}, "组织暂未开启语音服务"},
      {"switched off", {.body = R"({"ok":true,"voiceEnabled":true,"disabled":true})"}, "你的组织语音权限已停用"},
      {"its error, redacted", {.body = R"({"voiceEnabled":true,"error":"维护中 )" + std::string(kToken) + "\"}"},
       "维护中 [已脱敏]"},
      {"no error", {.body = R"({"voiceEnabled":true})"}, "组织语音服务当前不可用"},
      {"no JSON", {.body = "x"}, "组织语音状态响应格式无效"},
      {"403", {.status = 403, .body = R"({"code":"org_voice_disabled"})"}, "组织暂未开启语音服务"},
      {"429 is any other status", {.status = 429, .body = R"({"error":"slow down"})"}, "组织语音连接失败：slow down"},
      {"500", {.status = 500}, "组织语音连接失败（HTTP 500）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    // "ORG" picks the organisation although the stored mode is still custom.
    EXPECT_EQ(outcome(v->TestMode(ctx_, "ORG", "", "")), c.want);
    EXPECT_EQ(last().method, "GET");
    EXPECT_EQ(last().path, "/voice/status");
    EXPECT_EQ(last().Header("Authorization"), "Bearer " + std::string(kToken));
  }
  answer(SpeechReply{.status = 401});
  // Hands back the same token, so the retry meets the 401 again and the test ends after one
  // refresh. None of the rows above answered 401, so the total is 1.
  refresh_ = [this]() -> Result<OrgTokenInfo> { return org(kToken); };
  ASSERT_TRUE(v->Update({.mode = "auto"}));
  EXPECT_EQ(outcome(v->TestMode(ctx_, "", "", "")), "组织语音凭证已失效，请重新同步") << "the active source is org";
  EXPECT_EQ(refreshes_, 1);
  answer(SpeechReply{.headers = {{"X-Api-Status-Code", "20000003"}}});
  // The mode is still auto with an organisation applied, which an empty mode tested a moment ago.
  // The given key turns the test to the cloud path.
  EXPECT_TRUE(v->TestMode(ctx_, "", "sk-given", "")) << "a key given tests the key";
  EXPECT_EQ(last().path, kFlashPath);
}

TEST_F(OneShotTest, TransportFailures) {
  auto v = open();
  ASSERT_TRUE(v->Update({.apiKey = std::string(kKey)}));
  answer([](const SpeechRequest&) {
    // Far longer than the 200 ms of the deadline and of the cancel below, so both strike while the
    // service is waiting for the reply.
    std::this_thread::sleep_for(3s);
    return SpeechReply{.body = R"({"result":{"text":"late"}})"};
  });
  EXPECT_EQ(outcome(v->Transcribe(Ctx::Background().WithTimeout(200ms), SilentWAV(100))),
            "语音识别超时，请检查网络后重试");
  std::stop_source stop;
  std::thread canceler([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  // This Ctx is built from the stop token alone, so the end comes from the cancel, and its text
  // must differ from that of a timeout.
  EXPECT_EQ(outcome(v->Transcribe(Ctx{.stop = stop.get_token()}, SilentWAV(100))), "语音识别已取消");
  // A thread still joinable when destroyed ends the process, and the lambda refers to `stop`, so
  // it must finish inside this scope.
  canceler.join();
  ASSERT_TRUE(v->ApplyOrgToken(org()));
  EXPECT_EQ(outcome(v->TestOrgConnection(Ctx::Background().WithTimeout(200ms))),
            "连接组织语音服务器超时，请检查网络后重试");

  // The service opened above meets each new address without being reopened, so the variable is
  // read per call. The four steps tell apart a port where nothing answers, no address, an address
  // refused before sending, and a malformed one. Plain http is accepted for loopback, as the fake
  // shows, but not for another host.
  const int closed = testkit::FreePort();
  env_.Set("VESK_VOICE_ENDPOINT", fmt::format("http://127.0.0.1:{}/flash", closed).c_str());
  EXPECT_EQ(outcome(v->TestConnection(ctx_, "", "")), "无法连接语音识别服务，请检查网络后重试");
  env_.Set("VESK_VOICE_ENDPOINT", nullptr);
  EXPECT_EQ(outcome(v->TestConnection(ctx_, "", "")), "测试隔离环境未配置语音识别接口地址");
  env_.Set("VESK_VOICE_ENDPOINT", "http://speech.example.com/flash");
  EXPECT_EQ(outcome(v->TestConnection(ctx_, "", "")), "语音服务器地址格式无效") << "the key never goes out in the clear";
  env_.Set("VESK_VOICE_ENDPOINT", "http://[::1/flash");
  EXPECT_EQ(outcome(v->TestConnection(ctx_, "", "")), "语音识别接口地址无效");
}

TEST_F(OneShotTest, OverTLS) {
  auto cert = testsupport::MakeLoopbackCert(tmp_.path());
  ASSERT_TRUE(cert) << cert.error().message;
  // Must come before org(), so that the organisation's endpoints are built with the https address
  // as well.
  start({.certFile = cert->first, .keyFile = cert->second});
  ASSERT_TRUE(fake_->HTTPBase().starts_with("https://"));
  auto v = open();
  ASSERT_TRUE(v->Update({.mode = "custom", .apiKey = std::string(kKey)}));
  answer([](const SpeechRequest& r) {
    // One script serves both recognisers; the path decides which shape of reply goes out.
    return SpeechReply{.body = r.path == "/voice/transcribe" ? R"({"text":"组织"})" : R"({"result":{"text":"云"}})"};
  });
  // Not trusted yet.
  EXPECT_EQ(outcome(v->Transcribe(ctx_, SilentWAV(100))), "无法连接语音识别服务，请检查网络后重试");
  // The same service connects from here on, so the certificates are looked up after it was opened.
  // The variable has to stay in scope until the last call below.
  testkit::ScopedEnv trust("SSL_CERT_FILE", cert->first);
  EXPECT_EQ(outcome(v->Transcribe(ctx_, SilentWAV(100))), "云");
  ASSERT_TRUE(v->ApplyOrgToken(org()));
  // The mode was custom, which would go on using the key even with an organisation applied.
  ASSERT_TRUE(v->Update({.mode = "org"}));
  EXPECT_EQ(outcome(v->Transcribe(ctx_, SilentWAV(100))), "组织");
}

}  // namespace
}  // namespace vesk::voice
