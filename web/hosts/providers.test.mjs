// Provider names, model rules, quota reading, texts and the merge across hosts.
import assert from 'node:assert/strict';
import test from 'node:test';

import {
  buildQuotaBlocks, compactLeft, creditsTitle, formatCredits, formatCreditsNumber, inferModelProvider, isMonthlyLabel,
  normalizeAgent, normalizeProvider, providerName, quotasFrom, resetTitleZh, sessionQuota, shortLeft, shouldPreferLimit,
} from './providers.js';

test('provider and agent names', () => {
  assert.equal(normalizeProvider('  KIMI '), 'moonshot');
  assert.equal(normalizeProvider(''), '');
  assert.equal(normalizeProvider('Claude-Code'), 'anthropic');
  assert.equal(normalizeProvider('mistral'), 'mistral', 'unknown ids keep their value');
  assert.equal(normalizeAgent('WorkBuddy'), 'codebuddy');
  assert.equal(providerName('codex', 'OpenAI'), 'Codex');
  assert.equal(providerName('openai', 'My Org'), 'My Org');
  assert.equal(providerName('glm'), '智谱 GLM');
  assert.equal(providerName('acme'), 'acme');
  assert.equal(providerName(''), '订阅');
});

test('model to provider rules', () => {
  const cases = [
    ['claude-sonnet-4-5', '', 'anthropic'], ['opus', '', 'anthropic'], ['gemini-2.5-pro', '', 'gemini'],
    ['gpt-5-codex', '', 'openai'], ['o3', '', 'openai'], ['5.1 mini', '', 'openai'], ['4o', '', 'openai'],
    ['deepseek-v3', '', 'deepseek'], ['hy3-preview', '', 'hunyuan'], ['glm-4.6', '', 'zhipu'],
    ['kimi-k2', '', 'moonshot'], ['qwen3-coder', '', 'codebuddy'], ['MiniMax-M2', '', 'minimax'],
    ['x-1', 'Claude Haiku', 'anthropic'], ['auto', 'whatever', 'auto'], ['', 'Auto', 'auto'],
    ['mystery', '', 'kimi', 'moonshot'], ['', '', '', ''],
  ];
  for (const [v, l, fb, want = fb] of cases) assert.equal(inferModelProvider(v, l, fb), want, `${v}/${l}`);
});

test('quota of a host and of a session', () => {
  const ov = { quotas: [
    { provider: 'hunyuan', name: '', plan: ' PRO ', account: '', limits: [{ label: '5h', used: 3 }] },
    { provider: 'claude', limits: [] },
  ] };
  const groups = quotasFrom(ov);
  assert.equal(groups.length, 1, 'groups without limits are dropped');
  assert.equal(groups[0].name, '腾讯混元');
  assert.equal(groups[0].plan, 'pro');
  assert.ok(!('account' in groups[0]));
  // The legacy form of older hosts.
  assert.deepEqual(quotasFrom({ limits: { five: { used: 10, resets: 5 }, seven: { used: 20 } } }).map((g) => [g.provider, g.limits.map((l) => l.label)]),
    [['anthropic', ['5h', '7d']]]);
  // A WorkBuddy session never takes another provider's group; no known provider takes the first.
  assert.equal(sessionQuota({ agent: 'workbuddy', usage: {} }, ov), null);
  assert.equal(sessionQuota({ usage: {} }, ov).provider, 'hunyuan');
  assert.equal(sessionQuota({ agent: 'claude', usage: {} }, { quotas: [...ov.quotas, { provider: 'anthropic', limits: [{ label: '7d', used: 1 }] }] }).provider, 'anthropic');
  assert.equal(sessionQuota({ usage: { quota: { provider: 'openai', limits: [{ label: '5h', used: 1 }] } } }, ov).name, 'Codex');
});

test('limit tests and texts', () => {
  for (const [l, want] of [['28d', true], ['30d', true], ['27d', false], ['1mo', true], ['7d', false], ['credits', false]])
    assert.equal(isMonthlyLabel(l), want, l);
  for (const [v, want] of [[1958.4, '1,958'], [4.46, '4.5'], [9.96, '10'], [-3, '0'], [0, '0'], ['x', '0'], [12345, '12,345'], [3, '3'], [2.04, '2']])
    assert.equal(formatCreditsNumber(v), want, String(v));
  assert.equal(formatCredits(1958.4), '1,958 积分');
  const now = 1_000_000_000_000;
  const at = now + 95 * 60000;
  assert.equal(shortLeft(at, now), '1h\u202F35m');
  assert.equal(compactLeft(at, now), '1h');
  assert.equal(resetTitleZh(at, now), '1 小时 35 分后重置');
  assert.equal(resetTitleZh(now + 2 * 1440 * 60000, now), '2 天后重置');
  assert.equal(shortLeft(now - 1, now), '', 'nothing once past');
  assert.equal(creditsTitle({ remaining: 4.46, total: 100, resets: at }, now), '剩余 4.5 / 100 积分，1h 35m 后重置');
  assert.equal(creditsTitle({ unlimited: true }, now), '不限额');
  assert.equal(creditsTitle({ remaining: 5 }, now), '剩余 5 积分');
});

test('limit preference between two figures of one label', () => {
  const now = 1000_000;
  const run = (used, resets) => ({ label: '5h', used, resets });
  assert.equal(shouldPreferLimit(run(1, now + 5000), run(50, now - 1), { now }), true, 'a running window beats a past one');
  assert.equal(shouldPreferLimit(run(0, now + 9000_000), run(10, now + 5000_000), { now }), false, 'use above 0 wins');
  assert.equal(shouldPreferLimit(run(5, now + 9000_000), run(10, now + 5000_000), { now }), true, 'then the later reset');
  assert.equal(shouldPreferLimit(run(5, now + 5000_000), run(10, now + 5000_000), { now, nextHost: { up: true }, heldHost: { up: false } }), true);
  assert.equal(shouldPreferLimit(run(5, now + 5000_000), run(10, now + 5000_000), { now, nextHost: { up: true, seen: 1 }, heldHost: { up: true, seen: 2 } }), false);
  const cr = (remaining) => ({ label: 'credits', unit: 'credits', remaining });
  assert.equal(shouldPreferLimit(cr(3), cr(9), { now }), true, 'credits: the lower remaining');
});

test('quota blocks: one row per provider and account, split by host when hosts differ', () => {
  const now = 5_000_000;
  const lim = (label, used) => ({ label, used, resets: now + 3600_000 });
  const a = { slot: 1, name: 'A', up: true, seen: 1, quotas: [
    { provider: 'claude', account: 'acc1', limits: [lim('5h', 10), lim('7d', 20)] },
    { provider: 'openai', limits: [lim('5h', 1)] },
  ] };
  const b = { slot: 2, name: 'B', up: true, seen: 2, quotas: [
    { provider: 'anthropic', account: 'ACC1', limits: [lim('5h', 30)] },
    { provider: 'openai', limits: [lim('5h', 2)] },
    { provider: 'codebuddy', plan: 'free', limits: [{ label: 'credits', unit: 'credits', remaining: 5 }] },
  ] };
  const q = buildQuotaBlocks([a, b], { now });
  const sub = q.blocks.find((x) => x.kind === 'sub');
  const free = q.blocks.find((x) => x.kind === 'free');
  assert.deepEqual(sub.cols, ['5h', '7d']);
  assert.deepEqual(free.cols, ['credits']);
  assert.equal(free.title, '免费版');
  // Same provider and account on both hosts: one row holding both hosts.
  const rows = sub.groups.flatMap((g) => g.buckets.map((bk) => [g.hostName, bk.provider, bk.hosts.join()]));
  assert.deepEqual(rows, [[null, 'anthropic', '1,2'], ['A', 'openai', '1'], ['B', 'openai', '2']],
    'openai without an account stays one row per host');
  assert.equal(sub.hasSplit, true);
  assert.equal(q.hasDiff, true);
  const claude = sub.groups[0].buckets[0];
  assert.equal(claude.limits['5h'].used, 30, 'the preferred figure: a host seen more recently');
  // A host filter rebuilds from that host alone, unsplit.
  const only = buildQuotaBlocks([a, b], { now, hostFilter: 2, currentProvider: 'openai', currentHost: 2 });
  assert.equal(only.activeHost, 2);
  const sub2 = only.blocks.find((x) => x.kind === 'sub');
  assert.equal(sub2.hasSplit, false);
  assert.deepEqual(sub2.groups[0].buckets.map((bk) => [bk.provider, bk.current]), [['openai', true], ['anthropic', false]],
    'the current bucket moves first');
  assert.deepEqual(buildQuotaBlocks([{ slot: 1, quotas: [] }]).blocks, []);
});

test('quota blocks: a bucket every host of its block has needs no host name', () => {
  const now = 5_000_000;
  const lim = (label, used) => ({ label, used, resets: now + 3600_000 });
  const paid = (provider, account, used) => ({ provider, account, limits: [lim('5h', used)] });
  const free = { provider: 'codebuddy', plan: 'free', limits: [{ label: 'credits', unit: 'credits', remaining: 5 }] };
  // [case, host entries, paid block as [host name, provider] rows]
  const cases = [
    ['a host with free quotas only is not a host of the paid block',
      [{ slot: 1, name: 'A', quotas: [paid('claude', 'acc', 1), paid('openai', '', 2)] },
        { slot: 2, name: 'B', quotas: [free] },
        { slot: 3, name: 'C', quotas: [paid('claude', 'acc', 3)] }],
      [[null, 'anthropic'], ['A', 'openai']]],
    ['every host in the paid block',
      [{ slot: 1, name: 'A', quotas: [paid('claude', 'acc', 1), paid('openai', '', 2)] },
        { slot: 3, name: 'C', quotas: [paid('claude', 'acc', 3)] }],
      [[null, 'anthropic'], ['A', 'openai']]],
    ['no bucket shared by all',
      [{ slot: 1, name: 'A', quotas: [paid('claude', 'a1', 1)] },
        { slot: 2, name: 'B', quotas: [free, paid('claude', 'a2', 1)] }],
      [['A', 'anthropic'], ['B', 'anthropic']]],
  ];
  for (const [name, entries, want] of cases) {
    const sub = buildQuotaBlocks(entries, { now }).blocks.find((x) => x.kind === 'sub');
    assert.deepEqual(sub.groups.flatMap((g) => g.buckets.map((bk) => [g.hostName, bk.provider])), want, name);
  }
});
