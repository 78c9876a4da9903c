// The fast model's pure rules: short labels, the summary, the picker's
// groups and recommendations, the next setting and the load/save order.
import assert from 'node:assert/strict';
import test from 'node:test';

import * as fm from './fast_model_logic.js';

const m = (value, extra = {}) => ({ value, label: extra.label ?? '', ...extra });
const group = (kind, models, name = kind) => ({ kind, name, models });

test('short labels: a bracketed note goes, then family words, the value, the agent', () => {
  const cases = [
    [['claude-sonnet-4-5', 'Sonnet 4.5 (1M context)'], 'Sonnet 4.5'],
    [['x', 'Opus（推荐）'], 'Opus'],
    [['claude-haiku-4-5', ''], 'Haiku'],
    [['gemini-3-neon-preview', ''], 'Neon'],
    [['terra-2', ''], 'terra-2'],
    [['', '', 'Codex'], 'Codex'],
  ];
  for (const [[v, l, a], want] of cases) assert.equal(fm.shortFastModelLabel(v, l, a), want, `${v} ${l}`);
});

test('summary: disabled reads 不启用 with nothing else; enabled carries the catalog label and the fast mode in force', () => {
  assert.deepEqual(fm.buildFastModelSummary({ enabled: false, agent: 'codex' }),
    { enabled: false, agent: '', model: '', label: '不启用', provider: '', effort: '', fast: false });
  const cfg = { enabled: true, agent: 'codex', model: 'terra', effort: '', effectiveFast: true,
    agents: [{ kind: 'codex', name: 'Codex', available: true, models: [m('terra', { label: 'Terra (默认)', fast: true })] }] };
  assert.deepEqual(fm.buildFastModelSummary(cfg),
    { enabled: true, agent: 'codex', model: 'terra', label: 'Terra', provider: 'openai', effort: 'low', fast: true });
});

test('groups: available agents only, live lists first, empty values dropped, labels and providers filled in', () => {
  const cfg = { agents: [
    { kind: 'claude', name: 'Claude Code', available: true, models: [m('sonnet', { label: 'Sonnet', provider: 'anthropic' })] },
    { kind: 'codex', name: 'Codex', available: false, models: [m('terra')] },
    { kind: 'agy', name: 'Antigravity', available: true, models: [m('neon-x')] },
  ] };
  const groups = fm.buildFastModelPickerGroups(cfg, { claude: [m('claude-haiku-4'), m(''), m('sonnet')] });
  assert.deepEqual(groups.map((g) => g.kind), ['claude', 'agy']);
  assert.deepEqual(groups[0].models.map((x) => [x.value, x.label, x.provider]),
    [['claude-haiku-4', 'Haiku', 'anthropic'], ['sonnet', 'Sonnet', 'anthropic']]);
  assert.deepEqual(groups[1].models.map((x) => [x.value, x.label, x.provider]), [['neon-x', 'Neon', 'gemini']]);
});

test('recommendations: the larger share of a brand wins, one per brand, at most five, the other brands after', () => {
  const groups = [
    group('codebuddy', [m('claude-sonnet-4'), m('deepseek-v3'), m('hunyuan-t1'), m('glm-4.6')]),
    group('claude', [m('claude-haiku-4'), m('claude-sonnet-4')]),
    group('codex', [m('terra-mini'), m('astra'), m('terra')]),
    group('agy', [m('gemini-flash'), m('neon-1')]),
    group('kimi', [m('kimi-k2', { provider: 'moonshot' })]),
  ];
  const rec = fm.buildFastModelRecommended(groups);
  assert.deepEqual(rec.map((r) => [r.brand, r.kind, r.model.value]), [
    ['openai', 'codex', 'terra-mini'],
    ['gemini', 'agy', 'neon-1'],
    ['anthropic', 'claude', 'claude-sonnet-4'],
    ['deepseek', 'codebuddy', 'deepseek-v3'],
    ['moonshot', 'kimi', 'kimi-k2'],
  ]);
  assert.equal(rec.length, 5);
  // Hidden models stand back while a visible one of the brand exists.
  const hidden = fm.buildFastModelRecommended([group('claude', [m('claude-sonnet-4', { hidden: true }), m('claude-haiku-4')])]);
  assert.deepEqual(hidden.map((r) => r.model.value), ['claude-haiku-4']);
  assert.deepEqual(fm.buildFastModelRecommended([group('x', [m('qwen-3')])]), [], 'nothing: the picker opens on the full lists');
});

test('full level: the current agent, else the group with fast models whose best ranks highest', () => {
  const groups = [group('claude', [m('claude-sonnet-4')]), group('codex', [m('terra', { fast: true })]), group('agy', [m('neon')])];
  assert.equal(fm.firstFastTab(groups, 'agy'), 'agy');
  assert.equal(fm.firstFastTab(groups, ''), 'codex');
  assert.equal(fm.firstFastTab([group('claude', [m('claude-haiku')]), group('agy', [m('gemini-neon')])], ''), 'agy');
});

test('the next setting: disabling clears the choice, effort defaults to low, the fast mode needs the model', () => {
  const cfg = { enabled: true, agent: 'codex', model: 'terra', fast: true, effort: 'high', maxSteps: 15,
    agents: [{ kind: 'codex', available: true, models: [m('terra', { fast: true }), m('astra')] }] };
  const off = fm.nextFastModelSetting(cfg, { enabled: false });
  assert.deepEqual([off.agent, off.model, off.fast, off.ready, off.effectiveFast, off.maxSteps], ['', '', false, false, false, 15]);
  const astra = fm.nextFastModelSetting(cfg, { enabled: true, agent: 'codex', model: 'astra', effort: '', fast: true });
  assert.deepEqual([astra.effort, astra.effectiveFast, astra.ready], ['low', false, true]);
  assert.equal(fm.nextFastModelSetting(cfg, { model: 'terra' }).effectiveFast, true);
});

test('an unchanged pick sends nothing; another fast state does', () => {
  const cfg = { enabled: true, agent: 'codex', model: 'terra', fast: true };
  assert.equal(fm.pickChanges(cfg, 'codex', 'terra', true), false);
  assert.equal(fm.pickChanges(cfg, 'codex', 'terra', false), true);
  assert.equal(fm.pickChanges(cfg, 'claude', 'terra', true), true);
  assert.equal(fm.pickChanges({ ...cfg, enabled: false }, 'codex', 'terra', true), true);
});

test('a load that answers after a newer save is ignored; only the last save counts', () => {
  const seq = new fm.FastModelSequence();
  const load = seq.startLoad();
  const save = seq.startSave();
  assert.equal(seq.loadCounts(load), false, 'the save began after the load');
  assert.equal(seq.saveCounts(save), true);
  const later = seq.startSave();
  assert.equal(seq.saveCounts(save), false);
  assert.equal(seq.saveCounts(later), true);
  const fresh = seq.startLoad();
  assert.equal(seq.loadCounts(fresh), true);
  seq.startLoad();
  assert.equal(seq.loadCounts(fresh), false, 'a newer load wins');
});
