// Device revocations through the real service: a removal is published in
// group.json for the other hosts, and a revocation another host published
// ends that device's login at the next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/devices.h"
#include "support/device_client.h"
#include "support/e2e_util.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

using namespace std::chrono_literals;

class RevokeServiceTest : public ::testing::Test {
 protected:
  RevokeServiceTest() : phone_(cli_.Root() + "/phone.json"), tablet_(cli_.Root() + "/tablet.json") {
    port_ = UseFreePorts(cli_.Home());
    UseOwnRuntimeDir(cli_);
  }
  ~RevokeServiceTest() override { (void)cli_.Run({"stop"}); }

  std::string run(const std::vector<std::string>& args) {
    auto r = cli_.Run(args, {.timeout = 30s});
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    EXPECT_EQ(r->code, 0) << r->out << r->err;
    return r->out;
  }
  jsx::Value groupDoc() {
    auto v = jsx::Decode(testkit::ReadAll(cli_.Home() + "/group.json"));
    EXPECT_TRUE(v);
    return v ? *v : jsx::Value();
  }
  // The status of a signed-in read by `dev` with `token`.
  int readWith(const DeviceClient& dev, const std::string& token) {
    auto r = dev.Op("request", jsx::Value(jsx::Obj({{"base", fmt::format("http://127.0.0.1:{}", port_)},
                                                    {"method", "GET"},
                                                    {"path", "/api/sessions"},
                                                    {"cookie", jsx::List{jsx::Value("vesk-" + hostId_), token}}})));
    EXPECT_TRUE(r) << r.error().message;
    return r ? static_cast<int>(jsx::Num(jsx::Get(*r, "status"))) : 0;
  }

  VeskCli cli_;
  DeviceClient phone_, tablet_;
  int port_ = 0;
  std::string hostId_;
};

TEST_F(RevokeServiceTest, RemovalsTravelThroughTheGroupDocument) {
  run({"start"});
  run({"stop"});
  hostId_ = jsx::Str(jsx::Get(groupDoc(), "by"));
  ASSERT_EQ(hostId_.size(), 8u);

  // Both devices pair in the stopped service's store.
  devices::Device phone, tablet;
  std::string phoneToken, tabletToken;
  {
    auto store = devices::New(devices::OpenStore(cli_.Home()));
    auto add = [&](const DeviceClient& dev, std::string_view name, devices::Device& out, std::string& token) {
      auto jwk = dev.Op("jwk");
      ASSERT_TRUE(jwk) << jwk.error().message;
      auto d = store->AddWithPlatform(*jwk, jsx::Value(name), {}, "Linux");
      ASSERT_TRUE(d && *d);
      out = **d;
      token = store->Login(out);
    };
    ASSERT_NO_FATAL_FAILURE(add(phone_, "手机", phone, phoneToken));
    ASSERT_NO_FATAL_FAILURE(add(tablet_, "平板", tablet, tabletToken));
  }
  run({"start"});
  EXPECT_EQ(readWith(phone_, phoneToken), 200);
  EXPECT_EQ(readWith(tablet_, tabletToken), 200);

  // Removing the phone writes the event and the tombstone for the group.
  EXPECT_THAT(run({"revoke", phone.id}), ::testing::HasSubstr("已移除「手机」"));
  jsx::Value doc = groupDoc();
  const jsx::List* events = jsx::Path(doc, {"revocations", "events"}).AsList();
  ASSERT_TRUE(events && events->size() == 1) << testkit::ReadAll(cli_.Home() + "/group.json");
  EXPECT_EQ(jsx::Str(jsx::Get((*events)[0], "issuer")), hostId_);
  EXPECT_EQ(jsx::Str(jsx::Get((*events)[0], "deviceId")), phone.id);
  EXPECT_EQ(jsx::Str(jsx::Get((*events)[0], "keyPin")), devices::PinOf(phone));
  auto tombs = jsx::Decode(*jsx::Marshal(jsx::Path(doc, {"domains", "devices.revoked", "data"})));
  ASSERT_TRUE(tombs);
  EXPECT_EQ(jsx::Str(jsx::Path(*tombs, {phone.id, "keyPin"})), devices::PinOf(phone));
  EXPECT_EQ(jsx::Str(jsx::Path(*tombs, {phone.id, "by"})), hostId_);
  EXPECT_EQ(readWith(phone_, phoneToken), 401);
  run({"stop"});
  // The removal ended every login: the tablet gets a new one.
  {
    auto store = devices::New(devices::OpenStore(cli_.Home()));
    auto d = store->Find(tablet.id);
    ASSERT_TRUE(d);
    tabletToken = store->Login(*d);
  }
  run({"start"});
  EXPECT_EQ(readWith(tablet_, tabletToken), 200);
  run({"stop"});

  // Another host of the group revoked the tablet: its event reaches this
  // host in the document, and the next start ends the tablet's login.
  auto edited = groupDoc();
  jsx::Object* log = jsx::Get(edited, "revocations").AsObject();
  ASSERT_TRUE(log);
  jsx::List list = *log->Get("events").AsList();
  list.emplace_back(jsx::Obj({{"issuer", "bbbb0002"},
                              {"sequence", 1},
                              {"deviceId", tablet.id},
                              {"keyPin", devices::PinOf(tablet)},
                              {"revokedAt", devices::Now()}}));
  log->Set("events", std::move(list));
  log->Get("head").AsObject()->Set("bbbb0002", 1);
  testkit::WriteAll(cli_.Home() + "/group.json", *jsx::MarshalIndent(edited));
  run({"start"});
  EXPECT_EQ(readWith(tablet_, tabletToken), 401);
  EXPECT_THAT(run({"devices"}), ::testing::HasSubstr("还没有配对的设备"));
}

}  // namespace
}  // namespace vesk::e2e
