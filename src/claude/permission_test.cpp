#include "claude/permission.h"

#include <gtest/gtest.h>

namespace vesk::claude {
namespace {

jsx::Value J(std::string_view text) { return jsx::Decode(text).value(); }
std::string M(const jsx::Value& v) { return jsx::Marshal(v).value(); }

PendingRequest Parse(std::string_view request) {
  CanUseToolRequest req;
  EXPECT_TRUE(decodeCanUseTool(J(request), req));
  return ParseCanUseTool("r-1", req);
}

TEST(ParseCanUseTool, KindsAndSummaries) {
  struct Case {
    const char* name;
    const char* request;
    PendingKind kind;
    const char* tool;
    const char* command;
  };
  for (const Case& c : {
           Case{"command trimmed", R"({"tool_name":"Bash","input":{"command":"  ls -la  ","path":"/x"}})",
                PendingKind::kPermission, "Bash", "ls -la"},
           Case{"cmd before path", R"({"tool_name":"X","input":{"cmd":"go","file_path":"/f"}})",
                PendingKind::kPermission, "X", "go"},
           Case{"file path", R"({"tool_name":"Read","input":{"file_path":"/a/b"}})", PendingKind::kPermission,
                "Read", "/a/b"},
           Case{"blocked path only", R"({"tool_name":"Write","input":{},"blocked_path":"/etc/x"})",
                PendingKind::kPermission, "Write", "/etc/x"},
           Case{"blank texts skipped", R"({"tool_name":"T","input":{"command":"  ","description":"d"}})",
                PendingKind::kPermission, "T", "d"},
           Case{"request texts last", R"({"tool_name":"T","decision_reason":"why"})", PendingKind::kPermission,
                "T", "why"},
           Case{"no tool name", R"({"input":{"command":"x"}})", PendingKind::kPermission, "Tool", "x"},
           Case{"plan text", R"({"tool_name":"ExitPlanMode","input":{"plan":" 1. do it "},"title":"t"})",
                PendingKind::kPlan, "ExitPlanMode", "1. do it"},
           Case{"plan fallback", R"({"tool_name":"ExitPlanMode","input":{}})", PendingKind::kPlan, "ExitPlanMode",
                "确认退出规划模式并开始执行"},
           Case{"empty question list", R"({"tool_name":"AskUserQuestion","input":{"questions":[],"description":"问"}})",
                PendingKind::kPermission, "AskUserQuestion", "问"},
           Case{"undecodable input", R"({"tool_name":"Bash","input":"not an object","description":"d"})",
                PendingKind::kPermission, "Bash", "d"},
       }) {
    SCOPED_TRACE(c.name);
    PendingRequest p = Parse(c.request);
    EXPECT_EQ(p.Kind, c.kind);
    EXPECT_EQ(p.ToolName, c.tool);
    EXPECT_EQ(p.Command, c.command);
    EXPECT_EQ(p.RequestID, "r-1");
    EXPECT_GT(p.At, 0);
  }
}

TEST(ParseCanUseTool, QuestionsAreReencoded) {
  PendingRequest p = Parse(R"({"tool_name":"AskUserQuestion","tool_use_id":"tu-1","input":{"questions":[
      {"question":"颜色？","header":"色","multiSelect":true,"options":[{"label":"红","description":"暖"},{"label":"蓝"}],"x":1},
      {"question":"","header":"只有标题","allowOther":false,"options":[{"label":"是"}]}]}})");
  EXPECT_EQ(p.Kind, PendingKind::kQuestion);
  EXPECT_EQ(p.ToolUseID, "tu-1");
  ASSERT_EQ(p.Questions.size(), 2u);
  EXPECT_EQ(M(p.QuestionsJSON),
            R"([{"question":"颜色？","header":"色","multiSelect":true,"options":[{"label":"红","description":"暖"},{"label":"蓝"}]},)"
            R"({"question":"","header":"只有标题","allowOther":false,"options":[{"label":"是"}]}])");
}

TEST(Replies, AllowAndDeny) {
  PendingRequest none = Parse(R"({"tool_name":"Bash"})");
  EXPECT_EQ(M(BuildAllow(none)), R"({"behavior":"allow","updatedInput":{}})");
  PendingRequest p = Parse(R"({"tool_name":"Bash","tool_use_id":"tu","input":{"command":"ls"}})");
  EXPECT_EQ(M(BuildAllow(p)), R"({"behavior":"allow","updatedInput":{"command":"ls"},"toolUseID":"tu"})");
  EXPECT_EQ(M(BuildDeny(p, false)),
            R"({"behavior":"deny","message":"用户拒绝了本次操作","interrupt":false,"toolUseID":"tu"})");
  EXPECT_EQ(M(BuildDeny("", true)), R"({"behavior":"deny","message":"会话已关闭","interrupt":true})");
}

TEST(Replies, QuestionAnswers) {
  PendingRequest p = Parse(R"({"tool_name":"AskUserQuestion","tool_use_id":"tu","input":{"questions":[
      {"question":"哪些？","multiSelect":true,"options":[{"label":"甲"},{"label":"乙"},{"label":"丙"}]},
      {"question":"","header":"标题","options":[{"label":"是"},{"label":"否"}]},
      {"question":"自由","options":[{"label":"一"}]}],"keep":"me"}})");
  struct Case {
    const char* name;
    const char* answers;
    const char* updated;  // the updatedInput, or empty
    const char* msg;
  };
  for (const Case& c : {
           Case{"picks in order with text",
                R"([{"picks":[2,0],"text":"丁"},{"pick":1},{"text":" 随\n便 "}])",
                R"({"questions":[{"question":"哪些？","multiSelect":true,"options":[{"label":"甲"},{"label":"乙"},{"label":"丙"}]},)"
                R"({"question":"","header":"标题","options":[{"label":"是"},{"label":"否"}]},{"question":"自由","options":[{"label":"一"}]}],)"
                R"("keep":"me","answers":{"哪些？":"丙, 甲, 丁","标题":"否","自由":"随 便"}})",
                ""},
           Case{"count differs", R"([{"pick":0}])", "", "每道题都要回答"},
           Case{"not a list", R"({"pick":0})", "", "每道题都要回答"},
       }) {
    SCOPED_TRACE(c.name);
    QuestionAllow qa = BuildQuestionAllow(&p, J(c.answers));
    if (*c.msg) {
      EXPECT_FALSE(qa.reply);
      EXPECT_EQ(qa.msg, c.msg);
      continue;
    }
    ASSERT_TRUE(qa.reply) << qa.msg;
    EXPECT_EQ(M(jsx::Get(jsx::Value(qa.reply), "updatedInput")), c.updated);
    EXPECT_EQ(jsx::Str(jsx::Get(jsx::Value(qa.reply), "toolUseID")), "tu");
  }
  EXPECT_EQ(BuildQuestionAllow(nullptr, J("[]")).msg, "这道题已经回答过或已取消");
  PendingRequest perm = Parse(R"({"tool_name":"Bash"})");
  EXPECT_EQ(BuildQuestionAllow(&perm, J("[]")).msg, "这道题已经回答过或已取消");
}

TEST(Replies, QuestionsAlreadyInInputGoBackUnchanged) {
  PendingRequest p = Parse(
      R"({"tool_name":"AskUserQuestion","input":{"questions":[{"question":"Q","options":[{"label":"A","description":"d"}],"extra":true}]}})");
  QuestionAllow qa = BuildQuestionAllow(&p, J(R"([{"pick":0}])"));
  ASSERT_TRUE(qa.reply) << qa.msg;
  EXPECT_EQ(M(jsx::Get(jsx::Value(qa.reply), "updatedInput")),
            R"({"questions":[{"question":"Q","options":[{"label":"A","description":"d"}],"extra":true}],"answers":{"Q":"A"}})");
}

}  // namespace
}  // namespace vesk::claude
