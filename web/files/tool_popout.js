// Tool windows: the browser view, the computer view or the files pane alone
// in a window of its own, one per tool and host (files: per session), so two
// windows never pull the same streams twice.
import { on } from '../core/bus.js';
import { clampWindowSize, POPOUT_LIMIT } from './files_core.js';
import { createWindowRegistry } from './window_registry.js';

export const TOOL_POPOUT_MODE = 'tool';
export const TOOL_KINDS = ['browser', 'computer', 'files'];
const LABELS = { browser: '远程浏览器', computer: '远程电脑', files: '文件' };

export function parseToolPopoutParams(search) {
  const q = new URLSearchParams(search || '');
  const kind = q.get('popout');
  if (!TOOL_KINDS.includes(kind)) return null;
  const sid = q.get('sid') || '';
  if (kind === 'files' && !sid) return null;
  return { kind, slot: q.get('slot') || '0', sid, display: kind === 'computer' ? q.get('display') || '' : '', popId: q.get('popid') || '' };
}

const here = () => (typeof location === 'undefined' ? '' : location.search);
export const toolPopoutParams = () => parseToolPopoutParams(here());
export const isToolPopoutMode = () => !!toolPopoutParams();
export const toolPopoutKind = () => toolPopoutParams()?.kind || '';

// "tool:<kind>:<slot>" (files: and the session); from a target or an address.
export function toolPopoutKey(t) {
  const p = typeof t === 'string' ? parseToolPopoutParams(t.includes('?') ? t.slice(t.indexOf('?')) : t) : t;
  if (!p?.kind) return '';
  const slot = String(p.slot ?? '0');
  return p.kind === 'files' ? `tool:files:${slot}:${p.sid || ''}` : `tool:${p.kind}:${slot}`;
}

export function buildToolPopoutUrl(t, base = '/') {
  const q = new URLSearchParams();
  q.set('popout', t.kind);
  q.set('slot', String(t.slot ?? '0'));
  if (t.sid) q.set('sid', t.sid);
  if (t.kind === 'computer' && t.display) q.set('display', String(t.display));
  if (t.popId) q.set('popid', t.popId);
  return `${String(base).split(/[?#]/)[0]}?${q}`;
}

export const newToolPopId = (now = Date.now()) => `tp_${now.toString(36)}_${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`;
export const resolveToolPopoutWindowSize = (saved, avail) => clampWindowSize(saved, avail, { w: 1200, h: 800 }, { w: 560, h: 420 });

const KIND = { channel: 'vesk.toolPopout', focusType: 'focus-tool', sizeKey: 'vesk.toolPopout.size', minSize: { w: 560, h: 420 },
  limit: POPOUT_LIMIT, limitText: '打开的独立窗口数量已达上限' };
let registry = null;
const reg = () => (registry ||= createWindowRegistry(KIND, (() => {
  const p = toolPopoutParams();
  return p ? { id: p.popId, key: toolPopoutKey(p) } : null;
})()));

export const wireToolPopoutRegistry = () => reg().wire();
export const cleanupToolPopoutRegistry = () => reg().cleanup();
export const toolWindows = () => reg().book;

export function openToolInNewWindow(target, { onOpened } = {}) {
  const base = typeof location === 'undefined' ? '/' : location.pathname;
  return reg().open({ key: toolPopoutKey(target), makeId: newToolPopId,
    url: (popId) => buildToolPopoutUrl({ ...target, popId }, base), size: resolveToolPopoutWindowSize, onOpened });
}

export function toolPopoutTitle(kind, detail = '') {
  const label = LABELS[kind] || '';
  return detail ? `${label} ${detail} — Vesk` : `${label} — Vesk`;
}

// Keeps the window's title on the tool's target: `detail()` gives the session
// title (files) or the host name when that is worth showing.
export function wireToolPopoutTitle(kind, detail) {
  const set = () => { document.title = toolPopoutTitle(kind, detail() || ''); };
  set();
  on('aux:changed', set);
  on('split:overview', set);
}
