// The hosts of the group as far as the request client needs them: the slot of
// the host that served the page, each host's boot id, and the hosts that no
// longer accept this device. The full host list and its live streams build on
// this.
import { call, emit, has, on, provideAll } from '../core/bus.js';
import { quotasFrom, shouldPreferLimit } from './providers.js';
import { getActivePaneState, isCreating, isNew, shelf, state } from '../core/state.js';
import { canAutoPair, canOpenLocal, isClientOnline, isDesktopShell, isHostApp, isMobileShell, onClientNetworkChange, wireOfflineDiagTap } from '../core/shell.js';
import { blank, load, narrow, storeJSON, storeRemove } from '../ui/ui.js';

const entries = new Map();
let root = 1;
let seq = 0;

const savedRestart = (slot) => {
  try {
    const until = Number(sessionStorage.getItem(`vesk.restarting.${slot}`)) || 0;
    if (until && until <= Date.now()) sessionStorage.removeItem(`vesk.restarting.${slot}`);
    return until > Date.now() ? until : 0;
  } catch { return 0; }
};

export function entry(slot) {
  let e = entries.get(slot);
  if (!e) {
    entries.set(slot, (e = { slot, id: '', name: '主机', os: '', added: 0, orderSeq: seq++, boot: '', up: false,
      denied: false, overview: null, seen: 0, stream: null, wait: 1000, restartingUntil: savedRestart(slot) }));
  }
  return e;
}
export const get = (slot) => entry(slot ?? root);
export const rootSlot = () => root;
// The host whose copy of the page runs (0: the copy packaged with a shell).
let page = null;
export const pageSlot = () => page ?? root;
export function setPageSlot(slot) { page = Number.isInteger(slot) && slot >= 0 ? slot : null; }
// The host that served the page is this computer when the page came over
// the loopback address or shows in that host's own desktop app: uploads to
// it get the larger limit the service allows its local entry.
const loopback = () => { try { return /^(127(\.\d+){3}|localhost|\[::1\])$/.test(location.hostname); } catch { return false; } };
export function setRootSlot(slot) {
  if (!Number.isInteger(slot) || slot <= 0) return;
  root = slot;
  entry(slot).local = loopback() || isHostApp();
}
function quiet(e) {
  e.stream?.close();
  e.stream = null;
  // Out of the budget of long streams, and no longer pulled in its place.
  e.lease?.done();
  if (e.parked) { clearInterval(e.parked); e.parked = 0; }
  e.probe?.abort?.();
  e.probe = null;
  for (const t of ['retry', 'offTimer', 'recoverTimer']) { clearTimeout(e[t]); e[t] = 0; }
  clearHostRestarting(e);
}
// The side bar shows only this host's sessions; null for all.
export const hostFilter = () => { const v = load('vesk.hostFilter', null); return Number.isInteger(v) && v > 0 ? v : null; };
export function setHostFilter(slot) {
  if (Number.isInteger(slot) && slot > 0) storeJSON('vesk.hostFilter', slot); else storeRemove('vesk.hostFilter');
}

export function deny(slot) {
  const e = entry(slot);
  if (e.denied) return;
  if (hostFilter() === slot) setHostFilter(null);
  quiet(e);
  Object.assign(e, { denied: true, up: false, overview: null });
  emit('host:denied', { slot });
}
export const all = () => [...entries.values()];

export const hostList = () => orderHosts(all());
export const authed = () => hostList().filter((e) => !e.denied);
export const hostName = (slot) => entries.get(slot)?.name || '主机';

// The group's host list (from "/hosts" or an overview): entries of slots that
// left are dropped, an entry whose host changed under its slot is rebuilt.
// Answers whether the slots or their hosts changed.
export function syncHosts(list) {
  if (!Array.isArray(list) || !list.length) return false;
  const key = () => [...entries.values()].map((e) => `${e.slot}:${e.id}`).sort().join();
  const before = key();
  const listed = new Map(list.filter((h) => Number(h?.slot) > 0).map((h) => [Number(h.slot), h]));
  for (const e of [...entries.values()]) {
    const h = listed.get(e.slot);
    if (!h || (h.id && e.id && h.id !== e.id)) {
      quiet(e);
      e.dropped = true;
      entries.delete(e.slot);
      emit('host:dropped', { slot: e.slot });
    }
  }
  const cache = load('vesk.hostCache', null)?.hosts || {};
  for (const [slot, h] of listed) {
    const fresh = !entries.has(slot);
    const e = entry(slot);
    if (fresh) {
      const c = cache[slot];
      if (c && (!h.id || c.id === h.id)) Object.assign(e, { id: c.id || '', name: c.name || '主机', os: c.os || '', added: c.added || 0 });
    }
    if (h.id) e.id = String(h.id);
    if (h.name) e.name = String(h.name);
    if (h.os) e.os = String(h.os);
    if (Number(h.added) > 0) e.added = Number(h.added);
  }
  const f = hostFilter();
  if (f !== null && !entries.has(f)) setHostFilter(null);
  // The computer the desktop app runs on pairs again by itself: the hosts'
  // news is the occasion to try once more (the pairing spaces its tries).
  if (entries.get(root)?.denied && canAutoPair() && call('live.isBooted')) call('live.recoverRootHost');
  return key() !== before;
}

export const mergedOverview = () => mergeOverviews(all(), root);

// Restart protection: never shortened, kept across a reload of the tab.
export function markHostRestarting(e, ms) {
  const until = Date.now() + ms;
  if (until <= (e.restartingUntil || 0)) return;
  e.restartingUntil = until;
  try { sessionStorage.setItem(`vesk.restarting.${e.slot}`, String(until)); } catch { /* private mode */ }
}
export function clearHostRestarting(e) {
  e.restartingUntil = 0;
  try { sessionStorage.removeItem(`vesk.restarting.${e.slot}`); } catch { /* private mode */ }
}
export const isHostRestarting = (e) => (e?.restartingUntil || 0) > Date.now();
// What the texts call restarting: inside the window while the host says so or
// is down, or while its stream is not open. A following window holds no
// stream of its own for most hosts: it goes by the holding window's word that
// the host's stream broke (`lostElsewhere`, until that window hears the host
// again). An up host still downloading an update is online.
export function isRestartingDisplay(e, now = Date.now()) {
  if (!((e?.restartingUntil || 0) > now)) return false;
  if (e.overview?.update?.phase === 'restarting' || !e.up) return true;
  if (has('live.isLeader') && !call('live.isLeader') && !e.lostElsewhere) return false;
  return e.stream?.readyState !== 1;
}

// The device's copy, written 3 s after the last change, and at once when the
// page goes (a reload soon after starts from it: its boot ids sign the first
// requests).
let saveTimer = 0;
function writeCache() {
  clearTimeout(saveTimer);
  saveTimer = 0;
  const out = {};
  for (const e of entries.values())
    if (e.overview && !e.denied) out[e.slot] = { id: e.id, name: e.name, os: e.os, added: e.added, seen: e.seen, raw: e.overview };
  storeJSON('vesk.hostCache', { overview: mergedOverview(), hosts: out });
}
export function saveCache() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(writeCache, 3000);
}
globalThis.addEventListener?.('pagehide', () => { if (saveTimer) writeCache(); });
// A device leaving forgets the copy: nothing pending writes it back.
on('device:leave', () => { clearTimeout(saveTimer); saveTimer = 0; });

provideAll({ 'hosts.get': get, 'hosts.rootSlot': rootSlot, 'hosts.deny': deny, 'hosts.renderBadge': () => renderBadge() });
on('render:badge', () => renderBadge());
// The device's network as a shell reports it or a reply tells, not only as
// the browser's own events say; host lines say "无网络连接" by it.
onClientNetworkChange(() => { renderBadge(); emit('render:hosts'); });

// ---- ordering and merging (pure: the live connection feeds them entries) ----

const rank = (e) => (e.denied ? 1 : e.up ? 0 : 2);

// Up and accepting hosts first, then refused ones, then offline ones; within
// a rank by the time they joined, then by when this page learned of them.
export function orderHosts(list) {
  return [...list].sort((a, b) => {
    if (rank(a) !== rank(b)) return rank(a) - rank(b);
    if (a.added > 0 && b.added > 0 && a.added !== b.added) return a.added - b.added;
    if ((a.orderSeq ?? 0) !== (b.orderSeq ?? 0)) return (a.orderSeq ?? 0) - (b.orderSeq ?? 0);
    return a.slot - b.slot;
  });
}

// Newest stamp first; on a tie the root host first, then by slot.
const byStamp = (parts, key, root) => [...parts].sort((a, b) =>
  (b.ov[key] || 0) - (a.ov[key] || 0) || (b.slot === root) - (a.slot === root) || a.slot - b.slot);

// The one overview the side bar shows, from every accepting host with an
// overview (`list`: entries with `slot`, `denied`, `up`, `overview`).
export function mergeOverviews(list, root) {
  const parts = list.filter((e) => !e.denied && e.overview)
    .map((e) => ({ slot: e.slot, ov: e.overview }))
    .sort((a, b) => (b.slot === root) - (a.slot === root) || a.slot - b.slot);
  const out = { replaced: {}, order: [], orderAt: 0, groups: [], groupsAt: 0, sessions: [] };
  for (const p of parts)
    for (const [from, to] of Object.entries(p.ov.replaced || {})) out.replaced[from] = { id: to, host: p.slot };

  const seen = new Set();
  for (const p of byStamp(parts, 'orderAt', root)) {
    for (const id of p.ov.order || []) if (!seen.has(id)) { seen.add(id); out.order.push(id); }
    out.orderAt = Math.max(out.orderAt, p.ov.orderAt || 0);
  }

  const groupSorted = byStamp(parts, 'groupsAt', root);
  const newest = groupSorted.length ? groupSorted[0].ov.groupsAt || 0 : 0;
  const byName = new Map();
  for (const p of groupSorted) {
    for (const g of p.ov.groups || []) {
      if (!g?.name) continue;
      let m = byName.get(g.name);
      if (!m) {
        m = { ...g, projects: [...(g.projects || [])] };
        byName.set(g.name, m);
        out.groups.push(m);
        continue;
      }
      for (const pr of g.projects || []) if (!m.projects.includes(pr)) m.projects.push(pr);
      if ((p.ov.groupsAt || 0) === newest && g.pinned !== undefined) m.pinned = g.pinned;
    }
  }
  for (const m of out.groups) if (!m.projects.length) delete m.projects;
  out.groupsAt = newest;

  // Orphans become top-level rows only once no up host can still bring their parent.
  const complete = list.every((e) => e.denied || !e.up || e.overview);
  let ids = null;
  const orphan = (r) => {
    if (!complete || !r.parent) return false;
    if (!ids) { ids = new Set(); for (const p of parts) for (const x of p.ov.sessions || []) ids.add(x.session || x.key); }
    return !ids.has(r.parent);
  };
  for (const p of parts) for (const r of p.ov.sessions || []) out.sessions.push(mergedRow(r, p.slot, orphan(r)));
  return out;
}

// The merged copy of a host's row, kept per row object: a row a patch left
// alone stays the same object, so the views redraw only the rows it brought.
const mergedRows = new WeakMap();
function mergedRow(r, slot, orphan) {
  let c = mergedRows.get(r);
  if (!c || c.slot !== slot) mergedRows.set(r, (c = { slot, row: null, orphan: null }));
  if (!orphan) return c.row || (c.row = { ...r, host: slot });
  if (!c.orphan) {
    c.orphan = { ...r, host: slot };
    delete c.orphan.parent;
    if (r.caps && typeof r.caps === 'object') c.orphan.caps = { ...r.caps, canPin: true };
  }
  return c.orphan;
}

// ---- texts and icons of hosts ----

const FORM_ICONS = { laptop: 'laptop', mini: 'macmini', tower: 'pc-case', server: 'server', monitor: 'monitor' };
export const hostIcon = (target) => FORM_ICONS[target?.overview?.form || target?.form] || 'monitor';
export function deviceIcon(name) {
  const n = String(name || '').toLowerCase();
  if (/pad|平板/.test(n)) return 'tablet';
  if (/phone|手机|pura|mate|nova|android|harmony/.test(n)) return 'smartphone';
  return 'monitor';
}

// The status line of a host (`ago` formats the time it was last seen).
export function hostLine(e, { online = true, ago = String, now = Date.now() } = {}) {
  if (e.denied) return '未授权';
  if (!online && !e.up) return '无网络连接';
  if (isRestartingDisplay(e, now)) return '正在重启更新…';
  const ov = e.overview;
  if (e.up && ov && Number(ov.api ?? 1) < 1) return ov.version ? `需要更新 ${ov.version}` : '需要更新';
  if (!e.up) return e.seen ? `已离线，${ago(e.seen)}在线` : '已离线';
  const live = (ov?.sessions || []).filter((r) => r.live).length;
  return live ? `在线，${live} 个会话开着` : '在线';
}

// ---- usage figures ----

// Every accepting host with quota figures.
export const hostQuotaEntries = () => authed().map((e) => ({ slot: e.slot, name: e.name, up: e.up, seen: e.seen, quotas: quotasFrom(e.overview) }))
  .filter((x) => x.quotas.length);

// Sections of the usage figures: buckets of one provider and account, grouped
// by the set of hosts they came from.
export function mergedHostQuotas(list = hostQuotaEntries(), now = Date.now()) {
  const buckets = [];
  for (const e of list) {
    for (const g of e.quotas) {
      let b = g.account ? buckets.find((x) => x.provider === g.provider && x.account === g.account) : null;
      if (!b) buckets.push((b = { provider: g.provider, name: g.name, plan: g.plan, account: g.account, hosts: [], limits: {}, from: {} }));
      if (!b.hosts.includes(e.slot)) b.hosts.push(e.slot);
      for (const l of g.limits) {
        if (!l?.label) continue;
        if (shouldPreferLimit(l, b.limits[l.label], { nextHost: e, heldHost: b.from[l.label], now })) {
          b.limits[l.label] = l;
          b.from[l.label] = e;
        }
      }
    }
  }
  const names = new Map(list.map((e) => [e.slot, e.name || '主机']));
  const sections = new Map();
  for (const b of buckets) {
    delete b.from;
    const key = [...b.hosts].sort((x, y) => x - y).join(',');
    if (!sections.has(key)) sections.set(key, { hosts: [...b.hosts].sort((x, y) => x - y), buckets: [] });
    sections.get(key).buckets.push(b);
  }
  const all = list.length;
  const out = [...sections.values()].map((s) => ({ ...s, title: s.hosts.map((x) => names.get(x)).join('、') }));
  out.sort((a, b) => (b.hosts.length === all) - (a.hosts.length === all));
  if (out.length === 1 && all > 1 && out[0].hosts.length === all) out[0].title = '订阅';
  return out;
}

const focusedRow = () => {
  const id = getActivePaneState()?.current;
  return id ? row(id) : null;
};
const focusedHostRaw = () => entries.get(focusedRow()?.host)?.overview || entries.get(mainSlot())?.overview || null;
export const limitsOf = () => focusedHostRaw()?.limits || null;
export const quotasOf = () => quotasFrom(focusedHostRaw());
export const isAgentDisabledOn = (raw, kind) => (raw?.disabledAgents || []).includes(kind);
export const agentsOn = (raw) => (raw?.agents || []).filter((a) => !isAgentDisabledOn(raw, a.kind));

// ---- where sessions live ----

export const mainSlot = () => {
  const r = entries.get(root);
  if (r && !r.denied) return root;
  return authed()[0]?.slot ?? root;
};
export const isUp = (slot) => !!entries.get(slot)?.up;
export const allDown = () => authed().every((e) => !e.up);
export const anyUp = () => {
  const m = mainSlot();
  if (isUp(m)) return m;
  return authed().find((e) => e.up)?.slot ?? m;
};
export const many = () => authed().length > 1;
export const hostRawOf = (slot) => entries.get(slot)?.overview || null;
// A controlled edit of one host's overview record (an object merged in, or a
// function handed the record), merged again so every reader sees it before
// the next overview arrives.
export function patchHostRaw(slot, patch) {
  const e = entries.get(slot);
  if (!e) return null;
  const was = e.overview || {};
  const next = typeof patch === 'function' ? patch({ ...was }) ?? was : { ...was, ...patch };
  e.overview = next;
  emit('host:overview', {});
  return next;
}
// Files open with the computer's own applications only in its own desktop
// application, and only for its own sessions.
export const opensHere = (slot) => canOpenLocal() && slot === pageSlot();

// The page runs on this host's own screen (its desktop shell, or a loopback
// address on a wide screen): its computer view would show itself.
export function ownScreen(slot) {
  const loop = (() => { try { return /^(127(\.\d+){3}|localhost|\[::1\])$/.test(location.hostname); } catch { return false; } })();
  return slot === pageSlot() && (isDesktopShell() || (loop && !narrow.matches && !isMobileShell()));
}

// Sessions created a moment ago, before their host's overview lists them.
export const hostHint = new Map();

export function row(id) {
  if (!id) return null;
  const r = (state.overview?.sessions || []).find((x) => x.session === id || x.key === id);
  return r || shelf.get(id) || null;
}
export const directParentId = (r) => r?.directParent || r?.parent || '';
export const directParentOf = (id) => row(directParentId(row(id)));

export function at(id) {
  if (isNew(id)) return call('create.newHost') ?? mainSlot();
  if (isCreating(id)) return call('create.creatingHost') ?? mainSlot();
  return row(id)?.host ?? hostHint.get(id) ?? mainSlot();
}

// ---- sessions read a moment ago ----

export const RECENT_READ_MS = 5000;
const recentRead = new Map(); // id -> until

function readRows(ov, id) {
  if (!ov?.sessions?.some((r) => (r.session === id || r.key === id) && r.unread)) return ov;
  return { ...ov, sessions: ov.sessions.map((r) => ((r.session === id || r.key === id) && r.unread ? { ...r, unread: false } : r)) };
}

// Marks a session read everywhere the page keeps a copy, and keeps it read
// for a few seconds against overviews that were built before the mark.
export function markSessionReadInStore(id, now = Date.now()) {
  if (!id) return;
  for (const e of entries.values()) if (e.overview) e.overview = readRows(e.overview, id);
  if (state.overview) state.overview = readRows(state.overview, id);
  if (state.raw) state.raw = readRows(state.raw, id);
  recentRead.set(id, now + RECENT_READ_MS);
}
export const clearRecentRead = (id) => recentRead.delete(id);

// A read mark the service refused: the session is unread again in every copy.
export function unmarkSessionReadInStore(id) {
  if (!id) return;
  recentRead.delete(id);
  const unreadRows = (ov) => (!ov?.sessions?.some((r) => (r.session === id || r.key === id) && !r.unread) ? ov
    : { ...ov, sessions: ov.sessions.map((r) => ((r.session === id || r.key === id) && !r.unread ? { ...r, unread: true } : r)) });
  for (const e of entries.values()) if (e.overview) e.overview = unreadRows(e.overview);
  if (state.overview) state.overview = unreadRows(state.overview);
  if (state.raw) state.raw = unreadRows(state.raw);
}

// An arriving overview with the recent marks applied (a new object when changed).
export function suppressRecentReadInOverview(ov, now = Date.now()) {
  if (!ov?.sessions || !recentRead.size) return ov;
  let out = ov;
  for (const [id, until] of [...recentRead]) {
    if (until <= now) { recentRead.delete(id); continue; }
    // Another host's overview knows nothing of it: the mark still holds.
    const r = ov.sessions.find((x) => x.session === id || x.key === id);
    if (!r) continue;
    if (!r.unread || (r.live && r.status === 'busy')) { recentRead.delete(id); continue; }
    out = readRows(out, id);
  }
  return out;
}

// ---- badge and empty states ----

// The settings button: offline, needing attention, open, and its title.
export function badgeState({ online = true, settingsOpen = false, newer = false, sibling = false, now = Date.now() } = {}) {
  const list = authed();
  const off = list.length > 0 && !online;
  const tooOld = list.some((e) => e.up && Number(e.overview?.api ?? 1) < 1);
  const restartingNames = list.filter((e) => (e.restartingUntil || 0) > now).map((e) => e.name || '主机');
  let title = '设置';
  if (off) title = '无网络连接';
  else if (restartingNames.length) title = `${restartingNames.join('、')}正在重启更新…`;
  else if (!anyHostKnown() && anyRestartingSaved()) title = '正在重启更新…';
  else if (newer) title = '有新版本';
  return { off, attn: !off && (newer || sibling || tooOld), on: settingsOpen, title };
}

export function anyRestartingSaved(now = Date.now()) {
  try {
    for (let i = 0; i < sessionStorage.length; i++) {
      const k = sessionStorage.key(i);
      if (k?.startsWith('vesk.restarting.') && Number(sessionStorage.getItem(k)) > now) return true;
    }
  } catch { /* storage refused */ }
  return false;
}
export const anyHostRestarting = () => authed().some(isHostRestarting);
// A host the page has heard of, from the group's list or the device's copy
// (the request client makes a bare entry for the serving host on its own).
const anyHostKnown = () => authed().some((e) => e.id || e.overview);

export function renderBadge() {
  const btn = typeof document !== 'undefined' ? document.getElementById('settingsBtn') : null;
  if (!btn) return;
  const settings = document.getElementById('settings');
  const b = badgeState({
    online: isClientOnline(), settingsOpen: !!settings && !settings.hidden,
    newer: !!call('settings.outdated'),
    // Fernhop is offered per host: any host here that could take it.
    sibling: authed().some((e) => e.up && !!call('check.mpOffer', e.overview)),
  });
  btn.classList.toggle('off', b.off);
  btn.classList.toggle('attn', b.attn);
  btn.classList.toggle('on', b.on);
  btn.title = b.title;
  btn.setAttribute('aria-label', b.title);
  const dot = btn.querySelector('.badge-dot');
  if (dot) dot.hidden = !(b.off || b.attn);
}

// The state a pane shows when its host cannot be reached.
export function unreachable({ online = isClientOnline(), onRetry } = {}) {
  const act = (cut) => ({ label: '重试', run: (e) => onRetry?.(e?.currentTarget), cut });
  // A reload inside a restart window may not know its hosts yet: the window
  // the tab kept still says what is going on.
  const restarting = anyHostRestarting() || (!anyHostKnown() && anyRestartingSaved());
  let el;
  if (!online) el = blank('offline', '无网络连接', '联网后自动恢复', { action: act('net') });
  else if (restarting) el = blank('host', '正在重启更新…', '更新完成后将自动恢复连接');
  else el = blank('host', '电脑已离线', '连接中断，请检查网络后重试', { action: act('offline') });
  el.dataset.cut = !online ? 'net' : restarting ? 'restarting' : 'offline';
  const retryBtn = el.querySelector('button');
  if (retryBtn) wireOfflineDiagTap(retryBtn);
  return el;
}
export const offlineNote = () => blank('offline', '无网络连接', '', { small: true });
