// The settings window's computer-control page: the target host, system
// permissions on it, the applications agents may never see or touch, and
// the system's own protections.
import { call, emit, has } from '../core/bus.js';
import { api } from '../core/net.js';
import { DEMO } from '../core/env.js';
import * as hosts from '../hosts/hosts.js';
import { h, tip, toast, why } from '../ui/ui.js';
import { icon } from '../ui/icons.js';
import { openPopMenu } from '../sheets/menu_bus.js';
import { row, section } from '../settings/settings_ui.js';
import { appBadge, blockRequestFor, PERMISSION_ITEMS, presetsNotListed } from './computer_state.js';

export const computerCfg = { slot: 0, loading: false, saving: false, status: null, error: '', draftName: '', permExpanded: false, addingApp: false, showSystemList: false };
const rerender = () => emit('render:settings');

export function openComputerSettings(slot, { directCloseOnBack = false } = {}) {
  // The host the computer view shows unless another is asked for.
  const target = slot || call('computer.targetSlot') || computerCfg.slot || hosts.rootSlot();
  if (target !== computerCfg.slot) computerCfg.status = null;
  Object.assign(computerCfg, { slot: target, error: '', draftName: '', permExpanded: false, addingApp: false, showSystemList: false });
  const wasOpen = !!call('settings.isOpen');
  if (!wasOpen && has('settings.openSettings')) call('settings.openSettings', 'computer');
  if (has('settings.setSubPage')) call('settings.setSubPage', 'computer');
  if (directCloseOnBack && !wasOpen && has('settings.setDirectCloseOnBack')) call('settings.setDirectCloseOnBack', true);
  loadComputerCfg();
}

// The demonstration has no computer to ask: a fixed sample, every permission granted.
export const DEMO_COMPUTER_STATUS = Object.freeze({
  supported: true, helperRunning: true, permissions: { accessibility: true, screenRecording: true, automation: true },
  customBlocked: [{ bundleId: 'com.tencent.xinWeChat', name: '微信' }],
  systemBlocked: [{ name: '钥匙串访问', system: true }, { name: '1Password', system: true }, { name: '系统安全认证弹窗', system: true }],
});

export async function loadComputerCfg() {
  const slot = computerCfg.slot || hosts.rootSlot();
  computerCfg.slot = slot;
  if (DEMO) {
    Object.assign(computerCfg, { status: DEMO_COMPUTER_STATUS, error: '', loading: false });
    rerender();
    return;
  }
  computerCfg.loading = true;
  try {
    const st = await api('/api/computer/status?probe=1', undefined, slot);
    if (slot !== computerCfg.slot) return;
    computerCfg.status = st;
    computerCfg.error = '';
    const raw = hosts.hostRawOf(slot);
    if (raw) raw.computer = { ...(raw.computer || {}), supported: st.supported !== false, helperRunning: !!st.helperRunning };
  } catch (e) {
    if (slot !== computerCfg.slot) return;
    computerCfg.error = why(e) || '读取电脑控制配置失败';
  } finally {
    if (slot === computerCfg.slot) computerCfg.loading = false;
    rerender();
  }
}

async function policy(body, done) {
  if (computerCfg.saving) return;
  if (DEMO) { tip('连接真实电脑后可保存设置'); return; }
  const slot = computerCfg.slot;
  computerCfg.saving = true;
  rerender();
  try {
    const st = await api('/api/computer/policy', body, slot);
    if (slot !== computerCfg.slot) return;
    computerCfg.status = st;
    done?.();
  } catch (e) {
    if (slot === computerCfg.slot) toast('无法更新设置', why(e));
  } finally {
    computerCfg.saving = false;
    rerender();
  }
}

function badgeNode(app) {
  const b = appBadge(app);
  if (b.icon) return h('img', { class: 'computer-app-badge', src: b.icon, alt: '' });
  return h('span', { class: `computer-app-badge tone-${b.tone ?? 'x'}` }, b.mark);
}

async function requestPermission(kind) {
  try { await api('/api/computer/permission', { permission: kind }, computerCfg.slot); tip('已在电脑上打开系统设置'); } catch (e) { toast('无法打开系统设置', why(e)); }
}

// "当前电脑" with the host's chip; with several online hosts the chip opens
// the menu that picks the host the page configures.
function hostRow(c) {
  const online = hosts.authed().filter((e) => e.up);
  if (!online.length) return row({ title: '当前电脑', value: '无在线主机' });
  const chip = h('span', { class: 'computer-host-chip' }, icon(hosts.hostIcon(hosts.get(c.slot))), h('span', null, hosts.hostName(c.slot)));
  if (online.length < 2) return row({ title: '当前电脑', valueNode: chip });
  const pick = (e) => openPopMenu('computer-host', online.map((x) => ({
    label: x.name || `主机 ${x.slot}`, icon: x.slot === c.slot ? icon('check') : null, run: () => switchCfgHost(x.slot),
  })), { anchor: e.currentTarget, label: '选择当前电脑', className: 'computer-host-menu' });
  return row({ title: '当前电脑', valueNode: chip, menuChevron: true, onclick: pick, attrs: { 'aria-label': '选择当前电脑', 'aria-haspopup': 'menu' } });
}

function switchCfgHost(slot) {
  if (slot === computerCfg.slot) return;
  Object.assign(computerCfg, { slot, status: null, error: '', draftName: '', permExpanded: false, addingApp: false, showSystemList: false });
  loadComputerCfg();
  rerender();
}

export function computerPageBody({ mobile = false } = {}) {
  const c = computerCfg;
  if (!c.slot) c.slot = hosts.rootSlot();
  if (!c.status && !c.loading && !c.error) loadComputerCfg();
  const hostSec = section({ title: '目标主机', mobile, body: [hostRow(c)] });
  const out = [hostSec];
  const st = c.status;
  if (!st && c.loading) return [...out, h('p', { class: 'computer-set-note' }, '正在读取权限与设置…')];
  if (!st && c.error) return [...out, section({ title: '电脑控制', mobile, body: [row({ title: c.error, end: h('button', { class: 'btn', type: 'button', onclick: loadComputerCfg }, '重试') })] })];
  if (!st) return out;
  if (st.supported === false) return [...out, section({ title: '电脑控制', mobile, body: [row({ title: st.unsupportedReason || '该电脑系统暂不支持电脑控制' })] })];
  const perms = st.permissions || {};
  const granted = PERMISSION_ITEMS.filter((p) => perms[p.key] === true);
  const missing = PERMISSION_ITEMS.filter((p) => perms[p.key] !== true);
  const permRows = [];
  const grantedRows = () => granted.map((p) => row({ title: p.title, sub: p.sub, value: '已开启' }));
  if (!missing.length) {
    permRows.push(row({ title: '系统权限', value: '已就绪', chevron: true, onclick: () => { c.permExpanded = !c.permExpanded; rerender(); } }));
    if (c.permExpanded) permRows.push(...grantedRows());
  } else {
    for (const p of missing) permRows.push(row({ title: p.title, sub: p.sub, end: h('button', { class: 'btn', type: 'button', onclick: () => requestPermission(p.kind) }, '去开启') }));
    if (granted.length) {
      permRows.push(row({ title: c.permExpanded ? '收起已开启的权限' : `已开启其余 ${granted.length} 项权限`, chevron: true, onclick: () => { c.permExpanded = !c.permExpanded; rerender(); } }));
      if (c.permExpanded) permRows.push(...grantedRows());
    }
  }
  out.push(section({ title: '权限', mobile, action: h('button', { class: 'link', type: 'button', onclick: loadComputerCfg }, '重新检测'), body: permRows }));
  const apps = (st.customBlocked || []).map((a) => row({ title: h('span', { class: 'computer-app' }, badgeNode(a), a.name || a.bundleId),
    end: h('button', { class: 'btn', type: 'button', disabled: c.saving, onclick: () => policy({ removeBundleId: a.bundleId || '', removeName: a.name || '' }, () => tip('已移除禁止应用')) }, '移除') }));
  if (c.addingApp) {
    const input = h('input', { type: 'text', class: 'computer-add-input', placeholder: '输入应用名称，如 微信', value: c.draftName });
    const addBtn = h('button', { class: 'btn primary', type: 'submit', disabled: !c.draftName.trim() || c.saving }, '添加');
    input.addEventListener('input', () => { c.draftName = input.value; addBtn.disabled = !input.value.trim() || c.saving; });
    // Escape cancels the form alone: the settings window stays.
    input.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopPropagation();
      c.addingApp = false;
      c.draftName = '';
      rerender();
    });
    const added = () => { c.draftName = ''; c.addingApp = false; tip('已添加禁止应用'); };
    apps.push(h('form', { class: 'computer-add', onsubmit: (e) => { e.preventDefault(); const b = blockRequestFor(c.draftName); if (b) policy(b, added); } },
      input, addBtn, h('button', { class: 'btn', type: 'button', onclick: () => { c.addingApp = false; c.draftName = ''; rerender(); } }, '取消'),
      h('div', { class: 'computer-presets' }, presetsNotListed(st.customBlocked).map((p) => h('button', { class: 'computer-preset', type: 'button',
        onclick: () => policy({ addBundleId: p.bundleId, addName: p.name }, added) }, `+ ${p.name}`)))));
    queueMicrotask(() => input.isConnected && input.focus());
  } else {
    apps.push(row({ title: '添加应用', chevron: true, onclick: () => { c.addingApp = true; rerender(); } }));
  }
  out.push(section({ title: '禁止访问的应用', sub: '禁止查看画面或操作', mobile, body: apps }));
  const sys = [row({ title: '系统默认保护', value: '密码库与授权弹窗', chevron: true, onclick: () => { c.showSystemList = !c.showSystemList; rerender(); } })];
  if (c.showSystemList) {
    sys.push(h('p', { class: 'computer-set-note' }, '密码管理工具、动态验证码与系统授权弹窗默认禁止查看和操作；所有应用的密码框都会自动保护。'),
      h('p', { class: 'computer-set-note' }, (st.systemBlocked || []).map((a) => a.name || a.bundleId).join('、')));
  }
  out.push(section({ title: '安全保护', mobile, body: sys }));
  return out;
}
