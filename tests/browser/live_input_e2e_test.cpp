// POST /api/browser/input from the Python test device, signed, on a running
// service whose managed browser is Debian's chromium (headless) on a page
// that records what it gets.
#include <gtest/gtest.h>

#include "browser/manager_impl.h"
#include "server/pairing_testing.h"
#include "support/device_client.h"
#include "support/loopback_http.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

// The input covers y = 10 to 40, so a click at (50, 25) lands in it, and the tall div lets a wheel
// turn scroll. The listeners are passive and cannot hold that scroll back.
constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>输入</title></head><body style=margin:0>"
    "<input id=i style='position:absolute;left:10px;top:10px;width:200px;height:30px'>"
    "<div style='height:4000px'></div>"
    "<script>window.got=[];for (const k of ['click','input','wheel'])"
    "document.addEventListener(k, e => window.got.push(k), {passive: true});</script></body></html>";

class InputE2E : public testing::ServiceTest {
 protected:
  void SetUp() override {
    // The browser settings and the page are in place before the service starts.
    env_.Set("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH);
    env_.Set("VESK_BROWSER_HEADLESS", "1");
    env_.Set("VESK_BROWSER_CDP_WS", nullptr);
    site_ = testsupport::LoopbackHTTP::Start([](const testsupport::HTTPRequest&, testsupport::HTTPExchange& ex) {
              ex.Reply(200, "text/html; charset=utf-8", kPage);
            }).value();
    ASSERT_NO_FATAL_FAILURE(ServiceTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  static std::string Json(const jsx::Value& v) { return jsx::Marshal(v).value(); }

  // Pairs the Python device; its login cookie.
  jsx::List Pair() {
    // The device supplies its public key, the admin call supplies a pairing code, and `/pair` gets
    // both together. The session then comes back as a cookie named after the host group's id.
    auto jwk = phone_.Op("jwk");
    EXPECT_TRUE(jwk) << jwk.error().message;
    const std::string code = jsx::Str(jsx::Get(Call("POST", "/api/code", "{}").json(), "code"));
    testing::Wire w = testing::SendWire(srv_->Port(), false, "POST", "/pair", {},
                                        Json(jsx::Obj({{"key", *jwk}, {"code", code}, {"name", "phone"}})));
    EXPECT_EQ(w.status, 200) << w.body;
    const std::string cookie = w.Header("Set-Cookie"), prefix = "vesk-" + state().hostGroup->ID() + "=";
    // Cuts the value out between the name and the first ';'. With id "ab" the prefix "vesk-ab="
    // has 8 characters, and in "vesk-ab=xyz; Path=/" the ';' is at 11, so 3 characters, "xyz",
    // remain. Without a ';' the count becomes huge and substr stops at the end.
    return {jsx::Value("vesk-" + state().hostGroup->ID()),
            jsx::Value(cookie.substr(prefix.size(), cookie.find(';') - prefix.size()))};
  }
  // One signed POST of the device on the loopback port: status and reply.
  std::pair<int, jsx::Value> Post(const jsx::List& cookie, const std::string& body) {
    // The device helper signs and sends the request itself, so it gets the parts, including the
    // service's current boot value, and not a finished request.
    auto in = jsx::Obj({{"base", fmt::format("http://127.0.0.1:{}", srv_->Port())},
                        {"method", "POST"},
                        {"path", "/api/browser/input"},
                        {"cookie", cookie},
                        {"boot", state().paired->Boot()},
                        {"body", body}});
    auto r = phone_.Op("request", jsx::Value(in));
    EXPECT_TRUE(r) << r.error().message;
    // Status 0 matches no HTTP status, so a helper failure also fails the caller's check.
    if (!r) return {0, {}};
    auto reply = jsx::Decode(jsx::Str(jsx::Get(*r, "body")));
    return {static_cast<int>(jsx::Num(jsx::Get(*r, "status"))), reply ? *reply : jsx::Value()};
  }
  static std::string Batch(jsx::List events) { return Json(jsx::Obj({{"events", std::move(events)}})); }
  static jsx::Value Ev(std::string_view kind, double x, double y) {
    return jsx::Obj({{"kind", kind}, {"x", x}, {"y", y}});
  }
  // The result is read as a string, so an expression of another type has to be wrapped in
  // String(). Failures give "".
  std::string Eval(std::string_view expression) {
    auto a = browser::internals(*state().browser).requireActive();
    if (!a) return "";
    auto raw = a->client->Call(vesk::Ctx::Background().WithTimeout(10s), a->session, "Runtime.evaluate",
                               jsx::Obj({{"expression", expression}, {"returnByValue", true}}));
    auto v = raw ? jsx::Decode(*raw) : Result<jsx::Value>(Fail(Code::kUnknown, ""));
    return v ? jsx::Str(jsx::Path(*v, {"result", "value"})) : "";
  }

  std::unique_ptr<testsupport::LoopbackHTTP> site_;
  // Uses `tmp_` of the base class, which is constructed before this member.
  e2e::DeviceClient phone_{tmp_.Path("phone.json")};
};

TEST_F(InputE2E, APairedPhoneDrivesThePage) {
  // The page must be open first, because the input events name no tab.
  auto open = Call("POST", "/local/browser/open", Json(jsx::Obj({{"url", site_->BaseURL() + "/"}})));
  ASSERT_EQ(open.status, 200) << open.body;
  const jsx::List cookie = Pair();

  // A click into the input: the page gets it, and the answer says it takes text.
  auto [status, reply] = Post(cookie, Batch({Ev("mousePressed", 50, 25), Ev("mouseReleased", 50, 25)}));
  ASSERT_EQ(status, 200) << Json(reply);
  EXPECT_EQ(jsx::Get(reply, "ok"), jsx::Value(true));
  EXPECT_EQ(jsx::Get(reply, "editable"), jsx::Value(true));
  // Typing, a move and a scroll.
  auto text = jsx::Obj({{"kind", "insertText"}, {"text", "你好"}});
  auto wheel = jsx::Obj({{"kind", "mouseWheel"}, {"x", 300}, {"y", 300}, {"deltaY", 400}});
  // The text goes first and relies on the focus that the click of the previous request left in the
  // input.
  std::tie(status, reply) = Post(cookie, Batch({jsx::Value(text), Ev("mouseMoved", 300, 300), jsx::Value(wheel)}));
  ASSERT_EQ(status, 200) << Json(reply);
  // No mouse press or release in this batch, so the reply leaves the field out instead of saying
  // false.
  EXPECT_TRUE(jsx::Get(reply, "editable").IsAbsent());
  EXPECT_EQ(Eval("document.getElementById('i').value"), "你好");
  EXPECT_TRUE(testing::Eventually([&] { return Eval("String(window.scrollY > 0)") == "true"; })) << Eval("window.got.join()");

  // A position or a wheel delta past any viewport is refused before the
  // browser gets it (a coordinate past a 32-bit float stops its input), and
  // the input after it goes on.
  auto far = [](std::string_view kind, std::string_view key, double v) {
    // Starts from a valid event at (300, 300) and replaces or adds one field, so that field alone
    // is the cause of a refusal.
    auto e = jsx::Obj({{"kind", kind}, {"x", 300}, {"y", 300}});
    e->Set(key, v);
    return jsx::Value(e);
  };
  // 1e39 is past the largest 32-bit float, about 3.4e38, but 3e38 and 1000001 still fit in one.
  // Their refusal shows that the bound is a far smaller range, not float overflow. One event per
  // batch keeps the cases apart.
  for (const jsx::Value& e : {far("mouseMoved", "x", 1e39), far("mouseMoved", "y", -1e39),
                              far("mouseWheel", "deltaY", 1e39), far("mousePressed", "x", 1000001),
                              far("touchStart", "y", 3e38)}) {
    std::tie(status, reply) = Post(cookie, Batch({e}));
    EXPECT_EQ(status, 400) << Json(e);
    EXPECT_EQ(jsx::Str(jsx::Get(reply, "error")), "输入指令格式无效") << Json(e);
  }
  std::tie(status, reply) = Post(cookie, Batch({jsx::Value(jsx::Obj({{"kind", "insertText"}, {"text", "再见"}}))}));
  ASSERT_EQ(status, 200) << Json(reply);
  // The new text lands behind the old, so the input kept its focus and caret through the refused
  // events.
  EXPECT_EQ(Eval("document.getElementById('i').value"), "你好再见");

  // Refusals.
  std::tie(status, reply) = Post(cookie, "{\"events\": 3}");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(jsx::Str(jsx::Get(reply, "error")), "输入指令格式无效");
  // The batch itself is valid, so the refusal is about the caller: the admin session is not a
  // paired device.
  auto admin = Call("POST", "/api/browser/input", Batch({Ev("mouseMoved", 1, 1)}));
  EXPECT_EQ(admin.status, 409);
  EXPECT_EQ(admin.error(), "仅限已配对设备");
}

}  // namespace
}  // namespace vesk::server
