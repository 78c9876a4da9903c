// Every route of the tables against every kind of caller, over the real
// entries: without a login, with a wrong cookie, as a paired device without
// and with a signature (loopback, TLS and through the reverse tunnel, whose
// connections come from 127.0.0.1 yet are never trusted for it), and on the
// admin socket. Each
// handler is replaced by a probe, so the table checks the gates alone: a
// caller the route's scope or signature refuses never reaches the handler,
// and so never sees what it would answer. New routes join the table by
// being in it.
#include <gtest/gtest.h>

#include "server/group/pairing_api.h"
#include "server/pairing_testing.h"
#include "server/core/routes.h"

namespace vesk::server {
namespace {

using testing::SendWire;
using testing::TestDevice;
using testing::Wire;

constexpr std::string_view kProbe = R"({"reached":"probe"})";
constexpr std::string_view kLocalOnly = "只能在电脑上操作";
constexpr std::string_view kSession = "abcdefgh12";

enum class Caller { kAnon, kWrongCookie, kDevice, kSignedDevice, kAdmin };

struct Row {
  std::string method;
  std::string target;  // path and query as sent
  std::string ep;      // what is signed
  Scope scope = Scope::kAny;
  bool signedReq = false;
  bool streamBody = false;  // its handler reads and checks the body itself
  std::string denyMsg;
};

// What a caller gets: 0 for the probe, else the status and error text.
struct Want {
  int status = 0;
  std::string error;
};

Want Expect(const Row& r, Caller who, bool tls) {
  // Pasted content never comes from another computer, whoever sends it.
  if (r.method == "POST" && r.ep == "/api/paste" && tls) return {403, std::string(kLocalOnly)};
  if (who == Caller::kAdmin) return {};
  if (who == Caller::kAnon || who == Caller::kWrongCookie) return {401, "尚未配对"};
  std::string deny = r.denyMsg.empty() ? std::string(kLocalOnly) : r.denyMsg;
  if (r.scope == Scope::kAdmin) return {403, deny};
  if (r.scope == Scope::kLocal && tls) return {403, deny};
  if (r.signedReq && !r.streamBody && who == Caller::kDevice) return {403, "操作缺少签名"};
  return {};
}

class RouteAccessTest : public testing::PairingService {};

TEST_F(RouteAccessTest, EveryRouteAnswersItsCallersAsItsScopeSays) {
  std::vector<Row> rows;
  auto probe = [](Server::State&, ReqCtx& c) { c.x.SendBytes(200, std::string(kProbe), Hdr({"Content-Type", "application/json"})); };
  for (const ApiRoute& r : ApiRoutes()) {
    ASSERT_TRUE(state().routes.SetHandler(r.method, r.path, probe));
    rows.push_back({.method = r.method, .target = r.path, .ep = r.path, .scope = r.scope, .signedReq = r.signedReq,
                    .denyMsg = r.denyMsg});
  }
  for (const SessionRoute& a : SessionRoutes()) {
    ASSERT_TRUE(state().routes.SetActionHandler(a.action, probe));
    std::string path = fmt::format("/api/sessions/{}/{}", kSession, a.action);
    rows.push_back({.method = a.method, .target = path, .ep = path, .scope = a.scope, .signedReq = a.signedReq,
                    .streamBody = a.streamBody});
  }
  ASSERT_NO_FATAL_FAILURE(Start());

  TestDevice phone;
  // The code route answers with the probe too.
  const std::string token = Pair(phone, "手机", false, {}, NewCode(state(), "local").code);
  ASSERT_FALSE(token.empty());

  for (const Row& r : rows) {
    // A streamed upload's body stays on the wire for its handler; the probe
    // reads none, so none is sent.
    const std::string body = r.method == "POST" && !r.streamBody ? "{}" : "";
    struct Call {
      Caller who;
      bool tls;
      const char* name;
      bool tunnel = false;
    } calls[] = {{Caller::kAnon, false, "no login"},
                 {Caller::kWrongCookie, false, "wrong cookie"},
                 {Caller::kWrongCookie, true, "wrong cookie, TLS"},
                 {Caller::kDevice, false, "device without signature"},
                 {Caller::kDevice, true, "device without signature, TLS"},
                 {Caller::kSignedDevice, false, "signed device"},
                 {Caller::kSignedDevice, true, "signed device, TLS"},
                 {Caller::kAnon, true, "no login, through the tunnel", true},
                 {Caller::kDevice, true, "device without signature, through the tunnel", true},
                 {Caller::kSignedDevice, true, "signed device, through the tunnel", true},
                 {Caller::kAdmin, false, "admin socket"}};
    for (const Call& call : calls) {
      SCOPED_TRACE(fmt::format("{} {} as {}", r.method, r.target, call.name));
      Wire got;
      if (call.who == Caller::kAdmin) {
        got = Admin(r.method, r.target, body);
      } else {
        std::vector<std::string> headers;
        std::string target = r.target;
        if (call.who == Caller::kWrongCookie) headers.push_back(CookieHeader(token + "0"));
        if (call.who == Caller::kDevice || call.who == Caller::kSignedDevice) headers.push_back(CookieHeader(token));
        if (call.who == Caller::kSignedDevice) {
          std::string sign = phone.SignHeader(r.method, r.ep, Boot(), body);
          if (r.ep.ends_with("/input-ws")) {
            // Browsers cannot set headers on a WebSocket: the signature rides in the query.
            std::string value = sign.substr(sign.find(' ') + 1);
            target += "?sign=" + value;
          } else {
            headers.push_back(sign);
          }
        }
        got = call.tunnel ? Tunnelled(r.method, target, headers, body)
                          : SendWire(Port(call.tls), call.tls, r.method, target, headers, body);
      }
      Want want = Expect(r, call.who, call.tls);
      if (want.status == 0) {
        EXPECT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(got.body, kProbe);
      } else {
        EXPECT_EQ(got.status, want.status) << got.body;
        EXPECT_EQ(got.error(), want.error);
        EXPECT_EQ(got.body.find("probe"), std::string::npos) << "a refused caller reached the handler";
      }
    }
  }
}

// The rows whose gates matter most, written out rather than read from the
// table they check: a route moved to a wider scope, or losing its
// signature, fails here even though the test above follows the table.
TEST_F(RouteAccessTest, SecurityCriticalRowsAreFixed) {
  auto probe = [](Server::State&, ReqCtx& c) { c.x.SendBytes(200, std::string(kProbe), Hdr({"Content-Type", "application/json"})); };
  for (const ApiRoute& r : ApiRoutes()) ASSERT_TRUE(state().routes.SetHandler(r.method, r.path, probe));
  for (const SessionRoute& a : SessionRoutes()) ASSERT_TRUE(state().routes.SetActionHandler(a.action, probe));
  state().routes.SetAgentCheck([](CorePart&, ReqCtx& c, std::string_view) {
    c.x.SendBytes(200, std::string(kProbe), Hdr({"Content-Type", "application/json"}));
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  TestDevice phone;
  const std::string token = Pair(phone, "手机", false, {}, NewCode(state(), "local").code);
  ASSERT_FALSE(token.empty());

  // Each caller's answer: 0 for the probe, else the status; the error text
  // where there is one.
  struct Answer {
    int status = 0;
    std::string error;
  };
  const Answer probeA{}, unpaired{401, "尚未配对"}, localOnly{403, std::string(kLocalOnly)},
      unsignedA{403, "操作缺少签名"};
  struct Row {
    std::string method, target;
    Answer anon, device, signedLocal, signedTLS, admin;
    std::string ep;  // what is signed, when not the target
  } rows[] = {
      // Devices, codes and push: the admin socket, or a signed device.
      {"GET", "/api/devices", unpaired, localOnly, localOnly, localOnly, probeA},
      {"POST", "/api/code", unpaired, localOnly, localOnly, localOnly, probeA},
      {"POST", "/api/device/remove", unpaired, unsignedA, probeA, probeA, probeA},
      {"POST", "/api/device/rename", unpaired, unsignedA, probeA, probeA, probeA},
      {"POST", "/api/device/invite", unpaired, unsignedA, probeA, probeA, probeA},
      {"POST", "/api/push", unpaired, unsignedA, probeA, probeA, probeA},
      {"POST", "/api/check/plugin", unpaired, unsignedA, probeA, localOnly, probeA},
      // An agent's check action runs programs: signed.
      {"POST", "/api/check/codex", unpaired, unsignedA, probeA, probeA, probeA},
      {"POST", "/api/check/claude", unpaired, unsignedA, probeA, probeA, probeA},
      // Reading routes need a login, no signature.
      {"GET", "/api/sessions", unpaired, probeA, probeA, probeA, probeA},
      {"GET", "/api/check", unpaired, probeA, probeA, probeA, probeA},
      {"POST", fmt::format("/api/sessions/{}/send", kSession), unpaired, unsignedA, probeA, probeA, probeA},
      // Another host's slot is passed on before any login (that host checks
      // the caller); none is reachable here. The TLS entry never passes on.
      {"GET", "/h/5/api/sessions", {502, "电脑未连接"}, {502, "电脑未连接"}, {502, "电脑未连接"},
       {404, "请直接连接目标电脑"}, {502, "电脑未连接"}, "/api/sessions"},
      // The open endpoints answer without a login.
      {"GET", "/hosts", {200, ""}, {200, ""}, {200, ""}, {200, ""}, {200, ""}},
  };
  for (const Row& r : rows) {
    const std::string body = r.method == "POST" ? "{}" : "";
    struct Call {
      Caller who;
      bool tls;
      const Answer& want;
      const char* name;
      bool tunnel = false;
    } calls[] = {{Caller::kAnon, false, r.anon, "no login"},
                 {Caller::kDevice, false, r.device, "device without signature"},
                 {Caller::kSignedDevice, false, r.signedLocal, "signed device"},
                 {Caller::kSignedDevice, true, r.signedTLS, "signed device, TLS"},
                 {Caller::kSignedDevice, true, r.signedTLS, "signed device, through the tunnel", true},
                 {Caller::kAdmin, false, r.admin, "admin socket"}};
    for (const Call& call : calls) {
      SCOPED_TRACE(fmt::format("{} {} as {}", r.method, r.target, call.name));
      Wire got;
      if (call.who == Caller::kAdmin) {
        got = Admin(r.method, r.target, body);
      } else {
        std::vector<std::string> headers;
        if (call.who != Caller::kAnon) headers.push_back(CookieHeader(token));
        if (call.who == Caller::kSignedDevice)
          headers.push_back(phone.SignHeader(r.method, r.ep.empty() ? r.target : r.ep, Boot(), body));
        got = call.tunnel ? Tunnelled(r.method, r.target, headers, body)
                          : SendWire(Port(call.tls), call.tls, r.method, r.target, headers, body);
      }
      if (call.want.status == 0) {
        EXPECT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(got.body, kProbe);
        continue;
      }
      EXPECT_EQ(got.status, call.want.status) << got.body;
      if (!call.want.error.empty()) { EXPECT_EQ(got.error(), call.want.error); }
      EXPECT_EQ(got.body.find("probe"), std::string::npos) << "a refused caller reached the handler";
    }
  }
}

}  // namespace
}  // namespace vesk::server
