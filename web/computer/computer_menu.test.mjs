// The display menu's traffic refresh: one second after bytes arrive, then
// every second while the rate is above 0, never while the menu is shut.
import assert from 'node:assert/strict';
import test from 'node:test';

import { createMenuTrafficTicker } from './computer_menu.js';

function rig() {
  const timers = [];
  const st = { open: true, rate: 0, refreshed: 0 };
  const ticker = createMenuTrafficTicker({
    isOpen: () => st.open, rate: () => st.rate, refresh: () => { st.refreshed++; },
    setTimer: (f, ms) => { timers.push({ f, ms }); return timers.length; }, clearTimer: () => {},
  });
  const fire = () => { const t = timers.shift(); assert.equal(t.ms, 1000); t.f(); };
  return { timers, st, ticker, fire };
}

test('menu traffic: bytes refresh the figures a second later, and each second while the rate holds', () => {
  const { timers, st, ticker, fire } = rig();
  ticker.arrived();
  ticker.arrived();
  assert.equal(timers.length, 1, 'one refresh pending however many packets come');
  st.rate = 2000;
  fire();
  assert.deepEqual([st.refreshed, timers.length], [1, 1], 'the rate is above 0: again in a second');
  st.rate = 0;
  fire();
  assert.deepEqual([st.refreshed, timers.length], [2, 0], 'the rate fell to 0: shown once more, then quiet');
  ticker.arrived();
  st.open = false;
  fire();
  assert.deepEqual([st.refreshed, timers.length], [2, 0], 'a shut menu is not drawn');
  ticker.arrived();
  assert.equal(timers.length, 0, 'bytes while shut schedule nothing');
});
