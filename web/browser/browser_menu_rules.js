// The rules of the browser view's menus, shortcut bar and phone keyboard
// strip without the page: which key set the host's system takes, the strip's
// keys and sticky modifiers as key events, what the input-method proxy types
// as browser events, when each control shows, and the texts that follow a
// choice.
import { keyNameToCDPEvents, MOD_ALT, MOD_CTRL, MOD_META, MOD_SHIFT, remoteShortcuts, shortcutToCDPEvents } from '../remote/remote_input.js';

// Windows keys (Ctrl, Alt) for Windows hosts, and for Linux hosts whose
// keys are the same; Apple's for the rest.
export const usesWindowsKeys = (hostOs) => /windows|linux/i.test(String(hostOs || ''));

const MODS = {
  meta: { id: 'meta', label: '⌘', title: 'Command 修饰键', mask: MOD_META },
  alt: { id: 'alt', label: '⌥', title: 'Option 修饰键', mask: MOD_ALT },
  ctrl: { id: 'ctrl', label: '⌃', title: 'Control 修饰键', mask: MOD_CTRL },
  shift: { id: 'shift', label: '⇧', title: 'Shift 修饰键', mask: MOD_SHIFT },
};

// The strip's sticky modifiers, the primary one first.
export function stripModifiers(hostOs) {
  if (usesWindowsKeys(hostOs)) {
    return [{ ...MODS.ctrl, label: 'Ctrl', title: 'Ctrl 修饰键' }, { ...MODS.alt, label: 'Alt', title: 'Alt 修饰键' }, MODS.shift];
  }
  return [MODS.meta, MODS.alt, MODS.ctrl, MODS.shift];
}
export const primaryModifier = (hostOs) => stripModifiers(hostOs)[0];

export const STRIP_KEYS = [
  { label: 'Esc', key: 'Escape' }, { label: 'Tab', key: 'Tab' }, { label: '←', key: 'ArrowLeft' }, { label: '↑', key: 'ArrowUp' },
  { label: '↓', key: 'ArrowDown' }, { label: '→', key: 'ArrowRight' }, { label: '回车', key: 'Enter' }, { label: '/', key: '/' },
];

// The "more" panel: letters under the primary modifier, then three plain keys.
export function moreKeys(hostOs) {
  const p = primaryModifier(hostOs);
  const prefix = p.id === 'meta' ? '⌘' : 'Ctrl+';
  return [
    ...['a', 'c', 'v', 'z', 'x', 'f', 'r', 'l', 'w'].map((k) => ({ label: `${prefix}${k.toUpperCase()}`, key: k, modifiers: p.mask })),
    { label: '退格', key: 'Backspace', modifiers: 0 }, { label: '回车', key: 'Enter', modifiers: 0 }, { label: 'Esc', key: 'Escape', modifiers: 0 },
  ];
}

export const stickyMask = (sticky) => [...(sticky || [])].reduce((m, id) => m | (MODS[id]?.mask || 0), 0);

// A key of the strip or the panel as the browser's key events.
export const keyEvents = (key, modifiers = 0) => keyNameToCDPEvents(key, modifiers);

// The desktop shortcut bar: the shared shortcut buttons for the host's keys.
export const shortcutButtons = (hostOs) => remoteShortcuts(usesWindowsKeys(hostOs) ? 'windows' : 'macos')
  .map((s) => ({ id: s.id, label: s.label, events: shortcutToCDPEvents(s) }));

const NEUTRAL_KEYS = { backspace: 'Backspace', enter: 'Enter', tab: 'Tab', escape: 'Escape', esc: 'Escape' };

// A key the input-method proxy reports (a neutral name, or one character
// under a sticky modifier) as browser key events.
export function proxyKeyEvents(name, modifiers = 0) {
  const key = NEUTRAL_KEYS[name] || name;
  return keyNameToCDPEvents(key, modifiers);
}

// The proxy's text events ("text" per line, "key" enter between) as
// browser events.
export function proxyInputEvents(events, modifiers = 0) {
  const out = [];
  for (const e of events || []) {
    if (e.kind === 'text' && e.text) out.push({ kind: 'insertText', text: e.text, modifiers: 0 });
    else if (e.kind === 'key') out.push(...proxyKeyEvents(e.key, modifiers));
  }
  return out;
}

// ---- when the controls show ----

const liveView = (v) => !!v.status?.connected && !v.status?.screenLocked && !v.tabsDrawerOpen;

// The head's more button: always on the desktop; on phones only where the
// operations drawer cannot stand in for it.
export const showsHeadMenu = (v, { phone }) => !phone || !liveView(v);

export const showsBottomBar = (v, { phone }) => phone && !!v.status?.connected;

export const showsOpsDrawer = (v, { phone }) => phone && !!v.opsOpen && liveView(v) && !v.imeOpen;

export const showsShortcutBar = (v, { phone, startPage }) => !phone && !!v.shortcutsOpen && liveView(v) && !startPage;

export const showsKeyboardStrip = (v, { phone }) => phone && !!v.imeOpen && liveView(v);

// The pane may turn only on a phone held upright whose pane is not beside
// the conversation.
export const canSetLandscape = ({ phone, paneFits, physicalLandscape }) => !!phone && !paneFits && !physicalLandscape;

// The rows of the desktop menu, in order, by id.
export function desktopMenuRows(v, { manyHosts, startPage }) {
  if (!v.status?.connected || v.status?.screenLocked) return ['profile'];
  const rows = ['viewport', 'quality'];
  if (manyHosts) rows.push('host');
  rows.push('profile');
  if (!startPage && !v.tabsDrawerOpen) rows.push('shortcuts');
  if (v.status.mode === 'managed') rows.push('sound');
  rows.push('refresh', 'close');
  return rows;
}

// ---- texts ----

export const VIEWPORT_MODES = [
  { mode: 'auto', label: '自适应', size: '' },
  { mode: 'desktop', label: '电脑版', size: '1280×800' },
  { mode: 'mobile', label: '手机版', size: '390×844' },
];
// Phones offer no "手机版": they are one.
export const phoneViewportModes = () => VIEWPORT_MODES.filter((m) => m.mode !== 'mobile');

export const normalizeViewportMode = (m) => (m === 'desktop' || m === 'mobile' ? m : 'auto');

export function viewportModeTip(mode) {
  if (mode === 'desktop') return '已切换为电脑版 1280×800';
  if (mode === 'mobile') return '已切换为手机版 390×844';
  return '已恢复自适应';
}

// The sound row's state text: "starting", "on" or "off".
export function soundText(state, { phone }) {
  if (state === 'starting') return '连接中';
  if (phone) return state === 'on' ? '开启' : '静音';
  return state === 'on' ? '实时播放中' : '默认静音';
}

// The tip for a change the player reports, or '' when it says nothing.
export function soundReasonTip(reason) {
  if (reason === 'locked') return '电脑已锁屏，声音已静音';
  if (reason === 'mute') return '已静音浏览器声音';
  return '';
}
