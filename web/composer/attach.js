// Attachments of the composer: per-session token maps (kept across reloads
// once uploaded), uploads with progress, retry and cancel, the picture strip
// above the input, the "+" menu, drag and drop and pasted files.
import { call, emit, has, provide } from '../core/bus.js';
import { apiUpload } from '../core/net.js';
import {
  callShellAttachPicture, callShellClipboardFiles, callShellPickFiles, canAttachPicture, canClipboardFiles, canOpenLocal,
  canPickFiles, canReadAttachFile, isClientOnline, isHarmonyShell, registerShellDragHandlers,
} from '../core/shell.js';
import { getActivePaneState, isCreating, isNew, panes, state } from '../core/state.js';
import { opensHere } from '../hosts/hosts.js';
import { paneEl, paneOf } from '../panes/pane_el.js';
import { icon } from '../ui/icons.js';
import {
  CLIP_TYPE, INTERNAL_TOKEN_RE, adopt, escapePath, isPicture, splitTokens, stripOrphanTokens, tokenFor, tokenLabel,
  widenToTokens,
} from './refs.js';
import {
  MAX_ATTACH_COUNT, MAX_LOCAL_BYTES, MAX_REMOTE_BYTES, dataUrlOf, fetchSourceAttachmentBlob, isImageFile, makeThumb,
  readLocalPreview, readShellFile, readShellItemsAsFiles,
  registerLocalPreview, releaseLocalPreview, tooLargeText, uploadSessionFile,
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

// Files uploaded a moment ago, by session and host path: what is sent again
// (or looked at) need not be read or fetched once more.
const recent = [];
function rememberUpload(sid, path, file) {
  if (!path || !file) return;
  const i = recent.findIndex((r) => r.sid === sid && r.path === path);
  if (i >= 0) recent.splice(i, 1);
  recent.push({ sid, path, file });
  while (recent.length > 20) recent.shift();
}
export const getRecentUploadedFile = (sid, path) => recent.find((r) => r.sid === sid && r.path === path)?.file || null;

const taskMap = (sid) => { let t = tasks.get(sid); if (!t) tasks.set(sid, (t = new Map())); return t; };
export const hasUploading = (sid) => [...(tasks.get(sid)?.values() || [])].some((t) => t.state === 'uploading');
export const hasFailedUpload = (sid) => [...(tasks.get(sid)?.values() || [])].some((t) => t.state === 'error');
export const stagedUploadsOf = (sid) => [...(tasks.get(sid)?.values() || [])].filter((t) => t.state === 'staged');

// What the stored draft may keep: tokens with a host path, not staged.
export function sanitizeDraftText(sid, text) {
  const m = attached(sid);
  return stripOrphanTokens(text, (t) => !!m[t]?.path && !m[t].staged);
}

// Why this pane's session takes no attachments ('' when it does).
function blockedReason(sid, pane) {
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
  return why;
}

// Whether this pane's session takes attachments; else the reason, tipped.
export function attaching(sid, pane, { quiet = false } = {}) {
  const why = blockedReason(sid, pane);
  if (why && !quiet) tip(why, 'alert');
  return !why;
}

// The desktop shell on the session's own host: attachments are the files'
// own paths, nothing is copied.
export const localAttach = (sid) => opensHere(slotOf(sid));
const limitOf = (slot) => (call('hosts.get', slot)?.local ? MAX_LOCAL_BYTES : MAX_REMOTE_BYTES);
const baseOf = (p) => String(p).replace(/[\\/]+$/, '').split(/[\\/]/).pop() || String(p);
const tokensIn = (input) => new Set(input?.value.match(INTERNAL_TOKEN_RE) || []);

// Local paths (picked, dropped or on the clipboard) as tokens at the caret;
// items are {path, name, dir, thumb?, file?}. The same path keeps its token.
export function insertAttachments(list, pane) {
  const p = pane || getActivePaneState();
  const sid = keyOf(p);
  const input = paneEl(p, 'input');
  if (!input) return false;
  const map = attached(sid);
  const used = tokensIn(input);
  let room = MAX_ATTACH_COUNT - Object.keys(map).filter((t) => used.has(t)).length;
  const tokens = [];
  let over = false;
  for (const item of list || []) {
    if (!item?.path) continue;
    const att = { path: String(item.path), name: String(item.name || baseOf(item.path)), dir: !!item.dir,
      thumb: /^data:image\//.test(item.thumb || '') ? item.thumb : '', isImage: false };
    att.isImage = isPicture(att);
    const token = tokenFor(att, map);
    if (tokens.includes(token)) continue;
    if (!(map[token] && used.has(token))) {
      if (room <= 0) { over = true; continue; }
      room--;
    }
    if (!map[token]) {
      map[token] = att;
      if (item.file && att.isImage) att.previewId = registerLocalPreview(item.file);
    }
    tokens.push(token);
  }
  if (over) tip(`单次最多添加 ${MAX_ATTACH_COUNT} 个附件`, 'alert');
  if (!tokens.length) return false;
  saveAttached(sid);
  insertAtCaret(input, tokens.join(' '));
  renderMarks(p);
  return true;
}

// Local files for a session elsewhere: read through the shell and uploaded;
// folders cannot be.
async function uploadShellItems(items, pane, { compress }) {
  const files = items.filter((i) => i?.path && !i.dir);
  if (files.length < items.length) tip('文件夹请压缩为 ZIP 后上传', 'alert');
  if (!files.length) return false;
  const limit = limitOf(slotOf(keyOf(pane)));
  // Pictures are made smaller before they go, so they may be read larger.
  const read = await readShellItemsAsFiles(files, compress ? Math.max(limit, MAX_LOCAL_BYTES) : limit);
  return attachBrowserFiles(read, { compress, pane });
}

// Items the shell handed over (picked, dropped, on the clipboard).
async function takeShellItems(items, pane, { compress }) {
  const sid = keyOf(pane);
  if (!Array.isArray(items) || !items.length || !attaching(sid, pane)) return false;
  try {
    if (localAttach(sid)) return insertAttachments(items, pane);
    return await uploadShellItems(items, pane, { compress });
  } catch (e) {
    toast('无法添加附件', why(e));
    return false;
  }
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
  const tokens = (await stageFiles(sid, list.slice(0, Math.max(0, room)), { compress, expectImage })).filter(Boolean);
  const input = paneEl(p, 'input');
  if (tokens.length && input) insertAtCaret(input, tokens.join(' '));
  startUploads(sid, tokens);
  renderMarks(p);
  return tokens.length > 0;
}

// Tokens for files to upload (null for each one refused), their tasks
// recorded; nothing is inserted or started yet.
async function stageFiles(sid, list, { compress = true, expectImage = false } = {}) {
  const map = attached(sid);
  const slot = slotOf(sid);
  const limit = limitOf(slot);
  const staged = isNew(sid) || isCreating(sid);
  const tokens = [];
  for (const file of list) {
    tokens.push(null);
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
    tokens[tokens.length - 1] = token;
  }
  return tokens;
}
function startUploads(sid, tokens) {
  if (isNew(sid) || isCreating(sid)) return;
  for (const t of tokens) if (t) startTokenUpload(sid, t).catch(() => null);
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
    rememberUpload(sid, r.path, task.file);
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

// The HarmonyOS shell does not keep a hidden page's uploads going: they
// stop when it hides and wait for the user's retry, tokens kept.
globalThis.addEventListener?.('pagehide', () => {
  if (!isHarmonyShell()) return;
  for (const [sid, list] of tasks) {
    let hit = false;
    for (const task of list.values()) {
      if (task.state !== 'uploading') continue;
      const ctl = task.ctl;
      Object.assign(task, { ctl: null, state: 'error', error: '' });
      ctl?.abort();
      hit = true;
    }
    if (hit) redrawSession(sid);
  }
});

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
    // A task staged elsewhere (files read for another host) leaves its own session.
    const src = task.session && task.session !== toSid ? task.session : fromSid;
    const att = snapshot[t] || from[t];
    if (!att) continue;
    moved[t] = to[t] = { ...att, staged: false };
    taskMap(toSid).set(t, { ...task, session: toSid, slot: rowOf(toSid)?.host ?? task.slot, ctl: null });
    tasks.get(src)?.delete(t);
    if (src === fromSid) delete from[t];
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
// Entries taken by a send come back; `staged` are the send's tasks of files
// not uploaded yet, which hold the files themselves.
export function restoreAttachedSnapshot(sid, snapshot, staged = []) {
  const m = attached(sid);
  Object.assign(m, snapshot || {});
  const here = isNew(sid) || isCreating(sid);
  for (const task of staged) {
    const att = m[task.token];
    if (!att || att.path || tasks.get(sid)?.has(task.token)) continue;
    att.staged = here;
    taskMap(sid).set(task.token, { ...task, session: sid, slot: here ? task.slot : rowOf(sid)?.host ?? task.slot, ctl: null,
      state: here ? 'staged' : 'uploading', pct: 0, error: '' });
    if (!here) startTokenUpload(sid, task.token).catch(() => null);
  }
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
    return h('div', { class: `in-pic ${isPicture(a) ? 'pic' : 'file'} ${st}`, dataset: { token: t },
      onclick: (e) => { if (isPicture(a) && !e.target.closest('button')) openTokenPic(sid, t); } },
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

// The full picture of an attachment ({previewId, path}): the one in memory,
// the copy just uploaded, the shell's own read of a local file, the host's
// preview; '' when none of them has it.
export async function fullPictureOf(sid, att, slot) {
  const tries = [
    () => (att.previewId ? readLocalPreview(att.previewId) : ''),
    () => { const f = att.path && getRecentUploadedFile(sid, att.path); return f ? dataUrlOf(f) : ''; },
    () => (att.path && canAttachPicture() && localAttach(sid) ? callShellAttachPicture(att.path) : ''),
    async () => (att.path && !isNew(sid) && !isCreating(sid) ? (await call('said.filePic', sid, att.path, { thumb: false, preview: true, slot }))?.src : ''),
  ];
  for (const f of tries) {
    try {
      const src = await f();
      if (typeof src === 'string' && src) return src;
    } catch { /* the next source */ }
  }
  return '';
}
// A waiting message's pictures open at full size too.
provide('attach.fullPicture', fullPictureOf);

// The full picture of a token, and at last its thumbnail.
async function tokenPicSrc(sid, att, slot) {
  const src = await fullPictureOf(sid, att, slot);
  if (src) return src;
  if (att.thumb) { tip('无法读取原图', 'alert'); return att.thumb; }
  throw new Error('无法读取原图');
}
export function openTokenPic(sid, token) {
  const att = attached(sid)[token];
  if (!att || !isPicture(att)) return false;
  const slot = slotOf(sid);
  const name = tokenLabel(token);
  call('files.openGallery', [{ key: `${sid}:draft:${token}`, session: sid, slot, path: att.path || '', name,
    get: async () => ({ src: await tokenPicSrc(sid, att, slot) }) }], 0, { full: true });
  return true;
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
    const pic = isPicture(seg.att);
    kids.push(h('span', { class: `tok ${pic ? 'pic' : 'file'} ${st}`, dataset: { token: t },
      onclick: st === 'error' ? () => retryUpload(sid, t) : pic ? () => openTokenPic(sid, t) : null,
      title: st === 'error' ? '上传未完成，点击重试' : pic ? '查看图片' : null },
    // The icon's slot says how far the upload is, or that it failed: the
    // overlay clips anything drawn above its first line.
    h('span', { class: 'tok-edge' }, open, h('span', { class: 'tok-icon' },
      st === 'uploading' ? `${task.pct || 0}%` : st === 'error' ? h('span', { class: 'tok-retry' }, '重传')
        : icon(seg.att.dir ? 'folder' : isPicture(seg.att) ? 'image' : 'file'))),
    h('span', { class: 'tok-label' }, tokenLabel(t)),
    h('span', { class: 'tok-edge' }, ']',
      st === 'uploading' ? h('button', { class: 'tok-cancel', type: 'button', 'aria-label': '取消上传',
        onclick: () => { const at = input.value.indexOf(t); if (at >= 0) deleteRange(input, at, at + t.length); } }, '×') : null)));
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
  // The shell's own file dialog, straight away.
  if (show && canPickFiles() && (localAttach(keyOf(pane)) || canReadAttachFile())) {
    pop.hidden = true;
    pickThroughShell(pane);
    return;
  }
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
// Escape: the open attachment menu closes and the clip button has the focus again.
export function closeAttachMenu() {
  for (const p of panes.values()) {
    const pop = paneEl(p, 'attachPop');
    if (!pop || pop.hidden) continue;
    pop.hidden = true;
    paneEl(p, 'clip')?.focus();
    return true;
  }
  return false;
}

async function pickThroughShell(pane) {
  let items;
  try { items = await callShellPickFiles(); } catch (e) { toast('无法添加附件', why(e)); return; }
  // Picked as files: uploaded as they are.
  await takeShellItems(items, pane, { compress: false });
}

// Text as the editor's own insert (undo takes it out again).
function insertPlain(input, text) {
  input.focus();
  let done = false;
  try { done = document.execCommand('insertText', false, text); } catch { done = false; }
  if (done) return;
  input.setRangeText(text, input.selectionStart ?? input.value.length, input.selectionEnd ?? input.value.length, 'end');
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

const MiB = 1024 * 1024;
const PASTE_PICTURE = /^image\/(png|jpeg|gif|webp)$/;
export const isLongText = (t) => t.length > 10000 || t.split('\n').length > 200;

// A picture from the clipboard, on this machine: saved by the service and
// attached by its path.
async function pastePicture(file, pane) {
  if (!PASTE_PICTURE.test(file.type)) { tip('只能粘贴 PNG、JPEG、GIF、WebP 图片', 'alert'); return; }
  if (file.size > 30 * MiB) { tip('图片不能超过 30 MB', 'alert'); return; }
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const r = await apiUpload('/api/paste', bytes, 'application/octet-stream', slotOf(keyOf(pane)));
    insertAttachments([{ path: r.path, name: r.name, dir: false, thumb: await makeThumb(file), file }], pane);
  } catch (e) {
    toast('无法添加图片', why(e));
  }
}

// A long text pasted on this machine goes as a file; failing that, as text.
async function pasteLongText(text, pane) {
  const input = paneEl(pane, 'input');
  try {
    const r = await apiUpload('/api/paste', new TextEncoder().encode(text), 'text/plain; charset=utf-8', slotOf(keyOf(pane)));
    insertAttachments([{ path: r.path, name: r.name, dir: false }], pane);
  } catch {
    if (input) insertPlain(input, text);
  }
}

// The page's own clipboard format: the same host's tokens are adopted where
// the paths can be used as they are; elsewhere each file is sent again.
async function pasteOwn(raw, plain, pane) {
  const input = paneEl(pane, 'input');
  if (!input) return;
  let data = null;
  try { data = JSON.parse(raw); } catch { data = null; }
  if (!data || typeof data.text !== 'string') { if (plain) insertPlain(input, plain); return; }
  const sid = keyOf(pane);
  const refs = data.refs && typeof data.refs === 'object' ? data.refs : {};
  const hasTokens = (data.text.match(INTERNAL_TOKEN_RE) || []).some((t) => refs[t]);
  if (!hasTokens || (Number(data.slot) === Number(slotOf(sid)) && (localAttach(sid) || data.sid === sid))) {
    const { text, lost } = adopt(data.text, refs, attached(sid));
    if (lost) tip('请重新添加该附件', 'alert');
    saveAttached(sid);
    insertPlain(input, text);
    renderMarks(pane);
    return;
  }
  if (!attaching(sid, pane)) return;
  // The files themselves: read on this machine through the shell, else
  // fetched from the source session's host.
  const srcSlot = Number(data.slot);
  const fromHere = opensHere(srcSlot) && canReadAttachFile();
  const limit = limitOf(slotOf(sid));
  const files = new Map();
  let lost = 0;
  for (const t of new Set(data.text.match(INTERNAL_TOKEN_RE) || [])) {
    const a = refs[t];
    if (!a) continue;
    try {
      if (!a.path || a.dir) throw new Error('unavailable');
      const file = getRecentUploadedFile(String(data.sid || ''), a.path)
        || (fromHere ? await readShellFile({ path: a.path, name: a.name }, limit)
          : await fetchSourceAttachmentBlob({ session: String(data.sid || ''), slot: srcSlot, path: a.path, name: a.name }));
      if (!isImageFile(file) && file.size > limit) throw new Error(tooLargeText(limit));
      files.set(t, { file, pic: !!a.isImage });
    } catch { lost++; }
  }
  const list = [...files.entries()];
  const made = await stageFiles(sid, list.map(([, f]) => f.file), { compress: true });
  const to = new Map(list.map(([t], i) => [t, made[i]]));
  lost += made.filter((t) => !t).length;
  const text = data.text.replace(INTERNAL_TOKEN_RE, (t) => (refs[t] ? to.get(t) || '' : t));
  if (lost) tip('请重新添加该附件', 'alert');
  insertPlain(input, text);
  startUploads(sid, made);
  renderMarks(pane);
}

export function onPaste(e, pane) {
  const dt = e.clipboardData;
  if (!dt) return;
  const own = dt.getData(CLIP_TYPE);
  if (own) {
    e.preventDefault();
    pasteOwn(own, dt.getData('text/plain'), pane);
    return;
  }
  const sid = keyOf(pane);
  const files = [...(dt.files || [])];
  const types = [...(dt.types || [])];
  const text = dt.getData('text/plain');
  const shell = canOpenLocal() && canClipboardFiles();
  // Files copied in another program reach the page as their URI list.
  if (shell && (files.length || types.includes('Files') || types.includes('text/uri-list'))) {
    e.preventDefault();
    (async () => {
      let items = [];
      try { items = await callShellClipboardFiles(); } catch { items = []; }
      if (Array.isArray(items) && items.length) { await takeShellItems(items, pane, { compress: true }); return; }
      if (files.length) {
        if (!attaching(sid, pane)) return;
        if (localAttach(sid)) await pastePicture(files.find((f) => isImageFile(f)) || files[0], pane);
        else await attachBrowserFiles(files, { compress: true, pane });
        return;
      }
      const input = paneEl(pane, 'input');
      if (text && input) insertPlain(input, text);
    })();
    return;
  }
  if (files.length) {
    e.preventDefault();
    attachBrowserFiles(files, { compress: true, pane });
    return;
  }
  // WebKitGTK shows the paste event nothing of a picture on the clipboard;
  // the clipboard itself still hands it over while the paste runs.
  if (shell && !types.length && navigator.clipboard?.read) {
    e.preventDefault();
    (async () => {
      let pic = null;
      try {
        for (const item of await navigator.clipboard.read()) {
          const type = item.types.find((t) => t.startsWith('image/'));
          if (type) { pic = new File([await item.getType(type)], `image.${type.slice(6).replace('jpeg', 'jpg')}`, { type }); break; }
        }
      } catch { pic = null; }
      if (!pic || !attaching(sid, pane)) return;
      if (localAttach(sid)) await pastePicture(pic, pane);
      else await attachBrowserFiles([pic], { compress: true, pane });
    })();
    return;
  }
  if (shell && text && isLongText(text) && localAttach(sid)) {
    e.preventDefault();
    pasteLongText(text, pane);
  }
}

// Copy and cut of a selection with tokens: the paths as plain text, and
// the tokens with their attachments in the page's own format.
export function onCopy(e, pane, cut = false) {
  const input = paneEl(pane, 'input');
  if (!input || !e.clipboardData) return;
  const sid = keyOf(pane);
  const map = attached(sid);
  const [a, b] = widenToTokens(input.value, map, input.selectionStart, input.selectionEnd);
  if (a === b) return;
  const text = input.value.slice(a, b);
  const segs = splitTokens(text, map);
  if (!segs.some((x) => x.token)) return;
  e.preventDefault();
  const refs = {};
  for (const x of segs) {
    if (!x.token) continue;
    const at = x.att;
    refs[x.token] = { path: at.path || '', name: at.name || '', dir: !!at.dir, thumb: at.thumb || '', isImage: !!at.isImage };
  }
  e.clipboardData.setData('text/plain', segs.map((x) => (x.token ? (x.att.path ? escapePath(x.att.path) : '') : x.text)).join(''));
  e.clipboardData.setData(CLIP_TYPE, JSON.stringify({ text, sid, slot: slotOf(sid), refs }));
  if (cut) deleteRange(input, a, b);
}

// What the drop card of a pane says: where the files go, or why they cannot.
export function dropNoteOf(pane) {
  const sid = keyOf(pane);
  const blocked = blockedReason(sid, pane);
  if (blocked) return blocked;
  const local = localAttach(sid);
  if (has('split.isActive') && call('split.isActive')) {
    const title = paneEl(pane, 'title')?.textContent?.trim() || rowOf(sid)?.title || '新会话';
    return local ? `松开添加到「${title}」` : `松开上传到「${title}」`;
  }
  return local ? '松开以添加附件' : '松开添加到当前会话';
}
function showDropCard(pane) {
  for (const p of panes.values()) {
    const card = paneEl(p, 'dropCard');
    if (!card) continue;
    if (p === pane) paneEl(p, 'dropNote').textContent = dropNoteOf(p);
    card.hidden = p !== pane;
  }
}

// In the host's own shell files dragged onto the window come through the
// shell, which hands over their paths (WebKitGTK shows the page a URI list
// only): the page's own drag events are left to it.
const shellDrops = () => canOpenLocal() && canReadAttachFile();
const paneAt = (x, y) => {
  const el = Number.isFinite(x) && Number.isFinite(y) ? document.elementFromPoint(x, y) : null;
  return el ? paneOf(el) : getActivePaneState();
};
let shellDropsWired = false;
function wireShellDrops() {
  if (shellDropsWired || !shellDrops()) return;
  shellDropsWired = true;
  registerShellDragHandlers({
    drag: (on, x, y) => showDropCard(on ? paneAt(x, y) : null),
    drop: (list, x, y) => {
      showDropCard(null);
      const p = paneAt(x, y);
      const items = Array.isArray(list) ? list : [];
      const sid = keyOf(p);
      // Dropped files upload lightly compressed; folders only go as paths.
      takeShellItems(items, p, { compress: true }).then((ok) => {
        if (ok && !localAttach(sid)) paneEl(p, 'input')?.focus();
      });
    },
  });
}

// Drag and drop onto a pane.
export function wireAttach(pane) {
  const root = paneEl(pane, 'main');
  const card = paneEl(pane, 'dropCard');
  const input = paneEl(pane, 'input');
  if (input) {
    input.addEventListener('copy', (e) => onCopy(e, pane));
    input.addEventListener('cut', (e) => onCopy(e, pane, true));
  }
  wireShellDrops();
  if (!root || !card) return;
  let depth = 0;
  const hasFiles = (e) => !shellDrops() && [...(e.dataTransfer?.types || [])].includes('Files');
  root.addEventListener('dragenter', (e) => {
    if (!hasFiles(e)) return;
    depth++;
    paneEl(pane, 'dropNote').textContent = dropNoteOf(pane);
    card.hidden = false;
  });
  root.addEventListener('dragover', (e) => { if (hasFiles(e)) e.preventDefault(); });
  root.addEventListener('dragleave', () => { if (--depth <= 0) { depth = 0; card.hidden = true; } });
  root.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    card.hidden = true;
    // A dropped folder comes as a file too (of its directory's size on
    // Linux): its entry tells, else having neither size nor type.
    const entries = [...e.dataTransfer.items || []].filter((i) => i.kind === 'file').map((i) => i.webkitGetAsEntry?.() || null);
    const isDir = (f, i) => (entries[i] ? entries[i].isDirectory : !f.size && !f.type);
    const all = [...e.dataTransfer.files];
    const files = all.filter((f, i) => !isDir(f, i));
    if (files.length < all.length) tip('文件夹请压缩为 ZIP 后上传', 'alert');
    if (files.length) attachBrowserFiles(files, { compress: true, pane });
  });
}

