// The computer view's pure rules: control state, the confirmation texts,
// the agent badge, traffic, badges and presets, fits and the first-frame gate.
import assert from 'node:assert/strict';
import test from 'node:test';
import { fakeClock } from '../testing/fake_clock.mjs';
import * as cs from './computer_state.js';

test('control state: the overview counts until the event stream is authoritative', () => {
  const ov = { pending: true, paused: true, controlled: true, streamActive: false };
  const status = { pending: null, pause: { paused: false }, lease: null, streamActive: false };
  assert.deepEqual(cs.resolveComputerControlState({ status, overview: ov, shownHere: true }), { pending: true, paused: true, controlled: true, streaming: false });
  assert.deepEqual(cs.resolveComputerControlState({ status, overview: ov, shownHere: true, sseAuthoritative: true }), { pending: false, paused: false, controlled: false, streaming: false });
  assert.equal(cs.resolveComputerControlState({ status: { lease: { holder: 'x' } }, shownHere: true, sseAuthoritative: true }).controlled, true);
  assert.deepEqual(cs.resolveComputerControlState({ overview: { streamActive: true } }), { pending: false, paused: false, controlled: false, streaming: true });
});

test('confirmation texts', () => {
  const cases = [
    [{ action: 'click', elementLabel: '@e12 发送' }, '点击「发送」'],
    [{ action: 'click', elementLabel: '[button] 提交' }, '点击「提交」'],
    [{ action: 'key', target: 'cmd+enter' }, '按下 cmd+enter'],
    [{ action: 'type' }, '输入并发送'],
    [{ action: 'scroll' }, '执行操作'],
    [{ action: 'click', elementLabel: '删除「草稿」' }, '删除「草稿」'],
    [{ action: 'click', elementLabel: '删除草稿' }, '点击「删除草稿」'],
    [{ action: 'drag', elementLabel: '文件' }, '文件'],
  ];
  for (const [p, want] of cases) assert.equal(cs.confirmActionText(p), want, JSON.stringify(p));
  assert.equal(cs.confirmTitle({ appName: '微信', action: 'click', elementLabel: '发送' }, { hostName: '书房', manyHosts: true }), '书房 微信：点击「发送」');
  assert.equal(cs.confirmTitle({ action: 'type' }), '桌面应用：输入并发送');
  assert.equal(cs.confirmHint({ reason: '将发送消息。' }), '将发送消息，请确认是否继续');
  assert.equal(cs.confirmHint({}), '该操作执行后无法撤回，请确认是否继续');
});

test('agent badge cuts', () => {
  const cases = [
    ['', 'Vesk'],
    ['@e3 (120, 80)', 'Vesk'],
    ['整理 下载 文件夹', '整理 下载 文件夹'],
    ['Refactor the payment module and its tests', 'Refactor the payment…'],
    ['Supercalifragilisticexpialidocious now', 'Supercalifragilisticex…'],
    ['implementation-overhaul for the app', 'implementation-overhau…'],
    ['abcdefghijklmnopqrs', 'abcdefghijklmnopq…'],
    ['abcdefghijklmnopqr', 'abcdefghijklmnopqr'],
  ];
  for (const [t, want] of cases) assert.equal(cs.formatCleanAgentBadge(t), want, t);
});

test('traffic: rate over the last 1.2 s, sizes in powers of 1000, connection labels', () => {
  const t = cs.createTraffic();
  cs.recordComputerTrafficBytes(1500, { now: 10000, t });
  assert.equal(cs.formatComputerRate(cs.sampleComputerRateBps({ now: 10000, t })), '2 KB/s');
  assert.equal(cs.formatComputerRate(cs.sampleComputerRateBps({ now: 11300, t })), '0 KB/s');
  const sizes = [[0, '0 KB'], [999, '1 KB'], [1500, '2 KB'], [1_500_000, '1.5 MB'], [2_000_000, '2 MB'], [150_000_000, '150 MB'], [2.5e9, '2.5 GB']];
  for (const [n, want] of sizes) assert.equal(cs.formatComputerBytes(n), want, String(n));
  assert.equal(cs.resolveComputerConnectionLabel({ mode: '点对点直连' }).label, 'P2P');
  assert.equal(cs.resolveComputerConnectionLabel({ mode: 'P2P' }).full, '点对点直连');
  assert.equal(cs.resolveComputerConnectionLabel({ mode: '局域网直连' }).label, '局域网');
  assert.equal(cs.resolveComputerConnectionLabel({ mode: '加密长连接' }).label, '远程服务');
  assert.equal(cs.resolveComputerConnectionLabel({ live: true, profile: 'relay' }).label, '远程服务');
  assert.equal(cs.resolveComputerConnectionLabel({}).label, '连接中');
  for (const phase of ['unsupported', 'no-webcodecs', 'locked', 'permission']) assert.equal(cs.resolveComputerConnectionLabel({ phase }).label, '未连接', phase);
  assert.equal(cs.resolveComputerConnectionLabel({ phase: 'connecting' }).label, '连接中');
  assert.equal(cs.buildComputerTrafficSummary({ label: '连接中', full: '连接中', connected: false }, cs.createTraffic(), 0), '连接中');
  const u = cs.createTraffic();
  cs.recordComputerTrafficBytes(3000, { now: 5000, t: u });
  assert.equal(cs.buildComputerTrafficSummary({ label: 'P2P', full: '点对点直连', connected: true }, u, 5000), 'P2P 3 KB/s 3 KB');
});

test('badges, the add form and presets', () => {
  assert.deepEqual(cs.blockRequestFor(' com.tencent.xinWeChat '), { addBundleId: 'com.tencent.xinWeChat', addName: 'com.tencent.xinWeChat' });
  assert.deepEqual(cs.blockRequestFor('微信'), { addName: '微信' });
  assert.deepEqual(cs.blockRequestFor('Visual Studio.Code'), { addName: 'Visual Studio.Code' });
  assert.equal(cs.blockRequestFor('  '), null);
  const left = cs.presetsNotListed([{ bundleId: 'COM.TENCENT.XINWECHAT' }, { name: '飞书' }]).map((p) => p.name);
  assert.deepEqual(left, ['企业微信', '钉钉', '邮件', '同花顺', '富途牛牛']);
  assert.deepEqual(cs.appBadge({ name: '微信' }), { mark: '微' });
  assert.deepEqual(cs.appBadge({ name: '企业微信' }), { mark: '企' });
  assert.deepEqual(cs.appBadge({ name: 'x', bundleId: 'com.electron.lark' }), { mark: '飞' });
  const b = cs.appBadge({ name: 'notes' });
  assert.equal(b.mark, 'N');
  let hsh = 0;
  for (const ch of 'notes') hsh = (hsh * 31 + ch.codePointAt(0)) | 0;
  assert.equal(b.tone, Math.abs(hsh) % 6);
  assert.equal(cs.appBadge({ name: '' }).mark, 'A');
});

test('status: phases, a probe after live events keeps them, the shown display', () => {
  assert.deepEqual(cs.computerPhase({ supported: false, unsupportedReason: 'Linux 暂不支持电脑控制，请使用远程浏览器' }),
    { phase: 'unsupported', message: 'Linux 暂不支持电脑控制，请使用远程浏览器' });
  assert.equal(cs.computerPhase({ supported: true, screenLocked: true }, { probed: true }).phase, 'locked');
  assert.equal(cs.computerPhase({ supported: true, permissions: { screenRecording: false } }, { probed: true }).phase, 'permission');
  assert.equal(cs.computerPhase({ supported: true }, { probed: false }).phase, 'connecting');
  assert.equal(cs.computerPhase({ supported: true, permissions: { screenRecording: true, accessibility: true } }, { probed: true }).phase, 'live');
  const prev = { pending: { id: 'c1' }, lease: { holder: 'a' } };
  assert.deepEqual(cs.mergeIncomingStatus(prev, { pending: null, lease: null }, { fromProbe: true, liveEventsSinceRequest: 1 }).pending, { id: 'c1' });
  assert.equal(cs.mergeIncomingStatus(prev, { pending: null }, { fromProbe: true, liveEventsSinceRequest: 0 }).pending, null);
  const st = { displays: [{ id: 1 }, { id: 2 }], activeDisplayId: 2, virtualDisplay: { active: true, displayId: 9 } };
  assert.equal(cs.chooseDisplay(st, 1, 'auto'), 9);
  assert.equal(cs.chooseDisplay(st, 1, 'native'), 1);
  assert.equal(cs.chooseDisplay(st, 5, 'native'), 2);
  assert.equal(cs.computerStatusLabel({ supported: false }), '暂不支持');
  assert.equal(cs.computerStatusLabel({ supported: true, controlled: true }), '操作中');
  assert.equal(cs.resolveSystemShortcut('windows', 'linux'), 'meta');
  assert.equal(cs.resolveSystemShortcut('desktop', 'linux'), 'ctrl+alt+d');
  assert.equal(cs.resolveSystemShortcut('desktop', 'macos'), 'f11');
  assert.equal(cs.pauseRemainText({ autoStopAt: 10_500 }, 1000), '10 秒后自动停止');
});

test('fits: two text-size steps in 140 ms send one zoom_in; sizes within 16 px skipped; frozen with the keyboard', () => {
  const clock = fakeClock();
  const sent = [];
  let size = { width: 390, height: 700, scaleStep: 0, landscape: false };
  let frozen = false;
  const f = new cs.DisplayFitScheduler({ send: (r) => sent.push(r), measure: () => size, frozen: () => frozen, ...clock.options });
  // The view shows each step at once, so the second starts from 1; the
  // request names the step the run began at, which a failure restores.
  f.stepScale(0, 1);
  clock.advance(100);
  f.stepScale(1, 1);
  clock.advance(140);
  assert.deepEqual(sent, [{ action: 'zoom_in', scaleStep: 2, from: 0 }]);
  f.stepScale(2, -1);
  clock.advance(50);
  f.stepScale(1, 1);
  clock.advance(140);
  assert.deepEqual(sent, [{ action: 'zoom_in', scaleStep: 2, from: 0 }], 'back where the run began: nothing sent');
  sent.length = 0;
  f.schedule();
  clock.advance(260);
  size = { ...size, width: 400 };
  f.schedule();
  clock.advance(260);
  assert.equal(sent.length, 1, 'a size within 16 px is skipped');
  frozen = true;
  size = { ...size, width: 600 };
  f.schedule(true);
  clock.advance(40);
  assert.equal(sent.length, 1, 'frozen while the keyboard is open');
  // A failed native request restores auto and its step.
  const view = { displayMode: 'auto', scaleStep: 2 };
  const rb = cs.captureDisplayRollback(view);
  view.displayMode = 'native';
  assert.deepEqual(cs.restoreDisplayRollback(view, rb), { displayMode: 'auto', scaleStep: 2 });
});

test('first-frame gate and stall reconnects', () => {
  const clock = fakeClock();
  let asked = 0;
  const g = new cs.FirstFrameGate({ now: clock.now, requestKeyframe: () => asked++ });
  g.arm(390, 844);
  assert.equal(g.allows(1920, 1080), false);
  assert.equal(g.allows(1920, 1080), false);
  assert.equal(asked, 1);
  clock.advance(2500);
  assert.equal(g.allows(1920, 1080), true, 'released at its deadline');
  g.arm(390, 844);
  assert.equal(g.allows(780, 1688), true);
  const once = cs.createStallLimiter(clock.now);
  assert.equal(once(), true);
  clock.advance(2000);
  assert.equal(once(), false);
  clock.advance(1001);
  assert.equal(once(), true);
});

test('display fitting: the stage turned in landscape, and a display that already fits is kept', () => {
  const el = { clientWidth: 390.4, clientHeight: 700 };
  assert.deepEqual(cs.stageFitSize(el, false), { width: 390, height: 700, landscape: false });
  assert.deepEqual(cs.stageFitSize(el, true), { width: 700, height: 390, landscape: true });
  const vd = { active: true, mode: 'auto', scaleStep: 0, width: 390, height: 700 };
  const cases = [
    [vd, { width: 390, height: 700 }, 0, true],
    [vd, { width: 400, height: 690 }, 0, true],
    [vd, { width: 700, height: 390 }, 0, false],
    [vd, { width: 390, height: 700 }, 2, false],
    [{ ...vd, mode: 'native' }, { width: 390, height: 700 }, 0, false],
    [{ ...vd, active: false }, { width: 390, height: 700 }, 0, false],
    [{ active: true, mode: 'auto', logicalWidth: 1280, logicalHeight: 800 }, { width: 1200, height: 760 }, 0, true],
    [null, { width: 390, height: 700 }, 0, false],
  ];
  for (const [d, size, step, want] of cases) assert.equal(cs.displayFitsStage(d, size, step), want, JSON.stringify([d, size, step]));
});

test('agent cursor: drags, clicks and moves; its place on the shown display; shown with a lease or for 10 s', () => {
  for (const [action, want] of [['drag', 'drag'], ['drag_start', 'drag'], ['drag_end', 'move'], ['drop', 'move'], ['mousemove', 'move'],
    ['move', 'move'], ['release', 'move'], ['mouseup', 'move'], ['', 'move'], ['click', 'click'], ['type', 'click'], ['key', 'click'], ['scroll', 'click']]) {
    assert.equal(cs.cursorActionKind(action), want, action);
  }
  const d = { x: 1920, y: 0, width: 1280, height: 1024 };
  assert.deepEqual(cs.cursorPercent({ x: 2560, y: 512 }, d), { px: 50, py: 50 });
  assert.ok(cs.cursorPercent({ x: 1920 - 25, y: 0 }, d), 'within −2 %');
  assert.equal(cs.cursorPercent({ x: 1920 - 30, y: 0 }, d), null, 'beyond −2 %');
  assert.equal(cs.cursorPercent({ x: 100, y: 100 }, null), null);
  assert.equal(cs.cursorFresh({ updatedAt: 0 }, { holder: 'agent' }, 50000), true);
  assert.equal(cs.cursorFresh({ updatedAt: 41000 }, null, 50000), true);
  assert.equal(cs.cursorFresh({ updatedAt: 40000 }, null, 50000), false);
  assert.equal(cs.cursorFresh(null, { holder: 'agent' }), false);
});

test('opening on a host an agent works: the overview lends a 30 s lease, with or without a pending step', () => {
  const now = 1_000_000;
  const pending = { id: 'p1', action: 'click' };
  for (const [name, ov, want] of [
    ['a pending step', { controlled: true, pending, sessionId: 's1', sessionTitle: '整理周报' }, { pending, sessionTitle: '整理周报' }],
    ['an agent without a pending step', { controlled: true, pending: null, sessionId: 's1', sessionTitle: '整理周报', leaseAcquiredAt: 5 }, { pending: null, sessionTitle: '整理周报' }],
    ['nobody', { controlled: false, pending: null, streamActive: true }, null],
    ['no overview', null, null],
  ]) {
    const st = cs.provisionalStatus(ov, now);
    if (!want) { assert.equal(st, null, name); continue; }
    assert.deepEqual(st.pending, want.pending, name);
    assert.deepEqual({ ...st.lease }, { holder: 'overview', sessionId: 's1', sessionTitle: want.sessionTitle, acquiredAt: ov.leaseAcquiredAt || 0, expiresAt: now + 30000 }, name);
    // Shown at once as controlled; the lent lease runs out after its 30 s.
    const ctl = (at) => cs.resolveComputerControlState({ status: st, overview: null, shownHere: true, sseAuthoritative: true, now: at });
    assert.equal(ctl(now + 29999).controlled, true, name);
    assert.equal(ctl(now + 30000).controlled, !!want.pending, name);
  }
  // A host's own lease is not timed by the page.
  const real = { lease: { holder: 'agent', expiresAt: 1 } };
  assert.equal(cs.resolveComputerControlState({ status: real, shownHere: true, sseAuthoritative: true, now }).controlled, true);
});

test('pane buttons: each stands for its own host; only the pane the view is open for is active', () => {
  const view = { open: true, pipActive: false, targetSlot: 2, mode: '局域网直连' };
  const watching = { pending: false, paused: false, controlled: false, streaming: true };
  const agent = { pending: false, paused: false, controlled: true, streaming: false };
  const idle = { pending: false, paused: false, controlled: false, streaming: false };
  for (const [name, args, classes, title] of [
    ['the pane the view is open for', { slot: 2, owner: true, control: watching }, ['online', 'active'], '远程电脑：正在看屏（局域网直连）'],
    ['another pane on the same host', { slot: 2, owner: false, control: watching }, ['online'], '远程电脑：正在看屏（局域网直连）'],
    ['a pane on a host an agent works', { slot: 3, owner: false, control: agent, sessionTitle: '写测试' }, ['agent'], '远程电脑：「写测试」正在操作'],
    ['a pane on an idle host', { slot: 1, owner: false, control: idle }, [], '远程电脑'],
  ]) {
    const b = cs.computerPaneButton({ view, ...args });
    assert.deepEqual(b.classes, classes, name);
    assert.equal(b.title, title, name);
  }
  // Floating: "online" for the host the picture floats for, never "active".
  const pip = { ...view, open: false, pipActive: true };
  assert.deepEqual(cs.computerPaneButton({ view: pip, slot: 2, owner: true, control: idle }).classes, ['online']);
  assert.deepEqual(cs.computerPaneButton({ view: pip, slot: 1, owner: false, control: idle }).classes, []);
});

test('phone pointer: arrow in pointer mode, open hand for an armed long press, closed hand for a drag or the held float button', () => {
  for (const [mode, armed, dragging, floatLeftHeld, want] of [
    ['direct', false, false, false, ''],
    ['trackpad', false, false, false, 'arrow'],
    ['direct', true, false, false, 'grab'],
    ['trackpad', true, false, false, 'grab'],
    ['direct', true, true, false, 'grabbing'],
    ['direct', false, true, false, 'grabbing'],
    ['direct', false, false, true, 'grabbing'],
    ['trackpad', false, false, true, 'grabbing'],
  ]) assert.equal(cs.resolveMobilePointerShape({ mode, armed, dragging, floatLeftHeld }), want, JSON.stringify({ mode, armed, dragging, floatLeftHeld }));
});

test('the display shown after a display request\'s reply', () => {
  const phys = [{ id: '1' }, { id: '2' }];
  const virt = { active: true, displayId: 'v9' };
  const cases = [
    { name: 'native: the removed virtual display is left for the active physical one',
      status: { displays: phys, activeDisplayId: '2', virtualDisplay: { active: false } }, chosen: 'v9', mode: 'native', before: virt, want: '2' },
    { name: 'native: a reply still naming the removed display as active falls to the first physical one',
      status: { displays: [...phys, { id: 'v9' }], activeDisplayId: 'v9', virtualDisplay: { active: false, displayId: 'v9' } }, chosen: 'v9', mode: 'native', before: virt, want: '1' },
    { name: 'native: a physical display picked before stays',
      status: { displays: phys, activeDisplayId: '1', virtualDisplay: { active: false } }, chosen: '2', mode: 'native', before: { active: false }, want: '2' },
    { name: 'auto: the fitted virtual display',
      status: { displays: [...phys, { id: 'v9' }], activeDisplayId: '1', virtualDisplay: virt }, chosen: '1', mode: 'auto', before: { active: false }, want: 'v9' },
    { name: 'auto: a virtual display replaced by another',
      status: { displays: [...phys, { id: 'v9' }, { id: 'v10' }], activeDisplayId: 'v9', virtualDisplay: { active: true, displayId: 'v10' } }, chosen: 'v9', mode: 'auto', before: virt, want: 'v10' },
  ];
  for (const c of cases) assert.equal(cs.displayAfterReply(c.status, c.chosen, c.mode, c.before), c.want, c.name);
});
