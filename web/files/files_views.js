// The files pane's three lists: the files a conversation touched (with their
// folders), the project tree (also of a project or authorised folder entered
// from the recent view) with in-place expansion and breadcrumbs, and the
// recent files of every host with a host filter.
import { api, sessionApi } from '../core/net.js';
import { isClientOnline } from '../core/shell.js';
import { getActivePaneState, panes } from '../core/state.js';
import * as hosts from '../hosts/hosts.js';
import { fileTicket } from '../thread/image_original.js';
import { ago, blank, h, narrow, skel, why } from '../ui/ui.js';
import { icon } from '../ui/icons.js';
import { fileIcon } from './fileicons.js';
import { fileUrl, folderSummary, groupFolders, inFolder, isImagePath, isOldHost, mergeRecent, parentRel, rowFolder, sessionFiles, sortEntries, treeCrumbs } from './files_core.js';
import { baseName, isInsidePath, relativePath, shortHomePath } from './path.js';

// The pane's own operations, filled in by files.js (which draws these views).
export const pane = {};

export const RECENT_STALE_MS = 15000;
const TABS = [['session', '本会话'], ['tree', '项目目录'], ['recent', '全部最近']];

const P = () => pane.paneState();
const workspaceOf = (sid) => hosts.row(sid)?.workspace || '';
const listShown = () => P().open && P().kind === 'files';

export function resetListState() {
  const s = P();
  s.query = '';
  s.sessionDir = '';
  s.treeRel = '';
  s.browse = null;
  s.searchOpen = false;
  s.stats = null;
  s.expanded = new Set();
  s.waitLoad = '';
}

// Which view the list shows; the scroll is kept only while it stays the same.
const viewKey = (s) => [s.tab, s.session, s.sessionDir, s.treeRel, s.browse ? `${s.browse.rootKind}:${s.browse.rootId}:${s.browse.rel}` : ''].join('\u0000');

export function renderList(c) {
  const s = P();
  s.treeCache ||= new Map();
  s.expanded ||= new Set();
  const key = viewKey(s);
  const old = c.querySelector('.files-view');
  const keep = old?.dataset.view === key ? old.querySelector('.file-list')?.scrollTop || 0 : 0;
  const typing = !!old && old.querySelector('.file-filter') === document.activeElement;
  const files = s.session ? sessionFiles(itemsOf(s.session)) : [];
  // Opened while its conversation loaded: a conversation that turned out to
  // touch no file leaves the list for the recent files.
  if (s.waitLoad && (s.waitLoad !== s.session || !itemsLoading(s.session))) {
    if (s.waitLoad === s.session && s.tab === 'session' && !files.length) s.tab = 'recent';
    s.waitLoad = '';
  }
  const tabs = h('div', { class: 'file-tabs', role: 'tablist' }, TABS.map(([k, label]) => h('button', {
    class: `file-tab${s.tab === k ? ' on' : ''}`, type: 'button', role: 'tab', 'aria-selected': s.tab === k ? 'true' : 'false',
    onclick: () => { s.tab = k; s.sessionDir = ''; s.browse = null; pane.renderPane(); },
  }, label, k === 'session' && !narrow.matches && sessionCount(files) ? h('span', { class: 'file-tab-n' }, String(sessionCount(files))) : null)));
  const phone = narrow.matches;
  const filter = h('input', { class: 'file-filter', type: 'search', placeholder: phone ? '搜索当前列表…' : '过滤当前列表…', value: s.query,
    'aria-label': phone ? '搜索当前列表' : '过滤当前列表',
    oninput: (e) => { s.query = e.target.value; drawBody(); },
    onkeydown: (e) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      // Escape clears the filter, then closes the desktop's search.
      if (s.query) { s.query = ''; e.target.value = ''; drawBody(); } else if (!phone) closeSearch();
    } });
  const body = h('div', { class: 'file-list' });
  const drawBody = () => body.replaceChildren(...[].concat(listBody(files)));
  const close = pane.popout() ? null
    : h('button', { class: 'icon-btn pane-close', type: 'button', title: '关闭文件栏', 'aria-label': '关闭文件栏', onclick: pane.closePane }, icon('panelRightClose'));
  // The desktop keeps tabs and the search in one row; the phone has the field below its switch.
  let top;
  if (phone) top = h('div', { class: 'pane-head' }, tabs, close);
  else if (s.searchOpen) {
    top = h('div', { class: 'pane-head file-search-head' }, h('span', { class: 'file-search-ico' }, icon('search')), filter,
      h('button', { class: 'icon-btn file-search-close', type: 'button', title: '关闭搜索', 'aria-label': '关闭搜索', onclick: closeSearch }, icon('cross')), close);
  } else {
    top = h('div', { class: 'pane-head' }, tabs, h('span', { class: 'grow' }),
      h('button', { class: 'icon-btn file-search-btn', type: 'button', title: '搜索', 'aria-label': '搜索', onclick: openSearch }, icon('search')), close);
  }
  drawBody();
  const bar = barOf(files);
  c.replaceChildren(h('div', { class: 'files-view', dataset: { tab: s.tab, view: key } }, top, phone ? h('div', { class: 'file-filter-row' }, filter) : null, bar, body));
  // Deep breadcrumbs scroll: the folder the list shows, at their end, stays in sight.
  if (bar?.classList.contains('file-crumbs')) bar.scrollLeft = bar.scrollWidth;
  // A redraw while the reader types keeps the field in hand.
  if (typing || (!phone && s.searchOpen && s.focusSearch)) {
    s.focusSearch = false;
    filter.focus();
    filter.setSelectionRange?.(filter.value.length, filter.value.length);
  }
  body.scrollTop = keep;
  if (old?.dataset.view !== key) rereadTree();
  if (s.tab === 'session' && s.session && files.length) loadStats(files);
  if (s.tab === 'recent' && !s.recent?.loading && (!s.recent || Date.now() - (s.recent.fetchedAt || 0) > RECENT_STALE_MS)) loadRecent();
}

// What the session view lists: the files still there, by real path, once
// the host said which are left (none left: no count).
const sessionCount = (files) => {
  const s = P();
  const st = s.stats;
  const known = st && !st.loading && !st.error && !st.unsupported && st.key?.startsWith(`${s.session}\u0000`);
  return known ? new Set(st.files.map((f) => f.path)).size : files.length;
};

// The conversation of the list's session: a pane's when one shows it, else
// read once from its host (a files window, or a session no pane shows).
let fetched = { sid: '', items: null, at: 0 };
// Read again at the next look; what was read stands in until the answer.
const refetch = (sid) => { if (fetched.sid === sid) fetched.stale = true; };
const paneOf = (sid) => [getActivePaneState(), ...panes.values()].find((p) => p?.current === sid);
// The conversation is still on its way: nothing can be said of its files yet.
export function itemsLoading(sid) {
  const shown = paneOf(sid);
  if (shown) return !!shown.loading && !shown.loaded;
  return fetched.sid === sid && !fetched.items && !fetched.failed;
}
function itemsOf(sid) {
  const shown = paneOf(sid);
  if (shown) return shown.items || [];
  const had = fetched.sid === sid ? fetched.items : null;
  if (had && !fetched.stale) return had;
  if (fetched.sid !== sid || fetched.stale || Date.now() - fetched.at > 3000) {
    const ask = fetched = { sid, items: had, at: Date.now() };
    api(sessionApi(sid, 'items'), undefined, P().slot).then((page) => {
      if (fetched !== ask) return;
      const items = page?.items || [];
      const same = had && JSON.stringify(sessionFiles(had)) === JSON.stringify(sessionFiles(items));
      fetched.items = items;
      if (listShown() && P().session === sid) { if (same) loadStats(sessionFiles(items)); else pane.renderPane(); }
    }, () => {
      // Not read: the list says it has no files rather than waiting on.
      if (fetched !== ask) return;
      ask.failed = true;
      if (listShown() && P().session === sid) pane.renderPane();
    });
  }
  return had || [];
}

// After a turn: the list is drawn again only when its files or their stats
// changed, so that rows, thumbnails, focus and hover stay put otherwise.
// `signal`: the check that asked, aborted once a newer one takes over.
export function refreshSessionList(signal) {
  const s = P();
  if (s.stats) s.stats.stale = true;
  refetch(s.session);
  if (!listShown() || s.tab !== 'session' || !s.session || !isClientOnline()) return;
  const files = sessionFiles(itemsOf(s.session));
  if (!files.length || s.stats?.key !== statsKey(s.session, files)) { pane.renderPane(); return; }
  loadStats(files, signal);
}

export function matches(q, ...texts) {
  const s = String(q || '').trim().toLowerCase();
  return !s || texts.some((t) => String(t || '').toLowerCase().includes(s));
}

const section = (label, n) => h('div', { class: 'file-section' }, n == null ? label : `${label} ${n}`);
const noMatch = () => [blank('search', '没有匹配的文件', `未找到包含「${P().query}」的文件`, { small: true })];
const toRecent = { label: '查看全部最近', run: () => { P().tab = 'recent'; pane.renderPane(); } };

export function skelRows() {
  return Array.from({ length: 5 }, () => skel(h('div', { class: 'file-row skel-row' }, h('span', { class: 'file-ico' }), h('span', { class: 'file-main' }, '–––––––––––'))));
}

function listBody(files) {
  const s = P();
  if (!isClientOnline()) return [hosts.offlineNote()];
  if (s.tab === 'tree') return treeBody(sessionSource());
  if (s.tab === 'recent') return s.browse ? treeBody(browseSource()) : recentBody();
  return sessionBody(files);
}

// --- one row ---------------------------------------------------------------------

// r: {path, name, dir, edited, modified, sub, tag, slot}; opts: {depth, open, onclick, ondblclick, thumb}.
export function fileRow(r, images = [], opts = {}) {
  const s = P();
  const name = r.name || baseName(r.path);
  const ico = h('img', { class: 'file-ico', alt: '', src: fileIcon(name, !!r.dir) });
  if (opts.thumb) loadThumb(ico, opts.thumb);
  const open = opts.onclick || (() => (r.dir ? null : isImagePath(r.path) && images.length
    ? pane.openImages(images.map((x) => x.path), images.findIndex((x) => x.path === r.path), { fromList: true })
    : pane.openFile(r.path, { fromList: true, ...(r.session ? { session: r.session, slot: r.slot } : {}) })));
  const depth = opts.depth || 0;
  const sub = r.sub ?? [rowFolder(r.path, workspaceOf(s.session), narrow.matches), r.modified ? ago(r.modified) : ''].filter(Boolean).join(' · ');
  return h('button', {
    class: `file-row${r.dir ? ' is-dir' : ''}${opts.open ? ' open' : ''}`, type: 'button', title: r.path,
    dataset: { filePath: r.path, dir: r.dir ? '1' : '', host: String(r.slot ?? s.slot), depth: String(depth) },
    style: depth ? `padding-left:${8 + 18 * depth}px` : null,
    onclick: open, ondblclick: opts.ondblclick || null,
  }, opts.chevron ? h('span', { class: 'file-chev' }, icon(opts.open ? 'down' : 'chevron')) : null, ico,
  h('span', { class: 'file-main' }, h('span', { class: 'file-name' }, h('span', { class: 'file-label' }, name), r.edited ? h('span', { class: 'file-dot', title: '已改动' }) : null,
    r.tag ? h('span', { class: 'file-tag' }, r.tag) : null),
  sub ? h('span', { class: 'file-sub' }, sub) : null));
}

// Pictures in the session view show a thumbnail through a ticket of their own.
const thumbs = new Map(); // `${slot}\0${session}\0${path}\0${modified}` → promise of an address
function loadThumb(img, { slot, session, path, modified }) {
  const key = `${slot}\u0000${session}\u0000${path}\u0000${modified || 0}`;
  if (!thumbs.has(key)) {
    if (thumbs.size > 200) thumbs.clear();
    thumbs.set(key, fileTicket(slot, session, path).then((d) => `${fileUrl(slot, d.ticket)}?thumb=1`));
  }
  thumbs.get(key).then((src) => {
    const probe = new Image();
    probe.onload = () => { img.src = src; img.classList.add('thumb'); };
    probe.src = src;
  }, () => thumbs.delete(key));
}

// --- the session view ---------------------------------------------------------------

function sessionRowsOf(files) {
  const st = P().stats;
  if (!st || st.loading) return null;
  if (st.unsupported) return files.map((f) => ({ path: f.path, edited: f.edited, modified: 0 }));
  const byPath = new Map();
  for (const x of st.files) {
    const asked = files.find((f) => f.path === x.asked) || {};
    const had = byPath.get(x.path);
    if (!had) byPath.set(x.path, { path: x.path, edited: !!asked.edited, modified: x.modified || 0, size: x.size });
    else had.edited ||= !!asked.edited;
  }
  return [...byPath.values()].sort((a, b) => b.modified - a.modified);
}

function sessionBody(files) {
  const s = P();
  if (!s.session) return [blank('empty', '请先选择一个会话', '', { small: true, action: toRecent })];
  if (!files.length && itemsLoading(s.session)) return skelRows();
  if (!files.length) return [blank('empty', '暂无文件', 'Agent 读取或修改过的文件会列在这里', { small: true, action: toRecent })];
  const rows = sessionRowsOf(files);
  if (!rows) return skelRows();
  // The host did not answer which files are left: that, not an empty list.
  if (s.stats?.error) {
    return [blank('error', '无法读取文件信息', why(s.stats.error), { small: true,
      action: { label: '重试', run: () => { s.stats = null; pane.renderPane(); } } })];
  }
  if (!rows.length) return [blank('empty', '对话中涉及的文件均已不存在', '', { small: true })];
  const shown = rows.filter((r) => matches(s.query, baseName(r.path), r.path));
  const thumb = (r) => (isImagePath(r.path) && !s.stats?.unsupported ? { slot: s.slot, session: s.session, path: r.path, modified: r.modified } : null);
  if (s.sessionDir) {
    const inside = shown.filter((r) => inFolder(r.path, s.sessionDir));
    if (!inside.length) {
      if (s.query && rows.some((r) => inFolder(r.path, s.sessionDir))) return noMatch();
      return [blank('empty', '该文件夹暂无文件', '', { small: true, action: { label: '返回本会话', run: leaveSessionDir } })];
    }
    const images = inside.filter((r) => isImagePath(r.path));
    return [section('文件', inside.length), ...inside.map((r) => fileRow(r, images, { thumb: thumb(r) }))];
  }
  if (!shown.length) return noMatch();
  const folders = groupFolders(shown, isImagePath);
  const images = shown.filter((r) => isImagePath(r.path));
  const out = [];
  if (folders.length) {
    out.push(section('文件夹', folders.length), h('div', { class: 'file-folders' }, folders.map((g) => h('button', {
      class: 'file-folder', type: 'button', title: g.dir, dataset: { dir: g.dir },
      onclick: () => { s.sessionDir = g.dir; pane.renderPane(); },
    }, h('img', { class: 'file-ico', alt: '', src: fileIcon(g.name, true) }),
    h('span', { class: 'file-main' }, h('span', { class: 'file-name' }, h('span', { class: 'file-label' }, g.name), g.edited ? h('span', { class: 'file-dot', title: '已改动' }) : null),
      h('span', { class: 'file-sub' }, [folderSummary(g), g.newest ? ago(g.newest) : ''].filter(Boolean).join(' · ')))))));
  }
  out.push(section('文件', shown.length), ...shown.map((r) => fileRow(r, images, { thumb: thumb(r) })));
  return out;
}

function leaveSessionDir() { P().sessionDir = ''; pane.renderPane(); }

const statsKey = (sid, files) => `${sid}\u0000${files.map((f) => f.path).join('\u0000')}`;

async function loadStats(files, signal) {
  const s = P();
  const key = statsKey(s.session, files);
  if (s.stats?.key === key && !s.stats.stale) return;
  if (!s.stats || s.stats.key !== key) s.stats = { key, loading: true, files: [] };
  const sid = s.session;
  let next;
  try {
    const got = await api(sessionApi(sid, 'files'), { paths: files.map((f) => f.path) }, s.slot);
    next = { key, files: got?.files || [], sig: JSON.stringify(got?.files || []) };
  } catch (e) {
    next = isOldHost(e) ? { key, unsupported: true, files: [] } : { key, files: [], error: e };
  }
  // An older check's answer would put back what the newer one found gone.
  if (s.session !== sid || signal?.aborted) return;
  const changed = !s.stats || s.stats.loading || s.stats.sig !== next.sig || s.stats.key !== key;
  s.stats = next;
  if (changed && listShown() && s.tab === 'session') pane.renderPane();
}

// --- trees ---------------------------------------------------------------------------

// Where a tree comes from: the session's workspace, or a root entered from
// the recent view. {scope, slot, rootName, rel, setRel, fetch, open, head}
function sessionSource() {
  const s = P();
  if (!s.session) return null;
  const sid = s.session;
  const slot = s.slot;
  return {
    scope: `s:${slot}:${sid}`, slot, rootName: baseName(workspaceOf(sid)), rel: s.treeRel || '', setRel: (r) => { s.treeRel = r; },
    fetch: (rel) => api(sessionApi(sid, 'tree'), { rel }, slot),
    open: (e, images) => (isImagePath(e.path) && images.length
      ? pane.openImages(images.map((x) => x.path), images.findIndex((x) => x.path === e.path), { fromList: true, session: sid, slot })
      : pane.openFile(e.path, { fromList: true, session: sid, slot })),
  };
}

function browseSource() {
  const s = P();
  const b = s.browse;
  return {
    scope: `r:${b.slot}:${b.rootKind}:${b.rootId}`, slot: b.slot, rootName: b.name, rel: b.rel || '', setRel: (r) => { b.rel = r; },
    fetch: (rel) => api('/api/files/browse', { rootKind: b.rootKind, rootId: b.rootId, rel }, b.slot),
    open: (e) => pane.openRootFile({ rootKind: b.rootKind, rootId: b.rootId, rel: e.rel, slot: b.slot, name: e.name }),
    head: { name: '全部最近', run: () => { s.browse = null; pane.renderPane(); } },
  };
}

const nodeKey = (src, rel) => `${src.scope}\u0000${rel}`;

function loadNode(src, rel, silent = false, signal) {
  const s = P();
  const key = nodeKey(src, rel);
  if (!silent) s.treeCache.set(key, { loading: true });
  src.fetch(rel).then((data) => ({ data }), (e) => (isOldHost(e) ? { unsupported: true } : { error: e })).then((v) => {
    if (signal?.aborted) return;
    // A folder that went away is no longer shown open.
    if (silent && v.error?.status === 404 && rel) { s.expanded.delete(key); s.treeCache.delete(key); } else s.treeCache.set(key, v);
    if (listShown() && (s.tab === 'tree' || (s.tab === 'recent' && s.browse))) pane.renderPane();
  });
}

// A tree entered again (the pane opened, a tab or a crumb chosen) shows what
// was read before and reads it again: files come and go while it is not on
// screen, and a failed read is not final.
function rereadTree() {
  const s = P();
  const src = s.tab === 'tree' ? sessionSource() : s.tab === 'recent' && s.browse ? browseSource() : null;
  if (!src || !isClientOnline()) return;
  for (const k of new Set([nodeKey(src, src.rel), ...s.expanded])) {
    const n = k.startsWith(`${src.scope}\u0000`) ? s.treeCache.get(k) : null;
    if (n && !n.loading) loadNode(src, k.slice(src.scope.length + 1), true);
  }
}

// The current folder and the open ones are read again, without a skeleton.
export function refreshTrees(signal) {
  const s = P();
  const src = s.tab === 'tree' ? sessionSource() : s.tab === 'recent' && s.browse ? browseSource() : null;
  if (!src || !s.treeCache) return;
  loadNode(src, src.rel, true, signal);
  for (const k of s.expanded) if (k.startsWith(`${src.scope}\u0000`)) loadNode(src, k.slice(src.scope.length + 1), true, signal);
}

function treeBody(src) {
  const s = P();
  if (!src) return [blank('empty', '请先选择一个会话', '', { small: true, action: toRecent })];
  const n = s.treeCache.get(nodeKey(src, src.rel));
  if (!n) { loadNode(src, src.rel); return skelRows(); }
  if (n.loading) return skelRows();
  if (n.unsupported) return [blank('mismatch', '该电脑暂不支持目录浏览', '', { small: true })];
  if (n.error) return [blank('error', '无法读取目录', n.error.message || '', { small: true })];
  if (n.data?.eligible === false) return [blank('empty', '当前工作区不支持目录浏览', '工作区位于系统敏感或主目录范围，出于安全策略仅允许查看对话涉及文件', { small: true })];
  const all = n.data?.entries || [];
  const entries = sortEntries(all.filter((e) => matches(s.query, e.name, e.path)));
  if (!entries.length) return all.length ? noMatch() : [blank('empty', '文件夹为空', '', { small: true })];
  const out = entries.flatMap((e) => treeRows(src, e, 0, entries));
  if (n.data?.truncated) out.push(h('div', { class: 'file-note' }, '仅显示前 500 项'));
  return out;
}

// A tree row and, for an open folder on the desktop, what it holds below it.
function treeRows(src, e, depth, siblings) {
  const s = P();
  const key = nodeKey(src, e.rel);
  const open = !!e.dir && !narrow.matches && s.expanded.has(key);
  const images = siblings.filter((x) => !x.dir && isImagePath(x.path));
  const enter = () => { src.setRel(e.rel); pane.renderPane(); };
  const toggle = () => {
    if (s.expanded.has(key)) s.expanded.delete(key);
    else { s.expanded.add(key); if (!s.treeCache.has(key)) loadNode(src, e.rel); }
    pane.renderPane();
  };
  const row = fileRow({ path: e.path, name: e.name, dir: e.dir, edited: e.edited, modified: e.modified, slot: src.slot,
    sub: e.dir ? '' : e.modified ? ago(e.modified) : '' }, [], {
    depth, open, chevron: !!e.dir && !narrow.matches,
    onclick: e.dir ? (narrow.matches ? enter : toggle) : () => src.open(e, images),
    ondblclick: e.dir && !narrow.matches ? (ev) => { ev.preventDefault(); enter(); } : null,
  });
  if (!open) return [row];
  const kid = s.treeCache.get(key);
  const note = (text) => h('div', { class: 'file-note tree-note', style: `padding-left:${8 + 18 * (depth + 1)}px` }, text);
  if (!kid || kid.loading) return [row, note('正在读取…')];
  if (kid.unsupported) return [row, note('该电脑暂不支持目录浏览')];
  if (kid.error) return [row, note(kid.error.message || '无法读取目录')];
  const kids = sortEntries(kid.data?.entries || []);
  if (!kids.length) return [row, note('空文件夹')];
  return [row, ...kids.flatMap((k) => treeRows(src, k, depth + 1, kids))];
}

// --- the recent view -----------------------------------------------------------------

function recentBody() {
  const s = P();
  const r = s.recent;
  if (!r || r.loading) return skelRows();
  if (!r.hosts) return [blank('host', '暂无在线电脑', '', { small: true })];
  if (!r.anySupported) return [blank('mismatch', '该电脑暂不支持查看全部最近文件', '', { small: true })];
  if (r.allFailed) return [blank('error', '无法加载最近文件', '', { small: true, action: { label: '重试', run: () => { s.recent = null; pane.renderPane(); } } })];
  const hf = s.hostFilter ?? 'all';
  const pick = (x) => hf === 'all' || x.slot === hf;
  const many = r.hosts > 1;
  const q = s.query;
  const files = r.files.filter(pick).filter((f) => matches(q, f.name, f.path, f.project, f.hostName));
  const projects = r.projects.filter(pick).filter((p) => matches(q, p.name, p.path, p.hostName));
  const authorized = r.authorized.filter(pick).filter((a) => matches(q, a.name, a.path, a.hostName));
  if (!files.length && !projects.length && !authorized.length) {
    return q ? noMatch() : [blank('empty', '暂无最近文件', '', { small: true })];
  }
  const out = [];
  if (files.length) {
    out.push(section('最近文件'), ...files.map((f) => fileRow({ path: f.path, name: f.name, edited: f.edited, modified: f.modified, session: f.sessionId, slot: f.slot,
      sub: [f.project, many ? f.hostName : '', f.modified ? ago(f.modified) : ''].filter(Boolean).join(' · ') })));
  }
  const enter = (rootKind, x) => () => { s.browse = { rootKind, rootId: x.id, name: x.name, slot: x.slot, rel: '' }; pane.renderPane(); };
  if (projects.length) {
    out.push(section('项目文件夹'), ...projects.map((p) => fileRow({ path: p.path, name: p.name, dir: true, slot: p.slot,
      sub: [shortHomePath(p.path), `${p.activeCount || 0} 个会话`, many ? p.hostName : '', p.lastAt ? ago(p.lastAt) : ''].filter(Boolean).join(' · ') }, [],
    { onclick: enter('project', p) })));
  }
  if (authorized.length) {
    out.push(section('已授权文件夹'), ...authorized.map((a) => fileRow({ path: a.path, name: a.name, dir: true, slot: a.slot, tag: '只读',
      sub: [shortHomePath(a.path), many ? a.hostName : ''].filter(Boolean).join(' · ') }, [], { onclick: enter('authorized', a) })));
  }
  return out;
}

async function loadRecent() {
  const s = P();
  const had = s.recent?.hosts ? s.recent : null;
  s.recent = had ? { ...had, loading: false, refreshing: true } : { loading: true };
  const up = hosts.authed().filter((e) => e.up);
  if (!up.length) { s.recent = { hosts: 0, fetchedAt: Date.now() }; if (listShown()) pane.renderPane(); return; }
  const got = await Promise.allSettled(up.map((e) => api('/api/files/recent', { limit: 30 }, e.slot).then((d) => ({ e, d }))));
  const ok = got.filter((g) => g.status === 'fulfilled').map((g) => g.value);
  const old = got.filter((g) => g.status === 'rejected' && isOldHost(g.reason)).length;
  s.recent = { hosts: up.length, slots: up.map((e) => ({ slot: e.slot, name: e.name })), anySupported: old < up.length,
    allFailed: !ok.length && old < up.length, ...mergeRecent(ok), fetchedAt: Date.now() };
  if (s.hostFilter !== 'all' && !up.some((e) => e.slot === s.hostFilter)) s.hostFilter = 'all';
  if (listShown() && s.tab === 'recent') pane.renderPane();
}

// --- the second row: an entered folder's bar, breadcrumbs, the host filter --------------

function barOf() {
  const s = P();
  if (!isClientOnline()) return null;
  if (s.tab === 'session' && s.sessionDir && s.session) {
    const dir = s.sessionDir;
    const ws = workspaceOf(s.session);
    return h('div', { class: 'file-bar' },
      h('button', { class: 'file-crumb', type: 'button', title: '返回本会话', onclick: leaveSessionDir }, '本会话'),
      h('span', { class: 'file-crumb-sep' }, '/'),
      h('span', { class: 'file-crumb on', title: dir }, baseName(dir)),
      h('span', { class: 'grow' }),
      ws && isInsidePath(dir, ws) ? h('button', { class: 'file-bar-btn', type: 'button', onclick: () => {
        s.tab = 'tree';
        s.treeRel = relativePath(dir, ws) || '';
        s.sessionDir = '';
        pane.renderPane();
      } }, '完整目录') : null);
  }
  const src = s.tab === 'tree' ? sessionSource() : s.tab === 'recent' && s.browse ? browseSource() : null;
  if (src && (src.rel || src.head)) {
    const n = s.treeCache.get(nodeKey(src, src.rel));
    const crumbs = treeCrumbs(n?.data, src.rel, src.rootName);
    const bits = [];
    if (src.head) bits.push(h('button', { class: 'file-crumb', type: 'button', onclick: src.head.run }, src.head.name));
    crumbs.forEach((c, i) => {
      if (bits.length) bits.push(h('span', { class: 'file-crumb-sep' }, '/'));
      const last = i === crumbs.length - 1;
      bits.push(last ? h('span', { class: 'file-crumb on' }, c.name)
        : h('button', { class: 'file-crumb', type: 'button', dataset: { rel: c.rel }, onclick: () => { src.setRel(c.rel); pane.renderPane(); } }, c.name));
    });
    return h('div', { class: 'file-bar file-crumbs' }, bits);
  }
  if (s.tab === 'recent' && !s.browse && s.recent?.hosts > 1) {
    const hf = s.hostFilter ?? 'all';
    const pill = (v, label) => h('button', { class: `file-pill${hf === v ? ' on' : ''}`, type: 'button', onclick: () => { s.hostFilter = v; pane.renderPane(); } }, label);
    return h('div', { class: 'file-bar file-hosts' }, pill('all', '全部主机'), ...(s.recent.slots || []).map((e) => pill(e.slot, e.name)));
  }
  return null;
}

function openSearch() { const s = P(); s.searchOpen = true; s.focusSearch = true; pane.renderPane(); }
function closeSearch() { const s = P(); s.searchOpen = false; s.query = ''; pane.renderPane(); }

// Whether the list has a step of its own to go back (see listBack).
export function canListBack() {
  const s = P();
  return !!(s.query || s.searchOpen || (s.tab === 'session' && s.sessionDir) || (s.tab === 'recent' && s.browse) || (s.tab === 'tree' && s.treeRel));
}

// Back inside the list: the search, then an entered folder, a browsed
// folder, a tree sub-folder. False when there was nothing to leave.
export function listBack() {
  const s = P();
  if (s.query || s.searchOpen) { s.query = ''; s.searchOpen = false; pane.renderPane(); return true; }
  if (s.tab === 'session' && s.sessionDir) { leaveSessionDir(); return true; }
  if (s.tab === 'recent' && s.browse) {
    if (s.browse.rel) s.browse.rel = parentRel(s.browse.rel); else s.browse = null;
    pane.renderPane();
    return true;
  }
  if (s.tab === 'tree' && s.treeRel) { s.treeRel = parentRel(s.treeRel); pane.renderPane(); return true; }
  return false;
}
