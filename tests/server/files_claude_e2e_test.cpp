// Files of a real Claude Code session: a pasted file opens only once the
// model's reply names it; tickets belong to whoever opened them, here the
// Python test device over the TLS entry; the remote size limit, the text cut
// and the ticket's life under the test's own clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "claude_service.h"
#include "server/pairing_testing.h"
#include "support/device_client.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testsupport::FakeReply;

class ClaudeFilesE2E : public testing::ClaudeServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClaudeServiceTest::SetUp());
    // The TLS entry serves the host's relay name.
    EXPECT_TRUE(state().hostGroup->SetRelay({.tenant = "t1", .number = 1, .domain = "relay.example",
                                 .tunnel = {.host = "relay.example", .port = 22, .user = "vesk",
                                            .hostKey = "ssh-ed25519 AAAA"}}));
    state().hostGroup->SetAddr(testing::kRelayAddr);
    // Tickets live by the test's clock.
    state().fileService = std::make_unique<files::Files>(
        home_, [this] { return std::chrono::system_clock::now() + std::chrono::seconds(skew_.load()); });
  }

  static std::string Json(const jsx::ObjectPtr& o) { return jsx::Marshal(jsx::Value(o)).value(); }
  testing::Answer File(const std::string& sid, const std::string& path) {
    return Call("POST", "/api/sessions/" + sid + "/file", Json(jsx::Obj({{"path", path}})));
  }

  // A paired Python device: its key file and the login cookie.
  struct Phone {
    e2e::DeviceClient client;
    jsx::List cookie;
  };
  Phone Pair(const std::string& name) {
    Phone p{e2e::DeviceClient(tmp_.Path(name + ".json")), {}};
    auto jwk = p.client.Op("jwk");
    EXPECT_TRUE(jwk) << jwk.error().message;
    const std::string code = jsx::Str(jsx::Get(Call("POST", "/api/code", "{}").json(), "code"));
    testing::Wire w = testing::SendWire(srv_->Port(), false, "POST", "/pair", {},
                                        Json(jsx::Obj({{"key", *jwk}, {"code", code}, {"name", name}})));
    EXPECT_EQ(w.status, 200) << w.body;
    const std::string cookie = w.Header("Set-Cookie"), prefix = "vesk-" + state().hostGroup->ID() + "=";
    EXPECT_TRUE(cookie.starts_with(prefix)) << cookie;
    p.cookie = {jsx::Value("vesk-" + state().hostGroup->ID()),
                jsx::Value(cookie.substr(prefix.size(), cookie.find(';') - prefix.size()))};
    return p;
  }
  // One request of the device over the TLS entry: status and body.
  std::pair<int, std::string> Over(const Phone& p, const std::string& method, const std::string& path,
                                   const std::string& body = "") {
    auto in = jsx::Obj({{"base", fmt::format("https://127.0.0.1:{}", srv_->TLSPort())},
                        {"sni", std::string(testing::kRelayName)},
                        {"method", method},
                        {"path", path},
                        {"cookie", p.cookie},
                        {"boot", state().paired->Boot()}});
    if (!body.empty()) in->Set("body", body);
    auto r = p.client.Op("request", jsx::Value(in));
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {0, ""};
    return {static_cast<int>(jsx::Num(jsx::Get(*r, "status"))), jsx::Str(jsx::Get(*r, "body"))};
  }
  static std::string ErrorOf(const std::string& body) {
    auto v = jsx::Decode(body);
    return v ? jsx::Str(jsx::Get(*v, "error")) : std::string();
  }

  std::atomic<int64_t> skew_ = 0;
};

TEST_F(ClaudeFilesE2E, MentionRightOwnersLimitsAndExpiry) {
  const std::string pasted = home_ + "/pasted/shot-20270101.png";
  const std::string png = "\x89PNG\r\n\x1a\n-picture-bytes";
  api_->SetDefault(FakeReply{.blocks = {testsupport::Text("标题")}});
  api_->Push(FakeReply{.blocks = {testsupport::Text("先看一下。")}});
  Start();
  testing::Answer made =
      Call("POST", "/api/sessions", Json(jsx::Obj({{"agent", "claude"}, {"workspace", work_}, {"prompt", "看看截图"}})));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string sid = jsx::Str(jsx::Get(made.json(), "session"));
  ASSERT_TRUE(Eventually([&] { return api_->ScriptLeft() == 0; }, 90s));
  ASSERT_TRUE(Eventually([&] { return jsx::Str(jsx::Get(RowIn(Overview(), sid), "status")) == "idle"; }, 60s));

  // Pasted, but not named by the conversation yet.
  std::filesystem::create_directories(home_ + "/pasted");
  std::ofstream(pasted, std::ios::binary) << png;
  testing::Answer refused = File(sid, pasted);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "此会话无权访问该文件");

  // The model's reply names it; then it opens, and its ticket serves it.
  api_->Push(FakeReply{.blocks = {testsupport::Text("图在 " + pasted + " 里，我看过了。")}});
  ASSERT_EQ(Call("POST", "/api/sessions/" + sid + "/send", Json(jsx::Obj({{"text", "再看看"}}))).status, 200);
  testing::Answer opened;
  ASSERT_TRUE(Eventually([&] { return (opened = File(sid, pasted)).status == 200; }, 90s)) << opened.body;
  const std::string ticket = jsx::Str(jsx::Get(opened.json(), "ticket"));
  EXPECT_EQ(jsx::Str(jsx::Get(opened.json(), "mime")), "image/png");
  testing::Answer got = Call("GET", "/file/" + ticket + "/shot.png");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, png);

  // A device's ticket is its own: not the admin socket's, not another device's.
  tmp_.Write("projects/demo/work/notes.txt", "设备看的笔记");
  Phone phone = Pair("phone"), other = Pair("tablet");
  auto [st, body] = Over(phone, "POST", "/api/sessions/" + sid + "/file",
                         Json(jsx::Obj({{"path", work_ + "/notes.txt"}})));
  ASSERT_EQ(st, 200) << body;
  const std::string mine = jsx::Str(jsx::Get(*jsx::Decode(body), "ticket"));
  const auto minted = std::chrono::steady_clock::now();
  auto fetched = Over(phone, "GET", "/file/" + mine + "/notes.txt");
  EXPECT_EQ(fetched.first, 200);
  EXPECT_EQ(fetched.second, "设备看的笔记");
  testing::Answer byAdmin = Call("GET", "/file/" + mine + "/notes.txt");
  EXPECT_EQ(byAdmin.status, 404);
  EXPECT_EQ(byAdmin.error(), "文件不存在或链接已过期");
  auto byOther = Over(other, "GET", "/file/" + mine + "/notes.txt");
  EXPECT_EQ(byOther.first, 404);
  EXPECT_EQ(ErrorOf(byOther.second), "文件不存在或链接已过期");
  auto adminsToPhone = Over(phone, "GET", "/file/" + ticket + "/shot.png");
  EXPECT_EQ(adminsToPhone.first, 404);

  // 15 MiB is the remote limit for other kinds, exactly.
  for (int64_t size : {int64_t{15} << 20, (int64_t{15} << 20) + 1}) {
    const std::string big = tmp_.Write("projects/demo/work/big.bin", "");
    std::filesystem::resize_file(big, static_cast<uintmax_t>(size));
    auto r = Over(phone, "POST", "/api/sessions/" + sid + "/file", Json(jsx::Obj({{"path", big}})));
    if (size == int64_t{15} << 20) {
      EXPECT_EQ(r.first, 200) << r.second;
    } else {
      EXPECT_EQ(r.first, 413);
      EXPECT_EQ(ErrorOf(r.second), "文件超过 15 MB，无法远程查看");
    }
    EXPECT_EQ(File(sid, big).status, 200) << "the computer itself may open it";
  }
  // The text is cut after 512 KiB.
  for (size_t size : {size_t{512} << 10, (size_t{512} << 10) + 1}) {
    testing::Answer t = File(sid, tmp_.Write("projects/demo/work/long.txt", std::string(size, 'a')));
    ASSERT_EQ(t.status, 200);
    EXPECT_EQ(jsx::Str(jsx::Get(t.json(), "text")).size(), std::min(size, size_t{512} << 10));
    EXPECT_EQ(jsx::Truthy(jsx::Get(t.json(), "cut")), size > (512u << 10));
  }

  // Five minutes after it was minted the device's ticket is gone (the
  // seconds the cases above took on a loaded machine count towards them).
  const int64_t spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - minted).count();
  skew_ = 290 - spent;
  EXPECT_EQ(Over(phone, "GET", "/file/" + mine + "/notes.txt").first, 200);
  skew_ = 310 - spent;
  EXPECT_EQ(Over(phone, "GET", "/file/" + mine + "/notes.txt").first, 404);
}

}  // namespace
}  // namespace vesk::server
