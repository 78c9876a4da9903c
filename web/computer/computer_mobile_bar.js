// The phone's controls under the remote picture: the bottom bar and the
// keyboard dock with its sticky modifiers over the hidden input-method proxy.
import { h } from '../ui/ui.js';
import { createHiddenImeProxy, MobileSoftKeyboardWatcher } from '../remote/computer_kb_watch.js';
import { resolveSystemShortcut } from './computer_state.js';

// Sticky modifiers by host system, and the primary one.
export function stickyModifiers(hostOs = '') {
  return /windows/i.test(hostOs)
    ? [{ label: 'Ctrl', key: 'ctrl' }, { label: 'Alt', key: 'alt' }, { label: '⇧', key: 'shift' }]
    : [{ label: '⌘', key: 'cmd' }, { label: '⌥', key: 'alt' }, { label: '⌃', key: 'ctrl' }, { label: '⇧', key: 'shift' }];
}
// A phone's full-screen view (narrow, not a desktop shell's window) has no
// head bar: the picture runs up to the status bar.
export const isMobileFullscreenView = ({ narrow = false, desktopShell = false } = {}) => !!narrow && !desktopShell;

export const primaryModifier = (hostOs = '') => (/windows|linux/i.test(hostOs) ? 'ctrl' : 'cmd');

// A key with the sticky modifiers in front ("cmd+c"); the sticky state clears after.
export function comboWithSticky(key, sticky) {
  const mods = [...sticky];
  return mods.length ? `${mods.join('+')}+${key}` : key;
}

// The dock's "更多快捷键" keys: {label, key, combo}; `combo` keys go with
// the primary modifier, the others take the sticky ones.
export function moreShortcutKeys(hostOs = '') {
  const primary = primaryModifier(hostOs);
  const pl = primary === 'cmd' ? '⌘' : 'Ctrl+';
  const mac = !/windows|linux/i.test(hostOs);
  const withPrimary = (k) => ({ label: `${pl}${k.toUpperCase()}`, key: `${primary}+${k}` });
  return [withPrimary('a'), withPrimary('w'),
    mac ? { label: '⌘Q', key: 'cmd+q' } : { label: 'Alt+F4', key: 'alt+f4' },
    withPrimary('s'),
    mac ? { label: '⌘Tab', key: 'cmd+tab' } : { label: 'Alt+Tab', key: 'alt+tab' },
    { label: '回车', key: 'enter', sticky: true }, { label: '退格', key: 'backspace', sticky: true },
    { label: '←', key: 'left', sticky: true }, { label: '↑', key: 'up', sticky: true }, { label: '↓', key: 'down', sticky: true },
    { label: '→', key: 'right', sticky: true }, withPrimary('x')];
}

export class ComputerMobileBar {
  constructor({ getHostOs, isLive, sendInputEvents, enterPip, toggleMenu }) {
    this.getHostOs = getHostOs;
    this.isLive = isLive;
    this.send = sendInputEvents;
    this.enterPip = enterPip;
    this.toggleMenu = toggleMenu;
    this.dockOpen = false;
    this.more = false;
    this.sticky = new Set();
    this.proxy = null;
    this.watcher = null;
  }

  sendShortcutKey(key) {
    this.send([{ kind: 'key', key: comboWithSticky(key, this.sticky) }]);
    if (this.sticky.size) { this.sticky.clear(); this.renderDock(); }
  }

  ensureProxy() {
    if (this.proxy) return this.proxy;
    this.proxy = createHiddenImeProxy({
      isProxyActive: () => this.dockOpen,
      hasStickyMod: () => this.sticky.size > 0,
      sendShortcutKey: (k) => this.sendShortcutKey(k),
      sendInputEvents: (events) => this.send(events),
    });
    return this.proxy;
  }

  render() {
    const os = this.getHostOs();
    const live = this.isLive();
    const btn = (label, title, onclick, needsLive = true) => h('button', { class: 'computer-bar-btn', type: 'button', title, 'aria-label': title,
      disabled: needsLive && !live, onclick }, label);
    this.bar = h('nav', { class: 'computer-bar', 'aria-label': '远程电脑工具栏' },
      btn('窗口', '展示所有窗口', () => this.send([{ kind: 'key', key: resolveSystemShortcut('windows', os) }])),
      btn('桌面', '显示桌面', () => this.send([{ kind: 'key', key: resolveSystemShortcut('desktop', os) }])),
      btn('浮窗', '浮窗', () => this.enterPip()),
      btn('键盘', '打开键盘与快捷键', () => this.openDock()),
      btn('操作', '操作', () => this.toggleMenu(), false));
    this.dock = h('div', { class: 'computer-dock' });
    this.renderDock();
    return [this.dockOpen ? this.dock : null, this.bar, this.ensureProxy()];
  }

  openDock() {
    this.dockOpen = true;
    this.renderDock();
    this.onChange?.();
    this.ensureProxy().focus();
    // The soft keyboard going away takes the dock with it.
    if (!this.watcher) {
      this.watcher = new MobileSoftKeyboardWatcher({ isActive: () => this.dockOpen, onDismiss: () => { if (this.dockOpen) this.closeDock(); } });
      this.watcher.attach();
    }
    this.watcher.beginSession();
    this.followKeyboard(true);
  }

  // A keyboard that only shrinks the visual viewport (the page's layout keeps
  // its height) would cover the dock: the view is told how much it hides.
  followKeyboard(on) {
    const vv = globalThis.visualViewport;
    if (!this.onKeyboardInset || !vv) return;
    this.keyboardInset ||= () => {
      const px = this.dockOpen ? Math.max(0, Math.round(globalThis.innerHeight - (vv.offsetTop + vv.height))) : 0;
      this.onKeyboardInset(px);
    };
    for (const ev of ['resize', 'scroll']) {
      vv.removeEventListener(ev, this.keyboardInset);
      if (on) vv.addEventListener(ev, this.keyboardInset);
    }
    this.keyboardInset();
  }

  closeDock() {
    this.dockOpen = false;
    this.more = false;
    this.sticky.clear();
    this.watcher?.endSession();
    this.followKeyboard(false);
    this.proxy?.blur();
    this.onChange?.();
  }

  renderDock() {
    if (!this.dock) return;
    const os = this.getHostOs();
    const primary = primaryModifier(os);
    // Every key gives the focus back to the proxy: the soft keyboard stays up, and the dock with it.
    const key = (label, k) => h('button', { class: 'computer-key', type: 'button', onclick: () => { this.sendShortcutKey(k); this.proxy?.focus(); } }, label);
    const combo = (label, k) => h('button', { class: 'computer-key', type: 'button', onclick: () => { this.send([{ kind: 'key', key: `${primary}+${k}` }]); this.proxy?.focus(); } }, label);
    const mods = stickyModifiers(os).map((m) => h('button', { class: `computer-key${this.sticky.has(m.key) ? ' is-on' : ''}`, type: 'button', 'aria-pressed': this.sticky.has(m.key) ? 'true' : 'false',
      onclick: () => { if (this.sticky.has(m.key)) this.sticky.delete(m.key); else this.sticky.add(m.key); this.renderDock(); this.proxy?.focus(); } }, m.label));
    const pl = primary === 'cmd' ? '⌘' : 'Ctrl+';
    const more = this.more ? moreShortcutKeys(os).map((m) => (m.sticky ? key(m.label, m.key)
      : h('button', { class: 'computer-key', type: 'button', onclick: () => { this.send([{ kind: 'key', key: m.key }]); this.proxy?.focus(); } }, m.label))) : [];
    this.dock.replaceChildren(...mods, key('Esc', 'esc'), key('Tab', 'tab'), key('←', 'left'), key('↑', 'up'), key('↓', 'down'), key('→', 'right'),
      key('回车', 'enter'), combo(`${pl}C`, 'c'), combo(`${pl}V`, 'v'), combo(`${pl}Z`, 'z'),
      h('button', { class: `computer-key${this.more ? ' is-on' : ''}`, type: 'button', 'aria-pressed': this.more ? 'true' : 'false',
        onclick: () => { this.more = !this.more; this.renderDock(); this.proxy?.focus(); } }, '更多快捷键'),
      ...more,
      h('button', { class: 'computer-key', type: 'button', onclick: () => this.closeDock() }, '收起键盘'));
  }
}

// ---- floating mouse buttons and wheel ------------------------------------------

export const FLOAT = { button: 40, gap: 4, wheelW: 30, wheelH: 112, thumb: 30, margin: 12 };
const FLOAT_KEY = 'vesk.computer.floatPos';
const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

// Finger movement on the screen in the layout pixels of `el`: the phone's
// landscape turn rotates the whole pane, so a finger moving down the screen
// moves along the pane's width.
export function screenToLayout(el) {
  let a = 1; let b = 0; let c = 0; let d = 1;
  for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
    const t = getComputedStyle(n).transform;
    if (!t || t === 'none') continue;
    const m = new DOMMatrixReadOnly(t);
    [a, b, c, d] = [m.a * a + m.c * b, m.b * a + m.d * b, m.a * c + m.c * d, m.b * c + m.d * d];
  }
  const det = a * d - b * c || 1;
  return (dx, dy) => ({ x: (d * dx - c * dy) / det, y: (a * dy - b * dx) / det });
}

export const pixelToFloatRatio = (px, span) => (span > 0 ? clamp(px / span, 0, 1) : 0);

// Pixel places of the button pair and the wheel inside a stage, from saved
// ratios of the free span or the defaults: the pair at the lower left, the
// wheel at the right edge centred at 58 % of the height and above the pair.
export function computeFloatLayout(width, height, saved = {}) {
  const m = FLOAT.margin;
  const pairW = FLOAT.button * 2 + FLOAT.gap;
  const span = (w, hh) => ({ x: Math.max(0, width - 2 * m - w), y: Math.max(0, height - 2 * m - hh) });
  const ps = span(pairW, FLOAT.button);
  const ws = span(FLOAT.wheelW, FLOAT.wheelH);
  const pr = saved.pair || { rx: 0, ry: 1 };
  const pair = { x: m + clamp(pr.rx, 0, 1) * ps.x, y: m + clamp(pr.ry, 0, 1) * ps.y, w: pairW, h: FLOAT.button, span: ps };
  let wr = saved.wheel;
  if (!wr) {
    const top = Math.min(height * 0.58 - FLOAT.wheelH / 2, pair.y - FLOAT.gap - FLOAT.wheelH);
    wr = { rx: 1, ry: pixelToFloatRatio(top - m, ws.y) };
  }
  const wheel = { x: m + clamp(wr.rx, 0, 1) * ws.x, y: m + clamp(wr.ry, 0, 1) * ws.y, w: FLOAT.wheelW, h: FLOAT.wheelH, span: ws };
  return { pair, wheel };
}

export function loadFloatPositions() {
  try { const v = JSON.parse(localStorage.getItem(FLOAT_KEY) || '{}'); return v && typeof v === 'object' ? v : {}; } catch { return {}; }
}
export function saveFloatPositions(all) {
  try { localStorage.setItem(FLOAT_KEY, JSON.stringify(all)); } catch { /* storage refused */ }
}

// How often the dragged wheel thumb scrolls: faster the farther it is pulled.
export function computeWheelThumbInterval(distance) {
  const d = Math.abs(distance);
  return d <= 10 ? 60 : Math.max(25, 160 - 2.5 * d);
}

export const WHEEL_STEP_PX = 96;
export const THUMB_STEP_PX = 76;
const GRIP_MS = 1000;

// The floating controls over a phone's stage. `input` carries the mouse:
// `press(button)`, `release(button)`, `click(button)`, `move(point, buttons)`,
// `wheel(pixels)` (positive scrolls down).
export class ComputerFloatControls {
  constructor({ getStageEl, input, orientation = () => 'portrait', vibrate = (ms) => globalThis.navigator?.vibrate?.(ms) }) {
    this.getStageEl = getStageEl;
    this.input = input;
    this.orientation = orientation;
    this.vibrate = vibrate;
    this.held = { left: false, right: false };
    this.pending = { left: null, right: null };
    this.finger = null;  // the stage finger: its id and point
    this.el = null;
  }

  isLeftHeld() { return this.held.left; }

  element() {
    if (this.el) return this.el;
    const btn = (button, label, text) => {
      const b = h('button', { class: `computer-float-btn is-${button}`, type: 'button', 'aria-label': label }, text);
      this.wireButton(b, button);
      return b;
    };
    this.pairEl = h('div', { class: 'computer-float-pair' },
      btn('left', '鼠标左键，按住后在画面上滑动可拖拽，长按 1 秒可拖动位置', '左'),
      btn('right', '鼠标右键，长按 1 秒可拖动位置', '右'));
    this.thumbEl = h('div', { class: 'computer-wheel-thumb', role: 'slider', 'aria-label': '滚轮滑块，上下拖动滚动，长按 1 秒可拖动位置' });
    const up = h('button', { class: 'computer-wheel-arrow', type: 'button', 'aria-label': '向上滚动' }, '▲');
    const down = h('button', { class: 'computer-wheel-arrow', type: 'button', 'aria-label': '向下滚动' }, '▼');
    this.wheelEl = h('div', { class: 'computer-float-wheel' }, up, h('div', { class: 'computer-wheel-track' }, this.thumbEl), down);
    this.wireArrow(up, -1);
    this.wireArrow(down, 1);
    this.wireThumb();
    this.wireGrip(this.pairEl, 'pair');
    this.wireGrip(this.wheelEl, 'wheel');
    this.el = h('div', { class: 'computer-float' }, this.pairEl, this.wheelEl);
    return this.el;
  }

  syncLayout() {
    const stage = this.getStageEl();
    if (!stage || !this.el) return;
    // Layout sizes: a stage turned for landscape keeps its own axes.
    this.layout = computeFloatLayout(stage.offsetWidth, stage.offsetHeight, loadFloatPositions()[this.orientation()] || {});
    for (const [el, p] of [[this.pairEl, this.layout.pair], [this.wheelEl, this.layout.wheel]]) {
      el.style.left = `${p.x}px`;
      el.style.top = `${p.y}px`;
    }
  }

  // A finger on the stage: a pending float button becomes a held press there.
  onStageTouchStart(id, point) {
    this.finger = { id, point };
    for (const b of ['left', 'right']) if (this.pending[b] && !this.held[b]) this.pressNow(b);
    return this.held.left || this.held.right;
  }
  onStageTouchMove(id, point) {
    if (!this.finger || this.finger.id !== id) return false;
    this.finger.point = point;
    if (!this.held.left && !this.held.right) return false;
    this.input.move(point, this.held.left ? 1 : 2);
    return true;
  }
  onStageTouchEnd(id) { if (this.finger?.id === id) this.finger = null; }
  // The stage finger `id` holds a float button down.
  holdsFor(id) { return this.finger?.id === id && (this.held.left || this.held.right); }

  pressNow(button) {
    const p = this.pending[button];
    if (p) { clearTimeout(p.grip); this.pending[button] = null; }
    if (this.finger) this.input.move(this.finger.point, 0);
    this.held[button] = true;
    this.input.press(button);
  }

  releaseAll() {
    for (const b of ['left', 'right']) {
      if (this.held[b]) { this.held[b] = false; this.input.release(b); }
      if (this.pending[b]) { clearTimeout(this.pending[b].grip); this.pending[b] = null; }
    }
    this.finger = null;
  }

  wireButton(el, button) {
    const other = button === 'left' ? 'right' : 'left';
    el.addEventListener('contextmenu', (e) => e.preventDefault());
    el.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      e.stopPropagation();
      if (this.finger || this.held[other]) { this.pressNow(button); return; }
      this.pending[button] = { x: e.clientX, y: e.clientY, grip: 0 };
    });
    const end = (e, cancelled) => {
      if (this.held[button]) { this.held[button] = false; this.input.release(button); return; }
      const p = this.pending[button];
      if (!p) return;
      clearTimeout(p.grip);
      this.pending[button] = null;
      if (!cancelled && !p.moved && !this.gripping) this.input.click(button);
    };
    el.addEventListener('pointerup', (e) => end(e, false));
    el.addEventListener('pointercancel', (e) => end(e, true));
  }

  // Arrows scroll at once, then repeat every 70 ms after 380 ms.
  wireArrow(el, dir) {
    let delay = 0;
    let repeat = 0;
    let n = 0;
    const stop = () => { clearTimeout(delay); clearInterval(repeat); delay = 0; repeat = 0; };
    el.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      e.stopPropagation();
      stop();
      n = 0;
      this.input.wheel(dir * WHEEL_STEP_PX);
      delay = setTimeout(() => {
        repeat = setInterval(() => { this.input.wheel(dir * WHEEL_STEP_PX); if (++n % 3 === 0) this.vibrate(8); }, 70);
      }, 380);
    });
    for (const k of ['pointerup', 'pointercancel', 'pointerleave']) el.addEventListener(k, stop);
  }

  // The thumb pulled from its centre scrolls until let go.
  wireThumb() {
    const t = this.thumbEl;
    let start = null;
    let timer = 0;
    const tick = () => {
      if (!start) return;
      const d = start.dy;
      if (Math.abs(d) > 10) this.input.wheel(Math.sign(d) * THUMB_STEP_PX);
      timer = setTimeout(tick, computeWheelThumbInterval(d));
    };
    t.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      e.stopPropagation();
      t.setPointerCapture?.(e.pointerId);
      start = { x: e.clientX, y: e.clientY, dy: 0, toLayout: screenToLayout(t.parentElement) };
      clearTimeout(timer);
      timer = setTimeout(tick, 60);
    });
    t.addEventListener('pointermove', (e) => {
      if (!start || this.gripping) return;
      const along = start.toLayout(e.clientX - start.x, e.clientY - start.y).y;
      start.dy = clamp(along, -(FLOAT.wheelH - FLOAT.thumb) / 2, (FLOAT.wheelH - FLOAT.thumb) / 2);
      t.style.transform = `translateY(${start.dy}px)`;
    });
    const end = () => { start = null; clearTimeout(timer); t.style.transform = ''; };
    t.addEventListener('pointerup', end);
    t.addEventListener('pointercancel', end);
  }

  // Held still for a second, a control follows the finger to a new place.
  wireGrip(el, which) {
    let g = null;
    el.addEventListener('pointerdown', (e) => {
      g = { x: e.clientX, y: e.clientY, timer: setTimeout(() => { if (g) { g.on = true; this.gripping = true; el.classList.add('is-gripped'); this.vibrate(12); } }, GRIP_MS),
        from: this.layout?.[which], toLayout: screenToLayout(el.parentElement) };
    }, true);
    el.addEventListener('pointermove', (e) => {
      if (!g) return;
      if (!g.on) {
        if (Math.hypot(e.clientX - g.x, e.clientY - g.y) >= 6) {
          clearTimeout(g.timer);
          for (const b of ['left', 'right']) if (this.pending[b]) this.pending[b].moved = true;
        }
        return;
      }
      const at = this.layout?.[which];
      if (!at || !g.from) return;
      const moved = g.toLayout(e.clientX - g.x, e.clientY - g.y);
      const x = clamp(g.from.x + moved.x, FLOAT.margin, FLOAT.margin + at.span.x);
      const y = clamp(g.from.y + moved.y, FLOAT.margin, FLOAT.margin + at.span.y);
      el.style.left = `${x}px`;
      el.style.top = `${y}px`;
      g.to = { rx: pixelToFloatRatio(x - FLOAT.margin, at.span.x), ry: pixelToFloatRatio(y - FLOAT.margin, at.span.y) };
    }, true);
    const end = () => {
      if (!g) return;
      clearTimeout(g.timer);
      if (g.on && g.to) {
        const all = loadFloatPositions();
        const o = this.orientation();
        all[o] = { ...(all[o] || {}), [which]: g.to };
        saveFloatPositions(all);
        this.syncLayout();
      }
      el.classList.remove('is-gripped');
      g = null;
      setTimeout(() => { this.gripping = false; }, 0);
    };
    el.addEventListener('pointerup', end, true);
    el.addEventListener('pointercancel', end, true);
  }
}
