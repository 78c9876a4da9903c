// The session order of the side bar: the user's order holds, new sessions
// enter on top, old ones fold under "更早", and drags land where dropped.
import assert from 'node:assert/strict';
import test from 'node:test';

import * as o from './order.js';

const NOW = 1_800_000_000_000;
const H = 3600 * 1000;
const fam = (session, extra = {}, kids = []) => ({ top: { key: session, session, touched: NOW - H, ...extra }, kids, trusts: [] });
const ids = (list) => list.map((f) => f.top.session);

test('order: urgency levels of a row', () => {
  const cases = [
    [{ live: true, status: 'idle', stopped: 'boom' }, 4],
    [{ live: true, status: 'waiting' }, 3],
    [{ live: true, status: 'busy' }, 2],
    [{ live: false, status: 'busy', unread: true }, 1],
    [{ stopped: 'old error', live: false }, 0],
    [{}, 0],
  ];
  for (const [row, level] of cases) assert.equal(o.kidLevel(row), level, JSON.stringify(row));
  assert.ok(o.needsAttention({ opening: true }));
  assert.ok(!o.working({ unread: true }));
});

test('order: the saved order holds, a newer unordered session enters on top, pinned stay first', () => {
  const fams = [
    fam('a', { touched: NOW - 5 * H }),
    fam('b', { touched: NOW - 4 * H }),
    fam('c', { touched: NOW - 3 * H, live: true, status: 'busy' }),
    fam('new', { touched: NOW - 1 * H }),
    fam('stale', { touched: NOW - 10 * H }),
    fam('p', { touched: NOW - 20 * H, pinned: true }),
  ];
  const { active } = o.partitionGroups(fams, ['b', 'a', 'c'], NOW);
  // Busy "c" keeps its place; "new" is newer than every ordered row; "stale" is older and goes last.
  assert.deepEqual(ids(active), ['p', 'new', 'b', 'a', 'c', 'stale']);
  // Without a saved order: by latest activity.
  assert.deepEqual(ids(o.partitionGroups(fams, [], NOW).active), ['p', 'new', 'c', 'b', 'a', 'stale']);
});

test('order: families untouched for 72 hours fold as earlier unless something protects them', () => {
  const old = NOW - 73 * H;
  const cases = [
    [{}, true],
    [{ pinned: true }, false],
    [{ unread: true }, false],
    [{ live: true, status: 'busy' }, false],
    [{ live: true, status: 'waiting' }, false],
    [{ live: true, status: 'idle', stopped: 'x' }, false],
    [{ opening: true }, false],
  ];
  for (const [extra, earlier] of cases) {
    const f = fam('s', { touched: old, at: old, ...extra });
    const { earlier: e } = o.partitionGroups([f], [], NOW);
    assert.equal(e.length === 1, earlier, JSON.stringify(extra));
  }
  const withKid = fam('s', { touched: old, at: old }, [{ key: 'k', session: 'k', live: true, status: 'waiting' }]);
  assert.equal(o.partitionGroups([withKid], [], NOW).earlier.length, 0);
  const withTrust = { ...fam('s', { touched: old, at: old }), trusts: [{ pid: 1 }] };
  assert.equal(o.partitionGroups([withTrust], [], NOW).earlier.length, 0);
  assert.equal(o.partitionGroups([fam('s', { touched: old, at: old })], [], NOW, true).earlier.length, 0);
});

test('order: a row without history keeps the time it was first seen', () => {
  const r = { key: 'fresh-row', session: 'fresh-row', at: 1000 };
  assert.equal(o.touchOf(r), 1000);
  r.at = 5000;
  assert.equal(o.touchOf(r), 1000);
});

test('order: sub-sessions newest first, creating and working ones ahead; collapsed shows only live ones', () => {
  const kids = [
    { session: 'old', made: 1 }, { session: 'busy', made: 2, live: true, status: 'busy' },
    { session: 'new', made: 3 }, { session: 'making', made: 0, creating: true },
  ];
  const ordered = o.orderKids(kids);
  assert.deepEqual(ordered.map((k) => k.session), ['making', 'busy', 'new', 'old']);
  const shut = o.showKids(ordered, false, '', new Set(['old']));
  assert.deepEqual(shut.shown.map((k) => k.session), ['busy', 'old']);
  assert.equal(shut.line, '其余 2 个子会话');
  assert.equal(o.showKids(ordered, true).line, '收起');
  assert.equal(o.showKids(ordered, false, 'q').line, null);
});

test('order: pills of the sub-session bar put a stopped one between waiting and busy', () => {
  const pills = o.orderPills([{ id: 'b', level: 2, made: 9 }, { id: 's', level: 4, made: 1 }, { id: 'w', level: 3, made: 1 }, { id: 'b2', level: 2, made: 10 }]);
  assert.deepEqual(pills.map((p) => p.id), ['w', 's', 'b2', 'b']);
});

test('order: dragging a row to a slot', () => {
  const shown = ['a', 'b', 'c', 'd'];
  const cases = [
    ['b', 1, null], ['b', 2, null],
    ['a', 3, ['b', 'c', 'a', 'd', 'x']],
    ['d', 0, ['d', 'a', 'b', 'c', 'x']],
    ['c', 4, ['a', 'b', 'd', 'c', 'x']],
  ];
  for (const [id, slot, want] of cases) assert.deepEqual(o.reorderIds(shown, ['x', 'a'], id, slot), want, `${id}@${slot}`);
  // Pinned rows stay in the first slots.
  assert.equal(o.clampPinSlot([true, true, false], false, 0), 2);
  assert.equal(o.clampPinSlot([true, true, false], true, 3), 2);
  assert.equal(o.clampPinSlot([true, false], true, 1), 1);
});
