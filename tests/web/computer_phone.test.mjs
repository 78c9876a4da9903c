// The computer view in a phone shell (the stand-in bridge of
// phone_shell_stub.js) with the scripted desktop helper behind the real
// service: what the phone shows of its own gestures, the picture held over a
// landscape turn, the shell's status bar over the live picture, and a view
// opened on a host an agent works before its first status.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { remoteInputs } from './computer_helper.mjs';
import { launchBrowser, pairedPage, PHONE, shots, showPage, startService, until } from './service.mjs';

const stub = path.join(path.dirname(new URL(import.meta.url).pathname), 'phone_shell_stub.js');
let svc;
let browser;
before(async () => {
  svc = await startService({ env: { VESK_COMPUTER_HELPER: process.env.VESK_FAKE_NATIVE_HELPER } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await svc?.stop();
});

// Paired as a phone's browser, then loaded again inside the phone shell.
async function phonePage() {
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
  await ctx.addInitScript({ path: stub });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.live === 'open' && !!window.veskShell);
  return { ctx, page, errors };
}

const pointer = (page) => page.evaluate(() => {
  const el = document.querySelector('#computerPane .computer-trackpad-cursor');
  return el && !el.hidden && !el.classList.contains('is-out') ? el.dataset.shape : '';
});
// Whether something matching `sel` showed inside the stage since the call.
const watchFor = (page, key, sel) => page.evaluate(([k, s]) => {
  const st = document.querySelector('#computerPane .computer-stage');
  window[k] = false;
  new MutationObserver(() => { if (st.querySelector(s)) window[k] = true; })
    .observe(st, { subtree: true, childList: true, attributes: true, attributeFilter: ['hidden', 'class'] });
}, [key, sel]);

test('phone: the pointer shows an armed long press and a drag, a tap its dot, a landscape turn the veil; the status bar is light while live', async () => {
  const { ctx, page, errors } = await phonePage();
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  assert.equal(await page.evaluate(() => window.__statusBar.at(-1)), 'light', 'light over the live picture');
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('computerPane')).backgroundColor), 'rgb(0, 0, 0)', 'on a dark band');
  // No head bar: the picture's stage starts at the top of the screen, under the status bar.
  const layout = await page.evaluate(() => ({
    head: document.querySelectorAll('#computerPane .computer-head').length,
    stageTop: Math.round(document.querySelector('#computerPane .computer-stage').getBoundingClientRect().top),
    close: !!document.querySelector('#computerPane .computer-phone-top [aria-label="关闭远程电脑"]'),
  }));
  assert.deepEqual(layout, { head: 0, stageTop: 0, close: true });
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'computer-live-phone-shell.png') });
  const cdp = await ctx.newCDPSession(page);
  const touch = (type, touchPoints) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints });
  const box = async (sel) => { const b = await page.locator(sel).boundingBox(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; };
  const pic = await box('#computerPane .computer-canvas');
  const at = { x: pic.x - 40, y: pic.y + 40, id: 1 };

  // Direct mode: no pointer of its own; a long press arms (open hand), moving drags (closed hand), letting go fades it.
  assert.equal(await pointer(page), '');
  await touch('touchStart', [at]);
  await until(async () => (await pointer(page)) === 'grab', 'the open hand of an armed long press');
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'computer-pointer-armed-phone.png') });
  for (let i = 1; i <= 3; i++) { await touch('touchMove', [{ ...at, x: at.x + i * 20 }]); await page.waitForTimeout(30); }
  await until(async () => (await pointer(page)) === 'grabbing', 'the closed hand of the drag');
  await page.screenshot({ path: path.join(shots, 'computer-pointer-drag-phone.png') });
  await touch('touchEnd', [{ ...at, x: at.x + 60 }]);
  await until(async () => (await pointer(page)) === '', 'the hand going');
  await until(() => page.evaluate(() => document.querySelector('#computerPane .computer-trackpad-cursor').hidden), 'the hand gone after its fade');

  // The float left button held: the closed hand at the pointer until it is let go.
  const left = await box('.computer-float-btn.is-left');
  const btn = { x: left.x, y: left.y, id: 2 };
  await touch('touchStart', [btn]);
  await touch('touchStart', [btn, { x: pic.x, y: pic.y - 60, id: 3 }]);
  await until(async () => (await pointer(page)) === 'grabbing', 'the closed hand of the held float button');
  await touch('touchEnd', [btn]);
  await touch('touchEnd', []);
  await until(async () => (await pointer(page)) === '', 'the hand gone with the button');

  // A direct tap: its dot, gone after a moment.
  await watchFor(page, 'dotSeen', '.computer-tap-dot');
  await touch('touchStart', [{ ...at, id: 4 }]);
  await touch('touchEnd', [{ ...at, id: 4 }]);
  await until(() => page.evaluate(() => window.dotSeen), 'the tap dot');
  await until(async () => (await page.locator('#computerPane .computer-tap-dot').count()) === 0, 'the tap dot gone');

  // Pointer mode: the arrow always.
  await page.evaluate(() => import('/computer/computer.js').then((m) => { m.view.touchMode = 'trackpad'; m.applyIncomingStatus(m.view.status); }));
  await touch('touchStart', [{ ...at, id: 5 }]);
  await touch('touchMove', [{ ...at, id: 5, x: at.x + 10 }]);
  await touch('touchEnd', [{ ...at, id: 5, x: at.x + 10 }]);
  await until(async () => (await pointer(page)) === 'arrow', 'the arrow of pointer mode');
  await page.screenshot({ path: path.join(shots, 'computer-pointer-arrow-phone.png') });
  await page.evaluate(() => import('/computer/computer.js').then((m) => { m.view.touchMode = 'direct'; }));

  // A landscape turn in native mode: the veil holds the picture over the turn, then goes.
  await page.click('.computer-bar [aria-label="操作"]');
  await page.click('.computer-ops-opt:has-text("原比例")');
  await until(() => page.evaluate(() => !document.querySelector('#computerPane .remote-resize-veil:not([hidden])')), 'the native veil gone');
  await watchFor(page, 'veilSeen', '.remote-resize-veil:not([hidden])');
  await page.click('.computer-ops-tile:has-text("横屏")');
  await until(() => page.evaluate(() => window.veilSeen), 'the veil over the turn');
  await until(() => page.evaluate(() => !!document.querySelector('#computerPane .remote-resize-veil[hidden]')), 'the veil gone after the turn');
  assert.equal(await page.evaluate(() => document.getElementById('computerPane').classList.contains('is-landscape')), true);
  await page.screenshot({ path: path.join(shots, 'computer-landscape-native-phone.png') });

  // Closed, the status bar follows the theme again.
  await page.click('#computerPane [aria-label="关闭远程电脑"]');
  assert.equal(await page.evaluate(() => window.__statusBar.at(-1)), 'auto');
  assert.deepEqual(await page.evaluate(() => window.__statusBar), ['light', 'auto'], 'told once each way');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('phone: the operations sheet\'s landscape tile follows the device turning while the sheet is open', async () => {
  const { ctx, page, errors } = await phonePage();
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  await page.click('#computerPane .computer-bar [aria-label="操作"]');
  await page.waitForSelector('.computer-ops-sheet');
  const tile = () => page.$eval('.computer-ops-tile[aria-label="切换为横屏显示"]', (b) => b.disabled);
  assert.equal(await tile(), false, 'held upright');
  for (const [name, vp, disabled] of [['turned', { width: 740, height: 360 }, true], ['upright again', PHONE, false]]) {
    await page.setViewportSize(vp);
    await until(async () => (await tile()) === disabled, `${name}: the tile ${disabled ? 'disabled' : 'enabled'}`, 3000);
    assert.equal(await page.locator('.computer-ops-sheet').count(), 1, `${name}: the sheet stays`);
    await page.screenshot({ path: path.join(shots, `computer-ops-sheet-${vp.width}.png`) });
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('phone: a key of the keyboard dock leaves the focus in the input proxy, so typing goes on to the computer', async () => {
  const { ctx, page, errors } = await phonePage();
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  await page.tap('#computerPane [aria-label="打开键盘与快捷键"]');
  await page.waitForSelector('#computerPane .computer-dock .computer-key');
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') || document.activeElement?.textContent);
  // A key, an arrow and a combination (this Linux host's Ctrl).
  for (const label of ['Tab', '→', 'Ctrl+C']) {
    const from = (await remoteInputs(svc)).length;
    await page.tap(`#computerPane .computer-dock .computer-key:text-is("${label}")`);
    assert.equal(await focused(), '手机输入法代理', `${label}: the proxy keeps the focus`);
    await page.keyboard.type('x');
    await until(async () => (await remoteInputs(svc)).slice(from).some((e) => e.kind === 'text'), `${label}: the typed letter at the computer`);
    const kinds = (await remoteInputs(svc)).slice(from).map((e) => (e.kind === 'text' ? e.text : e.key));
    assert.equal(kinds.at(-1), 'x', `${label}: ${kinds}`);
  }
  await page.screenshot({ path: path.join(shots, 'computer-keyboard-dock-phone.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('phone: a float left button pressed while a finger rests on the picture drags with that finger, either order', async () => {
  const { ctx, page, errors } = await phonePage();
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  const cdp = await ctx.newCDPSession(page);
  const touch = (type, pts) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: pts });
  const box = async (sel) => { const b = await page.locator(sel).boundingBox(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; };
  const left = { ...(await box('.computer-float-btn.is-left')), id: 2 };
  const pic = await box('#computerPane .computer-canvas');
  const at = (i) => ({ x: pic.x + i * 15, y: pic.y + i * 5, id: 1 });
  for (const order of ['picture first', 'button first']) {
    await page.waitForTimeout(400);
    const from = (await remoteInputs(svc)).length;
    const first = order === 'picture first' ? at(0) : left;
    await touch('touchStart', [first]);
    await page.waitForTimeout(50);
    await touch('touchStart', [first, first === left ? at(0) : left]);
    for (let i = 1; i <= 4; i++) { await touch('touchMove', [at(i), left]); await page.waitForTimeout(20); }
    await touch('touchEnd', []);
    await until(async () => (await remoteInputs(svc)).slice(from).some((e) => e.kind === 'mouseUp'), `${order}: the release`);
    const sent = (await remoteInputs(svc)).slice(from);
    const kinds = sent.map((e) => e.kind).filter((k, i, l) => k !== 'mouseMove' || l[i - 1] !== 'mouseMove');
    assert.deepEqual(kinds.slice(kinds.indexOf('mouseDown')), ['mouseDown', 'mouseMove', 'mouseUp'], `${order}: ${sent.map((e) => e.kind)}`);
    const down = sent.find((e) => e.kind === 'mouseDown');
    const up = sent.find((e) => e.kind === 'mouseUp');
    assert.equal(down.button, 'left', order);
    assert.ok(up.x > down.x + 0.05, `${order}: the button went along with the finger (${down.x} → ${up.x})`);
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});

// The landscape turn rotates the pane: a float control gripped there follows
// the finger on the screen, and the wheel's thumb scrolls along the wheel.
test('phone: in landscape a gripped float control follows the finger and the thumb scrolls along the wheel; a 6 px move lets no grip start', async () => {
  const { ctx, page, errors } = await phonePage();
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  const cdp = await ctx.newCDPSession(page);
  const touch = (type, pts) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: pts });
  const centre = async (sel) => { const b = await page.locator(sel).boundingBox(); return { x: b.x + b.width / 2, y: b.y + b.height / 2, id: 1 }; };
  const gripped = () => page.evaluate(() => !!document.querySelector('#computerPane .is-gripped'));
  // A finger that moved 5 px still grips after a second; one that moved 6 px does not.
  for (const [moved, grips] of [[5, true], [6, false]]) {
    const at = await centre('.computer-float-pair');
    await touch('touchStart', [at]);
    await touch('touchMove', [{ ...at, y: at.y - moved }]);
    await page.waitForTimeout(1150);
    assert.equal(await gripped(), grips, `moved ${moved} px`);
    await touch('touchEnd', []);
    await page.waitForTimeout(100);
  }
  await page.click('.computer-bar [aria-label="操作"]');
  await page.click('.computer-ops-tile:has-text("横屏")');
  await page.click('.computer-ops-scrim').catch(() => {});
  await until(() => page.evaluate(() => document.getElementById('computerPane').classList.contains('is-landscape')), 'the landscape turn');
  await page.waitForTimeout(500);
  const from = await centre('.computer-float-pair');
  const to = { ...from, x: from.x + 100, y: from.y + 150 };
  await touch('touchStart', [from]);
  await page.waitForTimeout(1150);
  for (let i = 1; i <= 6; i++) { await touch('touchMove', [{ ...from, x: from.x + (to.x - from.x) * i / 6, y: from.y + (to.y - from.y) * i / 6 }]); await page.waitForTimeout(30); }
  await touch('touchEnd', []);
  await page.waitForTimeout(200);
  const now = await centre('.computer-float-pair');
  assert.ok(Math.hypot(now.x - to.x, now.y - to.y) < 3, `the pair under the finger at ${JSON.stringify(to)}: ${JSON.stringify(now)}`);
  const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('vesk.computer.floatPos') || '{}'));
  assert.ok(saved.landscape?.pair && !saved.portrait, `kept for landscape only: ${JSON.stringify(saved)}`);
  await page.screenshot({ path: path.join(shots, 'computer-float-landscape-moved-phone.png') });
  // The wheel lies across the screen now: its thumb pulled towards "▲" scrolls up.
  const wheels = async () => (await remoteInputs(svc)).filter((e) => e.kind === 'wheel');
  const before = (await wheels()).length;
  const up = await centre('.computer-float-wheel [aria-label="向上滚动"]');
  const thumb = await centre('.computer-float-wheel [aria-label^="滚轮滑块"]');
  const dir = Math.sign(up.x - thumb.x);
  // The way the "▲" arrow itself scrolls, as the host gets it.
  await touch('touchStart', [up]);
  await touch('touchEnd', []);
  await until(async () => (await wheels()).length > before, 'the arrow scrolls');
  const upSign = Math.sign((await wheels()).at(-1).deltaY);
  const arrowed = (await wheels()).length;
  await touch('touchStart', [thumb]);
  for (let i = 1; i <= 4; i++) { await touch('touchMove', [{ ...thumb, x: thumb.x + dir * i * 10 }]); await page.waitForTimeout(20); }
  await page.waitForTimeout(600);
  await touch('touchEnd', []);
  await until(async () => (await wheels()).length > arrowed, 'the thumb scrolls');
  const sent = (await wheels()).slice(arrowed);
  assert.ok(upSign !== 0 && sent.every((e) => Math.sign(e.deltaY) === upSign), `upwards (${upSign}): ${sent.map((e) => e.deltaY)}`);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('phone: opening on a host an agent works shows its control at once, before the host\'s own status', async () => {
  const { ctx, page, errors } = await phonePage();
  // The host's status and events wait, as on a slow link.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route(/\/api\/computer\/(status|events)/, async (r) => { await held; await r.continue().catch(() => {}); });
  const shown = await page.evaluate(async () => {
    const hosts = await import('/hosts/hosts.js');
    const m = await import('/computer/computer.js');
    const raw = hosts.hostRawOf(hosts.rootSlot());
    raw.computer = { ...(raw.computer || {}), supported: true, controlled: true, pending: null, sessionId: 's-agent', sessionTitle: '整理周报', leaseAcquiredAt: Date.now() };
    m.openComputer(null, hosts.rootSlot());
    return { pill: document.querySelector('#computerPane .computer-pill')?.textContent || '', stop: !!document.querySelector('#computerPane .computer-stop'),
      lease: m.view.status?.lease?.holder || '' };
  });
  assert.deepEqual(shown, { pill: '控制中', stop: true, lease: 'overview' });
  await page.screenshot({ path: path.join(shots, 'computer-provisional-lease-phone.png') });
  // The host's own status brings the real lease: none here.
  release();
  await until(() => page.evaluate(() => import('/computer/computer.js').then((m) => m.view.status?.lease === null || m.view.status?.lease === undefined)), 'the real lease');
  await until(async () => (await page.locator('#computerPane .computer-pill').count()) === 0, 'the pill gone with it');
  await page.click('#computerPane [aria-label="关闭远程电脑"]');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('phone: the floating picture rests 12 px above the composer on the side it is dragged to, keeps its height, and a tap brings the view back on its stream', async () => {
  const { ctx, page, errors } = await phonePage();
  const streams = [];
  page.on('request', (r) => { if (/\/api\/computer\/stream\?/.test(r.url())) streams.push(r.url()); });
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  const opened = streams.length;
  await page.click('#computerPane .computer-bar [aria-label="浮窗"]');
  await page.waitForSelector('.remote-pip');
  const rect = (sel) => page.$eval(sel, (e) => { const r = e.getBoundingClientRect(); return { left: r.left, top: r.top, right: r.right, bottom: r.bottom }; });
  const first = await rect('.remote-pip');
  assert.ok(Math.abs(first.right - (PHONE.width - 12)) <= 1, `at the right edge: ${JSON.stringify(first)}`);
  // Dragged down past the middle: the left side, and no lower than 12 px above the composer.
  const cdp = await ctx.newCDPSession(page);
  const touch = (type, touchPoints) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints });
  const from = { x: (first.left + first.right) / 2, y: (first.top + first.bottom) / 2 };
  await touch('touchStart', [{ ...from, id: 1 }]);
  for (let i = 1; i <= 20; i++) { await touch('touchMove', [{ x: from.x - i * 12, y: from.y + i * 40, id: 1 }]); await page.waitForTimeout(16); }
  assert.equal(await page.$eval('.remote-pip', (e) => e.classList.contains('is-dragging')), true, 'dragging');
  await touch('touchEnd', []);
  await page.waitForSelector('.remote-pip:not(.is-dragging)');
  // It glides to its place: at rest when two looks 150 ms apart agree.
  let rest = null;
  await until(async () => {
    const was = await rect('.remote-pip');
    await page.waitForTimeout(150);
    rest = await rect('.remote-pip');
    return JSON.stringify(was) === JSON.stringify(rest);
  }, 'the picture at rest');
  const composer = await rect('#composer');
  await page.screenshot({ path: path.join(shots, 'computer-pip-rest-phone.png') });
  assert.ok(Math.abs(rest.left - 12) <= 1, `snapped to the left: ${JSON.stringify(rest)}`);
  assert.ok(Math.abs(composer.top - 12 - rest.bottom) <= 1, `12 px above the composer at ${composer.top}: ${JSON.stringify(rest)}`);
  // A tap: the full view again on the same stream; floating again, the same height.
  await page.tap('.remote-pip-canvas');
  await page.waitForSelector('.remote-pip', { state: 'detached' });
  await page.waitForSelector('#computerPane:not([hidden]) .computer-stage.is-live');
  await page.click('#computerPane .computer-bar [aria-label="浮窗"]');
  await page.waitForSelector('.remote-pip');
  assert.equal(Math.round((await rect('.remote-pip')).top), Math.round(rest.top), 'the resting height kept');
  assert.equal(streams.length, opened, 'no new stream');
  await page.click('.remote-pip-close');
  await page.waitForSelector('.remote-pip', { state: 'detached' });
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A phone keyboard shrinks the visual viewport only: the page's own stands in
// for it, with `window.keyboard(px)` opening it that high.
function keyboardStandIn() {
  const vv = new EventTarget();
  let open = 0;
  Object.defineProperties(vv, {
    width: { get: () => window.innerWidth }, height: { get: () => window.innerHeight - open },
    offsetTop: { get: () => 0 }, offsetLeft: { get: () => 0 }, pageTop: { get: () => 0 }, scale: { get: () => 1 },
  });
  Object.defineProperty(window, 'visualViewport', { configurable: true, get: () => vv });
  window.keyboard = (px) => { open = px; vv.dispatchEvent(new Event('resize')); };
}

test('phone: an open keyboard lifts the floating picture above it, and closed lets it back to its resting height', async () => {
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
  await ctx.addInitScript(keyboardStandIn);
  await page.reload();
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  await page.click('#computerPane .computer-bar [aria-label="浮窗"]');
  await page.waitForSelector('.remote-pip');
  const bottom = () => page.$eval('.remote-pip', (e) => e.getBoundingClientRect().bottom);
  const cdp = await ctx.newCDPSession(page);
  const touch = (type, touchPoints) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints });
  const b = await page.locator('.remote-pip').boundingBox();
  const from = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  await touch('touchStart', [{ ...from, id: 1 }]);
  for (let i = 1; i <= 20; i++) { await touch('touchMove', [{ x: from.x, y: from.y + i * 40, id: 1 }]); await page.waitForTimeout(16); }
  await touch('touchEnd', []);
  await page.waitForSelector('.remote-pip:not(.is-dragging)');
  const composerTop = await page.$eval('#composer', (e) => e.getBoundingClientRect().top);
  await until(async () => Math.abs((await bottom()) - (composerTop - 12)) <= 1, 'at rest 12 px above the composer');
  const dock = Math.min(68, await page.$eval('#composer', (e) => e.getBoundingClientRect().height));
  // [keyboard height, where the picture's bottom rests]: a shrink of 80 px or
  // less is no keyboard.
  for (const [kb, want] of [[300, PHONE.height - 300 - dock - 12], [60, composerTop - 12], [0, composerTop - 12]]) {
    await page.evaluate((px) => window.keyboard(px), kb);
    await until(async () => Math.abs((await bottom()) - want) <= 1, `a keyboard of ${kb} px: the bottom at ${want}, not ${await bottom()}`, 3000);
    if (kb === 300) await page.screenshot({ path: path.join(shots, 'computer-pip-keyboard-phone.png') });
  }
  await page.click('.remote-pip-close');
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A picture stream that fails before its first frame: the card says why in
// the page's own words, never the browser's.
test('phone: a picture stream failing before its first frame gives its reason in the page\'s words', async () => {
  const cases = [
    { name: 'the connection broke', shot: 'broke', route: (r) => r.abort(), reason: '网络连接中断或超时，请检查网络或代理设置，确认电脑在线后重试' },
    { name: 'the host answered 500', shot: '500', route: (r) => r.fulfill({ status: 500, body: '' }), reason: '画面连接返回 500' },
  ];
  for (const c of cases) {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.route(/\/api\/computer\/stream\?/, c.route);
    await page.click('#computerBtn');
    const card = () => page.evaluate(() => document.querySelector('#computerPane .computer-card')?.innerText || '');
    await until(async () => (await card()).includes('正在连接电脑画面…') && (await card()).split('\n').some((l) => l.trim() && !/正在连接电脑画面/.test(l)),
      `${c.name}: the card with a reason`);
    const reason = (await card()).split('\n').map((l) => l.trim()).filter((l) => l && !/正在连接电脑画面/.test(l));
    assert.deepEqual(reason, [c.reason], c.name);
    await page.screenshot({ path: path.join(shots, `computer-stream-failed-${c.shot}-phone.png`) });
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

// A keyboard laid over the page (the visual viewport shrinks, the layout
// does not) would hide the dock's keys: the dock and the bar sit above it.
test('phone: the keyboard dock stays above a keyboard that only shrinks the visual viewport', async () => {
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
  await ctx.addInitScript(keyboardStandIn);
  await page.reload();
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  const bottom = (sel) => page.$eval(sel, (e) => Math.round(e.getBoundingClientRect().bottom));
  const barAt = await bottom('#computerPane .computer-bar');
  await page.tap('#computerPane [aria-label="打开键盘与快捷键"]');
  await page.waitForSelector('#computerPane .computer-dock .computer-key');
  await page.evaluate(() => window.keyboard(300));
  const visible = PHONE.height - 300;
  await until(async () => (await bottom('#computerPane .computer-bar')) <= visible, `the bar above the keyboard at ${visible}, not ${await bottom('#computerPane .computer-bar')}`, 3000);
  assert.ok((await bottom('#computerPane .computer-dock')) <= visible, 'the dock above the keyboard');
  // The float controls are placed again inside the shorter stage.
  const stageAt = await bottom('#computerPane .computer-stage');
  for (const sel of ['.computer-float-pair', '.computer-float-wheel']) {
    await until(async () => (await bottom(sel)) <= stageAt, `${sel} inside the stage ending at ${stageAt}, not ${await bottom(sel)}`, 3000);
  }
  await page.screenshot({ path: path.join(shots, 'computer-dock-over-keyboard-phone.png') });
  // The keyboard gone: the dock with it, the bar back at the bottom.
  await page.evaluate(() => window.keyboard(0));
  await page.waitForSelector('#computerPane .computer-dock', { state: 'detached', timeout: 5000 });
  await until(async () => (await bottom('#computerPane .computer-bar')) === barAt, 'the bar back at the bottom', 3000);
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A keyboard that shrinks the page itself (or a window made shorter) makes
// the stage smaller with no keyboard inset: the float controls come along.
test('phone: the float controls stay inside a stage the page\'s own height shrinks', async () => {
  const cases = [
    { name: 'a keyboard resizing the page', dock: true, shot: 'kb-resize' },
    { name: 'a shorter window', dock: false, shot: 'short' },
  ];
  for (const c of cases) {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.click('#computerBtn');
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    if (c.dock) {
      await page.tap('#computerPane [aria-label="打开键盘与快捷键"]');
      await page.waitForSelector('#computerPane .computer-dock .computer-key');
    }
    await page.setViewportSize({ width: PHONE.width, height: PHONE.height - 300 });
    const bottom = (sel) => page.$eval(sel, (e) => Math.round(e.getBoundingClientRect().bottom));
    const stageAt = await bottom('#computerPane .computer-stage');
    for (const sel of ['.computer-float-pair', '.computer-float-wheel']) {
      await until(async () => (await bottom(sel)) <= stageAt, `${c.name}: ${sel} inside the stage ending at ${stageAt}, not ${await bottom(sel)}`, 3000);
    }
    await page.screenshot({ path: path.join(shots, `computer-float-${c.shot}-phone.png`) });
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

// Closed and opened again on the same host, the view has no live picture
// until the new stream sends one: the last session's frame is not shown as
// live while the stream stays silent.
test('phone: opened again on a host whose picture stays silent, the view says it is connecting, then goes live with the picture', async () => {
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  await page.click('#computerPane [aria-label="关闭远程电脑"]');
  let letGo;
  const held = new Promise((r) => { letGo = r; });
  await page.route(/\/api\/computer\/stream\?/, async (r) => { await held; await r.continue().catch(() => {}); });
  await page.click('#computerBtn');
  const state = () => page.evaluate(() => ({ live: !!document.querySelector('#computerPane .computer-stage.is-live'),
    card: document.querySelector('#computerPane .computer-card h3')?.textContent || '',
    bar: !!document.querySelector('#computerPane .computer-bar [aria-label="展示所有窗口"]:not([disabled])') }));
  await until(async () => (await state()).card === '正在连接电脑画面…', 'the connecting card');
  await page.waitForTimeout(1500);
  assert.deepEqual(await state(), { live: false, card: '正在连接电脑画面…', bar: false }, 'no picture yet');
  await page.screenshot({ path: path.join(shots, 'computer-reopen-silent-phone.png') });
  letGo();
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  assert.deepEqual(errors, []);
  await ctx.close();
});

// While floating, the picture follows the view's phase: a device whose
// access went leaves no frozen picture behind.
test('phone: the floating picture goes when the device loses its access, and its stream with it', async () => {
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
  let letGo;
  const held = new Promise((r) => { letGo = r; });
  await page.route('**/api/computer/events', async (r) => {
    await held;
    return r.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' }, body: 'event: gone\ndata: {}\n\n' });
  });
  const stops = [];
  page.on('request', (r) => { if (/\/api\/computer\/stream\/stop$/.test(r.url())) stops.push(r.url()); });
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  await page.click('#computerPane .computer-bar [aria-label="浮窗"]');
  await page.waitForSelector('.remote-pip');
  await page.screenshot({ path: path.join(shots, 'computer-pip-before-gone-phone.png') });
  letGo();
  await page.waitForSelector('.remote-pip', { state: 'detached', timeout: 5000 });
  await until(() => stops.length > 0, 'the stream stopped at the host');
  assert.equal(await page.evaluate(() => import('/computer/computer.js').then((m) => m.view.pipActive)), false);
  await page.screenshot({ path: path.join(shots, 'computer-pip-gone-phone.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
});


test('phone: a page put away with the floating picture stops its stream and events, and takes them up again when shown', async () => {
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
  const seen = { streams: 0, stops: 0, events: 0 };
  page.on('request', (r) => {
    const u = r.url();
    if (/\/api\/computer\/stream\?/.test(u)) seen.streams++;
    else if (/\/api\/computer\/stream\/stop$/.test(u)) seen.stops++;
    else if (/\/api\/computer\/events$/.test(u)) seen.events++;
  });
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  await page.click('#computerPane .computer-bar [aria-label="浮窗"]');
  await page.waitForSelector('.remote-pip');
  const before = { ...seen };
  await showPage(page, false);
  await until(() => seen.stops > before.stops, 'the stream stopped at the host');
  await page.waitForTimeout(1200);
  const hidden = { ...seen };
  assert.equal(hidden.streams, before.streams, 'no stream opened while hidden');
  await showPage(page, true);
  await until(() => seen.streams > hidden.streams && seen.events > hidden.events, 'the stream and the events again');
  assert.equal(await page.locator('.remote-pip').count(), 1, 'still floating');
  // An event stream that breaks while floating is opened again.
  const broken = seen.events;
  await page.route('**/api/computer/events', (r) => r.abort(), { times: 1 });
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await until(() => seen.events >= broken + 2, 'the event stream opened again after it broke', 8000);
  await page.screenshot({ path: path.join(shots, 'computer-pip-shown-again-phone.png') });
  await page.click('.remote-pip-close');
  await page.waitForSelector('.remote-pip', { state: 'detached' });
  assert.deepEqual(errors, []);
  await ctx.close();
});

// The only viewer gone, the pane's button stops telling the host is watched
// at once, not at the host's next overview.
test('phone: closing the view or its floating picture clears the watched state of the button at once', async () => {
  const cases = [
    { name: 'closed by hand', close: '#computerPane [aria-label="关闭远程电脑"]' },
    { name: 'floating picture closed', pip: true, close: '.remote-pip-close' },
  ];
  for (const c of cases) {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.click('#computerBtn');
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    await until(() => page.evaluate(() => document.getElementById('computerBtn').classList.contains('online')), `${c.name}: watched while live`);
    if (c.pip) {
      await page.click('#computerPane .computer-bar [aria-label="浮窗"]');
      await page.waitForSelector('.remote-pip');
    }
    // Read in the same task as the click: no overview can have come between.
    const btn = await page.evaluate((sel) => {
      document.querySelector(sel).click();
      const b = document.getElementById('computerBtn');
      return { online: b.classList.contains('online'), title: b.title };
    }, c.close);
    assert.deepEqual(btn, { online: false, title: '远程电脑' }, c.name);
    await page.screenshot({ path: path.join(shots, `computer-closed-${c.pip ? 'pip' : 'view'}-phone.png`) });
    assert.deepEqual(errors, []);
    await ctx.close();
  }
});

// Pointer mode zoomed in: the finger pushes the pointer down to the bottom
// of the picture; the view follows it and keeps it 18 px inside what shows,
// above a keyboard laid over the page (the visual viewport ends above it).
test('phone: the pointer pushed down a zoomed picture stays 18 px inside the shown part, above an open keyboard too', async () => {
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
  await ctx.addInitScript(keyboardStandIn);
  await ctx.addInitScript(() => localStorage.setItem('vesk.computer.touchMode', '"trackpad"'));
  await page.reload();
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  await page.tap('#computerPane [aria-label="打开键盘与快捷键"]');
  await page.waitForSelector('#computerPane .computer-dock .computer-key');
  const cdp = await ctx.newCDPSession(page);
  const touch = (type, touchPoints) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints });
  const stage = await page.locator('#computerPane .computer-stage').boundingBox();
  const cx = stage.x + stage.width / 2;
  // Two fingers spread apart: the picture zooms in.
  const cy = stage.y + stage.height / 2;
  await touch('touchStart', [{ x: cx - 40, y: cy, id: 1 }, { x: cx + 40, y: cy, id: 2 }]);
  for (let i = 1; i <= 10; i++) await touch('touchMove', [{ x: cx - 40 - i * 6, y: cy, id: 1 }, { x: cx + 40 + i * 6, y: cy, id: 2 }]);
  await touch('touchEnd', []);
  await until(() => page.$eval('#computerPane .computer-canvas', (e) => /scale\(2/.test(e.style.transform)), 'zoomed in');
  const pointerY = () => page.$eval('#computerPane .computer-trackpad-cursor', (e) => e.getBoundingClientRect().top);
  // [keyboard height, the visible bottom, turned]: on the turned stage the
  // screen's bottom is the picture's right edge. The pointer may show 18 px
  // above the end of the shown part: the keyboard's top, or the stage's own
  // bottom where the view moved its dock up over the keyboard.
  for (const [kb, visible, turned] of [[0, stage.y + stage.height], [300, PHONE.height - 300], [300, PHONE.height - 300, true]]) {
    if (turned) {
      await page.evaluate(() => window.keyboard(0));
      await page.click('.computer-bar [aria-label="操作"]');
      await page.click('.computer-ops-tile:has-text("横屏")');
      await until(() => page.evaluate(() => document.getElementById('computerPane').classList.contains('is-landscape')), 'turned');
      if (await page.locator('.computer-ops-scrim').count()) await page.click('.computer-ops-scrim');
      await page.waitForTimeout(500);
    }
    await page.evaluate((px) => window.keyboard(px), kb);
    for (let r = 0; r < 8; r++) {
      await touch('touchStart', [{ x: cx, y: stage.y + 60, id: 1 }]);
      for (let i = 1; i <= 12; i++) await touch('touchMove', [{ x: cx, y: stage.y + 60 + i * 20, id: 1 }]);
      await touch('touchEnd', []);
    }
    await page.waitForTimeout(200);
    const now = await page.locator('#computerPane .computer-stage').boundingBox();
    const lowest = Math.min(visible, now.y + now.height) - 18;
    const y = await pointerY();
    assert.ok(y <= lowest + 0.5, `a keyboard of ${kb} px: the pointer at ${y}, not above ${lowest}`);
    assert.ok(y >= lowest - 40, `a keyboard of ${kb} px: the pointer at the picture's bottom (${y})`);
    await page.screenshot({ path: path.join(shots, `computer-pointer-follow-kb${kb}${turned ? '-landscape' : ''}-phone.png`) });
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A move the host leaves unanswered, on the socket and then by POST, is
// given up (moves may be lost): a click after it still reaches the computer
// long before the page's 15 s limit on a request.
test('a move left unanswered on the open input socket and by POST is given up; the click after it arrives', async () => {
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE });
  let hang = false;
  await page.routeWebSocket(/\/api\/computer\/input-ws/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((m) => { if (!hang) server.send(m); });
    server.onMessage((m) => ws.send(m));
  });
  const held = [];
  await page.route(/\/api\/computer\/input$/, (route) => {
    const events = JSON.parse(route.request().postData() || '{}').events || [];
    if (hang && events.every((e) => e.kind === 'mouseMove')) { held.push(route); return; }
    route.continue();
  });
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  const b = await page.locator('#computerPane .computer-canvas').boundingBox();
  await page.mouse.move(b.x + 100, b.y + 100);
  await until(async () => (await remoteInputs(svc)).some((e) => e.kind === 'mouseMove'), 'a move over the socket');
  hang = true;
  const from = (await remoteInputs(svc)).length;
  await page.mouse.move(b.x + 150, b.y + 150);
  await until(() => held.length === 1, 'the move by POST, unanswered');
  hang = false;
  await page.mouse.click(b.x + 200, b.y + 200);
  await until(async () => (await remoteInputs(svc)).slice(from).some((e) => e.kind === 'mouseUp'), 'the click at the computer', 10000);
  for (const r of held) await r.abort().catch(() => {});
  assert.deepEqual(errors, []);
  await ctx.close();
});
