// The remote computer's stage: the live picture over HTTP and the peer link,
// the still frame, desktop mouse, wheel and keys into the computer input
// pipeline, the agent cursor and the traffic count.
import { api } from '../core/net.js';
import { streamBudget } from '../core/stream_budget.js';
import { isClientOnline } from '../core/shell.js';
import { h, narrow, why } from '../ui/ui.js';
import { ComputerSharpOverlay, setComputerSharpTraffic } from '../remote/computer_sharp.js';
import { ComputerInputPipeline, inputErrorText } from '../remote/computer_input.js';
import { mapKeyEvent, RemoteMouse, RemoteTouch, RemoteViewport, stagePointFromClient } from '../remote/remote_input.js';
import { createStreamInput } from '../remote/remote_input_transport.js';
import { pumpRemoteStream } from '../remote/remote_p2p.js';
import { computeDesiredStreamMaxEdge, getRemoteQualityPreset, RelayFallbackNoticeTracker, setRemoteQualityPreset, V264CanvasDecoder } from '../remote/remote_v264.js';
import { RemoteResizeTransition } from '../remote/remote_stage.js';
import { COLLAB_GLYPHS } from '../remote/collab_cursor_rig.js';
import { createStallLimiter, FirstFrameGate, makeStreamId, normalizeCursorShape, recordComputerTrafficBytes, resolveMobilePointerShape } from './computer_state.js';
import { ComputerCursorOverlay } from './computer_cursor.js';
import { tip } from '../ui/ui.js';
import { primaryModifier } from './computer_mobile_bar.js';

// Exactly one of Ctrl and Cmd with V, no Alt or Shift.
// The phone pointer fades this long when it goes; a direct tap's dot lasts this long.
const POINTER_FADE_MS = 160;
const TAP_DOT_MS = 220;
// The phone pointer's glyphs in a 512-unit box, with their hot spots: the
// arrow's tip, the hands' centres.
const POINTER_GLYPHS = {
  arrow: { size: 22, hot: COLLAB_GLYPHS.arrow.hot, d: COLLAB_GLYPHS.arrow.d },
  grab: { size: 30, hot: [256, 300], d: COLLAB_GLYPHS.grab.d },
  grabbing: { size: 30, hot: [248, 330],
    d: 'M130 250 C130 215 175 210 185 240 C190 205 235 200 245 232 C250 200 295 198 305 230 C312 202 355 204 358 240 L362 340 C362 425 312 470 242 470 C178 470 138 432 128 372 Z' },
};
const SVG_NS = 'http://www.w3.org/2000/svg';
function pointerGlyph() {
  const el = h('div', { class: 'computer-trackpad-cursor', 'aria-hidden': 'true' });
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 512 512');
  const path = document.createElementNS(SVG_NS, 'path');
  path.setAttribute('fill', '#fff');
  path.setAttribute('stroke', '#1b1c20');
  path.setAttribute('stroke-width', '26');
  path.setAttribute('stroke-linejoin', 'round');
  svg.append(path);
  el.append(svg);
  el.setShape = (shape) => {
    const g = POINTER_GLYPHS[shape];
    if (!g || el.dataset.shape === shape) return;
    el.dataset.shape = shape;
    path.setAttribute('d', g.d);
    svg.setAttribute('width', String(g.size));
    svg.setAttribute('height', String(g.size));
    svg.style.transform = `translate(${(-g.hot[0] / 512) * g.size}px, ${(-g.hot[1] / 512) * g.size}px)`;
  };
  return el;
}

const isPasteShortcut = (e) => e.ctrlKey !== e.metaKey && !e.altKey && !e.shiftKey && (e.code === 'KeyV' || /^v$/i.test(e.key));

export class ComputerStage {
  constructor({ view, onPhase, onFrame, onMode, onError, agentOf, refreshStatus }) {
    this.agentOf = agentOf;
    this.refreshStatus = refreshStatus;
    this.view = view;
    this.onPhase = onPhase;
    this.onFrameHook = onFrame;
    this.onMode = onMode;
    this.onError = onError;
    this.el = null;
    this.canvas = h('canvas', { class: 'computer-canvas', tabindex: '0', 'aria-label': '远程电脑画面' });
    this.sharpImg = h('img', { class: 'remote-sharp computer-sharp', alt: '' });
    this.sharpImg.hidden = true;
    this.trackpadEl = pointerGlyph();
    this.trackpadEl.hidden = true;
    this.pointer = { x: 0.5, y: 0.5 };
    this.floatControls = null;
    this.viewport = new RemoteViewport();
    this.run = 0;
    this.abort = null;
    this.slot = 0;
    this.streamId = '';
    this.input = null;
    this.profile = 'direct';
    this.retryTimer = 0;
    this.stallOnce = createStallLimiter();
    // After a fit, frames of the old shape stay hidden for a while; the veil
    // holds the last picture across size and display changes.
    this.gate = new FirstFrameGate({ requestKeyframe: () => this.requestKeyframe() });
    this.veil = null;
    this.notice = new RelayFallbackNoticeTracker((m, ms) => tip(m, 'info', ms));
    this.decoder = new V264CanvasDecoder({
      isActive: () => this.run > 0 && (view.open || view.pipActive),
      getCanvas: () => this.canvas,
      onRequestKeyframe: () => this.requestKeyframe(),
      shouldPaint: (w, hgt) => this.gate.allows(w, hgt),
      // Held frames of the old shape are no stall: the one key frame is asked.
      holdsFrames: () => this.gate.holding(),
      onStreamStall: () => { if (this.stallOnce()) this.reopen(); },
      onFrameDrawn: (w, hgt, micro) => {
        this.stats.painted++;
        this.veil?.onFrame(w, hgt);
        this.sharp.onFrameRendered(micro);
        if (this.view.phase !== 'live') this.onPhase('live', '');
        this.onFrameHook?.(this.canvas);
      },
    });
    this.sharp = new ComputerSharpOverlay({
      element: this.sharpImg,
      getContext: () => ({ active: this.run > 0 && view.open, slot: this.slot, scopeKey: view.displayId, displayId: view.displayId,
        profile: this.profile, frameWidth: this.canvas.width, frameHeight: this.canvas.height, transitioning: !!this.veil?.isActive(),
        interacting: this.dragging }),
    });
    setComputerSharpTraffic((n) => this.recordBytes(n));
    this.pipeline = new ComputerInputPipeline({
      send: (events, movesOnly) => this.send(events, movesOnly),
      onError: (e) => this.onError?.(inputErrorText(e).replace(/^无法发送远程控制指令：?/, '') || e?.message),
    });
    this.dragging = false;
    this.stats = { opens: 0, painted: 0, packets: 0 };
    // The touch machine's mouse: a tap's release follows 55 ms after its press.
    this.mouse = new RemoteMouse((ev) => this.touchMouseEvent(ev), { clickHoldMs: 55 });
    this.touch = new RemoteTouch(this.viewport, this.mouse, { nativeTouch: false });
    this.touch.feedback = (kind) => { try { navigator.vibrate?.(kind === 'hold' ? 12 : 20); } catch { /* no vibration */ } };
    this.touch.onGesture = (g) => {
      if (g === 'drag') this.sharp.onInteractionStart();
      // The machine arms a long press right after telling of it.
      queueMicrotask(() => this.renderTrackpadCursor());
    };
    this.touch.onVisual = (what, p) => { if (what === 'tap') this.tapDot(p); };
    this.pointerFade = 0;
  }

  // What the touch machine's mouse sends, into the pipeline; the pointer of
  // the float controls and of trackpad mode follows it.
  touchMouseEvent(ev) {
    const at = { x: ev.x, y: ev.y };
    if (ev.kind === 'mouseWheel') { this.pipeline.enqueueWheel({ ...at, deltaX: (ev.deltaX || 0) / 40, deltaY: (ev.deltaY || 0) / 40 }); return; }
    this.pointer = at;
    this.pipeline.handleMouseEvent(ev);
    if (ev.kind === 'mouseReleased') this.sharp.invalidate();
    this.renderTrackpadCursor();
  }

  // The stage's box (the canvas's own box moves with the zoom), turned a
  // quarter clockwise in the phone's landscape view.
  stageBox() {
    const r = (this.el || this.canvas).getBoundingClientRect();
    const turned = !!this.el?.closest?.('.is-landscape');
    return { r, turned, w: turned ? r.height : r.width, h: turned ? r.width : r.height };
  }

  fitViewport() {
    const b = this.stageBox();
    this.viewport.fit(b.w, b.h, this.canvas.width || b.w, this.canvas.height || b.h);
    this.viewport.setKeyboardBounds(this.keyboardOver(b), b.turned ? 'right' : 'bottom');
    return b;
  }

  // The part of the stage an on-screen keyboard laid over the page hides:
  // the visual viewport ends more than 80 px above the window's bottom. On
  // the turned stage the screen's bottom is the stage's right edge.
  keyboardOver(b) {
    const vv = globalThis.visualViewport;
    if (!vv || !narrow.matches) return null;
    const bottom = vv.offsetTop + vv.height;
    if ((globalThis.innerHeight || 0) - bottom <= 80 || b.r.bottom <= bottom) return null;
    const at = Math.max(0, bottom - b.r.top);
    return b.turned ? { left: at, top: 0, width: b.w - at, height: b.h } : { left: 0, top: at, width: b.w, height: b.h - at };
  }

  stagePoint(e) {
    const b = this.stageBox();
    return stagePointFromClient(e.clientX, e.clientY, b.r, b.turned);
  }

  // A pinch's zoom and pan, on the picture and its still frame alike.
  applyZoom() {
    const vp = this.viewport;
    // Over a keyboard the unzoomed picture may be lifted as well.
    const t = vp.scale > 1.001 || vp.offsetX || vp.offsetY ? `translate(${vp.offsetX}px, ${vp.offsetY}px) scale(${vp.scale})` : '';
    for (const el of [this.canvas, this.sharpImg]) if (el.style.transform !== t) el.style.transform = t;
  }

  resetZoom() {
    this.touch.cancel();
    this.viewport.reset();
    this.applyZoom();
  }

  element() {
    if (this.el) return this.el;
    this.el = h('div', { class: 'computer-stage remote-stage' }, this.canvas, this.sharpImg, this.trackpadEl);
    // No still frame while the veil holds the picture: the size is changing.
    // Once it has gone, the new picture gets its own.
    this.veil = new RemoteResizeTransition({ container: this.el, before: this.trackpadEl,
      onStateChange: (s) => { if (s === 'idle') this.sharp.invalidate(); } });
    this.cursor = new ComputerCursorOverlay({ layer: this.el, agentOf: (sid) => this.agentOf?.(sid) || {} });
    this.wireInput();
    // A keyboard coming or going changes what of the stage is in sight.
    globalThis.visualViewport?.addEventListener('resize', () => {
      if (!this.el.isConnected) return;
      this.fitViewport();
      this.applyZoom();
      if (this.pointerShown()) this.renderTrackpadCursor();
    });
    return this.el;
  }

  recordBytes(n) { recordComputerTrafficBytes(n); }

  requestKeyframe() {
    const id = this.view.displayId;
    api('/api/computer/stream/keyframe', id ? { displayId: id } : {}, this.slot).catch(() => {});
  }

  // A display request is on its way: with a picture the veil holds it until
  // a frame of the new shape; without one, the first frames of the old
  // shape are held back.
  beginResizeTransition(action, size) {
    this.element();
    const live = this.decoder.framesPainted > 0 && this.canvas.width > 0;
    if (!live) return;
    if (action === 'auto' && size?.width && size?.height) this.veil.begin({ source: this.canvas, target: size, timeoutMs: 2500 });
    else this.veil.begin({ source: this.canvas, requireSizeChange: true, timeoutMs: 2500 });
  }

  // The host's answer: the size the picture is to take.
  expectFrameSize(width, height) {
    if (!width || !height) return;
    if (this.decoder.framesPainted > 0) { this.veil?.updateTarget({ width, height }); return; }
    this.gate.arm(width, height);
  }

  releaseFirstFrameGateOnNativeFallback() { this.gate.release(); }
  cancelTransition() { if (this.veil?.isActive()) this.veil.completeNow(); }

  start() {
    const v = this.view;
    if (this.run > 0 && this.slot === v.targetSlot && !this.abort?.signal.aborted) return;
    if (typeof document !== 'undefined' && document.visibilityState === 'hidden') return;
    this.open();
  }

  url() {
    const v = this.view;
    const r = this.el?.getBoundingClientRect?.() || { width: 0, height: 0 };
    const q = new URLSearchParams({ displayId: String(v.displayId || 0), streamId: this.streamId, clientId: v.clientId, preset: getRemoteQualityPreset() });
    const edge = computeDesiredStreamMaxEdge(r.width, r.height, globalThis.devicePixelRatio, { mobile: narrow.matches, preset: getRemoteQualityPreset() });
    if (edge) q.set('maxEdge', String(edge));
    return `/h/${this.slot}/api/computer/stream?${q}`;
  }

  async open() {
    const v = this.view;
    clearTimeout(this.retryTimer);
    this.abort?.abort();
    const ac = new AbortController();
    this.abort = ac;
    const run = ++this.run;
    // Over the page's budget of long streams the picture waits (the last one
    // stays on the canvas) and opens when a connection is its again.
    this.lease ||= streamBudget().claim({ kind: 'picture', onRevoke: () => { if (this.run > 0) this.open(); } });
    if (!this.lease.hold()) {
      try { await this.lease.acquire(ac.signal); } catch { return; }
      if (run !== this.run || ac.signal.aborted) return;
    }
    this.stats.opens++;
    this.slot = v.targetSlot;
    this.streamId = makeStreamId();
    this.input?.close();
    this.input = createStreamInput('computer', this.slot, this.streamId, ac.signal);
    this.pipeline.reset();
    this.decoder.resetFrameCounter();
    this.decoder.startWatchdog();
    if (v.phase !== 'live') this.onPhase('connecting', '');
    this.sharp.start();
    const valid = () => run === this.run && !ac.signal.aborted;
    let result;
    try {
      result = await pumpRemoteStream({
        url: this.url(), slot: this.slot, signal: ac.signal, isValid: valid, decoder: this.decoder, kind: 'computer', streamId: this.streamId,
        input: this.input,
        onConnected: (profile) => { this.profile = profile; },
        onMode: (m) => {
          if (!valid()) return;
          if (m === '点对点直连') this.lease.done(); else this.lease.hold();
          this.notice.onStreamMode(m, this.profile);
          if (m) this.onMode?.(m);
        },
        onFrame: (f) => { this.stats.packets++; this.recordBytes(f.payload.length + 22); },
        onUnauthorized: () => {},
      });
    } catch (e) {
      result = { error: e };
    }
    if (run === this.run) this.lease.done();
    if (!valid()) return;
    if (result?.unauthorizedTerminal) { this.onPhase('error', '当前设备对该电脑的访问授权已失效'); this.run = 0; return; }
    if (!this.decoder.framesPainted) {
      if (!isClientOnline()) this.onPhase('error', '无网络连接，联网后自动恢复');
      // The browser's own wording of a broken fetch is no reason to show.
      else this.onPhase('connecting', result?.error ? why(result.error) || '画面重连中…' : '画面重连中…');
    }
    this.retryTimer = setTimeout(() => { if (run === this.run && (v.open || v.pipActive) && v.targetSlot === this.slot) this.open(); }, 900);
  }

  // A stall: reopen keeping the last picture on the canvas.
  reopen() { if (this.run > 0) this.open(); }

  // Another quality preset: the veil holds the last picture until the new
  // stream's first frame, the still frame goes, and the old stream is
  // stopped at the host.
  switchQuality(preset) {
    setRemoteQualityPreset(preset);
    this.element();
    if (this.run > 0 && this.decoder.framesPainted > 0) this.veil.begin({ source: this.canvas, acceptAnyFrame: true, timeoutMs: 2500 });
    this.sharp.invalidate(true);
    if (this.run > 0 && this.streamId && this.slot) {
      api('/api/computer/stream/stop', { streamId: this.streamId, clientId: this.view.clientId }, this.slot).catch(() => {});
    }
    this.reopen();
  }

  // Another display: a fresh picture from its key frame; input starts over.
  switchDisplay(id) {
    this.element();
    if (this.decoder.framesPainted > 0) this.veil.begin({ source: this.canvas, acceptAnyFrame: true, timeoutMs: 2500 });
    this.floatControls?.releaseAll();
    this.resetZoom();
    this.pipeline.reset();
    this.decoder.stop();
    this.clearCanvas();
    api('/api/computer/stream/keyframe', { displayId: id }, this.slot).catch(() => {});
    if (this.run > 0) this.open();
  }

  stop({ all = false, silent = false } = {}) {
    const had = this.run > 0;
    clearTimeout(this.retryTimer);
    this.run = 0;
    this.abort?.abort();
    this.abort = null;
    this.lease?.done();
    this.input?.close();
    this.input = null;
    this.floatControls?.releaseAll();
    this.resetZoom();
    this.gate.release();
    this.pipeline.reset();
    this.decoder.stop();
    this.sharp.stop();
    this.notice.reset();
    if (had && this.slot) {
      api('/api/computer/stream/stop', all ? { all: true } : { streamId: this.streamId, clientId: this.view.clientId }, this.slot).catch(() => {});
    }
    void silent;
  }

  // Nothing of the last picture stays on the canvas (the veil keeps its own copy).
  clearCanvas() {
    this.canvas.getContext('2d')?.clearRect(0, 0, this.canvas.width, this.canvas.height);
  }

  pauseSharp() { this.sharp.stop(); }

  async send(events, movesOnly) {
    const v = this.view;
    if (!this.input || v.phase !== 'live') return null;
    const display = v.displayId || 0;
    const batch = events.map((e) => (e.normalized && !e.displayId && display ? { ...e, displayId: display } : e));
    // Only a batch the service checked against the stream shows that the stream is good.
    const checked = !!this.input.stream?.sequencing;
    try {
      const r = await this.input.submit({ events: batch }, display);
      if (r?.cursorShape) this.applyCursorShape(r.cursorShape);
      if (!movesOnly && checked) this.staleRetried = false;
      return r;
    } catch (e) {
      // A stream the service no longer takes input for is opened again once,
      // on the display the host's status names now (the one shown may be gone);
      // refused again before anything got through, the user is told.
      if (!movesOnly && /画面订阅已失效/.test(String(e?.message)) && !this.staleRetried) {
        this.staleRetried = true;
        const run = this.run;
        await this.refreshStatus?.(this.slot);
        if (run === this.run) this.reopen();
        return null;
      }
      throw e;
    }
  }

  sendDiscrete(events) { this.sharp.invalidate(); this.pipeline.enqueueDiscrete(events); }

  // The host's pointer shape, from its statuses, events and input replies;
  // the picture shows it only while live.
  applyCursorShape(shape) {
    this.remoteShape = normalizeCursorShape(shape);
    this.syncCursorShape();
  }

  syncCursorShape() {
    const s = this.remoteShape || 'default';
    const want = this.view.phase !== 'live' ? '' : this.dragging && s === 'grab' ? 'grabbing' : s;
    if (this.canvas.style.cursor !== want) this.canvas.style.cursor = want;
  }

  // Stage pixels to the frame's normalized point (the picture is contained in the canvas box).
  point(e) {
    const b = this.fitViewport();
    const { x, y } = stagePointFromClient(e.clientX, e.clientY, b.r, b.turned);
    return { x: this.viewport.x(x), y: this.viewport.y(y), inside: this.viewport.contains(x, y) };
  }

  wireInput() {
    const c = this.canvas;
    const live = () => this.view.phase === 'live' && !!this.input;
    const BTN = ['left', 'middle', 'right'];
    c.addEventListener('contextmenu', (e) => e.preventDefault());
    c.addEventListener('pointerdown', (e) => {
      if (!live() || e.pointerType === 'touch') return;
      c.focus();
      const p = this.point(e);
      if (!p.inside) return;
      c.setPointerCapture?.(e.pointerId);
      if (e.button === 0) { this.dragging = true; this.sharp.onInteractionStart(); this.syncCursorShape(); }
      this.pipeline.handleMouseEvent({ kind: 'mousePressed', button: BTN[e.button] || 'left', x: p.x, y: p.y });
    });
    c.addEventListener('pointermove', (e) => {
      if (!live() || e.pointerType === 'touch') return;
      const p = this.point(e);
      this.pipeline.handleMouseEvent({ kind: 'mouseMoved', x: p.x, y: p.y, buttons: e.buttons });
    });
    c.addEventListener('pointerup', (e) => {
      if (!live() || e.pointerType === 'touch') return;
      const p = this.point(e);
      if (e.button === 0 && this.dragging) { this.dragging = false; this.sharp.invalidate(); this.syncCursorShape(); }
      this.pipeline.handleMouseEvent({ kind: 'mouseReleased', button: BTN[e.button] || 'left', x: p.x, y: p.y });
    });
    c.addEventListener('wheel', (e) => {
      if (!live()) return;
      e.preventDefault();
      const p = this.point(e);
      const k = e.deltaMode === 1 ? 1 : e.deltaMode === 2 ? 10 : 1 / 40;
      this.pipeline.enqueueWheel({ x: p.x, y: p.y, deltaX: e.deltaX * k, deltaY: e.deltaY * k });
    }, { passive: false });
    c.addEventListener('keydown', (e) => {
      if (!live()) return;
      // The paste shortcut keeps its default so the page's paste event
      // brings the local clipboard along.
      if (!narrow.matches && isPasteShortcut(e)) { this.pastePending(e.metaKey ? ['cmd'] : ['ctrl']); return; }
      const m = mapKeyEvent(e);
      if (!m) return;
      e.preventDefault();
      this.sendDiscrete([m]);
    });
    this.el.addEventListener('paste', (e) => {
      if (!live() || narrow.matches) return;
      e.preventDefault();
      this.handleDesktopPaste(e.clipboardData?.getData('text/plain') || '');
    });
    // Touch on phones: the shared touch machine, direct (the finger is the
    // pointer) or trackpad (the finger moves the pointer). A finger while a
    // float button is held drags with that button instead.
    let floatFinger = null;
    const points = (list) => [...list].map((t) => this.stagePoint(t));
    const feed = (list, kind) => {
      this.fitViewport();
      // The float controls may have moved the pointer meanwhile.
      if (!this.touch.g) { this.mouse.x = this.pointer.x; this.mouse.y = this.pointer.y; }
      if (this.touchMode() === 'trackpad') this.touch.touchTrackpad(points(list), kind); else this.touch.touch(points(list), kind);
      this.applyZoom();
      this.renderTrackpadCursor();
    };
    const others = (list) => [...list].filter((t) => t.identifier !== floatFinger?.id);
    c.addEventListener('touchstart', (e) => {
      if (!live()) return;
      // The picture's gestures are its own: no swipe of the page under it.
      e.stopPropagation();
      const t = e.changedTouches[0];
      const p = this.point(t);
      if (!floatFinger && this.floatControls?.onStageTouchStart(t.identifier, this.touchMode() === 'trackpad' ? this.pointer : p)) {
        floatFinger = { id: t.identifier, cx: t.clientX, cy: t.clientY, from: { ...this.pointer } };
        return;
      }
      const rest = others(e.touches);
      if (rest.length) feed(rest, rest.length === 1 ? 'down' : 'move');
    }, { passive: true });
    c.addEventListener('touchmove', (e) => {
      if (!live()) return;
      for (const t of e.changedTouches) {
        // A finger already on the picture when a float button was pressed
        // drags with that button held: it leaves its own gesture.
        if (!floatFinger && this.floatControls?.holdsFor(t.identifier)) {
          this.touch.cancel();
          floatFinger = { id: t.identifier, cx: t.clientX, cy: t.clientY, from: { ...this.pointer } };
        }
        if (t.identifier !== floatFinger?.id) continue;
        let p = this.point(t);
        if (this.touchMode() === 'trackpad') {
          p = { x: Math.max(0, Math.min(1, floatFinger.from.x + (t.clientX - floatFinger.cx) / (this.viewport.width || 1))),
            y: Math.max(0, Math.min(1, floatFinger.from.y + (t.clientY - floatFinger.cy) / (this.viewport.height || 1))) };
        }
        if (this.floatControls?.onStageTouchMove(t.identifier, p)) { this.pointer = p; this.renderTrackpadCursor(); }
      }
      const rest = others(e.touches);
      if (rest.length && [...e.changedTouches].some((t) => t.identifier !== floatFinger?.id)) feed(rest, 'move');
    }, { passive: true });
    const end = (e, kind) => {
      for (const t of e.changedTouches) {
        this.floatControls?.onStageTouchEnd(t.identifier);
        if (t.identifier === floatFinger?.id) { floatFinger = null; continue; }
        if (live() || kind === 'cancel') feed([t], kind);
      }
    };
    c.addEventListener('touchend', (e) => end(e, 'up'));
    c.addEventListener('touchcancel', (e) => end(e, 'cancel'));
  }

  // Ctrl+V or Cmd+V: the local clipboard goes to the computer before the
  // key, so what lands there is what the user copied here. The paste event
  // brings the text; without one, the clipboard is read after 60 ms.
  pastePending(modifiers) {
    clearTimeout(this.paste?.timer);
    const p = { slot: this.slot, modifiers, timer: 0 };
    this.paste = p;
    p.timer = setTimeout(async () => {
      if (this.paste !== p) return;
      let text = '';
      try { text = await navigator.clipboard.readText(); } catch { /* no access: the key alone */ }
      this.finishPaste(p, text);
    }, 60);
  }

  // A paste on the stage: the pending shortcut's, or one from the page's
  // own menu with the host's usual modifier.
  handleDesktopPaste(text) {
    const p = this.paste || { slot: this.slot, modifiers: [primaryModifier(this.view.status?.hostOs || '')] };
    this.finishPaste(p, text);
  }

  async finishPaste(p, text) {
    if (this.paste === p) { clearTimeout(p.timer); this.paste = null; }
    if (p.done) return;
    p.done = true;
    if (text) await api('/api/computer/clipboard', { action: 'set', text }, p.slot).catch(() => {});
    const v = this.view;
    if (v.open && v.phase === 'live' && v.targetSlot === p.slot && this.slot === p.slot) this.sendDiscrete([{ kind: 'key', key: 'v', modifiers: p.modifiers }]);
  }

  touchMode() { return this.view.touchMode === 'trackpad' ? 'trackpad' : 'direct'; }

  // The mouse of the phone's float controls, at the pointer's place.
  floatInput() {
    const at = () => this.pointer;
    return {
      press: (button) => { this.pipeline.handleMouseEvent({ kind: 'mousePressed', button, ...at() }); this.renderTrackpadCursor(); },
      release: (button) => { this.pipeline.handleMouseEvent({ kind: 'mouseReleased', button, ...at() }); this.sharp.invalidate(); this.renderTrackpadCursor(); },
      click: (button) => { this.pipeline.handleMouseEvent({ kind: 'mousePressed', button, ...at() }, null, true); this.sharp.invalidate(); },
      move: (p, buttons) => { this.pointer = p; this.pipeline.handleMouseEvent({ kind: 'mouseMoved', x: p.x, y: p.y, buttons }); },
      wheel: (px) => this.pipeline.enqueueWheel({ ...at(), deltaX: 0, deltaY: px / 40 }),
    };
  }

  // The phone's pointer at the pointer's place, in the shape the gesture
  // asks for (resolveMobilePointerShape); going away it fades.
  renderTrackpadCursor() {
    const el = this.trackpadEl;
    const g = this.touch.g;
    const shape = this.view.phase === 'live'
      ? resolveMobilePointerShape({ mode: this.touchMode(), armed: !!g?.armed, dragging: !!g?.dragging, floatLeftHeld: !!this.floatControls?.isLeftHeld() }) : '';
    if (!shape) {
      if (el.hidden || el.classList.contains('is-out')) return;
      el.classList.add('is-out');
      clearTimeout(this.pointerFade);
      this.pointerFade = setTimeout(() => { el.hidden = true; el.classList.remove('is-out'); }, POINTER_FADE_MS);
      return;
    }
    clearTimeout(this.pointerFade);
    el.classList.remove('is-out');
    el.setShape(shape);
    el.hidden = false;
    this.fitViewport();
    el.style.left = `${this.viewport.left + this.pointer.x * this.viewport.width}px`;
    el.style.top = `${this.viewport.top + this.pointer.y * this.viewport.height}px`;
  }

  pointerShown() { return !this.trackpadEl.hidden && !this.trackpadEl.classList.contains('is-out'); }

  // A direct tap shows where it landed, unless the pointer shows it already.
  tapDot(p) {
    if (this.touchMode() !== 'direct' || this.pointerShown() || !this.el) return;
    const dot = h('div', { class: 'computer-tap-dot', 'aria-hidden': 'true' });
    dot.style.left = `${p.x}px`;
    dot.style.top = `${p.y}px`;
    this.el.append(dot);
    setTimeout(() => dot.remove(), TAP_DOT_MS);
  }

  // The phone view turns a quarter: the veil holds the last picture over the
  // turn, until a frame of the fitted size (auto) or `finishResizeTransition`.
  beginLandscapeTransition() {
    this.element();
    if (this.decoder.framesPainted > 0 && this.canvas.width > 0) this.veil.begin({ source: this.canvas, requireSizeChange: true, timeoutMs: 2500 });
  }

  finishResizeTransition() { this.cancelTransition(); }

  // The agent's cursor from the status, over the shown display's picture.
  renderCursor() {
    const st = this.view.status;
    const d = (st?.displays || []).find((x) => x.id === this.view.displayId) || (st?.displays || [])[0];
    this.element();
    this.fitViewport();
    const vp = this.viewport;
    this.cursor.render(st, d, { left: vp.left, top: vp.top, width: vp.width, height: vp.height });
  }

  hideAgentCursor() { this.cursor?.hide(true); }
}
