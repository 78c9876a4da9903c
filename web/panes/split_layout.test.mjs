// The split layout as data: what fits, how presets change and where sessions go.
import assert from 'node:assert/strict';
import test from 'node:test';

import * as L from './split_layout.js';

const lay = (preset, slots, focus = 0) => ({ ...L.createDefaultLayout(), preset, slots: [...slots, null, null, null, null].slice(0, 4), focus });

test('split: fit and degrade', () => {
  assert.equal(L.canSplit(800, 600) && L.presetFits('2', 800, 600), false);
  assert.ok(L.presetFits('2', 801, 600));
  assert.equal(L.computeEffectivePreset('4', 900, 500), '2');
  assert.equal(L.computeEffectivePreset('4', 900, 641), '4');
  assert.equal(L.computeEffectivePreset('3', 700, 700), '2v');
  assert.equal(L.computeEffectivePreset('2', 700, 500), '1');
  for (const [raw, want] of [['2h', '2'], ['1+2', '3'], ['2x2', '4'], ['9', '1'], [undefined, '1'], ['2v', '2v']])
    assert.equal(L.normalizePreset(raw), want);
});

test('split: stored layouts are cleaned', () => {
  const l = L.normalizePersistedLayout({ preset: '2x2', slots: ['a', 5, '', 'd', 'e'], focus: 7, colRatio: 0.95, rowRatio: 'x' });
  assert.deepEqual(l.slots, ['a', null, null, 'd']);
  assert.equal(l.preset, '4');
  assert.equal(l.focus, 0);
  assert.equal(l.colRatio, 0.8);
  assert.equal(l.rowRatio, 0.5);
  assert.deepEqual(L.normalizePersistedLayout('junk'), L.createDefaultLayout());
});

test('split: ratios clamp to what keeps every pane usable', () => {
  assert.equal(L.clampRatio(0.1), 0.25);
  assert.equal(L.clampRatio(0.9, 700), 0.5);
  assert.equal(L.clampRatio(0.1, 1000), 0.4);
  assert.equal(L.clampRatio(0.95, 4000), 0.8);
});

test('split: opening sessions', () => {
  // From a single pane into another pane: current left, new right and focused.
  let r = L.openSessionInLayout(lay('1', ['a']), 'b', 'other');
  assert.deepEqual([r.layout.preset, r.layout.slots.slice(0, 2), r.layout.focus], ['2', ['a', 'b'], 1]);
  // The current session itself: the right slot stays empty.
  r = L.openSessionInLayout(lay('1', ['a']), 'a', 'other');
  assert.deepEqual(r.layout.slots.slice(0, 2), ['a', null]);
  // A visible session gets focus with a tip naming its slot.
  r = L.openSessionInLayout(lay('2', ['a', 'b'], 1), 'a', 'focus');
  assert.equal(r.layout.focus, 0);
  assert.equal(r.tip, '已切换到「左栏」栏');
  // Otherwise it replaces the focused slot.
  r = L.openSessionInLayout(lay('2', ['a', 'b'], 1), 'c', 'focus');
  assert.deepEqual(r.layout.slots.slice(0, 2), ['a', 'c']);
  // In a full split "other" fills an empty slot, else the next one after focus.
  assert.deepEqual(L.openSessionInLayout(lay('3', ['a', null, 'c']), 'x', 'other').layout.slots.slice(0, 3), ['a', 'x', 'c']);
  assert.deepEqual(L.openSessionInLayout(lay('3', ['a', 'b', 'c'], 2), 'x', 'other').layout.slots.slice(0, 3), ['x', 'b', 'c']);
});

test('split: changing presets', () => {
  // 4 -> 2 with focus in slot 3: that session moves into slot 1, the rest empties.
  const l = L.applyPreset(lay('4', ['a', 'b', 'c', 'd'], 3), '2');
  assert.deepEqual(l.slots, ['a', 'd', null, null]);
  assert.equal(l.focus, 1);
  // More slots: visible ones stay, new ones stay empty, focus on the first new one.
  const m = L.applyPreset(lay('2', ['a', 'a']), '4');
  assert.deepEqual(m.slots, ['a', null, null, null]);
  assert.equal(m.focus, 2);
  const c = L.closeSlotInLayout(lay('3', ['a', 'b', 'c'], 1), 1);
  assert.deepEqual([c.preset, c.slots.slice(0, 2)], ['2', ['a', 'c']]);
});

test('split: directed opening and its refusals', () => {
  let r = L.openSessionInDirection(lay('1', ['a']), 'b', 'left', 1200, 800);
  assert.deepEqual([r.layout.preset, r.layout.slots.slice(0, 2), r.layout.focus], ['2', ['b', 'a'], 0]);
  r = L.openSessionInDirection(lay('1', ['a']), 'b', 'bottom', 1200, 800);
  assert.deepEqual([r.layout.preset, r.layout.slots.slice(0, 2)], ['2v', ['a', 'b']]);
  assert.equal(L.openSessionInDirection(lay('1', ['a']), 'b', 'top', 1200, 600).refused, '窗口太矮，无法上下分屏');
  assert.equal(L.openSessionInDirection(lay('1', ['a']), 'b', 'right', 700, 900).refused, '窗口太窄，无法左右分屏');
  r = L.openSessionInDirection(lay('2', ['a', 'b']), 'c', 'right', 1200, 800);
  assert.deepEqual([r.layout.preset, r.layout.slots.slice(0, 3)], ['3', ['a', 'b', 'c']]);
  assert.equal(L.openSessionInDirection(lay('4', ['a', 'b', 'c', 'd']), 'e', 'left', 2000, 2000).refused, '最多同时分屏 4 个会话');
});

test('split: a window that shows fewer panes packs the hidden sessions after the visible ones', () => {
  const v = L.resolveVisibleView(lay('4', ['a', 'b', 'c', 'd'], 2), 900, 500);
  assert.equal(v.preset, '2');
  assert.deepEqual(v.slots, ['c', 'a']);
  assert.deepEqual(v.hidden, ['b', 'd']);
  const p = L.pruneMissingFromLayout(lay('2', ['a', 'gone'], 1), (id) => id !== 'gone');
  assert.ok(p.changed);
  assert.deepEqual([p.layout.slots[1], p.layout.focus], [null, 0]);
  assert.equal(L.adjacentSlotInDirection(lay('4', []), 0, 'right'), 1);
  assert.equal(L.adjacentSlotInDirection(lay('4', []), 0, 'down'), 2);
  assert.equal(L.adjacentSlotInDirection(lay('4', []), 0, 'left'), -1);
});

test('split: an edge of a pane grows the layout by one pane, or says why not', () => {
  const big = [2000, 1400];
  // [preset, slot, side, cell or limit label]
  const cases = [
    ['2', 0, 'left', 'left'], ['2', 0, 'top', 'left'], ['2', 0, 'right', 'tr'], ['2', 0, 'bottom', 'br'],
    ['2', 1, 'top', 'tr'], ['2', 1, 'left', 'tr'], ['2', 1, 'right', 'br'], ['2', 1, 'bottom', 'br'],
    ['2v', 0, 'left', 'left'], ['2v', 1, 'left', 'left'], ['2v', 1, 'bottom', 'br'], ['2v', 1, 'right', 'br'],
    ['2v', 0, 'bottom', 'tr'], ['2v', 1, 'top', 'tr'],
    ['3', 0, 'top', 'tl'], ['3', 0, 'left', 'tl'], ['3', 0, 'right', 'bl'], ['3', 1, 'left', 'tl'], ['3', 1, 'bottom', 'br'],
    ['3', 1, 'right', 'tr'], ['3', 2, 'left', 'bl'], ['3', 2, 'top', 'br'],
  ];
  for (const [p, slot, side, cell] of cases) assert.equal(L.edgeDropZone(p, slot, side, ...big)?.cell, cell, `${p} ${slot} ${side}`);
  assert.equal(L.edgeDropZone('2', 0, 'right', ...big).label, '松手拆分为左 1 右 2（右上）');
  assert.equal(L.edgeDropZone('3', 2, 'right', ...big).label, '松手拆分为 2×2 四分屏（右下）');
  assert.deepEqual(L.edgeDropZone('4', 0, 'left', ...big), { kind: 'limit', label: '最多同时分屏 4 个会话', hint: '拖至分栏中间可直接替换' });
  // Two columns fit, but not a third pane's rows.
  assert.equal(L.edgeDropZone('2', 0, 'right', 1000, 500).label, '当前窗口高度或宽度不足以新增分栏');
});

test('split: a drop into a new cell places the sessions and resets the ratios it splits', () => {
  const two = { ...lay('2', ['a', 'b']), colRatio: 0.3, rightRowRatio: 0.7 };
  for (const [cell, want] of [['left', ['n', 'a', 'b']], ['tr', ['a', 'n', 'b']], ['br', ['a', 'b', 'n']]]) {
    const next = L.growLayoutForDrop(two, '3', cell, 'n');
    assert.deepEqual([next.preset, next.slots.slice(0, 3), next.focus, next.rightRowRatio, next.colRatio],
      ['3', want, want.indexOf('n'), 0.5, 0.3], cell);
  }
  assert.equal(L.growLayoutForDrop({ ...lay('2v', ['a', 'b']), colRatio: 0.3 }, '3', 'left', 'n').colRatio, 0.5);
  const three = { ...lay('3', ['L', 'TR', 'BR']), rowRatio: 0.3 };
  for (const [cell, want] of [['tl', ['n', 'TR', 'L', 'BR']], ['tr', ['TR', 'n', 'L', 'BR']], ['bl', ['L', 'TR', 'n', 'BR']], ['br', ['L', 'TR', 'BR', 'n']]]) {
    const next = L.growLayoutForDrop(three, '4', cell, 'n');
    assert.deepEqual([next.preset, next.slots, next.rowRatio], ['4', want, 0.5], cell);
  }
  // A dragged session already on screen leaves its old slot.
  assert.deepEqual(L.growLayoutForDrop(lay('3', ['L', 'TR', 'BR']), '4', 'br', 'TR').slots, ['L', null, 'BR', 'TR']);
  assert.equal(L.edgeOf({ x: 0, y: 0, w: 0.5, h: 1 }, 0.25, 0.5), null);
  assert.equal(L.edgeOf({ x: 0, y: 0, w: 0.5, h: 1 }, 0.02, 0.1, 1000, 800), 'left');
  assert.equal(L.edgeOf({ x: 0, y: 0, w: 0.5, h: 1 }, 0.1, 0.02, 1000, 800), 'top');
});

test('pop-outs: the count forgets silent windows, the size is remembered within bounds', async () => {
  const { countActivePopouts, popoutFeatures, newPopoutId } = await import('./split_popout.js');
  const now = 1_000_000;
  const seen = new Map([['p_a', now - 1000], ['p_b', now - 44_999], ['p_c', now - 45_000]]);
  assert.equal(countActivePopouts(seen, now), 2);
  assert.equal(countActivePopouts(seen, now, 'p_self'), 3);
  assert.equal(countActivePopouts(seen, now, 'p_a'), 2, 'its own id once');
  const avail = { w: 1920, h: 1080 };
  assert.deepEqual(popoutFeatures(null, avail), { w: 1180, h: 760, left: 370, top: 160 });
  assert.deepEqual(popoutFeatures({ w: 900, h: 600 }, avail), { w: 900, h: 600, left: 510, top: 240 });
  assert.deepEqual(popoutFeatures({ w: 300, h: 600 }, avail), { w: 1180, h: 760, left: 370, top: 160 }, 'too small is ignored');
  assert.deepEqual(popoutFeatures(null, { w: 1000, h: 700 }), { w: 1000, h: 700, left: 0, top: 0 });
  assert.match(newPopoutId(now), /^p_[0-9a-z]+_[0-9a-z]{6}$/);
});

test('split: a side pane beside the panes docks, takes the side bar\'s room, or floats', () => {
  const cases = [
    // [preset, window, side bar ('open' | 'shut'), extra options, mode, width, autoShut]
    ['1', 1600, 'open', {}, 'none', 0, false],
    ['2', 1600, 'open', { auxOpen: false }, 'none', 0, false],
    ['2', 1600, 'open', {}, 'dock', 448, false],
    ['2', 1545, 'open', {}, 'dock', 448, false],
    ['2', 1544, 'open', {}, 'dock', 448, true],
    ['2', 1300, 'open', {}, 'dock', 448, true],
    ['2', 1300, 'shut', {}, 'dock', 448, false],
    ['2', 1150, 'open', {}, 'dock', 349, true],
    ['2', 1150, 'shut', {}, 'dock', 349, false],
    ['2', 1121, 'open', {}, 'dock', 320, true],
    ['2', 1120, 'open', {}, 'drawer', 0, false],
    ['2', 1400, 'open', { auxWidth: 700 }, 'dock', 599, true],
    ['2v', 1200, 'open', {}, 'dock', 448, false],
    ['2v', 1000, 'open', {}, 'dock', 448, true],
    ['2v', 700, 'open', {}, 'drawer', 0, false],
    ['3', 2400, 'open', {}, 'drawer', 0, false],
    ['4', 2400, 'shut', {}, 'drawer', 0, false],
  ];
  for (const [preset, windowWidth, bar, extra, mode, width, autoShut] of cases) {
    const r = L.computeAuxCoexist({ preset, windowWidth, auxOpen: true, sideShut: bar === 'shut', ...extra });
    const what = `${preset} at ${windowWidth} px, side bar ${bar} ${JSON.stringify(extra)}`;
    assert.deepEqual([r.mode, r.width, r.autoShut], [mode, width, autoShut], what);
    // The panes get what the side bar and a docked pane leave.
    const bar0 = bar === 'shut' || r.autoShut ? 0 : L.SIDE_W;
    assert.equal(r.paneWidth, windowWidth - bar0 - r.width, what);
  }
  // In "2" the pane sits beside the session that owns it.
  const at = (preset, ownerSlot) => L.computeAuxCoexist({ preset, windowWidth: 1600, auxOpen: true, ownerSlot }).side;
  assert.deepEqual([at('2', 0), at('2', 1), at('2v', 0), at('2v', 1)], ['left', 'right', 'right', 'right']);
});
