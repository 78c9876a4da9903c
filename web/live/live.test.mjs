// Patch and delta application, host ordering and merging, reconnection delays.
import assert from 'node:assert/strict';
import test from 'node:test';

import { applyOverviewPatch, applyStreamDelta, nextWait, reconnectDelay, streamChanged } from './live_delta.js';
import { deviceIcon, hostIcon, hostLine, mergeOverviews, orderHosts } from '../hosts/hosts.js';
import { provide } from '../core/bus.js';

// The service's patch between two frames, in its wire form: changed members
// in `set`, missing ones in `unset`, new and changed rows in `upsert`, gone
// rows in `remove`, and `order` only when the rows are not in the order
// "kept rows, then new ones".
function diff(base, next) {
  const p = { v: 2 };
  const id = (r) => r.session || r.key;
  const set = {};
  for (const [k, v] of Object.entries(next)) if (k !== 'sessions' && JSON.stringify(base[k]) !== JSON.stringify(v)) set[k] = v;
  if (Object.keys(set).length) p.set = set;
  const unset = Object.keys(base).filter((k) => k !== 'sessions' && !(k in next));
  if (unset.length) p.unset = unset;
  const was = new Map(base.sessions.map((r) => [id(r), r]));
  const now = new Map(next.sessions.map((r) => [id(r), r]));
  const remove = [...was.keys()].filter((k) => !now.has(k));
  if (remove.length) p.remove = remove;
  const upsert = next.sessions.filter((r) => JSON.stringify(was.get(id(r))) !== JSON.stringify(r));
  if (upsert.length) p.upsert = upsert;
  const expected = [...[...was.keys()].filter((k) => now.has(k)), ...next.sessions.map(id).filter((k) => !was.has(k))];
  if (expected.join() !== next.sessions.map(id).join()) p.order = next.sessions.map(id);
  return p;
}

// A small seeded generator so a failing sequence can be replayed.
function rng(seed) {
  let s = seed >>> 0;
  return () => ((s = (s * 1664525 + 1013904223) >>> 0) / 2 ** 32);
}

function nextFrame(frame, r) {
  const rows = frame.sessions.map((x) => ({ ...x }));
  const out = { ...frame };
  const pick = () => Math.floor(r() * rows.length);
  const moves = 1 + Math.floor(r() * 3);
  for (let i = 0; i < moves; i++) {
    const what = r();
    if (what < 0.2 && rows.length) rows.splice(pick(), 1);
    else if (what < 0.45) rows.splice(Math.floor(r() * (rows.length + 1)), 0,
      r() < 0.8 ? { session: `s${Math.floor(r() * 1e6)}`, status: 'idle' } : { key: `k${Math.floor(r() * 1e6)}`, trust: true });
    else if (what < 0.7 && rows.length) rows[pick()].status = ['busy', 'idle', 'waiting'][Math.floor(r() * 3)];
    else if (what < 0.8 && rows.length > 1) rows.push(...rows.splice(pick(), 1));
    else if (what < 0.9) out.version = `1.${Math.floor(r() * 9)}`;
    else if ('orderAt' in out) delete out.orderAt;
    else out.orderAt = Math.floor(r() * 1e9);
  }
  out.sessions = rows;
  return out;
}

test('overview patch: applied to frame n it gives frame n+1, and leaves frame n alone', () => {
  for (const seed of [1, 2, 3, 42, 1234]) {
    const r = rng(seed);
    let frame = { api: 1, version: '1.0', sessions: [{ session: 'a', status: 'idle' }, { key: 'trust:/x', trust: true }] };
    for (let n = 0; n < 200; n++) {
      const next = nextFrame(frame, r);
      const before = JSON.stringify(frame);
      const got = applyOverviewPatch(frame, diff(frame, next));
      assert.deepEqual(got, next, `seed ${seed} step ${n}`);
      assert.equal(JSON.stringify(frame), before);
      frame = got;
    }
  }
});

test('overview patch: what does not fit answers null so the page fetches the whole overview', () => {
  const base = { sessions: [{ session: 'a' }, { session: 'b' }] };
  for (const [why, patch] of [
    ['an upsert row without id', { upsert: [{ status: 'busy' }] }],
    ['an order missing a row', { order: ['a'] }],
    ['an order with an unknown id', { order: ['a', 'c'] }],
    ['an order repeating an id', { order: ['a', 'a'] }],
    ['an order longer than the rows', { order: ['a', 'b', 'b'] }],
  ]) assert.equal(applyOverviewPatch(base, patch), null, why);
  assert.equal(applyOverviewPatch(null, {}), null, 'no base');
  // `sessions` never travels through set/unset.
  assert.deepEqual(applyOverviewPatch(base, { set: { sessions: [], x: 1 }, unset: ['sessions'] }).sessions, base.sessions);
});

test('stream delta: extends the fragment, replaces only what it carries', () => {
  const cur = { text: 'Hel', thought: 'th', tool: 'Bash', thoughtAt: 5, thoughtMs: 0, textCommentary: true };
  assert.deepEqual(applyStreamDelta(cur, { session: 's', textAdd: 'lo', thinkAdd: 'ink' }),
    { text: 'Hello', thought: 'think', tool: 'Bash', thoughtAt: 5, thoughtMs: 0, textCommentary: true });
  // The service sends an emptied tool as "".
  assert.deepEqual(applyStreamDelta(cur, { tool: '', thoughtMs: 900 }),
    { ...cur, tool: '', thoughtMs: 900 });
  assert.deepEqual(applyStreamDelta(null, { textAdd: 'x' }),
    { text: 'x', thought: '', tool: '', thoughtAt: 0, thoughtMs: 0, textCommentary: false });
  assert.equal(applyStreamDelta(null, { thoughtAt: 3 }), null, 'nothing to show');
  assert.equal(applyStreamDelta({ tool: 'Read' }, { tool: '' }), null);
  assert.equal(streamChanged(null, null), false);
  assert.equal(streamChanged(null, { text: 'a' }), true);
  assert.equal(streamChanged({ text: 'a' }, { text: 'a', tool: '', thoughtAt: 0 }), false);
  for (const k of ['text', 'thought', 'tool', 'thoughtAt', 'thoughtMs', 'textCommentary'])
    assert.equal(streamChanged({ text: 'a' }, { text: 'a', [k]: k === 'text' ? 'b' : k === 'textCommentary' || 1 }), true, k);
});

test('reconnect delay: 250..1500 ms first, then 0.6..1.4 of a doubling base capped at 30 s', () => {
  for (const x of [0, 0.5, 0.999999]) {
    const d = reconnectDelay(1000, 30000, () => x);
    assert.ok(d >= 250 && d <= 1500 && Number.isInteger(d), `${d}`);
  }
  assert.equal(reconnectDelay(1000, 30000, () => 0), 250);
  assert.equal(reconnectDelay(1000, 30000, () => 1), 1500);
  assert.equal(reconnectDelay(4000, 30000, () => 0), 2400);
  assert.equal(reconnectDelay(4000, 30000, () => 1), 5600);
  assert.equal(reconnectDelay(30000, 30000, () => 1), 30000, 'the top is the limit');
  assert.equal(reconnectDelay(30000, 15000, () => 1), 18000, 'a limit below the low end leaves the low end');
  const waits = [];
  for (let w = 1000, i = 0; i < 7; i++) waits.push((w = nextWait(w, false)));
  assert.deepEqual(waits, [2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  assert.equal(nextWait(8000, true), 1000, 'inside a restart window');
});

test('host order: up first, then refused, then offline; joined time, learned order, slot', () => {
  const hs = [
    { slot: 1, up: false, orderSeq: 0 },
    { slot: 2, up: true, added: 300, orderSeq: 1 },
    { slot: 3, up: true, added: 100, orderSeq: 2 },
    { slot: 4, denied: true, up: false, orderSeq: 3 },
    { slot: 5, up: true, orderSeq: 0 },
    { slot: 6, up: true, added: 100, orderSeq: 0 },
  ];
  assert.deepEqual(orderHosts(hs).map((h) => h.slot), [5, 6, 3, 2, 4, 1]);
});

test('merged overview: order by the newer host, groups united, replaced with their host, orphans', () => {
  const hosts = [
    { slot: 2, up: true, overview: {
      order: ['b1', 'a1'], orderAt: 20, groupsAt: 5, replaced: { old: 'b1' },
      groups: [{ name: '工作', projects: ['/p2'], pinned: false }, { name: '其他' }],
      sessions: [{ session: 'b1' }, { session: 'b2', parent: 'a1', caps: { canRename: true } }] } },
    { slot: 1, up: true, overview: {
      order: ['a1', 'a2'], orderAt: 10, groupsAt: 9,
      groups: [{ name: '工作', projects: ['/p1', '/p2'], pinned: true }],
      sessions: [{ session: 'a1' }, { session: 'a2', parent: 'gone', caps: { canRename: true } }] } },
    { slot: 3, denied: true, overview: { sessions: [{ session: 'x' }] } },
  ];
  const m = mergeOverviews(hosts, 1);
  assert.deepEqual(m.order, ['b1', 'a1', 'a2']);
  assert.equal(m.orderAt, 20);
  assert.deepEqual(m.groups, [{ name: '工作', projects: ['/p1', '/p2'], pinned: true }, { name: '其他' }]);
  assert.equal(m.groupsAt, 9);
  assert.deepEqual(m.replaced, { old: { id: 'b1', host: 2 } });
  assert.deepEqual(m.sessions.map((r) => `${r.host}:${r.session}`), ['1:a1', '1:a2', '2:b1', '2:b2']);
  const a2 = m.sessions.find((r) => r.session === 'a2');
  assert.equal(a2.parent, undefined);
  assert.equal(a2.caps.canPin, true);
  assert.equal(m.sessions.find((r) => r.session === 'b2').parent, 'a1');
  assert.equal(hosts[1].overview.sessions[1].parent, 'gone', 'the hosts keep their own rows');

  // While an up host has no overview yet, a parent may still arrive from it.
  const waiting = mergeOverviews([...hosts, { slot: 4, up: true, overview: null }], 1);
  assert.equal(waiting.sessions.find((r) => r.session === 'a2').parent, 'gone');
});

test('host texts and icons', () => {
  const now = 10000;
  const ago = (t) => `${(now - t) / 1000} 秒前`;
  for (const [e, online, want] of [
    [{ denied: true, up: true }, true, '未授权'],
    [{ up: false }, false, '无网络连接'],
    [{ up: false, restartingUntil: now + 1 }, true, '正在重启更新…'],
    [{ up: true, overview: { api: 0, version: '0.9.1' } }, true, '需要更新 0.9.1'],
    [{ up: true, overview: { api: 0 } }, true, '需要更新'],
    [{ up: false, seen: 4000 }, true, '已离线，6 秒前在线'],
    [{ up: false }, true, '已离线'],
    [{ up: true, overview: { api: 1, sessions: [{ live: true }, { live: false }, { live: true }] } }, true, '在线，2 个会话开着'],
    [{ up: true, overview: { api: 1, sessions: [] } }, true, '在线'],
  ]) assert.equal(hostLine(e, { online, ago, now }), want, JSON.stringify(e));
  assert.deepEqual(['laptop', 'mini', 'tower', 'server', 'monitor', 'toaster', undefined].map((form) => hostIcon({ form })),
    ['laptop', 'macmini', 'pc-case', 'server', 'monitor', 'monitor', 'monitor']);
  assert.equal(hostIcon({ form: 'laptop', overview: { form: 'server' } }), 'server');
});

// A window following another holds no stream of an announced restart's host:
// it says restarting as the leading window does, until the host is back. A
// host whose window runs while the leading window still hears it (an update
// downloading) is online there too.
test('a restarting host reads so in leading and following windows alike', (t) => {
  const now = 10000;
  let leading = true;
  t.after(provide('live.isLeader', () => leading));
  const open = { readyState: 1 };
  for (const [lead, e, want] of [
    [true, { up: true, restartingUntil: now + 1 }, '正在重启更新…'],
    [true, { up: true, restartingUntil: now + 1, stream: open }, '在线'],
    [false, { up: true, restartingUntil: now + 1, lostElsewhere: true }, '正在重启更新…'],
    [false, { up: true, restartingUntil: now + 1, lostElsewhere: true, stream: open }, '在线'],
    [false, { up: true, restartingUntil: now + 1 }, '在线'],
    [false, { up: true, restartingUntil: now + 1, stream: open }, '在线'],
    [false, { up: true, restartingUntil: now - 1 }, '在线'],
  ]) {
    leading = lead;
    assert.equal(hostLine(e, { now }), want, JSON.stringify({ lead, e }));
  }
  assert.deepEqual(['iPad', '我的平板', 'Pixel Phone', 'HUAWEI Mate 60', '手机', 'Harmony', 'Office PC'].map(deviceIcon),
    ['tablet', 'tablet', 'smartphone', 'smartphone', 'smartphone', 'smartphone', 'monitor']);
});
