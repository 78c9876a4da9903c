// Pure modules of the page under node's test runner.
import assert from 'node:assert/strict';
import test from 'node:test';

import * as bus from './bus.js';
import * as st from './state.js';
import { ago, span, why } from '../ui/ui.js';
import { deviceName } from './keys.js';
import { demoAnswer, shiftTimes } from '../demo.js';
import { callShellZoom, createRapidTapTrigger, dispatchShellMenuAction, canPickFiles, canPair, isClientOnline, pickShellFolder } from './shell.js';

test('bus: every handler runs once even when one removes itself', () => {
  const seen = [];
  const off = bus.on('x', () => { seen.push('a'); off(); });
  bus.on('x', () => seen.push('b'));
  bus.emit('x');
  bus.emit('x');
  assert.deepEqual(seen, ['a', 'b', 'b']);
});

test('bus: a later capability replaces an earlier one, whose remover then leaves it', () => {
  const undoFirst = bus.provide('t.cap', () => 1);
  bus.provide('t.cap', () => 2);
  undoFirst();
  assert.equal(bus.call('t.cap'), 2);
  assert.equal(bus.call('t.nobody', 1, 2), undefined);
});

test('bus: a throwing handler is reported with its event and stops nothing; a throwing capability fails its caller', async (t) => {
  const reported = [];
  const logged = [];
  const was = globalThis.reportError;
  globalThis.reportError = (e) => reported.push(e.message);
  t.mock.method(console, 'error', (...a) => logged.push(a.map((x) => (x instanceof Error ? x.message : x)).join(' ')));
  t.after(() => { globalThis.reportError = was; });
  const seen = [];
  bus.on('t.boom', (d) => seen.push(`a${d}`));
  bus.on('t.boom', () => { throw new Error('handler'); });
  bus.on('t.boom', (d) => seen.push(`c${d}`));
  bus.emit('t.boom', 1);
  assert.deepEqual(seen, ['a1', 'c1'], 'the handlers after the broken one still run');
  assert.deepEqual(reported, ['handler']);
  const boom = new Error('capability');
  bus.provide('t.broken', () => { throw boom; });
  assert.throws(() => bus.call('t.broken'), (e) => e === boom, 'the caller gets the fault, not a silent nothing');
  assert.equal(bus.call('t.nobody'), undefined, 'only a missing capability answers nothing');
  // A failing answer of an asynchronous capability reaches its caller as it is.
  bus.provide('t.later', async () => { throw new Error('later'); });
  const later = bus.call('t.later');
  assert.ok(later instanceof Promise);
  await assert.rejects(later, /later/);
  assert.deepEqual(logged, ['bus: a handler of "t.boom" failed: handler', 'bus: capability "t.broken" failed: capability']);
});

test('state: panes keep one, focus moves to the first left', () => {
  st.registerPane(st.newPaneState('main'));
  assert.equal(st.removePane('main'), false, 'the only pane stays');
  st.registerPane(st.newPaneState('p2', 1));
  st.setActivePaneId('p2');
  st.state.current = 'abc';
  assert.equal(st.getPane('p2').current, 'abc', 'state writes the focused pane');
  assert.equal(st.removePane('p2'), true);
  assert.equal(st.activePaneId, 'main');
  assert.equal(st.state.current, null);
});

test('state: a pressed stop holds for any tool for six seconds', () => {
  const t0 = Date.now();
  st.setPressed({ what: 'stop', tool: 'Bash', at: t0, session: 's1' });
  assert.equal(st.isPressed('stop', 'Edit', 's1', t0 + 5999), true);
  assert.equal(st.isPressed('stop', null, 's1', t0 + 6001), false);
  const e = st.setPressed({ what: 'allow', tool: 'Bash', at: t0, session: 's2' });
  assert.equal(st.isPressed('allow', 'Edit', 's2', t0 + 10), false, 'other tools do not match');
  assert.equal(st.isPressed('allow', 'Bash', 's2', t0 + 10), true);
  assert.equal(st.clearPressed('s2', { other: true }), false, 'only the expected entry is cleared');
  assert.equal(st.clearPressed('s2', e), true);
  assert.equal(st.isTrust('trust-2-4411'), true);
  assert.equal(st.isTrust('trust-x-1'), false);
});

test('state: a press lets go once its session leaves the status it answered', () => {
  const t0 = Date.now();
  const cases = [
    // what, tool asked about, status at the check, still held
    ['stop', null, 'busy', true],
    ['stop', null, 'idle', false],
    ['stop', null, 'waiting', false],
    ['ask', 'call-1', 'waiting', true],
    ['ask', 'call-1', 'busy', false],
    ['ask', null, 'idle', false],
    // A session the overview does not list (yet) keeps the press for its time.
    ['stop', null, undefined, true],
  ];
  const was = st.state.overview;
  try {
    for (const [what, tool, status, held] of cases) {
      const sid = `press-${what}-${status}`;
      st.setPressed({ what, tool, at: t0, session: sid });
      st.state.overview = { sessions: status ? [{ session: sid, status }] : [] };
      assert.equal(st.isPressed(what, tool, sid, t0 + 100), held, `${what} while ${status}`);
      // Once let go it stays gone, also when the status comes back.
      if (!held && status) {
        st.state.overview = { sessions: [{ session: sid, status: what === 'stop' ? 'busy' : 'waiting' }] };
        assert.equal(st.isPressed(what, tool, sid, t0 + 200), false, `${what} after ${status}`);
      }
    }
  } finally {
    st.state.overview = was;
  }
});

test('ui: why picks the first rule that applies', () => {
  const NET = '网络连接中断或超时，请检查网络或代理设置，确认电脑在线后重试';
  const cases = [
    [{ status: 503, data: null, message: '' }, NET],
    [{ status: 429, message: 'Too Many Requests' }, '请求过于频繁，请稍后重试'],
    [{ status: 400, data: { error: '会话不存在' }, message: 'x' }, '会话不存在'],
    [new TypeError('Failed to fetch'), NET],
    [{ status: 502, data: { error: 'bad upstream' }, message: 'bad upstream' }, NET],
    [{ status: 404, message: '' }, '请求的资源不存在，请刷新或重试'],
    [{ status: 401, message: 'unauthorized' }, '登录状态已过期，请重新登录'],
    [{ status: 418, message: 'teapot' }, 'teapot'],
    [{ status: 418, message: '' }, '出了点问题，请重试'],
  ];
  for (const [err, want] of cases) assert.equal(why(err), want, JSON.stringify(err));
});

test('ui: relative times and spans', () => {
  const now = 1_800_000_000_000;
  assert.equal(ago(now - 59_000, now), '刚刚');
  assert.equal(ago(now - 60_000, now), '1 分钟前');
  assert.equal(ago(now - 3 * 3600_000, now), '3 小时前');
  assert.equal(ago(now - 2 * 86400_000, now), '2 天前');
  assert.equal(span(9_000), '9 秒');
  assert.equal(span(65_000), '1 分 05 秒');
  assert.equal(span(3_600_000 + 7 * 60_000), '1 小时 07 分');
});

test('keys: the device name offered at pairing', () => {
  const cases = [
    ['Mozilla/5.0 (Linux; OpenHarmony 4.0) Mobile', 'HarmonyOS 手机'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'iPhone'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) Mobile Safari', 'Android 手机'],
    ['Mozilla/5.0 (Linux; Android 14; Tab)', 'Android 平板'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'Mac'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Windows 电脑'],
    ['Mozilla/5.0 (X11; Linux x86_64)', '设备'],
  ];
  for (const [ua, want] of cases) assert.equal(deviceName(ua), want, ua);
});

test('demo: recorded times move, requests get their recorded or refused answers', () => {
  const by = 1000;
  assert.deepEqual(shiftTimes({ at: 1.6e12, n: 5, list: [3.9e12, 4.1e12] }, by), { at: 1.6e12 + by, n: 5, list: [3.9e12 + by, 4.1e12] });
  const rec = { 'GET /api/sessions': { sessions: [] } };
  const cases = [
    ['GET', '/h/1/api/sessions', 200, { sessions: [] }],
    ['GET', '/h/1/api/sessions/x/items', 404, { error: '演示里没有这项内容' }],
    ['POST', '/h/1/api/sessions/x/send', 400, { error: '演示中，配对电脑后可用' }],
    ['POST', '/h/1/api/presence', 200, { ok: true }],
    ['POST', '/pair', 400, { error: '演示中，配对电脑后可用' }],
    ['GET', '/api/sessions', 400, { error: '演示中，配对电脑后可用' }],
  ];
  for (const [m, p, status, body] of cases) assert.deepEqual(demoAnswer(rec, m, p), [status, body], `${m} ${p}`);
  assert.equal(demoAnswer(rec, 'GET', '/css/base.css'), null, 'page files are fetched for real');
  assert.equal(demoAnswer(rec, 'GET', '/hosts')[1].me, 1);
});

test('shell: a plain environment has no capabilities', () => {
  assert.equal(canPickFiles(), false);
  assert.equal(canPair(), false);
  assert.equal(isClientOnline(), true);
  assert.equal(callShellZoom('sideways'), false);
  assert.equal(dispatchShellMenuAction('zoom', 0), false);
  assert.equal(dispatchShellMenuAction('zoom', 'abc'), false);
  assert.equal(dispatchShellMenuAction('nothing'), false);
});

test('shell: five taps within three seconds open the diagnosis', () => {
  let t = 0;
  let fired = 0;
  const tap = createRapidTapTrigger(() => fired++, { now: () => t });
  for (const at of [0, 500, 1000, 1500]) { t = at; tap(); }
  t = 3600;
  tap();
  assert.equal(fired, 0, 'the first tap fell out of the window');
  for (const at of [3700, 3800, 3900]) { t = at; tap(); }
  assert.equal(fired, 1);
  t = 100;  // the clock went back: start over
  tap();
  assert.equal(fired, 1);
});

test('shell: a picked folder reads the same whether the shell answers its path or an object', async () => {
  const cases = [['/home/u/proj', '/home/u/proj'], [{ path: '/home/u/a' }, '/home/u/a'], [null, null], ['', null], [{}, null]];
  try {
    for (const [answer, want] of cases) {
      globalThis.window = { veskShell: { pickFolder: async () => answer } };
      assert.equal(await pickShellFolder(), want, JSON.stringify(answer));
    }
    globalThis.window = {};
    await assert.rejects(pickShellFolder());
  } finally {
    delete globalThis.window;
  }
});
