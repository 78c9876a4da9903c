// Which overview changes notify, and the push payload's one form.
import assert from 'node:assert/strict';
import test from 'node:test';

import { changes, normalizePushPayload } from './notify.js';

const row = (session, status, more = {}) => ({ session, host: 1, title: `会话${session}`, live: true, status, ...more });

test('busy to idle is done, entering waiting is waiting, unless the user looks at it', () => {
  const before = { sessions: [row('a', 'busy'), row('b', 'idle'), row('c', 'busy'), row('d', 'busy', { parent: 'a' }), row('e', 'busy')] };
  const after = { sessions: [row('a', 'idle'), row('b', 'waiting'), row('c', 'idle'), row('d', 'idle', { parent: 'a' }),
    row('e', 'idle', { compacting: true })] };
  const { out } = changes(before, after, { looking: (id) => id === 'c' });
  assert.deepEqual(out.map((n) => [n.kind, n.session]), [['done', 'a'], ['waiting', 'b']]);
});

test('a terminal dialog without its kind waits for the description', () => {
  const before = { sessions: [row('a', 'busy')] };
  const after = { sessions: [row('a', 'waiting', { dialog: { terminal: true } })] };
  const { out, later } = changes(before, after);
  assert.deepEqual(out, []);
  assert.deepEqual(later.map((r) => r.session), ['a']);
});

test('interrupted sessions, one notice when the sibling product stopped', () => {
  const before = { fernhop: { running: true }, sessions: [row('a', 'busy', { caps: { fernhop: true } }),
    row('b', 'waiting', { caps: { fernhop: true } }), row('c', 'busy'), row('r', 'busy')] };
  const after = { fernhop: { running: false }, replaced: { r: 'r2' }, sessions: [row('c', 'busy', { live: false })] };
  const { out } = changes(before, after);
  assert.deepEqual(out.map((n) => [n.kind, n.title, n.body]), [
    ['notice', 'Fernhop 已退出', '2 个进行中的会话被中断：「会话a」、「会话b」'],
    ['interrupted', '会话c', '会话在进行中被中断'],
  ]);
});

test('push payloads', () => {
  const cases = [
    ['  tok ', { token: 'tok' }],
    ['', null],
    [{ token: 't', provider: 'apns', sandbox: true, junk: 1 }, { token: 't', provider: 'apns', env: 'sandbox' }],
    [{ token: 't', env: 'prod', encKey: 'k' }, { token: 't', encKey: 'k', env: 'prod' }],
    [{ provider: 'fcm' }, null],
  ];
  for (const [raw, want] of cases) assert.deepEqual(normalizePushPayload(raw), want, JSON.stringify(raw));
});
