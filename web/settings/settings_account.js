// The account page of the settings (the desktop tab "账号", the phone's
// sub-page): the profile head with renaming, the avatar picker, the remote
// service's entitlements or the invitation to enrol, and the organisation.
import { call } from '../core/bus.js';
import { DEMO } from '../core/env.js';
import { canPair, shellDeviceName } from '../core/shell.js';
import * as hosts from '../hosts/hosts.js';
import { icon } from '../ui/icons.js';
import { h, tip, toast, why } from '../ui/ui.js';
import { resolveAccountState as resolve } from './account_logic.js';
import { groupInfo } from './devices.js';
import { avatarImg, currentProfile, saveProfileName, selectProfileAvatar, shuffleNextAvatar } from './profile.js';
import { buildRemotePlanDecoration, buildRemoteUsageRow, getCachedRemoteUsage, proBadge } from './remote_usage.js';
import { clipped, footnote, opt, row, section } from './settings_ui.js';

const view = { renaming: false, draft: '', avatars: false, busy: false };
export const isAccountRenaming = () => view.renaming;
export function cancelAccountInlineRename() { view.renaming = false; }
export function resetAccountViewState() { Object.assign(view, { renaming: false, draft: '', avatars: false, busy: false }); }

export function resolveAccountState({ deviceName = shellDeviceName(), now = Date.now() } = {}) {
  const g = groupInfo();
  const list = hosts.authed();
  return resolve({ group: g, hostList: list, usage: getCachedRemoteUsage(g?.groupId || ''), canPair: canPair(),
    rootHasOverview: !!hosts.get(hosts.rootSlot())?.overview, deviceName, now });
}

export function renderAccountSubItems(items) {
  return items.map((it, i) => [i ? h('span', { class: 'acct-sep' }, '·') : null,
    typeof it === 'string' ? h('span', null, it) : it.em ? h('em', { class: 'acct-free' }, it.em) : it.badge ? proBadge(it.badge) : null]);
}

const demo = () => { if (DEMO) { tip('演示中，配对电脑后可用'); return true; } return false; };

async function act(run, rerender) {
  if (demo() || view.busy) return;
  view.busy = true;
  rerender();
  try { await run(); tip('已更换头像', 'check'); } catch (e) { toast('无法更换头像', why(e)); }
  view.busy = false;
  rerender();
}

function avatarBar(rerender, mobile) {
  const p = currentProfile();
  const recent = p.recent.slice(0, mobile ? 4 : 5);
  return h('div', { class: 'acct-avatars' },
    h('span', { class: 'acct-av-label' }, '最近用过'),
    h('div', { class: 'acct-av-list' }, recent.map((id) => h('button', {
      class: `acct-av${id === p.avatar ? ' on' : ''}`, type: 'button', disabled: view.busy, 'aria-label': id === p.avatar ? '当前头像' : '换成这个头像',
      onclick: () => { if (id === p.avatar && recent[0] === id) return; act(() => selectProfileAvatar(id), rerender); },
    }, avatarImg(id, p.slot, { width: 32, height: 32 })))),
    h('button', { class: 'set-btn', type: 'button', disabled: view.busy, dataset: { act: 'shuffle' }, onclick: () => act(shuffleNextAvatar, rerender) },
      icon('shuffle'), '换一换'));
}

async function commitName(rerender) {
  if (!view.renaming) return;
  view.renaming = false;
  const p = currentProfile();
  const to = [...view.draft.trim()].slice(0, 40).join('');
  const was = p.name || p.displayName;
  if (to === was || (!p.name && to === p.displayName)) { rerender(); return; }
  try {
    await saveProfileName(to);
    tip(to ? '已更新用户名' : '已恢复默认用户名', 'check');
  } catch (e) { toast('无法修改用户名', why(e)); }
  rerender();
}

function startRename(rerender) {
  if (demo()) return;
  const p = currentProfile();
  view.renaming = true;
  view.draft = p.name || p.displayName;
  rerender();
  const f = document.querySelector('#settingsPage .acct-name-input');
  f?.focus();
  f?.select();
}

function nameNode(rerender) {
  const p = currentProfile();
  if (view.renaming) {
    return h('input', { class: 'acct-name-input inline-rename', type: 'text', maxLength: 40, value: view.draft,
      placeholder: p.fallbackName || '输入用户名', 'aria-label': '用户名',
      oninput: (e) => { view.draft = e.target.value; },
      onkeydown: (e) => {
        if (e.key === 'Enter') { e.preventDefault(); commitName(rerender); }
        if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); view.renaming = false; rerender(); }
      },
      onblur: () => commitName(rerender) });
  }
  return h('span', { class: 'acct-name', ondblclick: () => startRename(rerender) }, p.displayName);
}

function perksSection(st, mobile) {
  const usageRow = st.enrolled ? buildRemoteUsageRow(st.usage, { row }) : null;
  if (st.enrolled) {
    const body = usageRow || row({ lead: 'globe', title: '远程服务', sub: st.allOffline ? '已离线' : st.onlineText || '已连接远程服务',
      value: st.allOffline ? '已离线' : '已开通', valueNode: null, dot: st.allOffline ? 'off' : 'on' });
    const plan = buildRemotePlanDecoration(st.usage);
    return section({ title: '权益', mobile, headerRight: plan ? h('span', { class: 'acct-plan' }, plan.pill, plan.expiry ? h('span', { class: 'set-quiet' }, plan.expiry) : null) : null, body });
  }
  if (mobile) {
    return h('div', { class: 'mset-card acct-enroll' },
      h('b', null, '开通远程服务'), h('p', null, '外网访问主机，免费版每 30 天 1 GB 流量，直连免流。'),
      st.canEnrollHere ? h('button', { class: 'set-btn primary', type: 'button', onclick: () => call('settings.setSubPage', 'enroll') }, '立即开通')
        : footnote({ text: '在电脑端 Vesk 设置中开通远程服务' }));
  }
  return section({ title: '开通后可用', body: [
    row({ lead: 'globe', title: '外网访问', sub: '外网安全连接主机，隧道仅转发密文', value: '未开启', valueMuted: true }),
    row({ lead: 'arrowUpDown', title: '流量额度', sub: '免费版每 30 天 1 GB，直连免流', value: '0 MB / 1 GB', valueMuted: true }),
  ] });
}

function orgSection(st, mobile) {
  const rows = [];
  if (st.orgName) rows.push(row({ lead: 'building', title: '所属组织', value: st.orgName }));
  const admin = mobile ? opt('relayAdmin.entry') : null;
  if (admin) rows.push(row({ lead: 'shield', title: '管理后台', value: admin.badge || '', chevron: true, onclick: () => admin.open?.() }));
  return rows.length ? section({ title: '组织', mobile, body: rows }) : null;
}

export function desktopAccountPage({ rerender }) {
  const p = currentProfile();
  const st = resolveAccountState();
  const button = st.canEnrollHere
    ? h('button', { class: 'set-btn primary', type: 'button', onclick: () => call('settings.setSubPage', 'enroll') }, '开通远程服务')
    : h('button', { class: 'set-btn', type: 'button', dataset: { act: 'avatars' }, onclick: () => { view.avatars = !view.avatars; rerender(); } }, '换头像');
  return [
    h('div', { class: 'acct-head' },
      h('button', { class: 'acct-avatar', type: 'button', 'aria-label': '换头像', onclick: () => { view.avatars = !view.avatars; rerender(); } },
        avatarImg(p.avatar, p.slot, { width: 52, height: 52 })),
      h('div', { class: 'acct-text' },
        h('div', { class: 'acct-title' }, nameNode(rerender),
          view.renaming ? null : h('button', { class: 'icon-btn set-pencil', type: 'button', 'aria-label': '修改用户名', title: '修改用户名', onclick: () => startRename(rerender) }, icon('pencil'))),
        h('div', { class: 'acct-sub' }, renderAccountSubItems(st.heroSubItems))),
      button),
    view.avatars ? avatarBar(rerender, false) : null,
    perksSection(st, false),
    orgSection(st, false),
  ];
}

export function mobileAccountPage({ rerender }) {
  const p = currentProfile();
  const st = resolveAccountState();
  return [
    h('div', { class: 'acct-mhead' },
      h('button', { class: 'acct-avatar big', type: 'button', 'aria-label': '更换头像', onclick: () => { view.avatars = !view.avatars; rerender(); } },
        avatarImg(p.avatar, p.slot, { width: 76, height: 76 })),
      h('div', { class: 'acct-title' }, nameNode(rerender),
        view.renaming ? null : h('button', { class: 'icon-btn set-pencil', type: 'button', 'aria-label': '修改用户名', onclick: () => startRename(rerender) }, icon('pencil'))),
      h('div', { class: 'acct-sub' }, renderAccountSubItems(st.heroSubItems))),
    view.avatars ? section({ title: '更换头像', mobile: true, body: avatarBar(rerender, true) }) : null,
    perksSection(st, true),
    orgSection(st, true),
  ];
}

// The profile card at the top of the phone's first page.
export function mobileHomeCard(open) {
  const p = currentProfile();
  const st = resolveAccountState();
  const admin = opt('relayAdmin.entry');
  return h('div', { class: 'mset-card mset-profile' },
    h('button', { class: 'mset-profile-row', type: 'button', onclick: open, dataset: { row: 'account' } },
      avatarImg(p.avatar, p.slot, { width: 44, height: 44 }),
      h('span', { class: 'set-main' }, h('span', { class: 'set-title med' }, clipped(p.displayName)),
        h('span', { class: 'set-sub' }, renderAccountSubItems(st.mobileHomeSubItems))),
      h('span', { class: 'set-chev' }, icon('chevron'))),
    admin ? row({ lead: 'shield', title: '管理后台', value: admin.badge || '', chevron: true, onclick: () => admin.open?.() }) : null);
}

