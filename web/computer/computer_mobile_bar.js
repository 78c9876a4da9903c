// The phone's controls under the remote picture: the bottom bar and the
// keyboard dock with its sticky modifiers over the hidden input-method proxy.
import { h } from '../ui/ui.js';
import { createHiddenImeProxy } from '../remote/computer_kb_watch.js';
import { resolveSystemShortcut } from './computer_state.js';

// Sticky modifiers by host system, and the primary one.
export function stickyModifiers(hostOs = '') {
  return /windows/i.test(hostOs)
    ? [{ label: 'Ctrl', key: 'ctrl' }, { label: 'Alt', key: 'alt' }, { label: '⇧', key: 'shift' }]
    : [{ label: '⌘', key: 'cmd' }, { label: '⌥', key: 'alt' }, { label: '⌃', key: 'ctrl' }, { label: '⇧', key: 'shift' }];
}
export const primaryModifier = (hostOs = '') => (/windows|linux/i.test(hostOs) ? 'ctrl' : 'cmd');

// A key with the sticky modifiers in front ("cmd+c"); the sticky state clears after.
export function comboWithSticky(key, sticky) {
  const mods = [...sticky];
  return mods.length ? `${mods.join('+')}+${key}` : key;
}

export class ComputerMobileBar {
  constructor({ getHostOs, isLive, sendInputEvents, enterPip, toggleMenu }) {
    this.getHostOs = getHostOs;
    this.isLive = isLive;
    this.send = sendInputEvents;
    this.enterPip = enterPip;
    this.toggleMenu = toggleMenu;
    this.dockOpen = false;
    this.sticky = new Set();
    this.proxy = null;
  }

  sendShortcutKey(key) {
    this.send([{ kind: 'key', key: comboWithSticky(key, this.sticky) }]);
    if (this.sticky.size) { this.sticky.clear(); this.renderDock(); }
  }

  ensureProxy() {
    if (this.proxy) return this.proxy;
    this.proxy = createHiddenImeProxy({
      isProxyActive: () => this.dockOpen,
      hasStickyMod: () => this.sticky.size > 0,
      sendShortcutKey: (k) => this.sendShortcutKey(k),
      sendInputEvents: (events) => this.send(events),
    });
    return this.proxy;
  }

  render() {
    const os = this.getHostOs();
    const live = this.isLive();
    const btn = (label, title, onclick, needsLive = true) => h('button', { class: 'computer-bar-btn', type: 'button', title, 'aria-label': title,
      disabled: needsLive && !live, onclick }, label);
    this.bar = h('nav', { class: 'computer-bar', 'aria-label': '远程电脑工具栏' },
      btn('窗口', '展示所有窗口', () => this.send([{ kind: 'key', key: resolveSystemShortcut('windows', os) }])),
      btn('桌面', '显示桌面', () => this.send([{ kind: 'key', key: resolveSystemShortcut('desktop', os) }])),
      btn('浮窗', '浮窗', () => this.enterPip()),
      btn('键盘', '打开键盘与快捷键', () => this.openDock()),
      btn('操作', '操作', () => this.toggleMenu(), false));
    this.dock = h('div', { class: 'computer-dock' });
    this.renderDock();
    return [this.dockOpen ? this.dock : null, this.bar, this.ensureProxy()];
  }

  openDock() {
    this.dockOpen = true;
    this.renderDock();
    this.onChange?.();
    this.ensureProxy().focus();
  }

  closeDock() {
    this.dockOpen = false;
    this.sticky.clear();
    this.proxy?.blur();
    this.onChange?.();
  }

  renderDock() {
    if (!this.dock) return;
    const os = this.getHostOs();
    const primary = primaryModifier(os);
    const key = (label, k) => h('button', { class: 'computer-key', type: 'button', onclick: () => this.sendShortcutKey(k) }, label);
    const combo = (label, k) => h('button', { class: 'computer-key', type: 'button', onclick: () => this.send([{ kind: 'key', key: `${primary}+${k}` }]) }, label);
    const mods = stickyModifiers(os).map((m) => h('button', { class: `computer-key${this.sticky.has(m.key) ? ' is-on' : ''}`, type: 'button', 'aria-pressed': this.sticky.has(m.key) ? 'true' : 'false',
      onclick: () => { if (this.sticky.has(m.key)) this.sticky.delete(m.key); else this.sticky.add(m.key); this.renderDock(); this.proxy?.focus(); } }, m.label));
    const pl = primary === 'cmd' ? '⌘' : 'Ctrl+';
    this.dock.replaceChildren(...mods, key('Esc', 'escape'), key('Tab', 'tab'), key('←', 'left'), key('↑', 'up'), key('↓', 'down'), key('→', 'right'),
      key('回车', 'enter'), combo(`${pl}C`, 'c'), combo(`${pl}V`, 'v'), combo(`${pl}Z`, 'z'),
      h('button', { class: 'computer-key', type: 'button', onclick: () => this.closeDock() }, '收起键盘'));
  }
}
