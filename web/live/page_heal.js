// Versions of the web app and its hosts, compared so that a page older than
// what its host now serves can tell, and the guarded refresh that follows.
import { call, has, on } from '../core/bus.js';
import { DEMO } from '../core/env.js';
import * as hostsMod from '../hosts/hosts.js';
import { isClientOnline, shellVersion } from '../core/shell.js';
import { notice } from '../ui/ui.js';

// {major, minor, patch, pre: [segments]} or null.
export function parseSemver(v) {
  const m = /^v?(\d{1,6})\.(\d{1,6})\.(\d{1,6})(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]*)?$/.exec(String(v ?? '').trim());
  if (!m) return null;
  return { major: +m[1], minor: +m[2], patch: +m[3], pre: m[4] ? m[4].split('.') : [] };
}

const runs = (s) => s.match(/\d+|\D+/g) || [];
function compareSegment(a, b) {
  const an = /^\d+$/.test(a);
  const bn = /^\d+$/.test(b);
  if (an && bn) return Math.sign(Number(a) - Number(b));
  if (an !== bn) return an ? -1 : 1;
  const ra = runs(a);
  const rb = runs(b);
  for (let i = 0; i < Math.min(ra.length, rb.length); i++) {
    const x = ra[i];
    const y = rb[i];
    const xn = /^\d/.test(x);
    const yn = /^\d/.test(y);
    if (xn && yn) { if (Number(x) !== Number(y)) return Math.sign(Number(x) - Number(y)); continue; }
    if (xn !== yn) return xn ? -1 : 1;
    const xl = x.toLowerCase();
    const yl = y.toLowerCase();
    if (xl !== yl) return xl < yl ? -1 : 1;
  }
  return Math.sign(ra.length - rb.length);
}

// -1, 0 or 1; a version that does not parse sorts below one that does.
export function compareSemver(a, b) {
  const x = parseSemver(a);
  const y = parseSemver(b);
  if (!x || !y) return x ? 1 : y ? -1 : 0;
  for (const k of ['major', 'minor', 'patch']) if (x[k] !== y[k]) return Math.sign(x[k] - y[k]);
  if (!x.pre.length || !y.pre.length) return Math.sign(!x.pre.length - !y.pre.length);
  for (let i = 0; i < Math.min(x.pre.length, y.pre.length); i++) {
    const c = compareSegment(x.pre[i], y.pre[i]);
    if (c) return c;
  }
  return Math.sign(x.pre.length - y.pre.length);
}

// ---- refreshing a page older than what its host serves ----

export const GUARD_KEY = 'vesk.pageHeal.guard';
export const MIN_GAP_MS = 60000;
export const IDLE_RETRY_MS = 600;
export const PENDING_CHECK_MS = 2000;
export const OFFER_MS = 8000;
const MAX_TRIED = 16;

// A browser that refuses storage throws on the mere reading of the property.
const sessionStore = () => { try { return globalThis.sessionStorage ?? null; } catch { return null; } };

export function readHealGuard(storage = sessionStore()) {
  try {
    const g = JSON.parse(storage.getItem(GUARD_KEY) || 'null');
    if (g && typeof g === 'object') return { targetKey: g.targetKey || '', at: Number(g.at) || 0, count: Number(g.count) || 0, tried: g.tried && typeof g.tried === 'object' ? g.tried : {} };
  } catch { /* unreadable: treated as empty */ }
  return { targetKey: '', at: 0, count: 0, tried: {} };
}

// A target is refreshed automatically once, and never within a minute of the last.
export function canAutoHeal(guard, key, now = Date.now()) {
  if (!key || guard.tried[key]) return false;
  if (guard.at > now) return false;
  return !guard.at || now - guard.at >= MIN_GAP_MS;
}

// Answers false when the guard could not be written (then only an offer is safe).
export function recordHealAttempt(key, now = Date.now(), storage = sessionStore()) {
  const g = readHealGuard(storage);
  const prev = g.tried[key];
  g.tried[key] = { at: now, count: (prev?.count || 0) + 1 };
  const keys = Object.keys(g.tried).sort((a, b) => g.tried[b].at - g.tried[a].at);
  for (const k of keys.slice(MAX_TRIED)) delete g.tried[k];
  const out = { targetKey: key, at: now, count: g.targetKey === key ? g.count + 1 : 1, tried: g.tried };
  try {
    storage.setItem(GUARD_KEY, JSON.stringify(out));
    return JSON.parse(storage.getItem(GUARD_KEY) || 'null')?.targetKey === key;
  } catch { return false; }
}

// The refresh target, if any. `hosts`: [{slot, up, denied, restarting,
// version}]; `memo` keeps the version recorded at the first decision.
export function evaluatePageHeal({ pageSlot, rootSlot, hosts, shellVersion = '', memo }) {
  if (pageSlot === 0) {
    const shell = parseSemver(shellVersion);
    const live = hosts.filter((e) => e.up && !e.denied && !e.restarting);
    const qualifies = (v) => {
      const pv = parseSemver(v);
      if (shell && pv) return compareSemver(v, shellVersion) >= 0 || (memo.version && compareSemver(v, memo.version) > 0);
      if (!shell && pv) return !!memo.version && compareSemver(v, memo.version) > 0;
      if (!v && !shellVersion) return true;
      return v === shellVersion || (!!memo.version && v !== memo.version);
    };
    if (memo.version === undefined) memo.version = live.map((e) => e.version).find(Boolean) || '';
    const targets = live.filter((e) => qualifies(e.version || ''));
    if (!targets.length) return null;
    targets.sort((a, b) => compareSemver(b.version, a.version) || a.slot - b.slot);
    return { key: `slot0->${targets[0].version || ''}`, slot: targets[0].slot };
  }
  const slot = pageSlot > 0 ? pageSlot : rootSlot > 0 ? rootSlot : 0;
  const src = hosts.find((e) => e.slot === slot);
  if (!src || !src.up || src.denied || !src.version) return null;
  if (memo.version === undefined) { memo.version = src.version; return null; }
  if (src.restarting || src.version === memo.version) return null;
  return { key: `slot${slot}:${memo.version}->${src.version}`, slot };
}

const FIELD_SKIP = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'file', 'hidden', 'image', 'color']);
const shown = (id) => { const el = document.getElementById(id); return !!el && !el.hidden; };

// The first-run page always shows a name in its field; only one typed and
// not yet stored counts.
const unsavedFirstRunName = () => has('onboard.hasUnsavedName') && !!call('onboard.hasUnsavedName');

export function isUserInteracting({ voiceActive = () => false } = {}) {
  if (voiceActive() || unsavedFirstRunName()) return true;
  if (['sheet', 'settings', 'filePane', 'browserPane', 'computerPane', 'quotaPop'].some(shown)) return true;
  const a = document.activeElement;
  if (a && (a.isContentEditable || a.tagName === 'TEXTAREA' || (a.tagName === 'INPUT' && !FIELD_SKIP.has(a.type)))) return true;
  for (const t of document.querySelectorAll('.composer textarea, #input')) if (t.value.trim()) return true;
  if (document.querySelector('.viewer:not([hidden]), .relay-admin-overlay:not([hidden]), #voiceOverlay:not([hidden]), #voiceBar:not([hidden])')) return true;
  for (const f of document.querySelectorAll('dialog input, dialog textarea, .modal input, .modal textarea')) {
    if (!FIELD_SKIP.has(f.type) && String(f.value || '').trim()) return true;
  }
  return false;
}

// opts: {snapshot() -> {pageSlot, rootSlot, hosts, shellVersion}, busy(),
// reload(), offer(label, action), demo(), online(), visible(), storage, now}.
export function createPageHealController(opts) {
  const { snapshot, busy = () => false, reload = () => location.reload(), offer = () => {}, demo = () => false,
    online = () => true, visible = () => globalThis.document?.visibilityState !== 'hidden',
    storage = sessionStore(), now = () => Date.now(),
    setTimer = setTimeout, clearTimer = clearTimeout } = opts;
  const memo = {};
  let pending = null;
  let timer = 0;
  const offered = new Set();
  function go(t) {
    pending = null;
    clearTimer(timer);
    if (recordHealAttempt(t.key, now(), storage)) { reload(); return 'reloaded'; }
    offerOnce(t);
    return 'offered';
  }
  function offerOnce(t) {
    if (offered.has(t.key)) return;
    offered.add(t.key);
    offer('发现新版界面', { label: '点击刷新', run: () => { recordHealAttempt(t.key, now(), storage); reload(); } });
  }
  function check() {
    if (demo() || !online()) return 'skip';
    const t = evaluatePageHeal({ ...snapshot(), memo });
    if (!t) return 'none';
    if (!canAutoHeal(readHealGuard(storage), t.key, now())) return 'guarded';
    if (busy()) {
      pending = t;
      offerOnce(t);
      clearTimer(timer);
      timer = setTimer(function again() {
        timer = 0;
        if (!pending) return;
        // Out of sight the page waits to be shown, which retries by itself.
        if (!visible() || flushPending() === 'waiting') timer = setTimer(again, PENDING_CHECK_MS);
      }, PENDING_CHECK_MS);
      return 'waiting';
    }
    return go(t);
  }
  function flushPending() {
    if (!pending) return 'none';
    if (busy()) return 'waiting';
    return go(pending);
  }
  return {
    check, flushPending,
    confirmReload: () => { if (pending) { recordHealAttempt(pending.key, now(), storage); reload(); } },
    reset: () => { pending = null; clearTimer(timer); offered.clear(); for (const k of Object.keys(memo)) delete memo[k]; },
    getState: () => ({ pending: pending?.key || null, recorded: memo.version }),
  };
}

let controller = null;
export function wirePageHeal({ voiceActive } = {}) {
  if (controller || typeof window === 'undefined') return controller;
  controller = createPageHealController({
    snapshot: () => ({
      pageSlot: hostsMod.pageSlot(), rootSlot: hostsMod.rootSlot(), shellVersion: shellVersion(),
      hosts: hostsMod.all().map((e) => ({ slot: e.slot, up: e.up, denied: e.denied, restarting: hostsMod.isHostRestarting(e), version: e.overview?.version || '' })),
    }),
    busy: () => isUserInteracting({ voiceActive }),
    offer: (title, action) => notice('refresh', title, action, OFFER_MS),
    demo: () => DEMO,
    online: isClientOnline,
  });
  const check = () => controller.check();
  on('live:booted', check);
  on('host:overview', check);
  on('split:overview', check);
  let idle = 0;
  const later = () => { clearTimeout(idle); idle = setTimeout(() => controller.flushPending(), IDLE_RETRY_MS); };
  document.addEventListener('focusout', later, true);
  document.addEventListener('input', later, true);
  on('aux:changed', later);
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') later(); });
  return controller;
}
