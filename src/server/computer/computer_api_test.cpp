// The pure choices of the desktop endpoints: deadlines, the encoder's edge,
// stream profiles, codecs, owner keys, still-frame caps and clipboard
// statuses.
#include <gtest/gtest.h>

#include "server/computer/computer_api.h"
#include "server/media/media.h"

namespace vesk::server {
namespace {

// Checks the endpoints' decision functions directly, with no service running: most tests walk a
// table of inputs and expected answers. Obj turns a JSON literal into the body, and Req builds
// just enough of a request for the functions to judge where it came from. A literal that is not an
// object is reported as a failure and replaced by an empty object, so the remaining rows still
// run.
jsx::Object Obj(std::string_view json) {
  auto v = jsx::Decode(json);
  EXPECT_TRUE(v && v->AsObject()) << json;
  return v && v->AsObject() ? *v->AsObject() : jsx::Object();
}

Request Req(Entry entry, std::string query = {}, std::string remote = {}, bool tunneled = false) {
  Request r;
  r.entry = entry;
  r.rawQuery = std::move(query);
  // Reads r.rawQuery because query has already been moved from. The path stays the same in every
  // test; only entry, query, remote address and tunnel mark vary.
  r.target = "/api/computer/stream?" + r.rawQuery;
  r.path = "/api/computer/stream";
  r.remote = std::move(remote);
  r.tunneled = tunneled;
  return r;
}

TEST(ComputerEndpoints, ActDeadlines) {
  struct Case {
    std::string_view body;
    double seconds;
  } cases[] = {
      {R"({"action":"do","timeoutSec":5})", 30},    {R"({"action":"do","timeoutSec":1000})", 320},
      {R"({"action":"do"})", 80},                   {R"({"action":"do","timeoutSec":"90"})", 80},
      {R"({"action":"do","timeoutSec":45.9})", 65}, {R"({"action":"wait","timeout":"2m"})", 130},
      {R"({"action":"wait","timeout":3})", 13},     {R"({"action":"wait"})", 30},
      {R"({"action":"wait","timeout":"2.5s"})", 12.5}, {R"({"action":"wait","timeout":0.25})", 10.25},
      {R"({"action":" CLICK "})", 180},             {R"({"action":"batch"})", 180},
      {R"({"action":"status"})", 30},               {R"({})", 30},
  };
  for (const Case& c : cases) {
    // Seconds are doubles so that fractions can be written in the table: 12.5 becomes 12500 ms and
    // 10.25 becomes 10250 ms, both exact.
    EXPECT_EQ(ActDeadline(Obj(c.body)), std::chrono::milliseconds(static_cast<int64_t>(c.seconds * 1000))) << c.body;
  }
}

TEST(ComputerEndpoints, VirtualDisplayEncodeCap) {
  // The remote rows separate a private address, which may have 3840, from a public one, held to
  // 1920. The tunneled rows show that a loopback address does not make a tunnel direct, and that
  // original lifts the limit there.
  struct Case {
    Request r;
    std::string_view body;
    int cap;
  } cases[] = {
      {Req(Entry::kLocal), R"({"preset":"hd"})", 1920},
      {Req(Entry::kLocal), R"({"mobile":true})", 2560},
      {Req(Entry::kLocal), R"({})", 3840},
      {Req(Entry::kLocal, "preset=hd"), R"({})", 1920},
      {Req(Entry::kAdmin), R"({"mobile":"true"})", 3840},
      {Req(Entry::kRemote, "", "127.0.0.1:9", true), R"({})", 1920},
      {Req(Entry::kRemote, "", "127.0.0.1:9", true), R"({"preset":"original","mobile":true})", 2560},
      {Req(Entry::kRemote, "", "192.168.1.20:50000"), R"({})", 3840},
      {Req(Entry::kRemote, "", "203.0.113.9:50000"), R"({})", 1920},
  };
  for (const Case& c : cases) EXPECT_EQ(VirtualDisplayEncodeCap(c.r, Obj(c.body)), c.cap) << c.body << " " << c.r.remote;
}

TEST(ComputerEndpoints, VideoStreamProfile) {
  // The flag in the wanted profile is true for hd and original but false for auto. With
  // preset=auto the profile=direct in the query is ignored for a public address, while without a
  // preset it is honoured. A remote address that cannot be parsed counts as relay.
  struct Case {
    Request r;
    VideoProfile want;
  } cases[] = {
      {Req(Entry::kLocal, "preset=hd"), {"relay", true}},
      {Req(Entry::kLocal, "preset=original"), {"direct", true}},
      {Req(Entry::kRemote, "preset=auto&profile=direct", "203.0.113.9:1"), {"relay", false}},
      {Req(Entry::kRemote, "profile=direct", "203.0.113.9:1"), {"direct", false}},
      {Req(Entry::kLocal, "profile=relay"), {"relay", false}},
      {Req(Entry::kRemote, "", "203.0.113.9:1"), {"relay", false}},
      {Req(Entry::kRemote, "", "192.168.1.20:1"), {"direct", false}},
      {Req(Entry::kRemote, "", "127.0.0.1:1"), {"relay", false}},
      {Req(Entry::kRemote, "", "not an address"), {"relay", false}},
      {Req(Entry::kLocal), {"direct", false}},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoStreamProfile(c.r, "profile"), c.want) << c.r.rawQuery << " " << c.r.remote;
}

TEST(ComputerEndpoints, PreferredVideoCodec) {
  EXPECT_EQ(PreferredVideoCodec(Req(Entry::kLocal, "codecs=H264,HEVC")), "hevc");
  // Names match whatever their case, and codec is decoded and trimmed. The row below shows that
  // h265 is not taken as another name for hevc.
  EXPECT_EQ(PreferredVideoCodec(Req(Entry::kLocal, "codecs=h264&codec=%20hevc")), "hevc");
  EXPECT_EQ(PreferredVideoCodec(Req(Entry::kLocal, "codec=h265")), "h264");
  EXPECT_EQ(PreferredVideoCodec(Req(Entry::kLocal)), "h264");
}

TEST(ComputerEndpoints, OwnerKeys) {
  Request r;
  Reply x(r);
  ReqCtx dev{x};
  // A device's id is trimmed and outranks the client id "tab-1".
  dev.dev = Device{.id = " phone "};
  EXPECT_EQ(StreamOwnerKey(dev, "tab-1"), "dev:phone");
  ReqCtx anon{x};
  // Client ids are cut to 128 characters, and a blank one gives no key at all. An admin request
  // falls back to admin:local only when it has no client id.
  EXPECT_EQ(StreamOwnerKey(anon, std::string(200, 'c')), "cid:" + std::string(128, 'c'));
  EXPECT_EQ(StreamOwnerKey(anon, "  "), "");
  ReqCtx admin{x};
  admin.admin = true;
  EXPECT_EQ(StreamOwnerKey(admin, ""), "admin:local");
  EXPECT_EQ(StreamOwnerKey(admin, "cli"), "cid:cli");
}

TEST(ComputerEndpoints, SharpFrameCaps) {
  // A request above the ceiling is cut to 4194304, and a smaller one is kept. Empty, negative or
  // partly numeric text gives the relay default of 655360.
  EXPECT_EQ(SharpFrameCap("direct", "8000000"), 4194304);
  EXPECT_EQ(SharpFrameCap("direct", "100000"), 100000);
  EXPECT_EQ(SharpFrameCap("relay", ""), 655360);
  EXPECT_EQ(SharpFrameCap("relay", "-5"), 655360);
  EXPECT_EQ(SharpFrameCap("relay", "12x"), 655360);
}

TEST(ComputerEndpoints, ClipboardErrorStatuses) {
  struct Case {
    std::string_view code;
    // Codes without a status of their own, the empty one included, come out as 400.
    int status;
  } cases[] = {{"screen_locked", 423},       {"permission_denied", 403}, {"clipboard_too_large", 413},
               {"concealed_clipboard", 403}, {"helper_busy", 400},       {"", 400}};
  for (const Case& c : cases) EXPECT_EQ(ClipboardErrorStatus(c.code), c.status) << c.code;
}

TEST(ComputerEndpoints, KeepAlivePacket) {
  const std::string k = V264KeepAlive();
  // Has to be an ASSERT: the checks below read up to offset 21 and would go out of range on a
  // shorter packet.
  ASSERT_EQ(k.size(), 22u);
  EXPECT_EQ(k.substr(0, 4), "V264");
  // Compared as unsigned, since 0x80 in a signed char would be negative. Bytes 9 to 16 are not
  // checked here.
  EXPECT_EQ(static_cast<uint8_t>(k[4]), 0x80);
  EXPECT_EQ(k.substr(5, 4), std::string(4, '\0'));
  EXPECT_EQ(k.substr(17), std::string(5, '\0'));
}

}  // namespace
}  // namespace vesk::server
