// The split layout as data: presets, what fits a stage, and every change of
// the layout record. Pure functions; `split` applies them to the page.

export const MIN_W = 400;
export const MIN_H = 320;
export const DIVIDER = 1;
export const MAX_SLOTS = 4;

const PRESETS = {
  1: { id: '1', label: '单屏', slots: 1, cols: 1, rows: 1, names: [], badges: [] },
  2: { id: '2', label: '左右 2 分', slots: 2, cols: 2, rows: 1, names: ['左栏', '右栏'], badges: ['左', '右'] },
  '2v': { id: '2v', label: '上下 2 分', slots: 2, cols: 1, rows: 2, names: ['上栏', '下栏'], badges: ['上', '下'] },
  3: { id: '3', label: '左 1 右 2', slots: 3, cols: 2, rows: 2, names: ['左栏', '右上', '右下'], badges: ['1', '2', '3'] },
  4: { id: '4', label: '2×2 四分屏', slots: 4, cols: 2, rows: 2, names: ['左上', '右上', '左下', '右下'], badges: ['1', '2', '3', '4'] },
};
export const PRESET_IDS = ['1', '2', '2v', '3', '4'];
const ALIASES = { '2h': '2', '1+2': '3', '2x2': '4' };

export function normalizePreset(p) {
  const s = String(p ?? '');
  if (PRESETS[s]) return s;
  return ALIASES[s] || '1';
}
export const presetMeta = (p) => PRESETS[normalizePreset(p)];
export const slotCountFor = (p) => presetMeta(p).slots;
export const topRightSlot = (p) => (['1', '2v'].includes(normalizePreset(p)) ? 0 : 1);
export const slotLabels = (p) => presetMeta(p).badges;
export const slotPositionNames = (p) => presetMeta(p).names;

// Every pane gets at least 400 × 320 px.
export function presetFits(p, w, h) {
  const m = presetMeta(p);
  return w >= m.cols * MIN_W + (m.cols - 1) * DIVIDER && h >= m.rows * MIN_H + (m.rows - 1) * DIVIDER;
}

// What a preset that does not fit lacks, as the preset menu says it: the
// width when its columns do not fit (judged as the fit is), else the height.
export function presetMissing(p, w, h) {
  if (presetFits(p, w, h)) return '';
  const m = presetMeta(p);
  return w < m.cols * MIN_W + (m.cols - 1) * DIVIDER ? '需更宽' : '窗口偏小';
}

export function computeEffectivePreset(wanted, w, h) {
  const p = normalizePreset(wanted);
  if (presetFits(p, w, h)) return p;
  if (p === '3' || p === '4') {
    if (presetFits('2', w, h)) return '2';
    if (presetFits('2v', w, h)) return '2v';
  }
  return '1';
}
export const canSplit = (w, h) => presetFits('2', w, h) || presetFits('2v', w, h);

export function clampRatio(r, total) {
  const v = Number.isFinite(r) ? r : 0.5;
  if (!(total > 0)) return Math.min(0.75, Math.max(0.25, v));
  if (total <= 2 * MIN_W) return 0.5;
  const lo = Math.max(0.2, Math.min(0.5, MIN_W / total));
  return Math.min(1 - lo, Math.max(lo, v));
}

export const createDefaultLayout = () =>
  ({ preset: '1', focus: 0, slots: [null, null, null, null], colRatio: 0.5, rowRatio: 0.5, rightRowRatio: 0.5 });

const storedRatio = (v) => (Number.isFinite(v) ? Math.min(0.8, Math.max(0.2, v)) : 0.5);
export function normalizePersistedLayout(raw) {
  const l = createDefaultLayout();
  if (!raw || typeof raw !== 'object') return l;
  l.preset = normalizePreset(raw.preset);
  const slots = Array.isArray(raw.slots) ? raw.slots : [];
  l.slots = [0, 1, 2, 3].map((i) => (typeof slots[i] === 'string' && slots[i] ? slots[i] : null));
  const n = slotCountFor(l.preset);
  const f = Number(raw.focus);
  l.focus = Number.isInteger(f) && f >= 0 && f < n ? f : 0;
  l.colRatio = storedRatio(raw.colRatio);
  l.rowRatio = storedRatio(raw.rowRatio);
  l.rightRowRatio = storedRatio(raw.rightRowRatio);
  return l;
}

const copy = (l) => ({ ...l, slots: [...l.slots] });
const axes = (p) => ({ col: ['2', '3', '4'].includes(p), row: ['2v', '4'].includes(p), right: p === '3' });

// A new preset: ratios of a new axis reset, sessions kept where they can stay.
export function applyPreset(layout, preset) {
  const next = copy(layout);
  const from = normalizePreset(layout.preset);
  const to = normalizePreset(preset);
  if (from === to) return next;
  next.preset = to;
  const a = axes(from);
  const b = axes(to);
  if (from === '1' || to === '1' || (b.col && !a.col)) next.colRatio = 0.5;
  if (from === '1' || to === '1' || (b.row && !a.row)) next.rowRatio = 0.5;
  if (from === '1' || to === '1' || (b.right && !a.right)) next.rightRowRatio = 0.5;
  const nFrom = slotCountFor(from);
  const nTo = slotCountFor(to);
  const visible = next.slots.slice(0, nFrom);
  if (nTo < nFrom) {
    const focused = visible[layout.focus] ?? null;
    const kept = visible.slice(0, nTo);
    if (layout.focus >= nTo && focused) kept[nTo - 1] = focused;
    next.slots = [...kept, ...Array(MAX_SLOTS - nTo).fill(null)];
    const f = Math.min(layout.focus, nTo - 1);
    next.focus = next.slots[f] ? f : Math.max(0, next.slots.findIndex((s, i) => s && i < nTo));
  } else {
    const seen = new Set();
    next.slots = next.slots.map((s, i) => {
      if (i >= nFrom || !s || seen.has(s)) return null;
      seen.add(s);
      return s;
    });
    next.focus = nTo > nFrom ? nFrom : Math.min(layout.focus, nTo - 1);
  }
  return next;
}

export const visibleSlots = (l) => l.slots.slice(0, slotCountFor(l.preset));

// Opening a session: "focus" (a plain click) or "other" (into another pane).
// Answers { layout, tip }.
export function openSessionInLayout(layout, id, mode = 'focus') {
  const next = copy(layout);
  const n = slotCountFor(next.preset);
  const at = visibleSlots(next).indexOf(id);
  if (mode === 'focus') {
    if (at >= 0) {
      next.focus = at;
      return { layout: next, tip: n > 1 ? `已切换到「${slotPositionNames(next.preset)[at]}」栏` : null };
    }
    next.slots[next.focus] = id;
    return { layout: next, tip: null };
  }
  if (n === 1) {
    const cur = next.slots[0];
    const out = applyPreset(next, '2');
    out.slots[0] = cur;
    out.slots[1] = cur === id ? null : id;
    out.focus = 1;
    return { layout: out, tip: null };
  }
  if (at >= 0) { next.focus = at; return { layout: next, tip: null }; }
  const empty = visibleSlots(next).indexOf(null);
  const slot = empty >= 0 ? empty : (next.focus + 1) % n;
  next.slots[slot] = id;
  next.focus = slot;
  return { layout: next, tip: null };
}

// Splitting towards one side. Answers { layout } or { refused: text }.
export function openSessionInDirection(layout, id, dir, w = Infinity, h = Infinity) {
  const vertical = dir === 'top' || dir === 'bottom';
  const p = normalizePreset(layout.preset);
  const n = slotCountFor(p);
  if (n >= MAX_SLOTS && !visibleSlots(layout).includes(id)) return { refused: '最多同时分屏 4 个会话' };
  if (n === 1 || n === 2) {
    const target = vertical ? '2v' : '2';
    if (n === 1 || visibleSlots(layout).includes(id)) {
      if (!presetFits(target, w, h)) return { refused: vertical ? '窗口太矮，无法上下分屏' : '窗口太窄，无法左右分屏' };
      const others = visibleSlots(layout).filter((s) => s && s !== id);
      const other = others[0] ?? null;
      const next = applyPreset({ ...copy(layout), preset: '1' }, target);
      const first = dir === 'left' || dir === 'top';
      next.slots = [first ? id : other, first ? other : id, null, null];
      next.focus = first ? 0 : 1;
      next.colRatio = 0.5;
      next.rowRatio = 0.5;
      return { layout: next };
    }
    if (!presetFits('3', w, h)) return { refused: vertical ? '窗口太矮，无法上下分屏' : '窗口太窄，无法左右分屏' };
    const [a, b] = visibleSlots(layout);
    const next = applyPreset(layout, '3');
    // Existing panes keep the left or the top.
    next.slots = dir === 'left' ? [id, a, b, null] : [a, b, id, null];
    next.focus = next.slots.indexOf(id);
    next.rightRowRatio = 0.5;
    return { layout: next };
  }
  if (!presetFits('4', w, h)) return { refused: '当前窗口高度或宽度不足以新增分栏' };
  const next = applyPreset(layout, '4');
  const [l, tr, br] = visibleSlots(layout);
  next.slots = [l, tr, br, id];
  next.focus = 3;
  return { layout: next };
}

export function fillSlotInLayout(layout, slot, id) {
  const next = copy(layout);
  const was = visibleSlots(next).indexOf(id);
  if (was >= 0 && was !== slot) next.slots[was] = null;
  next.slots[slot] = id;
  next.focus = slot;
  return next;
}

// Closing a slot shrinks the preset by one pane.
export function closeSlotInLayout(layout, slot) {
  const p = normalizePreset(layout.preset);
  const n = slotCountFor(p);
  if (n === 1) return copy(layout);
  const rest = visibleSlots(layout).filter((_, i) => i !== slot);
  const to = n === 4 ? '3' : n === 3 ? '2' : '1';
  const next = applyPreset({ ...copy(layout), preset: to }, to);
  next.preset = to;
  next.slots = [...rest, ...Array(MAX_SLOTS - rest.length).fill(null)];
  if (to === '1') { next.colRatio = 0.5; next.rowRatio = 0.5; next.rightRowRatio = 0.5; }
  next.focus = Math.min(slot > 0 ? slot - 1 : 0, slotCountFor(to) - 1);
  return next;
}

// Sessions that no longer exist leave the layout.
export function pruneMissingFromLayout(layout, exists) {
  const next = copy(layout);
  let changed = false;
  next.slots = next.slots.map((s) => {
    if (s && !exists(s)) { changed = true; return null; }
    return s;
  });
  if (changed && !next.slots[next.focus]) {
    const first = visibleSlots(next).findIndex(Boolean);
    if (first >= 0) next.focus = first;
  }
  return { layout: next, changed };
}

// What the window shows: the effective preset and, when fewer panes fit than
// stored, the hidden sessions packed after the visible ones.
export function resolveVisibleView(layout, w, h) {
  const preset = computeEffectivePreset(layout.preset, w, h);
  const n = slotCountFor(preset);
  const stored = visibleSlots(layout);
  if (preset === normalizePreset(layout.preset)) return { preset, slots: stored, focus: layout.focus, hidden: [] };
  const focused = stored[layout.focus] ?? null;
  const order = [];
  if (focused) order.push(focused);
  for (const s of stored) if (s && !order.includes(s)) order.push(s);
  const slots = order.slice(0, n);
  while (slots.length < n) slots.push(null);
  return { preset, slots, focus: 0, hidden: order.slice(n) };
}

// Rectangles of the slots of a preset, as fractions of the stage.
export function slotRects(layout, preset = layout.preset) {
  const p = normalizePreset(preset);
  const c = layout.colRatio ?? 0.5;
  const r = layout.rowRatio ?? 0.5;
  const rr = layout.rightRowRatio ?? 0.5;
  switch (p) {
    case '2': return [{ x: 0, y: 0, w: c, h: 1 }, { x: c, y: 0, w: 1 - c, h: 1 }];
    case '2v': return [{ x: 0, y: 0, w: 1, h: r }, { x: 0, y: r, w: 1, h: 1 - r }];
    case '3': return [{ x: 0, y: 0, w: c, h: 1 }, { x: c, y: 0, w: 1 - c, h: rr }, { x: c, y: rr, w: 1 - c, h: 1 - rr }];
    case '4': return [{ x: 0, y: 0, w: c, h: r }, { x: c, y: 0, w: 1 - c, h: r }, { x: 0, y: r, w: c, h: 1 - r }, { x: c, y: r, w: 1 - c, h: 1 - r }];
    default: return [{ x: 0, y: 0, w: 1, h: 1 }];
  }
}

// The slot next to `from` in a direction, or -1.
export function adjacentSlotInDirection(layout, from, dir, preset = layout.preset) {
  const rects = slotRects(layout, preset);
  const a = rects[from];
  if (!a) return -1;
  const cx = a.x + a.w / 2;
  const cy = a.y + a.h / 2;
  let best = -1;
  let bestD = Infinity;
  rects.forEach((b, i) => {
    if (i === from) return;
    const bx = b.x + b.w / 2;
    const by = b.y + b.h / 2;
    const ok = dir === 'left' ? bx < cx - 1e-6 : dir === 'right' ? bx > cx + 1e-6 : dir === 'up' || dir === 'top' ? by < cy - 1e-6 : by > cy + 1e-6;
    if (!ok) return;
    const d = Math.abs(bx - cx) + Math.abs(by - cy);
    if (d < bestD) { bestD = d; best = i; }
  });
  return best;
}

export const resolveSplitStorage = (popout) => (popout ? { area: 'session', key: 'vesk.split.popout' } : { area: 'local', key: 'vesk.split' });

// ---- a dragged session held at an edge of a pane: one more pane ----

// The new session's cell when an edge of `slot` grows "2"/"2v" to "3" or "3" to "4".
const GROW_CELL = {
  2: [{ left: 'left', top: 'left', right: 'tr', bottom: 'br' }, { top: 'tr', left: 'tr', right: 'br', bottom: 'br' }],
  '2v': [{ left: 'left', top: 'tr', right: 'tr', bottom: 'tr' }, { left: 'left', top: 'tr', right: 'br', bottom: 'br' }],
  3: [{ top: 'tl', left: 'tl', right: 'bl', bottom: 'bl' }, { left: 'tl', bottom: 'br', top: 'tr', right: 'tr' },
    { left: 'bl', top: 'br', right: 'br', bottom: 'br' }],
};
const GROW_LABEL = {
  left: '松手拆分为左 1 右 2（左栏）', tr: '松手拆分为左 1 右 2（右上）', br: '松手拆分为左 1 右 2（右下）',
};
const GROW4_LABEL = { tl: '（左上）', tr: '（右上）', bl: '（左下）', br: '（右下）' };
export const GROW_HINT = '拖至中间替换当前分栏，按 Esc 取消';

// What an edge of a pane offers: {kind: 'grow', to, cell, label} or {kind: 'limit', label, hint}.
export function edgeDropZone(preset, slot, side, w = Infinity, h = Infinity) {
  const p = normalizePreset(preset);
  if (p === '4') return { kind: 'limit', label: '最多同时分屏 4 个会话', hint: '拖至分栏中间可直接替换' };
  const to = p === '3' ? '4' : '3';
  const cell = GROW_CELL[p]?.[slot]?.[side];
  if (!cell) return null;
  if (!presetFits(to, w, h)) return { kind: 'limit', label: '当前窗口高度或宽度不足以新增分栏', hint: '拉大窗口后可继续分屏，拖至中间可替换' };
  const label = to === '3' ? GROW_LABEL[cell] : `松手拆分为 2×2 四分屏${GROW4_LABEL[cell]}`;
  return { kind: 'grow', to, cell, label, hint: GROW_HINT };
}

// The layout after dropping `id` into the new cell.
export function growLayoutForDrop(layout, to, cell, id) {
  const [a, b, c] = visibleSlots(layout).map((s) => (s === id ? null : s));
  const from = normalizePreset(layout.preset);
  const next = { ...copy(layout), preset: to };
  if (to === '3') {
    next.slots = cell === 'left' ? [id, a, b, null] : cell === 'tr' ? [a, id, b, null] : [a, b, id, null];
    next.rightRowRatio = 0.5;
    if (from === '2v') next.colRatio = 0.5;
  } else {
    // From "3": a = left, b = top right, c = bottom right.
    next.slots = { tl: [id, b, a, c], tr: [b, id, a, c], bl: [a, b, id, c], br: [a, b, c, id] }[cell];
    next.rowRatio = 0.5;
  }
  next.focus = next.slots.indexOf(id);
  return next;
}

// The side of `rect` (fractions) whose outer 30% holds the point, nearest in pixels; null in the middle.
export function edgeOf(rect, fx, fy, w = 1, h = 1) {
  const d = { left: (fx - rect.x) * w, right: (rect.x + rect.w - fx) * w, top: (fy - rect.y) * h, bottom: (rect.y + rect.h - fy) * h };
  const lim = { left: rect.w * w * 0.3, right: rect.w * w * 0.3, top: rect.h * h * 0.3, bottom: rect.h * h * 0.3 };
  let best = null;
  for (const s of ['left', 'right', 'top', 'bottom']) if (d[s] < lim[s] && (!best || d[s] < d[best])) best = s;
  return best;
}

// ---- a file, browser or computer pane beside a split ----

export const MIN_AUX = 320;
export const AUX_W = 448;
export const SIDE_W = 296;

// Where an open side pane goes next to the split. Answers {mode, width,
// autoShut, side, paneWidth}: mode 'none' leaves the pane to its own rules
// (one pane, or nothing open), 'dock' puts it beside the panes `width` px
// wide, 'drawer' floats it over the right edge. `sideShut`: the user
// collapsed the side bar. `autoShut` asks for the side bar to collapse for it; `paneWidth` is the width left to the panes, which
// the column ratio is measured over.
export function computeAuxCoexist({ preset, windowWidth, auxOpen, auxWidth = AUX_W, sideWidth = SIDE_W, sideShut = false, ownerSlot = 0 }) {
  const p = normalizePreset(preset);
  const side0 = sideShut ? 0 : sideWidth;
  const none = { mode: 'none', width: 0, autoShut: false, side: 'right', paneWidth: Math.max(0, windowWidth - side0) };
  if (p === '1' || !auxOpen) return none;
  if (p === '3' || p === '4') return { ...none, mode: 'drawer' };
  // Every column keeps its 400 px: two of them in "2", one in "2v".
  const cols = presetMeta(p).cols;
  const need = cols * MIN_W + (cols - 1) * DIVIDER;
  const side = p === '2' && ownerSlot === 0 ? 'left' : 'right';
  const dock = (sideLeft, autoShut) => {
    const width = Math.min(auxWidth, windowWidth - sideLeft - need);
    return { mode: 'dock', width, autoShut, side, paneWidth: windowWidth - sideLeft - width };
  };
  if (windowWidth - side0 - auxWidth >= need) return dock(side0, false);
  // Without the side bar (collapsed for it unless the user already did).
  if (windowWidth - need >= MIN_AUX) return dock(0, !sideShut);
  return { ...none, mode: 'drawer' };
}
