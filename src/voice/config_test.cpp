/*
 * Pins how a voice configuration is normalised, decoded, masked and published, and how service
 * addresses and header values are checked. The configuration tables feed raw input through
 * `normalizeConfig`, then `activeSource`, and compare the result with the public view of the same
 * input. The address table picks the HTTP or the WebSocket check by a flag and compares the error
 * text, an empty text meaning that the address is accepted.
 */
#include "voice/config.h"

#include <gtest/gtest.h>

#include "voice/address.h"

namespace vesk::voice {
namespace {

TEST(Config, NormalFormAndSource) {
  struct Case {
    // The case's name goes into the trace, so a failing row can be told from its neighbours.
    const char* name;
    Config in;
    std::string mode, source;
  } cases[] = {
      {"capitals and blanks", {.mode = "  ORG "}, "org", ""},
      {"an unknown mode", {.mode = "cloud", .apiKey = "k"}, "auto", "custom"},
      {"org without an organisation, with a key", {.mode = "org", .apiKey = "k"}, "org", ""},
      {"custom without a key",
       {.mode = "custom", .orgEndpoint = "https://o/v", .orgToken = "t", .orgEnabled = true},
       "custom",
       ""},
      {"auto prefers the organisation",
       {.apiKey = "k", .orgEndpoint = "https://o/v", .orgToken = "t", .orgEnabled = true},
       "auto",
       "org"},
      {"organisation switched off for the user",
       {.apiKey = "k", .orgEndpoint = "https://o/v", .orgToken = "t", .orgEnabled = true, .orgDisabled = true},
       "auto",
       "custom"},
      {"a clear as new as the key", {.apiKey = "k", .keyUpdatedAt = 30, .keyClearedAt = 30}, "auto", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Config n = normalizeConfig(c.in);
    EXPECT_EQ(n.mode, c.mode);
    EXPECT_EQ(activeSource(n), c.source);
    // The raw input goes in here, not `n`: the public view has to reach the same verdict from a
    // config nobody normalised first.
    EXPECT_EQ(publicOf(c.in).configured, !c.source.empty());
  }
  // One hotword entry holds two words around a full-width comma. They differ in letter case alone,
  // so the first spelling, "a", is the one that stays. A blank provider falls back to the default
  // and a negative time becomes 0.
  const Config n = normalizeConfig({.provider = " ", .apiKey = " k ", .keyUpdatedAt = -5, .hotwords = {"a，A"}});
  EXPECT_EQ(n.provider, "doubao");
  EXPECT_EQ(n.resourceId, "volc.bigasr.auc_turbo");
  EXPECT_EQ(n.apiKey, "k");
  EXPECT_EQ(n.keyUpdatedAt, 0);
  EXPECT_EQ(n.hotwords, std::vector<std::string>{"a"});
  // With both times at 30 the clear wins the tie: the key goes, while its time stays for later
  // comparisons.
  const Config cleared = normalizeConfig({.apiKey = "k", .keyUpdatedAt = 30, .keyClearedAt = 30});
  EXPECT_EQ(cleared.keyUpdatedAt, 30);
  EXPECT_TRUE(cleared.apiKey.empty());
}

TEST(Config, MaskShowsTheEndOfTheKey) {
  // Four characters show none of the key, six show the last two, eight the last four. Characters
  // count, not bytes: the seven Chinese characters keep four. A blank key gives an empty text, not
  // a bare mask.
  struct Case {
    std::string key, want;
  } cases[] = {
      {"abcd", "••••"}, {"abcdef", "••••ef"}, {"abcdefgh", "••••efgh"},
      {"   ", ""},      {" 密钥一二三四五 ", "••••二三四五"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskKey(c.key), c.want) << c.key;
  // Four bullets of three UTF-8 bytes each.
  EXPECT_EQ(kKeyMask.size(), 12u);
}

TEST(Config, PublicViewHidesTheSecrets) {
  // Both a personal key and a full organisation setup are given, so automatic mode has to report
  // "org" while the mask still describes the personal key.
  const Config c{.apiKey = "sk-123456789", .streamResourceId = "s", .orgId = "o1", .orgEndpoint = "https://x/v",
                 .orgToken = "tok-secret", .orgEnabled = true};
  const std::string json = *jsx::Marshal(jsx::Value(ToJSON(publicOf(c))));
  // Comparing the whole text, not single members, makes the test fail as soon as a new member
  // appears in the public view. The token, the endpoint and the stream resource are absent from
  // it.
  EXPECT_EQ(json,
            R"({"configured":true,"mode":"auto","activeSource":"org","maskedKey":"••••6789","provider":"doubao",)"
            R"("resourceId":"volc.bigasr.auc_turbo","autoSend":false,"hotwords":[],"orgId":"o1",)"
            R"("orgAvailable":true,"orgDisabled":false})");
}

TEST(Config, RecordsDecodeStrictly) {
  // The unknown member "extra" is passed over, and a null inside the list becomes an empty word.
  auto c = decodeConfig(R"({"mode":"custom","apiKey":"k","keyUpdatedAt":5,"hotwords":["a",null],"extra":{}})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->keyUpdatedAt, 5);
  EXPECT_EQ(c->hotwords, (std::vector<std::string>{"a", ""}));
  // A wrong kind, a fraction where a whole number belongs, a list at the top and cut-off JSON each
  // reject the whole record.
  for (const char* bad : {R"({"mode":7})", R"({"keyUpdatedAt":1.5})", R"({"hotwords":"a"})", R"({"autoSend":"yes"})",
                          "[]", "{"})
    EXPECT_FALSE(decodeConfig(bad)) << bad;
  EXPECT_TRUE(decodeConfig(R"({"mode":null})")) << "null leaves a member as it is";

  EXPECT_EQ(PrefsOf(R"({"mode":"org","autoSend":true})"), (Prefs{.mode = "org", .autoSend = true}));
  EXPECT_FALSE(PrefsOf(R"({"mode":7})"));
  // A control character discards the whole value: the resource falls back to its default, the
  // stream resource to empty.
  EXPECT_EQ(normalizePrefs({.resourceId = "a\tb", .streamResourceId = "s\x01"}),
            (Prefs{.mode = "auto", .provider = "doubao", .resourceId = "volc.bigasr.auc_turbo"}));
}

TEST(Addresses, Checks) {
  struct Case {
    std::string address;
    bool websocket;
    std::string error;
  } cases[] = {
      {"", false, ""},
      {"https://voice.example.com/voice/transcribe?x=1", false, ""},
      {"HTTP://127.0.0.1:8080", false, ""},
      {"ws://127.0.0.1/s", true, ""},
      {"ws://127.0.0.1/s", false, "语音服务器地址格式无效"},
      {"ftp://example.com", true, "语音服务器地址格式无效"},
      {"https://", false, "语音服务器地址格式无效"},
      {"example.com/voice", false, "语音服务器地址格式无效"},
      {"https://exa mple.com", false, "语音服务器地址格式无效"},
      {"https://example.com:8x/", false, "语音服务器地址格式无效"},
      {"https://example.com/\nx", false, "语音服务地址包含无效字符"},
  };
  for (const Case& c : cases) {
    Status st = c.websocket ? validateWSOrHTTPURL(c.address) : validateHTTPURL(c.address);
    EXPECT_EQ(st ? "" : st.error().message, c.error) << c.address;
  }
  // The scheme is matched in any letter case and replaced, while host, port, path and query stay.
  // A failure shows up as "?" in the comparison.
  for (auto [in, want] : {std::pair{"https://a.example/x?q=1", "wss://a.example/x?q=1"}, {"HTTP://[::1]:9/s", "ws://[::1]:9/s"},
                          {"wss://a/b", "wss://a/b"}})
    EXPECT_EQ(toWebSocketURL(in).value_or("?"), want) << in;
  // An address with an unsuitable scheme and a text without one get different messages.
  EXPECT_EQ(toWebSocketURL("ftp://a/b").error().message, "流式语音识别地址协议无效");
  EXPECT_EQ(toWebSocketURL("nothing").error().message, "流式语音识别地址格式无效");

  for (auto [host, want] : {std::pair{"localhost", true}, {" LocalHost ", true}, {"127.8.9.1", true}, {"::1", true},
                            {"128.0.0.1", false}, {"example.com", false}, {"", false}})
    EXPECT_EQ(isLoopbackHost(host), want) << host;
  EXPECT_EQ(cleanHeaderValue(" 我的\x01电脑\r\n "), "我的电脑");
}

}  // namespace
}  // namespace vesk::voice
