// The remote browser view: a host's managed browser beside the conversation
// (a side pane on wide screens, a drawer on medium ones, full screen on
// phones and when asked). It follows the service's event stream, shows the
// start page, the address bar and the tabs grouped by session, answers page
// dialogs, and opens or closes the browser. The pure rules are in
// browser_state.js; the bar and start page are drawn by browser_bar.js.
import { call, emit, has, on, provideAll } from '../core/bus.js';
import { api, renew } from '../core/net.js';
import { streamBudget } from '../core/stream_budget.js';
import { getActivePaneState, getPane, isCreating, isNew } from '../core/state.js';
import * as hosts from '../hosts/hosts.js';
import { parseRestartGraceMs } from '../live/restart_toast.js';
import { $, h, isShortLandscape, narrow, paneFits, shortLandscape, storeGet, storeSet, tip, toast, why } from '../ui/ui.js';
import {
  addDismissed, autoOpenDecision, browserButtonState, DEFAULT_PROFILE, faviconUrl, isBlankTabUrl, newClientId, normalizeStatus, parseDismissed, permissionDenied,
  profiledBody, profiledEventsUrl, pruneShown, removeDismissed, resolveStartInput, sessionTab, statusForProfile, viewRunning,
} from './browser_state.js';
import { canEnterRemotePip, closeRemotePip, consumeRemotePipOnOpen, enterRemotePip, notifyRemotePipFrame, syncRemotePipStatus } from '../remote/remote_pip.js';
import { drawBrowser } from './browser_bar.js';
import { createBrowserThumbs, createExtensionHint, createWidthGrip } from './browser_pane.js';
import { createProfileMenu } from './browser_profile_menu.js';
import {
  browserStageElement, clearAgentCursorSession, clearInputQueue, dropQueuedInput, handleAgentPointer, handleBrowserVisibilityChange, initBrowserStage,
  pauseBrowserSharpForPip, renderRtcOverlay, resetAgentCursor, resetBrowserLockState, resetRtcOverlayState, resumeBrowserSharpFromPip,
  resetZoom, startBrowserVideoStream, stopBrowserVideoStream, abortBrowserStreamForRestart, invalidateBrowserSharp, clearStageCanvasSync,
} from './browser_stage.js';
import { drawFrame, handleViewportEvent, resetViewportKey, scheduleViewportSync } from './browser_viewport.js';
import * as menu from './browser_menu.js';
import { onEditable } from './browser_phone_input.js';

const DISMISSED_KEY = 'vesk.browser.dismissed';
export const bv = {
  open: false, fullscreen: false, targetSlot: 0, activeProfile: DEFAULT_PROFILE, status: normalizeStatus(null), connecting: false,
  startInput: '', editingSites: false, lastTabsOpen: false, tabsDrawerOpen: false, overviewScope: 'current', groupKey: '',
  closeConfirm: false, clientId: newClientId(), streamPhase: 'idle', dialogBusy: false, viewportMode: 'auto', landscape: false, imeOpen: false,
  pipActive: false, autoShownAgentSessions: new Set(), pendingAutoTab: null, closing: false, paneResizing: false, ownerSession: '',
  resumeAfterRestart: false, viewportDue: false,
};

// A host going away (a restart, or its service stopped) ends its managed
// browser with it: the view then connects it again once, when the host is
// back, which reopens its saved tabs.
function armResume(slot) {
  if (viewRunning(bv) && slot === bv.targetSlot && bv.status.connected) bv.resumeAfterRestart = true;
}

// The focused pane's session; none on the new-session canvas.
const paneSession = () => { const p = getActivePaneState(); return p?.current && !isNew(p.current) && !isCreating(p.current) ? p.current : ''; };
const dismissed = () => parseDismissed(storeGet(DISMISSED_KEY));
const saveDismissed = (list) => storeSet(DISMISSED_KEY, JSON.stringify(list));
// In a split view the view belongs to the pane it was opened for, which the
// focus may have left since: a dismissal or a manual open counts for both.
const splitActive = () => has('split.isActive') && !!call('split.isActive');
const dismissalIds = () => [...new Set([paneSession(), splitActive() ? bv.ownerSession : ''])].filter(Boolean);
function dismissView() {
  let list = dismissed();
  for (const id of dismissalIds()) list = addDismissed(list, id);
  saveDismissed(list);
}

function pickSlot(slot) {
  if (Number.isInteger(slot) && hosts.isUp(slot)) return slot;
  const sid = paneSession();
  const at = sid ? hosts.at(sid) : undefined;
  if (at && hosts.isUp(at)) return at;
  for (const s of [hosts.mainSlot?.(), hosts.pageSlot(), hosts.rootSlot()]) if (s && hosts.isUp(s)) return s;
  return 0;
}

// `browser.open` is called as (slot, {forceFull}) and as ({popout: true}).
export function openBrowser(slot, opts = {}) {
  if (slot && typeof slot === 'object') { opts = slot; slot = undefined; }
  const { forceFull = false, auto = false } = opts;
  const target = pickSlot(slot);
  if (!target) { toast('无法打开浏览器', '当前没有在线的电脑'); return false; }
  const wasShown = bv.open;
  if (!auto) saveDismissed(removeDismissed(dismissed(), dismissalIds()));
  bv.ownerSession = paneSession();
  if (has('files.closePane')) call('files.closePane');
  if (has('computer.close')) call('computer.close');
  ensureStage();
  // The floating picture of this host hands its running stream and events
  // back; any other picture closes with its stream.
  const reused = bv.pipActive && target === bv.targetSlot;
  consumeRemotePipOnOpen('browser', target);
  if (bv.pipActive && !reused) closeBrowser({ reason: 'pip-close' });
  bv.pipActive = false;
  if (target !== bv.targetSlot) {
    bv.resumeAfterRestart = false;
    abandonConnect();
    menu.stopBrowserSound('host-changed');
    stopBrowserVideoStream();
    resetAgentCursor();
    resetBrowserLockState();
    resetViewportKey();
    // Profiles are a host's own.
    if (bv.targetSlot) { profiles.resetProfilesState(); bv.activeProfile = DEFAULT_PROFILE; }
    bv.status = normalizeStatus({ profileId: bv.activeProfile });
    bv.groupKey = '';
    bv.tabsDrawerOpen = false;
    thumbs.clear();
  }
  if (!auto || bv.pendingAutoTab?.slot !== target) bv.pendingAutoTab = null;
  bv.targetSlot = target;
  // Chosen full screen; phones and short landscape windows are full screen anyway.
  bv.fullscreen = !!(forceFull || opts.popout);
  bv.open = true;
  const el = $('browserPane');
  if (el) { el.hidden = false; grip.restore(el); }
  if (reused) {
    resumeBrowserSharpFromPip();
    resetViewportKey();
    scheduleViewportSync({ passive: true });
    drawFrame();
  } else connectEvents();
  fetchStatus(true);
  profiles.loadProfiles(target, { silent: true });
  render();
  emit('aux:changed');
  if (!wasShown && el && !browserFullscreen()) slideIn(el);
  return true;
}

// A side pane opens from no width beside the conversation, a drawer slides
// in from the right; the viewport waits a little longer while it moves, and
// the head bar, which fits its buttons to the pane's width, is drawn again
// once the pane stands.
function slideIn(el) {
  const side = paneFits.matches;
  const frames = side ? [{ width: '0px', overflow: 'hidden' }, { width: `${el.getBoundingClientRect().width}px`, overflow: 'hidden' }]
    : [{ transform: 'translateX(100%)' }, { transform: 'none' }];
  const anim = el.animate?.(frames, { duration: 220, easing: 'cubic-bezier(.2, .8, .2, 1)' });
  if (!anim) return;
  bv.paneSliding = true;
  bv.paneGrowing = side;
  anim.finished.catch(() => {}).then(() => { bv.paneSliding = false; bv.paneGrowing = false; if (bv.open) render(); scheduleViewportSync(); });
}

export function closeBrowser({ manual = false, reason = 'close' } = {}) {
  if (!viewRunning(bv)) return;
  if (manual) dismissView();
  bv.resumeAfterRestart = false;
  bv.closing = true;
  bv.open = false;
  if (bv.pipActive) { bv.pipActive = false; closeRemotePip({ kind: 'browser', invokeClose: false }); }
  bv.pendingAutoTab = null;
  profiles.closeProfileMenu();
  bv.closeConfirm = false;
  menu.resetOnClose(reason);
  disconnectEvents();
  stopBrowserVideoStream();
  resetAgentCursor();
  resetBrowserLockState();
  resetRtcOverlayState();
  const el = $('browserPane');
  if (el) { el.hidden = true; el.replaceChildren(); }
  syncScrim(el);
  emit('aux:changed');
  emit('browser:closed');
  bv.closing = false;
}

export const browserOpen = () => bv.open;

// Phones: the view shrinks into the floating picture over the conversation,
// its event stream and picture kept. Without a painted live picture there is
// nothing to float and the view just closes.
export function enterBrowserPip() {
  if (!bv.open) return false;
  const st = bv.status;
  const canvas = browserStageElement()?.querySelector('canvas');
  const can = canvas && !permissionDenied(st) && canEnterRemotePip({ kind: 'browser', live: bv.streamPhase === 'live', framesPainted: bv.decodedFrames,
    locked: st.screenLocked, connected: st.connected, startPage: isStartPage(), drawerOpen: bv.tabsDrawerOpen });
  if (!can) { closeBrowser({ manual: true }); return false; }
  dismissView();
  bv.open = false;
  bv.pipActive = true;
  bv.pendingAutoTab = null;
  profiles.closeProfileMenu();
  bv.closeConfirm = false;
  menu.resetOnHide();
  clearInputQueue();
  pauseBrowserSharpForPip();
  const el = $('browserPane');
  if (el) el.hidden = true;
  syncScrim(el);
  const slot = bv.targetSlot;
  enterRemotePip({ kind: 'browser', slot, title: `${hosts.hostName(slot) || '远程浏览器'} 实时浮窗`, source: canvas,
    frameWidth: canvas.width, frameHeight: canvas.height, aiActive: st.agentControlled,
    onExpand: () => openBrowser(slot),
    onClose: () => closeBrowser({ reason: 'pip-close' }) });
  renderBrowserBadges();
  emit('aux:changed');
  return true;
}

// While floating: a picture that can no longer be shown closes, the badge follows the agent.
function syncPip() {
  if (!bv.pipActive) return;
  const st = bv.status;
  syncRemotePipStatus({ aiActive: st.agentControlled,
    valid: st.connected && !st.screenLocked && st.streamSupported !== false && !permissionDenied(st) });
}
export const browserFullscreen = () => bv.open && (bv.fullscreen || narrow.matches || isShortLandscape());
export const toggleBrowser = (slot) => (bv.open ? closeBrowser({ manual: true }) : openBrowser(slot));

// ---- status and events ----

let statusSeq = 0;
// Statuses the event stream brought: an answer to a request sent before the
// latest of them may be older than what shows, and is dropped.
let eventGen = 0;
const replyFrom = (gen) => (raw) => { if (gen === eventGen) applyStatus(raw); };
async function fetchStatus(probe) {
  const seq = ++statusSeq;
  const gen = eventGen;
  const slot = bv.targetSlot;
  const q = new URLSearchParams();
  if (probe) q.set('probe', '1');
  if (bv.activeProfile !== DEFAULT_PROFILE) q.set('profile', bv.activeProfile);
  try {
    const st = await api(`/api/browser/status${q.toString() ? `?${q}` : ''}`, undefined, slot);
    if (seq === statusSeq && slot === bv.targetSlot) replyFrom(gen)(st);
    return { ok: true };
  } catch (e) {
    // The event stream brings the next status; the lock card tells the failure.
    return { ok: false, error: e };
  }
}

export function applyStatus(raw) {
  if (!raw || typeof raw !== 'object' || !statusForProfile(raw, bv.activeProfile)) return false;
  const before = bv.status;
  bv.status = normalizeStatus(raw);
  menu.syncBrowserSound();
  // Another active tab: what was queued for the old one is dropped, and the
  // old tab's dialog and still frame go with it (a dialog the status brings
  // anew is the new tab's).
  if (before.activeTargetId !== bv.status.activeTargetId) {
    if (bv.status.dialog === before.dialog) bv.status.dialog = null;
    dropQueuedInput();
    invalidateBrowserSharp(true);
    clearAgentCursorSession();
  }
  if (!bv.status.tabs.length) bv.status.dialog = null;
  // The browser went away: its picture and the tab overview go with it, so
  // the next connection starts on its stage (not the last run's frame).
  if (before.connected && !bv.status.connected && !bv.resumeAfterRestart) {
    bv.tabsDrawerOpen = false;
    clearStageCanvasSync();
  }
  if (before.connected !== bv.status.connected || before.screenLocked !== bv.status.screenLocked) resetViewportKey();
  // The screen is back: the lock card's draft, wait and marks go with it.
  if (before.screenLocked && !bv.status.screenLocked) resetBrowserLockState();
  thumbs.keep(bv.status.tabs.map((t) => t.id));
  profiles.syncFromStatus();
  activateAutoTab();
  patchSummary(bv.targetSlot, bv.status);
  render();
  syncPip();
  if ((!before.connected || before.screenLocked) && bv.status.connected && !bv.status.screenLocked) bv.viewportDue = true;
  syncStream();
  if (bv.status.connected) bv.resumeAfterRestart = false;
  else if (bv.resumeAfterRestart && !hosts.isHostRestarting(hosts.get(bv.targetSlot)) && hosts.isUp(bv.targetSlot)) {
    bv.resumeAfterRestart = false;
    doConnect();
  }
  return true;
}

// The picture follows the status: started once connected, stopped when not.
// After a fresh connection or an unlock the stage's viewport goes out at
// once (as soon as the stage shows), so that the picture soon has its size.
function syncStream() {
  if (!viewRunning(bv)) return;
  if (!bv.status.connected) {
    if (bv.streamPhase !== 'idle') { stopBrowserVideoStream({ silent: true }); resetAgentCursor(); }
    return;
  }
  const due = bv.viewportDue && bv.open && !isStartPage();
  if (due) { bv.viewportDue = false; scheduleViewportSync({ immediate: true }); }
  startBrowserVideoStream();
  if (!due) scheduleViewportSync();
}

let es = null;
let retry = 0;
// The host this stream said is restarting, until its grace ends or it answers again.
let restarting = { slot: 0, until: 0 };
// Within the page's budget of long streams; over it the stream opens later.
const eventsLease = streamBudget().claim({ kind: 'events', onRevoke: () => connectEvents() });
eventsLease.onGrant = () => { if (viewRunning(bv) && !es) connectEvents(); };
function connectEvents() {
  disconnectEvents();
  if (typeof EventSource === 'undefined' || !viewRunning(bv)) return;
  if (!eventsLease.hold()) return;
  const src = new EventSource(profiledEventsUrl(bv.targetSlot, bv.clientId, bv.activeProfile));
  es = src;
  const read = (e) => { try { return JSON.parse(e.data); } catch { return null; } };
  src.addEventListener('status', (e) => { const d = read(e); if (applyStatus(d?.status && typeof d.status === 'object' ? d.status : d)) eventGen++; });
  src.addEventListener('tabs', (e) => {
    const d = read(e);
    if (!d || !statusForProfile(d, bv.activeProfile)) return;
    if (applyStatus({ ...bv.status, ...d, profileId: bv.activeProfile })) eventGen++;
  });
  src.addEventListener('dialog', (e) => { const d = read(e); bv.status = { ...bv.status, dialog: d?.dialog ?? d ?? null }; render(); });
  src.addEventListener('agent_pointer', (e) => { const d = read(e); if (d && statusForProfile(d, bv.activeProfile)) handleAgentPointer(d); });
  src.addEventListener('viewport', (e) => { const d = read(e); if (d && statusForProfile(d, bv.activeProfile)) handleViewportEvent(d); });
  src.addEventListener('focus', (e) => { const d = read(e); if (d && statusForProfile(d, bv.activeProfile)) onEditable(d.editable); });
  src.addEventListener('host_restarting', (e) => {
    // The host's word on this stream counts even before its main stream has told the registry.
    restarting = { slot: bv.targetSlot, until: Date.now() + parseRestartGraceMs(read(e)) };
    armResume(bv.targetSlot);
    abortBrowserStreamForRestart();
  });
  src.addEventListener('gone', () => { disconnectEvents(); renew(bv.targetSlot).then((ok) => { if (ok && viewRunning(bv)) connectEvents(); }); });
  src.onopen = () => { if (es === src && restarting.slot === bv.targetSlot) restarting = { slot: 0, until: 0 }; };
  src.onerror = () => {
    if (es !== src) return;
    src.close();
    es = null;
    clearTimeout(retry);
    retry = setTimeout(() => { if (viewRunning(bv)) connectEvents(); }, eventsRetryMs((restarting.slot === bv.targetSlot && restarting.until > Date.now()) || hosts.isHostRestarting(hosts.get(bv.targetSlot)), bv.streamPhase === 'live'));
  };
}
// A restarting host gets its own pace; a live picture keeps its place and
// wants its tabs and dialogs back soon.
export const eventsRetryMs = (restarting, live) => (restarting ? 1000 : live ? 800 : 2000);
function disconnectEvents() {
  clearTimeout(retry);
  es?.close();
  es = null;
  eventsLease.done();
}

// ---- commands ----

const post = (path, body) => api(path, profiledBody(body, bv.activeProfile), bv.targetSlot);

// The globe buttons read a host's browser from its overview summary: a
// status of that host keeps it current, so they do not flicker.
function patchSummary(slot, st) {
  hosts.patchHostRaw?.(slot, (ov) => ({ ...ov, browser: { ...(ov.browser || {}), connected: st.connected,
    screenLocked: st.screenLocked, agentControlled: st.agentControlled, sessions: st.sessions,
    agentSessions: st.agentSessions, mode: st.mode } }));
}

// A command's answer once it comes: applied while the view still shows the
// host it went to; for a host the view has left since, it only corrects
// that host's summary (and a failure there is no longer the user's concern).
function answerOf(slot, apply = applyStatus) {
  const here = () => slot === bv.targetSlot && viewRunning(bv);
  return {
    here,
    ok(raw) {
      if (here()) { apply(raw); return; }
      if (raw && typeof raw === 'object') patchSummary(slot, normalizeStatus(raw));
    },
    fail(title, err) { if (here()) toast(title, why(err)); },
  };
}

// A connect in flight is abandoned when the view goes to another host or profile.
let connectRun = 0;
function abandonConnect() { connectRun++; bv.connecting = false; }

export async function doConnect(url = '') {
  if (bv.connecting) return;
  const run = ++connectRun;
  bv.connecting = true;
  render();
  const body = { mode: 'managed' };
  if (url) body.url = url;
  const sid = paneSession();
  if (sid && hosts.at(sid) === bv.targetSlot) body.sessionId = sid;
  const answer = answerOf(bv.targetSlot, replyFrom(eventGen));
  let ok = false;
  try { answer.ok(await post('/api/browser/connect', body)); ok = true; } catch (err) { if (run === connectRun) answer.fail('无法连接浏览器', err); }
  if (run !== connectRun) return false;
  bv.connecting = false;
  render();
  return ok;
}

export async function doDisconnect(stopProcess = true) {
  bv.closeConfirm = false;
  const answer = answerOf(bv.targetSlot);
  try { answer.ok(await post('/api/browser/disconnect', { stopProcess })); } catch (err) { answer.fail('无法关闭浏览器', err); }
  render();
}

export function askDisconnect() {
  if (bv.status.agentControlled) { bv.closeConfirm = true; render(); return; }
  doDisconnect(true);
}

export async function doNav(action, url) {
  // The still frame shows the page being left: it goes now, not with the next frame.
  invalidateBrowserSharp(true);
  const answer = answerOf(bv.targetSlot);
  try {
    const r = await post('/api/browser/nav', url ? { action, url } : { action });
    if (r?.status) answer.ok(r.status);
    return true;
  } catch (err) { answer.fail('无法打开网页', err); return false; }
}

// A goto answers once the page has loaded: a blank tab shows the address
// asked for meanwhile, and gets its blank back when the goto fails.
function showPendingGoto(tabId, url) {
  const setUrl = (from, to) => {
    const tab = bv.status.tabs.find((t) => t.id === tabId);
    if (!tab || tab.url !== from) return;
    bv.status = { ...bv.status, activeUrl: bv.status.activeTargetId === tabId ? to : bv.status.activeUrl,
      tabs: bv.status.tabs.map((t) => (t.id === tabId ? { ...t, url: to } : t)) };
    render();
  };
  const blank = bv.status.tabs.find((t) => t.id === tabId)?.url || '';
  setUrl(blank, url);
  return () => setUrl(url, blank);
}

export async function doTab(action, fields = {}, { silent = false } = {}) {
  if ((action === 'activate' || action === 'new') && bv.streamPhase === 'live') thumbs.capture(bv.status.activeTargetId, { force: true });
  const answer = answerOf(bv.targetSlot);
  try { answer.ok(await post('/api/browser/tab', { action, ...fields })); } catch (err) { if (!silent) answer.fail('无法操作标签页', err); }
}

export async function doConfig(fields) {
  const answer = answerOf(bv.targetSlot);
  try { answer.ok(await post('/api/browser/config', fields)); } catch (err) { answer.fail('无法保存设置', err); }
}

export async function doDialog(accept, promptText) {
  if (bv.dialogBusy) return;
  bv.dialogBusy = true;
  // The answer is about the dialog of the host it went to: once the view
  // shows another host, that host's own dialog stays and nothing is told.
  const answer = answerOf(bv.targetSlot);
  try {
    await post('/api/browser/dialog', promptText == null ? { accept } : { accept, promptText });
    if (answer.here()) bv.status = { ...bv.status, dialog: null };
  } catch (err) {
    // The page answered or closed it meanwhile: nothing to tell.
    if (err?.status === 404 || err?.status === 409 || /没有.*弹窗|no dialog/i.test(err?.message || '')) { if (answer.here()) bv.status = { ...bv.status, dialog: null }; } else answer.fail('无法处理页面弹窗', err);
  }
  bv.dialogBusy = false;
  render();
}

// What the address bar or the start page's field asks for; answers whether
// it went through (undefined when there was nothing to send).
export function submitAddress(text) {
  const url = resolveStartInput(text);
  // Nothing typed: a closed browser opens (with its saved tabs); an open one
  // waits for an address.
  if (!url) {
    if (!bv.status.connected) doConnect();
    else $('browserPane')?.querySelector('.bw-start-input')?.focus();
    return;
  }
  if (!bv.status.connected) return doConnect(url);
  const active = bv.status.tabs.find((t) => t.id === bv.status.activeTargetId);
  const undo = active && isBlankTabUrl(active.url) ? showPendingGoto(active.id, url) : null;
  const slot = bv.targetSlot;
  return doNav('goto', url).then((ok) => { if (!ok && undo && slot === bv.targetSlot) undo(); return ok; });
}

// ---- profiles ----

// Another profile: its own browser, status, picture and events.
export function switchProfile(id, { connect = false } = {}) {
  if (id === bv.activeProfile && !connect) return;
  menu.holdBrowserSound();
  abandonConnect();
  stopBrowserVideoStream();
  resetAgentCursor();
  resetViewportKey();
  // The other profile's picture starts unzoomed, under no overlay of this one.
  resetZoom();
  resetRtcOverlayState();
  bv.activeProfile = id || DEFAULT_PROFILE;
  bv.status = normalizeStatus({ profileId: bv.activeProfile });
  bv.groupKey = '';
  bv.tabsDrawerOpen = false;
  bv.pendingAutoTab = null;
  thumbs.clear();
  if (!bv.open) return;
  connectEvents();
  fetchStatus(true);
  render();
  if (connect) doConnect();
}

const profiles = createProfileMenu(bv, {
  slot: () => bv.targetSlot,
  request: (path, body, slot) => api(path, body, slot),
  switchTo: (id, o) => switchProfile(id, o),
  resync: () => fetchStatus(false),
  toast: (title, err) => toast(title, why(err)),
  tip: (text) => tip(text, 'check'),
  rerender: () => render(),
  phone: () => narrow.matches,
  hosts: () => hosts.authed().map((e) => ({ slot: e.slot, name: e.name || hosts.hostName(e.slot), up: !!e.up })),
  openHost: (slot) => openBrowser(slot, { forceFull: bv.fullscreen }),
  pane: () => $('browserPane'),
});
export const openProfileMenu = (anchor) => profiles.openProfileMenu(anchor);
export const closeProfileMenu = () => profiles.closeProfileMenu();

// ---- tab pictures, the pane's edge, the Web Store hint ----

const thumbs = createBrowserThumbs(() => browserStageElement()?.querySelector('canvas'));
const grip = createWidthGrip(bv, {
  pane: () => $('browserPane'),
  split: () => (has('split.isActive') ? !!call('split.isActive') : false),
  onResized: () => scheduleViewportSync(),
});
const extHint = createExtensionHint(bv, { rerender: () => render() });

// ---- automatic opening ----

// The sessions whose agents control a browser, by host: the live status for
// the host the view shows, the overview's summary for the others.
function agentSessionsBySlot() {
  const out = new Map();
  for (const e of hosts.authed()) {
    if (!e.up) continue;
    const list = viewRunning(bv) && e.slot === bv.targetSlot && bv.status.connected ? bv.status.agentSessions : e.overview?.browser?.agentSessions;
    out.set(e.slot, new Set((Array.isArray(list) ? list : []).map(String)));
  }
  return out;
}

export function syncBrowserAutoOpen() {
  const bySlot = agentSessionsBySlot();
  pruneShown(bv.autoShownAgentSessions, new Set([...bySlot.values()].flatMap((x) => [...x])));
  const sid = paneSession();
  const slot = sid ? hosts.at(sid) : 0;
  const decision = autoOpenDecision({ sid, slot, agents: bySlot.get(slot), dismissed: dismissed(), shown: bv.autoShownAgentSessions,
    wide: paneFits.matches && !narrow.matches && !isShortLandscape(), popout: (has('split.isPopout') && !!call('split.isPopout')) || document.documentElement.classList.contains('tool-popout'),
    closing: bv.closing, open: bv.open, openSlot: bv.targetSlot, fullscreen: browserFullscreen() });
  if (!decision) return;
  bv.autoShownAgentSessions.add(sid);
  if (decision === 'mark') return;
  bv.pendingAutoTab = { sid, slot };
  openBrowser(slot, { auto: true });
}

// Once the status of an automatic opening arrives: the session's own tab.
function activateAutoTab() {
  const want = bv.pendingAutoTab;
  if (!want || want.slot !== bv.targetSlot || !bv.status.connected) return;
  const tab = sessionTab(bv.status.tabs, want.sid);
  if (!tab) return;
  bv.pendingAutoTab = null;
  if (tab.id !== bv.status.activeTargetId) doTab('activate', { targetId: tab.id }, { silent: true });
}

// ---- drawing ----

// The drawer of medium windows lies over a light scrim; a tap on it closes
// the panel (the browser keeps running). Side panes and full views have none.
let scrim = null;
function syncScrim(el = $('browserPane')) {
  if (!el) return;
  if (!scrim) {
    scrim = h('div', { class: 'bw-scrim', 'aria-hidden': 'true', onclick: () => closeBrowser({ manual: true }) });
    el.before(scrim);
  }
  scrim.hidden = !bv.open || el.classList.contains('is-full');
}

export function render() {
  const el = $('browserPane');
  if (!el || !bv.open) { syncScrim(el); return; }
  el.classList.toggle('is-full', bv.fullscreen || narrow.matches || isShortLandscape());
  syncScrim(el);
  drawBrowser(el, bv, {
    close: () => closeBrowser({ manual: true }), connect: doConnect, disconnect: askDisconnect, confirmDisconnect: () => doDisconnect(true),
    cancelConfirm: () => { bv.closeConfirm = false; render(); }, nav: doNav, tab: doTab, config: doConfig, dialog: doDialog,
    submit: submitAddress, rerender: render, stage: () => browserStageElement(), grip: () => grip.element(), extHint: () => extHint.card(),
    thumb: (id) => thumbs.get(id), favicon: (url) => faviconUrl(bv.targetSlot, url), profilePill: () => profiles.pill(), profileMenu: () => profiles.menu(), toggleFull: () => { bv.fullscreen = !bv.fullscreen; render(); emit('aux:changed'); },
    hostName: (slot) => hosts.hostName(slot), hostUp: (slot) => hosts.isUp(slot),
    openSession: (sid) => call('split.openFocus', sid),
    headTools: () => menu.headButtons({ compact: !browserFullscreen() || el.clientWidth < 760 }), dock: () => menu.renderDockControls(),
    popovers: () => menu.renderPopovers(), hostSwitch: () => menu.hostSwitch(),
  });
  renderRtcOverlay();
  renderBrowserBadges();
}

// Not connected, or a blank active tab: the start page shows instead of the stage.
const isStartPage = () => { const st = bv.status; const a = st.tabs.find((t) => t.id === st.activeTargetId); return !st.connected || !a || isBlankTabUrl(a.url); };

let stageReady = false;
function ensureStage() {
  if (stageReady) return;
  stageReady = true;
  initBrowserStage(bv, {
    rerender: () => render(), fetchStatus: (probe) => fetchStatus(probe), connect: () => doConnect(),
    isStartPage, onHintEvent: () => extHint.poke(),
    sessionBusy: (sid) => (hosts.mergedOverview().sessions || []).some((x) => (x.session || x.key) === sid && x.live && x.status === 'busy'),
    onFrame: (canvas) => {
      if (bv.pipActive) notifyRemotePipFrame(canvas);
      else if (!bv.tabsDrawerOpen) thumbs.capture(bv.status.activeTargetId);
    },
  });
  extHint.watch(browserStageElement());
  menu.bindBrowserMenu(bv, {
    rerender: () => render(), nav: (action) => doNav(action), disconnect: () => askDisconnect(), switchProfile: (id, o) => switchProfile(id, o),
    openOnHost: (slot) => openBrowser(slot, { forceFull: bv.fullscreen }),
    openProfileMenu: (anchor) => profiles.openProfileMenu(anchor),
    isStartPage,
    enterPip: () => enterBrowserPip(),
    canvas: () => browserStageElement()?.querySelector('canvas'),
  });
}

// The globe buttons of the panes, each for its own pane's session on that
// session's host: the view's live status for the host it shows, the host's
// overview summary for the others. A pane without a session follows the
// host the view would open on.
export function renderBrowserBadges() {
  const running = viewRunning(bv);
  for (const btn of document.querySelectorAll('#browserBtn, [data-ref="browserBtn"]')) {
    const cur = getPane(btn.closest('[data-pane]')?.dataset.pane || '')?.current || '';
    const sid = cur && !isNew(cur) && !isCreating(cur) ? cur : '';
    const slot = (sid && hosts.at(sid)) || (running ? bv.targetSlot : pickSlot());
    const summary = running && slot === bv.targetSlot ? bv.status : hosts.hostRawOf(slot)?.browser || null;
    const st = browserButtonState({ sid, slot, summary, viewSlot: bv.targetSlot, open: bv.open, pip: bv.pipActive });
    btn.classList.toggle('active', st.active);
    btn.classList.toggle('agent', st.agent);
    btn.classList.toggle('online', st.online);
    btn.title = st.title;
  }
}

// Escape's step for the view: its menus, confirmation, tab drawer and full
// screen first, then the view itself.
function escapeView() {
  if (!bv.open) return false;
  if (menu.closeMenus()) return true;
  if (profiles.isOpen()) profiles.closeProfileMenu();
  else if (bv.closeConfirm) { bv.closeConfirm = false; render(); } else if (bv.tabsDrawerOpen) { bv.tabsDrawerOpen = false; render(); } else if (bv.fullscreen && !narrow.matches) { bv.fullscreen = false; render(); } else closeBrowser({ manual: true });
  return true;
}

let wired = false;
export function wireBrowser() {
  if (wired) return;
  wired = true;
  document.addEventListener('visibilitychange', () => {
    if (!viewRunning(bv)) return;
    handleBrowserVisibilityChange();
    if (document.visibilityState === 'hidden') disconnectEvents(); else { connectEvents(); fetchStatus(false); }
  });
  narrow.addEventListener?.('change', () => { if (bv.open) render(); });
  // A window growing out of (or into) a short landscape shape is no longer
  // (or now) covered by the view: its layout follows, as at opening.
  shortLandscape.addEventListener?.('change', () => { if (bv.open) { render(); emit('aux:changed'); } });
  on('host:connected', (d) => { if (viewRunning(bv) && d?.slot === bv.targetSlot) { connectEvents(); fetchStatus(true); } });
  for (const ev of ['host:restarting', 'host:offline']) on(ev, (d) => armResume(d?.slot));
  // The start page and the host switch tell whether the host is up.
  for (const ev of ['host:offline', 'host:restart-expired']) on(ev, (d) => { if (bv.open && d?.slot === bv.targetSlot) render(); });
  on('host:reconnected', (d) => { if (viewRunning(bv) && d?.slot === bv.targetSlot && bv.resumeAfterRestart) fetchStatus(true); });
  for (const ev of ['host:overview', 'split:overview', 'render:side']) on(ev, () => { syncBrowserAutoOpen(); renderBrowserBadges(); });
  renderBrowserBadges();
  syncBrowserAutoOpen();
}

provideAll({
  'browser.escape': escapeView,
  'browser.open': (slot, opts) => openBrowser(slot, opts),
  'browser.isOpen': () => bv.open,
  'browser.targetSlot': () => bv.targetSlot,
  'browser.close': () => closeBrowser({ manual: true }),
  'browser.toggle': (slot) => toggleBrowser(slot),
  'browser.isFullscreen': browserFullscreen,
  'browser.closePane': () => closeBrowser(),
});
