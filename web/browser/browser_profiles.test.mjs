// Profile rows: what each offers, the profile shown after a delete, and the
// active row kept current from the live status.
import assert from 'node:assert/strict';
import test from 'node:test';

import * as bp from './browser_profiles.js';

test('row operations: close while running, rename and delete all but the default', () => {
  const cases = [
    [{ id: 'default', isDefault: true, running: true }, { close: true, rename: false, remove: false }],
    [{ id: 'default', isDefault: true, running: false }, { close: false, rename: false, remove: false }],
    [{ id: 'work', running: false }, { close: false, rename: true, remove: true }],
    [{ id: 'work', running: true }, { close: true, rename: true, remove: true }],
  ];
  for (const [p, want] of cases) assert.deepEqual(bp.profileRowOps(p), want, JSON.stringify(p));
});

test('deleting the active profile shows the default one, deleting another keeps the active one', () => {
  assert.equal(bp.profileAfterDelete('work', 'work'), 'default');
  assert.equal(bp.profileAfterDelete('work', 'home'), 'work');
});

test('the live status keeps the active row current; other rows and a foreign status name stay', () => {
  const { profiles } = bp.normalizeProfilesPayload({ profiles: [{ id: 'work', name: '工作' }, { id: 'home', name: '家', running: true, tabCount: 3 }] });
  const st = { connected: true, profileId: 'work', profileName: '工作2', activeTargetId: 't2', agentControlled: true,
    tabs: [{ id: 't1', url: 'https://a.example/', title: 'A' }, { id: 't2', url: 'https://b.example/', title: 'B' }] };
  const next = bp.syncActiveProfileFromStatus(profiles, 'work', st);
  const work = next.find((p) => p.id === 'work');
  assert.deepEqual([work.running, work.tabCount, work.agentControlled, work.activeTitle, work.activeUrl, work.name],
    [true, 2, true, 'B', 'https://b.example/', '工作2']);
  assert.deepEqual(next.find((p) => p.id === 'home'), profiles.find((p) => p.id === 'home'));
  assert.equal(bp.profileRowState(work), '2 个标签，Agent 操作中');
  // Closed, with only the managed process left running; a status of an empty name keeps the list's.
  const idle = bp.syncActiveProfileFromStatus(profiles, 'work', { connected: false, managedRunning: true, profileId: 'work', profileName: '', tabs: [] });
  assert.deepEqual(['running', 'tabCount', 'name'].map((k) => idle.find((p) => p.id === 'work')[k]), [true, 0, '工作']);
});
