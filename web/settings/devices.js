// The user's hosts and paired devices: the group summary merged from every
// online host, and the flows of the devices pages (enrolment with an
// invitation code, joining a group, the pair page, granting access to a
// host, authorising a remote computer, renaming and removing).
import { call, emit, provideAll } from '../core/bus.js';
import { device } from '../core/env.js';
import { api, leave } from '../core/net.js';
import * as keys from '../core/keys.js';
import {
  callShellCopyPairInfo, callShellPairAction, callShellPairInfo, canPair, canPairInfo, isClientOnline, shellDeviceName,
} from '../core/shell.js';
import * as hosts from '../hosts/hosts.js';
import { registerSheet, openSheet, closeSheet, renderSheet, sheetKind } from '../sheets/sheet.js';
import { h, tip, toast, why } from '../ui/ui.js';
import { CODE_LEN, codeComplete, mergeGroupAnswers, parseDeviceCode, renameFailureText, sealForComputer } from './devices_logic.js';
import { groupEnrolled } from './account_logic.js';
import { invalidateRemoteUsage, refreshRemoteUsage } from './remote_usage.js';
import { start as refreshHosts } from '../live/live.js';
import { connectHost } from '../live/live_conn.js';
import { pushTo } from '../live/notify.js';
import { getActivePaneState, isNew } from '../core/state.js';
import { applyGroupResponse } from '../hosts/group_identity.js';
import { applyProfile } from './profile.js';

// Test seam: the request client.
let request = api;
export function useDevicesRequest(fn) { request = fn || api; }

let info = null;
let error = '';
let loadSeq = 0;
export const groupInfo = () => info;
export const groupError = () => error;
export function setGroupInfo(g) { info = g; error = ''; emit('render:settings'); }

const online = () => hosts.authed().filter((e) => e.up);
const rerender = () => emit('render:settings');

export async function loadGroup() {
  const mine = ++loadSeq;
  const list = online();
  const root = hosts.rootSlot();
  list.sort((a, b) => (a.slot === root ? -1 : b.slot === root ? 1 : 0));
  const answers = await Promise.all(list.map((e) => request('/api/group', undefined, e.slot)
    .then((data) => ({ slot: e.slot, ok: true, data }))
    .catch((err) => ({ slot: e.slot, ok: false, error: err?.status === 404 || err?.status === 501 ? '需更新' : why(err) }))));
  if (mine !== loadSeq) return info;
  // Who owns the group is kept where the rest of the page reads it (the
  // voice page's organisation entry and the administration entries): fresh
  // after an enrolment or a join.
  for (const a of answers) if (a.ok) applyGroupResponse(a.slot, a.data);
  call('relayAdmin.sync', answers.filter((a) => a.ok).map((a) => ({ slot: a.slot, answer: a.data })));
  const g = mergeGroupAnswers(answers, { anyOnline: list.length > 0 && isClientOnline() });
  let changed = false;
  for (const [slot, added] of g.added) {
    const e = hosts.entry(slot);
    if (e.added !== added) { e.added = added; changed = true; }
  }
  if (changed) hosts.saveCache();
  error = g.error;
  const ok = answers.some((a) => a.ok);
  info = ok ? { devices: g.devices, groupId: g.groupId, relay: g.relay, identity: g.identity } : (info ? { ...info, devices: info.devices || [] } : null);
  if (ok && groupEnrolled(g)) refreshRemoteUsage({ groupId: g.groupId });
  rerender();
  return info;
}

// ---- page state ----

export const page = {
  code: Array(CODE_LEN).fill(''), enrolling: false, enrollError: '', conflict: '', pairAfter: false,
  joinText: '', joining: false, joinFromEnroll: false, joinDone: null, joinError: '',
  pairInfo: null, pairError: '', pairStart: 0, joined: [], retrying: false, active: false,
  granting: false, grantCode: '', removal: null, renameTarget: null, inline: null, asking: null,
};
export function resetDetailState() { page.removal = null; page.renameTarget = null; }
export const isEntryRenaming = () => !!page.inline;
export function cancelEntryInlineRename() { page.inline = null; }
export function startEntryInlineRename(kind, id, name) { page.inline = { kind, id, draft: name }; }

const rootEntry = () => hosts.get(hosts.rootSlot());
export const rootEnrolled = () => !!rootEntry()?.overview?.relay || !!info?.relay;

// ---- enrolment ----

export function openEnroll(pairAfter = false) {
  page.pairAfter = pairAfter;
  page.enrollError = '';
  page.conflict = '';
  call('settings.openSettings');
  call('settings.setSubPage', 'enroll');
}

export async function submitEnroll(replace = false) {
  if (page.enrolling) return;
  if (!codeComplete(page.code)) { page.enrollError = '请输入完整的 8 位邀请码'; rerender(); return; }
  page.enrolling = true;
  page.enrollError = '';
  rerender();
  try {
    const r = await request('/api/relay/enroll', { invite: page.code.join(''), replace }, hosts.rootSlot());
    const root = rootEntry();
    if (root.overview) Object.assign(root.overview, { relay: true, relayHost: r.host, profile: r.profile || root.overview.profile,
      voiceConfigured: !!r.voiceConfigured, voice: r.voice ?? null });
    page.code = Array(CODE_LEN).fill('');
    page.conflict = '';
    if (info) Object.assign(info, { identity: r.identity ?? info.identity, relay: r.relay ?? info.relay });
    invalidateRemoteUsage();
    refreshRemoteUsage({ force: true, groupId: info?.groupId || '' });
    tip('已开通远程服务', 'check');
    loadGroup();
    refreshHosts();
    call('settings.setSubPage', canPairInfo() ? 'pair' : 'devices');
  } catch (e) {
    if (e?.data?.conflict) page.conflict = why(e);
    else page.enrollError = why(e);
  } finally {
    page.enrolling = false;
    rerender();
  }
}

// ---- joining a group ----

export function openJoinSubpage(fromEnroll = false) {
  page.joinFromEnroll = fromEnroll;
  call('settings.setSubPage', 'join');
}
export function joinBack() { call('settings.setSubPage', page.joinFromEnroll ? 'enroll' : 'devices', 'pop'); }

export async function submitJoin(onDone = page.joinDone) {
  if (page.joining) return false;
  const text = page.joinText.replace(/\s+/g, '');
  if (!text) { page.joinError = '请粘贴配对信息'; rerender(); return false; }
  if (!text.startsWith('vesk-pair:')) { page.joinError = '配对信息应以 vesk-pair: 开头'; rerender(); return false; }
  page.joining = true;
  page.joinError = '';
  rerender();
  try {
    const r = await request('/api/group/join', { info: text }, hosts.rootSlot());
    const old = hosts.rootSlot();
    const slot = Number(r.slot);
    if (Number.isInteger(slot) && slot > 0 && slot !== old) {
      const wasPage = hosts.pageSlot() === old;
      hosts.setRootSlot(slot);
      if (wasPage) hosts.setPageSlot(slot);
    }
    if (Array.isArray(r.hosts)) hosts.syncHosts(r.hosts);
    await takeJoinedRoot(hosts.entry(hosts.rootSlot()));
    // The other hosts of the group are reached anew.
    for (const e of hosts.authed()) if (e.slot !== hosts.rootSlot() && !e.up) call('live.reconnect', e, true);
    page.joinText = '';
    info = null;
    await loadGroup();
    const settled = refreshHosts();
    call('profile.renderUserBar');
    call('settings.setSubPage', '', 'pop');
    // The wizard's sheet of the same flow has done its work.
    if (sheetKind() === 'join-group') closeSheet();
    onDone?.();
    openFirstIfNone();
    settled.then(openFirstIfNone, () => {});
    tip('已加入主机组', 'check');
    return true;
  } catch (e) {
    page.joinError = why(e);
    toast('无法加入主机组', why(e));
    return false;
  } finally {
    page.joining = false;
    rerender();
  }
}

// The root host after a join: its overview and the group's user (name and
// avatar) are shown from its own answers; a refusal of this device is
// recovered, a host without a stream connected, one that did not answer
// reconnected.
async function takeJoinedRoot(e) {
  let ov = null;
  try { ov = await request('/api/sessions', undefined, e.slot); } catch { /* reconnected below */ }
  if (e.denied) { await call('live.recoverRootHost'); return; }
  if (ov) call('live.onHost', e, ov);
  try { applyProfile(e.slot, await request('/api/profile', undefined, e.slot)); } catch { /* the overview's copy stands */ }
  if (!ov) call('live.reconnect', e, true);
  else if (!e.stream) connectHost(e, true);
}

// With nothing shown after a join, the group's first session opens.
function openFirstIfNone() {
  const cur = getActivePaneState()?.current;
  if (cur && !isNew(cur)) return;
  const id = call('side.firstSession');
  if (id) call('thread.go', `#${id}`);
}

export function openJoinGroupSheet(onDone) {
  page.joinDone = onDone || null;
  registerSheet('join-group', { body: () => call('devices.joinBody', true) });
  openSheet('join-group');
}

// ---- the pair page ----

let pairTimer = 0;
let listTimer = 0;

async function fetchPairInfo() {
  clearTimeout(pairTimer);
  try {
    const r = await callShellPairInfo();
    if (!page.active) return;
    page.pairInfo = r || null;
    page.pairError = '';
    const left = Number(r?.expires || 0) - Date.now() - 5000;
    pairTimer = setTimeout(fetchPairInfo, Math.max(5000, left));
  } catch (e) {
    if (!page.active) return;
    page.pairError = String(e?.message || e || '');
    page.pairInfo = null;
  }
  rerender();
}

async function pollJoined() {
  clearTimeout(listTimer);
  if (!page.active) return;
  try {
    const g = await request('/api/group', undefined, hosts.rootSlot());
    const fresh = (g.devices || []).filter((d) => (d.created || 0) >= page.pairStart && d.via && d.via !== '本机');
    page.joined = fresh;
    rerender();
  } catch { /* an old service: nothing to list */ }
  if (page.active) listTimer = setTimeout(pollJoined, 3000);
}

export function startPair() {
  if (page.active) return;
  page.active = true;
  page.joined = [];
  page.pairStart = Date.now();
  page.pairError = '';
  if (canPairInfo()) { fetchPairInfo(); pollJoined(); }
}
export function stopPair() {
  page.active = false;
  clearTimeout(pairTimer);
  clearTimeout(listTimer);
  page.pairInfo = null;
}

export async function retryPair() {
  if (page.retrying) return;
  page.retrying = true;
  rerender();
  const t = Date.now();
  await fetchPairInfo();
  const left = 500 - (Date.now() - t);
  if (page.pairError && left > 0) await new Promise((r) => setTimeout(r, left));
  page.retrying = false;
  rerender();
}

export async function copyPairInfo() {
  try { await callShellCopyPairInfo(); tip('已复制配对信息，10 分钟内有效', 'check'); } catch (e) { toast('无法复制配对信息', why(e)); }
}

export function openPair() {
  if (canPair() && !rootEnrolled()) { openEnroll(true); return; }
  call('settings.openSettings');
  call('settings.setSubPage', 'pair');
}

// A code from the shell's scanner or clipboard.
export async function scanNow(kind = 'scan') {
  let got;
  try { got = await callShellPairAction(kind); } catch { toast(kind === 'scan' ? '无法读取二维码' : '无法读取配对信息'); return; }
  const text = String(got?.text || '').trim();
  if (!text) return;
  if (text.startsWith('vesk-device:')) { await confirmComputer(text); return; }
  if (text.startsWith('vesk-pair:')) { await pairWithHost(text, got?.via || ''); return; }
  toast('请扫描 Vesk 显示的二维码');
}

const myName = () => shellDeviceName() || keys.deviceName();

async function pairWithHost(code, via) {
  try {
    const res = await fetch(`${via}/pair`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, credentials: 'same-origin',
      body: JSON.stringify({ code, key: device?.publicKey, name: myName(), id: device?.id }) });
    const data = await res.json().catch(() => ({}));
    if (!res.ok || data.error) throw Object.assign(new Error(data.error || `请求未成功（${res.status}）`), { data, status: res.status });
    tip(`已授权使用「${data.name || '这台电脑'}」`, 'check');
    info = null;
    loadGroup();
    refreshHosts();
  } catch (e) { toast('无法授权', why(e)); }
}

// ---- a remote computer's sign-in code ----

// Test seam: the mailbox writer (PUT on the page's own origin).
let putBox = (box, body) => fetch(`/box/${box}`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
export function useBoxWriter(fn) { putBox = fn; }

export async function confirmComputer(text, now = Date.now()) {
  const r = parseDeviceCode(text, now);
  if (!r.ok) { toast(r.error); return false; }
  const { payload, name } = r;
  putBox(payload.box, { v: 1, scan: 'seen' }).catch(() => {});
  const st = { busy: false, sent: false };
  page.asking = { name, payload };
  const names = hosts.authed().map((e) => e.name);
  const hostText = names.length === 1 ? `「${names[0]}」` : names.join('、');
  registerSheet('device-confirm', {
    body: () => [
      h('p', { class: 'sheet-text' }, `允许「${name}」使用你的主机（${hostText}）？它将能查看和操作这些主机上的会话`),
      h('p', { class: 'sheet-note' }, '仅扫描当前主机的二维码，请勿扫描他人发送的截图或链接'),
      h('div', { class: 'sheet-buttons' },
        h('button', { class: 'sheet-btn', type: 'button', dataset: { act: 'cancel' }, onclick: () => closeSheet() }, '取消'),
        h('button', { class: 'sheet-btn primary', type: 'button', dataset: { act: 'allow' }, disabled: st.busy, onclick: allow }, st.busy ? '正在授权' : '允许')),
    ],
    onClose: () => {
      page.asking = null;
      if (!st.sent) putBox(payload.box, { v: 1, scan: 'cancel' }).catch(() => {});
    },
  });
  async function allow() {
    if (st.busy) return;
    st.busy = true;
    renderSheet();
    try {
      const signed = hosts.authed().filter((e) => e.up);
      const refusals = [];
      const got = await Promise.all(signed.map((e) => request('/api/device/invite', {}, e.slot)
        .then((x) => ({ slot: e.slot, host: e.name, info: x.info, expires: x.expires })).catch((err) => { refusals.push(err); return null; })));
      const invites = got.filter(Boolean);
      // An online host that said why it refused is told as it said it.
      if (!invites.length) throw refusals.find((err) => err?.status >= 400 && err.status < 500) || new Error('没有在线的电脑');
      const box = await sealForComputer(payload.key, invites);
      const res = await putBox(payload.box, box);
      if (!res?.ok) throw Object.assign(new Error(`请求未成功（${res?.status}）`), { status: res?.status });
      st.sent = true;
      tip(`已授权「${name}」`, 'check');
      if (sheetKind() === 'device-confirm') closeSheet();
    } catch (e) {
      toast('无法授权', why(e));
      st.busy = false;
      renderSheet();
    }
  }
  openSheet('device-confirm');
  return true;
}

// ---- granting this device a refused host ----

export async function grantHost(slot, code) {
  const c = String(code || '').replace(/\s+/g, '');
  if (!c) { toast('请粘贴配对信息'); return false; }
  page.granting = true;
  rerender();
  try {
    const res = await fetch(`/h/${slot}/pair`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, credentials: 'same-origin',
      body: JSON.stringify({ code: c, key: device?.publicKey, name: keys.deviceName(), id: device?.id }) });
    const data = await res.json().catch(() => ({}));
    if (!res.ok || data.error) throw Object.assign(new Error(data.error || `请求未成功（${res.status}）`), { data, status: res.status });
    const e = hosts.entry(slot);
    e.denied = false;
    page.grantCode = '';
    // The host's own overview comes first: its sessions and status show without waiting for the stream.
    try { call('live.onHost', e, await request('/api/sessions', undefined, slot)); } catch { /* the stream brings it */ }
    connectHost(e, true);
    pushTo(slot).catch(() => {});
    info = null;
    loadGroup();
    refreshHosts();
    return true;
  } catch (e) {
    toast('无法授权', why(e));
    return false;
  } finally {
    page.granting = false;
    rerender();
  }
}

// The refused host's own grant, its code read by the shell's scanner or
// clipboard: the same path as a pasted code, so the host is taken back at once.
export async function grantByShell(slot, kind = 'scan') {
  let got;
  try { got = await callShellPairAction(kind); } catch { toast(kind === 'scan' ? '无法读取二维码' : '无法读取配对信息'); return false; }
  const text = String(got?.text || '').trim();
  // A closed scanner says nothing; an empty clipboard is an empty code.
  if (!text) { if (kind !== 'scan') toast('请粘贴配对信息'); return false; }
  if (text.startsWith('vesk-device:')) return confirmComputer(text);
  if (!text.startsWith('vesk-pair:')) { toast('请扫描 Vesk 显示的二维码'); return false; }
  return grantHost(slot, text);
}

// ---- renaming and removing ----

const knowing = (d) => (d?.slots || []).map((s) => hosts.entry(s)).filter((e) => !e.denied);

export async function renameEntry(kind, id, name) {
  const to = [...String(name || '').trim()].slice(0, 40).join('');
  if (!to) return false;
  if (kind === 'host') {
    const up = online()[0];
    if (!up) { toast('无法修改名称', '电脑未连接'); return false; }
    try { await request('/api/host/rename', { id, name: to }, up.slot); tip('已修改名称', 'check'); hosts.all().forEach((e) => { if (e.id === id) e.name = to; }); rerender(); return true; } catch (e) { toast('无法修改名称', why(e)); return false; }
  }
  const d = info?.devices?.find((x) => x.id === id);
  if (!d || d.name === to) return !!d;
  const known = knowing(d);
  const targets = known.filter((e) => e.up);
  if (!targets.length) { toast('无法修改名称', '电脑未连接'); return false; }
  const outcomes = await Promise.all(known.map((e) => (e.up
    ? request('/api/device/rename', { id, name: to }, e.slot).then(() => ({ host: e.name, up: true, reason: null }), (err) => ({ host: e.name, up: true, reason: why(err) }))
    : { host: e.name, up: false, reason: null })));
  const took = outcomes.some((o) => o.up && o.reason == null);
  if (took) d.name = to;
  const failure = renameFailureText(outcomes);
  if (failure) toast('无法修改名称', failure);
  else tip('已修改名称', 'check');
  rerender();
  return took;
}

export async function removeEntry(kind, id) {
  if (kind === 'host') {
    const self = hosts.get(hosts.rootSlot())?.id === id;
    // The list may have shrunk while the sheet was open: the last host stays.
    if (hosts.hostList().length <= 1) { toast(self ? '无法移除本机' : '无法移除电脑', '仅剩一台电脑，无法移除'); return false; }
    const up = online()[0];
    try {
      if (!up) throw new Error('电脑未连接');
      const done = await request('/api/host/remove', { id }, up.slot);
      // The service names the host it removed; a host that is offline here has no name of its own.
      const name = done?.name || hosts.all().find((e) => e.id === id)?.name || '主机';
      tip(self ? '已从设备列表移除本机' : `已移除「${name}」`, 'check');
      return true;
    } catch (e) { toast(self ? '无法移除本机' : '无法移除电脑', why(e)); return false; }
  }
  const d = info?.devices?.find((x) => x.id === id);
  if (!d) return false;
  const targets = knowing(d).filter((e) => e.up);
  let failed = !targets.length;
  for (const e of targets) {
    try {
      await request('/api/device/remove', { id }, e.slot);
      d.slots = d.slots.filter((s) => s !== e.slot);
    } catch (err) { failed = true; toast('无法移除设备', why(err)); }
  }
  if (failed) { if (!targets.length) toast('无法移除设备', '电脑未连接'); rerender(); return false; }
  if (id === device?.id) { await leave(); return true; }
  info.devices = info.devices.filter((x) => x.id !== id);
  tip(`已移除「${d.name}」`, 'check');
  rerender();
  return true;
}

export async function removeJoined(d) {
  try {
    await request('/api/device/remove', { id: d.id }, hosts.rootSlot());
    page.joined = page.joined.filter((x) => x.id !== d.id);
    tip(`已移除「${d.name}」`, 'check');
  } catch (e) { toast('无法移除设备', why(e)); }
  rerender();
}

export function dateText(ms) {
  if (!ms) return '';
  try { return new Date(ms).toLocaleDateString('zh-CN', { year: 'numeric', month: 'long', day: 'numeric' }); } catch { return ''; }
}

provideAll({
  'devices.groupInfo': groupInfo,
  'devices.loadGroup': loadGroup,
  'devices.openJoinGroupSheet': openJoinGroupSheet,
  'devices.openPair': openPair,
  'devices.confirmComputer': confirmComputer,
});
