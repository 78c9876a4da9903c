// The browser view's stage: the live picture of the active tab through the
// shared stream pump (HTTP and the peer link), the still frame over it while
// nothing moves, the veil while the size changes, the overlay that says what
// stands between the user and the picture, the input queue for the desktop
// mouse, wheel and keys, and the agent's cursor over the frame.
import { api } from '../core/net.js';
import { streamBudget } from '../core/stream_budget.js';
import { isClientOnline } from '../core/shell.js';
import * as hosts from '../hosts/hosts.js';
import { icon } from '../ui/icons.js';
import { h, morph, narrow, tip, toast } from '../ui/ui.js';
import { coalesceBrowserEvent, browserBatchDelay, BrowserViewport, endsStillFrame, keyNameToCDPEvents, mayShowExtensionHint, MOD_ALT, MOD_CTRL,
  MOD_META, MOD_SHIFT, takeBrowserBatch } from '../remote/browser_input.js';
import { ALREADY_UNLOCKED_DELAYS, createHostLockCardController } from '../remote/host_lock_card.js';
import { createStreamInput } from '../remote/remote_input_transport.js';
import { pumpRemoteStream } from '../remote/remote_p2p.js';
import { fetchRemoteSharpFrame, RemoteSharpOverlay } from '../remote/remote_sharp.js';
import { isFrameMatchingTarget, RemoteResizeTransition } from '../remote/remote_stage.js';
import {
  computeDesiredStreamMaxEdge, getRemoteQualityPreset, RelayFallbackNoticeTracker, setRemoteQualityPreset, supportsWebCodecsVideo,
  V264CanvasDecoder,
} from '../remote/remote_v264.js';
import { handleAgentPointer, bindAgentCursor, resetAgentCursor, syncAgentCursor, clearAgentCursorSession } from './browser_cursor.js';
import { bindTouchLayer } from './browser_cursors.js';
import { closeIme, onEditable, touchBusy, wirePhoneInput } from './browser_phone_input.js';
import { DEFAULT_PROFILE, newStreamId, permissionDenied, profiledBody, profiledSharpFrameUrl, profiledStreamUrl, viewRunning } from './browser_state.js';
import {
  bindViewport, computeDesiredViewport, drawFrame, frameBox, isBrowserVideoLive, resetViewportKey,
  scheduleDraw, scheduleViewportSync, syncBrowserFrameSize,
} from './browser_viewport.js';

export { handleAgentPointer, resetAgentCursor, clearAgentCursorSession };
export { closeIme, openIme, wireIme } from './browser_phone_input.js';

const CLEAN_RUN_MS = 2500;
const CLEAN_RESTART_MS = 60;
const PILL_DELAY_MS = 250;
const RETRY_MS = { restart: 1000, offline: 2200, other: 1200 };

let bv = null;
let hk = {};
const S = {
  run: 0, abort: null, slot: 0, profile: DEFAULT_PROFILE, streamId: '', input: null, retryTimer: 0, startedAt: 0, pillTimer: 0,
  pillShown: false, overlayKey: '', staleRetried: false,
};

const els = {};
let viewport = null;
let decoder = null;
let sharp = null;
let veil = null;
let notice = null;
let ctx2d = null;

const restarting = () => hosts.isHostRestarting?.(hosts.get?.(bv.targetSlot)) || false;
const pageHidden = () => typeof document !== 'undefined' && document.visibilityState === 'hidden';
const scopeKey = () => `${bv.activeProfile || DEFAULT_PROFILE}:${bv.status.activeTargetId || ''}`;

// hooks: rerender(), fetchStatus(probe) → Promise, connect(), isStartPage(), sessionBusy(sid)
export function initBrowserStage(state, hooks = {}) {
  bv = state;
  hk = hooks;
  Object.assign(bv, { streamPhase: 'idle', streamMode: '', streamProfile: 'direct', streamNote: '', decodedFrames: 0, lastFrameAt: 0,
    frameWidth: 1280, frameHeight: 840 });
  els.canvas = h('canvas', { class: 'bw-canvas', tabindex: '0', 'aria-label': '远程浏览器画面' });
  els.sharp = h('img', { class: 'remote-sharp bw-sharp', alt: '' });
  els.sharp.hidden = true;
  els.fx = h('div', { class: 'bw-fx', 'aria-hidden': 'true' });
  els.overlay = h('div', { class: 'bw-overlay-box' });
  els.zoom = h('button', { class: 'bw-zoom', type: 'button', 'aria-label': '重置画面缩放', title: '重置画面缩放', onclick: () => resetZoom() });
  els.zoom.hidden = true;
  els.stage = h('div', { class: 'bw-stage remote-stage' }, els.canvas, els.sharp, els.fx, els.overlay, els.zoom);
  viewport = new BrowserViewport();
  veil = new RemoteResizeTransition({ container: els.stage, before: els.fx,
    onReady: (size) => { if (size?.width) syncBrowserFrameSize(size.width, size.height); },
    // The still frame waited for the veil: a still screen sends no frame to ask it again.
    onStateChange: (s) => { if (s === 'idle') sharp?.invalidate(); } });
  bindViewport(bv, els, { veil, viewport, invalidateSharp: () => sharp.invalidate(), canSend: () => !hk.isStartPage?.(),
    onZoom: (scale) => {
      const show = scale > 1.02 && !(narrow.matches && bv.imeOpen);
      els.zoom.hidden = !show;
      if (show) els.zoom.textContent = `${scale.toFixed(1)}x`;
      syncAgentCursor();
    } });
  bindAgentCursor({ layer: els.fx, frameBox, frameSize: () => ({ width: bv.frameWidth, height: bv.frameHeight }),
    sessionBusy: (sid) => !!hooks.sessionBusy?.(sid) });
  bindTouchLayer(els.fx);
  notice = new RelayFallbackNoticeTracker((m, ms) => tip(m, 'info', ms));
  decoder = new V264CanvasDecoder({
    isActive: () => S.run > 0 && viewRunning(bv),
    getCanvas: () => els.canvas,
    // Paint only what the veil waits for (or anything when none waits).
    shouldPaint: (w, hgt) => !veil.isPending() || isFrameMatchingTarget({ width: w, height: hgt, target: veil.target, captured: veil.captured,
      requireSizeChange: veil.requireSizeChange, acceptAnyFrame: veil.acceptAnyFrame || !veil.target, tolerance: veil.tolerance }),
    getCtx2d: () => (ctx2d ||= els.canvas.getContext('2d', { alpha: false, desynchronized: true })),
    onRequestKeyframe: () => requestBrowserKeyframe(),
    onStreamStall: () => { if (S.run > 0) restartSoon(0); },
    onFrameDrawn: (w, hgt, micro) => onFrameDrawn(w, hgt, micro),
  });
  sharp = new RemoteSharpOverlay({
    element: els.sharp,
    fetchFrame: ({ slot, target, profile, etag, signal }) => fetchRemoteSharpFrame({ kind: 'browser', slot, target, profile, etag, signal,
      scopeHeader: 'X-Vesk-Target',
      url: profiledSharpFrameUrl(slot, { targetId: bv.status.activeTargetId || '', preset: getRemoteQualityPreset() }, bv.activeProfile) }),
    getContext: () => ({ active: sharpActive(), slot: S.slot, scopeKey: scopeKey(), profile: bv.streamProfile,
      frameWidth: bv.frameWidth, frameHeight: bv.frameHeight, transitioning: veil.isActive(), interacting: inputBusy() }),
  });
  lockCard = createHostLockCardController({
    isActiveLocked: (slot) => slot === bv.targetSlot && !!bv.status.screenLocked,
    getTargetSlot: () => bv.targetSlot,
    getContainerEl: () => els.stage,
    // Coalesced: the card's loaders may answer at once, from inside its own build.
    rerender: () => { if (!overlayRaf) overlayRaf = requestAnimationFrame(() => { overlayRaf = 0; renderRtcOverlay(); }); },
    refreshStatus: async () => (await hk.fetchStatus?.(true)) || { ok: false },
    // After an unlock the first look is at once.
    defaultReconnectDelays: ALREADY_UNLOCKED_DELAYS,
    onUnlockedReady: () => { resetViewportKey(); startBrowserVideoStream(); },
  });
  wireInput();
  wirePhoneInput(bv, { stage: els.stage, viewport, send: (events) => sendBrowserEvents(events), allowed: (e) => inputAllowed(e),
    rerender: () => hk.rerender?.(), onViewportChange: () => scheduleDraw() });
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => { if (bv.open) { scheduleDraw(); scheduleViewportSync(); } }).observe(els.stage);
  return els.stage;
}

let lockCard = null;
let overlayRaf = 0;
export const browserStageElement = () => els.stage;

function onFrameDrawn(w, hgt, micro) {
  const first = bv.decodedFrames === 0;
  bv.decodedFrames++;
  bv.lastFrameAt = Date.now();
  const changed = w !== bv.frameWidth || hgt !== bv.frameHeight;
  if (first || changed || veil.isPending()) {
    syncBrowserFrameSize(w, hgt);
    if (veil.isPending()) veil.onFrame(w, hgt, true);
  }
  sharp.onFrameRendered(micro && !changed);
  hk.onFrame?.(els.canvas);
  if (bv.streamPhase !== 'live') setPhase('live', '');
}

function setPhase(phase, note = bv.streamNote) {
  const was = bv.streamPhase;
  bv.streamPhase = phase;
  bv.streamNote = note || '';
  if (phase !== 'connecting') { clearTimeout(S.pillTimer); S.pillTimer = 0; S.pillShown = false; }
  if (phase === 'connecting' && was !== 'connecting' && bv.decodedFrames > 0) {
    S.pillShown = false;
    clearTimeout(S.pillTimer);
    S.pillTimer = setTimeout(() => { S.pillShown = true; renderRtcOverlay(); }, PILL_DELAY_MS);
  }
  if (was !== phase) hk.rerender?.();
  renderRtcOverlay();
}

// ---- the stream ----

export const isBrowserLockActive = () => !!bv?.status.screenLocked;

export function startBrowserVideoStream() {
  if (!viewRunning(bv) || !bv.status.connected) return;
  const st = bv.status;
  if (st.streamSupported === false) { stopBrowserVideoStream({ keepPhase: true, silent: true }); setPhase('unsupported', st.streamUnsupportedReason || ''); return; }
  if (st.screenLocked) {
    stopBrowserVideoStream({ keepPhase: true, silent: true });
    clearStageCanvasSync();
    closeIme();
    setPhase('locked', '');
    return;
  }
  if (permissionDenied(st)) { stopBrowserVideoStream({ keepPhase: true, silent: true }); setPhase('permission', ''); return; }
  if (pageHidden()) return;
  if (!supportsWebCodecsVideo()) { setPhase('no-webcodecs', '当前浏览器版本较旧，暂不支持实时画面播放，请升级系统浏览器或在电脑端打开查看'); return; }
  if (S.run > 0 && S.slot === bv.targetSlot && S.profile === bv.activeProfile && !S.abort?.signal.aborted) return;
  if (S.run > 0) stopBrowserVideoStream({ keepPhase: true });
  void pump();
}

const pictureLease = streamBudget().claim({ kind: 'picture', onRevoke: () => { if (S.run > 0) void pump(); } });

async function pump() {
  clearTimeout(S.retryTimer);
  S.abort?.abort();
  const ac = new AbortController();
  S.abort = ac;
  const run = ++S.run;
  // Over the page's budget of long streams the picture waits for a connection.
  if (!pictureLease.hold()) {
    try { await pictureLease.acquire(ac.signal); } catch { return; }
    if (run !== S.run || ac.signal.aborted) return;
  }
  S.slot = bv.targetSlot;
  S.profile = bv.activeProfile || DEFAULT_PROFILE;
  S.streamId = newStreamId();
  S.input?.close();
  S.input = createStreamInput('browser', S.slot, S.streamId, ac.signal);
  decoder.resetFrameCounter?.();
  if (!isBrowserVideoLive()) { bv.decodedFrames = 0; setPhase('connecting', ''); }
  sharp.start();
  decoder.startWatchdog();
  const valid = () => run === S.run && !ac.signal.aborted;
  const want = computeDesiredViewport();
  const r = els.stage.getBoundingClientRect();
  const preset = getRemoteQualityPreset();
  const dpr = Math.max(globalThis.devicePixelRatio || 1, want.dpr || 1);
  const edge = computeDesiredStreamMaxEdge(Math.max(r.width, want.width), Math.max(r.height, want.height), dpr, { mobile: narrow.matches, preset });
  const q = { streamId: S.streamId, clientId: bv.clientId, preset };
  if (edge) q.maxEdge = String(edge);
  const url = profiledStreamUrl(S.slot, q, S.profile);
  S.startedAt = performance.now();
  let result;
  try {
    result = await pumpRemoteStream({
      url, slot: S.slot, signal: ac.signal, isValid: valid, decoder, kind: 'browser', streamId: S.streamId, input: S.input,
      profile: S.profile === DEFAULT_PROFILE ? '' : S.profile,
      onConnected: (profile) => {
        if (!valid()) return;
        const was = bv.streamProfile;
        bv.streamProfile = profile;
        if (was !== profile) scheduleViewportSync({ passive: true });
      },
      onMode: (m) => {
        if (!valid()) return;
        if (m === '点对点直连') pictureLease.done(); else pictureLease.hold();
        handleBrowserStreamMode(m);
      },
      onUnauthorized: () => { if (valid()) setPhase('error', '登录状态已失效，请重新配对或刷新页面'); },
    });
  } catch (e) {
    result = { error: e };
  }
  if (run === S.run) pictureLease.done();
  if (!valid()) return;
  if (result?.unauthorizedTerminal) { S.run = 0; decoder.stop(); return; }
  const ranFor = performance.now() - S.startedAt;
  if (result?.cleanEof && ranFor >= CLEAN_RUN_MS && bv.decodedFrames > 0) {
    // A clean end of a long run: back at once, the phase stays live.
    S.retryTimer = setTimeout(() => { if (run === S.run && stillShown()) void pump(); }, CLEAN_RESTART_MS);
    return;
  }
  failed(run, result?.error?.message || '视频流已关闭');
}

const stillShown = () => viewRunning(bv) && bv.targetSlot === S.slot && (bv.activeProfile || DEFAULT_PROFILE) === S.profile && !pageHidden();

function failed(run, reason) {
  decoder.stop();
  const st = bv.status;
  if (st.streamSupported === false || st.screenLocked || permissionDenied(st)) { S.run = 0; startBrowserVideoStream(); return; }
  let delay = RETRY_MS.other;
  if (restarting()) { setPhase('connecting', ''); delay = RETRY_MS.restart; } else if (!isClientOnline() || !hosts.isUp(bv.targetSlot)) {
    setPhase('error', !isClientOnline() ? '无网络连接' : '电脑已离线');
    delay = RETRY_MS.offline;
  } else if (bv.decodedFrames > 0) setPhase('connecting', reason);
  else setPhase('error', reason);
  S.retryTimer = setTimeout(() => { if (run === S.run && stillShown()) void pump(); }, delay);
}

function restartSoon(ms) {
  const run = S.run;
  clearTimeout(S.retryTimer);
  S.retryTimer = setTimeout(() => { if (run === S.run && stillShown()) void pump(); }, ms);
}

export function stopBrowserVideoStream({ keepPhase = false, stopAll = false, silent = false } = {}) {
  const had = S.run > 0;
  clearTimeout(S.retryTimer);
  S.run = 0;
  S.abort?.abort();
  S.abort = null;
  pictureLease.done();
  S.input?.close();
  S.input = null;
  queue.length = 0;
  sharp?.stop();
  decoder?.stop();
  if (!keepPhase && bv) setPhase('idle', '');
  if (had && !silent && S.slot) {
    const body = stopAll ? { all: true, clientId: bv.clientId, streamId: S.streamId } : { streamId: S.streamId, clientId: bv.clientId };
    api('/api/browser/stream/stop', profiledBody(body, S.profile), S.slot).catch(() => {});
  }
}

export function abortBrowserStreamForRestart() {
  stopBrowserVideoStream({ keepPhase: true, silent: true });
  setPhase('connecting', '');
  S.run = 0;
  clearTimeout(S.retryTimer);
  S.retryTimer = setTimeout(() => { if (viewRunning(bv) && !pageHidden()) startBrowserVideoStream(); }, RETRY_MS.restart);
}

export function handleBrowserVisibilityChange() {
  if (!viewRunning(bv)) return;
  if (pageHidden()) { stopBrowserVideoStream({ keepPhase: true }); return; }
  const st = bv.status;
  if (st.screenLocked || permissionDenied(st)) { hk.fetchStatus?.(true); return; }
  startBrowserVideoStream();
  scheduleViewportSync({ passive: true });
}

export function switchBrowserQualityPreset(preset) {
  setRemoteQualityPreset(preset);
  if (isBrowserVideoLive()) veil.begin({ source: els.canvas, fallback: els.sharp, acceptAnyFrame: true });
  sharp.stop();
  if (S.run > 0) { stopBrowserVideoStream({ keepPhase: true }); startBrowserVideoStream(); }
  scheduleViewportSync({ passive: true });
}

let lastKeyframe = 0;
export function requestBrowserKeyframe(force = false) {
  const now = performance.now();
  if (!force && now - lastKeyframe < 300) return;
  lastKeyframe = now;
  if (!S.slot) return;
  api('/api/browser/stream/keyframe', profiledBody({}, S.profile), S.slot).catch(() => {});
}

export function handleBrowserStreamMode(mode) {
  bv.streamMode = mode || '';
  notice.onStreamMode(mode, bv.streamProfile);
}
export const resetBrowserRelayFallbackNotice = () => notice?.reset();

export function clearStageCanvasSync() {
  const c = els.canvas;
  if (!c) return;
  const g = (ctx2d ||= c.getContext('2d', { alpha: false, desynchronized: true }));
  g?.clearRect(0, 0, c.width, c.height);
  bv.decodedFrames = 0;
}

// ---- still frames ----

function sharpActive() {
  const st = bv.status;
  return bv.open && !bv.pipActive && st.connected && bv.streamPhase === 'live' && bv.decodedFrames > 0 && !bv.tabsDrawerOpen
    && !hk.isStartPage?.() && !st.dialog && !st.screenLocked && !pageHidden();
}
export const browserSharpOverlay = () => sharp;
export const fetchBrowserSharpFrame = () => sharp?.arm?.();
export const invalidateBrowserSharp = (release = false) => sharp?.invalidate(release);
export const pauseBrowserSharpForPip = () => sharp?.stop();
export const resumeBrowserSharpFromPip = () => { if (S.run > 0) sharp?.start(); };

// ---- the lock card ----

export const resetBrowserLockState = () => lockCard?.reset();
export const syncBrowserLockPowerOverview = (slot) => lockCard?.syncPowerOverview?.(slot);

export async function openBrowserScreenPermission() {
  try {
    await api('/api/computer/permission', { permission: 'screen' }, bv.targetSlot);
    tip('已在电脑上打开系统设置', 'check');
  } catch { tip('无法打开系统设置', 'warn'); }
}

// ---- the overlay ----

export function resetRtcOverlayState() { S.overlayKey = ''; S.pillShown = false; clearTimeout(S.pillTimer); }

function retry() {
  const st = bv.status;
  if (st.screenLocked || permissionDenied(st)) { hk.fetchStatus?.(true); return; }
  if (!st.connected) { hk.connect?.(); return; }
  stopBrowserVideoStream({ keepPhase: true, silent: true });
  startBrowserVideoStream();
  requestBrowserKeyframe(true);
}

function pill(text, withRetry) {
  return h('div', { class: 'bw-pill', dataset: { kind: 'pill' } }, h('span', null, text),
    withRetry ? h('button', { class: 'bw-link', type: 'button', onclick: retry }, '重试') : null);
}
function card(phase, title, sub, ...acts) {
  return h('div', { class: 'bw-overlay', dataset: { phase } }, h('b', null, title), sub ? h('p', null, sub) : null,
    acts.length ? h('div', { class: 'bw-ov-acts' }, acts) : null);
}
const btn = (label, onclick, cls = 'set-btn small') => h('button', { class: cls, type: 'button', onclick }, label);

function overlayNode() {
  const st = bv.status;
  const phase = bv.streamPhase;
  const kept = bv.decodedFrames > 0;
  if (st.connected && st.screenLocked && !restarting()) return h('div', { class: 'bw-overlay is-lock', dataset: { phase: 'locked' } }, lockCard.buildNode(bv.targetSlot));
  if ((!st.connected && !kept) || hk.isStartPage?.() || bv.tabsDrawerOpen) return null;
  if (st.connected && (phase === 'unsupported' || st.streamSupported === false)) {
    return h('div', { class: 'bw-overlay', dataset: { phase: 'unsupported' } }, icon('monitor'), h('b', null, '暂不支持实时画面'),
      h('p', null, st.streamUnsupportedReason || bv.streamNote || '该电脑系统暂不支持实时画面'));
  }
  if (phase === 'permission') {
    return card('permission', '需在目标 Mac 开启「屏幕录制」权限后显示实时画面', '', btn('去开启', openBrowserScreenPermission),
      btn('重新检测', () => hk.fetchStatus?.(true)));
  }
  if (phase === 'no-webcodecs') return card('no-webcodecs', '当前浏览器暂不支持实时画面', bv.streamNote || '请升级系统浏览器或在电脑端打开查看');
  if (phase === 'live' && kept) return null;
  if (phase === 'connecting' || phase === 'idle') {
    const text = restarting() ? '电脑正在重启…' : kept ? '重连中…' : '连接中…';
    if (kept) return S.pillShown ? pill(text, false) : null;
    return h('div', { class: 'bw-overlay', dataset: { phase: 'connecting' } }, h('span', { class: 'bw-spin' }), h('b', null, text));
  }
  if (phase === 'error') {
    const offline = !isClientOnline();
    const hostDown = !hosts.isUp(bv.targetSlot);
    if (kept) return pill(offline ? '无网络连接' : hostDown ? '电脑已离线' : '连接已断开', true);
    if (offline) return card('error', '无网络连接', '联网后自动恢复', btn('重试', retry));
    if (hostDown) return card('error', '电脑已离线', '连接中断，请检查网络后重试', btn('重试', retry));
    return card('error', '连接已断开', bv.streamNote && bv.streamNote !== '视频流已关闭' ? bv.streamNote : '', btn('重试', retry));
  }
  return null;
}

export function renderRtcOverlay() {
  if (!els.overlay || !bv) return;
  const node = overlayNode();
  morph(els.overlay, [node]);
  els.stage.dataset.phase = bv.streamPhase;
}

// ---- input ----

const queue = [];
let flushTimer = 0;
let lastSend = 0;
let sending = false;
let held = 0;

const inputBusy = () => held > 0 || touchBusy();
// Input needs the view shown and its browser connected on an unlocked screen; a
// picture still connecting takes it too (the page under it is there).
// The overlay's buttons and the zoom pill are the page's own, never the remote page's.
const inputAllowed = (e) => !!bv?.open && !!bv.targetSlot && bv.status.connected && !bv.status.screenLocked
  && !e?.target?.closest?.('.bw-overlay-box, .bw-zoom');

export function sendBrowserEvents(events) {
  if (!inputAllowed()) return;
  for (const e of events) {
    if (endsStillFrame(e)) sharp.invalidate();
    // A tap or an Enter of the phone's keyboard reaches the remote page only here.
    if (mayShowExtensionHint(e)) hk.onHintEvent?.();
    coalesceBrowserEvent(queue, e, { desktop: !narrow.matches });
  }
  scheduleFlush();
}

function scheduleFlush() {
  if (flushTimer || sending) return;
  const delay = browserBatchDelay(queue, performance.now() - lastSend);
  if (delay < 0) return;
  flushTimer = setTimeout(flush, delay);
}

async function flush() {
  flushTimer = 0;
  if (!queue.length) return;
  const events = takeBrowserBatch(queue);
  sending = true;
  lastSend = performance.now();
  const body = profiledBody({ events }, bv.activeProfile);
  const moves = events.every((e) => e.kind === 'mouseMoved' || e.kind === 'touchMove');
  // Only a batch the service checked against the stream shows the stream is good.
  const checked = !!S.input?.stream?.sequencing;
  try {
    const r = S.input ? await S.input.submit(body, bv.status.activeTargetId || '') : await api('/api/browser/input', body, bv.targetSlot, !moves);
    if (r && typeof r.editable === 'boolean') onEditable(r.editable);
    if (!moves && checked) S.staleRetried = false;
  } catch (e) {
    if (!moves) inputFailed(e);
  }
  sending = false;
  scheduleFlush();
}

// A failed click, key or text is told; moves fail quietly. A stream the
// service no longer knows is connected again once, the picture kept.
function inputFailed(e) {
  if (!bv?.open) return;
  if (/画面订阅已失效/.test(String(e?.message)) && !S.staleRetried && S.run > 0) {
    S.staleRetried = true;
    clearInputQueue();
    restartSoon(0);
    return;
  }
  toast('无法发送远程控制指令', e?.message || undefined);
}

// Drops what waits to be sent (another active tab): the stream input's
// sequence goes on, since the service drops numbers it has seen.
export function dropQueuedInput() {
  queue.length = 0;
  clearTimeout(flushTimer);
  flushTimer = 0;
}

// Drops what waits to be sent and restarts the stream input's sequence.
export function clearInputQueue() {
  queue.length = 0;
  clearTimeout(flushTimer);
  flushTimer = 0;
  held = 0;
  S.input?.reset?.();
}

// Sends one key (with modifiers as a bit mask) as its down and up pair.
export function sendBrowserKey(key, modifiers = 0) { sendBrowserEvents(keyNameToCDPEvents(key, modifiers)); }
export const sendBrowserText = (text) => sendBrowserEvents([{ kind: 'insertText', text, modifiers: 0 }]);

const modsOf = (e) => (e.altKey ? MOD_ALT : 0) | (e.ctrlKey ? MOD_CTRL : 0) | (e.metaKey ? MOD_META : 0) | (e.shiftKey ? MOD_SHIFT : 0);
const BUTTONS = ['left', 'middle', 'right'];

function point(e) {
  const r = els.stage.getBoundingClientRect();
  const b = frameBox();
  if (!b || !(b.vw > 0 && b.vh > 0)) return null;
  const x = (e.clientX - r.left - b.vx) / b.vw;
  const y = (e.clientY - r.top - b.vy) / b.vh;
  return { x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y)), inside: x >= 0 && x <= 1 && y >= 0 && y <= 1 };
}

// Pointer events carry no click count (their detail is 0): presses of one
// button within 360 ms and 16 thousandths of the frame count up to 3, so a
// double click reaches the page as one.
let lastPress = null;
function pressCount(button, p) {
  const t = performance.now();
  const l = lastPress;
  const n = l && l.button === button && t - l.t <= 360 && Math.abs(l.x - p.x) <= 0.016 && Math.abs(l.y - p.y) <= 0.016 ? Math.min(3, l.n + 1) : 1;
  lastPress = { button, t, x: p.x, y: p.y, n };
  return n;
}
const releaseCount = (button) => (lastPress?.button === button ? lastPress.n : 1);

function wireInput() {
  const c = els.stage;
  c.addEventListener('contextmenu', (e) => { if (inputAllowed(e)) e.preventDefault(); });
  c.addEventListener('pointerdown', (e) => {
    if (!inputAllowed(e) || e.pointerType === 'touch') return;
    const p = point(e);
    if (!p?.inside) return;
    els.canvas.focus({ preventScroll: true });
    c.setPointerCapture?.(e.pointerId);
    held++;
    const button = BUTTONS[e.button] || 'left';
    sendBrowserEvents([{ kind: 'mousePressed', x: p.x, y: p.y, normalized: true, button, buttons: e.buttons,
      clickCount: pressCount(button, p), modifiers: modsOf(e) }]);
  });
  c.addEventListener('pointermove', (e) => {
    if (!inputAllowed(e) || e.pointerType === 'touch') return;
    const p = point(e);
    if (!p) return;
    sendBrowserEvents([{ kind: 'mouseMoved', x: p.x, y: p.y, normalized: true, button: 'none', buttons: e.buttons, modifiers: modsOf(e) }]);
  });
  c.addEventListener('pointerup', (e) => {
    if (!inputAllowed(e) || e.pointerType === 'touch') return;
    held = Math.max(0, held - 1);
    const p = point(e);
    if (!p) return;
    const button = BUTTONS[e.button] || 'left';
    sendBrowserEvents([{ kind: 'mouseReleased', x: p.x, y: p.y, normalized: true, button, buttons: e.buttons,
      clickCount: releaseCount(button), modifiers: modsOf(e) }]);
  });
  c.addEventListener('wheel', (e) => {
    if (!inputAllowed(e)) return;
    e.preventDefault();
    const p = point(e);
    if (!p) return;
    const k = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 400 : 1;
    sendBrowserEvents([{ kind: 'mouseWheel', x: p.x, y: p.y, normalized: true, deltaX: Math.round(e.deltaX * k), deltaY: Math.round(e.deltaY * k),
      modifiers: modsOf(e) }]);
  }, { passive: false });
  els.canvas.addEventListener('keydown', (e) => {
    if (!inputAllowed() || e.isComposing) return;
    if (['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) return;
    // Escape closes the page's own tab drawer or desktop full screen first.
    if (e.key === 'Escape' && (bv.tabsDrawerOpen || (bv.fullscreen && !narrow.matches))) return;
    const ev = keyNameToCDPEvents(e.key, modsOf(e));
    if (!ev.length) return;
    e.preventDefault();
    sendBrowserEvents(ev);
  });
}

export function resetZoom() {
  viewport?.reset();
  sharp?.invalidate();
  drawFrame();
  scheduleViewportSync({ passive: true });
}
