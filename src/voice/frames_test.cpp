// The frames of streaming recognition: what the session writes, byte for
// byte, and how it reads what the service sends, damaged frames included.
#include "voice/frames.h"

#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "support/fake_speech.h"
#include "voicemeter/voicemeter.h"

namespace vesk::voice {
namespace {

using testsupport::ErrorFrame;
using testsupport::GzipBytes;
using testsupport::ResultFrame;

// Each byte goes through unsigned char before it is widened, since a plain char of 0x80 or more
// would be sign-extended and spoil the higher bytes. The caller must make sure that four bytes
// exist at `at`: nothing is checked here.
uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// Takes ints so that values such as 0xF0 can be listed without a narrowing error. Pushing them one
// by one also keeps zero bytes, at which a string built from a plain C literal would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// The layout checked here is four head bytes, a four-byte sequence, a four-byte payload size and
// the payload. A last frame carries its sequence negated, so 7 is written as -7; 0 has no negative
// form and is expected as -1.
TEST(FramesTest, WrittenFrames) {
  struct Case {
    const char* name;
    Result<std::string> frame;
    std::string head;  // the first four bytes
    int32_t seq;
    std::string payload;  // inflated
  } cases[] = {
      {"full client request", encodeFullClientRequest(R"({"a":1})", true), bytes({0x11, 0x11, 0x11, 0}), 1,
       R"({"a":1})"},
      {"full client request, plain", encodeFullClientRequest(R"({"a":1})", false), bytes({0x11, 0x11, 0x10, 0}), 1,
       R"({"a":1})"},
      {"audio", encodeAudioOnlyRequest(std::string(6400, '\x05'), 2, false, true), bytes({0x11, 0x21, 0x01, 0}), 2,
       std::string(6400, '\x05')},
      {"last frame", encodeAudioOnlyRequest({}, 7, true, true), bytes({0x11, 0x23, 0x00, 0}), -7, ""},
      {"last frame of sequence 0", encodeAudioOnlyRequest({}, 0, true, true), bytes({0x11, 0x23, 0x00, 0}), -1, ""},
      {"empty audio is never gzip'ed", encodeAudioOnlyRequest({}, 3, false, true), bytes({0x11, 0x21, 0x00, 0}), 3,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The frames were already built when the table was initialised, so a failed encoding first
    // shows here, before the result is dereferenced.
    ASSERT_TRUE(c.frame);
    const std::string& f = *c.frame;
    // 4 + 4 + 4 bytes precede any payload. The assertion ends the test on a shorter frame, because
    // the be32 reads below do not check their range.
    ASSERT_GE(f.size(), 12u);
    EXPECT_EQ(f.substr(0, 4), c.head);
    // The sequence is compared as a signed number: -7 stands in the frame as FF FF FF F9.
    EXPECT_EQ(static_cast<int32_t>(be32(f, 4)), c.seq);
    EXPECT_EQ(be32(f, 8), f.size() - 12) << "the size after compression";
    std::string payload = f.substr(12);
    // A low half of 1 in the third byte marks a gzip payload, as in the heads 0x11 and 0x01 above;
    // with 0 the bytes are compared as they are. The 1 MiB limit leaves ample room for the 6400
    // audio bytes, and a failed inflation yields a text that no case expects, so it shows up as a
    // mismatch.
    if ((f[2] & 0xF) == 1) payload = voicemeter::Gunzip(payload, 1 << 20).value_or("(not gzip)");
    EXPECT_EQ(payload, c.payload);
  }
}

TEST(FramesTest, TheOpeningRequest) {
  auto plain = streamRequestJSON(std::nullopt);
  ASSERT_TRUE(plain);
  // Without a corpus the whole text is compared, which pins the order of the members as well as
  // their values and shows that no empty corpus is written.
  EXPECT_EQ(*plain,
            R"({"user":{"uid":"vesk"},"audio":{"format":"pcm","codec":"raw","rate":16000,"bits":16,"channel":1},)"
            R"("request":{"model_name":"bigmodel","enable_itn":true,"enable_punc":true,"enable_ddc":true,)"
            R"("show_utterances":true,"result_type":"full","enable_accelerate_text":true,"accelerate_score":10}})");
  auto with = streamRequestJSON(Corpus{.context = R"({"hotwords":[{"word":"Vesk"}]})"});
  ASSERT_TRUE(with);
  // The context is itself JSON held in a JSON string, so its quotes are escaped in the request.
  // Decoding first compares the value the service would read, not one particular way of escaping
  // it.
  auto v = jsx::Decode(*with);
  ASSERT_TRUE(v);
  EXPECT_EQ(jsx::Str(jsx::Path(*v, {"request", "corpus", "context"})), R"({"hotwords":[{"word":"Vesk"}]})");
}

TEST(FramesTest, ReadFrames) {
  const std::string secret = "sk-secret-1234";
  // Inflates to 2097153 bytes, one more than 2 MiB. Blanks compress so well that the frame itself
  // stays far below that size, so it is the inflated length that trips the limit.
  const std::string big = GzipBytes(std::string((2u << 20) + 1, ' '));
  struct Case {
    const char* name;
    std::string frame;
    std::string error;  // "" when it decodes
    // Members a case leaves out keep their defaults and are still compared below, so each case
    // also shows what decoding must leave alone.
    ServerFrame want;
  } cases[] = {
      {"flags 1, negative sequence: final", ResultFrame(R"({"result":{"text":" 好的 "}})", 1, -3),
       "", {.msgType = 9, .flags = 1, .seq = -3, .final = true, .text = "好的"}},
      {"flags 2, no sequence: final", ResultFrame(R"({"result":{"text":"a"}})", 2), "",
       {.msgType = 9, .flags = 2, .final = true, .text = "a"}},
      {"flags 1, positive sequence: partial", ResultFrame(R"({"result":{"text":"a"}})", 1, 4, false), "",
       {.msgType = 9, .flags = 1, .seq = 4, .text = "a"}},
      {"white space alone changes nothing", ResultFrame(" \n\t ", 0, 0, false), "", {.msgType = 9}},
      {"success codes", ResultFrame(R"({"code":20000000,"result":{"text":"x"}})", 0), "",
       {.msgType = 9, .text = "x"}},
      {"a result without a text", ResultFrame(R"({"code":0})", 0), "", {.msgType = 9}},
      {"a coded result is an error, the message redacted", ResultFrame(R"({"code":45000001,"message":"bad sk-secret-1234"})", 0),
       "", {.msgType = 9, .isError = true, .code = 45000001, .message = "bad [已脱敏]"}},
      {"its text error when the message is blank", ResultFrame(R"({"code":7,"message":" ","error":"boom"})", 0), "",
       {.msgType = 9, .isError = true, .code = 7, .message = "boom"}},
      {"an error that is no text is not read", ResultFrame(R"({"code":7,"error":{"a":1}})", 0), "",
       {.msgType = 9, .isError = true, .code = 7}},
      {"type 15 shorter than its code and size", bytes({0x11, 0xF0, 0x10, 0, 0, 0, 0}), "",
       {.msgType = 15, .isError = true, .message = "语音流式识别服务返回异常"}},
      {"type 15 with its message in JSON", ErrorFrame(45000029, R"({"message":"too many"})", true), "",
       {.msgType = 15, .isError = true, .code = 45000029, .message = "too many"}},
      {"type 15 whose payload does not inflate is read raw",
       bytes({0x11, 0xF0, 0x11, 0, 0, 0, 0, 9, 0, 0, 0, 5}) + "oops!", "",
       {.msgType = 15, .isError = true, .code = 9, .message = "oops!"}},
      {"type 15 with fewer bytes than its size", bytes({0x11, 0xF0, 0x10, 0, 0, 0, 0, 9, 0, 0, 0, 99}) + "cut", "",
       {.msgType = 15, .isError = true, .code = 9, .message = "cut"}},
      {"type 15 redacts the secret", ErrorFrame(1, "key sk-secret-1234 refused"), "",
       {.msgType = 15, .isError = true, .code = 1, .message = "key [已脱敏] refused"}},
      {"another type is passed over", bytes({0x11, 0xB0, 0, 0}), "", {.msgType = 11}},
      {"three bytes", bytes({0x11, 0x90, 0}), "语音流帧长度无效", {}},
      {"a header size of 0", bytes({0x10, 0x90, 0, 0}), "语音流帧头无效", {}},
      {"a header past the frame", bytes({0x12, 0x90, 0, 0}), "语音流帧头无效", {}},
      {"a sequence cut short", bytes({0x11, 0x91, 0, 0, 0, 0}), "语音流序列号截断", {}},
      {"no size", bytes({0x11, 0x90, 0, 0, 0, 0}), "语音流数据不完整", {}},
      {"a payload shorter than its size", bytes({0x11, 0x90, 0x10, 0, 0, 0, 0, 9}) + "{}", "语音流数据异常", {}},
      {"no JSON", ResultFrame("not json", 0, 0, false), "语音流识别结果解析失败", {}},
      {"a code that is no number", ResultFrame(R"({"code":"0"})", 0, 0, false), "语音流识别结果解析失败", {}},
      {"inflating past 2 MiB", bytes({0x11, 0x90, 0x11, 0}) + [&] {
         std::string n(4, '\0');
         // Writes the compressed size big-endian, highest byte first, by shifts of 24, 16, 8 and
         // 0. It has to be the true size, or the case would fail on an incomplete payload before
         // anything is inflated.
         for (int i = 0; i < 4; ++i) n[i] = static_cast<char>(big.size() >> (24 - 8 * i));
         return n + big;
       }(), "语音响应体超过大小限制", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is decoded with the same secret, so those whose text does not contain it also
    // show that redaction leaves other messages unchanged.
    auto f = decodeServerFrame(c.frame, secret);
    // The cases with an error text are frames that cannot be read at all. An error the service
    // reports in a readable frame counts as decoded, with isError set, and is compared member by
    // member further down.
    if (!c.error.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message, c.error);
      // There is no frame to look at after a failure, so `want` is left empty in these cases and
      // is not compared.
      continue;
    }
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->msgType, c.want.msgType);
    EXPECT_EQ(f->flags, c.want.flags);
    EXPECT_EQ(f->seq, c.want.seq);
    EXPECT_EQ(f->final, c.want.final);
    EXPECT_EQ(f->isError, c.want.isError);
    EXPECT_EQ(f->code, c.want.code);
    EXPECT_EQ(f->message, c.want.message);
    EXPECT_EQ(f->text, c.want.text);
  }
}

// The limit itself is still allowed: 1000 bytes pass with a limit of 1000 and fail with 999, and
// the failure gives no partial text.
TEST(FramesTest, GunzipStopsOneBytePastItsLimit) {
  const std::string data(1000, 'x');
  EXPECT_EQ(gunzipLimited(*gzipCompress(data), 1000).value_or(""), data);
  auto over = gunzipLimited(*gzipCompress(data), 999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "语音响应体超过大小限制");
  auto bad = gunzipLimited("not gzip at all", 1000);
  ASSERT_FALSE(bad);
  // Only the prefix is pinned, as the rest of the text may come from the compression library.
  EXPECT_TRUE(bad.error().message.starts_with("gzip: ")) << bad.error().message;
  std::string cut = *gzipCompress(data);
  // Half a stream starts like valid gzip but lacks its end. It must fail and not return the part
  // that could be inflated.
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(gunzipLimited(cut, 1000));
}

}  // namespace
}  // namespace vesk::voice
