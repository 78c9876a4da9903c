// The client words of the real binary against a fake service on the data
// home's admin socket (for answers the real service cannot give yet) and
// against the real service: standard output, standard error and the exit
// code of every case, and the requests each word sent.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "support/e2e_util.h"
#include "support/fake_service.h"
#include "support/vesk_cli.h"

namespace vesk {
namespace {

using e2e::FakeRequest;
using Strs = std::vector<std::string>;

// Ends in a newline because expectRun compares the whole of standard error. The `_pair` case below
// spells the sentence out again, since there it sits inside a JSON string without the line break.
constexpr std::string_view kNotRunning = "服务未运行，请先运行 vesk start\n";

// One run of the binary and what it must leave behind. Rows are filled by position as arguments,
// standard output, standard error and exit code, so swapping the two middle strings still compiles
// but tests the wrong stream.
struct Case {
  Strs args;
  std::string out, err;
  int code = 0;
};

// One table row against whatever listens; `input` goes to standard input.
void expectRun(const e2e::VeskCli& cli, const Case& c, const std::string& input = "") {
  // Rows of a table all fail at the same source lines below, so the trace adds the arguments to a
  // failure message to tell which row it was.
  SCOPED_TRACE(testing::PrintToString(c.args));
  auto r = cli.Run(c.args, {.input = input});
  // A false result means the program could not be run at all; a non-zero exit code is still a
  // result and is compared below. The fatal assertion leaves only this helper, so a table goes on
  // with its next row.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, c.out);
  EXPECT_EQ(r->err, c.err);
  EXPECT_EQ(r->code, c.code);
}

// Each test registers answers with fake_->On, runs words through table or cli_.Run, then checks
// with bodies what was posted. Calling On again for the same method and path replaces the earlier
// answer, which several tests use to walk through states of one route.
class ClientWords : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected device times are written in UTC. On a machine eight hours ahead, the row that
    // expects 1/1 00:00 would otherwise print 1/1 08:00.
    cli_.SetEnv("TZ", "UTC");
    auto f = e2e::FakeService::ForCli(cli_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use fake_
    // without checking it for null.
    ASSERT_TRUE(f) << f.error().message;
    fake_ = std::move(*f);
  }

  void table(std::initializer_list<Case> cases) {
    // Rows run one after another against the same fake, so the requests pile up in row order. The
    // body lists checked after a table depend on that order.
    for (const Case& c : cases) expectRun(cli_, c);
  }

  // The bodies posted to `target`, in order.
  Strs bodies(std::string_view target) const {
    Strs out;
    for (const FakeRequest& r : fake_->RequestsTo(target)) {
      // One path can serve two methods: the Relay test both reads and posts /api/relay. Without
      // this filter the empty bodies of the reads would land in the list.
      if (r.method == "POST") out.push_back(r.body);
    }
    return out;
  }

  e2e::VeskCli cli_;
  // Declared after cli_ so that it is destroyed first, while the home it was set up for still
  // exists.
  std::unique_ptr<e2e::FakeService> fake_;
};

// Rows of a session list for the picking words.
constexpr std::string_view kSessions = R"({
  "sessions": [
    {"session": "aaaa1111-0000", "title": "写文档", "live": true, "status": "idle", "group": "工作"},
    {"session": "bbbb2222-0000", "title": "修 bug", "parent": "", "group": "工作"},
    {"session": "cccc3333-0000", "title": "子任务", "parent": "bbbb2222-0000", "group": "工作"},
    {"session": "dddd4444-0000", "title": "杂事", "group": "生活"},
    {"session": null, "title": "还没开始", "group": "生活"}
  ],
  "groups": [
    {"name": "工作", "projects": ["/w/a", "/w/b"]},
    {"name": "空组"},
    {"name": "生活", "pinned": true}
  ]
})";

// The message comes from the `error` member of the reply whatever the status, as with 500 and 502
// here. An empty body or one that is not JSON has no such member, so the word falls back to naming
// the status. Each of these ends with exit code 1.
TEST_F(ClientWords, Transport) {
  fake_->On("GET", "/api/devices", 500, R"({"error":"x"})");
  fake_->On("GET", "/api/group", 404, "");
  fake_->On("GET", "/local/doctor", 404, "<html>not json</html>");
  fake_->On("GET", "/api/relay", 502, R"({"error":"电脑未连接"})");
  table({
      {{"devices"}, "", "x\n", 1},
      {{"hosts"}, "", "服务返回 404\n", 1},
      {{"doctor"}, "", "服务返回 404\n", 1},
      {{"relay"}, "", "电脑未连接\n", 1},
  });
  // Every request names the placeholder host and says JSON, GET included.
  for (const FakeRequest& r : fake_->Requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("Host"), "vesk");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ClientWords, Group) {
  // The counts in `group list` are smaller than the rows suggest. Three sessions carry 工作, but the
  // one with a parent is not counted, giving 2; 生活 has two rows, but the one with a null session
  // is left out, giving 1. The pinned group is printed first though the reply lists it last, while
  // --json keeps the order of the reply.
  fake_->On("GET", "/api/sessions", 200, std::string(kSessions));
  fake_->On("POST", "/api/groups", 200, R"({"ok":true})");
  fake_->On("POST", "/api/groups/rename", 409, R"({"error":"已存在同名分类"})");
  fake_->On("POST", "/api/groups/update", 200, R"({"ok":true})");
  fake_->On("POST", "/api/groups/delete", 200, R"({"ok":true,"sessions":["a","b","c"]})");
  fake_->On("POST", "/api/sessions/bbbb2222-0000/group", 200, R"({"ok":true,"group":"工作区"})");
  fake_->On("POST", "/api/sessions/aaaa1111-0000/group", 200, R"({"ok":true})");
  const std::string usage =
      "用法：\n  vesk group list [--json]\n  vesk group add <名称> [--pin] [--project <项目名> ...]\n"
      "  vesk group rename <旧名称> <新名称>\n  vesk group pin <名称> [--off]\n  vesk group rm <名称>\n"
      "  vesk group set <会话> <分类名>\n  vesk group unset <会话>";
  // The session is looked up before the group name is checked: `set nothing` with a blank name
  // complains about the session, and `set aaaa` with the same blank name complains about the name.
  // A session can be given by the start of its id or by part of its title.
  table({
      {{"group"}, usage + "\n", "", 0},
      {{"group", "--help"}, usage + "\n", "", 0},
      {{"group", "move"}, "", "未知的 group 子命令「move」\n" + usage + "\n", 1},
      {{"group", "list"}, "生活  [置顶]  1 个会话\n工作  2 个会话  项目：/w/a、/w/b\n空组  0 个会话\n", "", 0},
      {{"group", "ls", "--json"},
       "[\n  {\n    \"name\": \"工作\",\n    \"projects\": [\n      \"/w/a\",\n      \"/w/b\"\n    ]\n  },\n"
       "  {\n    \"name\": \"空组\"\n  },\n  {\n    \"name\": \"生活\",\n    \"pinned\": true\n  }\n]\n",
       "", 0},
      {{"group", "add", " 新组 ", "--project", "/p/1", "--pin", "--project=/p/2", "--project"}, "",
       "已新建分类「新组」\n", 0},
      {{"group", "add", "plain"}, "", "已新建分类「plain」\n", 0},
      {{"group", "add", "a", "b"}, "", "用法：vesk group add <名称> [--pin] [--project <项目名> ...]\n", 1},
      {{"group", "add"}, "", "用法：vesk group add <名称> [--pin] [--project <项目名> ...]\n", 1},
      {{"group", "add", "  "}, "", "分类名称不能为空\n", 1},
      {{"group", "add", "__ungrouped__"}, "", "分类名称不能使用保留字\n", 1},
      {{"group", "rename", "工作", "生活"}, "", "已存在同名分类\n", 1},
      {{"group", "rename", "工作"}, "", "用法：vesk group rename <旧名称> <新名称>\n", 1},
      {{"group", "pin", "工作"}, "", "已置顶分类「工作」\n", 0},
      {{"group", "pin", "工作", "--off"}, "", "已取消置顶分类「工作」\n", 0},
      {{"group", "pin", "--off"}, "", "用法：vesk group pin <名称> [--off]\n", 1},
      {{"group", "rm", "工作"}, "", "已删除分类「工作」，3 个会话已移至未分类\n", 0},
      {{"group", "del"}, "", "用法：vesk group rm <名称>\n", 1},
      {{"group", "set", "bbbb", "工作区"}, "", "已将「修 bug」移入分类「工作区」\n", 0},
      {{"group", "set", "aaaa", " 工作 "}, "", "已将「写文档」移入分类「工作」\n", 0},
      {{"group", "set", "nothing", "  "}, "", "没有找到会话「nothing」\n", 1},
      {{"group", "set", "aaaa", "  "}, "", "分类名称不能为空\n", 1},
      {{"group", "set", "aaaa"}, "", "用法：vesk group set <会话> <分类名>\n", 1},
      {{"group", "unset", "写文"}, "", "已将「写文档」移出分类\n", 0},
      {{"group", "unset"}, "", "用法：vesk group unset <会话>\n", 1},
  });
  // Exactly two bodies, so the refused `add` rows posted nothing. The name is trimmed, both
  // spellings of --project are collected in order, and the last --project, which has no value, is
  // dropped. Without projects the member is left out, whereas `pinned` is sent even when false.
  EXPECT_EQ(bodies("/api/groups"),
            (Strs{R"({"name":"新组","pinned":true,"projects":["/p/1","/p/2"]})", R"({"name":"plain","pinned":false})"}));
  // The fake refuses this rename with 409, but the request was still sent; the row with one name
  // stopped at the usage line and sent nothing.
  EXPECT_EQ(bodies("/api/groups/rename"), Strs{R"({"from":"工作","to":"生活"})"});
  EXPECT_EQ(bodies("/api/groups/update"),
            (Strs{R"({"name":"工作","pinned":true})", R"({"name":"工作","pinned":false})"}));
  EXPECT_EQ(bodies("/api/sessions/bbbb2222-0000/group"), Strs{R"({"group":"工作区"})"});
  // `unset` uses the same route as `set` and sends an empty group name, which is why `set` itself
  // must refuse a blank one. The reply for this session names no group, so the message of `set`
  // shows the trimmed name that was asked for.
  EXPECT_EQ(bodies("/api/sessions/aaaa1111-0000/group"), (Strs{R"({"group":"工作"})", R"({"group":""})"}));
}

// The reply has no `groups` member at all. It must read as an empty list, and --json must print []
// rather than null.
TEST_F(ClientWords, GroupListEmpty) {
  fake_->On("GET", "/api/sessions", 200, R"({"sessions":[]})");
  table({
      {{"group", "list"}, "暂无分类\n", "", 0},
      {{"group", "list", "--json"}, "[]\n", "", 0},
  });
}

TEST_F(ClientWords, DevicesHostsRevoke) {
  // Times are milliseconds since 1970: 1735689600000 is 1 January 2025 00:00 UTC and 1767225540000
  // is 31 December 2025 23:59 UTC. The second is written with a decimal point to show that the
  // word takes that form of number too.
  fake_->On("GET", "/api/devices", 200,
            R"({"devices":[{"id":"d1","name":"手机","created":1735689600000,"seen":1767225540000.0}]})");
  // The word sends what was typed in `id`, be it a name or an id, and leaves the matching to the
  // service. Answering by the exact body also checks that the extra argument `more` is not sent.
  fake_->On("POST", "/api/device/remove", [](const FakeRequest& r) {
    if (r.body == R"({"id":"手机"})") return e2e::FakeReply{200, R"({"ok":true,"name":"手机"})"};
    return e2e::FakeReply{404, R"({"error":"未找到该设备"})"};
  });
  fake_->On("GET", "/api/group", 200,
            R"({"hosts":[{"id":"h1","slot":1,"name":"书房","me":true},{"id":"h2","slot":12,"name":"Laptop"}]})");
  fake_->On("POST", "/api/group/join", 200,
            R"({"ok":true,"slot":2,"host":"x.relay.example","hosts":[{"name":"书房"},{"name":"B"}],"registered":true})");
  // Slots are padded to two columns, so 1 gets a leading space and 12 does not. `devices` and
  // `revoke` ignore extra arguments, unlike `join`, which needs them.
  table({
      {{"devices", "extra"}, "d1  手机  配对于 1/1 00:00，最近使用 12/31 23:59\n", "", 0},
      {{"hosts"}, " 1  书房（本机）\n12  Laptop\n", "", 0},
      {{"revoke"}, "", "请写上要移除的设备的编号或名称（vesk devices 可以看到）\n", 1},
      {{"revoke", ""}, "", "请写上要移除的设备的编号或名称（vesk devices 可以看到）\n", 1},
      {{"revoke", "手机", "more"}, "已移除「手机」\n", "", 0},
      {{"revoke", "平板"}, "", "未找到该设备\n", 1},
      {{"join"}, "", "请写上配对信息（在组里任一台主机的 Vesk 应用里点「添加设备」，复制配对信息）\n", 1},
      {{"join", "vesk-pair:abc", "def"},
       "已加入主机组，本机编号 2：书房、B\n已开通成 2 号主机，地址 x.relay.example；隧道稍后连上\n"
       "远程设备要用这台主机：在这台主机的 Vesk 应用里点「添加设备」，扫码或复制配对信息\n",
       "", 0},
  });
  // The arguments of `join` are glued together without a space, so a pairing string that was split
  // on the command line arrives whole: `vesk-pair:abc` and `def` become `vesk-pair:abcdef`.
  EXPECT_EQ(bodies("/api/group/join"), Strs{R"({"info":"vesk-pair:abcdef"})"});
  EXPECT_EQ(fake_->RequestsTo("/api/device/remove").size(), 2u);  // the missing name asked nothing

  // This second answer has a tunnel key but neither `registered` nor `host`. The word then prints
  // the key for registering by hand and leaves out the line with the host's address.
  fake_->On("POST", "/api/group/join", 200, R"({"ok":true,"slot":3,"hosts":[{"name":"A"}],"tunnel":"ssh-ed25519 K"})");
  expectRun(cli_, {{"join", "x"},
                   "已加入主机组，本机编号 3：A\n\n主机组未能自动代登记隧道公钥，可把下面一行交给管理员手动登记，"
                   "隧道才能连上：\nssh-ed25519 K\n远程设备要用这台主机：在这台主机的 Vesk 应用里点「添加设备」，"
                   "扫码或复制配对信息\n",
                   "", 0});
  fake_->On("GET", "/api/devices", 200, R"({"devices":[]})");
  expectRun(cli_, {{"devices"}, "还没有配对的设备\n", "", 0});
}

TEST_F(ClientWords, Relay) {
  const std::string notEnrolled =
      "远程服务：还没开通远程服务：运行 vesk relay enroll --invite <邀请码>，或在「设置 → 设备」中输入邀请码开通 / "
      "加入已有主机组\n";
  fake_->On("GET", "/api/relay", 200, R"({"relay":null})");
  expectRun(cli_, {{"relay"}, notEnrolled, "", 0});
  // Still no relay, but a failed enrolment is on record, so its error takes the place of the
  // general hint on how to enroll.
  fake_->On("GET", "/api/relay", 200, R"({"relay":null,"enroll":{"state":"failed","error":"邀请码已失效"}})");
  expectRun(cli_, {{"relay"}, "远程服务：邀请码已失效\n", "", 0});

  // A half-finished state: the address is empty, so a placeholder line is shown, and an enrolment
  // that is still running adds no line of its own. The conflict in the next answer does add one,
  // between the fingerprint and the tunnel state.
  fake_->On("GET", "/api/relay", 200,
            R"({"relay":{"tunnel":{"host":"relay.example"}},"slot":2,"host":"","pin":"P1","reachable":false,
                "key":"vesk-relay add K","enroll":{"state":"running"}})");
  const std::string bound =
      "远程服务器：relay.example（本机编号 2）\n地址：尚未获取，请稍后运行 vesk relay 查看\n指纹：P1\n"
      "隧道：未连接（详见 vesk log）\n";
  expectRun(cli_, {{"relay"}, bound + "排查时，远程服务管理员可用以下命令手动登记本机：\nvesk-relay add K\n", "", 0});
  fake_->On("GET", "/api/relay", 200,
            R"({"relay":{"tunnel":{"host":"r"}},"slot":2,"host":"h.r","pin":"P","reachable":true,"key":"k",
                "enroll":{"state":"conflict","error":"编号已被占用"}})");
  expectRun(cli_, {{"relay"}, "远程服务器：r（本机编号 2）\n地址：h.r\n指纹：P\n开通：编号已被占用\n隧道：已连接\n"
                              "排查时，远程服务管理员可用以下命令手动登记本机：\nk\n",
                   "", 0});

  fake_->On("POST", "/api/relay", 200, R"({"ok":true,"key":"vesk-relay add KEY"})");
  fake_->On("POST", "/api/relay/enroll", 200, R"({"ok":true,"slot":4,"host":"h4.relay"})");
  const std::string enrolled = "已开通：本机是 4 号主机，地址 h4.relay；隧道稍后连上\n";
  const std::string enrollUsage = "用法：vesk relay enroll --invite <邀请码> [--replace]\n";
  // An invite can stand alone or follow --invite, and the last --invite wins, so `old` is dropped.
  // Progress goes to standard error and the result to standard output. Rows with bad arguments
  // show only the usage line, so the arguments are checked before the progress line is printed.
  table({
      {{"relay", "set"}, "", "请写上接入配置（管理员 vesk-relay add 给的一行，vesk-relay: 开头）\n", 1},
      {{"relay", "set", "vesk-relay:abc"},
       "已切换远程服务，组内其他主机将同步切换。稍后运行 vesk relay 查看本机地址。\n\n"
       "请将以下命令交给远程服务管理员登记公钥：\nvesk-relay add KEY\n",
       "", 0},
      {{"relay", "bogus"}, "", "没有「vesk relay bogus」，运行 vesk 查看用法\n", 1},
      {{"relay", "enroll", "CODE1234"}, enrolled, "正在开通远程服务……\n", 0},
      {{"relay", "enroll", "--invite=C2", "--replace"}, enrolled, "正在开通远程服务……\n", 0},
      {{"relay", "enroll", "--invite", "old", "--invite", " C3 "}, enrolled, "正在开通远程服务……\n", 0},
      {{"relay", "enroll", "a", "b"}, "", enrollUsage, 1},
      {{"relay", "enroll", "a", "-x"}, "", enrollUsage, 1},
      {{"relay", "enroll", "--invite"}, "", enrollUsage, 1},
      {{"relay", "enroll", "--invite=   "}, "", enrollUsage, 1},
      {{"relay", "enroll"}, "", enrollUsage, 1},
  });
  EXPECT_EQ(bodies("/api/relay"), Strs{R"({"config":"vesk-relay:abc"})"});
  // Three bodies for eight `enroll` rows: the five refused ones sent nothing. A blank invite is
  // refused, yet an accepted one is passed on untrimmed, as ` C3 ` shows.
  EXPECT_EQ(bodies("/api/relay/enroll"),
            (Strs{R"({"invite":"CODE1234","replace":false})", R"({"invite":"C2","replace":true})",
                  R"({"invite":" C3 ","replace":false})"}));
}

// Covers the ways a model line is built. opus has its own efforts; haiku is fixed and its label
// equals its value, so neither efforts nor label are printed. gpt-5 has no efforts of its own and
// takes those of its agent, where the hidden `minimal` is dropped and `medium` remains.
constexpr std::string_view kOverviewA = R"({
  "agents": [{"kind": "claude", "name": "Claude Code", "canCreate": true},
             {"kind": "codex", "name": "Codex", "canCreate": false, "cantCreateWhy": "未登录"}],
  "models": {"claude": {"models": [{"value": "opus", "label": "Opus", "efforts": ["high", "low"]},
                                    {"value": "haiku", "label": "haiku", "fixed": true}]},
             "codex": {"models": [{"value": "gpt-5", "label": "GPT-5"}],
                       "efforts": [{"value": "minimal", "hidden": true}, {"value": "medium"}]}}
})";

TEST_F(ClientWords, Models) {
  fake_->On("GET", "/api/overview", 200, std::string(kOverviewA));
  // Slot 1 is this host, so `--host 1` is answered from the plain /api/overview path; the other
  // hosts are reached under /h/ and their slot.
  fake_->On("GET", "/api/group", 200,
            R"({"hosts":[{"id":"h1","slot":1,"name":"书房","me":true},{"id":"h2","slot":2,"name":"B"},
                         {"id":"h3","slot":3,"name":"C"}]})");
  // Host 2 is an older service without /api/overview; host 3 is offline.
  fake_->On("GET", "/h/2/api/overview", 404, R"({"error":"接口不存在"})");
  // The fallback joins two replies: agents come from the session list and models from /api/models.
  // agy could create sessions but is listed as disabled, so only codex is left in the output for
  // host 2.
  fake_->On("GET", "/h/2/api/sessions", 200,
            R"({"agents":[{"kind":"agy","name":"Antigravity","canCreate":true},{"kind":"codex","name":"Codex","canCreate":true}],
                "disabledAgents":["agy"]})");
  fake_->On("GET", "/h/2/api/models", 200, R"({"agents":{"codex":{"models":[{"value":"o3","label":"o3"}]}}})");
  // An offline host is treated by how it was asked for. With --all it is skipped with a note on
  // standard error and exit code 0; named by --host it is an error with exit code 1.
  fake_->On("GET", "/h/3/api/overview", 502, R"({"error":"电脑未连接"})");
  const std::string local =
      "--agent claude（Claude Code）\n  --model opus（Opus）  --effort high、low\n  --model haiku  无需 --effort\n"
      "--agent codex（Codex）  暂不能新建 未登录\n  --model gpt-5（GPT-5）  --effort medium\n";
  const std::string usage = "用法：vesk models [--agent Agent] [--host 主机 | --all] [--json]\n";
  // Host and agent names match without regard to case, and an unknown agent is reported in lower
  // case with exit code 0, since an empty answer is not a failure. An option is not taken as the
  // value of another: in `--agent --json` the agent counts as missing.
  table({
      {{"models"}, local, "", 0},
      {{"models", "--host", "1"}, "[书房 · 1]\n" + local, "", 0},
      {{"models", "--host", "b"}, "[B · 2]\n--agent codex（Codex）\n  --model o3  无需 --effort\n", "", 0},
      {{"models", "--all"},
       "[书房 · 1]\n" + local + "[B · 2]\n--agent codex（Codex）\n  --model o3  无需 --effort\n",
       "主机「C」离线，已跳过\n", 0},
      {{"models", "--all", "--agent", "CODEX"},
       "[书房 · 1]\n--agent codex（Codex）  暂不能新建 未登录\n  --model gpt-5（GPT-5）  --effort medium\n"
       "[B · 2]\n--agent codex（Codex）\n  --model o3  无需 --effort\n",
       "主机「C」离线，已跳过\n", 0},
      {{"models", "--agent", "Gemini"}, "未接入 Agent「gemini」\n", "", 0},
      {{"models", "--agent", "gemini", "--json"}, "[]\n", "", 0},
      {{"models", "--agent=claude", "--json"},
       "[\n  {\n    \"kind\": \"claude\",\n    \"name\": \"Claude Code\",\n    \"canCreate\": true,\n"
       "    \"models\": [\n      {\n        \"value\": \"opus\",\n        \"label\": \"Opus\",\n"
       "        \"efforts\": [\n          \"high\",\n          \"low\"\n        ]\n      },\n"
       "      {\n        \"value\": \"haiku\",\n        \"label\": \"haiku\",\n        \"fixed\": true\n      }\n"
       "    ]\n  }\n]\n",
       "", 0},
      {{"models", "--host", "C"}, "", "无法连接主机「C」：电脑未连接\n", 1},
      {{"models", "--host", "Z"}, "", "没有找到主机「Z」（运行 vesk hosts 查看主机列表）\n", 1},
      {{"models", "--host", " "}, "", "--host 要写主机名或编号（vesk hosts 可以看到）\n", 1},
      {{"models", "--all", "--host", "2"}, "", "--all 和 --host 不能同时使用\n", 1},
      {{"models", "--agent", "--json"}, "", "--agent 要写 Agent 标识\n", 1},
      {{"models", "extra"}, "", usage, 1},
      {{"models", "--json", "-h"},
       usage + "查看已接入的 Agent、模型和推理强度。默认查询本机，--all 查询组内在线主机。\n", "", 0},
  });
}

TEST_F(ClientWords, ModelsFailures) {
  // A value of the wrong type is an error, while the empty list below is a valid answer with exit
  // code 0.
  fake_->On("GET", "/api/overview", 200, R"({"agents":"none"})");
  expectRun(cli_, {{"models"}, "", "未读到主机的 Agent 清单\n", 1});
  fake_->On("GET", "/api/overview", 200, R"({"agents":[]})");
  expectRun(cli_, {{"models"}, "暂无已接入的 Agent\n", "", 0});
}

TEST_F(ClientWords, Help) {
  // The help text ends with the local agents that can start sessions.
  fake_->On("GET", "/api/overview", 200, std::string(kOverviewA));
  auto r = cli_.Run({"help"});
  ASSERT_TRUE(r);
  // Only the end of the text is compared, so the rest of the help can change freely. codex is in
  // the overview too but cannot create sessions, so it is not named.
  EXPECT_TRUE(r->out.ends_with("\n本机可选 --agent claude。运行 vesk models 查看模型和推理强度。\n")) << r->out;
  // This agent has no `canCreate` member, which counts as not being able to create sessions.
  fake_->On("GET", "/api/overview", 200, R"({"agents":[{"kind":"codex","name":"Codex"}]})");
  r = cli_.Run({"help"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->out.ends_with("\n本机暂无可新建会话的 Agent。运行 vesk models 查看接入状态。\n")) << r->out;
  // A service slower than a quarter second gets the hint to start it.
  fake_->On("GET", "/api/overview", [](const FakeRequest&) {
    // The late reply holds an empty agent list. Had the word waited for it, the text would not be
    // the hint to start the service, so the check below proves that it gave up first.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return e2e::FakeReply{200, R"({"agents":[]})"};
  });
  r = cli_.Run({"help"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->out.ends_with("\n启动 Vesk 服务后，运行 vesk models 查看已接入的 Agent、模型和推理强度。\n")) << r->out;
}

TEST_F(ClientWords, SessionsMove) {
  fake_->On("GET", "/api/sessions", 200, std::string(kSessions));
  fake_->On("POST", "/api/sessions/aaaa1111-0000/move", [](const FakeRequest& r) {
    // Asked under a child, the service hangs the session under the child's parent.
    if (r.body == R"({"parent":"cccc3333-0000"})") return e2e::FakeReply{200, R"({"ok":true,"parent":"bbbb2222-0000"})"};
    return e2e::FakeReply{200, R"({"ok":true,"parent":"bbbb2222-0000"})"};
  });
  fake_->On("POST", "/api/sessions/dddd4444-0000/move", 200, R"({"ok":true,"parent":""})");
  fake_->On("POST", "/api/sessions/dddd4444-0000/group", 200, R"({"ok":true,"group":"工作"})");
  const std::string usage =
      "用法：vesk sessions move <会话> --under <会话>，vesk sessions move <会话> --top，或 vesk sessions move "
      "<会话> --group <分类名>\n";
  // The message follows the parent in the reply. Asked for bbbb and given bbbb, it is the plain
  // one; asked for cccc and given bbbb, it first explains that cccc is itself a child. --top
  // cannot be combined with --under or --group, and an empty --under gets the usage line while an
  // empty --group gets its own message.
  table({
      {{"sessions", "move", "dddd", "--top"}, "", "已把「杂事」移到顶层\n", 0},
      {{"sessions", "move", "写文档", "--under", "bbbb"}, "", "已把「写文档」挂到「修 bug」下面\n", 0},
      {{"sessions", "move", "aaaa", "--under=子任务"}, "",
       "「子任务」是「修 bug」的子会话，已把「写文档」挂到「修 bug」下面\n", 0},
      {{"sessions", "move", "dddd", "--group", "工作"}, "", "已将「杂事」移入分类「工作」\n", 0},
      {{"sessions", "move", "dddd", "--group", ""}, "", "分类名称不能为空\n", 1},
      {{"sessions", "move", "nobody", "--top"}, "", "没有找到会话「nobody」\n", 1},
      {{"sessions", "move", "aaaa", "--under", "nobody"}, "", "没有找到会话「nobody」\n", 1},
      {{"sessions", "move", "aaaa", "--top", "--under", "bbbb"}, "", usage, 1},
      {{"sessions", "move", "aaaa", "--top", "--group", "x"}, "", usage, 1},
      {{"sessions", "move", "aaaa", "--under", ""}, "", usage, 1},
      {{"sessions", "move", "aaaa", "bbbb", "--top"}, "", usage, 1},
      {{"sessions", "move", "--top"}, "", usage, 1},
      {{"sessions", "move"}, "", usage, 1},
  });
  // Moving to the top is sent as an empty parent. The --group row for the same session goes to the
  // group route, so it does not show up here.
  EXPECT_EQ(bodies("/api/sessions/dddd4444-0000/move"), Strs{R"({"parent":""})"});
  // Both sessions of a move are resolved to full ids before anything is sent, so the row with an
  // unknown parent posted nothing.
  EXPECT_EQ(bodies("/api/sessions/aaaa1111-0000/move"),
            (Strs{R"({"parent":"bbbb2222-0000"})", R"({"parent":"cccc3333-0000"})"}));
}

TEST_F(ClientWords, Doctor) {
  // The members stand out of alphabetical order on purpose of the --json checks below, which
  // expect them sorted: `summary` gives b before a and must come out as a, then b.
  fake_->On("GET", "/local/doctor", 200, R"({
    "version": "0.1.0", "os": "linux", "arch": "amd64", "generatedAt": 1767225600000,
    "agents": [{"kind": "claude", "name": "Claude Code", "installed": true, "loggedIn": false, "ready": false,
                "disabled": true, "status": "已停用"}],
    "relay": {"configured": false, "state": "未开通"},
    "hosts": [{"slot": 1, "name": "书房", "self": true, "transport": "local", "reachable": true}],
    "voice": {"configured": false}, "browser": {"connected": true},
    "recentErrors": [], "summary": {"b": 2, "a": 1.5}
  })");
  const std::string help =
      "用法：vesk doctor [--json]\n经本机管理员通道输出脱敏自诊断报告（版本、四家 Agent 就绪态、远程服务与局域网连通性、"
      "最近关键错误摘要）。\n";
  table({
      {{"doctor"},
       "Vesk 自诊断（已脱敏）\n版本：0.1.0（linux/amd64）\n\nAgent 就绪状态：\n"
       "  - Claude Code    已停用（安装=true，登录=false）\n\n远程服务与主机连通性：\n  远程服务：未开通\n"
       "  ✓ #1 书房 [本机]  链路=local\n\n外设与能力：\n  语音识别：未配置\n  远程浏览器：已连接\n\n"
       "最近关键错误摘要：\n  无\n",
       "", 0},
      {{"doctor", "-h"}, help, "", 0},
      {{"doctor", "--verbose"}, "", "不认识的参数：--verbose（用法：vesk doctor [--json]）\n", 1},
  });
  auto r = cli_.Run({"doctor", "--json"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, 0);
  // Sorted members, numbers in their shortest form.
  EXPECT_TRUE(r->out.starts_with("{\n  \"agents\": [\n    {\n      \"disabled\": true,\n")) << r->out;
  // A number this large must keep all its digits and not turn into an exponent form.
  EXPECT_NE(r->out.find("\"generatedAt\": 1767225600000,\n"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("\"summary\": {\n    \"a\": 1.5,\n    \"b\": 2\n  },"), std::string::npos) << r->out;
  EXPECT_TRUE(r->out.ends_with("\"version\": \"0.1.0\",\n  \"voice\": {\n    \"configured\": false\n  }\n}\n"));
}

TEST_F(ClientWords, DesktopShellWords) {
  // Exact bodies choose the answer; the request of kind `screen` matches neither branch and gets
  // the 409.
  fake_->On("POST", "/api/code", [](const FakeRequest& r) {
    if (r.body == R"({"kind":"local"})") return e2e::FakeReply{200, R"({"code":"123456","expires":1.0})"};
    if (r.body == R"({"kind":"copy"})") {
      return e2e::FakeReply{200, R"({"name":"<书房>","info":"vesk-pair:a&b","expires":17e11,"host":"h"})"};
    }
    return e2e::FakeReply{409, R"({"error":"尚未开通远程服务"})"};
  });
  fake_->On("POST", "/api/presence", 200, R"({"ok":true})");
  // `_pair` reports a failure as JSON on standard output with exit code 0, so its caller reads one
  // stream and looks for an `error` member.
  table({
      {{"_code"}, "123456\n", "", 0},
      {{"_app", "code"}, "123456\n", "", 0},
      {{"_pair"}, "{\"error\":\"尚未开通远程服务\"}\n", "", 0},
      {{"_app", "pair", "copy"},
       "{\"expires\":1700000000000,\"host\":\"h\",\"info\":\"vesk-pair:a\\u0026b\",\"name\":\"\\u003c书房\\u003e\"}\n",
       "", 0},
      {{"_presence", "on"}, "", "", 0},
      {{"_app", "presence", "off"}, "", "", 0},
      {{"_presence"}, "", "", 0},
  });
  EXPECT_EQ(bodies("/api/code"),
            (Strs{R"({"kind":"local"})", R"({"kind":"local"})", R"({"kind":"screen"})", R"({"kind":"copy"})"}));
  // Only `on` sends true here; `off` and a missing argument both send false.
  EXPECT_EQ(bodies("/api/presence"), (Strs{R"({"front":true})", R"({"front":false})", R"({"front":false})"}));
}

TEST(ClientNoService, EveryWordSaysSo) {
  e2e::VeskCli cli;
  e2e::UseOwnRuntimeDir(cli);
  const std::string down(kNotRunning);
  // None of these words may print to standard output or stay silent when nothing listens,
  // including those that would first have to look up a session or a host.
  for (const Strs& args : std::initializer_list<Strs>{
           {"relay"}, {"relay", "set", "vesk-relay:x"}, {"devices"}, {"revoke", "x"}, {"hosts"}, {"join", "x"},
           {"models"}, {"models", "--host", "2"}, {"group", "list"}, {"group", "add", "a"},
           {"group", "set", "a", "b"}, {"sessions", "move", "a", "--top"}, {"doctor"}, {"_code"},
           {"_presence", "on"}}) {
    expectRun(cli, {args, "", down, 1});
  }
  // The progress line is printed before the request is made, so it comes ahead of the failure on
  // standard error.
  expectRun(cli, {{"relay", "enroll", "CODE"}, "", "正在开通远程服务……\n" + down, 1});
  expectRun(cli, {{"_pair"}, "{\"error\":\"服务未运行，请先运行 vesk start\"}\n", "", 0});
  // `hook` stays silent and succeeds without a service, both with an event on standard input and
  // with none.
  expectRun(cli, {{"hook"}, "", "", 0}, R"({"session_id":"abc12345","hook_event_name":"Stop"})");
  expectRun(cli, {{"hook"}, "", "", 0});
}

// No newline at the end, because it is compared as the output of `relay` and as the last line of
// `status`, each adding its own line breaks.
constexpr std::string_view kNoRelay =
    "远程服务：还没开通远程服务：运行 vesk relay enroll --invite <邀请码>，或在「设置 → 设备」中输入邀请码开通 / 加入已有主机组";

// The real service: the words whose routes it answers today, and the
// refusal of those it does not.
TEST(ClientRealService, Answers) {
  e2e::VeskCli cli;
  // The ports and the runtime folder are set up before `start`, so that the service and the later
  // words of this test share them.
  e2e::UseFreePorts(cli.Home());
  e2e::UseOwnRuntimeDir(cli);
  auto start = cli.Run({"start"});
  ASSERT_TRUE(start) << start.error().message;
  // Fatal, since the rows below expect answers from a running service.
  ASSERT_EQ(start->code, 0) << start->out << start->err;
  for (const Case& c : std::initializer_list<Case>{
           {{"devices"}, "还没有配对的设备\n", "", 0},
           {{"relay"}, std::string(kNoRelay) + "\n", "", 0},
           {{"group", "list"}, "暂无分类\n", "", 0},
           {{"group", "list", "--json"}, "[]\n", "", 0},
           {{"sessions", "move", "nobody", "--top"}, "", "没有找到会话「nobody」\n", 1},
           // A pairing string needs the relay host name this fresh home lacks.
           {{"_pair", "copy"}, "{\"error\":\"远程服务未开通：请使用邀请码开通或加入已有主机组\"}\n", "", 0},
           {{"hook"}, "", "", 0},
       }) {
    expectRun(cli, c);
  }
  // The group summary: this host alone, in slot 1.
  auto hosts = cli.Run({"hosts"});
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->code, 0) << hosts->err;
  // The host's name depends on the machine, so only the padded slot before it and the mark for
  // this host after it are checked.
  EXPECT_TRUE(hosts->out.starts_with(" 1  ") && hosts->out.ends_with("（本机）\n")) << hosts->out;
  // The doctor report of this host: the real platform, every registered
  // agent, and no path of the data home left in it.
  auto doctor = cli.Run({"doctor", "--json"});
  ASSERT_TRUE(doctor);
  EXPECT_EQ(doctor->code, 0) << doctor->err;
  auto report = jsx::Decode(doctor->out);
  ASSERT_TRUE(report) << doctor->out;
  EXPECT_EQ(jsx::Str(jsx::Get(*report, "os")), "linux");
  EXPECT_FALSE(jsx::Str(jsx::Get(*report, "arch")).empty());
  const jsx::List* agents = jsx::Get(*report, "agents").AsList();
  // AsList gives null when the member is not a list, and front() needs at least one element, so
  // both are ruled out before the first agent is read.
  ASSERT_TRUE(agents && !agents->empty()) << doctor->out;
  EXPECT_EQ(jsx::Str(jsx::Get(agents->front(), "kind")), "claude");
  // Searches the raw output rather than single members, so the path is caught wherever in the
  // report it might appear.
  EXPECT_EQ(doctor->out.find(cli.Home()), std::string::npos) << doctor->out;
  auto text = cli.Run({"doctor"});
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->out.starts_with("Vesk 自诊断（已脱敏）\n版本：")) << text->out;

  auto status = cli.Run({"status"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(status->out.starts_with("服务运行中\n")) << status->out;
  // The relay line comes last, from the service: this home has no relay.
  EXPECT_TRUE(status->out.ends_with("\n" + std::string(kNoRelay) + "\n")) << status->out;
  auto stop = cli.Run({"stop"});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->out, "服务已停止\n");
  auto after = cli.Run({"status"});
  ASSERT_TRUE(after);
  // The exit code and the full text of `status` on a stopped service are left open; the check is
  // only that it does not show the message for an endpoint that is not implemented.
  EXPECT_EQ(after->out.find("该接口尚未实现"), std::string::npos) << after->out;
}

}  // namespace
}  // namespace vesk
