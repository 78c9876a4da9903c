// Content shared to the page from another app (the phone shells hand it
// over, or keep it until the page asks): a sheet to pick a session or a new
// one, a note, then the items are uploaded and sent as one message.
import { call, emit, provideAll } from '../core/bus.js';
import { ensureNewModels, newFolder, newHost } from '../create/create.js';
import * as hosts from '../hosts/hosts.js';
import { api, sessionApi } from '../core/net.js';
import { MAX_ATTACH_COUNT, MAX_REMOTE_BYTES, isImageFile, uploadSessionFile } from './upload.js';
import { clearIncomingShare, isClientOnline, registerShellShareHandler, takeIncomingShare } from '../core/shell.js';
import { closeSheet, openSheet, registerSheet, renderSheet, sheetKind } from '../sheets/sheet.js';
import { getActivePaneState, isCreating, isNew, isTrust, state } from '../core/state.js';
import { ring } from '../ui/icons.js';
import { h, tip, toast, why } from '../ui/ui.js';

let share = null;  // {shareId, items, text, q, target, slot, folder, note, sending, pct, ctl}

const isPic = (it) => it.kind === 'image' || /^image\//.test(it.mime || '');

// The payload cut to what can be sent: at most 10 items, names filled in,
// the address appended to the text; null when nothing is left.
export function normaliseShare(p) {
  if (!p || typeof p !== 'object') return null;
  let items = Array.isArray(p.items) ? p.items.filter((x) => x && typeof x === 'object') : [];
  const cut = items.length > MAX_ATTACH_COUNT;
  items = items.slice(0, MAX_ATTACH_COUNT);
  let pics = 0;
  let files = 0;
  items = items.map((it, i) => {
    const kind = it.kind === 'image' || (!it.kind && /^image\//.test(it.mime || '')) ? 'image' : 'file';
    const name = String(it.name || '').trim() || (kind === 'image' ? `图片 ${++pics}.jpg` : `文件 ${++files}`);
    return { ...it, id: it.id ?? `item-${i}`, kind, name };
  });
  const text = [String(p.text || '').trim(), String(p.url || '').trim()].filter(Boolean).join('\n');
  if (!items.length && !text) return null;
  return { shareId: p.shareId ?? '', items, text, cut };
}

const rowsAll = () => state.overview?.sessions || [];
const hostUp = (slot) => { const e = hosts.get(slot); return !!e && e.up !== false; };
// Whether a session can take the share now.
function canReceive(r, withItems) {
  if (!r || r.archived) return false;
  if (!hostUp(r.host)) return false;
  if (!(r.canType || (!r.live && r.canOpen))) return false;
  return !withItems || !!r.caps?.attach;
}

function defaultTarget() {
  const withItems = share.items.length > 0;
  const cur = getActivePaneState()?.current;
  const here = cur && !isNew(cur) && !isCreating(cur) && !isTrust(cur) ? rowsAll().find((r) => r.session === cur) : null;
  if (canReceive(here, withItems)) return here.session;
  return rowsAll().find((r) => canReceive(r, withItems))?.session || 'new';
}

// A shell hands over a share (also a second one while the sheet is open).
export function receiveShare(payload) {
  const n = normaliseShare(payload);
  if (!n) return false;
  if (!hosts.authed().length) { tip('请先配对电脑后再发送分享内容', 'alert'); return false; }
  if (n.cut) tip(`单次最多发送 ${MAX_ATTACH_COUNT} 个附件`, 'alert');
  const replacing = !!share && sheetKind() === 'share';
  if (replacing) share.ctl?.abort();
  const slot = newHost();
  share = { shareId: n.shareId, items: n.items, text: n.text, q: '', target: null, slot, folder: newFolder(), note: share?.note || '', sending: false, pct: 0, ctl: null };
  share.target = defaultTarget();
  ensureNewModels(slot);
  if (replacing) { renderSheet(); tip('已更新为新的分享内容', 'check'); } else openSheet('share');
  return true;
}

// A share the shell kept for the page (started by a share, or the address says so).
export async function checkIncomingShare() {
  const p = await takeIncomingShare();
  if (p) receiveShare(p);
}

export function onShareSheetClose() {
  if (!share) return;
  share.ctl?.abort();
  const id = share.shareId;
  share = null;
  if (id) clearIncomingShare(id);
}

// The item as a file to upload.
async function fileOf(it, signal) {
  if (it.file instanceof Blob) return it.file instanceof File ? it.file : new File([it.file], it.name, { type: it.mime || it.file.type });
  const b64 = (t) => Uint8Array.from(atob(t), (c) => c.charCodeAt(0));
  let blob = null;
  // Data addresses are decoded here: the page's content policy lets fetch reach only its hosts.
  const data = /^data:([^;,]*)((?:;[^,]*)*),(.*)$/s.exec(it.dataUrl || '');
  if (it.bytes) blob = new Blob([typeof it.bytes === 'string' ? b64(it.bytes) : new Uint8Array(it.bytes)], { type: it.mime || '' });
  else if (data) blob = new Blob([/;base64/i.test(data[2]) ? b64(data[3]) : new TextEncoder().encode(decodeURIComponent(data[3]))], { type: data[1] || it.mime || '' });
  else if (it.fetchUrl) {
    const r = await fetch(it.fetchUrl, { signal });
    if (!r.ok) throw new Error('无法读取分享的文件');
    blob = await r.blob();
  }
  if (!blob) throw new Error('无法读取分享的文件');
  return new File([blob], it.name, { type: it.mime || blob.type });
}

function firstCreator(slot) {
  const groups = call('create.newModelGroups', slot) || [];
  return groups.find((g) => g.canCreate)?.kind || (hosts.get(slot)?.overview?.agents || []).find((a) => a.canCreate)?.kind || '';
}

async function sendShare() {
  const s = share;
  if (!s || s.sending) return;
  const withItems = s.items.length > 0;
  let sid = s.target;
  let slot = rowsAll().find((r) => r.session === sid)?.host;
  s.sending = true;
  s.pct = 0;
  s.ctl = new AbortController();
  renderSheet();
  try {
    if (sid === 'new') {
      slot = s.slot;
      const agent = firstCreator(slot);
      if (!hostUp(slot) || !s.folder || !agent) { tip('请选择在线电脑和文件夹', 'alert'); return; }
      let r;
      try {
        r = await api('/api/sessions', { workspace: s.folder, agent }, slot);
      } catch (e) {
        const trust = e?.status === 409 && e.data?.trust;
        if (!trust) throw e;
        closeSheet();
        tip('请先确认信任文件夹后再发送', 'alert');
        location.hash = `#trust-${slot}-${trust}`;
        return;
      }
      sid = r.session;
    }
    const parts = [];
    if (s.note.trim() || s.text) parts.push({ text: [s.note.trim(), s.text].filter(Boolean).join('\n') });
    for (let i = 0; i < s.items.length; i++) {
      const it = s.items[i];
      const file = await fileOf(it, s.ctl.signal);
      const up = await uploadSessionFile(sid, slot, file, {
        compress: isPic(it) && isImageFile(file), limit: MAX_REMOTE_BYTES, signal: s.ctl.signal,
        onProgress: (pct) => { s.pct = Math.round(((i + pct / 100) / s.items.length) * 90); renderSheet(); },
      });
      if (parts.length) parts.push({ text: ' ' });
      parts.push(up.isImage ? { image: up.path } : { file: up.path });
    }
    await api(sessionApi(sid, 'send'), withItems ? { parts } : { text: parts[0]?.text || '' }, slot);
    s.pct = 100;
    const title = rowsAll().find((r) => r.session === sid)?.title || '新会话';
    closeSheet();
    location.hash = `#${encodeURIComponent(sid)}`;
    tip(`已发送至「${title}」`, 'check');
    emit('render:side');
  } catch (e) {
    if (e?.name === 'AbortError') return;
    toast('无法发送分享内容', why(e));
  } finally {
    if (share === s) { s.sending = false; s.ctl = null; renderSheet(); }
  }
}

function sessionList() {
  const withItems = share.items.length > 0;
  const q = share.q.trim().toLowerCase();
  const list = rowsAll().filter((r) => !r.archived && (!q || String(r.title || '').toLowerCase().includes(q) || String(r.workspace || '').toLowerCase().includes(q)));
  if (!list.length) return h('div', { class: 'share-empty' }, '没有匹配的会话');
  return list.slice(0, 50).map((r) => {
    const ok = canReceive(r, withItems);
    return h('button', { class: `share-row${share.target === r.session ? ' on' : ''}`, type: 'button', disabled: !ok || share.sending,
      dataset: { session: r.session }, onclick: () => { share.target = r.session; renderSheet(); } },
    h('span', { class: 'share-row-title' }, r.title || '新会话'),
    h('small', null, ok ? r.workspace || '' : '暂不可发送'));
  });
}

const recentFolders = (slot) => hosts.get(slot)?.overview?.folders || (slot === hosts.rootSlot() ? state.raw?.folders : null) || [];

function newChoice() {
  const up = hosts.authed().filter((e) => e.up !== false);
  const recent = recentFolders(share.slot);
  // The folder the new session starts in is the one shown, also when it is
  // not among the host's recent ones (picked on the canvas).
  const folders = share.folder && !recent.some((f) => f.path === share.folder) ? [{ path: share.folder }, ...recent] : recent;
  return h('div', { class: `share-row share-new${share.target === 'new' ? ' on' : ''}`, dataset: { session: 'new' } },
    h('button', { class: 'share-new-pick', type: 'button', disabled: share.sending, onclick: () => { share.target = 'new'; renderSheet(); } }, '新建会话'),
    share.target === 'new' ? h('div', { class: 'share-new-where' },
      up.length > 1 ? h('select', { class: 'share-host', 'aria-label': '电脑', onchange: (e) => {
        share.slot = Number(e.target.value);
        share.folder = recentFolders(share.slot)[0]?.path || '';
        ensureNewModels(share.slot);
        renderSheet();
      } }, up.map((e) => h('option', { value: String(e.slot), selected: e.slot === share.slot }, e.slot === hosts.rootSlot() ? '本机' : e.name))) : null,
      h('select', { class: 'share-folder', 'aria-label': '文件夹', onchange: (e) => { share.folder = e.target.value; } },
        folders.length ? folders.map((f) => h('option', { value: f.path, selected: f.path === share.folder }, f.name || f.path))
          : h('option', { value: '' }, '暂无最近使用的文件夹'))) : null);
}

function sheetBody() {
  if (!share) return null;
  const s = share;
  return h('div', { class: 'share-sheet' },
    s.items.length ? h('div', { class: 'share-items' }, s.items.map((it) => h('div', { class: `share-item ${isPic(it) ? 'pic' : 'file'}`, dataset: { id: it.id } },
      isPic(it) && (it.thumb || it.thumbUrl || it.dataUrl) ? h('img', { src: it.thumb || it.thumbUrl || it.dataUrl, alt: '' }) : h('span', { class: 'share-item-name' }, it.name),
      h('button', { class: 'share-item-del', type: 'button', 'aria-label': '删除', disabled: s.sending, onclick: () => {
        s.items = s.items.filter((x) => x !== it);
        if (!s.items.length && !s.text) { closeSheet(); return; }
        if (!canReceive(rowsAll().find((r) => r.session === s.target), s.items.length > 0) && s.target !== 'new') s.target = defaultTarget();
        renderSheet();
      } }, '×')))) : null,
    s.text ? h('div', { class: 'share-text' }, s.text) : null,
    h('input', { class: 'share-search', type: 'search', placeholder: '搜索会话', value: s.q, oninput: (e) => { s.q = e.target.value; renderSheet(); } }),
    h('div', { class: 'share-list' }, newChoice(), sessionList()),
    h('textarea', { class: 'share-note', rows: 2, placeholder: '添加附言…', value: s.note, oninput: (e) => { s.note = e.target.value; } }),
    h('button', { class: 'share-send primary', type: 'button', disabled: s.sending || !isClientOnline(), onclick: sendShare },
      s.sending ? [h('span', { class: 'share-ring', role: 'progressbar', 'aria-valuenow': String(s.pct), 'aria-valuemin': '0', 'aria-valuemax': '100' }, ring(s.pct)),
        '正在发送'] : '发送'));
}

export const shareSheet = () => share;

export function wireShare() {
  registerSheet('share', { body: sheetBody, full: true, cardClass: 'share-card', onClose: onShareSheetClose });
  registerShellShareHandler(receiveShare);
  // A share the shell held from before the page was up is asked for once the
  // page has booted (live); one named in the address later, at once.
  addEventListener('hashchange', () => { if (/[?&#]share\b/.test(location.href)) checkIncomingShare(); });
}

provideAll({ 'share.receive': receiveShare, 'share.check': checkIncomingShare });
