// Right click: a page-drawn menu inside conversations, file lists and the
// tool buttons; the browser's own menu only in editable fields; nothing at
// all on the page's chrome.
import { call } from '../core/bus.js';
import { openPopMenu } from './menu_bus.js';
import { openToolViewWindow } from '../files/tool_popout.js';
import { canOpenLocal, isWindowsShell } from '../core/shell.js';
import { narrow, tip, toast, writeClipboard } from '../ui/ui.js';

const TOOL_BUTTONS = '#browserBtn, #computerBtn, #files, [data-ref="browserBtn"], [data-ref="computerBtn"], [data-ref="files"]';
const CONTENT = '.thread, [data-ref="thread"]';
const FILE_PILL = '.file-pill, .pill[data-path], .ref[data-path]';
const FILE_ROW = '.file-row, [data-file-path]';

export function isEditableTarget(el) {
  if (!el || el.nodeType !== 1) return false;
  if (el.isContentEditable) return true;
  const tag = el.tagName;
  if (tag === 'TEXTAREA') return !el.disabled;
  if (tag !== 'INPUT') return !!el.closest?.('[contenteditable=""], [contenteditable="true"]');
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'file', 'hidden', 'image', 'color'].includes(el.type) && !el.disabled;
}

export const revealInFolderLabel = () => (isWindowsShell() ? '在资源管理器显示' : '在访达显示');

const pathOf = (el) => el?.dataset?.path || el?.dataset?.filePath || el?.getAttribute?.('data-path') || '';
const hostOf = (el) => Number(el?.closest?.('[data-host]')?.dataset.host) || null;

// What a right click hit: {kind, el, ...}. Kinds: editable (browser menu),
// pass (let the event through), blocked (no menu), file, tool, picture,
// link, code, selection.
export function classifyContextTarget(target, { selection = globalThis.getSelection?.() } = {}) {
  const el = target?.nodeType === 1 ? target : target?.parentElement;
  if (!el) return { kind: 'blocked' };
  if (isEditableTarget(el)) return { kind: 'editable', el };
  const canvas = el.closest('.remote-canvas, [data-ref="browserCanvas"]');
  if (canvas) return { kind: canvas.classList.contains('connected') || canvas.dataset.connected === '1' ? 'pass' : 'blocked', el: canvas };
  const row = el.closest(`#filePane ${FILE_ROW}`);
  if (row) return { kind: 'file', el: row, path: pathOf(row), dir: row.dataset.dir === '1' || row.classList.contains('dir'), host: hostOf(row) };
  const tool = el.closest(TOOL_BUTTONS);
  if (tool) return { kind: 'tool', el: tool, tool: tool.dataset.ref || tool.id, disabled: !!tool.disabled || tool.hidden };
  const content = el.closest(CONTENT);
  if (!content) return { kind: 'blocked' };
  const pill = el.closest(FILE_PILL);
  if (pill) return { kind: 'file', el: pill, path: pathOf(pill), dir: pill.dataset.dir === '1' || pill.classList.contains('dir'), host: hostOf(pill), pill: true };
  // Plain buttons and meta lines inside a conversation keep no menu either.
  if (el.closest('button, .meta, .turn-meta')) return { kind: 'blocked' };
  const img = el.closest('img');
  if (img) {
    const card = img.closest('.pic-card');
    return { kind: 'picture', el: img, card, path: img.dataset.path || card?.dataset.picPath || '', host: hostOf(img) };
  }
  const link = el.closest('a[href]');
  if (link) return { kind: 'link', el: link, href: link.href };
  const selected = selection && !selection.isCollapsed ? String(selection) : '';
  const code = el.closest('pre');
  if (code) return { kind: 'code', el: code, selected: selected && code.contains(selection.anchorNode) ? selected : '' };
  const msg = el.closest('.msg, .turn-reply, .reply, [data-ref="reply"]');
  if (msg && selected && msg.contains(selection.anchorNode)) return { kind: 'selection', el: msg, selected };
  return { kind: 'blocked' };
}

// The items for a hit; `env` tells what this window can do, `act` runs them.
export function buildContextMenuItems(hit, act = {}, env = {}) {
  const { phone = false, popout = false, toolPopout = false, localFiles = false, revealLabel = '在访达显示' } = env;
  const it = (label, name) => ({ label, run: () => act[name]?.(hit) });
  switch (hit?.kind) {
    case 'file': {
      const out = [it(phone || popout ? '在侧栏打开' : '在新窗口打开', 'openFile')];
      if (localFiles) out.push(it(revealLabel, 'reveal'));
      if (!hit.dir) out.push(it('下载文件', 'download'));
      out.push(it('复制路径', 'copyPath'));
      return out;
    }
    case 'tool':
      return phone || hit.disabled || toolPopout ? [] : [it('在新窗口打开', 'popout')];
    case 'picture': return [it('查看大图', 'viewPicture'), it('复制图片', 'copyPicture'), it('保存图片', 'savePicture')];
    case 'link': return [it('浏览器打开', 'openLink'), it('复制链接', 'copyLink')];
    case 'code': return [hit.selected ? it('复制选中代码', 'copySelected') : null, it('复制整段代码', 'copyCode')].filter(Boolean);
    case 'selection': return [it('复制', 'copySelected'), it('全选本条回复', 'selectMessage')];
    default: return [];
  }
}

const copied = async (text, done) => { if (await writeClipboard(text)) tip(done, 'check'); else tip('无法复制'); };

// The picture at its natural size as PNG on the clipboard.
async function copyPicture(img) {
  if (!img.complete || !img.naturalWidth) { tip('图片正在加载，请稍后重试'); return; }
  if (!navigator.clipboard?.write || typeof ClipboardItem === 'undefined') {
    toast('无法复制图片', '当前浏览器不支持直接复制图片，请使用保存图片');
    return;
  }
  try {
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    if (!g) throw new Error('无法读取图片画布');
    g.drawImage(img, 0, 0);
    const blob = await new Promise((res, rej) => c.toBlob((b) => (b ? res(b) : rej(new Error('图片编码失败'))), 'image/png'));
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
    tip('已复制图片', 'check');
  } catch (e) {
    toast('无法复制图片', /[\u3400-\u9fff]/.test(String(e?.message)) ? e.message : '图片尚未加载完成');
  }
}

function savePicture(hit) {
  const path = hit.path;
  const name = path ? path.split(/[\\/]/).pop() : '图片.png';
  if (call('files.downloadTarget', { path, host: hit.host, name, url: path ? '' : hit.el.src }) !== undefined) return;
  const a = document.createElement('a');
  a.href = hit.el.src;
  a.download = name;
  a.click();
}

const ACTIONS = {
  openFile: (hit) => call('files.openInPane', hit.path, hit.host) ?? call('files.openFilePopout', hit.path, hit.host),
  reveal: (hit) => call('files.revealHere', hit.path, hit.host),
  download: (hit) => call('files.downloadTarget', { path: hit.path, host: hit.host }),
  copyPath: (hit) => copied(hit.path, '已复制路径'),
  popout: (hit) => {
    const t = hit.tool;
    if (/files/.test(t)) call('files.openFilesToolPopout');
    else openToolViewWindow(/browser/.test(t) ? 'browser' : 'computer');
  },
  // A thread picture opens as its own click does, among its message's pictures.
  viewPicture: (hit) => (hit.card?.gallery ? call('files.openGallery', hit.card.gallery, hit.card.index)
    : call('files.openGallery', { src: hit.el.src, path: hit.path, host: hit.host })),
  copyPicture: (hit) => copyPicture(hit.el),
  savePicture,
  openLink: (hit) => window.open(hit.href, '_blank', 'noopener'),
  copyLink: (hit) => copied(hit.href, '已复制链接'),
  copySelected: (hit) => copied(hit.selected, hit.kind === 'code' ? '已复制代码' : '已复制'),
  copyCode: (hit) => copied(hit.el.innerText, '已复制代码'),
  selectMessage: (hit) => {
    const r = document.createRange();
    r.selectNodeContents(hit.el);
    const s = getSelection();
    s.removeAllRanges();
    s.addRange(r);
  },
};

let wired = false;
export function wireContextMenu() {
  if (wired) return;
  wired = true;
  const popout = new URLSearchParams(location.search).has('popout');
  document.addEventListener('contextmenu', (e) => {
    const hit = classifyContextTarget(e.target);
    if (hit.kind === 'editable' || hit.kind === 'pass') return;
    e.preventDefault();
    const items = buildContextMenuItems(hit, ACTIONS, {
      phone: narrow.matches, popout, toolPopout: /tool/.test(new URLSearchParams(location.search).get('popout') || ''),
      localFiles: canOpenLocal(), revealLabel: revealInFolderLabel(),
    });
    if (items.length) openPopMenu('context', items, { x: e.clientX, y: e.clientY, label: '上下文操作', className: 'context-menu' });
  });
}
