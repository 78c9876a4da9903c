// Answering folder-trust questions and running agents' setup actions on a
// running service with two fake providers; the rules for requests from afar
// and the login link of a card as plain functions.
#include "server/agents/onboard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/testing.h"

namespace vesk::server {
namespace {

using testing::Answer;

class OnboardTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    first_ = AddProvider("claude", "Claude Code");
    second_ = AddProvider("codex", "Codex");
    Start();
  }
  std::shared_ptr<fakes::FakeProvider> first_, second_;
};

TEST_F(OnboardTest, TrustGoesToTheProviderThatOwnsThePid) {
  second_->SetTrustWaiting({{.Pid = 42, .Folder = "/w"}, {.Pid = 43, .Folder = "/w"}});
  state().pending->SetTrust(42, "前端");
  state().pending->SetTrust(43, "后端");

  Answer yes = Call("POST", "/api/trust", R"({"pid":42,"trust":true})");
  ASSERT_EQ(yes.status, 200) << yes.body;
  const std::string id = jsx::Str(jsx::Get(yes.json(), "session"));
  ASSERT_FALSE(id.empty()) << yes.body;
  EXPECT_EQ(first_->Count("Trust"), 1u) << "the first provider was asked and declined";
  EXPECT_EQ(second_->Count("Trust"), 1u);
  EXPECT_EQ(state().pending->Peek(id), "前端") << "the parked category waits for the session's entry";
  EXPECT_TRUE(state().groups->Has("前端"));
  EXPECT_EQ(state().pending->TakeTrust(42), "") << "taken with the answer";

  Answer again = Call("POST", "/api/trust", R"({"pid":42,"trust":true})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.error(), "这个会话已不在等待信任确认");

  // A refusal makes no session: {"ok"} and the parked category is dropped.
  Answer no = Call("POST", "/api/trust", R"({"pid":"43","trust":0})");
  ASSERT_EQ(no.status, 200) << no.body;
  EXPECT_EQ(no.body, R"({"ok":true})");
  EXPECT_EQ(state().pending->TakeTrust(43), "");
  EXPECT_FALSE(state().groups->Has("后端"));

  second_->SetTrustWaiting({{.Pid = 44}});
  second_->FailOn("Trust", {.Code = 409, .Msg = "进程已退出"});
  Answer failed = Call("POST", "/api/trust", R"({"pid":44,"trust":true})");
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(failed.error(), "进程已退出");
}

TEST_F(OnboardTest, CheckActionsAnswerTheCard) {
  first_->SetCard({.Kind = "claude", .Name = "Claude Code", .Installed = true});
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } refusals[] = {
      {"/api/check/nope", R"({"action":"check"})", 400, "不支持的 Agent"},
      {"/api/check/claude", R"({"action":"login","openMode":"phone"})", 400, "不支持的登录打开方式"},
      {"/api/check/claude", R"({"action":"dance"})", 400, "不支持的操作"},
  };
  for (const Case& k : refusals) {
    Answer a = Call("POST", k.path, k.body);
    EXPECT_EQ(a.status, k.status) << k.path << " " << k.body;
    EXPECT_EQ(a.error(), k.error) << k.body;
  }
  EXPECT_EQ(Call("GET", "/api/check/claude").status, 405);

  Answer check = Call("POST", "/api/check/claude", R"({"action":" check "})");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(jsx::Get(check.json(), "ok"), jsx::Value(true));
  EXPECT_EQ(jsx::Str(jsx::Path(check.json(), {"card", "name"})), "Claude Code");
  EXPECT_TRUE(jsx::Get(check.json(), "openMode").IsAbsent()) << "only a login says its mode";

  // The loopback port normalises the mode; a card that says logged in
  // opens nothing in the browser.
  Answer login = Call("POST", "/api/check/claude", R"({"action":"login","openMode":"Remote"})");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(jsx::Str(jsx::Get(login.json(), "openMode")), "remote");
  EXPECT_TRUE(jsx::Get(login.json(), "remoteBrowser").IsAbsent());
  EXPECT_EQ(first_->CallsOf("CheckAction").back().arg, "login remote");
  EXPECT_EQ(jsx::Path(login.json(), {"card", "loggedIn"}), jsx::Value(true));
}

TEST(RemoteCheck, ALoginFromAfarMustOpenInTheHostsBrowser) {
  struct Case {
    std::string action, mode, want;
  } cases[] = {
      {"check", "", ""},
      {"install", "system", ""},
      {"refresh", "", ""},
      {"logout", "", ""},
      {"login", "remote", ""},
      {"login", "Remote", "远程登录仅支持通过远程浏览器打开授权页"},
      {"login", "system", "远程登录仅支持通过远程浏览器打开授权页"},
      {"login", "", "远程登录仅支持通过远程浏览器打开授权页"},
      {"status", "remote", "只能在电脑上操作"},
      {"", "", "只能在电脑上操作"},
  };
  for (const Case& k : cases) EXPECT_EQ(RemoteCheckRefusal(k.action, k.mode), k.want) << k.action << "/" << k.mode;
}

TEST(RemoteCheck, TheLoginLinkOfACard) {
  auto card = [](jsx::Value login, jsx::Value auth) {
    agent::CheckCard c;
    if (!login.IsAbsent()) c.Extra.Set("loginUrl", std::move(login));
    if (!auth.IsAbsent()) c.Extra.Set("authUrl", std::move(auth));
    return c;
  };
  EXPECT_EQ(ExtractCardLoginURL(card(" https://a.example/x ", "https://b.example")), "https://a.example/x");
  EXPECT_EQ(ExtractCardLoginURL(card("  ", " https://b.example ")), "https://b.example");
  EXPECT_EQ(ExtractCardLoginURL(card(7, "https://b.example")), "https://b.example");
  EXPECT_EQ(ExtractCardLoginURL(card({}, {})), "");
}

TEST_F(OnboardTest, UnsafeLoginLinksAreRefusedBeforeTheBrowser) {
  std::vector<std::string> opened;
  state().browserGate.openLogin = [&](const Ctx&, std::string_view url) -> Result<std::string> {
    opened.emplace_back(url);
    return std::string("T1");
  };
  for (std::string link : {"http://claude.ai/login", "https://127.0.0.1/login", "https://evil.example/login"}) {
    auto r = OpenAgentLoginInRemoteBrowser(state(), agent::Ctx::Background(), "claude", link);
    ASSERT_FALSE(r) << link;
    EXPECT_NE(r.error().message, "当前电脑的远程浏览器未就绪") << link;
  }
  EXPECT_TRUE(opened.empty());
  // Without a browser manager a sound link has nowhere to open.
  state().browserGate.openLogin = nullptr;
  auto ok = OpenAgentLoginInRemoteBrowser(state(), agent::Ctx::Background(), "claude", "https://claude.ai/oauth");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, "当前电脑的远程浏览器未就绪");
}

// A login asked from afar opens the card's link in the host's managed
// browser; a browser that fails to open it leaves the card answered.
TEST_F(OnboardTest, ARemoteLoginOpensTheLinkInTheManagedBrowser) {
  agent::CheckCard card{.Kind = "claude", .Name = "Claude Code", .Installed = true};
  card.Extra.Set("loginUrl", " ");
  card.Extra.Set("authUrl", " https://claude.ai/oauth/authorize?code=1 ");
  first_->SetCard(card);
  std::vector<std::string> opened;
  std::optional<Error> fail;
  state().browserGate.openLogin = [&](const Ctx&, std::string_view url) -> Result<std::string> {
    opened.emplace_back(url);
    if (fail) return std::unexpected(*fail);
    return std::string("T1");
  };
  auto remoteBrowser = [&] {
    Answer a = Call("POST", "/api/check/claude", R"({"action":"login","openMode":"remote"})");
    EXPECT_EQ(a.status, 200) << a.body;
    return jsx::Marshal(jsx::Get(a.json(), "remoteBrowser")).value_or("");
  };
  EXPECT_EQ(remoteBrowser(), R"({"opened":true,"targetId":"T1"})");
  EXPECT_EQ(opened, std::vector<std::string>{"https://claude.ai/oauth/authorize?code=1"});
  fail = Error(Code::kUnavailable, "浏览器启动失败");
  EXPECT_EQ(remoteBrowser(), R"({"opened":false,"error":"浏览器启动失败"})");
  state().browserGate.openLogin = nullptr;
  EXPECT_EQ(remoteBrowser(), R"({"opened":false,"error":"当前电脑的远程浏览器未就绪"})");
}

}  // namespace
}  // namespace vesk::server
