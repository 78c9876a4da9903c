import assert from 'node:assert/strict';
import test from 'node:test';
import { lane, within } from './lanes.js';

const tick = () => new Promise((r) => setImmediate(r));
const gate = () => { let open; const p = new Promise((r) => { open = r; }); return { p, open }; };

test('a lane of two starts the third job only when one ends, in order; an aborted waiter never starts', async () => {
  const run = lane(2);
  const gates = [gate(), gate(), gate(), gate()];
  const started = [];
  const job = (i) => () => { started.push(i); return gates[i].p.then(() => i); };
  const ctl = new AbortController();
  const done = [run(job(0)), run(job(1)), run(job(2), ctl.signal), run(job(3))];
  await tick();
  assert.deepEqual(started, [0, 1]);
  assert.equal(run.waiting(), 2);
  ctl.abort();
  await assert.rejects(done[2], { name: 'AbortError' });
  gates[1].open();
  assert.equal(await done[1], 1);
  await tick();
  assert.deepEqual(started, [0, 1, 3], 'the aborted job was skipped');
  // A failing job frees its place as well.
  const failing = run(() => Promise.reject(new Error('坏了')));
  gates[0].open();
  await assert.rejects(failing, /坏了/);
  gates[3].open();
  assert.equal(await done[3], 3);
  await tick();
  assert.equal(run.running(), 0);
  // A job given an aborted signal is refused at once.
  const gone = new AbortController();
  gone.abort();
  await assert.rejects(run(() => 1, gone.signal), { name: 'AbortError' });
});

test('a lane of one runs its jobs one after the other', async () => {
  const run = lane(1);
  let now = 0;
  let most = 0;
  const job = async () => { now++; most = Math.max(most, now); await tick(); now--; };
  await Promise.all([run(job), run(job), run(job)]);
  assert.equal(most, 1);
});

test('within: the answer when in time, the given text after the limit', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  assert.equal(await within(Promise.resolve(7), 15000, '读取附件超时，请重试'), 7);
  const stalled = within(new Promise(() => {}), 15000, '读取附件超时，请重试');
  t.mock.timers.tick(14999);
  let settled = false;
  stalled.catch(() => {}).finally(() => { settled = true; });
  await Promise.resolve();
  assert.equal(settled, false);
  t.mock.timers.tick(1);
  await assert.rejects(stalled, (e) => e.message === '读取附件超时，请重试' && e.timeout === true);
});
