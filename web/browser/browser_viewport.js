// The managed browser's viewport kept matched to the stage, and where the
// live picture sits on it. The desired size follows the mode (auto, a
// preset, an agent's locked size); small or repeated changes are not sent;
// with a live picture the resize veil holds the last frame until one of the
// new size arrives. Bound to the stage by `bindViewport`.
import { api } from '../core/net.js';
import { narrow } from '../ui/ui.js';
import { applyStageLayerGeometry, computeStageBox } from '../remote/remote_stage.js';
import { getRemoteQualityPreset } from '../remote/remote_v264.js';
import {
  computeShrinkAlignedDpr, DEFAULT_PROFILE, keyboardShrinks, profiledBody, resolveBrowserQualityProfile, resolveBrowserViewportSpec,
  shouldSendViewport, viewportSyncKey,
} from './browser_state.js';

let bv = null;
let els = null;
const hooks = { veil: null, viewport: null, onZoom: null, canSend: () => true, invalidateSharp: () => {} };

export function bindViewport(state, elements, more = {}) {
  bv = state;
  els = elements;
  Object.assign(hooks, more);
  bv.frameWidth ||= 1280;
  bv.frameHeight ||= 840;
  bv.lastViewport ??= null;
  bv.agentViewport ??= null;
  bv.viewportMode ??= 'auto';
}

const phone = () => narrow.matches;
export const isBrowserVideoLive = () => !!bv && bv.streamPhase === 'live' && (bv.decodedFrames || 0) > 0;

// The stage's size in CSS pixels (a rotated pane swaps the sides).
export function getStageLogicalSize() {
  const r = els?.stage?.getBoundingClientRect?.() || { width: 0, height: 0 };
  const w = Math.round(r.width);
  const hgt = Math.round(r.height);
  return bv?.landscape ? { width: hgt, height: w } : { width: w, height: hgt };
}

// A field of the page (the remote keyboard's proxy, the address bar) that
// brings up the on-screen keyboard.
function editingField() {
  const a = globalThis.document?.activeElement;
  if (!a) return false;
  if (a.isContentEditable || a.tagName === 'TEXTAREA') return true;
  return a.tagName === 'INPUT' && !/^(button|checkbox|radio|range|color|file|submit|reset|image)$/i.test(a.type || '');
}

// The stage without the on-screen keyboard, remembered while it shrinks it.
function stageForViewport() {
  const now = getStageLogicalSize();
  const full = bv.fullStageW ? { w: bv.fullStageW, h: bv.fullStageH } : null;
  const focused = !!bv.imeOpen || editingField();
  if (phone() && full && keyboardShrinks({ full, now: { w: now.width, h: now.height }, focused, keyboard: !!globalThis.visualViewport && focused })) {
    return { width: full.w, height: full.h, shrunk: true, fitWidth: full.w <= full.h, fitHeight: full.w > full.h };
  }
  if (now.width > 0 && now.height > 0) { bv.fullStageW = now.width; bv.fullStageH = now.height; }
  return { ...now, shrunk: false };
}

export function computeDesiredViewport() {
  const s = stageForViewport();
  const quality = resolveBrowserQualityProfile(getRemoteQualityPreset(), bv.streamMode, bv.streamProfile);
  const spec = resolveBrowserViewportSpec({ mode: bv.viewportMode, lock: bv.viewportMode === 'auto' ? bv.agentViewport : null,
    stageW: s.width, stageH: s.height, screenDpr: globalThis.devicePixelRatio || 1, phone: phone(), quality,
    zoom: hooks.viewport?.scale || 1 });
  return { ...spec, slot: bv.targetSlot, profile: bv.activeProfile || DEFAULT_PROFILE };
}

export const matchesBrowserViewport = (w, hgt) => !!bv?.lastViewport
  && Math.abs(w / hgt - bv.lastViewport.width / bv.lastViewport.height) < 0.06;

// Starts the veil for a new target size when a live picture shows.
export function ensureBrowserResizeTransition(target, { force = false } = {}) {
  const veil = hooks.veil;
  if (!veil || !isBrowserVideoLive() || !els?.canvas) return false;
  const s = getStageLogicalSize();
  const px = { width: Math.round(target.width * target.dpr), height: Math.round(target.height * target.dpr) };
  // A relay stream of the same aspect may come back at the same size.
  const relay = bv.streamProfile === 'relay';
  const started = veil.beginForStage({ source: els.canvas, fallback: els.sharp, target: px, pixelRatio: target.dpr, force: force || relay,
    stage: s });
  if (started) hooks.invalidateSharp();
  return started;
}

export function syncBrowserFrameSize(w, hgt) {
  if (!(w > 0 && hgt > 0)) return;
  if (bv.frameWidth === w && bv.frameHeight === hgt) return;
  bv.frameWidth = w;
  bv.frameHeight = hgt;
  scheduleDraw();
}

let syncTimer = 0;
let sending = 0;
export function resetViewportKey() { bv.lastViewport = null; }

// Debounced: 180 ms, 220 ms while the pane slides.
export function scheduleViewportSync({ passive = false, forceTransition = false, immediate = false } = {}) {
  if (!bv) return;
  clearTimeout(syncTimer);
  const run = () => { void sendViewport({ passive, forceTransition }); };
  if (immediate) { run(); return; }
  syncTimer = setTimeout(run, bv.paneSliding ? 220 : 180);
}

async function sendViewport({ passive, forceTransition }) {
  const st = bv.status;
  if (!bv.open || !st.connected || st.screenLocked || document.visibilityState === 'hidden' || bv.tabsDrawerOpen) return;
  if (bv.paneResizing && !forceTransition) return;
  // A side pane growing from no width has not its size yet: the browser would
  // be laid out at the narrowest width first. Its end sends the real one.
  if (bv.paneGrowing) return;
  if (!hooks.canSend()) return;
  const next = computeDesiredViewport();
  if (!(next.width > 0 && next.height > 0)) return;
  const auto = bv.viewportMode === 'auto';
  if (!shouldSendViewport(next, bv.lastViewport, { auto, locked: !!bv.agentViewport })) return;
  const key = viewportSyncKey(next);
  bv.lastViewport = { key, width: next.width, height: next.height, dpr: next.dpr, mobile: next.mobile };
  if (isBrowserVideoLive()) ensureBrowserResizeTransition(next, { force: forceTransition });
  else { bv.frameWidth = Math.round(next.width * next.dpr); bv.frameHeight = Math.round(next.height * next.dpr); scheduleDraw(); }
  const mine = ++sending;
  const body = { width: next.width, height: next.height, dpr: next.dpr, mobile: next.mobile };
  if (next.preserveLock) body.preserveLock = true;
  if (passive) body.passive = true;
  try {
    const r = await api('/api/browser/viewport', profiledBody(body, bv.activeProfile), next.slot);
    if (r?.ignored && mine === sending) forget(key);
  } catch {
    if (mine === sending) forget(key);
  }
}

function forget(key) {
  if (bv.lastViewport?.key === key) bv.lastViewport = null;
  hooks.veil?.cancel();
}

// An agent fixed the size, or released it.
export function handleViewportEvent(ev) {
  if (!bv || !ev) return;
  if (ev.locked && ev.width > 0 && ev.height > 0) {
    const lock = { width: Math.round(ev.width), height: Math.round(ev.height), mobile: !!ev.mobile, dpr: Number(ev.dpr) || 2 };
    const same = bv.agentViewport && bv.agentViewport.width === lock.width && bv.agentViewport.height === lock.height;
    bv.agentViewport = { ...lock, resent: same ? bv.agentViewport.resent : false };
    bv.frameWidth = Math.round(lock.width * lock.dpr);
    bv.frameHeight = Math.round(lock.height * lock.dpr);
    scheduleDraw();
    // On a desktop on a direct stream the picture may ask a sharper ratio than the agent's, once per size.
    if (!phone() && bv.viewportMode === 'auto' && bv.streamProfile !== 'relay' && !bv.agentViewport.resent) {
      const s = getStageLogicalSize();
      const want = computeShrinkAlignedDpr({ width: lock.width, height: lock.height, stageW: s.width, stageH: s.height,
        screenDpr: globalThis.devicePixelRatio || 1, even: true });
      if (Math.abs(want - lock.dpr) >= 0.1) { bv.agentViewport.resent = true; scheduleViewportSync({ passive: false }); }
    }
    return;
  }
  if (ev.locked === false || ev.auto || ev.mode === 'auto') {
    bv.agentViewport = null;
    bv.lastViewport = null;
    scheduleViewportSync({ forceTransition: true });
  }
}

// ---- where the picture sits ----

let rafId = 0;
let geomKey = '';
export function scheduleDraw() {
  if (rafId || !els) return;
  rafId = requestAnimationFrame(() => { rafId = 0; drawFrame(); });
}
export function cancelDraw() { if (rafId) cancelAnimationFrame(rafId); rafId = 0; }

export function drawFrame() {
  if (!bv || !els?.stage) return;
  const s = getStageLogicalSize();
  if (!(s.width > 0 && s.height > 0)) return;
  const fw = bv.frameWidth || 1280;
  const fh = bv.frameHeight || 840;
  const vp = hooks.viewport;
  const kb = stageForViewport();
  const fit = { fitWidth: !!(kb.shrunk && kb.fitWidth), fitHeight: !!(kb.shrunk && kb.fitHeight) };
  vp?.fit(s.width, s.height, fw, fh, fit);
  const dpr = globalThis.devicePixelRatio || 1;
  const box = computeStageBox({ stageWidth: s.width, stageHeight: s.height, frameWidth: fw, frameHeight: fh, pixelRatio: dpr,
    viewport: vp || null, shrunkFit: kb.shrunk, ...fit });
  const key = [s.width, s.height, fw, fh, box.vx, box.vy, box.vw, box.vh, box.exactStageFit ? 1 : 0].join('|');
  if (key !== geomKey) {
    geomKey = key;
    applyStageLayerGeometry(els.canvas, box);
    applyStageLayerGeometry(els.sharp, box);
    els.box = box;
  }
  hooks.onZoom?.(vp?.scale || 1);
}
export const frameBox = () => els?.box || null;
