// Notifications through a native shell: system notifications while the app
// is in front, push registration for when it is not.
import { call, emit, has, on } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { api, sessionApi } from '../core/net.js';
import { callShellNotify, callShellPushToken, canNotify, canPushToken } from '../core/shell.js';
import { panes } from '../core/state.js';

const rowsOf = (ov) => (Array.isArray(ov?.sessions) ? ov.sessions : []);
const topLevel = (r) => !r.parent;
const active = (r) => r.live && (r.status === 'busy' || r.status === 'waiting');
const nameOf = (r) => r.title || '会话';
const byId = (ov) => new Map(rowsOf(ov).map((r) => [r.session, r]));

// Whether the user is looking at the session right now.
function watching(id) {
  if (typeof document === 'undefined' || document.visibilityState !== 'visible') return false;
  if (typeof document.hasFocus === 'function' && !document.hasFocus()) return false;
  return [...panes.values()].some((p) => p.current === id);
}

// The notifications one overview change asks for, without side effects:
// [{kind, session, host, title, body}] where kind is "done", "waiting",
// "interrupted" or "notice" (title and body given), and `later` lists the
// waiting sessions whose terminal dialog is not described yet. The merged
// overviews carry the rows; `hostsBefore` and `hostsAfter` map a slot to what
// that host's own overview says of the sibling product (`running`, `link`).
export function changes(before, after, { looking = () => false, hostsBefore = new Map(), hostsAfter = new Map() } = {}) {
  const out = [];
  const later = [];
  const was = byId(before);
  const now = byId(after);
  const replaced = after?.replaced || {};
  // Interrupted work, grouped per host when the sibling product itself stopped there.
  const lost = [];
  for (const r of rowsOf(before).filter((x) => topLevel(x) && active(x))) {
    const n = now.get(r.session);
    if ((n && n.live) || replaced[r.session]) continue;
    lost.push(r);
  }
  const grouped = new Set();
  for (const [slot, h] of hostsAfter) {
    if (!hostsBefore.get(slot)?.running || h?.running) continue;
    const sib = lost.filter((r) => r.host === slot && r.caps?.fernhop);
    if (!sib.length) continue;
    sib.forEach((r) => grouped.add(r));
    out.push({ kind: 'notice', title: 'Fernhop 已退出', host: slot,
      body: `${sib.length} 个进行中的会话被中断：${sib.map((r) => `「${nameOf(r)}」`).join('、')}` });
  }
  for (const r of lost) {
    if (grouped.has(r)) continue;
    out.push({ kind: 'interrupted', session: r.session, host: r.host, title: nameOf(r), body: '会话在进行中被中断' });
  }
  // The sibling product's line down for long while one of its sessions is open.
  for (const [slot, h] of hostsAfter) {
    if (!h?.link?.long || hostsBefore.get(slot)?.link?.long) continue;
    if (!rowsOf(after).some((r) => r.host === slot && r.caps?.fernhop && r.live)) continue;
    const reason = String(h.link.why || '').trim();
    out.push({ kind: 'notice', title: 'Fernhop 线路已断开', host: slot, body: reason ? `${reason}，可在 Vesk 中重新连接` : '可在 Vesk 中重新连接' });
  }
  for (const r of rowsOf(after).filter(topLevel)) {
    const o = was.get(r.session);
    if (!o || looking(r.session)) continue;
    if (o.status === 'busy' && r.status === 'idle' && !r.compacting && !o.compacting && !r.reported) {
      out.push({ kind: 'done', session: r.session, host: r.host, title: nameOf(r) });
    } else if (o.status !== 'waiting' && r.status === 'waiting') {
      // A dialog on the computer's terminal whose text the host has not read yet.
      if (r.waitingFor === 'dialog open' && !r.dialog) later.push(r);
      else out.push({ kind: 'waiting', session: r.session, host: r.host, title: nameOf(r) });
    }
  }
  return { out, later };
}

async function send(n) {
  let title = n.title;
  let body = n.body;
  if (n.kind === 'done' || n.kind === 'waiting') {
    body = n.kind === 'done' ? '回复完成' : '待确认';
    try {
      const r = await api(`${sessionApi(n.session, 'alert')}?kind=${n.kind}`, undefined, n.host);
      if (r?.title) title = r.title;
      if (r?.body) body = r.body;
    } catch { /* the fallback texts */ }
  }
  try { await callShellNotify(title, body, n.session || ''); } catch { /* the shell may refuse */ }
}

let pushed = false;
let latest = null;

// Called by the leading window with the previous and the new merged overview.
let sibSeen = new Map();  // slot → {running, link} at the last announcement
export function announce(before, after) {
  latest = after;
  const hostsBefore = sibSeen;
  sibSeen = new Map(hosts.authed().filter((e) => e.overview).map((e) => [e.slot, { running: !!e.overview.running, link: e.overview.link || null }]));
  if (!canNotify()) return;
  if (pushed && typeof document !== 'undefined' && document.visibilityState === 'hidden') return;
  const { out, later } = changes(before, after, { looking: watching, hostsBefore, hostsAfter: sibSeen });
  out.forEach(send);
  for (const r of later) {
    let tries = 0;
    const t = setInterval(() => {
      tries += 1;
      const cur = byId(latest).get(r.session);
      if (!cur || cur.status !== 'waiting') return clearInterval(t);
      if (cur.dialog || tries >= 8) {
        clearInterval(t);
        send({ kind: 'waiting', session: r.session, host: r.host, title: nameOf(cur) });
      }
    }, 1000);
  }
}

// The shell's push token in the one form the service keeps.
export function normalizePushPayload(raw) {
  if (!raw) return null;
  if (typeof raw === 'string') return raw.trim() ? { token: raw.trim() } : null;
  if (typeof raw !== 'object' || !raw.token) return null;
  const p = { token: String(raw.token) };
  for (const k of ['provider', 'mode', 'encKey']) if (raw[k]) p[k] = String(raw[k]);
  if (raw.env) p.env = String(raw.env);
  else if (typeof raw.sandbox === 'boolean') p.env = raw.sandbox ? 'sandbox' : 'production';
  return p;
}

let payload = null;
let digest = '';
const registered = new Set();

// Only the window holding the host streams registers: the others would send
// the host the same registration again.
const holdsStreams = () => !has('live.isLeader') || !!call('live.isLeader');

export async function pushTo(slot) {
  if (!payload || registered.has(`${digest}|${slot}`) || !holdsStreams()) return false;
  try {
    await api('/api/push', payload, slot);
    registered.add(`${digest}|${slot}`);
    pushed = true;
    return true;
  } catch {
    return false;  // retried at the next chance
  }
}

export async function registerPush() {
  if (!canPushToken()) return false;
  for (let i = 0; i < 30; i++) {
    let raw = null;
    try { raw = await callShellPushToken(); } catch { raw = null; }
    const p = normalizePushPayload(raw);
    if (p) {
      const d = JSON.stringify(p);
      if (d !== digest) { payload = p; digest = d; }
      await Promise.all(hosts.all().filter((h) => h.up).map((h) => pushTo(h.slot)));
      return true;
    }
    await new Promise((r) => setTimeout(r, 1000));
  }
  return false;
}

export const everRunning = () => !!latest?.fernhop?.running;

on('host:connected', ({ slot } = {}) => { if (slot) pushTo(slot); });
// The boot takes the hosts' first overviews in without a connect event.
on('live:booted', () => { for (const h of hosts.all()) if (h.up) pushTo(h.slot); });
// A window that takes the streams over registers in its turn.
on('live:leading', () => { for (const h of hosts.all()) if (h.up) pushTo(h.slot); });
if (typeof window !== 'undefined' && window.addEventListener) {
  window.addEventListener('vesk:push-token', () => { registerPush().then(() => emit('render:settings')); });
}
