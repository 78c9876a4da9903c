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

test('a terminal dialog not described yet waits for the description; a described one notifies at once', () => {
  const before = { sessions: [row('a', 'busy'), row('b', 'busy')] };
  const after = { sessions: [row('a', 'waiting', { waitingFor: 'dialog open' }), row('b', 'waiting', { waitingFor: 'dialog open', dialog: '是否继续？' })] };
  const { out, later } = changes(before, after);
  assert.deepEqual(out.map((n) => [n.kind, n.session]), [['waiting', 'b']]);
  assert.deepEqual(later.map((r) => r.session), ['a']);
});

test('interrupted sessions, one notice per host whose sibling product stopped', () => {
  const fern = { caps: { fernhop: true } };
  const before = { sessions: [row('a', 'busy', fern), row('b', 'waiting', fern), row('c', 'busy'), row('r', 'busy'),
    row('f', 'busy', { ...fern, host: 2 })] };
  const after = { replaced: { r: 'r2' }, sessions: [row('c', 'busy', { live: false })] };
  const hostsBefore = new Map([[1, { running: true }], [2, { running: true }]]);
  // The sibling product stopped on host 1 only: host 2's session was interrupted on its own.
  const hostsAfter = new Map([[1, { running: false }], [2, { running: true }]]);
  const { out } = changes(before, after, { hostsBefore, hostsAfter });
  assert.deepEqual(out.map((n) => [n.kind, n.title, n.body]), [
    ['notice', 'Fernhop 已退出', '2 个进行中的会话被中断：「会话a」、「会话b」'],
    ['interrupted', '会话c', '会话在进行中被中断'],
    ['interrupted', '会话f', '会话在进行中被中断'],
  ]);
});

test('the sibling product\'s line down for long while one of its sessions is open: once per change, with the reason', () => {
  const rows = { sessions: [row('a', 'idle', { caps: { fernhop: true } }), row('b', 'idle', { host: 2 })] };
  const down = (why) => ({ running: true, link: { state: 'connecting', why, long: true } });
  const cases = [
    [new Map([[1, { running: true }]]), new Map([[1, down('代理无响应')]]), ['代理无响应，可在 Vesk 中重新连接']],
    [new Map([[1, { running: true }]]), new Map([[1, down('')]]), ['可在 Vesk 中重新连接']],
    [new Map([[1, down('x')]]), new Map([[1, down('x')]]), []],
    [new Map([[2, { running: true }]]), new Map([[2, down('x')]]), []],
  ];
  for (const [hostsBefore, hostsAfter, want] of cases) {
    const { out } = changes(rows, rows, { hostsBefore, hostsAfter });
    assert.deepEqual(out.filter((n) => n.title === 'Fernhop 线路已断开').map((n) => n.body), want);
  }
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
