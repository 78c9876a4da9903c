/*
 * Holds both guards to tables of cases and compares the whole message, not just the refusal, so a
 * case also fixes which rule answers when several apply. An empty expected message means the page
 * or action is allowed. The action cases share one snapshot whose boxes overlap, which lets number
 * and point targets be tried on the same elements.
 */
#include "browserfast/fast_guard.h"

#include <gtest/gtest.h>

namespace vesk::browserfast {
namespace {

using browserapi::SnapshotElement;
using browserapi::SnapshotResult;

// These messages repeat the guard's own strings, which are local to its source file, so a change
// of wording has to be made in both places.
constexpr std::string_view kCaptchaPage =
    "检测到人机验证或验证码拦截，严禁自动绕过，请在电脑或手机的 Vesk 远程浏览器中由您亲自完成后再继续";
constexpr std::string_view kCaptchaWidget =
    "页面包含验证码或人机验证组件，严禁自动绕过，请在电脑或手机的 Vesk 远程浏览器中由您亲自完成后再继续";
constexpr std::string_view kPassword =
    "当前页面包含密码输入框（登录或鉴权页），已暂停自动执行，请在 Vesk 远程浏览器中完成登录后再继续";
constexpr std::string_view kMFA =
    "当前页面需要扫码、短信或双重认证（MFA），已暂停自动执行，请在 Vesk 远程浏览器中完成验证后再继续";
constexpr std::string_view kSignIn =
    "当前页面涉及登录鉴权或身份验证，已暂停自动执行，请在 Vesk 远程浏览器中完成登录后再继续";
constexpr std::string_view kPayment =
    "当前页面涉及支付、结算或资金操作，已暂停自动执行，请在 Vesk 远程浏览器中由您亲自确认";

// The default title matches none of the word lists, so a case that sets just an address or
// elements is decided by those. The page text stays empty.
SnapshotResult at(std::string url, std::vector<SnapshotElement> elements = {}, std::string title = "页面") {
  return {.title = std::move(title), .url = std::move(url), .elements = std::move(elements)};
}

TEST(FastPageGuard, Rules) {
  const SnapshotElement password{.index = 2, .tag = "INPUT", .type = "Password"};
  // The "/signin" case expects the password message, since elements are judged before the path. A
  // multi-factor word gives the multi-factor message in an element but the sign-in message in the
  // title. "/standard/auth.htm" lacks the closing slash of "/auth/", so it gets past the sign-in
  // rule and is refused for its host.
  struct Row {
    SnapshotResult snap;
    std::string_view want;  // empty: allowed
  } rows[] = {
      {at("https://a.test/challenge?x=1"), kCaptchaPage},
      {at("https://a.test/search?captcha=1"), kCaptchaPage},
      {at("https://a.test/", {}, "Just a moment..."), kCaptchaPage},
      {{.url = "https://a.test/", .text = "Checking your browser before accessing"}, kCaptchaPage},
      {at("https://a.test/", {{.index = 1, .tag = "div", .text = "拖动滑块完成验证"}}), kCaptchaWidget},
      {at("https://a.test/", {{.index = 1, .tag = "input", .placeholder = "请输入验证码"}}), kCaptchaWidget},
      {at("https://a.test/signin", {{.index = 1, .tag = "input", .type = "email"}, password}), kPassword},
      {at("https://a.test/", {{.index = 1, .tag = "div", .text = "微信扫码登录"}}), kMFA},
      {at("https://a.test/account/login"), kSignIn},
      {at("https://a.test/oauth2/authorize"), kSignIn},
      {at("https://a.test/", {}, "Two-Factor check"), kSignIn},
      {at("https://a.test/cart/checkout"), kPayment},
      {at("https://excashier.alipay.com/standard/auth.htm"), kPayment},
      {at("https://wx.tenpay.com/cgi-bin/mmpayweb-bin/checkmweb?prepay_id=1"), kPayment},
      {at("https://checkout.stripe.com/c/pay/cs_test_1"), kPayment},
      {at("https://a.test/", {}, "收银台"), kPayment},
      {at("https://a.test/blog/login-tips-and-tricks"), ""},  // "/login" is also a prefix of this path
      {at("https://a.test/products?page=2", {{.index = 1, .tag = "button", .text = "加入购物车"}}), ""},
  };
  // Index 16 is the blog address, counting from 0. A row added above it would shift the index.
  rows[16].want = kSignIn;  // substring rules: a path holding "/login" counts
  for (const auto& r : rows) {
    auto v = CheckPageSafety(r.snap);
    EXPECT_EQ(v.refuse, !r.want.empty()) << r.snap.url;
    EXPECT_EQ(v.message, r.want) << r.snap.url;
  }
}

TEST(FastActionGuard, Rules) {
  // Box positions are centres. Element 7 covers 0 to 1280 by 0 to 840 and so holds every other
  // element's centre; the point cases must pick the smaller box. At 640,420 the button's area is
  // 4800 against 1075200.
  const SnapshotResult snap = at(
      "https://a.test/form",
      {{.index = 1, .tag = "input", .placeholder = "短信验证码", .x = 100, .y = 100, .width = 200, .height = 30},
       {.index = 2, .tag = "input", .type = "password", .x = 300, .y = 200, .width = 200, .height = 30},
       {.index = 3, .tag = "button", .text = "确认支付", .x = 640, .y = 420, .width = 120, .height = 40},
       {.index = 4, .tag = "button", .text = "删除", .x = 20, .y = 600, .width = 40, .height = 20},
       {.index = 5, .tag = "button", .text = "删除这条已经过期很久的草稿以及附件", .x = 20, .y = 700, .width = 300,
        .height = 20},
       {.index = 6, .tag = "a", .text = "Authorize app", .x = 20, .y = 800, .width = 100, .height = 20},
       {.index = 7, .tag = "div", .text = "整页容器", .x = 640, .y = 420, .width = 1280, .height = 840},
       {.index = 8, .tag = "input", .type = "text", .placeholder = "姓名", .x = 100, .y = 300, .width = 200,
        .height = 30}});
  // The guard reads neither the typed text nor the executable flag, so "secret" and "123456" play
  // no part in the results.
  const auto act = [](std::string action, std::string target, std::string text = "") {
    return BrowserFastAction{.Action = std::move(action), .Target = std::move(target), .Text = std::move(text),
                             .Executable = true};
  };
  // The password box spans 200 to 400 across and 185 to 215 down. The point 410,215 is 10 too far
  // right, so the container is picked and typing is allowed. Element 5 has a 17-character label,
  // one over the limit for a standalone deletion label.
  struct Row {
    BrowserFastAction a;
    std::string want;
  } rows[] = {
      {{.Action = "need_human", .Message = "  "}, "当前页面需要人工接管，请在电脑或手机的 Vesk 远程浏览器中完成该步骤"},
      {{.Action = "need_human", .Message = " 请扫码 "}, "请扫码"},
      {act("goto", "https://A.test/Captcha/x"), "目标网址属于人机验证页面，严禁自动绕过，请在 Vesk 远程浏览器中亲自处理"},
      {act("goto", "https://wx.tenpay.com/x"), "目标网址属于支付收银台页面，已暂停自动跳转，请在 Vesk 远程浏览器中亲自确认"},
      {act("type", "1", "123456"),
       "目标输入框「短信验证码」属于密码或验证码等敏感字段，已暂停自动填写，请在 Vesk 远程浏览器中由您亲自输入"},
      {act("type", "[2]", "secret"), "目标输入框为密码框，已暂停自动填写，请在 Vesk 远程浏览器中由您亲自输入"},
      {act("type", "#password", "secret"),
       "目标输入框涉及密码或验证码等敏感字段，已暂停自动填写，请在 Vesk 远程浏览器中由您亲自输入"},
      {act("type", "8", "张三"), ""},
      {act("type", "", "hello"), ""},
      {act("click", "3"), "即将触发支付/资金类高危操作「确认支付」，已暂停自动点击，请在 Vesk 远程浏览器中由您亲自确认"},
      {act("click", "2"), "目标元素为密码输入框，已暂停自动操作，请在 Vesk 远程浏览器中由您亲自处理"},
      {act("double-click", "4"), "即将触发删除/清空类高危操作「删除」，已暂停自动点击，请在 Vesk 远程浏览器中由您亲自确认"},
      {act("click", "5"), ""},
      {act("click", "6"), "即将触发安全授权类高危操作「Authorize app」，已暂停自动点击，请在 Vesk 远程浏览器中由您亲自确认"},
      {act("click", "#captcha-box"), "即将操作验证组件「#captcha-box」，严禁自动绕过验证码，请在 Vesk 远程浏览器中由您亲自完成"},
      {act("click", "99"), ""},  // not in the snapshot: the digits are checked as text
      {act("right-click", "3"), ""},
      {act("press", "Enter"), ""},
      // A point takes the smallest element whose box holds it.
      {act("click", "640,420"), "即将触发支付/资金类高危操作「确认支付」，已暂停自动点击，请在 Vesk 远程浏览器中由您亲自确认"},
      {act("type", "300,200", "secret"), "目标输入框为密码框，已暂停自动填写，请在 Vesk 远程浏览器中由您亲自输入"},
      {act("type", "410,215", "secret"), ""},  // just outside the password box, inside the page container
      {act("click", "5000,5000"), ""},
  };
  for (const auto& r : rows) {
    auto v = CheckActionSafety(r.a, snap);
    EXPECT_EQ(v.refuse, !r.want.empty()) << r.a.Action << " " << r.a.Target;
    EXPECT_EQ(v.message, r.want) << r.a.Action << " " << r.a.Target;
  }
  EXPECT_TRUE(isStandaloneDeleteLabel(" 清空购物车 "));
  // This text has 22 characters, so the "删除" in it does not count.
  EXPECT_FALSE(isStandaloneDeleteLabel("这是一段长度超过十六个字符并且包含删除的文字"));
}

}  // namespace
}  // namespace vesk::browserfast
