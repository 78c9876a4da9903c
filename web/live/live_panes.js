// Split panes besides the focused one: the busiest few get event streams of
// their own, the others are pulled while their session works.
import { emit, provideAll } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { followable, isBooted, isPaneInView, streamUrl, wireSessionEvents } from './live_conn.js';
import { nextWait, reconnectDelay } from './live_delta.js';
import { api, sessionApi } from '../core/net.js';
import { isClientOnline } from '../core/shell.js';
import { getActivePaneState, panes, state } from '../core/state.js';

export const POLL_MS = 650;
export const PANE_RETRY_LIMIT = 15000;

const isPopout = () => typeof location !== 'undefined' && new URLSearchParams(location.search).has('popout');
const rankOf = (status) => (status === 'busy' ? 3 : status === 'waiting' ? 2 : 1);
const rowOf = (id) => (state.overview?.sessions || []).find((r) => r.session === id || r.key === id) || null;

// Which candidates stream and which are pulled. `cands`: [{pane, row}].
export function planPaneStreams(cands, { popout = false } = {}) {
  const budget = popout ? 1 : 2;
  const sorted = [...cands].sort((a, b) => rankOf(b.row?.status) - rankOf(a.row?.status) || (a.pane.slotIdx ?? 0) - (b.pane.slotIdx ?? 0));
  const streamed = [];
  const pulled = [];
  for (const c of sorted) {
    const qualifies = !popout || rankOf(c.row?.status) > 1;
    if (streamed.length < budget && qualifies) streamed.push(c); else pulled.push(c);
  }
  return { streamed, pulled };
}

const own = new Map(); // paneId -> {es, session, wait, retry, poll, pulling, lastAt, lastStatus}
const slotOf = (p) => own.get(p.paneId) || own.set(p.paneId, { wait: 1000 }).get(p.paneId);

export function closePaneStream(p) {
  const s = own.get(p?.paneId);
  if (!s) return;
  s.es?.close();
  s.es = null;
  clearTimeout(s.retry);
  clearTimeout(s.poll);
  s.retry = s.poll = 0;
  own.delete(p.paneId);
}
export function stopAllPaneStreams() {
  for (const id of [...own.keys()]) closePaneStream({ paneId: id });
}

function candidates() {
  const focused = getActivePaneState();
  const out = [];
  for (const p of panes.values()) {
    if (p === focused || !isPaneInView(p) || !p.loaded || !p.current) continue;
    const slot = hosts.at(p.current);
    const e = hosts.all().find((x) => x.slot === slot);
    if (!e || e.denied || !e.up || !followable(p, slot)) continue;
    if (e.watching === p.current && e.stream && e.stream.readyState !== 2) continue;
    out.push({ pane: p, row: rowOf(p.current), host: e });
  }
  return out;
}

function openStream(c, fresh) {
  const s = slotOf(c.pane);
  clearTimeout(s.poll);
  s.poll = 0;
  if (s.es && s.session === c.pane.current && s.es.readyState !== 2 && !fresh) return;
  // A broken stream waits out its back-off: the plans every overview brings
  // meanwhile must not reopen it at once.
  if (!s.es && s.retry && s.session === c.pane.current && !fresh) return;
  s.es?.close();
  clearTimeout(s.retry);
  s.session = c.pane.current;
  const es = new EventSource(streamUrl(c.host.slot, s.session, c.pane.end));
  s.es = es;
  const mine = (fn) => (m) => { if (s.es === es) fn(m); };
  es.onopen = mine(() => { s.wait = 1000; });
  wireSessionEvents(es, c.host, mine);
  es.onerror = mine(() => {
    es.close();
    s.es = null;
    if (document.hidden || !isClientOnline()) return;
    const delay = reconnectDelay(s.wait, PANE_RETRY_LIMIT);
    s.wait = nextWait(s.wait, false, PANE_RETRY_LIMIT);
    // Only this pane's stream opens again; the others that are open stay.
    s.retry = setTimeout(() => { s.retry = 0; syncPaneStreams(false); }, delay);
  });
  pull(c.pane, c.host);
}

// One pull at a time per pane.
export async function pull(p, e) {
  const s = slotOf(p);
  if (s.pulling) return;
  const id = p.current;
  s.pulling = true;
  try {
    const q = new URLSearchParams({ after: String(p.end || 0) });
    const r = await api(`${sessionApi(id, 'items')}?${q}`, undefined, e.slot);
    if (p.current !== id || !r || r.missing) return;
    if (r.reset) { emit('live:reset', { host: e, session: id, pane: p }); return; }
    if (Number(r.end) > (p.end || 0) || (r.items || []).length) emit('live:items', { host: e, session: id, items: r.items || [], end: r.end, pane: p });
    if (r.queued || r.dispatched) emit('live:queue', { host: e, session: id, queued: r.queued || [], dispatched: r.dispatched || [] });
    if ('streaming' in r) emit('live:stream', { host: e, session: id, streaming: r.streaming });
  } catch { /* the next plan or poll tries again */ } finally {
    s.pulling = false;
  }
}

function poll(c, fresh) {
  const s = slotOf(c.pane);
  if (s.es) { s.es.close(); s.es = null; }
  const at = c.row?.at || 0;
  const status = c.row?.status || '';
  const newer = at > (s.lastAt || 0) || status !== s.lastStatus;
  s.lastAt = Math.max(s.lastAt || 0, at);
  s.lastStatus = status;
  if (fresh || newer) pull(c.pane, c.host);
  const working = c.row?.live && (status === 'busy' || status === 'waiting');
  clearTimeout(s.poll);
  s.poll = working || newer ? setTimeout(() => {
    s.poll = 0;
    const again = candidates().find((x) => x.pane === c.pane);
    if (again) poll(again, true);
  }, POLL_MS) : 0;
}

export function syncPaneStreams(fresh = false) {
  if (typeof document === 'undefined') return;
  if (document.hidden || !isClientOnline() || !isBooted() || panes.size < 2) { stopAllPaneStreams(); return; }
  const cands = candidates();
  const { streamed, pulled } = planPaneStreams(cands, { popout: isPopout() });
  const keep = new Set(cands.map((c) => c.pane.paneId));
  for (const id of [...own.keys()]) if (!keep.has(id)) closePaneStream({ paneId: id });
  for (const c of streamed) openStream(c, fresh);
  for (const c of pulled) poll(c, fresh);
}

let wired = false;
export function wirePaneStreams() {
  if (wired || typeof window === 'undefined') return;
  wired = true;
  document.addEventListener('visibilitychange', () => { if (document.hidden) stopAllPaneStreams(); else syncPaneStreams(true); });
  addEventListener('offline', stopAllPaneStreams);
  addEventListener('vesknetwork', (e) => { if (e.detail?.online === false) stopAllPaneStreams(); });
  // Back online the panes are planned again with the hosts, after the
  // reconnection delay (see live_conn).
}

provideAll({ 'live.syncPaneStreams': syncPaneStreams });
