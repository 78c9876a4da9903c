// The service's device and box cryptography against a device written apart
// from it, with Python's `cryptography`: challenges, request signatures and
// sealed boxes in both directions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/devices.h"
#include "group/group.h"
#include "support/device_client.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

using e2e::DeviceClient;

class InteropTest : public ::testing::Test {
 protected:
  InteropTest() : client_(tmp_ / "phone.json") {}

  jsx::Value op(std::string_view name, const jsx::Value& input = {}) {
    auto r = client_.Op(name, input);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : jsx::Value();
  }

  testkit::TempDir tmp_;
  DeviceClient client_;
};

TEST_F(InteropTest, SignsInAndSignsRequests) {
  auto store = devices::New(devices::OpenStore(tmp_ / "home"));
  auto paired = store->AddWithPlatform(op("jwk"), "Python", {}, "Linux");
  ASSERT_TRUE(paired && *paired);
  const devices::Device dev = **paired;

  // Sign-in: the device answers a challenge, the store gives a token.
  std::string challenge = store->Challenge();
  jsx::Value answer = op("answer", jsx::Obj({{"id", dev.id}, {"challenge", challenge}}));
  auto signedIn = store->Answer(dev.id, challenge, jsx::Str(jsx::Get(answer, "sig")));
  ASSERT_TRUE(signedIn);
  EXPECT_TRUE(store->Check(store->Login(*signedIn)));

  auto header = [&](std::string_view body, jsx::Value time = {}, std::string nonce = "") {
    auto in = jsx::Obj({{"method", "POST"}, {"path", "/api/profile"}, {"boot", store->Boot()}, {"body", body}});
    if (!time.IsAbsent()) in->Set("time", time);
    if (!nonce.empty()) in->Set("nonce", nonce);
    return jsx::Str(jsx::Get(op("sign-header", jsx::Value(in)), "header"));
  };
  const std::string body = R"({"name":"新"})";
  std::string h = header(body);
  EXPECT_FALSE(store->VerifyRequest(dev, "POST", "/api/profile", h, body));
  // The same header again: a replay.
  EXPECT_EQ(store->VerifyRequest(dev, "POST", "/api/profile", h, body)->error, "请求已处理过");
  // One changed byte of the body.
  std::string changed = body;
  changed[2] = 'N';
  auto bad = store->VerifyRequest(dev, "POST", "/api/profile", header(body), changed);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->error, "签名无效");
  EXPECT_TRUE(bad->stale);
  // An old time.
  auto old = store->VerifyRequest(dev, "POST", "/api/profile", header(body, devices::Now() - 301'000), body);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->error, "设备时间与电脑相差过大，请校准时间");
}

TEST_F(InteropTest, BoxesOpenOnBothSides) {
  auto g = group::Group::New(tmp_ / "home", "书房");
  ASSERT_TRUE(g) << g.error().message;
  auto value = jsx::Obj({{"doc", "主机组 <&>"}, {"v", 3}});

  // The host seals to the device's box key; the device opens it.
  devices::JWK deviceBox = devices::JWKOf(op("boxjwk"));
  auto sealed = group::Seal(deviceBox, jsx::Value(value));
  ASSERT_TRUE(sealed) << sealed.error().message;
  jsx::Value opened = op("open", jsx::Value(group::ToJSON(*sealed)));
  EXPECT_EQ(jsx::Str(jsx::Get(opened, "plain")), *jsx::Marshal(jsx::Value(value)));

  // The device seals to the host's box key; the host opens it.
  jsx::Value box = op("seal", jsx::Obj({{"to", devices::ToJSON(group::Pub((*g)->BoxKey()))}, {"value", value}}));
  auto plain = group::Open((*g)->BoxKey(), group::BoxOf(box));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, *jsx::Marshal(jsx::Value(value)));
  group::Box tampered = group::BoxOf(box);
  tampered.tag[3] = tampered.tag[3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(group::Open((*g)->BoxKey(), tampered));

  // The host's signature over a box checks out on the device's side.
  std::string text = *jsx::Marshal(jsx::Value(group::ToJSON(*sealed)));
  std::string sig = group::Sign((*g)->SignKey(), text);
  jsx::Value ok = op("verify", jsx::Obj({{"jwk", devices::ToJSON(group::Pub((*g)->SignKey()))}, {"text", text},
                                         {"sig", sig}}));
  EXPECT_EQ(jsx::Get(ok, "ok"), jsx::Value(true));
}

}  // namespace
}  // namespace vesk
