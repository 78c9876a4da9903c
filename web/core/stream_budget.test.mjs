// The budget of long streams per origin: the plan, and windows sharing it
// over a real BroadcastChannel.
import assert from 'node:assert/strict';
import test from 'node:test';

import { createStreamBudget, planStreams, STREAM_LIMIT } from './stream_budget.js';

const until = async (ok, what) => {
  for (let i = 0; i < 200; i++) { if (ok()) return; await new Promise((r) => setTimeout(r, 10)); }
  assert.fail(`timed out: ${what}`);
};

test('plan: at most four per origin, the focused window first, then the most recently used, hidden last', () => {
  const c = (id, win, kind, w = {}, origin = 'o') => ({ id, win, kind, origin, at: 0, focused: false, hidden: false, usedAt: 0, ...w });
  const cases = [
    ['one window over the limit: the picture before its sound, the watched thread first',
      [c('snd', 'a', 'sound'), c('pic', 'a', 'picture'), c('ev', 'a', 'events'), c('l1', 'a', 'live'), c('l2', 'a', 'live'), c('w', 'a', 'watch')],
      ['w', 'pic', 'ev', 'snd']],
    ['the focused window takes what it needs before a visible one',
      [c('b1', 'b', 'picture', { usedAt: 9 }), c('b2', 'b', 'events', { usedAt: 9 }), c('a1', 'a', 'picture', { focused: true }),
        c('a2', 'a', 'events', { focused: true }), c('a3', 'a', 'sound', { focused: true })],
      ['a1', 'a2', 'a3', 'b1']],
    ['of two visible windows the one used last, a hidden one last',
      [c('h', 'h', 'picture', { hidden: true, usedAt: 99 }), c('old', 'o', 'picture', { usedAt: 1 }), c('new', 'n', 'picture', { usedAt: 5 }),
        c('new2', 'n', 'sound', { usedAt: 5 }), c('new3', 'n', 'events', { usedAt: 5 })],
      ['new', 'new2', 'new3', 'old']],
    ['origins are counted apart',
      [...[1, 2, 3, 4, 5].map((i) => c(`x${i}`, 'a', 'picture', {}, 'x')), c('y', 'a', 'sound', {}, 'y')],
      ['x1', 'x2', 'x3', 'x4', 'y']],
  ];
  for (const [what, claims, want] of cases) {
    assert.deepEqual([...planStreams(claims)].sort(), [...want].sort(), what);
  }
  assert.equal(STREAM_LIMIT, 4);
});

test('windows on one channel share the budget; a stream waits, is revoked and resumes', async (t) => {
  const name = `streams-${process.pid}-${Date.now()}`;
  const focus = { a: true, b: false };
  // Kept referenced: the test itself waits on the channel's messages.
  const keep = () => Object.assign(new BroadcastChannel(name), { unref: null });
  const make = (w) => createStreamBudget({ channel: keep, windowState: () => ({ focused: focus[w], hidden: false }),
    defaultOrigin: () => 'http://page', now: (() => { let n = 1000; return () => n++; })() });
  const a = make('a');
  const b = make('b');
  t.after(() => { a.dispose(); b.dispose(); });

  const kinds = ['picture', 'events', 'sound'];
  const revoked = [];
  const la = kinds.map((kind) => a.claim({ kind, onRevoke: () => revoked.push(`a:${kind}`) }));
  for (const l of la) await l.acquire();
  await until(() => b.counts()['http://page']?.granted === 3, 'b learns what a holds');

  const lb = kinds.map((kind) => b.claim({ kind, onRevoke: () => revoked.push(`b:${kind}`) }));
  const got = [];
  lb.forEach((l, i) => l.acquire().then(() => got.push(kinds[i])));
  await until(() => got.length === 1, 'one stream of b within the budget');
  assert.deepEqual(got, ['picture']);
  await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(got, ['picture'], 'the rest of b waits');
  await until(() => a.counts()['http://page']?.granted === 4, 'a sees four');

  // The user turns to b: a's sound and events make way, b's streams connect.
  focus.a = false;
  focus.b = true;
  b.replan();
  await until(() => got.length === 3, 'b connects all three');
  a.replan();
  await until(() => revoked.length === 2, 'two of a revoked');
  assert.deepEqual(revoked.sort(), ['a:events', 'a:sound']);
  assert.equal(la[0].granted, true, "a's picture stays");

  // b's picture moves onto the peer link: a's events may come back.
  la[1].done();
  const back = la[1].acquire();
  lb[0].done();
  await back;
  assert.equal(la[2].granted, false, "a's sound still waits");

  // A window that leaves frees what it held.
  b.dispose();
  await until(() => la[2].granted, "a's sound connects once b is gone");
});

test('an aborted wait rejects and leaves the budget', async () => {
  const bud = createStreamBudget({ channel: () => null, limit: 1, defaultOrigin: () => 'o' });
  const first = bud.claim({ kind: 'picture' });
  await first.acquire();
  const second = bud.claim({ kind: 'sound' });
  const ac = new AbortController();
  const wait = second.acquire(ac.signal);
  ac.abort();
  await assert.rejects(wait, { name: 'AbortError' });
  second.done();
  first.close();
  const third = bud.claim({ kind: 'events' });
  assert.equal(third.hold(), true);
});
