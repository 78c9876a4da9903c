// Tool windows: the browser view, the computer view or the files pane alone
// in a window of its own, one per tool and host (files: per session), so two
// windows never pull the same streams twice.
import { call, on } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { getActivePaneState } from '../core/state.js';
import { isClientOnline, onClientNetworkChange } from '../core/shell.js';
import { $, blank, h, narrow } from '../ui/ui.js';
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

// The detail of a browser or computer window's title: the host's name, worth
// showing only with several hosts and when the target is not this machine.
export const toolHostDetail = ({ many, local, name }) => (many && !local ? name : '');

// A browser or computer tool window: the view alone and full screen on its
// host, opened once that host is up (the page starts before its streams).
export function startToolPopout(t) {
  if (!t || (t.kind !== 'browser' && t.kind !== 'computer')) return false;
  const slot = () => Number(t.slot) || hosts.rootSlot();
  const target = () => call(`${t.kind}.targetSlot`) || slot();
  wireToolPopoutTitle(t.kind, () => toolHostDetail({ many: hosts.many(), local: hosts.opensHere(target()), name: hosts.hostName(target()) }));
  let opened = false;
  let booted = false;
  // Until the view shows, the window says why it is empty.
  const hold = (title, text) => {
    const el = $(`${t.kind}Pane`);
    if (!el || opened) return;
    el.hidden = false;
    const key = `${title}\n${text}`;
    if (el.dataset.wait === key) return;
    el.dataset.wait = key;
    el.replaceChildren(h('div', { class: 'tool-wait' }, blank('host', title, text)));
  };
  const tryOpen = async () => {
    if (opened) return;
    if (!isClientOnline()) return hold('无网络连接', '联网后自动恢复');
    if (!hosts.isUp(slot())) return booted ? hold('电脑已离线', '连接中断，请检查网络后重试') : hold('正在连接电脑…', '');
    // A desktop never shows its own screen in a window of its own.
    if (t.kind === 'computer' && hosts.ownScreen(slot())) return hold('无法在本机查看本机画面', '这个窗口就在这台电脑上，请在其他设备上打开远程电脑');
    try { await call('lazy.load', t.kind); } catch { return hold('无法载入', '请刷新页面后重试'); }
    if (opened || !hosts.isUp(slot())) return;
    opened = t.kind === 'browser' ? call('browser.open', slot(), { forceFull: true, popout: true }) !== false
      : call('computer.open', slot(), { forceFull: true, displayId: Number(t.display) || 0 }) !== false;
    if (opened) delete $(`${t.kind}Pane`)?.dataset.wait;
  };
  for (const ev of ['host:connected', 'host:overview', 'split:overview', 'host:offline']) on(ev, tryOpen);
  on('live:booted', () => { booted = true; tryOpen(); });
  onClientNetworkChange(() => tryOpen());
  narrow.addEventListener?.('change', () => tryOpen());
  queueMicrotask(tryOpen);
  // Closing the view leaves nothing to show: the window goes with it.
  on('aux:changed', () => { if (opened && !call(`${t.kind}.isOpen`)) window.close(); });
  return true;
}

// "在新窗口打开" of the browser or computer button: the host the view shows,
// else the focused session's; the panel here closes once the window shows it.
export function openToolViewWindow(kind) {
  const open = !!call(`${kind}.isOpen`);
  const sid = getActivePaneState()?.current;
  const slot = (open && call(`${kind}.targetSlot`)) || (sid ? hosts.at(sid) : 0) || hosts.pageSlot();
  return openToolInNewWindow({ kind, slot: String(slot) }, { onOpened: () => { if (open) call(`${kind}.closePane`); } });
}
