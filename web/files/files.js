// The files pane: the files a conversation touched, the project tree and the
// recent files of every host; one file's preview; the picture gallery. It
// opens files through short-lived tickets of the file's own host, and keeps
// the host and session a file came from for every later action.
import { call, emit, has, on, provide } from '../core/bus.js';
import { api, renew, sessionApi } from '../core/net.js';
import {
  callShellPreview, callShellSaveFile, callShellShareFile, canPreview, canPreviewProgress, canSaveFile, canShareFile, isClientOnline, isMobileShell, onClientNetworkChange,
  revealFolderTitle,
} from '../core/shell.js';
import { getActivePaneState, getPane, panes, state } from '../core/state.js';
import * as hosts from '../hosts/hosts.js';
import { openPopMenu, menuBus } from '../sheets/menu_bus.js';
import { block } from '../thread/steps.js';
import { markdown } from '../thread/said.js';
import { $, ago, blank, clearHeldTip, copyButton, copyPath, h, holdTip, load, narrow, paneFits, skel, storeSet, tip, toast } from '../ui/ui.js';
import { icon } from '../ui/icons.js';
import { fileIcon } from './fileicons.js';
import {
  DOT_CONFIG, changedByStats, downloadName, fileUrl, formatDuration, formatFilePopoutSubtitle, formatMediaSize, isExpiredTicketFailure, isImagePath, isOldHost, isTicketFresh,
  previewLoadText, previewVersionKey, sameOriginAddress, sameStat, sessionFiles, withVersion,
} from './files_core.js';
export { isImagePath, isOldHost };
import { bindNavigation, FRAME_SANDBOX } from './file_navigation.js';
import { announceFileWindow, openFileInNewWindow, filePopoutParams, getFileOpenTarget, setFileOpenTarget } from './file_popout.js';
import { openToolInNewWindow, startToolPopout, toolPopoutKind, toolPopoutParams, wireToolPopoutTitle } from './tool_popout.js';
import { closeViewer, reloadViewerItem, viewerOpen, viewImage } from './files_viewer.js';
import { popoutImageStage } from './files_media.js';
import { documentNodes } from './file_document.js';
import { fetchImageWithMeta, invalidateOriginalCache, originalKey, resolveDisplayImageUrl } from '../thread/image_original.js';
import { bindRemoteAsset, directFileReady, fetchRemoteFile, releaseRemoteAsset } from '../remote/remote_p2p_file.js';
import { isPopoutMode } from '../panes/split_popout.js';
import { baseName, dirName, isAbsPath, isInsidePath, resolveFrom, tailDirs } from './path.js';
import { canListBack, listBack, pane as viewsPane, refreshSessionList, refreshTrees, renderList, resetListState, skelRows } from './files_views.js';
export { fileRow } from './files_views.js';

const HANDED = /\.(pdf|docx?|xlsx?|pptx?|mkv)$/i;

const isFolderName = (p) => !/\.[^./\\]+$/.test(baseName(p)) && !DOT_CONFIG.test(baseName(p));

const P = { open: false, kind: 'files', session: '', slot: 0, tab: 'session', query: '', sessionDir: '', treeRel: '', browse: null,
  hostFilter: 'all', treeCache: new Map(), expanded: new Set(), viewing: null, gallery: null, stats: null, recent: null, back: [], seq: 0, listScroll: 0 };
export const paneState = () => P;

const card = () => $('paneCard');
const paneEl = () => $('filePane');
const own = (slot) => hosts.opensHere(slot);
// Pictures of the machine the page runs on (its own app, or a loopback
// address) are read full-size, as in the thread; other hosts send previews.
const picsHere = (slot) => Number(slot) === hosts.rootSlot() && !!hosts.get(hosts.rootSlot())?.local;
// The host's applications open a file only through its session's `reveal`:
// a file of a project or authorised folder (no session) has no way there.
const revealable = (vw) => own(vw?.sourceSlot) && !vw?.rootOpen && !!vw?.sourceSession;
export const popout = () => filePopoutParams() || toolPopoutParams();

// --- requests ------------------------------------------------------------------

async function openAnswer(target, extra = {}) {
  if (target.link) return api('/api/files/open', { rootKind: target.rootKind, rootId: target.rootId, link: target.link, href: target.href, ...extra }, target.slot);
  if (target.rootKind) return api('/api/files/open', { rootKind: target.rootKind, rootId: target.rootId, rel: target.rel, ...extra }, target.slot);
  return api(sessionApi(target.session, 'file'), { path: target.path, ...extra }, target.slot);
}

// A ticket of the target that is still good: reused for 4 minutes, then asked again.
export async function ensureFreshTicket(t, force = false) {
  if (!force && t.ticket && isTicketFresh(t.ticketAt)) return t.ticket;
  const got = t.refreshTicket ? await t.refreshTicket() : await openAnswer(t);
  t.ticket = got.ticket;
  t.ticketAt = Date.now();
  if (got.mime) t.mime = got.mime;
  t.onAnswer?.(got);
  const vw = P.viewing;
  if (vw?.data && vw.path === t.path && vw.sourceSession === t.session && vw.data.ticket !== got.ticket) { vw.data.ticket = got.ticket; vw.ticketAt = t.ticketAt; }
  return t.ticket;
}

// The target's bytes: through its ticket (renewed when old, and once more
// when gone), or from its own address when it has no path; a refused login
// is renewed once.
async function fetchTicketBytes(t) {
  const addr = addressOnly(t);
  if (addr === '') throw new Error('无法读取文件，请重试');
  let res = null;
  let login = false;
  let renewTicket = false;
  for (;;) {
    const url = addr ? withDownload(addr) : `${fileUrl(t.slot, await ensureFreshTicket(t, renewTicket))}?download=1`;
    res = await fetchRemoteFile(url, { credentials: 'same-origin' });
    if (res.status === 401 && !login) {
      login = true;
      if (await renew(t.slot ?? hosts.pageSlot())) continue;
    }
    if (res.status === 404 && !renewTicket && !addr) { renewTicket = true; continue; }
    break;
  }
  if (res.ok) return res.blob();
  if (res.status === 404) throw Object.assign(new Error('文件链接已过期，请重新打开'), { status: 404 });
  const said = await res.json().then((d) => (typeof d?.error === 'string' ? d.error : ''), () => '');
  throw Object.assign(new Error(said || '无法读取文件，请重试'), { status: res.status });
}
const withDownload = (href) => { const u = new URL(href); u.searchParams.set('download', '1'); return u.href; };

// A target with neither path nor ticket (nor a way to ask one): its own address (same origin only,
// without the picture variants), '' when it has none usable; null for a
// target that goes through its ticket.
function addressOnly(t) {
  if (t.path || t.ticket || t.renews) return null;
  const own = sameOriginAddress(t.src, location);
  if (!own) return '';
  const u = new URL(own);
  for (const k of ['preview', 'thumb']) u.searchParams.delete(k);
  return u.href;
}

// The address a shell fetches itself: the ticket's (absolute) or the target's own.
async function shellAddress(t, renewTicket = false) {
  const addr = addressOnly(t);
  if (addr === '') throw new Error('无法读取文件，请重试');
  return addr ?? new URL(fileUrl(t.slot, await ensureFreshTicket(t, renewTicket)), location.href).href;
}

// One download or share at a time.
let busy = false;
async function once(fn) {
  if (busy) return false;
  busy = true;
  try { return await fn(); } finally { busy = false; }
}

// The shell saves from the ticket address itself; a ticket the host no
// longer knows is renewed and tried once more.
async function saveThroughShell(t, name) {
  holdTip('正在下载…', 'download', { tag: 'file-save' });
  try {
    let r;
    try {
      r = await callShellSaveFile(await shellAddress(t), name, t.mime || '');
    } catch (e) {
      if (!isExpiredTicketFailure(e) || addressOnly(t) !== null) throw e;
      r = await callShellSaveFile(await shellAddress(t, true), name, t.mime || '');
    }
    clearHeldTip('file-save');
    if (r === 'cancelled') return false;
    tip(r === 'saved_album' ? '已保存到相册' : '已保存文件', 'check');
    return true;
  } catch (e) {
    clearHeldTip('file-save');
    if (e === 'cancelled' || e?.name === 'AbortError') return false;
    toast('无法下载文件', e?.message || '无法读取文件，请重试');
    return false;
  }
}

// A phone shell too old to save: the system's share sheet with the file,
// where the browser can hand one over.
async function saveThroughShareSheet(t, name) {
  const probe = new File([''], name, { type: t.mime || 'application/octet-stream' });
  let can = false;
  try { can = typeof navigator.share === 'function' && !!navigator.canShare?.({ files: [probe] }); } catch { can = false; }
  if (!can) { toast('无法下载文件', '当前版本暂不支持直接下载，请更新 Vesk 应用'); return false; }
  try {
    tip('正在准备保存…', 'download');
    const blob = await fetchTicketBytes(t);
    await navigator.share({ files: [new File([blob], name, { type: blob.type || t.mime || 'application/octet-stream' })], title: name });
    return true;
  } catch (e) {
    if (e?.name === 'AbortError') return false;
    toast('无法下载文件', e?.message || '无法读取文件，请重试');
    return false;
  }
}

export const runDownloadFile = (t) => once(async () => {
  const name = downloadName(t.name || baseName(t.path), t.mime || '');
  if (canSaveFile()) return saveThroughShell(t, name);
  if (isMobileShell()) return saveThroughShareSheet(t, name);
  try {
    const blob = await fetchTicketBytes(t);
    const url = URL.createObjectURL(blob);
    const a = h('a', { href: url, download: t.mime ? name : downloadName(t.name || baseName(t.path), blob.type) });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
    tip('已开始下载', 'download');
    return true;
  } catch (e) {
    toast('无法下载文件', e?.message || '无法读取文件，请重试');
    return false;
  }
});

// A browser that can hand files to the system's share sheet.
export function browserCanShareFiles() {
  try { return !!navigator.canShare?.({ files: [new File([''], 'a.txt', { type: 'text/plain' })] }); } catch { return false; }
}

// Shares the file: through the shell with its ticket address, else through
// the browser's share sheet with the fetched file. A cancellation is silent.
export const runShareFile = (t) => once(async () => {
  const name = downloadName(t.name || baseName(t.path), t.mime || '');
  try {
    tip('正在准备分享…', 'share');
    if (canShareFile()) {
      const ticket = await ensureFreshTicket(t);
      const r = await callShellShareFile(new URL(fileUrl(t.slot, ticket), location.href).href, name, t.mime || '');
      return r !== 'cancelled';
    }
    const blob = await fetchTicketBytes(t);
    const file = new File([blob], name, { type: blob.type || t.mime || 'application/octet-stream' });
    if (!navigator.canShare?.({ files: [file] })) { tip('当前浏览器不支持分享此类型文件'); return false; }
    await navigator.share({ files: [file], title: name });
    return true;
  } catch (e) {
    if (e?.name === 'AbortError' || e === 'cancelled') return false;
    toast('无法分享文件', e?.message);
    return false;
  }
});

export async function revealHere(body, slot, session) {
  try {
    await api(sessionApi(session, 'reveal'), body, slot);
    return true;
  } catch (e) {
    toast(body.mode === 'folder' ? '无法打开文件夹' : '无法打开文件', e?.message);
    return false;
  }
}

// --- the pane ------------------------------------------------------------------

const realSid = (id) => (id && !String(id).startsWith('creating:') && id !== 'new' ? id : '');
function ownerSession() { return realSid(getActivePaneState()?.current); }

// The pane the side pane belongs to: beside split panes the one it was
// opened from, else the one pane there is.
const ownerPane = () => (!popout() && call('split.auxOwnerState')) || getActivePaneState();

// The list goes with its owner pane: a pane that took another session brings
// the list of that session (a files window keeps the one it was opened for).
// What was entered in the old session's folders and tree is left behind.
function followOwner() {
  if (popout()) return false;
  const sid = realSid(ownerPane()?.current);
  if (sid === P.session) return false;
  P.session = sid;
  P.slot = sid ? hosts.at(sid) : hosts.pageSlot();
  Object.assign(P, { sessionDir: '', treeRel: '', stats: null, expanded: new Set(), waitLoad: '' });
  return true;
}

export function openPane(kind = 'files') {
  P.kind = kind;
  const el = paneEl();
  if (!el) return;
  const was = !P.open;
  if (was) for (const q of panes.values()) call('thread.prepareWidthRelayout', q);
  P.open = true;
  el.hidden = false;
  el.dataset.kind = kind;
  applyWidth(kind);
  // The computer's drawer gives way first: it takes its scrim along.
  if (has('computer.closePane')) call('computer.closePane');
  syncScrim();
  // One side layer at a time: the browser's gives way, as the files pane does to it.
  if (has('browser.isOpen') && call('browser.isOpen')) call('browser.closePane');
  emit('aux:changed', { session: P.session });
  renderPane();
  if (was && !popout()) el.animate?.(paneFits.matches ? [{ opacity: 0 }, { opacity: 1 }] : [{ transform: 'translateX(100%)' }, { transform: 'none' }], { duration: 180, easing: 'ease-out' });
  syncButtons();
}

export function closePane() {
  if (popout()) return;
  if (P.open) for (const q of panes.values()) call('thread.prepareWidthRelayout', q);
  P.open = false;
  stopActiveMedia();
  // A check due for what the pane showed has nothing left to refresh.
  clearTimeout(timer);
  checking?.abort();
  menuBus.close('file-menu', 'closed');
  const el = paneEl();
  if (el) { el.hidden = true; card()?.replaceChildren(); }
  P.drawn = '';
  syncScrim();
  call('sheet.syncZoom');
  emit('aux:changed');
  syncButtons();
  if (has('changes.syncViewing')) call('changes.syncViewing');
}

function syncScrim() {
  const s = $('paneScrim');
  if (s) s.hidden = !(P.open && !paneFits.matches && !narrow.matches && !popout());
}

// Only the owner pane's button stands for the open pane: expanded while it
// lists that pane's files.
function syncButtons() {
  const owner = P.open && !popout() ? ownerPane() : null;
  for (const b of document.querySelectorAll('#files, [data-ref="files"]')) {
    const mine = !!owner && getPane(b.closest('[data-pane]')?.dataset.pane || '') === owner;
    b.setAttribute('aria-expanded', mine && P.kind === 'files' ? 'true' : 'false');
    b.classList.toggle('active', mine);
  }
}

export function toggleFilesPane(session = ownerSession(), slot = session ? hosts.at(session) : hosts.pageSlot()) {
  if (P.open && P.kind === 'files' && P.session === session) { closePane(); return; }
  P.session = session;
  P.slot = slot;
  resetListState();
  const p = getActivePaneState();
  P.tab = session && (p?.loading || sessionFiles(p?.items || []).length) ? 'session' : 'recent';
  P.waitLoad = P.tab === 'session' && p?.loading ? session : '';
  openPane('files');
}

export function renderPane() {
  drawPane();
  // Pinch zoom follows whether a file preview is on screen.
  call('sheet.syncZoom');
}

function drawPane() {
  const c = card();
  // A window's card saying the hosts cannot be reached stays until a boot gets through.
  if (!c || !P.open || P.cut) return;
  if (paneEl()) paneEl().dataset.kind = P.kind;
  applyWidth(P.kind);
  stopActiveMedia();
  // The turn whose changes the pane shows is marked in the thread.
  const was = P.drawn;
  P.drawn = P.kind;
  // Back from a preview or the gallery the list is open again.
  syncButtons();
  if ((was === 'changes') !== (P.kind === 'changes') && has('changes.syncViewing')) queueMicrotask(() => call('changes.syncViewing'));
  if (P.kind === 'gallery') return renderGallery(c);
  if (P.kind === 'file') return renderFile(c);
  if (P.kind === 'changes') return renderChanges(c);
  followOwner();
  return renderList(c);
}

// One turn's changes beside the thread; the view itself is the changes module's.
function showChanges(session) {
  if (session && session !== P.session) { P.session = session; P.slot = hosts.at(session); resetListState(); }
  openPane('changes');
}

function renderChanges(c) {
  const body = has('changes.body') ? call('changes.body') : null;
  if (!body) { P.kind = 'files'; return renderList(c); }
  const old = c.querySelector('.changes-body');
  const rowsOf = (el) => el?.querySelector('.ch-one');
  const keep = old ? { top: old.scrollTop, list: old.querySelector('.ch-files')?.scrollTop || 0,
    rows: rowsOf(old)?.scrollLeft || 0, down: rowsOf(old)?.scrollTop || 0, file: rowsOf(old)?.dataset.path } : null;
  const back = P.session ? { label: '返回文件列表', run: () => { P.kind = 'files'; renderPane(); } } : { label: '返回', run: closePane };
  const wrap = h('div', { class: 'file-body changes-body' }, body);
  c.replaceChildren(h('div', { class: 'file-view' }, head({ text: '本轮修改' }, { back }), wrap));
  if (keep) {
    wrap.scrollTop = keep.top;
    const list = wrap.querySelector('.ch-files');
    if (list) list.scrollTop = keep.list;
    const one = rowsOf(wrap);
    // Another file starts at its top.
    if (one && one.dataset.path === keep.file) { one.scrollLeft = keep.rows; one.scrollTop = keep.down; }
  }
}

// On a touch screen, holding the title for half a second copies the path.
export const HOLD_MS = 500;
function holdToCopy(el, path) {
  let t = 0;
  let at = null;
  const stop = () => { clearTimeout(t); t = 0; };
  el.addEventListener('pointerdown', (e) => {
    if (e.pointerType !== 'touch') return;
    at = { x: e.clientX, y: e.clientY };
    stop();
    t = setTimeout(() => { t = 0; copyPath(path); }, HOLD_MS);
  });
  el.addEventListener('pointermove', (e) => { if (t && at && Math.hypot(e.clientX - at.x, e.clientY - at.y) > 10) stop(); });
  for (const k of ['pointerup', 'pointercancel', 'pointerleave']) el.addEventListener(k, stop);
  el.addEventListener('contextmenu', (e) => { if (at) e.preventDefault(); });
}

// Beside split panes the head names the session whose pane the side pane belongs to.
function ownerChip() {
  const t = !popout() && call('split.auxOwnerSid') ? call('split.auxSessionTitle') : '';
  return t ? h('span', { class: 'pane-chip', title: t }, t) : null;
}
// The owner's pane took another session, or the layout split or joined:
// the chip follows without redrawing the preview under it.
function syncChip() {
  const top = P.open && (P.kind === 'file' || P.kind === 'changes') ? card()?.querySelector('.file-view > .pane-head') : null;
  if (!top) return;
  const want = ownerChip();
  const old = top.querySelector(':scope > .pane-chip');
  if (old && want && old.textContent === want.textContent) return;
  old?.remove();
  if (want) top.querySelector(':scope > .pane-title')?.after(want);
}

function windowSub(vw) {
  return formatFilePopoutSubtitle({ path: vw.path, sessionTitle: vw.sourceSession ? hosts.row(vw.sourceSession)?.title : '',
    hostName: hosts.authed().length > 1 ? hosts.hostName(vw.sourceSlot) : '' });
}
function syncWindowSub() {
  const el = P.open && P.kind === 'file' && P.viewing ? card()?.querySelector('.file-view > .pane-head .pane-sub') : null;
  const want = el && windowSub(P.viewing);
  if (el && want && el.textContent !== want) el.textContent = want;
}

function head(title, { back, sub, tools = [] } = {}) {
  const bits = [];
  if (back) bits.push(h('button', { class: 'icon-btn pane-back', type: 'button', title: back.label, 'aria-label': back.label, onclick: back.run }, icon('left')));
  const name = h('span', { class: 'pane-name', title: title.full || title.text }, title.text);
  if (title.full) holdToCopy(name, title.full);
  bits.push(h('div', { class: 'pane-title' }, name, sub ? h('span', { class: 'pane-sub' }, sub) : null));
  bits.push(ownerChip());
  bits.push(...tools);
  if (!popout()) bits.push(h('button', { class: 'icon-btn pane-close', type: 'button', title: '关闭文件栏', 'aria-label': '关闭文件栏', onclick: closePane }, icon('panelRightClose')));
  return h('div', { class: 'pane-head' }, bits);
}

// --- opening files ---------------------------------------------------------------

export async function openFile(path, { fromList = false, back = null, session = P.session || ownerSession(), slot, force = false, root = null } = {}) {
  const sl = slot ?? (session ? hosts.at(session) : P.slot);
  // A page followed from a previewed one stays with it, to step back to; a
  // folder gets no window.
  if (!force && !back?.length && opensInWindow() && path && !isFolderName(path)) {
    if (await openFileInNewWindow({ path, sid: session, slot: sl, name: baseName(path) })) return;
  }
  if (own(sl) && !root && (!path || isFolderName(path) || HANDED.test(path))) {
    revealHere(path ? { path, mode: 'open' } : { mode: 'folder' }, sl, session);
    return;
  }
  // A file window previews its own picture; elsewhere pictures open the gallery.
  if (isImagePath(path) && !filePopoutParams()) { openImages([path], 0, { fromList, session, slot: sl, force: true }); return; }
  P.session = session;
  P.slot = sl;
  // Back from the preview finds the list where it was left.
  if (P.kind === 'files' && P.open) P.listScroll = card()?.querySelector('.file-list')?.scrollTop || 0;
  P.viewing = { path, data: null, error: null, fromList: fromList || (P.open && P.kind === 'files'), sourceSession: session, sourceSlot: sl, back: back || [], ticketAt: 0 };
  openPane('file');
  await loadViewing(P.viewing);
}

async function loadViewing(vw, extra) {
  const seq = ++P.seq;
  try {
    const data = await openAnswer(viewTarget(vw), extra);
    if (seq !== P.seq || P.viewing !== vw) return;
    vw.data = data;
    vw.path = data.path || vw.path;
    vw.ticketAt = Date.now();
    vw.meta = { mtime: data.mtime, size: data.size };
    vw.deleted = false;
    vw.offline = false;
  } catch (e) {
    if (seq !== P.seq || P.viewing !== vw) return;
    if (!isClientOnline()) vw.offline = true;
    // A host too old to open files of a folder says so, not that the file is gone.
    if (vw.rootOpen && isOldHost(e)) e = { message: OLD_ROOT_HOST };
    if (e?.status === 404 && !vw.back.length && !popout() && !vw.data) {
      if (vw.fromList) P.kind = 'files'; else closePane();
      toast('无法打开文件', `文件不存在：${vw.path}`);
      if (vw.fromList) renderPane();
      return;
    }
    if (e?.status === 404 && vw.data) vw.deleted = true;
    else if (e?.status === 403 && revealable(vw) && !popout()) { closePane(); revealHere({ path: vw.path, mode: 'open' }, vw.sourceSlot, vw.sourceSession); return; }
    else { vw.error = e; vw.tooBig = e?.status === 413; }
  }
  if (P.open && P.kind === 'file' && P.viewing === vw) renderPane();
}

// What the host is asked for the viewed file: its root, else its path in the session.
const viewTarget = (vw) => (vw.rootOpen ? { ...vw.rootOpen, slot: vw.sourceSlot } : { path: vw.path, session: vw.sourceSession, slot: vw.sourceSlot });

const OLD_ROOT_HOST = '该电脑上的 Vesk 版本较旧，暂不支持打开此文件，请更新后重试';

// A file of a project or authorised folder entered from the recent view:
// root: {rootKind, rootId, rel, slot, name}.
export async function openRootFile(root, { fromList = true, force = false } = {}) {
  const { rootKind, rootId, rel, slot, name } = root;
  if (!force && opensInWindow()) {
    if (await openFileInNewWindow({ path: rel, name: name || baseName(rel), slot, rootKind, rootId, rel })) return;
  }
  const rootOpen = { rootKind, rootId, rel };
  if (isImagePath(rel) && !filePopoutParams()) {
    try {
      const got = await openAnswer({ ...rootOpen, slot });
      const src = fileUrl(slot, got.ticket) + (picsHere(slot) ? '' : '?preview=1');
      const it = { path: got.path || rel, name: got.name || name || baseName(rel), slot, session: '', ticket: got.ticket, ticketAt: Date.now(), src,
        load: () => Promise.resolve(src), refreshTicket: () => openAnswer({ ...rootOpen, slot }) };
      // The file's size tells a full-size reply from a preview when its headers were lost.
      if (Number(got.size) > 0) it.originalSize = Number(got.size);
      // The full size asked with a ticket still good: the one the picture opened with may have run out.
      it.getOriginal = async ({ signal } = {}) => {
        const get = async (force) => (await fetchImageWithMeta(fileUrl(slot, await ensureFreshTicket(it, force)), { slot, signal })).src;
        try { return await get(false); } catch (e) { if (signal?.aborted) throw e; return get(true); }
      };
      showPictures([it], 0, { fromList, session: '', slot });
    } catch (e) {
      toast('无法打开文件', isOldHost(e) ? OLD_ROOT_HOST : e?.message);
    }
    return;
  }
  if (P.kind === 'files' && P.open) P.listScroll = card()?.querySelector('.file-list')?.scrollTop || 0;
  P.viewing = { path: rel, rootOpen, data: null, error: null, fromList: fromList || (P.open && P.kind === 'files'), sourceSession: '', sourceSlot: slot, back: [], ticketAt: 0 };
  openPane('file');
  await loadViewing(P.viewing);
}

// The viewed file as a menu target: its ticket is the viewed file's own, so a
// renewal by either is seen by both.
function fileTarget(vw = P.viewing) {
  const d = vw?.data || {};
  return { name: d.name || baseName(vw?.path), path: vw?.path, environment: !!d.environment, mime: d.mime,
    slot: vw?.sourceSlot, session: vw?.sourceSession, here: revealable(vw), hasOpenBtn: revealable(vw), ...(vw?.rootOpen || {}),
    get ticket() { return vw?.data?.ticket || ''; }, set ticket(v) { if (vw?.data) vw.data.ticket = v; },
    get ticketAt() { return vw?.ticketAt || 0; }, set ticketAt(v) { if (vw) vw.ticketAt = v; } };
}

function renderFile(c) {
  const vw = P.viewing;
  if (!vw) { P.kind = 'files'; return renderList(c); }
  const name = vw.data?.name || baseName(vw.path);
  const backLabel = vw.back.length ? '返回上一页' : vw.fromList ? '返回文件列表' : '返回';
  if (filePopoutParams()) windowShows(vw, name);
  const t = fileTarget(vw);
  const tools = [];
  // A page reached through a link opens elsewhere by its own path; under a
  // root it is known only by the link that led to it.
  if (!popout() && !narrow.matches && !(vw.back.length && vw.rootOpen)) tools.push(h('button', { class: 'icon-btn', type: 'button', title: '在新窗口打开', 'aria-label': '在新窗口打开',
    onclick: () => openFileInNewWindow({ path: vw.path, sid: vw.sourceSession, slot: vw.sourceSlot, name, ...(vw.rootOpen || {}) }, () => closePane()) }, icon('popout')));
  if (t.here) tools.push(h('button', { class: 'icon-btn', type: 'button', title: '在电脑上打开', 'aria-label': '在电脑上打开',
    onclick: () => revealHere({ path: vw.path, mode: 'open' }, vw.sourceSlot, vw.sourceSession) }, icon('external')));
  if (popout()) tools.push(h('button', { class: 'icon-btn', type: 'button', title: '刷新', 'aria-label': '刷新', onclick: () => refreshViewing(true) }, icon('refresh')));
  tools.push(fileMoreBtn(t));
  const sub = popout() ? windowSub(vw) : paneFits.matches ? tailDirs(vw.path) : '';
  const back = popout() && !vw.back.length ? null : { label: backLabel, run: fileBack };
  const body = h('div', { class: 'file-body' });
  c.replaceChildren(h('div', { class: 'file-view file-preview' }, head({ text: name, full: vw.path }, { back, sub, tools }), body));
  body.append(...[].concat(fileSheet(vw)));
}

// A file window names the file it shows now, in its title and to the other
// windows, which then find it by that file.
function windowShows(vw, name) {
  document.title = `${name} — Vesk`;
  const root = vw.rootOpen?.rootKind ? { rootKind: vw.rootOpen.rootKind, rootId: vw.rootOpen.rootId, rel: vw.rootOpen.rel ?? vw.path } : null;
  announceFileWindow({ path: vw.path, sid: vw.sourceSession, slot: vw.sourceSlot, ...root });
}

export function fileBack() {
  const vw = P.viewing;
  if (vw?.back.length) {
    const prev = vw.back.pop();
    P.viewing = { ...prev, back: vw.back };
    renderPane();
    return;
  }
  if (vw?.fromList || (paneFits.matches && P.session)) {
    P.kind = 'files';
    renderPane();
    const l = card()?.querySelector('.file-list');
    if (l) l.scrollTop = P.listScroll;
    return;
  }
  closePane();
}

export function fileSheet(vw) {
  if (vw.offline) return hosts.offlineNote();
  if (vw.tooBig && own(vw.sourceSlot)) {
    return blank('error', '无法预览文件', vw.error?.message || '', { small: true,
      action: revealable(vw) ? { label: '在电脑上打开', run: () => revealHere({ path: vw.path, mode: 'open' }, vw.sourceSlot, vw.sourceSession) } : null });
  }
  // A file its own host refused opens there; anything else may pass.
  if (vw.error && popout() && vw.error.status === 403 && revealable(vw)) return blank('error', '无法打开文件', vw.error.message || '', { small: true,
    action: { label: '在电脑上打开', run: () => revealHere({ path: vw.path, mode: 'open' }, vw.sourceSlot, vw.sourceSession) } });
  if (vw.error && popout()) return blank('error', '无法打开文件', vw.error.message || '', { small: true, action: { label: '重试', run: () => { vw.error = null; renderPane(); loadViewing(vw); } } });
  if (vw.error) return blank('error', '无法打开文件', vw.error.message || '', { small: true });
  const d = vw.data;
  if (!d) return filePreviewSkeleton(vw.path);
  const out = [];
  if (vw.deleted) out.push(h('div', { class: 'file-banner' }, '文件已被删除或移动，当前显示上次读取的内容'));
  if (d.kind === 'markdown') out.push(h('div', { class: 'file-md' }, markdown(d.text || '', false)));
  else if (d.kind === 'text') out.push(codeCard(d));
  else if (d.kind === 'html') out.push(htmlFrame(vw, d));
  else if ((d.kind === 'video' || d.kind === 'audio') && d.ticket) out.push(mediaPlayer(d, vw));
  else if (d.kind === 'image' && d.ticket) {
    // A file window shows the picture on a stage with its zoom bar.
    const src = fileUrl(vw.sourceSlot, d.ticket);
    out.push(filePopoutParams() ? popoutImageStage(src, d.name || '') : h('img', { class: 'file-img', alt: d.name || '', src }));
  }
  else if (d.kind === 'document' && canPreview() && d.ticket) out.push(...systemPreviewBody(vw, d));
  else if (d.kind === 'document') {
    out.push(...documentNodes(d, { path: vw.path, src: d.ticket ? fileUrl(vw.sourceSlot, d.ticket) : '', here: revealable(vw), inWindow: !!filePopoutParams(),
      open: () => revealHere({ path: vw.path, mode: 'open' }, vw.sourceSlot, vw.sourceSession), download: () => runDownloadFile(fileTarget(vw)) }));
  } else out.push(blank('empty', '这类文件暂不支持预览', '', { small: true }));
  if (d.cut) out.push(h('div', { class: 'file-note' }, '文件较大，只显示开头的部分'));
  return out;
}

// --- the system previewer (phone shells) ---------------------------------------

// One request per file version; what it came to stays until asked again.
const systemPreviews = new Map();  // version key → {phase, got, size, error, line}

function startSystemPreview(vw, d, key) {
  const s = { phase: 'loading', got: null, size: Number(d.size) || 0, error: '', line: null };
  systemPreviews.set(key, s);
  const current = () => systemPreviews.get(key) === s;
  const wanted = () => current() && P.open && P.kind === 'file' && P.viewing === vw;
  const redraw = () => { if (wanted()) renderPane(); };
  const reports = canPreviewProgress();
  (async () => {
    try {
      const t = fileTarget(vw);
      const ticket = await ensureFreshTicket(t);
      const url = new URL(fileUrl(vw.sourceSlot, ticket), location.href).href;
      const progress = (got, total) => {
        if (!current()) return;
        s.got = Number(got);
        if (Number(total) > 0) s.size = Number(total);
        if (s.line?.isConnected) s.line.textContent = previewLoadText(s.got, s.size);
      };
      const r = await callShellPreview(url, downloadName(d.name || baseName(vw.path), d.mime || ''), d.mime || '', wanted, progress);
      if (!current()) return;
      s.phase = r === 'cancelled' ? 'cancelled' : reports ? 'opened' : 'requested';
    } catch (e) {
      if (!current()) return;
      const cancelled = e === 'cancelled' || e?.message === 'cancelled' || e?.name === 'AbortError';
      s.phase = cancelled ? 'cancelled' : 'error';
      s.error = e?.message || (typeof e === 'string' ? e : '') || '无法预览文件';
    }
    redraw();
  })();
}

// The body of a document in a phone shell: the loading line over a
// skeleton, then how the system previewer answered, with the way on.
export function systemPreviewBody(vw, d) {
  const key = previewVersionKey(vw.sourceSlot, vw.path, vw.meta, d.ticket);
  if (!systemPreviews.has(key)) startSystemPreview(vw, d, key);
  const s = systemPreviews.get(key);
  const again = (label) => ({ label, run: () => { systemPreviews.delete(key); renderPane(); } });
  const name = d.name || baseName(vw.path);
  if (s.phase === 'loading') {
    s.line = h('div', { class: 'file-note system-preview-line' }, previewLoadText(s.got, s.size));
    // The line first: a document's paper pages fill the pane.
    return [s.line, filePreviewSkeleton(vw.path)];
  }
  if (s.phase === 'opened') return [blank('empty', name, '已在系统预览中打开', { small: true, action: again('再次打开') })];
  if (s.phase === 'requested') return [blank('empty', name, '已请求系统预览', { small: true, action: again('再次打开') })];
  if (s.phase === 'cancelled') return [blank('empty', name, '已取消预览', { small: true, action: again('用系统预览打开') })];
  return [blank('error', name, s.error, { small: true, action: again('重试') })];
}

// The placeholder of a preview, shaped like what comes: a sheet's grid, two
// slides, paper pages, a player's block, else lines of text.
export const skeletonShape = (path) => {
  const p = String(path || '');
  if (/\.(xlsx?|xlsm|csv)$/i.test(p)) return 'sheet';
  if (/\.pptx?$/i.test(p)) return 'slides';
  if (/\.(docx?|pdf)$/i.test(p)) return 'pages';
  if (/\.(mp4|m4v|mov|webm|mkv|mp3|m4a|aac|wav|ogg)$/i.test(p)) return 'media';
  return 'text';
};
const skelBars = (n) => Array.from({ length: n }, (_, i) => h('div', { class: 'skel-bar', style: `width:${40 + ((i * 37) % 55)}%` }));
export function filePreviewSkeleton(path) {
  const shape = skeletonShape(path);
  let body;
  if (shape === 'sheet') body = [h('div', { class: 'skel-sheet' }, Array.from({ length: 40 * 13 }, () => h('span', { class: 'skel-cell' })))];
  else if (shape === 'slides') body = [h('div', { class: 'skel-slide' }), h('div', { class: 'skel-slide' })];
  else if (shape === 'pages') body = [0, 1].map(() => h('div', { class: 'skel-paper' }, skelBars(6)));
  else if (shape === 'media') body = [h('div', { class: 'skel-media' })];
  else body = skelBars(8);
  return skel(h('div', { class: 'file-skel', dataset: { shape } }, body));
}

const LANGS = { js: 'javascript', mjs: 'javascript', cjs: 'javascript', ts: 'typescript', tsx: 'typescript', py: 'python', go: 'go', rs: 'rust',
  json: 'json', css: 'css', html: 'xml', xml: 'xml', sh: 'bash', yml: 'yaml', yaml: 'yaml', toml: 'ini', c: 'c', h: 'c', cpp: 'cpp', java: 'java', sql: 'sql', md: 'markdown' };

function codeCard(d) {
  const text = String(d.text ?? '').replace(/\n$/, '');
  const ext = (String(d.name || '').match(/\.([^.]+)$/)?.[1] || '').toLowerCase();
  const lines = text ? text.split('\n').length : 0;
  const nums = h('pre', { class: 'code-nums', 'aria-hidden': 'true' }, Array.from({ length: lines }, (_, i) => `${i + 1}`).join('\n'));
  const label = d.environment ? h('span', { class: 'code-warn' }, '环境配置，可能包含密码或令牌') : h('span', { class: 'code-lang' }, ext || 'text');
  return h('div', { class: 'file-code' },
    h('div', { class: 'code-bar' }, label, h('span', { class: 'code-lines' }, `${lines} 行`), h('span', { class: 'grow' }), copyButton(text)),
    h('div', { class: 'code-scroll' }, nums, block(text, LANGS[ext] || '')));
}

// The preview frame: scripts and pop-ups run, the app's origin stays out of reach.
function htmlFrame(vw, d) {
  const wrap = h('div', { class: 'file-frame-wrap' });
  // Lines of text stand over the frame until its page has loaded.
  const wait = h('div', { class: 'file-frame-wait' }, filePreviewSkeleton(vw.path));
  wrap.append(wait);
  previewFrame(vw, d, wrap).addEventListener('load', () => wait.remove(), { once: true });
  return wrap;
}

// A changed page loads into a hidden frame beside the shown one, which it
// replaces once loaded (8 s at most), so the preview never goes blank.
export const FRAME_SWAP_MS = 8000;
function swapFrame(vw, d) {
  const wrap = card()?.querySelector('.file-frame-wrap');
  const old = wrap?.querySelector('.file-frame:not(.incoming)');
  if (!old) return false;
  for (const f of wrap.querySelectorAll('.file-frame.incoming')) f.remove();
  const next = previewFrame(vw, d, wrap, true);
  let done = false;
  const show = () => {
    if (done) return;
    done = true;
    clearTimeout(limit);
    if (!next.isConnected) return;
    old.remove();
    next.classList.remove('incoming');
  };
  const limit = setTimeout(show, FRAME_SWAP_MS);
  next.addEventListener('load', show, { once: true });
  return true;
}

// The frame of answer `d`, appended to `wrap` (hidden while `incoming`).
function previewFrame(vw, d, wrap, incoming = false) {
  const frame = h('iframe', { class: `file-frame${incoming ? ' incoming' : ''}`, sandbox: FRAME_SANDBOX, referrerpolicy: 'no-referrer', title: d.name || '' });
  frame.src = fileUrl(vw.sourceSlot, d.ticket, d.page || d.name);
  wrap.append(frame);
  bindNavigation(frame, d, {
    follow: (href) => followLink(vw, d, href),
    // Reloaded once: a page that keeps trying is left where it stopped.
    blocked: () => {
      toast('无法打开链接', '网页不能自行跳转到其他页面');
      if (frame.dataset.reloaded) return;
      frame.dataset.reloaded = '1';
      frame.src = fileUrl(vw.sourceSlot, d.ticket, d.page || d.name);
    },
  });
  return frame;
}

async function followLink(vw, d, href) {
  try {
    const got = await openAnswer(vw.rootOpen ? { rootKind: vw.rootOpen.rootKind, rootId: vw.rootOpen.rootId, link: d.ticket, href, slot: vw.sourceSlot }
      : { path: vw.path, session: vw.sourceSession, slot: vw.sourceSlot }, vw.rootOpen ? {} : { link: d.ticket, href });
    if (got.same) return;
    // A page reached from a root keeps its root: it is asked for again by the same link.
    const rootOpen = vw.rootOpen ? { rootKind: vw.rootOpen.rootKind, rootId: vw.rootOpen.rootId, link: d.ticket, href } : undefined;
    const next = { path: got.path, rootOpen, data: got, error: null, fromList: vw.fromList, sourceSession: vw.sourceSession, sourceSlot: vw.sourceSlot,
      back: [...vw.back, { ...vw, back: [] }], ticketAt: Date.now() };
    P.viewing = next;
    renderPane();
  } catch (e) {
    toast('无法打开链接', e?.message);
  }
}

function mediaPlayer(d, vw) {
  const src = fileUrl(vw.sourceSlot, d.ticket);
  const video = d.kind === 'video';
  const el = h(video ? 'video' : 'audio', { class: video ? 'file-video' : 'file-audio', controls: true, preload: 'metadata', playsinline: true });
  // Through the host's peer link when it is ready, else the ticket address.
  if (directFileReady(src)) bindRemoteAsset(el, src); else el.src = src;
  const here = revealable(vw);
  // The audio card names the file and, once the player knows it, its length and size.
  const meta = video ? null : h('div', { class: 'file-audio-meta' }, formatMediaSize(d.size));
  el.onloadedmetadata = () => { if (meta) meta.textContent = [formatDuration(el.duration), formatMediaSize(d.size)].filter(Boolean).join(' '); };
  el.onerror = () => {
    // A source the page took away for a redraw is no playback error; the
    // link's copy failing falls back to the ticket address by itself.
    if (!el.getAttribute('src') || el.src.startsWith('blob:')) return;
    const t = fileTarget(vw);
    const acts = [];
    if (canPreview()) acts.push(['用系统预览打开', () => callShellPreview(src, d.name || baseName(vw.path), d.mime || '', () => true, () => {})]);
    if (here) acts.push(['在电脑上打开', () => revealHere({ path: vw.path, mode: 'open' }, vw.sourceSlot, vw.sourceSession)]);
    else if (!d.environment) acts.push(['下载文件', () => runDownloadFile(t)]);
    const note = blank('empty', video ? '无法在页内播放此视频' : '无法在页内播放此音频',
      here ? '当前设备可能不支持该编码格式，可尝试在电脑上用系统应用打开' : '当前设备可能不支持该编码格式，可尝试下载到本地播放', { small: true });
    note.classList.add('media-fail');
    note.append(h('div', { class: 'blank-acts' }, acts.map(([label, run]) => h('button', { class: 'blank-act', type: 'button', onclick: run }, label))));
    (video ? el : el.closest('.file-audio-card') || el).replaceWith(note);
  };
  return video ? el : h('div', { class: 'file-audio-card' }, h('div', { class: 'file-name' }, d.name || ''), meta, el);
}

export function stopActiveMedia() {
  for (const m of card()?.querySelectorAll('video, audio') || []) { try { m.pause(); releaseRemoteAsset(m); m.removeAttribute('src'); m.load(); } catch { /* */ } }
}

// --- the file menu -------------------------------------------------------------------

export function buildFileMenuItems(t) {
  const items = [];
  if (t.here) items.push({ label: revealFolderTitle(), icon: icon('folder'), run: () => revealHere({ path: t.path, mode: 'reveal' }, t.slot, t.session) });
  else if (!t.environment) items.push({ label: '下载文件', icon: icon('download'), run: () => runDownloadFile(t) });
  if (!t.environment && (canShareFile() || browserCanShareFiles())) items.push({ label: '分享文件', icon: icon('share'), run: () => runShareFile(t) });
  items.push('sep');
  if (!t.hasCopyBtn) items.push({ label: '复制路径', icon: icon('copy'), run: () => copyPath(t.path) });
  if (t.here && !t.hasOpenBtn) items.push({ label: '在电脑上打开', icon: icon('external'), run: () => revealHere({ path: t.path, mode: 'open' }, t.slot, t.session) });
  if (paneFits.matches || popout()) {
    const onW = getFileOpenTarget() === 'window';
    items.push('sep', { label: '默认在新窗口打开', icon: onW ? icon('check') : h('span'), run: () => {
      setFileOpenTarget(onW ? 'pane' : 'window');
      tip(onW ? '已设为默认在侧栏打开' : '已设为默认在新窗口打开');
    } });
  }
  return items;
}

export function fileMoreBtn(t) {
  const b = h('button', { class: 'icon-btn file-more', type: 'button', title: '更多操作', 'aria-label': '更多操作',
    onclick: (e) => { e.stopPropagation(); openPopMenu('file-menu', buildFileMenuItems(t), { anchor: b, label: '更多操作', className: 'file-menu', alignEnd: true }); } }, icon('more'));
  return b;
}

// --- pictures --------------------------------------------------------------------------

// Gallery items from paths of one session. Another host's pictures come as
// previews; the viewer's full-size control fetches the picture itself.
function pathItems(paths, session, slot) {
  return paths.map((p) => {
    const it = { path: p, name: baseName(p), session, slot, ticket: '', ticketAt: 0 };
    const target = { path: p, session, slot, get ticket() { return it.ticket; }, set ticket(v) { it.ticket = v; }, get ticketAt() { return it.ticketAt; }, set ticketAt(v) { it.ticketAt = v; },
      set mime(v) { it.mime = v; },
      // The version first read is the one later stats are compared with.
      onAnswer: (got) => {
        if (!it.meta && got?.mtime != null) it.meta = { size: Number(got.size), mtime: Math.floor(Number(got.mtime)) };
        // The file's own size: what tells a full-size reply from a preview when its headers were lost.
        if (Number(got?.size) > 0) it.originalSize = Number(got.size);
        // The version now on disk: a full-size copy kept from another one is not it.
        if (got?.mtime != null) it.mtime = Math.floor(Number(got.mtime));
      } };
    it.load = () => (it.src ? Promise.resolve(it.src) : (it.loading ||= ensureFreshTicket(target)
      .then(() => { it.src = withVersion(resolveDisplayImageUrl(fileUrl(slot, it.ticket), it.name, it.mime, picsHere(slot)), it.v); return it.src; })
      .finally(() => { it.loading = null; })));
    it.getOriginal = async ({ signal } = {}) => {
      const get = async (force) => (await fetchImageWithMeta(fileUrl(slot, await ensureFreshTicket(target, force)), { slot, signal })).src;
      try { return await get(false); } catch (e) { if (signal?.aborted) throw e; return get(true); }
    };
    return it;
  });
}

// Items the thread hands over: {get() → {src}} or {src}.
function threadItems(list) {
  return list.map((g, i) => {
    const it = { path: g.path || '', name: g.name || '', session: g.session, slot: g.slot, key: g.key };
    // The thread's own way to the full size (a ticket asked at the time).
    if (g.getOriginal) it.getOriginal = ({ signal } = {}) => g.getOriginal({ signal });
    // A picture of the transcript has no path: its ticket is asked again by its place.
    if (typeof g.ticket === 'function') it.refreshTicket = () => g.ticket();
    it.load = async () => {
      if (it.src) return it.src;
      const r = g.get ? await g.get() : { src: g.src };
      if (!r?.src) throw new Error('无法查看图片');
      it.src = withVersion(r.src, it.v);
      // What arrived (a preview from another host) tells the viewer whether to offer the full size.
      it.imageVariant = r.imageVariant || r.variant || '';
      it.originalSize = r.originalSize || 0;
      it.sourceUrl = r.sourceUrl || '';
      if (r.ticket && !it.ticket) { it.ticket = r.ticket; it.ticketAt = r.ticketAt || 0; }
      return it.src;
    };
    it.i = i;
    return it;
  });
}

export async function openImages(paths, index, { fromList = false, session = P.session, slot = P.slot, force = false } = {}) {
  // A list's picture goes to its window like the list's other files.
  const path = paths[index];
  if (!force && opensInWindow() && path && await openFileInNewWindow({ path, sid: session, slot, name: baseName(path) })) return;
  showPictures(pathItems(paths, session, slot), index, { fromList, session, slot });
}

// The thread's pictures: the gallery beside the conversation on a wide
// screen, the full-screen viewer elsewhere or when asked for.
export function openGallery(list, index = 0, opts = {}) {
  const arr = Array.isArray(list) ? list : [list];
  const items = threadItems(arr.map((g) => (g?.host && !g.slot ? { ...g, slot: g.host } : g)));
  const session = arr[0]?.session || ownerSession();
  showPictures(items, Math.max(0, index || 0), { ...opts, session, slot: arr[0]?.slot ?? hosts.at(session) });
}

// The element a picture was opened from: the viewer zooms out of it, and
// back into the current picture's own thumbnail when it closes.
let opener = null;
function thumbFinder(items, index) {
  const first = opener;
  return (i) => {
    if (P.open && P.kind === 'gallery' && P.gallery?.items === items) return card()?.querySelector(`.gallery-card[data-i="${i}"] img`) || null;
    if (i === index && first?.isConnected) return first;
    // A neighbour in the same row of thread pictures, or the list's row.
    const sibs = [...(first?.parentElement?.querySelectorAll(':scope > .pic-card') || [])];
    if (sibs.length === items.length) return sibs[i];
    const p = items[i]?.path;
    return p ? card()?.querySelector(`.file-row[data-file-path="${CSS.escape(p)}"] img`) || null : null;
  };
}
// The viewer's head opens the picture on its own host; the gallery's leaves that to the menu.
function viewerTools(it) {
  const t = { ...imageTarget(it), hasOpenBtn: true };
  const open = t.here ? h('button', { class: 'icon-btn viewer-open', type: 'button', title: '在电脑上打开', 'aria-label': '在电脑上打开',
    onclick: () => revealHere({ path: t.path, mode: 'open' }, t.slot, t.session) }, icon('external')) : null;
  return [open, fileMoreBtn(t)].filter(Boolean);
}
const viewerOpts = (items, index, extra = {}) => ({ tools: viewerTools, from: thumbFinder(items, index), ...extra });

function showPictures(items, index, opts) {
  if (!items.length) return;
  // A sub-agent's page has no side pane: its pictures go full screen.
  const wide = (paneFits.matches || (!narrow.matches && innerWidth >= 768)) && !getActivePaneState()?.agent;
  const same = P.open && P.kind === 'gallery' && P.gallery && P.gallery.items.length === items.length &&
    P.gallery.items.every((it, i) => (it.key || it.path) === (items[i].key || items[i].path));
  if (opts.full || !wide || popout()?.kind === 'files' || (same && P.gallery.index === index && !opts.side)) {
    const src = same ? P.gallery.items : items;
    viewImage(src, index, viewerOpts(src, index, { onStep: (i) => { if (same && P.gallery) { P.gallery.index = i; } } }));
    return;
  }
  if (same) { P.gallery.index = index; renderPane(); return; }
  P.gallery = { items, index, fromList: !!opts.fromList, session: opts.session, slot: opts.slot, prevKind: P.open ? P.kind : '' };
  openPane('gallery');
  // The versions shown now, which later checks compare with.
  if (opts.session) refreshGallery(opts.session);
}

const imageTarget = (it) => ({ name: it.name || '图片', path: it.path, slot: it.slot, session: it.session, ticket: it.ticket, ticketAt: it.ticketAt,
  here: own(it.slot) && !!it.path && !!it.session, src: it.src,
  refreshTicket: it.refreshTicket || (it.path ? undefined : async () => { throw new Error('无法下载文件'); }), renews: !!it.refreshTicket,
  // A renewed ticket stays with the picture for its next download.
  onAnswer: (got) => { it.ticket = got.ticket; it.ticketAt = Date.now(); } });

function renderGallery(c) {
  const g = P.gallery;
  if (!g) { P.kind = 'files'; return renderList(c); }
  const n = g.items.length;
  const cur = g.items[g.index];
  const title = cur.name || (n > 1 ? `图片 ${g.index + 1}` : '图片');
  const back = g.fromList ? { label: '返回文件列表', run: () => { P.kind = 'files'; renderPane(); } } : null;
  const count = n > 1 ? h('span', { class: 'gallery-count' }, `${g.index + 1} / ${n}`) : null;
  const stream = h('div', { class: 'gallery-stream' });
  g.items.forEach((it, i) => {
    const img = h('img', { alt: it.name || '', draggable: 'false' });
    const box = h('div', { class: `gallery-card${i === g.index ? ' on' : ''}`, dataset: { i: String(i), state: 'loading' },
      onclick: () => (i === g.index ? viewImage(g.items, i, viewerOpts(g.items, i, { onStep: (k) => { g.index = k; } })) : stepGallery(i - g.index)),
      ondblclick: () => viewImage(g.items, i, viewerOpts(g.items, i)) }, img);
    it.load().then((src) => {
      img.src = src;
      img.onload = () => { box.dataset.state = 'done'; if (img.naturalHeight >= 1.35 * img.naturalWidth) box.classList.add('portrait'); };
    }, (e) => {
      box.dataset.state = 'failed';
      box.replaceChildren(h('div', { class: 'gallery-fail' }, e?.status === 413 ? '无法预览文件' : '无法查看图片'));
      galleryFailed(it, e);
    });
    stream.append(box);
  });
  const strip = n > 1 ? h('div', { class: 'gallery-strip' },
    h('button', { class: 'icon-btn', type: 'button', title: '上一张（←）', 'aria-label': '上一张', disabled: g.index === 0, onclick: () => stepGallery(-1) }, icon('left')),
    h('div', { class: 'gallery-thumbs' }, g.items.map((it, i) => {
      const t = h('button', { class: `gallery-thumb${i === g.index ? ' on' : ''}`, type: 'button', onclick: () => stepGallery(i - g.index) });
      it.load().then((src) => t.append(h('img', { alt: '', src })), () => {});
      return t;
    })),
    h('button', { class: 'icon-btn', type: 'button', title: '下一张（→）', 'aria-label': '下一张', disabled: g.index === n - 1, onclick: () => stepGallery(1) }, icon('right'))) : null;
  c.replaceChildren(h('div', { class: 'gallery-view' }, head({ text: title, full: cur.path || title }, { back, sub: cur.path && (paneFits.matches || popout()) ? tailDirs(cur.path) : '', tools: [count, fileMoreBtn(imageTarget(cur))].filter(Boolean) }), stream, strip));
  requestAnimationFrame(() => stream.querySelector('.gallery-card.on')?.scrollIntoView({ block: 'nearest' }));
}

// A gallery picture its host would not give: a refused or too large file of
// the page's own host opens there; a missing one is said once.
function galleryFailed(it, e) {
  if (!it.path || it.failSaid) return;
  if ((e?.status === 403 || e?.status === 413) && own(it.slot) && it.session) {
    it.failSaid = true;
    revealHere({ path: it.path, mode: 'open' }, it.slot, it.session);
  } else if (e?.status === 404) {
    it.failSaid = true;
    toast('无法打开文件', `文件不存在：${it.path}`);
  }
}

export function stepGallery(d) {
  const g = P.gallery;
  if (!g) return;
  const to = g.index + d;
  if (to < 0 || to >= g.items.length || !d) return;
  g.index = to;
  renderPane();
}

// Pictures rewritten on disk: their slides, thumbnails and the viewer's
// picture load again under a new `_v` (the version, else now); nothing else
// of the gallery is fetched again.
export function invalidateGalleryFile(session, paths, { versions } = {}) {
  const g = P.gallery;
  if (!g || g.session !== session) return;
  const gone = new Set(paths);
  // Full-size copies the viewer keeps were read from the old version.
  invalidateOriginalCache([...paths, ...g.items.filter((it) => gone.has(it.path)).map(originalKey).filter(Boolean)]);
  for (const [i, it] of g.items.entries()) {
    if (!gone.has(it.path)) continue;
    it.src = '';
    // A new ticket, which a deleted file no longer gets.
    it.ticket = '';
    it.v = versions?.get(it.path) ?? Date.now();
    // The thread reads its pictures through a cache of its own, and its cards show them too.
    call('said.forgetFilePic', it.session || session, it.path);
    if (P.open && P.kind === 'gallery') reloadSlide(g, i);
  }
}

function reloadSlide(g, i) {
  const it = g.items[i];
  const box = card()?.querySelector(`.gallery-card[data-i="${i}"]`);
  const img = box?.querySelector('img');
  const thumb = card()?.querySelectorAll('.gallery-thumbs .gallery-thumb')[i];
  it.load().then((src) => {
    if (P.gallery !== g) return;
    if (img) img.src = src;
    else if (box) { box.dataset.state = 'done'; box.replaceChildren(h('img', { alt: it.name || '', draggable: 'false', src })); }
    const t = thumb?.querySelector('img');
    if (t) t.src = src; else thumb?.append(h('img', { alt: '', src }));
    reloadViewerItem(g.items, i);
  }, () => {
    if (P.gallery !== g) return;
    // Deleted or unreadable now: neither the slide nor the viewer keeps the old picture.
    if (box) { box.dataset.state = 'failed'; box.replaceChildren(h('div', { class: 'gallery-fail' }, '无法查看图片')); }
    thumb?.replaceChildren();
    reloadViewerItem(g.items, i);
  });
}

// The gallery's file pictures asked for their size and date; only the
// changed ones load again.
async function refreshGallery(session, signal) {
  const g = P.gallery;
  const items = (g?.items || []).filter((it) => it.path);
  if (!items.length) return;
  let got;
  try {
    got = await api(sessionApi(session, 'files'), { paths: [...new Set(items.map((it) => it.path))] }, g.slot ?? hosts.at(session), true, signal);
  } catch { return; }
  if (P.gallery !== g || signal?.aborted) return;
  const changed = changedByStats(items, got?.files);
  if (changed.length) invalidateGalleryFile(session, changed.map((it) => it.path), { versions: new Map(changed.map((it) => [it.path, it.gone ? Date.now() : it.meta.mtime])) });
}

// --- auto-refresh ----------------------------------------------------------------------

let lastScroll = 0;
let lastResize = 0;
let pointerDown = false;
let timer = 0;
let deferrals = 0;
let checking = null;  // the running check's AbortController
export const REFRESH_DELAY = 650;
export const DEFER_MS = 1000;
export const MAX_DEFERRALS = 5;

function busyWithPane() {
  const el = paneEl();
  if (!el) return false;
  if (pointerDown || Date.now() - lastScroll < 600 || Date.now() - lastResize < 600) return true;
  const sel = getSelection?.();
  if (sel && !sel.isCollapsed && el.contains(sel.anchorNode)) return true;
  // Any page menu: a row's context menu as much as the file menu.
  return !!menuBus.current();
}

export function checkFilePaneAutoRefresh(session) {
  if (!P.open || !isClientOnline() || document.hidden) return;
  // A root file follows the sessions of its host whose workspace holds it;
  // a browsed folder any session of its host.
  const sameHost = (slot) => hosts.at(session) === slot;
  const holdsRoot = (vw) => sameHost(vw.sourceSlot) && isInsidePath(vw.path, hosts.row(session)?.workspace || '');
  const concerns = (P.kind === 'file' && (P.viewing?.rootOpen ? holdsRoot(P.viewing) : P.viewing?.sourceSession === session)) ||
    (P.kind === 'gallery' && P.gallery?.session === session) ||
    (P.kind === 'files' && (P.tab === 'recent' && P.browse ? sameHost(P.browse.slot) : P.session === session));
  if (!concerns) return;
  clearTimeout(timer);
  checking?.abort();
  deferrals = 0;
  timer = setTimeout(function run() {
    if (busyWithPane() && deferrals < MAX_DEFERRALS) { deferrals++; timer = setTimeout(run, DEFER_MS); return; }
    refreshNow(session);
  }, REFRESH_DELAY);
}

// A session whose turn ended or that moved on may have changed files, shown
// here whichever session the conversation pane shows now.
let rowMarks = new Map(); // session id -> {busy, at}
function checkOverviewRows() {
  const due = [];
  const marks = new Map();
  for (const r of state.overview?.sessions || []) {
    const id = r.session || r.key;
    if (!id) continue;
    const now = { busy: r.status === 'busy', at: Number(r.at) || 0 };
    const was = rowMarks.get(id);
    if (was && ((was.busy && !now.busy) || now.at > was.at)) due.push(id);
    marks.set(id, now);
  }
  rowMarks = marks;
  for (const id of due) checkFilePaneAutoRefresh(id);
}

async function refreshNow(session) {
  // A newer check takes over: the older one's reads are dropped.
  checking?.abort();
  const ctl = (checking = new AbortController());
  if (P.kind === 'files') {
    if (P.tab === 'session') refreshSessionList(ctl.signal);
    else refreshTrees(ctl.signal);
    return;
  }
  if (P.kind === 'file') return refreshViewing(false, ctl.signal);
  if (P.kind === 'gallery') return refreshGallery(session, ctl.signal);
}

const SCROLLERS = ['.file-body', '.code-scroll'];

async function refreshViewing(manual, signal) {
  const vw = P.viewing;
  if (!vw) return;
  try {
    // A root file has no session to ask: it is opened again and compared.
    if (!vw.rootOpen) {
      const got = await api(sessionApi(vw.sourceSession, 'files'), { paths: [vw.path] }, vw.sourceSlot, true, signal)
        .catch((e) => (isOldHost(e) ? null : Promise.reject(e)));
      if (signal?.aborted || P.viewing !== vw) return;
      const st = got?.files?.[0];
      if (got && !st) { vw.deleted = true; renderPane(); return; }
      if (st && sameStat(vw.meta, st) && !manual) return;
    }
    const data = await openAnswer(viewTarget(vw));
    if (P.viewing !== vw || signal?.aborted) return;
    const unchanged = vw.rootOpen && !manual && vw.meta && data.size === vw.meta.size && data.mtime === vw.meta.mtime && data.text === vw.data?.text;
    if (unchanged) return;
    // Only a text's body says whether it changed; players and pages hold a ticket of the old bytes.
    const same = vw.data && data.text === vw.data.text && data.kind === vw.data.kind && (data.kind === 'text' || data.kind === 'markdown');
    const wasDeleted = vw.deleted;
    const html = vw.data?.kind === 'html' && data.kind === 'html';
    vw.data = data;
    vw.ticketAt = Date.now();
    vw.meta = { mtime: data.mtime, size: data.size };
    vw.deleted = false;
    if (same && !wasDeleted) return;
    // A page keeps showing until its new version has loaded.
    if (html && !wasDeleted && swapFrame(vw, data)) return;
    // A text scrolls inside its own box, not the body: both stay where the reader left them.
    const keep = SCROLLERS.map((sel) => { const el = card()?.querySelector(sel); return el && [sel, el.scrollTop, el.scrollLeft]; }).filter(Boolean);
    renderPane();
    for (const [sel, top, left] of keep) {
      const el = card()?.querySelector(sel);
      if (el) { el.scrollTop = top; el.scrollLeft = left; }
    }
  } catch (e) {
    if (e?.status === 404) { vw.deleted = true; renderPane(); } else if (manual) toast('无法刷新文件', e?.message);
  }
}

// --- wiring ----------------------------------------------------------------------------

// The picture reference the last click opened: the second click of a double
// click shows it full screen. The first one opened the gallery beside the
// conversation, which narrows it, so that second click may land elsewhere.
let picRef = null;
const DOUBLE_MS = 800;
let windowSoon = 0;
// The usual double-click time of desktop systems.
const WINDOW_WAIT_MS = 500;
const opensInWindow = () => !popout() && paneFits.matches && getFileOpenTarget() === 'window';

function onDocClick(e) {
  const btn = e.target.closest?.('#files, [data-ref="files"]');
  if (btn) { e.preventDefault(); toggleFilesPane(); return; }
  const first = picRef;
  picRef = null;
  if (e.detail === 2 && first && Date.now() - first.at < DOUBLE_MS && !e.altKey) {
    e.preventDefault();
    // The first click's file window had not opened yet: the double click wants full screen.
    clearTimeout(windowSoon);
    if (!viewerOpen()) showPictures(pathItems([first.path], first.session, first.slot), 0, { full: true, session: first.session, slot: first.slot });
    return;
  }
  const ref = e.target.closest?.('.thread .ref[data-path], [data-ref="thread"] .ref[data-path]');
  if (ref && !ref.classList.contains('pic-ref')) {
    e.preventDefault();
    const sid = ownerSession();
    const path = ref.dataset.path;
    const slot = sid ? hosts.at(sid) : hosts.pageSlot();
    if (isImagePath(path) && ref.dataset.dir !== '1') picRef = { path, session: sid, slot, at: Date.now() };
    // A folder goes to the file manager of a host that opens files here; elsewhere
    // it can only be looked at in the session's list.
    if (ref.dataset.dir === '1' && !own(slot)) { toggleFilesPane(sid); return; }
    // Alt keeps it in the side pane even where files open in windows.
    const go = () => openFile(path, { session: sid, slot, force: e.altKey });
    // A picture's window waits out a double click, which shows it full screen
    // here; once open, the window would take that second click.
    clearTimeout(windowSoon);
    if (picRef && !e.altKey && opensInWindow()) windowSoon = setTimeout(go, WINDOW_WAIT_MS);
    else go();
    return;
  }
  const inDoc = e.target.closest?.('.file-md .ref[data-path]');
  if (inDoc && !inDoc.classList.contains('pic-ref')) { e.preventDefault(); openDocRef(inDoc); }
}

// A file named in a previewed Markdown file: a relative name is taken from
// that file's own folder; the preview steps back to the document.
function openDocRef(ref) {
  const vw = P.viewing;
  if (!vw || ref.dataset.dir === '1') return;
  const back = [...vw.back, { ...vw, back: [] }];
  if (vw.rootOpen && !isAbsPath(ref.dataset.path)) {
    const rel = resolveFrom(dirName(vw.rootOpen.rel || ''), ref.dataset.path);
    openRootFile({ rootKind: vw.rootOpen.rootKind, rootId: vw.rootOpen.rootId, rel, slot: vw.sourceSlot, name: baseName(rel) });
    return;
  }
  openFile(resolveFrom(isAbsPath(vw.path) ? dirName(vw.path) : '', ref.dataset.path), { session: vw.sourceSession, slot: vw.sourceSlot, back });
}

function onKey(e) {
  if (viewerOpen() || !P.open) return;
  const t = e.target;
  if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
  if (!$('sheet')?.hidden) return;
  if (P.kind === 'gallery' && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) { stepGallery(e.key === 'ArrowLeft' ? -1 : 1); e.preventDefault(); }
}

// Escape's step for the pane: back, else close; a files window with nothing
// to step back to stays.
function escapePane() {
  if (viewerOpen() || !P.open) return false;
  if (toolPopoutKind() === 'files') return paneBack();
  paneBackOrClose();
  return true;
}

// One step back inside the pane; false when there is none left.
function paneBack() {
  if (P.kind === 'file') {
    const vw = P.viewing;
    if (toolPopoutKind() === 'files' && !(vw?.back.length || vw?.fromList || (paneFits.matches && P.session))) return false;
    fileBack();
    return true;
  }
  if (P.kind === 'gallery' && P.gallery?.fromList) { P.kind = 'files'; renderPane(); return true; }
  if (P.kind === 'changes' && P.session) { P.kind = 'files'; renderPane(); return true; }
  return P.kind === 'files' && !!listBack();
}
export function paneBackOrClose() {
  if (!paneBack()) closePane();
}
// Whether the pane's next step back stays inside it (else it closes).
function paneStepsInside() {
  if (P.kind === 'file') { const vw = P.viewing; return !!(vw?.back.length || vw?.fromList || (paneFits.matches && P.session)); }
  if (P.kind === 'gallery') return !!P.gallery?.fromList;
  if (P.kind === 'changes') return !!P.session;
  return P.kind === 'files' && canListBack();
}

// The gallery keeps a width of its own; lists and previews share the other.
const widthKey = (kind) => (kind === 'gallery' ? 'vesk.galleryWidth' : 'vesk.paneWidth');
function applyWidth(kind) {
  const el = paneEl();
  if (!el) return;
  const saved = Number(load(widthKey(kind), 0));
  if (saved >= 320) el.style.setProperty('--file-pane-w', `${saved}px`);
  else el.style.removeProperty('--file-pane-w');
}

function wireGrip() {
  const grip = $('paneGrip');
  const el = paneEl();
  if (!grip || !el) return;
  applyWidth(P.kind);
  grip.addEventListener('pointerdown', (e) => {
    // Else the browser may take the press for a drag of its own and cancel
    // the pointer after its first move.
    e.preventDefault();
    const x0 = e.clientX;
    const w0 = el.getBoundingClientRect().width;
    // Docked on the left of split panes the grip is on the pane's right edge.
    const dir = el.classList.contains('aux-left') ? -1 : 1;
    grip.setPointerCapture(e.pointerId);
    // Beside split panes the layout caps the width it gives the pane: it is
    // asked again at each step, else the pane could never grow past its cap.
    const fit = () => { if (has('split.syncLayout')) call('split.syncLayout'); };
    const move = (m) => {
      el.style.setProperty('--file-pane-w', `${Math.max(320, Math.min(innerWidth * 0.7, w0 + dir * (x0 - m.clientX)))}px`);
      fit();
    };
    const up = () => {
      grip.removeEventListener('pointermove', move);
      grip.removeEventListener('pointerup', up);
      grip.removeEventListener('pointercancel', up);
      fit();
      storeSet(widthKey(P.kind), JSON.stringify(Math.round(el.getBoundingClientRect().width)));
    };
    grip.addEventListener('pointermove', move);
    grip.addEventListener('pointerup', up);
    grip.addEventListener('pointercancel', up);
  });
}

export function wireFiles() {
  document.addEventListener('click', onDocClick);
  // Before the thread's own handlers, which stop the click.
  const mark = (e) => { opener = e.target.closest?.('.pic-card, .gallery-card, .file-row') || null; };
  document.addEventListener('click', mark, true);
  document.addEventListener('dblclick', mark, true);
  addEventListener('keydown', onKey);
  const el = paneEl();
  el?.addEventListener('pointerdown', () => { pointerDown = true; }, true);
  addEventListener('pointerup', () => { pointerDown = false; }, true);
  el?.addEventListener('scroll', () => { lastScroll = Date.now(); }, true);
  // A pane being resized (its grip, the split layout, the window) is in use.
  if (el && typeof ResizeObserver !== 'undefined') new ResizeObserver(() => { lastResize = Date.now(); }).observe(el);
  $('paneScrim')?.addEventListener('click', () => { if (P.open) closePane(); });
  paneFits.addEventListener?.('change', syncScrim);
  // Phone and desktop lists differ (segmented tabs, no in-place expansion).
  narrow.addEventListener?.('change', () => { if (P.open && P.kind === 'files') renderPane(); });
  wireGrip();
  on('split:overview', checkOverviewRows);
  // Back online: a file that could not be read offline opens now, and a
  // list whose stats failed asks again.
  onClientNetworkChange(() => {
    if (!isClientOnline()) return;
    const vw = P.viewing;
    if (vw?.offline) {
      vw.offline = false;
      vw.error = null;
      if (P.open && P.kind === 'file') renderPane();
      loadViewing(vw);
    }
    if (!P.stats?.error) return;
    P.stats = null;
    if (P.open && P.kind === 'files') renderPane();
  });
  for (const ev of ['split:overview', 'render:header', 'render:side']) on(ev, syncChip);
  // A file window learns its session's title with the overview.
  if (filePopoutParams()) for (const ev of ['host:overview', 'render:header']) on(ev, syncWindowSub);
  // The layout changed, focus moved or the owner pane took another session:
  // the buttons and the list go with the owner.
  on('render:side', () => {
    syncButtons();
    if (P.open && P.kind === 'files' && followOwner()) renderPane();
  });
  provide('files.openGallery', openGallery);
  provide('files.onItems', (p) => { if (p?.current) checkFilePaneAutoRefresh(p.current); });
  // A conversation that finished loading: the list of its files can be drawn.
  provide('files.onLoaded', (p) => { if (P.open && P.kind === 'files' && p?.current && realSid(p.current) === (popout() ? P.session : realSid(ownerPane()?.current))) renderPane(); });
  provide('files.downloadTarget', (t) => {
      const slot = t?.host ?? hosts.at(ownerSession());
      if (!t?.path) return undefined;
      return runDownloadFile({ path: t.path, name: t.name || baseName(t.path), slot, session: ownerSession() });
    });
  provide('files.revealHere', (path, host, mode = 'reveal', session = ownerSession()) =>
    revealHere({ path, mode }, host ?? hosts.at(session), session));
  // The context menu opens files beside the thread on phones and in pop-out
  // windows ("在侧栏打开"); elsewhere its "在新窗口打开" falls through to a file window.
  provide('files.openInPane', (path, host) => {
    if (!narrow.matches && !popout() && !isPopoutMode()) return undefined;
    openFile(path, { force: true, slot: host ?? undefined });
    return true;
  });
  provide('files.openFilePopout', (path, host) => openFileInNewWindow({ path, sid: ownerSession(), slot: host ?? hosts.at(ownerSession()), name: baseName(path) }));
  provide('files.openFilesToolPopout', (sid = ownerSession()) => openToolInNewWindow({ kind: 'files', slot: String(hosts.at(sid)), sid }, { onOpened: closePane }));
  provide('files.closeFileMenu', () => menuBus.close('file-menu', 'closed'));
  provide('files.openPane', openPane);
  provide('files.showChanges', showChanges);
  provide('files.togglePane', toggleFilesPane);
  provide('files.closePane', closePane);
  provide('files.escape', escapePane);
  provide('files.isOpen', () => P.open);
  provide('files.paneOpen', () => P.open);
  // A phone's swipe right over the pane: one step back, the last one closes it.
  provide('files.swipeBack', () => { if (!P.open || popout()) return false; paneBackOrClose(); return true; });
  provide('files.stepsInside', () => P.open && paneStepsInside());
  provide('files.paneKind', () => (P.open ? P.kind : ''));
  provide('files.renderFiles', () => { if (P.open && P.kind === 'files') renderPane(); });
  provide('files.renderPane', renderPane);
  provide('files.setPaneKind', (k) => { P.kind = k; renderPane(); });
  provide('files.invalidateGalleryFile', invalidateGalleryFile);
  provide('files.skelFiles', skelRows);
  provide('files.refreshFilePopout', () => refreshViewing(true));
  provide('files.fileInPane', () => (P.open && P.kind === 'file' ? P.viewing?.path || '' : ''));
  startPopout();
}

// A file window or a files tool window shows the pane alone.
function startPopout() {
  const f = filePopoutParams();
  const t = toolPopoutParams();
  if (startToolPopout(t)) return;
  if (!f && !(t && t.kind === 'files')) return;
  document.documentElement.classList.add('tool-popout', 'file-popout');
  if (f) document.title = `${f.name || baseName(f.path)} — Vesk`;
  else wireToolPopoutTitle('files', () => hosts.row(t.sid)?.title || '新会话');
  // Before the page could reach any host its card says so; the first boot
  // that gets through opens the window's target again.
  provide('files.showCut', (el) => {
    const old = card()?.querySelector(':scope > .blank[data-cut]');
    if (!old || old.dataset.cut !== el.dataset.cut) showAlone(el);
    P.cut = true;
    return true;
  });
  on('live:booted', () => { if (P.cut) { P.cut = false; openPopoutTarget(f, t); } });
  openPopoutTarget(f, t);
}

function openPopoutTarget(f, t) {
  if (f) {
    if (!f.path) { showAlone(blank('empty', '缺少要预览的文件路径', '', { small: true })); return; }
    if (!f.sid && !f.rootKind) { showAlone(blank('empty', '缺少所属会话信息，无法读取文件', '', { small: true })); return; }
    if (f.rootKind) { openRootFile({ rootKind: f.rootKind, rootId: f.rootId, rel: f.rel || f.path, slot: f.slot, name: f.name }, { force: true, fromList: false }); return; }
    openFile(f.path, { force: true, session: f.sid, slot: f.slot || hosts.at(f.sid) });
  } else {
    P.session = t.sid;
    P.slot = Number(t.slot) || hosts.at(t.sid);
    P.tab = 'session';
    openPane('files');
  }
}

function showAlone(node) {
  const el = paneEl();
  if (!el) return;
  el.hidden = false;
  P.open = true;
  card()?.replaceChildren(node);
}

export { closeViewer, viewImage };

// The list views call back into the pane through this, not an import.
Object.assign(viewsPane, { closePane, openFile, openImages, openRootFile, paneState, popout, renderPane });
