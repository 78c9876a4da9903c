// The merged agent rows, the state of a row and of one host, and the
// candidates for connecting, from plain host records.
import assert from 'node:assert/strict';
import test from 'node:test';

import { agentRowState, collectAgentRows, hostAgentState, moreAgentGroups, usageCell, usagePools } from './agent_rows.js';

const card = (kind, o = {}) => ({ kind, installed: false, loggedIn: false, ...o });
const host = (slot, o = {}) => ({ slot, name: `主机${slot}`, up: true, raw: { agents: [] }, check: { cards: [] }, ...o });
const five = { provider: 'anthropic', name: 'Claude', limits: [{ label: '5h', used: 10 }] };

test('merged rows: quotas, listed agents, version records and the local installs, once per kind', () => {
  const a = host(1, { raw: { agents: [{ kind: 'codex' }], quotas: [five], disabledAgents: ['codebuddy'], cliUpdates: { codebuddy: { installed: '1.0' }, agy: { lastError: 'x' } } },
    check: { cards: [card('claude', { installed: true, loggedIn: true })] } });
  const rows = collectAgentRows([a], { localSlot: 1 });
  assert.deepEqual(rows.map((r) => [r.kind, r.label, r.hasLimits]), [['claude', 'Claude', true], ['agy', 'Antigravity', false], ['codex', 'Codex', false]],
    'switched off kinds are left out; sorted by the phone order');
});

test('row states', () => {
  const cases = [
    { name: 'switched off on the only host, installed nowhere', hosts: [host(1, { raw: { agents: [], disabledAgents: ['codex'] }, check: { cards: [card('codex', { installed: true })] } })],
      kind: 'codex', local: 1, want: { disabled: true, statusTag: '未登录' } },
    { name: 'single local host, installing', hosts: [host(1, { check: { cards: [card('codex', { extra: { install: { phase: 'working' } } })] } })],
      kind: 'codex', local: 1, want: { disabled: false, installed: false, statusTag: '正在安装…' } },
    { name: 'single local host, not signed in', hosts: [host(1, { check: { cards: [card('codex', { installed: true })] } })],
      kind: 'codex', local: 1, want: { installed: true, loggedIn: false, statusTag: '未登录' } },
    { name: 'single local host, ready', hosts: [host(1, { check: { cards: [card('claude', { installed: true, loggedIn: true })] } })],
      kind: 'claude', local: 1, want: { installed: true, loggedIn: true, statusTag: '' } },
    { name: 'two hosts, one signed in', hosts: [host(1, { check: { cards: [card('codex', { installed: true, loggedIn: true })] } }), host(2, { check: { cards: [card('codex')] } })],
      kind: 'codex', local: 1, want: { installed: true, loggedIn: true, statusTag: '' } },
    { name: 'no local host, switched off on an online host', hosts: [host(1, { raw: { agents: [], disabledAgents: ['codex'] } })],
      kind: 'codex', local: null, want: { disabled: true, statusTag: '未登录' } },
    { name: 'no local host, listed only', hosts: [host(1, { raw: { agents: [{ kind: 'claude' }] }, check: null })],
      kind: 'claude', local: null, want: { installed: true, loggedIn: true, statusTag: '' } },
    { name: 'nowhere installed, limits known', hosts: [host(1, { check: null }), host(2, { check: null })], kind: 'claude', limits: true, local: null,
      want: { installed: false, statusTag: '' } },
  ];
  for (const c of cases) {
    const got = agentRowState(c.hosts, c.kind, !!c.limits, { localSlot: c.local });
    for (const [k, v] of Object.entries(c.want)) assert.equal(got[k], v, `${c.name}: ${k}`);
  }
});

test('host states', () => {
  const cases = [
    { name: 'no host', hs: null, want: { statusTag: '主机离线' } },
    { name: 'down', hs: host(1, { up: false, raw: { agents: [{ kind: 'claude' }] }, check: null }), kind: 'claude', want: { statusTag: '主机离线', online: false, installed: true } },
    { name: 'switched off keeps the card\'s facts', hs: host(1, { raw: { disabledAgents: ['codex'] }, check: { cards: [card('codex', { installed: true, loggedIn: true })] } }), kind: 'codex',
      want: { disabled: true, statusTag: '未登录', installed: true, loggedIn: true } },
    { name: 'card not installed', hs: host(1, { check: { cards: [card('codex')] } }), kind: 'codex', want: { statusTag: '未安装', online: false } },
    { name: 'card installed, not signed in', hs: host(1, { check: { cards: [card('codex', { installed: true })] } }), kind: 'codex', want: { statusTag: '未登录', online: true } },
    { name: 'no card, a version record', hs: host(1, { raw: { cliUpdates: { codex: { installed: '0.5' } } }, check: null }), kind: 'codex', want: { statusTag: '', installed: true, loggedIn: true } },
    { name: 'no card, nothing, but limits', hs: host(1, { check: null }), kind: 'claude', limits: true, want: { statusTag: '', loggedIn: true } },
  ];
  for (const c of cases) {
    const got = hostAgentState(c.hs, c.kind || 'claude', !!c.limits);
    for (const [k, v] of Object.entries(c.want)) assert.equal(got[k], v, `${c.name}: ${k}`);
  }
});

test('candidates for connecting', () => {
  const local = host(1, { check: { cards: [card('claude', { installed: true, loggedIn: true }), card('codex'), card('codebuddy', { installed: true, disabled: true })] } });
  const other = host(2, { check: { cards: [card('codex', { installed: true, loggedIn: true })] } });
  const none = host(3, { check: null, raw: { agents: [], disabledAgents: ['agy'] } });
  const g = moreAgentGroups([other, local, none], { localSlot: 1 });
  assert.deepEqual(g.map((x) => [x.slot, x.local, x.items.map((i) => `${i.kind}${i.disabled ? '(off)' : ''}`)]),
    [[1, true, ['codex', 'codebuddy(off)']], [3, false, ['agy(off)']]], 'local host first; a host without a check offers its switched-off kinds');
  const sub = moreAgentGroups([none], { localSlot: null, subPage: true });
  assert.deepEqual(sub[0].items.map((i) => i.kind), ['agy', 'claude', 'codex', 'codebuddy'], 'the sub-page offers every kind of a host not checked yet');
  const phone = moreAgentGroups([local, none], { localSlot: null, mobile: true, connected: ['codebuddy'] });
  assert.deepEqual(phone.map((x) => x.items.map((i) => i.kind)), [['agy']], 'the phone\'s first page keeps only switched-off kinds not already connected');
  assert.deepEqual(moreAgentGroups([host(1, { up: false, check: { cards: [card('codex')] } })]), [], 'offline hosts offer nothing');
});

test('an agent being installed stands in the list as installing and is no longer a candidate', () => {
  const working = { extra: { install: { phase: 'working', progress: 0.3 } } };
  const cases = [
    { name: 'first install', card: card('codex', working) },
    { name: 'installed again over an old copy', card: card('codex', { installed: true, ...working }) },
    { name: 'the install this page started', card: card('codex'), installing: new Set(['codex']) },
  ];
  for (const c of cases) {
    const hs = host(1, { check: { cards: [c.card] }, ...(c.installing ? { installing: c.installing } : {}) });
    assert.deepEqual(collectAgentRows([hs], { localSlot: 1 }).map((r) => r.kind), ['codex'], `${c.name}: listed`);
    assert.equal(agentRowState([hs], 'codex', false, { localSlot: 1 }).statusTag, '正在安装…', `${c.name}: its state`);
    assert.deepEqual(moreAgentGroups([hs], { localSlot: 1 }), [], `${c.name}: not offered again`);
  }
  const off = host(1, { raw: { agents: [], disabledAgents: ['codex'] }, check: { cards: [card('codex', working)] } });
  assert.deepEqual(collectAgentRows([off], { localSlot: 1 }), [], 'a switched-off agent is not listed, installing or not');
});

test('usage pools of an agent: order, names and layout', () => {
  const pct = (label, o = {}) => ({ label, used: 10, ...o });
  const shape = (pools) => pools.map((p) => [p.name, p.two, p.five?.label ?? null, p.week?.label ?? null, p.rows.map((r) => r.label)]);
  const cases = [
    { name: 'Antigravity: Gemini first, the table names a pool without its own name', kind: 'agy',
      raw: { quotas: [{ provider: 'third-party', limits: [pct('5h'), pct('7d')] }, { provider: 'gemini', name: 'Gemini Pro', limits: [pct('7d')] }] },
      want: [['Gemini Pro', true, null, '7d', []], ['Claude 和 GPT', true, '5h', '7d', []]] },
    { name: 'Claude: five hours and a week; another limit keeps a row of its own', kind: 'claude',
      raw: { quotas: [{ provider: 'anthropic', name: 'Claude', limits: [pct('7d'), pct('5h'), pct('30d')] }, { provider: 'openai', limits: [pct('5h')] }] },
      want: [['Claude', true, '5h', '7d', ['月用量']]] },
    { name: 'matched by key or by words; "15h" is not five hours', kind: 'codex',
      raw: { quotas: [{ provider: 'openai', limits: [pct('15h'), pct('x', { key: 'current_session' }), pct('本周')] }] },
      want: [['Codex', true, 'x', '本周', ['15h']]] },
    { name: 'a pool of credits is never two columns', kind: 'codebuddy',
      raw: { quotas: [{ provider: 'codebuddy', name: 'WorkBuddy', limits: [{ label: 'credits', unit: 'credits', remaining: 12 }, pct('5h')] }] },
      want: [['WorkBuddy', false, null, null, ['剩余积分', '5 小时用量']]] },
    { name: 'a host of the old form', kind: 'claude', raw: { limits: { five: { used: 3 }, seven: { used: 4 } } }, want: [['Claude', true, '5h', '7d', []]] },
    { name: 'no quota of that agent', kind: 'codex', raw: { quotas: [{ provider: 'anthropic', limits: [pct('5h')] }] }, want: [] },
  ];
  for (const c of cases) assert.deepEqual(shape(usagePools(c.raw, c.kind)), c.want, c.name);
});

test('usage figures: percentages, credits and resets', () => {
  const now = Date.UTC(2027, 0, 1, 12);
  const in95 = now + 95 * 60000;
  const cases = [
    { name: 'nothing', l: null, want: { kind: 'none', text: '—' } },
    { name: 'below 80', l: { label: '5h', used: 79.4, resets: in95 }, col: '5 小时用量',
      want: { kind: 'pct', pct: 79, tone: 'ok', title: '5 小时用量已用 79%，1 小时 35 分后重置', reset: '1h\u202F35m' } },
    { name: 'from 80', l: { label: '7d', used: 79.6 }, col: '周用量', want: { pct: 80, tone: 'warn', title: '周用量已用 80%', reset: '' } },
    { name: 'from 95, clamped', l: { label: '7d', used: 130 }, col: '周用量', want: { pct: 100, tone: 'full', text: '100%' } },
    { name: 'a past reset reads 0', l: { label: '5h', used: 90, resets: now - 1 }, col: '5 小时用量', want: { pct: 0, tone: 'ok', title: '5 小时用量已用 0%' } },
    { name: 'credits', l: { label: 'credits', unit: 'credits', remaining: 1958.4, total: 2000, resets: in95 }, col: '剩余积分',
      want: { kind: 'credits', unlimited: false, text: '1,958 积分', title: '剩余 1,958 / 2,000 积分，1h 35m 后重置', reset: '1h' } },
    { name: 'unlimited credits', l: { label: 'credits', unlimited: true }, col: '剩余积分', want: { kind: 'credits', unlimited: true, text: '不限额', title: '不限额', reset: '' } },
  ];
  for (const c of cases) {
    const got = usageCell(c.l, c.col, now);
    for (const [k, v] of Object.entries(c.want)) assert.equal(got[k], v, `${c.name}: ${k}`);
  }
});
