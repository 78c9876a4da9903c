// The live connection's rules above the wire: busy held over short idle
// gaps, replaced sessions followed, recent reads kept, secondary pane plans,
// usage sections, the settings badge and the guarded page refresh.
import assert from 'node:assert/strict';
import test from 'node:test';

import * as hosts from '../hosts/hosts.js';
import { applyOverview, compactedRows, findReplacement, holdBusy } from './live.js';
import { hasThreadCache, setThreadCache } from '../thread/thread_cache.js';
import { planPaneStreams } from './live_panes.js';
import { canAutoHeal, createPageHealController, evaluatePageHeal, readHealGuard, recordHealAttempt } from './page_heal.js';
import { state } from '../core/state.js';

function memoryStorage({ failWrites = false } = {}) {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => { if (failWrites) throw new Error('quota'); m.set(k, String(v)); },
    removeItem: (k) => m.delete(k),
  };
}

test('status grace: a live session idle for a moment between steps keeps showing busy', () => {
  const held = new Map();
  const busy = [{ session: 'a', live: true, status: 'busy' }];
  const idle = [{ session: 'a', live: true, status: 'idle' }];
  const t0 = 1000;
  let shown = holdBusy(idle, busy, t0, held);
  assert.equal(shown[0].status, 'busy', 'inside the 2 s hold');
  assert.equal(holdBusy(idle, shown, t0 + 1500, held)[0].status, 'busy');
  assert.equal(holdBusy(idle, shown, t0 + 2100, held)[0].status, 'idle', 'released after 2 s');
  assert.equal(idle[0].status, 'idle', 'the rows of the service are not changed');
  // Ending or compacting releases at once.
  const h2 = new Map();
  shown = holdBusy(idle, busy, t0, h2);
  assert.equal(holdBusy([{ ...idle[0], ended: true }], shown, t0 + 10, h2)[0].status, 'idle');
  assert.equal(holdBusy([{ ...idle[0], compacted: true }], busy, t0, new Map())[0].status, 'idle');
  assert.equal(holdBusy([{ session: 'a', live: false, status: 'idle' }], busy, t0, new Map())[0].status, 'idle');
});

test('replaced sessions: followed through the map, hosts must match, a chain stops after ten hops', () => {
  const ov = {
    sessions: [{ session: 'c', host: 1 }, { session: 'x', host: 2 }, { session: 'p2', host: 1, live: true, pid: 77 }],
    replaced: { a: { id: 'b', host: 1 }, b: { id: 'c', host: 1 }, y: { id: 'x', host: 2 }, loop1: { id: 'loop2' }, loop2: { id: 'loop1' } },
  };
  assert.equal(findReplacement(ov, 'a', { host: 1 }).session, 'c');
  assert.equal(findReplacement(ov, 'y', { host: 1 }), null, 'an entry of another host is not followed');
  assert.equal(findReplacement(ov, 'loop1', { host: 1 }), null, 'never revisits');
  assert.equal(findReplacement(ov, 'gone', { host: 1, pid: 77 }).session, 'p2', 'the same live process under a new id');
  const chain = { sessions: [{ session: 's11', host: 1 }], replaced: {} };
  for (let i = 0; i < 11; i++) chain.replaced[`s${i}`] = { id: `s${i + 1}`, host: 1 };
  assert.equal(findReplacement(chain, 's1', { host: 1 })?.session, 's11', 'ten hops reach');
  assert.equal(findReplacement(chain, 's0', { host: 1 }), null, 'eleven do not');
  // The legacy form: the map holds the new id directly.
  assert.equal(findReplacement({ sessions: [{ session: 'n' }], replaced: { o: 'n' } }, 'o').session, 'n');
});

test('recent reads: an older overview does not bring the unread mark back, unless busy again', () => {
  const e = hosts.entry(1);
  e.overview = { sessions: [{ session: 's', unread: true }] };
  state.overview = { sessions: [{ session: 's', unread: true, host: 1 }] };
  const t = 50_000;
  hosts.markSessionReadInStore('s', t);
  assert.equal(e.overview.sessions[0].unread, false);
  assert.equal(state.overview.sessions[0].unread, false);
  const stale = { sessions: [{ session: 's', unread: true }] };
  assert.equal(hosts.suppressRecentReadInOverview(stale, t + 4000).sessions[0].unread, false);
  assert.equal(stale.sessions[0].unread, true, 'the arriving overview is not changed in place');
  assert.equal(hosts.suppressRecentReadInOverview(stale, t + 5001).sessions[0].unread, true, 'after 5 s it stands');
  hosts.markSessionReadInStore('s', t);
  const working = { sessions: [{ session: 's', unread: true, live: true, status: 'busy' }] };
  assert.equal(hosts.suppressRecentReadInOverview(working, t + 10).sessions[0].unread, true);
  assert.equal(hosts.suppressRecentReadInOverview(stale, t + 20).sessions[0].unread, true, 'the memory was dropped');
});

test('recent reads: an overview of another host, which lacks the session, leaves the mark in place', () => {
  const t = 80_000;
  hosts.markSessionReadInStore('on-two', t);
  const other = { sessions: [{ session: 'on-one', unread: true }] };
  assert.equal(hosts.suppressRecentReadInOverview(other, t + 100), other, 'nothing of it to correct');
  const stale = { sessions: [{ session: 'on-two', unread: true }] };
  assert.equal(hosts.suppressRecentReadInOverview(stale, t + 200).sessions[0].unread, false, 'its own host still says unread');
  assert.equal(hosts.suppressRecentReadInOverview(stale, t + 5001).sessions[0].unread, true, 'after 5 s it stands');
});

test('secondary panes: the busiest two stream, the rest are pulled; a pop-out streams one working pane', () => {
  const c = (id, status, slotIdx) => ({ pane: { paneId: id, slotIdx }, row: { status } });
  const cands = [c('p1', 'idle', 1), c('p2', 'busy', 2), c('p3', 'busy', 3), c('p4', 'waiting', 0)];
  const ids = (l) => l.map((x) => x.pane.paneId);
  let plan = planPaneStreams(cands);
  assert.deepEqual(ids(plan.streamed), ['p2', 'p3']);
  assert.deepEqual(ids(plan.pulled), ['p4', 'p1']);
  plan = planPaneStreams([c('p1', 'idle', 0), c('p2', 'idle', 1)], { popout: true });
  assert.deepEqual(ids(plan.streamed), [], 'only working sessions qualify in a pop-out');
  plan = planPaneStreams([c('p1', 'idle', 0), c('p2', 'waiting', 1), c('p3', 'busy', 2)], { popout: true });
  assert.deepEqual(ids(plan.streamed), ['p3']);
});

test('usage sections: one titled "订阅" when every host shares it, else by host names', () => {
  const lim = (used) => [{ label: '5h', used, resets: Date.now() + 3600_000 }];
  const both = hosts.mergedHostQuotas([
    { slot: 1, name: 'A', up: true, seen: 1, quotas: [{ provider: 'anthropic', account: 'x', limits: lim(5) }] },
    { slot: 2, name: 'B', up: true, seen: 2, quotas: [{ provider: 'anthropic', account: 'x', limits: lim(9) }] },
  ]);
  assert.deepEqual(both.map((s) => s.title), ['订阅']);
  assert.equal(both[0].buckets[0].limits['5h'].used, 9);
  const apart = hosts.mergedHostQuotas([
    { slot: 1, name: 'A', up: true, quotas: [{ provider: 'anthropic', account: 'x', limits: lim(5) }, { provider: 'openai', account: 'o', limits: lim(1) }] },
    { slot: 2, name: 'B', up: true, quotas: [{ provider: 'anthropic', account: 'x', limits: lim(9) }] },
  ]);
  assert.deepEqual(apart.map((s) => s.title), ['A、B', 'A'], 'sections covering every host first');
});

test('settings badge: offline, attention, restarting titles', () => {
  const e = hosts.entry(1);
  Object.assign(e, { up: true, denied: false, name: '书房', overview: { api: 1 }, restartingUntil: 0 });
  assert.deepEqual(hosts.badgeState({ online: false }), { off: true, attn: false, on: false, title: '无网络连接' });
  assert.equal(hosts.badgeState({ newer: true }).title, '有新版本');
  assert.equal(hosts.badgeState({ newer: true }).attn, true);
  e.overview = { api: 0 };
  assert.equal(hosts.badgeState({}).attn, true, 'a host too old for this page');
  e.restartingUntil = Date.now() + 10_000;
  assert.equal(hosts.badgeState({ settingsOpen: true }).title, '书房正在重启更新…');
  assert.equal(hosts.badgeState({ settingsOpen: true }).on, true);
  e.restartingUntil = 0;
});

test('compaction: a row that starts compacting, becomes compacted or compacts again loses its cached conversation', () => {
  const row = (id, extra = {}) => ({ session: id, host: 1, live: true, status: 'idle', ...extra });
  const prev = [row('a'), row('b'), row('c', { compacted: true, compactedAt: 5 }), row('d', { compacting: true }), row('e', { host: 2 })];
  const next = [row('a', { compacting: true }), row('b'), row('c', { compacted: true, compactedAt: 9 }), row('d', { compacting: true }),
    { ...row('e', { compacted: true }), host: 1 }, row('f', { compacted: true })];
  assert.deepEqual(compactedRows(prev, next).map((r) => r.session), ['a', 'c']);
  assert.deepEqual(compactedRows(null, next), [], 'nothing known before: nothing to compare');
  // Through the merged overview: only the compacted session's cache goes.
  const snap = { items: [{ id: 'x', kind: 'user', text: 'hi' }], start: 0, end: 1 };
  globalThis.location ??= { search: '', hash: '' };
  applyOverview({ sessions: [row('a'), row('b')] });
  setThreadCache(1, 'a', snap);
  setThreadCache(1, 'b', snap);
  applyOverview({ sessions: [row('a', { compacting: true }), row('b')] });
  assert.equal(hasThreadCache(1, 'a'), false);
  assert.equal(hasThreadCache(1, 'b'), true);
});

test('host line: restarting only while the host says so, is down or has no open stream; a download is online', () => {
  const now = 1_000_000;
  const win = now + 20_000;
  const open = { readyState: 1 };
  const cases = [
    [{ denied: true }, {}, '未授权'],
    [{ up: false }, { online: false }, '无网络连接'],
    [{ up: true, stream: open, restartingUntil: win, overview: { update: { phase: 'downloading' } } }, {}, '在线'],
    [{ up: true, stream: open, restartingUntil: win, overview: { update: { phase: 'restarting' } } }, {}, '正在重启更新…'],
    [{ up: true, stream: { readyState: 0 }, restartingUntil: win, overview: { update: { phase: 'installing' } } }, {}, '正在重启更新…'],
    [{ up: true, restartingUntil: win, overview: {} }, {}, '正在重启更新…'],
    [{ up: false, seen: 5, restartingUntil: win }, {}, '正在重启更新…'],
    [{ up: false, seen: 5, restartingUntil: now - 1 }, { ago: (t) => `${t}秒前` }, '已离线，5秒前在线'],
    [{ up: true, stream: open, overview: { api: 0, version: '0.9.0' } }, {}, '需要更新 0.9.0'],
    [{ up: true, stream: open, overview: { sessions: [{ live: true }, { live: false }, { live: true }] } }, {}, '在线，2 个会话开着'],
  ];
  for (const [e, opts, want] of cases) assert.equal(hosts.hostLine(e, { now, ...opts }), want, JSON.stringify(e));
});

test('page refresh: the first decision records, a new version of the source host is a target', () => {
  const memo = {};
  const src = (version, extra = {}) => ({ pageSlot: 1, rootSlot: 1, hosts: [{ slot: 1, up: true, version, ...extra }], memo });
  assert.equal(evaluatePageHeal(src('1.2.0')), null);
  assert.equal(memo.version, '1.2.0');
  assert.equal(evaluatePageHeal(src('1.2.0')), null);
  assert.equal(evaluatePageHeal(src('1.3.0', { restarting: true })), null, 'not while it restarts');
  assert.deepEqual(evaluatePageHeal(src('1.3.0')), { key: 'slot1:1.2.0->1.3.0', slot: 1 });
  // The copy packaged with a shell: the best host at least as new as the shell.
  const shell = { pageSlot: 0, rootSlot: 1, shellVersion: '1.0.0', memo: {}, hosts: [
    { slot: 1, up: true, version: '0.9.0' }, { slot: 2, up: true, version: '1.1.0' }, { slot: 3, up: false, version: '2.0.0' }] };
  assert.deepEqual(evaluatePageHeal(shell), { key: 'slot0->1.1.0', slot: 2 });
});

test('page refresh guard: once per target, a minute apart, an offer when the guard cannot be written', () => {
  const store = memoryStorage();
  const t = 10_000_000;
  assert.equal(canAutoHeal(readHealGuard(store), 'k1', t), true);
  assert.equal(recordHealAttempt('k1', t, store), true);
  assert.equal(canAutoHeal(readHealGuard(store), 'k1', t + 600_000), false, 'the same target never twice');
  assert.equal(canAutoHeal(readHealGuard(store), 'k2', t + 30_000), false, 'another target waits out the minute');
  assert.equal(canAutoHeal(readHealGuard(store), 'k2', t + 60_000), true);
  assert.equal(canAutoHeal(readHealGuard(store), 'k2', t - 1), false, 'a last refresh in the future blocks');
  for (let i = 0; i < 20; i++) recordHealAttempt(`n${i}`, t + i, store);
  assert.equal(Object.keys(readHealGuard(store).tried).length, 16, 'the newest 16 targets are kept');

  const run = (opts) => {
    const log = [];
    let version = '1.0.0';
    const ctl = createPageHealController({
      snapshot: () => ({ pageSlot: 1, rootSlot: 1, hosts: [{ slot: 1, up: true, version }] }),
      reload: () => log.push('reload'), offer: (title, act) => log.push(`${title}|${act.label}`),
      storage: memoryStorage(), setTimer: () => 0, clearTimer: () => {}, ...opts,
    });
    ctl.check();
    version = '1.1.0';
    return { ctl, log };
  };
  let { ctl, log } = run({});
  assert.equal(ctl.check(), 'reloaded');
  assert.deepEqual(log, ['reload']);
  assert.equal(ctl.check(), 'guarded', 'recorded: never again for this target');

  let typing = true;
  ({ ctl, log } = run({ busy: () => typing }));
  assert.equal(ctl.check(), 'waiting');
  assert.deepEqual(log, ['发现新版界面|点击刷新']);
  assert.equal(ctl.flushPending(), 'waiting');
  typing = false;
  assert.equal(ctl.flushPending(), 'reloaded');
  assert.deepEqual(log, ['发现新版界面|点击刷新', 'reload']);

  ({ ctl, log } = run({ storage: memoryStorage({ failWrites: true }) }));
  assert.equal(ctl.check(), 'offered', 'a guard that cannot be written never reloads by itself');
  assert.deepEqual(log, ['发现新版界面|点击刷新']);
  ({ ctl, log } = run({ demo: () => true }));
  assert.equal(ctl.check(), 'skip');
});

test('host list: a host that left is dropped with its stream, a new id under a slot is rebuilt', async () => {
  const { on } = await import('../core/bus.js');
  const store = memoryStorage();
  globalThis.localStorage = store;
  try {
    const dropped = [];
    const off = on('host:dropped', ({ slot }) => dropped.push(slot));
    assert.equal(hosts.syncHosts([]), false, 'an empty list changes nothing');
    hosts.syncHosts([{ slot: 1, id: 'h1', name: '书房' }, { slot: 2, id: 'h2', name: '客厅' }, { slot: 3, id: 'h3' }]);
    let closed = 0;
    const two = hosts.entry(2);
    two.stream = { close: () => { closed++; } };
    const three = hosts.entry(3);
    hosts.setHostFilter(2);
    assert.equal(hosts.hostFilter(), 2);
    assert.equal(hosts.syncHosts([{ slot: 1, id: 'h1' }, { slot: 3, id: 'h3-new', name: '新机' }]), true);
    assert.deepEqual(dropped, [2, 3]);
    assert.equal(closed, 1, 'its stream closed');
    assert.equal(hosts.hostFilter(), null, 'a filter on a host that left is cleared');
    assert.ok(!hosts.all().some((e) => e.slot === 2));
    const rebuilt = hosts.entry(3);
    assert.notEqual(rebuilt, three);
    assert.equal(rebuilt.id, 'h3-new');
    assert.equal(rebuilt.name, '新机');
    assert.equal(hosts.entry(1).name, '书房', 'a listed host keeps what it knew');
    assert.equal(hosts.syncHosts([{ slot: 1, id: 'h1' }, { slot: 3, id: 'h3-new' }]), false);
    off();
  } finally {
    delete globalThis.localStorage;
  }
});
