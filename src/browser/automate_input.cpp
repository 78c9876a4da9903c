// The keyboard and the wheel: typing into a field (clicking it first,
// clearing it, pressing Enter after), key combinations written as text
// ("Ctrl+A"), and scrolling, which falls back to a script where wheel
// events cannot be delivered. The live view sees the agent at the focused
// element, or where the wheel turned.
#include <cmath>

#include "base/strings.h"
#include "browser/automate_actions.h"
#include "browser/manager_impl.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

// Kept short because the focus position only serves to show the pointer; a slow page must not hold
// up the typing for it.
constexpr auto kFocusQueryLimit = 400ms;
constexpr auto kWheelMoveLimit = 1500ms;
constexpr auto kWheelLimit = 3s;
constexpr double kDefaultScroll = 600;

struct namedKeyRow {
  // Must be lowercase, since the lookup compares exactly and callers lowercase their input first.
  std::initializer_list<std::string_view> names;
  std::string_view key;
  std::string_view code;
  int keyCode;
  // The character the key produces, sent with the key down; empty for keys that type nothing.
  std::string_view text;
};

// The keys known by name, in any case.
const namedKeyRow kNamedKeys[] = {
    {{"enter", "return"}, "Enter", "Enter", 13, "\r"},
    {{"tab"}, "Tab", "Tab", 9, ""},
    {{"esc", "escape"}, "Escape", "Escape", 27, ""},
    {{"backspace"}, "Backspace", "Backspace", 8, ""},
    {{"del", "delete"}, "Delete", "Delete", 46, ""},
    {{"space"}, " ", "Space", 32, " "},
    {{"up", "arrowup"}, "ArrowUp", "ArrowUp", 38, ""},
    {{"down", "arrowdown"}, "ArrowDown", "ArrowDown", 40, ""},
    {{"left", "arrowleft"}, "ArrowLeft", "ArrowLeft", 37, ""},
    {{"right", "arrowright"}, "ArrowRight", "ArrowRight", 39, ""},
    {{"home"}, "Home", "Home", 36, ""},
    {{"end"}, "End", "End", 35, ""},
    {{"pgup", "pageup"}, "PageUp", "PageUp", 33, ""},
    {{"pgdn", "pagedown"}, "PageDown", "PageDown", 34, ""},
};

struct modifierRow {
  std::initializer_list<std::string_view> names;
  int bit;
};
const modifierRow kModifiers[] = {
    {{"alt", "opt", "option"}, kModAlt},
    {{"ctrl", "control"}, kModCtrl},
    {{"cmd", "command", "meta", "super"}, kModMeta},
    {{"shift"}, kModShift},
};

// The editing command a Ctrl or Meta letter carries.
constexpr std::pair<char, std::string_view> kLetterCommands[] = {
    {'a', "selectAll"}, {'c', "copy"}, {'v', "paste"}, {'x', "cut"}, {'z', "undo"}};

// The returned pointer refers to the static table and stays valid; null means the name is not
// listed.
const namedKeyRow* findNamed(std::string_view lower) {
  for (const auto& row : kNamedKeys)
    for (std::string_view n : row.names)
      if (n == lower) return &row;
  return nullptr;
}

// Zero means "not a modifier", which parseKeyCombo uses to treat the part as a key name.
int modifierBit(std::string_view lower) {
  for (const auto& row : kModifiers)
    for (std::string_view n : row.names)
      if (n == lower) return row.bit;
  return 0;
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts as one
  // although it takes two bytes.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// A key that is not in the named table.
keyDef otherKey(const std::string& name, int mods) {
  const bool command = (mods & (kModCtrl | kModMeta)) != 0;
  keyDef k{.modifiers = mods};
  const std::string lower = AsciiLower(name);
  // Function keys F1 to F12, with codes that follow from the number: "f5" gives 111 + 5 = 116. The
  // length check leaves a lone "f" to the letter branch, and "f05" or "f13" fail the test below
  // and end up as plain names.
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    bool digits = true;
    for (size_t i = 1; i < lower.size(); ++i) {
      if (lower[i] < '0' || lower[i] > '9') digits = false;
      n = n * 10 + (lower[i] - '0');
    }
    if (digits && lower[1] != '0' && n >= 1 && n <= 12) {
      k.key = k.code = "F" + std::to_string(n);
      k.keyCode = 111 + n;
      return k;
    }
  }
  if (codePoints(name) == 1) {
    // A character of several bytes is replaced by NUL here, so it matches none of the ASCII ranges
    // and is passed on as key text alone, without a code.
    const char c = name.size() == 1 ? name[0] : '\0';
    if (c >= 'a' && c <= 'z') {
      const char upper = static_cast<char>(c - 'a' + 'A');
      // The key follows Shift, but the code and key number are those of the capital: "a" with
      // Shift gives "A", "KeyA", 65, and without Shift "a", "KeyA", 65.
      k.key = std::string(1, (mods & kModShift) ? upper : c);
      k.code = std::string("Key") + upper;
      k.keyCode = upper;
    } else if (c >= 'A' && c <= 'Z') {
      // In "Ctrl+A" the capital is only a way of writing the shortcut, so the key is sent as "a"
      // unless Shift is named too. Without Ctrl or Meta a capital stays a capital.
      const bool lowered = command && !(mods & kModShift);
      k.key = std::string(1, lowered ? static_cast<char>(c - 'A' + 'a') : c);
      k.code = std::string("Key") + c;
      k.keyCode = c;
    } else if (c >= '0' && c <= '9') {
      k.key = std::string(1, c);
      k.code = std::string("Digit") + c;
      k.keyCode = c;
    } else {
      k.key = name;
    }
    // With Ctrl or Meta held the key carries no text, or the shortcut would also type its letter.
    if (!command) k.text = k.key;
    return k;
  }
  // Longer unknown names are passed on as written, as both key and code, with no text and no key
  // number set.
  k.key = k.code = name;
  return k;
}

}  // namespace

// Splits at each plus sign, gathers the modifiers, then resolves the key from the table or through
// otherKey. "Ctrl+Shift+a" yields both modifier bits and key "A"; "Ctrl+" has no key after the
// modifier and is rejected.
Result<keyDef> parseKeyCombo(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail(Code::kInvalid, "请指定按键名称，如 Enter、Escape、Cmd+A");
  std::vector<std::string> parts;
  for (std::string_view rest = trimmed;;) {
    const size_t at = rest.find('+');
    parts.emplace_back(TrimSpace(rest.substr(0, at)));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  int mods = 0;
  std::string name;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    // The last part is never read as a modifier, so "Shift" alone is a key press of that name. If
    // several parts are not modifiers, the last one wins.
    const int bit = i + 1 < parts.size() ? modifierBit(AsciiLower(parts[i])) : 0;
    if (bit) {
      mods |= bit;
    } else {
      name = parts[i];
    }
  }
  if (name.empty()) return Fail(Code::kInvalid, fmt::format("无效的按键组合：{}", text));

  const std::string lower = AsciiLower(name);
  keyDef k;
  // The table comes first, so "space" or "Enter" never reach the fallback for unknown names.
  if (const namedKeyRow* row = findNamed(lower)) {
    k = {.key = std::string(row->key), .code = std::string(row->code), .keyCode = row->keyCode, .modifiers = mods,
         .text = std::string(row->text)};
  } else {
    k = otherKey(name, mods);
  }
  // Alt or Shift makes it a different shortcut, so "Ctrl+Z" carries undo while "Ctrl+Shift+Z"
  // carries no command.
  const bool command = (mods & (kModCtrl | kModMeta)) && !(mods & (kModAlt | kModShift));
  if (command && lower.size() == 1) {
    for (auto [letter, cmd] : kLetterCommands)
      if (lower[0] == letter) k.commands = {std::string(cmd)};
  }
  return k;
}

// An unknown name gives a default keyDef rather than an error, so callers should pass names from
// the table, as typeOnSession does.
keyDef namedKey(std::string_view name) {
  const namedKeyRow* row = findNamed(AsciiLower(name));
  if (!row) return {};
  return {.key = std::string(row->key), .code = std::string(row->code), .keyCode = row->keyCode,
          .text = std::string(row->text)};
}

// Sends a key down and then a key up, and fails on the first one that does not go through. The
// callers here hold inputMu, which keeps the pair together; this method does not lock it itself.
vesk::Status Manager::Impl::dispatchCDPKey(const Ctx& ctx, cdp::Client& c, const std::string& sessionID,
                                           const keyDef& k) {
  auto stroke = [&](std::string_view type, bool down) {
    auto p = jsx::Obj({{"type", type}, {"modifiers", k.modifiers}});
    if (!k.key.empty()) p->Set("key", k.key);
    if (!k.code.empty()) p->Set("code", k.code);
    if (k.keyCode != 0) {
      p->Set("windowsVirtualKeyCode", k.keyCode);
      p->Set("nativeVirtualKeyCode", k.keyCode);
    }
    // Only the key down carries text and editing commands; the key up merely releases the key, and
    // repeating them there could apply the input twice.
    if (down && !k.text.empty()) {
      p->Set("text", k.text);
      p->Set("unmodifiedText", k.text);
    }
    if (down && !k.commands.empty()) {
      jsx::List cmds;
      for (const auto& cmd : k.commands) cmds.emplace_back(cmd);
      p->Set("commands", std::move(cmds));
    }
    return c.Call(ctx, sessionID, "Input.dispatchKeyEvent", p);
  };
  if (auto down = stroke("keyDown", true); !down) return Fail(down.error());
  if (auto up = stroke("keyUp", false); !up) return Fail(up.error());
  return {};
}

// Best effort: a missing session, a timeout, a throw or unusable coordinates all give no point,
// and the caller falls back to a keepalive.
std::optional<Point> Manager::Impl::queryActiveElementCenter(const Ctx& ctx, const TabSession& s) {
  if (!s.client || s.sessionID.empty()) return std::nullopt;
  const std::string expression = fmt::format("({})()", pageScript("focus.js"));
  // The limit is on a derived context, so running out of time here leaves the caller's context
  // usable for the real input.
  auto eval = evalGuarded(ctx.WithTimeout(kFocusQueryLimit), s, expression, nullptr, {.guardDialog = false});
  if (!eval || eval->threw || !eval->value.AsObject()) return std::nullopt;
  const jsx::Value& x = jsx::Get(eval->value, "x");
  const jsx::Value& y = jsx::Get(eval->value, "y");
  if (!jsx::IsNumber(x) || !jsx::IsNumber(y)) return std::nullopt;
  const Point p{jsx::Num(x), jsx::Num(y)};
  // Only finite points at or beyond the top left corner count; an element scrolled off above or to
  // the left has a negative centre and is not shown.
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || p.x < 0 || p.y < 0) return std::nullopt;
  return p;
}

void Manager::Impl::notifyAgentAtFocusOrFallback(const Ctx& ctx, const TabSession& s, std::string_view agent) {
  if (auto p = queryActiveElementCenter(ctx, s)) {
    emitAgentPointerWithThrottle(s.targetID, agent, "mouseMoved", "", p->x, p->y, false);
  } else {
    notifyAgentKeepalive(s.targetID, agent);
  }
}

// Runs in a fixed order: click the target if there is one, clear, insert the text, press Enter.
// Failures are returned inside the outcome, and after a successful click they keep its point and
// label.
actionOutcome Manager::Impl::typeOnSession(const Ctx& ctx, const TabSession& s, const TypeOptions& o) {
  if (auto st = checkBlockingDialog(s.targetID); !st) return {.error = st.error()};
  std::string agent(TrimSpace(o.sessionID));
  // An explicit agent session in the options wins over the one carried by the context.
  if (agent.empty()) agent = agentSessionFromContext(ctx);
  actionOutcome out{.result = {.targetId = s.targetID}};
  if (!TrimSpace(o.target).empty()) {
    actionOutcome clicked = clickOnSession(ctx, s,
                                           {.target = o.target,
                                            .force = o.force,
                                            .sessionID = agent,
                                            .waitClickable = o.waitClickable,
                                            .retry = o.retry,
                                            .retryCount = o.retryCount});
    if (clicked.error) return {.error = std::move(clicked.error)};
    out.result.x = clicked.result.x;
    out.result.y = clicked.result.y;
    out.result.label = clicked.result.label;
  } else {
    notifyAgentAtFocusOrFallback(ctx, s, agent);
  }

  // Held from clearing to Enter, so that other input taking this lock, such as pressOnSession,
  // cannot slip keys between the steps.
  std::lock_guard input(inputMu);
  if (o.clear) {
    auto selectAll = [&](std::string_view type) {
      auto p = jsx::Obj({{"type", type},
                         {"key", "a"},
                         {"code", "KeyA"},
                         {"windowsVirtualKeyCode", 65},
                         {"nativeVirtualKeyCode", 65},
                         {"modifiers", kModCtrl}});
      // The editing command does the selecting, so it does not depend on Ctrl+A being the
      // platform's own shortcut. It belongs to the key down only.
      if (type == "keyDown") p->Set("commands", jsx::List{"selectAll"});
      return s.client->Call(ctx, s.sessionID, "Input.dispatchKeyEvent", p);
    };
    if (auto down = selectAll("keyDown"); !down) {
      out.error = wrap("全选清空失败：", down.error());
      return out;
    }
    (void)selectAll("keyUp");
    // Deletes what was just selected, which is why it must follow the select-all; without a
    // selection it would remove a single character.
    if (auto st = dispatchCDPKey(ctx, *s.client, s.sessionID, namedKey("backspace")); !st) {
      out.error = wrap("删除已有文本失败：", st.error());
      return out;
    }
  }
  if (!o.text.empty()) {
    // Inserts the whole text in one call instead of key by key, so any characters work, but the
    // page sees no key events for them.
    if (auto st = s.client->Call(ctx, s.sessionID, "Input.insertText", jsx::Obj({{"text", o.text}})); !st) {
      out.error = wrap("输入文本失败：", st.error());
      return out;
    }
  }
  if (o.enter) {
    if (auto st = dispatchCDPKey(ctx, *s.client, s.sessionID, namedKey("enter")); !st) {
      out.error = wrap("发送回车键失败：", st.error());
      return out;
    }
  }
  return out;
}

vesk::Status Manager::Impl::pressOnSession(const Ctx& ctx, const TabSession& s, std::string_view keys,
                                           std::string_view agentSession) {
  TRY(checkBlockingDialog(s.targetID));
  // Parsed before anything is shown or sent, so an invalid combination has no effect on the page.
  const keyDef k = TRY(parseKeyCombo(keys));
  std::string agent(TrimSpace(agentSession));
  if (agent.empty()) agent = agentSessionFromContext(ctx);
  // The focus query may wait on the page, so it runs before inputMu is taken and does not keep
  // other input waiting.
  notifyAgentAtFocusOrFallback(ctx, s, agent);
  std::lock_guard input(inputMu);
  if (auto st = dispatchCDPKey(ctx, *s.client, s.sessionID, k); !st)
    return Fail(wrap(fmt::format("发送按键 {} 失败：", keys), st.error()));
  return {};
}

// Sends a wheel event to an active tab, with the script as a fallback, and uses the script
// directly for other tabs. The result is the point where the scroll is shown.
Result<browserapi::ActionPointResult> Manager::Impl::scrollOnSession(const Ctx& ctx, const TabSession& s,
                                                                     double amount, std::string_view direction) {
  TRY(checkBlockingDialog(s.targetID));
  // Written as a negation so that NaN falls to the default along with zero and negative amounts.
  // The sign of the movement thus comes from the direction alone.
  if (!(amount > 0)) amount = kDefaultScroll;
  double dx = 0, dy = 0;
  const std::string dir = AsciiLower(TrimSpace(direction));
  if (dir == "up") {
    dy = -amount;
  } else if (dir == "down" || dir.empty()) {
    dy = amount;
  } else if (dir == "left") {
    dx = -amount;
  } else if (dir == "right") {
    dx = amount;
  } else {
    return Fail(Code::kInvalid, fmt::format("不支持的滚动方向「{}」（可选 up/down/left/right）", direction));
  }

  Point at;
  {
    // The lock covers only the reading of the size fields and is released before any call to the
    // page.
    std::lock_guard lock(mu);
    double w = frameWidth, h = frameHeight;
    // The desired size is used only when both sides are set; otherwise the frame size counts, with
    // fixed values for a side that is not positive.
    if (desiredWidth >= 1 && desiredHeight >= 1) {
      w = desiredWidth;
      h = desiredHeight;
    }
    if (!(w > 0)) w = 1280;
    if (!(h > 0)) h = 840;
    const double scale = pageScaleFactor > 0 ? pageScaleFactor : 1;
    // The middle of the view, with the page scale divided out: 1280 by 840 at scale 2 gives 320,
    // 210.
    at = {std::round(w / scale / 2), std::round(h / scale / 2)};
  }
  const std::string expression = fmt::format("({})({}, {})", pageScript("scroll.js"), jsx::NumberString(dx),
                                             jsx::NumberString(dy));
  const std::string agent = agentSessionFromContext(ctx);

  if (s.active) {
    std::lock_guard input(inputMu);
    (void)s.client->Call(ctx.WithTimeout(kWheelMoveLimit), s.sessionID, "Input.dispatchMouseEvent",
                         jsx::Obj({{"type", "mouseMoved"}, {"x", at.x}, {"y", at.y}, {"modifiers", 0}}));
    // The pointer move before it is best effort, but the outcome of this call decides whether the
    // script has to take over.
    auto wheel = s.client->Call(ctx.WithTimeout(kWheelLimit), s.sessionID, "Input.dispatchMouseEvent",
                                jsx::Obj({{"type", "mouseWheel"},
                                          {"x", at.x},
                                          {"y", at.y},
                                          {"deltaX", dx},
                                          {"deltaY", dy},
                                          {"modifiers", 0}}));
    if (!wheel) {
      bool done = false;
      // The wheel call has its own shorter limit, so it can time out while the caller still has
      // time. The script is tried only in that case, not after the caller's context has ended.
      if (!ctx.Done()) {
        auto eval = evalGuarded(ctx, s, expression, nullptr, {.silent = false, .guardDialog = false});
        done = eval && !eval->threw;
      }
      // Reports the wheel's error, the original cause, even when the script was tried and failed
      // as well.
      if (!done) return Fail(wrap("页面滚动失败：", wheel.error()));
    }
  } else {
    bool dialog = false;
    auto eval = evalGuarded(ctx, s, expression, &dialog);
    if (!eval) return Fail(dialog ? eval.error() : wrap("页面滚动失败：", eval.error()));
    if (eval->threw) return Fail(Code::kUnknown, "页面滚动异常：" + eval->exception);
    const double x = jsx::Num(jsx::Get(eval->value, "x")), y = jsx::Num(jsx::Get(eval->value, "y"));
    // The script's point replaces the centre only if both coordinates are positive; otherwise the
    // computed centre stands.
    if (x > 0 && y > 0) at = {x, y};
  }
  // Reached only after a successful scroll, so the live view is not shown a wheel turn that
  // failed.
  emitAgentPointerWithThrottle(s.targetID, agent, "mouseWheel", "", at.x, at.y, false);
  return browserapi::ActionPointResult{.targetId = s.targetID, .x = at.x, .y = at.y};
}

}  // namespace vesk::browser
