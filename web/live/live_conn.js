// One event stream per host: full overviews and patches kept current against
// the stream's own base, a broken stream reconnected with back-off and its
// host declared offline only after a grace, so a short drop never blanks the
// list. A new stream always starts without a base: until its first full
// overview arrives, a patch is answered with a whole fetch, never applied to
// a list of an earlier stream.
import { call, emit, on, provideAll } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { createLiveBus } from './live_bus.js';
import { applyOverviewPatch, applyStreamDelta, nextWait, reconnectDelay } from './live_delta.js';
import { api, renew } from '../core/net.js';
import { streamBudget } from '../core/stream_budget.js';
import { notifyHostRestarting, wireRestartToast } from './restart_toast.js';
import { getActivePaneState, isCreating, isNew, isTrust, panes } from '../core/state.js';
import { markClientOffline } from '../core/shell.js';
import { waitingListFor } from '../composer/thread_queue.js';
import { toast } from '../ui/ui.js';

export const INITIAL_RETRY_MS = 1000;
export const RESTART_GRACE_MS = 35000;
export const PROBE_TIMEOUT = 8000;
export const OFFLINE_AFTER_MS = 6000;

const restarting = (e) => e.restartingUntil > Date.now();
const clear = (e, key) => { if (e[key]) { clearTimeout(e[key]); e[key] = 0; } };

function mark() {
  if (!leading()) { document.documentElement.dataset.live = 'follower'; return; }
  const list = hosts.authed();
  const open = list.some((e) => e.stream?.readyState === 1);
  document.documentElement.dataset.live = open ? 'open' : list.some((e) => restarting(e)) ? 'restarting' : 'down';
}

const WORKING = new Set(['working', 'downloading', 'installing', 'restarting']);
export const isUpdateWorkingPhase = (phase) => WORKING.has(phase);
export const MIN_API = 1;

// Once per host and page load: a host too old for this page says so.
function tellTooOld(e, ov) {
  if (e.oldTold || Number(ov.api ?? MIN_API) >= MIN_API) return;
  e.oldTold = true;
  const name = e.name && e.name !== '主机' ? e.name : '';
  toast(name ? `「${name}」需要更新` : '电脑上的 Vesk 需要更新', '该电脑上的 Vesk 版本较旧，部分功能暂不可用，请前往该电脑更新至最新版');
}

// Takes a host's overview into its entry; answers what changed. The boot
// fills entries this way before anything is drawn.
export function absorb(e, ov0, fromBus = false) {
  const was = e.up;
  // The boot id of the overview held so far: the request that brought this
  // one has already put the new id into the entry for its signatures.
  const oldBoot = e.overview?.boot ? String(e.overview.boot) : e.boot;
  const oldVersion = e.overview?.version;
  const oldForm = e.overview?.form;
  const hadRestarting = restarting(e) || e.overview?.update?.phase === 'restarting';
  const ov = hosts.suppressRecentReadInOverview(ov0);
  e.overview = ov;
  e.seen = Date.now();
  if (ov.boot) e.boot = String(ov.boot);
  e.up = true;
  const rebooted = !!(oldBoot && ov.boot && String(ov.boot) !== oldBoot) || !!(oldVersion && ov.version && oldVersion !== ov.version);
  if (isUpdateWorkingPhase(ov.update?.phase)) hosts.markHostRestarting(e, RESTART_GRACE_MS);
  else if (rebooted || (!was && !oldBoot) || !hadRestarting) hosts.clearHostRestarting(e);
  if (!fromBus) tellTooOld(e, ov);
  const listed = Array.isArray(ov.hosts) ? ov.hosts : ov.host ? [ov.host] : null;
  const changed = listed ? hosts.syncHosts(listed) : false;
  return { was, rebooted, hadRestarting, oldForm, changed };
}

// A host's overview arrived (from its stream, a probe or a fallback fetch).
export function onHost(e, ov0, fromBus = false) {
  const { was, rebooted, hadRestarting, oldForm, changed } = absorb(e, ov0, fromBus);
  const ov = e.overview;
  if (changed && booted) connect(false);
  hosts.saveCache();
  call('live.applyOverview', hosts.mergedOverview());
  emit('host:overview', { host: e, was, hadRestarting, rebooted });
  if (!was || rebooted || hadRestarting !== restarting(e)) { hosts.renderBadge(); call('sheet.render'); }
  if (!was || rebooted) emit('host:connected', { host: e, slot: e.slot });
  else if (oldForm !== ov.form) emit('render:hosts');
  if (!fromBus) e.toldUp = true;
  if (!fromBus) publishOverview({ kind: 'overview', slot: e.slot, id: e.id, name: e.name, seen: e.seen, boot: e.boot,
    restartingUntil: e.restartingUntil, raw: ov });
  mark();
}

// The whole overview once (one fetch at a time per host) when a patch did not
// fit. Patches that come meanwhile fit neither the old base nor the fetched
// one, so they reopen the stream, which starts with a full overview.
async function fallback(e, es) {
  if (e.patchFallback) { e.patchMissed = true; return; }
  e.patchFallback = true;
  e.patchMissed = false;
  try {
    const ov = await api('/api/sessions', undefined, e.slot);
    if (e.stream !== es) return;
    e.base = ov;
    onHost(e, ov);
  } catch { /* the stream's next overview or the reconnection heals it */ } finally {
    e.patchFallback = false;
    if (e.patchMissed && e.stream === es) connectHost(e, true);
    e.patchMissed = false;
  }
}

// The grace runs from the first failure: failed probes meanwhile do not
// push it back.
function offlineLater(e) {
  if (e.offTimer) return;
  const wait = Math.max(OFFLINE_AFTER_MS, (e.restartingUntil || 0) - Date.now());
  e.offTimer = setTimeout(() => {
    e.offTimer = 0;
    if (e.stream?.readyState === 1) return;
    if (restarting(e)) { offlineLater(e); return; }
    // The restart notice may have marked it down at the end of its window
    // already: the other windows still hear it here, once.
    if (!e.up) { if (e.toldUp && leading()) { e.toldUp = false; publish({ kind: 'down', slot: e.slot, restartingUntil: e.restartingUntil }); } return; }
    e.up = false;
    emit('host:offline', { host: e, slot: e.slot });
    e.toldUp = false;
    publish({ kind: 'down', slot: e.slot, restartingUntil: e.restartingUntil });
    call('live.applyOverview', hosts.mergedOverview());
    mark();
  }, wait);
}

function broken(e) {
  e.stream?.close();
  e.stream = null;
  e.base = null;
  if (!leading()) {
    // A follower's own stream follows a session; the leader watches the host.
    if (e.up && !e.retry) {
      const delay = reconnectDelay(e.wait || INITIAL_RETRY_MS);
      e.wait = nextWait(e.wait, restarting(e));
      e.retry = setTimeout(() => { e.retry = 0; connectHost(e, true); }, delay);
    }
    return;
  }
  offlineLater(e);
  // The other windows may not know of the restart this window expects (an
  // update started here): they say it restarts too, not that it is online.
  if (restarting(e)) publish({ kind: 'restarting', slot: e.slot, restartingUntil: e.restartingUntil });
  mark();
  reconnect(e, false);
}

const parse = (m) => { try { return JSON.parse(m.data); } catch { return null; } };

// A pane that can ride on its host's stream: it shows a loaded session of
// that host, not a page of its own or a stretch the user jumped to.
export function followable(p, slot) {
  const id = p?.current;
  // Not before the pane's first read: a stream from offset 0 would replay the whole transcript.
  if (!id || isNew(id) || isCreating(id) || isTrust(id) || p.agent || p.apart || !p.loaded) return false;
  return hosts.at(id) === slot;
}
export function isPaneInView(p) {
  if (typeof document === 'undefined' || !p?.paneId) return true;
  const el = document.querySelector(`[data-pane="${CSS.escape(p.paneId)}"]`);
  return !el || !el.hidden;
}

// The focused pane when it shows a session of this host, else the first visible pane that does.
export function watchedPane(e) {
  const f = getActivePaneState();
  if (followable(f, e.slot)) return f;
  for (const p of panes.values()) if (p !== f && isPaneInView(p) && followable(p, e.slot)) return p;
  return null;
}

export function streamUrl(slot, session, after) {
  if (!session) return `/h/${slot}/api/events?proto=2`;
  const q = new URLSearchParams({ after: String(after || 0), proto: '2' });
  return `/h/${slot}/api/sessions/${encodeURIComponent(session)}/events?${q}`;
}

// Host streams count in the page's budget of long streams: the one that
// follows a shown session ranks with the views, the others after them. A
// host over the budget is pulled every few seconds instead, until a
// connection is its again.
export const PARKED_PULL_MS = 5000;
function leaseOf(e) {
  if (!e.lease) {
    e.lease = streamBudget().claim({ kind: 'live', onRevoke: () => park(e) });
    e.lease.onGrant = () => { if (e.parked) { unpark(e); connectHost(e, true); } };
  }
  return e.lease;
}
function park(e) {
  if (e.stream) { e.stream.close(); e.stream = null; }
  clear(e, 'retry');
  clear(e, 'offTimer');
  if (e.parked) return;
  e.parked = setInterval(() => pullParked(e), PARKED_PULL_MS);
  pullParked(e);
}
export function unpark(e) {
  if (e.parked) clearInterval(e.parked);
  e.parked = 0;
}
async function pullParked(e) {
  if (!leading() || e.denied || e.dropped) return;
  try {
    const ov = await api('/api/sessions', undefined, e.slot);
    if (e.parked && leading()) { clear(e, 'offTimer'); e.base = null; onHost(e, ov); }
  } catch {
    if (e.parked && e.up) offlineLater(e);  // the next pull, or the stream once it may open
  }
}

// A host that is back before it was declared down sends no `host:connected`:
// the panes of it left on a lost-connection or network-error card reopen
// once its stream has held for a moment, and the same panes at most once in
// a while (a host whose reads still fail must not be hammered).
export const RECOVER_AFTER_MS = 150;
export const RECOVER_AGAIN_MS = 1500;
function recoverLater(e, es) {
  clear(e, 'recoverTimer');
  e.recoverTimer = setTimeout(() => {
    e.recoverTimer = 0;
    if (e.stream !== es || es.readyState !== 1) return;
    const lost = call('thread.lostPanes', e.slot) || [];
    if (!lost.length) return;
    const key = lost.map((p) => `${p.paneId}\u0000${p.current}`).sort().join('\u0001');
    if (key === e.recoverKey && Date.now() - (e.recoverAt || 0) < RECOVER_AGAIN_MS) return;
    e.recoverKey = key;
    e.recoverAt = Date.now();
    call('thread.reopenLost', lost);
  }, RECOVER_AFTER_MS);
}

export function connectHost(e, fresh = false) {
  openHost(e, fresh);
  // The pane may have come from a session of another host: that host's
  // stream follows what the panes show now (a follower closes it).
  for (const o of hosts.authed()) if (o !== e && o.stream && o.watching && watchedPane(o)?.current !== o.watching) openHost(o, false);
}

function openHost(e, fresh) {
  if (!e || e.denied || e.dropped) return;
  const pane = watchedPane(e);
  const watching = pane?.current || '';
  // A follower holds only the streams of sessions its own panes show.
  if (!leading() && !watching) {
    if (e.stream) { e.stream.close(); e.stream = null; }
    unpark(e);
    e.lease?.done();
    return;
  }
  const lease = leaseOf(e);
  const kind = watching ? 'watch' : 'live';
  if (lease.kind !== kind) { lease.kind = kind; if (lease.wanting) streamBudget().replan(); }
  if (!lease.hold()) { e.watching = watching; park(e); return; }
  unpark(e);
  if (!fresh && e.stream && e.stream.readyState !== 2 && (e.watching || '') === watching) return;
  clear(e, 'retry');
  e.stream?.close();
  const es = new EventSource(streamUrl(e.slot, watching, pane?.end));
  e.stream = es;
  e.watching = watching;
  e.streamAt = Date.now();
  e.base = null;
  const mine = (fn) => (m) => { if (e.stream === es) fn(m); };
  es.onopen = mine(() => {
    // A host's stream got through: whatever a relay said before, the device is online.
    markClientOffline(false);
    e.wait = INITIAL_RETRY_MS;
    clear(e, 'offTimer');
    mark();
    recoverLater(e, es);
  });
  es.addEventListener('overview', mine((m) => {
    const ov = parse(m);
    if (!ov) return;
    e.base = ov;
    if (leading()) onHost(e, ov);
  }));
  es.addEventListener('overview_patch', mine((m) => {
    const next = e.base && applyOverviewPatch(e.base, parse(m));
    if (!next) { fallback(e, es); return; }
    e.base = next;
    if (leading()) onHost(e, next);
  }));
  wireSessionEvents(es, e, mine);
  es.addEventListener('gone', mine(async () => {
    es.close();
    e.stream = null;
    if (await renew(e.slot).catch(() => false)) connectHost(e, true);
    else broken(e);
  }));
  es.addEventListener('host_restarting', mine((m) => {
    const d = parse(m) || {};
    notifyHostRestarting(e.slot, { grace: d.graceMs });
    publish({ kind: 'restarting', slot: e.slot, restartingUntil: e.restartingUntil, graceMs: d.graceMs, explicit: true });
    broken(e);
    // Its status lines say so now, not only once an overview or the grace comes.
    if (leading()) emit('render:hosts');
  }));
  // The browser's own retry would skip the back-off and the offline grace.
  es.onerror = mine(() => broken(e));
}

// The last live fragment per session, which deltas extend.
const fragments = new Map();
export const fragmentOf = (session) => fragments.get(session) ?? null;

// The events that carry one session's items, queue and live reply; shared by
// host streams and the secondary panes' own streams.
export function wireSessionEvents(es, e, mine) {
  for (const name of ['items', 'queue'])
    es.addEventListener(name, mine((m) => { const d = parse(m); if (d) emit(`live:${name}`, { host: e, ...d }); }));
  es.addEventListener('stream', mine((m) => {
    const d = parse(m);
    if (!d) return;
    if (d.streaming) fragments.set(d.session, d.streaming); else fragments.delete(d.session);
    emit('live:stream', { host: e, ...d });
  }));
  es.addEventListener('stream_delta', mine((m) => {
    const d = parse(m);
    if (!d?.session) return;
    const next = applyStreamDelta(fragments.get(d.session) ?? null, d);
    if (next) fragments.set(d.session, next); else fragments.delete(d.session);
    emit('live:stream', { host: e, session: d.session, streaming: next });
  }));
  es.addEventListener('reset', mine((m) => emit('live:reset', { host: e, ...(parse(m) || {}) })));
}

// Probing the host's overview tells a host that is back from one still gone.
// Settles once the probe has its answer.
async function probe(e) {
  if (e.probe) return;
  const ctl = new AbortController();
  e.probe = ctl;
  e.probeAt = Date.now();
  const timer = setTimeout(() => ctl.abort(), PROBE_TIMEOUT);
  try {
    const ov = await api('/api/sessions', undefined, e.slot, true, ctl.signal);
    if (e.probe !== ctl) return;
    clear(e, 'offTimer');
    onHost(e, ov);
    if (!e.stream || e.stream.readyState === 2) connectHost(e, true);
  } catch {
    if (e.probe !== ctl) return;
    emit('render:badge');
    if (e.up) offlineLater(e);
    e.probe = null;
    if (!e.retry && (!e.stream || e.stream.readyState === 2)) reconnect(e, false);
    return;
  } finally {
    clearTimeout(timer);
  }
  e.probe = null;
}

export const needsReconnect = (e) => !e.denied && !(e.parked && e.up) &&
  (!e.up || !e.stream || e.stream.readyState === 2 || (e.stream.readyState === 0 && Date.now() - e.streamAt > 2000));

// At once: answers the probe, which settles with its answer.
export function reconnect(e, immediate) {
  if (!e || e.denied || !leading()) return undefined;
  if (immediate) {
    clear(e, 'retry');
    e.probe?.abort();
    e.probe = null;
    if (e.stream && (e.stream.readyState !== 1 || !e.up)) { e.stream.close(); e.stream = null; }
    return probe(e);
  }
  if (e.probe || e.retry) return undefined;
  const delay = reconnectDelay(e.wait || INITIAL_RETRY_MS);
  e.wait = nextWait(e.wait, restarting(e));
  e.retry = setTimeout(() => { e.retry = 0; probe(e); }, delay);
  return undefined;
}

let booted = false;
export const isBooted = () => booted;
// Only the boot marks the page booted: a view asking for streams before
// that (the new-session page opened from the address) must neither open
// them nor make the boot's own retries look finished.
export function markBooted() { booted = true; }
export function connect(fresh = false) {
  if (!booted) return false;
  for (const e of hosts.authed()) connectHost(e, fresh);
  document.documentElement.dataset.booted = '1';
  if (leading()) bus?.publishSnapshot();
  mark();
  return true;
}

// ---- several windows: only the leader holds the streams ----

let bus = null;
const leading = () => !bus || bus.isLeader();

// While this window shows, other windows get a host's overview once it is
// idle (the newest per host): cloning a thousand rows for them must not hold
// up this window's redraw of a patch. Any other host message sends them
// first, so the order holds; a hidden window has no redraw to wait for.
const outbox = new Map();
let outboxDue = false;
let flushOnHide = false;
function flushOutbox() {
  outboxDue = false;
  const due = [...outbox.values()];
  outbox.clear();
  for (const p of due) bus?.publishHost(p);
}
function publishOverview(payload) {
  outbox.set(payload.slot, payload);
  if (document.hidden || typeof requestIdleCallback !== 'function') { flushOutbox(); return; }
  if (outboxDue) return;
  outboxDue = true;
  requestIdleCallback(flushOutbox, { timeout: 50 });
  // A window that hides may not get its idle time soon.
  if (!flushOnHide) { flushOnHide = true; document.addEventListener('visibilitychange', () => { if (document.hidden) flushOutbox(); }); }
}
function publish(payload) {
  flushOutbox();
  bus?.publishHost(payload);
}

const snapshot = () => (booted ? {
  booted, rootSlot: hosts.rootSlot(), pageSlot: hosts.pageSlot(),
  hosts: hosts.all().map((e) => ({ slot: e.slot, id: e.id, name: e.name, os: e.os, added: e.added, orderSeq: e.orderSeq,
    denied: e.denied, up: e.up, seen: e.seen, boot: e.boot, restartingUntil: e.restartingUntil, raw: e.overview,
    lost: e.stream?.readyState !== 1 })),
} : null);

function applySnapshot(s) {
  if (!s || !Array.isArray(s.hosts)) return;
  if (s.rootSlot) hosts.setRootSlot(s.rootSlot);
  // A follower that adopted the leader's state never read "/hosts" itself.
  if (Number.isInteger(s.pageSlot)) hosts.setPageSlot(s.pageSlot);
  hosts.syncHosts(s.hosts);
  const went = [];
  const came = [];
  for (const h of s.hosts) {
    const e = hosts.entry(h.slot);
    if (h.denied) { hosts.deny(h.slot); continue; }
    // A window that missed the events (frozen, just back) learns the changes here.
    if (e.up === true && !h.up) went.push(e);
    else if (e.up === false && h.up) came.push(e);
    Object.assign(e, { up: !!h.up, seen: h.seen || 0, boot: h.boot || e.boot, restartingUntil: h.restartingUntil || 0,
      overview: h.raw || e.overview, lostElsewhere: !!h.lost });
  }
  call('live.applyOverview', hosts.mergedOverview());
  for (const e of went) emit('host:offline', { host: e, slot: e.slot });
  for (const e of came) emit('host:connected', { host: e, slot: e.slot });
  mark();
}

function applyHostEvent(p) {
  if (!p || !(p.slot > 0)) return;
  const e = hosts.entry(p.slot);
  // The holding window heard the host again: its stream or probe reaches it.
  if (p.kind === 'overview' && p.raw) { e.lostElsewhere = false; onHost(e, p.raw, true); }
  else if (p.kind === 'deny') hosts.deny(p.slot);
  else if (p.kind === 'down') {
    e.up = false;
    e.restartingUntil = p.restartingUntil || 0;
    emit('host:offline', { host: e, slot: e.slot });
    call('live.applyOverview', hosts.mergedOverview());
  } else if (p.kind === 'restarting') {
    e.lostElsewhere = true;
    if (p.explicit) notifyHostRestarting(e.slot, { grace: p.graceMs });
    else if ((p.restartingUntil || 0) > (e.restartingUntil || 0)) {
      e.restartingUntil = p.restartingUntil;
      hosts.renderBadge();
    }
    // Its status lines now read restarting here too, as in the holding window.
    emit('render:hosts');
  }
  mark();
}

function roleChanged(role) {
  document.documentElement.dataset.role = role;
  if (role === 'leader') {
    if (!booted) { call('live.start'); return; }
    for (const e of hosts.authed()) {
      if (needsReconnect(e) || hosts.isHostRestarting(e)) reconnect(e, true);
      else connectHost(e, false);
    }
    bus.publishSnapshot();
    emit('live:leading');
  } else {
    for (const e of hosts.all()) {
      if (e.watching && e.stream) continue;
      e.stream?.close();
      e.stream = null;
      unpark(e);
      e.lease?.done();
      clearTimeout(e.retry);
      e.retry = 0;
    }
  }
}


// Back online or visible again: every host that needs it at once.
function heal() {
  for (const e of hosts.authed()) if (needsReconnect(e)) { e.wait = INITIAL_RETRY_MS; reconnect(e, true); }
}

// Visible again after a while (or with messages waiting): hosts that need it
// reconnect at once, the others get a fresh stream.
let hiddenAt = 0;
let lastWake = 0;
function wake() {
  const now = Date.now();
  const away = hiddenAt && now - hiddenAt >= 2000;
  hiddenAt = 0;
  if (!booted) { call('live.start'); return; }
  seenNow();
  // Messages sent from a pane and not seen in its session yet.
  const waiting = [...panes.values()].some((p) => p.current && waitingListFor(p.current).some((m) => !m.dropped && !m.taken));
  if ((!away && !waiting) || now - lastWake < 1000) { heal(); return; }
  lastWake = now;
  for (const e of hosts.authed()) {
    if (needsReconnect(e) || hosts.isHostRestarting(e)) {
      if (now - (e.probeAt || 0) >= 1000) { e.wait = INITIAL_RETRY_MS; reconnect(e, true); }
    } else connectHost(e, true);
  }
}

// What the focused pane showed while the window was away is read now: the
// host is told first (the thread tells it only of a row still unread), then
// the page's copies, which later overviews must not contradict.
function seenNow() {
  const f = getActivePaneState();
  if (!f?.current || !hosts.row(f.current)?.unread) return;
  call('thread.markSeenNow', f);
  hosts.markSessionReadInStore(f.current);
}

if (typeof window !== 'undefined') {
  wireRestartToast();
  bus = createLiveBus({ isPrimary: () => !new URLSearchParams(location.search).has('popout'), getSnapshot: snapshot,
    onSnapshot: applySnapshot, onHostEvent: applyHostEvent, onRetryRequest: heal, onRoleChange: roleChanged });
  bus.start();
  document.documentElement.dataset.role = bus.getRole();
  // A host that refused this device is refused in the other windows too:
  // they hold no stream of it to learn it themselves.
  on('host:denied', ({ slot }) => { if (leading()) publish({ kind: 'deny', slot }); });
  // A follower stops retrying its own stream while the host is down and runs
  // no probes: the leader's word that the host is back reopens it.
  on('host:connected', ({ host: e }) => { if (!leading() && booted && e && !e.stream) connectHost(e, false); });
  window.addEventListener('pagehide', () => bus.stop());
  window.addEventListener('pageshow', (ev) => { if (ev.persisted) { bus.start(); wake(); } });
  // Back on the network: hosts whose streams broke meanwhile are not left
  // waiting out their back-off, and the split panes plan their streams anew.
  const backOnline = (boot) => setTimeout(() => {
    if (booted) { heal(); call('live.syncPaneStreams', true); } else if (boot) call('live.start');
  }, reconnectDelay(INITIAL_RETRY_MS));
  window.addEventListener('online', () => {
    bus.checkHealth();
    hosts.renderBadge();
    backOnline(true);
  });
  // Off the network every host stream counts as broken: one the network
  // left hanging would never say so.
  const offline = () => {
    for (const e of hosts.authed()) if (e.stream) broken(e);
    hosts.renderBadge();
  };
  // A shell's word on the network counts as the browser's own.
  window.addEventListener('vesknetwork', (ev) => { if (ev.detail?.online !== false) backOnline(false); else offline(); });
  window.addEventListener('focus', wake);
  window.addEventListener('offline', offline);
  document.addEventListener('visibilitychange', () => {
    // A hidden tab's timers are held back: a leader that died meanwhile is
    // replaced now, not at the next slow tick.
    if (document.visibilityState === 'visible') { bus.checkHealth(); wake(); } else hiddenAt = Date.now();
  });
}

export const waitInitialSync = (ms) => (bus && !leading() ? bus.waitInitialSync(ms) : Promise.resolve(null));
export const isLiveLeader = () => leading();
export const requestRetry = () => bus?.requestRetry();

provideAll({
  'live.connect': connect,
  'live.connectHost': connectHost,
  'live.reconnect': reconnect,
  'live.isLeader': () => leading(),
  'live.isBooted': () => booted,
  'live.onHost': (e, ov) => { onHost(e, ov); return true; },
});
