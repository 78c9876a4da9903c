// The phone's input on the browser's live picture: fingers through the
// shared touch machine (the page's own touch events at scale 1, the mouse
// when zoomed), and the on-screen keyboard through the hidden input-method
// proxy with the strip's sticky modifiers. A tap that lands in a field opens
// the keyboard; the keyboard hiding by itself closes the strip.
import { createHiddenImeProxy, MobileSoftKeyboardWatcher } from '../remote/computer_kb_watch.js';
import { BrowserMouse, BrowserTouch, keyboardFromAnswer } from '../remote/browser_input.js';
import { stagePointFromClient } from '../remote/remote_input.js';
import { clearTouchFx, hideTouchPress, showTouchPress, spawnTouchRipple } from './browser_cursors.js';
import { proxyInputEvents, proxyKeyEvents, stickyMask } from './browser_menu_rules.js';

let bv = null;
let hk = {};
let touch = null;
let mouse = null;
let proxy = null;
let watcher = null;
const kb = { armedAt: 0, gesture: false, openedByTap: false };

export const vibrate = (ms = 8) => { try { globalThis.navigator?.vibrate?.(ms); } catch { /* not offered */ } };

// hooks: stage (element), viewport (the stage's RemoteViewport), send(events), allowed(), rerender()
export function wirePhoneInput(state, hooks) {
  bv = state;
  hk = hooks;
  bv.stickyMods ??= new Set();
  mouse = new BrowserMouse((ev) => hk.send([ev]), { batchSender: (evs) => hk.send(evs) });
  touch = new BrowserTouch(hk.viewport, mouse, { nativeTouch: true, touchSender: (ev) => hk.send([ev]) });
  touch.feedback = (what) => vibrate(what === 'drag' ? 18 : 10);
  touch.onGesture = (g) => {
    if (g === 'tap') { kb.armedAt = Date.now(); kb.gesture = false; } else if (g !== 'cancel') kb.gesture = true;
  };
  touch.onVisual = (what, p) => {
    if (what === 'press') showTouchPress(p.x, p.y);
    else if (what === 'release') hideTouchPress();
    else if (what === 'tap') spawnTouchRipple(p.x, p.y);
  };
  const stage = hk.stage;
  const points = (e) => {
    const r = stage.getBoundingClientRect();
    return [...e.touches].map((t) => stagePointFromClient(t.clientX, t.clientY, r, !!bv.landscape));
  };
  stage.addEventListener('touchstart', (e) => {
    if (!hk.allowed(e)) return;
    e.preventDefault();
    kb.gesture = false;
    touch.touch(points(e), e.touches.length > 1 ? 'move' : 'down');
  }, { passive: false });
  stage.addEventListener('touchmove', (e) => {
    if (!touch.g) return;
    e.preventDefault();
    touch.touch(points(e), 'move');
    hk.onViewportChange?.();
  }, { passive: false });
  const end = (e) => {
    if (!touch.g) return;
    e.preventDefault();
    if (e.touches.length) return;  // the gesture ends with its last finger
    const r = stage.getBoundingClientRect();
    const t = e.changedTouches[0];
    touch.touch([stagePointFromClient(t.clientX, t.clientY, r, !!bv.landscape)], e.type === 'touchcancel' ? 'cancel' : 'up');
    if (e.type === 'touchcancel') hideTouchPress();
    hk.viewport.finish();
    hk.onViewportChange?.();
  };
  stage.addEventListener('touchend', end, { passive: false });
  stage.addEventListener('touchcancel', end, { passive: false });
  wireIme();
}

export const touchBusy = () => !!touch?.g;

// Stops what a finger is doing (view hidden, turned, closed).
export function cancelTouches() {
  touch?.cancel();
  mouse?.release();
  clearTouchFx();
}

// ---- the keyboard ----

function sendKey(name) {
  hk.send(proxyKeyEvents(name, stickyMask(bv.stickyMods)));
  clearSticky();
}

function clearSticky() {
  if (!bv.stickyMods.size) return;
  bv.stickyMods.clear();
  hk.rerender?.();
}

export function wireIme() {
  if (proxy) return proxy;
  proxy = createHiddenImeProxy({
    isProxyActive: () => !!bv.imeOpen && hk.allowed(),
    hasStickyMod: () => bv.stickyMods.size > 0,
    sendShortcutKey: (name) => sendKey(name),
    sendInputEvents: (events) => {
      const keyed = events.some((e) => e.kind === 'key');
      hk.send(proxyInputEvents(events, stickyMask(bv.stickyMods)));
      if (keyed) clearSticky();
    },
    // The strip's buttons keep the focus; anything else that takes it closes the keyboard.
    onBlurDismiss: () => setTimeout(() => { if (bv.imeOpen && document.activeElement !== proxy) closeIme(); }, 0),
  });
  // In the document, not the pane: redrawing the pane must never take its focus.
  document.body.append(proxy);
  watcher = new MobileSoftKeyboardWatcher({ isActive: () => !!bv.imeOpen, onDismiss: () => closeIme() });
  watcher.attach();
  const vv = globalThis.visualViewport;
  const inset = () => {
    const pane = hk.stage.closest?.('#browserPane');
    if (!pane) return;
    const px = vv ? Math.max(0, Math.round(globalThis.innerHeight - (vv.offsetTop + vv.height))) : 0;
    pane.style.setProperty('--bw-kb-inset', `${bv.imeOpen ? px : 0}px`);
  };
  vv?.addEventListener('resize', inset);
  vv?.addEventListener('scroll', inset);
  kb.inset = inset;
  return proxy;
}

// Opens the input proxy (from a tap of "键盘", or a field the page focused).
export function openIme({ byTap = false } = {}) {
  if (!proxy || !hk.allowed()) return false;
  kb.openedByTap = byTap;
  const was = bv.imeOpen;
  bv.imeOpen = true;
  bv.opsOpen = false;
  proxy.focus({ preventScroll: true });
  watcher.beginSession();
  kb.inset?.();
  if (!was) hk.rerender?.();
  return true;
}

export function closeIme() {
  if (!bv?.imeOpen) return;
  bv.imeOpen = false;
  bv.kbMoreOpen = false;
  bv.stickyMods.clear();
  kb.openedByTap = false;
  watcher?.endSession();
  if (document.activeElement === proxy) proxy.blur();
  kb.inset?.();
  hk.rerender?.();
}

export const focusImeProxy = () => { if (bv?.imeOpen) proxy?.focus({ preventScroll: true }); };

// An input answer's or a "focus" event's `editable`.
export function onEditable(editable) {
  if (!bv || typeof editable !== 'boolean') return;
  const act = keyboardFromAnswer(editable, { armedAt: kb.armedAt, gesture: kb.gesture || touchBusy(), openedByTap: kb.openedByTap });
  if (act === 'open') { kb.armedAt = 0; openIme({ byTap: true }); } else if (act === 'close') closeIme();
}
