// The remote computer view in a desktop browser that reaches the host by a
// name of its own (so the host is not this computer, and the view opens),
// with the scripted helper behind the real service: Ctrl+V hands the local
// clipboard to the computer before the key.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { helperControl, remoteInputs } from './computer_helper.mjs';
import { passTo, passUpgrades } from './remote_front.mjs';
import { freePort, launchBrowser, pairedPage, PHONE, shots, startService, until, WIDE } from './service.mjs';

let svc;
let browser;
let front;
let base = '';
before(async () => {
  svc = await startService({ env: { VESK_COMPUTER_HELPER: process.env.VESK_FAKE_NATIVE_HELPER } });
  front = http.createServer((req, res) => passTo(svc.base, req, res));
  passUpgrades(front, svc.base);
  const port = await freePort();
  await new Promise((r) => front.listen(port, '127.0.0.1', r));
  base = `http://desk.vesk.test:${port}`;
  browser = await launchBrowser({ extraArgs: ['--host-resolver-rules=MAP desk.vesk.test 127.0.0.1', `--unsafely-treat-insecure-origin-as-secure=${base}`] });
});
after(async () => {
  await browser?.close();
  front?.close();
  await svc?.stop();
});

async function openLive() {
  const { ctx, page, errors } = await pairedPage(browser, { base, code: () => svc.code() },
    { viewport: WIDE, permissions: ['clipboard-read', 'clipboard-write'] });
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  return { ctx, page, errors };
}

// The helper's calls from `from` on, as [method, what matters of it].
async function calls(from) {
  const r = await helperControl(svc, { cmd: 'requests' });
  return r.requests.slice(from).flatMap((q) => {
    if (q.method === 'clipboard.set') return [['clipboard.set', q.params?.text]];
    if (q.method === 'act.remoteInput') return (q.params?.events || []).filter((e) => e.kind === 'key').map((e) => ['key', `${(e.modifiers || []).join('+')}+${e.key}`]);
    return [];
  });
}

test('desktop: Ctrl+V puts the local clipboard on the computer, then sends the key', async () => {
  const { ctx, page, errors } = await openLive();
  const from = (await helperControl(svc, { cmd: 'requests' })).requests.length;
  await page.evaluate(() => navigator.clipboard.writeText('本机复制的文字'));
  await page.focus('#computerPane .computer-canvas');
  await page.keyboard.press('Control+KeyV');
  await until(async () => (await calls(from)).some(([m]) => m === 'key'), 'the key at the helper');
  assert.deepEqual(await calls(from), [['clipboard.set', '本机复制的文字'], ['key', 'ctrl+v']]);
  // An empty clipboard sends the key alone.
  await page.evaluate(() => navigator.clipboard.writeText(''));
  const next = (await helperControl(svc, { cmd: 'requests' })).requests.length;
  await page.keyboard.press('Control+KeyV');
  await until(async () => (await calls(next)).some(([m]) => m === 'key'), 'the second key');
  assert.deepEqual(await calls(next), [['key', 'ctrl+v']]);
  // The keyboard bar speaks the host's system: Ctrl on this Linux host, not ⌘.
  const status = await page.evaluate(() => import('/computer/computer.js').then((m) => m.view.status?.hostOs));
  assert.equal(status, 'linux');
  assert.deepEqual(await page.$$eval('#computerPane .computer-kbd .computer-key', (b) => b.map((x) => x.textContent)),
    ['Esc', 'Tab', '回车', 'Ctrl+C', 'Ctrl+V', 'Ctrl+Z']);
  // Its keys go as one combination, as the phone strip's do.
  const bar = (await remoteInputs(svc)).length;
  await page.click('#computerPane .computer-kbd .computer-key:has-text("Ctrl+C")');
  await until(async () => (await remoteInputs(svc)).length > bar, 'the bar\'s key at the helper');
  assert.deepEqual((await remoteInputs(svc)).slice(bar).map((e) => [e.kind, e.key, e.modifiers || []]), [['key', 'ctrl+c', []]]);
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'computer-live-desktop.png') });
  await page.setViewportSize(PHONE);
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(shots, 'computer-live-desktop-narrowed.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('desktop: the pane width dragged is kept under "vesk.computer.width"; a saved width out of 360..1400 is not used', async () => {
  const { ctx, page, errors } = await openLive();
  const width = () => page.evaluate(() => Math.round(document.getElementById('computerPane').getBoundingClientRect().width));
  const before = await width();
  const grip = await page.locator('#computerPane .computer-grip').boundingBox();
  await page.mouse.move(grip.x + grip.width / 2, grip.y + grip.height / 2);
  await page.mouse.down();
  await page.mouse.move(grip.x - 60, grip.y + grip.height / 2, { steps: 4 });
  await page.mouse.move(grip.x - 120, grip.y + grip.height / 2, { steps: 4 });
  await page.mouse.up();
  const dragged = await width();
  assert.ok(dragged >= before + 100, `${before} → ${dragged}`);
  assert.equal(await page.evaluate(() => localStorage.getItem('vesk.computer.width')), String(dragged));
  // Kept for the next opening; a width no pane takes is left alone.
  await page.click('#computerPane [aria-label="关闭远程电脑"]');
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage');
  assert.equal(await width(), dragged);
  await page.click('#computerPane [aria-label="关闭远程电脑"]');
  await page.evaluate(() => localStorage.setItem('vesk.computer.width', '2000'));
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage');
  assert.equal(await width(), before);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('desktop: a display change the host refuses puts the earlier choice back, in the menu and in storage', async () => {
  const { ctx, page, errors } = await openLive();
  await helperControl(svc, { cmd: 'answer', method: 'display.configure', times: 0, answer: { error: { code: 'failed', message: '显示器调整失败' } } });
  const menu = async () => {
    if (!(await page.locator('#computerPane .computer-menu').count())) await page.click('#computerPane [aria-label="显示与画质"]');
    await page.waitForSelector('#computerPane .computer-menu');
  };
  const chosen = () => page.$$eval('#computerPane .computer-menu-item.is-on .computer-menu-label', (l) => l.map((e) => e.textContent));
  const stored = () => page.evaluate(() => [localStorage.getItem('vesk.computer.displayMode'), localStorage.getItem('vesk.computer.scaleStep')]);
  const toastText = () => page.evaluate(() => [...document.querySelectorAll('#toast .toast-card')].map((c) => c.textContent).join());
  const cases = [
    { name: 'native', act: () => page.click('#computerPane .computer-menu-item:has-text("原比例")') },
    { name: 'zoom', act: () => page.click('#computerPane .computer-menu [aria-label="放大字号"]') },
  ];
  for (const c of cases) {
    await page.evaluate(() => import('/ui/ui.js').then((u) => u.hideToast()));
    await menu();
    assert.ok((await chosen()).includes('自适应'), c.name);
    await c.act();
    await until(async () => (await toastText()).includes('无法调整远程屏幕尺寸'), `${c.name}: the toast`);
    assert.match(await toastText(), /显示器调整失败/);
    await menu();
    assert.ok((await chosen()).includes('自适应'), `${c.name}: ${await chosen()}`);
    assert.equal(await page.textContent('#computerPane .computer-menu-value'), '标准', c.name);
    assert.deepEqual(await stored(), ['"auto"', '0'], c.name);
    const v = await page.evaluate(() => import('/computer/computer.js').then((m) => [m.view.displayMode, m.view.scaleStep]));
    assert.deepEqual(v, ['auto', 0], c.name);
    if (c.name === 'native') await page.screenshot({ path: path.join(shots, 'computer-display-refused-desktop.png') });
  }
  await helperControl(svc, { cmd: 'answer', method: 'display.configure', times: 0, answer: {} });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('desktop: a display change that runs out of time while the device went offline says there is no network', async () => {
  const { ctx, page, errors } = await openLive();
  // The host never answers; the device loses its network meanwhile.
  await page.route('**/api/computer/display', () => {});
  await page.click('#computerPane [aria-label="显示与画质"]');
  await page.click('#computerPane .computer-menu-item:has-text("原比例")');
  await ctx.setOffline(true);
  await page.waitForFunction(() => /无法调整远程屏幕尺寸/.test(document.getElementById('toast')?.textContent || ''), undefined, { timeout: 25000 });
  const text = await page.textContent('#toast');
  await page.screenshot({ path: path.join(shots, 'computer-display-offline-desktop.png') });
  await ctx.setOffline(false);
  assert.match(text, /无网络连接/);
  assert.doesNotMatch(text, /请求超时/);
  assert.equal(await page.evaluate(() => import('/computer/computer.js').then((m) => m.view.displayMode)), 'auto', 'the earlier choice back');
  await page.unroute('**/api/computer/display');
  assert.deepEqual(errors.filter((e) => !/Failed to load|ERR_INTERNET_DISCONNECTED/.test(e)), []);
  await ctx.close();
});

test('desktop: the host refusing the sound says why in the toast, and the sound switch is off again', async () => {
  const { ctx, page, errors } = await openLive();
  const toastText = () => page.evaluate(() => [...document.querySelectorAll('#toast.show .toast-card')].map((c) => c.textContent).join());
  const cases = [
    { name: 'the host\'s reason', reply: { status: 503, contentType: 'application/json', body: JSON.stringify({ error: '声音服务不可用' }) }, want: '声音服务不可用' },
    { name: 'no reason given', reply: { status: 502, contentType: 'text/plain', body: 'bad gateway' }, want: '当前设备不支持流式音频播放' },
  ];
  for (const c of cases) {
    await page.route(/\/api\/computer\/audio-stream\?/, (r) => r.fulfill(c.reply));
    await page.evaluate(() => import('/ui/ui.js').then((u) => u.hideToast()));
    await until(async () => !(await toastText()).includes('无法开启电脑声音'), `${c.name}: the earlier toast gone`);
    await page.click('#computerPane [aria-label="开启电脑声音"]');
    await until(async () => (await toastText()).includes('无法开启电脑声音'), `${c.name}: the toast`);
    assert.match(await toastText(), new RegExp(c.want), c.name);
    assert.doesNotMatch(await toastText(), /http-/, c.name);
    await page.waitForSelector('#computerPane [aria-label="开启电脑声音"]');
    if (c.want === '声音服务不可用') await page.screenshot({ path: path.join(shots, 'computer-sound-refused-desktop.png') });
    await page.unroute(/\/api\/computer\/audio-stream\?/);
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('desktop: the head\'s host picker names a host without a name of its own by its slot, and marks the shown one', async () => {
  const { ctx, page, errors } = await openLive();
  const own = await page.evaluate(async () => {
    const hosts = await import('/hosts/hosts.js');
    Object.assign(hosts.entry(2), { id: 'bbbb0002', name: '', up: true });
    Object.assign(hosts.entry(3), { id: 'bbbb0003', name: '', up: true });
    return hosts.hostName(1);
  });
  // Drawn again with the hosts that came online.
  await page.click('#computerPane [aria-label="显示与画质"]');
  await page.click('#computerPane [aria-label="显示与画质"]');
  await page.click('#computerPane [aria-label="切换目标主机"]');
  const items = await page.$$eval('#computerPane .computer-head-pop .computer-menu-item', (l) => l.map((e) => [e.textContent, e.getAttribute('aria-selected')]));
  assert.deepEqual(items, [[own, 'true'], ['主机 2', 'false'], ['主机 3', 'false']]);
  await page.screenshot({ path: path.join(shots, 'computer-host-picker-desktop.png') });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('desktop: between the phone and side-pane widths the view is a drawer over a scrim, which closes it', async () => {
  const { ctx, page, errors } = await pairedPage(browser, { base, code: () => svc.code() }, { viewport: { width: 900, height: 800 } });
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  const scrim = () => page.evaluate(() => {
    const s = document.getElementById('paneScrim');
    const r = s.getBoundingClientRect();
    return !s.hidden && r.width >= innerWidth - 1 && getComputedStyle(s).display !== 'none';
  });
  assert.equal(await scrim(), true, 'the scrim under the drawer');
  await page.screenshot({ path: path.join(shots, 'computer-drawer-900.png') });
  // Wide again: a side pane, no scrim; back to the drawer width, the scrim again.
  await page.setViewportSize(WIDE);
  await until(async () => !(await scrim()), 'no scrim beside a side pane');
  await page.setViewportSize({ width: 900, height: 800 });
  await until(() => scrim(), 'the scrim back');
  await page.mouse.click(60, 400);
  await until(() => page.evaluate(() => document.getElementById('computerPane').hidden), 'the view closed by the scrim');
  assert.equal(await scrim(), false);
  // The files pane taking the drawer's place (the shell's menu opens it over
  // the scrim) keeps a scrim of its own.
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  assert.equal(await page.evaluate(() => window.__veskMenuAction('toggleFilesPane')), true);
  await page.waitForSelector('#filePane:not([hidden])');
  assert.equal(await page.evaluate(() => document.getElementById('computerPane').hidden), true);
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(shots, 'computer-drawer-900-files.png') });
  assert.equal(await scrim(), true, 'the scrim under the files drawer');
  await page.mouse.click(60, 400);
  await until(() => page.evaluate(() => document.getElementById('filePane').hidden), 'the files drawer closed by the scrim');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('desktop: "权限与黑名单设置" puts the menu away and a full-screen picture back in its pane, keeps the stream, and back returns to the view', async () => {
  const cases = [
    { name: 'side pane', viewport: WIDE, full: false },
    { name: 'short window, full screen', viewport: { width: 1000, height: 480 }, full: true },
  ];
  for (const c of cases) {
    const { ctx, page, errors } = await pairedPage(browser, { base, code: () => svc.code() }, { viewport: c.viewport });
    await page.click('#computerBtn');
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    const full = () => page.evaluate(() => document.getElementById('computerPane').classList.contains('is-full'));
    assert.equal(await full(), c.full, c.name);
    const stops = [];
    page.on('request', (r) => { if (/\/api\/computer\/stream\/stop$/.test(r.url())) stops.push(r.url()); });
    await page.click('#computerPane [aria-label="显示与画质"]');
    await page.click('#computerPane .computer-menu-item:has-text("权限与黑名单设置")');
    await page.waitForSelector('#settings:not([hidden]) #settingsPage');
    await until(async () => /目标主机/.test(await page.textContent('#settingsPage')), `${c.name}: the computer page`);
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(shots, `computer-settings-from-menu-${c.viewport.width}.png`) });
    assert.equal(await page.locator('#computerPane .computer-menu').count(), 0, `${c.name}: the menu put away`);
    assert.equal(await full(), false, `${c.name}: out of full screen`);
    // The wide window's tabs carry no back arrow: there Escape is the way back.
    if (await page.isVisible('#settingsBack')) await page.click('#settingsBack'); else await page.keyboard.press('Escape');
    await until(async () => !(await page.isVisible('#settings')), `${c.name}: back closes the window`);
    assert.equal(await page.locator('#computerPane .computer-stage.is-live').count(), 1, `${c.name}: still live`);
    assert.deepEqual(stops, [], `${c.name}: the stream kept`);
    assert.deepEqual(errors, [], c.name);
    await ctx.close();
  }
});

// A still desktop (one frame a second), so the still frame would come between
// frames; "原比例" starts a veil that waits for a size the fake never sends,
// so it holds the picture until its time-out.
test('the still frame waits while the veil holds the picture over a display change, and comes back once it has gone', async () => {
  const cases = [
    { name: 'desktop', viewport: WIDE, native: async (page) => {
      await page.click('#computerPane [aria-label="显示与画质"]');
      await page.click('#computerPane .computer-menu-item:has-text("原比例")');
    } },
    { name: 'phone', viewport: PHONE, native: async (page) => {
      await page.click('#computerPane .computer-bar [aria-label="操作"]');
      await page.click('.computer-ops-opt:has-text("原比例")');
    } },
  ];
  // The helper starts with the first picture; the slow rate holds from the next stream on.
  const warm = await openLive();
  await helperControl(svc, { cmd: 'stream', script: { fps: 1 } });
  await warm.ctx.close();
  try {
    for (const c of cases) {
      const { ctx, page, errors } = await pairedPage(browser, { base, code: () => svc.code() }, { viewport: c.viewport });
      const stills = [];
      page.on('request', (r) => { if (/\/api\/computer\/sharp-frame\?/.test(r.url())) stills.push(Date.now()); });
      await page.click('#computerBtn');
      await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
      await until(() => stills.length > 0, `${c.name}: a still frame between frames`);
      await page.evaluate(() => {
        window.__veil = [];
        const pane = document.getElementById('computerPane');
        new MutationObserver(() => {
          const v = pane.querySelector('.remote-resize-veil');
          const on = !!v && !v.hidden;
          if (on !== (window.__veil.at(-1)?.on ?? false)) window.__veil.push({ on, at: Date.now() });
        }).observe(pane, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
      });
      await c.native(page);
      await until(() => page.evaluate(() => window.__veil.some((e) => e.on)), `${c.name}: the veil`);
      await page.waitForTimeout(400);
      await page.screenshot({ path: path.join(shots, `computer-veil-still-${c.name}.png`) });
      await until(() => page.evaluate(() => window.__veil.some((e) => !e.on)), `${c.name}: the veil gone`, 8000);
      const [shown, gone] = (await page.evaluate(() => window.__veil)).map((e) => e.at);
      assert.ok(gone - shown >= 1500, `${c.name}: the veil held ${gone - shown} ms`);
      assert.deepEqual(stills.filter((t) => t > shown + 50 && t < gone), [], `${c.name}: no still frame asked under the veil`);
      await until(() => stills.some((t) => t >= gone), `${c.name}: a still frame after the veil`);
      assert.deepEqual(errors, [], c.name);
      await ctx.close();
    }
  } finally {
    await helperControl(svc, { cmd: 'stream', script: { fps: 0 } });
  }
});

// Another viewer (a second device, an agent) keeps the host streaming another
// display: this view's input is refused as "画面订阅已失效". The view opens its
// stream again once; refused again before anything got through, it says so
// instead of reconnecting on every click.
test('input refused for a stale stream reconnects once, then tells the user', async () => {
  const cases = [
    { name: 'desktop', options: { viewport: WIDE }, click: (page, at) => page.mouse.click(at.x, at.y) },
    { name: 'phone', options: { viewport: PHONE, hasTouch: true, isMobile: true }, click: (page, at) => page.touchscreen.tap(at.x, at.y) },
  ];
  for (const c of cases) {
    const { ctx, page, errors } = await pairedPage(browser, { base, code: () => svc.code() }, c.options);
    const streams = [];
    page.on('request', (r) => { if (/\/api\/computer\/stream\?/.test(r.url())) streams.push(r.url()); });
    await page.click('#computerBtn');
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    await page.waitForTimeout(800);  // the stream's input checked from here on
    const b = await page.locator('#computerPane .computer-canvas').boundingBox();
    const at = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
    const toastText = () => page.evaluate(() => [...document.querySelectorAll('#toast .toast-card')].map((t) => t.textContent).join());
    const opened = streams.length;
    let elsewhere = true;
    const other = (async () => {
      while (elsewhere) {
        await svc.admin('POST', '/api/computer/stream/keyframe', { displayId: '2' });
      }
    })();
    try {
      await c.click(page, at);
      await until(() => streams.length === opened + 1, `${c.name}: opened again`);
      await page.waitForSelector('#computerPane .computer-stage.is-live');
      await page.waitForTimeout(800);
      // A tap's release may already have been refused on the new stream.
      if (!(await toastText())) await c.click(page, at);
      await until(async () => /无法发送远程控制指令/.test(await toastText()), `${c.name}: told`);
      assert.match(await toastText(), /画面订阅已失效/, c.name);
      await page.screenshot({ path: path.join(shots, `computer-stale-input-${c.name}.png`) });
      await page.waitForTimeout(500);
      assert.equal(streams.length, opened + 1, `${c.name}: not opened again`);
    } finally {
      elsewhere = false;
      await other;
      await svc.admin('POST', '/api/computer/stream/keyframe', { displayId: '1' });
    }
    assert.deepEqual(errors, [], c.name);
    await ctx.close();
  }
});

// The display the view shows went away (a monitor unplugged) and the host
// streams the one left: the refused input makes the view ask the host's
// status, open the display it names, and the next click gets through.
test('input refused for a stale stream moves to the display the status names now', async () => {
  const cases = [
    { name: 'desktop', options: { viewport: WIDE }, click: (page, at) => page.mouse.click(at.x, at.y) },
    { name: 'phone', options: { viewport: PHONE, hasTouch: true, isMobile: true }, click: (page, at) => page.touchscreen.tap(at.x, at.y) },
  ];
  const one = { name: '内建显示器', primary: true, width: 1920, height: 1080, visibleWidth: 1920, visibleHeight: 1080, scale: 1 };
  for (const c of cases) {
    const { ctx, page, errors } = await pairedPage(browser, { base, code: () => svc.code() }, c.options);
    const streams = [];
    page.on('request', (r) => { if (/\/api\/computer\/stream\?/.test(r.url())) streams.push(new URL(r.url()).searchParams.get('displayId')); });
    await page.click('#computerBtn');
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    await page.waitForTimeout(800);
    assert.equal(streams.at(-1), '1', c.name);
    const b = await page.locator('#computerPane .computer-canvas').boundingBox();
    const at = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
    const toastText = () => page.evaluate(() => [...document.querySelectorAll('#toast .toast-card')].map((t) => t.textContent).join());
    await helperControl(svc, { cmd: 'probe', probe: { displays: [{ id: '2', ...one, name: '外接显示器' }], activeDisplayId: '2' } });
    let elsewhere = true;
    const other = (async () => {
      while (elsewhere) await svc.admin('POST', '/api/computer/stream/keyframe', { displayId: '2' });
    })();
    try {
      await c.click(page, at);
      await until(() => streams.at(-1) === '2', `${c.name}: the display the status names opened`);
      await page.waitForSelector('#computerPane .computer-stage.is-live');
      await page.waitForTimeout(800);
      const seen = (await remoteInputs(svc)).length;
      await c.click(page, at);
      await until(async () => (await remoteInputs(svc)).slice(seen).some((e) => e.kind === 'mouseUp' && e.displayId === '2'), `${c.name}: the click on display 2`);
      await page.screenshot({ path: path.join(shots, `computer-stale-display-${c.name}.png`) });
      assert.equal(await toastText(), '', c.name);
    } finally {
      elsewhere = false;
      await other;
      await helperControl(svc, { cmd: 'probe', probe: { displays: [{ id: '1', ...one }], activeDisplayId: '1' } });
      await svc.admin('POST', '/api/computer/stream/keyframe', { displayId: '1' });
    }
    assert.deepEqual(errors, [], c.name);
    await ctx.close();
  }
});

// With a host that can fit a virtual display to the stage: it is asked again
// whenever the stage takes another size, once the pane's edge is let go, and
// when the host lets the fitted display go; never over a text size the user
// asked for that is still on its way.
test('desktop: the virtual display follows the stage in auto mode', async () => {
  const { ctx, page, errors } = await pairedPage(browser, { base, code: () => svc.code() }, { viewport: WIDE });
  await page.evaluate(async () => (await import('/core/net.js')).api('/api/computer/status?probe=1'));
  const vd = { supported: true, active: true, mode: 'auto', width: 640, height: 800, displayId: '1' };
  await helperControl(svc, { cmd: 'probe', probe: { virtualDisplay: vd } });
  await helperControl(svc, { cmd: 'answer', method: 'display.configure', times: 0, answer: { result: vd } });
  const asked = [];
  page.on('request', (r) => { if (/\/api\/computer\/display$/.test(r.url())) asked.push(JSON.parse(r.postData() || '{}')); });
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  const stage = () => page.evaluate(() => { const r = document.querySelector('#computerPane .computer-stage').getBoundingClientRect(); return { width: Math.round(r.width), height: Math.round(r.height) }; });
  const fitted = async () => { const s = await stage(); return asked.at(-1)?.action === 'auto' && Math.abs(asked.at(-1).width - s.width) <= 1 && Math.abs(asked.at(-1).height - s.height) <= 1; };
  await until(fitted, 'the first fit');
  await page.waitForTimeout(600);
  const grip = async () => { const b = await page.locator('#computerPane .computer-grip').boundingBox(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; };
  const cases = [
    { name: 'the window made shorter', act: () => page.setViewportSize({ width: 1440, height: 650 }), fits: true },
    { name: 'the pane\'s edge dragged, held still, let go', fits: true, act: async () => {
      const g = await grip();
      await page.mouse.move(g.x, g.y);
      await page.mouse.down();
      await page.mouse.move(g.x - 60, g.y, { steps: 4 });
      const from = asked.length;
      await page.waitForTimeout(600);
      assert.deepEqual(asked.slice(from), [], 'nothing asked while the edge is held');
      await page.mouse.move(g.x - 120, g.y, { steps: 4 });
      await page.mouse.up();
    } },
    { name: 'the host lets the fitted display go', fits: true, act: async () => {
      await helperControl(svc, { cmd: 'probe', probe: { virtualDisplay: { supported: true, active: false } } });
      await page.evaluate(async () => {
        const st = await (await import('/core/net.js')).api('/api/computer/status?probe=1');
        (await import('/computer/computer.js')).applyIncomingStatus(st, { fromProbe: true });
      });
    } },
    { name: 'a text size on its way while the window grows', fits: false, act: async () => {
      await helperControl(svc, { cmd: 'answer', method: 'display.configure', times: 1, answer: { result: { ...vd, scaleStep: 1 }, delayMs: 2000 } });
      await page.click('#computerPane [aria-label="显示与画质"]');
      await page.click('#computerPane .computer-menu [aria-label="放大字号"]');
      await page.setViewportSize(WIDE);
      await page.waitForTimeout(2600);
      assert.deepEqual(asked.slice(-1), [{ action: 'zoom_in', scaleStep: 1 }], 'the zoom alone, not replaced by a fit');
    } },
  ];
  for (const c of cases) {
    const from = asked.length;
    await c.act();
    if (c.fits) await until(fitted, `${c.name}: a fit to the stage`);
    await page.waitForTimeout(600);
    const autos = asked.slice(from).filter((q) => q.action === 'auto');
    assert.equal(autos.length, c.fits ? 1 : 0, `${c.name}: ${JSON.stringify(asked.slice(from))}`);
  }
  await page.screenshot({ path: path.join(shots, 'computer-fitted-desktop.png') });
  await helperControl(svc, { cmd: 'answer', method: 'display.configure', times: 0, answer: {} });
  await helperControl(svc, { cmd: 'probe', probe: { virtualDisplay: { supported: false, active: false } } });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('desktop: the pointer over the picture takes the shape the host reports, and only while the picture is live', async () => {
  const { ctx, page, errors } = await openLive();
  const shape = () => page.evaluate(() => getComputedStyle(document.querySelector('#computerPane .computer-canvas')).cursor);
  const cases = [['text', 'text'], ['ew-resize', 'ew-resize'], ['pointer', 'pointer'], ['spinning', 'default'], ['crosshair', 'crosshair']];
  for (const [reported, want] of cases) {
    await helperControl(svc, { cmd: 'notify', method: 'event.cursorShape', params: { cursorShape: reported } });
    await until(async () => (await shape()) === want, `"${reported}" shows as ${want}`);
  }
  await page.screenshot({ path: path.join(shots, 'computer-cursor-shape-desktop.png') });
  // A locked screen has no live picture: the host's crosshair is not this page's pointer then.
  await helperControl(svc, { cmd: 'probe', probe: { screenLocked: true } });
  const refresh = () => page.evaluate(async () => {
    const st = await (await import('/core/net.js')).api('/api/computer/status?probe=1');
    (await import('/computer/computer.js')).applyIncomingStatus(st, { fromProbe: true });
  });
  await refresh();
  await page.waitForSelector('#computerPane .lock-card');
  assert.equal(await shape(), 'auto');
  await helperControl(svc, { cmd: 'probe', probe: { screenLocked: false } });
  await refresh();
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  assert.equal(await shape(), 'crosshair');
  await helperControl(svc, { cmd: 'notify', method: 'event.cursorShape', params: { cursorShape: 'default' } });
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('desktop: the edge glow of an agent at work breathes, and holds still for a user who asked for reduced motion', async () => {
  const { ctx, page, errors } = await openLive();
  const now = Date.now();
  const lease = { holder: 'agent', sessionId: 's1', sessionTitle: '整理桌面', acquiredAt: now, expiresAt: now + 120000 };
  const cases = [
    { name: 'controlled', patch: { lease }, cls: 'is-agent-active' },
    { name: 'a step to confirm', patch: { lease, pending: { id: 'p1', action: 'click', elementLabel: '删除', createdAt: now, expiresAt: now + 60000 } }, cls: 'is-agent-confirm' },
    { name: 'paused', patch: { lease, pause: { paused: true, reason: 'user', pausedAt: now, autoStopAt: now + 60000 } }, cls: 'is-agent-paused' },
  ];
  const glow = () => page.evaluate(() => getComputedStyle(document.querySelector('#computerPane .computer-stage'), '::after').animationName);
  for (const motion of ['no-preference', 'reduce']) {
    await page.emulateMedia({ reducedMotion: motion });
    for (const c of cases) {
      await page.evaluate((patch) => import('/computer/computer.js').then((m) => m.applyIncomingStatus({ ...m.view.status, lease: null, pause: null, pending: null, ...patch })), c.patch);
      await page.waitForSelector(`#computerPane .computer-stage.${c.cls}`);
      await page.waitForTimeout(520);
      assert.equal(await glow(), motion === 'reduce' ? 'none' : 'computer-breathe', `${c.name}, ${motion}`);
    }
  }
  await page.screenshot({ path: path.join(shots, 'computer-glow-still-desktop.png') });
  await page.evaluate(() => import('/computer/computer.js').then((m) => m.applyIncomingStatus({ ...m.view.status, lease: null, pause: null, pending: null })));
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('desktop: a permission the host cannot open its settings for says why, in the view and in the settings page, and the view checks again', async () => {
  await helperControl(svc, { cmd: 'probe', probe: { permissions: { accessibility: true, screenRecording: false, automation: true } } });
  const { ctx, page, errors } = await pairedPage(browser, { base, code: () => svc.code() }, { viewport: WIDE });
  try {
    await page.route('**/api/computer/permission', (r) => r.fulfill({ status: 502, json: { error: '辅助进程未响应' } }));
    const statusAsks = [];
    page.on('request', (r) => { if (/\/api\/computer\/status/.test(r.url())) statusAsks.push(r.url()); });
    const toastText = () => page.evaluate(() => [...document.querySelectorAll('#toast .toast-card')].map((c) => c.textContent).join('|'));
    const places = [
      { name: 'the view\'s card', open: async () => { await page.click('#computerBtn'); await page.waitForSelector('#computerPane .computer-perm-row'); },
        button: '#computerPane .computer-perm-row button:has-text("去开启")', refreshes: true },
      { name: 'the settings page', open: async () => {
        await page.evaluate(() => import('/core/bus.js').then((b) => b.call('computer.openSettings')));
        await page.waitForSelector('#settingsPage button:has-text("去开启")');
      }, button: '#settingsPage button:has-text("去开启")', refreshes: false },
    ];
    for (const p of places) {
      await p.open();
      const asked = statusAsks.length;
      await page.click(p.button);
      await until(async () => /无法打开系统设置.*辅助进程未响应/.test(await toastText()), `${p.name}: the reason in the toast`);
      if (p.refreshes) await until(() => statusAsks.length > asked, `${p.name}: the status asked again`);
      await page.screenshot({ path: path.join(shots, `computer-permission-failed-${p.refreshes ? 'view' : 'settings'}-desktop.png`) });
      await page.evaluate(() => document.querySelectorAll('#toast .toast-card').forEach((c) => c.remove()));
    }
    assert.deepEqual(errors.filter((e) => !/502/.test(e)), []);
  } finally {
    await helperControl(svc, { cmd: 'probe', probe: { permissions: { accessibility: true, screenRecording: true, automation: true } } });
    await ctx.close();
  }
});

test('desktop: "断开连接" asks the host for its physical display and closes the view, without fitting a display or opening a picture again meanwhile', async () => {
  const { ctx, page, errors } = await pairedPage(browser, { base, code: () => svc.code() }, { viewport: WIDE });
  await page.evaluate(async () => (await import('/core/net.js')).api('/api/computer/status?probe=1'));
  const vd = { supported: true, active: true, mode: 'auto', width: 640, height: 800, displayId: '1' };
  await helperControl(svc, { cmd: 'probe', probe: { virtualDisplay: vd } });
  await helperControl(svc, { cmd: 'answer', method: 'display.configure', times: 0, answer: { result: vd } });
  const cases = [
    // The host restores its display after a while, within the wait.
    { name: 'a slow host', host: () => helperControl(svc, { cmd: 'answer', method: 'display.configure', times: 1,
      answer: { result: { supported: true, active: false }, delayMs: 1200 } }) },
    // No answer ever comes: the view closes all the same.
    { name: 'a host that never answers', host: () => page.route('**/api/computer/display', () => {}) },
  ];
  try {
    for (const c of cases) {
      await page.click('#computerBtn');
      await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
      await page.waitForTimeout(800);
      const asked = [];
      const seen = (r) => {
        if (/\/api\/computer\/display$/.test(r.url())) asked.push(JSON.parse(r.postData() || '{}'));
        if (/\/api\/computer\/stream\?/.test(r.url())) asked.push('stream');
      };
      page.on('request', seen);
      await c.host();
      await page.click('#computerPane [aria-label="显示与画质"]');
      await page.click('#computerPane .computer-menu-item:has-text("断开连接")');
      await until(() => page.evaluate(() => document.getElementById('computerPane').hidden), `${c.name}: the view closed`);
      await page.waitForTimeout(1500);
      assert.deepEqual(asked, [{ action: 'native' }], c.name);
      page.off('request', seen);
      await page.unroute('**/api/computer/display');
    }
    await page.screenshot({ path: path.join(shots, 'computer-disconnected-desktop.png') });
    assert.deepEqual(errors, []);
  } finally {
    await helperControl(svc, { cmd: 'answer', method: 'display.configure', times: 0, answer: {} });
    await helperControl(svc, { cmd: 'probe', probe: { virtualDisplay: { supported: false, active: false } } });
    await ctx.close();
  }
});

test('desktop: a high-risk step waiting while the view shows a card instead of the picture can still be answered in the view', async () => {
  const { ctx, page, errors } = await openLive();
  const ask = (probe) => helperControl(svc, { cmd: 'probe', probe }).then(() => page.evaluate(async () => (await import('/core/net.js')).api('/api/computer/status?probe=1')));
  const phase = () => page.evaluate(() => import('/computer/computer.js').then((m) => m.view.phase));
  const granted = { screenLocked: false, permissions: { accessibility: true, screenRecording: true, automation: true } };
  const cases = [
    { phase: 'locked', probe: { screenLocked: true } },
    { phase: 'permission', probe: { permissions: { accessibility: true, screenRecording: false, automation: true } } },
  ];
  await helperControl(svc, { cmd: 'answer', method: 'act.exec', times: 1,
    answer: { error: { code: 'high_risk_confirm', message: 'Mail|收件箱|发送|对外发送消息或内容后无法撤回|window=42' } } });
  const act = svc.admin('POST', '/local/computer/act', { action: 'click', target: '@e2', app: 'Mail' });
  try {
    await page.waitForSelector('#computerPane .computer-confirm', { timeout: 30000 });
    for (const c of cases) {
      await ask(c.probe);
      await until(async () => (await phase()) === c.phase, `the ${c.phase} card`);
      await page.waitForTimeout(300);
      const cardText = await page.$$eval('#computerPane .computer-confirm', (e) => e.map((x) => x.textContent));
      assert.deepEqual(cardText, ['Mail：点击「发送」对外发送消息或内容后无法撤回，请确认是否继续拒绝批准'], c.phase);
      assert.equal(await page.locator('#computerFloatConfirm').count(), 0, `${c.phase}: no second card over the page`);
      await page.screenshot({ path: path.join(shots, `computer-confirm-${c.phase}-desktop.png`) });
      await ask(granted);
      await until(async () => (await phase()) === 'live', `${c.phase}: live again`);
    }
    // Answered while the picture is away: the agent's step ends refused.
    await ask(cases[1].probe);
    await until(async () => (await phase()) === 'permission', 'the permission card again');
    await page.click('#computerPane .computer-confirm button:has-text("拒绝")');
    const done = await act;
    assert.notEqual(done.status, 200, JSON.stringify(done.json));
    await page.waitForSelector('#computerPane .computer-confirm', { state: 'detached' });
    assert.deepEqual(errors, []);
  } finally {
    await ask(granted).catch(() => {});
    await ctx.close();
  }
});

test('desktop: a high-risk step filed while this page never opened the view floats its card over the page, and rejecting it opens the view', async () => {
  const { ctx, page, errors } = await pairedPage(browser, { base, code: () => svc.code() }, { viewport: WIDE });
  await svc.admin('GET', '/api/computer/status?probe=1');
  await helperControl(svc, { cmd: 'answer', method: 'act.exec', times: 1,
    answer: { error: { code: 'high_risk_confirm', message: 'Mail|收件箱|发送|对外发送消息或内容后无法撤回|window=42' } } });
  const act = svc.admin('POST', '/local/computer/act', { action: 'click', target: '@e2', app: 'Mail' }).catch((e) => ({ error: String(e) }));
  try {
    const card = page.locator('#computerFloatConfirm .computer-confirm[aria-label="远程电脑操作确认"]');
    await card.waitFor({ timeout: 30000 });
    assert.equal(await card.textContent(), 'Mail：点击「发送」对外发送消息或内容后无法撤回，请确认是否继续看画面拒绝批准');
    assert.equal(await page.evaluate(() => document.getElementById('computerPane').hidden), true);
    await page.screenshot({ path: path.join(shots, 'computer-confirm-floating-desktop.png') });
    await card.locator('button:has-text("拒绝")').click();
    await until(() => page.evaluate(() => !document.getElementById('computerPane').hidden), 'the view opened by the rejection');
    await card.waitFor({ state: 'detached' });
    assert.notEqual((await act).status, 200);
    assert.deepEqual(errors, []);
  } finally {
    await ctx.close();
  }
});
