// The display menu's traffic refresh: one second after bytes arrive, then
// every second while the rate is above 0, never while the menu is shut.
import assert from 'node:assert/strict';
import test from 'node:test';

import { createMenuTrafficTicker, keyboardBarKeys } from './computer_menu.js';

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

test('keyboard bar: copy, paste and undo take the host\'s own modifier', () => {
  const cases = [
    ['macos', ['⌘C', 'cmd+c'], ['⌘V', 'cmd+v'], ['⌘Z', 'cmd+z']],
    ['linux', ['Ctrl+C', 'ctrl+c'], ['Ctrl+V', 'ctrl+v'], ['Ctrl+Z', 'ctrl+z']],
    ['windows', ['Ctrl+C', 'ctrl+c'], ['Ctrl+V', 'ctrl+v'], ['Ctrl+Z', 'ctrl+z']],
  ];
  for (const [os, ...want] of cases) {
    const keys = keyboardBarKeys(os);
    assert.deepEqual(keys.slice(0, 3), [['Esc', 'esc'], ['Tab', 'tab'], ['回车', 'enter']], os);
    assert.deepEqual(keys.slice(3), want, os);
  }
});
