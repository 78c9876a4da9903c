/*
 * Decides by fixed word lists whether a run may go on: one check judges the page as a snapshot
 * shows it, the other a single action before it runs. Both search lower-cased text and return on
 * the first rule that applies, so the order of the rules decides which message the user reads. The
 * action check resolves its target to a snapshot element where it can and otherwise judges the
 * target's own text. Apart from the patterns, which are built once and shared, nothing is kept
 * between calls.
 */
#include "browserfast/fast_guard.h"

#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "browserfast/fast_diff.h"
#include "cdp/url.h"

namespace vesk::browserfast {
namespace {

using browserapi::SnapshotElement;
using browserapi::SnapshotResult;
using List = std::span<const std::string_view>;

// Entries in these lists have to be lower case, because the text is lower-cased before the search
// and the pattern itself is case-sensitive.
constexpr std::array<std::string_view, 10> kCaptchaAddresses = {
    "captcha", "recaptcha", "hcaptcha",   "turnstile",  "geetest",
    "altcha",  "arkoselabs", "funcaptcha", "/challenge", "cdn-cgi/challenge"};
constexpr std::array<std::string_view, 21> kCaptchaWords = {
    "captcha",         "recaptcha",        "hcaptcha",     "turnstile",      "geetest",  "altcha",
    "verify you are human", "i am not a robot", "just a moment", "security check", "图形验证码", "滑块验证",
    "拖动滑块",        "滑动拼图",         "安全验证",     "人机验证",       "行为验证", "点选文字",
    "按住滑块",        "请完成安全验证",   "请完成验证"};
constexpr std::array<std::string_view, 14> kCaptchaPageTexts = {
    "verify you are human", "i am not a robot", "checking your browser", "please complete the security check",
    "slide to verify",      "drag the slider",  "请拖动滑块",            "拖动滑块完成拼图",
    "滑动拼图验证",         "请完成安全验证",   "请完成人机验证",        "请输入图形验证码",
    "请输入图片验证码",     "点击完成人机验证"};
// Searched in the parsed path alone, not in the whole address as the captcha and payment lists
// are.
constexpr std::array<std::string_view, 13> kSignInPaths = {
    "/login", "/signin", "/sign-in", "/sign_in", "/auth/",     "/oauth",        "/sso/",
    "/mfa",   "/2fa",    "/two-factor", "/otp", "/passport/", "/account/login"};
constexpr std::array<std::string_view, 17> kMultiFactorWords = {
    "两步验证",     "双重验证",         "双重认证",          "身份验证器",    "扫码登录",  "微信扫码登录",
    "手机验证码登录", "短信验证码登录", "动态口令",          "二次验证",      "two-factor", "2fa verification",
    "authenticator", "verification code", "one-time code", "passkey",       "multi-factor"};
// The last three are the cashier hosts of Alipay, WeChat Pay (Tenpay) and
// Stripe's hosted checkout: every address on them matches.
constexpr std::array<std::string_view, 9> kPaymentAddresses = {
    "/checkout", "/pay/", "/payment", "/cashier", "/billing/pay", "cashier.",
    "excashier.alipay.com", "wx.tenpay.com", "checkout.stripe.com"};
constexpr std::array<std::string_view, 10> kPaymentTitles = {
    "收银台", "确认支付", "立即付款", "订单支付", "在线支付", "转账汇款",
    "checkout", "payment confirmation", "confirm payment", "pay order"};
constexpr std::array<std::string_view, 14> kSensitiveInputs = {
    "password", "passwd", "密码", "支付密码", "交易密码", "captcha", "验证码",
    "短信码",   "动态码", "otp",  "totp",     "cvv",      "cvc",     "银行卡号"};
constexpr std::array<std::string_view, 22> kPaymentButtons = {
    "确认支付", "立即支付", "去支付",   "确认付款", "立即付款", "立即购买",        "提交订单",
    "确认下单", "确认转账", "立即转账", "确认提现", "立即提现", "确认扣款",        "确认充值",
    "结算支付", "pay now",  "confirm payment", "place order", "complete purchase", "submit order",
    "confirm transfer", "withdraw"};
constexpr std::array<std::string_view, 18> kDeleteButtons = {
    "永久删除", "彻底删除", "确认删除", "删除账号",          "注销账号", "注销账户",
    "清空全部", "清空数据", "销毁",     "解除绑定",          "解绑",     "delete",
    "remove permanently", "destroy", "drop table", "terminate", "close account", "revoke access"};
constexpr std::array<std::string_view, 9> kAuthorizeButtons = {
    "确认授权",  "同意授权",     "允许授权",       "重置密码",       "修改密码",
    "authorize", "grant access", "reset password", "change password"};

constexpr std::string_view kCaptchaPage =
    "检测到人机验证或验证码拦截，严禁自动绕过，请在电脑或手机的 Vesk 远程浏览器中由您亲自完成后再继续";

bool contains(std::string_view text, std::string_view entry) { return text.find(entry) != std::string_view::npos; }

// One list as a pattern of its entries, matched on bytes: a single pass over
// the text instead of one search per entry (the page guard reads every
// element of every snapshot).
class WordList {
 public:
  // The list is needed only while the pattern is built. It must hold at least one entry and no
  // empty one, since an empty alternative would match every non-empty text.
  explicit WordList(List list) : re_(pattern(list), options()) {}
  bool In(std::string_view text) const { return !text.empty() && RE2::PartialMatch(text, re_); }

 private:
  static std::string pattern(List list) {
    std::vector<std::string> quoted;
    for (std::string_view entry : list) quoted.push_back(RE2::QuoteMeta(entry));
    return Join(quoted, "|");
  }
  static RE2::Options options() {
    RE2::Options o;
    // Latin-1 makes each byte one character, so UTF-8 entries are compared byte for byte and text
    // that is not valid UTF-8 can still be searched.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  RE2 re_;
};

// The eleven lists, built once.
struct Lists {
  WordList captchaAddresses{kCaptchaAddresses};
  WordList captchaWords{kCaptchaWords};
  WordList captchaPageTexts{kCaptchaPageTexts};
  WordList signInPaths{kSignInPaths};
  WordList multiFactorWords{kMultiFactorWords};
  WordList paymentAddresses{kPaymentAddresses};
  WordList paymentTitles{kPaymentTitles};
  WordList sensitiveInputs{kSensitiveInputs};
  WordList paymentButtons{kPaymentButtons};
  WordList deleteButtons{kDeleteButtons};
  WordList authorizeButtons{kAuthorizeButtons};
};

const Lists& lists() {
  static const Lists l;
  return l;
}

std::string lowerTrimmed(std::string_view s) { return AsciiLower(TrimSpace(s)); }

SafetyVerdict refuse(std::string message) { return {.refuse = true, .message = std::move(message)}; }

// The element an action's target names: a snapshot number, or the smallest
// element whose box holds a point.
const SnapshotElement* targetElement(std::string_view target, const SnapshotResult& snap) {
  // A target that reads as a number is settled here: if no element has it, the result is null and
  // the target is not tried as a point.
  if (auto n = parseSnapshotIndex(target)) {
    for (const auto& e : snap.elements) {
      if (e.index == *n) return &e;
    }
    return nullptr;
  }
  auto p = parseCoordTarget(target);
  if (!p) return nullptr;
  const SnapshotElement* best = nullptr;
  for (const auto& e : snap.elements) {
    // x and y are the centre of the box, and its edges count as inside. A button at 640,420 of 120
    // by 40 covers 580 to 700 across and 400 to 440 down.
    const double hw = e.width / 2, hh = e.height / 2;
    if (p->x < e.x - hw || p->x > e.x + hw || p->y < e.y - hh || p->y > e.y + hh) continue;
    // Of nested boxes the smallest area wins, so a button is preferred to the container around it;
    // between equal areas the earlier element stays.
    if (!best || e.width * e.height < best->width * best->height) best = &e;
  }
  return best;
}

std::string firstTrimmed(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!TrimSpace(t).empty()) return std::string(TrimSpace(t));
  }
  return {};
}

}  // namespace

bool isStandaloneDeleteLabel(std::string_view label) {
  const std::string_view s = TrimSpace(label);
  // Truncation leaves a text of up to 16 characters as it is, so a difference means it is longer.
  // "删除" alone passes, a 17-character sentence that mentions it does not.
  if (s.empty() || truncateBrowserRunes(s, 16) != s) return false;
  return s.find("删除") != std::string_view::npos || s.find("清空") != std::string_view::npos ||
         s.find("注销") != std::string_view::npos;
}

SafetyVerdict CheckPageSafety(const SnapshotResult& snap) {
  const Lists& L = lists();
  const std::string address = lowerTrimmed(snap.url);
  const std::string title = lowerTrimmed(snap.title);
  const std::string text = lowerTrimmed(snap.text);
  std::string path;
  // An address that does not parse leaves the path empty, which matches no sign-in entry; the
  // checks on the whole address still apply.
  if (auto u = cdp::ParseURL(address)) path = AsciiLower(u->path);

  // Page text is held against longer phrases only, so a body that merely mentions "captcha" is not
  // stopped by this rule, whereas that word in the address or title is enough.
  if (L.captchaAddresses.In(address) || L.captchaWords.In(title) ||
      L.captchaPageTexts.In(text)) {
    return refuse(std::string(kCaptchaPage));
  }
  // Rule 3 reads every element before rule 4 decides. The captcha words are
  // looked for once over all elements' texts (a line each, no entry holds a
  // line break), and one pass keeps rule 4's first finding aside.
  std::string all, t;
  std::string_view found;
  bool captchaInput = false;
  for (const auto& e : snap.elements) {
    t.clear();
    t.append(e.text).append(" ").append(e.placeholder);
    // Marks the end of text and placeholder. Multi-factor words are searched only up to here, so
    // "two-factor" in a link's href is no finding; captcha words are searched in href and type
    // too.
    const size_t namePart = t.size();
    t.append(" ").append(e.href).append(" ").append(e.type);
    for (char& c : t) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    all.append(t).append("\n");
    const bool input = AsciiEqualFold(e.tag, "input");
    // "验证码" counts only in an input, as it is not in the general captcha list. A field for a
    // texted code, "短信验证码", is therefore reported as a captcha too.
    if (input && (contains(t, "验证码") || contains(t, "captcha"))) captchaInput = true;
    // A finding does not end the loop: later elements must still reach the joined text, since a
    // captcha further down takes precedence over a password box.
    if (captchaInput || !found.empty()) continue;
    if (input && AsciiEqualFold(e.type, "password")) {
      found = "当前页面包含密码输入框（登录或鉴权页），已暂停自动执行，请在 Vesk 远程浏览器中完成登录后再继续";
    } else if (L.multiFactorWords.In(std::string_view(t).substr(0, namePart))) {
      found = "当前页面需要扫码、短信或双重认证（MFA），已暂停自动执行，请在 Vesk 远程浏览器中完成验证后再继续";
    }
  }
  if (captchaInput || L.captchaWords.In(all)) {
    return refuse("页面包含验证码或人机验证组件，严禁自动绕过，请在电脑或手机的 Vesk 远程浏览器中由您亲自完成后再继续");
  }
  if (!found.empty()) return refuse(std::string(found));
  // Comes after the elements, so a sign-in page with a password box gets the more exact password
  // message.
  if (L.signInPaths.In(path) || L.multiFactorWords.In(title)) {
    return refuse("当前页面涉及登录鉴权或身份验证，已暂停自动执行，请在 Vesk 远程浏览器中完成登录后再继续");
  }
  if (L.paymentAddresses.In(address) || L.paymentTitles.In(title)) {
    return refuse("当前页面涉及支付、结算或资金操作，已暂停自动执行，请在 Vesk 远程浏览器中由您亲自确认");
  }
  return {};
}

SafetyVerdict CheckActionSafety(const BrowserFastAction& action, const SnapshotResult& snap) {
  const Lists& L = lists();
  if (action.Action == "need_human") {
    const std::string_view m = TrimSpace(action.Message);
    return refuse(m.empty() ? "当前页面需要人工接管，请在电脑或手机的 Vesk 远程浏览器中完成该步骤" : std::string(m));
  }
  // Sign-in addresses are let through here; the page check judges them by path once the page is in
  // a snapshot.
  if (action.Action == "goto") {
    const std::string address = lowerTrimmed(action.Target);
    if (L.captchaAddresses.In(address)) {
      return refuse("目标网址属于人机验证页面，严禁自动绕过，请在 Vesk 远程浏览器中亲自处理");
    }
    if (L.paymentAddresses.In(address)) {
      return refuse("目标网址属于支付收银台页面，已暂停自动跳转，请在 Vesk 远程浏览器中亲自确认");
    }
    return {};
  }
  const SnapshotElement* e = targetElement(action.Target, snap);
  if (action.Action == "type") {
    if (e) {
      if (AsciiEqualFold(e->type, "password")) {
        return refuse("目标输入框为密码框，已暂停自动填写，请在 Vesk 远程浏览器中由您亲自输入");
      }
      if (L.sensitiveInputs.In(AsciiLower(e->text + " " + e->placeholder + " " + e->type))) {
        return refuse(fmt::format(
            "目标输入框「{}」属于密码或验证码等敏感字段，已暂停自动填写，请在 Vesk 远程浏览器中由您亲自输入",
            firstTrimmed({e->placeholder, e->text, e->tag})));
      }
    } else if (L.sensitiveInputs.In(AsciiLower(action.Target))) {
      // Reached for a selector, an unknown number or a point on no element. "#password" is refused
      // by its own text.
      return refuse("目标输入框涉及密码或验证码等敏感字段，已暂停自动填写，请在 Vesk 远程浏览器中由您亲自输入");
    }
    return {};
  }
  if (action.Action != "click" && action.Action != "double-click") return {};

  std::string label, inspected;
  if (e) {
    if (AsciiEqualFold(e->type, "password")) {
      return refuse("目标元素为密码输入框，已暂停自动操作，请在 Vesk 远程浏览器中由您亲自处理");
    }
    // The label keeps its original case for the message, while the searched text joins all the
    // fields, whichever of them became the label.
    label = firstTrimmed({e->text, e->placeholder, e->value, e->href});
    inspected = AsciiLower(e->text + " " + e->placeholder + " " + e->value + " " + e->href + " " + e->type);
  } else {
    inspected = AsciiLower(action.Target);
  }
  if (label.empty()) label = action.Target;
  const std::string shown = truncateBrowserRunes(label, 32);
  if (L.captchaWords.In(inspected)) {
    return refuse(fmt::format("即将操作验证组件「{}」，严禁自动绕过验证码，请在 Vesk 远程浏览器中由您亲自完成", shown));
  }
  if (L.paymentButtons.In(inspected)) {
    return refuse(
        fmt::format("即将触发支付/资金类高危操作「{}」，已暂停自动点击，请在 Vesk 远程浏览器中由您亲自确认", shown));
  }
  // The list has no bare "删除", so a button with just that word is caught by the label test. Longer
  // Chinese labels need a list entry such as "永久删除".
  if (L.deleteButtons.In(inspected) || isStandaloneDeleteLabel(label)) {
    return refuse(
        fmt::format("即将触发删除/清空类高危操作「{}」，已暂停自动点击，请在 Vesk 远程浏览器中由您亲自确认", shown));
  }
  if (L.authorizeButtons.In(inspected)) {
    return refuse(
        fmt::format("即将触发安全授权类高危操作「{}」，已暂停自动点击，请在 Vesk 远程浏览器中由您亲自确认", shown));
  }
  return {};
}

}  // namespace vesk::browserfast
