// The relay account's plan and the group's relay traffic this cycle: one
// cached snapshot per group (and per host asked), its texts, the plan pill
// and the traffic row the settings pages put into their lists.
import { emit } from '../core/bus.js';
import { api } from '../core/net.js';
import * as hosts from '../hosts/hosts.js';
import { icon } from '../ui/icons.js';
import { h } from '../ui/ui.js';

const FRESH_MS = 60000;
export const RETRY_MS = [1200, 3000];
const cache = new Map();
let seq = 0;
let retryTimer = 0;

const num = (v) => typeof v === 'number' && Number.isFinite(v);

// Decimal units, as allowances are sold (1 GB = 10^9 bytes).
export function formatTrafficDecimal(bytes) {
  const b = Number(bytes);
  if (!num(b) || b <= 0) return '0 MB';
  const trim = (v, d) => String(Number(v.toFixed(d)));
  if (b < 1e5) return `${Math.max(1, Math.round(b / 1e3))} KB`;
  if (b < 1e6) { const v = Math.round(b / 1e5) / 10; return v >= 1 ? '1 MB' : `${v.toFixed(1)} MB`; }
  if (b < 1e8) { const v = Math.round(b / 1e5) / 10; return v >= 100 ? `${Math.round(v)} MB` : `${trim(v, 1)} MB`; }
  if (b < 1e9) { const v = Math.round(b / 1e6); return v >= 1000 ? '1 GB' : `${v} MB`; }
  const g = b / 1e9;
  return g >= 100 ? `${trim(g, 1)} GB` : `${trim(g, 2)} GB`;
}

const pad = (n) => String(n).padStart(2, '0');
export function formatPlanExpiry(sec, now = Date.now()) {
  if (!num(Number(sec)) || Number(sec) <= 0) return '';
  const d = new Date(Number(sec) * 1000);
  const md = `${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
  return d.getFullYear() === new Date(now).getFullYear() ? `${md} 到期` : `${d.getFullYear()}-${md} 到期`;
}

function resetAt(s) {
  if (num(Number(s?.trafficResetAt)) && Number(s.trafficResetAt) > 0) return Number(s.trafficResetAt) * 1000;
  const t = s?.to ? Date.parse(s.to) : NaN;
  return Number.isFinite(t) ? t : 0;
}
export function formatTrafficResetText(s, now = Date.now()) {
  const at = resetAt(s);
  if (!at) return '';
  const left = at - now;
  if (left < 3600e3) return '即将重置';
  if (left < 86400e3) return `${Math.max(1, Math.ceil(left / 3600e3))} 小时后重置`;
  return `${Math.ceil(left / 86400e3)} 天后重置`;
}

export const normalizeRemotePlan = (p) => {
  const v = String(p || '').trim().toLowerCase();
  return v === 'ultra' || v === 'pro' || v === 'free' ? v : '';
};
export const hasSupportedRemoteUsage = (s) => !!s && s.freshness !== 'unsupported'
  && (!!normalizeRemotePlan(s.plan) || num(s.remoteBytes));
export const remoteUsageCacheKey = (groupId, slot) => (groupId ? `group:${groupId}` : `slot:${slot}`);

const online = (e) => e && e.up && !e.denied;
const enrolled = (e) => !!e?.overview?.relay;
export function pickRemoteUsageHost(list = hosts.authed(), own = hosts.pageSlot()) {
  const mine = list.find((e) => e.slot === own);
  if (online(mine) && enrolled(mine)) return mine.slot;
  const first = list.find((e) => online(e) && enrolled(e));
  if (first) return first.slot;
  if (online(mine)) return mine.slot;
  return list.find(online)?.slot ?? null;
}

function entryFor(groupId, slot) {
  const keys = [groupId ? `group:${groupId}` : null, `slot:${slot}`].filter(Boolean);
  let e = keys.map((k) => cache.get(k)).find(Boolean);
  if (!e) e = { data: null, at: 0, loading: false, unsupported: false, retries: 0 };
  for (const k of keys) cache.set(k, e);
  return e;
}

export function getCachedRemoteUsage(groupId, slot = pickRemoteUsageHost()) {
  const e = (groupId && cache.get(`group:${groupId}`)) || (slot != null && cache.get(`slot:${slot}`));
  if (!e) return null;
  if (e.unsupported) return { freshness: 'unsupported' };
  return e.data;
}

export function invalidateRemoteUsage(groupId) {
  if (!groupId) { cache.clear(); return; }
  const e = cache.get(`group:${groupId}`);
  for (const [k, v] of [...cache]) if (v === e) cache.delete(k);
}
export function stopRemoteUsageRetry() { clearTimeout(retryTimer); retryTimer = 0; }

// Test seams: the request and the timer.
let ask = (slot) => api('/api/remote/usage', { v: 1, scope: 'group' }, slot);
let later = (fn, ms) => setTimeout(fn, ms);
export function useRemoteUsageDeps({ request, timer } = {}) {
  if (request) ask = request;
  if (timer) later = timer;
  cache.clear();
}

function stale(e, now) {
  if (e.loading) return false;
  if (now - e.at >= FRESH_MS) return true;
  const d = e.data;
  if (d && resetAt(d) && resetAt(d) <= now) return true;
  if (d && num(Number(d.planExpiresAt)) && Number(d.planExpiresAt) > 0 && Number(d.planExpiresAt) * 1000 <= now) return true;
  return e.data?.freshness === 'loading';
}

function scheduleRetry(e, groupId) {
  if (e.retries >= RETRY_MS.length) return;
  const ms = RETRY_MS[e.retries];
  e.retries++;
  clearTimeout(retryTimer);
  retryTimer = later(() => { retryTimer = 0; refreshRemoteUsage({ force: true, groupId, retryAttempt: e.retries }); }, ms);
}

export async function refreshRemoteUsage({ force = false, groupId = '', retryAttempt = 0, now = Date.now() } = {}) {
  const slot = pickRemoteUsageHost();
  if (slot == null) return null;
  const e = entryFor(groupId, slot);
  if (!force && (e.loading || (e.at && !stale(e, now)))) return e.data;
  if (!retryAttempt) e.retries = 0;
  const mine = ++seq;
  e.loading = true;
  try {
    const r = await ask(slot);
    if (mine !== seq) return e.data;
    e.at = Date.now();
    if (r?.freshness === 'unavailable') { /* keeps what it had */ }
    else if (!hasSupportedRemoteUsage(r)) {
      if (r?.freshness === 'loading') { e.data = { ...(e.data || {}), ...r }; e.unsupported = false; scheduleRetry(e, groupId); }
      else { e.data = null; e.unsupported = true; }
    } else {
      e.data = r;
      e.unsupported = false;
      if (r.freshness === 'loading') scheduleRetry(e, groupId);
    }
  } catch (err) {
    if (mine === seq && (err?.status === 404 || err?.status === 501)) { e.data = null; e.unsupported = true; e.at = Date.now(); }
  } finally {
    if (mine === seq) e.loading = false;
  }
  emit('render:settings');
  return e.unsupported ? null : e.data;
}

// ---- display pieces ----

let gradSeq = 0;
export function proBadge(plan) {
  const ultra = normalizeRemotePlan(plan) === 'ultra';
  const word = ultra ? 'ULTRA' : 'PRO';
  const id = `gp${++gradSeq}`;
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', `0 0 ${ultra ? 40 : 24} 10`);
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('class', 'pro-mark');
  const defs = document.createElementNS(ns, 'defs');
  const g = document.createElementNS(ns, 'linearGradient');
  g.setAttribute('id', id);
  g.setAttribute('x1', '0'); g.setAttribute('x2', '1'); g.setAttribute('y1', '0'); g.setAttribute('y2', '1');
  ['pro-stop-a', 'pro-stop-b', 'pro-stop-c'].forEach((c, i) => {
    const s = document.createElementNS(ns, 'stop');
    s.setAttribute('offset', String(i / 2));
    s.setAttribute('class', c);
    g.append(s);
  });
  defs.append(g);
  const t = document.createElementNS(ns, 'text');
  t.setAttribute('x', '0'); t.setAttribute('y', '8.5'); t.setAttribute('fill', `url(#${id})`);
  t.setAttribute('class', 'pro-word');
  t.textContent = word;
  svg.append(defs, t);
  return h('span', { class: `pro-pill${ultra ? ' is-ultra' : ''}` }, svg, h('span', { class: 'sr-only' }, word));
}

const PILLS = { ultra: ['Ultra', 'is-ultra'], pro: ['专业版', 'is-pro'], free: ['免费版', 'is-free'] };
export function buildRemotePlanDecoration(s, now = Date.now()) {
  if (!hasSupportedRemoteUsage(s)) return null;
  const plan = normalizeRemotePlan(s.plan);
  if (!plan) return null;
  const [text, cls] = PILLS[plan];
  const expiry = plan === 'free' ? '' : formatPlanExpiry(s.planExpiresAt, now);
  return { plan, pill: h('span', { class: `set-plan-pill ${cls}` }, text), expiry };
}

// The percentage the ring shows and its state.
export function trafficLevel(used, limit) {
  if (!(limit > 0)) return null;
  let pct = Math.round((used / limit) * 100);
  if (used > 0 && pct === 0) pct = 2;
  pct = Math.min(100, Math.max(0, pct));
  const ratio = used / limit;
  return { pct, state: ratio >= 0.95 ? 'over' : ratio >= 0.8 ? 'warn' : '' };
}

export function buildRemoteUsageRow(s, { title = '流量额度', row, now = Date.now() } = {}) {
  if (!s || s.freshness === 'unsupported' || !num(s.remoteBytes) || s.remoteBytes < 0) return null;
  const limit = num(s.trafficLimitBytes) && s.trafficLimitBytes > 0 ? s.trafficLimitBytes : 0;
  const lvl = trafficLevel(s.remoteBytes, limit);
  const stateCls = lvl?.state ? ` is-${lvl.state}` : '';
  const reset = formatTrafficResetText(s, now);
  const sub = [h('span', null, s.directBytes > 0 ? `直连已免流 ${formatTrafficDecimal(s.directBytes)}` : '直连免流'),
    reset ? h('span', { class: 'set-clock-chip' }, icon('clock'), reset) : null];
  let value;
  if (limit) {
    const ring = h('span', { class: `set-ring${stateCls}`, role: 'progressbar', 'aria-label': '流量额度使用进度',
      'aria-valuenow': String(lvl.pct), 'aria-valuemin': '0', 'aria-valuemax': '100' });
    // Set through the style object: the page's CSP refuses style attributes.
    ring.style.setProperty('--pct', String(lvl.pct));
    value = h('span', { class: `set-traffic${stateCls}` }, ring, h('b', null, formatTrafficDecimal(s.remoteBytes)),
      h('span', { class: 'set-quiet' }, `/ ${formatTrafficDecimal(limit)}`));
  } else value = h('span', { class: 'set-traffic' }, `已用 ${formatTrafficDecimal(s.remoteBytes)}`);
  const opts = { lead: 'arrowUpDown', leadClass: `traffic-lead${stateCls}`, title, subNodes: sub, valueNode: value,
    className: 'set-usage-row', attrs: { 'data-row': 'traffic' } };
  return row ? row(opts) : opts;
}
