// The import list: entries grouped by project, newest group first, pinned
// entries first inside a group.
import assert from 'node:assert/strict';
import test from 'node:test';

import { entryTitle, groupEntries, hasAnyGroup, projectOf } from './import_list.js';

test('import: grouping, titles and categories', () => {
  const list = [
    { session: 'a1', workspace: '/home/u/alpha', updatedAt: 10 },
    { session: 'a2', workspace: '/home/u/alpha/', updatedAt: 5, pinned: true },
    { session: 'b1', workspace: 'C:\\work\\beta', updatedAt: 20 },
    { session: 'c1234567890', updatedAt: 1 },
  ];
  const groups = groupEntries(list);
  assert.deepEqual(groups.map((g) => g.name), ['beta', 'alpha', '其他']);
  assert.deepEqual(groups[1].items.map((e) => e.session), ['a2', 'a1']);
  assert.equal(entryTitle(list[3]), 'c1234567');
  assert.equal(entryTitle({ ...list[0], title: '标题' }), '标题');
  assert.equal(projectOf(list[1]), 'alpha');
  assert.equal(hasAnyGroup([{ workspace: '/x/alpha', group: 'alpha' }]), false);
  assert.equal(hasAnyGroup([{ workspace: '/x/alpha', group: '工作' }]), true);
});
