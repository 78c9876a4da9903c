// The files pane's rules that need no page: which files a conversation
// touched, ticket freshness, download names, file window addresses and keys,
// and how pictures fit a window.
import { bashFiles, EDITS, fileOf } from '../thread/steps.js';
import { findPaths } from '../thread/file_refs.js';
import { extractTextFilePaths, rewriteCodexCitations } from '../thread/file_citations.js';
import { baseName, dirName, endsWithRelPath, isAbsPath, isInsidePath, normCompare, relativePath, splitSegments, tailDirs } from './path.js';

const IMAGE = /\.(png|jpe?g|gif|webp|svg)$/i;
export const DOT_CONFIG = /^\.(?:env(?:\..*)?|gitignore|gitattributes|editorconfig|prettierrc.*|eslintrc.*)$/i;

export const isImagePath = (p) => IMAGE.test(p) && !DOT_CONFIG.test(baseName(p));
// An old host answers a route it lacks with 501, 405 or a bare 404.
export const isOldHost = (e) => e?.status === 501 || e?.status === 405 ||
  (e?.status === 404 && (!e?.data?.error || /接口不存在/.test(String(e.data.error))));

export const SESSION_FILES_MAX = 40;
export const TICKET_FRESH_MS = 4 * 60 * 1000;
export const POPOUT_LIMIT = 64;
export const LIMIT_TEXT = '打开的文件预览窗口数量已达上限';

const SHELLS = new Set(['Bash', 'shell', 'command', 'exec_command', 'local_shell']);
// The files a command opens or writes (the thread's command parser).
const commandPaths = (cmd) => bashFiles(cmd);

// What a reply names as files, and the paths its words spell out.
function textPaths(text) {
  return [...extractTextFilePaths(text), ...findPaths(rewriteCodexCitations(String(text ?? ''))).map((o) => o.path)];
}

// The files a conversation touched, newest first: [{path, edited}], at most 40.
// A relative path that ends a full path of the list joins it.
export function sessionFiles(items, max = SESSION_FILES_MAX) {
  const list = [];
  const add = (path, edited) => {
    const p = String(path || '').trim();
    if (!p) return;
    const hit = list.find((f) => f.path === p || (isAbsPath(f.path) && !isAbsPath(p) && endsWithRelPath(f.path, p)));
    if (hit) { hit.edited ||= edited; return; }
    if (isAbsPath(p)) {
      // A full path arriving after its relative tail takes the tail's place.
      const tail = list.findIndex((f) => !isAbsPath(f.path) && endsWithRelPath(p, f.path));
      if (tail >= 0) { list[tail] = { path: p, edited: list[tail].edited || edited }; return; }
    }
    if (list.length < max) list.push({ path: p, edited });
  };
  for (let i = (items?.length || 0) - 1; i >= 0 && list.length < max; i--) {
    const it = items[i];
    if (!it) continue;
    if (it.kind === 'tool') {
      if (EDITS.has(it.name)) add(fileOf(it.input), true);
      else if (SHELLS.has(it.name)) for (const f of commandPaths(it.input?.command ?? it.input?.cmd)) add(f.path, f.edited);
      else if (it.name === 'Read') add(fileOf(it.input), false);
    } else if (it.kind === 'text') {
      for (const p of textPaths(it.text)) add(p, false);
    }
  }
  // A tail seen before its full path merges too.
  for (let i = list.length - 1; i >= 0; i--) {
    const f = list[i];
    if (isAbsPath(f.path)) continue;
    const full = list.find((g) => g !== f && isAbsPath(g.path) && endsWithRelPath(g.path, f.path));
    if (full) { full.edited ||= f.edited; list.splice(i, 1); }
  }
  return list;
}

// --- list views ----------------------------------------------------------------

// The session view's folders: its files grouped by parent folder (a bare
// name or a top-level file has none), newest first, then by name.
export function groupFolders(rows, isImage) {
  const by = new Map();
  for (const r of rows) {
    const dir = dirName(r.path);
    if (!splitSegments(dir).length) continue;
    const key = normCompare(dir);
    let g = by.get(key);
    if (!g) by.set(key, (g = { dir, name: baseName(dir), files: 0, images: 0, edited: false, newest: 0 }));
    g.files++;
    if (isImage(r.path)) g.images++;
    g.edited ||= !!r.edited;
    g.newest = Math.max(g.newest, r.modified || 0);
  }
  return [...by.values()].sort((a, b) => (b.newest - a.newest) || a.name.localeCompare(b.name, 'zh-CN'));
}

export function folderSummary(g) {
  if (g.images === g.files) return `${g.images} 张图片`;
  if (g.images) return `${g.files - g.images} 个文件，${g.images} 张图片`;
  return `${g.files} 个文件`;
}

export const inFolder = (path, dir) => normCompare(dirName(path)) === normCompare(dir);

// A file row's folder: on the desktop the last two folders below the
// workspace (or the last one outside it), on a phone the last two.
export function rowFolder(path, workspace, phone) {
  if (phone) return tailDirs(path);
  const dir = dirName(path);
  if (workspace && isInsidePath(dir, workspace)) {
    const rel = splitSegments(relativePath(dir, workspace) || '');
    return rel.length ? rel.slice(-2).join('/') : baseName(workspace);
  }
  return baseName(dir);
}

// A listing's breadcrumbs: the host's own, else made from the relative
// path under a root named after the workspace folder ("项目" without one).
export function treeCrumbs(listing, rel, rootName) {
  if (listing?.crumbs?.length) return listing.crumbs.map((c) => ({ name: c.name, rel: c.rel || '' }));
  const segs = splitSegments(rel);
  return [{ name: rootName || '项目', rel: '' }, ...segs.map((s, i) => ({ name: s, rel: segs.slice(0, i + 1).join('/') }))];
}

export const parentRel = (rel) => splitSegments(rel).slice(0, -1).join('/');

// Folders first, then by name.
export const sortEntries = (list) => [...list].sort((a, b) => (!!b.dir - !!a.dir) || String(a.name).localeCompare(String(b.name), 'zh-CN'));

// The recent view's hosts' answers merged: files newest first, projects by
// their last use, authorised folders; each entry knows its host.
export function mergeRecent(answers) {
  const tag = (e) => (x) => ({ ...x, slot: e.slot, hostName: e.name });
  const files = answers.flatMap(({ e, d }) => (d?.files || []).map(tag(e))).sort((a, b) => (b.modified || 0) - (a.modified || 0));
  const projects = answers.flatMap(({ e, d }) => (d?.projects || []).map(tag(e))).sort((a, b) => (b.lastAt || 0) - (a.lastAt || 0));
  const authorized = answers.flatMap(({ e, d }) => (d?.authorized || []).map(tag(e)));
  return { files, projects, authorized };
}

// --- media -----------------------------------------------------------------------

// "<m>:<ss>", or "<h>:<mm>:<ss>" from an hour; '' while unknown.
export function formatDuration(sec) {
  if (!Number.isFinite(sec) || sec < 0) return '';
  const t = Math.floor(sec);
  const two = (n) => String(n).padStart(2, '0');
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  return h ? `${h}:${two(m)}:${two(t % 60)}` : `${m}:${two(t % 60)}`;
}

// "<n> B", "<n.n> KB" below 10 KiB, "<n> KB", "<n.n> MB".
export function formatMediaSize(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '';
  if (n < 1024) return `${Math.round(n)} B`;
  if (n < 10 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

export const isTicketFresh = (ticketAt, now = Date.now()) => !!ticketAt && now - ticketAt < TICKET_FRESH_MS;

const MIME_EXT = { 'image/png': 'png', 'image/jpeg': 'jpg', 'image/webp': 'webp', 'image/gif': 'gif', 'image/svg+xml': 'svg',
  'text/markdown': 'md', 'text/plain': 'txt', 'application/pdf': 'pdf', 'video/mp4': 'mp4', 'video/quicktime': 'mov',
  'video/webm': 'webm', 'video/x-m4v': 'm4v', 'audio/mpeg': 'mp3', 'audio/mp4': 'm4a', 'audio/x-m4a': 'm4a', 'audio/aac': 'aac',
  'audio/wav': 'wav', 'audio/x-wav': 'wav', 'audio/ogg': 'ogg' };

// The name a download is saved under: the placeholder "图片" gets an extension.
export function downloadName(name, mime = '') {
  const n = String(name || '').trim() || '图片';
  if (n !== '图片') return n;
  const ext = MIME_EXT[String(mime).split(';')[0].trim().toLowerCase()] || 'png';
  return `${n}.${ext}`;
}

// A download target known only by its address is fetched only from the
// page's own origin: http, https or the page's own scheme (a phone shell's),
// the page's host and port, and a path. Answers the absolute address or ''.
export function sameOriginAddress(src, here) {
  let u;
  try { u = new URL(String(src || ''), here.href); } catch { return ''; }
  if (!['http:', 'https:', here.protocol].includes(u.protocol) || u.protocol !== here.protocol) return '';
  if (u.host !== here.host || !u.host || u.pathname.length < 2) return '';
  return u.href;
}

// A shell's save or preview failing on a ticket the host no longer knows
// (the host answered 404 to the shell's own fetch).
export const isExpiredTicketFailure = (e) => Number(e?.status) === 404 || /\b404\b/.test(String(e?.message ?? e ?? ''));

// The system previewer's loading line: megabytes with one decimal, "<0.1"
// below 0.1 MB; "正在打开…" once every byte arrived.
const mb = (n) => (n / 1024 / 1024 < 0.1 ? '<0.1' : (n / 1024 / 1024).toFixed(1));
export function previewLoadText(got, size) {
  const g = Number(got);
  const s = Number(size);
  if (got == null || !Number.isFinite(g) || g < 0 || !Number.isFinite(s) || s <= 0) return '正在加载…';
  if (g >= s) return '正在打开…';
  return `正在加载 ${mb(g)} / ${mb(s)} MB`;
}

// One system preview per file version: its host, path, time and size, else its ticket.
export function previewVersionKey(slot, path, meta, ticket) {
  if (path && meta && meta.mtime != null && meta.size != null) return `${slot}|${path}|${meta.mtime}|${meta.size}`;
  return `${slot}|t:${ticket || ''}`;
}

export function fileUrl(slot, ticket, name = '') {
  const tail = name ? `/${String(name).split(/[\\/]+/).filter(Boolean).map(encodeURIComponent).join('/')}` : '';
  return `/h/${slot ?? 0}/file/${encodeURIComponent(ticket)}${tail}`;
}

// --- refresh by size and date ------------------------------------------------

// A stat ({size, modified}, `modified` in ms with a fraction) against what was
// seen ({size, mtime}, whole ms as an opened file gives it).
export const sameStat = (seen, st) => !!seen && !!st && Number(seen.size) === Number(st.size) &&
  Math.floor(Number(seen.mtime)) === Math.floor(Number(st.modified));

// The items (with `path` and `meta`) whose file changed since they were seen,
// by the stats the host answered ({asked, path, modified, size}, only for
// files that exist); an item seen for the first time only takes its stat. A
// file seen before and missing now is changed too (marked `gone`), and so is
// one that comes back.
export function changedByStats(items, stats) {
  const by = new Map();
  for (const st of stats || []) by.set(st.asked ?? st.path, st);
  const out = [];
  for (const it of items) {
    const st = by.get(it.path);
    if (!st) {
      if (it.meta && !it.gone) { it.gone = true; out.push(it); }
      continue;
    }
    if (it.gone || (it.meta && !sameStat(it.meta, st))) out.push(it);
    it.gone = false;
    it.meta = { size: Number(st.size), mtime: Math.floor(Number(st.modified)) };
  }
  return out;
}

// An address that makes the browser load the picture again: `_v` set to the
// file's version. Addresses of memory (blob:, data:) stay as they are.
export function withVersion(url, v) {
  const u = String(url || '');
  if (!u || /^(blob|data):/i.test(u) || v == null || v === '') return u;
  const [head, frag = ''] = u.split('#');
  const [path, q = ''] = head.split('?');
  const params = new URLSearchParams(q);
  params.set('_v', String(v));
  return `${path}?${params}${frag ? `#${frag}` : ''}`;
}

// --- file windows ------------------------------------------------------------

export function filePopoutKey(t) {
  const slot = t?.slot ?? 0;
  if (t?.rootKind) return `file:root:${slot}:${t.rootKind}:${t.rootId ?? ''}:${t.rel ?? ''}`;
  const p = String(t?.path || '');
  if (isAbsPath(p) || p.startsWith('~')) return `file:${slot}:${p}`;
  return `file:${slot}:${t?.sid || ''}:${p}`;
}

export const newFilePopId = (now = Date.now()) => `fp_${now.toString(36)}_${Math.random().toString(36).slice(2, 8).padEnd(6, '0')}`;

export function buildFilePopoutUrl(t, base = '/') {
  const q = new URLSearchParams();
  q.set('popout', 'file');
  if (t.path) q.set('path', t.path);
  q.set('name', t.name || baseName(t.path || t.rel || ''));
  if (t.sid && !t.rootKind) q.set('sid', t.sid);
  q.set('slot', String(t.slot ?? 0));
  if (t.rootKind) { q.set('rootKind', t.rootKind); q.set('rootId', String(t.rootId ?? '')); q.set('rel', t.rel || ''); }
  if (t.popid) q.set('popid', t.popid);
  return `${base.split(/[?#]/)[0]}?${q}`;
}

// A file window's second line: the last two folders, the session's title and,
// with several hosts, the host's name.
export const formatFilePopoutSubtitle = ({ path, sessionTitle = '', hostName = '' }) =>
  [tailDirs(path), sessionTitle, hostName].map((x) => String(x || '').trim()).filter(Boolean).join(' · ');

export function parseFilePopoutParams(search) {
  const q = new URLSearchParams(search || '');
  if (q.get('popout') !== 'file') return null;
  const slot = Number(q.get('slot'));
  return { path: q.get('path') || '', name: q.get('name') || '', sid: q.get('sid') || '', slot: Number.isInteger(slot) && slot >= 0 ? slot : 0,
    rootKind: q.get('rootKind') || '', rootId: q.get('rootId') || '', rel: q.get('rel') || '', popId: q.get('popid') || '' };
}

// A remembered size clamped to the screen's free area and centred on it.
export function clampWindowSize(saved, avail, { w: dw, h: dh }, { w: mw, h: mh }) {
  const ok = saved && saved.w >= mw && saved.h >= mh;
  const aw = avail?.w > 0 ? avail.w : dw;
  const ah = avail?.h > 0 ? avail.h : dh;
  const w = Math.min(ok ? saved.w : dw, aw);
  const h = Math.min(ok ? saved.h : dh, ah);
  return { w, h, left: Math.max(0, Math.round((aw - w) / 2) + (avail?.left || 0)), top: Math.max(0, Math.round((ah - h) / 2) + (avail?.top || 0)) };
}
export const resolveFilePopoutWindowSize = (saved, avail) => clampWindowSize(saved, avail, { w: 960, h: 720 }, { w: 420, h: 400 });

// --- fitting pictures ----------------------------------------------------------

// The image stage of a file window: {scale, fitBoth, top (aligned to the top)}.
export function computePopoutImageFit(nw, nh, vw, vh) {
  const aw = Math.max(120, vw - 64);
  const ah = Math.max(120, vh - 24 - 76);
  const wf = aw / nw;
  const hf = ah / nh;
  const fitBoth = Math.min(1, wf, hf);
  const tall = nh * fitBoth >= ah - 0.5 && nh > ah && wf >= 1.25 * hf && nh / nw >= 1.05;
  if (!tall) return { scale: fitBoth, fitBoth, top: false };
  let scale = Math.min(1, wf);
  if (nw / nh < 0.6) scale = Math.max(fitBoth, Math.min(scale, Math.max(1.8 * hf, 720 / nw)));
  return { scale, fitBoth, top: true };
}

export const VIEWER_TALL = 2.4;
// The full-screen viewer's fit: {scale, tall, top} for an image in a window.
export function computeViewerFit(nw, nh, vw, vh, { phone = false } = {}) {
  const tall = nh / nw > VIEWER_TALL;
  if (phone) {
    const aw = Math.max(1, vw - 24);
    const ah = Math.max(1, vh - 120);
    const scale = tall ? Math.min(1, aw / nw) : Math.min(1, aw / nw, ah / nh);
    return { scale, tall, top: tall };
  }
  const pad = Math.max(64, vw * 0.06);
  const aw = Math.min(1200, Math.max(1, vw - 2 * pad));
  const ah = Math.max(1, vh - 152);
  if (tall) return { scale: Math.min(1, Math.min(960, aw) / nw), tall, top: true };
  return { scale: Math.min(1, aw / nw, ah / nh), tall, top: false };
}

export const ZOOM_STEP = 1.25;
export const ZOOM_MAX = 8;
export const clampZoom = (scale, fit) => Math.min(ZOOM_MAX, Math.max(fit / 2, scale));
// Double click: fit ↔ 100 % (200 % when the fit is already at least 85 %).
export const doubleClickZoom = (scale, fit) => (Math.abs(scale - fit) > 1e-3 ? fit : fit >= 0.85 ? 2 : 1);

// A horizontal swipe's stage offset: a quarter of the distance at the ends.
export function swipeOffset(dx, index, total) {
  const atEnd = (dx > 0 && index <= 0) || (dx < 0 && index >= total - 1);
  return atEnd ? dx / 4 : dx;
}
// Which way a released swipe steps (-1, 0, 1).
export function swipeStep(dx, index, total) {
  if (Math.abs(dx) <= 50) return 0;
  const step = dx < 0 ? 1 : -1;
  const to = index + step;
  return to < 0 || to >= total ? 0 : step;
}
