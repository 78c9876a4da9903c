// One controller per pane's scroller: locked to the bottom while the reader
// looks at the newest content, the paragraph being read kept in place while
// the width changes, a clicked pill kept where it was, and a human scroll
// always winning at once.
import { getActivePaneState } from '../core/state.js';

export const NEAR_BOTTOM = 140;
export const CALM_MS = 150;
export const REFLOW_MS = 240;
export const CLICK_MS = 450;
export const INTERACTION_MS = 900;
const PROBE = 8;
const TALL = 140;
const KEYS = new Set(['PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', 'Home', 'End', ' ']);
const READING = '.pic-card,.pics,.said,.bubble,.reply p,.reply li,.reply h1,.reply h2,.reply h3,.reply h4,.code-block,pre,' +
  '.table-wrap,table,blockquote,hr,.work-note,.step-head,.diff,.step,.work,.fold,.note,.divider';
const INTERACTIVE = '.pic-card,.ref,.reply a,.said a,.answer a,.step a,.step-head';

export const roomBelow = (el) => el.scrollHeight - el.clientHeight - el.scrollTop;

export function createStickController({ scroller, watch = [], toEnd = null, changed = () => {}, getPaneState = () => null, root = null }) {
  const pane = () => getPaneState() || {};
  let pinned = pane().pinned ?? true;
  let touching = false;
  let dragging = false;
  let handAt = 0;
  let owed = false;
  let calm = 0;
  let lastTop = scroller.scrollTop;
  let lastWidth = scroller.clientWidth;
  let lockUntil = 0;
  let mode = null; // {kind: 'bottom'} | {kind: 'anchor', anchor}
  let interaction = null;
  let reading = null;
  let click = null;
  let frame = 0;
  const now = () => performance.now();
  const thread = () => scroller.firstElementChild;
  const showsTail = () => { const p = pane(); return !!p.current && !p.apart; };
  const sliding = () => touching || dragging || now() - handAt < CALM_MS;

  function setPinned(v) {
    if (v === pinned) return;
    pinned = v;
    pane().pinned = v;
    changed(v);
  }
  function toBottom() {
    if (toEnd) toEnd(); else scroller.scrollTop = scroller.scrollHeight;
    lastTop = scroller.scrollTop;
    pane().scrollTop = lastTop;
  }

  function describe(el, kind) {
    const top = scroller.getBoundingClientRect().top;
    const r = el.getBoundingClientRect();
    const turn = el.closest('.turn');
    const blocks = turn ? [...turn.querySelectorAll(READING)] : [];
    const a = { kind, el, top: scroller.scrollTop, offset: r.top - top, height: r.height, turnKey: turn?.dataset.key || '', path: el.dataset?.path || '',
      index: blocks.indexOf(el), tag: el.tagName, proportional: false, ratio: 0, at: now(), wasPinned: pinned, used: false };
    if (kind === 'reading' && r.height >= TALL && r.top < top - 16) { a.proportional = true; a.ratio = (top + PROBE - r.top) / r.height; }
    return a;
  }

  function captureReading() {
    const t = thread();
    if (!t || pinned) return null;
    const line = scroller.getBoundingClientRect().top + PROBE;
    const top = [...t.children].find((c) => c.getBoundingClientRect().bottom > line);
    if (!top) return null;
    let best = null;
    let below = null;
    for (const el of top.querySelectorAll(READING)) {
      const r = el.getBoundingClientRect();
      if (r.top <= line && r.bottom > line) best = el; // later matches are nested deeper
      else if (!below && r.top > line) below = el;
    }
    reading = describe(best || below || top, 'reading');
    return reading;
  }

  function resolve(a) {
    if (a.el && scroller.contains(a.el)) return a.el;
    const turn = a.turnKey ? scroller.querySelector(`.turn[data-key="${CSS.escape(a.turnKey)}"]`) : null;
    if (!turn) return null;
    if (a.path) { const el = turn.querySelector(`[data-path="${CSS.escape(a.path)}"]`); if (el) return el; }
    const el = a.index >= 0 ? turn.querySelectorAll(READING)[a.index] : null;
    return el && el.tagName === a.tag ? el : turn;
  }

  function applyAnchor(a) {
    const el = resolve(a);
    if (!el) return;
    a.el = el;
    const top = scroller.getBoundingClientRect().top;
    const r = el.getBoundingClientRect();
    const want = a.proportional && Math.abs(r.height - a.height) > 2 ? PROBE - a.ratio * r.height : a.offset;
    const diff = (r.top - top) - want;
    if (Math.abs(diff) >= 0.5) { scroller.scrollTop += diff; lastTop = scroller.scrollTop; }
    a.top = scroller.scrollTop;
    if (a.kind === 'interaction') setPinned(a.wasPinned && roomBelow(scroller) < NEAR_BOTTOM);
  }

  function reapply() {
    if (!mode) return;
    if (mode.kind === 'bottom') { if (pinned && roomBelow(scroller) >= 2) toBottom(); } else applyAnchor(mode.anchor);
  }

  function pump() {
    if (frame) return;
    const tick = () => {
      frame = 0;
      if (!mode || now() > lockUntil || sliding()) {
        const was = mode;
        mode = null;
        if (was?.kind === 'anchor' && was.anchor.kind === 'reading') captureReading();
        return;
      }
      const w = scroller.clientWidth;
      if (Math.abs(w - lastWidth) > 0.5) { lastWidth = w; lockUntil = now() + REFLOW_MS; }
      reapply();
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
  }

  function syncWidthRelayout(force = false) {
    const w = scroller.clientWidth;
    if (!(force || Math.abs(w - lastWidth) > 0.5) || sliding() || !showsTail()) return false;
    if (!mode) {
      if (interaction && !(interaction.wasPinned && !interaction.used && now() - interaction.at > INTERACTION_MS) && resolve(interaction)) {
        interaction.used = true;
        mode = { kind: 'anchor', anchor: interaction };
      } else if (pinned) mode = { kind: 'bottom' };
      else {
        // An anchor from before the reader last moved keeps nothing.
        if (reading && Math.abs(reading.top - scroller.scrollTop) > 1) reading = null;
        if (reading || captureReading()) mode = { kind: 'anchor', anchor: reading };
      }
    }
    lastWidth = w;
    handAt = 0;
    owed = false;
    lockUntil = now() + REFLOW_MS;
    reapply();
    pump();
    return true;
  }

  function stickNow() {
    if (!showsTail()) return;
    if (mode && now() < lockUntil && mode.kind === 'anchor') { applyAnchor(mode.anchor); return; }
    if (!pinned) return;
    if (sliding()) { owed = true; waitCalm(); return; }
    if (interaction && (interaction.used || now() - interaction.at > INTERACTION_MS)) interaction = null;
    toBottom();
    pane().below = false;
  }

  function waitCalm() {
    clearTimeout(calm);
    calm = setTimeout(() => {
      calm = 0;
      if (sliding()) { waitCalm(); return; }
      if (owed) { owed = false; stickNow(); } else if (!pinned) captureReading();
    }, CALM_MS);
  }

  function hand() {
    handAt = now();
    lockUntil = 0;
    mode = null;
    interaction = null;
  }

  const onScroll = () => {
    const top = scroller.scrollTop;
    if (Math.abs(scroller.clientWidth - lastWidth) > 0.5) {
      // A width seen late while the reader moved elsewhere: nothing to keep.
      if (top !== lastTop && !mode && !pinned) { lastWidth = scroller.clientWidth; reading = null; } else { syncWidthRelayout(); return; }
    }
    if (mode && now() < lockUntil && !sliding()) { reapply(); return; }
    if (top === lastTop) return;
    lastTop = top;
    pane().scrollTop = top;
    if (!sliding()) { if (!pinned) captureReading(); return; }
    setPinned(roomBelow(scroller) < NEAR_BOTTOM);
    if (pinned) { reading = null; pane().below = false; } else captureReading();
    waitCalm();
  };
  const onWheel = () => { hand(); waitCalm(); };
  const onTouchStart = () => { touching = true; hand(); };
  const onTouchMove = () => hand();
  const onTouchEnd = () => { touching = false; handAt = now(); waitCalm(); };
  const onMouseDown = (e) => { if (e.target === scroller) { dragging = true; hand(); } };
  const onMouseUp = () => { if (dragging) { dragging = false; handAt = now(); waitCalm(); } };
  const onKey = (e) => {
    if (!KEYS.has(e.key)) return;
    const a = document.activeElement;
    if (a && (a.matches?.('input,textarea,select,[contenteditable],[contenteditable] *'))) return;
    const scope = root || scroller;
    // With nothing focused the keys scroll the active pane only.
    const own = getPaneState();
    if (a && a !== document.body ? !scope.contains(a) : own && getActivePaneState() !== own) return;
    hand();
    waitCalm();
  };
  const onClick = (e) => {
    const el = e.target.closest?.(INTERACTIVE);
    if (!el || !scroller.contains(el)) return;
    const r = el.getBoundingClientRect();
    click = { el, offset: r.top - scroller.getBoundingClientRect().top, height: r.height, at: now() };
  };

  scroller.addEventListener('scroll', onScroll, { passive: true });
  scroller.addEventListener('wheel', onWheel, { passive: true });
  scroller.addEventListener('touchstart', onTouchStart, { passive: true });
  scroller.addEventListener('touchmove', onTouchMove, { passive: true });
  scroller.addEventListener('touchend', onTouchEnd, { passive: true });
  scroller.addEventListener('touchcancel', onTouchEnd, { passive: true });
  scroller.addEventListener('mousedown', onMouseDown);
  scroller.addEventListener('click', onClick, true);
  addEventListener('mouseup', onMouseUp);
  addEventListener('keydown', onKey);
  const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(() => {
    if (syncWidthRelayout()) return;
    if (mode && now() < lockUntil && mode.kind === 'anchor') applyAnchor(mode.anchor);
    else stickNow();
  }) : null;
  if (ro) for (const el of [scroller, ...watch].filter(Boolean)) ro.observe(el);

  return {
    isPinned: () => pinned,
    pin() { setPinned(true); reading = null; },
    unpin() { setPinned(false); },
    own() { lastTop = scroller.scrollTop; pane().scrollTop = lastTop; if (!pinned) captureReading(); },
    byHand: () => sliding(),
    stickNow,
    canBatchStick() {
      if (!showsTail() || !pinned || (mode?.kind === 'anchor' && now() < lockUntil)) return false;
      if (sliding()) { owed = true; waitCalm(); return false; }
      return true;
    },
    applyBatchBottom(scrollHeight, clientHeight) {
      const top = Math.max(0, scrollHeight - clientHeight);
      if (Math.abs(scroller.scrollTop - top) >= 1) scroller.scrollTop = top;
      lastTop = scroller.scrollTop;
      pane().below = false;
    },
    syncWidthRelayout,
    prepareWidthRelayout() {
      lastWidth = scroller.clientWidth;
      if (!(interaction && now() - interaction.at <= INTERACTION_MS) && !pinned) captureReading();
    },
    lockAnchor(el) { if (el && scroller.contains(el)) interaction = describe(el, 'interaction'); },
    lockRecentClickAnchor() {
      if (click && now() - click.at <= CLICK_MS && scroller.contains(click.el)) interaction = describe(click.el, 'interaction');
    },
    clearAnchor() { interaction = null; mode = null; },
    clearAllAnchors() { interaction = reading = click = null; mode = null; },
    destroy() {
      scroller.removeEventListener('scroll', onScroll);
      scroller.removeEventListener('wheel', onWheel);
      scroller.removeEventListener('touchstart', onTouchStart);
      scroller.removeEventListener('touchmove', onTouchMove);
      scroller.removeEventListener('touchend', onTouchEnd);
      scroller.removeEventListener('touchcancel', onTouchEnd);
      scroller.removeEventListener('mousedown', onMouseDown);
      scroller.removeEventListener('click', onClick, true);
      removeEventListener('mouseup', onMouseUp);
      removeEventListener('keydown', onKey);
      ro?.disconnect();
      clearTimeout(calm);
      if (frame) cancelAnimationFrame(frame);
    },
  };
}

// Module functions act on the active pane's controller.
let active = null;
export const setActiveStick = (c) => { active = c; };
export const isPinned = () => active?.isPinned() ?? true;
export const pin = () => active?.pin();
export const unpin = () => active?.unpin();
export const own = () => active?.own();
export const byHand = () => active?.byHand() ?? false;
export const stickNow = () => active?.stickNow();
