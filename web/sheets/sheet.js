// Bottom sheets and dialogs: one layer (`sheet` with `sheetCard`) whose
// title and content the owner of each kind draws. Owners register a kind
// once and open it by name; the card is redrawn by reconciling, so typed
// text and scroll positions survive a refresh pushed by the service.
import { call, emit, provideAll } from '../core/bus.js';
import { icon } from '../ui/icons.js';
import { menuBus } from './menu_bus.js';
import { setShellZoomable } from '../core/shell.js';
import { $, SLOW, EASE, h, morph, narrow, still } from '../ui/ui.js';
import { closeQuota, openQuota, positionQuota, quotaContent, quotaOpen, renderQuota, wireQuota } from '../side/quota_pop.js';

export { closeQuota, openQuota, positionQuota, quotaOpen, renderQuota };

export const SHEET_TITLES = {
  move: '移到', rename: '重命名会话', 'delete-session': '删除会话', 'archived-menu': '已归档会话', 'entry-rename': '重命名',
  quota: '用量', 'new-host': '选择主机', 'new-folder': '选择文件夹', 'new-group': '选择分类', 'group-pick': '移到分类',
  'group-menu': '分类操作', 'group-new': '新建分类', 'group-rename': '重命名分类', 'group-projects': '绑定文件夹',
  'group-manage': '管理分类', model: '模型', 'handoff-confirm': '切换电脑并续聊', files: '文件', file: '文件',
  hosts: '显示哪台主机的会话', profile: '个人资料', 'device-confirm': '授权新设备', 'join-group': '加入已有主机组',
  'vesk-update': '更新', 'power-sleep': '立即睡眠', 'power-unlock': '解锁电脑', 'power-bio-enroll': '开启指纹解锁',
  'power-auth': '授权电脑', 'settings-pick': '选择', changes: '本轮修改', share: '发送到会话',
};

const registry = new Map();
let kind = null;
let shownKind = null; // the kind whose layer is on screen (for the entry animation)

export const sheetKind = () => kind;

// spec: {body(), title?, back?, backTitle?, actions?, full?, cardClass?, onClose?, onRefresh?}
export function registerSheet(k, spec) {
  registry.set(k, spec);
  return () => { if (registry.get(k) === spec) registry.delete(k); };
}
export function registerSheets(map) {
  const undo = Object.entries(map).map(([k, spec]) => registerSheet(k, spec));
  return () => undo.forEach((u) => u());
}

const value = (v, spec) => (typeof v === 'function' ? v.call(spec) : v);

export function sheetTitle(k, spec = registry.get(k)) {
  const t = spec ? value(spec.title, spec) : null;
  return t ?? SHEET_TITLES[k] ?? '';
}

// Draws the open kind into the card; nothing when no sheet is open.
export function renderSheet() {
  const root = $('sheet');
  const card = $('sheetCard');
  if (!root || !card || !kind) return false;
  const spec = registry.get(kind);
  if (!spec) { closeSheet(); return false; }
  const back = value(spec.back, spec);
  const head = h('header', { class: 'sheet-head' },
    typeof back === 'function'
      ? h('button', { class: 'sheet-back icon-btn', type: 'button', 'aria-label': '返回', title: value(spec.backTitle, spec) || null, onclick: () => back() }, icon('left'))
      : null,
    h('h2', { class: 'sheet-title', id: 'sheetTitle' }, sheetTitle(kind, spec)),
    h('span', { class: 'sheet-actions' }, value(spec.actions, spec) || null),
    h('button', { class: 'sheet-close icon-btn', type: 'button', 'aria-label': '关闭', onclick: () => closeSheet() }, icon('cross')));
  const body = h('div', { class: 'sheet-body' }, value(spec.body, spec) ?? null);
  card.className = ['sheet-card', value(spec.cardClass, spec), value(spec.full, spec) ? 'full' : ''].filter(Boolean).join(' ');
  card.setAttribute('role', 'dialog');
  card.setAttribute('aria-modal', 'true');
  card.setAttribute('aria-labelledby', 'sheetTitle');
  card.dataset.kind = kind;
  morph(card, [head, body]);
  syncZoom();
  return true;
}

export function openSheet(k) {
  if (!registry.has(k)) return false;
  // A phone's keyboard closes with the field that had focus.
  const f = document.activeElement;
  if (f && f !== document.body && typeof f.blur === 'function') f.blur();
  menuBus.closeAll('sheet');
  const fresh = kind !== k || shownKind === null;
  kind = k;
  const root = $('sheet');
  if (root) root.hidden = false;
  renderSheet();
  if (fresh && root && !still.matches) {
    const card = $('sheetCard');
    root.animate?.([{ opacity: 0 }, { opacity: 1 }], { duration: SLOW, easing: EASE });
    if (narrow.matches) card?.animate?.([{ transform: 'translateY(24px)' }, { transform: 'none' }], { duration: SLOW, easing: EASE });
  }
  shownKind = k;
  emit('sheet:opened', { kind: k });
  return true;
}

export function closeSheet() {
  if (!kind) return false;
  const k = kind;
  const spec = registry.get(k);
  kind = null;
  shownKind = null;
  const root = $('sheet');
  if (root) {
    const done = () => { if (!kind) { root.hidden = true; $('sheetCard')?.replaceChildren(); } };
    const a = !still.matches && root.animate?.([{ opacity: 1 }, { opacity: 0 }], { duration: SLOW, easing: EASE });
    if (a) a.onfinish = done; else done();
  }
  try { spec?.onClose?.(); } catch { /* an owner's clean-up must not keep the sheet open */ }
  call('files.closeFileMenu');
  emit('sheet:closed', { kind: k });
  syncZoom();
  return true;
}

// Escape and the back gesture step back inside a sheet that has a way back.
export function sheetBack() {
  const spec = kind ? registry.get(kind) : null;
  const back = spec ? value(spec.back, spec) : null;
  if (typeof back !== 'function') return false;
  back();
  return true;
}

// An open sheet redraws when the service pushes a change.
export function refreshSheet() {
  if (!kind) return;
  const spec = registry.get(kind);
  if (spec?.onRefresh) spec.onRefresh(); else renderSheet();
}

// Pinch zoom only while a file preview shows, in the sheet or the file pane.
export function syncZoom() {
  if (typeof document === 'undefined') return;
  const inSheet = !!kind && !!$('sheetCard')?.querySelector('.file-preview');
  const inPane = !!$('filePane') && !$('filePane').hidden && !!$('filePane').querySelector('.file-preview');
  setShellZoomable(inSheet || inPane);
}

let wired = false;
export function wireSheet() {
  if (wired) return;
  wired = true;
  $('sheet')?.addEventListener('click', (e) => { if (e.target === $('sheet')) closeSheet(); });
  wireQuota();
}

registerSheet('quota', { body: () => quotaContent(), cardClass: 'quota-sheet' });

provideAll({
  'sheet.kind': sheetKind,
  'sheet.render': renderSheet,
  'sheet.renderQuota': renderQuota,
  'sheet.open': openSheet,
  'sheet.close': closeSheet,
  'sheet.syncZoom': syncZoom,
});
