// Window leadership over a real BroadcastChannel, and version comparison.
import assert from 'node:assert/strict';
import test from 'node:test';

import { compareLiveRank, createLiveBus } from './live_bus.js';
import { compareSemver, parseSemver } from './page_heal.js';
import { parseRestartGraceMs, parseTrustHostSlot } from './restart_toast.js';

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const channel = (name) => () => new BroadcastChannel(name);

test('rank: primary first, then the older window, then the smaller id', () => {
  const w = (primary, born, id) => ({ primary, born, id });
  for (const [a, b] of [
    [w(true, 9, 'b'), w(false, 1, 'a')],
    [w(true, 1, 'z'), w(true, 2, 'a')],
    [w(false, 5, 'a'), w(false, 5, 'b')],
  ]) {
    assert.ok(compareLiveRank(a, b) < 0, JSON.stringify([a, b]));
    assert.ok(compareLiveRank(b, a) > 0);
  }
});

test('leadership: the older primary leads, a closing leader is replaced at once, a snapshot reaches followers', async () => {
  const name = `t-${process.pid}-${Date.now()}`;
  const roles = { a: [], b: [], c: [] };
  const got = [];
  let t = 1000;
  const mk = (k, primary, snap) => createLiveBus({
    isPrimary: () => primary, channel: channel(name), now: () => t++,
    getSnapshot: () => snap, onSnapshot: (s) => got.push([k, s.booted]), onRoleChange: (r) => roles[k].push(r),
  });
  const a = mk('a', true, { booted: 'a' });
  const b = mk('b', true, { booted: 'b' });
  const c = mk('c', false, null);
  a.start();
  b.start();
  c.start();
  await pause(450);
  assert.equal(a.isLeader(), true);
  assert.equal(b.isLeader(), false, 'the later primary follows the earlier one');
  assert.equal(c.isLeader(), false, 'the secondary window never took the lead');
  assert.equal(b.getLeaderId(), a.id);
  assert.equal(c.getLeaderId(), a.id);
  assert.ok(got.some(([k, s]) => k === 'c' && s === 'a'), 'the follower took the leader\'s snapshot');
  assert.deepEqual(await c.waitInitialSync(10), { booted: 'a' });

  a.stop();
  await pause(150);
  assert.equal(b.isLeader(), true, 'the primary follower stood after the bye');
  assert.equal(c.isLeader(), false);
  assert.equal(c.getLeaderId(), b.id);
  b.stop();
  c.stop();
});

test('leadership: a window without a channel leads alone', () => {
  const bus = createLiveBus({ channel: () => { throw new Error('no channel'); } });
  bus.start();
  assert.equal(bus.isLeader(), true);
  assert.equal(bus.isSupported(), false);
  bus.stop();
});

test('versions: numbers, pre-releases segment by segment, build metadata ignored, junk lowest', () => {
  for (const [a, b, want] of [
    ['0.14.0-beta.16', '0.14.0-beta.9', 1],
    ['0.14.0', '0.14.0-beta.16', 1],
    ['v1.2.3', '1.2.3+build.7', 0],
    ['1.10.0', '1.9.9', 1],
    ['1.0.0-alpha', '1.0.0-alpha.1', -1],
    ['1.0.0-1', '1.0.0-alpha', -1],
    ['1.0.0-rc10', '1.0.0-rc9', 1],
    ['1.0.0-RC2', '1.0.0-rc2', 0],
    ['1.0.0-007', '1.0.0-7', 0],
    ['garbage', '0.0.1', -1],
    ['1.2', '1.2.0', -1],
    ['1234567.0.0', '0.0.1', -1],
    ['x', 'y', 0],
  ]) {
    assert.equal(compareSemver(a, b), want, `${a} vs ${b}`);
    assert.equal(compareSemver(b, a), -want || 0, `${b} vs ${a}`);
  }
  assert.deepEqual(parseSemver('v2.0.1-beta.3+x'), { major: 2, minor: 0, patch: 1, pre: ['beta', '3'] });
});

test('restart grace: clamped to 1..60 s, 25 s when missing or not positive', () => {
  for (const [data, want] of [[{ graceMs: 120000 }, 60000], [{ graceMs: 10 }, 1000], [{ graceMs: 25000 }, 25000],
    [{}, 25000], [null, 25000], [{ graceMs: -5 }, 25000], [{ graceMs: 'x' }, 25000], [{ graceMs: '5000' }, 5000]])
    assert.equal(parseRestartGraceMs(data), want, JSON.stringify(data));
  assert.equal(parseTrustHostSlot('trust-12-345'), 12);
  assert.equal(parseTrustHostSlot('s1'), 0);
});
