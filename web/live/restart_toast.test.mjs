// Which hosts the restart notices follow: the focused pane's host (the one
// chosen on the new-session page, a trust row's, a session's) and the
// targets of open computer and browser views.
import assert from 'node:assert/strict';
import test from 'node:test';

import { NEW_ID, CREATING_PREFIX } from '../core/state.js';
import { focusedHostSlot, parseRestartGraceMs, viewedHostSlots } from './restart_toast.js';

test('restart notices: the hosts the user looks at', () => {
  const env = { newHost: 3, creatingHost: 4, rows: [{ session: 's1', host: 2 }], root: 1 };
  for (const [id, want] of [[NEW_ID, 3], [null, 3], [`${CREATING_PREFIX}x`, 4], ['trust-5-77', 5], ['s1', 2], ['gone', 1]]) {
    assert.equal(focusedHostSlot(id, env), want, String(id));
  }
  assert.equal(focusedHostSlot(NEW_ID, { ...env, newHost: undefined }), 1, 'nothing chosen yet: the main host');
  assert.deepEqual([...viewedHostSlots({ focused: 1, computer: 2, browser: 0 })].sort(), [1, 2]);
  assert.deepEqual([...viewedHostSlots({ focused: 1, computer: 0, browser: 6 })].sort(), [1, 6]);
  assert.deepEqual([parseRestartGraceMs({ graceMs: 120000 }), parseRestartGraceMs({})], [60000, 25000]);
});
