// Drop zones over a row: the bands, the nest's wait and its border.
import assert from 'node:assert/strict';
import test from 'node:test';
import { NEST_MS, dropZone } from './drop_zone.js';

test('bands over a grouped row, an ungrouped row and for a dragged sub-session', () => {
  const at = (pct, o) => dropZone({ y: pct, top: 0, height: 100, kidsOpen: true, ...o }).zone;
  const cases = [
    [{ grouped: true }, [[10, 'before'], [31, 'before'], [33, 'nest'], [67, 'nest'], [69, 'after']]],
    [{}, [[10, 'before'], [25, 'before'], [27, 'merge'], [61, 'merge'], [63, 'nest'], [79, 'nest'], [81, 'after']]],
    [{ kid: true }, [[20, 'before'], [50, 'nest'], [80, 'after']]],
    [{ grouped: true, canNest: false }, [[50, 'after'], [20, 'before']]],
  ];
  for (const [o, rows] of cases) for (const [y, want] of rows) assert.equal(at(y, o), want, `${JSON.stringify(o)} at ${y}`);
});

test('the nest waits its moment unless the row\'s sub-sessions show, then holds 6 px past its band', () => {
  const o = { top: 0, height: 100, grouped: true };
  let r = dropZone({ ...o, y: 50, now: 1000 });
  assert.deepEqual(r, { zone: null, nestSince: 1000, wait: NEST_MS });
  r = dropZone({ ...o, y: 52, now: 1100, nestSince: r.nestSince });
  assert.equal(r.zone, null, 'still waiting');
  r = dropZone({ ...o, y: 52, now: 1000 + NEST_MS, nestSince: r.nestSince });
  assert.equal(r.zone, 'nest');
  assert.equal(dropZone({ ...o, y: 50, now: 5, kidsOpen: true }).zone, 'nest', 'at once over an open family');
  // Past the band's top edge (32 px): held until 6 px beyond it.
  for (const [y, want] of [[30, 'nest'], [27, 'nest'], [25, 'before']]) {
    assert.equal(dropZone({ ...o, y, was: 'nest', nestSince: 1000, now: 2000 }).zone, want, `at ${y}`);
  }
  assert.equal(dropZone({ ...o, y: 72, was: 'nest', nestSince: 1000, now: 2000 }).zone, 'nest');
  assert.equal(dropZone({ ...o, y: 75, was: 'nest', nestSince: 1000, now: 2000 }).zone, 'after');
  // Leaving the band starts the wait afresh next time.
  assert.equal(dropZone({ ...o, y: 10, was: 'nest', nestSince: 1000, now: 2000 }).nestSince, 0);
});
