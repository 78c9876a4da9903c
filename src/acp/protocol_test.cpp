/*
 * Checks the JSON side of the protocol records in both directions: the exact text Encode writes,
 * and what Decode accepts, converts or refuses. Most tests are tables that pair an input with its
 * expected result, and a loop runs the same calls on each row. The reading tests separate two
 * levels of strictness: loosely read fields turn odd values into text, a number or an empty list,
 * while strictly read records fail on a wrong type. The text helpers on updates, prompt results
 * and raw errors are checked for which field wins when several are present.
 */
#include "acp/protocol.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::acp {
namespace {

// Whole strings are compared, so a moved key fails as surely as a wrong value. Omission is decided
// per field: an empty version or config value is still written as "", while an empty optionId and
// a null or empty meta or content drop their key.
TEST(ProtocolTest, WrittenRecordsKeepTheirKeyOrderAndOmissions) {
  auto meta = jsx::Obj({{"agent", jsx::Obj({{"x", 1}})}});
  auto answers = jsx::Obj({{"choice", "b"}});
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // Some output has no matching field in the input: protocolVersion 1 and the empty mcpServers
  // list are written by Encode itself. The elicitation flag adds "form":{} when true and leaves
  // clientCapabilities as {} when false. A text block carries no data or mimeType key, an image
  // block no text key, and "<b>" goes out unescaped.
  std::vector<Case> cases = {
      {"initialize with elicitation",
       Encode(InitializeParams{.clientInfo = {"vesk", "1.2"}, .elicitationForm = true}),
       R"({"protocolVersion":1,"clientInfo":{"name":"vesk","version":"1.2"},"clientCapabilities":{"elicitation":{"form":{}}}})"},
      {"initialize without",
       Encode(InitializeParams{.clientInfo = {"vesk", ""}, .elicitationForm = false}),
       R"({"protocolVersion":1,"clientInfo":{"name":"vesk","version":""},"clientCapabilities":{}})"},
      {"new session", Encode(NewSessionParams{.meta = nullptr, .cwd = "/w"}),
       R"({"cwd":"/w","mcpServers":[]})"},
      {"new session, empty meta", Encode(NewSessionParams{.meta = jsx::NewObject(), .cwd = "/w"}),
       R"({"cwd":"/w","mcpServers":[]})"},
      {"new session with meta", Encode(NewSessionParams{.meta = meta, .cwd = "/w"}),
       R"({"_meta":{"agent":{"x":1}},"cwd":"/w","mcpServers":[]})"},
      {"resume and load", Encode(SessionRefParams{.sessionId = "s1", .cwd = "/w"}),
       R"({"sessionId":"s1","cwd":"/w","mcpServers":[]})"},
      {"set config",
       Encode(SetConfigOptionParams{.sessionId = "s", .configId = "mode", .value = ""}),
       R"({"sessionId":"s","configId":"mode","value":""})"},
      {"set model", Encode(SetModelParams{.sessionId = "s", .modelId = "m"}),
       R"({"sessionId":"s","modelId":"m"})"},
      {"prompt",
       Encode(PromptParams{.sessionId = "s",
                           .prompt = {{.type = "text", .text = "hi <b>"},
                                      {.type = "image", .data = "AAE=", .mimeType = "image/png"}}}),
       R"({"sessionId":"s","prompt":[{"type":"text","text":"hi <b>"},{"type":"image","data":"AAE=","mimeType":"image/png"}]})"},
      {"empty prompt", Encode(PromptParams{.sessionId = "s", .prompt = {}}),
       R"({"sessionId":"s","prompt":[]})"},
      {"cancel and close", EncodeSessionID("s"), R"({"sessionId":"s"})"},
      {"permission selected", Encode(PermissionOutcome{.outcome = "selected", .optionId = "allow"}),
       R"({"outcome":{"outcome":"selected","optionId":"allow"}})"},
      {"permission with no option",
       Encode(PermissionOutcome{.outcome = "selected", .optionId = ""}),
       R"({"outcome":{"outcome":"selected"}})"},
      {"permission cancelled", Encode(PermissionOutcome{.outcome = "cancelled", .optionId = ""}),
       R"({"outcome":{"outcome":"cancelled"}})"},
      {"elicitation accepted", Encode(ElicitationResponse{.action = "accept", .content = answers}),
       R"({"action":"accept","content":{"choice":"b"}})"},
      {"elicitation declined", Encode(ElicitationResponse{.action = "decline", .content = nullptr}),
       R"({"action":"decline"})"},
      {"elicitation cancelled, empty content",
       Encode(ElicitationResponse{.action = "cancel", .content = jsx::NewObject()}),
       R"({"action":"cancel"})"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row it was.
  for (const Case& tc : cases) EXPECT_EQ(tc.got, tc.want) << tc.name;
}

// The two readers treat the same raw JSON differently: the text reader keeps a number's own
// spelling, the integer reader rounds it with halves going away from zero.
TEST(ProtocolTest, FlexibleReaders) {
  struct Case {
    std::string raw;
    std::string text;
    int64_t number;
  };
  // "1.50" stays "1.50" as text but reads as 2, and -2.5 reads as -3. A quoted "12" gives the text
  // 12 but the number 0, since strings are not parsed as integers. Null, empty input, objects and
  // arrays give "" and 0. Outer spaces are dropped, and 1e400 is held at INT64_MAX instead of
  // overflowing.
  std::vector<Case> cases = {
      {R"("hi")", "hi", 0}, {"2", "2", 2},         {"1.50", "1.50", 2},
      {"1e3", "1e3", 1000}, {"12.5", "12.5", 13},  {"-2.5", "-2.5", -3},
      {"true", "true", 0},  {"false", "false", 0}, {"null", "", 0},
      {"", "", 0},          {"{}", "", 0},         {"[1]", "", 0},
      {R"("12")", "12", 0}, {" 7 ", "7", 7},       {"1e400", "1e400", INT64_MAX},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(FlexibleString(tc.raw), tc.text) << tc.raw;
    EXPECT_EQ(FlexibleInt(tc.raw), tc.number) << tc.raw;
  }
}

// Scalars of another type become text here: currentValue 2 is read as "2" and the description
// false as "false".
TEST(ProtocolTest, ConfigOptionsDecodeTolerantly) {
  ConfigOption o;
  ASSERT_TRUE(Decode(R"({"id":"effort","name":"推理","type":"select","currentValue":2,
      "options":[{"value":1,"name":"low","_meta":{"x":true}},{"value":"2","description":false,"_meta":null}]})",
                     o));
  EXPECT_EQ(o.id, "effort");
  EXPECT_EQ(o.name, "推理");
  EXPECT_EQ(o.currentValue, "2");
  ASSERT_EQ(o.options.size(), 2u);
  EXPECT_EQ(o.options[0].value, "1");
  // The metadata is kept as JSON text, not as a parsed value; a null one, as in the second option,
  // becomes the empty string.
  EXPECT_EQ(o.options[0].meta, R"({"x":true})");
  EXPECT_EQ(o.options[1].value, "2");
  EXPECT_EQ(o.options[1].description, "false");
  EXPECT_EQ(o.options[1].meta, "");

  ConfigOption b;
  // An object where a list belongs yields an empty list and the decode still succeeds.
  ASSERT_TRUE(Decode(R"({"id":"fast","currentValue":true,"options":{"a":1}})", b));
  EXPECT_EQ(b.currentValue, "true");
  EXPECT_TRUE(b.options.empty());

  ConfigOption c;
  // One bad element empties the whole list: {"value":"a"} would be fine alone, but the bare "b"
  // beside it means neither is kept.
  ASSERT_TRUE(Decode(R"({"id":"m","options":[{"value":"a"},"b"]})", c));
  EXPECT_TRUE(c.options.empty());

  ConfigOption d;
  // Tolerance covers the fields only; the value itself must be an object.
  EXPECT_FALSE(Decode(R"("mode")", d));

  // Inside a strictly read result, an option that is not an object fails it.
  SessionStateResult r;
  EXPECT_FALSE(Decode(R"({"sessionId":"s","configOptions":["x"]})", r));
}

// One update mixes good and badly shaped fields, to show that a bad one falls back to its empty
// value without spoiling its neighbours.
TEST(ProtocolTest, SessionUpdatesDecodeTolerantly) {
  SessionUpdateParams p;
  ASSERT_TRUE(
      Decode(R"({"sessionId":"s1","update":{"sessionUpdate":"usage_update","used":12.5,"size":"9",
      "availableCommands":{"bad":1},"configOptions":[{"id":"x"}],"title":3,"rawInput":{"a": [1]},"unknown":1}})",
             p));
  EXPECT_EQ(p.sessionId, "s1");
  const SessionUpdate& u = p.update;
  EXPECT_EQ(u.sessionUpdate, "usage_update");
  EXPECT_EQ(u.used, 13);
  // The size arrives as the string "9", and as with FlexibleInt a quoted number counts as 0.
  EXPECT_EQ(u.size, 0);
  EXPECT_TRUE(u.availableCommands.empty());
  ASSERT_EQ(u.configOptions.size(), 1u);
  EXPECT_EQ(u.title, "3");
  // The space after the colon survives, so the input is kept as the original slice and not parsed
  // and written again.
  EXPECT_EQ(u.rawInput, R"({"a": [1]})");

  SessionUpdateParams bad;
  // The envelope is strict even though the fields inside an update are not: an array for update or
  // a number for sessionId fails, while the title 3 above was turned into text.
  EXPECT_FALSE(Decode(R"({"sessionId":"s","update":[1]})", bad));
  EXPECT_FALSE(Decode(R"({"sessionId":7,"update":{}})", bad));
}

// The chunk text comes from content, then from text if content gives nothing, and keeps its
// spaces. The error text prefers error, then message, then the chunk text, and is trimmed.
TEST(ProtocolTest, ChunkAndErrorTextsOfUpdates) {
  struct Case {
    std::string update;
    std::string chunk;
    std::string error;
  };
  // In the third row the empty content falls through to " t ", which stays as it is for the chunk
  // and becomes "t" for the error. A non-string content text such as 5 also falls through. An
  // error object with a code is returned whole, so the 429 is not lost.
  std::vector<Case> cases = {
      {R"({"content":{"type":"text","text":"hi"}})", "hi", "hi"},
      {R"({"content":"hi"})", "hi", "hi"},
      {R"({"content":{"type":"text","text":""},"text":" t "})", " t ", "t"},
      {R"({"text":"fallback"})", "fallback", "fallback"},
      {R"({"content":{"type":"image","data":"AA=="}})", "", ""},
      {R"({"content":{"text":5},"text":"x"})", "x", "x"},
      {R"({"content":{"type":"text","text":"chunk"},"message":" msg ","error":{"message":" bad "}})",
       "chunk", "bad"},
      {R"({"message":" msg ","text":"t"})", "t", "msg"},
      {R"({"error":{"code":429,"message":"busy"}})", "", R"({"code":429,"message":"busy"})"},
  };
  for (const Case& tc : cases) {
    // A fresh record per row keeps fields of an earlier row from leaking into this one.
    SessionUpdate u;
    ASSERT_TRUE(Decode(tc.update, u)) << tc.update;
    EXPECT_EQ(u.ChunkText(), tc.chunk) << tc.update;
    EXPECT_EQ(u.ErrorText(), tc.error) << tc.update;
  }
}

// Blank forms, including "{ }" and a quoted empty string, mean no error text.
TEST(ProtocolTest, RawErrorTexts) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // A plain message is trimmed and returned alone, but an object that also has a code or
  // quotaResetDelay is returned exactly as received. A blank or non-string message gives way to
  // error or detail. An object with none of these, a number or an array comes back unchanged.
  std::vector<Case> cases = {
      {"", ""},
      {"null", ""},
      {"{}", ""},
      {"{ }", ""},
      {R"("")", ""},
      {R"(" quota ")", "quota"},
      {R"({"code": 429, "message": "busy"})", R"({"code": 429, "message": "busy"})"},
      {R"({"reason":"x"})", R"({"reason":"x"})"},
      {R"({"quotaResetDelay":"5s","message":"m"})", R"({"quotaResetDelay":"5s","message":"m"})"},
      {R"({"message":"  bad  "})", "bad"},
      {R"({"message":"  ","error":"e"})", "e"},
      {R"({"message":1,"detail":"d"})", "d"},
      {R"({"other":1})", R"({"other":1})"},
      {"42", "42"},
      {"[1,2]", "[1,2]"},
  };
  for (const Case& tc : cases) EXPECT_EQ(ExtractRawErrorText(tc.raw), tc.want) << tc.raw;
}

// A message counts as an error depending on the stop reason: with end_turn it is ignored, with
// max_turn_requests it is returned trimmed. An error field is reported even beside end_turn, or
// with no stop reason.
TEST(ProtocolTest, PromptResultErrorText) {
  struct Case {
    std::string result;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"({"stopReason":"end_turn","message":"done"})", ""},
      {R"({"stopReason":"max_turn_requests","message":" no "})", "no"},
      {R"({"stopReason":"cancelled"})", ""},
      {R"({"stopReason":"end_turn","error":{"code":429,"message":"busy"}})",
       R"({"code":429,"message":"busy"})"},
      {R"({"error":{"message":"  bad  "}})", "bad"},
      {R"({})", ""},
  };
  for (const Case& tc : cases) {
    PromptResult r;
    ASSERT_TRUE(Decode(tc.result, r)) << tc.result;
    EXPECT_EQ(r.ErrorText(), tc.want) << tc.result;
  }
}

// The wording of the failure is compared as well. The path starts with the record's name for a
// top-level field and with the JSON key for a nested one. 1.5 is refused instead of rounded, null
// leaves a field at its default, and unknown keys such as extra are ignored.
TEST(ProtocolTest, StrictRecordsFailOnAWrongType) {
  struct Case {
    std::string raw;
    bool ok;
    std::string error;
  };
  std::vector<Case> cases = {
      {R"({"protocolVersion":1,"agentInfo":{"name":"gemini-cli","version":"0.72.0"},
          "agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true},"_meta":{"k":[1]}},"extra":{}})",
       true, ""},
      {R"({"protocolVersion":"1"})", false,
       "json: cannot unmarshal string into InitializeResult.protocolVersion of type int"},
      {R"({"protocolVersion":1.5})", false,
       "json: cannot unmarshal number into InitializeResult.protocolVersion of type int"},
      {R"({"agentCapabilities":{"loadSession":"yes"}})", false,
       "json: cannot unmarshal string into agentCapabilities.loadSession of type bool"},
      {R"({"agentInfo":null,"protocolVersion":null})", true, ""},
      {"[]", false, "json: cannot unmarshal array into InitializeResult of type object"},
  };
  for (const Case& tc : cases) {
    InitializeResult r;
    Status st = Decode(tc.raw, r);
    EXPECT_EQ(st.has_value(), tc.ok) << tc.raw;
    // The error may be read only when there is no value, so a row that wrongly succeeds is
    // reported by the check above without reaching this line.
    if (!tc.ok && !st) {
      EXPECT_EQ(st.error().message, tc.error);
    }
  }
  InitializeResult r;
  // Reuses the first row, which therefore has to stay a successful one with these values.
  ASSERT_TRUE(Decode(cases[0].raw, r));
  EXPECT_EQ(r.protocolVersion, 1);
  EXPECT_EQ(r.agentInfo.version, "0.72.0");
  EXPECT_TRUE(r.agentCapabilities.loadSession);
  EXPECT_TRUE(r.agentCapabilities.promptCapabilities.image);
  EXPECT_EQ(r.agentCapabilities.meta, R"({"k":[1]})");
}

TEST(ProtocolTest, SessionStateAndRequestsFromTheAgent) {
  SessionStateResult s;
  ASSERT_TRUE(
      Decode(R"({"sessionId":"abc","modes":{"availableModes":[{"id":"default","name":"Default"}],
      "currentModeId":"default"},"models":{"availableModels":[{"modelId":"auto","name":"Auto","_meta":{"a":1}}],
      "currentModelId":"auto"}})",
             s));
  EXPECT_EQ(s.sessionId, "abc");
  // This must stop the test, because the next lines dereference both.
  ASSERT_TRUE(s.modes && s.models);
  EXPECT_EQ(s.modes->availableModes[0].name, "Default");
  EXPECT_EQ(s.models->availableModels[0].meta, R"({"a":1})");
  // Absent modes and models stay unset, which a caller can tell apart from present but empty ones.
  SessionStateResult empty;
  ASSERT_TRUE(Decode(R"({"sessionId":"x"})", empty));
  EXPECT_FALSE(empty.models);
  EXPECT_FALSE(empty.modes);

  PermissionRequestParams p;
  ASSERT_TRUE(Decode(
      R"({"sessionId":"s","options":[{"optionId":"proceed_once","name":"Allow","kind":"allow_once"}],
      "toolCall":{"toolCallId":"t1","status":"pending","title":"Writing","kind":"edit","rawInput":{"file_path":"a"},
      "content":[{"type":"diff"}]}})",
      p));
  EXPECT_EQ(p.toolCall.toolCallId, "t1");
  EXPECT_EQ(p.toolCall.rawInput, R"({"file_path":"a"})");
  ASSERT_EQ(p.options.size(), 1u);
  EXPECT_EQ(p.options[0].kind, "allow_once");

  ElicitationRequestParams e;
  ASSERT_TRUE(
      Decode(R"({"sessionId":"s","mode":"form","message":"pick","requestedSchema":{"type":"object",
      "properties":{"color":{"type":"string","oneOf":[{"const":"r","title":"Red"}]},
                    "tags":{"type":"array","items":{"anyOf":[{"const":"a","title":"A"}],"enum":["a"]}}},
      "required":["color"]}})",
             e));
  // Properties are a list of name and value pairs in the order of the JSON text, so color is at 0
  // and tags at 1.
  ASSERT_EQ(e.requestedSchema.properties.size(), 2u);
  EXPECT_EQ(e.requestedSchema.properties[0].first, "color");
  EXPECT_EQ(e.requestedSchema.properties[0].second.oneOf[0].title, "Red");
  // Items is set only for properties that have it, so it is tested before use; its JSON key "enum"
  // is read into enumValues.
  ASSERT_TRUE(e.requestedSchema.properties[1].second.items);
  EXPECT_EQ(e.requestedSchema.properties[1].second.items->enumValues,
            std::vector<std::string>{"a"});
  EXPECT_EQ(e.requestedSchema.required, std::vector<std::string>{"color"});
  ElicitationRequestParams bad;
  // A bare string is not accepted as a list of one.
  EXPECT_FALSE(Decode(R"({"requestedSchema":{"required":"color"}})", bad));
}

}  // namespace
}  // namespace vesk::acp
