// The pressed look of small buttons: at least 120 ms, at most 1 s.
import assert from 'node:assert/strict';
import test from 'node:test';
import { PRESS_MAX_MS, PRESS_MIN_MS, pressReleaseDelay, wirePressHold } from './press_hold.js';

test('the look stays for what is left of 120 ms after the release', () => {
  for (const [held, wait] of [[0, 120], [30, 90], [119, 1], [120, 0], [800, 0], [-5, 120]]) assert.equal(pressReleaseDelay(held), wait, `held ${held}`);
});

test('a quick tap, a long press and a press that never ends', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  let clock = 0;
  const on = {};
  const root = { addEventListener: (type, fn) => { on[type] = fn; } };
  const button = () => {
    const set = new Set();
    return { disabled: false, classList: { add: (c) => set.add(c), remove: (c) => set.delete(c), has: (c) => set.has(c) }, closest() { return this; } };
  };
  wirePressHold(root, { now: () => clock });
  const quick = button();
  on.pointerdown({ target: quick });
  clock += 20;
  t.mock.timers.tick(20);
  on.pointerup({});
  assert.equal(quick.classList.has('is-pressing'), true, 'still shown after a 20 ms tap');
  t.mock.timers.tick(PRESS_MIN_MS - 21);
  assert.equal(quick.classList.has('is-pressing'), true);
  t.mock.timers.tick(1);
  assert.equal(quick.classList.has('is-pressing'), false, 'gone at 120 ms');
  const long = button();
  on.pointerdown({ target: long });
  clock += 400;
  t.mock.timers.tick(400);
  on.pointerup({});
  t.mock.timers.tick(0);
  assert.equal(long.classList.has('is-pressing'), false, 'a long press lets go with the finger');
  const stuck = button();
  on.pointerdown({ target: stuck });
  t.mock.timers.tick(PRESS_MAX_MS);
  assert.equal(stuck.classList.has('is-pressing'), false, 'never longer than 1 s');
  const off = { ...button(), disabled: true };
  on.pointerdown({ target: off });
  assert.equal(off.classList.has('is-pressing'), false, 'a disabled button is not pressed');
});
