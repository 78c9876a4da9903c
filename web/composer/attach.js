// Attachments of the composer: per-session token maps (kept across reloads
// once uploaded), uploads with progress, retry and cancel, the picture strip
// above the input, the "+" menu, drag and drop and pasted files.
import { call, emit } from '../core/bus.js';
import { isClientOnline } from '../core/shell.js';
import { getActivePaneState, isCreating, isNew, panes, state } from '../core/state.js';
import { paneEl, paneOf } from '../panes/pane_el.js';
import { icon } from '../ui/icons.js';
import { INTERNAL_TOKEN_RE, isPicture, splitTokens, stripOrphanTokens, tokenFor, tokenLabel } from './refs.js';
import {
  MAX_ATTACH_COUNT, MAX_LOCAL_BYTES, MAX_REMOTE_BYTES, isImageFile, makeThumb, registerLocalPreview, releaseLocalPreview,
  tooLargeText, uploadSessionFile,
} from './upload.js';
import { $, h, load, morph, storeJSON, tip, toast, why } from '../ui/ui.js';

const STORE = 'vesk.attach';
const maps = new Map();      // session → {token: attachment}
const tasks = new Map();     // session → Map(token → task)

export const keyOf = (pane) => pane?.current || 'new';
const rowOf = (sid) => state.overview?.sessions?.find((r) => r.session === sid) || null;
const slotOf = (sid) => (isNew(sid) || isCreating(sid) ? call('create.newHost') : rowOf(sid)?.host) ?? call('hosts.rootSlot') ?? 1;
const hostUp = (slot) => call('hosts.get', slot)?.up !== false;

// The token map of a session (read back from storage on first use).
export function attached(sid) {
  let m = maps.get(sid);
  if (!m) {
    m = { ...(load(STORE, {})[sid] || {}) };
    maps.set(sid, m);
  }
  return m;
}

// Only uploaded, unstaged entries survive a reload.
export function saveAttached(sid) {
  const all = load(STORE, {});
  const keep = {};
  for (const [t, a] of Object.entries(attached(sid)))
    if (a.path && !a.staged) keep[t] = { path: a.path, name: a.name, dir: !!a.dir, thumb: a.thumb || '', isImage: !!a.isImage };
  if (Object.keys(keep).length) all[sid] = keep; else delete all[sid];
  storeJSON(STORE, all);
}

const taskMap = (sid) => { let t = tasks.get(sid); if (!t) tasks.set(sid, (t = new Map())); return t; };
export const hasUploading = (sid) => [...(tasks.get(sid)?.values() || [])].some((t) => t.state === 'uploading');
export const hasFailedUpload = (sid) => [...(tasks.get(sid)?.values() || [])].some((t) => t.state === 'error');
export const stagedUploadsOf = (sid) => [...(tasks.get(sid)?.values() || [])].filter((t) => t.state === 'staged');

// What the stored draft may keep: tokens with a host path, not staged.
export function sanitizeDraftText(sid, text) {
  const m = attached(sid);
  return stripOrphanTokens(text, (t) => !!m[t]?.path && !m[t].staged);
}

// Whether this pane's session takes attachments; else the reason, tipped.
export function attaching(sid, pane, { quiet = false } = {}) {
  let why = '';
  if (pane?.agent) why = '当前会话不支持附件';
  else if (!isClientOnline()) why = '无网络连接，无法添加附件';
  else if (isNew(sid) || isCreating(sid)) { if (call('create.newCanAttach', pane) === false) why = '当前会话不支持附件'; }
  else {
    const row = rowOf(sid);
    if (!row) why = '当前会话不支持附件';
    else if (!hostUp(row.host)) why = '电脑已离线，无法添加附件';
    else if (!row.caps?.attach || !(row.canType || (!row.live && row.canOpen))) why = '当前会话不支持附件';
  }
  if (why && !quiet) tip(why, 'alert');
  return !why;
}

function insertAtCaret(input, text) {
  input.focus();
  const a = input.selectionStart ?? input.value.length;
  const b = input.selectionEnd ?? a;
  const before = input.value.slice(0, a);
  const pad = before && !/\s$/.test(before) ? ' ' : '';
  // The editor's own insert, so that undo takes the tokens out again.
  input.setSelectionRange(a, b);
  let done = false;
  try { done = document.execCommand('insertText', false, `${pad}${text} `); } catch { done = false; }
  if (done) return;
  input.setRangeText(`${pad}${text} `, a, b, 'end');
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

// Files from a picker, a drop or a paste: tokens at the caret, uploads
// started (or staged until the session exists).
export async function attachBrowserFiles(files, { compress = true, expectImage = false, pane } = {}) {
  const p = pane || paneOf(document.activeElement);
  const sid = keyOf(p);
  if (!attaching(sid, p)) return false;
  const map = attached(sid);
  const room = MAX_ATTACH_COUNT - Object.keys(map).filter((t) => (paneEl(p, 'input')?.value || '').includes(t)).length;
  const list = [...files];
  if (list.length > room) tip(`单次最多添加 ${MAX_ATTACH_COUNT} 个附件`, 'alert');
  const slot = slotOf(sid);
  const limit = call('hosts.get', slot)?.local ? MAX_LOCAL_BYTES : MAX_REMOTE_BYTES;
  const staged = isNew(sid) || isCreating(sid);
  const tokens = [];
  for (const file of list.slice(0, Math.max(0, room))) {
    if (!file.size) { tip('不能发送空文件', 'alert'); continue; }
    if (!compress && file.size > limit) { tip(tooLargeText(limit), 'alert'); continue; }
    const pic = expectImage || isImageFile(file);
    const name = file.name || (pic ? 'image.jpg' : 'file');
    const att = { path: '', name: pic && !/\.[^.]+$/.test(name) ? `${name}.jpg` : name, dir: false, thumb: '', isImage: pic, staged };
    const token = tokenFor(att, map);
    map[token] = att;
    if (pic) {
      att.previewId = registerLocalPreview(file);
      att.thumb = await makeThumb(file);
    }
    taskMap(sid).set(token, { session: sid, slot, token, file, compress, state: staged ? 'staged' : 'uploading', pct: 0, error: '', ctl: null });
    tokens.push(token);
  }
  const input = paneEl(p, 'input');
  if (tokens.length && input) insertAtCaret(input, tokens.join(' '));
  for (const t of tokens) if (!staged) startTokenUpload(sid, t);
  renderMarks(p);
  return tokens.length > 0;
}

function redrawSession(sid) {
  for (const p of panes.values()) if (keyOf(p) === sid) renderMarks(p);
  emit('render:dock');
  call('composer.saveDraft', undefined, sid);
}

export async function startTokenUpload(sid, token, { limit } = {}) {
  const task = tasks.get(sid)?.get(token);
  const att = attached(sid)[token];
  if (!task || !att) return null;
  task.ctl?.abort();
  const ctl = new AbortController();
  Object.assign(task, { ctl, state: 'uploading', pct: 0, error: '' });
  redrawSession(sid);
  const lim = limit ?? (call('hosts.get', task.slot)?.local ? MAX_LOCAL_BYTES : MAX_REMOTE_BYTES);
  try {
    const r = await uploadSessionFile(sid, task.slot, task.file, {
      compress: task.compress, limit: lim, signal: ctl.signal,
      onProgress: (pct) => { if (task.ctl === ctl) { task.pct = pct; redrawSession(sid); } },
    });
    if (task.ctl !== ctl) return null;
    Object.assign(att, { path: r.path, name: r.name || att.name, isImage: r.isImage ?? att.isImage, staged: false });
    tasks.get(sid)?.delete(token);
    saveAttached(sid);
    redrawSession(sid);
    if (!att.thumb && r.thumb) hostThumb(task.slot, r.thumb).then((url) => {
      if (!url || attached(sid)[token] !== att) return;
      att.thumb = url;
      saveAttached(sid);
      redrawSession(sid);
    });
    return r;
  } catch (e) {
    if (task.ctl !== ctl) return null;
    if (e?.name === 'AbortError') { tasks.get(sid)?.delete(token); return null; }
    Object.assign(task, { state: 'error', error: why(e) });
    if (e?.status === 413 || e?.size) tip(why(e), 'alert'); else toast('无法上传附件', why(e));
    redrawSession(sid);
    throw e;
  }
}

// The host's thumbnail of an upload the page could not draw itself (a
// data: address, or a ticket link of that host) as a data address.
export async function hostThumb(slot, thumb) {
  if (thumb.startsWith('data:')) return thumb;
  const url = thumb.startsWith('/') && !thumb.startsWith('/h/') ? `/h/${slot}${thumb}` : thumb;
  try {
    const r = await fetch(url);
    // The host may answer the whole picture: shrink it like a local one.
    return r.ok ? await makeThumb(await r.blob()) : '';
  } catch { return ''; }
}

export function retryUpload(sid, token) { return startTokenUpload(sid, token).catch(() => null); }
export function cancelUpload(sid, token) {
  const t = tasks.get(sid)?.get(token);
  t?.ctl?.abort();
  tasks.get(sid)?.delete(token);
}

// Staged files of the new-session canvas move to the created session and
// upload there; resolves with their entries once all are done (throws on
// the first failure). `staged` are the canvas's tasks as the send found
// them: sending takes tokens and tasks off the canvas before the session
// exists, so the tasks and `snapshot` (the entries taken) are handed in.
export async function uploadStaged(fromSid, toSid, staged, snapshot = {}) {
  const from = attached(fromSid);
  const to = attached(toSid);
  const runs = [];
  const moved = {};
  for (const task of staged) {
    const t = task.token;
    const att = snapshot[t] || from[t];
    if (!att) continue;
    moved[t] = to[t] = { ...att, staged: false };
    taskMap(toSid).set(t, { ...task, session: toSid, slot: rowOf(toSid)?.host ?? task.slot, ctl: null });
    tasks.get(fromSid)?.delete(t);
    delete from[t];
    runs.push(startTokenUpload(toSid, t));
  }
  saveAttached(fromSid);
  await Promise.all(runs);
  saveAttached(toSid);
  return moved;
}

// Tokens deleted from the input, newest last, so that an undo bringing
// their text back also brings back the attachment (and its upload).
const DELETED_MAX = 30;
const deleted = new Map();   // session → [{token, att, task}]
function remember(sid, token, att, task) {
  let list = deleted.get(sid);
  if (!list) deleted.set(sid, (list = []));
  const i = list.findIndex((d) => d.token === token);
  if (i >= 0) list.splice(i, 1);
  list.push({ token, att, task: task && task.file ? { ...task, ctl: null } : null });
  while (list.length > DELETED_MAX) {
    const old = list.shift();
    if (old.att.previewId) releaseLocalPreview(old.att.previewId);
  }
}
export const deletedTokensOf = (sid) => (deleted.get(sid) || []).map((d) => d.token);

// Tokens whose text left the input lose their upload and their entry (kept
// in the deleted buffer); tokens whose text came back return from it.
export function pruneAttached(sid, text) {
  const m = attached(sid);
  const present = new Set(String(text || '').match(INTERNAL_TOKEN_RE) || []);
  let changed = false;
  for (const t of Object.keys(m)) {
    if (present.has(t)) continue;
    const task = tasks.get(sid)?.get(t);
    task?.ctl?.abort();
    tasks.get(sid)?.delete(t);
    remember(sid, t, m[t], task);
    delete m[t];
    changed = true;
  }
  const list = deleted.get(sid) || [];
  for (const t of present) {
    if (m[t]) continue;
    const i = list.findIndex((d) => d.token === t);
    if (i < 0) continue;
    const [{ att, task }] = list.splice(i, 1);
    m[t] = att;
    changed = true;
    if (att.path || !task) continue;
    const staged = isNew(sid) || isCreating(sid);
    taskMap(sid).set(t, { ...task, state: staged ? 'staged' : 'uploading', pct: 0, error: '' });
    if (!staged) startTokenUpload(sid, t).catch(() => null);
  }
  if (changed) saveAttached(sid);
  return changed;
}

// After a send the used tokens are forgotten (the pending message holds them).
export function consumeSentTokens(sid, tokens) {
  const m = attached(sid);
  const out = {};
  for (const t of tokens) { out[t] = m[t]; delete m[t]; tasks.get(sid)?.delete(t); }
  saveAttached(sid);
  return out;
}
export function restoreAttachedSnapshot(sid, snapshot) {
  Object.assign(attached(sid), snapshot || {});
  saveAttached(sid);
}

// The strip of attachments above the input.
export function renderMarks(pane) {
  const p = pane || getActivePaneState();
  const box = paneEl(p, 'inPics');
  const input = paneEl(p, 'input');
  if (!box || !input) return;
  const sid = keyOf(p);
  const m = attached(sid);
  // Pictures only: files and folders show as pills in the text.
  const shown = (input.value.match(INTERNAL_TOKEN_RE) || []).filter((t) => m[t] && isPicture(m[t]));
  box.hidden = !shown.length;
  morph(box, shown.map((t) => {
    const a = m[t];
    const task = tasks.get(sid)?.get(t);
    const st = task?.state || 'done';
    return h('div', { class: `in-pic ${isPicture(a) ? 'pic' : 'file'} ${st}`, dataset: { token: t } },
      isPicture(a) && a.thumb ? h('img', { src: a.thumb, alt: '' }) : h('span', { class: 'in-pic-name' }, a.name),
      st === 'uploading' ? h('span', { class: 'in-pic-pct' }, `${task.pct || 0}%`) : null,
      st === 'error' ? h('button', { class: 'in-pic-retry', type: 'button', title: '上传未完成，点击重试', onclick: () => retryUpload(sid, t) }, '重试') : null,
      h('button', { class: 'in-pic-del', type: 'button', 'aria-label': st === 'uploading' ? '取消上传' : '删除',
        onclick: () => {
          const at = input.value.indexOf(t);
          if (at >= 0) deleteRange(input, at, at + t.length + (input.value[at + t.length] === ' ' ? 1 : 0));
        } }, '×'));
  }));
  renderOverlay(p);
}

// Deletes [a, b) of the input as the browser's own edit, so that its undo
// brings the text (and through the deleted buffer the attachment) back.
export function deleteRange(input, a, b) {
  input.focus();
  input.setSelectionRange(a, b);
  let done = false;
  try { done = document.execCommand('delete'); } catch { done = false; }
  if (!done) {
    input.setRangeText('', a, b, 'end');
    input.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContent' }));
  }
}

// The overlay repeats the input's text with every token drawn as a pill
// (and a leading "!" marked in terminal mode); the input's own text turns
// transparent under it while it shows, the caret stays the input's.
function renderOverlay(p) {
  const view = paneEl(p, 'inputView');
  const input = paneEl(p, 'input');
  if (!view || !input) return;
  let over = view.querySelector('.input-marks');
  if (!over) {
    over = h('div', { class: 'input-marks', 'aria-hidden': 'true' });
    view.append(over);
    input.addEventListener('scroll', () => { over.scrollTop = input.scrollTop; });
  }
  const sid = keyOf(p);
  const m = attached(sid);
  const text = input.value;
  const shell = paneEl(p, 'composer')?.classList.contains('shell') && text.startsWith('!');
  const segs = splitTokens(shell ? text.slice(1) : text, m);
  const marked = shell || segs.some((x) => x.token);
  view.classList.toggle('marked', marked);
  over.hidden = !marked;
  if (!marked) { over.replaceChildren(); return; }
  const kids = shell ? [h('span', { class: 'bang' }, '!')] : [];
  for (const seg of segs) {
    if (!seg.token) { kids.push(document.createTextNode(seg.text)); continue; }
    const t = seg.token;
    const task = tasks.get(sid)?.get(t);
    const st = task?.state || 'done';
    const open = t.slice(0, t.length - tokenLabel(t).length - 1);
    kids.push(h('span', { class: `tok ${isPicture(seg.att) ? 'pic' : 'file'} ${st}`, dataset: { token: t },
      onclick: st === 'error' ? () => retryUpload(sid, t) : null, title: st === 'error' ? '上传未完成，点击重试' : null },
    h('span', { class: 'tok-edge' }, open, h('span', { class: 'tok-icon' },
      st === 'uploading' ? `${task.pct || 0}%` : icon(seg.att.dir ? 'folder' : isPicture(seg.att) ? 'image' : 'file'))),
    h('span', { class: 'tok-label' }, tokenLabel(t)),
    h('span', { class: 'tok-edge' }, ']'),
    st === 'uploading' ? h('button', { class: 'tok-cancel', type: 'button', 'aria-label': '取消上传',
      onclick: () => { const at = input.value.indexOf(t); if (at >= 0) deleteRange(input, at, at + t.length); } }, '×') : null,
    st === 'error' ? h('span', { class: 'tok-retry' }, '重传') : null));
  }
  // A final line break needs a character after it to take its height.
  if (text.endsWith('\n')) kids.push(document.createTextNode(' '));
  over.replaceChildren(...kids);
  over.scrollTop = input.scrollTop;
}

// The "+" button: a small menu of pickers.
let fileInput = null;
function pick(accept, multiple, opts, capture) {
  fileInput?.remove();
  fileInput = h('input', { type: 'file', accept, multiple, hidden: true, class: 'attach-file-input' });
  if (capture) fileInput.setAttribute('capture', 'environment');
  fileInput.addEventListener('change', () => { attachBrowserFiles(fileInput.files, opts); fileInput.value = ''; });
  document.body.append(fileInput);
  fileInput.click();
}
export function toggleAttachMenu(pane, open) {
  const pop = paneEl(pane, 'attachPop');
  if (!pop) return;
  const show = open ?? pop.hidden;
  if (show && !attaching(keyOf(pane), pane)) return;
  pop.hidden = !show;
  if (!show) return;
  const touchy = matchMedia('(pointer: coarse)').matches;
  morph(pop, [
    h('button', { class: 'attach-item', type: 'button', dataset: { kind: 'album' },
      onclick: () => { pop.hidden = true; pick('image/*', true, { compress: true, expectImage: true, pane }); } }, '相册'),
    touchy ? h('button', { class: 'attach-item', type: 'button', dataset: { kind: 'camera' },
      onclick: () => { pop.hidden = true; pick('image/*', false, { compress: true, expectImage: true, pane }, true); } }, '拍照') : null,
    h('button', { class: 'attach-item', type: 'button', dataset: { kind: 'file' },
      onclick: () => { pop.hidden = true; pick('', true, { compress: false, pane }); } }, '文件'),
  ]);
}
export const attachMenuOpen = (pane) => !paneEl(pane, 'attachPop')?.hidden;

export function onPaste(e, pane) {
  const files = [...(e.clipboardData?.files || [])];
  if (!files.length) return;
  e.preventDefault();
  attachBrowserFiles(files, { compress: true, pane });
}

// Drag and drop onto a pane.
export function wireAttach(pane) {
  const root = paneEl(pane, 'main');
  const card = paneEl(pane, 'dropCard');
  if (!root || !card) return;
  let depth = 0;
  const hasFiles = (e) => [...(e.dataTransfer?.types || [])].includes('Files');
  root.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    depth++;
    const ok = attaching(keyOf(pane), pane, { quiet: true });
    paneEl(pane, 'dropNote').textContent = ok ? '松开添加到当前会话' : '当前会话不支持附件';
    card.hidden = false;
  });
  root.addEventListener('dragover', (e) => { if (hasFiles(e)) e.preventDefault(); });
  root.addEventListener('dragleave', () => { if (--depth <= 0) { depth = 0; card.hidden = true; } });
  root.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    card.hidden = true;
    const files = [...e.dataTransfer.files].filter((f) => f.size || f.type);
    if ([...e.dataTransfer.items || []].some((i) => i.webkitGetAsEntry?.()?.isDirectory)) tip('文件夹请压缩为 ZIP 后上传', 'alert');
    if (files.length) attachBrowserFiles(files, { compress: true, pane });
  });
}

