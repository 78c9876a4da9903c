// The mailbox forward through the whole service: what reaches the relay (and
// what never does), its refusals, and one real TLS round trip to the fake
// relay.
#include "server/group/box.h"

#include <gtest/gtest.h>

#include <mutex>

#include "group/group.h"
#include "server/testing.h"
#include "support/fake_relay/fake_relay.h"

namespace vesk::server {
namespace {

using testing::Answer;

constexpr std::string_view kBox = "abcdefghijklmnopqrstuvwx27";

struct Sent {
  std::string method, url, body;
  std::vector<directnet::Header> headers;
};

class BoxForwardTest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    Start();
    InstallBoxForward(state(), [this](directnet::Request req) -> Result<directnet::Response> {
      std::lock_guard lock(mu_);
      Sent s{req.method, req.url, "", req.headers};
      char buf[4096];
      for (;;) {
        auto n = req.body->Read(buf, sizeof buf);
        if (!n || !*n) break;
        s.body.append(buf, *n);
      }
      sent_.push_back(std::move(s));
      return answer_;
    });
  }
  void Bind() { ASSERT_TRUE(state().hostGroup->SetRelay(group::Relay{.tenant = "acme", .number = 1, .domain = "relay.test"})); }
  Answer Put(std::string_view target, std::string body, std::vector<localipc::Header> headers = {}) {
    localipc::Request req{.method = "PUT", .target = std::string(target), .headers = std::move(headers), .body = std::move(body)};
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(10))});
    if (!res) return {};
    return {res->status, res->body};
  }
  size_t sentCount() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

  std::mutex mu_;
  std::vector<Sent> sent_;
  Result<directnet::Response> answer_ = directnet::Response{.status = 204};
};

TEST(BoxPathTest, OnlyAMailboxIdOfTheRightShape) {
  EXPECT_EQ(BoxOfPath("/box/abcdefghijklmnopqrstuvwx27").value_or(""), "abcdefghijklmnopqrstuvwx27");
  for (std::string_view bad : {"/box/", "/box/abcdefghijklmnopqrstuvwx2", "/box/abcdefghijklmnopqrstuvwx278",
                               "/box/ABCDEFGHIJKLMNOPQRSTUVWX27", "/box/abcdefghijklmnopqrstuvwx01",
                               "/box/abcdefghijklmnopqrstuvwx27/x", "/box/../api/profile1234567890ab", "/boxabcdefghijklmnopqrstuvwx27"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(BoxOfPath(bad));
  }
}

TEST_F(BoxForwardTest, PassesOnlyTheBodyToTheRelaysMailbox) {
  Bind();
  const std::string body = R"({"eph":{"kty":"EC","crv":"P-256","x":"a","y":"b"},"salt":"s","iv":"i","ct":"c","tag":"t"})";
  Answer a = Put("/box/" + std::string(kBox), body,
                 {{"Cookie", "vesk-host=secret-login"}, {"X-Vesk-Sign", "1.2.3"}, {"Content-Type", "application/json"}});
  ASSERT_EQ(a.status, 200) << a.body;
  const jsx::Value reply = a.json();
  const bool* ok = jsx::Get(reply, "ok").AsBool();
  EXPECT_TRUE(ok && *ok);
  ASSERT_EQ(sentCount(), 1u);
  const Sent& s = sent_[0];
  EXPECT_EQ(s.method, "PUT");
  EXPECT_EQ(s.url, "https://relay.test/box/" + std::string(kBox));
  EXPECT_EQ(s.body, body);
  ASSERT_EQ(s.headers.size(), 1u) << "no cookie, signature or other header of the caller's";
  EXPECT_EQ(s.headers[0].name, "Content-Type");
}

TEST_F(BoxForwardTest, RefusalsNeverReachTheRelay) {
  struct Row {
    std::string name, method, target;
    size_t size;
    bool bound;
    int status;
  } rows[] = {
      {"no relay binding", "PUT", "/box/" + std::string(kBox), 10, false, 404},
      {"an id of capitals", "PUT", "/box/ABCDEFGHIJKLMNOPQRSTUVWX27", 10, true, 404},
      {"a longer path", "PUT", "/box/" + std::string(kBox) + "/x", 10, true, 404},
      {"a body over 16 KiB", "PUT", "/box/" + std::string(kBox), kBoxBodyLimit + 1, true, 413},
      {"POST is no mailbox write", "POST", "/box/" + std::string(kBox), 0, true, 404},
      {"nor is GET", "GET", "/box/" + std::string(kBox), 0, true, 404},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.bound) Bind();
    localipc::Request req{.method = r.method, .target = r.target, .body = std::string(r.size, 'x')};
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(10))});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status) << res->body;
    EXPECT_EQ(sentCount(), 0u);
  }
  // Exactly the limit passes.
  Answer a = Put("/box/" + std::string(kBox), std::string(kBoxBodyLimit, 'x'));
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(BoxForwardTest, TheRelaysAnswerDecidesTheStatus) {
  Bind();
  struct Row {
    std::string name;
    Result<directnet::Response> answer;
    int status;
    std::string error;
  } rows[] = {
      {"mailbox gone", directnet::Response{.status = 410}, 410, "二维码已失效，请在电脑上刷新后重扫"},
      {"relay fault", directnet::Response{.status = 500}, 500, "远程服务拒绝了授权信息，请重试"},
      {"a redirect is no success", directnet::Response{.status = 302}, 502, "远程服务拒绝了授权信息，请重试"},
      {"unreachable", Fail(Code::kUnavailable, "connect refused"), 502, "无法连接远程服务，请稍后重试"},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    answer_ = r.answer;
    Answer a = Put("/box/" + std::string(kBox), "{}");
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.error(), r.error);
  }
}

// The relay's address goes into the environment before the service starts: a
// variable added beside its running threads can crash their getenv.
class BoxForwardTLSTest : public BoxForwardTest {
 protected:
  void SetUp() override {
    auto relay = e2e::FakeRelay::Start(tmp_.Path("relay"));
    ASSERT_TRUE(relay) << relay.error().message;
    relay_ = std::move(*relay);
    env_.Set("SSL_CERT_FILE", relay_->CAFile().c_str());
    env_.Set("VESK_RELAY_DIAL", ("127.0.0.1:" + std::to_string(relay_->HTTPSPort())).c_str());
    BoxForwardTest::SetUp();
  }
  std::unique_ptr<e2e::FakeRelay> relay_;
};

TEST_F(BoxForwardTLSTest, RealTLSToTheFakeRelay) {
  auto& fake = *relay_;
  ASSERT_TRUE(fake.Control("POST", "/https", jsx::Value(jsx::Obj({{"path", "/box/" + std::string(kBox)}, {"status", 201}, {"body", "{}"}}))));
  InstallBoxForward(state());  // the service's own client, made at the first use
  Bind();
  Answer a = Put("/box/" + std::string(kBox), R"({"v":1,"scan":"seen"})");
  EXPECT_EQ(a.status, 200) << a.body;
  a = Put("/box/bbbbbbbbbbbbbbbbbbbbbbbbbb", R"({"v":1,"scan":"seen"})");
  EXPECT_EQ(a.status, 404) << "an unknown mailbox: the fake relay's 404 comes back";
}

}  // namespace
}  // namespace vesk::server
