// The runtime's pure parts: the agent's requests as records, answers to
// question forms, message parts, login error texts and fingerprints.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "acpruntime/runtime.h"
#include "testkit/testkit.h"

namespace vesk::acpruntime {
namespace {

using ::testing::ElementsAre;

acp::PermissionRequestParams permWith(std::vector<std::string> kinds) {
  acp::PermissionRequestParams p;
  for (size_t i = 0; i < kinds.size(); ++i) {
    p.options.push_back({.optionId = "o" + std::to_string(i + 1), .name = "n", .kind = kinds[i]});
  }
  return p;
}

TEST(ParsePermissionTest, OptionsPickAllowAndDenyIds) {
  struct Case {
    std::vector<std::string> kinds;
    std::string allow, deny;
  } cases[] = {
      {{"allow_always", "allow_once", "reject_always"}, "o2", "o3"},
      {{"reject_once", "allow_always", " ALLOW_ONCE ", "reject_always"}, "o3", "o1"},
      {{"other", "misc"}, "o1", "o2"},
      {{"other"}, "o1", ""},
      // The fallbacks never cross sides.
      {{"allow_once", "allow_always"}, "o1", ""},
      {{"reject_once", "reject_always"}, "", "o1"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    PendingPerm p = ParsePermission("7", permWith(c.kinds));
    EXPECT_EQ(p.AllowID, c.allow) << ::testing::PrintToString(c.kinds);
    EXPECT_EQ(p.DenyID, c.deny) << ::testing::PrintToString(c.kinds);
    EXPECT_EQ(p.RPCID, "7");
    EXPECT_GT(p.At, 0);
  }
}

TEST(ParsePermissionTest, ToolAndCommandComeFromTheRawInputTitleOrKind) {
  struct Case {
    std::string raw, title, kind, tool, command;
  } cases[] = {
      {R"({"command":" npm test "})", "t", "execute", "Bash", "npm test"},
      {R"({"CommandLine":"dir","path":"/x"})", "t", "edit", "Bash", "dir"},
      {R"({"file_path":"/w/a.go"})", "t", "edit", "Edit", "/w/a.go"},
      {R"({"AbsolutePath":"/w/a.go"})", "t", "read", "Read", "/w/a.go"},
      {R"({"path":"/w/a.go"})", "t", "other", "Write", "/w/a.go"},
      {R"({"command":"  "})", "Run command: ls", "execute", "Bash", "ls"},
      {"not json", "Edit it", "edit", "Edit", "Edit it"},
      {"", "Look", "read", "Read", "Look"},
      {"", "Fetch page", "fetch", "Fetch page", ""},
      {"", "", "fetch", "Bash", ""},
      {"[1]", "Run", "SHELL", "Bash", "Run"},
  };
  for (const Case& c : cases) {
    auto [tool, command] =
        normalizePermissionTool({.title = c.title, .kind = c.kind, .rawInput = c.raw});
    EXPECT_EQ(tool, c.tool) << c.raw << " " << c.kind;
    EXPECT_EQ(command, c.command) << c.raw << " " << c.kind;
  }
}

acp::ElicitationRequestParams formOf(std::string_view schemaJSON, std::string mode = "form") {
  acp::ElicitationRequestParams p;
  std::string raw = R"({"sessionId":"s","mode":")" + mode +
                    R"(","message":"Question?","requestedSchema":)" + std::string(schemaJSON) + "}";
  EXPECT_TRUE(acp::Decode(raw, p)) << raw;
  return p;
}

std::vector<std::string> questionProps(const PendingElicit& e) {
  std::vector<std::string> out;
  for (const auto& f : e.fields) out.push_back(f.Prop);
  return out;
}

TEST(ParseElicitationTest, NumberedQuestionsComeInOrderAndOthersByName) {
  auto numbered = ParseElicitation(
      "1",
      formOf(
          R"({"properties":{"q2":{"enum":["a"]},"q10":{"enum":["b"]},"q1":{"enum":["c"]},"note":{"enum":["d"]}}})"));
  ASSERT_TRUE(numbered);
  EXPECT_THAT(questionProps(*numbered), ElementsAre("q1", "q2", "q10"));
  auto named =
      ParseElicitation("1", formOf(R"({"properties":{"b":{"enum":["x"]},"a":{"enum":["y"]}}})"));
  ASSERT_TRUE(named);
  EXPECT_THAT(questionProps(*named), ElementsAre("a", "b"));
  EXPECT_EQ(named->Questions[0].Question, "Question?");
}

TEST(ParseElicitationTest, FormsWithoutChoicesOrNotFormsAreDeclined) {
  EXPECT_FALSE(ParseElicitation("1", formOf(R"({"properties":{"text":{"type":"string"}}})")));
  EXPECT_FALSE(ParseElicitation("1", formOf(R"({"properties":{"q1":{"enum":["a"]}}})", "url")));
  EXPECT_TRUE(ParseElicitation("1", formOf(R"({"properties":{"q1":{"enum":["a"]}}})", "")));
}

TEST(ParseElicitationTest, ChoicesTitlesAndMultiSelect) {
  auto e = ParseElicitation("9", formOf(R"({"properties":{
      "q1":{"type":"array","title":"Which?","items":{"anyOf":[{"const":"x","title":"Ex"},{"const":"y"}]}},
      "q2":{"description":"Desc","oneOf":[{"const":"1","title":"One"}]}}})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->QuestionsJSON,
            R"([{"question":"Which?","multiSelect":true,"options":[{"label":"Ex"},{"label":"y"}]},)"
            R"({"question":"Desc","options":[{"label":"One"}]}])");
  EXPECT_THAT(e->fields[0].ChoiceConsts, ElementsAre("x", "y"));
  agent::Ask a = e->Ask();
  EXPECT_EQ(a.Tool, "AskUserQuestion");
  EXPECT_EQ(jsx::Marshal(a.Questions).value_or(""), e->QuestionsJSON);
}

TEST(ParseElicitationTest, AnswersBecomeTheFormsContent) {
  auto e = ParseElicitation("1", formOf(R"({"properties":{
      "q1":{"title":"Colour","enum":["red","blue"]},"q1_other":{"type":"string"},
      "q2":{"type":"array","items":{"enum":["a","b","c"]}},"q2_other":{"type":"string"},
      "q3":{"enum":["yes","no"]}}})"));
  ASSERT_TRUE(e);
  struct Case {
    std::string answers, content, msg;
  } cases[] = {
      {R"([{"pick":1},{"picks":[2,0,2]},{"pick":0}])", R"({"q1":"blue","q2":["c","a"],"q3":"yes"})",
       ""},
      {R"([{"text":"green"},{"picks":[1],"text":"d"},{"text":"maybe"}])",
       R"({"q1_other":"green","q2_other":"d","q2":["b"],"q3":"maybe"})", ""},
      {R"([{"pick":0}])", "", "每道题都要回答"},
      {R"([{"pick":5},{"picks":[0]},{"pick":0}])", "", "第 1 题没有选择"},
  };
  for (const Case& c : cases) {
    auto answers = jsx::Decode(c.answers);
    ASSERT_TRUE(answers);
    auto [content, msg] = e->BuildContent(*answers);
    EXPECT_EQ(msg, c.msg) << c.answers;
    if (c.msg.empty()) {
      ASSERT_TRUE(content) << c.answers;
      EXPECT_EQ(content->MarshalJSON().value_or(""), c.content);
    }
  }
}

TEST(IsMethodNotFoundTest, CodeOrText) {
  RuntimeError rpc{.msg = "x", .rpc = jsonrpc::RPCError{.code = -32601, .message = "x"}};
  RuntimeError text = RuntimeError::Plain("Method Not Found: session/resume");
  RuntimeError other = RuntimeError::Plain("boom");
  EXPECT_TRUE(IsMethodNotFound(&rpc));
  EXPECT_TRUE(IsMethodNotFound(&text));
  EXPECT_FALSE(IsMethodNotFound(&other));
  EXPECT_FALSE(IsMethodNotFound(nullptr));
}

TEST(IsAuthOrQuotaErrorTest, PhrasesCountAsWordsAndBareStatusesOnlyAsStatuses) {
  const std::pair<std::string, bool> cases[] = {
      {"RESOURCE_EXHAUSTED: try later", true},
      {"You have exhausted your capacity", true},
      {"HTTP 429 Too Many Requests", true},
      {"request failed with status 401", true},
      {R"({"error":{"code":401,"message":"x"}})", true},
      {R"({"code": 429})", true},
      {"401 Unauthorized", true},
      {"HTTP/1.1 429", true},
      {"got 401 from the server", true},
      {"retry in 429 ms", false},
      {"jsonrpc error -32000: auth", true},
      {"登录已失效，请重新登录", true},
      {"已用完 5 小时额度", true},
      {"Error at line 401 in main.go", false},
      {"wrote 429 files", false},
      {"Found 1401 matches", false},
      {"unauthorizedness is a word we made up", false},
      {"integrate limit", false},
      {R"({"type":"rate_limit_error"})", true},
      {"rate_limit_exceeded: slow down", true},
      {"You are being rate limited", true},
      {"error=unauthorized_client", true},
      {"invalid-api-key", false},
      {"bash: ./run.sh: Permission denied", false},
      {"You've hit your usage limit", true},
      {"", false},
      {"   ", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsAuthOrQuotaError(text), want) << text;
}

TEST(HashAuthInputsTest, FingerprintsValuesAndFiles) {
  testkit::TempDir tmp;
  const std::string a = tmp.Path("a.json"), big = tmp.Path("big.bin");
  EXPECT_EQ(HashAuthInputs({"VESK_TEST_NO_SUCH_VAR"}, {tmp.Path("missing"), "", tmp.Path("")}), "");
  ::setenv("VESK_TEST_AUTH_BLANK", "   ", 1);
  EXPECT_EQ(HashAuthInputs({"VESK_TEST_AUTH_BLANK"}, {}), "");

  testkit::WriteAll(a, "one");
  const std::string first = HashAuthFiles({a});
  EXPECT_THAT(first, ::testing::MatchesRegex("disk:[0-9a-f]{16}"));
  EXPECT_EQ(HashAuthFiles({a, tmp.Path("./a.json")}), first);  // one file once
  testkit::WriteAll(a, "two");
  EXPECT_NE(HashAuthFiles({a}), first);
  ::setenv("VESK_TEST_AUTH_KEY", "k1", 1);
  const std::string withVar = HashAuthInputs({"VESK_TEST_AUTH_KEY"}, {a});
  ::setenv("VESK_TEST_AUTH_KEY", "k2", 1);
  EXPECT_NE(HashAuthInputs({"VESK_TEST_AUTH_KEY"}, {a}), withVar);

  // Past 256 KiB only name, size and time count.
  testkit::WriteAll(big, std::string(300 << 10, 'x'));
  const std::string bigFP = HashAuthFiles({big});
  std::string other(300 << 10, 'y');
  struct stat st {};
  ASSERT_EQ(::stat(big.c_str(), &st), 0);
  testkit::WriteAll(big, other);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), times, 0), 0);
  EXPECT_EQ(HashAuthFiles({big}), bigFP);
}

TEST(PartsTest, ValidationAndContentBlocks) {
  testkit::TempDir tmp;
  const std::string png = tmp.Path("pic.jpg"), odd = tmp.Path("blob"), gif = tmp.Path("anim.gif");
  testkit::WriteAll(png, std::string("\x89PNG\r\n\x1a\n", 8));
  testkit::WriteAll(odd, "????");
  testkit::WriteAll(gif, "GIF89a..");
  using P = std::vector<agent::Part>;
  EXPECT_TRUE(ValidateParts({}));
  auto blank = ValidateParts(P{{.Text = " \u3000 "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, 400);
  EXPECT_EQ(blank.error().msg, "消息不能为空");
  auto missing = ValidateParts(P{{.Text = "hi"}, {.Image = tmp.Path("dir/gone.png")}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "图片不存在：gone.png");

  auto plain = BuildContentBlocks("", {});
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].type, "text");
  EXPECT_EQ((*plain)[0].text, "");

  auto blocks = BuildContentBlocks(
      "ignored",
      P{{.Text = "  "}, {.Image = png}, {.Text = "look "}, {.Image = odd}, {.Image = gif}});
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 4u);
  EXPECT_EQ((*blocks)[0].mimeType, "image/png");  // the content decides before the name
  EXPECT_EQ((*blocks)[0].data, "iVBORw0KGgo=");
  EXPECT_EQ((*blocks)[1].text, "look ");
  EXPECT_EQ((*blocks)[2].mimeType, "image/png");  // unknown: png
  EXPECT_EQ((*blocks)[3].mimeType, "image/gif");

  // A folder passes the look-up but is no picture: its read fails.
  ASSERT_EQ(::mkdir(tmp.Path("sub").c_str(), 0700), 0);
  auto folder = BuildContentBlocks("", P{{.Image = tmp.Path("sub")}});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, 500);
  EXPECT_TRUE(folder.error().msg.starts_with("读取图片失败：")) << folder.error().msg;
  EXPECT_NE(folder.error().msg.find("Is a directory"), std::string::npos) << folder.error().msg;
}

TEST(PartsTest, ImagesLargerThanThirtyMiBAreRefused) {
  testkit::TempDir tmp;
  const std::string edge = tmp.Path("edge.png"), over = tmp.Path("over.png");
  ASSERT_EQ(::truncate((testkit::WriteAll(edge, ""), edge).c_str(), kMaxImageBytes), 0);
  ASSERT_EQ(::truncate((testkit::WriteAll(over, ""), over).c_str(), kMaxImageBytes + 1), 0);
  EXPECT_TRUE(ValidateParts({{.Image = edge}}));
  auto r = ValidateParts({{.Image = over}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 413);
  EXPECT_EQ(r.error().msg, "图片不能超过 30 MB");
}

}  // namespace
}  // namespace vesk::acpruntime
