// The remote computer view against the real service on this machine, which
// has no desktop helper: the host answers that it cannot be controlled, and
// the view shows that reason without ever asking for a picture. A phone may
// watch its own host, so the view opens there.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { helperControl, remoteInputs } from './computer_helper.mjs';
import { binary, PHONE, pairedPage, shots, until, useServiceAndBrowser } from './service.mjs';

const env = useServiceAndBrowser();

// A command line of the host, run to its end: its code and output.
function runCLI(svc, args) {
  return new Promise((resolve) => {
    const c = spawn(binary, args, { env: svc.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    c.stdout.on('data', (d) => { out += d; });
    c.stderr.on('data', (d) => { err += d; });
    c.on('close', (code) => resolve({ code, out, err }));
  });
}

test('a host without the helper: the unsupported card with its reason, no stream asked', async () => {
  const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
  const streams = [];
  page.on('request', (r) => { if (/\/api\/computer\/(stream|audio-stream)/.test(r.url())) streams.push(r.url()); });
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane:not([hidden]) .computer-card');
  await until(() => page.evaluate(() => document.querySelector('#computerPane .computer-card h3')?.textContent === '该电脑暂不支持电脑控制'), 'the unsupported card');
  assert.equal(await page.textContent('#computerPane .computer-card p'), 'Linux 暂不支持电脑控制，请使用远程浏览器');
  // Sound reports the same refusal.
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'computer-unsupported-phone.png') });
  // Its operations sheet does not claim a connection is under way.
  await page.click('.computer-bar [aria-label="操作"]');
  await page.waitForSelector('.computer-ops-sheet');
  const sheet = await page.textContent('.computer-ops-sheet');
  assert.ok(!sheet.includes('连接中'), sheet);
  assert.match(sheet, /未连接/);
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  await page.screenshot({ path: path.join(shots, 'computer-unsupported-ops-phone.png') });
  await page.click('.computer-ops-scrim');
  // A phone's view has no head bar; in a wider window the head's display
  // menu claims no frame size and offers nothing to cut.
  assert.equal(await page.locator('#computerPane .computer-head').count(), 0);
  await page.setViewportSize({ width: 900, height: 844 });
  await page.click('#computerPane [aria-label="显示与画质"]');
  await page.waitForSelector('.computer-menu');
  const menuItem = (label) => page.locator('.computer-menu .computer-menu-item', { has: page.locator('.computer-menu-label', { hasText: label }) });
  assert.equal(await menuItem('自适应').locator('.computer-menu-sub').textContent(), '自动适配窗口');
  assert.equal(await menuItem('断开连接').isDisabled(), true);
  await page.screenshot({ path: path.join(shots, 'computer-unsupported-menu-900.png') });
  await page.click('#computerPane [aria-label="显示与画质"]');
  await page.setViewportSize({ width: 844, height: 390 });
  await page.waitForTimeout(200);
  await page.screenshot({ path: path.join(shots, 'computer-unsupported-landscape.png') });
  await page.click('#computerPane [aria-label="关闭远程电脑"]');
  assert.equal(await page.evaluate(() => document.getElementById('computerPane').hidden), true);
  assert.deepEqual(streams, []);
  // The settings window's row and page read the same summary.
  const label = await page.evaluate(async () => (await import('/core/bus.js')).call('computer.statusText'));
  assert.equal(label, '暂不支持');
  // A high-risk step announced by the host's overview floats over the page; rejecting it opens the view.
  await page.setViewportSize(PHONE);
  const posted = [];
  await page.route('**/api/computer/confirm', async (r) => { posted.push(r.request().postDataJSON()); await r.fulfill({ json: { ok: true } }); });
  await page.evaluate(async () => {
    const hosts = await import('/hosts/hosts.js');
    const raw = hosts.hostRawOf(hosts.rootSlot());
    raw.computer = { ...(raw.computer || {}), pending: { id: 'p9', appName: '邮件', action: 'click', elementLabel: '删除「草稿」' } };
    (await import('/core/bus.js')).emit('host:overview', {});
  });
  await page.waitForSelector('#computerFloatConfirm .computer-confirm');
  assert.equal(await page.textContent('#computerFloatConfirm .computer-confirm-title'), '邮件：删除「草稿」');
  await page.screenshot({ path: path.join(shots, 'computer-confirm-floating-phone.png') });
  await page.click('#computerFloatConfirm .btn.danger');
  await until(() => posted.length === 1, 'the rejection');
  assert.deepEqual(posted[0], { id: 'p9', approve: false });
  await page.waitForSelector('#computerPane:not([hidden])');
  assert.equal(await page.evaluate(() => document.getElementById('computerFloatConfirm')), null);
  await page.click('#computerPane [aria-label="关闭远程电脑"]');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('desktop on its own host: the button is hidden and the view never opens', async () => {
  const { ctx, page } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
  assert.equal(await page.evaluate(() => document.getElementById('computerBtn').hidden), true);
  const opened = await page.evaluate(async () => (await import('/core/bus.js')).call('computer.open'));
  assert.equal(opened, false);
  assert.equal(await page.evaluate(() => document.getElementById('computerPane').hidden), true);
  // The settings window's section still reads the host's summary.
  await page.evaluate(() => import('/core/bus.js').then((b) => b.call('computer.openSettings', 1)));
  await page.waitForSelector('text=Linux 暂不支持电脑控制，请使用远程浏览器');
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'computer-settings-desktop.png') });
  await ctx.close();
});

// The same view with the scripted helper behind the service: the fixture
// picture at 30 frames a second, which a phone may watch on its own host.
test('with the helper: the live picture paints the fixture on a phone', async () => {
  const { startService, launchBrowser } = await import('./service.mjs');
  const helper = process.env.VESK_FAKE_NATIVE_HELPER;
  assert.ok(helper, 'VESK_FAKE_NATIVE_HELPER names the scripted helper');
  // Two displays and a virtual display the host can fit to the stage.
  const probe = {
    displays: [
      { id: '1', name: '内建显示器', primary: true, width: 1920, height: 1080, visibleWidth: 1920, visibleHeight: 1080, scale: 1 },
      { id: '2', name: '副屏', primary: false, x: 1920, width: 1280, height: 1024, visibleWidth: 1280, visibleHeight: 1024, scale: 1 },
    ],
    virtualDisplay: { supported: true, active: false },
  };
  const svc = await startService({ env: { VESK_COMPUTER_HELPER: helper, VESK_FAKE_HELPER_PROBE: JSON.stringify(probe) } });
  const browser = await launchBrowser();
  try {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    const edges = [];
    const opened = [];
    const stops = [];
    page.on('request', (r) => {
      if (/\/api\/computer\/stream\?/.test(r.url())) {
        const q = new URL(r.url()).searchParams;
        edges.push(q.get('maxEdge'));
        opened.push({ id: q.get('streamId'), preset: q.get('preset') });
      }
      if (/\/api\/computer\/stream\/stop$/.test(r.url())) stops.push(JSON.parse(r.postData() || '{}'));
    });
    await page.click('#computerBtn');
    await page.screenshot({ path: path.join(shots, 'computer-live-phone-start.png') }).catch(() => {});
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    // A phone asks for at least 1600 pixels on the long edge (2880 at most).
    assert.ok(edges.length && edges.every((e) => e === null || (Number(e) >= 1600 && Number(e) <= 2880)) && edges.some((e) => e !== null), `maxEdge: ${edges}`);
    await page.waitForTimeout(500);
    const px = await page.evaluate(() => {
      const c = document.querySelector('#computerPane .computer-canvas');
      const d = c.getContext('2d').getImageData(Math.floor(c.width / 8), Math.floor(c.height / 8), 10, 10).data;
      return [d[0], d[1], d[2]];
    });
    assert.ok(px[0] > 150 && px[1] > 130 && px[2] < 110, `the yellow quarter: ${px}`);
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'computer-live-phone.png') });
    // The float left button held while another finger drags on the picture:
    // one press, moves with the button down, one release at the helper.
    const mark = (await remoteInputs(svc)).length;
    const cdp = await ctx.newCDPSession(page);
    const touch = (type, touchPoints) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints });
    const box = async (sel) => { const b = await page.locator(sel).boundingBox(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; };
    const left = await box('.computer-float-btn.is-left');
    const pic = await box('#computerPane .computer-canvas');
    const btn = { x: left.x, y: left.y, id: 1 };
    await touch('touchStart', [btn]);
    await touch('touchStart', [btn, { x: pic.x, y: pic.y - 60, id: 2 }]);
    for (let i = 1; i <= 4; i++) {
      await touch('touchMove', [btn, { x: pic.x + i * 15, y: pic.y - 60 + i * 10, id: 2 }]);
      await page.waitForTimeout(40);
    }
    await touch('touchEnd', [{ x: pic.x + 60, y: pic.y - 20, id: 2 }]);
    await touch('touchEnd', []);
    const mouse = async () => (await remoteInputs(svc)).slice(mark).filter((e) => /^mouse/.test(e.kind));
    await until(async () => (await mouse()).some((e) => e.kind === 'mouseUp'), 'the release at the helper');
    const got = await mouse();
    assert.deepEqual(got.filter((e) => e.kind === 'mouseDown').map((e) => e.button), ['left'], 'one press');
    assert.deepEqual(got.filter((e) => e.kind === 'mouseUp').map((e) => e.button), ['left'], 'one release');
    const down = got.findIndex((e) => e.kind === 'mouseDown');
    const dragged = got.slice(down + 1, -1).filter((e) => e.kind === 'mouseMove');
    assert.ok(dragged.length >= 1 && dragged.every((e) => e.buttons === 1), `moves with the button down: ${JSON.stringify(got)}`);
    assert.ok(dragged[dragged.length - 1].x > got[down].x, 'the drag goes right');
    // The wheel's down arrow scrolls once for a tap.
    await page.tap('[aria-label="向下滚动"]');
    await until(async () => (await remoteInputs(svc)).slice(mark).some((e) => e.kind === 'wheel'), 'the wheel at the helper');
    const wheel = (await remoteInputs(svc)).slice(mark).filter((e) => e.kind === 'wheel');
    assert.equal(wheel.length, 1);
    assert.ok(wheel[0].deltaY < 0, 'down scrolls the page down');
    // The touch machine on the picture: a long press right-clicks where it
    // was held, a slide up scrolls the page down, a sideways slide drags.
    const gestures = [
      { name: 'long press', moves: [], holdMs: 650, want: (ev) => ev.filter((e) => e.kind === 'mouseDown' || e.kind === 'mouseUp').map((e) => `${e.kind}:${e.button}`),
        is: ['mouseDown:right', 'mouseUp:right'] },
      { name: 'slide up', moves: [[0, -30], [0, -60], [0, -90]], holdMs: 0, want: (ev) => [ev.some((e) => e.kind === 'wheel' && e.deltaY < 0), ev.some((e) => /^mouse(Down|Up)$/.test(e.kind))],
        is: [true, false] },
      { name: 'sideways slide', moves: [[30, 2], [60, 3], [90, 4]], holdMs: 0,
        want: (ev) => [ev.filter((e) => /^mouse(Down|Up)$/.test(e.kind)).map((e) => `${e.kind}:${e.button}`), ev.filter((e) => e.kind === 'mouseMove' && e.buttons === 1).length > 0],
        is: [['mouseDown:left', 'mouseUp:left'], true] },
    ];
    for (const g of gestures) {
      const from = (await remoteInputs(svc)).length;
      const at = { x: pic.x - 40, y: pic.y + 40, id: 3 };
      await touch('touchStart', [at]);
      if (g.holdMs) await page.waitForTimeout(g.holdMs);
      for (const [dx, dy] of g.moves) { await touch('touchMove', [{ ...at, x: at.x + dx, y: at.y + dy }]); await page.waitForTimeout(30); }
      const [dx, dy] = g.moves.at(-1) || [0, 0];
      await touch('touchEnd', [{ ...at, x: at.x + dx, y: at.y + dy }]);
      let got;
      await until(async () => {
        const ev = (await remoteInputs(svc)).slice(from);
        got = g.want(ev);
        return JSON.stringify(got) === JSON.stringify(g.is);
      }, `${g.name} at the helper`).catch(() => assert.deepEqual(got, g.is, g.name));
    }
    // The operations sheet: rows per display mode, and a display picked in native mode.
    await helperControl(svc, { cmd: 'answer', method: 'display.configure', times: 0,
      answer: { result: { supported: true, active: true, mode: 'auto', width: 390, height: 700, displayId: '1' } } });
    await page.click('.computer-bar [aria-label="操作"]');
    await page.waitForSelector('.computer-ops-sheet');
    const rows = async () => page.$$eval('.computer-ops-row .computer-ops-label', (l) => l.map((e) => e.textContent));
    assert.equal(await page.locator('.computer-menu').count(), 0, 'the sheet, not the display menu');
    await page.click('.computer-ops-opt:has-text("原比例")');
    assert.deepEqual(await rows(), ['操控方式', '画面', '画质', '电脑声音']);
    const streamsAsked = [];
    page.on('request', (r) => { if (/\/api\/computer\/stream\?/.test(r.url())) streamsAsked.push(new URL(r.url()).searchParams.get('displayId')); });
    await page.click('.computer-ops-sheet [aria-label="切换显示器"]');
    await page.waitForSelector('.computer-ops-picker[aria-label="选择显示器"]');
    await page.screenshot({ path: path.join(shots, 'computer-ops-display-picker-phone.png') });
    // The veil holds the last picture until the other display's first frame
    // (the native request's veil, with no size change coming, times out first).
    await until(() => page.evaluate(() => !document.querySelector('#computerPane .remote-resize-veil:not([hidden])')), 'the native veil gone');
    await page.evaluate(() => {
      const st = document.querySelector('#computerPane .computer-stage');
      window.veilSeen = false;
      new MutationObserver(() => { if (st.querySelector('.remote-resize-veil:not([hidden])')) window.veilSeen = true; })
        .observe(st, { subtree: true, childList: true, attributes: true, attributeFilter: ['hidden'] });
    });
    await page.click('[aria-label="选择显示器"] .computer-ops-choice:has-text("副屏")');
    await until(() => streamsAsked.includes('2'), 'the stream of the other display');
    await until(() => page.evaluate(() => window.veilSeen && !!document.querySelector('#computerPane .remote-resize-veil[hidden]')), 'the veil shown and gone');
    await page.waitForSelector('#computerPane .computer-stage.is-live');
    await page.click('.computer-bar [aria-label="操作"]');
    await page.click('.computer-ops-opt:has-text("自适应")');
    await until(async () => (await rows()).includes('缩放'), 'the text-size row once the virtual display fits');
    assert.deepEqual(await rows(), ['操控方式', '画面', '缩放', '画质', '电脑声音']);
    assert.equal(await page.locator('.computer-ops-sheet [aria-label="切换显示器"]').count(), 0, 'no display pill in auto mode');
    await page.screenshot({ path: path.join(shots, 'computer-ops-sheet-phone.png') });
    await page.click('.computer-ops-scrim');
    // Pointer mode shows its arrow; the sheet's tiles turn the view to landscape and back.
    await page.click('.computer-bar [aria-label="操作"]');
    await page.click('.computer-ops-opt:has-text("指针模式")');
    await page.click('.computer-ops-scrim');
    assert.equal(await page.locator('.computer-trackpad-cursor:not([hidden])').count(), 1);
    await page.click('.computer-bar [aria-label="操作"]');
    await page.click('[aria-label="切换为横屏显示"]');
    await page.waitForSelector('#computerPane.is-landscape');
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(shots, 'computer-landscape-phone.png') });
    await page.click('.computer-bar [aria-label="操作"]');
    await page.click('[aria-label="切换为竖屏显示"]');
    await page.click('.computer-bar [aria-label="操作"]');
    await page.click('.computer-ops-opt:has-text("触控模式")');
    await page.click('.computer-ops-scrim');
    // Another quality preset: the old stream is stopped at the host and a new one asked with the preset.
    const was = opened.at(-1).id;
    await page.click('.computer-bar [aria-label="操作"]');
    await page.click('.computer-ops-opt:has-text("高清 30 帧")');
    await until(() => opened.at(-1).preset === 'hd' && stops.some((b) => b.streamId === was), `the old stream stopped: ${JSON.stringify(stops)}`);
    await page.waitForSelector('#computerPane .computer-stage.is-live');
    await page.click('.computer-ops-opt:has-text("自动")');
    await page.click('.computer-ops-scrim');
    // A high-risk step and a pause, as the host's event stream would send them.
    const status = await page.evaluate(async () => (await import('/core/net.js')).api('/api/computer/status?probe=1'));
    const posted = [];
    await page.route('**/api/computer/confirm', async (r) => { posted.push(['confirm', r.request().postDataJSON()]); await r.fulfill({ json: { ok: true } }); });
    await page.route('**/api/computer/resume', async (r) => { posted.push(['resume', r.request().postDataJSON()]); await r.fulfill({ json: { ok: true } }); });
    await page.route('**/api/computer/stop', async (r) => { posted.push(['stop', r.request().postDataJSON()]); await r.fulfill({ json: { ok: true } }); });
    const confirm = { id: 'c1', appName: '微信', action: 'click', elementLabel: '@e12 发送', reason: '将向对方发送消息。' };
    await page.evaluate(([st, c]) => import('/computer/computer.js').then((m) => m.applyIncomingStatus({ ...st, lease: { holder: 'agent', sessionTitle: '整理周报' }, pending: c })), [status, confirm]);
    await page.waitForSelector('#computerPane .computer-confirm');
    assert.equal(await page.textContent('.computer-confirm-title'), '微信：点击「发送」');
    assert.equal(await page.textContent('.computer-confirm-hint'), '将向对方发送消息，请确认是否继续');
    await page.screenshot({ path: path.join(shots, 'computer-confirm-phone.png') });
    await page.click('.computer-confirm .btn.primary');
    await until(() => posted.length === 1, 'the approval');
    assert.deepEqual(posted[0], ['confirm', { id: 'c1', approve: true }]);
    // The agent's cursor from the status: its name, a ripple for a click, the grab hand for a drag;
    // without a lease it goes once its update is 10 s old. (A real status of the host may land in
    // between: the scripted one is applied again until it shows.)
    const cursorShown = () => page.evaluate(() => {
      const c = document.querySelector('#computerPane .computer-stage .collab-cursor');
      return c && !c.hidden ? { label: c.querySelector('.collab-cursor-label').textContent, grab: c.classList.contains('is-grab') } : null;
    });
    const withCursor = (cursor, lease = { holder: 'agent', sessionTitle: '整理周报' }) => page.evaluate(([st, c, l]) => import('/computer/computer.js')
      .then((m) => m.applyIncomingStatus({ ...st, lease: l, pending: null, cursor: { ...c, updatedAt: Date.now() + (c.age || 0) } })), [status, cursor, lease]);
    const cursorUntil = (cursor, lease, want, what) => until(async () => {
      await withCursor(cursor, lease);
      return JSON.stringify(await cursorShown()) === JSON.stringify(want);
    }, what);
    await cursorUntil({ x: 960, y: 540, action: 'click', label: '整理周报' }, undefined, { label: '整理周报', grab: false }, 'the agent cursor');
    assert.ok(await page.locator('#computerPane .collab-cursor-ripple').count() >= 1, 'a click ripple');
    await cursorUntil({ x: 1000, y: 560, action: 'drag', label: '整理周报' }, undefined, { label: '整理周报', grab: true }, 'the grab hand');
    await page.waitForTimeout(400);
    await withCursor({ x: 1000, y: 560, action: 'drag', label: '整理周报' });
    await page.screenshot({ path: path.join(shots, 'computer-agent-cursor-phone.png') });
    await cursorUntil({ x: 1000, y: 560, action: 'move', label: '整理周报', age: -11000 }, null, null, 'the cursor gone without a lease');
    // From here the host's status answers are the scripted pause.
    const paused = { ...status, lease: { holder: 'agent', sessionTitle: '整理周报' }, pause: { paused: true, autoStopAt: Date.now() + 9500 } };
    await page.route('**/api/computer/status*', (r) => r.fulfill({ json: paused }));
    // A real status the host's stream sent a moment before (late on a busy
    // machine) may land after the scripted one: the pause is applied again
    // while its card is missing. Its end stays where it was, so it counts on.
    const remain = () => until(async () => {
      if (!(await page.locator('.computer-pause-remain').count())) {
        await page.evaluate(([st]) => import('/computer/computer.js').then((m) => m.applyIncomingStatus(st)), [paused]);
      }
      return page.locator('.computer-pause-remain').textContent({ timeout: 1000 }).catch(() => '');
    }, 'the pause card');
    const first = await remain();
    assert.match(first, /^(9|10) 秒后自动停止$/);
    await page.waitForTimeout(1100);
    assert.notEqual(await remain(), first, 'the pause counts down');
    assert.equal(await page.textContent('.computer-pill'), '已暂停');
    await page.screenshot({ path: path.join(shots, 'computer-pause-phone.png') });
    await page.click('.computer-pause .btn.primary');
    await page.click('.computer-pause .btn:not(.primary)');
    await until(() => posted.length === 3, 'resume and stop');
    assert.deepEqual(posted.slice(1), [['resume', {}], ['stop', { reason: '用户在远程电脑面板点击停止' }]]);
    await page.unroute('**/api/computer/status*');
    // A locked screen, then a refresh of the card that times out: it says so.
    await helperControl(svc, { cmd: 'probe', probe: { screenLocked: true } });
    await page.evaluate(async () => {
      const st = await (await import('/core/net.js')).api('/api/computer/status?probe=1');
      (await import('/computer/computer.js')).applyIncomingStatus(st, { fromProbe: true });
    });
    await page.waitForSelector('#computerPane .lock-card');
    await page.screenshot({ path: path.join(shots, 'computer-lock-phone.png') });
    await page.route('**/api/computer/status*', (r) => r.fulfill({ status: 504, json: { error: '等待电脑响应超时' } }));
    await page.click('#computerPane .lock-card .lock-refresh');
    await until(() => page.evaluate(() => document.querySelector('#computerPane .lock-note')?.textContent === '连接电脑超时，请点击刷新重试'), 'the time-out note');
    await page.screenshot({ path: path.join(shots, 'computer-lock-refresh-failed-phone.png') });
    await page.unroute('**/api/computer/status*');
    await helperControl(svc, { cmd: 'probe', probe: { screenLocked: false } });
    await page.click('#computerPane .lock-card .lock-refresh');
    await page.waitForSelector('#computerPane .computer-stage.is-live');
    // A real high-risk step: the command line waits on the card in the view.
    await page.unroute('**/api/computer/confirm');
    await page.unroute('**/api/computer/resume');
    await page.unroute('**/api/computer/stop');
    await page.evaluate(([st]) => import('/computer/computer.js').then((m) => m.applyIncomingStatus({ ...st, lease: null, pause: null, pending: null })), [status]);
    const approved = runCLI(svc, ['computer', 'click', '50%,50%', '--confirm']);
    await page.waitForSelector('#computerPane .computer-confirm', { timeout: 20000 });
    await page.screenshot({ path: path.join(shots, 'computer-confirm-real-phone.png') });
    await page.click('#computerPane .computer-confirm .btn.primary');
    const a = await approved;
    assert.equal(a.code, 0, `approved: ${a.out}${a.err}`);
    // The approved step's card and lease are gone before the next step asks.
    await until(async () => (await page.locator('#computerPane .computer-confirm').count()) === 0, 'the first card gone');
    await page.evaluate(([st]) => import('/computer/computer.js').then((m) => m.applyIncomingStatus({ ...st, lease: null, pause: null, pending: null })), [status]);
    const rejected = runCLI(svc, ['computer', 'click', '50%,50%', '--confirm']);
    await page.waitForSelector('#computerPane .computer-confirm', { timeout: 20000 });
    await page.click('#computerPane .computer-confirm .btn.danger');
    const r = await rejected;
    assert.notEqual(r.code, 0);
    assert.match(r.out + r.err, /用户已拒绝执行该高危动作并接管控制/);
    await until(async () => (await page.locator('#computerPane .computer-confirm').count()) === 0, 'the card gone');
    await page.evaluate(([st]) => import('/computer/computer.js').then((m) => m.applyIncomingStatus({ ...st, lease: null, pause: null, pending: null })), [status]);
    // The bottom bar's keys for a Linux host, and a sticky-modifier combination from the keyboard dock.
    // Through the real input channel to the helper.
    const before = (await remoteInputs(svc)).length;
    const httpInputs = [];
    page.on('request', (r) => { if (/\/api\/computer\/input(\?|$)/.test(r.url())) httpInputs.push(r.url()); });
    const keys = async () => (await remoteInputs(svc)).slice(before).filter((e) => e.kind === 'key').map((e) => e.key);
    await page.evaluate(([st]) => import('/computer/computer.js').then((m) => m.applyIncomingStatus({ ...st, hostOs: 'linux', lease: null, pause: null, pending: null })), [status]);
    await page.click('.computer-bar [aria-label="展示所有窗口"]');
    await page.click('.computer-bar [aria-label="显示桌面"]');
    await page.click('.computer-bar [aria-label="打开键盘与快捷键"]');
    await page.click('.computer-dock button:has-text("⌃")');
    await page.keyboard.insertText('c');
    await page.click('.computer-dock button:has-text("Esc")');
    await until(async () => (await keys()).length >= 4, 'the keys at the helper');
    assert.deepEqual((await keys()).slice(0, 4), ['meta', 'ctrl+alt+d', 'ctrl+c', 'esc']);
    await page.screenshot({ path: path.join(shots, 'computer-keyboard-dock-phone.png') });
    await page.click('.computer-dock button:has-text("收起键盘")');
    // A key of the page's own keyboard on the picture, with a modifier held.
    await page.focus('#computerPane .computer-canvas');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Delete');
    await page.keyboard.press('Control+KeyA');
    await until(async () => (await keys()).length >= 7, 'the page keys at the helper');
    assert.deepEqual((await remoteInputs(svc)).slice(before).filter((e) => e.kind === 'key').slice(4).map((e) => [e.key, e.modifiers || []]),
      [['esc', []], ['forwarddelete', []], ['a', ['ctrl']]]);
    assert.deepEqual(httpInputs, [], 'the keys went over the input channel');
    // The operations sheet: native size offers the displays, picking one streams it; and the sound.
    await page.click('.computer-bar [aria-label="操作"]');
    await page.waitForSelector('.computer-ops-sheet');
    await page.click('.computer-ops-opt:has-text("原比例")');
    await page.click('.computer-ops-sheet [aria-label="切换显示器"]');
    await page.waitForSelector('.computer-ops-picker[aria-label="选择显示器"]');
    const headAsked = [];
    page.on('request', (r) => { if (/\/api\/computer\/stream\?/.test(r.url())) headAsked.push(new URL(r.url()).searchParams.get('displayId')); });
    const current = await page.evaluate(() => import('/computer/computer.js').then((m) => m.view.displayId));
    const target = current === '2' ? '内建显示器' : '副屏';
    await page.click(`[aria-label="选择显示器"] .computer-ops-choice:has-text("${target}")`);
    await until(() => headAsked.includes(current === '2' ? '1' : '2'), 'the picked display streamed');
    await page.waitForSelector('#computerPane .computer-stage.is-live');
    await page.click('.computer-bar [aria-label="操作"]');
    await page.click('.computer-ops-sheet .computer-ops-opt:has-text("开启")');
    await until(() => page.evaluate(() => import('/computer/computer.js').then((m) => m.view.audioEnabled)), 'the sound on');
    if (await page.locator('.computer-ops-scrim').count()) await page.click('.computer-ops-scrim');
    await page.click('#computerPane [aria-label="关闭远程电脑"]');
    // The settings page: permissions, and an application added and removed.
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('computer.openSettings', 1)));
    await page.waitForSelector('text=禁止访问的应用');
    // Escape in the add form cancels the form and leaves the page open.
    await page.click('text=添加应用');
    await page.waitForSelector('.computer-add-input:focus');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.computer-add', { state: 'detached' });
    assert.ok(await page.isVisible('text=禁止访问的应用'));
    await page.click('text=添加应用');
    await page.fill('.computer-add-input', 'com.example.notes');
    await page.click('.computer-add .btn.primary');
    await page.waitForSelector('.computer-app >> text=com.example.notes');
    await page.screenshot({ path: path.join(shots, 'computer-settings-phone.png') });
    await page.click('.set-row:has(.computer-app) button:has-text("移除")');
    await until(async () => (await page.locator('.computer-app').count()) === 0, 'the removal');
    assert.deepEqual(errors, []);
    await ctx.close();
  } finally {
    await browser.close();
    await svc.stop();
  }
});

// A phone's stage fitted by the host to a new shape: the first frames still
// of the old shape are held back for up to 2.5 s, with one key frame asked
// of the host, not one every watchdog tick.
test('with the helper: after a fit, frames of the old shape wait with one key frame asked', async () => {
  const { startService, launchBrowser } = await import('./service.mjs');
  const svc = await startService({ env: { VESK_COMPUTER_HELPER: process.env.VESK_FAKE_NATIVE_HELPER,
    VESK_FAKE_HELPER_PROBE: JSON.stringify({ virtualDisplay: { supported: true, active: false } }) } });
  const browser = await launchBrowser();
  try {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.evaluate(async () => (await import('/core/net.js')).api('/api/computer/status?probe=1'));
    // The fitted display is a tall one; the fixture's frames stay 4:3.
    await helperControl(svc, { cmd: 'answer', method: 'display.configure', times: 0,
      answer: { result: { supported: true, active: true, mode: 'auto', width: 390, height: 796, displayId: 'v9' } } });
    let streamAt = 0;
    page.on('request', (r) => { if (!streamAt && /\/api\/computer\/stream\?/.test(r.url())) streamAt = Date.now(); });
    await page.click('#computerBtn');
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    const liveAt = Date.now();
    const keyframes = (await helperControl(svc, { cmd: 'requests' })).requests.filter((q) => q.method === 'stream.keyframe').length;
    assert.equal(keyframes, 1, 'one key frame asked while the old shape was held back');
    assert.ok(streamAt && liveAt - streamAt >= 1800, `held back for the gate's time: ${liveAt - streamAt} ms`);
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'computer-after-fit-phone.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  } finally {
    await browser.close();
    await svc.stop();
  }
});

// The phone turned to landscape: the display it asks for is as wide as the
// turned stage looks on the screen, not the upright shape.
test('with the helper: a phone\'s fit asks for the stage\'s shape as seen, upright and turned', async () => {
  const { startService, launchBrowser } = await import('./service.mjs');
  const svc = await startService({ env: { VESK_COMPUTER_HELPER: process.env.VESK_FAKE_NATIVE_HELPER,
    VESK_FAKE_HELPER_PROBE: JSON.stringify({ virtualDisplay: { supported: true, active: false } }) } });
  const browser = await launchBrowser();
  try {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.evaluate(async () => (await import('/core/net.js')).api('/api/computer/status?probe=1'));
    await helperControl(svc, { cmd: 'answer', method: 'display.configure', times: 0,
      answer: { result: { supported: true, active: true, mode: 'auto', width: 390, height: 796, displayId: 'v9' } } });
    const asked = [];
    page.on('request', (r) => { if (/\/api\/computer\/display$/.test(r.url())) asked.push(JSON.parse(r.postData() || '{}')); });
    await page.click('#computerBtn');
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    const seen = () => page.$eval('#computerPane .computer-stage', (e) => { const r = e.getBoundingClientRect(); return { w: Math.round(r.width), h: Math.round(r.height) }; });
    for (const [name, landscape] of [['upright', false], ['turned', true]]) {
      if (landscape) {
        await page.click('.computer-bar [aria-label="操作"]');
        await page.click('.computer-ops-tile:has-text("横屏")');
      }
      await until(() => asked.some((b) => b.action === 'auto' && b.landscape === landscape), `${name}: a fit`);
      const fit = asked.filter((b) => b.action === 'auto' && b.landscape === landscape).at(-1);
      // On the screen the turned stage lies across: its height is the picture's width.
      const s = await seen();
      const want = landscape ? { width: s.h, height: s.w } : { width: s.w, height: s.h };
      assert.deepEqual({ width: fit.width, height: fit.height }, want, `${name}: ${JSON.stringify(fit)}`);
      assert.equal(fit.width > fit.height, landscape, `${name}: ${landscape ? 'wider' : 'taller'}`);
    }
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'computer-landscape-fit-phone.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  } finally {
    await browser.close();
    await svc.stop();
  }
});

// A fit asked again while the host still works on the same one (the same
// quality picked twice on a slow link) waits for that answer: the host gets
// it once, not cancelled and sent again.
test('with the helper: the same fit asked while the host answers the first reaches the host once', async () => {
  const { startService, launchBrowser } = await import('./service.mjs');
  const svc = await startService({ env: { VESK_COMPUTER_HELPER: process.env.VESK_FAKE_NATIVE_HELPER,
    VESK_FAKE_HELPER_PROBE: JSON.stringify({ virtualDisplay: { supported: true, active: false } }) } });
  const browser = await launchBrowser();
  try {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.evaluate(async () => (await import('/core/net.js')).api('/api/computer/status?probe=1'));
    await helperControl(svc, { cmd: 'answer', method: 'display.configure', times: 0,
      answer: { result: { supported: true, active: true, mode: 'auto', width: 390, height: 796, displayId: 'v9' } } });
    await page.click('#computerBtn');
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    // From here the host's answers wait until the second pick was made.
    let letGo;
    const held = new Promise((r) => { letGo = r; });
    const fits = [];
    await page.route('**/api/computer/display', async (r) => { fits.push(r); await held; await r.continue().catch(() => {}); });
    const failed = [];
    page.on('requestfailed', (r) => { if (/\/api\/computer\/display$/.test(r.url())) failed.push(r.failure()?.errorText); });
    await page.click('.computer-bar [aria-label="操作"]');
    await page.click('.computer-ops-opt:has-text("高清 30 帧")');
    await until(() => fits.length === 1, 'the fit on its way');
    await page.click('.computer-ops-opt:has-text("高清 30 帧")');
    await page.waitForTimeout(600);
    letGo();
    await page.click('.computer-ops-scrim').catch(() => {});
    await page.waitForSelector('#computerPane .computer-stage.is-live');
    await page.waitForTimeout(300);
    assert.deepEqual({ sent: fits.length, cancelled: failed }, { sent: 1, cancelled: [] });
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'computer-fit-shared-phone.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  } finally {
    await browser.close();
    await svc.stop();
  }
});

// The host's event stream says the device lost its access: the picture and
// the sound end with the message, and the stream is not opened again.
test('with the helper: a device whose access is gone stops picture, sound and events', async () => {
  const { startService, launchBrowser } = await import('./service.mjs');
  const svc = await startService({ env: { VESK_COMPUTER_HELPER: process.env.VESK_FAKE_NATIVE_HELPER } });
  const browser = await launchBrowser();
  try {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    // The first event stream ends at once; the one it reconnects with waits, then says "gone".
    let asked = 0;
    let letGo;
    const held = new Promise((r) => { letGo = r; });
    const sse = (body) => ({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' }, body });
    await page.route('**/api/computer/events', async (r) => {
      asked++;
      if (asked === 1) return r.fulfill(sse(': hello\n\n'));
      await held;
      return r.fulfill(sse('event: gone\ndata: {}\n\n'));
    });
    await page.click('#computerBtn');
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    await page.click('.computer-bar [aria-label="操作"]');
    await page.click('.computer-ops-sheet .computer-ops-opt:has-text("开启")');
    await until(() => page.evaluate(() => import('/computer/computer.js').then((m) => m.view.audioEnabled)), 'the sound on');
    if (await page.locator('.computer-ops-scrim').count()) await page.click('.computer-ops-scrim');
    await until(() => asked === 2, 'the event stream again');
    letGo();
    await until(() => page.evaluate(() => document.querySelector('#computerPane .computer-card p')?.textContent === '当前设备访问授权已失效'), 'the message');
    await page.waitForTimeout(3500);
    assert.equal(asked, 2, 'no event stream after "gone"');
    assert.equal(await page.evaluate(() => import('/computer/computer.js').then((m) => m.view.audioEnabled)), false, 'the sound off');
    assert.equal(await page.locator('#computerPane .computer-stage.is-live').count(), 0);
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'computer-access-gone-phone.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  } finally {
    await browser.close();
    await svc.stop();
  }
});

// The stage says why there is no picture while its host restarts, and takes
// the picture up again once the host is back.
test('with the helper: a restarting host shows its card on the stage, then the picture again', async () => {
  const { startService, launchBrowser, snapWide } = await import('./service.mjs');
  const svc = await startService({ env: { VESK_COMPUTER_HELPER: process.env.VESK_FAKE_NATIVE_HELPER } });
  const browser = await launchBrowser();
  try {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.click('#computerBtn');
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    // The keyboard dock's further shortcuts, for the host's own system.
    await page.click('.computer-bar [aria-label="打开键盘与快捷键"]');
    const dockKey = (label) => page.locator('.computer-dock .computer-key', { hasText: new RegExp(`^${label.replace(/[+]/g, '\\+')}$`) });
    await dockKey('更多快捷键').click();
    await dockKey('Alt+F4').waitFor();
    const mark = (await remoteInputs(svc)).length;
    await dockKey('Ctrl+A').click();
    await until(async () => (await remoteInputs(svc)).slice(mark).some((e) => e.kind === 'key' && e.key === 'ctrl+a'), 'the shortcut at the helper');
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'computer-dock-more-phone.png') });
    await dockKey('收起键盘').click();
    await page.waitForSelector('.computer-dock', { state: 'detached' });
    await svc.restart({
      downMs: 500,
      between: async () => {
        await until(() => page.evaluate(() => /正在重启，自动重连中…$/.test(document.querySelector('#computerPane .computer-card h3')?.textContent || '')),
          'the restart card');
        await snapWide(page, 'computer-restarting');
      },
    });
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 40000 });
    assert.equal(await page.$('#computerPane .computer-card'), null);
    assert.deepEqual(errors, []);
    await ctx.close();
  } finally {
    await browser.close();
    await svc.stop();
  }
});

// The host drops its virtual display on "原比例"; a status still naming it
// may come later: the picture reopens on the physical display all the same.
test('with the helper: after "原比例" the picture reopens on the physical display, not the removed virtual one', async () => {
  const { startService, launchBrowser } = await import('./service.mjs');
  const probe = {
    displays: [
      { id: '1', name: '内建显示器', primary: true, width: 1920, height: 1080, visibleWidth: 1920, visibleHeight: 1080, scale: 1 },
      { id: '9', name: '虚拟显示器', primary: false, width: 390, height: 700, visibleWidth: 390, visibleHeight: 700, scale: 1 },
    ],
    activeDisplayId: '9',
    virtualDisplay: { supported: true, active: true, mode: 'auto', width: 390, height: 700, scaleStep: 0, displayId: '9' },
  };
  const svc = await startService({ env: { VESK_COMPUTER_HELPER: process.env.VESK_FAKE_NATIVE_HELPER, VESK_FAKE_HELPER_PROBE: JSON.stringify(probe) } });
  const browser = await launchBrowser();
  try {
    const { page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.evaluate(() => localStorage.removeItem('vesk.computer.displayMode'));
    // The host's answers: a fit keeps the virtual display; "native" removes it.
    await page.route('**/api/computer/display', async (r) => {
      const action = JSON.parse(r.request().postData() || '{}').action;
      const reply = action === 'native'
        ? { displays: [probe.displays[0]], activeDisplayId: '1', virtualDisplay: { supported: true, active: false, mode: 'native' } }
        : { displays: probe.displays, activeDisplayId: '9', virtualDisplay: probe.virtualDisplay };
      await r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
    });
    const asked = [];
    page.on('request', (r) => { if (/\/api\/computer\/stream\?/.test(r.url())) asked.push(new URL(r.url()).searchParams.get('displayId')); });
    await page.click('#computerBtn');
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    assert.equal(asked.at(-1), '9', 'the virtual display while fitted');
    const from = asked.length;
    await page.click('.computer-bar [aria-label="操作"]');
    await page.click('.computer-ops-opt:has-text("原比例")');
    await until(() => asked.length > from, 'the picture reopened');
    await page.waitForTimeout(800);
    assert.deepEqual([...new Set(asked.slice(from))], ['1'], 'only the physical display asked');
    await page.click('.computer-ops-scrim').catch(() => {});
    await page.waitForSelector('#computerPane .computer-stage.is-live');
    await page.screenshot({ path: path.join(shots, 'computer-native-after-virtual-phone.png') });
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
    await svc.stop();
  }
});
