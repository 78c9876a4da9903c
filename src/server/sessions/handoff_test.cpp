// Hand-off on a running service with fake providers: preflight and folder
// matching, accept (refusals, the parked context block, repeats), the
// switch on one host with carried attachments, and the switch to a peer
// through a scripted host transport (time-outs, unreachable peers, refusals).
#include "server/sessions/handoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "server/sessions/handoff_context.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Answer;
using testing::Body;
namespace fs = std::filesystem;

class HandoffTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    claude_ = AddProvider("claude", "Claude Code");
    codex_ = AddProvider("codex", "Codex");
    home_dir_ = tmp_.Path("user");
    work_ = home_dir_ + "/code/demo/app";
    fs::create_directories(work_);
    user_home_.emplace("HOME", home_dir_);
    Start();
  }

  // A stored Claude Code session in `work_`, live and idle.
  std::string Origin(std::string id = "origin-0001") {
    AddSession(id, {.title = "修登录", .workspace = work_});
    claude_->SetLive(id, true);
    claude_->SetHistory(id, {{.ID = "1", .Kind = "user", .Text = "登录页报错了"},
                             {.ID = "2", .Kind = "text", .Text = "已修好。下一步：补测试"}});
    (void)state().order->Prepend(id);
    return id;
  }

  // The peer of slot 2 answers through `fn`.
  void Peer(std::function<Result<GroupGate::PeerReply>(std::string_view path, std::string_view body)> fn) {
    state().group.hosts = [] {
      return jsx::List{jsx::Value(jsx::Obj({{"id", "aaaa0001"}, {"slot", 1}, {"name", "desk"}})),
                       jsx::Value(jsx::Obj({{"id", "bbbb0002"}, {"slot", 2}, {"name", "studio.local"}}))};
    };
    state().group.me = [] { return jsx::Obj({{"id", "aaaa0001"}, {"slot", 1}, {"name", "desk"}}); };
    state().group.request = [fn](int64_t, std::string_view path, std::string_view body, std::chrono::milliseconds) {
      return fn(path, body);
    };
  }

  Answer Post(std::string_view path, const std::string& body) { return Call("POST", path, body); }

  std::shared_ptr<fakes::FakeProvider> claude_, codex_;
  std::string home_dir_, work_;
  std::optional<testkit::ScopedEnv> user_home_;
};

TEST_F(HandoffTest, PreflightRefusalsAndTheSameHost) {
  const std::string id = Origin();
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"no session", Body({}), 400, "会话编号不正确"},
      {"bad id", Body({{"session", "../x"}}), 400, "会话编号不正确"},
      {"unknown session", Body({{"session", "nosuch-0001"}}), 404, "会话不存在"},
      {"unknown host", Body({{"session", id}, {"targetHostSlot", 7}}), 404, "目标电脑不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Post("/api/handoff/preflight", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  Answer a = Post("/api/handoff/preflight", Body({{"session", id}}));
  ASSERT_EQ(a.status, 200) << a.body;
  jsx::Value v = a.json();
  EXPECT_EQ(jsx::Str(jsx::Get(v, "matchReason")), "same-host");
  EXPECT_EQ(jsx::Str(jsx::Get(v, "matchedDir")), work_);
  EXPECT_TRUE(jsx::Truthy(jsx::Get(v, "targetOnline")));
  EXPECT_FALSE(jsx::Truthy(jsx::Get(v, "hasPendingChanges")));
}

TEST_F(HandoffTest, PreflightAcrossHostsFoldsPeerTroubleIntoTheReply) {
  const std::string id = Origin();
  std::string asked;
  Peer([&](std::string_view path, std::string_view body) -> Result<GroupGate::PeerReply> {
    asked = std::string(path) + " " + std::string(body);
    return GroupGate::PeerReply{200, R"({"ok":true,"matchedDir":"/there/app","matchReason":"relative"})"};
  });
  Answer a = Post("/api/handoff/preflight", Body({{"session", id}, {"targetHostId", "bbbb0002"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "matchedDir")), "/there/app");
  EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "targetHostName")), "studio");
  EXPECT_THAT(asked, HasSubstr(R"("relCwd":"code/demo/app")"));
  EXPECT_THAT(asked, HasSubstr(R"("baseName":"app")"));

  for (auto reply : {Result<GroupGate::PeerReply>(Fail(Code::kTimeout, "slow")),
                     Result<GroupGate::PeerReply>(GroupGate::PeerReply{503, "{}"})}) {
    Peer([&](std::string_view, std::string_view) { return reply; });
    Answer b = Post("/api/handoff/preflight", Body({{"session", id}, {"targetHostSlot", 2}}));
    ASSERT_EQ(b.status, 200);
    EXPECT_FALSE(jsx::Truthy(jsx::Get(b.json(), "targetOnline")));
    EXPECT_EQ(jsx::Str(jsx::Get(b.json(), "matchReason")), "none");
  }
}

TEST_F(HandoffTest, MatchDirPrefersTheSamePlaceUnderHomeThenAKnownFolderOfThatName) {
  AddSession("known-0001", {.workspace = work_});
  struct Case {
    std::string rel, base, dir, reason;
  } cases[] = {
      {"/code/demo/app", "app", work_, "relative"},
      {"code/../code/demo/app", "APP", work_, "recent"},  // ".." is never joined
      {"elsewhere/app", "App", work_, "recent"},
      {"", "nothing-like-it", "", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel + " " + c.base);
    Answer a = Post("/api/handoff/match-dir", Body({{"relCwd", c.rel}, {"baseName", c.base}}));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "matchedDir")), c.dir);
    EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "matchReason")), c.reason);
  }
}

TEST_F(HandoffTest, AcceptRefusesBadRequestsAndCreatesNothing) {
  ASSERT_EQ(Post("/api/agents/toggle", Body({{"agent", "codex"}, {"enabled", false}})).status, 200);
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"empty body", "", 400, "目标文件夹不存在"},
      {"not json", "{", 400, "请求内容无法解析"},
      {"wrong member type", R"({"workspace": 3})", 400, "请求内容无法解析"},
      {"unknown agent", Body({{"agent", "nope"}, {"workspace", work_}}), 400, "不支持的 Agent"},
      {"disabled agent", Body({{"agent", "codex"}, {"workspace", work_}}), 409, "已停用 Codex，可在设置中重新接入"},
      {"relative folder", Body({{"workspace", "code/demo"}}), 400, "目标文件夹不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Post("/api/handoff/accept", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  EXPECT_EQ(claude_->Count("Create") + codex_->Count("Create"), 0u);

  claude_->SetCreateRes(agent::CreateRes{.TrustPid = 4242});
  Answer a = Post("/api/handoff/accept", Body({{"workspace", work_}}));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(jsx::Num(jsx::Get(a.json(), "trust")), 4242);
  EXPECT_TRUE(state().list->All().empty());
}

TEST_F(HandoffTest, AcceptWithADeferredPromptParksTheBlockForTheFirstSend) {
  const std::string block = "<vesk-handoff-context>\n背景\n</vesk-handoff-context>";
  Answer a = Post("/api/handoff/accept", Body({{"workspace", work_},
                                               {"title", std::string(70, 'x')},
                                               {"deferPrompt", true},
                                               {"prompt", block + "\n\n你好"},
                                               {"handoffContext", block}}));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = jsx::Str(jsx::Get(a.json(), "session"));
  EXPECT_TRUE(claude_->Session(id)->sent.empty());
  auto e = state().list->Get(id);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->title, std::string(59, 'x') + "…");

  ASSERT_EQ(Call("POST", "/api/sessions/" + id + "/send", Body({{"text", "开始吧"}})).status, 200);
  ASSERT_EQ(claude_->Session(id)->sent.size(), 1u);
  EXPECT_EQ(claude_->Session(id)->sent[0].Text, block + "\n\n开始吧");
}

TEST_F(HandoffTest, ARepeatedAcceptAnswersTheContinuationItMade) {
  sessions::ContinuedFrom from{.sessionId = "origin-0001", .hostSlot = 1, .hostId = "aaaa0001",
                               .switchedAt = "2026-12-31T19:00:00+00:00"};
  HandoffAcceptReq req{.workspace = work_, .agent = "codex", .prompt = "hi", .continuedFrom = from};
  const std::string body = jsx::Marshal(jsx::Value(ToJSON(req))).value();
  Answer first = Post("/api/handoff/accept", body);
  ASSERT_EQ(first.status, 200) << first.body;
  Answer again = Post("/api/handoff/accept", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(jsx::Str(jsx::Get(again.json(), "session")), jsx::Str(jsx::Get(first.json(), "session")));
  EXPECT_EQ(codex_->Count("Create"), 1u);
  EXPECT_EQ(state().list->All().size(), 1u);

  // Another switch of the same origin is a new continuation.
  req.continuedFrom->switchedAt = "2026-12-31T19:05:00+00:00";
  Answer later = Post("/api/handoff/accept", jsx::Marshal(jsx::Value(ToJSON(req))).value());
  ASSERT_EQ(later.status, 200);
  EXPECT_NE(jsx::Str(jsx::Get(later.json(), "session")), jsx::Str(jsx::Get(first.json(), "session")));
}

// Accepts of one origin run one at a time; those of another origin do not
// wait behind a slow create.
TEST_F(HandoffTest, AcceptsOfOtherOriginsDoNotWaitForASlowCreate) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> creates{0};
  codex_->OnCall("Create", [&](const fakes::Call&) {
    if (creates.fetch_add(1) == 0) released.wait();
  });
  auto accept = [&](std::string origin) {
    sessions::ContinuedFrom from{.sessionId = origin, .hostSlot = 1, .hostId = "aaaa0001",
                                 .switchedAt = "2026-12-31T19:00:00+00:00"};
    HandoffAcceptReq req{.workspace = work_, .agent = "codex", .continuedFrom = from};
    return Post("/api/handoff/accept", jsx::Marshal(jsx::Value(ToJSON(req))).value());
  };
  auto slow = std::async(std::launch::async, [&] { return accept("origin-0001"); });
  ASSERT_TRUE(testing::Eventually([&] { return creates.load() == 1; }));
  auto other = std::async(std::launch::async, [&] { return accept("origin-0002"); });
  const bool passed = testing::Eventually([&] { return creates.load() == 2; });
  release.set_value();
  EXPECT_TRUE(passed) << "the second origin's accept waited for the first one's create";
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_EQ(other.get().status, 200);
}

// A switch retried after its reply was lost (a time-out) names its first
// switch time again, so the target answers the continuation it made.
TEST_F(HandoffTest, ARetriedSwitchReusesItsFirstSwitchTime) {
  const std::string id = Origin();
  const std::string body = Body({{"session", id}, {"targetAgent", "codex"}, {"archiveOrigin", false}});
  Answer first = Post("/api/handoff/switch", body);
  ASSERT_EQ(first.status, 200) << first.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // switch times count whole seconds
  Answer again = Post("/api/handoff/switch", body);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(jsx::Str(jsx::Get(again.json(), "session")), jsx::Str(jsx::Get(first.json(), "session")));
  EXPECT_EQ(jsx::Str(jsx::Path(again.json(), {"continuedFrom", "switchedAt"})),
            jsx::Str(jsx::Path(first.json(), {"continuedFrom", "switchedAt"})));
  EXPECT_EQ(codex_->Count("Create"), 1u);
}

TEST_F(HandoffTest, SwitchRefusals) {
  const std::string id = Origin();
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  } cases[] = {
      {"no session", Body({{"targetAgent", "codex"}}), 400, "会话编号不正确"},
      {"unknown session", Body({{"session", "nosuch-0001"}, {"targetAgent", "codex"}}), 404, "会话不存在"},
      {"no agent", Body({{"session", id}}), 400, "请指定目标 Agent"},
      {"too long", Body({{"session", id}, {"targetAgent", "codex"}, {"firstText", std::string(50'001, 'a')}}), 400,
       "内容过长"},
      {"unknown host", Body({{"session", id}, {"targetAgent", "codex"}, {"targetHostSlot", 9}}), 404,
       "目标电脑不存在"},
      {"same agent here", Body({{"session", id}, {"targetAgent", " Claude"}}), 400, "同电脑同 Agent 请直接切换模型"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Post("/api/handoff/switch", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  AddSession("asking-0001", {.workspace = work_, .agent = "codex"});
  codex_->SetLive("asking-0001", true);
  codex_->SetStatus("asking-0001", "waiting");
  Invalidate(state());
  EXPECT_EQ(Post("/api/handoff/switch", Body({{"session", "asking-0001"}, {"targetAgent", "claude"}})).error(),
            "当前有待确认事项，请先处理后再切换");
  EXPECT_EQ(codex_->Count("Create") + claude_->Count("Create"), 0u);
  EXPECT_EQ(state().list->Get(id)->archived, 0);
}

TEST_F(HandoffTest, SwitchOnThisHostContinuesWithTheOtherAgentAndCarriesAttachments) {
  const std::string id = Origin();
  AddSession("child-0001", {.workspace = work_, .parent = id});
  codex_->SetCaps(agent::Caps{.Attach = true, .PromptOnCreate = true});
  // One file of the folder, one the user uploaded to the origin, one missing;
  // and what no send may attach either: an environment file, a key, a
  // hard link and a path relative to the folder.
  std::ofstream(work_ + "/notes.md") << "notes";
  const fs::path up = fs::path(home_) / "uploads" / id;
  fs::create_directories(up);
  std::ofstream(up / "shot.png") << "png-bytes";
  const std::string inFolder = work_ + "/notes.md", uploaded = (up / "shot.png").string();
  std::ofstream(work_ + "/.env") << "TOKEN=x";
  std::ofstream(work_ + "/server.pem") << "key";
  std::ofstream(work_ + "/twin.txt") << "twin";
  fs::create_hard_link(work_ + "/twin.txt", work_ + "/twin-link.txt");
  const std::vector<std::string> refused = {work_ + "/.env", work_ + "/server.pem", work_ + "/twin-link.txt", "notes.md"};

  jsx::List carry{inFolder, uploaded, work_ + "/gone.txt", inFolder};
  for (const std::string& r : refused) carry.emplace_back(r);
  Answer a = Post("/api/handoff/switch",
                  Body({{"session", id},
                        {"targetAgent", "codex"},
                        {"targetModel", "gpt-5"},
                        {"firstText", "继续\x01"},
                        {"carryPaths", carry}}));
  ASSERT_EQ(a.status, 200) << a.body;
  jsx::Value v = a.json();
  const std::string nid = jsx::Str(jsx::Get(v, "session"));
  EXPECT_EQ(jsx::Str(jsx::Get(v, "agent")), "codex");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(v, "archivedOrigin")));
  EXPECT_EQ(jsx::Str(jsx::Path(v, {"continuedFrom", "sessionId"})), id);
  EXPECT_EQ(jsx::Str(jsx::Path(v, {"continuedFrom", "agentName"})), "Claude Code");

  // The first message: the context block, a blank line, the user's text.
  const std::string prompt = codex_->Session(nid)->sent.at(0).Text;
  EXPECT_THAT(prompt, StartsWith("<vesk-handoff-context>"));
  EXPECT_THAT(prompt, HasSubstr("补测试"));
  EXPECT_THAT(prompt, ::testing::EndsWith("</vesk-handoff-context>\n\n继续"));

  const jsx::Value& carried = jsx::Get(v, "carriedPaths");
  EXPECT_EQ(jsx::Str(jsx::Get(carried, inFolder)), fs::canonical(inFolder).string());
  const std::string copy = jsx::Str(jsx::Get(carried, uploaded));
  EXPECT_THAT(copy, HasSubstr("/uploads/" + nid + "/"));
  std::ifstream in(copy);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "png-bytes");
  EXPECT_TRUE(jsx::Get(carried, work_ + "/gone.txt").IsAbsent());
  for (const std::string& r : refused) EXPECT_TRUE(jsx::Get(carried, r).IsAbsent()) << r;

  auto ne = state().list->Get(nid);
  ASSERT_TRUE(ne && ne->continuedFrom);
  EXPECT_EQ(ne->continuedFrom->sessionId, id);
  EXPECT_EQ(ne->agent, "codex");
  EXPECT_EQ(state().list->Get("child-0001")->parent, nid);
  EXPECT_GT(state().list->Get(id)->archived, 0);
  std::vector<std::string> order = state().order->Get();
  EXPECT_EQ(std::count(order.begin(), order.end(), id), 0);
  EXPECT_EQ(std::count(order.begin(), order.end(), nid), 1);
  EXPECT_TRUE(testing::Eventually([&] { return claude_->Count("Close") == 1; }));
}

// An origin whose turn is still running after the interrupt's wait is closed
// all the same: it never comes back from the archive to run on beside its
// continuation.
TEST_F(HandoffTest, SwitchClosesAnOriginStillBusyAfterTheInterrupt) {
  const std::string id = "origin-0002";
  AddSession(id, {.title = "跑测试", .workspace = work_, .agent = "claude"});
  claude_->SetStatus(id, "busy");
  claude_->FailOn("Key", agent::NewFail(500, "打断失败"));  // the turn goes on
  Invalidate(state());
  (void)Overview();
  ASSERT_EQ(RowOf(state(), id)->status, "busy");
  Answer a = Post("/api/handoff/switch", Body({{"session", id}, {"targetAgent", "codex"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(claude_->Count("Key"), 1u);
  ASSERT_TRUE(testing::Eventually([&] { return claude_->Count("OnArchive") == 1; }));
  EXPECT_EQ(claude_->Count("Close"), 1u);
  EXPECT_GT(state().list->Get(id)->archived, 0) << "the origin stays archived";
}

// A continuation that a process an agent runs asks for, by a switch on this
// host or an accept, asks for permissions, as does one that another host
// asks for on behalf of its agent ("askPermissions"); a switch to another
// host tells it so. The person's does not ask.
TEST_F(HandoffTest, WhatAnAgentsProcessContinuesAsks) {
  auto made = [&](const Answer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    auto s = codex_->Session(jsx::Str(jsx::Get(a.json(), "session")));
    return s ? s->skipPermissions : std::string("(none)");
  };
  EXPECT_EQ(made(CallAsAgent("POST", "/api/handoff/switch",
                             Body({{"session", Origin("origin-0003")}, {"targetAgent", "codex"}}))),
            "0");
  EXPECT_EQ(made(CallAsAgent("POST", "/api/handoff/accept", Body({{"workspace", work_}, {"agent", "codex"}}))), "0");
  EXPECT_EQ(
      made(Post("/api/handoff/accept", Body({{"workspace", work_}, {"agent", "codex"}, {"askPermissions", true}}))),
      "0");
  EXPECT_EQ(made(Post("/api/handoff/switch", Body({{"session", Origin("origin-0004")}, {"targetAgent", "codex"}}))),
            "");

  std::string sent;
  Peer([&](std::string_view, std::string_view b) -> Result<GroupGate::PeerReply> {
    sent = std::string(b);
    return GroupGate::PeerReply{200, R"({"ok":true,"session":"there-0001","hostSlot":2,"agent":"claude"})"};
  });
  auto toPeer = [&](std::string origin) {
    return Body({{"session", Origin(std::move(origin))}, {"targetAgent", "claude"}, {"targetHostSlot", 2},
                 {"targetWorkspace", "/there/app"}});
  };
  ASSERT_EQ(CallAsAgent("POST", "/api/handoff/switch", toPeer("origin-0005")).status, 200);
  EXPECT_THAT(sent, HasSubstr(R"("askPermissions":true)"));
  ASSERT_EQ(Post("/api/handoff/switch", toPeer("origin-0006")).status, 200);
  EXPECT_THAT(sent, ::testing::Not(HasSubstr("askPermissions")));
}

TEST_F(HandoffTest, SwitchThatKeepsTheOriginAndDefersTheFirstMessage) {
  const std::string id = Origin();
  Answer a = Post("/api/handoff/switch",
                  Body({{"session", id}, {"targetAgent", "codex"}, {"deferPrompt", true}, {"archiveOrigin", false}}));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string nid = jsx::Str(jsx::Get(a.json(), "session"));
  EXPECT_FALSE(jsx::Truthy(jsx::Get(a.json(), "archivedOrigin")));
  EXPECT_EQ(state().list->Get(id)->archived, 0);
  EXPECT_TRUE(codex_->Session(nid)->sent.empty());
  ASSERT_EQ(Call("POST", "/api/sessions/" + nid + "/send", Body({{"text", "好"}})).status, 200);
  EXPECT_THAT(codex_->Session(nid)->sent.at(0).Text, StartsWith("<vesk-handoff-context>"));
}

TEST_F(HandoffTest, SwitchToAPeerMapsTransportTroubleAndRefusals) {
  const std::string id = Origin();
  const std::string body =
      Body({{"session", id}, {"targetAgent", "claude"}, {"targetHostSlot", 2}, {"targetWorkspace", "/there/app"}});
  EXPECT_EQ(Post("/api/handoff/switch",
                 Body({{"session", id}, {"targetAgent", "claude"}, {"targetHostSlot", 2}}))
                .error(),
            "目标电脑不存在");  // no group yet

  using R = Result<GroupGate::PeerReply>;
  struct Case {
    std::string name;
    R reply;
    int status;
    std::string body;
  } cases[] = {
      {"time-out", Fail(Code::kTimeout, "deadline"), 504,
       R"({"error":"目标电脑响应超时，请检查网络或 Vesk 服务状态后重试"})"},
      {"unreachable", Fail(Code::kIO, "refused"), 502, R"({"error":"studio 已离线，请检查设备连接后重试"})"},
      {"refusal passed on", GroupGate::PeerReply{409, R"({"error":"需要信任","trust":7})"}, 409,
       R"({"error":"需要信任","trust":7})"},
      {"refusal without a body", GroupGate::PeerReply{500, ""}, 500, R"({"error":"目标电脑未能创建会话，请重试"})"},
      {"success without a session", GroupGate::PeerReply{200, R"({"ok":true})"}, 502,
       R"({"error":"目标电脑响应不完整，原会话未受影响"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer([&](std::string_view, std::string_view) { return c.reply; });
    Answer a = Post("/api/handoff/switch", body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(state().list->Get(id)->archived, 0);
  }
  EXPECT_EQ(Post("/api/handoff/switch",
                 Body({{"session", id}, {"targetAgent", "claude"}, {"targetHostSlot", 2}}))
                .error(),
            "请先选择目标电脑的工作文件夹");

  std::string sent;
  Peer([&](std::string_view path, std::string_view b) -> R {
    sent = std::string(path) + " " + std::string(b);
    return GroupGate::PeerReply{200, R"({"ok":true,"session":"there-0001","hostSlot":2,"agent":"claude"})"};
  });
  Answer a = Post("/api/handoff/switch", body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(sent, StartsWith("/api/handoff/accept "));
  EXPECT_THAT(sent, HasSubstr(R"("admin":true)"));
  EXPECT_THAT(sent, ::testing::Not(HasSubstr("sameHostOldId")));
  EXPECT_GT(state().list->Get(id)->archived, 0);
  std::vector<std::string> order = state().order->Get();
  EXPECT_EQ(std::count(order.begin(), order.end(), "there-0001"), 1);
}

TEST(LocalRFC3339, SecondsAndAZoneOffset) {
  testkit::ScopedEnv tz("TZ", "Asia/Shanghai");
  tzset();
  EXPECT_EQ(LocalRFC3339(std::chrono::system_clock::from_time_t(0)), "1970-01-01T08:00:00+08:00");
  tz.Set("TZ", "UTC");
  tzset();
  EXPECT_EQ(LocalRFC3339(std::chrono::system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vesk::server
