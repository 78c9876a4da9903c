// Every route of the tables against every kind of caller, over the real
// entries: without a login, with a wrong cookie, as a paired device without
// and with a signature (loopback and TLS), and on the admin socket. Each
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
    } calls[] = {{Caller::kAnon, false, "no login"},
                 {Caller::kWrongCookie, false, "wrong cookie"},
                 {Caller::kWrongCookie, true, "wrong cookie, TLS"},
                 {Caller::kDevice, false, "device without signature"},
                 {Caller::kDevice, true, "device without signature, TLS"},
                 {Caller::kSignedDevice, false, "signed device"},
                 {Caller::kSignedDevice, true, "signed device, TLS"},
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
        got = SendWire(Port(call.tls), call.tls, r.method, target, headers, body);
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

}  // namespace
}  // namespace vesk::server
