// The install step, the version line and the ticker's choice of hosts, from
// cards and version records alone.
import assert from 'node:assert/strict';
import test from 'node:test';

import { elapsedText, installStep, installingSlots, upgradeFinished, versionLine } from './agent_install.js';

test('elapsed time of an install', () => {
  const cases = [[0, ''], [999, ''], [1000, '1s'], [59999, '59s'], [60000, '1m'], [61000, '1m 1s'], [600000, '10m'], [-5, '']];
  for (const [ms, want] of cases) assert.equal(elapsedText(ms), want, String(ms));
});

test('install step by phase', () => {
  const card = (install, extra = {}) => ({ kind: 'codex', extra: { install, ...extra } });
  const now = 100000;
  const cases = [
    { name: 'working with progress', card: card({ phase: 'working', step: '正在下载 codex', progress: 0.456, startedAt: now - 65000 }),
      want: { kind: 'progress', label: '正在下载 codex', meta: '46% · 1m 5s', width: 46 } },
    { name: 'working, no progress yet: a moving bar, the local start', card: card({ phase: 'working' }), localStart: now - 3000,
      want: { kind: 'progress', label: '正在准备安装…', meta: '3s', width: null } },
    { name: 'a tiny progress keeps a visible bar', card: card({ phase: 'working', progress: 0.01 }),
      want: { kind: 'progress', meta: '1%', width: 4 } },
    { name: 'failed with a reason', card: card({ phase: 'failed', error: '安装超时' }),
      want: { kind: 'failed', button: '重试', note: '无法安装：安装超时' } },
    { name: 'failed, reason already says so', card: card({ phase: 'failed', error: '无法安装：磁盘已满' }),
      want: { kind: 'failed', note: '无法安装：磁盘已满' } },
    { name: 'failed without a reason', card: card({ phase: 'failed' }),
      want: { kind: 'failed', note: '无法安装 Codex CLI，请重试或复制命令手动安装' } },
    { name: 'idle shows the command', card: card({ phase: 'idle' }),
      want: { kind: 'idle', button: '安装', note: 'npm install -g @openai/codex', command: 'npm install -g @openai/codex' } },
    { name: 'the card\'s own command wins', card: card({ phase: 'idle' }, { command: 'npm i -g x' }),
      want: { kind: 'idle', command: 'npm i -g x' } },
  ];
  for (const c of cases) {
    const got = installStep('codex', c.card, { ready: true, localStart: c.localStart, now });
    for (const [k, v] of Object.entries(c.want)) assert.deepEqual(got[k], v, `${c.name}: ${k}`);
  }
  assert.equal(installStep('codex', card({ phase: 'idle' }), { ready: false }).disabled, true, 'no check document yet');
  assert.equal(installStep('codebuddy', null, { ready: true }).command, 'npm install -g @tencent-ai/codebuddy-code');
});

test('version line', () => {
  const cases = [
    [{ installed: '1.0.0', upgrading: true }, {}, { text: '升级中…', busy: true }],
    [{ installed: '1.0.0' }, { pending: true }, { text: '升级中…' }],
    [{ installed: '1.0.0', latest: '1.1.0', hasUpdate: true, canUpgrade: true }, {}, { text: '可更新 1.1.0', act: 'upgrade' }],
    [{ installed: '1.0.0', latest: '1.1.0', hasUpdate: true, command: 'claude update' }, {}, { act: 'copy', command: 'claude update' }],
    // Neither run by the host nor a command to copy: the offer is plain text.
    [{ installed: '1.0.0', latest: '1.1.0', hasUpdate: true }, {}, { text: '可更新 1.1.0', offer: true, act: undefined }],
    [{ installed: '1.0.0', lastError: '升级超时' }, {}, { text: '最新', error: '升级超时' }],
    [null, {}, { text: '已就绪', version: '' }],
  ];
  for (const [info, opts, want] of cases) {
    const got = versionLine(info, opts);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${JSON.stringify(info)}: ${k}`);
  }
});

test('hosts with an install at work', () => {
  const checks = new Map([
    [1, { cards: [{ kind: 'codex', extra: { install: { phase: 'working' } } }] }],
    [2, { cards: [{ kind: 'claude', extra: { install: { phase: 'working' } } }, { kind: 'codebuddy', extra: { install: { phase: 'failed' } } }] }],
    [3, {}],
  ]);
  assert.deepEqual([...installingSlots(checks, new Map())], [1], 'Claude Code does not install by itself');
  assert.deepEqual([...installingSlots(checks, new Map([['3:codebuddy', 'install'], ['2:codex', 'refresh']]))].sort(), [1, 3]);
});

test('an upgrade is told once, when it ends well', () => {
  assert.equal(upgradeFinished({ upgrading: true }, { installed: '2.0.0' }), true);
  assert.equal(upgradeFinished({ upgrading: true }, { installed: '2.0.0', lastError: 'x' }), false);
  assert.equal(upgradeFinished({ upgrading: false }, { installed: '2.0.0' }), false, 'arrived already idle');
  assert.equal(upgradeFinished(undefined, { installed: '2.0.0' }), false);
  assert.equal(upgradeFinished({ upgrading: true }, { upgrading: true, installed: '1.0.0' }), false);
});
