// Clicks: what a target text names (a snapshot number, a point or a CSS
// selector), the point to press after making sure the element is there, in
// view, visible and not under an overlay, and the press itself as input
// events, or as DOM events from a script where a background tab takes no
// input. Every step is mirrored to the live view as agent pointer events.
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "browser/automate_actions.h"
#include "browser/manager_impl.h"
#include "cdp/loopback.h"
#include "computerapi/status.h"
#include "jsx/record.h"

namespace vesk::browser {
namespace {

// What the clickable check and the plain locate answer. A page that changed
// its built-ins can answer members of other kinds; those are refused, as a
// point read as 0,0 would press the page's corner.
struct checkReply {
  // The two script modes use different members: `err` is read after a locate, while `ok`,
  // `missing`, `overlay`, `blocker` and `reason` matter to the check. `fatal` is looked at first
  // after both.
  bool ok = false, missing = false, overlay = false;
  double x = 0, y = 0;
  std::string label, blocker, reason, fatal, err;
};

}  // namespace
}  // namespace vesk::browser

namespace vesk::jsx {
// A specialization has to stand in the template's namespace and be seen before the first decode of
// this type, which is why the browser namespace is closed and reopened around it. A member added
// to checkReply needs an entry here to be filled.
template <>
inline constexpr auto kFields<browser::checkReply> =
    std::tuple{F("ok", &browser::checkReply::ok),           F("missing", &browser::checkReply::missing),
               F("overlay", &browser::checkReply::overlay), F("x", &browser::checkReply::x),
               F("y", &browser::checkReply::y),             F("label", &browser::checkReply::label),
               F("blocker", &browser::checkReply::blocker), F("reason", &browser::checkReply::reason),
               F("fatal", &browser::checkReply::fatal),     F("err", &browser::checkReply::err)};
}  // namespace vesk::jsx

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

// A background tab may never process input: its calls fail over to the
// script quickly instead of hanging.
constexpr auto kBackgroundInputLimit = 450ms;
// The pause between two checks of a target that is not ready yet.
constexpr auto kClickableRetryPause = 100ms;
// Applies when waiting was asked for with neither a retry time nor a retry count.
constexpr auto kWaitClickableDefault = 2s;

// Empty text is not a number, so "[]" and a lone sign are turned down by the callers.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A whole number with an optional sign, in 64 bits.
bool isSignedInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (!allDigits(digits)) return false;
  int64_t n = 0;
  // std::from_chars takes a leading minus but not a plus, so only the plus is stepped over. The
  // front character exists, because the digit check has already turned away empty text.
  const char* from = s.data() + (s.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(from, s.data() + s.size(), n);
  // A value beyond 64 bits gives an error code and so false. That is why a very long digit string
  // ends up as a selector and not as a wrong number.
  return ec == std::errc() && end == s.data() + s.size();
}

std::optional<double> parseFinite(std::string_view s) {
  std::string_view body = TrimSpace(s);
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // With the plus removed, "+-5" would otherwise parse as -5.
    if (!body.empty() && body.front() == '-') return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // The end check refuses trailing text such as "5px". The finite check is needed because
  // std::from_chars accepts "nan" and "inf" as numbers.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string num(double v) { return jsx::NumberString(v); }

// "目标（标签）" as the messages name a target.
std::string targetName(std::string_view target, std::string_view label) {
  if (label.empty()) return std::string(target);
  return fmt::format("{}（{}）", target, label);
}

struct Finally {
  std::function<void()> fn;
  ~Finally() {
    if (fn) fn();
  }
};

}  // namespace

std::optional<int64_t> parseSnapshotIndex(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // The length check keeps a lone "[" from reaching the substr call. "[ 12 ]" becomes " 12 " and,
  // once trimmed, "12".
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = TrimSpace(s.substr(1, s.size() - 2));
  if (!allDigits(s)) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The digit check has excluded signs, so the last test is there for zero, also when written
  // "000".
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return std::nullopt;
  return n;
}

std::optional<std::pair<double, double>> parseCoordTarget(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  const size_t comma = s.find(',');
  // A second comma disqualifies the text, so "1,2,3" is left for the caller to report as a
  // malformed coordinate.
  if (comma == std::string_view::npos || s.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
  auto x = parseFinite(s.substr(0, comma));
  auto y = parseFinite(s.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return std::pair{*x, *y};
}

bool isBracketIntLiteral(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  return isSignedInt(TrimSpace(s.substr(1, s.size() - 2)));
}

// Tells a mistyped coordinate from a selector list. It leans on a CSS type, class or id selector
// not beginning with a digit, a plus or a minus followed by a digit.
bool looksLikeCoordPart(std::string_view part) {
  const std::string p = AsciiLower(TrimSpace(part));
  // An empty part counts as a try, so "5," and ",5" get the coordinate message.
  if (p.empty()) return true;
  // Whole words only: "info" is not taken for "inf".
  for (std::string_view word : {"nan", "inf", "+inf", "-inf", "infinity", "+infinity", "-infinity"})
    if (p == word) return true;
  const char c = p.front();
  if (c == '+' || c == '-' || (c >= '0' && c <= '9')) return true;
  // ".5" is a number while ".x" is a class selector, so the dot needs a digit after it.
  return c == '.' && p.size() > 1 && p[1] >= '0' && p[1] <= '9';
}

// The order decides the meaning: a valid number first, then integers that are no valid number,
// then points, then text resembling a point. What remains is taken as a selector without checking
// its syntax, which is left to the page.
Result<targetSpec> parseTargetSpec(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  if (s.empty()) return Fail(Code::kInvalid, "请指定点击或输入目标（快照编号、CSS 选择器或坐标 x,y）");
  if (auto n = parseSnapshotIndex(s)) return targetSpec{.kind = TargetKind::kNumber, .index = *n};
  // Valid numbers have returned above, so an integer arriving here is zero or signed, such as "0",
  // "+3" or "[-4]".
  if (isSignedInt(s) || isBracketIntLiteral(s))
    return Fail(Code::kInvalid, fmt::format("快照编号无效「{}」（编号须为从 1 开始的正整数）", text));
  if (auto p = parseCoordTarget(s)) {
    // Tested before the range so that a negative value gets its own message.
    if (p->first < 0 || p->second < 0)
      return Fail(Code::kInvalid, fmt::format("坐标不能为负数「{}」（格式：非负数字 x,y，如 320,240）", text));
    // Chromium takes points as 32-bit floats: far past any page its input stops.
    if (!computerapi::PointerPixelsInRange(p->first) || !computerapi::PointerPixelsInRange(p->second))
      return Fail(Code::kInvalid, fmt::format("坐标超出范围「{}」（x、y 须在 0 到 {} 之间，如 320,240）", text,
                                              static_cast<int64_t>(computerapi::kMaxPointerPixels)));
    return targetSpec{.kind = TargetKind::kPoint, .x = p->first, .y = p->second};
  }
  if (s.find(',') != std::string_view::npos) {
    for (std::string_view rest = s;;) {
      const size_t at = rest.find(',');
      // One suspicious part is enough. For "a, 5" the part "a" passes and " 5" fails the whole
      // text, while "a, b" runs through to the selector. At the last part `at` is npos and substr
      // takes all that is left.
      if (looksLikeCoordPart(rest.substr(0, at)))
        return Fail(Code::kInvalid, fmt::format("坐标格式无效「{}」（须为两个非负数字 x,y，如 320,240）", text));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  }
  return targetSpec{.kind = TargetKind::kSelector, .selector = std::string(s)};
}

// --- The clickable point -------------------------------------------------------

Result<Manager::Impl::clickPoint> Manager::Impl::resolveClickablePointOnSession(const Ctx& ctx, const TabSession& s,
                                                                               const ClickOptions& o) {
  // An open JavaScript dialog holds up the page's scripts, and the check below is one, so this
  // comes first.
  TRY(checkBlockingDialog(s.targetID));
  const targetSpec parsed = TRY(parseTargetSpec(o.target));

  std::string selector, label;
  std::vector<std::string> framePath;
  Point start;
  bool hasSelector = false;
  switch (parsed.kind) {
    case TargetKind::kSelector:
      selector = parsed.selector;
      hasSelector = true;
      break;
    case TargetKind::kNumber: {
      // The lookup takes an int. A larger number becomes 0 and is reported as not found, where a
      // plain cast could wrap round to some other element's number. The message still prints the
      // number as given.
      const int index = parsed.index > INT32_MAX ? 0 : static_cast<int>(parsed.index);
      auto cached = index > 0 ? lookupSnapshotElement(s.targetID, index) : std::nullopt;
      if (!cached)
        return Fail(Code::kNotFound, fmt::format("未找到快照编号 [{}]，请先运行 vesk browser snapshot", parsed.index));
      const auto& e = cached->element;
      label = !e.text.empty() ? e.text : !e.placeholder.empty() ? e.placeholder : e.tag;
      start = {e.x, e.y};
      // With a recorded path the element is looked up afresh in the page. Without one, only the
      // point stored by the snapshot remains.
      if (!cached->domPath.empty()) {
        selector = cached->domPath;
        framePath = cached->framePath;
        hasSelector = true;
      }
      break;
    }
    case TargetKind::kPoint:
      // Only the label is rounded: 320.2,240.7 is named "320,241", and the press keeps the
      // fractions.
      label = fmt::format("{:.0f},{:.0f}", parsed.x, parsed.y);
      start = {parsed.x, parsed.y};
      break;
  }

  // Any one of the three options turns on waiting.
  const bool waitMode = o.waitClickable || o.retry > 0ns || o.retryCount > 0;
  // A forced press on a bare point has no element to find and no overlay to respect, so the page
  // is not asked.
  if (!waitMode && o.force && !hasSelector) return clickPoint{label, start.x, start.y};
  // Here 0 means no limit by count. A retry count of 3 allows 4 checks, the first and three more;
  // without waiting there is one.
  const int64_t attemptLimit = waitMode && o.retryCount > 0 ? o.retryCount + 1 : waitMode ? 0 : 1;
  std::chrono::nanoseconds retry = o.retry;
  if (waitMode && retry <= 0ns && o.retryCount <= 0) retry = kWaitClickableDefault;
  const auto started = Clock::now();
  // A count without a time leaves the deadline at its maximum, so only the count ends the wait.
  // With both given, whichever is reached first ends it.
  const TimePoint deadline = waitMode && retry > 0ns ? started + retry : TimePoint::max();

  jsx::Value frames;
  if (!framePath.empty()) {
    jsx::List l;
    for (const auto& step : framePath) l.emplace_back(step);
    frames = jsx::Value(std::move(l));
  }
  // Calls the page script as a function with positional arguments, so their order must agree with
  // target.js and with the locate and click calls below. Quoting turns the selector into a string
  // literal, so quotes inside it cannot break the expression.
  const std::string expression =
      fmt::format("({})(\"check\", {}, {}, {}, {}, {}, {})", pageScript("target.js"), jsx::Quote(selector),
                  frames.IsAbsent() ? "null" : jsx::Marshal(frames).value_or("null"), num(start.x), num(start.y),
                  hasSelector ? "true" : "false", o.force ? "true" : "false");

  // Each pass runs the script again, so an element that moved while waiting is pressed at its
  // latest point.
  for (int64_t attempts = 0;;) {
    bool dialog = false;
    auto eval = evalGuarded(ctx, s, expression, &dialog, {.awaitPromise = true});
    // When a dialog got in the way, its error is passed on as it is, without the prefix about the
    // overlay check.
    if (!eval) return Fail(dialog ? eval.error() : wrap("检测点击目标遮挡失败：", eval.error()));
    if (eval->threw) return Fail(Code::kUnknown, "检测点击目标遮挡异常：" + eval->exception);
    const jsx::Value& v = eval->value;
    if (!v.AsObject()) {
      // Nothing usable came back: fall back to what is known without the check.
      if (parsed.kind == TargetKind::kSelector) return resolveTargetPoint(ctx, s, o.target);
      return clickPoint{label, start.x, start.y};
    }
    checkReply reply;
    if (auto st = jsx::DecodeInto(v, reply); !st) return Fail(wrap("解析点击遮挡检测结果失败：", st.error()));
    // A fatal answer ends the wait at once; repeating the check is reserved for targets that may
    // still become ready.
    if (!reply.fatal.empty()) return Fail(Code::kInvalid, reply.fatal);
    const double x = reply.x, y = reply.y;
    if (reply.ok) return clickPoint{reply.label.empty() ? label : reply.label, x, y};
    // Keeps the last label the page gave, so that a later message can name the target even if the
    // element has since gone.
    if (!reply.label.empty()) label = reply.label;
    const std::string name = targetName(o.target, label);
    const std::string& blocker = reply.blocker;
    const std::string& reason = reply.reason;
    const bool missing = reply.missing;
    const bool overlay = reply.overlay;

    if (waitMode) {
      ++attempts;
      // Tested after a check, so at least one is made however short the time. With a retry count
      // of 2 the limit is 3: two pauses, then the third failed check ends the wait.
      if ((attemptLimit > 0 && attempts >= attemptLimit) || Clock::now() >= deadline) {
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        // The blocker is the most specific cause and is named first, then the script's reason,
        // then the bare timeout.
        if (!blocker.empty())
          return Fail(Code::kTimeout,
                      fmt::format("点击目标 {} 被 {} 遮挡（等待 {}ms 后仍未散开）", name, blocker, waited));
        if (!reason.empty())
          return Fail(Code::kTimeout, fmt::format("点击目标 {} 不可点击：{}（等待 {}ms）", name, reason, waited));
        return Fail(Code::kTimeout, fmt::format("点击目标 {} 在等待 {}ms 后仍不可点击", name, waited));
      }
      if (!ctx.Sleep(kClickableRetryPause) && ctx.Done()) return Fail(cdp::ContextError(ctx));
      continue;
    }
    // Without waiting, an answer that is not ok but reports neither a missing element nor an
    // overlay is still pressed, at the point the script gave.
    if (!missing && !overlay) return clickPoint{label, x, y};
    if (overlay)
      return Fail(Code::kUnavailable,
                  fmt::format("点击目标 {} 被遮罩 {} 遮挡，可加 --retry 2s 等待散开，或加 --force 强制点击", name,
                              blocker));
    if (parsed.kind == TargetKind::kNumber) {
      // Force falls back to the position the snapshot stored, even though the element itself was
      // not found.
      if (o.force) return clickPoint{label, start.x, start.y};
      return Fail(Code::kNotFound,
                  fmt::format("快照编号 [{}] 对应元素已不存在或不可见（{}），请重新运行 vesk browser snapshot",
                              parsed.index, reason));
    }
    return Fail(Code::kNotFound, reason);
  }
}

// The fallback that finds a selector's point without judging overlays. It is reached only for
// selector targets, which carry no frame path, hence the null in that place.
Result<Manager::Impl::clickPoint> Manager::Impl::resolveTargetPoint(const Ctx& ctx, const TabSession& s,
                                                                   std::string_view target) {
  const std::string expression = fmt::format("({})(\"locate\", {}, null, 0, 0, true, true)", pageScript("target.js"),
                                             jsx::Quote(TrimSpace(target)));
  auto eval = evalGuarded(ctx, s, expression, nullptr, {.awaitPromise = true, .guardDialog = false});
  if (!eval) return Fail(wrap("定位元素失败：", eval.error()));
  if (eval->threw) return Fail(Code::kUnknown, "定位元素异常：" + eval->exception);
  const jsx::Value& v = eval->value;
  if (!v.AsObject()) return Fail(Code::kInvalid, "解析元素位置失败：不是 JSON 对象");
  checkReply reply;
  if (auto st = jsx::DecodeInto(v, reply); !st) return Fail(wrap("解析元素位置失败：", st.error()));
  // A fatal answer is reported as invalid input, `err` as an element not found, so callers can
  // tell the two apart by code.
  if (!reply.fatal.empty()) return Fail(Code::kInvalid, reply.fatal);
  if (!reply.err.empty()) return Fail(Code::kNotFound, reply.err);
  return clickPoint{reply.label, reply.x, reply.y};
}

// --- The click -----------------------------------------------------------------

vesk::Status Manager::Impl::dispatchClickViaJS(const Ctx& ctx, const TabSession& s, bool dbl, double x, double y,
                                               std::string_view button) {
  // The selector is empty and marked as absent, so the script works from the point alone, the one
  // already resolved for the input events.
  const std::string expression =
      fmt::format("({})(\"click\", \"\", null, {}, {}, false, true, {}, {})", pageScript("target.js"), num(x),
                  num(y), jsx::Quote(button), dbl ? "true" : "false");
  bool dialog = false;
  // The evaluation counts as a user gesture, since browsers refuse some actions, such as opening a
  // window, to scripts without one.
  auto eval = evalGuarded(ctx, s, expression, &dialog, {.awaitPromise = true, .userGesture = true});
  if (!eval) {
    if (dialog) return {};  // the click opened it
    return Fail(eval.error());
  }
  if (eval->threw) return Fail(Code::kUnknown, eval->exception);
  const jsx::Value& v = eval->value;
  // Only an explicit false together with a message is a failure. A missing or odd answer counts as
  // clicked.
  if (const bool* ok = jsx::Get(v, "ok").AsBool(); ok && !*ok) {
    if (std::string err = jsx::Str(jsx::Get(v, "err")); !err.empty()) return Fail(Code::kUnknown, err);
  }
  return {};
}

// Resolves the point, presses, then optionally waits for something to vanish. An error before the
// press comes with an empty result; one from the wait comes with the point that was pressed.
actionOutcome Manager::Impl::clickOnSession(const Ctx& callerCtx, const TabSession& s, const ClickOptions& o) {
  if (auto st = checkBlockingDialog(s.targetID); !st) return {.error = st.error()};
  auto point = resolveClickablePointOnSession(callerCtx, s, o);
  if (!point) return {.error = point.error()};

  std::string agent(TrimSpace(o.sessionID));
  if (agent.empty()) agent = agentSessionFromContext(callerCtx);
  const Ctx ctx = callerCtx.agentSession.empty() && !agent.empty() ? WithAgentSession(callerCtx, agent) : callerCtx;

  const double x = point->x, y = point->y;
  const std::string button = o.right ? "right" : "left";
  // A bit mask of held buttons, as DevTools defines it: 1 for left, 2 for right.
  const int buttons = o.right ? 2 : 1;
  auto emit = [&](std::string_view kind, std::string_view b) {
    emitAgentPointerWithThrottle(s.targetID, agent, kind, b, x, y, false);
  };
  // Only background tabs get the short limit; on the active tab a slow page may take as long as
  // the caller's context allows.
  auto limited = [&](const Ctx& c) { return s.active ? c : c.WithTimeout(kBackgroundInputLimit); };
  auto mouse = [&](const Ctx& c, std::string_view type, bool pressing, int count) {
    auto params = jsx::Obj({{"type", type}, {"x", x}, {"y", y}});
    // A count of 0 marks a plain move, which carries no button fields.
    if (count > 0) {
      params->Set("button", button);
      // By the time of a release the button is up, so the mask is 0 while `button` still names
      // which one it was.
      params->Set("buttons", pressing ? buttons : 0);
      params->Set("clickCount", count);
    }
    params->Set("modifiers", 0);
    return s.client->Call(limited(c), s.sessionID, "Input.dispatchMouseEvent", params);
  };
  const browserapi::ActionPointResult result{.targetId = s.targetID, .x = x, .y = y, .label = point->label};
  // A call cut short has two possible causes. If the caller's context is still live and the tab
  // shows a dialog, the dialog was the cause and the click counts as done.
  auto dialogNow = [&] { return !ctx.Done() && currentDialogForTarget(s.targetID).has_value(); };
  // Pointer events are emitted only after the script succeeded, so the live view shows no press
  // that did not happen.
  auto viaScript = [&]() -> vesk::Status {
    if (auto st = dispatchClickViaJS(ctx, s, o.doubleClick, x, y, button); !st)
      return Fail(wrap("后台标签点击失败：", st.error()));
    emit("mousePressed", button);
    emit("mouseReleased", button);
    return {};
  };

  // Under the input lock from the move to the last release; done early
  // when a press opens a dialog or the script took the click over.
  auto press = [&]() -> vesk::Status {
    // Keeps another click's events from falling between this move, press and release. The lock
    // ends with this lambda, so the wait for `waitGone` does not hold up other input.
    std::lock_guard input(inputMu);
    if (auto moved = mouse(ctx, "mouseMoved", false, 0); !moved) {
      // The script stands in only for a background tab with a live context. On the active tab, or
      // once the caller has given up, a failed move is a real failure.
      if (s.active || ctx.Done()) return Fail(wrap("移动鼠标失败：", moved.error()));
      emit("mouseMoved", "");
      return viaScript();
    }
    emit("mouseMoved", "");
    // A double click is two press and release pairs with click counts 1 and 2; the 2 is what makes
    // the page see a double click.
    for (int i = 1; i <= (o.doubleClick ? 2 : 1); ++i) {
      // A handler that opens a dialog keeps the input call from returning until the dialog closes.
      // The guard cancels the call instead, and is itself cancelled once the call is back.
      DialogGuard g = contextCanceledOnDialog(ctx, s.targetID);
      auto pressed = mouse(g.ctx, "mousePressed", true, i);
      g.cancel();
      if (!pressed) {
        if (dialogNow()) {
          emit("mousePressed", button);
          return {};
        }
        // Only the first press may fall back. After one full click the script would add another on
        // top. If the script fails too, the error reported is that of the press.
        if (!s.active && i == 1 && !ctx.Done() && viaScript()) return {};
        return Fail(wrap("按下鼠标失败：", pressed.error()));
      }
      emit("mousePressed", button);
      // A fresh guard, since the one used for the press has been cancelled.
      g = contextCanceledOnDialog(ctx, s.targetID);
      auto released = mouse(g.ctx, "mouseReleased", false, i);
      g.cancel();
      // There is no script fallback here: the press has already reached the page, and a scripted
      // click would come in addition to it.
      if (!released) {
        if (dialogNow()) {
          emit("mouseReleased", button);
          return {};
        }
        return Fail(wrap("松开鼠标失败：", released.error()));
      }
      emit("mouseReleased", button);
    }
    return {};
  };
  if (auto st = press(); !st) return {.error = st.error()};

  const std::string gone(TrimSpace(o.waitGone));
  if (gone.empty()) return {.result = result};
  auto waited = waitOnSession(ctx, s, {.gone = gone, .timeout = o.waitTimeout});
  // The result goes along with the error so that the caller can see the click was made and need
  // not repeat it.
  if (!waited) return {.result = result, .error = wrap(fmt::format("已点击目标，但等待「{}」消失失败：", gone), waited.error())};
  return {.result = result};
}

}  // namespace vesk::browser
