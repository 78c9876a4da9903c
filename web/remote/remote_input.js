// Pointer, touch and key input on a live picture: the zoomable viewport, the
// mouse state (presses derived from the button mask), the touch machine
// (direct and trackpad), and key mapping. Positions leave normalized 0..1
// across the remote frame.

export const MOD_ALT = 1;
export const MOD_CTRL = 2;
export const MOD_META = 4;
export const MOD_SHIFT = 8;

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const INSET = 18;

export class RemoteViewport {
  constructor() { this.reset(); this.stageW = 0; this.stageH = 0; this.frameW = 0; this.frameH = 0; this.keyboard = null; }

  reset() { this.scale = 1; this.offsetX = 0; this.offsetY = 0; this.inset = 0; }

  // Contains the frame in the stage (or fits to width or height), centred.
  fit(stageW, stageH, frameW, frameH, { fitWidth = false, fitHeight = false } = {}) {
    this.stageW = stageW; this.stageH = stageH; this.frameW = frameW || stageW; this.frameH = frameH || stageH;
    const sx = stageW / this.frameW;
    const sy = stageH / this.frameH;
    const s = fitWidth ? sx : fitHeight ? sy : Math.min(sx, sy);
    this.baseWidth = this.frameW * s;
    this.baseHeight = this.frameH * s;
    this.baseLeft = (stageW - this.baseWidth) / 2;
    this.baseTop = (stageH - this.baseHeight) / 2;
    this.clampPan();
    return this;
  }

  get width() { return this.baseWidth * this.scale; }
  get height() { return this.baseHeight * this.scale; }
  get left() { return this.baseLeft + (this.baseWidth - this.width) / 2 + this.offsetX; }
  get top() { return this.baseTop + (this.baseHeight - this.height) / 2 + this.offsetY; }

  contains(px, py) { return px >= this.left && px <= this.left + this.width && py >= this.top && py <= this.top + this.height; }
  x(px) { return clamp((px - this.left) / (this.width || 1), 0, 1); }
  y(py) { return clamp((py - this.top) / (this.height || 1), 0, 1); }

  zoom(factor, ax = this.stageW / 2, ay = this.stageH / 2) {
    const next = clamp(this.scale * factor, 1, 10);
    if (next <= 1) { this.reset(); return; }
    const nx = this.x(ax);
    const ny = this.y(ay);
    this.scale = next;
    this.inset = 0;
    // Keep the anchor's frame point under the anchor.
    this.offsetX += ax - (this.left + nx * this.width);
    this.offsetY += ay - (this.top + ny * this.height);
    this.clampPan();
  }

  pan(dx, dy) { this.inset = 0; this.offsetX += dx; this.offsetY += dy; this.clampPan(); }

  setKeyboardBounds(rect, edge = 'bottom') { this.keyboard = rect ? { ...rect, edge } : null; this.clampPan(); }

  visibleBottom() { return this.keyboard && this.keyboard.edge === 'bottom' ? Math.min(this.stageH, this.keyboard.top) : this.stageH; }
  visibleRight() { return this.keyboard && this.keyboard.edge === 'right' ? Math.min(this.stageW, this.keyboard.left) : this.stageW; }

  // The zoomed frame may leave at most `inset` uncovered (the pointer's, once
  // the view followed it, until the user pans or zooms); with a keyboard it
  // may also move up (or left) by what the keyboard hides.
  clampPan(inset = this.inset) {
    if (this.scale <= 1 && !this.keyboard) { this.offsetX = 0; this.offsetY = 0; return; }
    const limit = (size, stage, visible, off) => {
      const extra = Math.max(0, size - stage) / 2 + inset;
      return clamp(off, -extra - Math.max(0, stage - visible), extra);
    };
    this.offsetX = limit(this.width, this.stageW, this.visibleRight(), this.offsetX);
    this.offsetY = limit(this.height, this.stageH, this.visibleBottom(), this.offsetY);
  }

  // Pans when a trackpad-moved cursor comes within 18 px of the visible edge.
  followPointer(nx, ny) {
    const px = this.left + nx * this.width;
    const py = this.top + ny * this.height;
    let dx = 0;
    let dy = 0;
    if (px < INSET) dx = INSET - px; else if (px > this.visibleRight() - INSET) dx = this.visibleRight() - INSET - px;
    if (py < INSET) dy = INSET - py; else if (py > this.visibleBottom() - INSET) dy = this.visibleBottom() - INSET - py;
    if (dx || dy) { this.inset = INSET; this.offsetX += dx; this.offsetY += dy; this.clampPan(); }
  }

  panForAbsolutePointer(px, py) { this.followPointer(this.x(px), this.y(py)); }

  finish() { if (this.scale <= 1.001 && !this.keyboard) this.reset(); }
}

// The mouse: presses and releases follow the change of the button mask, in
// the order left, right, middle; a click owes its release for a while so a
// quick tap reads as a real click.
const BIT = { left: 1, right: 2, middle: 4 };
const ORDER = ['left', 'right', 'middle'];
export class RemoteMouse {
  constructor(send, { clickHoldMs = 80, batchSender = null, setTimer = (f, ms) => setTimeout(f, ms), clearTimer = (t) => clearTimeout(t) } = {}) {
    this.send = send;
    this.clickHoldMs = clickHoldMs;
    this.batchSender = batchSender;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.x = 0.5;
    this.y = 0.5;
    this.physical = 0;
    this.gesture = false;
    this.touchLeft = false;
    this.touchRight = false;
    this.sentMask = 0;
    this.owed = null;
    this.revision = 0;
  }

  buttons() { return this.physical | (this.gesture || this.touchLeft ? 1 : 0) | (this.touchRight ? 2 : 0); }
  held() { return this.buttons() !== 0; }

  flush() {
    if (!this.owed) return;
    const o = this.owed;
    this.owed = null;
    this.clearTimer(o.timer);
    this.emit(o.event);
  }

  emit(ev) { this.revision++; this.send(ev); }

  sync(probeFocus) {
    const now = this.buttons();
    const changed = now ^ this.sentMask;
    for (const name of ORDER) {
      const bit = BIT[name];
      if (!(changed & bit)) continue;
      const down = (now & bit) !== 0;
      this.sentMask ^= bit;
      const ev = { kind: down ? 'mousePressed' : 'mouseReleased', x: this.x, y: this.y, normalized: true, button: name,
        buttons: this.sentMask, clickCount: 1 };
      if (!down && name === 'left' && probeFocus !== undefined) ev.probeFocus = probeFocus;
      this.emit(ev);
    }
  }

  move(x, y) {
    this.flush();
    this.x = clamp(x, 0, 1);
    this.y = clamp(y, 0, 1);
    this.emit({ kind: 'mouseMoved', x: this.x, y: this.y, normalized: true, button: 'none', buttons: this.buttons() });
  }

  physicalButton(index, down, probeFocus) {
    this.flush();
    const bit = [1, 2, 4][index] || 0;
    if (!bit) return;
    this.physical = down ? this.physical | bit : this.physical & ~bit;
    this.sync(probeFocus);
  }

  gestureLeft(down) { this.flush(); this.gesture = down; this.sync(); }

  button(name, down) {
    this.flush();
    if (name === 'right') this.touchRight = down; else this.touchLeft = down;
    this.sync(name === 'left' && !down ? true : undefined);
  }

  click(which = 'left') {
    this.flush();
    const name = which === 'right' ? 'right' : 'left';
    const base = { x: this.x, y: this.y, normalized: true, button: name, clickCount: 1 };
    const press = { kind: 'mousePressed', ...base, buttons: this.sentMask | BIT[name] };
    const release = { kind: 'mouseReleased', ...base, buttons: this.sentMask };
    if (name === 'left') release.probeFocus = true;
    if ((this.batchSender && name === 'left') || this.clickHoldMs === 0) {
      this.revision++;
      if (this.batchSender) this.batchSender([press, release]); else { this.send(press); this.send(release); }
      return;
    }
    this.emit(press);
    const owed = { event: release, timer: 0 };
    owed.timer = this.setTimer(() => { if (this.owed === owed) { this.owed = null; this.emit(release); } }, this.clickHoldMs);
    this.owed = owed;
  }

  scroll(dx, dy) {
    this.flush();
    this.emit({ kind: 'mouseWheel', x: this.x, y: this.y, normalized: true, button: 'none', buttons: this.buttons(), deltaX: dx, deltaY: dy });
  }

  release() {
    this.flush();
    this.physical = 0; this.gesture = false; this.touchLeft = false; this.touchRight = false;
    this.sync();
  }
}

const dist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
const centre = (pts) => ({ x: (pts[0].x + pts[1].x) / 2, y: (pts[0].y + pts[1].y) / 2 });

// One gesture at a time over the picture. `touch` is direct mode (the
// finger is the pointer), `touchTrackpad` moves the cursor relatively.
export class RemoteTouch {
  constructor(viewport, mouse, { nativeTouch = true, touchSender = null, now = () => performance.now(),
    setTimer = (f, ms) => setTimeout(f, ms), clearTimer = (t) => clearTimeout(t), raf = globalThis.requestAnimationFrame?.bind(globalThis) } = {}) {
    this.viewport = viewport;
    this.mouse = mouse;
    this.nativeTouch = nativeTouch;
    this.touchSender = touchSender;
    this.now = now;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.raf = raf;
    this.g = null;
    this.feedback = null;
    this.onGesture = null;
    this.onVisual = null;
    this.clockStart = 0;
    this.lastTs = 0;
    this.lastTap = null;
  }

  ts() {
    const t = this.now();
    if (!this.clockStart) this.clockStart = t;
    const v = Math.round((t - this.clockStart + 1) * 1000) / 1000;
    this.lastTs = Math.max(this.lastTs, v);
    return this.lastTs;
  }

  native() { return this.nativeTouch && this.viewport.scale <= 1.001 && this.touchSender; }

  sendTouch(kind, p, extra = {}) {
    this.touchSender?.({ kind, x: this.viewport.x(p.x), y: this.viewport.y(p.y), normalized: true, touchId: 1, ts: this.ts(), ...extra });
  }

  inMotion() { return !!this.g && (this.g.moved || this.g.pinch); }
  armed() { return !!this.g?.armed; }
  begin() { this.cancel(); }

  cancel() {
    const g = this.g;
    if (!g) return;
    this.clearTimer(g.holdTimer);
    if (g.native) this.sendTouch('touchCancel', g.last);
    if (g.dragging) this.mouse.button('left', false);
    this.g = null;
    this.onGesture?.('cancel');
  }

  hold() {
    const g = this.g;
    if (!g || g.moved || this.mouse.held()) return;
    g.held = true;
    this.feedback?.('hold');
    this.onGesture?.('hold');
    if (g.native) {
      this.sendTouch('touchCancel', g.last);
      g.native = false;
      g.done = true;
      this.mouse.move(this.viewport.x(g.start.x), this.viewport.y(g.start.y));
      this.mouse.click('right');
    } else {
      g.armed = true;
    }
  }

  touch(points, kind) {
    const vp = this.viewport;
    if (kind === 'cancel') { this.cancel(); return; }
    if (points.length >= 2 && kind !== 'up') { this.twoFinger(points); return; }
    const p = points[0];
    if (kind === 'down') {
      this.cancel();
      if (!vp.contains(p.x, p.y)) return;
      const g = { start: { ...p }, last: { ...p }, t0: this.now(), lastMoveAt: this.now(), moved: false, axis: '', native: !!this.native(),
        vy: 0, vx: 0, held: false, armed: false, dragging: false, done: false, pinch: false, two: false };
      this.g = g;
      // The pointer goes where the finger lands, on a zoomed picture too.
      if (g.native) this.sendTouch('touchStart', p);
      else this.mouse.move(vp.x(p.x), vp.y(p.y));
      this.onVisual?.('press', p);
      g.holdTimer = this.setTimer(() => this.hold(), 500);
      return;
    }
    const g = this.g;
    if (!g || g.done) { if (kind === 'up') this.g = null; return; }
    if (kind === 'move') {
      if (g.two) return;
      const dx = p.x - g.last.x;
      const dy = p.y - g.last.y;
      if (!g.moved && dist(p, g.start) > 8) { g.moved = true; if (!g.held) this.clearTimer(g.holdTimer); }
      const t = this.now();
      if (g.native) {
        if (Math.hypot(dx, dy) >= 0.01) {
          if (!g.scrolled) { g.scrolled = true; this.onGesture?.('scroll'); }
          this.sendTouch('touchMove', p);
        }
      } else if (g.armed && g.moved) {
        if (!g.dragging) {
          g.dragging = true;
          this.mouse.move(vp.x(g.start.x), vp.y(g.start.y));
          this.mouse.button('left', true);
          this.feedback?.('drag');
          this.onGesture?.('drag');
        }
        this.mouse.move(vp.x(p.x), vp.y(p.y));
      } else if (g.moved && vp.scale > 1.001) {
        vp.pan(dx, dy);
      } else if (g.moved) {
        if (!g.axis) {
          const tx = p.x - g.start.x;
          const ty = p.y - g.start.y;
          g.axis = Math.abs(tx) > 1.8 * Math.abs(ty) ? 'drag' : 'scroll';
          if (g.axis === 'drag') {
            this.mouse.move(vp.x(g.start.x), vp.y(g.start.y));
            this.mouse.button('left', true);
            g.dragging = true;
            this.onGesture?.('drag');
          } else {
            this.onGesture?.('scroll');
            this.mouse.scroll(-1.6 * tx, -1.6 * ty);
          }
        } else if (g.axis === 'drag') {
          this.mouse.move(vp.x(p.x), vp.y(p.y));
        } else {
          this.mouse.scroll(-1.6 * dx, -1.6 * dy);
          const dt = Math.max(1, t - g.lastMoveAt);
          g.vx = (dx / dt) * 16;
          g.vy = (dy / dt) * 16;
        }
      }
      g.last = { ...p };
      g.lastMoveAt = t;
      return;
    }
    // up
    this.clearTimer(g.holdTimer);
    this.g = null;
    this.onVisual?.('release', p);
    if (g.two) { this.finishTwo(g); return; }
    if (g.native) {
      this.sendTouch('touchEnd', p, g.moved ? {} : { probeFocus: true });
      if (!g.moved) { this.onVisual?.('tap', p); this.onGesture?.('tap'); }
      return;
    }
    if (g.dragging) { this.mouse.move(vp.x(p.x), vp.y(p.y)); this.mouse.button('left', false); return; }
    if (!g.moved) {
      this.onVisual?.('tap', p);
      this.mouse.move(vp.x(g.start.x), vp.y(g.start.y));
      this.mouse.click(g.armed ? 'right' : 'left');
      this.onGesture?.('tap');
      return;
    }
    if (g.axis === 'scroll' && this.now() - g.lastMoveAt <= 90) this.inertia(g.vx, g.vy);
    vp.finish();
  }

  inertia(vx, vy) {
    let x = clamp(vx, -80, 80);
    let y = clamp(vy, -80, 80);
    if (Math.hypot(x, y) < 5 || !this.raf) return;
    this.onGesture?.('inertia');
    let frames = 0;
    const step = () => {
      if (this.g || frames++ >= 5) return;
      x *= 0.62; y *= 0.62;
      if (Math.hypot(x, y) < 1.4) return;
      this.mouse.scroll(-1.6 * x, -1.6 * y);
      this.raf(step);
    };
    this.raf(step);
  }

  twoFinger(points) {
    const vp = this.viewport;
    let g = this.g;
    const c = centre(points);
    const d = dist(points[0], points[1]);
    if (!g || !g.two) {
      if (g) { this.clearTimer(g.holdTimer); if (g.native) this.sendTouch('touchCancel', g.last); if (g.dragging) this.mouse.button('left', false); }
      g = { two: true, c0: c, c, d0: d, pinch: false, moved: false, t0: this.now(), start: c, last: c };
      this.g = g;
      return;
    }
    if (!g.pinch && Math.abs(d - g.d0) >= 4) { g.pinch = true; g.dPrev = g.d0; this.onGesture?.('pinch'); }
    if (g.pinch) { vp.zoom(d / g.dPrev, g.c0.x, g.c0.y); g.dPrev = d; }
    const dx = c.x - g.c.x;
    const dy = c.y - g.c.y;
    if (dist(c, g.c0) > 10) g.moved = true;
    if (g.pinch || vp.scale > 1.001) vp.pan(dx, dy);
    else if (vp.contains(c.x, c.y)) this.mouse.scroll(-1.4 * dx, -1.4 * dy);
    g.c = c;
  }

  finishTwo() { this.viewport.finish(); }

  // Trackpad mode: the finger moves the cursor relatively.
  touchTrackpad(points, kind) {
    const vp = this.viewport;
    const m = this.mouse;
    if (kind === 'cancel') { this.cancel(); return; }
    const t = this.now();
    if (points.length >= 2 && kind !== 'up') {
      let g = this.g;
      const c = centre(points);
      const d = dist(points[0], points[1]);
      if (!g || !g.two) {
        if (g?.dragging) m.button('left', false);
        if (g) this.clearTimer(g.holdTimer);
        this.g = { two: true, c0: c, c, d0: d, dPrev: d, t0: t, pinch: false, moved: false };
        return;
      }
      if (!g.pinch && Math.abs(d - g.d0) >= 14) { g.pinch = true; this.onGesture?.('pinch'); }
      const wasMoved = g.moved;
      if (dist(c, g.c0) > 10) g.moved = true;
      if (g.pinch) { vp.zoom(d / g.dPrev, g.c0.x, g.c0.y); g.dPrev = d; }
      const dx = c.x - g.c.x;
      const dy = c.y - g.c.y;
      if (g.pinch || vp.scale > 1.001) vp.pan(dx, dy);
      else if (g.moved) {
        // The scroll waits for the fingers to leave the tap's 10 px, then takes
        // the whole way from where they went down.
        const from = wasMoved ? g.c : g.c0;
        m.scroll(-1.4 * (c.x - from.x), -1.4 * (c.y - from.y));
      }
      g.c = c;
      return;
    }
    const p = points[0];
    if (kind === 'down') {
      this.cancel();
      const tap = this.lastTap;
      const second = tap && t - tap.t < 300 && dist(p, tap.p) < 24;
      const g = { start: { ...p }, last: { ...p }, t0: t, moved: false, armed: false, dragging: false, second, held: false };
      this.g = g;
      g.holdTimer = this.setTimer(() => {
        if (this.g !== g || g.moved) return;
        g.held = true;
        g.armed = true;
        this.feedback?.('hold');
        this.onGesture?.('hold');
      }, 500);
      return;
    }
    const g = this.g;
    if (!g) return;
    if (kind === 'move') {
      if (g.two) return;
      const dx = p.x - g.last.x;
      const dy = p.y - g.last.y;
      if (!g.moved && dist(p, g.start) >= 8) g.moved = true;
      const wantsDrag = (g.second && t - g.t0 >= 180) || g.armed;
      if (g.moved && wantsDrag && !g.dragging) {
        g.dragging = true;
        this.clearTimer(g.holdTimer);
        m.button('left', true);
        this.feedback?.('drag');
        this.onGesture?.('drag');
      }
      const step = Math.hypot(dx, dy);
      const gain = step > 14 ? 1.55 : step > 6 ? 1.2 : 0.92;
      const w = Math.max(240, vp.width);
      const h = Math.max(240, vp.height);
      m.move(m.x + (dx * gain) / w, m.y + (dy * gain) / h);
      vp.followPointer(m.x, m.y);
      g.last = { ...p };
      return;
    }
    this.clearTimer(g.holdTimer);
    this.g = null;
    if (g.two) {
      if (!g.moved && !g.pinch && t - g.t0 < 350) { m.click('right'); this.onGesture?.('tap'); }
      vp.finish();
      return;
    }
    if (g.dragging) { m.button('left', false); return; }
    if (g.held && !g.moved) { m.click('right'); return; }
    if (!g.moved && t - g.t0 < 350) {
      m.click('left');
      this.lastTap = { t, p: { ...p } };
      this.onGesture?.('tap');
    }
  }
}

// A client point in stage pixels, for a stage the page turned 90 degrees
// clockwise too.
export function stagePointFromClient(cx, cy, rect, forcedLandscape = false) {
  if (forcedLandscape) return { x: cy - rect.top, y: rect.right - cx };
  return { x: cx - rect.left, y: cy - rect.top };
}

export function isPhysicalLandscapeViewport({ narrow = false, width = globalThis.innerWidth, height = globalThis.innerHeight,
  orientation = globalThis.screen?.orientation?.type } = {}) {
  if (!narrow) return true;
  return width > height && width >= 560 && !String(orientation || '').startsWith('portrait');
}

const SPECIAL = {
  Escape: 27, Tab: 9, Enter: 13, Backspace: 8, Delete: 46, ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40,
  Home: 36, End: 35, PageUp: 33, PageDown: 34,
};

// A key of the desktop as the browser's key events.
export function keyNameToCDPEvents(key, modifiers = 0) {
  const base = { modifiers };
  if (key === ' ' || key === 'Space') {
    return [{ kind: 'keyDown', key: ' ', code: 'Space', keyCode: 32, text: ' ', ...base }, { kind: 'keyUp', key: ' ', code: 'Space', keyCode: 32, ...base }];
  }
  if (SPECIAL[key]) {
    const text = key === 'Enter' ? '\r' : '';
    const down = { kind: text ? 'keyDown' : 'rawKeyDown', key, code: key, keyCode: SPECIAL[key], ...base };
    if (text) down.text = text;
    return [down, { kind: 'keyUp', key, code: key, keyCode: SPECIAL[key], ...base }];
  }
  if ([...key].length === 1) {
    if (modifiers & (MOD_CTRL | MOD_META | MOD_ALT)) {
      const letter = /^[a-z]$/i.test(key);
      const code = letter ? `Key${key.toUpperCase()}` : /^\d$/.test(key) ? `Digit${key}` : '';
      const keyCode = letter ? key.toUpperCase().charCodeAt(0) : key.charCodeAt(0);
      return [{ kind: 'rawKeyDown', key, code, keyCode, ...base }, { kind: 'keyUp', key, code, keyCode, ...base }];
    }
    return [{ kind: 'insertText', text: key, ...base }];
  }
  return [];
}

export function remoteShortcuts(hostOs = '') {
  const cmd = /mac/i.test(hostOs) ? MOD_META : MOD_CTRL;
  return [
    { id: 'esc', label: 'Esc', key: 'Escape', code: 'Escape', keyCode: 27, modifiers: 0 },
    { id: 'tab', label: 'Tab', key: 'Tab', code: 'Tab', keyCode: 9, modifiers: 0 },
    { id: 'all', label: '全选', key: 'a', code: 'KeyA', keyCode: 65, modifiers: cmd },
    { id: 'copy', label: '复制', key: 'c', code: 'KeyC', keyCode: 67, modifiers: cmd },
    { id: 'paste', label: '粘贴', key: 'v', code: 'KeyV', keyCode: 86, modifiers: cmd },
    { id: 'undo', label: '撤销', key: 'z', code: 'KeyZ', keyCode: 90, modifiers: cmd },
    { id: 'enter', label: '回车', key: 'Enter', code: 'Enter', keyCode: 13, text: '\r', modifiers: 0 },
    { id: 'left', label: '←', key: 'ArrowLeft', code: 'ArrowLeft', keyCode: 37, modifiers: 0 },
    { id: 'up', label: '↑', key: 'ArrowUp', code: 'ArrowUp', keyCode: 38, modifiers: 0 },
    { id: 'down', label: '↓', key: 'ArrowDown', code: 'ArrowDown', keyCode: 40, modifiers: 0 },
    { id: 'right', label: '→', key: 'ArrowRight', code: 'ArrowRight', keyCode: 39, modifiers: 0 },
  ];
}

export function shortcutToCDPEvents(s) {
  const down = { kind: s.text ? 'keyDown' : 'rawKeyDown', key: s.key, code: s.code, keyCode: s.keyCode, modifiers: s.modifiers };
  if (s.text) down.text = s.text;
  return [down, { kind: 'keyUp', key: s.key, code: s.code, keyCode: s.keyCode, modifiers: s.modifiers }];
}

const NEUTRAL = {
  Enter: 'enter', Escape: 'esc', Tab: 'tab', Backspace: 'backspace', Delete: 'forwarddelete', ' ': 'space',
  ArrowLeft: 'left', ArrowRight: 'right', ArrowUp: 'up', ArrowDown: 'down', Home: 'home', End: 'end',
  PageUp: 'pageup', PageDown: 'pagedown', Insert: 'insert', CapsLock: 'capslock',
};

// A desktop key press as a computer event: text, or a neutral key name with
// its modifier list; null for a bare modifier.
export function mapKeyEvent(e) {
  const key = e.key;
  if (['Shift', 'Control', 'Alt', 'Meta', 'OS', 'AltGraph', 'Dead', 'Unidentified', 'Process'].includes(key)) return null;
  const modifiers = [];
  if (e.metaKey) modifiers.push('cmd');
  if (e.ctrlKey) modifiers.push('ctrl');
  if (e.altKey) modifiers.push('alt');
  if (e.shiftKey) modifiers.push('shift');
  const chord = e.metaKey || e.ctrlKey || e.altKey;
  if ([...key].length === 1 && key !== ' ' && !chord) return { kind: 'text', text: key };
  let name = NEUTRAL[key];
  if (!name && /^F\d{1,2}$/.test(key)) name = key.toLowerCase();
  if (!name && [...key].length === 1) name = /^Key[A-Z]$/.test(e.code || '') ? e.code.slice(3).toLowerCase() : key.toLowerCase();
  if (!name) return null;
  return { kind: 'key', key: name, modifiers };
}
