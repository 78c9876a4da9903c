// The devices pages: the lists of hosts and remote devices, a host's page,
// a device's page, the pair page, enrolment, joining a group and a host's
// authorised folders.
import { call, emit, provide } from '../core/bus.js';
import { device } from '../core/env.js';
import { api } from '../core/net.js';
import { canPair, canPairInfo, canPasteInfo, canPickFolder, canScan, isClientOnline, pickShellFolder } from '../core/shell.js';
import * as hosts from '../hosts/hosts.js';
import { closeSheet, openSheet, registerSheet, renderSheet, sheetKind } from '../sheets/sheet.js';
import { openNameSheet } from '../sheets/pop.js';
import { veskLogo } from '../ui/icons.js';
import { ago, h, narrow, tip, toast, why } from '../ui/ui.js';
import {
  backspace, CODE_LEN, pasteInto, typeInto,
} from './devices_logic.js';
import {
  cancelEntryInlineRename, copyPairInfo, dateText, grantByShell, groupError, groupInfo, grantHost, openEnroll, openJoinSubpage, page, removeEntry,
  removeJoined, renameEntry, retryPair, rootEnrolled, scanNow, startEntryInlineRename, submitEnroll, submitJoin,
} from './devices.js';
import { batteryBadge, dangerAction, detailHero, footnote, localTag, opt, row, section } from './settings_ui.js';

const mobile = () => narrow.matches;
const go = (p, d) => call('settings.setSubPage', p, d);
const rerender = () => emit('render:settings');
export const hostKey = (e) => e.id || `slot${e.slot}`;
const hostById = (id) => hosts.authed().find((e) => hostKey(e) === id) || hosts.all().find((e) => hostKey(e) === id) || null;
export const hostNameById = (id) => hostById(id)?.name || '主机';
const deviceById = (id) => groupInfo()?.devices?.find((d) => d.id === id) || null;
export const deviceNameById = (id) => deviceById(id)?.name || '设备';
const isRootHost = (e) => e?.slot === hosts.rootSlot();

function statusLine(e, { page: onPage = false } = {}) {
  if (e.denied) return { sub: '未授权', dot: null };
  const online = isClientOnline();
  if (!e.up) return { sub: online ? hosts.hostLine(e, { ago }) : '无网络连接', dot: 'off' };
  const nodes = [batteryBadge(e.overview?.power?.battery), onPage && e.overview?.version ? h('span', { class: 'set-quiet' }, `Vesk ${e.overview.version}`) : null];
  return { sub: hosts.hostLine(e, { ago }), dot: 'on', nodes };
}

function hostRow(e) {
  const st = statusLine(e);
  return row({ lead: hosts.hostIcon(e), title: e.name, badge: isRootHost(e) && canPair() ? localTag() : null, sub: st.sub, dot: st.dot,
    subNodes: st.nodes, chevron: true, onclick: () => go(`host:${hostKey(e)}`), attrs: { 'data-host': hostKey(e) } });
}

const seenText = (d) => (d.seen ? `${ago(d.seen)}用过` : '尚未使用');
const remoteDevices = () => (groupInfo()?.devices || []).filter((d) => !d.hostApp && d.id !== device?.id);

function deviceRow(d) {
  return row({ lead: hosts.deviceIcon(d.name), title: d.name, sub: seenText(d), chevron: true, onclick: () => go(`device:${d.id}`), attrs: { 'data-device': d.id } });
}

function addRow() {
  const root = hosts.get(hosts.rootSlot());
  if (canPair() && !rootEnrolled() && root?.overview) return row({ lead: 'plus', title: '添加设备', titlePrimary: true, onclick: () => openEnroll(true), attrs: { 'data-row': 'add' } });
  if (!canPairInfo() && canScan()) return row({ lead: 'scan', title: '扫码配对主机', titlePrimary: true, onclick: () => scanNow('scan'), attrs: { 'data-row': 'add' } });
  return row({ lead: 'plus', title: '添加设备', titlePrimary: true, onclick: () => (rootEnrolled() ? go('pair') : openEnroll(false)), attrs: { 'data-row': 'add' } });
}

const errorRow = () => (groupError() ? row({ lead: 'alert', title: groupError() === '需更新' ? '需更新' : '无法读取设备列表', sub: groupError() === '需更新' ? '更新电脑端 Vesk 后可查看远程设备' : groupError(), failed: true, attrs: { 'data-row': 'group-error' } }) : null);

// Every host of the group, those refusing this device too ("未授权"): their
// page is where access is granted.
export function desktopDevicesPage() {
  const list = hosts.hostList();
  const link = canPair() && rootEnrolled() && list.length <= 1
    ? row({ lead: 'link2', title: '关联其他电脑', onclick: () => openJoinSubpage(false), chevron: true }) : null;
  return [
    section({ title: '主机', body: list.length ? [...list.map(hostRow), link] : [footnote({ text: '暂无已连接的主机' })] }),
    section({ title: '远程设备', body: [...remoteDevices().map(deviceRow), errorRow(), addRow()] }),
  ];
}

export function mobileDevicesSection() {
  return section({ title: '设备', mobile: true, body: [...hosts.hostList().map(hostRow), ...remoteDevices().map(deviceRow), errorRow(), addRow(),
    row({ lead: 'link2', title: '加入主机组', chevron: true, onclick: () => openJoinSubpage(false) })] });
}

// ---- renaming ----

function inlineName(kind, id, name) {
  const r = page.inline;
  if (!r || r.kind !== kind || r.id !== id) return null;
  const done = async (save) => {
    if (page.inline !== r) return;
    const to = r.draft.trim();
    cancelEntryInlineRename();
    rerender();
    if (save && to && to !== name) await renameEntry(kind, id, to);
    rerender();
  };
  return h('input', { class: 'set-inline-name inline-rename', type: 'text', maxLength: 40, value: r.draft,
    onclick: (e) => e.stopPropagation(),
    oninput: (e) => { r.draft = e.target.value; },
    onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); done(true); } if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); done(false); } },
    onblur: () => done(true) });
}

export function openEntryRename(kind, id, name) {
  if (!mobile()) {
    startEntryInlineRename(kind, id, name);
    call('settings.render', { force: true });
    setTimeout(() => { const f = document.querySelector('#settingsPage .set-inline-name'); f?.focus(); f?.select(); }, 0);
    return;
  }
  const host = kind === 'host';
  openNameSheet('entry-rename', {
    label: host ? '重命名主机' : '重命名设备', value: name, max: 40, placeholder: host ? '输入主机名称' : '输入设备名称',
    clean: (v) => [...String(v).trim()].slice(0, 40).join(''), current: () => name, present: () => true, gone: '',
    save: async (to) => { const ok = await renameEntry(kind, id, to); rerender(); return ok; },
  });
}

// ---- removing ----

export function openEntryRemoveSheet(kind, id, name) {
  const self = kind === 'host' ? isRootHost(hostById(id)) : id === device?.id;
  const st = { busy: false };
  const d = kind === 'device' ? deviceById(id) : null;
  const offline = d ? (d.slots || []).map((s) => hosts.entry(s)).filter((e) => !e.up).map((e) => e.name) : [];
  const title = kind === 'host' ? (self ? '从设备列表移除本机' : `移除主机「${name}」？`) : `移除设备「${name}」？`;
  const note = kind === 'host'
    ? (self ? '移除后，这台电脑将不再与其他电脑关联，本机对话记录和其他电脑均不受影响。已单独配对的手机不会断开。'
      : '移除后，远程设备将不再显示这台主机的会话。若该电脑已遗失或失控，建议同时轮换外部语音密钥。')
    : (self ? '移除后，这台设备需要重新配对才能使用。' : '移除后，这台设备不能再查看和操作会话。');
  const label = kind === 'host' ? (self ? '从设备列表移除本机' : '移除主机') : '移除设备';
  registerSheet('entry-remove', {
    title,
    body: () => [
      h('p', { class: 'sheet-text' }, note),
      offline.length ? h('p', { class: 'sheet-note' }, `${offline.join('、')}当前未连接，上线后会自动同步撤销`) : null,
      h('div', { class: 'sheet-buttons' },
        h('button', { class: 'sheet-btn', type: 'button', dataset: { act: 'cancel' }, onclick: () => closeSheet() }, '取消'),
        h('button', { class: 'sheet-btn danger', type: 'button', dataset: { act: 'remove' }, disabled: st.busy,
          onclick: async () => {
            st.busy = true;
            renderSheet();
            const ok = await removeEntry(kind, id);
            st.busy = false;
            if (ok) { if (sheetKind() === 'entry-remove') closeSheet(); go('', 'pop'); } else renderSheet();
          } }, st.busy ? '正在移除…' : label)),
    ],
  });
  openSheet('entry-remove');
}

// ---- a host's page ----

const authDirs = new Map();
export function invalidateAuthDirs() { authDirs.clear(); }

export async function loadAuthDirs(slot, force = false) {
  const c = authDirs.get(slot);
  if (!force && c && (c.loading || Date.now() - c.at < 15000)) return c;
  const e = { loading: true, supported: true, items: c?.items || [], error: '', at: Date.now() };
  authDirs.set(slot, e);
  rerender();
  try {
    const r = await api('/api/files/authorized', undefined, slot);
    e.items = r.authorized || r.items || r.dirs || [];
  } catch (err) {
    if (err?.status === 404 || err?.status === 501) e.supported = false; else e.error = why(err);
  }
  e.loading = false;
  e.at = Date.now();
  rerender();
  return e;
}

// Entering a host's page or its folder page reads the host's authorised
// folders again once the list held here is older than its 15 s.
export function enterHostPage(id) {
  const e = hostById(id);
  if (e?.up && !e.denied) loadAuthDirs(e.slot);
}

function dirsValue(e) {
  if (!e.up) return '离线';
  const c = authDirs.get(e.slot);
  if (!c || c.loading) { if (!c) loadAuthDirs(e.slot); return '…'; }
  if (!c.supported) return '需更新';
  return c.error ? '—' : `${c.items.length} 个`;
}

function grantSection(e) {
  const shell = canScan() || canPasteInfo();
  if (shell) {
    return section({ title: '授权访问', body: [
      h('div', { class: 'set-grant' },
        h('button', { class: 'set-btn', type: 'button', disabled: page.granting, onclick: () => grantByShell(e.slot, 'pasteInfo') }, '粘贴配对信息'),
        h('button', { class: 'set-btn primary', type: 'button', disabled: page.granting, onclick: () => grantByShell(e.slot, 'scan') }, page.granting ? '正在授权' : '扫码授权')),
      footnote({ text: `在「${e.name}」上点击「添加设备」，扫描该主机的二维码` })] });
  }
  return section({ title: '授权访问', body: [
    h('div', { class: 'set-grant' },
      h('input', { class: 'set-input', type: 'text', placeholder: '配对信息', value: page.grantCode, 'aria-label': '配对信息', oninput: (ev) => { page.grantCode = ev.target.value; } }),
      h('button', { class: 'set-btn primary', type: 'button', disabled: page.granting, onclick: () => grantHost(e.slot, page.grantCode) }, page.granting ? '正在授权' : '授权')),
    footnote({ text: `在「${e.name}」的 Vesk 中点击「添加设备」，复制配对信息粘贴到此处` })] });
}

export function hostSubPage(id) {
  const e = hostById(id);
  if (!e) return [footnote({ text: '这台电脑已不在组里', center: true })];
  const st = statusLine(e, { page: true });
  // A host that refuses this device still counts: its page is where it is removed.
  const only = hosts.hostList().length <= 1;
  const self = isRootHost(e);
  const hero = detailHero({ iconNode: hosts.hostIcon(e), title: inlineName('host', id, e.name) || e.name, editable: true, renameLabel: '重命名主机',
    onRename: () => openEntryRename('host', id, e.name), subNodes: [st.dot ? h('span', { class: `set-dot ${st.dot}` }) : null, st.sub, st.nodes || null],
    actions: opt('power.sleepButton', e) || null });
  const removal = dangerAction({ label: self ? '从设备列表移除本机' : '移除主机', canAct: !only, note: only ? '只有一台主机时无法移除' : null,
    onclick: () => openEntryRemoveSheet('host', id, e.name) });
  if (e.denied) return [hero, grantSection(e), removal];
  return [
    hero,
    opt('update.hostSection', e) || null,
    opt('power.section', e) || null,
    section({ title: '安全与权限', body: [opt('power.unlockRow', e) || null,
      row({ lead: 'folder', title: '已授权文件夹', value: dirsValue(e), chevron: true, onclick: () => go(`host-dirs:${id}`), attrs: { 'data-row': 'dirs' } })] }),
    removal,
  ];
}

export function hostAuthDirsPage(id) {
  const e = hostById(id);
  if (!e) return [footnote({ text: '这台电脑已不在组里', center: true })];
  const manage = hosts.opensHere(e.slot);
  const head = h('p', { class: 'set-foot' }, manage ? '仅电脑端可增删' : '可在文件页快速浏览');
  if (!e.up) return [head, footnote({ text: isClientOnline() ? '电脑已离线，上线后可查看已授权文件夹' : '无网络连接，联网后可查看已授权文件夹', center: true })];
  const c = authDirs.get(e.slot);
  if (!c) loadAuthDirs(e.slot);
  if (!c || (c.loading && !c.items.length)) return [head, footnote({ text: '正在读取…', center: true })];
  if (!c.supported) return [head, footnote({ text: '更新电脑端 Vesk 后可管理已授权文件夹', center: true })];
  if (c.error) return [head, footnote({ text: c.error, center: true })];
  const change = async (path, body, ok, bad) => {
    if (c.busy) return;
    c.busy = true;
    try { await api(path, body, e.slot); tip(ok, 'check'); } catch (err) { toast(bad, why(err)); }
    c.busy = false;
    loadAuthDirs(e.slot, true);
  };
  const add = async () => {
    let path = '';
    if (canPickFolder()) { try { path = (await pickShellFolder()) || ''; } catch { toast('无法打开文件夹选择框'); return; } }
    else path = globalThis.prompt?.('请输入要授权的文件夹完整路径：') || '';
    if (path) change('/api/files/authorized/add', { path }, '已添加授权文件夹', '无法添加授权文件夹');
  };
  const rows = c.items.map((it) => row({ lead: 'folder', title: it.name || it.path, sub: it.path,
    end: manage ? h('button', { class: 'set-btn small', type: 'button', onclick: () => change('/api/files/authorized/remove', { id: it.id, path: it.path }, '已移除授权文件夹', '无法移除授权文件夹') }, '移除') : null }));
  return [
    head,
    section({ body: rows.length ? rows : [footnote({ text: manage ? '尚未添加已授权文件夹，添加后可在文件页「全部最近」直接浏览' : '尚未添加已授权文件夹，可在电脑端 Vesk 中添加' })] }),
    manage ? h('button', { class: 'set-btn primary', type: 'button', onclick: add }, '添加文件夹') : null,
  ];
}

// ---- a device's page ----

export function deviceSubPage(id) {
  const d = deviceById(id);
  if (!d) return [footnote({ text: '这台设备已被移除', center: true })];
  const many = hosts.authed().length > 1;
  const names = (d.slots || []).map((s) => hosts.entry(s).name);
  return [
    detailHero({ iconNode: hosts.deviceIcon(d.name), title: inlineName('device', id, d.name) || d.name, editable: true, renameLabel: '重命名设备',
      onRename: () => openEntryRename('device', id, d.name), subNodes: seenText(d) }),
    section({ title: '设备信息', body: [
      row({ title: '最近使用', value: d.seen ? ago(d.seen) : '尚未使用' }),
      row({ title: '配对于', value: dateText(d.created) || '—' }),
      many ? row({ title: '已授权主机', value: names.join('、') }) : null] }),
    dangerAction({ label: many ? '从所有主机移除' : '移除设备', onclick: () => openEntryRemoveSheet('device', id, d.name) }),
  ];
}

// ---- the pair page ----

export function pairSubPage() {
  if (canPairInfo()) {
    const err = page.pairError;
    if (err) {
      const m = /^(远程服务未开通|远程服务未就绪)：(.*)$/.exec(err);
      return [h('div', { class: 'set-pair-error' },
        h('b', null, m ? m[1] : '无法添加设备'), h('p', null, m ? m[2] : err),
        m && m[1] === '远程服务未开通' ? h('button', { class: 'set-btn primary', type: 'button', onclick: () => openEnroll(true) }, '去开通')
          : h('button', { class: 'set-btn', type: 'button', disabled: page.retrying, onclick: retryPair }, page.retrying ? '正在重试…' : '重试'))];
    }
    const qr = page.pairInfo?.qr;
    return [
      h('div', { class: 'set-pair' },
        qr ? h('img', { class: 'set-qr', alt: '配对二维码', src: qr }) : h('div', { class: 'set-qr skel' }),
        h('b', null, '使用手机端 Vesk 扫码'), h('p', null, '在手机端 Vesk 中点击「扫码配对主机」'),
        h('button', { class: 'set-link', type: 'button', onclick: copyPairInfo }, '没有手机？复制配对信息')),
      page.joined.length ? section({ title: '刚加入的设备', body: page.joined.map((d) => row({ lead: hosts.deviceIcon(d.name), title: `「${d.name}」已加入（${d.via}）`,
        end: h('button', { class: 'set-btn small', type: 'button', onclick: () => removeJoined(d) }, '移除') })) }) : null,
    ];
  }
  if (canScan() || canPasteInfo()) {
    return [h('div', { class: 'set-pair' },
      h('p', null, canScan() ? '扫描主机 Vesk 显示的二维码' : '在其他主机的「添加设备」中复制配对信息，粘贴到此处'),
      canScan() ? h('button', { class: 'set-btn primary', type: 'button', onclick: () => scanNow('scan') }, '扫一扫') : null,
      canPasteInfo() ? h('button', { class: 'set-btn', type: 'button', onclick: () => scanNow('pasteInfo') }, '粘贴配对信息') : null)];
  }
  return [h('div', { class: 'set-pair' }, h('p', null, '在主机 Vesk 中打开「设置 › 添加设备」，使用手机端 Vesk 扫码或复制配对信息'))];
}

// ---- enrolment ----

const syncBoxes = () => document.querySelectorAll('#settingsPage .code-box').forEach((el) => { el.value = page.code[Number(el.dataset.i)] || ''; });
function setBoxes(r) {
  page.code = r.boxes;
  page.enrollError = r.warn || '';
  rerender();
  // The focused box keeps what was typed unless told.
  syncBoxes();
  // At once: a key typed before a deferred move would land in the old box.
  document.querySelector(`#settingsPage .code-box[data-i="${r.focus}"]`)?.focus();
}

function codeBox(i) {
  return h('input', { class: 'code-box', type: 'text', inputMode: 'text', autocomplete: 'one-time-code', autocapitalize: 'characters',
    spellcheck: false, maxLength: 9, value: page.code[i], 'aria-label': `邀请码第 ${i + 1} 位`, dataset: { i: String(i) },
    oninput: (e) => setBoxes(typeInto(page.code, i, e.target.value.replace(page.code[i], '') || e.target.value)),
    onpaste: (e) => { e.preventDefault(); setBoxes(pasteInto(page.code, i, e.clipboardData?.getData('text') || '')); },
    onkeydown: (e) => {
      const r = (focus) => setTimeout(() => document.querySelector(`#settingsPage .code-box[data-i="${focus}"]`)?.focus(), 0);
      if (e.key === 'Backspace') { e.preventDefault(); const b = backspace(page.code, i); page.code = b.boxes; rerender(); syncBoxes(); r(b.focus); }
      else if (e.key === 'Delete') { e.preventDefault(); page.code = page.code.map((c, k) => (k === i ? '' : c)); rerender(); syncBoxes(); }
      else if (e.key === 'ArrowLeft') { e.preventDefault(); r(Math.max(0, i - 1)); }
      else if (e.key === 'ArrowRight') { e.preventDefault(); r(Math.min(CODE_LEN - 1, i + 1)); }
      else if (e.key === 'Enter') { e.preventDefault(); submitEnroll(false); }
    } });
}

export function enrollPageBody() {
  return h('div', { class: 'set-enroll' },
    h('span', { class: 'set-enroll-logo' }, veskLogo(52)),
    h('b', null, '开通远程服务'), h('p', null, '输入邀请码，开通后可远程访问本机'),
    h('div', { class: 'code-boxes' }, [0, 1, 2, 3].map(codeBox), h('span', { class: 'code-dash' }, '—'), [4, 5, 6, 7].map(codeBox)),
    page.conflict ? h('div', { class: 'set-conflict' }, h('p', null, page.conflict),
      h('button', { class: 'set-btn danger', type: 'button', disabled: page.enrolling, onclick: () => submitEnroll(true) }, page.enrolling ? '正在顶替…' : '顶替旧主机')) : null,
    page.enrollError ? h('p', { class: 'set-error', role: 'alert' }, page.enrollError) : null,
    h('button', { class: 'set-btn primary wide', type: 'button', disabled: page.enrolling, dataset: { act: 'enroll' }, onclick: () => submitEnroll(false) },
      page.enrolling ? '正在开通…' : '开通远程服务'),
    h('p', { class: 'set-foot center' }, '已有其他电脑在使用 Vesk？',
      h('button', { class: 'set-link', type: 'button', onclick: () => openJoinSubpage(true) }, '加入它的主机组')));
}
export const enrollSubPage = () => [enrollPageBody()];

export function joinPageBody(sheet = false) {
  return h('div', { class: 'set-join' },
    h('textarea', { class: 'set-join-text', rows: 4, placeholder: '粘贴配对信息（vesk-pair:…）', value: page.joinText, 'aria-label': '配对信息',
      oninput: (e) => { page.joinText = e.target.value; },
      onkeydown: (e) => { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); submitJoin(); } } }),
    page.joinError ? h('p', { class: 'set-error', role: 'alert' }, page.joinError) : null,
    h('p', { class: 'set-foot' }, sheet ? '在另一台主机的 Vesk 中打开「设置 › 添加设备」，点击「复制配对信息」并粘贴到这里。加入后自动同步用户名、头像、主机与会话，无需第二张邀请码'
      : '在另一台已开通的主机上打开「设置 › 添加设备」，点击「复制配对信息」并粘贴到这里。加入后自动共享远程服务，无需第二张邀请码'),
    h('div', { class: 'sheet-buttons' },
      sheet ? h('button', { class: 'sheet-btn', type: 'button', onclick: () => closeSheet() }, '取消') : null,
      h('button', { class: 'set-btn primary', type: 'button', disabled: page.joining, dataset: { act: 'join' }, onclick: () => submitJoin() }, page.joining ? '正在加入…' : '加入主机组')),
    !sheet && page.joinFromEnroll ? h('button', { class: 'set-link', type: 'button', onclick: () => go('enroll', 'pop') }, '返回输入 8 位邀请码') : null);
}
export const joinSubPage = () => [joinPageBody(false)];

export const pairBody = pairSubPage;
export const hostGrantNodes = grantSection;

provide('devices.joinBody', (sheet) => joinPageBody(sheet));
