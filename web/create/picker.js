// The folder picker of the new-session canvas: the host's recent folders
// with a search box, and a folder browser over GET /api/dirs.
import { api } from '../core/net.js';
import { canPickFolder, nativePickerLabel, pickShellFolder } from '../core/shell.js';
import { opensHere } from '../hosts/hosts.js';
import { h, morph, toast, why } from '../ui/ui.js';

const NAMES = { desktop: '桌面', documents: '文稿', downloads: '下载', pictures: '图片', movies: '影片', videos: '视频',
  music: '音乐', applications: '应用程序', public: '公共', library: '资源库' };
export const folderLabel = (name) => NAMES[String(name).toLowerCase()] || name;

const base = (p) => String(p).replace(/[\\/]+$/, '').split(/[\\/]/).pop() || p;

// Crumbs of `path` below `home` (shown as "主目录").
export function crumbsOf(path, home) {
  const sep = path.includes('\\') && !path.includes('/') ? '\\' : '/';
  const out = [];
  let rest = path;
  if (home && (path === home || path.startsWith(home + sep))) {
    out.push({ name: '主目录', path: home });
    rest = path.slice(home.length);
  } else if (path.startsWith(sep)) out.push({ name: sep, path: sep });
  let at = out.length ? out[out.length - 1].path : '';
  for (const part of rest.split(sep).filter(Boolean)) {
    at = at && !at.endsWith(sep) ? `${at}${sep}${part}` : `${at}${part}`;
    out.push({ name: folderLabel(part), path: at });
  }
  return out;
}

// The desktop shell's own folder dialog, where the shell runs on that host.
export const canNativeFolder = (slot) => canPickFolder() && opensHere(slot);
export const nativeOpeningText = () => `正在打开${nativePickerLabel()}…`;

// A picker element; `folders` the recent ones; `onPick(path)`.
export function buildFolderPicker({ slot, folders = [], current = '', onPick, onClose, start = 'recent' }) {
  const st = { mode: 'recent', q: '', dir: null, loading: false, error: '', seq: 0, typing: false, opening: 0 };
  const box = h('div', { class: 'folder-picker' });
  // "选择其他文件夹…": the shell's dialog when it can, else the browser below
  // (also when the dialog fails to open).
  const other = async () => {
    if (!canNativeFolder(slot)) { go(current); return; }
    const mine = ++st.opening;
    draw();
    let picked = null;
    try {
      picked = await pickShellFolder(current);
    } catch (e) {
      if (mine !== st.opening) return;
      st.opening = 0;
      toast('无法打开系统选择窗口', why(e));
      go(current);
      return;
    }
    if (mine !== st.opening || !box.isConnected) return;
    st.opening = 0;
    if (picked) onPick(picked); else draw();
  };
  const go = async (path) => {
    const seq = ++st.seq;
    st.mode = 'browse';
    st.loading = true;
    st.error = '';
    draw();
    try {
      const r = await api(`/api/dirs${path ? `?path=${encodeURIComponent(path)}` : ''}`, undefined, slot);
      if (seq !== st.seq) return;
      st.dir = r;
    } catch (e) {
      if (seq !== st.seq) return;
      st.error = e?.message || '';
    }
    st.loading = false;
    draw();
  };
  function draw() {
    if (st.mode === 'recent') {
      const q = st.q.trim().toLowerCase();
      const hits = folders.filter((f) => !q || f.path.toLowerCase().includes(q) || (f.name || '').toLowerCase().includes(q));
      morph(box, [
        h('input', { class: 'picker-search', type: 'search', placeholder: '搜索最近文件夹…', value: st.q,
          oninput: (e) => { st.q = e.target.value; draw(); } }),
        h('div', { class: 'picker-list' },
          hits.length ? hits.map((f) => h('button', { class: `picker-row${f.path === current ? ' on' : ''}`, type: 'button', dataset: { path: f.path },
            onclick: () => onPick(f.path) }, h('span', { class: 'picker-name' }, f.name || base(f.path)), h('small', null, f.path)))
            : h('div', { class: 'picker-empty' }, q ? '没有匹配的文件夹' : '暂无最近使用的文件夹')),
        h('button', { class: 'picker-row other', type: 'button', disabled: !!st.opening, onclick: other },
          st.opening ? nativeOpeningText() : '选择其他文件夹…'),
      ]);
      return;
    }
    const d = st.dir;
    // The service refuses system folders and ones too near the root, the
    // home folder itself among them: the user goes on into one below.
    const foot = st.loading ? '正在读取文件夹…' : st.error ? '请切换有效文件夹' : d && !d.eligible ? '请选择一个文件夹' : d?.path || '';
    morph(box, [
      h('div', { class: 'picker-head' },
        h('button', { class: 'picker-back', type: 'button', onclick: () => { st.mode = 'recent'; draw(); } }, '‹'),
        h('div', { class: 'picker-crumbs' }, d ? crumbsOf(d.path, d.home).map((c, i) => [i ? h('span', { class: 'crumb-sep', 'aria-hidden': 'true' }, '›') : null,
          h('button', { class: 'crumb', type: 'button', onclick: () => go(c.path) }, c.name)]) : null),
        h('button', { class: 'picker-type', type: 'button', onclick: () => {
          st.typing = !st.typing;
          draw();
          // The field starts at the folder shown, all selected: a typed or
          // pasted path replaces it, an arrow key edits it.
          const field = st.typing && box.querySelector('.picker-path input');
          if (field) { field.focus(); field.select(); }
        } }, st.typing ? '取消' : '输入路径')),
      st.typing ? h('form', { class: 'picker-path', onsubmit: (e) => { e.preventDefault(); go(e.target.elements.p.value.trim()); } },
        h('input', { name: 'p', type: 'text', placeholder: '输入或粘贴路径，回车前往', value: d?.path || '' }), h('button', { type: 'submit' }, '前往')) : null,
      h('div', { class: 'picker-list' }, d?.dirs?.length ? d.dirs.map((x) => h('button', { class: 'picker-row', type: 'button', dataset: { path: x.path },
        onclick: () => go(x.path) }, folderLabel(x.name))) : st.loading ? null : h('div', { class: 'picker-empty' }, '此目录下没有子文件夹'),
      d?.truncated ? h('div', { class: 'picker-empty' }, '文件夹较多，可点右上角「输入路径」直达') : null),
      h('div', { class: `picker-foot${d && !d.eligible && !st.loading ? ' refused' : ''}` }, h('span', { title: foot }, foot),
        // After a failed read the folder still shown is not the one asked for.
        h('button', { class: 'picker-choose primary', type: 'button', disabled: !d?.eligible || st.loading || !!st.error, onclick: () => onPick(d.path) }, '选择此文件夹')),
    ]);
  }
  if (start === 'browse') go(current); else draw();
  box.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.stopPropagation(); onClose?.(); } });
  return box;
}
