// The usage capsule's figures: ring marks, when the percentage shows, credits.
import assert from 'node:assert/strict';
import test from 'node:test';

import { left, quotaLine } from './side_quota.js';

test('capsule: a limit reads as ring, marks, percentage from 80% and the time left', () => {
  const now = Date.UTC(2026, 0, 1);
  const at = (m) => now + m * 60000;
  const cases = [
    [{ label: '5h', used: 12, resets: at(213) }, { pct: 12, cls: '', text: '', left: '3h\u202F33m' }],
    [{ label: '5h', used: 80, resets: at(5) }, { pct: 80, cls: 'high', text: '80%', left: '5m' }],
    [{ label: '7d', used: 95.4, resets: at(-1) }, { pct: 95, cls: 'full', text: '95%', left: '' }],
    [{ label: '7d', used: 130, resets: at(60 * 30) }, { pct: 100, cls: 'full', text: '100%', left: '1d\u202F6h' }],
  ];
  for (const [l, want] of cases) {
    const x = quotaLine(l, now);
    assert.deepEqual({ pct: x.pct, cls: x.cls, text: x.text, left: x.left }, want, JSON.stringify(l));
  }
  assert.deepEqual(quotaLine({ label: 'credits', unit: 'credits', remaining: 1958 }, now), { credits: true, text: '1,958', title: '剩余 1,958 积分' });
  assert.equal(quotaLine({ label: 'credits', unit: 'credits', unlimited: true }, now).text, '∞');
  assert.equal(left((3 * 60 + 33) * 60000, now), '3h\u202F33m');
});
