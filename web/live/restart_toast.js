// A host's announced restart as a quiet held notice for the host the user is
// looking at, and "reconnected" once it is back. Hosts out of view restart
// silently; their status line still says so.
import { call, emit, on } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { getActivePaneState, isCreating, isNew, isTrust, state } from '../core/state.js';
import { clearHeldTip, currentHeldTipTag, holdTip, tip } from '../ui/ui.js';

export const DEFAULT_GRACE_MS = 25000;

// The announced grace clamped to 1..60 s; 25 s when missing or not positive.
export function parseRestartGraceMs(data) {
  const g = Number(data?.graceMs);
  if (!Number.isFinite(g) || g <= 0) return DEFAULT_GRACE_MS;
  return Math.min(60000, Math.max(1000, Math.round(g)));
}

// "trust-<slot>-<pid>" names its host.
export const parseTrustHostSlot = (key) => (isTrust(key) ? Number(key.split('-')[1]) : 0);

// The focused pane's host: for an empty slot or the new-session page the
// host chosen there, for a trust row the slot in its key, else the session's.
export function focusedHostSlot(id, { newHost, creatingHost, rows = [], root }) {
  if (!id || isNew(id)) return newHost || root;
  if (isCreating(id)) return creatingHost || newHost || root;
  if (isTrust(id)) return parseTrustHostSlot(id);
  return rows.find((r) => r.session === id || r.key === id)?.host || root;
}
export const resolveFocusedHostSlot = () => focusedHostSlot(getActivePaneState()?.current, {
  newHost: call('create.newHost'), creatingHost: call('create.creatingHost'), rows: state.overview?.sessions || [], root: hosts.rootSlot() });

// The hosts the user looks at: the focused pane's, and the targets of an
// open computer or browser view.
export const viewedHostSlots = ({ focused, computer, browser }) => new Set([focused, computer, browser].filter((x) => x));
export const isViewingHostSlot = (slot) => viewedHostSlots({ focused: resolveFocusedHostSlot(),
  computer: call('computer.isOpen') ? call('computer.targetSlot') : 0, browser: call('browser.isOpen') ? call('browser.targetSlot') : 0 }).has(slot);

const tracked = new Map(); // slot -> {boot, until, timer}
const tag = (slot) => `host-restart:${slot}`;
const label = (e) => (e?.name && e.name !== '主机' ? e.name : '电脑');

export function notifyHostRestarting(slot, { grace } = {}) {
  const e = hosts.all().find((x) => x.slot === slot);
  if (!e || e.denied) return;
  const ms = parseRestartGraceMs({ graceMs: grace });
  hosts.markHostRestarting(e, ms);
  hosts.renderBadge();
  const until = e.restartingUntil;
  let t = tracked.get(slot);
  if (!t) tracked.set(slot, (t = { boot: e.boot, until, timer: 0 }));
  t.until = Math.max(t.until, until);
  clearTimeout(t.timer);
  t.timer = setTimeout(() => {
    tracked.delete(slot);
    hosts.clearHostRestarting(e);
    // Not back within the grace: offline, told as any host going offline is
    // (the connection's own offline timer then tells the other windows).
    if (e.stream?.readyState !== 1 && e.up) {
      e.up = false;
      emit('host:offline', { host: e, slot: e.slot });
      call('live.applyOverview', hosts.mergedOverview());
    }
    clearHeldTip(tag(slot));
    emit('host:restart-expired', { slot });
    emit('render:hosts');
    hosts.renderBadge();
  }, Math.max(0, t.until - Date.now()));
  emit('host:restarting', { slot, graceMs: ms, until: t.until });
  if (isViewingHostSlot(slot)) holdTip(`${label(e)} 正在重启…`, 'refresh', { maxMs: Math.max(1000, t.until - Date.now()), tag: tag(slot) });
}

// `shown`: the host's held notice was up before tracking ended, so the
// user who saw it hears that the host is back even after looking away.
function back(e, rebooted, shown = currentHeldTipTag() === tag(e.slot)) {
  if (isViewingHostSlot(e.slot) || shown) tip(`${label(e)} 已重新连接`, 'check');
  emit('host:reconnected', { slot: e.slot, rebooted });
}

function untrack(slot) {
  const t = tracked.get(slot);
  if (t) clearTimeout(t.timer);
  tracked.delete(slot);
  clearHeldTip(tag(slot));
}

export function handleHostOverviewForRestartToast({ host: e, was, hadRestarting, rebooted }) {
  if (!e) return;
  if (e.overview?.update?.phase === 'restarting') { notifyHostRestarting(e.slot, { grace: DEFAULT_GRACE_MS }); return; }
  const t = tracked.get(e.slot);
  if (t) {
    if (rebooted || !was || !t.boot || t.boot !== e.boot) {
      const shown = currentHeldTipTag() === tag(e.slot);
      untrack(e.slot);
      hosts.clearHostRestarting(e);
      back(e, rebooted, shown);
    }
  } else if (hadRestarting && (rebooted || !was)) {
    hosts.clearHostRestarting(e);
    back(e, rebooted);
  }
}

let wired = false;
export function wireRestartToast() {
  if (wired) return;
  wired = true;
  on('host:overview', handleHostOverviewForRestartToast);
  on('host:denied', ({ slot }) => { untrack(slot); const e = hosts.all().find((x) => x.slot === slot); if (e) hosts.clearHostRestarting(e); });
  on('host:dropped', ({ slot }) => untrack(slot));
}
