// Recently viewed thread tails, so that switching back is instant and a
// thread can still be read offline: an LRU in memory mirrored into local
// storage without live parts.
import { storeGet, storeRemove, storeSet } from '../ui/ui.js';

export const MAX_ENTRIES = 12;
export const MAX_TOTAL = 4 * 1024 * 1024;
export const MAX_ENTRY = 2 * 1024 * 1024;
export const PERSIST_KEY = 'vesk.threadCache.v1';
export const PERSIST_MAX = 1258291;
const PERSIST_MS = 350;

// Estimated bytes, stopping early once past `limit`.
export function estimateBytes(v, limit = Infinity) {
  let n = 0;
  const stack = [v];
  while (stack.length) {
    const x = stack.pop();
    if (x == null) { n += 4; continue; }
    const t = typeof x;
    if (t === 'string') {
      for (let i = 0; i < x.length; i++) { const c = x.charCodeAt(i); n += c > 0x7ff ? 3 : c > 0x7f ? 2 : 1; }
    } else if (t === 'number' || t === 'boolean') n += 8;
    else if (Array.isArray(x)) { n += 32 + 8 * x.length; for (const e of x) stack.push(e); }
    else if (t === 'object') {
      n += 32;
      for (const [k, e] of Object.entries(x)) { if (typeof e === 'function') continue; n += 16 + k.length; stack.push(e); }
    }
    if (n > limit) return n;
  }
  return n;
}

// Plain data only, at most 12 levels deep.
export function copyPlain(v, depth = 0) {
  if (v == null || typeof v !== 'object') return typeof v === 'function' ? undefined : v;
  if (depth >= 12) return undefined;
  if (v instanceof Set || v instanceof Map) return undefined;
  if (Array.isArray(v)) return v.map((e) => copyPlain(e, depth + 1));
  const out = {};
  for (const [k, e] of Object.entries(v)) { const c = copyPlain(e, depth + 1); if (c !== undefined) out[k] = c; }
  return out;
}

export function fnv(s, h = 0x811c9dc5) {
  const t = String(s ?? '');
  for (let i = 0; i < t.length; i++) { h ^= t.charCodeAt(i); h = Math.imul(h, 0x01000193) >>> 0; }
  return h >>> 0;
}

// Whether a silent reload changed anything.
export function snapshotSig(s) {
  if (!s) return '';
  const items = s.items || [];
  let chain = 0x811c9dc5;
  for (const it of items) chain = fnv(`${it.id}:${it.kind}:${it.commentary ? 1 : 0}:${String(it.text || '').length}:${it.error ? 1 : 0}|`, chain);
  const brief = items.slice(-2).map((it) => {
    const t = String(it.text || '');
    return [it.id, it.kind, it.commentary ? 1 : 0, it.tool || '', it.name || '', it.error ? 1 : 0, it.pics?.length || it.images || 0,
      t.length, fnv(t), fnv(t.slice(0, 32)), fnv(t.slice(-32)), fnv(JSON.stringify(it.input ?? null))].join(':');
  }).join('|');
  const st = s.streaming;
  const cf = s.continuedFrom;
  return [s.start, s.end, s.missing ? 1 : 0, items.length, items[0]?.id ?? '', chain, brief,
    (s.queued || []).map((q) => `${q.id}:${q.at}:${fnv(q.text)}`).join(','), (s.dispatched || []).join(','),
    st ? `${(st.text || '').length}:${fnv(st.text)}:${(st.thought || '').length}:${fnv(st.thought)}:${st.tool || ''}:${st.thoughtAt || 0}:${st.thoughtMs || 0}` : '',
    cf ? `${cf.sessionId}:${cf.hostSlot}:${cf.hostId}:${cf.agent}:${cf.switchedAt}` : ''].join('\u001e');
}

const entries = new Map(); // key -> {snap, sig, bytes, savedAt, slot, id}
export const cacheKey = (slot, id) => (slot && id ? `${slot}:${id}` : '');
let timer = 0;
let total = 0;

function evict(keep) {
  while ((entries.size > MAX_ENTRIES || total > MAX_TOTAL) && entries.size > 1) {
    const k = [...entries.keys()].find((x) => x !== keep);
    if (k === undefined) break;
    total -= entries.get(k).bytes;
    entries.delete(k);
  }
}

export function getThreadCache(slot, id) {
  const k = cacheKey(slot, id);
  const e = k && entries.get(k);
  if (!e) return null;
  entries.delete(k);
  entries.set(k, e);
  return { snap: copyPlain(e.snap), sig: e.sig, stored: !!e.stored };
}

export function hasThreadCache(slot, id) { return entries.has(cacheKey(slot, id)); }

export function touchThreadCache(slot, id) {
  const k = cacheKey(slot, id);
  const e = k && entries.get(k);
  if (e) { entries.delete(k); entries.set(k, e); }
}

export function setThreadCache(slot, id, snap) {
  const k = cacheKey(slot, id);
  if (!k) return false;
  const bytes = estimateBytes(snap, MAX_ENTRY);
  const old = entries.get(k);
  if (old) { total -= old.bytes; entries.delete(k); }
  if (bytes > MAX_ENTRY) { schedulePersist(); return false; }
  const e = { snap: copyPlain(snap), sig: snapshotSig(snap), bytes, savedAt: Date.now(), slot, id };
  entries.set(k, e);
  total += bytes;
  evict(k);
  schedulePersist();
  return true;
}

export function dropThreadCache(slot, id) {
  const k = cacheKey(slot, id);
  const e = entries.get(k);
  if (e) { total -= e.bytes; entries.delete(k); schedulePersist(); }
}

export function dropHost(slot) {
  for (const [k, e] of [...entries]) if (e.slot === slot) { total -= e.bytes; entries.delete(k); }
  flushPersist();
}

export function clearThreadCache() {
  entries.clear();
  total = 0;
  flushPersist();
}

function schedulePersist() {
  clearTimeout(timer);
  timer = setTimeout(flushPersist, PERSIST_MS);
}

export function flushPersist() {
  clearTimeout(timer);
  timer = 0;
  const keep = [];
  let budget = 24;
  for (const e of [...entries.values()].reverse()) {
    if (keep.length >= MAX_ENTRIES) break;
    const { queued, dispatched, streaming, ...snap } = e.snap;
    const rec = { slot: e.slot, id: e.id, savedAt: e.savedAt, snap };
    const text = JSON.stringify(rec);
    if (budget + text.length + 2 > PERSIST_MAX) continue;
    budget += text.length + 2;
    keep.push(rec);
  }
  keep.reverse();
  while (keep.length) {
    if (storeSet(PERSIST_KEY, JSON.stringify({ v: 1, entries: keep }))) return;
    keep.shift();
  }
  storeRemove(PERSIST_KEY);
}

export function restorePersisted() {
  let data = null;
  try { data = JSON.parse(storeGet(PERSIST_KEY) || 'null'); } catch { data = null; }
  if (!data || data.v !== 1 || !Array.isArray(data.entries)) return;
  for (const r of data.entries.slice(-MAX_ENTRIES)) {
    if (!r?.slot || !r.id || !r.snap) continue;
    const bytes = estimateBytes(r.snap, MAX_ENTRY);
    if (bytes > MAX_ENTRY) continue;
    // `stored`: the queue and stream were not kept (they are stale by the next start).
    entries.set(cacheKey(r.slot, r.id), { snap: r.snap, sig: snapshotSig(r.snap), bytes, savedAt: r.savedAt || 0, slot: r.slot, id: r.id, stored: true });
    total += bytes;
  }
  evict(null);
}

if (typeof window !== 'undefined') {
  addEventListener('pagehide', () => { if (timer) flushPersist(); });
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden' && timer) flushPersist(); });
}

// A pane's snapshot: the newest 200 items (tools with their results) within
// about 1.78 MB, with the session it continues (`continuedFrom`, kept by the
// thread beside the pane state) so the earlier sessions show from the cache.
export const SNAP_ITEMS = 200;
export const SNAP_BYTES = Math.max(64 * 1024, Math.floor(0.85 * MAX_ENTRY));
export function paneSnapshot(p, continuedFrom = null) {
  const kept = [];
  let bytes = 0;
  for (let i = p.items.length - 1; i >= 0 && kept.length < SNAP_ITEMS; i--) {
    const it = p.items[i];
    const res = it.kind === 'tool' ? p.results.get(it.tool) : null;
    const b = estimateBytes(it) + (res ? estimateBytes(res) : 0);
    if (bytes + b > SNAP_BYTES && kept.length) break;
    bytes += b;
    kept.unshift(...(res ? [it, res] : [it]));
  }
  let start = p.start;
  const firstKept = kept.find((it) => it.kind !== 'result');
  if (kept.filter((it) => it.kind !== 'result').length < p.items.length && firstKept) {
    const off = Number(String(firstKept.id).split('.')[0]);
    start = off >= p.start && off <= p.end ? off : p.start || 1;
  }
  return {
    start, end: p.end, missing: p.missing, items: kept,
    queued: (p.waiting || []).filter((w) => w.queued && w.qid).map((w) => ({ id: w.qid, text: w.text, at: w.at })),
    dispatched: [], streaming: p.streaming, continuedFrom: continuedFrom || null,
  };
}
