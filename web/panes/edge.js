// Phone swipes: right in the conversation pulls the side bar in, left on
// the uncovered card closes it, right in a full-screen file pane steps back.
import { markShellEdgeHandled, isAndroidShell, isHarmonyShell } from '../core/shell.js';

export const EDGE_STRIP = 20;
export const DECIDE_PX = 8;
export const HORIZONTAL_RATIO = 1.2;
export const FLING_PX_PER_MS = 0.35;
export const FLING_WINDOW_MS = 120;
export const CLICK_SWALLOW_MS = 400;

// Whether a finished swipe opens (true) or keeps closed (false): a fling
// decides by its direction, otherwise the position past `threshold` (0..1).
export function swipeDecision({ progress, velocity, threshold = 0.5 }) {
  if (Math.abs(velocity) >= FLING_PX_PER_MS) return velocity > 0;
  return progress >= threshold;
}

// The speed over the last FLING_WINDOW_MS of samples [{x, t}].
export function flingVelocity(samples) {
  if (samples.length < 2) return 0;
  const last = samples[samples.length - 1];
  let first = samples[0];
  for (const s of samples) if (last.t - s.t <= FLING_WINDOW_MS) { first = s; break; }
  const dt = last.t - first.t;
  return dt > 0 ? (last.x - first.x) / dt : 0;
}

// null while undecided, 'x' for a horizontal swipe, 'y' for anything else.
export function decideAxis(dx, dy) {
  if (Math.hypot(dx, dy) < DECIDE_PX) return null;
  return Math.abs(dx) > Math.abs(dy) * HORIZONTAL_RATIO ? 'x' : 'y';
}

function scrollsLeft(el, stop) {
  for (let n = el; n && n !== stop; n = n.parentElement) {
    if (n.scrollWidth > n.clientWidth + 1 && n.scrollLeft > 0) {
      const ox = getComputedStyle(n).overflowX;
      if (ox === 'auto' || ox === 'scroll') return true;
    }
  }
  return false;
}

// ctx: {app, side, card, phone (media query), setMenu(open, opts), fileOpen(),
// fileBack() (step back; answers false when nothing is left), fileBackInside(),
// blocked() (a layer covers the page)}.
export function setup(ctx) {
  const { app, side, phone } = ctx;
  if (!app || !side) return () => {};
  let g = null;
  let swallowUntil = 0;
  const width = () => side.getBoundingClientRect().width || 300;
  const card = () => ctx.card?.() || app.querySelector('.split-stage');
  const reset = () => {
    const c = card();
    if (c) { c.style.transition = ''; c.style.transform = ''; }
  };

  function down(e) {
    if (!phone.matches || e.touches.length !== 1 || ctx.blocked?.()) return;
    const t = e.touches[0];
    const target = e.target;
    const open = app.classList.contains('menu');
    const systemEdge = (isAndroidShell() || isHarmonyShell()) && t.clientX < EDGE_STRIP;
    if (target.closest?.('input, textarea, [contenteditable="true"]') || String(getSelection?.() || '')) return;
    let mode = null;
    if (ctx.fileOpen?.()) mode = systemEdge ? null : 'file';
    else if (!open) mode = systemEdge || scrollsLeft(target, app) ? null : 'open';
    else if (!target.closest?.('.row')) mode = 'close';
    if (!mode) return;
    end();
    g = { mode, x0: t.clientX, y0: t.clientY, axis: null, samples: [{ x: t.clientX, t: e.timeStamp }], open, target };
    // The rest of the touch goes to where it started, even once that node is
    // replaced (a preview arriving under the finger) and no longer bubbles here.
    target.addEventListener('touchmove', move, { passive: false });
    target.addEventListener('touchend', up);
    target.addEventListener('touchcancel', cancel);
  }

  // The gesture is over: its listeners go with it.
  function end() {
    const el = g?.target;
    g = null;
    if (!el) return;
    el.removeEventListener('touchmove', move);
    el.removeEventListener('touchend', up);
    el.removeEventListener('touchcancel', cancel);
  }

  function move(e) {
    if (!g) return;
    const t = e.touches[0];
    const dx = t.clientX - g.x0;
    const dy = t.clientY - g.y0;
    if (!g.axis) {
      g.axis = decideAxis(dx, dy);
      if (g.axis === 'y') { end(); return; }
      if (!g.axis) return;
    }
    g.samples.push({ x: t.clientX, t: e.timeStamp });
    if (g.samples.length > 12) g.samples.shift();
    if (e.cancelable) e.preventDefault();
    if (g.mode === 'file') return;
    const w = width();
    const off = g.mode === 'open' ? Math.max(0, Math.min(w, dx)) : Math.max(0, Math.min(w, w + dx));
    const c = card();
    if (c) { c.style.transition = 'none'; c.style.transform = `translateX(${off}px)`; }
  }

  function up(e) {
    if (!g || g.axis !== 'x') { end(); return; }
    const t = e.changedTouches[0];
    const dx = t.clientX - g.x0;
    const v = flingVelocity(g.samples);
    const w = width();
    swallowUntil = e.timeStamp + CLICK_SWALLOW_MS;
    markShellEdgeHandled();
    if (g.mode === 'file') {
      const inside = ctx.fileBackInside?.();
      if (swipeDecision({ progress: dx / innerWidth, velocity: v, threshold: inside ? 0.22 : 0.35 })) ctx.fileBack?.();
    } else if (g.mode === 'open') {
      reset();
      ctx.setMenu(swipeDecision({ progress: dx / w, velocity: v }));
    } else {
      reset();
      ctx.setMenu(!swipeDecision({ progress: -dx / w, velocity: -v }));
    }
    end();
  }

  // A swipe the system took over restores where it started.
  function cancel() { if (g) { reset(); ctx.setMenu(g.open); end(); } }
  const click = (e) => { if (e.timeStamp < swallowUntil) { e.preventDefault(); e.stopPropagation(); } };

  app.addEventListener('touchstart', down, { passive: true });
  app.addEventListener('click', click, true);
  return () => {
    end();
    app.removeEventListener('touchstart', down);
    app.removeEventListener('click', click, true);
  };
}
