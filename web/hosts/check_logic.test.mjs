// Fernhop needs and pills on fixture host records, and presence reports.
import assert from 'node:assert/strict';
import test from 'node:test';

import { mpLine, mpNeed, mpOffer, mpPill, presenceReporter } from './check_logic.js';

const fern = { kind: 'claude', caps: { fernhop: true } };

test('what a Fernhop host needs, and its pill', () => {
  const cases = [
    { name: 'no Fernhop agent', raw: { agents: [{ kind: 'claude', caps: {} }] }, need: '', pill: null },
    { name: 'a host from before agents, Fernhop missing', raw: { fernhop: false }, need: 'install', pill: 'Fernhop 未安装，请在电脑上的 Vesk 中安装' },
    { name: 'running and patched', raw: { agents: [fern], fernhop: true, running: true, patched: true }, need: '', pill: null },
    { name: 'running and patched with a broken line', raw: { agents: [fern], fernhop: true, running: true, patched: true, link: { state: 'down', why: '连接超时' } },
      need: '', pill: 'Fernhop 线路已断开', act: '重新连接', title: '连接超时' },
    { name: 'the line reconnecting', raw: { agents: [fern], fernhop: true, running: true, patched: true, link: { state: 'connecting' } }, need: '', pill: 'Fernhop 正在重新连接' },
    { name: 'not running', raw: { agents: [fern], fernhop: true, running: false, patched: true }, need: 'launch', pill: 'Fernhop 未运行', act: '启动' },
    { name: 'not running, dropped', raw: { agents: [fern], fernhop: true }, ctx: { dropped: true }, need: 'launch', pill: 'Fernhop 已退出', act: '重新连接' },
    { name: 'not running, unpatched, newer known', raw: { agents: [fern], fernhop: true, fernhopUpdate: { latest: '2.1' } }, need: 'update',
      ctx: { ownWindow: true }, pill: 'Fernhop 需要更新', act: '下载' },
    { name: 'running unpatched, newest installed', raw: { agents: [fern], fernhop: true, running: true, fernhopUpdate: { installed: '2.1', newest: '2.1' } },
      need: 'reopen', pill: '新版 Fernhop 已安装，请重新打开' },
    { name: 'running unpatched, older', raw: { agents: [fern], fernhop: true, running: true, fernhopUpdate: { installed: '2.0', newest: '2.1', latest: '2.1' } },
      need: 'update', pill: 'Fernhop 需要更新，请在电脑上的 Vesk 中更新' },
    { name: 'own window, download failed', raw: { agents: [fern], fernhop: false, fernhopUpdate: { phase: 'failed', error: '校验失败' } }, ctx: { ownWindow: true },
      need: 'install', pill: '无法下载 Fernhop', act: '重试', title: '校验失败' },
  ];
  for (const c of cases) {
    assert.equal(mpNeed(c.raw), c.need, `${c.name}: need`);
    const p = mpPill(c.raw, c.ctx);
    assert.equal(p?.text ?? null, c.pill, `${c.name}: pill`);
    if (c.act) assert.equal(p.act, c.act, `${c.name}: act`);
    if (c.title) assert.equal(p.title, c.title, `${c.name}: title`);
  }
  assert.equal(mpOffer({ agents: [fern], fernhop: true, running: true, patched: true, fernhopUpdate: { latest: '2.2' } }), true);
  assert.equal(mpOffer({ agents: [] }), false);
});

test('the bottom line of a Fernhop host', () => {
  const own = { ownWindow: true };
  const cases = [
    { name: 'nothing needed, even with a broken line', raw: { agents: [fern], fernhop: true, running: true, patched: true, link: { state: 'down' } }, want: null },
    { name: 'not running', raw: { agents: [fern], fernhop: true, patched: true }, want: { text: 'Fernhop 未运行', act: '启动', run: 'launch', busy: false } },
    { name: 'launching', raw: { agents: [fern], fernhop: true, patched: true }, ctx: { launching: true }, want: { text: 'Fernhop 未运行', act: '正在启动', busy: true } },
    { name: 'dropped', raw: { agents: [fern], fernhop: true, patched: true }, ctx: { dropped: true }, want: { text: 'Fernhop 已退出，会话已断开', act: '重新连接', run: 'launch' } },
    { name: 'reopen', raw: { agents: [fern], fernhop: true, running: true, fernhopUpdate: { installed: '2.1', newest: '2.1' } }, want: { text: '新版 Fernhop 已安装，请重新打开', act: undefined } },
    { name: 'install, another device', raw: { fernhop: false }, want: { text: 'Fernhop 未安装，请在电脑上的 Vesk 中安装', act: undefined } },
    { name: 'update, another device', raw: { agents: [fern], fernhop: true, running: true, fernhopUpdate: { installed: '2.0', newest: '2.1', latest: '2.1' } },
      want: { text: 'Fernhop 需要更新，请在电脑上的 Vesk 中更新' } },
    { name: 'own window, downloading', raw: { fernhop: false, fernhopUpdate: { phase: 'downloading' } }, ctx: own, want: { text: '正在下载…', busy: true, act: undefined } },
    { name: 'own window, the page started the download', raw: { fernhop: false, fernhopUpdate: { phase: 'working' } }, ctx: own, want: { text: '正在下载…' } },
    { name: 'own window, failed', raw: { fernhop: false, fernhopUpdate: { phase: 'failed', error: '校验失败' } }, ctx: own,
      want: { text: '无法下载 Fernhop：校验失败', act: '重试', run: 'download' } },
    { name: 'own window, saved for an install', raw: { fernhop: false, fernhopUpdate: { saved: true } }, ctx: own, want: { text: '已打开安装包，拖入「应用程序」后打开 Fernhop' } },
    { name: 'own window, saved for an update', raw: { agents: [fern], fernhop: true, running: true, fernhopUpdate: { installed: '2.0', latest: '2.1', saved: true } }, ctx: own,
      want: { text: '已打开安装包，替换后重新打开 Fernhop' } },
    { name: 'own window, install', raw: { fernhop: false }, ctx: own, want: { text: 'Fernhop 未安装', act: '下载', run: 'download' } },
    { name: 'own window, update', raw: { agents: [fern], fernhop: true, running: true, fernhopUpdate: { installed: '2.0', latest: '2.1' } }, ctx: own,
      want: { text: 'Fernhop 需要更新才能发消息', act: '下载' } },
  ];
  for (const c of cases) {
    const got = mpLine(c.raw, c.ctx);
    if (c.want === null) { assert.equal(got, null, c.name); continue; }
    for (const [k, v] of Object.entries(c.want)) assert.equal(got[k], v, `${c.name}: ${k}`);
  }
});

test('presence is sent once per change, and again after a failure', async () => {
  const sent = [];
  let fail = false;
  const timers = [];
  const r = presenceReporter({ send: async (v) => { sent.push(v); if (fail) throw new Error('down'); },
    setTimer: (fn) => { timers.push(fn); return timers.length; }, clearTimer: () => {} });
  await r.report(true);
  await r.report(true);
  await r.report(false);
  await r.report(false);
  assert.deepEqual(sent, [true, false]);
  fail = true;
  await r.report(true);
  fail = false;
  await r.report(true);
  assert.deepEqual(sent, [true, false, true, true], 'a failed report is sent again on the next event');
  // While in front, the timer tells it again.
  const before = sent.length;
  await timers.at(-1)();
  await Promise.resolve();
  assert.equal(sent.length, before + 1);
});
