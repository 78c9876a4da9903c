// A viewer's input batches: each event becomes a DevTools `Input` command on
// the active tab, moves through the pipelines and everything else in order
// behind them, and a release or a lifted finger may ask whether the focused
// element now takes text. Batches are never logged: a secret being filled
// in travels in them.
#include "browser/input.h"

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "browser/input_pipeline.h"
#include "browser/manager_impl.h"
#include "computerapi/status.h"

namespace vesk::browser {

namespace {

constexpr size_t kMaxBatch = 64;
constexpr size_t kMaxSecretBytes = 4096;
constexpr auto kProbeWait = std::chrono::milliseconds(60);
constexpr auto kProbeBound = std::chrono::milliseconds(400);
constexpr double kClockRebaseS = 60;
constexpr std::string_view kSource = "http";

constexpr std::string_view kTooMany = "单次输入事件过多";
constexpr std::string_view kTabSwitched = "浏览器标签页已切换";
constexpr std::string_view kSecretTooLong = "安全填入内容过长";
constexpr std::string_view kSecretFailed = "安全填入失败，请确认远端输入框已获得焦点";
constexpr std::string_view kBadEvent = "输入指令格式无效";

// From document.activeElement down through open shadow roots and
// same-origin frames (at most 16 steps): does the focus take text?
constexpr std::string_view kFocusProbe = R"JS((() => {
  try {
    let el = document.activeElement;
    for (let i = 0; i < 16 && el; i++) {
      let inner = null;
      if (el.shadowRoot && el.shadowRoot.activeElement) inner = el.shadowRoot.activeElement;
      else if (el.tagName === "IFRAME" || el.tagName === "FRAME") {
        try { inner = el.contentDocument && el.contentDocument.activeElement; } catch (e) { inner = null; }
      }
      if (!inner || inner === el) break;
      el = inner;
    }
    if (!el) return false;
    if (el.isContentEditable) return true;
    const tag = String(el.tagName || "").toUpperCase();
    if (tag === "TEXTAREA") return !el.disabled && !el.readOnly;
    if (tag === "INPUT") {
      if (el.disabled || el.readOnly) return false;
      const type = String(el.getAttribute("type") || "text").toLowerCase();
      return !["button", "submit", "reset", "checkbox", "radio", "range", "color", "file", "hidden",
               "image"].includes(type);
    }
    return false;
  } catch (e) {
    return false;
  }
})())JS";

bool knownKind(std::string_view k) {
  static constexpr std::string_view kinds[] = {
      "mouseMoved", "mouseWheel", "mousePressed", "mouseReleased", "keyDown",   "keyUp",      "rawKeyDown",
      "char",       "insertText", "touchStart",   "touchMove",     "touchEnd", "touchCancel"};
  if (k.size() < 4 || k.size() > 13) return false;
  for (std::string_view known : kinds)
    if (k == known) return true;
  return false;
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool isBoundary(std::string_view kind) {
  return kind == "touchStart" || kind == "touchEnd" || kind == "touchCancel";
}

std::string pressButton(const InputEvent& ev) { return ev.Button.empty() ? "left" : ev.Button; }

int pressButtons(const InputEvent& ev) {
  if (ev.Buttons != 0) return ev.Buttons;
  const std::string b = pressButton(ev);
  return b == "right" ? 2 : b == "middle" ? 4 : 1;
}

// Reads one number member into `out`; a member of another kind fails.
bool readDouble(const jsx::Object& o, std::string_view key, double& out) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return true;
  if (!jsx::IsNumber(v)) return false;
  out = jsx::Num(v);
  return true;
}
// A position or a wheel delta: one far out of range stops the browser's
// input, so it is refused before anything is sent.
bool readPixels(const jsx::Object& o, std::string_view key, double& out) {
  double d = 0;
  if (!readDouble(o, key, d) || !computerapi::PointerPixelsInRange(d)) return false;
  out = d;
  return true;
}
bool readInt(const jsx::Object& o, std::string_view key, int& out) {
  double d = 0;
  if (!readDouble(o, key, d)) return false;
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 2147483647.0) return false;
  out = static_cast<int>(d);
  return true;
}
bool readText(const jsx::Object& o, std::string_view key, std::string& out) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return true;
  if (!v.AsString()) return false;
  out = *v.AsString();
  return true;
}
bool readBool(const jsx::Object& o, std::string_view key, bool& out) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return true;
  if (!v.AsBool()) return false;
  out = *v.AsBool();
  return true;
}

}  // namespace

Result<InputEvent> InputEventFromJSON(const jsx::Value& v) {
  const jsx::Object* o = v.AsObject();
  if (!o) return Fail(Code::kInvalid, std::string(kBadEvent));
  InputEvent e;
  bool probe = false;
  const bool ok = readText(*o, "kind", e.Kind) && readPixels(*o, "x", e.X) && readPixels(*o, "y", e.Y) &&
                  readBool(*o, "normalized", e.Normalized) && readInt(*o, "touchId", e.TouchID) &&
                  readText(*o, "button", e.Button) && readInt(*o, "buttons", e.Buttons) &&
                  readInt(*o, "clickCount", e.ClickCount) && readPixels(*o, "deltaX", e.DeltaX) &&
                  readPixels(*o, "deltaY", e.DeltaY) && readInt(*o, "modifiers", e.Modifiers) &&
                  readText(*o, "key", e.Key) && readText(*o, "code", e.Code) && readInt(*o, "keyCode", e.KeyCode) &&
                  readText(*o, "text", e.Text) && readBool(*o, "sensitive", e.Sensitive) &&
                  readDouble(*o, "ts", e.TimeMS) && readBool(*o, "probeFocus", probe);
  if (!ok) return Fail(Code::kInvalid, std::string(kBadEvent));
  if (!o->Get("probeFocus").IsAbsent()) e.ProbeFocus = probe;
  return e;
}

std::vector<InputEvent> coalesceInputEvents(std::vector<InputEvent> events) {
  if (events.size() < 2) return events;
  std::vector<InputEvent> out;
  out.reserve(events.size());
  for (InputEvent& e : events) {
    if (!out.empty()) {
      InputEvent& last = out.back();
      if (e.Kind == "touchMove" && last.Kind == "touchMove" && effectiveTouchID(e) == effectiveTouchID(last) &&
          e.Normalized == last.Normalized && e.Modifiers == last.Modifiers) {
        last = std::move(e);
        continue;
      }
      if (e.Kind == "mouseWheel" && last.Kind == "mouseWheel" && e.Normalized == last.Normalized &&
          e.Modifiers == last.Modifiers) {
        last.X = e.X;
        last.Y = e.Y;
        last.DeltaX += e.DeltaX;
        last.DeltaY += e.DeltaY;
        continue;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<double> Manager::Impl::resolveTouchTimestampLocked(std::string_view kind, double nowS,
                                                                 double timeMS) {
  if (!(timeMS > 0) || !std::isfinite(timeMS)) {
    if (isBoundary(kind)) touchClockActive = false;
    return std::nullopt;
  }
  double ts = 0;
  if (kind == "touchStart" || !touchClockActive) {
    ts = touchLastSentS >= nowS ? touchLastSentS + 0.001 : nowS;
    touchClockActive = true;
    touchClientBaseMS = timeMS;
    touchServerBaseS = ts;
  } else {
    double offset = (timeMS - touchClientBaseMS) / 1000;
    if (offset < 0) offset = 0;
    if (offset > kClockRebaseS) {
      touchClientBaseMS = timeMS;
      touchServerBaseS = nowS;
      offset = 0;
    }
    ts = std::max(touchServerBaseS + offset, touchLastSentS);
  }
  touchLastSentS = ts;
  if (kind == "touchEnd" || kind == "touchCancel") touchClockActive = false;
  return ts;
}

void Manager::Impl::cancelFocusProbe() {
  focusProbeGen.fetch_add(1);
  if (auto cancel = focusProbeCancel.exchange(nullptr)) cancel->request_stop();
}

std::pair<bool, bool> Manager::Impl::probeFocusEditable(const vesk::Ctx& ctx, const ClientPtr& c,
                                                        const std::string& session) {
  {
    std::lock_guard lock(mu);
    if (client != c || activeSession != session || dialogs.contains(activeTargetID)) return {false, false};
  }
  const uint64_t gen = focusProbeGen.fetch_add(1) + 1;
  if (focusProbeActive.exchange(true)) return {false, false};
  auto stop = std::make_shared<std::stop_source>();
  focusProbeCancel.store(stop);
  vesk::Ctx bounded = ctx.WithTimeout(kProbeBound);
  std::stop_callback link(ctx.stop, [stop] { stop->request_stop(); });
  bounded.stop = stop->get_token();
  auto params = jsx::Obj({{"expression", kFocusProbe},
                          {"returnByValue", true},
                          {"silent", true},
                          {"awaitPromise", false},
                          {"userGesture", false}});
  auto raw = c->Call(bounded, session, "Runtime.evaluate", jsx::Value(params));
  {
    std::shared_ptr<std::stop_source> mine = stop;
    if (focusProbeCancel.compare_exchange_strong(mine, nullptr)) stop->request_stop();
  }
  focusProbeActive.store(false);
  if (!raw) return {false, false};
  auto v = jsx::Decode(*raw);
  if (!v) return {false, false};
  const jsx::Value& result = jsx::Get(*v, "result");
  const bool* value = jsx::Get(result, "value").AsBool();
  if (jsx::Str(jsx::Get(result, "type")) != "boolean" || !value) return {false, false};
  if (focusProbeGen.load() == gen) broadcastEvent("focus", jsx::Value(jsx::Obj({{"editable", *value}})));
  return {*value, true};
}

Result<Manager::Impl::Dispatched> Manager::Impl::dispatchInput(const vesk::Ctx& ctx, std::string_view source,
                                                               std::string_view expectedTarget,
                                                               const std::vector<InputEvent>& events) {
  std::lock_guard input(inputMu);
  auto got = requireActiveWithTarget();
  if (!got) {
    invalidateTouchPipeline(false);
    return Fail(got.error());
  }
  const Active& a = *got;
  if (!expectedTarget.empty() && expectedTarget != a.target) return Fail(Code::kInvalid, std::string(kTabSwitched));
  for (const InputEvent& e : events) {
    if (e.Kind == "mouseWheel" || e.Kind == "touchMove") {
      cancelFocusProbe();
      break;
    }
  }
  const double scale = a.scale > 0 ? a.scale : 1;
  const double vw = (a.width > 0 ? a.width : 1280) / scale;
  const double vh = (a.height > 0 ? a.height : 840) / scale;
  Dispatched out{.client = a.client, .session = a.session};

  auto call = [&](std::string_view method, jsx::ObjectPtr params) -> vesk::Status {
    auto r = a.client->Call(ctx, a.session, method, jsx::Value(std::move(params)));
    if (!r) return Fail(r.error());
    return {};
  };
  auto takeClock = [&] {
    if (touchClockSource != source) {
      touchClockActive = false;
      touchClockSource = std::string(source);
    }
  };

  auto handle = [&](const InputEvent& ev) -> vesk::Status {
    const std::string& k = ev.Kind;
    if (!knownKind(k)) return Fail(Code::kInvalid, fmt::format("不支持的输入类型：{}", k));
    if (k.starts_with("mouse")) {
      barrierTouchPipelineLocked(ctx, true, true, true);
      if (k == "mouseMoved" || k == "mouseWheel") {
        auto taken = TRY(enqueueMousePipelineLocked(ctx, source, a.client, a.session, a.target, vw, vh, scale, ev));
        if (taken) return {};
      }
      barrierMousePipelineLocked(ctx);
      jsx::ObjectPtr p;
      if (k == "mouseMoved" || k == "mouseWheel") {
        p = buildAsyncMouseEventParams(vw, vh, scale, ev);
      } else {
        auto [x, y] = mapInputPoint(vw, vh, ev);
        p = jsx::Obj({{"type", k},
                      {"x", x},
                      {"y", y},
                      {"modifiers", ev.Modifiers},
                      {"button", pressButton(ev)},
                      {"clickCount", std::max(ev.ClickCount, 1)}});
        if (k == "mousePressed") {
          p->Set("buttons", pressButtons(ev));
        } else {
          out.probe = ev.ProbeFocus ? *ev.ProbeFocus : pressButton(ev) == "left";
        }
      }
      TRY(call("Input.dispatchMouseEvent", std::move(p)));
    } else if (k == "insertText") {
      if (ev.Text.empty()) return {};
      if (ev.Sensitive && ev.Text.size() > kMaxSecretBytes) return Fail(Code::kInvalid, std::string(kSecretTooLong));
      barrierMousePipelineLocked(ctx);
      barrierTouchPipelineLocked(ctx, true, true, true);
      if (auto st = call("Input.insertText", jsx::Obj({{"text", ev.Text}})); !st) {
        if (ev.Sensitive) return Fail(Code::kUnavailable, std::string(kSecretFailed));
        return Fail(st.error());
      }
    } else if (k.starts_with("touch")) {
      barrierMousePipelineLocked(ctx);
      if (k == "touchStart") {
        barrierTouchPipelineLocked(ctx, false, true, false);
        takeClock();
        TRY(call("Input.dispatchTouchEvent", buildTouchEventParamsLocked(vw, vh, ev)));
        touchPipe->beginGesture(source, a.client, a.session, a.target, effectiveTouchID(ev), ev.TimeMS);
      } else if (k == "touchMove") {
        auto taken = TRY(enqueueTouchMovePipelineLocked(ctx, source, a.client, a.session, a.target, vw, vh, ev));
        if (taken) return {};
        barrierTouchPipelineLocked(ctx, false, true, false);
        takeClock();
        TRY(call("Input.dispatchTouchEvent", buildTouchEventParamsLocked(vw, vh, ev)));
      } else {
        barrierTouchPipelineLocked(ctx, k == "touchEnd", true, false);
        auto p = jsx::Obj({{"type", k}, {"touchPoints", jsx::List{}}, {"modifiers", ev.Modifiers}});
        if (auto ts = resolveTouchTimestampLocked(k, nowSeconds(), ev.TimeMS)) p->Set("timestamp", *ts);
        TRY(call("Input.dispatchTouchEvent", std::move(p)));
        out.probe = k == "touchEnd" && ev.ProbeFocus && *ev.ProbeFocus;
      }
    } else {
      barrierMousePipelineLocked(ctx);
      barrierTouchPipelineLocked(ctx, true, true, true);
      auto p = jsx::Obj({{"type", k}, {"modifiers", ev.Modifiers}});
      if (!ev.Key.empty()) p->Set("key", ev.Key);
      if (!ev.Code.empty()) p->Set("code", ev.Code);
      if (ev.KeyCode != 0) {
        p->Set("windowsVirtualKeyCode", ev.KeyCode);
        p->Set("nativeVirtualKeyCode", ev.KeyCode);
      }
      if (!ev.Text.empty()) {
        p->Set("text", ev.Text);
        p->Set("unmodifiedText", ev.Text);
      }
      TRY(call("Input.dispatchKeyEvent", std::move(p)));
    }
    return {};
  };
  for (const InputEvent& ev : events) {
    if (auto st = handle(ev); !st) {
      // The kind and the error only: the batch may carry a secret.
      logf("远程输入 {} 失败：{}", ev.Kind.substr(0, 32), st.error().message);
      return Fail(st.error());
    }
  }
  return out;
}

Result<InputResult> Manager::Impl::sendInputToTarget(const vesk::Ctx& ctx, std::string_view expectedTarget,
                                                     const std::vector<InputEvent>& events) {
  if (events.empty()) return InputResult{};
  if (events.size() > kMaxBatch) return Fail(Code::kInvalid, std::string(kTooMany));
  Dispatched d = TRY(dispatchInput(ctx, kSource, expectedTarget, coalesceInputEvents(events)));
  touchActivityFast();
  if (!d.probe || !d.client || d.session.empty()) return InputResult{};

  // The probe outlives a slow answer: it still broadcasts "focus".
  struct Answer {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<std::pair<bool, bool>> got;
  };
  auto answer = std::make_shared<Answer>();
  spawn([answer, c = d.client, sid = d.session](Impl& s, const vesk::Ctx& task) {
    auto r = s.probeFocusEditable(task, c, sid);
    std::lock_guard lock(answer->mu);
    answer->got = r;
    answer->cv.notify_all();
  });
  std::unique_lock lock(answer->mu);
  const auto until = std::min(vesk::Ctx::Clock::now() + kProbeWait, ctx.deadline);
  answer->cv.wait_until(lock, ctx.stop, until, [&] { return answer->got.has_value(); });
  if (answer->got) {
    return InputResult{.HasEditable = answer->got->second, .Editable = answer->got->second && answer->got->first};
  }
  // The caller's context ended before 60 ms passed.
  if (ctx.Done()) return Fail(cdp::ContextError(ctx));
  return InputResult{};
}

Result<InputResult> Manager::SendInputToTarget(const Ctx& ctx, std::string_view expectedTarget,
                                               const std::vector<InputEvent>& events) {
  return impl_->sendInputToTarget(ctx, expectedTarget, events);
}

}  // namespace vesk::browser
