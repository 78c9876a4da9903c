// The split layout on the page: which pane shows which session, where the
// panes sit, the dividers, the preset menu and the split keyboard. Pane
// instances stay with their sessions, so a pane that only moves keeps its
// scroll and folds.
import { call, emit, has, on, provideAll } from '../core/bus.js';
import {
  allPanes, createSessionPane, ensureMainPane, getActivePane, onPaneCreated, removeSessionPane, setActivePane,
} from './pane_dom.js';
import { closePopMenu, openPopMenu, popMenuOpen } from '../sheets/pop.js';
import * as L from './split_layout.js';
import { openSessionInNewWindow as openPopout, wirePopoutRegistry } from './split_popout.js';
import { isCreating, isNew, isTrust, shelf, state } from '../core/state.js';
import { splitSlotCell } from '../ui/icons.js';
import { $, h, hideUiTip, load, narrow, paneFits, setTip, storeJSON, storeSet, tip } from '../ui/ui.js';

const POPOUT = (() => { try { return new URLSearchParams(location.search).get('popout') === '1'; } catch { return false; } })();
export const isPopoutMode = () => POPOUT;

function readLayout() {
  if (POPOUT) {
    try { return L.normalizePersistedLayout(JSON.parse(sessionStorage.getItem('vesk.split.popout') || 'null')); } catch { return L.createDefaultLayout(); }
  }
  return L.normalizePersistedLayout(load('vesk.split', null));
}
let layout = L.createDefaultLayout();
let view = { preset: '1', slots: [null], focus: 0, hidden: [] };
const slotPanes = [];
let stage = null;

function persist() {
  if (POPOUT) { try { sessionStorage.setItem('vesk.split.popout', JSON.stringify(layout)); } catch { /* private mode */ } return; }
  storeJSON('vesk.split', layout);
}

const stageSize = () => ({ w: stage?.clientWidth || innerWidth, h: stage?.clientHeight || innerHeight });
// The ratios as this stage can show them: one stored on a larger window
// would leave a pane under its smallest size here (the stored one stays).
function shownRatios(l) {
  const { w, h: ht } = stageSize();
  return { ...l, colRatio: L.clampRatio(l.colRatio, w), rowRatio: L.clampRatio(l.rowRatio, ht), rightRowRatio: L.clampRatio(l.rightRowRatio, ht) };
}
const rectsOf = (l, p) => L.slotRects(shownRatios(l), p);
const rowOf = (id) => (state.overview?.sessions || []).find((r) => r.session === id || r.key === id) || null;

// Shows `id` in `pane` through the thread views; a bare title until they exist.
function showIn(pane, id) {
  if (pane.shown === id && (!id || pane.state.current === id)) return;
  pane.shown = id;
  if (id && pane.state.current === id) return;
  if (!id) {
    pane.emptySlot = true;
    if (call('thread.openEmptySlot', pane) !== undefined) return;
    pane.state.current = null;
    pane.refs.title && (pane.refs.title.textContent = '');
    pane.refs.thread?.replaceChildren();
    return;
  }
  pane.emptySlot = false;
  if (call('thread.openSession', id, null, pane) !== undefined) return;
  pane.state.current = id;
  if (pane === getActivePane() && !isNew(id) && !isCreating(id) && !POPOUT) storeSet('vesk.last', JSON.stringify(id));
  if (pane.refs.title) pane.refs.title.textContent = rowOf(id)?.title || '会话';
}

// ---- a files, browser or computer pane beside a split ----------------------

const AUX = ['filePane', 'browserPane', 'computerPane'];
let autoShut = false;  // the side bar was collapsed to make room for a side pane
let sideHeld = false;  // the user opened or shut it meanwhile: left as it is
let drawer = null;  // the side pane floating over the right edge

const openAuxEl = () => AUX.map((id) => $(id)).find((x) => x && !x.hidden && !x.classList.contains('is-full')) || null;

// The pane the open side pane belongs to: the one it was opened from; a files
// pane taken to another session goes with the pane that shows that session.
let auxOwner = null;
let auxShown = null;
function syncAuxOwner(d) {
  const el = openAuxEl();
  if (!el) { auxOwner = null; auxShown = null; return; }
  const active = getActivePane();
  const sid = d?.session;
  const showing = sid ? (active?.state.current === sid ? active : slotPanes.find((p) => p.state.current === sid)) : null;
  if (showing) auxOwner = showing;
  else if (el !== auxShown || !auxOwner || !slotPanes.includes(auxOwner)) auxOwner = active;
  auxShown = el;
}
const auxOwnerPane = () => (auxOwner && slotPanes.includes(auxOwner) ? auxOwner : getActivePane());
// While split, the session whose pane owns the side pane.
export function auxOwnerSid() {
  if (view.slots.length < 2 || !openAuxEl()) return null;
  return auxOwnerPane()?.state.current || null;
}
// While split, the state of the pane that owns the side pane.
export const auxOwnerState = () => (view.slots.length > 1 && openAuxEl() ? auxOwnerPane()?.state || null : null);
export function auxSessionTitle() {
  const id = auxOwnerSid();
  return id && !isNew(id) && !isCreating(id) ? rowOf(id)?.title || '未命名会话' : '';
}

function clearAux(el) {
  el.classList.remove('aux-drawer', 'aux-left');
  el.style.removeProperty('max-width');
  el.style.removeProperty('order');
}

// Where the open side pane goes so that the split keeps its panes: docked
// (the side bar collapsed for it when that is enough) or a drawer.
function syncAux() {
  const app = $('app');
  if (!app || POPOUT) return;
  const el = openAuxEl();
  for (const id of AUX) { const x = $(id); if (x) clearAux(x); }
  let r = { mode: 'none', autoShut: false };
  if (el && paneFits.matches && !narrow.matches) {
    const cssSide = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--side-w')) || L.SIDE_W;
    const userShut = app.classList.contains('side-shut') && !autoShut;
    const sideWidth = userShut || autoShut ? cssSide + 1 : $('side')?.offsetWidth || cssSide;
    const windowWidth = app.clientWidth - ($('sideGrip')?.offsetWidth || 0);
    const { h: ht } = stageSize();
    const preset = L.computeEffectivePreset(layout.preset, windowWidth - (userShut ? 0 : sideWidth), ht);
    const owner = Math.max(0, slotPanes.indexOf(auxOwnerPane()));
    r = L.computeAuxCoexist({ preset, windowWidth, auxOpen: true, auxWidth: el.offsetWidth, sideWidth, sideShut: userShut, ownerSlot: owner });
    if (r.autoShut && sideHeld) r = { mode: 'drawer', autoShut: false };
  }
  if (!el) sideHeld = false;
  if (r.mode === 'dock') {
    el.style.maxWidth = `${r.width}px`;
    if (r.side === 'left') { el.style.order = '-1'; el.classList.add('aux-left'); }
  } else if (r.mode === 'drawer') el.classList.add('aux-drawer');
  drawer = r.mode === 'drawer' ? el : null;
  // The drawer's scrim closes it; the files pane's own drawer keeps its own.
  const sc = $('paneScrim');
  if (sc && (drawer || sc.classList.contains('for-split'))) { sc.hidden = !drawer; sc.classList.toggle('for-split', !!drawer); }
  if (r.autoShut !== autoShut) {
    autoShut = r.autoShut;
    app.classList.toggle('split-auto-shut', autoShut);
    // Restored when the pane closes, unless the user collapsed it.
    app.classList.toggle('side-shut', autoShut);
  }
}

// The user collapsed or opened the side bar: that stands until the side pane closes.
export function onManualSideToggle() {
  if (!autoShut && !AUX.some((id) => $(id) && !$(id).hidden)) return;
  sideHeld = true;
  autoShut = false;
  $('app')?.classList.remove('split-auto-shut');
}

// Brings the panes in line with the layout.
export function syncLayout() {
  if (!stage) return;
  syncAux();
  const { w, h: ht } = stageSize();
  view = L.resolveVisibleView(layout, w, ht);
  const n = view.slots.length;
  const claimed = new Set();
  const next = [];
  // An instance already showing a slot's session keeps it.
  view.slots.forEach((sid, i) => {
    const p = allPanes().find((x) => !claimed.has(x) && sid && x.state.current === sid);
    if (p) { next[i] = p; claimed.add(p); }
  });
  view.slots.forEach((sid, i) => {
    if (next[i]) return;
    let p = slotPanes[i] && !claimed.has(slotPanes[i]) && !slotPanes[i].disposed ? slotPanes[i] : null;
    if (!p) p = allPanes().find((x) => !claimed.has(x) && x.id === 'main') || allPanes().find((x) => !claimed.has(x)
      && !view.hidden.includes(x.state.current));
    if (!p) p = createSessionPane(undefined, i, !sid);
    next[i] = p;
    claimed.add(p);
  });
  for (const p of allPanes()) {
    if (claimed.has(p)) continue;
    if (p.id !== 'main' && !view.hidden.includes(p.state.current)) removeSessionPane(p);
    else p.root.hidden = true;
  }
  slotPanes.length = 0;
  slotPanes.push(...next);
  const rects = rectsOf(layout, view.preset);
  next.forEach((p, i) => {
    p.slotIdx = i;
    p.state.slotIdx = i;
    p.root.hidden = false;
    const r = rects[i];
    Object.assign(p.root.style, { position: 'absolute', left: `${r.x * 100}%`, top: `${r.y * 100}%`,
      width: `calc(${r.w * 100}% - ${r.x + r.w < 1 ? 1 : 0}px)`, height: `calc(${r.h * 100}% - ${r.y + r.h < 1 ? 1 : 0}px)` });
    p.root.dataset.slot = String(i);
    showIn(p, view.slots[i]);
    headerFor(p, i);
  });
  stage.dataset.preset = view.preset;
  document.documentElement.classList.toggle('split-active', n > 1);
  document.documentElement.classList.toggle('split-capable', L.canSplit(w, ht));
  const focusPane = next[Math.min(view.focus, n - 1)];
  if (focusPane && focusPane !== getActivePane()) setActivePane(focusPane);
  dividers();
  // Panes hidden or shown by the layout lose or get their own streams now,
  // not at the next overview.
  if (has('live.syncPaneStreams')) call('live.syncPaneStreams', false);
  emit('render:side');
}

function headerFor(p, i) {
  const { refs } = p;
  const n = view.slots.length;
  const topRight = L.topRightSlot(view.preset);
  if (refs.splitBtn) {
    refs.splitBtn.hidden = i !== topRight;
    const label = n > 1 ? `分屏布局（${L.presetMeta(view.preset).label}）` : '分屏布局';
    // The page's own tip, which leaves when the menu opens (a native one would stay over it).
    if (refs.splitBtn.dataset.tip !== label) setTip(refs.splitBtn, label);
  }
  if (refs.mainClosePaneBtn) refs.mainClosePaneBtn.hidden = n === 1 || i === topRight;
  if (refs.menu) refs.menu.hidden = i !== 0;
}

// ---- dividers ---------------------------------------------------------------

// Kept across redraws: a drag redraws the layout on every move, and the
// dragged divider holds the pointer capture.
function dividers() {
  const p = view.preset;
  const want = new Map();
  const shown = shownRatios(layout);
  const c = shown.colRatio;
  const r = shown.rowRatio;
  if (['2', '3', '4'].includes(p)) want.set('colRatio', ['col', '拖动调整左右分栏宽度，双击恢复均分', { left: `calc(${c * 100}% - 3px)`, top: 0, bottom: 0, right: '' }]);
  if (['2v', '4'].includes(p)) want.set('rowRatio', ['row', '拖动调整上下分栏高度，双击恢复均分', { top: `calc(${r * 100}% - 3px)`, left: 0, right: 0, bottom: '' }]);
  if (p === '3') want.set('rightRowRatio', ['row', '拖动调整右侧上下分栏高度，双击恢复均分', { top: `calc(${shown.rightRowRatio * 100}% - 3px)`, left: `${c * 100}%`, right: 0, bottom: '' }]);
  const have = new Map();
  for (const d of stage.querySelectorAll(':scope > .split-div')) {
    if (want.has(d.dataset.key) && !have.has(d.dataset.key)) have.set(d.dataset.key, d); else d.remove();
  }
  for (const [key, [axis, title, style]] of want) {
    let d = have.get(key);
    if (!d) {
      d = h('div', { class: `split-div ${axis}`, title, dataset: { key } });
      d.addEventListener('pointerdown', (e) => dragDivider(e, d, axis, key));
      d.addEventListener('dblclick', () => { layout[key] = 0.5; persist(); syncLayout(); tip('已恢复默认分栏比例'); });
      stage.append(d);
    }
    Object.assign(d.style, style);
  }
}

function dragDivider(e, d, axis, key) {
  e.preventDefault();
  d.setPointerCapture?.(e.pointerId);
  const box = stage.getBoundingClientRect();
  const bubble = h('div', { class: 'split-ratio' });
  stage.append(bubble);
  const move = (ev) => {
    const total = axis === 'col' ? box.width : box.height;
    const at = axis === 'col' ? ev.clientX - box.left : ev.clientY - box.top;
    layout[key] = L.clampRatio(at / total, total);
    const a = Math.round(layout[key] * 100);
    bubble.textContent = `${a}% / ${100 - a}%`;
    syncLayout();
  };
  const up = () => {
    d.removeEventListener('pointermove', move);
    bubble.remove();
    persist();
  };
  d.addEventListener('pointermove', move);
  d.addEventListener('pointerup', up, { once: true });
  d.addEventListener('pointercancel', up, { once: true });
}

// ---- opening and changing -----------------------------------------------------

function commit(next, tipText) {
  layout = next;
  persist();
  syncLayout();
  if (tipText) tip(tipText);
}

export const isSplitActive = () => view.slots.length > 1;
export const canSplitNow = () => { const { w, h: ht } = stageSize(); return L.canSplit(w, ht); };

export function openSessionInFocus(id) {
  syncFocusFromPane();
  const r = L.openSessionInLayout(layout, id, 'focus');
  commit(r.layout, r.tip);
  return true;
}
export function openSessionInOtherSplit(id) {
  if (!canSplitNow()) { tip('窗口太窄，拉宽后可使用分屏'); return false; }
  syncFocusFromPane();
  commit(L.openSessionInLayout(layout, id, 'other').layout);
  return true;
}
export function openSessionInSplitDirection(id, dir) {
  const { w, h: ht } = stageSize();
  const r = L.openSessionInDirection(layout, id, dir, w, ht);
  if (r.refused) { tip(r.refused); return false; }
  commit(r.layout);
  return true;
}
export function setSplitPreset(p) {
  const { w, h: ht } = stageSize();
  if (p !== '1' && !L.presetFits(p, w, ht)) { tip('窗口太小，无法切换该布局'); return false; }
  syncFocusFromPane();
  commit(L.applyPreset(layout, p));
  return true;
}
export function closePaneSlot(i) { commit(L.closeSlotInLayout(layout, i)); }
export function focusSlot(i) {
  const p = slotPanes[i];
  if (!p) return;
  layout.focus = i;
  persist();
  setActivePane(p, true);
}
export function badgeForSession(id) {
  if (view.slots.length < 2) return null;
  const i = view.slots.indexOf(id);
  return i < 0 ? null : { label: L.slotLabels(view.preset)[i], position: L.slotPositionNames(view.preset)[i], slot: i };
}
export const visibleSessions = () => view.slots.filter(Boolean);
// A pane instance or its state.
const slotOf = (pane) => slotPanes.findIndex((x) => x === pane || x.state === pane);

// The focused pane may have been changed by a click inside it.
function syncFocusFromPane() {
  const i = slotPanes.indexOf(getActivePane());
  if (i >= 0) layout.focus = i;
  // A pane that opened another session by itself (a link, the hash) shows it now.
  slotPanes.forEach((p, k) => { if (p.state.current && p.state.current !== layout.slots[k] && k < view.slots.length && !view.hidden.length) layout.slots[k] = p.state.current; });
}

// A session in a window of its own (the registry counts them against the limit).
export const openSessionInNewWindow = (id) => openPopout(id);

export function openSplitMenu(anchor) {
  const { w, h: ht } = stageSize();
  const items = L.PRESET_IDS.map((p) => {
    const fits = p === '1' || L.presetFits(p, w, ht);
    return { label: L.presetMeta(p).label, check: L.normalizePreset(layout.preset) === p, disabled: !fits, act: `preset-${p}`,
      hint: p === '1' ? '' : L.presetMissing(p, w, ht), run: () => setSplitPreset(p) };
  });
  const cur = getActivePane()?.state.current;
  openPopMenu({ id: 'split', anchor, label: '分屏布局', items: [...items, 'sep',
    { label: '在新窗口打开', act: 'window', disabled: !cur, run: () => openSessionInNewWindow(cur) }] });
}
export const closeSplitMenu = () => { if (popMenuOpen('split')) closePopMenu(); };
export const splitMenuOpen = () => popMenuOpen('split');

// ---- dropping a dragged row onto the conversation area --------------------------

let drop = null;

// The zone under the pointer for a dragged session, or null.
export function computeSplitDropZone(x, y, id) {
  if (!stage) return null;
  const box = stage.getBoundingClientRect();
  if (x < box.left || x > box.right || y < box.top || y > box.bottom) return null;
  const { w, h: ht } = stageSize();
  if (view.slots.length === 1) {
    const rows = L.presetFits('2v', w, ht);
    const cols = L.presetFits('2', w, ht);
    const fy = (y - box.top) / box.height;
    const fx = (x - box.left) / box.width;
    if (rows && fy < 0.22) return { kind: 'dir', dir: 'top', label: '松手在上方分屏', rect: { x: 0, y: 0, w: 1, h: 0.5 } };
    if (rows && fy > 0.78) return { kind: 'dir', dir: 'bottom', label: '松手在下方分屏', rect: { x: 0, y: 0.5, w: 1, h: 0.5 } };
    if (cols) return fx < 0.5 ? { kind: 'dir', dir: 'left', label: '松手在左侧分屏', rect: { x: 0, y: 0, w: 0.5, h: 1 } }
      : { kind: 'dir', dir: 'right', label: '松手在右侧分屏', rect: { x: 0.5, y: 0, w: 0.5, h: 1 } };
    if (rows) return fy < 0.5 ? { kind: 'dir', dir: 'top', label: '松手在上方分屏', rect: { x: 0, y: 0, w: 1, h: 0.5 } }
      : { kind: 'dir', dir: 'bottom', label: '松手在下方分屏', rect: { x: 0, y: 0.5, w: 1, h: 0.5 } };
    return null;
  }
  const rects = rectsOf(layout, view.preset);
  const fx = (x - box.left) / box.width;
  const fy = (y - box.top) / box.height;
  const slot = rects.findIndex((r) => fx >= r.x && fx <= r.x + r.w && fy >= r.y && fy <= r.y + r.h);
  if (slot < 0) return null;
  const cur = view.slots[slot];
  if (cur === id) return null;
  const at = view.slots.indexOf(id);
  const rect = rects[slot];
  if (!cur) return { kind: 'fill', slot, label: '松手填入此分栏', rect };
  if (at >= 0) return { kind: 'swap', slot, from: at, label: '松手互换分栏位置', rect };
  // The outer 30% of the pane's sides add a pane (or say why they cannot).
  const side = view.preset === L.normalizePreset(layout.preset) ? L.edgeOf(rect, fx, fy, w, ht) : null;
  const edge = side ? L.edgeDropZone(view.preset, slot, side, w, ht) : null;
  if (edge?.kind === 'grow') {
    const next = L.growLayoutForDrop(layout, edge.to, edge.cell, id);
    return { ...edge, slot, layout: next, rect: rectsOf(next, edge.to)[next.focus] };
  }
  if (edge) return { ...edge, slot, rect };
  const more = view.preset !== '4' && L.presetFits(view.preset === '3' ? '4' : '3', w, ht);
  return { kind: 'replace', slot, label: '松手替换此分栏', hint: more ? '拖至边缘可新增分栏，按 Esc 取消' : '按 Esc 取消', rect };
}

function applySplitDrop(z, id) {
  if (!z || z.kind === 'limit') return;
  if (z.kind === 'grow') { commit(z.layout); return; }
  if (z.kind === 'dir') {
    const cur = view.slots[0];
    const first = z.dir === 'left' || z.dir === 'top';
    const next = L.applyPreset({ ...layout, preset: '1' }, z.dir === 'top' || z.dir === 'bottom' ? '2v' : '2');
    next.slots = first ? [id, cur === id ? null : cur, null, null] : [cur === id ? id : cur, cur === id ? null : id, null, null];
    next.focus = cur === id ? 0 : first ? 0 : 1;
    commit(next);
  } else if (z.kind === 'swap') {
    const next = { ...layout, slots: [...layout.slots] };
    [next.slots[z.slot], next.slots[z.from]] = [next.slots[z.from], next.slots[z.slot]];
    next.focus = z.slot;
    commit(next);
  } else commit(L.fillSlotInLayout(layout, z.slot, id));
}

function dragMove(x, y, id, title) {
  const z = computeSplitDropZone(x, y, id);
  if (!z) { dragClear(); return false; }
  if (!drop) drop = { card: h('div', { class: 'split-drop' }) };
  drop.zone = z;
  drop.id = id;
  const c = drop.card;
  if (!c.isConnected) stage.append(c);
  Object.assign(c.style, { left: `calc(${z.rect.x * 100}% + 8px)`, top: `calc(${z.rect.y * 100}% + 8px)`,
    width: `calc(${z.rect.w * 100}% - 16px)`, height: `calc(${z.rect.h * 100}% - 16px)` });
  c.replaceChildren(dropCell(z), h('b', null, z.label), h('span', null, `「${title || '未命名会话'}」`), h('small', null, z.hint || '按 Esc 取消'));
  c.classList.toggle('limit', z.kind === 'limit');
  return true;
}
// The layout the drop makes (or, for a refusal, the one shown) with the dragged session's cell lit.
function dropCell(z) {
  if (z.kind === 'dir') return splitSlotCell(z.dir === 'top' || z.dir === 'bottom' ? '2v' : 2, z.dir === 'left' || z.dir === 'top' ? 0 : 1);
  if (z.kind === 'grow') return splitSlotCell(L.slotCountFor(z.to), z.layout.focus);
  return splitSlotCell(view.preset === '2v' ? '2v' : view.slots.length, z.slot);
}
function dragClear() { drop?.card.remove(); drop = null; }
function dragDrop() {
  const d = drop;
  dragClear();
  if (!d) return false;
  applySplitDrop(d.zone, d.id);
  return true;
}

// ---- wiring -----------------------------------------------------------------

// A press on an element's own scroll bar (its box beyond the client area).
function onScrollBar(e) {
  const t = e.target;
  if (!(t instanceof Element)) return false;
  const r = t.getBoundingClientRect();
  const x = e.clientX - r.left - t.clientLeft;
  const y = e.clientY - r.top - t.clientTop;
  return (t.scrollHeight > t.clientHeight && x >= t.clientWidth) || (t.scrollWidth > t.clientWidth && y >= t.clientHeight);
}

function wirePane(p) {
  // Dragging another pane's scroll bar reads it without focusing it; the
  // scroller the press focuses says nothing either.
  let barPress = null;
  // The layout's own controls act on the layout, not on their pane: neither
  // a press nor the focus it gives the button moves the focus there.
  const layoutControl = (t) => !!t.closest?.('.split-div, [data-ref="splitBtn"], [data-ref="menu"]');
  p.root.addEventListener('pointerdown', (e) => {
    barPress = onScrollBar(e) ? e.target : null;
    if (barPress || layoutControl(e.target)) return;
    if (getActivePane() !== p) { setActivePane(p); const i = slotPanes.indexOf(p); if (i >= 0) { layout.focus = i; persist(); } }
  }, true);
  addEventListener('pointerup', () => { barPress = null; }, true);
  p.root.addEventListener('focusin', (e) => {
    if ((barPress && e.target === barPress) || layoutControl(e.target)) return;
    if (getActivePane() !== p) { setActivePane(p); const i = slotPanes.indexOf(p); if (i >= 0) { layout.focus = i; persist(); } }
  });
  p.refs.splitBtn?.addEventListener('click', (e) => {
    e.stopPropagation();
    hideUiTip();
    if (splitMenuOpen()) closeSplitMenu(); else openSplitMenu(e.currentTarget);
  });
  p.refs.mainClosePaneBtn?.addEventListener('click', (e) => { e.stopPropagation(); closePaneSlot(slotPanes.indexOf(p)); });
}

function keys(e) {
  if (e.target.closest?.('#browserPane, #computerPane')) return;
  const mod = e.metaKey || e.ctrlKey;
  if (mod && e.key === '\\') {
    e.preventDefault();
    setSplitPreset(view.slots.length > 1 ? '1' : '2');
    getActivePane()?.refs.input?.focus({ preventScroll: true });
    return;
  }
  if (mod && e.altKey && e.key.startsWith('Arrow')) {
    const dir = e.key.slice(5).toLowerCase();
    const to = L.adjacentSlotInDirection(layout, slotPanes.indexOf(getActivePane()), dir, view.preset);
    if (to >= 0) { e.preventDefault(); focusSlot(to); }
    return;
  }
  if ((e.altKey || e.metaKey) && !e.ctrlKey && /^[1-4]$/.test(e.key)) {
    const i = Number(e.key) - 1;
    if (i < view.slots.length) { e.preventDefault(); focusSlot(i); }
  }
}

export function wireSplit() {
  wirePopoutRegistry();
  const main = ensureMainPane();
  stage = $('splitPanes') || main?.root.parentElement;
  if (!stage) return;
  layout = readLayout();
  if (!layout.slots[0] && !POPOUT) {
    const last = load('vesk.last', null);
    if (typeof last === 'string') layout.slots[0] = last;
  }
  if (POPOUT) {
    const id = decodeURIComponent(location.hash.slice(1));
    if (id) layout = { ...L.createDefaultLayout(), slots: [id, null, null, null] };
  }
  onPaneCreated(wirePane);
  wirePane(main);
  document.addEventListener('keydown', keys);
  let t = 0;
  const ro = new ResizeObserver(() => { cancelAnimationFrame(t); t = requestAnimationFrame(syncLayout); });
  ro.observe(stage);
  on('split:overview', onOverviewUpdated);
  on('aux:changed', (d) => { syncAuxOwner(d); syncLayout(); });
  $('paneScrim')?.addEventListener('click', () => {
    if (drawer?.id === 'browserPane') call('browser.close');
    else if (drawer?.id === 'computerPane') call('computer.close');
  });
  syncLayout();
}

// Sessions that left every host leave the layout.
export function onOverviewUpdated() {
  const rows = state.overview?.sessions;
  if (!rows) return;
  // Archived sessions opened read-only (the shelf) are in no host's list but
  // stay, and so does a trust card still asked or shown.
  const r = L.pruneMissingFromLayout(layout, (id) => isNew(id) || isCreating(id) || shelf.has(id) || rows.some((x) => x.session === id || x.key === id)
    || (isTrust(id) && (!!call('create.trustOf', id) || allPanes().some((p) => p.state.current === id)))
    || allPanes().some((p) => p.state.current === id && p.readOnly));
  if (r.changed) commit(r.layout);
}

provideAll({
  'split.isPopout': isPopoutMode,
  'split.isActive': isSplitActive,
  'split.canSplit': canSplitNow,
  'split.canDir': (dir) => { const { w, h: ht } = stageSize(); return !L.openSessionInDirection(layout, '\u0000', dir, w, ht).refused; },
  'split.badgeFor': badgeForSession,
  'split.openFocus': openSessionInFocus,
  'split.openOther': openSessionInOtherSplit,
  'split.openDirection': openSessionInSplitDirection,
  'split.openWindow': openSessionInNewWindow,
  'split.closeSlot': closePaneSlot,
  'split.focusSlot': focusSlot,
  'split.effectivePreset': () => view.preset,
  'split.visibleSlots': () => [...view.slots],
  // The stored slot of a session the window keeps in a hidden pane, else -1.
  'split.hiddenSlotOf': (id) => (id && view.hidden.includes(id) ? L.visibleSlots(layout).indexOf(id) : -1),
  'split.replacePaneSession': (pane, id) => { const i = slotOf(pane); if (i >= 0) { slotPanes[i].shown = id; commit(L.fillSlotInLayout(layout, i, id)); } },
  'split.replaceSlotSession': (i, id) => commit(L.fillSlotInLayout(layout, i, id)),
  'split.focusSessionIfVisible': (id) => { const i = view.slots.indexOf(id); if (i < 0) return false; focusSlot(i); return true; },
  'split.onMainSession': (id, pane = getActivePane()) => {
    const i = slotOf(pane);
    if (pane && id && !isNew(id)) pane.emptySlot = false;
    if (i >= 0 && layout.slots[i] !== id) { layout.slots[i] = id; slotPanes[i].shown = id; persist(); emit('render:side'); }
  },
  'split.onSessionsDeleted': () => onOverviewUpdated(),
  // A slot of a split layout left without a session: {slots, cell} for its
  // layout icon, else null.
  'split.emptySlotOf': (paneState) => {
    const i = slotPanes.findIndex((x) => x.state === paneState);
    return i >= 0 && slotPanes[i].emptySlot && view.slots.length > 1 ? { slots: view.slots.length, cell: i } : null;
  },
  // What the boot opened (the address, the last session) is the focused slot's session.
  'split.onBootReady': () => {
    const p = getActivePane();
    const i = slotPanes.indexOf(p);
    if (i >= 0 && p.state.current && p.state.current !== layout.slots[i]) { layout.slots[i] = p.state.current; p.shown = p.state.current; persist(); }
    syncLayout();
  },
  'split.onManualSideToggle': onManualSideToggle,
  'split.syncLayout': syncLayout,
  'split.isAuxDrawer': () => !!drawer,
  'split.auxOwnerSid': auxOwnerSid,
  'split.auxOwnerState': auxOwnerState,
  'split.auxSessionTitle': auxSessionTitle,
  'split.dragMove': dragMove,
  'split.dragDrop': dragDrop,
  'split.dragClear': dragClear,
});
