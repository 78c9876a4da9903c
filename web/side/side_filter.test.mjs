// The user's order of the filter menu's host and agent chips: stored keys
// first, moves by drop slot, and the drop slot among chips in wrapped rows.
import assert from 'node:assert/strict';
import test from 'node:test';

import { applyCustomOrder, hostKey, moveOrderItem, orderedAgents, orderedHosts, resolveFlowDropSlot } from './side_filter.js';

test('filter chips: the stored order first, the rest after in their default order', () => {
  const hosts = [
    { slot: 3, id: 'c', up: true, name: 'C' }, { slot: 1, id: 'a', up: false, name: 'A' },
    { slot: 2, id: '', up: true, name: 'B' }, { slot: 4, id: 'd', up: true, name: 'D' },
  ];
  // Default: up hosts first, then by slot.
  assert.deepEqual(orderedHosts(hosts, []).map((e) => e.slot), [2, 3, 4, 1]);
  // Stored by id, or by slot for a host without one; unknown keys are ignored.
  assert.deepEqual(orderedHosts(hosts, ['a', 'slot:2', 'gone']).map((e) => e.slot), [1, 2, 3, 4]);
  assert.deepEqual(hosts.map(hostKey), ['c', 'a', 'slot:2', 'd']);
  assert.deepEqual(orderedAgents(['claude', 'codex', 'gemini'], ['gemini']), ['gemini', 'claude', 'codex']);
  assert.deepEqual(applyCustomOrder(['x', 'y'], String, null), ['x', 'y']);
});

test('filter chips: a move to a drop slot; its own slot or the one after changes nothing', () => {
  const keys = ['a', 'b', 'c', 'd'];
  const cases = [
    ['a', 0, keys], ['a', 1, keys], ['a', 2, ['b', 'a', 'c', 'd']], ['a', 4, ['b', 'c', 'd', 'a']],
    ['d', 0, ['d', 'a', 'b', 'c']], ['c', 1, ['a', 'c', 'b', 'd']], ['x', 0, keys],
  ];
  for (const [key, slot, want] of cases) assert.deepEqual(moveOrderItem(keys, key, slot), want, `${key} → ${slot}`);
  assert.equal(moveOrderItem(keys, 'b', 2), keys, 'the same list when nothing moves');
});

test('filter chips: the drop slot follows the wrapped rows', () => {
  // Two rows: chips 0-2 on top (y 0-20), 3-4 below (y 26-46), 40 px wide, 10 px apart.
  const r = (left, top) => ({ left, top, width: 40, height: 20 });
  const rects = [r(0, 0), r(50, 0), r(100, 0), r(0, 26), r(50, 26)];
  const cases = [
    [5, 10, 0], [30, 10, 1], [95, 10, 2], [139, 10, 3], // top row, right of its last: before the next row's first
    [10, 36, 3], [60, 36, 4], [200, 36, 5], // second row, past its end: the end
    [30, -50, 1], [30, 400, 4], // above all / below all: the first / last row
  ];
  for (const [x, y, want] of cases) assert.equal(resolveFlowDropSlot(rects, x, y), want, `${x},${y}`);
  assert.equal(resolveFlowDropSlot([], 0, 0), 0);
});
