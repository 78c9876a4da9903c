// The self-update's pure rules and its controller over a fake request client
// and fake timers: the version order, release notes, taking in a state, the
// epochs, the polls and the automatic prompt's version.
import assert from 'node:assert/strict';
import test, { mock } from 'node:test';

import * as ul from './update_logic.js';

test('version order: releases after their pre-releases, numeric and text tokens, unparsable first', () => {
  const before = [
    ['1.2.3-rc.1', '1.2.3'],
    ['1.2.3-rc.9', '1.2.3-rc.10'],
    ['1.2.3-1', '1.2.3-a'],
    ['1.2', '0.0.1'],
    ['1.2.3', '1.10.0'],
    ['1.2.3-rc', '1.2.3-rc.1'],
    ['1.2.3-Alpha', '1.2.3-beta'],
  ];
  for (const [a, b] of before) {
    assert.equal(ul.sooner(a, b), true, `${a} < ${b}`);
    assert.equal(ul.sooner(b, a), false, `${b} !< ${a}`);
  }
  const equal = [['01.2.3', '1.2.3'], ['1.2', 'x'], [' 1.2.3 ', '1.2.3'], ['1.2.3-RC.1', '1.2.3-rc.01']];
  for (const [a, b] of equal) assert.equal(ul.compareVersions(a, b), 0, `${a} = ${b}`);
  assert.equal(ul.parseVersion('12345.0.0'), null);
  assert.equal(ul.newest(['1.0.0', '99.0.0-rc.1', '99.0.0', '2.0.0']), '99.0.0');
  assert.equal(ul.oldest(['1.0.0', '0.9.9', 'junk']), 'junk');
});

test('release notes: categories, sub-headings, lists and paragraphs', () => {
  const text = '### 新增\r\n1. 远程解锁\n2. 合盖运行\n\n### 优化\rline one\nline two  \n\n#### 细节\n### 其他\n说明';
  assert.deepEqual(ul.noteBlocks(text), [
    { kind: 'cat', text: '新增', cls: 'is-add' },
    { kind: 'list', items: ['远程解锁', '合盖运行'] },
    { kind: 'cat', text: '优化', cls: 'is-opt' },
    { kind: 'p', lines: ['line one', 'line two'] },
    { kind: 'sub', text: '细节' },
    { kind: 'cat', text: '其他', cls: '' },
    { kind: 'p', lines: ['说明'] },
  ]);
});

test('inline bold: closed pairs around non-blank text only', () => {
  const b = (text) => ({ text, bold: true });
  const p = (text) => ({ text, bold: false });
  const cases = [
    ['**粗体** 文字', [b('粗体'), p(' 文字')]],
    ['**a** and ** b**', [b('a'), p(' and ** b**')]],
    ['lone ** here', [p('lone ** here')]],
    ['****', [p('****')]],
    ['**open only', [p('**open only')]],
    ['**x **y**', [b('x **y')]],
    ['<img src=x onerror=alert(1)>', [p('<img src=x onerror=alert(1)>')]],
  ];
  for (const [line, want] of cases) assert.deepEqual(ul.renderInlineNote(line), want, line);
});

function opsLog() {
  const log = [];
  const marked = new Set();
  return {
    log,
    ops: {
      markRestart: (e) => { marked.add(e.slot); log.push(`mark ${e.slot}`); },
      clearRestart: (e) => { marked.delete(e.slot); log.push(`clear ${e.slot}`); },
      isRestarting: (e) => marked.has(e.slot),
      dropPrompt: (slot) => log.push(`drop ${slot}`),
    },
  };
}

test('taking in a state: record, version, restart marks and what clears a record', () => {
  const host = { slot: 1, overview: { version: '1.0.0' } };
  const { ops, log } = opsLog();
  assert.equal(ul.applyUpdateState(host, {}, { ops }), false);
  assert.equal(ul.applyUpdateState(host, { state: { version: '1.0.0', latest: '99.0.0', phase: 'downloading' } }, { ops }), true);
  assert.equal(host.overview.update.latest, '99.0.0');
  assert.deepEqual(log.splice(0), ['mark 1', 'drop 1']);
  // Back up with the new version and nothing offered: the record and the mark go.
  assert.equal(ul.applyUpdateState(host, { state: { version: '99.0.0' } }, { ops }), true);
  assert.equal(host.overview.update, null);
  assert.equal(host.overview.version, '99.0.0');
  assert.deepEqual(log.splice(0), ['clear 1', 'drop 1']);
  // A host that cannot update keeps an idle record unless polled.
  host.overview.update = { latest: '100.0.0', phase: '' };
  ul.applyUpdateState(host, { state: { version: '99.0.0' }, unable: '安装目录不可写' }, { ops });
  assert.equal(host.overview.update.latest, '100.0.0');
  ul.applyUpdateState(host, { state: { version: '99.0.0' }, unable: '安装目录不可写' }, { fromPoll: true, ops });
  assert.equal(host.overview.update, null);
});

// A controllable client: every request waits until the test answers it.
function fakeClient() {
  const calls = [];
  const req = (method) => (path, body, slot) => new Promise((resolve, reject) => {
    calls.push({ method, path, body, slot, resolve, reject });
  });
  return { calls, get: (path, slot) => req('GET')(path, undefined, slot), post: req('POST') };
}
const tick = () => new Promise((r) => setImmediate(r));

function controller({ hosts, client, visible = () => true }) {
  const { ops, log } = opsLog();
  const renders = { n: 0 };
  const toasts = [];
  const opened = [];
  const c = ul.createUpdateController({
    hosts: () => hosts, client, ops, visible, now: () => Date.now(), sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
    render: () => { renders.n++; }, toast: (t, r) => toasts.push([t, r]), tip: (t) => toasts.push([t]),
    openSheet: (o) => opened.push(o), reason: (e) => e.message,
  });
  return { c, toasts, opened, renders, ops, log };
}

test('a GET answered after a newer POST is dropped', async () => {
  const host = { slot: 1, up: true, name: 'A', overview: { version: '1.0.0', update: { version: '1.0.0', latest: '99.0.0', phase: '' } } };
  const client = fakeClient();
  const { c } = controller({ hosts: [host], client });
  c.fetchHostUpdate(1);
  c.requestUpdate([1]);
  assert.deepEqual(client.calls.map((x) => `${x.method} ${x.path}`), ['GET /api/update', 'POST /api/update']);
  assert.equal(host.overview.update.phase, 'working');
  client.calls[0].resolve({ state: { version: '1.0.0', latest: '99.0.0', phase: '' } });
  await tick();
  assert.equal(host.overview.update.phase, 'working', 'the stale GET left the optimistic state');
  client.calls[1].resolve({ ok: true, state: { version: '1.0.0', latest: '99.0.0', phase: 'downloading', progress: 0.3 } });
  await tick();
  assert.equal(host.overview.update.phase, 'downloading');
  assert.equal(client.calls[1].body.version, '99.0.0');
});

test('a refusal with busy sessions stores the prompt and restores the record', async () => {
  const host = { slot: 1, up: true, name: 'A', overview: { update: { version: '1.0.0', latest: '99.0.0', phase: '' } } };
  const client = fakeClient();
  const { c } = controller({ hosts: [host], client });
  c.requestUpdate([1]);
  client.calls[0].reject(Object.assign(new Error('busy'), { status: 409,
    data: { needForce: true, busySessions: [' 写测试 ', ''], error: '以下会话正在进行中' } }));
  await tick();
  assert.deepEqual(c.prompt(1), { version: '99.0.0', titles: ['写测试'], message: '以下会话正在进行中' });
  assert.equal(host.overview.update.phase, '');
  c.requestUpdate([1], { force: true });
  assert.equal(c.prompt(1), null);
  assert.deepEqual(client.calls[1].body, { version: '99.0.0', force: true });
});

test('a refused update leaves the host marked restarting only when the host says it is working', async () => {
  const cases = [
    { name: 'a newer version found', err: { status: 409, data: { error: '发现更新的版本', state: { version: '1.0.0', latest: '99.0.1' } } },
      restarting: false, latest: '99.0.1', phase: '', toast: [['无法更新', '发现更新的版本']] },
    { name: 'the host already updating', err: { status: 409, data: { error: '正在更新', state: { version: '1.0.0', latest: '99.0.0', phase: 'downloading' } } },
      restarting: true, latest: '99.0.0', phase: 'downloading', toast: [['无法更新', '正在更新']] },
    { name: 'a server error', err: { status: 500, data: { error: '磁盘已满' } },
      restarting: false, latest: '99.0.0', phase: '', toast: [['无法更新', '磁盘已满']] },
  ];
  for (const k of cases) {
    const host = { slot: 1, up: true, name: 'A', overview: { version: '1.0.0', update: { version: '1.0.0', latest: '99.0.0', phase: '' } } };
    const client = fakeClient();
    const { c, toasts, ops } = controller({ hosts: [host], client });
    c.requestUpdate([1]);
    assert.equal(ops.isRestarting(host), true, `${k.name}: marked while asking`);
    client.calls[0].reject(Object.assign(new Error(k.err.data.error), k.err));
    await tick();
    assert.equal(ops.isRestarting(host), k.restarting, k.name);
    assert.deepEqual([host.overview.update.latest, host.overview.update.phase || ''], [k.latest, k.phase], k.name);
    assert.deepEqual(toasts, k.toast, k.name);
  }
});

test('forcing a waiting host whose connection drops leaves it restarting without a toast', async () => {
  const host = { slot: 1, up: true, name: 'A', overview: { update: { version: '1.0.0', latest: '99.0.0', phase: 'waiting' } } };
  const client = fakeClient();
  const { c, toasts } = controller({ hosts: [host], client });
  c.requestUpdate([1], { force: true });
  assert.equal(host.overview.update.phase, 'restarting');
  client.calls[0].reject(Object.assign(new Error('无法连接到 Vesk'), { network: true }));
  await tick();
  assert.equal(host.overview.update.phase, 'restarting');
  assert.deepEqual(toasts, []);
});

test('polls every 800 ms only while a host is busy and the page visible', async () => {
  mock.timers.enable({ apis: ['setTimeout'] });
  try {
    let visible = true;
    const busy = { slot: 1, up: true, overview: { update: { latest: '99.0.0', phase: 'downloading' } } };
    const idle = { slot: 2, up: true, overview: { update: { latest: '99.0.0', phase: '' } } };
    const client = fakeClient();
    const { c } = controller({ hosts: [busy, idle], client, visible: () => visible });
    c.syncPollers();
    assert.equal(c.polling(1), true);
    assert.equal(c.polling(2), false);
    mock.timers.tick(799);
    assert.equal(client.calls.length, 0);
    mock.timers.tick(1);
    assert.deepEqual(client.calls.map((x) => x.slot), [1]);
    client.calls[0].resolve({ state: { latest: '99.0.0', phase: 'installing' } });
    await tick();
    assert.equal(c.polling(1), true, 'still busy: polled again');
    visible = false;
    c.syncPollers();
    assert.equal(c.polling(1), false, 'hidden: no poll');
    mock.timers.tick(5000);
    assert.equal(client.calls.length, 1);
    visible = true;
    c.onVisible();
    assert.equal(client.calls.length, 2, 'visible again: fetched at once');
  } finally {
    mock.timers.reset();
  }
});

test('checking: nothing newer gives the tip; an outdated host opens the sheet; failures name the host', async () => {
  const a = { slot: 1, up: true, name: 'A', overview: { version: '1.0.0' } };
  const b = { slot: 2, up: true, name: 'B', overview: { version: '1.0.0' } };
  let client = fakeClient();
  let run = controller({ hosts: [a], client });
  let done = run.c.checkUpdates();
  client.calls[0].resolve({ state: { version: '1.0.0' } });
  await done;
  assert.deepEqual(run.toasts, [['已是最新版本']]);

  client = fakeClient();
  run = controller({ hosts: [a, b], client });
  done = run.c.checkUpdates();
  client.calls[0].resolve({ state: { version: '1.0.0', latest: '99.0.0' } });
  client.calls[1].reject(new Error('连接失败'));
  await done;
  assert.deepEqual(run.toasts, [['部分电脑无法检查更新', 'B：连接失败']]);
  assert.deepEqual(run.opened, [{ all: true }]);
  assert.equal(run.c.promptVersion(), '99.0.0');
  // The failed host is marked until a check of it answers.
  assert.deepEqual([run.c.checkFailed(1), run.c.checkFailed(2)], [false, true]);
  done = run.c.checkUpdates();
  client.calls[2].resolve({ state: { version: '1.0.0', latest: '99.0.0' } });
  client.calls[3].resolve({ state: { version: '1.0.0' } });
  await done;
  assert.equal(run.c.checkFailed(2), false);

  run = controller({ hosts: [], client: fakeClient() });
  await run.c.checkUpdates();
  assert.deepEqual(run.toasts, [['无法检查更新', '当前没有在线的电脑']]);
});

test('the prompt version skips busy hosts and takes the newest', () => {
  const hosts = [
    { slot: 1, up: true, overview: { update: { latest: '98.0.0', phase: '' } } },
    { slot: 2, up: true, overview: { update: { latest: '99.0.0', phase: 'waiting' } } },
    { slot: 3, up: false, overview: { update: { latest: '100.0.0', phase: '' } } },
  ];
  const { c } = controller({ hosts, client: fakeClient() });
  assert.equal(c.promptVersion(), '98.0.0');
});

test('the Fernhop row reads the Fernhop record: installed and newest versions, and why a check failed', () => {
  const cases = [
    [{ installed: '2.1.0', newest: '2.1.0' }, { installed: '2.1.0', needUpdate: false, checkFailed: false }],
    [{ installed: '2.0.0', newest: '2.1.0' }, { installed: '2.0.0', needUpdate: true, checkFailed: false }],
    [{ installed: '2.0.0', newest: '2.1.0', latest: '2.1.0' }, { installed: '2.0.0', needUpdate: false, checkFailed: false }],
    [{ installed: '2.0.0', offline: true }, { installed: '2.0.0', needUpdate: false, checkFailed: true }],
    [{ unable: '签名无效' }, { installed: '', needUpdate: false, checkFailed: true }],
    [{}, { installed: '', needUpdate: false, checkFailed: false }],
  ];
  for (const [rec, want] of cases) assert.deepEqual(ul.fernhopRowState(rec), want, JSON.stringify(rec));
});
