// The settings window: one element that shows every settings page, a dialog
// with a rail on wide screens and a full-screen page of cards on phones. It
// owns the routing between pages, back, the breadcrumb and the phone's
// slides; the pages come from the modules that own their features, and a
// page whose module is not in this page is simply not offered.
import { call, emit, has, on, provideAll } from '../core/bus.js';
import * as hosts from '../hosts/hosts.js';
import { menuBus } from '../sheets/menu_bus.js';
import { closeQuota, closeSheet, sheetKind } from '../sheets/sheet.js';
import { icon } from '../ui/icons.js';
import { $, blank, EASE, exit, FAST, h, morph, narrow, popIn, setMenu, still, toast, why } from '../ui/ui.js';
import { back, crumb, deskTitle, go, newRoute, NAV_TITLES, ownerTab, phoneTitle, stableMarkup } from './settings_route.js';
import { closeSettingsMenu, footnote, menuTrigger, opt, row, section, settingsMenuOpen, shellVersionLabel } from './settings_ui.js';
import { AGENT_META } from '../hosts/agent_rows.js';
import {
  cancelAccountInlineRename, desktopAccountPage, isAccountRenaming, mobileAccountPage, mobileHomeCard, resetAccountViewState,
} from './settings_account.js';
import { avatarImg, currentProfile } from './profile.js';
import { cancelEntryInlineRename, groupInfo, isEntryRenaming, loadGroup, resetDetailState, startPair, stopPair } from './devices.js';
import {
  desktopDevicesPage, deviceNameById, deviceSubPage, enrollSubPage, enterHostPage, hostAuthDirsPage, hostNameById, hostSubPage,
  invalidateAuthDirs, joinSubPage, mobileDevicesSection, pairSubPage,
} from './settings_host.js';
import { invalidateRemoteUsage, refreshRemoteUsage, stopRemoteUsageRetry } from './remote_usage.js';

const rt = newRoute();
let last = { page: '', rail: '', crumb: '' };
let firstScroll = 0;
let leaving = null; // the fading copy of a window just closed
const actions = new Map();
const wide = () => !narrow.matches;
const isOpen = () => rt.open;

const THEMES = [{ key: 'system', label: '跟随系统' }, { key: 'light', label: '浅色' }, { key: 'dark', label: '深色' }];
const theme = () => globalThis.veskTheme?.get?.() || 'system';
const themeLabel = () => THEMES.find((t) => t.key === theme())?.label || '跟随系统';
export const themeMenuOpen = () => settingsMenuOpen('theme-menu');
export const closeThemeMenu = () => closeSettingsMenu('theme-menu');

// The rail's tabs: the features this page carries.
const TAB_ICONS = { general: 'settings', devices: 'laptop', agents: 'layers', voice: 'mic', computer: 'monitor' };
const tabShown = (t) => t === 'general' || t === 'devices' || t === 'agents' || has(`settings.page.${t}`);

const names = {
  host: (id) => hostNameById(id),
  device: (id) => deviceNameById(id),
  agent: (k) => { const kind = k.split('@')[0]; return AGENT_META[kind]?.name || kind; },
  import: () => opt('import.title') || '导入历史会话',
};

export const currentSubPage = () => rt.sub;
// The pages that keep the agents' checks fresh (every 3 s) while they show.
const agentPoll = () => /^agent:/.test(rt.sub) || rt.sub === 'agents-more' || (!rt.sub && rt.tab === 'agents' && wide());

export function openSettings(tab) {
  rt.open = true;
  if (tab && (NAV_TITLES[tab] || tab === 'agents')) rt.tab = tab;
  opt('onboard.hide');
  menuBus.closeAll('settings');
  opt('fastModel.closeHelp');
  opt('fastModel.closePicker');
  firstScroll = 0;
  invalidateAuthDirs();
  opt('power.invalidate');
  const g = groupInfo();
  if (g) g.devices = [];
  loadGroup();
  refreshRemoteUsage({ groupId: groupInfo()?.groupId || '' });
  // The usage would stay over the window (a phone's sheet sits above it).
  closeQuota();
  if (sheetKind() === 'quota') closeSheet();
  layoutSettings();
  const el = $('settings');
  const wasHidden = el.hidden;
  // A copy still fading from a close would lie over the reopened window.
  leaving?.effect?.target?.remove();
  leaving?.cancel();
  leaving = null;
  el.hidden = false;
  last = { page: '', rail: '', crumb: '' };
  renderSettings();
  hosts.renderBadge();
  opt('update.fetchState');
  if (wasHidden) emit('settings:opened');
  if (narrow.matches) {
    if (wasHidden && !still.matches) el.animate?.([{ opacity: 0 }, { opacity: 1 }], { duration: 160, easing: EASE });
    setMenu(false, { instant: true });
  } else {
    setMenu(false, { instant: true });
    if (wasHidden) popIn($('settingsCard'));
    document.activeElement?.blur?.();
    $('settingsCard').focus({ preventScroll: true });
  }
  return true;
}

export function openAccountSettings() {
  if (narrow.matches) {
    if (!rt.open) openSettings();
    setSubPage('account', 'push');
    rt.closeOnBack = true;
    renderSettings();
  } else {
    openSettings('account');
    setSubPage('account');
  }
  return true;
}

export function openAgentSettings(kind, slot) {
  openSettings('agents');
  if (kind) setSubPage(slot != null && hosts.many() ? `agent:${kind}@${slot}` : `agent:${kind}`);
  return true;
}

export function closeSettings(toMenu = true) {
  importAsk++;
  if (!rt.open) return;
  cancelAccountInlineRename();
  cancelEntryInlineRename();
  resetAccountViewState();
  menuBus.closeAll('settings');
  opt('fastModel.closeHelp');
  opt('fastModel.closePicker');
  opt('power.stopTicker');
  stopRemoteUsageRetry();
  if (rt.sub === 'pair') stopPair();
  Object.assign(rt, newRoute());
  popOutWindow();
  hosts.renderBadge();
  if (narrow.matches && toMenu && !opt('onboard.checkOpen')) setMenu(true);
  emit('settings:closed');
}

// The window is hidden at once (so a reopen or a check of `hidden` sees it
// closed); a copy fades out in its place, the desktop card shrinking a little.
function popOutWindow() {
  const el = $('settings');
  if (el.hidden) return;
  const top = $('settingsPage')?.scrollTop || 0;
  const a = exit(el);
  leaving = a;
  const copy = a?.effect?.target;
  const page = copy?.querySelector('.settings-page');
  if (page) page.scrollTop = top; // a copy starts at the top
  copy?.querySelector('.settings-card')?.animate?.(
    [{ transform: 'none' }, { transform: wide() ? 'scale(.96)' : 'none' }], { duration: FAST, easing: EASE });
}

export function setSubPage(page, dir = 'auto') {
  menuBus.closeAll('settings');
  cancelEntryInlineRename();
  resetDetailState();
  const from = rt.sub;
  const polled = agentPoll();
  if (from === 'account' && page !== 'account') resetAccountViewState();
  const d = go(rt, page, dir, { wide: wide() });
  if (polled && !agentPoll()) opt('agents.stopFastPoll');
  if (from === 'pair' && rt.sub !== 'pair') stopPair();
  if (rt.sub === 'pair' && from !== 'pair') startPair();
  if (/^host:/.test(rt.sub)) opt('update.fetchHost', rt.sub.slice(5));
  const hostPage = /^host(?:-dirs)?:(.+)$/.exec(rt.sub);
  if (hostPage) enterHostPage(hostPage[1]);
  const pageEl = $('settingsPage');
  if (!from && rt.sub) firstScroll = pageEl?.scrollTop || 0;
  renderSettings();
  if (pageEl) pageEl.scrollTop = !rt.sub ? firstScroll : 0;
  if (narrow.matches && from !== rt.sub && !still.matches) slide(d);
  return d;
}

function slide(dir) {
  const page = $('settingsPage');
  const title = $('settingsTitle');
  const dx = dir === 'pop' ? -14 : 14;
  for (const el of [page, title]) el?.getAnimations?.().forEach((a) => a.cancel());
  const opt = { duration: 160, easing: 'cubic-bezier(0.22, 1, 0.36, 1)' };
  page?.animate?.([{ transform: `translateX(${dx}px)`, opacity: 0.72 }, { transform: 'none', opacity: 1 }], opt);
  title?.animate?.([{ transform: `translateX(${dx > 0 ? 8 : -8}px)`, opacity: 0.5 }, { transform: 'none', opacity: 1 }], opt);
}

// One step back; true when it did something.
export function settingsBack() {
  if (!rt.open) return false;
  if (opt('fastModel.closeHelp')) return true;
  if (menuBus.isOpen('settingsPopMenu')) { closeSettingsMenu(); return true; }
  if (opt('fastModel.isPickerOpen')) { opt('fastModel.closePicker'); return true; }
  if (isAccountRenaming()) { cancelAccountInlineRename(); renderSettings(); return true; }
  if (isEntryRenaming()) { cancelEntryInlineRename(); renderSettings(); return true; }
  const before = rt.sub;
  const r = back(rt, { wide: wide() });
  if (r === 'join') { setSubPage(rt.joinFromEnroll ? 'enroll' : 'devices', 'pop'); return true; }
  if (r === 'close') { closeSettings(); return true; }
  if (r === 'page') {
    const to = rt.sub;
    rt.sub = before;
    setSubPage(to, 'pop');
    return true;
  }
  return false;
}

export function layoutSettings() {
  const el = $('settings');
  const card = $('settingsCard');
  if (!el || !card) return;
  const w = wide();
  card.classList.toggle('win-modal', w);
  if (w) card.setAttribute('aria-modal', 'true'); else card.removeAttribute('aria-modal');
  card.setAttribute('role', 'dialog');
  card.tabIndex = -1;
  el.classList.toggle('mobile-cards', !w);
  // Full-screen on a narrow window, the head is what moves the desktop
  // window (the title is back, not a handle); the wide dialog's head is not.
  const head = $('settingsHead');
  if (head) head.toggleAttribute('data-app-drag', !w);
  $('settingsTitle')?.toggleAttribute('data-no-drag', !w);
}

// ---- the pages ----

export function desktopGeneralPage() {
  const about = opt('update.aboutSection');
  const fast = has('fastModel.value') ? row({ lead: 'zap', title: '快速模型', help: opt('fastModel.helpButton'), value: call('fastModel.value'),
    chevron: true, onclick: (e) => opt('fastModel.openPicker', e.currentTarget) }) : null;
  const extra = [...actions.values()].map((a) => row({ lead: a.icon, title: a.text, chevron: true, onclick: () => a.run?.() }));
  return [
    section({ title: '显示', body: themeRow(false) }),
    fast ? section({ title: '模型', body: fast }) : null,
    extra.length ? section({ body: extra }) : null,
    about || null,
  ];
}

function themeRow(mobile) {
  return row({ lead: mobile ? 'contrast' : null, title: '外观', sub: mobile ? null : '跟随系统自动切换浅色或深色主题',
    value: themeLabel(), menuChevron: true, attrs: { 'data-row': 'theme' },
    onclick: (e) => menuTrigger({ id: 'theme-menu', ariaLabel: '外观', title: '外观', anchor: e.currentTarget, items: THEMES,
      selectedKey: theme(), mobileSheet: true, onPick: (k) => { globalThis.veskTheme?.set?.(k); renderSettings(); } }) });
}

// The voice pages start afresh (and read the host again) when entered from
// outside them; moving between them keeps what is being typed.
function enterVoice() {
  const onVoice = rt.sub ? ownerTab(rt.sub, rt) === 'voice' : wide() && rt.tab === 'voice';
  if (!onVoice && has('voice.openSettings')) call('voice.openSettings');
  else setSubPage('voice');
}

function mobileFirstPage() {
  const extra = [
    has('fastModel.value') ? row({ lead: 'zap', title: '快速模型', help: opt('fastModel.helpButton'), value: call('fastModel.value'), chevron: true,
      onclick: () => opt('fastModel.openPicker') }) : null,
    tabShown('voice') ? row({ lead: 'mic', title: '语音输入', value: opt('voice.statusText') || '', chevron: true, onclick: () => enterVoice() }) : null,
    tabShown('computer') ? row({ lead: 'monitor', title: '电脑控制', value: opt('computer.statusText') || '', chevron: true, onclick: () => setSubPage('computer') }) : null,
  ];
  const version = shellVersionLabel();
  return [
    mobileHomeCard(() => setSubPage('account')),
    mobileDevicesSection(),
    has('settings.page.agentsCard') ? call('settings.page.agentsCard')
      : section({ mobile: true, body: row({ lead: 'layers', title: 'Agent', chevron: true, onclick: () => setSubPage('agents') }) }),
    section({ title: '通用与功能', mobile: true, body: [themeRow(true), ...extra] }),
    opt('update.aboutSection', { mobile: true }) || null,
    version ? footnote({ text: version, center: true }) : null,
  ];
}

const agentsPage = () => featurePage('agents');

function featurePage(name, ...args) {
  if (has(`settings.page.${name}`)) return call(`settings.page.${name}`, ...args);
  return [blank('empty', '需更新', '更新 Vesk 后可使用此功能', { small: true })];
}

function pageNodes() {
  const s = rt.sub;
  const w = wide();
  if (s === 'account') return mobileAccountPage({ rerender: renderSettings });
  if (s === 'enroll') return enrollSubPage();
  if (s === 'join') return joinSubPage();
  if (s === 'pair') return pairSubPage();
  if (s === 'import' || s === 'voice' || s === 'voice-custom' || s === 'voice-hotwords' || s === 'computer' || s === 'agents-more') {
    return featurePage(s === 'voice-custom' || s === 'voice-hotwords' ? s : s);
  }
  if (/^agent:/.test(s)) return has('settings.page.agent') ? call('settings.page.agent', s.slice(6)) : agentsPage();
  if (/^host-dirs:/.test(s)) return hostAuthDirsPage(s.slice(10));
  if (/^host:/.test(s)) return hostSubPage(s.slice(5));
  if (/^device:/.test(s)) return deviceSubPage(s.slice(7));
  if (!w) return mobileFirstPage();
  if (rt.tab === 'account') return desktopAccountPage({ rerender: renderSettings });
  if (rt.tab === 'devices') return desktopDevicesPage();
  if (rt.tab === 'agents') return has('settings.page.agents') ? call('settings.page.agents') : agentsPage();
  if (rt.tab === 'voice' || rt.tab === 'computer') return featurePage(rt.tab);
  return desktopGeneralPage();
}

function railNodes() {
  const p = currentProfile();
  const nodes = [h('button', { class: `set-tab set-tab-account${rt.tab === 'account' ? ' on' : ''}`, type: 'button',
    title: `${p.displayName}（账号与权益）`, dataset: { tab: 'account' }, onclick: () => setSubPage('account') },
  h('span', { class: 'set-tab-icon' }, avatarImg(p.avatar, p.slot, { class: 'set-tab-avatar' })), h('span', null, '账号'))];
  const admin = opt('relayAdmin.entry');
  if (admin) {
    nodes.push(h('button', { class: 'set-tab', type: 'button', title: admin.badge ? `打开管理后台（${admin.badge}）` : '打开管理后台',
      onclick: () => admin.open?.() }, icon('shield'), h('span', null, '管理后台')), h('div', { class: 'set-tab-sep' }));
  }
  for (const t of ['general', 'devices', 'agents', 'voice', 'computer'].filter(tabShown)) {
    nodes.push(h('button', { class: `set-tab${rt.tab === t ? ' on' : ''}`, type: 'button', dataset: { tab: t },
      onclick: () => (t === 'voice' ? enterVoice() : setSubPage(t)) }, h('span', { class: 'set-tab-icon' }, icon(TAB_ICONS[t])), h('span', null, NAV_TITLES[t])));
  }
  return nodes;
}

const html = (nodes) => {
  const box = document.createElement('div');
  box.append(...[nodes].flat(Infinity).filter((n) => n != null && n !== false).map((n) => (n instanceof Node ? n : document.createTextNode(String(n)))));
  return box;
};

// `force`: the redraw that shows an inline rename field (others wait for it).
export function renderSettings({ force = false } = {}) {
  if (!rt.open || (isEntryRenaming() && !force)) return;
  const el = $('settings');
  const card = $('settingsCard');
  const page = $('settingsPage');
  if (!el || !page) return;
  const w = wide();
  layoutSettings();
  el.classList.toggle('sub', !!rt.sub);
  card.classList.toggle('is-import', rt.sub === 'import');
  page.classList.toggle('agent-detail-body', w && /^agent:/.test(rt.sub));
  const nav = $('settingsNav');
  if (w) {
    const r = html(railNodes());
    const m = stableMarkup(r.innerHTML);
    if (m !== last.rail) { morph(nav, [...r.childNodes]); last.rail = m; }
  }
  const parts = w ? crumb(rt, names) : null;
  const title = $('settingsTitle');
  const cr = $('settingsCrumb');
  const titleText = w ? (parts ? '' : (rt.sub === 'voice' || rt.sub === 'computer' ? NAV_TITLES[rt.sub] : deskTitle(rt))) : phoneTitle(rt, names);
  if (title.textContent !== titleText) title.textContent = titleText;
  const crumbNodes = parts ? parts.flatMap((p, i) => [i ? h('span', { class: 'crumb-sep' }, '/') : null,
    p.to ? h('button', { class: 'crumb-link', type: 'button', onclick: () => setSubPage(p.to, 'pop') }, p.text) : h('span', { class: 'crumb-here' }, p.text)]) : [];
  const cm = parts ? parts.map((p) => p.text).join('/') : '';
  if (cm !== last.crumb || !parts) { morph(cr, crumbNodes); last.crumb = cm; }
  // On a wide window voice and computer are rail tabs like the others: no step back.
  $('settingsBack').hidden = w ? !rt.sub || !!parts || rt.sub === 'voice' || rt.sub === 'computer' : false;
  const next = html(pageNodes());
  const m = stableMarkup(next.innerHTML);
  if (m !== last.page || next.querySelector('.inline-rename')) {
    morph(page, [...next.childNodes]);
    last.page = m;
  }
  page.classList.toggle('faded', page.scrollTop > 2);
}

// For older callers: one extra row on the general page.
export function setAction(key, spec) {
  if (spec) actions.set(key, spec); else actions.delete(key);
  renderSettings();
}

let wired = false;
export function wireSettings() {
  if (wired) return;
  wired = true;
  $('settingsBtn')?.addEventListener('click', () => openSettings());
  $('settingsClose')?.addEventListener('click', () => closeSettings());
  $('settingsBack')?.addEventListener('click', () => { if (!settingsBack()) closeSettings(); });
  $('settingsTitle')?.addEventListener('click', () => { if (narrow.matches && !settingsBack()) closeSettings(); });
  $('settings')?.addEventListener('click', (e) => { if (e.target === $('settings') && wide()) closeSettings(false); });
  $('settingsPage')?.addEventListener('scroll', () => {
    closeSettingsMenu();
    opt('fastModel.closeHelp');
    if (wide()) opt('fastModel.closePicker');
    $('settingsPage').classList.toggle('faded', $('settingsPage').scrollTop > 2);
  }, { passive: true });
  narrow.addEventListener?.('change', () => { if (rt.open) { last = { page: '', rail: '', crumb: '' }; renderSettings(); } });
  on('render:settings', () => renderSettings());
  // A host going down, refusing or leaving its restart changes its status line.
  for (const ev of ['host:overview', 'host:offline', 'render:hosts']) on(ev, () => { if (rt.open) renderSettings(); });
  on('device:leave', () => invalidateRemoteUsage());
}

// The import page's module loads on its first use; a request overtaken by a
// newer one or by closing the window is dropped, and a failed load is tried again.
let importLoad = null;
let importAsk = 0;
function openImport(...args) {
  const ask = ++importAsk;
  importLoad ||= import('../side/import.js').catch((e) => { importLoad = null; throw e; });
  importLoad.then((m) => { if (ask === importAsk) m.openImportPage(...args); })
    .catch((e) => { if (ask === importAsk) toast('无法导入历史会话', why(e)); });
}

provideAll({
  'import.open': openImport,
  'settings.open': (what, kind, slot) => (what === 'agent' ? openAgentSettings(kind, slot) : openSettings(what)),
  'settings.openSettings': openSettings,
  'settings.openAccount': openAccountSettings,
  'settings.close': closeSettings,
  'settings.isOpen': isOpen,
  'settings.render': renderSettings,
  // The shell's back gesture: a step back, else the window closes.
  'settings.shellBack': () => { if (!rt.open) return false; if (!settingsBack()) closeSettings(); return true; },
  // Escape steps back inside the window; only wide screens close it that way.
  'settings.escapeBack': () => rt.open && settingsBack(),
  'settings.escapeClose': () => { if (!rt.open || narrow.matches) return false; closeSettings(false); return true; },
  'settings.currentSubPage': currentSubPage,
  'settings.setSubPage': setSubPage,
  'settings.setDirectCloseOnBack': (v = true) => { rt.closeOnBack = !!v; },
  'settings.expandSetting': (key) => {
    if (key === 'pair') return setSubPage('pair');
    if (key === 'join-group') return setSubPage('join');
    if (rt.sub === 'pair' || rt.sub === 'join') return settingsBack();
    return undefined;
  },
  'settings.setAction': setAction,
  'settings.onAgentView': () => rt.open && (/^agent:/.test(rt.sub) || rt.sub === 'agents-more' || (!rt.sub && rt.tab === 'agents') || (!rt.sub && narrow.matches)),
});
