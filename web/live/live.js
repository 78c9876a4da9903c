// The page's boot against its hosts and the merged overview applied to the
// views: short idle gaps held as busy, panes following a session that was
// replaced, the focused session kept read, secondary panes re-planned.
import { call, emit, has, on, provideAll } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import * as conn from './live_conn.js';
import { reconnectDelay } from './live_delta.js';
import { closePaneStream, syncPaneStreams, wirePaneStreams } from './live_panes.js';
import { api, autoPairRoot, autoPairedSince, leave } from '../core/net.js';
import { announce, registerPush } from './notify.js';
import { canAutoPair, isClientOnline, markClientOffline } from '../core/shell.js';
import { drafts, getActivePaneState, isCreating, isNew, isTrust, panes, state } from '../core/state.js';
import { $, blank, load, storeGet, storeJSON, why } from '../ui/ui.js';
import { dropThreadCache } from '../thread/thread_cache.js';
import * as queue from '../composer/thread_queue.js';

export const BOOT_HOSTS_TIMEOUT = 8000;
export const BOOT_OVERVIEW_TIMEOUT = 4000;
export const STATUS_GRACE_MS = 2000;
export const MAX_REPLACED_HOPS = 10;

const popout = () => new URLSearchParams(location.search).has('popout');
// A window of one file or one tool; a session's own window ("1") runs the
// whole page.
const toolWindow = () => { const w = new URLSearchParams(location.search).get('popout'); return !!w && w !== '1'; };
const idOf = (r) => r?.session || r?.key || '';

// ---- status grace: a turn's short idle gaps keep showing busy ----

const holds = new Map(); // session id -> until
let holdTimer = 0;
// The shown copy of each merged row, kept while it shows the same status, so
// that a row a patch left alone stays the same object for the views.
const shownRows = new WeakMap();
const shownCopy = (r0, status) => {
  let r = shownRows.get(r0);
  if (!r || r.status !== status) {
    r = { ...r0 };
    if (status !== r0.status) r.status = status;
    shownRows.set(r0, r);
  }
  return r;
};

// Rows with the grace applied; `prev` is what the page showed before.
export function holdBusy(rows, prev, now = Date.now(), held = holds) {
  let before = null;
  return rows.map((r0) => {
    const id = idOf(r0);
    if (r0.ended || r0.compacting || r0.compacted || r0.status !== 'idle' || !r0.live) { held.delete(id); return shownCopy(r0, r0.status); }
    // Only the rows that showed busy can be held.
    if (!before) { before = new Set(); for (const r of prev || []) if (r.live && r.status === 'busy') before.add(idOf(r)); }
    if (!held.has(id) && before.has(id)) held.set(id, now + STATUS_GRACE_MS);
    const until = held.get(id);
    if (until > now) return shownCopy(r0, 'busy');
    held.delete(id);
    return shownCopy(r0, r0.status);
  });
}

// ---- replaced sessions ----

// The present row that took over `id`: through `replaced` (at most ten
// hops, never revisiting, hosts matching), else a live row of the same host
// and process under another id.
export function findReplacement(ov, id, { host, pid } = {}) {
  const present = new Map((ov?.sessions || []).map((r) => [idOf(r), r]));
  const seen = new Set([id]);
  let cur = id;
  for (let hop = 0; hop < MAX_REPLACED_HOPS; hop++) {
    const ent = ov?.replaced?.[cur];
    if (!ent) break;
    const next = typeof ent === 'string' ? ent : ent.id || ent.to;
    const at = typeof ent === 'object' ? ent.host : undefined;
    if (!next || seen.has(next)) break;
    if (at != null && host != null && at !== host) break;
    seen.add(next);
    const r = present.get(next);
    if (r && (host == null || r.host == null || r.host === host)) return r;
    cur = next;
  }
  if (pid) {
    const r = (ov?.sessions || []).find((x) => x.live && x.pid === pid && x.host === host && idOf(x) !== id);
    if (r) return r;
  }
  return null;
}

// The composer's text goes with the pane to the session that took over,
// unless that one has a draft of its own. The composer's copy (what the pane
// holds now, and what it kept of sessions visited before) is the one read.
function moveDraft(p, old, to) {
  if (!has('composer.draftOf')) {
    const text = drafts.get(old);
    if (text && !drafts.get(to)) { drafts.set(to, text); drafts.set(old, ''); }
    return;
  }
  call('composer.saveDraft', p, old);
  const text = call('composer.draftOf', old);
  if (!text || call('composer.draftOf', to)) return;
  call('composer.putDraft', to, text);
  call('composer.putDraft', old, '');
}

const followsRows = (p) => p.current && !isNew(p.current) && !isTrust(p.current) && !isCreating(p.current) && !p.agent;

function followReplacements(ov) {
  const byId = new Map((ov.sessions || []).map((r) => [idOf(r), r]));
  let moved = 0;
  for (const p of panes.values()) {
    if (!followsRows(p) || !conn.isPaneInView(p)) continue;
    const r = byId.get(p.current);
    if (r) { p.known = { id: p.current, pid: r.pid, host: r.host, live: r.live }; continue; }
    // What was known of another session (before the pane switched to an archived one) says nothing of this one.
    if (!p.known || p.known.id !== p.current) continue;
    const next = findReplacement(ov, p.current, p.known);
    if (!next) continue;
    const old = p.current;
    const oldHost = p.known.host;
    const to = idOf(next);
    // The command that made the new session is done: it must not stay
    // pending on the old one (nor come back from the device's store).
    const done = queue.waitingListFor(old).filter((m) => /^\/(clear|resume)(\s|$)/.test(String(m.text || '').trim()));
    if (done.length) { for (const m of done) queue.remove(old, m); queue.savePending(); }
    holds.delete(old);
    moveDraft(p, old, to);
    p.known = { id: to, pid: next.pid, host: next.host, live: next.live };
    call('split.replacePaneSession', p, to);
    if (p === getActivePaneState() && !popout()) {
      storeJSON('vesk.last', to);
      if (location.hash.slice(1) !== to) history.replaceState(null, '', `#${to}`);
    }
    call('thread.followReplaced', old, to);
    if (call('thread.openSession', to, null, p) === undefined) p.current = to;
    // After the open, which keeps the pane's last view of the old one.
    dropThreadCache(oldHost ?? next.host, old);
    moved++;
  }
  return moved;
}

// ---- applying the merged overview ----

// Rows whose conversation a compaction rewrote since `prev`: started
// compacting, became compacted, or compacted again (a new `compactedAt`).
export function compactedRows(prev, rows) {
  const before = new Map((prev || []).map((r) => [`${r.host}:${idOf(r)}`, r]));
  return (rows || []).filter((r) => {
    const o = before.get(`${r.host}:${idOf(r)}`);
    return !!o && ((r.compacting && !o.compacting) || (r.compacted && !o.compacted) || (!!r.compactedAt && r.compactedAt !== o.compactedAt));
  });
}

export function applyOverview(merged) {
  if (!merged) return;
  clearTimeout(holdTimer);
  // Their cached conversations no longer match what the host holds.
  for (const r of compactedRows(state.raw?.sessions, merged.sessions)) dropThreadCache(r.host, idOf(r));
  const agentsBefore = new Map((state.raw?.sessions || []).map((r) => [`${r.host}:${idOf(r)}`, JSON.stringify(r.agents || [])]));
  state.raw = merged;
  // A shown session whose sub-agents changed loads their list again, busy or not.
  const shown = new Set([...panes.values()].filter((p) => p.current && conn.isPaneInView(p)).map((p) => p.current));
  for (const r of merged.sessions || []) {
    const was = agentsBefore.get(`${r.host}:${idOf(r)}`);
    if (shown.has(idOf(r)) && was !== undefined && was !== JSON.stringify(r.agents || [])) call('kids.load', idOf(r), r.host);
  }
  const prev = state.overview;
  const sessions = holdBusy(merged.sessions || [], prev?.sessions);
  const next = { ...merged, sessions };
  if (conn.isLiveLeader()) announce(prev, next);
  state.overview = next;
  if (holds.size) holdTimer = setTimeout(() => applyOverview(state.raw), STATUS_GRACE_MS + 100);
  if (toolWindow()) {
    emit('host:overview', {});
    emit('split:overview');
    return;
  }
  followReplacements(next);
  const focused = getActivePaneState()?.current;
  if (focused && !document.hidden && sessions.some((r) => idOf(r) === focused && r.unread)) {
    // Reported first: the thread posts `seen` only for a row still unread.
    call('thread.markSeenNow', getActivePaneState());
    hosts.markSessionReadInStore(focused);
  }
  emit('render:side');
  emit('render:header');
  emit('render:dock');
  emit('split:overview');
  syncPaneStreams(false);
  call('sheet.renderQuota');
  call('side.renderQuota');
  hosts.renderBadge();
}

// ---- boot ----

let running = null;
let downWait = 1000;
let downTimer = 0;

export function start() {
  if (!running) running = boot().finally(() => { running = null; });
  return running;
}

async function timed(ms, fn) {
  const ctl = new AbortController();
  const t = setTimeout(() => ctl.abort(), ms);
  try { return await fn(ctl.signal); } finally { clearTimeout(t); }
}

class Down extends Error {}

// Cached overviews show at once, before any host answered.
export function seedFromCache() {
  const cache = load('vesk.hostCache', null);
  if (!cache?.hosts) return false;
  for (const [slot, c] of Object.entries(cache.hosts)) {
    const e = hosts.entry(Number(slot));
    Object.assign(e, { id: c.id || e.id, name: c.name || e.name, os: c.os || e.os, added: c.added || e.added, seen: c.seen || 0 });
    if (c.raw && !e.overview) e.overview = c.raw;
  }
  const merged = hosts.mergedOverview();
  state.raw = merged;
  state.overview = merged;
  emit('render:side');
  return true;
}

async function boot() {
  const bootAt = Date.now();
  clearTimeout(downTimer);
  try {
    if (!conn.isLiveLeader()) {
      const snap = await conn.waitInitialSync(200);
      if (snap?.hosts?.some((x) => x.up && !x.denied)) { finish(true); return; }
    }
    const res = await timed(BOOT_HOSTS_TIMEOUT, (signal) => fetch('/hosts', { credentials: 'same-origin', signal })).catch(() => null);
    if (res) markClientOffline(res.headers.get('X-Vesk-Offline') === '1');
    const list = res?.ok ? await res.json().catch(() => null) : null;
    if (!list || !(Number(list.me) > 0)) throw new Down();
    hosts.setRootSlot(Number(list.me));
    const ps = res.headers.get('X-Vesk-Page-Slot');
    hosts.setPageSlot(ps !== null && /^\d+$/.test(ps) ? Number(ps) : Number(list.me));
    hosts.syncHosts(Array.isArray(list.hosts) && list.hosts.length ? list.hosts : [{ slot: Number(list.me) }]);
    await Promise.all(hosts.authed().map(async (e) => {
      try {
        const ov = await timed(BOOT_OVERVIEW_TIMEOUT, (signal) => api('/api/sessions', undefined, e.slot, true, signal));
        if (!e.denied) conn.absorb(e, ov);
      } catch { /* shown from the cache, reconnected by the streams */ }
    }));
    const root = hosts.get(hosts.rootSlot());
    if (!root.up && canAutoPair()) {
      if (root.denied) await recoverRootHost();
      else if (autoPairedSince(bootAt)) await fetchInto(root).catch(() => {});
    }
    if (!hosts.authed().length) { leave(); return; }
    if (hosts.allDown()) throw new Down();
    finish(false);
  } catch (err) {
    if (err instanceof Down) { showDown(); return; }
    showError(err);
  }
}

function finish(adopted) {
  downWait = 1000;
  clearTimeout(downTimer);
  hosts.saveCache();
  applyOverview(hosts.mergedOverview());
  conn.markBooted();
  conn.connect(false);
  document.documentElement.dataset.booted = '1';
  emit('live:booted');
  if (toolWindow()) return;
  hosts.renderBadge();
  if (!adopted) call('onboard.maybeCheck');
  // The window may have come to the front before the root host was known:
  // that report went nowhere, so the service learns it now.
  call('check.reportFront');
  openFirst();
}

// What the address named when the page loaded or the user last changed it:
// the new-session page the pane shows before the boot rewrites it to "#new".
let asked = globalThis.location?.hash || '';
globalThis.addEventListener?.('hashchange', () => { asked = location.hash; });

// The address, else the side bar's memory, else "vesk.last", else the first row.
function openFirst() {
  const ov = state.overview;
  const present = (id) => (ov?.sessions || []).some((r) => idOf(r) === id);
  const follow = (id) => (id && !present(id) ? idOf(findReplacement(ov, id)) || '' : id);
  const [named, agent] = decodeURIComponent(asked.slice(1)).split('/');
  // The canvas or a trust card named by the address is what the page shows,
  // though the layout kept on the device put a session in the pane first.
  if (named === 'new' || /^trust-\d+-\d+$/.test(named)) {
    const p = getActivePaneState();
    if (p && p.current !== named) { if (named === 'new') call('create.enterNew', p); else call('create.openTrust', named, p); }
    call('split.onBootReady');
    call('share.check');
    return;
  }
  let id = named && (present(named) ? named : follow(named));
  if (!id) id = follow(load('vesk.last', null) || storeGet('vesk.last')) || call('side.firstSession') || idOf(ov?.sessions?.[0]);
  if (id && location.hash.slice(1).split('/')[0] !== id) history.replaceState(null, '', `#${id}`);
  // The empty page replaces a lost-connection state when nothing opens.
  // A sub-agent's run named by the address opens as that run.
  if (call('thread.openSession', id || null, id && id === named ? agent || null : null, getActivePaneState()) === undefined) uncut();
  call('split.onBootReady');
  // A share the shell kept for the page: its sheet knows the hosts and the session shown by now.
  call('share.check');
}

function cut(el) {
  // A file or files window shows it in its card (its thread is not shown).
  if (call('files.showCut', el)) return;
  const t = $('thread');
  if (!t) return;
  const old = t.querySelector(':scope > .blank');
  if (old && old.dataset.cut === el.dataset.cut) return;
  t.replaceChildren(el);
}

// A shown unreachable state is swapped for the one that fits now; a pane's
// card of its own session is the pane's to redraw (it reopens the session).
export function redrawCut() {
  if (conn.isBooted()) { call('thread.cutPanes', () => hosts.unreachable({ onRetry: (b) => retry(b) }), true); return; }
  const shown = ':scope > .blank[data-cut]:not([data-cut="error"]):not([data-lost])';
  if ($('thread')?.querySelector(shown) || $('paneCard')?.querySelector(shown)) cut(hosts.unreachable({ onRetry: (b) => retry(b) }));
}

function uncut() { $('thread')?.querySelector(':scope > .blank[data-cut]')?.remove(); }

// A first run's main view waits hidden for the wizard, which needs the host:
// a host that cannot be reached shows its card instead of a blank window.
const releaseHold = () => { if (has('onboard.release')) call('onboard.release'); };

function showDown() {
  // Once booted, a lost host is the streams' business (their own states).
  if (conn.isBooted()) return;
  document.documentElement.dataset.booted = 'down';
  cut(hosts.unreachable({ onRetry: (b) => retry(b) }));
  releaseHold();
  const base = hosts.anyHostRestarting() && isClientOnline() ? 1000 : downWait;
  downTimer = setTimeout(start, reconnectDelay(base));
  downWait = Math.min(downWait * 2, 30000);
}

function showError(err) {
  document.documentElement.dataset.booted = 'error';
  const el = blank('error', '无法连接', why(err), { action: { label: '重试', run: () => location.reload() } });
  el.dataset.cut = 'error';
  cut(el);
  releaseHold();
}

// ---- a root host that refused this device, paired again silently ----

async function fetchInto(e) {
  const ov = await api('/api/sessions', undefined, e.slot, false);
  if (conn.isBooted()) conn.onHost(e, ov); else conn.absorb(e, ov);
}

let recovering = null;
export function recoverRootHost() {
  if (!canAutoPair() || !(hosts.rootSlot() > 0)) return Promise.resolve(false);
  if (!recovering) {
    recovering = (async () => {
      if (!(await autoPairRoot())) return false;
      const e = hosts.get(hosts.rootSlot());
      e.denied = false;
      try { await fetchInto(e); } catch { return false; }
      if (conn.isBooted()) {
        conn.connectHost(e, true);
        syncPaneStreams(true);
        registerPush();
        if (!$('settings')?.hidden) call('devices.loadGroup');
        emit('render:side');
        emit('render:header');
      }
      return true;
    })().finally(() => { recovering = null; });
  }
  return recovering;
}

// ---- retry button ----

export async function retry(button) {
  const since = Date.now();
  if (button) { button.textContent = '连接中…'; button.disabled = true; }
  const settle = () => new Promise((r) => { setTimeout(r, Math.max(0, 500 - (Date.now() - since))); });
  const work = (async () => {
    if (!conn.isBooted()) { await start(); return; }
    if (!conn.isLiveLeader()) { conn.requestRetry(); for (const e of hosts.authed()) conn.connectHost(e, true); return; }
    // The button waits for the probes' answers, not only for their start.
    await Promise.all(hosts.authed().filter((e) => !e.up || e.stream?.readyState !== 1).map((e) => conn.reconnect(e, true)));
  })();
  await Promise.race([work.catch(() => {}), new Promise((r) => { setTimeout(r, 9000); })]);
  await settle();
  if (button?.isConnected) { button.textContent = '重试'; button.disabled = false; }
}

let wired = false;
export function wireLive() {
  if (wired) return;
  wired = true;
  wirePaneStreams();
  on('host:offline', () => {
    if (hosts.allDown() || !isClientOnline()) call('thread.cutPanes', () => hosts.unreachable({ onRetry: (b) => retry(b) }));
    hosts.renderBadge();
  });
  // A host that refuses this device takes its sessions out of every view at
  // once: no other host may have news that would merge the list again.
  on('host:denied', ({ slot }) => {
    if (!conn.isBooted() || !hosts.authed().length) return;
    hosts.saveCache();
    applyOverview(hosts.mergedOverview());
    call('sheet.render');
    emit('render:hosts');
    if (slot === hosts.rootSlot()) recoverRootHost();
  });
  const connectedOnce = new Set();
  on('host:connected', (d) => {
    const first = !connectedOnce.has(d?.slot);
    connectedOnce.add(d?.slot);
    // The panes that showed nothing could be reached open again; the others
    // of that host catch up in place.
    const reopened = call('thread.cutShown') || [];
    for (const p of reopened) if (call('thread.openSession', p.current || null, p.agent || null, p) === undefined) uncut();
    call('thread.restoreConnectedHost', d?.slot, reopened, first);
  });
  // Another listener schedules a boot for the same news; whichever comes
  // second finds the page booted and leaves it as the user has it now.
  const bootLater = () => setTimeout(() => { if (!conn.isBooted()) start(); }, reconnectDelay(1000));
  addEventListener('online', () => { redrawCut(); if (!conn.isBooted()) bootLater(); });
  addEventListener('offline', redrawCut);
  // A shell's word that the device is back on the network: host streams
  // that stayed up bring no news, so the panes cut for it open again here.
  addEventListener('vesknetwork', (e) => {
    if (e.detail?.online === false) { redrawCut(); return; }
    if (!conn.isBooted()) { bootLater(); return; }
    if (!isClientOnline() || !hosts.authed().length || hosts.allDown()) { redrawCut(); return; }
    for (const p of call('thread.cutShown') || []) if (call('thread.openSession', p.current || null, p.agent || null, p) === undefined) uncut();
  });
  addEventListener('vesktheme', redrawCut);
  // The pane views load the built icon set, so they stay out of this
  // module's static imports (its rules are tested under node).
  import('../panes/pane_dom.js').then(({ onActivePaneChanged, onPaneDisposed }) => {
    // Another pane took focus: its session rides on its host's stream now.
    onActivePaneChanged((pane, was) => {
      // The menus of the pane left behind close; the focused one is remembered.
      call('model.close');
      call('create.closeNewPopovers');
      if (was?.refs?.attachPop) was.refs.attachPop.hidden = true;
      const cur = pane?.state?.current;
      if (!popout() && cur && !isNew(cur) && !isTrust(cur) && !isCreating(cur)) storeJSON('vesk.last', cur);
      call('files.renderFiles');
      // The address names what the focused pane shows, so a reload or a copied link opens it.
      const here = call('thread.here');
      if (!popout() && here && here !== '#' && location.hash !== here) history.replaceState(null, '', here);
      if (!conn.isBooted()) return;
      conn.connect(false);
      syncPaneStreams(true);
      const p = getActivePaneState();
      if (p?.current && hosts.row(p.current)?.unread) {
        call('thread.markSeenNow', p);
        hosts.markSessionReadInStore(p.current);
      }
    });
    onPaneDisposed((pane) => closePaneStream({ paneId: pane.id }));
  });
}

provideAll({
  'live.applyOverview': applyOverview,
  'live.retry': retry,
  'live.recoverRootHost': recoverRootHost,
  'live.start': start,
});
