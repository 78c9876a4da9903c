// The remote browser view's live stage against the real service with
// Debian's chromium as its managed browser (headless, so the service itself
// streams no window): a front of the test's own answers the picture stream
// with the H.264 fixture and lets the page's status say a streamer exists;
// everything else is the service's. Connecting → live, the viewport sent for
// the stage and a 10 px change not sent, a clean end of the stream picked up
// again without "重连中…", a locked host's card with no stream asked, and
// the agent's cursor flying, clicking and fading; the desktop menu and its
// shortcut bar; on a phone the bottom bar, the operations drawer with the
// turned pane, the keyboard strip with the Linux host's Windows keys, and
// touches and typing sent to the service as input for the active tab.
// Screenshots at desktop and phone size.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { StringDecoder } from 'node:string_decoder';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { DESKTOP, PHONE, freePort, pairedPage, shots, until, useServiceAndBrowser } from './service.mjs';
import { FRAMES, passTo, passUpgrades, png, v264 } from './remote_front.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const env = useServiceAndBrowser({ env: { VESK_CHROME_BIN: path.join(here, '../support/chromium-test.sh'), VESK_BROWSER_HEADLESS: '1' } });
const DESK = { width: 1440, height: 900 };

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

let site;
let origin;
before(async () => {
  site = http.createServer((req, res) => {
    if (req.url === '/icon.svg') {
      res.writeHead(200, { 'Content-Type': 'image/svg+xml' });
      res.end('<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" rx="12" fill="#e11d48"/></svg>');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    const title = req.url.startsWith('/b') ? '第二页' : '舞台页';
    res.end(`<!doctype html><meta charset=utf-8><title>${title}</title><link rel="icon" href="/icon.svg"><body><h1>stage</h1></body>`);
  });
  const port = await freePort();
  await new Promise((r) => site.listen(port, '127.0.0.1', r));
  origin = `http://127.0.0.1:${port}`;
});
after(() => site?.close());

// The picture: 30 frames a second until the page lets go or the test ends it;
// while `hold` is set a stream answers but sends no picture; with `once` it
// sends one second of picture and then nothing, as for a page that stays still;
// while `still` is set a running stream sends nothing more (a screen where
// nothing moves).
const streams = { live: new Set(), ended: 0, hold: false, once: false, still: false, opened: 0 };
async function serveVideo(req, res) {
  streams.opened++;
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'X-Vesk-Stream-Profile': 'direct', 'Cache-Control': 'no-store' });
  const me = { res, closed: false };
  streams.live.add(me);
  req.on('close', () => { me.closed = true; streams.live.delete(me); });
  while (streams.hold && !me.closed) await new Promise((r) => setTimeout(r, 50));
  const t0 = Date.now();
  for (let n = 0, pts = 0; !me.closed; n++, pts += 33333) {
    if (streams.once && n >= 30) { await new Promise((r) => setTimeout(r, 50)); continue; }
    while (streams.still && !me.closed) await new Promise((r) => setTimeout(r, 50));
    res.write(v264(FRAMES[n % FRAMES.length], pts, undefined, 320, 200));
    await new Promise((r) => setTimeout(r, Math.max(0, t0 + (n + 1) * 33.333 - Date.now())));
  }
}
// The still frame of the active tab, at the picture's size.
const STILL_PNG = png(320, 240, (x, y) => (y >= 220 ? [255, 255, 255] : [32, 96, 192]));
const stills = { fetched: 0 };
function serveStill(req, res) {
  stills.fetched++;
  const q = new URL(req.url, 'http://x').searchParams;
  res.writeHead(200, { 'Content-Type': 'image/png', 'Cache-Control': 'no-store', 'X-Vesk-Target': `${q.get('profile') || 'default'}:${q.get('targetId') || ''}` });
  res.end(STILL_PNG);
}

// Ends every running picture stream cleanly, as the service does on a stop.
function endStreams() { for (const s of streams.live) { s.closed = true; s.res.end(); streams.ended++; } streams.live.clear(); }

// The service's answers about the browser, with a streamer: same length, so
// neither a content length nor an event's framing changes.
function passBrowser(req, res) {
  const target = new URL(env.svc.base);
  const headers = { ...req.headers, host: target.host };
  if (headers.origin) headers.origin = env.svc.base;
  const up = http.request({ host: target.hostname, port: target.port, method: req.method, path: req.url, headers }, (r) => {
    // A compressed answer is edited unpacked (and sent so).
    let body = r;
    const out = { ...r.headers };
    if (/gzip/i.test(r.headers['content-encoding'] || '')) {
      body = r.pipe(zlib.createGunzip());
      delete out['content-encoding'];
      delete out['content-length'];
    }
    res.writeHead(r.statusCode, out);
    // Whole characters only: a chunk may end inside one.
    const text = new StringDecoder('utf8');
    const put = (t) => res.write(Buffer.from(t.replaceAll('"streamSupported":false', '"streamSupported":true ')));
    body.on('data', (d) => put(text.write(d)));
    body.on('end', () => { put(text.end()); res.end(); });
  });
  up.on('error', () => { try { res.writeHead(502); res.end(); } catch { /* sent */ } });
  req.pipe(up);
}

let front;
const svcFront = {};
async function startFront() {
  front = http.createServer((req, res) => {
    const p = new URL(req.url, 'http://x').pathname;
    if (/^\/h\/\d+\/api\/browser\/stream$/.test(p)) return serveVideo(req, res);
    if (/^\/h\/\d+\/api\/browser\/sharp-frame$/.test(p)) return serveStill(req, res);
    if (/^\/h\/\d+\/api\/browser\/(status|events|connect|tab|nav)$/.test(p)) return passBrowser(req, res);
    return passTo(env.svc.base, req, res);
  });
  passUpgrades(front, env.svc.base);
  const port = await freePort();
  await new Promise((r) => front.listen(port, '127.0.0.1', r));
  Object.assign(svcFront, env.svc, { base: `http://127.0.0.1:${port}`, code: () => env.svc.code() });
}


const status = async () => (await env.svc.admin('GET', '/api/browser/status')).json;

// The page's requests to one endpoint, with their times.
function watch(page, part) {
  const seen = [];
  page.on('request', (r) => { if (r.url().includes(part)) seen.push({ at: Date.now(), url: r.url(), body: r.postData() }); });
  return seen;
}

async function openLive(page, { live = true } = {}) {
  await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
  await page.waitForSelector('#browserPane .bw-start').catch(async (e) => { await shot(page, 'browser-start-failed'); throw e; });
  await page.fill('#browserPane .bw-start-input', `${origin}/`);
  await page.click('#browserPane .bw-go');
  await until(async () => { const st = await status(); return st.connected && st.tabs?.some((t) => t.url?.startsWith(origin)); }, 'the browser on the fixture', 60000);
  if (!live) return;
  await page.waitForSelector('#browserPane .bw-stage[data-phase="live"]', { timeout: 30000 }).catch(async (e) => {
    await shot(page, 'browser-live-failed');
    const st = await page.evaluate(async () => { const b = await import('/browser/browser.js'); return { phase: b.bv.streamPhase, note: b.bv.streamNote, st: b.bv.status }; });
    throw new Error(`${e.message}\n${JSON.stringify(st).slice(0, 1500)}\n${env.svc.log().slice(-1500)}`);
  });
}

const stageState = (page) => page.evaluate(async () => {
  const b = await import('/browser/browser.js');
  return { phase: b.bv.streamPhase, frames: b.bv.decodedFrames, w: b.bv.frameWidth, h: b.bv.frameHeight, last: b.bv.lastViewport };
});

describe('remote browser live stage', () => {
  before(startFront);
  after(() => { endStreams(); front?.closeAllConnections(); front?.close(); });

  test('desktop: live picture, viewport, clean end, locked host, agent cursor', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: DESK });
    const asked = watch(page, '/api/browser/stream?');
    const viewports = watch(page, '/api/browser/viewport');
    await page.evaluate(() => {
      // Every "重连中…" pill the stage ever shows.
      window.pills = 0;
      new MutationObserver(() => { if (document.querySelector('#browserPane .bw-pill')) window.pills++; })
        .observe(document.body, { subtree: true, childList: true });
    });
    await openLive(page);
    assert.ok(asked.length >= 1);
    const s = new URL(asked.at(-1).url).searchParams;
    assert.ok(s.get('streamId') && s.get('clientId') && s.get('preset'), asked.at(-1).url);
    // The viewport asked for is the stage's logical size.
    await until(async () => viewports.length >= 1, 'a viewport sent');
    const stage = await page.$eval('#browserPane .bw-stage', (e) => { const r = e.getBoundingClientRect(); return { w: r.width, h: r.height }; });
    const sent = JSON.parse(viewports.at(-1).body);
    assert.ok(Math.abs(sent.width - stage.w) <= 8 && Math.abs(sent.height - stage.h) <= 8, `${JSON.stringify(sent)} for ${JSON.stringify(stage)}`);
    assert.equal(sent.mobile, false);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    await page.waitForTimeout(400);
    await shot(page, 'browser-live-desktop');

    // A 10 px change of the window is not sent; a large one is.
    const before10 = viewports.length;
    await page.setViewportSize({ width: DESK.width - 10, height: DESK.height });
    await page.waitForTimeout(700);
    assert.equal(viewports.length, before10, 'a 10 px change sent no viewport');
    await page.setViewportSize({ width: DESK.width, height: DESK.height - 200 });
    await until(async () => viewports.length > before10, 'a large change sent');
    await page.setViewportSize(DESK);

    // The stream ends cleanly after more than 2.5 s of pictures:
    // the stage asks again at once and never shows the pill.
    await page.waitForTimeout(2600);
    const pillsBefore = await page.evaluate(() => window.pills);
    const n = asked.length;
    const stopAt = Date.now();
    endStreams();
    await until(async () => asked.length > n, 'the stream asked again', 5000);
    assert.ok(asked[n].at - stopAt < 400, `asked again after ${asked[n].at - stopAt} ms`);
    await page.waitForTimeout(500);
    assert.equal(await page.evaluate(() => window.pills), pillsBefore, 'no "重连中…" pill');
    assert.equal((await stageState(page)).phase, 'live');

    // The agent's cursor: placed, flown, a click, a fade after 4.6 s.
    await page.evaluate(async () => {
      const c = await import('/browser/browser_cursor.js');
      const b = await import('/browser/browser.js');
      const w = b.bv.frameWidth;
      const hgt = b.bv.frameHeight;
      c.handleAgentPointer({ kind: 'mouseMoved', x: w * 0.2, y: hgt * 0.3, width: w, height: hgt, sessionId: 'sx', model: 'claude-sonnet-4', modelLabel: 'Claude' });
      await new Promise((r) => setTimeout(r, 120));
      c.handleAgentPointer({ kind: 'mouseMoved', x: w * 0.6, y: hgt * 0.5, width: w, height: hgt, sessionId: 'sx', model: 'claude-sonnet-4', modelLabel: 'Claude' });
    });
    const cursor = '#browserPane .collab-cursor';
    await page.waitForSelector(`${cursor}.is-in`);
    assert.equal(await page.$eval(cursor, (e) => e.dataset.theme), 'anthropic');
    const mid = await page.$eval(cursor, (e) => getComputedStyle(e).getPropertyValue('--cx'));
    await page.waitForTimeout(700);
    const end = await page.$eval(cursor, (e) => parseFloat(getComputedStyle(e).getPropertyValue('--cx')));
    const box = await page.evaluate(async () => (await import('/browser/browser_viewport.js')).frameBox());
    assert.ok(Math.abs(end - (box.vx + 0.6 * box.vw)) < 1, `landed at ${end} (mid-flight ${mid})`);
    await page.evaluate(async () => {
      const c = await import('/browser/browser_cursor.js');
      const b = await import('/browser/browser.js');
      c.handleAgentPointer({ kind: 'mousePressed', x: b.bv.frameWidth * 0.6, y: b.bv.frameHeight * 0.5, width: b.bv.frameWidth, height: b.bv.frameHeight, buttons: 1, sessionId: 'sx' });
    });
    await page.waitForSelector(`${cursor}.clicking`);
    assert.equal(await page.$eval(cursor, (e) => e.dataset.theme), 'anthropic', 'a press keeps the agent\'s colour');
    await page.waitForSelector('#browserPane .collab-cursor-ripple');
    await shot(page, 'browser-agent-cursor-desktop');
    await page.waitForSelector(cursor, { state: 'hidden', timeout: 7000 });

    // A locked host: the card, and no stream asked while it shows.
    const locked = asked.length;
    await page.evaluate(async () => {
      const b = await import('/browser/browser.js');
      b.applyStatus({ ...b.bv.status, screenLocked: true, profileId: 'default' });
    });
    await page.waitForSelector('#browserPane .bw-stage[data-phase="locked"] .bw-overlay.is-lock', { timeout: 5000 }).catch(async (e) => {
      const d = await page.evaluate(async () => { const b = await import('/browser/browser.js'); return { phase: b.bv.streamPhase, locked: b.bv.status.screenLocked, html: document.querySelector('#browserPane').innerHTML.slice(0, 1500) }; });
      throw new Error(`${e.message}\n${JSON.stringify(d)}`);
    });
    await page.waitForTimeout(1500);
    assert.equal(asked.length, locked, 'no stream while locked');
    await shot(page, 'browser-locked-desktop');
    await page.evaluate(async () => {
      const b = await import('/browser/browser.js');
      b.applyStatus({ ...b.bv.status, screenLocked: false, profileId: 'default' });
    });
    await page.waitForSelector('#browserPane .bw-stage[data-phase="live"]', { timeout: 20000 });

    // The picture keeps the keyboard's focus across redraws of the view.
    await page.focus('#browserPane .bw-canvas');
    await page.evaluate(async () => (await import('/browser/browser.js')).render());
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('bw-canvas')), true, 'the canvas kept the focus');

    // The desktop menu: its rows in order (one host, so no host switch).
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.click('#browserPane button[aria-label="浏览器设置"]');
    await page.waitForSelector('#browserPane .bw-menu');
    assert.deepEqual(await page.$$eval('#browserPane .bw-menu .bw-menu-label', (e) => e.map((x) => x.textContent)),
      ['自适应', '电脑版', '手机版', '自动', '原画 60 帧', '高清 30 帧', '浏览器账号', '虚拟按键栏', '浏览器声音', '刷新画面', '关闭浏览器']);
    assert.equal(await page.textContent('#browserPane .bw-menu [data-row="sound"] .bw-menu-sub'), '默认静音');
    await shot(page, 'browser-menu-desktop');
    // "电脑版" asks the managed browser for 1280×800 at once; "自适应" brings the stage's size back.
    const sentBefore = viewports.length;
    await page.click('#browserPane .bw-menu .bw-menu-item:has-text("电脑版")');
    await until(async () => viewports.slice(sentBefore).some((v) => { const b = JSON.parse(v.body); return b.width === 1280 && b.height === 800; }), 'the desktop preset sent');
    assert.equal(await page.evaluate(() => localStorage.getItem('vesk.browserViewportMode')), 'desktop');
    await page.click('#browserPane button[aria-label="浏览器设置"]');
    await page.click('#browserPane .bw-menu .bw-menu-item:has-text("自适应")');
    assert.equal(await page.evaluate(() => localStorage.getItem('vesk.browserViewportMode')), null);
    // The shortcut bar: the Linux host's keys are Ctrl's; a button reaches the service as input.
    await page.click('#browserPane button[aria-label="浏览器设置"]');
    await page.click('#browserPane .bw-menu [data-row="shortcuts"]');
    await page.waitForSelector('#browserPane .bw-shortcuts');
    assert.deepEqual(await page.$$eval('#browserPane .bw-shortcuts .bw-key', (e) => e.map((x) => x.textContent)),
      ['Esc', 'Tab', '全选', '复制', '粘贴', '撤销', '回车', '←', '↑', '↓', '→']);
    await shot(page, 'browser-shortcuts-desktop');
    const input = watch(page, '/api/browser/input');
    const ws = [];
    page.on('websocket', (w) => { if (w.url().includes('/api/browser/input-ws')) w.on('framesent', (f) => ws.push(String(f.payload))); });
    await page.click('#browserPane .bw-shortcuts [data-key="all"]');
    await until(async () => [...input.map((r) => r.body || ''), ...ws].some((b) => b.includes('"code":"KeyA"') && b.includes('"modifiers":2')), 'Ctrl+A sent');
    await page.click('#browserPane button[aria-label="收起快捷键"]');
    await page.waitForSelector('#browserPane .bw-shortcuts', { state: 'detached' });
    // "刷新画面" reloads the page in the managed browser.
    const navs = watch(page, '/api/browser/nav');
    await page.click('#browserPane button[aria-label="浏览器设置"]');
    await page.click('#browserPane .bw-menu [data-row="refresh"]');
    await until(async () => navs.some((r) => JSON.parse(r.body).action === 'reload'), 'the page reloaded');
    await page.waitForSelector('#browserPane .bw-menu', { state: 'detached' });
    // The tab's sound: this host has no helper to capture it, so the service's reason is told and the row stays muted.
    await page.click('#browserPane button[aria-label="浏览器设置"]');
    await page.click('#browserPane .bw-menu [data-row="sound"]');
    await page.waitForFunction(() => /无法开启浏览器声音/.test(document.querySelector('#toast')?.textContent || ''), null, { timeout: 10000 });
    assert.match(await page.textContent('#toast'), /浏览器声音连接失败，请重试/);
    await page.click('#browserPane button[aria-label="浏览器设置"]');
    assert.equal(await page.textContent('#browserPane .bw-menu [data-row="sound"] .bw-menu-sub'), '默认静音');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#browserPane .bw-menu', { state: 'detached' });
    // Beside the conversation the pane never turns.
    assert.equal(await page.evaluate(async () => (await import('/browser/browser_menu.js')).setLandscape(true)), false);
    assert.equal(await page.$eval('#browserPane', (e) => e.classList.contains('landscape')), false);
    await page.setViewportSize(DESK);

    await page.click('#browserPane button[aria-label="关闭浏览器"]');
    await until(async () => !(await status()).connected, 'the browser closed', 20000);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The page's clock stands still from the click on: a viewport held back
  // by the debounce would never go out.
  for (const size of [DESK, PHONE]) {
    test(`${size.width} wide: a fresh connection asks for the stage's viewport at once`, async () => {
      const phone = size === PHONE;
      const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: size, hasTouch: phone, isMobile: phone });
      await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
      await page.waitForSelector('#browserPane .bw-start');
      await page.fill('#browserPane .bw-start-input', `${origin}/`);
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 1000);
      const sent = page.waitForRequest((r) => /\/api\/browser\/viewport$/.test(r.url()), { timeout: 30000 });
      await page.click('#browserPane .bw-go');
      const body = JSON.parse((await sent).postData());
      const stage = await page.$eval('#browserPane .bw-stage', (e) => e.getBoundingClientRect().toJSON());
      assert.ok(Math.abs(body.width - stage.width) <= 8 && Math.abs(body.height - stage.height) <= 8, `${JSON.stringify(body)} for ${JSON.stringify(stage)}`);
      assert.equal(body.mobile, phone);
      await page.clock.resume();
      await page.waitForSelector('#browserPane .bw-stage[data-phase="live"]', { timeout: 30000 });
      await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }

  test('desktop: full screen and a narrow window keep the live picture in place', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: DESK });
    await openLive(page);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    await page.waitForSelector('#browserPane > .bw-grip');
    await page.evaluate(() => { window.__canvas = document.querySelector('#browserPane .bw-canvas'); });
    // The picture shows, is the same element it was, and keeps painting.
    const kept = async (what) => {
      const at = (await stageState(page)).frames;
      const got = await page.evaluate(() => {
        const c = window.__canvas;
        const r = c?.getBoundingClientRect();
        return { attached: !!c?.isConnected, inBody: !!c?.closest('#browserPane > .bw-body'), w: r?.width || 0, h: r?.height || 0,
          phase: document.querySelector('#browserPane .bw-stage')?.dataset.phase };
      });
      assert.ok(got.attached && got.inBody && got.w > 100 && got.h > 100, `${what}: ${JSON.stringify(got)}`);
      assert.equal(got.phase, 'live', what);
      await until(async () => (await stageState(page)).frames > at + 3, `${what}: frames still painted`);
    };
    await page.click('#browserPane button[aria-label="全屏查看"]');
    await page.waitForSelector('#browserPane button[aria-label="退出全屏"]');
    assert.equal(await page.locator('#browserPane > .bw-grip').count(), 0, 'no grip in full screen');
    await kept('full screen');
    await page.waitForTimeout(300);
    await shot(page, 'browser-fullscreen-wide');
    await page.click('#browserPane button[aria-label="退出全屏"]');
    await page.waitForSelector('#browserPane > .bw-grip');
    await kept('back beside the conversation');
    await page.setViewportSize({ width: 700, height: DESK.height });
    await page.waitForTimeout(300);
    await kept('a window narrowed to 700 px');
    await page.setViewportSize(PHONE);
    await page.waitForTimeout(300);
    await kept('a phone-wide window');
    await shot(page, 'browser-narrowed-phone');
    await page.setViewportSize(DESK);
    await page.waitForSelector('#browserPane > .bw-grip');
    await kept('wide again');
    await shot(page, 'browser-widened-wide');
    await page.click('#browserPane button[aria-label="关闭浏览器"]');
    await until(async () => !(await status()).connected, 'the browser closed', 20000);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('tab overview thumbnails from the live picture, "清空", site icons, the pane width dragged and kept', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: DESK });
    await openLive(page);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    // A second tab by hand: the first one's picture is taken before the switch.
    await page.click('#browserPane button[aria-label="新建标签页"]');
    await until(async () => (await status()).tabs?.length === 2, 'two tabs');
    await page.fill('#browserPane .bw-addr', `${origin}/b`);
    await page.press('#browserPane .bw-addr', 'Enter');
    await until(async () => (await status()).tabs?.some((t) => t.url?.startsWith(`${origin}/b`) && t.active), 'the second page');
    await page.waitForSelector('#browserPane .bw-stage[data-phase="live"]');
    // Two seconds of pictures of the second tab: one of them is its thumbnail.
    const second = (await status()).tabs.find((t) => t.active).id;
    await page.waitForFunction((id) => import('/browser/browser.js').then((b) => b.bv.status.activeTargetId === id), second);
    const framesAt = (await stageState(page)).frames;
    await until(async () => (await stageState(page)).frames > framesAt + 60, 'two seconds of pictures');
    await page.click('#browserPane .bw-tabs-btn');
    await page.waitForSelector('#browserPane .bw-overview');
    const pics = await page.$$eval('#browserPane .bw-thumb-pic > img', (i) => i.map((x) => x.src.slice(0, 23)));
    assert.deepEqual(pics, ['data:image/jpeg;base64,', 'data:image/jpeg;base64,']);
    assert.ok(await page.$$eval('#browserPane .bw-thumb-pic > img', (i) => i.every((x) => x.naturalWidth > 0 && x.naturalWidth <= 320)));
    await page.setViewportSize(DESKTOP);
    await page.waitForTimeout(300);
    await shot(page, 'browser-overview-thumbs-desktop');
    await page.setViewportSize(PHONE);
    await page.waitForTimeout(300);
    await shot(page, 'browser-overview-thumbs-phone');
    await page.setViewportSize(DESK);
    await page.waitForTimeout(300);

    // "清空" closes the group's tabs through the service.
    const ids = (await status()).tabs.map((t) => t.id);
    await page.click('#browserPane .bw-ov-group .bw-link.danger:has-text("清空")');
    await until(async () => !((await status()).tabs || []).some((t) => ids.includes(t.id)), 'the group\'s tabs closed');

    // The site's icon, drawn by the page and cached by the service, replaces the letter.
    await env.svc.admin('POST', '/api/browser/tab', { action: 'new' });
    await env.svc.admin('POST', '/api/browser/nav', { action: 'goto', url: `${origin}/` });
    await until(() => page.evaluate(async (o) => (await fetch(`/h/1/api/browser/favicon?origin=${encodeURIComponent(o)}`)).status === 200, origin),
      'the site icon cached', 30000);
    await page.evaluate(async () => (await import('/browser/browser.js')).render());
    await page.waitForFunction(() => [...document.querySelectorAll('#browserPane .bw-favicon')].some((i) => i.complete && i.naturalWidth > 0));

    // The pane's edge: dragged wider, saved, and kept when the view opens again.
    // (Closing its last tab ended the browser, which took the overview along.)
    assert.equal(await page.$('#browserPane .bw-overview'), null);
    const pane = () => page.$eval('#browserPane', (e) => Math.round(e.getBoundingClientRect().width));
    const w0 = await pane();
    const g = await page.$eval('#browserPane .bw-grip', (e) => { const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
    await page.mouse.move(g.x, g.y);
    await page.mouse.down();
    await page.mouse.move(g.x - 60, g.y, { steps: 4 });
    await page.mouse.move(g.x - 120, g.y, { steps: 4 });
    await page.mouse.up();
    const w1 = await pane();
    assert.ok(Math.abs(w1 - (w0 + 120)) <= 2, `${w0} → ${w1}`);
    assert.equal(await page.evaluate(() => Number(localStorage.getItem('vesk.browserWidth'))), w1);
    await page.click('#browserPane button[aria-label="关闭面板（浏览器保持后台运行）"]');
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-head');
    // Once it has grown open.
    await page.waitForFunction(() => document.getElementById('browserPane').getAnimations().length === 0);
    assert.equal(await pane(), w1);

    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The contrast ratio of an element's text against its own background.
  const contrastOf = (page, sel) => page.$eval(sel, (e) => {
    const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
    const lum = (c) => { const [r, g, b] = rgb(c).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }); return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
    const s = getComputedStyle(e);
    const [a, b] = [lum(s.color), lum(s.backgroundColor)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });

  for (const size of [DESK, PHONE]) {
    test(`${size.width} wide: a stream that fails says why, the picture kept or not, and "重试" reads and brings it back`, async () => {
      const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: size });
      const overlay = () => page.evaluate(() => document.querySelector('#browserPane .bw-overlay-box')?.innerText.replace(/\s+/g, ' ').trim() || '');
      await openLive(page);
      await until(async () => (await stageState(page)).frames > 3, 'frames painted');
      // Offline with the picture kept: a pill over it.
      await ctx.setOffline(true);
      endStreams();
      await until(async () => (await overlay()) === '无网络连接 重试', 'the offline pill');
      assert.ok((await stageState(page)).frames > 0);
      await shot(page, `browser-offline-pill-${size.width}`);
      await ctx.setOffline(false);
      await page.waitForSelector('#browserPane .bw-stage[data-phase="live"]', { timeout: 10000 });
      // A stream the host refuses, no picture left: a card, and its retry starts the stream again.
      await page.route('**/api/browser/stream?*', (r) => r.fulfill({ status: 500, body: 'boom' }));
      await page.evaluate(async () => { const s = await import('/browser/browser_stage.js'); s.stopBrowserVideoStream(); s.clearStageCanvasSync(); s.startBrowserVideoStream(); });
      await page.waitForSelector('#browserPane .bw-overlay[data-phase="error"]');
      assert.match(await overlay(), /^连接已断开 .*重试$/);
      const ratio = await contrastOf(page, '#browserPane .bw-overlay[data-phase="error"] button');
      assert.ok(ratio >= 4.5, `"重试" against its button: ${ratio.toFixed(2)}`);
      await shot(page, `browser-stream-failed-${size.width}`);
      await page.unroute('**/api/browser/stream?*');
      await page.click('#browserPane .bw-overlay button:has-text("重试")');
      await page.waitForSelector('#browserPane .bw-stage[data-phase="live"]', { timeout: 10000 });
      assert.equal(await overlay(), '');
      await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }

  test('phone: the live picture full screen with a mobile viewport', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: PHONE, hasTouch: true, isMobile: true, deviceScaleFactor: 3 });
    const viewports = watch(page, '/api/browser/viewport');
    await openLive(page);
    await until(async () => viewports.length >= 1, 'a viewport sent');
    const sent = JSON.parse(viewports.at(-1).body);
    assert.equal(sent.mobile, true);
    assert.ok(sent.dpr <= 3 && Math.max(sent.width, sent.height) * sent.dpr <= 2880, JSON.stringify(sent));
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    await page.waitForTimeout(400);
    await shot(page, 'browser-live-phone');
    // The address field shows the site's host name, and the whole address while it is edited.
    const addr = () => page.$eval('#browserPane .bw-addr', (e) => e.value);
    assert.equal(await addr(), '127.0.0.1');
    await page.focus('#browserPane .bw-addr');
    assert.equal(await addr(), `${origin}/`);
    await page.evaluate(() => document.activeElement.blur());
    assert.equal(await addr(), '127.0.0.1');

    // The bottom bar, and the operations drawer behind "操作".
    assert.deepEqual(await page.$$eval('#browserPane .bw-bar[aria-label="浏览器工具栏"] button', (b) => b.map((x) => x.getAttribute('aria-label'))),
      ['后退', '前进', '收起为画中画小浮窗', '标签', '展开或收起操作抽屉']);
    assert.equal(await page.$('#browserPane button[aria-label="浏览器设置"]'), null, 'the drawer stands in for the head menu');
    // The head holds the address field alone; over the tab overview, the host switch and the two ways to close.
    const head = () => page.$$eval('#browserPane .bw-head > *', (e) => e.map((x) => x.getAttribute('aria-label') || x.className));
    assert.deepEqual(await head(), ['bw-addr-box']);
    await page.tap('#browserPane .bw-bar button[aria-label="标签"]');
    await page.waitForSelector('#browserPane .bw-overview');
    const over = await head();
    assert.match(over[0], /^切换主机（当前：.+）$/);
    assert.deepEqual(over.slice(1), ['grow', '浏览器设置', '关闭浏览器', '关闭面板（浏览器保持后台运行）']);
    await page.tap('#browserPane button.bw-host');
    assert.deepEqual(await page.$$eval('#browserPane .bw-host-menu .bw-menu-item', (e) => e.map((x) => [x.dataset.slot, x.getAttribute('aria-selected')])), [['1', 'true']]);
    await shot(page, 'browser-overview-hosts-phone');
    await page.tap('#browserPane .bw-menu-scrim');
    await page.tap('#browserPane .bw-bar button[aria-label="标签"]');
    await page.waitForSelector('#browserPane .bw-overview', { state: 'detached' });
    await page.tap('#browserPane button[aria-label="展开或收起操作抽屉"]');
    await page.waitForSelector('#browserPane .bw-ops[aria-label="远程浏览器操作"]');
    assert.deepEqual(await page.$$eval('#browserPane .bw-ops-tile', (b) => b.map((x) => x.getAttribute('aria-label'))),
      ['关闭浏览器', '切换为横屏显示', '打开键盘与快捷键']);
    assert.deepEqual(await page.$$eval('#browserPane .bw-ops-label', (b) => b.map((x) => x.textContent)), ['画面', '画质', '浏览器声音']);
    assert.deepEqual(await page.$$eval('#browserPane .bw-ops-seg[aria-label="画面"] button', (b) => b.map((x) => x.textContent)), ['自适应', '电脑版']);
    await page.tap('#browserPane .bw-ops-pill[aria-label="切换独立环境"]');
    await page.waitForSelector('#browserPane .bw-ops-picker[aria-label="选择独立环境"]');
    assert.match(await page.textContent('#browserPane .bw-ops-picker'), /默认环境.*个标签运行中.*新建或管理独立环境…/);
    await shot(page, 'browser-ops-drawer-phone');
    // Turned: the pane rotates and the managed browser is asked for a landscape size.
    const turnedFrom = viewports.length;
    await page.tap('#browserPane .bw-ops-pill[aria-label="切换独立环境"]');
    await page.tap('#browserPane .bw-ops-tile[aria-label="切换为横屏显示"]');
    await page.waitForSelector('#browserPane.landscape');
    await until(async () => viewports.slice(turnedFrom).some((v) => { const b = JSON.parse(v.body); return b.width > b.height; }), 'a landscape viewport');
    await page.tap('#browserPane button[aria-label="展开或收起操作抽屉"]');
    await page.tap('#browserPane .bw-ops-tile[aria-label="切换为竖屏显示"]');
    await page.waitForFunction(() => !document.querySelector('#browserPane').classList.contains('landscape'));

    // "电脑版" from the drawer says so and asks the desktop preset; "自适应" goes back.
    const presetFrom = viewports.length;
    await page.tap('#browserPane button[aria-label="展开或收起操作抽屉"]');
    await page.tap('#browserPane .bw-ops-seg[aria-label="画面"] button:has-text("电脑版")');
    await page.waitForFunction(() => document.querySelector('#toast')?.textContent.includes('已切换为电脑版 1280×800'));
    await until(async () => viewports.slice(presetFrom).some((v) => { const b = JSON.parse(v.body); return b.width === 1280 && b.height === 800 && !b.mobile; }), 'the desktop preset sent');
    await page.tap('#browserPane button[aria-label="展开或收起操作抽屉"]');
    await page.tap('#browserPane .bw-ops-seg[aria-label="画面"] button:has-text("自适应")');
    await page.waitForFunction(() => document.querySelector('#toast')?.textContent.includes('已恢复自适应'));

    // The keyboard strip with the Windows set, and its "more" panel.
    await page.tap('#browserPane button[aria-label="展开或收起操作抽屉"]');
    await page.tap('#browserPane .bw-ops-tile[aria-label="打开键盘与快捷键"]');
    await page.waitForSelector('#browserPane .bw-kb-strip');
    assert.equal(await page.$('#browserPane .bw-bar'), null, 'the keyboard covers the bottom bar');
    assert.deepEqual(await page.$$eval('#browserPane .bw-mod', (b) => b.map((x) => [x.textContent, x.getAttribute('aria-label')])),
      [['Ctrl', 'Ctrl 修饰键'], ['Alt', 'Alt 修饰键'], ['⇧', 'Shift 修饰键']]);
    await page.tap('#browserPane button[aria-label="更多组合键"]');
    await page.waitForSelector('#browserPane .bw-kb-more');
    assert.deepEqual(await page.$$eval('#browserPane .bw-kb-more .bw-key', (b) => b.map((x) => x.textContent)),
      ['Ctrl+A', 'Ctrl+C', 'Ctrl+V', 'Ctrl+Z', 'Ctrl+X', 'Ctrl+F', 'Ctrl+R', 'Ctrl+L', 'Ctrl+W', '退格', '回车', 'Esc']);
    await shot(page, 'browser-kb-strip-phone');
    await page.tap('#browserPane button[aria-label="收起软键盘"]');
    await page.waitForSelector('#browserPane .bw-kb-strip', { state: 'detached' });
    await page.tap('#browserPane button[aria-label="展开或收起操作抽屉"]');
    await page.tap('#browserPane .bw-ops-tile[aria-label="关闭浏览器"]');
    await until(async () => !(await status()).connected, 'the browser closed', 20000);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The picture here is the front's, so the service holds no stream for it
  // and refuses the sequenced batches ("画面订阅已失效"): the batches are
  // read where they reach the service's input route.
  test('phone: a tap and the keyboard strip reach the service as input for the active tab', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: PHONE, hasTouch: true, isMobile: true, deviceScaleFactor: 3 });
    const sent = [];
    page.on('request', (r) => { if (r.url().includes('/api/browser/input') && r.postData()) sent.push(JSON.parse(r.postData())); });
    page.on('websocket', (w) => { if (w.url().includes('/api/browser/input-ws')) w.on('framesent', (f) => sent.push(JSON.parse(String(f.payload)))); });
    const events = () => sent.flatMap((b) => b.events || []);
    await openLive(page);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    const target = (await status()).activeTargetId;
    const at = await page.evaluate(async () => {
      const r = document.querySelector('#browserPane .bw-stage').getBoundingClientRect();
      const b = (await import('/browser/browser_viewport.js')).frameBox();
      return { x: r.left + b.vx + b.vw * 0.25, y: r.top + b.vy + b.vh * 0.75 };
    });
    await page.touchscreen.tap(at.x, at.y);
    await until(async () => events().some((e) => e.kind === 'touchEnd'), 'the tap sent');
    const start = events().find((e) => e.kind === 'touchStart');
    assert.ok(Math.abs(start.x - 0.25) < 0.02 && Math.abs(start.y - 0.75) < 0.02 && start.normalized && start.touchId === 1, JSON.stringify(start));
    assert.equal(events().find((e) => e.kind === 'touchEnd').probeFocus, true, 'a plain tap asks whether it landed in a field');
    assert.ok(sent.filter((b) => b.events.some((e) => e.kind.startsWith('touch'))).every((b) => b.inputTarget === target), 'for the active tab');
    // A drag scrolls the page with its own touch moves.
    await page.evaluate(({ x, y }) => {
      const stage = document.querySelector('#browserPane .bw-stage');
      const t = (yy) => new Touch({ identifier: 7, target: stage, clientX: x, clientY: yy });
      stage.dispatchEvent(new TouchEvent('touchstart', { touches: [t(y)], changedTouches: [t(y)], bubbles: true, cancelable: true }));
      for (let i = 1; i <= 4; i++) stage.dispatchEvent(new TouchEvent('touchmove', { touches: [t(y - 20 * i)], changedTouches: [t(y - 20 * i)], bubbles: true, cancelable: true }));
      stage.dispatchEvent(new TouchEvent('touchend', { touches: [], changedTouches: [t(y - 80)], bubbles: true, cancelable: true }));
    }, at);
    await until(async () => events().filter((e) => e.kind === 'touchEnd').length >= 2, 'the drag sent');
    assert.ok(events().some((e) => e.kind === 'touchMove' && e.y < start.y), 'touch moves upwards');

    // Typing through the keyboard proxy, and a sticky Ctrl making the next letter a shortcut.
    await page.tap('#browserPane button[aria-label="展开或收起操作抽屉"]');
    await page.tap('#browserPane .bw-ops-tile[aria-label="打开键盘与快捷键"]');
    await page.waitForSelector('#browserPane .bw-kb-strip');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '手机输入法代理');
    await page.keyboard.type('ab');
    await until(async () => events().filter((e) => e.kind === 'insertText').map((e) => e.text).join('') === 'ab', 'the typed text sent');
    await page.tap('#browserPane .bw-mod[data-mod="ctrl"]');
    assert.equal(await page.getAttribute('#browserPane .bw-mod[data-mod="ctrl"]', 'aria-pressed'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '手机输入法代理', 'the strip keeps the focus');
    await page.keyboard.type('a');
    await until(async () => events().some((e) => e.kind === 'rawKeyDown' && e.code === 'KeyA' && e.modifiers === 2), 'Ctrl+A sent');
    await page.waitForFunction(() => document.querySelector('#browserPane .bw-mod[data-mod="ctrl"]')?.getAttribute('aria-pressed') === 'false');
    assert.equal(events().filter((e) => e.kind === 'insertText').map((e) => e.text).join(''), 'ab', 'the letter under Ctrl is no text');
    // A key of the strip with Alt held: one key pair with the Alt bit.
    await page.tap('#browserPane .bw-mod[data-mod="alt"]');
    await page.tap('#browserPane .bw-kb-strip [data-key="ArrowLeft"]');
    await until(async () => events().some((e) => e.kind === 'rawKeyDown' && e.key === 'ArrowLeft' && e.modifiers === 1), 'Alt+← sent');
    await page.tap('#browserPane button[aria-label="收起软键盘"]');
    await page.tap('#browserPane button[aria-label="展开或收起操作抽屉"]');
    await page.tap('#browserPane .bw-ops-tile[aria-label="关闭浏览器"]');
    await until(async () => !(await status()).connected, 'the browser closed', 20000);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // On a Web Store detail page the hint waits for what reaches the page: a
  // tap's end or an Enter of the phone's keyboard, never a finger that scrolls.
  test('phone: on a Web Store detail page a tap or an Enter of the keyboard shows the hint, a scroll does not', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: PHONE, hasTouch: true, isMobile: true, deviceScaleFactor: 3 });
    await openLive(page);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    // The active tab as the page knows it, on another detail page per case.
    const onDetailPage = (i) => page.evaluate(async (n) => {
      const st = (await import('/browser/browser.js')).bv.status;
      st.tabs.find((t) => t.id === st.activeTargetId).url = `https://chromewebstore.google.com/detail/ext-${n}/abcdefghijklmnop`;
    }, i);
    const r = await page.$eval('#browserPane .bw-stage', (e) => e.getBoundingClientRect().toJSON());
    const at = { x: r.x + r.width / 2, y: r.y + r.height / 2, id: 1 };
    const cdp = await ctx.newCDPSession(page);
    const touch = (type, touchPoints) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints });
    const cases = [
      { name: 'a finger that scrolls', shows: false, run: async () => {
        await touch('touchStart', [at]);
        for (let i = 1; i <= 6; i++) { await touch('touchMove', [{ ...at, y: at.y - i * 20 }]); await page.waitForTimeout(16); }
        await touch('touchEnd', []);
      } },
      { name: 'a tap', shows: true, run: async () => { await touch('touchStart', [at]); await touch('touchEnd', []); } },
      { name: 'Enter typed on the phone\'s keyboard', shows: true, run: async () => {
        await page.tap('#browserPane button[aria-label="展开或收起操作抽屉"]');
        await page.tap('#browserPane .bw-ops-tile[aria-label="打开键盘与快捷键"]');
        await page.waitForSelector('#browserPane .bw-kb-strip');
        await page.keyboard.press('Enter');
      } },
    ];
    for (const [i, c] of cases.entries()) {
      await onDetailPage(i);
      await c.run();
      if (c.shows) await page.waitForSelector('#browserPane .bw-ext-hint', { timeout: 5000 }).catch(() => {});
      else await page.waitForTimeout(600);
      await shot(page, `browser-ext-hint-${i}-phone`);
      assert.equal(await page.locator('#browserPane .bw-ext-hint').count(), c.shows ? 1 : 0, c.name);
      if (c.shows) await page.tap('#browserPane .bw-ext-hint button[aria-label="关闭提示"]');
    }
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Pointer events carry no click count of their own: the stage counts the
  // presses, so the managed browser is told of a double click.
  test('desktop: a double click on the picture is sent with its click count', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: DESK });
    const sent = [];
    page.on('request', (r) => { if (r.url().includes('/api/browser/input') && r.postData()) sent.push(JSON.parse(r.postData())); });
    page.on('websocket', (w) => { if (w.url().includes('/api/browser/input-ws')) w.on('framesent', (f) => sent.push(JSON.parse(String(f.payload)))); });
    await openLive(page);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    const r = await page.locator('#browserPane .bw-canvas').boundingBox();
    const presses = () => sent.flatMap((b) => b.events || []).filter((e) => e.kind === 'mousePressed' || e.kind === 'mouseReleased').map((e) => `${e.kind}:${e.button}:${e.clickCount}`);
    await page.mouse.dblclick(r.x + r.width * 0.4, r.y + r.height * 0.5);
    await until(() => presses().length === 4, 'two presses and releases sent');
    assert.deepEqual(presses(), ['mousePressed:left:1', 'mouseReleased:left:1', 'mousePressed:left:2', 'mouseReleased:left:2']);
    // A third press soon after is a triple click; apart in time or place, presses count from 1 again.
    await page.mouse.click(r.x + r.width * 0.4, r.y + r.height * 0.5);
    await until(() => presses().length === 6, 'the third press sent');
    assert.equal(presses()[4], 'mousePressed:left:3');
    await page.waitForTimeout(450);
    sent.length = 0;
    await page.mouse.click(r.x + r.width * 0.4, r.y + r.height * 0.5);
    await page.waitForTimeout(450);
    await page.mouse.click(r.x + r.width * 0.4, r.y + r.height * 0.5);
    await page.mouse.click(r.x + r.width * 0.7, r.y + r.height * 0.5);
    await until(() => presses().length === 6, 'three clicks sent');
    assert.deepEqual(presses().filter((p) => p.startsWith('mousePressed')), ['mousePressed:left:1', 'mousePressed:left:1', 'mousePressed:left:1']);
    await shot(page, 'browser-double-click-desktop');
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Input rides on the page under the picture, not on the picture: a key
  // reaches the service while the picture still connects, none while the
  // host's screen is locked.
  test('desktop: input while the picture connects, none on a locked screen', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: DESK });
    const sent = [];
    page.on('request', (r) => { if (r.url().includes('/api/browser/input') && r.postData()) sent.push(JSON.parse(r.postData())); });
    page.on('websocket', (w) => { if (w.url().includes('/api/browser/input-ws')) w.on('framesent', (f) => sent.push(JSON.parse(String(f.payload)))); });
    const typed = () => sent.flatMap((b) => b.events || []).filter((e) => e.kind === 'insertText').map((e) => e.text).join('');
    streams.hold = true;
    try {
      await openLive(page, { live: false });
      await page.waitForSelector('#browserPane .bw-stage[data-phase="connecting"]');
      await page.focus('#browserPane .bw-canvas');
      await page.keyboard.type('q');
      await until(async () => typed() === 'q', 'a key sent while the picture connects');
      assert.equal((await stageState(page)).frames, 0, 'no picture yet');
      await page.evaluate(async () => {
        const b = await import('/browser/browser.js');
        b.applyStatus({ ...b.bv.status, screenLocked: true, profileId: 'default' });
      });
      await page.waitForSelector('#browserPane .bw-stage[data-phase="locked"]');
      await page.focus('#browserPane .bw-canvas');
      await page.keyboard.type('z');
      await page.waitForTimeout(500);
      assert.equal(typed(), 'q', 'nothing sent while locked');
    } finally { streams.hold = false; }
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The front's picture streams are unknown to the service, which answers a
  // sequenced key that its stream is gone: the view connects again once
  // with the picture kept, and tells the next failure.
  test('desktop: a key the service refuses as of a gone stream reconnects once, then is told; the lock card tells a failed refresh', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: DESK });
    await openLive(page);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    const phases = await page.evaluate(() => {
      const seen = [];
      const st = document.querySelector('#browserPane .bw-stage');
      new MutationObserver(() => seen.push(st.dataset.phase)).observe(st, { attributes: true, attributeFilter: ['data-phase'] });
      window.seenPhases = seen;
      return seen;
    });
    assert.deepEqual(phases, []);
    const opened = streams.opened;
    await page.focus('#browserPane .bw-canvas');
    await page.keyboard.type('x');
    await until(() => streams.opened > opened, 'the stream connected again');
    await until(async () => (await stageState(page)).phase === 'live', 'live again');
    assert.ok(!(await page.evaluate(() => window.seenPhases)).some((p) => p !== 'live'), 'the picture stayed');
    assert.equal(await page.locator('.toast-card').count(), 0, 'nothing told for the first');
    await until(async () => (await stageState(page)).frames > 3, 'frames of the new stream');
    await page.focus('#browserPane .bw-canvas');
    await page.keyboard.type('y');
    await page.waitForSelector('.toast-card:has-text("无法发送远程控制指令")');
    assert.match(await page.textContent('.toast-card'), /画面订阅已失效/);
    await shot(page, 'browser-input-failed-desktop');
    assert.equal(streams.opened, opened + 1, 'connected again once');
    // In full screen, Escape on the focused picture leaves full screen (the
    // view's state is set here: only the key's way is under test).
    await page.evaluate(async () => { (await import('/browser/browser.js')).bv.fullscreen = true; });
    await page.focus('#browserPane .bw-canvas');
    await page.keyboard.press('Escape');
    await until(() => page.evaluate(async () => !(await import('/browser/browser.js')).bv.fullscreen), 'full screen left');
    // A locked screen whose refresh times out: the card says so.
    await page.evaluate(async () => {
      const b = await import('/browser/browser.js');
      b.applyStatus({ ...b.bv.status, screenLocked: true, profileId: 'default' });
    });
    await page.waitForSelector('#browserPane .lock-card .lock-refresh');
    await page.route('**/api/browser/status*', (r) => r.fulfill({ status: 504, json: { error: '等待电脑响应超时' } }));
    await page.click('#browserPane .lock-card .lock-refresh');
    await until(() => page.evaluate(() => document.querySelector('#browserPane .lock-note')?.textContent === '连接电脑超时，请点击刷新重试'), 'the time-out note');
    await shot(page, 'browser-lock-refresh-failed-desktop');
    await page.unroute('**/api/browser/status*');
    // The screen comes back and locks again: the card starts afresh, without that note.
    for (const screenLocked of [false, true]) {
      await page.evaluate(async (locked) => {
        const b = await import('/browser/browser.js');
        b.applyStatus({ ...b.bv.status, screenLocked: locked, profileId: 'default' });
      }, screenLocked);
    }
    await page.waitForSelector('#browserPane .lock-card');
    assert.ok(!(await page.textContent('#browserPane .lock-card')).includes('连接电脑超时'), 'no note of the earlier refresh');
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A key that gets through while the picture connects again goes without
  // the stream's check, so it does not show the stream good: the next
  // refusal is told, not answered by another reconnect.
  test('desktop: a key sent unchecked while the picture connects again leaves the next refusal told', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: DESK });
    const plain = [];
    page.on('response', async (r) => {
      if (!r.url().includes('/api/browser/input') || r.request().method() !== 'POST') return;
      const b = JSON.parse(r.request().postData() || '{}');
      if (!b.inputStream && r.ok()) plain.push(...(b.events || []).filter((e) => e.kind === 'insertText').map((e) => e.text));
    });
    await openLive(page);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    const opened = streams.opened;
    let painted = 0;
    streams.hold = true;
    try {
      await page.focus('#browserPane .bw-canvas');
      await page.keyboard.type('x');
      await until(() => streams.opened > opened, 'the stream asked again');
      await page.focus('#browserPane .bw-canvas');
      await page.keyboard.type('z');
      await until(() => plain.includes('z'), 'the key through unchecked');
      painted = (await stageState(page)).frames;
    } finally { streams.hold = false; }
    try {
      await until(async () => (await stageState(page)).frames > painted + 3, 'frames of the new stream');
      await page.focus('#browserPane .bw-canvas');
      await page.keyboard.type('y');
      await page.waitForSelector('.toast-card:has-text("无法发送远程控制指令")', { timeout: 5000 });
      assert.match(await page.textContent('.toast-card'), /画面订阅已失效/);
      await shot(page, 'browser-input-stale-told-desktop');
      assert.equal(streams.opened, opened + 1, 'connected again once');
    } finally {
      await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Nothing moves on the page: the still frame is asked once the picture
  // rests, none while the veil holds it over a change of the window's
  // shape, and again once the veil has gone, with no new frame to start it.
  test('desktop: on a still screen the still frame comes back once the resize veil has gone', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: DESK });
    const stills = watch(page, '/api/browser/sharp-frame');
    await openLive(page);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    // The first fit's veil has come and gone while frames still came.
    await until(async () => (await stageState(page)).last && !(await page.evaluate(async () =>
      (await import('/browser/browser_stage.js')).browserSharpOverlay().ctx().transitioning)), 'the first fit settled', 8000);
    streams.still = true;
    try {
      await until(() => stills.length > 0, 'a still frame on the resting picture');
      await page.evaluate(() => {
        window.__veil = [];
        const pane = document.getElementById('browserPane');
        new MutationObserver(() => {
          const v = pane.querySelector('.remote-resize-veil');
          const on = !!v && !v.hidden;
          if (on !== (window.__veil.at(-1)?.on ?? false)) window.__veil.push({ on, at: Date.now() });
        }).observe(pane, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
      });
      await page.waitForTimeout(900);
      await page.setViewportSize({ width: 1100, height: DESK.height });
      await until(() => page.evaluate(() => window.__veil.some((e) => e.on)), 'the veil');
      await page.waitForTimeout(300);
      await shot(page, 'browser-veil-still-desktop');
      await until(() => page.evaluate(() => window.__veil.some((e) => !e.on)), 'the veil gone', 8000);
      const [shown, gone] = (await page.evaluate(() => window.__veil)).map((e) => e.at);
      assert.deepEqual(stills.filter((s) => s.at > shown + 50 && s.at < gone), [], 'no still frame asked under the veil');
      await until(() => stills.some((s) => s.at >= gone), 'a still frame after the veil', 3000);
    } finally {
      streams.still = false;
      await page.setViewportSize(DESK);
      await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('phone: "浮窗" floats the live picture over the conversation and a tap brings the view back', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: PHONE, hasTouch: true, isMobile: true, deviceScaleFactor: 3 });
    const asked = watch(page, '/api/browser/stream?');
    const stops = watch(page, '/api/browser/stream/stop');
    const events = watch(page, '/api/browser/events');
    await openLive(page);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    // With the tab overview open there is no picture to float: the view just closes.
    await page.tap('#browserPane button[aria-label="标签"]');
    await page.waitForSelector('#browserPane .bw-overview');
    await page.tap('#browserPane button[aria-label="收起为画中画小浮窗"]');
    await page.waitForSelector('#browserPane', { state: 'hidden' });
    assert.equal(await page.$('.remote-pip'), null);
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-overview');
    await page.tap('#browserPane button[aria-label="标签"]');
    await page.waitForSelector('#browserPane .bw-stage[data-phase="live"]');
    await until(async () => (await stageState(page)).frames > 3, 'frames painted again');

    const streamsBefore = asked.length;
    const eventsBefore = events.length;
    const stopsBefore = stops.length;
    await page.tap('#browserPane button[aria-label="收起为画中画小浮窗"]');
    await page.waitForSelector('.remote-pip');
    assert.equal(await page.$eval('#browserPane', (e) => e.hidden), true, 'the view hid');
    assert.match(await page.getAttribute('.remote-pip', 'aria-label'), / 实时浮窗$/);
    const box = await page.$eval('.remote-pip', (e) => { const r = e.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
    // The fixture's picture is wider than high: the landscape size, at the right edge.
    assert.ok(box.w === 164 && box.h >= 92 && box.h <= 126, JSON.stringify(box));
    assert.ok(Math.abs(box.x + box.w - (390 - 12)) <= 1, JSON.stringify(box));
    // It keeps 12 px clear of the safe area too (a notch, rounded corners), on either side.
    const pipBox = () => page.$eval('.remote-pip', (e) => { const r = e.getBoundingClientRect(); return { x: r.x, w: r.width }; });
    await page.evaluate(() => {
      document.documentElement.style.setProperty('--vesk-safe-right', '20px');
      document.documentElement.style.setProperty('--vesk-safe-left', '30px');
      dispatchEvent(new Event('resize'));
    });
    await until(async () => { const b = await pipBox(); return Math.abs(b.x + b.w - (390 - 12 - 20)) <= 1; }, 'snapped inside the right inset');
    await page.evaluate(() => {
      document.documentElement.style.removeProperty('--vesk-safe-right');
      document.documentElement.style.removeProperty('--vesk-safe-left');
      dispatchEvent(new Event('resize'));
    });
    await until(async () => { const b = await pipBox(); return Math.abs(b.x + b.w - (390 - 12)) <= 1; }, 'back at the edge');
    // The picture keeps running into the floating copy.
    const framesAt = (await stageState(page)).frames;
    await until(async () => (await stageState(page)).frames > framesAt + 20, 'the picture kept running');
    assert.equal(await page.evaluate(() => {
      const c = document.querySelector('.remote-pip-canvas');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 30) lit++;
      return lit > (d.length / 4) * 0.2;
    }), true, 'the floating copy is painted');
    assert.equal(asked.length, streamsBefore, 'no new stream');
    assert.equal(stops.length, stopsBefore, 'the stream was not stopped');
    assert.equal(events.length, eventsBefore, 'the event stream kept');
    // The badge follows the agent's control.
    await page.evaluate(async () => {
      const b = await import('/browser/browser.js');
      b.applyStatus({ ...b.bv.status, agentSessions: ['sx'], profileId: 'default' });
    });
    await page.waitForSelector('.remote-pip.is-ai .remote-pip-badge:not([hidden])');
    await page.waitForTimeout(300);
    await shot(page, 'browser-pip-phone');
    await page.evaluate(async () => {
      const b = await import('/browser/browser.js');
      b.applyStatus({ ...b.bv.status, agentSessions: [], profileId: 'default' });
    });
    await page.waitForSelector('.remote-pip:not(.is-ai)');

    // A tap: back into the view on the same stream.
    await page.tap('.remote-pip-canvas');
    await page.waitForSelector('.remote-pip', { state: 'detached' });
    await page.waitForSelector('#browserPane .bw-stage[data-phase="live"]');
    assert.equal(await page.$eval('#browserPane', (e) => e.hidden), false);
    const back = (await stageState(page)).frames;
    await until(async () => (await stageState(page)).frames > back + 10, 'the picture runs in the view');
    assert.equal(asked.length, streamsBefore, 'the floating stream re-used');
    assert.equal(events.length, eventsBefore, 'the event stream re-used');

    // Floating again and closed with its button: stream and events end, the view stays closed.
    await page.tap('#browserPane button[aria-label="收起为画中画小浮窗"]');
    await page.waitForSelector('.remote-pip');
    await page.tap('.remote-pip-close');
    await page.waitForSelector('.remote-pip', { state: 'detached' });
    await until(async () => stops.length > stopsBefore, 'the stream stopped');
    assert.equal(await page.evaluate(async () => { const b = await import('/browser/browser.js'); return [b.bv.open, b.bv.pipActive, b.bv.streamPhase]; }).then((x) => x.join()),
      'false,false,idle');
    assert.equal(await page.$eval('#browserPane', (e) => e.hidden), true);
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('phone: a pinch zooms the picture and shows its scale in "重置画面缩放", which puts it back', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: PHONE, hasTouch: true, isMobile: true, deviceScaleFactor: 3 });
    await openLive(page);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    assert.equal(await page.isHidden('#browserPane .bw-zoom'), true);
    const r = await page.$eval('#browserPane .bw-stage', (e) => e.getBoundingClientRect().toJSON());
    const canvasWidth = () => page.$eval('#browserPane .bw-canvas', (e) => e.getBoundingClientRect().width);
    const before = await canvasWidth();
    const cdp = await ctx.newCDPSession(page);
    const fingers = (d) => [{ x: r.x + r.width / 2 - d, y: r.y + r.height / 2, id: 1 }, { x: r.x + r.width / 2 + d, y: r.y + r.height / 2, id: 2 }];
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: fingers(30) });
    for (let d = 40; d <= 90; d += 10) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: fingers(d) });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await page.waitForSelector('#browserPane .bw-zoom:not([hidden])');
    assert.match(await page.textContent('#browserPane .bw-zoom'), /^\d\.\dx$/);
    assert.ok((await canvasWidth()) > before * 1.02, 'the picture drawn larger');
    await page.waitForTimeout(600);
    await shot(page, 'browser-zoomed-phone');
    await page.tap('#browserPane .bw-zoom');
    await page.waitForSelector('#browserPane .bw-zoom', { state: 'hidden' });
    assert.equal(Math.round(await canvasWidth()), Math.round(before));
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
  test('phone: a zoomed picture comes back unzoomed after another profile was shown', async () => {
    const made = await env.svc.admin('POST', '/api/browser/profiles', { name: '缩放' });
    const other = made.json?.profile?.id;
    assert.ok(other, JSON.stringify(made.json));
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: PHONE, hasTouch: true, isMobile: true, deviceScaleFactor: 3 });
    await openLive(page);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    const r = await page.$eval('#browserPane .bw-stage', (e) => e.getBoundingClientRect().toJSON());
    const cdp = await ctx.newCDPSession(page);
    const fingers = (d) => [{ x: r.x + r.width / 2 - d, y: r.y + r.height / 2, id: 1 }, { x: r.x + r.width / 2 + d, y: r.y + r.height / 2, id: 2 }];
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: fingers(30) });
    for (let d = 40; d <= 90; d += 10) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: fingers(d) });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await page.waitForSelector('#browserPane .bw-zoom:not([hidden])');
    const switchTo = (id) => page.evaluate(async (p) => (await import('/browser/browser.js')).switchProfile(p), id);
    await switchTo(other);
    await page.waitForSelector('#browserPane .bw-start');
    await switchTo('default');
    await page.waitForSelector('#browserPane .bw-stage[data-phase="live"]', { timeout: 30000 });
    await until(async () => (await stageState(page)).frames > 3, 'frames painted again');
    await page.waitForTimeout(300);
    await shot(page, 'browser-profile-back-unzoomed-phone');
    assert.equal(await page.isHidden('#browserPane .bw-zoom'), true, await page.textContent('#browserPane .bw-zoom'));
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
  // The keyboard of a phone shell shrinks the page: here the window is made
  // shorter while the field has the focus.
  test('phone: typing an address over the live picture keeps the viewport; the picture is fitted instead', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: PHONE, hasTouch: true, isMobile: true, deviceScaleFactor: 3 });
    const viewports = watch(page, '/api/browser/viewport');
    await openLive(page);
    await until(async () => (await stageState(page)).frames > 3, 'frames painted');
    await until(async () => viewports.length >= 1, 'a viewport sent');
    await page.waitForTimeout(500);
    const n = viewports.length;
    const full = JSON.parse(viewports.at(-1).body);
    await page.focus('#browserPane .bw-addr');
    await page.setViewportSize({ width: PHONE.width, height: PHONE.height - 300 });
    await page.waitForTimeout(700);
    await shot(page, 'browser-address-keyboard-phone');
    assert.deepEqual(viewports.slice(n).map((v) => v.body), [], `the viewport stays ${full.width}x${full.height}`);
    const fit = await page.evaluate(() => {
      const s = document.querySelector('#browserPane .bw-stage').getBoundingClientRect();
      const c = document.querySelector('#browserPane .bw-canvas').getBoundingClientRect();
      return { stage: s.width, canvas: c.width };
    });
    assert.ok(Math.abs(fit.canvas - fit.stage) <= 2, `the picture fitted to the width: ${JSON.stringify(fit)}`);
    await page.evaluate(() => document.activeElement.blur());
    await page.setViewportSize(PHONE);
    await page.waitForTimeout(700);
    assert.ok(viewports.slice(n).every((v) => { const b = JSON.parse(v.body); return b.width === full.width && b.height === full.height; }),
      viewports.slice(n).map((v) => v.body).join(' '));
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
  // Going back or reloading leaves the page the still frame shows: it goes
  // at once, and the page that comes gets a still frame of its own.
  test('desktop: the still frame over a quiet page goes when the bar opens an address, reloads or goes back', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, svcFront, { viewport: DESK });
    streams.once = true;
    try {
      await openLive(page);
      await page.evaluate(() => {
        window.stillHides = 0;
        const img = document.querySelector('#browserPane .bw-sharp');
        new MutationObserver(() => { if (img.hidden) window.stillHides++; }).observe(img, { attributes: true, attributeFilter: ['hidden'] });
      });
      const still = () => page.$eval('#browserPane .bw-sharp', (e) => !e.hidden && !!e.getAttribute('src'));
      const steps = [
        { name: 'goto', act: async () => { await page.fill('#browserPane .bw-addr', `${origin}/b`); await page.press('#browserPane .bw-addr', 'Enter'); } },
        { name: 'reload', act: () => page.click('#browserPane button[aria-label="刷新页面"]') },
        { name: 'back', act: async () => {
          await until(async () => (await status()).canGoBack, 'a page to go back to');
          await page.click('#browserPane button[aria-label="后退"]:not([disabled])');
        } },
      ];
      for (const step of steps) {
        await until(still, `the still frame over the quiet picture before ${step.name}`, 10000).catch(async (e) => {
          const st = await page.evaluate(async () => { const b = await import('/browser/browser.js'); const s = (await import('/browser/browser_stage.js')).browserSharpOverlay();
            return { phase: b.bv.streamPhase, w: b.bv.frameWidth, h: b.bv.frameHeight, running: s.running, fetches: s.fetches, settled: s.settled, ctx: s.ctx() }; });
          throw new Error(`${e.message}: ${stills.fetched} ${JSON.stringify(st)}`);
        });
        await page.waitForTimeout(300);
        const [fetched, hides] = [stills.fetched, await page.evaluate(() => window.stillHides)];
        if (step.name === 'goto') await shot(page, 'browser-still-frame');
        await step.act();
        await until(async () => (await page.evaluate(() => window.stillHides)) > hides, `the still frame gone on ${step.name}`, 3000);
        await until(async () => stills.fetched > fetched && await still(), `a fresh still frame after ${step.name}`, 5000);
      }
    } finally { streams.once = false; }
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
