// The browser view's menus and key bars: the desktop menu (viewport mode,
// quality, host, profile, shortcut bar, sound, refresh, close), the phone's
// bottom bar and operations drawer, the desktop shortcut bar, the phone
// keyboard strip over the on-screen keyboard, the viewport mode and the
// forced landscape. The rules are in browser_menu_rules.js.
import * as hosts from '../hosts/hosts.js';
import { icon } from '../ui/icons.js';
import { h, narrow, paneFits, storeGet, storeRemove, storeSet, tip, toast } from '../ui/ui.js';
import { browserAudioPlayer } from '../remote/remote_audio.js';
import { isPhysicalLandscapeViewport } from '../remote/remote_input.js';
import { getRemoteQualityPreset, REMOTE_QUALITY_PRESETS } from '../remote/remote_v264.js';
import {
  canSetLandscape, desktopMenuRows, keyEvents, moreKeys, normalizeViewportMode, phoneViewportModes, shortcutButtons, showsBottomBar,
  showsHeadMenu, showsKeyboardStrip, showsOpsDrawer, showsShortcutBar, soundReasonTip, soundText, stickyMask, STRIP_KEYS, stripModifiers,
  VIEWPORT_MODES, viewportModeTip,
} from './browser_menu_rules.js';
import { cancelTouches, closeIme, focusImeProxy, openIme, vibrate } from './browser_phone_input.js';
import { requestBrowserKeyframe, resetZoom, sendBrowserEvents, switchBrowserQualityPreset } from './browser_stage.js';
import { resetViewportKey, scheduleViewportSync } from './browser_viewport.js';

const MODE_KEY = 'vesk.browserViewportMode';

let bv = null;
// hooks: rerender(), nav(action), disconnect(), openOnHost(slot), switchProfile(id, {connect}), openProfileMenu(),
// isStartPage(), enterPip(), canvas()
let hk = {};

export function bindBrowserMenu(state, hooks) {
  bv = state;
  hk = hooks;
  Object.assign(bv, { menuOpen: false, hostMenuOpen: false, opsOpen: false, opsPicker: '', deskMenuHostPicker: false, shortcutsOpen: false,
    kbMoreOpen: false, soundState: 'off' });
  bv.stickyMods ??= new Set();
  bv.viewportMode = normalizeViewportMode(storeGet(MODE_KEY));
  browserAudioPlayer.subscribe(onSound);
}

const phone = () => narrow.matches;
const ctx = () => ({ phone: phone(), startPage: !!hk.isStartPage?.(), manyHosts: hosts.many() });
const rerender = () => hk.rerender?.();

// ---- sound ----

function onSound(e) {
  if (!bv) return;
  if (!e.enabled) {
    const was = bv.soundState;
    bv.soundState = 'off';
    const t = soundReasonTip(e.reason);
    if (t) tip(t, 'info');
    else if (String(e.reason).startsWith('error:')) toast('无法开启浏览器声音', e.reason.slice(6));
    if (was !== 'off') rerender();
    return;
  }
  const next = e.reason === 'ready' ? 'on' : e.reason === 'start' && bv.soundState !== 'on' ? 'starting' : bv.soundState;
  if (next !== bv.soundState) { bv.soundState = next; rerender(); }
}

const soundOn = () => browserAudioPlayer.isEnabledFor(bv.targetSlot);

export async function toggleBrowserSound() {
  const st = bv.status;
  if (st.screenLocked || !st.connected) return;
  const wasOn = soundOn();
  const r = await browserAudioPlayer.toggle({ slot: bv.targetSlot, clientId: bv.clientId, profile: bv.activeProfile });
  if (!r.ok) { toast('无法开启浏览器声音', r.error); return; }
  if (!wasOn && r.enabled) tip('已开启浏览器声音', 'check');
  rerender();
}

// The player follows the status: muted by a lock, kept on the shown
// profile while the managed browser runs, stopped otherwise.
export function syncBrowserSound() {
  if (!bv || !browserAudioPlayer.enabled) return;
  const st = bv.status;
  if (st.screenLocked) browserAudioPlayer.stop({ reason: 'locked' });
  else if (st.connected && st.mode === 'managed') browserAudioPlayer.retarget({ slot: bv.targetSlot, clientId: bv.clientId, profile: bv.activeProfile });
  else browserAudioPlayer.stop({ reason: 'disconnect' });
}
export const stopBrowserSound = (reason) => browserAudioPlayer.stop({ reason });
// Another profile is on its way: the player waits without a stream until its status comes.
export const holdBrowserSound = () => bv && browserAudioPlayer.retarget({ slot: bv.targetSlot, clientId: bv.clientId, profile: '' });

// The view closes: sound off, and what hiding it lets go.
export function resetOnClose(reason = 'close') {
  if (!bv) return;
  stopBrowserSound(reason);
  resetOnHide();
}

// The view hides (closed or floating): keyboard and fingers let go, menus and the turn undone.
export function resetOnHide() {
  if (!bv) return;
  closeIme();
  cancelTouches();
  Object.assign(bv, { menuOpen: false, hostMenuOpen: false, opsOpen: false, opsPicker: '', deskMenuHostPicker: false, kbMoreOpen: false,
    landscape: false });
  syncPaneClasses();
}

// ---- modes ----

export function setViewportMode(mode, { notify = false } = {}) {
  const m = normalizeViewportMode(mode);
  if (m === 'auto') storeRemove(MODE_KEY); else storeSet(MODE_KEY, m);
  bv.viewportMode = m;
  bv.agentViewport = null;
  resetZoom();
  resetViewportKey();
  scheduleViewportSync({ immediate: true, forceTransition: true });
  if (notify) tip(viewportModeTip(m), 'check');
  rerender();
}

const landscapeContext = () => ({ phone: phone(), paneFits: paneFits.matches, physicalLandscape: isPhysicalLandscapeViewport({ narrow: phone() }) });

// Turns the pane a quarter on a phone held upright; refused anywhere else.
export function setLandscape(on) {
  const want = !!on;
  if (want && !canSetLandscape(landscapeContext())) return false;
  if (want === !!bv.landscape) return true;
  cancelTouches();
  bv.landscape = want;
  bv.fullStageW = 0;
  bv.fullStageH = 0;
  syncPaneClasses();
  resetZoom();
  scheduleViewportSync({ immediate: true, forceTransition: true });
  rerender();
  return true;
}
export const toggleLandscape = () => setLandscape(!bv.landscape);

// The pane's classes of this module; a pane that no longer may stay turned is turned back.
export function syncPaneClasses(el = document.getElementById('browserPane')) {
  if (!el || !bv) return;
  if (bv.landscape && !canSetLandscape(landscapeContext())) { bv.landscape = false; bv.fullStageW = 0; bv.fullStageH = 0; }
  el.classList.toggle('landscape', !!bv.landscape);
  el.classList.toggle('ime-open', !!bv.imeOpen);
}

export function toggleShortcuts() { bv.shortcutsOpen = !bv.shortcutsOpen; rerender(); }
export const isShortcutsOpen = () => !!bv?.shortcutsOpen;

export function closeMenus() {
  if (!bv.menuOpen && !bv.opsOpen && !bv.hostMenuOpen) return false;
  bv.menuOpen = false;
  bv.hostMenuOpen = false;
  bv.opsOpen = false;
  bv.opsPicker = '';
  bv.deskMenuHostPicker = false;
  rerender();
  return true;
}

// "刷新画面": the page reloaded and a fresh key frame asked.
function refreshPicture() {
  bv.menuOpen = false;
  bv.opsOpen = false;
  resetZoom();
  hk.nav?.('reload');
  requestBrowserKeyframe(true);
  tip('已刷新画面', 'check');
  rerender();
}

// ---- the head's buttons ----

const ib = (name, label, onclick, extra = {}) =>
  h('button', { class: 'icon-btn', type: 'button', 'aria-label': label, title: label, onclick, ...extra }, icon(name));

export function headButtons({ compact = false } = {}) {
  const c = ctx();
  const st = bv.status;
  const kids = [];
  if (!c.phone && !compact && st.connected && !st.screenLocked && !c.startPage) {
    kids.push(ib('keyboard', '输入与快捷键', toggleShortcuts, { class: `icon-btn${bv.shortcutsOpen ? ' is-on' : ''}`, 'aria-pressed': bv.shortcutsOpen ? 'true' : 'false' }));
  }
  if (showsHeadMenu(bv, c)) {
    kids.push(ib('more', '浏览器设置', () => { bv.menuOpen = !bv.menuOpen; bv.hostMenuOpen = false; bv.deskMenuHostPicker = false; rerender(); },
      { class: `icon-btn bw-menu-btn${bv.menuOpen ? ' is-on' : ''}`, 'aria-expanded': bv.menuOpen ? 'true' : 'false' }));
  }
  return kids;
}

// ---- host lists ----

function hostRows(cls, { pick, disableOffline = false }) {
  const list = hosts.authed();
  const shown = list.length ? list : [hosts.get(bv.targetSlot)].filter(Boolean);
  return shown.map((e) => {
    const cur = e.slot === bv.targetSlot;
    return h('button', { class: `${cls}${cur ? ' is-on' : ''}`, type: 'button', role: 'option', 'aria-selected': cur ? 'true' : 'false',
      disabled: disableOffline && !e.up && !cur, dataset: { slot: String(e.slot) }, onclick: () => { if (!cur) pick(e.slot); } },
    icon(hosts.deviceIcon(e.name)), h('span', { class: `set-dot ${e.up ? 'on' : 'off'}` }),
    h('span', { class: 'bw-menu-label' }, `${hosts.hostName(e.slot)}${e.up ? '' : '（离线）'}`));
  });
}

// The head's host name opens the light host menu at the top left.
export function hostSwitch() {
  const name = hosts.hostName(bv.targetSlot);
  return h('button', { class: `bw-host${bv.hostMenuOpen ? ' is-open' : ''}`, type: 'button', title: `切换主机（当前：${name}）`,
    'aria-label': `切换主机（当前：${name}）`, 'aria-expanded': bv.hostMenuOpen ? 'true' : 'false',
    onclick: () => { bv.hostMenuOpen = !bv.hostMenuOpen; bv.menuOpen = false; rerender(); } },
  h('span', { class: `set-dot ${hosts.isUp(bv.targetSlot) ? 'on' : 'off'}` }), name, icon('down'));
}

function hostMenu() {
  const close = () => { bv.hostMenuOpen = false; };
  return [h('div', { class: 'bw-menu-scrim', onclick: () => { close(); rerender(); } }),
    h('div', { class: 'bw-menu bw-host-menu', role: 'listbox', 'aria-label': '切换主机' },
      hostRows('bw-menu-item', { pick: (slot) => { close(); hk.openOnHost?.(slot); } }))];
}

const activeProfileName = () => (bv.profiles || []).find((p) => p.id === bv.activeProfile)?.name || bv.status.profileName || '默认';

// ---- the desktop menu ----

function menuItem(label, sub, onclick, extra = {}) {
  return h('button', { class: `bw-menu-item${extra.on ? ' is-on' : ''}`, type: 'button', role: extra.role || 'menuitem',
    'aria-checked': extra.role ? (extra.on ? 'true' : 'false') : null, dataset: extra.id ? { row: extra.id } : undefined, onclick },
  h('span', { class: 'bw-menu-label' }, label), sub ? h('span', { class: 'bw-menu-sub' }, sub) : null);
}

function desktopMenu() {
  const c = ctx();
  const close = () => { bv.menuOpen = false; bv.deskMenuHostPicker = false; };
  const rows = [];
  for (const id of desktopMenuRows(bv, c)) {
    if (id === 'viewport') {
      rows.push(h('div', { class: 'bw-menu-group', role: 'group', 'aria-label': '画面' }, VIEWPORT_MODES.map((m) => menuItem(m.label, m.size,
        () => { close(); setViewportMode(m.mode); }, { role: 'menuitemradio', on: bv.viewportMode === m.mode }))));
    } else if (id === 'quality') {
      rows.push(h('div', { class: 'bw-menu-group', role: 'group', 'aria-label': '画质' }, h('span', { class: 'bw-menu-head' }, '画质'),
        REMOTE_QUALITY_PRESETS.map((p) => menuItem(p.label, p.tag || '', () => { close(); switchBrowserQualityPreset(p.value); rerender(); },
          { role: 'menuitemradio', on: getRemoteQualityPreset() === p.value }))));
    } else if (id === 'host') {
      rows.push(menuItem('电脑切换', hosts.hostName(bv.targetSlot), () => { bv.deskMenuHostPicker = !bv.deskMenuHostPicker; rerender(); }, { id }));
      if (bv.deskMenuHostPicker) {
        rows.push(h('div', { class: 'bw-menu-hosts', role: 'listbox', 'aria-label': '选择电脑' },
          hostRows('bw-menu-item', { pick: (slot) => { close(); hk.openOnHost?.(slot); } })));
      }
    } else if (id === 'profile') {
      rows.push(menuItem('浏览器账号', activeProfileName(), () => { close(); hk.openProfileMenu?.('menu'); rerender(); }, { id }));
    } else if (id === 'shortcuts') {
      rows.push(menuItem('虚拟按键栏', bv.shortcutsOpen ? '已开启' : '未开启', () => { close(); toggleShortcuts(); }, { id, on: bv.shortcutsOpen }));
    } else if (id === 'sound') {
      rows.push(menuItem('浏览器声音', soundText(bv.soundState, c), () => { close(); toggleBrowserSound(); rerender(); }, { id, on: bv.soundState === 'on' }));
    } else if (id === 'refresh') {
      rows.push(menuItem('刷新画面', '', refreshPicture, { id }));
    } else if (id === 'close') {
      rows.push(h('button', { class: 'bw-menu-item danger', type: 'button', role: 'menuitem', dataset: { row: id },
        onclick: () => { close(); hk.disconnect?.(); rerender(); } }, h('span', { class: 'bw-menu-label' }, '关闭浏览器')));
    }
  }
  const scrim = h('div', { class: 'bw-menu-scrim', onclick: () => { close(); rerender(); } });
  return [scrim, h('div', { class: 'bw-menu', role: 'menu', 'aria-label': '浏览器设置' }, rows)];
}

// ---- the phone's operations drawer ----

function opsDrawer() {
  const c = ctx();
  const close = () => { bv.opsOpen = false; bv.opsPicker = ''; };
  const pill = (which, label, text) => h('button', { class: `bw-ops-pill${bv.opsPicker === which ? ' is-open' : ''}`, type: 'button', 'aria-label': label,
    'aria-expanded': bv.opsPicker === which ? 'true' : 'false', onclick: () => { bv.opsPicker = bv.opsPicker === which ? '' : which; rerender(); } },
  h('span', null, text), icon('down'));
  const profName = bv.activeProfile === 'default' ? '默认环境' : activeProfileName();
  const head = h('div', { class: 'bw-ops-head' },
    c.manyHosts ? pill('host', '切换目标主机', hosts.hostName(bv.targetSlot)) : h('span', { class: 'bw-ops-host' }, hosts.hostName(bv.targetSlot)),
    pill('profile', '切换独立环境', profName));
  let picker = null;
  if (bv.opsPicker === 'host' && c.manyHosts) {
    picker = h('div', { class: 'bw-ops-picker', role: 'listbox', 'aria-label': '选择目标主机' },
      hostRows('bw-ops-choice', { disableOffline: true, pick: (slot) => { close(); hk.openOnHost?.(slot); } }));
  } else if (bv.opsPicker === 'profile') {
    const list = bv.profiles?.length ? bv.profiles : [{ id: 'default', name: '默认', isDefault: true, running: bv.status.connected, tabCount: bv.status.tabs.length }];
    picker = h('div', { class: 'bw-ops-picker', role: 'listbox', 'aria-label': '选择独立环境' },
      list.map((p) => {
        const cur = p.id === bv.activeProfile;
        // The shown profile's own row follows the live status, which is newer than the list.
        const running = p.running || (cur && bv.status.connected);
        const tabs = cur && bv.status.connected ? bv.status.tabs.length : p.tabCount;
        const sub = running ? `${Math.max(1, tabs)} 个标签运行中` : p.id === 'default' ? '默认会话环境' : '未启动';
        return h('button', { class: `bw-ops-choice${cur ? ' is-on' : ''}`, type: 'button', role: 'option', 'aria-selected': cur ? 'true' : 'false',
          dataset: { id: p.id }, onclick: () => { close(); if (!cur) hk.switchProfile?.(p.id, { connect: true }); rerender(); } },
        h('span', { class: 'bw-menu-label' }, p.id === 'default' ? '默认环境' : p.name), h('span', { class: 'bw-menu-sub' }, sub));
      }),
      h('button', { class: 'bw-ops-choice bw-link', type: 'button', onclick: () => { close(); hk.openProfileMenu?.('menu'); rerender(); } }, '新建或管理独立环境…'));
  }
  const physical = isPhysicalLandscapeViewport({ narrow: true });
  const tile = (iconName, text, label, onclick, disabled = false) => h('button', { class: 'bw-ops-tile', type: 'button', 'aria-label': label, title: label,
    disabled, onclick }, icon(iconName), h('span', null, text));
  const seg = (title, items) => h('div', { class: 'bw-ops-row' }, h('span', { class: 'bw-ops-label' }, title),
    h('div', { class: 'bw-ops-seg', role: 'group', 'aria-label': title }, items.map(([text, on, onclick]) => h('button', {
      class: `bw-ops-opt${on ? ' is-on' : ''}`, type: 'button', 'aria-pressed': on ? 'true' : 'false', onclick }, text))));
  const sheet = h('div', { class: 'bw-ops', role: 'dialog', 'aria-label': '远程浏览器操作' },
    head, picker,
    h('div', { class: 'bw-ops-tiles' },
      tile('power', '关闭', '关闭浏览器', () => { close(); hk.disconnect?.(); rerender(); }),
      bv.landscape ? tile('screen-rotate', '竖屏', '切换为竖屏显示', () => { close(); setLandscape(false); }, physical)
        : tile('screen-rotate', '横屏', '切换为横屏显示', () => { close(); setLandscape(true); }, physical),
      tile('keyboard', '键盘', '打开键盘与快捷键', () => { close(); openIme(); }, c.startPage)),
    seg('画面', phoneViewportModes().map((m) => [m.label, bv.viewportMode === m.mode, () => { close(); setViewportMode(m.mode, { notify: true }); }])),
    seg('画质', REMOTE_QUALITY_PRESETS.map((p) => [p.label, getRemoteQualityPreset() === p.value, () => { close(); switchBrowserQualityPreset(p.value); rerender(); }])),
    bv.status.mode === 'managed' ? seg('浏览器声音', [
      [bv.soundState === 'starting' ? '连接中' : '开启', bv.soundState !== 'off', () => { if (!soundOn()) toggleBrowserSound(); }],
      ['静音', bv.soundState === 'off', () => { if (soundOn()) toggleBrowserSound(); }]]) : null,
    h('button', { class: 'bw-ops-wide', type: 'button', onclick: refreshPicture }, icon('refresh'), h('span', null, '刷新画面')));
  const scrim = h('div', { class: 'bw-ops-scrim', onclick: () => { close(); rerender(); } });
  return [scrim, sheet];
}

// The menus over the view: the desktop menu and the phone's drawer.
export function renderPopovers() {
  const c = ctx();
  if (bv.menuOpen && !showsHeadMenu(bv, c)) bv.menuOpen = false;
  if (bv.opsOpen && !showsOpsDrawer(bv, c)) { bv.opsOpen = false; bv.opsPicker = ''; }
  // The head's host switch shows while not connected or locked, and on phones over the tab overview.
  if (bv.hostMenuOpen && bv.status.connected && !bv.status.screenLocked && !(c.phone && bv.tabsDrawerOpen)) bv.hostMenuOpen = false;
  if (bv.hostMenuOpen) return hostMenu();
  if (bv.menuOpen) return desktopMenu();
  if (bv.opsOpen) return opsDrawer();
  return [];
}

// ---- the key bars ----

// Buttons of the key bars never take the focus from the picture or the proxy.
const keepFocus = (e) => e.preventDefault();

export function renderShortcuts() {
  if (!showsShortcutBar(bv, ctx())) return null;
  const send = (events) => { sendBrowserEvents(events); hk.canvas?.()?.focus({ preventScroll: true }); };
  return h('div', { class: 'bw-shortcuts', role: 'toolbar', 'aria-label': '输入与快捷键' },
    h('div', { class: 'bw-kb-keys' }, shortcutButtons(bv.status.hostOs).map((s) => h('button', { class: 'bw-key', type: 'button', dataset: { key: s.id },
      onpointerdown: keepFocus, onmousedown: keepFocus, onclick: () => send(s.events) }, s.label))),
    h('button', { class: 'icon-btn', type: 'button', 'aria-label': '收起快捷键', title: '收起快捷键', onpointerdown: keepFocus,
      onclick: () => { bv.shortcutsOpen = false; rerender(); } }, icon('cross')));
}

// A key of the strip or its panel; either way the sticky modifiers are used up.
function pressStrip(events) {
  vibrate(8);
  sendBrowserEvents(events);
  bv.stickyMods.clear();
  focusImeProxy();
  rerender();
}

export function renderMobKbDock() {
  if (!showsKeyboardStrip(bv, ctx())) return null;
  const os = bv.status.hostOs;
  const btn = (label, props) => h('button', { class: 'bw-key', type: 'button', onpointerdown: keepFocus, onmousedown: keepFocus, ...props }, label);
  const mods = stripModifiers(os).map((m) => {
    const on = bv.stickyMods.has(m.id);
    return btn(m.label, { class: `bw-key bw-mod${on ? ' is-on' : ''}`, 'aria-label': m.title, title: m.title, 'aria-pressed': on ? 'true' : 'false',
      dataset: { mod: m.id }, onclick: () => { vibrate(8); if (on) bv.stickyMods.delete(m.id); else bv.stickyMods.add(m.id); focusImeProxy(); rerender(); } });
  });
  const keys = STRIP_KEYS.map((k) => btn(k.label, { dataset: { key: k.key }, onclick: () => pressStrip(keyEvents(k.key, stickyMask(bv.stickyMods))) }));
  const more = bv.kbMoreOpen ? h('div', { class: 'bw-kb-more', role: 'group', 'aria-label': '更多组合键' },
    moreKeys(os).map((k) => btn(k.label, { dataset: { key: k.key }, onclick: () => pressStrip(keyEvents(k.key, k.modifiers)) }))) : null;
  const strip = h('div', { class: 'bw-kb-strip', role: 'toolbar', 'aria-label': '键盘快捷键' }, h('div', { class: 'bw-kb-keys' }, mods, keys,
    btn('…', { class: `bw-key${bv.kbMoreOpen ? ' is-on' : ''}`, 'aria-label': '更多组合键', title: '更多组合键', 'aria-expanded': bv.kbMoreOpen ? 'true' : 'false',
      onclick: () => { bv.kbMoreOpen = !bv.kbMoreOpen; focusImeProxy(); rerender(); } })),
    btn(icon('keyboard'), { class: 'bw-key bw-kb-close', 'aria-label': '收起软键盘', title: '收起软键盘', onclick: () => closeIme() }));
  return h('div', { class: 'bw-kb' }, more, strip);
}

function bottomBar() {
  if (!showsBottomBar(bv, ctx())) return null;
  const st = bv.status;
  const btn = (iconName, text, label, onclick, extra = {}) => h('button', { class: `bw-bar-btn${extra.on ? ' is-on' : ''}`, type: 'button', 'aria-label': label,
    title: label, disabled: extra.disabled || false, onclick }, icon(iconName), h('span', null, text));
  return h('nav', { class: 'bw-bar', 'aria-label': '浏览器工具栏' },
    btn('left', '后退', '后退', () => hk.nav?.('back'), { disabled: !st.canGoBack || st.screenLocked }),
    btn('right', '前进', '前进', () => hk.nav?.('forward'), { disabled: !st.canGoForward || st.screenLocked }),
    btn('pip', '浮窗', '收起为画中画小浮窗', () => hk.enterPip?.()),
    btn('layers', `标签 ${st.tabs.length}`, '标签', () => { bv.tabsDrawerOpen = !bv.tabsDrawerOpen; bv.opsOpen = false; rerender(); }, { on: bv.tabsDrawerOpen }),
    btn('menu', '操作', '展开或收起操作抽屉', () => { bv.opsOpen = !bv.opsOpen; bv.opsPicker = ''; bv.menuOpen = false; rerender(); },
      { on: bv.opsOpen, disabled: st.screenLocked }));
}

// What sits under the stage: the shortcut bar or the keyboard strip, and the phone's bar.
export function renderDockControls() {
  syncPaneClasses();
  return [renderShortcuts(), renderMobKbDock(), bv.imeOpen ? null : bottomBar()];
}
