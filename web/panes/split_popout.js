// Pop-out windows of a session: opened through the desktop shell or the
// browser, and counted against a limit. The windows of this browser learn
// of each other over a broadcast channel; a pop-out that stops answering is
// forgotten, so a crashed window never holds a place for good.
import { callShellOpenWindow, canOpenWindow } from '../core/shell.js';
import { load, storeJSON, tip } from '../ui/ui.js';

export const POPOUT_LIMIT = 64;
export const HEARTBEAT_MS = 15000;
export const FORGET_MS = 45000;
const SIZE_KEY = 'vesk.popout.size';
const LIMIT_TEXT = '打开的独立窗口数量已达上限';

const query = () => { try { return new URLSearchParams(location.search); } catch { return new URLSearchParams(); } };
export const isPopoutMode = () => query().get('popout') === '1';
export const ownPopoutId = () => (isPopoutMode() ? query().get('popid') || '' : '');
export const newPopoutId = (now = Date.now()) => `p_${now.toString(36)}_${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`;
export const buildPopoutUrl = (id, popid) => `${location.pathname}?popout=1&popid=${encodeURIComponent(popid)}#${encodeURIComponent(id)}`;

// Pop-outs heard from within the last 45 s (this window's own id included), each once.
export function countActivePopouts(seen, now = Date.now(), own = '') {
  const ids = new Set(own ? [own] : []);
  for (const [id, at] of seen) if (now - at < FORGET_MS) ids.add(id);
  return ids.size;
}

// The window size: the remembered one when usable, capped to the screen and centred.
export function popoutFeatures(stored, avail) {
  const ok = stored && stored.w >= 480 && stored.h >= 400;
  const w = Math.min(ok ? stored.w : 1180, avail.w || 1180);
  const h = Math.min(ok ? stored.h : 760, avail.h || 760);
  return { w, h, left: Math.max(0, Math.round(((avail.w || w) - w) / 2)), top: Math.max(0, Math.round(((avail.h || h) - h) / 2)) };
}

const seen = new Map(); // pop-out id -> last heard
let channel = null;
const post = (m) => { try { channel?.postMessage(m); } catch { /* closed */ } };

export function wirePopoutRegistry() {
  if (channel || typeof BroadcastChannel === 'undefined') return;
  channel = new BroadcastChannel('vesk.popout');
  const own = ownPopoutId();
  channel.onmessage = ({ data: m }) => {
    if (!m?.type) return;
    if (m.type === 'hello' || m.type === 'pong') { if (m.id && m.id !== own) seen.set(m.id, Date.now()); }
    else if (m.type === 'bye') seen.delete(m.id);
    else if (m.type === 'ping') { if (own) post({ type: 'pong', id: own }); }
    else if (m.type === 'focus-popout' && m.id === own) window.focus();
  };
  if (own) {
    post({ type: 'hello', id: own });
    setInterval(() => post({ type: 'pong', id: own }), HEARTBEAT_MS);
    // Browser windows remember their size for the next pop-out.
    let t = 0;
    addEventListener('resize', () => { clearTimeout(t); t = setTimeout(() => storeJSON(SIZE_KEY, { w: outerWidth, h: outerHeight }), 500); });
  } else post({ type: 'ping' });
  addEventListener('pagehide', () => { if (own) post({ type: 'bye', id: own }); });
}

export function cleanupPopoutRegistry(now = Date.now()) {
  for (const [id, at] of seen) if (now - at >= FORGET_MS) seen.delete(id);
}
export const activePopouts = () => countActivePopouts(seen, Date.now(), ownPopoutId());

export async function openSessionInNewWindow(id) {
  const popid = newPopoutId();
  const url = buildPopoutUrl(id, popid);
  if (canOpenWindow()) {
    try {
      // The shell takes a whole URL of the page's origin and answers {opened}.
      const r = await callShellOpenWindow(new URL(url, location.href).href);
      if (r === false || r?.opened === false) tip(LIMIT_TEXT);
    } catch (e) {
      if (/limit|上限/i.test(String(e?.message || e))) tip(LIMIT_TEXT);
    }
    return;
  }
  wirePopoutRegistry();
  cleanupPopoutRegistry();
  if (activePopouts() >= POPOUT_LIMIT) {
    // The newest one comes to the front instead.
    const last = [...seen.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
    if (last) post({ type: 'focus-popout', id: last });
    tip(LIMIT_TEXT);
    return;
  }
  const f = popoutFeatures(load(SIZE_KEY, null), { w: screen.availWidth, h: screen.availHeight });
  const win = window.open(url, '_blank', `popup,width=${f.w},height=${f.h},left=${f.left},top=${f.top}`);
  if (!win) { tip('弹窗被拦截，请允许后重试'); return; }
  seen.set(popid, Date.now());
}
