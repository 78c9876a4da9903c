/*
 * Pins the exact output of the `models` and `doctor` words and the escaping of session paths,
 * without a service running. Decoded JSON literals go through RowsOf, and its rows then go to
 * ModelsText and ModelsJSON, so one overview exercises both the filtering rules and the two
 * printed forms. The doctor report and the path helpers are called directly. Expected texts are
 * compared whole, so a changed space or line break in a formatter fails here.
 */
#include "cli/models.h"

#include <gtest/gtest.h>

#include "cli/words.h"

namespace vesk::cli {
namespace {

// Bad JSON is recorded as a failure and the test goes on with an empty Value; an ASSERT can't be
// used in a function that returns a value.
jsx::Value parse(std::string_view text) {
  auto v = jsx::Decode(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : jsx::Value();
}

// Besides the agents that get dropped, this holds one that can't create sessions and one with no
// entry under `models`. Claude's models cover own efforts, inherited efforts, `fixed` despite
// efforts, a hidden one and a blank value.
constexpr std::string_view kOverview = R"({
  "agents": [
    {"kind": "claude", "name": "Claude Code", "canCreate": true},
    {"kind": "codex", "name": "Codex", "canCreate": false, "cantCreateWhy": "未登录"},
    {"kind": "agy", "name": "Antigravity", "canCreate": true, "caps": {"disabledAgent": true}},
    {"kind": "codebuddy", "name": "WorkBuddy", "canCreate": true},
    {"kind": "", "name": "nameless"},
    {"kind": "acp", "name": "ACP", "canCreate": true}
  ],
  "disabledAgents": ["codebuddy"],
  "models": {
    "claude": {
      "models": [
        {"value": "opus", "label": "Opus 4", "efforts": ["high"]},
        {"value": "sonnet", "label": "sonnet"},
        {"value": "haiku", "label": "Haiku", "fixed": true, "efforts": ["low"]},
        {"value": "secret", "label": "S", "hidden": true},
        {"value": "", "label": "blank"}
      ],
      "efforts": [{"value": "low"}, {"value": "max", "hidden": true}, {"value": "medium"}]
    },
    "codex": {"models": [{"value": "gpt", "label": ""}]}
  }
})";

TEST(Models, Rules) {
  auto rows = RowsOf(parse(kOverview), Host{.Me = true});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);  // agy and codebuddy are switched off, the nameless kind is dropped
  const agentModels& claude = (*rows)[0];
  EXPECT_EQ(claude.Kind, "claude");
  // Five are listed; the hidden `secret` and the one with a blank value are gone.
  ASSERT_EQ(claude.Models.size(), 3u);
  EXPECT_EQ(claude.Models[0].efforts, (std::vector<std::string>{"high"}));
  EXPECT_FALSE(claude.Models[0].fixed);
  // `sonnet` names no efforts, so it takes the agent's own list, less the hidden `max`.
  EXPECT_EQ(claude.Models[1].efforts, (std::vector<std::string>{"low", "medium"}));
  // `fixed` wins over the listed `low`.
  EXPECT_TRUE(claude.Models[2].efforts.empty());
  EXPECT_TRUE(claude.Models[2].fixed);

  // `sonnet` has no bracketed label because its label equals its value, and `gpt` has none because
  // its label is empty. `codex` and `acp` still get their rows.
  EXPECT_EQ(ModelsText(*rows),
            "--agent claude（Claude Code）\n"
            "  --model opus（Opus 4）  --effort high\n"
            "  --model sonnet  --effort low、medium\n"
            "  --model haiku（Haiku）  无需 --effort\n"
            "--agent codex（Codex）  暂不能新建 未登录\n"
            "  --model gpt  无需 --effort\n"
            "--agent acp（ACP）\n"
            "  暂无模型清单\n");

  // An object in place of the list is an error, while an empty set of rows is an ordinary answer
  // with its own text.
  auto missing = RowsOf(parse(R"({"agents": {}})"), Host{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "未读到主机的 Agent 清单");
  EXPECT_EQ(ModelsText({}), "暂无已接入的 Agent\n");
}

TEST(Models, HostHeadersAndJSON) {
  auto local = RowsOf(parse(R"({"agents":[{"kind":"claude","name":"C","canCreate":true}]})"), Host{.Me = true});
  auto two = RowsOf(parse(R"({"agents":[{"kind":"codex","name":"X","canCreate":true}]})"),
                    Host{.Slot = 2, .Name = "B"});
  ASSERT_TRUE(local && two);
  // Slot 0 comes first and prints no header; the step to slot 2 prints `[B · 2]`.
  std::vector<agentModels> rows = *local;
  rows.insert(rows.end(), two->begin(), two->end());
  EXPECT_EQ(ModelsText(rows), "--agent claude（C）\n  暂无模型清单\n[B · 2]\n--agent codex（X）\n  暂无模型清单\n");
  EXPECT_EQ(*jsx::Marshal(ModelsJSON(rows)),
            R"([{"kind":"claude","name":"C","canCreate":true,"models":[]},)"
            R"({"hostSlot":2,"hostName":"B","kind":"codex","name":"X","canCreate":true,"models":[]}])");
  auto withModel = RowsOf(parse(kOverview), Host{});
  ASSERT_TRUE(withModel);
  std::string json = *jsx::Marshal(ModelsJSON({(*withModel)[0]}));
  // The `low` sent along with `fixed` must not come back in the JSON.
  EXPECT_NE(json.find(R"({"value":"haiku","label":"Haiku","fixed":true})"), std::string::npos) << json;
}

TEST(Doctor, Report) {
  jsx::Value r = parse(R"({
    "version": "1.2.3", "os": "linux", "arch": "amd64",
    "agents": [
      {"kind": "claude", "name": "Claude Code", "installed": true, "loggedIn": true, "ready": true, "status": "就绪"},
      {"kind": "codex", "installed": false, "disabled": true, "status": "已停用"},
      {"kind": "agy", "name": "反重力", "installed": true, "status": "未登录"}
    ],
    "relay": {"configured": true, "domain": "r.example", "state": "已连接"},
    "hosts": [{"slot": 1, "name": "书房", "self": true, "transport": "local", "reachable": true},
              {"slot": 2, "name": "B", "transport": "relay"}],
    "voice": {"configured": true, "mode": "org"},
    "browser": {"chromeAvailable": true},
    "recentErrors": ["a", "b"]
  })");
  // Names are padded to 14 characters, not display columns: `反重力` counts as 3, so 11 spaces
  // follow, plus the one in the format.
  EXPECT_EQ(formatDoctorReport(r),
            "Vesk 自诊断（已脱敏）\n"
            "版本：1.2.3（linux/amd64）\n\n"
            "Agent 就绪状态：\n"
            "  ✓ Claude Code    就绪（安装=true，登录=true）\n"
            "  - codex          已停用（安装=false，登录=false）\n"
            "  × 反重力            未登录（安装=true，登录=false）\n"
            "\n远程服务与主机连通性：\n"
            "  远程服务：已连接（域名：r.example）\n"
            "  ✓ #1 书房 [本机]  链路=local\n"
            "  × #2 B  链路=relay\n"
            "\n外设与能力：\n"
            "  语音识别：已配置（模式：org）\n"
            "  远程浏览器：Chrome 可用（未连接）\n"
            "\n最近关键错误摘要：\n"
            "  - a\n  - b\n");
  // With no members at all, each section still prints its heading and its fallback.
  EXPECT_EQ(formatDoctorReport(parse("{}")),
            "Vesk 自诊断（已脱敏）\n版本：（/）\n\nAgent 就绪状态：\n  （无已注册提供方）\n"
            "\n远程服务与主机连通性：\n  远程服务：\n\n外设与能力：\n  语音识别：未配置\n"
            "  远程浏览器：Chrome 未就绪\n\n最近关键错误摘要：\n  无\n");
}

TEST(Paths, SessionSegment) {
  EXPECT_EQ(SessionPath("abc-1_2", "group"), "/api/sessions/abc-1_2/group");
  // A slash or question mark in an ID must not end the path segment.
  EXPECT_EQ(SessionPath("a/b?c d;e", "move"), "/api/sessions/a%2Fb%3Fc%20d%3Be/move");
  // One character gives three escapes, one for each UTF-8 byte.
  EXPECT_EQ(EscapeSegment("会"), "%E4%BC%9A");
}

}  // namespace
}  // namespace vesk::cli
