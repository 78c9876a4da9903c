// The session routes on a running service, called over its admin socket:
// creation, the send pipeline, answers, categories, disabled agents, the
// listings and the hook receiver, with fake providers.
#include "server/sessions/sessions_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "osutil/procgroup.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

using ::testing::HasSubstr;
using testing::Answer;
namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using testing::Body;

class SessionsAPITest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    claude_ = AddProvider("claude", "Claude Code");
    codex_ = AddProvider("codex", "Codex");
    Start();
    work_ = tmp_.Path("work");
    fs::create_directories(work_);
  }

  // A stored session of `agent` working in `work_`.
  std::string Listed(std::string id, std::string agent = "claude") {
    AddSession(id, {.workspace = work_, .agent = agent == "claude" ? "" : agent});
    return id;
  }

  Answer Send(std::string_view id, const std::string& body) {
    return Call("POST", fmt::format("/api/sessions/{}/send", id), body);
  }

  std::shared_ptr<fakes::FakeProvider> claude_, codex_;
  std::string work_;
};

// ---- creation -----------------------------------------------------------------

TEST_F(SessionsAPITest, CreateRefusesBadBodiesAndWritesNothing) {
  ASSERT_EQ(Call("POST", "/api/agents/toggle", Body({{"agent", "codex"}, {"enabled", false}})).status, 200);
  const std::string list = state().list->file(), groupsFile = state().groups->file();
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"unknown agent", Body({{"agent", "foo"}}), 400, "不支持的 Agent"},
      {"agent of another type", R"({"agent": 5})", 400, "不支持的 Agent"},
      {"disabled agent", Body({{"agent", "Codex "}}), 409, "已停用 Codex，可在设置中重新接入"},
      {"category too long", Body({{"group", std::string(31, 'x')}}), 400, "分类名称不能超过 30 个字"},
      {"reserved category", Body({{"group", "__ungrouped__"}}), 400, "分类名称不能使用保留字"},
      {"not an object body", "[1, 2", 400, "请求内容无法解析"},
      {"huge prompt", Body({{"prompt", std::string(300'000, 'a')}}), 413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", "/api/sessions", c.body);
    EXPECT_EQ(a.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(a.error(), c.error);
    }
  }
  EXPECT_EQ(claude_->Count("Create") + codex_->Count("Create"), 0u);
  EXPECT_FALSE(fs::exists(list));
  EXPECT_FALSE(fs::exists(groupsFile));
}

TEST_F(SessionsAPITest, CreateHandsTheRequestToTheProviderAndFinishes) {
  Answer a = Call("POST", "/api/sessions",
                  Body({{"workspace", work_}, {"prompt", "hi"}, {"model", "opus"}, {"fast", "true"},
                        {"skipPermissions", true}, {"group", "  工作 "}}));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = jsx::Str(jsx::Get(a.json(), "session"));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "model")), "opus");
  EXPECT_TRUE(jsx::Get(a.json(), "problem").IsAbsent());
  auto fake = claude_->Session(id);
  ASSERT_TRUE(fake);
  EXPECT_TRUE(fake->fast);
  ASSERT_EQ(fake->sent.size(), 1u);
  EXPECT_TRUE(fake->sent[0].Admin);  // the admin socket is a trusted caller
  // The category exists now and waits for the session's entry.
  EXPECT_TRUE(state().groups->Has("工作"));
  EXPECT_EQ(state().pending->Peek(id), "工作");
  EXPECT_EQ(state().order->Snapshot().ids.front(), id);
}

// What an agent creates from inside a session that asks for permissions asks
// too, for every agent kind, whether it names that session as parent, names
// none (`--top`) or names another one.
TEST_F(SessionsAPITest, CreateFromAnAskingSessionNeverSkipsPermissions) {
  AddSession("asking0001", {.workspace = work_, .requirePermissions = true});
  AddSession("oldentry01", {.workspace = work_});  // says neither
  AddSession("skipping01", {.workspace = work_, .skipPermissions = true});
  struct Case {
    const char* name;
    std::string agent, caller, parent, skip;
    std::string want;
  } cases[] = {
      {"caller asks, top-level", "codex", "asking0001", "", "1", "0"},
      {"caller asks, no skip value", "codex", "asking0001", "", "", "0"},
      {"caller asks, another parent", "claude", "asking0001", "skipping01", "true", "0"},
      {"parent asks, no caller", "claude", "", "asking0001", "", "0"},
      {"old entry counts as asking", "codex", "oldentry01", "", "1", "0"},
      {"caller skips", "codex", "skipping01", "", "1", "1"},
      {"caller unknown here", "codex", "elsewhere01", "", "", ""},
      {"caller not an id", "claude", "../asking0001", "", "1", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = jsx::Obj({{"agent", c.agent}, {"workspace", work_}, {"parent", c.parent}});
    if (!c.caller.empty()) body->Set("caller", c.caller);
    if (!c.skip.empty()) body->Set("skipPermissions", c.skip);
    Answer a = Call("POST", "/api/sessions", jsx::Marshal(jsx::Value(body)).value());
    ASSERT_EQ(a.status, 200) << a.body;
    auto& p = c.agent == "codex" ? codex_ : claude_;
    auto made = p->Session(jsx::Str(jsx::Get(a.json(), "session")));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->skipPermissions, c.want);
  }
}

// A process an agent runs gets a session that asks for permissions, whatever
// it asks for and whichever session it names as its own; the person's own
// call still skips them.
TEST_F(SessionsAPITest, CreateFromAnAgentsProcessAlwaysAsks) {
  AddSession("skipping01", {.workspace = work_, .skipPermissions = true});
  struct Case {
    const char* name;
    std::string caller, skip;
  } cases[] = {
      {"skip asked, no caller", "", "1"},
      {"skip asked, caller that skips", "skipping01", "1"},
      {"no skip value (skips by default), no caller", "", ""},
      {"skip asked, caller unknown here", "elsewhere01", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = jsx::Obj({{"agent", "codex"}, {"workspace", work_}});
    if (!c.caller.empty()) body->Set("caller", c.caller);
    if (!c.skip.empty()) body->Set("skipPermissions", c.skip);
    Answer a = CallAsAgent("POST", "/api/sessions", jsx::Marshal(jsx::Value(body)).value());
    ASSERT_EQ(a.status, 200) << a.body;
    auto made = codex_->Session(jsx::Str(jsx::Get(a.json(), "session")));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->skipPermissions, "0");
  }
  Answer mine =
      Call("POST", "/api/sessions", Body({{"agent", "codex"}, {"workspace", work_}, {"skipPermissions", "1"}}));
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(codex_->Session(jsx::Str(jsx::Get(mine.json(), "session")))->skipPermissions, "1");
}

TEST_F(SessionsAPITest, CreateFailuresAndTrustWaits) {
  claude_->FailOn("Create", agent::NewFail(410, "文件夹不存在：/nope"), 1);
  Answer gone = Call("POST", "/api/sessions", Body({{"workspace", "/nope"}}));
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.error(), "文件夹不存在：/nope");

  claude_->SetCreateRes(agent::CreateRes{.TrustPid = 4242});
  Answer trust = Call("POST", "/api/sessions", Body({{"workspace", work_}, {"group", "甲"}}));
  EXPECT_EQ(trust.status, 409);
  EXPECT_EQ(trust.error(), "新会话需要确认文件夹信任权限，请在 Vesk 侧栏或电脑端处理");
  EXPECT_EQ(jsx::Num(jsx::Get(trust.json(), "trust")), 4242);
  EXPECT_EQ(state().pending->TakeTrust(4242), "甲");

  // A child's category comes from its parent: nothing is parked.
  claude_->SetCreateRes(agent::CreateRes{.TrustPid = 4243, .TrustMsg = "请确认"});
  Answer child = Call("POST", "/api/sessions", Body({{"parent", "parent0001"}, {"group", "甲"}}));
  EXPECT_EQ(child.error(), "请确认");
  EXPECT_EQ(state().pending->TakeTrust(4243), "");

  claude_->SetCreateRes(agent::CreateRes{});
  Answer empty = Call("POST", "/api/sessions", "{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"session":""})");
  EXPECT_TRUE(state().order->Snapshot().ids.empty());
}

// ---- sending ------------------------------------------------------------------

TEST_F(SessionsAPITest, SendRefusesBadMessagesBeforeTheProvider) {
  const std::string id = Listed("sess00000001");
  jsx::List many(201, jsx::Value(jsx::Obj({{"text", "x"}})));
  struct Case {
    std::string name, session, body;
    int status;
    std::string error;
  } cases[] = {
      {"empty text", id, Body({{"text", "   "}}), 400, "消息不能为空"},
      {"too long", id, Body({{"text", std::string(50'001, 'a')}}), 400, "内容过长"},
      {"too many parts", id, Body({{"text", "x"}, {"parts", jsx::Value(many)}}), 400, "附件过多"},
      {"missing picture", id,
       Body({{"text", "x"}, {"parts", jsx::Value(jsx::List{jsx::Obj({{"image", work_ + "/gone.png"}})})}}), 400,
       "附件不存在：gone.png"},
      {"relative picture", id,
       Body({{"text", "x"}, {"parts", jsx::Value(jsx::List{jsx::Obj({{"image", "a.png"}})})}}), 400,
       "附件的路径无效"},
      {"unregistered agent", Listed("sess00000002", "gone"), Body({{"text", "hi"}}), 404, "会话不存在"},
      {"bad id", "a%2Fb", Body({{"text", "hi"}}), 404, "会话不存在"},
      {"parts not a list", id, Body({{"parts", "x.png"}}), 400, "消息不能为空"},
      {"part not an object", id, Body({{"text", "x"}, {"parts", jsx::Value(jsx::List{"x.png"})}}), 400,
       "附件的路径无效"},
      {"huge body", id, Body({{"text", std::string(300'000, 'a')}}), 413, "内容过长"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Send(c.session, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(claude_->Count("Send"), 0u);
  ASSERT_EQ(Call("POST", "/api/agents/toggle", Body({{"agent", "claude"}, {"enabled", false}})).status, 200);
  Answer off = Send(id, Body({{"text", "hi"}}));
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.error(), "已停用 Claude Code，可在设置中重新接入");
}

// A command still running when the service stops ends with it, also what
// it started in a session of its own.
TEST_F(SessionsAPITest, AStoppingServiceEndsARunningShellCommandAndWhatItDetached) {
  const std::string id = Listed("shell0000003");
  const std::string pidFile = work_ + "/bg.pid";
  std::jthread send([&] {
    (void)Send(id, Body({{"text", "!setsid -f sh -c 'echo $$ > " + pidFile + ".new; mv " + pidFile + ".new " +
                                      pidFile + "; exec sleep 600'; sleep 600"}}));
  });
  ASSERT_TRUE(testing::Eventually([&] {
    std::error_code ec;
    auto n = fs::file_size(pidFile, ec);
    return !ec && n > 0;
  }, std::chrono::seconds(20)));
  std::ifstream in(pidFile);
  int bg = 0;
  in >> bg;
  ASSERT_GT(bg, 0);
  srv_.Stop();
  EXPECT_TRUE(testing::Eventually([&] { return !osutil::ProcessAlive(bg); }, std::chrono::seconds(20)));
  if (osutil::ProcessAlive(bg)) ::kill(bg, SIGKILL);
}

TEST_F(SessionsAPITest, SendOfAnUnknownSessionGoesToClaudeCode) {
  Answer a = Send("brandnew0001", Body({{"text", "hello"}}));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(claude_->CallsOf("Send").at(0).session, "brandnew0001");
  Answer codex = Send(Listed("codex0000001", "codex"), Body({{"text", "hi"}}));
  EXPECT_EQ(codex.status, 200);
  EXPECT_EQ(codex_->Count("Send"), 1u);
}

TEST_F(SessionsAPITest, SendRoutesShellCommandsAwayFromTheAgent) {
  const std::string id = Listed("shell0000001");
  Answer a = Send(id, Body({{"text", "!  echo hi; exit 3"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "text")), "! echo hi; exit 3");
  EXPECT_TRUE(*jsx::Get(a.json(), "shell").AsBool());
  EXPECT_EQ(jsx::Num(jsx::Get(a.json(), "exitCode")), 3);
  const jsx::Value reply = a.json();
  const jsx::List* items = jsx::Get(reply, "items").AsList();
  ASSERT_TRUE(items && items->size() == 2) << a.body;
  EXPECT_EQ(jsx::Str(jsx::Get((*items)[1], "text")), "hi");
  EXPECT_THAT(jsx::Str(jsx::Get((*items)[0], "id")), HasSubstr(".sh1.0"));
  EXPECT_EQ(claude_->Count("Send"), 0u);
  EXPECT_THAT(ReadAll(home_ + "/shell/" + id + ".jsonl"), HasSubstr(R"("cmd":"echo hi; exit 3")"));

  // With an attachment, or for a sibling-app session, "!" is just text.
  fs::path pic = fs::path(work_) / "p.png";
  std::ofstream(pic) << "png";
  Answer withPart = Send(id, Body({{"text", "!ls"}, {"parts", jsx::Value(jsx::List{jsx::Obj({{"image", pic.string()}})})}}));
  EXPECT_EQ(withPart.status, 200);
  EXPECT_EQ(claude_->Count("Send"), 1u);
  agent::Info info = claude_->Info(agent::Ctx::Background());
  info.Caps.Fernhop = true;
  claude_->SetInfo(info);
  EXPECT_EQ(Send(id, Body({{"text", "!ls"}})).status, 200);
  EXPECT_EQ(claude_->Count("Send"), 2u);

  // A session whose folder is gone runs nothing and stores nothing.
  info.Caps.Fernhop = false;
  claude_->SetInfo(info);
  AddSession("shell0000002", {.workspace = work_ + "/deleted"});
  Answer gone = Send("shell0000002", Body({{"text", "!ls"}}));
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(gone.error(), "会话工作目录不存在，无法执行终端命令");
  EXPECT_FALSE(fs::exists(home_ + "/shell/shell0000002.jsonl"));
  EXPECT_EQ(Send(id, Body({{"text", "!   "}})).error(), "请输入要执行的终端命令");
}

TEST_F(SessionsAPITest, SendCarriesTheHandOffBlockOnceAndKeepsItOnFailure) {
  const std::string id = Listed("handoff00001");
  const std::string block = "<vesk-handoff-context>\n背景\n</vesk-handoff-context>";
  state().deferred->Put(id, block);

  // A slash command leaves the block parked.
  ASSERT_EQ(Send(id, Body({{"text", "/compact"}})).status, 200);
  EXPECT_EQ(claude_->CallsOf("Send").back().arg, "/compact");

  // A refused send puts it back.
  claude_->FailOn("Send", agent::NewFail(503, "代理未就绪"), 1);
  Answer refused = Send(id, Body({{"text", "第一条"}}));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.error(), "代理未就绪");

  claude_->SetStatus(id, "idle");
  Answer a = Send(id, Body({{"text", "第一条"}}));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(claude_->CallsOf("Send").back().arg, block + "\n\n第一条");
  EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "text")), "第一条");  // the reply never shows the block
  claude_->SetStatus(id, "idle");
  ASSERT_EQ(Send(id, Body({{"text", "第二条"}})).status, 200);
  EXPECT_EQ(claude_->CallsOf("Send").back().arg, "第二条");

  // A picture alone gets a text part with the block in front.
  fs::path pic = fs::path(work_) / "p.png";
  std::ofstream(pic) << "png";
  state().deferred->Put(id, block);
  claude_->SetStatus(id, "idle");
  ASSERT_EQ(Send(id, Body({{"parts", jsx::Value(jsx::List{jsx::Obj({{"image", pic.string()}})})}})).status, 200);
  const auto sent = claude_->Session(id)->sent.back();
  ASSERT_GE(sent.Parts.size(), 2u);
  EXPECT_EQ(sent.Parts[0].Text, block);
  EXPECT_EQ(sent.Parts[0].Image, "");
  EXPECT_EQ(sent.Parts[1].Image, pic.string());
}

TEST_F(SessionsAPITest, SendNowOnlyForJSONTrue) {
  const std::string id = Listed("queue0000001");
  claude_->SetLive(id, true);
  claude_->SetStatus(id, "busy");
  Answer text = Send(id, Body({{"text", "a"}, {"now", "true"}}));
  EXPECT_TRUE(*jsx::Get(text.json(), "queued").AsBool());
  EXPECT_FALSE(jsx::Str(jsx::Get(text.json(), "id")).empty());
  Answer now = Send(id, Body({{"text", "b"}, {"now", true}}));
  EXPECT_FALSE(*jsx::Get(now.json(), "queued").AsBool());
  EXPECT_TRUE(claude_->Session(id)->sent.back().Now);
}

TEST_F(SessionsAPITest, SendUnarchivesFirst) {
  AddSession("arch00000001", {.workspace = work_, .archived = 5});
  ASSERT_EQ(Send("arch00000001", Body({{"text", "hi"}})).status, 200);
  EXPECT_EQ(state().list->Get("arch00000001")->archived, 0);
  EXPECT_EQ(claude_->Count("OnUnarchive"), 1u);
}

TEST_F(SessionsAPITest, SendRecordsChildReports) {
  const std::string parent = Listed("parent000001");
  AddSession("child0000001", {.title = "检查", .workspace = work_, .parent = parent});
  AddSession("child0000002", {.title = "修复", .workspace = work_, .parent = parent});
  AddSession("child0000003", {.title = "修复", .workspace = work_, .parent = parent});
  AddSession("stranger0001", {.workspace = work_});

  ASSERT_EQ(Send(parent, Body({{"text", "做完了"}, {"from", "stranger0001"}})).status, 200);
  ASSERT_EQ(Send(parent, Body({{"text", "[来自 修复]\n好了"}})).status, 200);  // two children answer to it
  EXPECT_EQ(state().reported->Get("stranger0001"), 0);
  EXPECT_EQ(state().reported->Get("child0000002") + state().reported->Get("child0000003"), 0);

  ASSERT_EQ(Send(parent, Body({{"text", "[来自 检查]\n通过"}})).status, 200);
  EXPECT_GT(state().reported->Get("child0000001"), 0);
  ASSERT_EQ(Send(parent, Body({{"text", "结果"}, {"from", "child0000002"}})).status, 200);
  EXPECT_GT(state().reported->Get("child0000002"), 0);
  EXPECT_GE(state().seen->Get("child0000002"), state().reported->Get("child0000002"));
}

// ---- the other actions --------------------------------------------------------

// A client that goes away ends the provider call it started.
TEST_F(SessionsAPITest, ProviderCallsEndWithTheirClient) {
  const std::string id = Listed("leave0000001", "codex");
  codex_->SetLive(id, true);
  struct Case {
    std::string op, target, body;
  } cases[] = {
      {"Create", "/api/sessions", Body({{"workspace", work_}, {"agent", "codex"}})},
      {"Send", "/api/sessions/" + id + "/send", Body({{"text", "hi"}})},
      {"Open", "/api/sessions/" + id + "/open", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    codex_->DelayOn(c.op, std::chrono::seconds(20));
    auto left = localipc::Call(home_, {.method = "POST", .target = c.target, .body = c.body},
                               {.deadline = localipc::After(std::chrono::milliseconds(300))});
    EXPECT_FALSE(left) << "the client gave up";
    EXPECT_TRUE(testing::Eventually([&] { return codex_->Cancelled(c.op) == 1; }));
    codex_->DelayOn(c.op, std::chrono::milliseconds(0));
  }
}

TEST_F(SessionsAPITest, AnswerKeyModelAndQueue) {
  const std::string id = Listed("answer000001");
  claude_->SetLive(id, true);
  claude_->SetStatus(id, "waiting");
  Answer ok = Call("POST", "/api/sessions/" + id + "/answer",
                   Body({{"tool", "toolu_1"}, {"answers", jsx::Value(jsx::List{"是"})}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(claude_->CallsOf("Answer").at(0).arg, "toolu_1");
  Answer none = Call("POST", "/api/sessions/" + id + "/answer", Body({{"tool", "toolu_2"}}));
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.error(), "当前没有待处理的确认项");
  EXPECT_EQ(Call("POST", "/api/sessions/" + id + "/key", Body({{"key", "f1"}})).error(), "不支持的按键");

  struct Case {
    std::string body;
    int status;
    std::string error;
  } models[] = {
      {Body({{"fast", "true"}}), 400, "快速模式开关格式不正确"},
      {Body({{"model", 3}}), 400, "模型名格式不正确"},
      {Body({{"effort", false}}), 400, "推理强度格式不正确"},
      {"{}", 400, "请指定要修改的配置"},
      {Body({{"model", ""}}), 200, ""},
      {R"({"model": null})", 400, "请指定要修改的配置"},  // null counts as absent
      {R"({"model": null, "effort": null, "fast": true})", 200, ""},
  };
  for (const Case& c : models) {
    SCOPED_TRACE(c.body);
    Answer a = Call("POST", "/api/sessions/" + id + "/model", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  ASSERT_EQ(claude_->Count("SetModelConfig"), 2u);

  claude_->SetStatus(id, "busy");
  Answer queued = Send(id, Body({{"text", "later"}}));
  const std::string qid = jsx::Str(jsx::Get(queued.json(), "id"));
  Answer back = Call("POST", "/api/sessions/" + id + "/unqueue", Body({{"id", qid}}));
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(jsx::Str(jsx::Get(back.json(), "text")), "later");
}

// What a session waits on the person for is the person's to allow: a
// process an agent runs may deny or cancel it, never allow it, by any of the
// routes that settle it. The person's own call still allows.
TEST_F(SessionsAPITest, AnAgentsProcessMayRefuseWhatThePersonIsAskedButNotAllowIt) {
  const std::string id = Listed("waiting00001");
  const std::string key = "/api/sessions/" + id + "/key", answer = "/api/sessions/" + id + "/answer";
  const std::string kRefused = "Agent 不能替你允许待确认的操作，请在 Vesk 中处理";
  struct Case {
    const char* name;
    std::string target, body, op;  // op: the provider call it leads to, "" when refused
  } cases[] = {
      {"enter", key, Body({{"key", "enter"}}), ""},
      {"y", key, Body({{"key", "y"}}), ""},
      {"enter in other letters", key, Body({{"key", " Enter "}}), ""},
      {"a key of no known meaning", key, Body({{"key", "2"}}), ""},
      {"no key", key, "{}", ""},
      {"an answer", answer, Body({{"tool", "toolu_1"}, {"answers", jsx::Value(jsx::List{"是"})}}), ""},
      {"an answer without answers", answer, Body({{"tool", "toolu_1"}}), ""},
      {"a dialog's option", "/api/sessions/" + id + "/choose", Body({{"n", 1}, {"sign", "s"}}), ""},
      {"trusting a folder", "/api/trust", Body({{"pid", 4242}, {"trust", true}}), ""},
      {"esc", key, Body({{"key", "esc"}}), "Key"},
      {"n", key, Body({{"key", "n"}}), "Key"},
      {"ctrl-c", key, Body({{"key", "ctrl-c"}}), "Key"},
      {"declining the questions", answer, Body({{"tool", "toolu_1"}, {"answers", jsx::Value(jsx::List{})}}), "Answer"},
      {"not trusting a folder", "/api/trust", Body({{"pid", 4242}, {"trust", false}}), "Trust"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    claude_->SetLive(id, true);
    claude_->SetStatus(id, "waiting");
    claude_->ClearCalls();
    Answer a = CallAsAgent("POST", c.target, c.body);
    if (c.op.empty()) {
      EXPECT_EQ(a.status, 403) << a.body;
      EXPECT_EQ(a.error(), kRefused);
      for (const char* op : {"Key", "Answer", "Choose", "Trust"}) EXPECT_EQ(claude_->Count(op), 0u) << op;
      EXPECT_EQ(claude_->Session(id)->status, "waiting");
    } else {
      EXPECT_NE(a.status, 403) << a.body;
      EXPECT_EQ(claude_->Count(c.op), 1u);
    }
  }
  claude_->SetStatus(id, "waiting");
  Answer mine = Call("POST", key, Body({{"key", "enter"}}));
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(claude_->Session(id)->status, "busy");
}

TEST_F(SessionsAPITest, DialogAnswersForDisabledKindsChooseDoesNot) {
  const std::string id = Listed("dialog000001", "codex");
  codex_->SetDialog(id, jsx::Value(jsx::Obj({{"title", "保存？"}})));
  ASSERT_EQ(Call("POST", "/api/agents/toggle", Body({{"agent", "codex"}, {"enabled", false}})).status, 200);
  Answer d = Call("GET", "/api/sessions/" + id + "/dialog");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(jsx::Str(jsx::Get(d.json(), "title")), "保存？");
  Answer c = Call("POST", "/api/sessions/" + id + "/choose", Body({{"n", 1.9}}));
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.error(), "已停用 Codex，可在设置中重新接入");
}

// ---- categories ---------------------------------------------------------------

TEST_F(SessionsAPITest, CategoryRoutesAnswerTheirStatusMap) {
  const std::string id = Listed("group0000001");
  AddSession("group0000002", {.workspace = work_, .parent = id});
  AddSession("group0000003", {.workspace = work_, .archived = 9});
  ASSERT_EQ(Call("POST", "/api/groups", Body({{"name", "甲"}})).status, 200);
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"add: same name", "POST", "/api/groups", Body({{"name", "甲"}}), 409, "已存在同名分类"},
      {"add: empty name", "POST", "/api/groups", Body({{"name", " "}}), 400, "分类名称不能为空"},
      {"add: projects as text", "POST", "/api/groups", Body({{"name", "乙"}, {"projects", "a"}}), 400,
       "关联文件夹格式不正确"},
      {"add: sessions of numbers", "POST", "/api/groups", R"({"name":"乙","sessions":[1]})", 400,
       "会话列表格式不正确"},
      {"rename: unknown", "POST", "/api/groups/rename", Body({{"from", "无"}, {"to", "丙"}}), 404, "分类不存在"},
      {"update: unknown", "POST", "/api/groups/update", Body({{"name", "无"}}), 404, "分类不存在"},
      {"reorder: no list", "POST", "/api/groups/reorder", Body({{"names", "甲"}}), 400, "分类排序列表格式不正确"},
      {"delete: unknown", "POST", "/api/groups/delete", Body({{"name", "无"}}), 404, "分类不存在"},
      {"session: unknown", "POST", "/api/sessions/nosuch00001/group", Body({{"group", "甲"}}), 404, "会话不存在"},
      {"session: archived", "POST", "/api/sessions/group0000003/group", Body({{"group", ""}}), 409,
       "会话已归档，恢复后再设置分类"},
      {"session: bad name", "POST", "/api/sessions/" + id + "/group", Body({{"group", "__ungrouped__"}}), 400,
       "分类名称不能使用保留字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }

  // Filing a session files its live descendants; a new name is created.
  Answer filed = Call("POST", "/api/sessions/" + id + "/group", Body({{"group", "新"}}));
  ASSERT_EQ(filed.status, 200) << filed.body;
  EXPECT_EQ(state().list->Get("group0000002")->group, "新");
  EXPECT_TRUE(state().groups->Has("新"));

  Answer renamed = Call("POST", "/api/groups/rename", Body({{"from", "新"}, {"to", "旧"}}));
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(state().list->Get(id)->group, "旧");
  const double stamp = jsx::Num(jsx::Get(renamed.json(), "groupsAt"));
  Answer same = Call("POST", "/api/groups/rename", Body({{"from", "旧"}, {"to", "旧"}}));
  EXPECT_EQ(jsx::Num(jsx::Get(same.json(), "groupsAt")), stamp);

  Answer deleted = Call("POST", "/api/groups/delete", Body({{"name", "旧"}}));
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(jsx::Marshal(jsx::Get(deleted.json(), "sessions")).value_or(""),
            R"(["group0000001","group0000002"])");
  EXPECT_EQ(state().list->Get(id)->group, "");

  Answer first = Call("POST", "/api/groups", Body({{"name", "首"}, {"index", 0}, {"sessions", jsx::Value(jsx::List{"group0000003"})}}));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Get(first.json(), "groups").AsList()->front(), "name")), "首");
  EXPECT_EQ(state().list->Get("group0000003")->group, "首");  // archived sessions listed by name too
  Answer list = Call("GET", "/api/groups");
  EXPECT_EQ(jsx::Get(list.json(), "groups").AsList()->size(), 2u);
}

// Another host's rename may reach this one through the group document before
// the page's request does: the request still moves this host's sessions, and
// a rename to a name that is no group stays refused.
TEST_F(SessionsAPITest, RenameAfterTheGroupListArrivedMovesTheSessions) {
  const std::string id = Listed("group0000011");
  AddSession("group0000012", {.workspace = work_, .parent = id});
  ASSERT_EQ(Call("POST", "/api/sessions/" + id + "/group", Body({{"group", "前端"}})).status, 200);
  const int64_t stamp = state().groups->Snapshot().stamp;
  ASSERT_TRUE(state().groups->ApplySync({groups::Group{.name = "网页"}}, stamp + 10).adopted);

  Answer none = Call("POST", "/api/groups/rename", Body({{"from", "前端"}, {"to", "移动端"}}));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(state().list->Get(id)->group, "前端");

  Answer renamed = Call("POST", "/api/groups/rename", Body({{"from", "前端"}, {"to", "网页"}}));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(state().list->Get(id)->group, "网页");
  EXPECT_EQ(state().list->Get("group0000012")->group, "网页");
  EXPECT_EQ(jsx::Marshal(jsx::Get(renamed.json(), "groups")).value_or(""), R"([{"name":"网页"}])");
}

// ---- listings and hooks -------------------------------------------------------

TEST_F(SessionsAPITest, DisabledKindsLeaveTheListings) {
  auto kinds = [&](std::string_view path) {
    jsx::Value v = Call("GET", path).json();
    return v;
  };
  EXPECT_FALSE(jsx::Get(jsx::Get(kinds("/api/models"), "agents"), "codex").IsAbsent());
  ASSERT_EQ(Call("POST", "/api/agents/toggle", Body({{"agent", "codex"}, {"enabled", false}})).status, 200);
  EXPECT_TRUE(jsx::Get(jsx::Get(kinds("/api/models"), "agents"), "codex").IsAbsent());
  jsx::Value ov = kinds("/api/overview");
  EXPECT_EQ(ov.AsObject()->Keys(), (std::vector<std::string>{"agents", "models"}));
  EXPECT_TRUE(testing::Eventually([&] {
    const jsx::Value now = kinds("/api/overview");
    const jsx::List* agents = jsx::Get(now, "agents").AsList();
    return agents && agents->size() == 1 && jsx::Str(jsx::Get(agents->front(), "kind")) == "claude";
  }));
}

TEST_F(SessionsAPITest, HookReceiver) {
  EXPECT_EQ(Call("POST", "/api/hook", "not json").error(), "请求内容无法解析");
  Answer bad = Call("POST", "/api/hook", R"({"event":"NoSuchEvent","session":"x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "无法识别的事件");
  Answer ok = Call("POST", "/api/hook",
                   R"({"session":"0b6a4bde-0c61-4c1c-9d44-3f0b2b8d1a11","event":"UserPromptSubmit"})");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// ---- disabled agents ----------------------------------------------------------

class DisabledFileTest : public testing::ServiceTest {
 protected:
  void Start(std::string_view file) {
    tmp_.Write("home/disabled-agents.json", file);
    ServiceTest::SetUp();
    AddProvider("claude", "Claude Code");
    codex_ = AddProvider("codex", "Codex");
    AddProvider("agy", "");
    ServiceTest::Start();
  }
  void SetUp() override {}
  Answer Toggle(std::string_view agent, jsx::Value enabled) {
    return Call("POST", "/api/agents/toggle", Body({{"agent", agent}, {"enabled", std::move(enabled)}}));
  }
  std::shared_ptr<fakes::FakeProvider> codex_;
};

TEST_F(DisabledFileTest, NewerFileKeepsItsVersionAndUnknownMembers) {
  Start(R"({"schemaVersion": 3, "disabled": ["agy"], "extra": 1})");
  EXPECT_EQ(DisabledAgents(state()), std::vector<std::string>{"agy"});
  Answer a = Toggle("CODEX", false);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true,"agent":"codex","enabled":false,"disabledAgents":["agy","codex"]})");
  EXPECT_EQ(ReadAll(home_ + "/disabled-agents.json"),
            "{\n  \"disabled\": [\n    \"agy\",\n    \"codex\"\n  ],\n  \"extra\": 1,\n  \"schemaVersion\": 3\n}\n");
  EXPECT_EQ(codex_->Count("Disconnect"), 1u);
  ASSERT_EQ(Toggle("codex", true).status, 200);
  // Once after start (codex was enabled then) and once more on re-enabling.
  EXPECT_TRUE(testing::Eventually([&] { return codex_->Count("Warmup") == 2; }));
}

TEST_F(DisabledFileTest, BareArrayIsReadAndRewrittenAsAnObject) {
  Start(R"(["codex", " "])");
  EXPECT_EQ(DisabledAgents(state()), std::vector<std::string>{"codex"});
  ASSERT_EQ(Toggle("codex", true).status, 200);
  EXPECT_EQ(ReadAll(home_ + "/disabled-agents.json"), "{\n  \"disabled\": [],\n  \"schemaVersion\": 1\n}\n");
}

TEST_F(DisabledFileTest, UndecodableNewerFileRefusesEveryToggle) {
  const std::string file = R"({"schemaVersion": 3, "disabled": "agy"})";
  Start(file);
  EXPECT_TRUE(DisabledAgents(state()).empty());
  Answer a = Toggle("codex", false);
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.error(), HasSubstr("无法保存接入状态："));
  EXPECT_THAT(a.error(), HasSubstr("schemaVersion=3 > 1"));
  EXPECT_EQ(ReadAll(home_ + "/disabled-agents.json"), file);
  EXPECT_FALSE(IsAgentDisabled(state(), "codex"));
}

TEST_F(DisabledFileTest, ToggleRefusals) {
  Start("");
  struct Case {
    std::string body, error;
  } cases[] = {
      {Body({{"agent", " "}, {"enabled", true}}), "请指定 Agent"},
      {Body({{"agent", "foo"}, {"enabled", true}}), "不支持的 Agent"},
      {Body({{"agent", "codex"}, {"enabled", "true"}}), "请求参数无效"},
      {Body({{"agent", "codex"}}), "请求参数无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = Call("POST", "/api/agents/toggle", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(ReadAll(home_ + "/disabled-agents.json"), "");
  // The empty kind is Claude Code; a provider without a display name is
  // named by its kind.
  ASSERT_EQ(Toggle("Claude", false).status, 200);
  EXPECT_TRUE(IsAgentDisabled(state(), ""));
  ASSERT_EQ(Toggle("agy", false).status, 200);
  EXPECT_EQ(DisabledAgentMessage(*ProviderNamed(state(), "agy")), "已停用 agy，可在设置中重新接入");
}

}  // namespace
}  // namespace vesk::server
