// The guarded refresh of a page older than what its host serves: a refresh
// that waits for a busy user is retried by a slow check, which a page out of
// sight leaves alone until it is seen again.
import assert from 'node:assert/strict';
import test from 'node:test';

import { createPageHealController } from './page_heal.js';

const memoryStore = () => { const m = new Map(); return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, String(v)) }; };

test('page refresh: a waiting refresh is retried only while the page is visible', () => {
  let version = '1.0.0';
  let busy = true;
  let visible = true;
  let reloads = 0;
  const timers = [];
  const c = createPageHealController({
    snapshot: () => ({ pageSlot: 1, rootSlot: 1, hosts: [{ slot: 1, up: true, version }] }),
    busy: () => busy, visible: () => visible, reload: () => { reloads++; }, offer: () => {}, storage: memoryStore(),
    now: () => 1e9, setTimer: (fn) => { timers.push(fn); return timers.length; }, clearTimer: () => {},
  });
  assert.equal(c.check(), 'none', 'the first look only records the version');
  version = '1.1.0';
  assert.equal(c.check(), 'waiting');
  const tick = () => timers.shift()?.();
  busy = false;
  visible = false;
  tick();
  assert.equal(reloads, 0, 'a hidden page is not reloaded by the slow check');
  assert.equal(c.getState().pending, 'slot1:1.0.0->1.1.0');
  visible = true;
  tick();
  assert.equal(reloads, 1, 'seen again, the next check reloads');
});
