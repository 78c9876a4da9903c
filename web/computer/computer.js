// The remote computer view: a host's desktop in the auxiliary pane, the
// agent's control state, its high-risk confirmations and pause, and taking
// over with mouse and keys. The picture, input and sound come from the
// shared remote modules; this module owns the view's state and its cards.
import { call, emit, has, on, provideAll } from '../core/bus.js';
import { api, renew } from '../core/net.js';
import { streamBudget } from '../core/stream_budget.js';
import { getActivePaneState, getPane, isCreating, isNew } from '../core/state.js';
import { isClientOnline, isDesktopShell, onClientNetworkChange, shellSetStatusBarLight } from '../core/shell.js';
import * as hosts from '../hosts/hosts.js';
import { icon } from '../ui/icons.js';
import { $, h, isShortLandscape, narrow, paneFits, tip, toast, why } from '../ui/ui.js';
import { computerAudioPlayer } from '../remote/remote_audio.js';
import { createHostLockCardController } from '../remote/host_lock_card.js';
import { consumeRemotePipOnOpen, enterRemotePip, notifyRemotePipFrame, syncRemotePipStatus } from '../remote/remote_pip.js';
import { supportsWebCodecsVideo } from '../remote/remote_v264.js';
import { ComputerStage } from './computer_stage.js';
import { ComputerFloatControls, ComputerMobileBar, isMobileFullscreenView } from './computer_mobile_bar.js';
import { buildMobileOpsSheetNodes } from './computer_ops_sheet.js';
import { buildComputerDisplayMenu, buildComputerHeadPopMenuNodes, cancelDisplayRequests, createMenuTrafficTicker, onRequestedDisplayChange, renderComputerKeyboardBar, requestDisplay,
  userDisplayRequestPending } from './computer_menu.js';
import { getRemoteQualityPreset } from '../remote/remote_v264.js';
import { isPhysicalLandscapeViewport } from '../remote/remote_input.js';
import { computerPageBody, openComputerSettings } from './computer_settings.js';
import { COMPUTER_WIDTH_KEY, computerFullscreenFor, dragComputerWidth, ownStreamStarted, savedComputerWidth, shouldAutoOpenComputer } from './computer_rules.js';
import {
  captureDisplayRollback, chooseDisplay, computerButtonState, DisplayFitScheduler, displayFitsStage, stageFitSize, computerPhase, computerStatusLabel, confirmHint, confirmTitle, formatCleanAgentBadge,
  buildComputerTrafficItems, computerPaneButton, computerTraffic, isProbed, makeClientId, resolveComputerConnectionLabel, mergeIncomingStatus, normalizeCursorShape, pauseRemainText, provisionalStatus,
  resetComputerSessionTraffic, resolveComputerControlState, sampleComputerRateBps, virtualDisplayLost,
} from './computer_state.js';

const DISMISSED_KEY = 'vesk.computer.dismissed';
const DISPLAY_MODE_KEY = 'vesk.computer.displayMode';
const SCALE_KEY = 'vesk.computer.scaleStep';
const TOUCH_MODE_KEY = 'vesk.computer.touchMode';

const load = (k, d) => { try { const v = localStorage.getItem(k); return v === null ? d : JSON.parse(v); } catch { return d; } };
const save = (k, v) => { try { localStorage.setItem(k, JSON.stringify(v)); } catch { /* storage refused */ } };

// The view's state (one view per page).
export const view = {
  open: false, pipActive: false, fullscreen: false, targetSlot: 0, paneId: 'main', status: null, displayId: 0, phase: 'idle', message: '',
  audioEnabled: false, displayMode: load(DISPLAY_MODE_KEY, 'auto') === 'native' ? 'native' : 'auto',
  scaleStep: Math.max(-4, Math.min(4, Number(load(SCALE_KEY, 0)) || 0)), displayMenuOpen: false, sseAuthoritative: false,
  liveEvents: 0, submitting: false, resuming: false, restoring: false, clientId: makeClientId(), mode: '', resizingPane: false,
  opsOpen: false, opsPicker: '', headMenu: '', landscape: false, touchMode: load(TOUCH_MODE_KEY, 'direct') === 'trackpad' ? 'trackpad' : 'direct',
};

let es = null;
let esRetry = 0;
let pauseTicker = 0;
const stage = new ComputerStage({
  view,
  onPhase: (phase, message) => { if (view.phase !== phase || view.message !== message) { view.phase = phase; view.message = message || ''; render(); } },
  onFrame: (canvas) => { if (view.pipActive) notifyRemotePipFrame(canvas); },
  onMode: (m) => { view.mode = m; renderBadges(); },
  onError: (msg) => toast('无法发送远程控制指令', msg),
  refreshStatus: (slot) => fetchStatus(slot, true),
  // The agent's cursor takes the colours of the session's model.
  agentOf: (sid) => {
    const row = sid ? (hosts.mergedOverview().sessions || []).find((x) => (x.session || x.key) === sid) : null;
    return row ? { model: row.usage?.model || row.model, provider: row.provider, agent: row.agent } : {};
  },
});
// The display menu's rate and total follow the bytes as they arrive.
const menuTraffic = createMenuTrafficTicker({ isOpen: () => view.open && view.displayMenuOpen, rate: () => sampleComputerRateBps(), refresh: () => render() });
const stageBytes = stage.recordBytes.bind(stage);
stage.recordBytes = (n) => { stageBytes(n); menuTraffic.arrived(); };

const mobileBar = new ComputerMobileBar({
  getHostOs: () => view.status?.hostOs || '',
  isLive: () => view.phase === 'live',
  sendInputEvents: (events) => stage.sendDiscrete(events),
  enterPip: () => enterComputerPip(),
  toggleMenu: () => { view.opsOpen = !view.opsOpen; view.opsPicker = ''; render(); },
});
mobileBar.onChange = () => render();
// The stage shrinks with it: the float controls are placed inside it again.
mobileBar.onKeyboardInset = (px) => {
  const el = $('computerPane');
  if (!el || el.style.getPropertyValue('--computer-kb-inset') === `${px}px`) return;
  el.style.setProperty('--computer-kb-inset', `${px}px`);
  el.classList.toggle('is-kb-inset', px > 0);
  requestAnimationFrame(() => floatControls.syncLayout());
};

const floatControls = new ComputerFloatControls({
  getStageEl: () => stage.element(),
  input: stage.floatInput(),
  orientation: () => (view.landscape || isPhysicalLandscapeViewport({ narrow: narrow.matches }) ? 'landscape' : 'portrait'),
});
stage.floatControls = floatControls;

// The virtual display follows the stage in auto mode; frozen while typing.
const fitter = new DisplayFitScheduler({
  // A zoom carries the step it started from, restored when it fails.
  send: ({ from, ...req }) => requestDisplay(view, stage, req.action === 'auto'
    ? { ...req, mobile: narrow.matches, preset: getRemoteQualityPreset() } : req, render,
  { silent: req.action === 'auto', rollback: from == null ? null : { displayMode: view.displayMode, scaleStep: from } }),
  measure: () => fitMeasure(),
  // Nor while the pane's edge is dragged (it fits once let go) or the user's
  // own display request runs (a fit would replace it).
  frozen: () => mobileBar.dockOpen || !!document.activeElement?.matches?.('input, textarea') || !view.open || view.preconfiguring || view.restoring
    || view.resizingPane || userDisplayRequestPending(),
});
function fitMeasure() {
  return { ...stageFitSize(stage.element(), narrow.matches && view.landscape), dpr: Math.min(3, Math.max(1, globalThis.devicePixelRatio || 1)),
    scaleStep: view.scaleStep };
}
onRequestedDisplayChange((id) => {
  if (computerAudioPlayer.isEnabledFor(view.targetSlot)) computerAudioPlayer.retarget({ slot: view.targetSlot, displayId: id, clientId: view.clientId });
});
const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r()));

// A fresh picture in auto mode waits for the virtual display to fit the
// stage, so that the first frames come at the right size.
async function startFitted() {
  const vd = view.status?.virtualDisplay;
  if (view.displayMode !== 'auto' || !vd || vd.supported === false || view.pipActive || !view.open) { stage.start(); return; }
  if (view.preconfiguring) return;
  view.preconfiguring = true;
  try {
    let m = fitMeasure();
    if (m.width < 120 || m.height < 120) { await nextFrame(); m = fitMeasure(); }
    // The display that already fits counts as the last report, so the stage's
    // first layout asks nothing more.
    if (m.width >= 120 && m.height >= 120) fitter.last = { ...m };
    if (!displayFitsStage(vd, m, view.scaleStep) && m.width >= 120 && m.height >= 120) {
      await requestDisplay(view, stage, { action: 'auto', ...m, mobile: narrow.matches, preset: getRemoteQualityPreset() }, render, { silent: true, limit: 6500 });
    }
  } finally { view.preconfiguring = false; }
  if (showing() && stage.run === 0 && view.phase !== 'unsupported') stage.start();
}
// The stage's size, step or orientation changed: the scheduler skips a size
// within 16 px of the last report unless forced.
function maybeFit(force) {
  const vd = view.status?.virtualDisplay;
  if (view.displayMode !== 'auto' || !vd || (vd.supported === false && !vd.active)) return;
  fitter.schedule(force);
}
// A stage made smaller (a keyboard shrinking the page, a shorter window)
// keeps its float controls inside it.
if (typeof ResizeObserver === 'function') {
  new ResizeObserver(() => { if (view.open && view.phase === 'live') { maybeFit(false); floatControls.syncLayout(); } }).observe(stage.element());
}

const card = createHostLockCardController({
  isActiveLocked: (slot) => slot === view.targetSlot && !!view.status?.screenLocked,
  getTargetSlot: () => view.targetSlot,
  getContainerEl: () => $('computerPane'),
  rerender: () => render(),
  refreshStatus: (slot) => fetchStatus(slot, true),
  onUnlockedReady: () => { if (view.open && !view.restoring) stage.start(); },
});

// Shown and not being let go: a disconnect waiting on the host to restore
// its display must not start a picture (or fit a display) again.
const showing = () => (view.open || view.pipActive) && !view.restoring;

const summaryOf = (slot) => hosts.hostRawOf(slot)?.computer || null;
const hostName = (slot) => hosts.hostName(slot);
const ownHost = (slot) => hosts.ownScreen(slot);

function control() {
  return resolveComputerControlState({ status: view.status, overview: summaryOf(view.targetSlot), sseAuthoritative: view.sseAuthoritative,
    shownHere: view.open || view.pipActive, phase: view.phase });
}

function dismissed() { const v = load(DISMISSED_KEY, []); return Array.isArray(v) ? v : []; }
function dismiss(sid) {
  if (!sid) return;
  save(DISMISSED_KEY, [...dismissed().filter((x) => x !== sid), sid].slice(-64));
}
const paneSession = () => { const p = getActivePaneState(); return p?.current && !String(p.current).startsWith('creating:') ? p.current : ''; };
// In a split the view belongs to the pane it opened for, which the focus may
// have left since: a dismissal or a manual open counts for both sessions.
function dismissalIds() {
  const owner = has('split.auxOwnerSid') ? call('split.auxOwnerSid') : '';
  return [...new Set([paneSession(), owner && !String(owner).startsWith('creating:') ? owner : ''])].filter(Boolean);
}
const dismissView = () => { for (const sid of dismissalIds()) dismiss(sid); };

// The host the view opens on for a pane showing `sid`.
function pickSlot(slot, sid = paneSession()) {
  if (slot && hosts.isUp(slot)) return slot;
  const at = sid ? hosts.at(sid) : undefined;
  if (at && hosts.isUp(at)) return at;
  for (const s of [hosts.mainSlot?.(), hosts.pageSlot(), hosts.rootSlot()]) if (s && hosts.isUp(s)) return s;
  return hosts.authed().find((e) => e.up)?.slot || slot || hosts.rootSlot();
}

const inPopout = () => (has('split.isPopout') && !!call('split.isPopout')) || document.documentElement.classList.contains('tool-popout');

// Closing the other panes re-renders the side list, which asks for the
// automatic opening again: an open under way must not start another.
let opening = false;
export function openComputer(pane, slot, options = {}) {
  if (opening) return false;
  opening = true;
  try { return openNow(pane, slot, options); } finally { opening = false; }
}

function openNow(pane, slot, { auto = false, forceFull = false, displayId = 0 } = {}) {
  const target = pickSlot(slot);
  if (ownHost(target)) { closeComputer(); return false; }
  // The pane the view is open for: its button alone shows it open.
  view.paneId = getActivePaneState()?.paneId || 'main';
  if (!auto) {
    const ids = dismissalIds();
    save(DISMISSED_KEY, dismissed().filter((x) => !ids.includes(x)));
  }
  if (has('files.closePane')) call('files.closePane');
  if (has('browser.closePane')) call('browser.closePane');
  const reused = consumeRemotePipOnOpen('computer', target);
  view.pipActive = false;
  view.restoring = false;
  if (target !== view.targetSlot) {
    computerAudioPlayer.stop({ reason: 'host-changed' });
    view.audioEnabled = false;
    // The other host's picture must not stand in for this one's.
    if (!reused) { stage.stop({ silent: true }); stage.clearCanvas(); }
    view.status = null;
    view.sseAuthoritative = false;
    resetComputerSessionTraffic();
    card.reset();
    view.status = provisionalStatus(summaryOf(target));
    view.phase = 'connecting';
    view.message = '';
  }
  view.targetSlot = target;
  if (displayId) view.displayId = displayId;
  view.fullscreen = computerFullscreenFor({ narrow: narrow.matches, forceFull, was: view.fullscreen, shortLandscape: isShortLandscape(),
    popout: inPopout() });
  view.open = true;
  const el = $('computerPane');
  if (el) el.hidden = false;
  connectEvents();
  fetchStatus(target, true);
  render();
  emit('aux:changed');
  return true;
}

// This page's stream is gone: the host's buttons stop saying it is watched
// unless someone else still watches, without waiting for the next overview.
function markNotStreaming(slot, { all = false } = {}) {
  const raw = hosts.hostRawOf(slot);
  if (!raw?.computer || (!all && Number(view.status?.streamSubscribers) > 1)) return;
  raw.computer = { ...raw.computer, streamActive: false };
}

export function closeComputer({ manual = false, stopAllStream = false } = {}) {
  if (!view.open && !view.pipActive) return;
  if (manual) dismissView();
  view.restoring = false;
  view.open = false;
  view.pipActive = false;
  view.displayMenuOpen = false;
  computerAudioPlayer.stop({ reason: 'close' });
  view.audioEnabled = false;
  stage.stop({ all: stopAllStream });
  // The last picture is no live one: opened again, the view connects until
  // a new frame comes.
  if (view.phase === 'live') { view.phase = 'connecting'; view.message = ''; }
  markNotStreaming(view.targetSlot, { all: stopAllStream });
  disconnectEvents();
  card.reset();
  const el = $('computerPane');
  if (el) { el.hidden = true; el.replaceChildren(); }
  clearInterval(pauseTicker);
  pauseTicker = 0;
  syncStatusBar();
  syncScrim();
  renderBadges();
  renderFloatingConfirm();
  emit('aux:changed');
}

// Another pane's button opens the view for that pane (on its host) rather
// than closing it for the pane it is open for.
export const toggleComputer = (pane, slot) => (view.open && (pane?.paneId || 'main') === view.paneId
  ? closeComputer({ manual: true }) : openComputer(pane, slot));
export const computerOpen = () => view.open;
export const computerFullscreen = () => view.open && view.fullscreen;

export async function disconnectAndRestoreComputer() {
  const slot = view.targetSlot;
  view.restoring = true;
  computerAudioPlayer.stop({ reason: 'disconnect' });
  stage.stop({ all: true });
  markNotStreaming(slot, { all: true });
  renderBadges();
  const ac = new AbortController();
  const t = setTimeout(() => ac.abort(), 1500);
  try { await api('/api/computer/display', { action: 'native' }, slot, true, ac.signal); } catch { /* restored by the host on its own */ }
  clearTimeout(t);
  // Unless the view was closed or opened again meanwhile.
  if (view.restoring) closeComputer({ manual: true });
}

export function enterComputerPip() {
  if (view.phase !== 'live' || !stage.decoder.framesPainted) { closeComputer({ manual: true }); return false; }
  dismissView();
  view.open = false;
  view.pipActive = true;
  stage.pauseSharp();
  syncStatusBar();
  const el = $('computerPane');
  if (el) el.hidden = true;
  enterRemotePip({ kind: 'computer', slot: view.targetSlot, title: `${hostName(view.targetSlot) || '远程电脑'} 实时浮窗`, source: stage.canvas,
    frameWidth: stage.canvas.width, frameHeight: stage.canvas.height, aiActive: control().controlled,
    onExpand: () => openComputer(null, view.targetSlot),
    onClose: () => { view.pipActive = true; closeComputer({ manual: true }); } });
  emit('aux:changed');
  return true;
}

// ---- status and events --------------------------------------------------------

let statusSeq = 0;
async function fetchStatus(slot, probe) {
  const seq = ++statusSeq;
  const eventsBefore = view.liveEvents;
  try {
    const st = await api(`/api/computer/status${probe ? '?probe=1' : ''}`, undefined, slot);
    if (seq !== statusSeq || slot !== view.targetSlot) return;
    applyIncomingStatus(st, { fromProbe: probe, liveEventsSinceRequest: view.liveEvents - eventsBefore });
    return { ok: true };
  } catch (e) {
    if (slot !== view.targetSlot) return { ok: false, error: e };
    if (!view.status || !isProbed(view.status)) { view.phase = 'error'; view.message = why(e) || '无法获取远程电脑状态'; render(); }
    return { ok: false, error: e };
  }
}

function patchSummary(slot, st) {
  const raw = hosts.hostRawOf(slot);
  if (!raw) return;
  const c = control();
  raw.computer = { ...(raw.computer || {}), supported: st.supported !== false, helperRunning: !!st.helperRunning, controlled: c.controlled,
    pending: st.pending || null, paused: !!st.pause?.paused, streamActive: !!st.streamActive, screenLocked: !!st.screenLocked,
    sessionId: st.lease?.sessionId || '', sessionTitle: st.lease?.sessionTitle || '' };
}

export function applyIncomingStatus(next, opts = {}) {
  const wasLocked = !!view.status?.screenLocked;
  const st = mergeIncomingStatus(view.status, next, opts);
  const lost = virtualDisplayLost(view.status?.virtualDisplay, st.virtualDisplay, view.scaleStep);
  // The screen is back: the card's draft, wait and marks go with it, so the
  // next lock starts from the form.
  if (wasLocked && !st.screenLocked) card.reset();
  const probed = isProbed(st, opts.fromProbe);
  st.permissionsProbed = probed;
  view.status = st;
  stage.remoteShape = normalizeCursorShape(st.cursorShape);
  patchSummary(view.targetSlot, st);
  const display = chooseDisplay(st, view.displayId, view.displayMode);
  if (display !== view.displayId) {
    view.displayId = display;
    if (computerAudioPlayer.isEnabledFor(view.targetSlot)) computerAudioPlayer.retarget({ slot: view.targetSlot, displayId: display, clientId: view.clientId });
  }
  const { phase, message } = computerPhase(st, { probed });
  if (phase !== 'live') {
    if (phase !== 'connecting') stage.stop({ silent: true });
    if (['unsupported', 'locked', 'permission'].includes(phase)) { computerAudioPlayer.stop({ reason: phase }); view.audioEnabled = false; }
    view.phase = phase;
    view.message = message;
  } else if (showing()) {
    if (!supportsWebCodecsVideo()) { view.phase = 'no-webcodecs'; view.message = '当前浏览器版本较旧，暂不支持实时画面播放，请升级系统浏览器或在电脑端打开查看'; }
    else if (stage.run === 0) startFitted();
    else {
      stage.start();
      // The host let the fitted display go: fit it again, whatever the last report.
      if (lost) { fitter.last = null; maybeFit(false); }
    }
  }
  render();
  renderBadges();
  if (view.phase === 'live') stage.renderCursor(); else stage.hideAgentCursor();
}

// The event stream within the page's budget of long streams: while over it,
// the status is fetched again when the stream can open.
const eventsLease = streamBudget().claim({ kind: 'events', onRevoke: () => connectEvents() });
eventsLease.onGrant = () => { if ((view.open || view.pipActive) && !es) { connectEvents(); fetchStatus(view.targetSlot, false); } };

function connectEvents() {
  disconnectEvents();
  const slot = view.targetSlot;
  if (typeof EventSource === 'undefined') return;
  if (!eventsLease.hold()) return;
  const src = new EventSource(`/h/${slot}/api/computer/events`);
  es = src;
  src.addEventListener('status', (e) => {
    view.liveEvents++;
    let d = null;
    try { d = JSON.parse(e.data); } catch { return; }
    const st = d?.status && typeof d.status === 'object' ? d.status : d;
    if (st && typeof st === 'object') {
      if (isProbed(st)) view.sseAuthoritative = true;
      applyIncomingStatus(st);
    }
  });
  src.addEventListener('cursor', (e) => {
    let d = null;
    try { d = JSON.parse(e.data); } catch { return; }
    if (!view.status) return;
    view.status = { ...view.status, cursorShape: d.cursorShape || view.status.cursorShape, cursor: d.cursor ?? view.status.cursor };
    stage.applyCursorShape(view.status.cursorShape);
    stage.renderCursor();
  });
  src.addEventListener('confirm', (e) => {
    view.liveEvents++;
    let d = null;
    try { d = JSON.parse(e.data); } catch { return; }
    view.status = { ...(view.status || {}), pending: d.confirm || null };
    render();
    renderBadges();
  });
  src.addEventListener('aborted', (e) => {
    view.liveEvents++;
    let d = {};
    try { d = JSON.parse(e.data); } catch { /* no reason */ }
    if (view.status) view.status = { ...view.status, lease: null, pending: null, pause: null, cursor: null };
    stage.hideAgentCursor();
    tip(`已停止自动操作：${d.reason || ''}`);
    render();
    renderBadges();
  });
  // The device lost its access: the picture, the sound and this stream end
  // here, with no reconnecting.
  src.addEventListener('gone', () => {
    stage.stop({ silent: true });
    computerAudioPlayer.stop({ reason: 'gone' });
    view.audioEnabled = false;
    if (es === src) disconnectEvents();
    view.phase = 'error';
    view.message = '当前设备访问授权已失效';
    render();
  });
  src.onerror = () => {
    src.close();
    if (es !== src) return;
    es = null;
    clearTimeout(esRetry);
    esRetry = setTimeout(async () => {
      const shown = () => (view.open || view.pipActive) && view.targetSlot === slot;
      if (!shown()) return;
      await renew(slot).catch(() => false);
      if (shown()) connectEvents();
    }, 1500);
  };
}

function disconnectEvents() {
  clearTimeout(esRetry);
  es?.close();
  es = null;
  eventsLease.done();
}

// ---- commands -------------------------------------------------------------------

async function answerConfirm(approve, slot = view.targetSlot, p = view.status?.pending) {
  if (!p || view.submitting) return;
  view.submitting = true;
  render();
  renderFloatingConfirm();
  try {
    await api('/api/computer/confirm', { id: p.id, approve }, slot);
    tip(approve ? '已批准执行' : '已拒绝并停止后续操作');
    if (slot === view.targetSlot && view.status) view.status = { ...view.status, pending: null };
    const raw = hosts.hostRawOf(slot);
    if (raw?.computer) raw.computer = { ...raw.computer, pending: null };
    if (!approve && !view.open) openComputer(null, slot);
  } catch (e) {
    toast('确认操作未能提交', why(e));
  } finally {
    view.submitting = false;
    render();
    renderBadges();
    renderFloatingConfirm();
    if (slot === view.targetSlot && view.open) fetchStatus(slot, false);
  }
}

async function resume() {
  try { await api('/api/computer/resume', {}, view.targetSlot); tip('已继续执行自动操控'); } catch (e) { toast('无法恢复操控', why(e)); }
  fetchStatus(view.targetSlot, false);
}
async function stopAgent() {
  try { await api('/api/computer/stop', { reason: '用户在远程电脑面板点击停止' }, view.targetSlot); tip('已立即停止自动操控'); } catch (e) { toast('停止指令发送失败', why(e)); }
  fetchStatus(view.targetSlot, false);
}
async function requestPermission(kind) {
  try { await api('/api/computer/permission', { permission: kind }, view.targetSlot); tip('已在电脑上打开系统设置'); } catch (e) {
    toast('无法打开系统设置', why(e));
    fetchStatus(view.targetSlot, false);
  }
}

// The settings window would sit over the menu and a full-screen picture:
// both give way first, the stream stays (a popout window is the view itself).
function openSettingsFromDesktop() {
  view.displayMenuOpen = false;
  view.headMenu = '';
  if (view.fullscreen && !inPopout()) { view.fullscreen = false; emit('aux:changed'); }
  render();
  openComputerSettings(view.targetSlot, { directCloseOnBack: true });
}

export async function toggleComputerAudio(rerender = render) {
  if (!view.targetSlot) return false;
  const r = await computerAudioPlayer.toggle({ slot: view.targetSlot, displayId: view.displayId || view.status?.activeDisplayId || 0, clientId: view.clientId });
  if (r.ok) {
    view.audioEnabled = r.enabled;
    tip(r.enabled ? '已开启电脑声音' : '已静音电脑声音');
  } else {
    view.audioEnabled = false;
    toast('无法开启电脑声音', r.error || '当前设备不支持流式音频播放');
  }
  rerender();
  return view.audioEnabled;
}
computerAudioPlayer.onBytes = (n) => stage.recordBytes(n);
computerAudioPlayer.subscribe((e) => {
  if (!e.enabled && view.audioEnabled) { view.audioEnabled = false; render(); }
  if (!e.enabled && ['locked', 'unauthorized'].includes(e.reason)) toast('无法开启电脑声音', e.reason === 'locked' ? '目标电脑当前已锁屏' : '当前设备对该电脑的访问授权已失效');
  else if (!e.enabled && /^http-/.test(e.reason || '')) toast('无法开启电脑声音', e.message || view.status?.unsupportedReason || '当前设备不支持流式音频播放');
});

// ---- drawing -----------------------------------------------------------------------

function confirmCard(floating, slot = view.targetSlot, p = view.status?.pending) {
  if (!p) return null;
  const many = hosts.authed().length > 1;
  const buttons = [];
  if (floating) buttons.push(h('button', { class: 'btn', type: 'button', onclick: () => openComputer(null, slot) }, '看画面'));
  buttons.push(h('button', { class: 'btn danger', type: 'button', disabled: view.submitting, onclick: () => answerConfirm(false, slot, p) }, '拒绝'),
    h('button', { class: 'btn primary', type: 'button', disabled: view.submitting, onclick: () => answerConfirm(true, slot, p) }, '批准'));
  return h('div', { class: `computer-confirm${floating ? ' is-floating' : ''}`, role: floating ? 'dialog' : 'alert', 'aria-label': floating ? '远程电脑操作确认' : null },
    h('div', { class: 'computer-confirm-icon' }, icon('shield')),
    h('div', { class: 'computer-confirm-body' },
      h('div', { class: 'computer-confirm-title' }, confirmTitle(p, { hostName: hostName(slot), manyHosts: many })),
      h('div', { class: 'computer-confirm-hint' }, confirmHint(p))),
    h('div', { class: 'computer-confirm-actions' }, buttons));
}

// Over the whole page while the view is closed or shows another host: the
// first host whose overview says a high-risk step waits.
function floatingPending() {
  if (view.pipActive && view.status?.pending) return { slot: view.targetSlot, p: view.status.pending };
  for (const e of hosts.authed()) {
    if (view.open && e.slot === view.targetSlot) continue;
    const p = summaryOf(e.slot)?.pending;
    if (p && typeof p === 'object' && p.id && !ownHost(e.slot)) return { slot: e.slot, p };
  }
  return null;
}
function renderFloatingConfirm() {
  if (typeof document === 'undefined') return;
  let box = document.getElementById('computerFloatConfirm');
  const f = floatingPending();
  if (!f) { box?.remove(); return; }
  if (!box) { box = h('div', { id: 'computerFloatConfirm', class: 'computer-float-confirm' }); document.body.append(box); }
  box.replaceChildren(confirmCard(true, f.slot, f.p));
}

function pauseBar() {
  const pause = view.status?.pause;
  if (!pause?.paused || view.status?.pending) return null;
  if (!pauseTicker) pauseTicker = setInterval(() => { const el = document.querySelector('.computer-pause-remain'); if (el) el.textContent = pauseRemainText(view.status?.pause); else { clearInterval(pauseTicker); pauseTicker = 0; } }, 450);
  return h('div', { class: 'computer-pause', role: 'status' },
    h('div', { class: 'computer-pause-text' }, h('strong', {}, '检测到你的操作，已暂停'), h('span', { class: 'computer-pause-remain' }, pauseRemainText(pause))),
    h('button', { class: 'btn primary', type: 'button', onclick: resume }, '继续'),
    h('button', { class: 'btn', type: 'button', onclick: stopAgent }, '停止'));
}

function stateCard() {
  const phase = view.phase;
  if (phase === 'live') return null;
  const cardOf = (title, sub, action) => h('div', { class: 'computer-card' }, h('div', { class: 'computer-card-inner' },
    h('div', { class: 'computer-card-icon' }, icon('monitor')), h('h3', {}, title), sub ? h('p', {}, sub) : null, action || null));
  const host = hosts.get(view.targetSlot);
  if (host && hosts.isHostRestarting(host)) return cardOf(`${host.name && host.name !== '主机' ? host.name : '电脑'} 正在重启，自动重连中…`);
  if (phase === 'locked') return h('div', { class: 'computer-card' }, card.buildNode(view.targetSlot));
  if (phase === 'unsupported') return cardOf('该电脑暂不支持电脑控制', view.message);
  if (phase === 'no-webcodecs') return cardOf('当前浏览器暂不支持实时画面', view.message);
  if (phase === 'permission') {
    const perms = view.status?.permissions || {};
    const rows = [['accessibility', 'accessibility', '辅助功能', '读取界面并执行操作'], ['screenRecording', 'screen', '屏幕录制', '实时查看电脑画面']]
      .filter(([k]) => perms[k] === false)
      .map(([, kind, title, sub]) => h('div', { class: 'computer-perm-row' }, h('div', {}, h('strong', {}, title), h('span', {}, sub)),
        h('button', { class: 'btn', type: 'button', onclick: () => requestPermission(kind) }, '去开启')));
    return h('div', { class: 'computer-card' }, h('div', { class: 'computer-card-inner' }, h('h3', {}, '开启系统权限后即可使用'),
      h('p', {}, '允许在手机和电脑查看画面，并协助操作桌面应用'), rows,
      h('button', { class: 'link', type: 'button', onclick: () => fetchStatus(view.targetSlot, true) }, '重新检测')));
  }
  const retry = h('button', { class: 'btn', type: 'button', onclick: () => fetchStatus(view.targetSlot, true) }, '重试');
  if (!isClientOnline()) return cardOf('无网络连接', '联网后自动恢复', retry);
  if (host && host.up === false) return cardOf('电脑已离线', '连接中断，请检查网络后重试', retry);
  if (phase === 'error') return cardOf('无法连接电脑画面', view.message, retry);
  return cardOf('正在连接电脑画面…', view.message);
}

function head() {
  const c = control();
  const name = hostName(view.targetSlot);
  const lease = view.status?.lease;
  const pill = c.controlled && !view.status?.pending
    ? h('span', { class: `computer-pill${c.paused ? ' is-paused' : ''}` }, c.paused ? '已暂停'
      : narrow.matches ? '控制中' : `${formatCleanAgentBadge(lease?.sessionTitle || 'Vesk')} 正在控制电脑`) : null;
  const stopBtn = c.controlled ? h('button', { class: 'btn danger computer-stop', type: 'button', title: '立即停止 AI 自动操控', onclick: stopAgent }, '停止') : null;
  const menuBtn = h('button', { class: 'icon-btn', type: 'button', 'aria-label': '显示与画质', 'aria-expanded': view.displayMenuOpen ? 'true' : 'false',
    onclick: () => { view.displayMenuOpen = !view.displayMenuOpen; render(); } }, icon('monitor-cog'));
  const soundBtn = h('button', { class: `icon-btn${view.audioEnabled ? ' is-on' : ''}`, type: 'button', 'aria-label': view.audioEnabled ? '静音电脑声音' : '开启电脑声音',
    onclick: () => toggleComputerAudio() }, icon(view.audioEnabled ? 'volume2' : 'volumeX'));
  const pipBtn = narrow.matches ? h('button', { class: 'icon-btn', type: 'button', 'aria-label': '浮窗', onclick: enterComputerPip }, icon('minimize')) : null;
  const close = h('button', { class: 'icon-btn', type: 'button', 'aria-label': '关闭远程电脑', onclick: () => closeComputer({ manual: true }) }, icon('cross'));
  const choices = hostChoices();
  const displays = view.status?.displays || [];
  const shown = displays.find((d) => d.id === view.displayId);
  const headPill = (kind, label, children) => h('button', { class: `computer-title computer-head-pill${view.headMenu === kind ? ' is-open' : ''}`, type: 'button', 'aria-label': label,
    'aria-expanded': view.headMenu === kind ? 'true' : 'false', onclick: () => { view.headMenu = view.headMenu === kind ? '' : kind; view.displayMenuOpen = false; render(); } }, children);
  const title = choices.length > 1 ? headPill('host', '切换目标主机', [icon('monitor'), name || '远程电脑'])
    : h('span', { class: 'computer-title' }, icon('monitor'), name || '远程电脑');
  const displayPill = displayPickable() ? headPill('display', '切换显示器', shown?.name || (shown ? `显示器 ${shown.id}` : '主显示器')) : null;
  return h('header', { class: 'computer-head' }, title, displayPill,
    view.mode && view.phase === 'live' ? h('span', { class: 'computer-mode' }, view.mode) : null, pill, h('span', { class: 'grow' }),
    stopBtn, soundBtn, menuBtn, pipBtn, close);
}

// A phone's view has no head bar: over the top of the picture float only the
// agent's control pill with its stop button, and the close button; the rest
// is in the bottom bar and its operations sheet.
function phoneTop() {
  const c = control();
  const pill = c.controlled && !view.status?.pending
    ? h('span', { class: `computer-pill${c.paused ? ' is-paused' : ''}` }, c.paused ? '已暂停' : '控制中') : null;
  const stopBtn = c.controlled ? h('button', { class: 'btn danger computer-stop', type: 'button', title: '立即停止 AI 自动操控', onclick: stopAgent }, '停止') : null;
  return h('div', { class: 'computer-phone-top' }, pill, stopBtn, h('span', { class: 'grow' }),
    h('button', { class: 'icon-btn computer-phone-close', type: 'button', 'aria-label': '关闭远程电脑', onclick: () => closeComputer({ manual: true }) }, icon('cross')));
}

// More than one display, and the shown one is a physical display.
function displayPickable() {
  const vd = view.status?.virtualDisplay;
  return (view.status?.displays || []).length > 1 && !(view.displayMode === 'auto' && vd?.active);
}

// The hosts the view may switch to: online, allowed, not this page's own.
function hostChoices() {
  // A host without a name of its own reads "主机 <slot>" in the pickers, so two stay apart.
  return hosts.authed().filter((e) => e.up && !e.denied && !ownHost(e.slot)).map((e) => ({ slot: e.slot, name: e.name || '' }));
}

function switchDisplay(id) {
  if (!id || id === view.displayId) return;
  view.displayId = id;
  cancelDisplayRequests();
  stage.switchDisplay(id);
  if (computerAudioPlayer.isEnabledFor(view.targetSlot)) computerAudioPlayer.retarget({ slot: view.targetSlot, displayId: id, clientId: view.clientId });
  render();
}

function opsSheet() {
  const closeOps = () => { view.opsOpen = false; view.opsPicker = ''; render(); };
  const conn = resolveComputerConnectionLabel({ mode: view.mode, live: view.phase === 'live', profile: stage.profile, phase: view.phase });
  return buildMobileOpsSheetNodes({
    view, hostName: hostName(view.targetSlot), hostChoices: hostChoices(), traffic: buildComputerTrafficItems(conn, computerTraffic()).items,
    physicalLandscape: isPhysicalLandscapeViewport({ narrow: true }),
    actions: {
      rerender: render, close: closeOps,
      switchHost: (slot) => { view.opsOpen = false; openComputer(null, slot); },
      switchDisplay: (id) => { view.opsOpen = false; switchDisplay(id); },
      disconnect: () => { view.opsOpen = false; disconnectAndRestoreComputer(); },
      // The veil holds the picture over the turn; then the display is fitted again (auto) or the veil goes (native).
      toggleLandscape: () => {
        stage.beginLandscapeTransition();
        view.landscape = !view.landscape;
        view.opsOpen = false;
        render();
        setTimeout(() => { if (view.displayMode === 'auto') maybeFit(true); else stage.finishResizeTransition(); }, 60);
      },
      openSettings: () => { view.opsOpen = false; view.landscape = false; render(); openComputerSettings(view.targetSlot, { directCloseOnBack: true }); },
      setTouchMode: (m) => { stage.touch.cancel(); view.touchMode = m; save(TOUCH_MODE_KEY, m); render(); stage.renderTrackpadCursor(); },
      displayAuto: () => { view.displayMode = 'auto'; save(DISPLAY_MODE_KEY, 'auto'); render(); maybeFit(true); },
      displayNative: () => {
        const rollback = captureDisplayRollback(view);
        view.displayMode = 'native';
        save(DISPLAY_MODE_KEY, 'native');
        render();
        requestDisplay(view, stage, { action: 'native' }, render, { rollback });
      },
      zoomOut: () => stepText(-1),
      zoomIn: () => stepText(1),
      setQuality: (v) => { switchQuality(v); render(); },
      toggleSound: () => toggleComputerAudio(),
    },
  });
}

// A new preset restarts the picture; in auto mode the virtual display is fitted again.
function switchQuality(v) {
  stage.switchQuality(v);
  if (view.displayMode === 'auto') maybeFit(true);
}

function stepText(d) {
  fitter.stepScale(view.scaleStep, d, (to) => { view.scaleStep = to; save(SCALE_KEY, to); render(); });
}

// The float mouse buttons and wheel ride on the live phone stage.
function syncFloat(st) {
  const fl = floatControls.element();
  const want = narrow.matches && view.phase === 'live';
  if (!want) { if (fl.parentNode) { floatControls.releaseAll(); fl.remove(); } return; }
  if (fl.parentNode !== st) st.append(fl);
  requestAnimationFrame(() => floatControls.syncLayout());
}

// The pane's left edge: dragged, it sets the pane's width (kept for next time).
function applyPaneWidth(el, px) {
  if (px) el.style.setProperty('--computer-w', `${px}px`);
  else el.style.removeProperty('--computer-w');
}
const savedWidth = () => { try { return savedComputerWidth(localStorage.getItem(COMPUTER_WIDTH_KEY)); } catch { return 0; } };
function widthGrip(el) {
  applyPaneWidth(el, savedWidth());
  const g = h('div', { class: 'computer-grip', role: 'separator', 'aria-orientation': 'vertical', 'aria-label': '调整远程电脑面板宽度' });
  g.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    g.setPointerCapture?.(e.pointerId);
    view.resizingPane = true;
    const right = el.getBoundingClientRect().right;
    const move = (m) => applyPaneWidth(el, dragComputerWidth(right - m.clientX));
    // On the window: a redraw during the drag replaces the grip.
    const up = (u) => {
      if (u.pointerId !== e.pointerId) return;
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
      view.resizingPane = false;
      try { localStorage.setItem(COMPUTER_WIDTH_KEY, String(Math.round(el.getBoundingClientRect().width))); } catch { /* storage refused */ }
      emit('aux:changed');
      maybeFit(true);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
  });
  return g;
}

// A phone shell's status bar turns light over the live picture, on the
// pane's dark top band; it follows the theme again otherwise.
let statusBarLight = false;
function syncStatusBar() {
  const want = view.open && view.phase === 'live' && narrow.matches && !isDesktopShell();
  $('computerPane')?.classList.toggle('is-phone-live', want);
  if (want === statusBarLight) return;
  statusBarLight = want;
  shellSetStatusBarLight(want);
}

// Between the phone and the side-pane widths the view is a drawer over a
// scrim, which closes it as the files pane's does.
let scrimMine = false;
function syncScrim() {
  const s = $('paneScrim');
  if (!s) return;
  const want = view.open && !view.fullscreen && !paneFits.matches && !narrow.matches && !document.documentElement.classList.contains('tool-popout');
  if (want === scrimMine) return;
  scrimMine = want;
  s.hidden = !want;
}

let pauseFlash = 0;
function render() {
  const el = $('computerPane');
  renderFloatingConfirm();
  syncStatusBar();
  syncScrim();
  // Floating, the picture follows the phase: one that cannot come back goes.
  if (view.pipActive) syncRemotePipStatus({ aiActive: control().controlled, valid: view.phase === 'live' || view.phase === 'connecting' });
  if (!el || !view.open) return;
  el.classList.toggle('is-full', view.fullscreen);
  el.classList.toggle('is-landscape', narrow.matches && view.landscape);
  const c = control();
  const st = stage.element();
  st.classList.toggle('is-agent-confirm', !!view.status?.pending);
  const paused = !view.status?.pending && c.paused;
  // Entering the pause flashes the glow once.
  if (paused && !st.classList.contains('is-agent-paused')) {
    st.classList.add('is-pause-flash');
    clearTimeout(pauseFlash);
    pauseFlash = setTimeout(() => st.classList.remove('is-pause-flash'), 480);
  }
  st.classList.toggle('is-agent-paused', paused);
  st.classList.toggle('is-agent-active', !view.status?.pending && !c.paused && c.controlled);
  st.classList.toggle('is-live', view.phase === 'live');
  stage.syncCursorShape();
  // A step waiting for the user is answered here whatever card stands in for
  // the picture: the page's floating card leaves this host to the view.
  const overlay = h('div', { class: 'computer-overlay' }, stateCard(), confirmCard(false), pauseBar());
  const menu = view.displayMenuOpen && !isMobileFullscreenView({ narrow: narrow.matches, desktopShell: isDesktopShell() }) ? buildComputerDisplayMenu({
    view, stage, close: () => { view.displayMenuOpen = false; render(); }, toggleAudio: () => toggleComputerAudio(),
    openSettings: openSettingsFromDesktop, disconnect: disconnectAndRestoreComputer, setQuality: switchQuality,
  }) : null;
  const ops = narrow.matches && view.opsOpen ? opsSheet() : [];
  if (view.headMenu === 'display' && !displayPickable()) view.headMenu = '';
  if (view.headMenu === 'host' && hostChoices().length < 2) view.headMenu = '';
  const pop = view.headMenu ? buildComputerHeadPopMenuNodes(view.headMenu, { view, hostChoices: hostChoices(), pick: (slot, displayId) => {
    view.headMenu = '';
    if (slot !== view.targetSlot) openComputer(null, slot, displayId ? { displayId } : {});
    else if (displayId) switchDisplay(displayId);
    render();
  } }) : null;
  const grip = !narrow.matches && !view.fullscreen ? widthGrip(el) : null;
  syncFloat(st);
  const phoneFull = isMobileFullscreenView({ narrow: narrow.matches, desktopShell: isDesktopShell() });
  el.classList.toggle('is-phone-full', phoneFull);
  if (phoneFull) { view.displayMenuOpen = false; view.headMenu = ''; }
  const children = [grip, phoneFull ? phoneTop() : head(), phoneFull ? null : pop, st, overlay, menu, ...ops, !narrow.matches && view.phase === 'live' ? renderComputerKeyboardBar((events) => stage.sendDiscrete(events), view.status?.hostOs || '') : null,
    ...(narrow.matches ? mobileBar.render() : [])];
  // A redraw must not take the caret from a field the user is typing in: the
  // keyboard strip's, or the lock card's password (status news arrives any time).
  const fields = ['.computer-kbd input', '.lock-card input'];
  const kept = fields.find((sel) => { const f = el.querySelector(sel); return f && document.activeElement === f; });
  const caret = kept ? el.querySelector(kept) : null;
  const range = caret ? [caret.selectionStart, caret.selectionEnd] : null;
  el.replaceChildren(...children.filter(Boolean));
  const again = kept ? el.querySelector(kept) : null;
  if (again) {
    again.focus();
    if (range && range[0] != null && again.value.length >= range[1]) again.setSelectionRange(range[0], range[1]);
  }
}

// Every pane's button stands for the host of its own session (without one,
// the host the view shows or would open on), so two panes on two hosts show
// two hosts' states; only the pane the view is open for shows it open.
export function renderBadges() {
  const btns = document.querySelectorAll('#computerBtn, [data-ref="computerBtn"]');
  const shown = view.open || view.pipActive;
  for (const btn of btns) {
    const pane = getPane(btn.closest('[data-pane]')?.dataset.pane || '');
    const cur = pane?.current || '';
    const sid = cur && !isNew(cur) && !isCreating(cur) ? cur : '';
    const at = sid ? hosts.at(sid) : 0;
    const slot = at && hosts.isUp(at) ? at : shown ? view.targetSlot : pickSlot(0, sid);
    const here = shown && slot === view.targetSlot;
    const summary = summaryOf(slot);
    const b = computerPaneButton({
      slot, view, owner: !!pane && pane.paneId === view.paneId,
      control: here ? control() : resolveComputerControlState({ overview: summary }),
      sessionTitle: (here && view.status?.lease?.sessionTitle) || summary?.sessionTitle || '',
      hidden: (ownHost(slot) && !narrow.matches) || !!(pane && has('split.emptySlotOf') && call('split.emptySlotOf', pane)),
    });
    btn.hidden = b.hidden;
    for (const k of ['pending', 'agent', 'online', 'active']) btn.classList.toggle(k, b.classes.includes(k));
    btn.title = b.title;
    btn.setAttribute('aria-label', b.title);
  }
}

// Opens by itself when an agent of the focused session works this host.
// This machine's own screen is streamed to a viewer elsewhere.
const ownWatched = () => ownHost(hosts.pageSlot()) && !!summaryOf(hosts.pageSlot())?.streamActive;

export function maybeAutoOpenComputer() {
  const sid = paneSession();
  const slot = sid ? hosts.at(sid) : 0;
  if (shouldAutoOpenComputer({ open: view.open, wide: !narrow.matches && paneFits.matches, sid, dismissed: dismissed(), slot,
    own: !!slot && ownHost(slot), summary: summaryOf(slot), ownWatched: ownWatched() })) openComputer(null, slot, { auto: true });
}

let ownStreaming = false;
function followOwnStream() {
  const now = ownWatched();
  if (ownStreamStarted(ownStreaming, now) && view.open && view.targetSlot !== hosts.pageSlot()) closeComputer();
  ownStreaming = now;
}

// What the stage has done since the page loaded (the benchmark reads it).
export const computerStats = () => ({ ...stage.stats, phase: view.phase, mode: view.mode });

// Once, when the page's facade loads this module (it owns the buttons' clicks).
let wired = false;
export function wireComputer() {
  if (wired) return;
  wired = true;
  // The floating picture too: hidden, nothing is watched.
  document.addEventListener('visibilitychange', () => {
    if (!view.open && !view.pipActive) return;
    if (document.visibilityState === 'hidden') { stage.stop({ silent: true }); disconnectEvents(); } else { connectEvents(); fetchStatus(view.targetSlot, true); }
  });
  // A pane's session, or the split, changing moves that pane's button to another host.
  for (const ev of ['aux:changed', 'render:header', 'split:overview']) on(ev, () => renderBadges());
  on('host:overview', () => { followOwnStream(); renderBadges(); renderFloatingConfirm(); });
  on('render:side', () => { renderBadges(); maybeAutoOpenComputer(); });
  // The stage's card follows its host going away, restarting and coming back, and the device's network.
  const again = ({ slot } = {}) => { if (view.open && (slot == null || slot === view.targetSlot)) render(); };
  for (const ev of ['host:offline', 'host:restarting', 'host:restart-expired', 'host:connected']) on(ev, again);
  onClientNetworkChange(() => again());
  // A window crossing a layout width redraws the view in the other layout.
  for (const mq of [paneFits, narrow]) mq.addEventListener?.('change', () => { syncScrim(); if (view.open) render(); });
  // The operations sheet's landscape tile follows the device turning under it.
  window.addEventListener('resize', () => { if (view.open && view.opsOpen && narrow.matches) render(); });
  $('paneScrim')?.addEventListener('click', () => { if (scrimMine) closeComputer({ manual: true }); });
  renderBadges();
  // Loaded because a host has a step waiting: its overview came before this
  // module listened for one.
  renderFloatingConfirm();
  maybeAutoOpenComputer();
}

// Escape: an open menu of the view first, then the view.
function escapeView() {
  if (!view.open) return false;
  if (view.displayMenuOpen || view.headMenu) { view.displayMenuOpen = false; view.headMenu = ''; render(); } else closeComputer({ manual: true });
  return true;
}

provideAll({
  'computer.escape': escapeView,
  'computer.isOpen': computerOpen,
  'computer.isFullscreen': computerFullscreen,
  'computer.targetSlot': () => view.targetSlot,
  'computer.open': (slot, opts) => openComputer(null, slot, opts),
  'computer.close': (opts) => closeComputer(opts),
  'computer.closePane': () => closeComputer({}),
  'computer.disconnectAndRestore': disconnectAndRestoreComputer,
  'computer.toggle': (slot) => toggleComputer(getActivePaneState(), slot),
  'computer.renderBadges': renderBadges,
  'computer.openSettings': (slot, opts) => openComputerSettings(slot ?? view.targetSlot, opts),
  'computer.statusLabel': (slot) => computerStatusLabel(summaryOf(slot ?? view.targetSlot ?? hosts.rootSlot())),
  'computer.statusText': () => computerStatusLabel(summaryOf(view.targetSlot || hosts.rootSlot())),
  'computer.pageBody': (opts) => computerPageBody(opts),
  'computer.supportsWebCodecs': supportsWebCodecsVideo,
  'settings.page.computer': () => computerPageBody({ mobile: narrow.matches }),
});
