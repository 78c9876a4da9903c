// The files pane on the real service with the real Claude Code: pictures in
// a reply open the gallery beside the thread (the viewer on a phone), cited
// files preview as text, Markdown and sandboxed HTML, a hostile page gets
// no reach into the app, tickets are renewed before a late download, and the
// pane follows the agent's rewrites.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { gradientPng } from './pictures.mjs';
import { prependTurns } from './transcripts.mjs';
import { passTo, passUpgrades } from './remote_front.mjs';
import { PHONE, WIDE, freePort, launchBrowser, pairedPage, settledBox, shot, shots, snap, snapWide, until } from './service.mjs';

let api; let svc; let browser; let sid; let folder;
const env = {};
// The same service reached under another machine's name: a page that does
// not run on the host, to which every host is another one.
const far = { front: null, browser: null, base: '' };
// A request of that page fetched by the test itself goes to the service directly.
const fetchNear = (route) => route.fetch({ url: route.request().url().replace(far.base, svc.base) });

// The hostile page: opens its own address as a pop-up, which then tries the
// app's API and its key store and writes what it got into its title.
const HOSTILE = `<!doctype html><html><head><title>hostile</title></head><body><h1>外来页面</h1><script>
if (location.search.includes('popup=1')) {
  const r = { origin: String(self.origin) };
  (async () => {
    try { const x = await fetch('/api/sessions', { credentials: 'include' }); r.api = 'status ' + x.status + ' ' + (await x.text()).slice(0, 40); } catch (e) { r.api = 'refused'; }
    try { await new Promise((ok, no) => { const q = indexedDB.open('vesk'); q.onsuccess = () => ok(); q.onerror = () => no(q.error); }); r.idb = 'opened'; } catch (e) { r.idb = 'refused'; }
    document.title = 'result:' + JSON.stringify(r);
  })();
}
else { try { window.open(location.href + '?popup=1', 'child'); } catch (e) {} }
</script></body></html>`;
const NAVIGATES = `<!doctype html><html><body><p>跳转页面</p><script>setTimeout(() => { location.href = 'https://example.com/'; }, 300);</script></body></html>`;

before(async () => {
  Object.assign(env, await startClaudeStack());
  ({ api, svc, browser } = env);
  if (!api) return;
  folder = api.workFolder('files');
  fs.writeFileSync(path.join(folder, 'wide.png'), gradientPng(300, 30));
  fs.writeFileSync(path.join(folder, 'tall.png'), gradientPng(30, 100));
  fs.writeFileSync(path.join(folder, 'third.png'), gradientPng(64, 48));
  fs.writeFileSync(path.join(folder, 'hostile.html'), HOSTILE);
  fs.writeFileSync(path.join(folder, 'jump.html'), NAVIGATES);
  fs.mkdirSync(path.join(folder, 'sub', 'inner'), { recursive: true });
  fs.mkdirSync(path.join(folder, 'pics'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'pics', 'big.png'), gradientPng(3200, 1800));
  fs.mkdirSync(path.join(folder, 'site', 'more'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'site', 'index.html'), '<!doctype html><html><body><h1>首页</h1><a id="next" href="more/second.html">下一页</a> <a id="self" href="index.html">本页</a></body></html>');
  fs.writeFileSync(path.join(folder, 'site', 'more', 'second.html'), '<!doctype html><html><body><h1>第二页</h1><a id="home" href="../index.html">回首页</a></body></html>');
  fs.mkdirSync(path.join(folder, 'media'), { recursive: true });
  fs.writeFileSync(path.join(folder, 'media', 'tone.wav'), silentWav(2.5));
  fs.writeFileSync(path.join(folder, 'media', 'broken.mp4'), Buffer.alloc(4096, 7));
  fs.writeFileSync(path.join(folder, 'sub', 'deep.txt'), '深处\n');
  fs.writeFileSync(path.join(folder, 'sub', 'inner', 'x.txt'), '更深\n');
  await api.setDefault({ blocks: [{ text: '标题' }] });
  await api.push({ blocks: [{ tool: 'Write', input: { file_path: path.join(folder, 'notes.md'), content: '# 说明\n\n- 第一条\n- 第二条\n' } }] });
  await api.push({ blocks: [{ tool: 'Write', input: { file_path: path.join(folder, 'a.txt'), content: '第一行\n第二行\n' } }] });
  await api.push({ blocks: [{ text: `画好了：\n\n\`${folder}/wide.png\` \`${folder}/tall.png\` \`${folder}/third.png\`\n\n说明在 \`${folder}/notes.md\`，文本 \`${folder}/a.txt\`，网页 \`${folder}/hostile.html\` 和 \`${folder}/jump.html\`，还有 \`${folder}/sub/deep.txt\`。` }] });
  sid = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '文件会话', '--skip-permissions', '写两个文件'])).trim();
  await svc.cli(['wait', sid, '--timeout', '60']);
  far.front = http.createServer((req, res) => passTo(svc.base, req, res));
  passUpgrades(far.front, svc.base);
  const port = await freePort();
  await new Promise((r) => far.front.listen(port, '127.0.0.1', r));
  far.base = `http://far.vesk.test:${port}`;
  far.browser = await launchBrowser({ extraArgs: ['--host-resolver-rules=MAP far.vesk.test 127.0.0.1', `--unsafely-treat-insecure-origin-as-secure=${far.base}`] });
});
after(async () => {
  await far.browser?.close();
  far.front?.close();
  await stopClaudeStack(env);
});

// A mono 8 kHz 16-bit PCM WAV of silence, `sec` seconds long.
function silentWav(sec) {
  const data = Math.round(8000 * sec) * 2;
  const b = Buffer.alloc(44 + data);
  b.write('RIFF', 0); b.writeUInt32LE(36 + data, 4); b.write('WAVE', 8); b.write('fmt ', 12);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(8000, 24);
  b.writeUInt32LE(16000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(data, 40);
  return b;
}

async function open({ remote = false, ...options } = {}) {
  const got = remote ? await pairedPage(far.browser, { base: far.base, code: () => svc.code() }, options) : await pairedPage(browser, svc, options);
  await got.page.evaluate((h) => { location.hash = h; }, `#${sid}`);
  await got.page.waitForSelector('#thread .reply .pic-card[data-state="done"]', { timeout: 20000 });
  return got;
}
// A click that lands in a frame the moment its page appears may be dropped
// by the browser (a page just loaded takes no input yet, more so on a busy
// machine): clicked again until it took effect. A later try that finds the
// link gone (the first one went through after all) is no failure.
async function clickUntil(target, took, what) {
  for (let i = 0; i < 5; i++) {
    await target.click({ timeout: i ? 3000 : 30000 }).catch((e) => { if (!i) throw e; });
    if (await until(took, what, 5000).then(() => true, () => false)) return;
  }
  throw new Error(`timed out waiting for ${what}`);
}
const viewer = (page) => page.evaluate(async () => (await import('/files/files_viewer.js')).viewerState());
const paneKind = (page) => page.evaluate(() => (document.getElementById('filePane').hidden ? '' : document.getElementById('filePane').dataset.kind));
const pill = (name) => `#thread .reply .ref[data-path$="/${name}"]`;

describe('pictures', () => {
  test('a picture opens the gallery beside the thread; the viewer zooms, steps and closes', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    // A very wide picture keeps to its column: its neighbour does not cover it.
    const [wide, tall] = await page.$$eval('#thread .reply .pic-card', (els) => els.slice(0, 2).map((e) => e.getBoundingClientRect().toJSON()));
    assert.ok(wide.right <= tall.left + 1, `wide card ends at ${wide.right}, its neighbour starts at ${tall.left}`);
    await page.locator('#thread .reply .pic-card').first().click();
    await page.waitForSelector('#filePane[data-kind="gallery"] .gallery-card.on[data-state="done"]');
    assert.equal(await page.textContent('#filePane .gallery-count'), '1 / 3');
    assert.equal(await page.textContent('#filePane .pane-name'), 'wide.png');
    await page.keyboard.press('ArrowRight');
    await until(async () => (await page.textContent('#filePane .gallery-count')) === '2 / 3', 'the gallery steps with the arrow key');
    await page.waitForSelector('#filePane .gallery-card.on[data-state="done"]');
    await snap(page, 'files-gallery');
    // The image already shown opens the viewer.
    await page.click('#filePane .gallery-card.on');
    await page.waitForSelector('.viewer[data-state="done"]');
    let v = await viewer(page);
    assert.equal(v.index, 1);
    // A tall picture (30 × 100) fits the width and is never enlarged.
    assert.equal(v.scale, 1);
    await page.keyboard.press('ArrowRight');
    await until(async () => (await viewer(page))?.index === 2, 'the viewer steps');
    await page.waitForSelector('.viewer[data-state="done"]');
    v = await viewer(page);
    const fit = v.fit;
    await page.keyboard.press('+');
    assert.ok(Math.abs((await viewer(page)).scale - fit * 1.25) < 1e-6, 'plus zooms in one step');
    await page.keyboard.press('0');
    assert.equal((await viewer(page)).scale, fit);
    await page.mouse.dblclick(640, 400);
    assert.equal((await viewer(page)).scale, fit >= 0.85 ? 2 : 1, 'double click toggles to full size');
    await page.mouse.dblclick(640, 400);
    assert.equal((await viewer(page)).scale, fit);
    await snap(page, 'files-viewer');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.viewer', { state: 'detached' });
    // A double click on a picture in the thread goes full screen at once.
    await page.locator('#thread .reply .pic-card').first().dispatchEvent('dblclick');
    await page.waitForSelector('.viewer[data-state="done"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.viewer', { state: 'detached' });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A right click on a thread picture names the file it shows.
  test('a picture\'s context menu saves it under its file name and shows it large as that file', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    const img = page.locator('#thread .reply .pic-card[data-state="done"] img').first();
    const labels = () => page.$$eval('.pop-menu .pop-label', (l) => l.map((x) => x.textContent));
    await img.click({ button: 'right' });
    assert.deepEqual(await labels(), ['查看大图', '复制图片', '保存图片']);
    const download = page.waitForEvent('download');
    await page.locator('.pop-menu .pop-item', { hasText: '保存图片' }).click();
    assert.equal((await download).suggestedFilename(), 'wide.png');
    await img.click({ button: 'right' });
    await page.locator('.pop-menu .pop-item', { hasText: '查看大图' }).click();
    await page.waitForSelector('#filePane[data-kind="gallery"] .gallery-card.on[data-state="done"]');
    assert.equal(await page.textContent('#filePane .pane-name'), 'wide.png');
    await snap(page, 'files-picture-menu-gallery');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The gallery opened by the first click narrows the conversation: the
  // second click of the double may no longer land on the name.
  test('a picture named in a sentence: a click shows it beside the thread, a double click full screen', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    // A folder of its own: the lists' tests count the sessions of the first one.
    const own = api.workFolder('named');
    fs.writeFileSync(path.join(own, 'third.png'), gradientPng(64, 48));
    await api.push({ blocks: [{ text: `第三张在 \`${own}/third.png\` 里，看一下。` }] });
    const named = (await svc.cli(['new', own, '--model', 'sonnet', '--effort', 'high', '--title', '句中的图', '图在哪'])).trim();
    await svc.cli(['wait', named, '--timeout', '60']);
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
    await page.evaluate((h) => { location.hash = h; }, `#${named}`);
    const name = page.locator(pill('third.png'));
    await name.waitFor();
    // [what, how, the pane's kind, the viewer shows]
    const cases = [
      ['a click', () => name.click(), 'gallery', false],
      ['a double click', () => name.dblclick(), 'gallery', true],
    ];
    for (const [what, act, kind, full] of cases) {
      await act();
      await until(async () => (await paneKind(page)) === kind, `${what}: the ${kind} beside the thread`);
      if (full) await page.waitForSelector('.viewer');
      else await page.waitForTimeout(1000);
      assert.equal(await page.locator('.viewer').count(), full ? 1 : 0, `${what}: full screen`);
      if (full) await shot(page, 'files-picture-name-double-wide');
      if (full) await page.keyboard.press('Escape');
      await page.waitForSelector('.viewer', { state: 'detached' });
      await page.keyboard.press('Escape');
      await until(async () => (await paneKind(page)) === '', `${what}: the pane closed`);
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Before the host's first overview the page signs with the boot id its
  // cached overview carries, so no picture's request is refused for it.
  test('a session with pictures restored on a fresh page has no file request refused for its signature', async (t) => {
    if (!api) return t.skip('no fake Messages API');
    const { ctx, page, errors } = await pairedPage(browser, svc);
    const refused = [];
    page.on('response', (r) => { if (r.status() === 403 && /\/api\/sessions\/[^/]+\/(file|image)$/.test(new URL(r.url()).pathname)) refused.push(r.url()); });
    await page.goto(`${svc.base}/#${sid}`);
    await page.waitForSelector('#thread .reply .pic-card[data-state="done"]', { timeout: 20000 });
    assert.deepEqual(refused, [], 'the first load');
    refused.length = 0;
    await page.reload();
    await page.waitForSelector('#thread .reply .pic-card[data-state="done"]', { timeout: 20000 });
    assert.deepEqual(refused, [], 'the reload');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('on a phone a picture opens the viewer; a swipe at the first image moves a quarter and does not step', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open({ viewport: PHONE, hasTouch: true, isMobile: true });
    await page.locator('#thread .reply .pic-card').first().dispatchEvent('click');
    await page.waitForSelector('.viewer[data-state="done"]');
    assert.equal(await paneKind(page), '', 'no side gallery on a phone');
    assert.equal((await viewer(page)).index, 0);
    // The step buttons answer taps.
    await page.tap('.viewer-next');
    await until(async () => (await viewer(page))?.index === 1, 'a tap on next');
    await page.tap('.viewer-prev');
    await until(async () => (await viewer(page))?.index === 0, 'a tap on previous');
    await page.waitForSelector('.viewer[data-state="done"]');
    const cdp = await ctx.newCDPSession(page);
    const touch = (type, x) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y: 420 }] });
    await touch('touchStart', 100);
    for (const x of [130, 170, 220, 260, 300]) await touch('touchMove', x);
    await page.waitForTimeout(100);
    const mid = await viewer(page);
    assert.equal(mid.swipe, 50, 'a 200 px swipe moves the stage 50 px at the first image');
    await touch('touchEnd');
    await page.waitForTimeout(200);
    let v = await viewer(page);
    assert.equal(v.index, 0);
    assert.equal(v.swipe, 0);
    // A left swipe steps to the next one.
    await touch('touchStart', 300);
    for (const x of [270, 230, 180, 120]) await touch('touchMove', x);
    await touch('touchEnd');
    await until(async () => (await viewer(page))?.index === 1, 'the swipe steps');
    await page.waitForSelector('.viewer[data-state="done"]');
    await page.screenshot({ path: path.join(process.env.VESK_SHOTS || '/tmp', 'files-viewer-touch-phone.png') });
    // Raw touch sequences leave the emulator's tap detector behind; the keyboard closes.
    await page.keyboard.press('Escape');
    await page.waitForSelector('.viewer', { state: 'detached' });
    await page.locator('#thread .reply .pic-card').first().dispatchEvent('click');
    await page.waitForSelector('.viewer[data-state="done"]');
    await page.tap('.viewer-close');
    await page.waitForSelector('.viewer', { state: 'detached' });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('zoom and full size', () => {
  test('the viewer zooms out of the thumbnail and back into it; a tall picture fades', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    const cards = page.locator('#thread .reply .pic-card');
    await cards.first().dispatchEvent('dblclick');
    await page.waitForSelector('.viewer[data-state="done"]');
    assert.equal((await viewer(page)).opened, 'thumb', 'opened from the visible thumbnail');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.viewer', { state: 'detached' });
    assert.equal((await viewer(page)).lastClose, 'thumb');
    // The tall picture (30 × 100) neither zooms out of its card nor back.
    await cards.nth(1).dispatchEvent('dblclick');
    await page.waitForSelector('.viewer[data-state="done"]');
    assert.equal((await viewer(page)).opened, 'fade');
    // Stepping to the first one closes back into its own card.
    await page.keyboard.press('ArrowLeft');
    await until(async () => (await viewer(page))?.index === 0, 'the step');
    await page.waitForSelector('.viewer[data-state="done"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.viewer', { state: 'detached' });
    assert.equal((await viewer(page)).lastClose, 'thumb');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('another host\'s picture shows as a preview; zooming past the fit swaps in the full size at the same point', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open({ remote: true });
    await page.evaluate(async ([p, s]) => {
      const m = await import('/files/files.js');
      m.openImages([p], 0, { session: s, slot: (await import('/hosts/hosts.js')).at(s) });
    }, [`${folder}/pics/big.png`, sid]);
    await page.waitForSelector('#filePane .gallery-card.on[data-state="done"]');
    assert.match(await page.getAttribute('#filePane .gallery-card.on img', 'src'), /[?&]preview=1/);
    await page.click('#filePane .gallery-card.on');
    await page.waitForSelector('.viewer[data-state="done"]');
    await until(async () => (await viewer(page))?.original === 'preview', 'the preview is known as one');
    const v0 = await viewer(page);
    assert.ok(v0.nw < 3200, `a smaller preview (${v0.nw} wide)`);
    assert.match(await page.textContent('.viewer-original'), /^查看原图 \d/);
    await snap(page, 'files-viewer-original');
    // Zoom in until the control loads the full size by itself.
    const centre = (v) => [(640 - v.x) / (v.nw * v.scale), (400 - v.y) / (v.nh * v.scale)];
    let before = null;
    for (let i = 0; i < 6 && (await viewer(page)).nw < 3200; i++) {
      before = await viewer(page);
      await page.keyboard.press('+');
      await page.waitForTimeout(150);
    }
    await until(async () => (await viewer(page)).nw === 3200, 'the full size swapped in');
    const after = await viewer(page);
    assert.equal(after.nh, 1800);
    const [a, b] = [centre(before), centre(after)];
    assert.ok(Math.abs(a[0] - b[0]) < 0.02 && Math.abs(a[1] - b[1]) < 0.02, `the same point stays in the centre: ${a} → ${b}`);
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A proxy on the way that drops the variant headers: the file's size from
  // its ticket tells a full-size reply from a preview.
  test('without the variant headers a reply as large as the file is the full size; a smaller one offers it with its size', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open({ remote: true });
    await page.route(/\/file\/[^/?]+\?/, async (route) => {
      const r = await fetchNear(route);
      const headers = Object.fromEntries(Object.entries(r.headers()).filter(([k]) => !k.startsWith('x-vesk-')));
      await route.fulfill({ status: r.status(), headers, body: await r.body() });
    });
    const slot = await page.evaluate(async (s) => (await import('/hosts/hosts.js')).at(s), sid);
    for (const [name, want, label] of [['third.png', 'full', null], ['pics/big.png', 'preview', /^查看原图 \d/]]) {
      await page.evaluate(async ([p, s, n]) => (await import('/files/files.js')).openImages([p], 0, { session: s, slot: n }), [`${folder}/${name}`, sid, slot]);
      await page.waitForSelector('#filePane .gallery-card.on[data-state="done"]');
      await page.click('#filePane .gallery-card.on');
      await page.waitForSelector('.viewer[data-state="done"]');
      await until(async () => (await viewer(page))?.original === want, `${name} known as ${want}`, 5000);
      if (label) assert.match(await page.textContent('.viewer-original'), label, name);
      else assert.equal(await page.locator('.viewer-original').isHidden(), true, `${name}: no full-size button`);
      await snapWide(page, `files-viewer-stripped-${want}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.viewer', { state: 'detached' });
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });
  // The full-size copy the viewer keeps belongs to the version it was read
  // from: a picture rewritten while it is shown is read again.
  test('a full-size picture rewritten on disk while the viewer shows it shows its new version', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open({ remote: true, viewport: WIDE });
    const file = path.join(folder, 'pics', 'redo.png');
    fs.writeFileSync(file, gradientPng(3000, 1500));
    await page.evaluate(async ([p, s]) => {
      const m = await import('/files/files.js');
      m.openImages([p], 0, { session: s, slot: (await import('/hosts/hosts.js')).at(s) });
    }, [file, sid]);
    await page.waitForSelector('#filePane .gallery-card.on[data-state="done"]');
    await page.click('#filePane .gallery-card.on');
    await page.waitForSelector('.viewer[data-state="done"]');
    await until(async () => (await viewer(page))?.original === 'preview', 'the preview is known as one');
    await page.click('.viewer-original');
    await until(async () => (await viewer(page)).nw === 3000, 'the full size swapped in');
    fs.writeFileSync(file, gradientPng(3600, 2700));
    await api.push({ blocks: [{ text: '重画了大图。' }] });
    await svc.cli(['send', sid, '重画大图']);
    await svc.cli(['wait', sid, '--timeout', '60']);
    await until(async () => { const v = await viewer(page); return v.nw && Math.abs(v.nw / v.nh - 4 / 3) < 0.01; }, 'the new version on screen', 15000);
    assert.equal((await viewer(page)).original, 'preview', 'the new version offers its own full size');
    await snapWide(page, 'files-viewer-rewritten-original');
    // Its full size kept, then rewritten while no gallery shows it: opened
    // again, the picture is the one on disk.
    await page.click('.viewer-original');
    await until(async () => (await viewer(page)).nw === 3600, 'the new full size swapped in');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.viewer', { state: 'detached' });
    await page.evaluate(async () => (await import('/core/bus.js')).call('files.closePane'));
    fs.writeFileSync(file, gradientPng(2800, 2800));
    await page.evaluate(async ([p, s]) => {
      const m = await import('/files/files.js');
      m.openImages([p], 0, { session: s, slot: (await import('/hosts/hosts.js')).at(s) });
    }, [file, sid]);
    await page.waitForSelector('#filePane .gallery-card.on[data-state="done"]');
    await page.click('#filePane .gallery-card.on');
    await page.waitForSelector('.viewer[data-state="done"]');
    await until(async () => { const v = await viewer(page); return v.nw && v.nw === v.nh; }, 'the square version on screen', 10000);
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
  // A picture of an authorised folder on another host: its size from the
  // ticket and a ticket still good for the full size, like a session's.
  test('a folder picture of another host: no button when the reply is the full size, and the full size with a renewed ticket', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const shared = api.workFolder('pics-shared');
    fs.writeFileSync(path.join(shared, 'small.png'), gradientPng(64, 48));
    fs.writeFileSync(path.join(shared, 'large.png'), gradientPng(3200, 1800));
    const added = await svc.admin('POST', '/api/files/authorized/add', { path: shared, name: '图片资料' });
    assert.equal(added.status, 200, JSON.stringify(added.json));
    const rootId = added.json.authorized.find((a) => a.path === shared)?.id;
    const { ctx, page, errors } = await open({ remote: true, viewport: WIDE });
    // Variant headers dropped on the way; the ticket a picture opened with
    // no longer gives its full size.
    let first = '';
    await page.route(/\/file\/[^/?]+/, async (route) => {
      const u = new URL(route.request().url());
      const ticket = u.pathname.split('/').pop();
      if (u.searchParams.get('preview') === '1') first ||= ticket;
      else if (ticket === first) { await route.fulfill({ status: 404, body: 'gone' }); return; }
      const r = await fetchNear(route);
      const headers = Object.fromEntries(Object.entries(r.headers()).filter(([k]) => !k.startsWith('x-vesk-')));
      await route.fulfill({ status: r.status(), headers, body: await r.body() });
    });
    const slot = await page.evaluate(async (s) => (await import('/hosts/hosts.js')).at(s), sid);
    const openRoot = (rel) => page.evaluate(async ([r, id, n]) => (await import('/files/files.js')).openRootFile({ rootKind: 'authorized', rootId: id, rel: r, slot: n, name: r }, { force: true }), [rel, rootId, slot]);
    const shown = async () => {
      await page.waitForSelector('#filePane .gallery-card.on[data-state="done"]');
      await page.click('#filePane .gallery-card.on');
      await page.waitForSelector('.viewer[data-state="done"]');
    };
    await openRoot('small.png');
    await shown();
    await until(async () => (await viewer(page))?.original === 'full', 'the small picture known as the full size', 5000);
    assert.equal(await page.locator('.viewer-original').isHidden(), true, 'no full-size button');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.viewer', { state: 'detached' });
    first = '';
    await openRoot('large.png');
    await shown();
    await until(async () => (await viewer(page))?.original === 'preview', 'the preview known as one', 5000);
    assert.match(await page.textContent('.viewer-original'), /^查看原图 \d/);
    await page.click('.viewer-original');
    await until(async () => (await viewer(page)).nw === 3200, 'the full size swapped in', 10000);
    await snapWide(page, 'files-viewer-root-original');
    assert.notEqual(await viewer(page).then((v) => v.original), 'error');
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('pictures of the machine the page runs on', () => {
  // A page on the loopback address runs on the host itself: the files pane
  // reads its pictures full-size, as the thread does, with no button.
  test('a session picture and an authorised folder\'s picture open full-size in the pane and the viewer', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const shared = api.workFolder('pics-here');
    fs.writeFileSync(path.join(shared, 'large.png'), gradientPng(3200, 1800));
    const added = await svc.admin('POST', '/api/files/authorized/add', { path: shared, name: '本机图片' });
    assert.equal(added.status, 200, JSON.stringify(added.json));
    const rootId = added.json.authorized.find((a) => a.path === shared)?.id;
    const { ctx, page, errors } = await open({ viewport: WIDE });
    const slot = await page.evaluate(async (s) => (await import('/hosts/hosts.js')).at(s), sid);
    const cases = [
      ['a session file', () => page.evaluate(async ([p, s, n]) => (await import('/files/files.js')).openImages([p], 0, { session: s, slot: n }), [`${folder}/pics/big.png`, sid, slot])],
      ['a folder file', () => page.evaluate(async ([id, n]) => (await import('/files/files.js')).openRootFile({ rootKind: 'authorized', rootId: id, rel: 'large.png', slot: n, name: 'large.png' }, { force: true }), [rootId, slot])],
    ];
    for (const [what, show] of cases) {
      await show();
      await page.waitForSelector('#filePane .gallery-card.on[data-state="done"]');
      assert.doesNotMatch(await page.getAttribute('#filePane .gallery-card.on img', 'src'), /[?&]preview=1/, `${what}: the full size in the pane`);
      await page.click('#filePane .gallery-card.on');
      await page.waitForSelector('.viewer[data-state="done"]');
      await until(async () => (await viewer(page))?.original === 'full', `${what} known as the full size`, 5000);
      assert.equal((await viewer(page)).nw, 3200, `${what}: the full width on screen`);
      assert.equal(await page.locator('.viewer-original').isHidden(), true, `${what}: no full-size button`);
      await snapWide(page, `files-viewer-here-${what.split(' ')[1]}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.viewer', { state: 'detached' });
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('widths', () => {
  test('the gallery keeps a width of its own, apart from the list\'s', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    const width = () => page.evaluate(() => Math.round(document.getElementById('filePane').getBoundingClientRect().width));
    const drag = async (dx) => {
      const g = await page.locator('#paneGrip').boundingBox();
      await page.mouse.move(g.x + g.width / 2, g.y + 200);
      await page.mouse.down();
      await page.mouse.move(g.x + g.width / 2 + dx, g.y + 200, { steps: 5 });
      await page.mouse.up();
    };
    await page.click('#files');
    await page.waitForSelector('#filePane[data-kind="files"] .file-row[data-file-path]');
    const list = await width();
    await page.locator('#thread .reply .pic-card').first().click();
    await page.waitForSelector('#filePane[data-kind="gallery"]');
    const gallery0 = await width();
    await drag(-80);
    const gallery = await width();
    assert.ok(Math.abs(gallery - (gallery0 + 80)) <= 2, `the gallery grows by the drag: ${gallery0} → ${gallery}`);
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('vesk.galleryWidth'))), gallery);
    // Back in the list, its own width; the gallery's comes back with the gallery.
    await page.click('#files');
    await page.waitForSelector('#filePane[data-kind="files"]');
    assert.equal(await width(), list);
    await page.locator('#thread .reply .pic-card').first().click();
    await page.waitForSelector('#filePane[data-kind="gallery"]');
    assert.equal(await width(), gallery);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('previews', () => {
  test('cited text, Markdown and HTML files preview in the pane; the list shows the session files', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    await page.click(pill('notes.md'));
    await page.waitForSelector('#filePane[data-kind="file"] .file-md h1');
    assert.equal(await page.textContent('#filePane .file-md h1'), '说明');
    assert.equal(await page.locator('#filePane .file-md li').count(), 2);
    await snap(page, 'files-markdown');
    await page.click(pill('a.txt'));
    await page.waitForSelector('#filePane .file-code');
    assert.equal(await page.textContent('#filePane .code-lines'), '2 行');
    assert.equal(await page.textContent('#filePane .code-nums'), '1\n2');
    await snap(page, 'files-text');
    // A file pill has the file menu on a right click.
    await page.click(pill('notes.md'), { button: 'right' });
    await page.waitForSelector('.pop-menu .pop-item');
    assert.deepEqual(await page.$$eval('.pop-menu .pop-label', (l) => l.map((x) => x.textContent)), ['在新窗口打开', '下载文件', '复制路径']);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.pop-menu', { state: 'detached' });
    // The list: the files the conversation touched, edited ones marked.
    await page.click('#filePane .pane-back');
    await page.waitForSelector('#filePane[data-kind="files"] .file-row[data-file-path]');
    const rows = await page.$$eval('#filePane .file-row[data-file-path]', (r) => r.map((x) => [x.querySelector('.file-name').textContent, !!x.querySelector('.file-dot')]));
    assert.deepEqual(Object.fromEntries(rows), { 'notes.md': true, 'a.txt': true, 'wide.png': false, 'tall.png': false, 'third.png': false, 'hostile.html': false, 'jump.html': false, 'deep.txt': false });
    await snap(page, 'files-list');
    // The desktop's search opens in the head row, in place of the tabs.
    await page.waitForSelector('#filePane .file-search-btn');
    assert.equal(await page.locator('#filePane .file-filter').count(), 0, 'no field until the search is opened');
    await page.click('#filePane .file-search-btn');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('file-filter')), true, 'the field takes the focus');
    assert.equal(await page.evaluate(() => document.querySelector('#filePane .file-filter').closest('.pane-head') !== null), true);
    await page.keyboard.type('png');
    await until(async () => (await page.locator('#filePane .file-row[data-file-path]').count()) === 3, 'the filter');
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('file-filter')), true, 'filtering keeps the focus');
    await snap(page, 'files-search');
    // In the field, Escape clears it, a second Escape closes the search.
    await page.focus('#filePane .file-filter');
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('#filePane .file-row[data-file-path]').count()) === 8, 'the cleared filter');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#filePane .file-tab');
    assert.equal(await page.locator('#filePane .file-filter').count(), 0);
    assert.equal(await paneKind(page), 'files', 'the pane stays open');
    // The other views need routes this host may lack: they say so.
    // Until this host answers them, the tree and the recent files say the computer lacks them.
    await page.click('#filePane .file-tab >> text=项目目录');
    await page.waitForSelector('#filePane .file-list .blank, #filePane .file-list .file-row[data-file-path]');
    if (await page.locator('#filePane .file-list .blank').count()) assert.match(await page.textContent('#filePane .file-list'), /该电脑暂不支持目录浏览/);
    await page.click('#filePane .file-tab >> text=全部最近');
    await page.waitForSelector('#filePane .file-list .blank, #filePane .file-list .file-row[data-file-path]');
    if (await page.locator('#filePane .file-list .blank').count()) assert.match(await page.textContent('#filePane .file-list'), /该电脑暂不支持查看全部最近文件/);
    await page.waitForFunction(() => [...document.querySelectorAll('#filePane img')].every((i) => i.complete), null, { timeout: 5000 });
    assert.ok(await page.$$eval('#filePane img', (l) => l.every((i) => i.naturalWidth > 0)), 'every drawing of the pane loads');
    await snap(page, 'files-recent');
    await page.click('#files');
    await page.waitForSelector('#filePane', { state: 'hidden' });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a hostile page in a pop-up cannot reach the API or the key store; a frame navigation shows the notice', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page } = await open();
    const popup = ctx.waitForEvent('page');
    await page.click(pill('hostile.html'));
    await page.waitForSelector('#filePane iframe.file-frame');
    assert.equal(await page.getAttribute('#filePane iframe.file-frame', 'sandbox'), 'allow-scripts allow-popups');
    const child = await popup;
    // The pop-up's request carries no login from the sandboxed page: it is refused outright.
    await child.waitForLoadState();
    assert.match(await child.content(), /尚未配对|result:/);
    if ((await child.title()).startsWith('result:')) {
      const r = JSON.parse((await child.title()).slice(7));
      assert.deepEqual([r.origin, r.idb, r.api], ['null', 'refused', 'refused']);
    }
    // Opened top-level with the login, the page still runs with an opaque origin.
    const src = await page.getAttribute('#filePane iframe.file-frame', 'src');
    const tab = await ctx.newPage();
    await tab.goto(`${svc.base}${src}?popup=1`);
    await until(async () => (await tab.title().catch(() => '')).startsWith('result:'), 'the page reports', 15000);
    const r = JSON.parse((await tab.title()).slice(7));
    assert.equal(r.origin, 'null', 'an opaque origin');
    assert.equal(r.idb, 'refused', 'no key store');
    assert.equal(r.api, 'refused', 'no API');
    await tab.close();
    await child.close();
    await snap(page, 'files-html');
    await page.click(pill('jump.html'));
    await until(() => page.evaluate(() => document.getElementById('toast')?.textContent.includes('网页不能自行跳转到其他页面')), 'the navigation notice');
    assert.equal(await page.getAttribute('#filePane iframe.file-frame', 'src').then((s) => /\/file\//.test(s)), true);
    await ctx.close();
  });

  test('a link inside an HTML preview opens the linked page in the pane, which steps back to the first', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    const asked = [];
    page.on('request', (q) => { if (q.method() === 'POST' && q.url().endsWith(`/api/sessions/${sid}/file`)) asked.push(q.postDataJSON()); });
    await page.evaluate(async ([x, s]) => (await import('/files/files.js')).openFile(x, { session: s }), [`${folder}/site/index.html`, sid]);
    const frame = () => page.frameLocator('#filePane iframe.file-frame');
    await frame().locator('h1').waitFor();
    assert.equal(await frame().locator('h1').textContent(), '首页');
    // A link to the page itself changes nothing.
    await clickUntil(frame().locator('#self'), () => asked.some((b) => b.href === 'index.html'), 'the host is asked about the link');
    await page.waitForTimeout(300);
    assert.equal(await page.textContent('#filePane .pane-name'), 'index.html');
    await clickUntil(frame().locator('#next'), async () => (await page.textContent('#filePane .pane-name')) === 'second.html', 'the linked page');
    await frame().locator('h1 >> text=第二页').waitFor();
    const link = asked.find((b) => b.href === 'more/second.html');
    assert.ok(link?.link, 'the link is asked with the first page\'s ticket');
    assert.equal(await page.getAttribute('#filePane .pane-back', 'title'), '返回上一页');
    await page.click('#filePane .pane-back');
    await until(async () => (await page.textContent('#filePane .pane-name')) === 'index.html', 'back to the first page');
    await frame().locator('h1 >> text=首页').waitFor();
    // The linked page opens in a window of its own, as the first does.
    await clickUntil(frame().locator('#next'), async () => (await page.textContent('#filePane .pane-name')) === 'second.html', 'the linked page again');
    const win = ctx.waitForEvent('page');
    await page.click('#filePane [title="在新窗口打开"]');
    const other = await win;
    await other.frameLocator('#filePane iframe.file-frame').locator('h1 >> text=第二页').waitFor({ timeout: 15000 });
    assert.equal(await other.title(), 'second.html — Vesk');
    await other.close();
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('files named in a previewed Markdown file open in the pane, a relative name from the file\'s folder, and step back to it', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    fs.mkdirSync(path.join(folder, 'guide'), { recursive: true });
    fs.writeFileSync(path.join(folder, 'guide', 'readme.md'), `# 指南\n\n细节见 \`../sub/deep.txt\`，全文见 \`${folder}/a.txt\`。\n`);
    const { ctx, page, errors } = await open();
    await page.evaluate(async ([x, s]) => (await import('/files/files.js')).openFile(x, { session: s }), [`${folder}/guide/readme.md`, sid]);
    await page.waitForSelector('#filePane .file-md h1');
    await page.screenshot({ path: path.join(shots, 'files-markdown-refs-desktop.png') });
    for (const [ref, name, text] of [['../sub/deep.txt', 'deep.txt', '深处'], [`${folder}/a.txt`, 'a.txt', '第一行']]) {
      await page.click(`#filePane .file-md .ref[data-path="${ref}"]`);
      await until(async () => (await page.textContent('#filePane .pane-name')) === name, `${ref} opened`);
      await page.locator('#filePane .file-body', { hasText: text }).waitFor();
      assert.equal(await page.getAttribute('#filePane .pane-back', 'title'), '返回上一页');
      await page.click('#filePane .pane-back');
      await until(async () => (await page.textContent('#filePane .pane-name')) === 'readme.md', `back from ${name}`);
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The numbers and the text of a file stand in one scroll: a file taller
  // than a code block of the thread shows its last line beside its number.
  test('a long text file shows every line beside its number', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    fs.mkdirSync(path.join(folder, 'guide'), { recursive: true });
    fs.writeFileSync(path.join(folder, 'guide', 'long.txt'), Array.from({ length: 60 }, (_, i) => `第${i + 1}行`).join('\n'));
    const { ctx, page, errors } = await open({ viewport: WIDE });
    await page.evaluate(async ([x, s]) => (await import('/files/files.js')).openFile(x, { session: s }), [`${folder}/guide/long.txt`, sid]);
    await page.waitForSelector('#filePane .file-code');
    const cols = await page.$eval('#filePane .code-scroll', (s) => [...s.children].map((c) => ({ shown: c.clientHeight, whole: c.scrollHeight })));
    assert.equal(cols.length, 2);
    const [nums, text] = cols;
    // Both the size of the one scroll around them: it moves them together.
    assert.ok(Math.abs(nums.shown - text.shown) <= 1 && Math.abs(nums.whole - text.whole) <= 1, `the text stands as tall as its numbers: ${JSON.stringify(cols)}`);
    await page.locator('#filePane .code-nums').evaluate((n) => n.scrollIntoView({ block: 'end' }));
    await page.screenshot({ path: path.join(shots, 'files-long-text-wide.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a download of a ticket four minutes old renews it first', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    await page.click(pill('a.txt'));
    await page.waitForSelector('#filePane .file-code');
    const seen = [];
    page.on('request', (q) => { if (/\/file(\/|$|\?)/.test(new URL(q.url()).pathname + new URL(q.url()).search)) seen.push(`${q.method()} ${new URL(q.url()).pathname.replace(/\/file\/[^/]+/, '/file/T')}${new URL(q.url()).search}`); });
    await page.evaluate(async () => { (await import('/files/files.js')).paneState().viewing.ticketAt = Date.now() - 241000; });
    const download = page.waitForEvent('download');
    await page.click('#filePane .file-more');
    await page.click('.pop-item >> text=下载文件');
    const d = await download;
    assert.equal(d.suggestedFilename(), 'a.txt');
    const i = seen.findIndex((s) => s.startsWith('POST') && s.endsWith(`/api/sessions/${sid}/file`));
    const j = seen.findIndex((s) => s.startsWith('GET') && s.includes('?download=1'));
    assert.ok(i >= 0 && j > i, `the ticket is renewed before the download: ${seen.join(', ')}`);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('lists', () => {
  const texts = (page, sel) => page.$$eval(sel, (l) => l.map((x) => x.textContent.trim()));
  test('the session view groups by folder; a folder opens its files and its full tree, which expands in place', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    await page.click('#files');
    await page.waitForSelector('#filePane .file-folder');
    assert.deepEqual(await texts(page, '#filePane .file-section'), ['文件夹 2', '文件 8']);
    const folders = await page.$$eval('#filePane .file-folder', (l) => Object.fromEntries(l.map((x) => [x.querySelector('.file-name').textContent, x.querySelector('.file-sub').textContent.split(' · ')[0]])));
    assert.deepEqual(folders, { files: '4 个文件，3 张图片', sub: '1 个文件' });
    // Pictures show their own thumbnails.
    await page.waitForSelector('#filePane .file-row[data-file-path$="wide.png"] img.thumb');
    await snap(page, 'files-folders');
    await page.click('#filePane .file-folder[data-dir$="/sub"]');
    await page.waitForSelector('#filePane .file-bar');
    assert.deepEqual(await texts(page, '#filePane .file-bar > *'), ['本会话', '/', 'sub', '', '完整目录']);
    assert.deepEqual(await texts(page, '#filePane .file-row .file-name'), ['deep.txt']);
    // Escape leaves the folder first.
    await page.keyboard.press('Escape');
    await page.waitForSelector('#filePane .file-folder');
    await page.click('#filePane .file-folder[data-dir$="/sub"]');
    await page.click('#filePane .file-bar-btn >> text=完整目录');
    await page.waitForSelector('#filePane .files-view[data-tab="tree"] .file-row[data-file-path$="/inner"]');
    assert.deepEqual(await texts(page, '#filePane .file-crumbs > *'), ['files', '/', 'sub']);
    assert.deepEqual(await texts(page, '#filePane .file-row .file-name'), ['inner', 'deep.txt'], 'folders first');
    // A click opens the folder in place, one level in; a second click closes
    // it. Its mark is a chevron either way, pointing right or down.
    const mark = () => page.$eval('#filePane .file-row[data-file-path$="/inner"] .file-chev svg', (s) => s.getAttribute('class'));
    assert.equal(await mark(), 'icon icon-chevron');
    await page.click('#filePane .file-row[data-file-path$="/inner"]');
    await page.waitForSelector('#filePane .file-row[data-depth="1"][data-file-path$="/x.txt"]');
    assert.equal(await mark(), 'icon icon-down');
    await snap(page, 'files-tree');
    await page.click('#filePane .file-row[data-file-path$="/inner"]');
    await page.waitForSelector('#filePane .file-row[data-depth="1"]', { state: 'detached' });
    assert.equal(await mark(), 'icon icon-chevron');
    // A double click enters it; a crumb goes back up.
    await page.dblclick('#filePane .file-row[data-file-path$="/inner"]');
    await until(async () => (await texts(page, '#filePane .file-crumbs > *')).join('') === 'files/sub/inner', 'the entered folder');
    await page.click('#filePane .file-crumb[data-rel=""]');
    await page.waitForSelector('#filePane .file-row[data-file-path$="/hostile.html"]');
    assert.equal(await page.locator('#filePane .file-crumbs').count(), 0, 'no bar at the top of the tree');
    await page.click('#filePane .file-row[data-file-path$="/a.txt"]');
    await page.waitForSelector('#filePane[data-kind="file"] .file-code');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Two columns from a pane 420 px wide: the drawer between the phone and the
  // wide screen is exactly that; the phone's pane is narrower.
  test('the session view\'s folders stand two to a row in a pane 420 px wide, one to a row on a phone', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open({ viewport: { width: 1000, height: 800 } });
    await page.click('#files');
    await page.waitForSelector('#filePane .file-folder[data-dir$="/sub"]');
    const layout = () => page.evaluate(() => ({
      pane: Math.round(document.getElementById('filePane').getBoundingClientRect().width),
      tops: [...new Set([...document.querySelectorAll('#filePane .file-folder')].map((el) => Math.round(el.getBoundingClientRect().top)))].length,
    }));
    assert.deepEqual(await layout(), { pane: 420, tops: 1 }, 'both folders in one row');
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await shot(page, 'files-folders-drawer');
    await page.setViewportSize(PHONE);
    await until(async () => (await layout()).tops === 2, 'one folder to a row on the phone');
    await shot(page, 'files-folders-drawer-phone');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('back from a file opened in a scrolled list finds the list where it was', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    // A short window, so that the session's files overflow the list.
    await page.setViewportSize({ width: 1280, height: 420 });
    await page.click('#files');
    await page.waitForSelector('#filePane .file-row[data-file-path$="/a.txt"]');
    const list = '#filePane .file-list';
    const top = await page.$eval(list, (el) => { el.scrollTop = el.scrollHeight; return el.scrollTop; });
    assert.ok(top > 100, `the list scrolls (${top} px)`);
    // The last text file in view, clicked where it stands.
    const row = page.locator('#filePane .file-row[data-file-path$=".txt"], #filePane .file-row[data-file-path$=".md"]').last();
    await row.dispatchEvent('click');
    await page.waitForSelector('#filePane[data-kind="file"] .file-body');
    await page.click('#filePane .pane-head button[title="返回文件列表"]');
    await page.waitForSelector('#filePane[data-kind="files"] .file-row');
    assert.equal(await page.$eval(list, (el) => el.scrollTop), top);
    await snap(page, 'files-back-to-list');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The files button says whether the list is open, however the reader came back to it.
  test('back from a preview or the gallery to the list, the files button says the list is open again', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    const expanded = () => page.getAttribute('#files', 'aria-expanded');
    await page.click('#files');
    const got = [];
    for (const [row, shown] of [['.txt', '#filePane[data-kind="file"] .file-body'], ['.png', '#filePane[data-kind="gallery"]']]) {
      await page.waitForSelector(`#filePane[data-kind="files"] .file-row[data-file-path$="${row}"]`);
      got.push(await expanded());
      await page.locator(`#filePane .file-row[data-file-path$="${row}"]`).first().click();
      await page.waitForSelector(shown);
      got.push(await expanded());
      await page.click('#filePane button[title="返回文件列表"]');
      await page.waitForSelector('#filePane[data-kind="files"] .file-row');
      got.push(await expanded());
    }
    assert.deepEqual(got, ['true', 'false', 'true', 'true', 'false', 'true']);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('stats the host failed to give say so with 重试, which asks again; opening the list closes the browser beside the thread', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open({ viewport: WIDE });
    // The browser's side layer first: the list takes its place, not a strip beside it.
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-start');
    let failed = 0;
    await page.route('**/api/sessions/*/files', (r) => {
      if (failed++) return r.continue();
      return r.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ ok: false, error: '读取文件信息时出错' }) });
    });
    await page.click('#files');
    await page.waitForSelector('#filePane[data-kind="files"] .blank');
    assert.equal(await page.locator('#browserPane').isHidden(), true, 'the browser gave way');
    const width = await page.$eval('#scroll', (el) => el.getBoundingClientRect().width);
    assert.ok(width >= 500, `the conversation keeps ${width} px`);
    assert.equal(await page.textContent('#filePane .blank .blank-title'), '无法读取文件信息');
    assert.match(await page.textContent('#filePane .blank .blank-text'), /读取文件信息时出错/);
    assert.match(await page.textContent('#filePane .file-tab.on'), /^本会话\d+$/);
    await snapWide(page, 'files-stats-failed');
    await page.click('#filePane .blank .blank-act >> text=重试');
    await page.waitForSelector('#filePane .file-row[data-file-path$="/a.txt"]');
    assert.equal(failed, 2);
    // The browser opened again closes the list, as before.
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#filePane', { state: 'hidden' });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a file opened while the device is offline says so and opens by itself once the network is back', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open({ viewport: WIDE });
    await ctx.setOffline(true);
    await page.click(pill('a.txt'));
    await page.waitForSelector('#filePane[data-kind="file"] .blank');
    assert.match(await page.textContent('#filePane .blank'), /无网络连接/);
    await snapWide(page, 'files-offline-file');
    await ctx.setOffline(false);
    await page.waitForSelector('#filePane[data-kind="file"] .file-code', { timeout: 10000 });
    assert.equal(await page.textContent('#filePane .code-nums'), '1\n2');
    assert.equal(await page.locator('#filePane .blank').count(), 0);
    await snapWide(page, 'files-offline-file-back');
    assert.deepEqual(errors.filter((e) => !/ERR_INTERNET_DISCONNECTED|Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });

  test('a list opened while its conversation loads waits for it: its files then, or the recent files when it touched none', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    // A conversation that only talks: the fake's default reply.
    const quiet = (await svc.cli(['new', api.workFolder('quiet'), '--model', 'sonnet', '--effort', 'high', '--title', '只聊天', '--skip-permissions', '你好'])).trim();
    await svc.cli(['wait', quiet, '--timeout', '60']);
    for (const [id, shows] of [[sid, 'its files'], [quiet, 'the recent files']]) {
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
      // The conversation is held back until the list has been opened.
      let release;
      const held = new Promise((r) => { release = r; });
      await page.route(new RegExp(`/api/sessions/${id}/items`), async (route) => { await held; await route.continue(); });
      // Not from the copy the first load kept: asked of the host again.
      await ctx.addInitScript(() => { if (location.protocol.startsWith('http')) localStorage.removeItem('vesk.threadCache.v1'); });
      await page.goto('about:blank');
      await page.goto(`${svc.base}/#${id}`);
      await until(() => page.evaluate(async (x) => {
        const p = (await import('/core/state.js')).getActivePaneState();
        return p.current === x && p.loading;
      }, id), 'the conversation loading');
      await page.click('#files');
      await page.waitForSelector('#filePane .files-view[data-tab="session"] .file-list .skel-row');
      assert.equal(await page.locator('#filePane .file-list .blank').count(), 0, `${shows}: no "no files" before the conversation is known`);
      release();
      if (id === sid) {
        await page.waitForSelector('#filePane .files-view[data-tab="session"] .file-row[data-file-path$="/a.txt"]');
      } else {
        await page.waitForSelector('#filePane .files-view[data-tab="recent"]');
        assert.equal(await page.getAttribute('#filePane .file-tab.on', 'aria-selected'), 'true');
        assert.equal(await page.textContent('#filePane .file-tab.on'), '全部最近');
      }
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  test('a preview still being read has a placeholder shaped like the file', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    fs.writeFileSync(path.join(folder, 'table.csv'), 'a,b\n1,2\n');
    const { ctx, page, errors } = await open({ viewport: WIDE });
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route(new RegExp(`/api/sessions/${sid}/file$`), async (route) => { await held; await route.continue(); });
    // Not awaited: the preview waits for its answer.
    await page.evaluate(async ([p, s]) => { (await import('/files/files.js')).openFile(p, { session: s }); }, [path.join(folder, 'table.csv'), sid]);
    await page.waitForSelector('#filePane .file-skel[data-shape="sheet"] .skel-sheet');
    assert.equal(await page.locator('#filePane .skel-sheet .skel-cell').count(), 40 * 13);
    assert.equal(await page.$eval('#filePane .skel-sheet', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length), 13);
    await snapWide(page, 'files-skeleton-sheet');
    release();
    await page.waitForSelector('#filePane .file-code');
    // The other shapes, as each kind of file would get them.
    const shapes = await page.evaluate(async () => {
      const { filePreviewSkeleton } = await import('/files/files.js');
      return ['deck.pptx', 'report.pdf', 'plan.docx', 'clip.mp4', 'tone.wav', 'notes.md'].map((n) => {
        const el = filePreviewSkeleton(n);
        return [n, el.dataset.shape, el.querySelectorAll('.skel-slide').length, el.querySelectorAll('.skel-paper').length, el.querySelectorAll('.skel-media').length];
      });
    });
    assert.deepEqual(shapes, [['deck.pptx', 'slides', 2, 0, 0], ['report.pdf', 'pages', 0, 2, 0], ['plan.docx', 'pages', 0, 2, 0],
      ['clip.mp4', 'media', 0, 0, 1], ['tone.wav', 'media', 0, 0, 1], ['notes.md', 'text', 0, 0, 0]]);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the recent view lists files, project folders and authorised folders; a folder is browsed and its files open', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const shared = api.workFolder('shared');
    fs.mkdirSync(path.join(shared, 'docs'), { recursive: true });
    fs.writeFileSync(path.join(shared, 'docs', 'readme.txt'), '共享一\n共享二\n共享三\n');
    const added = await svc.admin('POST', '/api/files/authorized/add', { path: shared, name: '共享资料' });
    assert.equal(added.status, 200, JSON.stringify(added.json));
    const { ctx, page, errors } = await open();
    await page.click('#files');
    await page.click('#filePane .file-tab >> text=全部最近');
    await page.waitForSelector('#filePane .file-section >> text=已授权文件夹');
    assert.deepEqual(await texts(page, '#filePane .file-section'), ['最近文件', '项目文件夹', '已授权文件夹']);
    assert.ok((await texts(page, '#filePane .file-row .file-name')).includes('notes.md'));
    const proj = await page.textContent('#filePane .file-row.is-dir[data-file-path$="/files"] .file-sub');
    assert.match(proj, /1 个会话/);
    assert.equal(await page.textContent('#filePane .file-row[data-file-path$="/shared"] .file-tag'), '只读');
    await snap(page, 'files-recent-sections');
    await page.click('#filePane .file-row[data-file-path$="/shared"]');
    await page.waitForSelector('#filePane .file-row[data-file-path$="/docs"]');
    assert.deepEqual(await texts(page, '#filePane .file-crumbs > *'), ['全部最近', '/', 'shared']);
    await page.dblclick('#filePane .file-row[data-file-path$="/docs"]');
    await page.waitForSelector('#filePane .file-row[data-file-path$="/readme.txt"]');
    await page.click('#filePane .file-row[data-file-path$="/readme.txt"]');
    await page.waitForSelector('#filePane[data-kind="file"] .file-code');
    assert.equal(await page.textContent('#filePane .code-lines'), '3 行');
    // Back to the browsed folder, then up and out by Escape.
    await page.click('#filePane .pane-back');
    await page.waitForSelector('#filePane .file-row[data-file-path$="/readme.txt"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#filePane .file-row[data-file-path$="/docs"]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#filePane .file-section >> text=已授权文件夹');
    // The project folder is browsed the same way.
    await page.click('#filePane .file-row.is-dir[data-file-path$="/files"]');
    await page.waitForSelector('#filePane .file-row[data-file-path$="/notes.md"]');
    await page.click('#filePane .file-crumb >> text=全部最近');
    await page.waitForSelector('#filePane .file-section >> text=最近文件');
    // With two online hosts a filter picks one (the second host's answer is a fixture).
    const shown = await page.evaluate(async () => {
      const m = await import('/files/files.js');
      const s = m.paneState();
      const mk = (slot, hostName, name) => ({ path: `/h${slot}/${name}`, name, project: 'p', sessionId: 's', modified: Date.now() - slot, slot, hostName });
      s.recent = { hosts: 2, slots: [{ slot: 1, name: '甲' }, { slot: 7, name: '乙' }], anySupported: true, allFailed: false, fetchedAt: Date.now(),
        files: [mk(1, '甲', 'one.txt'), mk(7, '乙', 'seven.txt')], projects: [], authorized: [] };
      m.renderPane();
      const names = () => [...document.querySelectorAll('#filePane .file-row .file-name')].map((x) => x.textContent);
      const pills = [...document.querySelectorAll('#filePane .file-pill')].map((x) => x.textContent);
      const all = names();
      [...document.querySelectorAll('#filePane .file-pill')].find((x) => x.textContent === '乙').click();
      const seven = names();
      const sub = document.querySelector('#filePane .file-row .file-sub').textContent;
      return { pills, all, seven, sub };
    });
    assert.deepEqual(shown.pills, ['全部主机', '甲', '乙']);
    assert.deepEqual(shown.all, ['one.txt', 'seven.txt']);
    assert.deepEqual(shown.seven, ['seven.txt']);
    assert.match(shown.sub, /^p · 乙/, 'several hosts: the host is named');
    await snap(page, 'files-recent-hosts');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('phone lists', () => {
  test('on a phone the field stands below the tabs; holding a preview\'s title copies its path', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open({ viewport: PHONE, hasTouch: true, isMobile: true });
    await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: svc.base });
    await page.locator('#files').dispatchEvent('click');
    await page.waitForSelector('#filePane .file-row[data-file-path]');
    assert.equal(await page.locator('#filePane .file-search-btn').count(), 0);
    assert.equal(await page.getAttribute('#filePane .file-filter-row .file-filter', 'placeholder'), '搜索当前列表…');
    await page.fill('#filePane .file-filter', 'notes');
    await until(async () => (await page.locator('#filePane .file-row[data-file-path]').count()) === 1, 'the phone filter');
    await page.locator('#filePane .file-row[data-file-path]').first().dispatchEvent('click');
    await page.waitForSelector('#filePane .file-md');
    // The preview slides in.
    const box = await settledBox(page.locator('#filePane .pane-name'), 'the title standing still');
    const cdp = await ctx.newCDPSession(page);
    const at = [{ x: box.x + 10, y: box.y + box.height / 2 }];
    // A tap copies nothing (its end sent at once, so a busy renderer cannot
    // stretch it into a hold); a hold copies the path. The hold lasts well
    // past the page's half second, since a busy renderer may see its start
    // late and so shorten it.
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await page.waitForTimeout(600);
    assert.notEqual(await page.evaluate(() => navigator.clipboard.readText().catch(() => '')), `${folder}/notes.md`);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at });
    await page.waitForTimeout(1500);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await until(() => page.evaluate(() => document.getElementById('toast')?.textContent.includes('已复制路径')), 'the copy notice');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${folder}/notes.md`);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('media', () => {
  test('audio shows its length and size; a video the page cannot play offers the download', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    const show = (p) => page.evaluate(async ([x, s]) => (await import('/files/files.js')).openFile(x, { session: s }), [p, sid]);
    await show(`${folder}/media/tone.wav`);
    await page.waitForSelector('#filePane .file-audio-card audio');
    // 2.5 s of 8 kHz 16-bit samples and the header: 40,044 bytes.
    await until(async () => (await page.textContent('#filePane .file-audio-meta')) === '0:02 39 KB', 'the length and size');
    assert.equal(await page.textContent('#filePane .file-audio-card .file-name'), 'tone.wav');
    await snap(page, 'files-audio');
    await show(`${folder}/media/broken.mp4`);
    await page.waitForSelector('#filePane .media-fail', { timeout: 15000 });
    assert.equal(await page.textContent('#filePane .media-fail .blank-title'), '无法在页内播放此视频');
    assert.equal(await page.textContent('#filePane .media-fail .blank-text'), '当前设备可能不支持该编码格式，可尝试下载到本地播放');
    assert.deepEqual(await page.$$eval('#filePane .media-fail .blank-act', (l) => l.map((x) => x.textContent)), ['下载文件'], 'this page is no host\'s own');
    const download = page.waitForEvent('download');
    await page.click('#filePane .media-fail .blank-act');
    assert.equal((await download).suggestedFilename(), 'broken.mp4');
    await snap(page, 'files-media-fail');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('sharing', () => {
  test('a browser with a share sheet gets the file itself; a cancellation is silent', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    await page.click(pill('a.txt'));
    await page.waitForSelector('#filePane .file-code');
    // Chromium on Linux has no share sheet: the page's stand-in records what it is handed.
    await page.evaluate(() => {
      window.__shared = [];
      navigator.canShare = (d) => !!d?.files?.length && d.files.every((f) => f instanceof File);
      navigator.share = async (d) => {
        if (window.__cancel) throw new DOMException('cancelled', 'AbortError');
        window.__shared.push(...await Promise.all(d.files.map(async (f) => [f.name, f.type, await f.text()])));
      };
    });
    await page.click('#filePane .file-more');
    await page.click('.pop-item >> text=分享文件');
    await until(() => page.evaluate(() => window.__shared.length === 1), 'the share sheet gets the file');
    const [name, type, text] = await page.evaluate(() => window.__shared[0]);
    assert.deepEqual([name, type.split(';')[0], text], ['a.txt', 'text/plain', '第一行\n第二行\n']);
    await page.evaluate(() => { window.__cancel = true; });
    await page.click('#filePane .file-more');
    await page.click('.pop-item >> text=分享文件');
    await page.waitForTimeout(500);
    assert.equal(await page.evaluate(() => document.getElementById('toast')?.textContent.includes('无法分享文件') || false), false, 'no failure notice');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('file windows', () => {
  test('a second ask for the same file focuses its window; the 65th window is refused', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    const slot = await page.evaluate(async (s) => (await import('/hosts/hosts.js')).at(s), sid);
    const target = { path: `${folder}/a.txt`, sid, slot, name: 'a.txt' };
    const first = ctx.waitForEvent('page');
    assert.equal(await page.evaluate(async (x) => (await import('/files/file_popout.js')).openFileInNewWindow(x), target), true);
    const win = await first;
    await win.waitForSelector('#filePane .file-code', { timeout: 15000 });
    assert.equal(await win.title(), 'a.txt — Vesk');
    let opened = 0;
    ctx.on('page', () => { opened++; });
    assert.equal(await page.evaluate(async (x) => (await import('/files/file_popout.js')).openFileInNewWindow(x), target), true);
    await page.waitForTimeout(300);
    assert.equal(opened, 0, 'the open window is focused, none is opened');
    await snap(win, 'files-window');
    const refused = await page.evaluate(async (x) => {
      const m = await import('/files/file_popout.js');
      const book = m.fileWindows();
      for (let i = 0; i < 63; i++) book.heard(`fp_fake${i}`, `file:9:/other${i}`);
      return m.openFileInNewWindow({ ...x, path: '/elsewhere/b.txt' });
    }, target);
    assert.equal(refused, false);
    assert.equal(opened, 0);
    await until(() => page.evaluate(() => document.getElementById('toast')?.textContent.includes('打开的文件预览窗口数量已达上限')), 'the limit text');
    // A files tool window of the session, asked twice, is one window.
    const toolWin = ctx.waitForEvent('page');
    await page.evaluate(async (s) => (await import('/files/tool_popout.js')).openToolInNewWindow({ kind: 'files', slot: '1', sid: s }), sid);
    const tw = await toolWin;
    // The window reads the conversation itself: its files are listed.
    await tw.waitForSelector('#filePane .file-row[data-file-path$="notes.md"]', { timeout: 15000 });
    await until(async () => (await tw.title()) === '文件 文件会话 — Vesk', 'the tool window names its session');
    const before2 = opened;
    await page.evaluate(async (s) => (await import('/files/tool_popout.js')).openToolInNewWindow({ kind: 'files', slot: '1', sid: s }), sid);
    await page.waitForTimeout(300);
    assert.equal(opened, before2);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a file window that follows a link names the linked page and is found by it, no longer by the first', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    const slot = await page.evaluate(async (s) => (await import('/hosts/hosts.js')).at(s), sid);
    const target = (name) => ({ path: `${folder}/site/${name}`, sid, slot, name: path.basename(name) });
    const ask = (x) => page.evaluate(async (y) => (await import('/files/file_popout.js')).openFileInNewWindow(y), x);
    const first = ctx.waitForEvent('page');
    assert.equal(await ask(target('index.html')), true);
    const win = await first;
    const frame = win.frameLocator('#filePane iframe.file-frame');
    await frame.locator('h1 >> text=首页').waitFor({ timeout: 15000 });
    await clickUntil(frame.locator('#next'), async () => (await win.textContent('#filePane .pane-name')) === 'second.html', 'the linked page');
    await frame.locator('h1 >> text=第二页').waitFor();
    await until(async () => (await win.title()) === 'second.html — Vesk', 'the window names the page it shows');
    await snap(win, 'files-window-followed');
    let opened = 0;
    ctx.on('page', () => { opened++; });
    // The page the window shows now: that window comes forward.
    assert.equal(await ask(target('more/second.html')), true);
    await page.waitForTimeout(300);
    assert.equal(opened, 0, 'the window showing the linked page is focused, none is opened');
    // The first page is in no window any more: a window of its own.
    const again = ctx.waitForEvent('page');
    assert.equal(await ask(target('index.html')), true);
    const other = await again;
    await other.frameLocator('#filePane iframe.file-frame').locator('h1 >> text=首页').waitFor({ timeout: 15000 });
    assert.equal(await other.title(), 'index.html — Vesk');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('file windows on the host\'s own desktop application', () => {
  test('a file its own host refused, or a document, offers the host\'s applications only where a session leads there', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const own = api.workFolder('own-shared');
    fs.writeFileSync(path.join(own, 'credentials.json'), '{"token":"x"}\n');
    fs.writeFileSync(path.join(own, 'plan.docx'), Buffer.alloc(2048, 1));
    fs.writeFileSync(path.join(folder, 'credentials.json'), '{"token":"y"}\n');
    const added = await svc.admin('POST', '/api/files/authorized/add', { path: own, name: '本机资料' });
    assert.equal(added.status, 200, JSON.stringify(added.json));
    const rootId = added.json.authorized.find((a) => a.path === own)?.id;
    assert.ok(rootId);
    const { ctx, page, errors } = await open();
    const slot = await page.evaluate(async (s) => (await import('/hosts/hosts.js')).at(s), sid);
    // The windows that open from here on run in the host's own desktop application.
    await ctx.addInitScript(() => { window.veskShell = { kind: 'linux', pairCode: () => Promise.resolve('') }; });
    const revealed = [];
    const cases = [
      ['root-refused', { path: 'credentials.json', rootKind: 'authorized', rootId, rel: 'credentials.json' },
        { title: '无法打开文件', acts: ['重试'] }],
      ['root-document', { path: 'plan.docx', rootKind: 'authorized', rootId, rel: 'plan.docx' },
        { title: 'plan.docx', text: '这类文件暂不支持网页直接预览，可下载到本地查看', acts: ['下载文件'] }],
      ['session-refused', { path: path.join(folder, 'credentials.json'), sid },
        { title: '无法打开文件', acts: ['在电脑上打开'] }],
    ];
    for (const [name, target, want] of cases) {
      const win = await ctx.newPage();
      const werr = [];
      win.on('pageerror', (e) => werr.push(String(e)));
      // Only what the page asks is looked at: no application opens on the test machine.
      await win.route('**/reveal', (r) => { revealed.push(new URL(r.request().url()).pathname); r.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true,"how":"open"}' }); });
      const q = new URLSearchParams({ popout: 'file', name: path.basename(target.path), slot: String(slot), ...target });
      await win.goto(`${svc.base}/?${q}`);
      const card = win.locator('#filePane .blank');
      await card.waitFor({ timeout: 15000 });
      const got = await card.evaluate((b) => ({ title: b.querySelector('.blank-title')?.textContent,
        text: b.querySelector('.blank-text')?.textContent, acts: [...b.querySelectorAll('.blank-act')].map((x) => x.textContent) }));
      assert.deepEqual(Object.fromEntries(Object.entries(got).filter(([k]) => k in want)), want, name);
      // Nor does the head offer it.
      assert.equal(await win.locator('#filePane .pane-head [aria-label="在电脑上打开"]').count(), name.startsWith('session') ? 1 : 0, name);
      if (name === 'root-refused') await snapWide(win, 'files-window-root-refused');
      if (name === 'session-refused') {
        await card.locator('.blank-act').click();
        await until(() => revealed.length, 'the reveal asked');
        assert.deepEqual(revealed, [`/h/${slot}/api/sessions/${sid}/reveal`]);
      }
      assert.deepEqual(werr, [], name);
      await win.close();
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('file pills where files open in windows', () => {
  test('a click opens the file\'s window; with Alt it opens in the side pane', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open({ viewport: WIDE });
    await page.evaluate(async () => (await import('/files/file_popout.js')).setFileOpenTarget('window'));
    let opened = 0;
    ctx.on('page', () => { opened++; });
    await page.click(pill('a.txt'), { modifiers: ['Alt'] });
    await page.waitForSelector('#filePane .file-code');
    assert.equal(opened, 0, 'no window for an Alt click');
    const win = ctx.waitForEvent('page');
    await page.click(pill('notes.md'));
    await (await win).waitForSelector('#filePane', { timeout: 15000 });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('picture names where files open in windows', () => {
  test('a click opens the picture\'s window; a double click shows it full screen here, with no window', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const own = api.workFolder('named-window');
    fs.writeFileSync(path.join(own, 'third.png'), gradientPng(64, 48));
    await api.push({ blocks: [{ text: `第三张在 \`${own}/third.png\` 里。` }] });
    const named = (await svc.cli(['new', own, '--model', 'sonnet', '--effort', 'high', '--title', '窗口里的图', '图在哪'])).trim();
    await svc.cli(['wait', named, '--timeout', '60']);
    // [what, how, windows opened, the viewer shows]
    const cases = [
      ['a click', (name) => name.click(), 1, false],
      ['a double click', (name) => name.dblclick(), 0, true],
    ];
    for (const [what, act, windows, full] of cases) {
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
      await page.evaluate(async () => (await import('/files/file_popout.js')).setFileOpenTarget('window'));
      await page.evaluate((h) => { location.hash = h; }, `#${named}`);
      const opened = [];
      ctx.on('page', (p) => opened.push(p));
      await act(page.locator(pill('third.png')));
      if (windows) await until(() => opened.length, `${what}: the window`);
      if (full) await page.waitForSelector('.viewer[data-state="done"]');
      // Long enough for a window that would still come.
      await page.waitForTimeout(1500);
      assert.deepEqual({ windows: opened.length, full: await page.locator('.viewer').count() === 1 }, { windows, full }, what);
      if (full) await snapWide(page, 'files-window-preference-double-click');
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });
});

describe('list pictures where files open in windows', () => {
  test('a picture of the list opens its window, as the list\'s other files do', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open({ viewport: WIDE });
    await page.evaluate(async () => (await import('/files/file_popout.js')).setFileOpenTarget('window'));
    await page.click('#files');
    const row = page.locator('#filePane .file-row[data-file-path$="/wide.png"]');
    const win = ctx.waitForEvent('page');
    await row.click();
    const w = await win;
    await w.waitForSelector('#filePane img', { timeout: 15000 });
    assert.match(w.url(), /popout=file/);
    assert.equal(new URL(w.url()).searchParams.get('name'), 'wide.png');
    assert.equal(await paneKind(page), 'files', 'the list stays');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('file window pictures', () => {
  test('a picture in a file window sits on a stage with a zoom bar: fit, steps of 1.25, the percentage cycles', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    const slot = await page.evaluate(async (s) => (await import('/hosts/hosts.js')).at(s), sid);
    const opened = ctx.waitForEvent('page');
    await page.evaluate(async (x) => (await import('/files/file_popout.js')).openFileInNewWindow(x), { path: `${folder}/pics/big.png`, sid, slot, name: 'big.png' });
    const win = await opened;
    const werr = [];
    win.on('pageerror', (e) => werr.push(String(e)));
    await win.waitForSelector('#filePane .pop-stage[data-state="done"]', { timeout: 15000 });
    const stage = () => win.evaluate(() => {
      const el = document.querySelector('#filePane .pop-stage');
      const img = el.querySelector('.pop-img').getBoundingClientRect();
      return { ...el.stageState(), w: el.clientWidth, h: el.clientHeight, pct: el.querySelector('.pop-pct').textContent, iw: img.width, ih: img.height };
    });
    const s0 = await stage();
    // The whole picture within the paddings (32 px at the sides, 24 above, 76 below).
    const fit = Math.min(1, (s0.w - 64) / 3200, (s0.h - 100) / 1800);
    assert.ok(Math.abs(s0.scale - fit) < 1e-6, `fit ${s0.scale} vs ${fit}`);
    assert.equal(s0.pct, `${Math.round(fit * 100)}%`);
    assert.ok(Math.abs(s0.iw - 3200 * fit) <= 1);
    await snap(win, 'files-window-picture');
    await win.click('#filePane .pop-plus');
    assert.ok(Math.abs((await stage()).scale - fit * 1.25) < 1e-6, 'one step in');
    await win.click('#filePane .pop-minus');
    await win.click('#filePane .pop-minus');
    assert.ok(Math.abs((await stage()).scale - fit / 1.25) < 1e-6, 'two steps out');
    // The percentage goes to the fit, then to the picture's own size, then back.
    await win.click('#filePane .pop-pct');
    assert.ok(Math.abs((await stage()).scale - fit) < 1e-6);
    await win.click('#filePane .pop-pct');
    const full = await stage();
    assert.equal(full.scale, 1);
    assert.equal(full.pct, '100%');
    assert.ok(await win.evaluate(() => { const v = document.querySelector('#filePane .pop-view'); return v.scrollWidth > v.clientWidth; }), 'a picture larger than the window scrolls');
    await win.click('#filePane .pop-pct');
    assert.ok(Math.abs((await stage()).scale - fit) < 1e-6);
    assert.deepEqual([...errors, ...werr], []);
    await ctx.close();
  });
});

describe('refresh', () => {
  test('the open preview follows a rewrite by the agent', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    await page.click(pill('a.txt'));
    await page.waitForSelector('#filePane .file-code');
    await api.push({ blocks: [{ tool: 'Write', input: { file_path: path.join(folder, 'a.txt'), content: '新一\n新二\n新三\n' } }] });
    await api.push({ blocks: [{ text: '改完了。' }] });
    await svc.cli(['send', sid, '再改一次']);
    await svc.cli(['wait', sid, '--timeout', '60']);
    await until(async () => (await page.textContent('#filePane .code-lines')) === '3 行', 'the preview shows the rewritten file', 15000);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the list waits while it is being scrolled, then redraws once the turn ended', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open();
    await page.click('#files');
    await page.waitForSelector('#filePane[data-kind="files"] .file-row[data-file-path]');
    await page.evaluate(() => {
      document.querySelector('#filePane .file-list').dataset.mark = 'old';
      // A reader scrolling the list: a scroll every 200 ms until told to stop.
      window.__scrolling = setInterval(() => document.querySelector('#filePane .file-list')?.dispatchEvent(new Event('scroll')), 200);
    });
    await api.push({ blocks: [{ tool: 'Write', input: { file_path: path.join(folder, 'later.txt'), content: '后来\n' } }] });
    await api.push({ blocks: [{ text: '又写了一个。' }] });
    await svc.cli(['send', sid, '再写一个']);
    await svc.cli(['wait', sid, '--timeout', '60']);
    await page.waitForSelector('#thread .reply >> text=又写了一个。');
    await page.waitForTimeout(1500);
    assert.equal(await page.getAttribute('#filePane .file-list', 'data-mark'), 'old', 'no redraw while scrolling');
    await page.evaluate(() => clearInterval(window.__scrolling));
    await page.waitForSelector('#filePane .file-row[data-file-path$="later.txt"]', { timeout: 10000 });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A session of its own: its turns leave the shared conversation as it is.
  test('the list waits while a row\'s context menu is open, then redraws once it closed', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const work = api.workFolder('files-menu');
    await api.push({ blocks: [{ tool: 'Write', input: { file_path: path.join(work, 'first.txt'), content: '一\n' } }] });
    await api.push({ blocks: [{ text: '写好了。' }] });
    const own = (await svc.cli(['new', work, '--model', 'sonnet', '--effort', 'high', '--title', '菜单会话', '--skip-permissions', '写一个'])).trim();
    await svc.cli(['wait', own, '--timeout', '60']);
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
    await page.evaluate((h) => { location.hash = h; }, `#${own}`);
    await page.waitForSelector('#thread .reply >> text=写好了。');
    await page.click('#files');
    await page.waitForSelector('#filePane[data-kind="files"] .file-row[data-file-path$="first.txt"]');
    await page.evaluate(() => { document.querySelector('#filePane .file-list').dataset.mark = 'old'; });
    await page.click('#filePane .file-row[data-file-path]', { button: 'right' });
    await page.waitForSelector('.context-menu');
    await api.push({ blocks: [{ tool: 'Write', input: { file_path: path.join(work, 'later.txt'), content: '菜单开着时写的\n' } }] });
    await api.push({ blocks: [{ text: '菜单开着时又写了一个。' }] });
    await svc.cli(['send', own, '菜单开着时再写一个']);
    await svc.cli(['wait', own, '--timeout', '60']);
    await page.waitForSelector('#thread .reply >> text=菜单开着时又写了一个。');
    await page.waitForTimeout(1500);
    assert.equal(await page.getAttribute('#filePane .file-list', 'data-mark'), 'old', 'no redraw under the open menu');
    assert.equal(await page.locator('.context-menu').count(), 1, 'the menu still open');
    // Not resized for the picture: a resize closes menus.
    await page.screenshot({ path: path.join(shots, 'files-list-menu-held-wide.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('#filePane .file-row[data-file-path$="later.txt"]', { timeout: 10000 });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('an open gallery loads again only the picture the agent rewrote; the other slides stay as they are', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const { ctx, page, errors } = await open({ viewport: WIDE });
    await page.locator('#thread .reply .pic-card').first().click();
    await page.waitForSelector('#filePane[data-kind="gallery"] .gallery-card.on[data-state="done"]');
    await page.waitForFunction(() => [...document.querySelectorAll('#filePane .gallery-card img')].every((i) => i.complete && i.naturalWidth));
    const before = await page.$$eval('#filePane .gallery-card img', (imgs) => imgs.map((i) => { i.dataset.mark = 'old'; return i.getAttribute('src'); }));
    const asked = [];
    page.on('request', (q) => { if (/\/file\//.test(q.url())) asked.push(q.url()); });
    fs.writeFileSync(path.join(folder, 'third.png'), gradientPng(96, 48));
    await api.push({ blocks: [{ text: '第三张重画了。' }] });
    await svc.cli(['send', sid, '重画第三张']);
    await svc.cli(['wait', sid, '--timeout', '60']);
    await page.waitForSelector('#thread .reply >> text=第三张重画了。');
    await page.waitForFunction(() => document.querySelector('#filePane .gallery-card[data-i="2"] img')?.naturalWidth === 96, null, { timeout: 15000 });
    // Another check or two may follow the turn's end: none touches the others.
    await page.waitForTimeout(2000);
    const after = await page.$$eval('#filePane .gallery-card img', (imgs) => imgs.map((i) => [i.dataset.mark || '', i.getAttribute('src')]));
    assert.deepEqual(after.slice(0, 2), before.slice(0, 2).map((src) => ['old', src]), 'the unchanged slides are neither rebuilt nor reloaded');
    assert.equal(after[2][0], 'old', 'the changed slide loads in place');
    for (const src of before.slice(0, 2)) assert.equal(asked.filter((u) => u.endsWith(src)).length, 0, `${src} fetched again`);
    await snapWide(page, 'files-gallery-refreshed');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a picture deleted while the gallery is open leaves it and the thread; one rewritten shows new wherever it is named', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const gone = path.join(folder, 'gone.png');
    const redo = path.join(folder, 'redo.png');
    fs.writeFileSync(gone, gradientPng(50, 20));
    fs.writeFileSync(redo, gradientPng(80, 20));
    await api.push({ blocks: [{ text: `两张新图：\`${gone}\` \`${redo}\`` }] });
    await svc.cli(['send', sid, '画两张']);
    await svc.cli(['wait', sid, '--timeout', '60']);
    const { ctx, page, errors } = await open({ viewport: WIDE });
    const first = page.locator('#thread .reply', { hasText: '两张新图' });
    await first.locator('.pic-card[data-state="done"]').nth(1).waitFor();
    await first.locator('.pic-card').first().click();
    await page.waitForSelector('#filePane[data-kind="gallery"] .gallery-card.on[data-state="done"]');
    await page.waitForFunction(() => [...document.querySelectorAll('#filePane .gallery-card img')].every((i) => i.complete && i.naturalWidth));
    fs.rmSync(gone);
    fs.writeFileSync(redo, gradientPng(120, 20));
    await api.push({ blocks: [{ text: `再看：\`${gone}\` \`${redo}\`` }] });
    await svc.cli(['send', sid, '删一张，重画一张']);
    await svc.cli(['wait', sid, '--timeout', '60']);
    const second = page.locator('#thread .reply', { hasText: '再看：' });
    await second.waitFor();
    await page.waitForSelector('#filePane .gallery-card[data-i="0"][data-state="failed"]', { timeout: 15000 });
    await page.waitForFunction(() => document.querySelector('#filePane .gallery-card[data-i="1"] img')?.naturalWidth === 120, null, { timeout: 15000 });
    // In the thread: the new version in both replies, the deleted one in neither.
    const widths = (reply) => reply.locator(`.pic-card[data-key="${redo}"] img`).evaluateAll((els) => els.map((i) => i.naturalWidth));
    await until(async () => (await widths(first)).join() === '120' && (await widths(second)).join() === '120', 'the rewritten picture in both replies', 15000);
    await until(async () => (await page.locator(`#thread .pic-card[data-key="${gone}"] img`).count()) === 0, 'the deleted picture gone from the thread', 15000);
    // The viewer of the gallery shows no deleted picture either.
    await page.click('#filePane .gallery-card[data-i="1"]');
    await page.click('#filePane .gallery-card[data-i="1"]');
    await page.waitForSelector('.viewer[data-state="done"]');
    await page.keyboard.press('ArrowLeft');
    await page.waitForSelector('.viewer[data-state="failed"]');
    await page.keyboard.press('Escape');
    await snapWide(page, 'files-gallery-deleted');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a rewritten HTML page loads behind the shown one and replaces it, the preview never blank', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const file = path.join(folder, 'live.html');
    fs.writeFileSync(file, '<!doctype html><html><body><h1>第一版</h1></body></html>');
    const { ctx, page, errors } = await open({ viewport: WIDE });
    await page.evaluate(([p, s]) => import('/files/files.js').then((f) => f.openFile(p, { session: s, slot: 1 })), [file, sid]);
    await page.waitForSelector('#filePane iframe.file-frame');
    const first = await page.evaluate(() => {
      const wrap = document.querySelector('#filePane .file-frame-wrap');
      wrap.dataset.mark = 'old';
      const f = wrap.querySelector('iframe');
      f.dataset.mark = 'old';
      // Every moment the preview shows no page is counted.
      window.__blank = 0;
      new MutationObserver(() => { if (!document.querySelector('#filePane .file-frame-wrap iframe.file-frame:not(.incoming)')) window.__blank++; })
        .observe(document.getElementById('filePane'), { subtree: true, childList: true, attributes: true });
      return f.getAttribute('src');
    });
    fs.writeFileSync(file, '<!doctype html><html><body><h1>第二版</h1></body></html>');
    await api.push({ blocks: [{ text: '网页改好了。' }] });
    await svc.cli(['send', sid, '改网页']);
    await svc.cli(['wait', sid, '--timeout', '60']);
    await page.waitForFunction(() => {
      const f = document.querySelector('#filePane .file-frame-wrap iframe.file-frame');
      return f && !f.dataset.mark && !f.classList.contains('incoming') && document.querySelectorAll('#filePane iframe.file-frame').length === 1;
    }, null, { timeout: 15000 });
    const now = await page.evaluate(() => ({ wrap: document.querySelector('#filePane .file-frame-wrap').dataset.mark || '',
      src: document.querySelector('#filePane iframe.file-frame').getAttribute('src'), blank: window.__blank }));
    assert.deepEqual([now.wrap, now.blank], ['old', 0], 'the preview was rebuilt or went blank');
    assert.notEqual(now.src, first, 'the new frame reads the new version');
    await snapWide(page, 'files-html-refreshed');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a preview follows its own session\'s rewrite after the conversation pane moved to another session', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const other = (await svc.cli(['new', api.workFolder('elsewhere'), '--model', 'sonnet', '--effort', 'high', '--title', '别的会话', '--skip-permissions', '你好'])).trim();
    await svc.cli(['wait', other, '--timeout', '60']);
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
    await page.evaluate((h) => { location.hash = h; }, `#${sid}`);
    await page.waitForSelector('#thread .turn');
    // As its pill opens it (the reply citing it may lie far up the conversation by now).
    await page.evaluate(({ file, id }) => import('/files/files.js').then((m) => m.openFile(file, { session: id, slot: 1, force: true })),
      { file: path.join(folder, 'a.txt'), id: sid });
    await page.waitForSelector('#filePane .file-code');
    const lines = (n) => Array.from({ length: n }, (_, i) => `第${i + 1}行`).join('\n') + '\n';
    const before = await page.textContent('#filePane .code-lines');
    await page.evaluate((id) => { location.hash = id; }, other);
    await page.waitForSelector('#title >> text=别的会话');
    await page.waitForSelector('#thread .turn');
    assert.equal(await page.textContent('#filePane .code-lines'), before, 'the preview stays with its file');
    await api.push({ blocks: [{ tool: 'Write', input: { file_path: path.join(folder, 'a.txt'), content: lines(7) } }] });
    await api.push({ blocks: [{ text: '写成七行了。' }] });
    await svc.cli(['send', sid, '写成七行']);
    await svc.cli(['wait', sid, '--timeout', '60']);
    await until(async () => (await page.textContent('#filePane .code-lines')) === '7 行', 'the preview shows the rewritten file', 15000);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('a rewritten file keeps the reader\'s place', () => {
  test('a long text scrolled down and across is redrawn where the reader left it', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const file = path.join(folder, 'log.txt');
    // Lines wide enough to scroll across.
    const text = (n) => `${Array.from({ length: n }, (_, i) => `第${i + 1}行：${'日志内容'.repeat(20)}`).join('\n')}\n`;
    fs.writeFileSync(file, text(300));
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
    await page.evaluate((h) => { location.hash = h; }, `#${sid}`);
    await page.waitForSelector('#thread .turn');
    await page.evaluate(({ file, id }) => import('/files/files.js').then((m) => m.openFile(file, { session: id, slot: 1, force: true })), { file, id: sid });
    await page.waitForSelector('#filePane .code-scroll');
    const place = () => page.evaluate(() => { const s = document.querySelector('#filePane .code-scroll'); return { top: s.scrollTop, left: s.scrollLeft }; });
    const want = await page.evaluate(() => {
      const s = document.querySelector('#filePane .code-scroll');
      s.scrollTop = Math.round((s.scrollHeight - s.clientHeight) / 2);
      s.scrollLeft = 200;
      return { top: s.scrollTop, left: s.scrollLeft };
    });
    assert.ok(want.top > 0 && want.left > 0, JSON.stringify(want));
    await api.push({ blocks: [{ tool: 'Write', input: { file_path: file, content: text(301) } }] });
    await api.push({ blocks: [{ text: '日志多了一行。' }] });
    await svc.cli(['send', sid, '再记一行']);
    await svc.cli(['wait', sid, '--timeout', '60']);
    await until(async () => (await page.textContent('#filePane .code-lines')) === '301 行', 'the preview shows the rewritten file', 20000);
    assert.deepEqual(await place(), want);
    await snapWide(page, 'files-refresh-keeps-place');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('an older check answering late', () => {
  test('does not bring back a file the newer check found gone, in the session view and the project tree', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    // [view, its tab, the request its check makes]
    const cases = [['session', '本会话', 'files'], ['tree', '项目目录', 'tree']];
    for (const [view, tab, action] of cases) {
      const work = api.workFolder(`files-late-${view}`);
      await api.push({ blocks: [{ tool: 'Write', input: { file_path: path.join(work, 'keep.txt'), content: '留\n' } }] });
      await api.push({ blocks: [{ tool: 'Write', input: { file_path: path.join(work, 'gone.txt'), content: '删\n' } }] });
      await api.push({ blocks: [{ text: '两个都写好了。' }] });
      const own = (await svc.cli(['new', work, '--model', 'sonnet', '--effort', 'high', '--title', `迟到的回答 ${view}`, '--skip-permissions', '写两个'])).trim();
      await svc.cli(['wait', own, '--timeout', '60']);
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
      await page.evaluate((h) => { location.hash = h; }, `#${own}`);
      await page.waitForSelector('#thread .reply >> text=两个都写好了。');
      await page.click('#files');
      await page.locator('#filePane .file-tab', { hasText: tab }).click();
      const gone = page.locator('#filePane .file-row[data-file-path$="gone.txt"]');
      await gone.waitFor();
      // The first check's request is answered with what the host says now, but only when the test lets it.
      let held = null;
      let release;
      const out = new Promise((r) => { release = r; });
      await page.route((u) => u.pathname.endsWith(`/api/sessions/${own}/${action}`), async (r) => {
        if (held) return r.continue();
        held = 'asked';
        const answer = await r.fetch();
        held = 'answered';
        await out;
        await r.fulfill({ response: answer });
      });
      const turn = async (say, reply) => {
        await api.push({ blocks: [{ text: reply }] });
        await svc.cli(['send', own, say]);
        await svc.cli(['wait', own, '--timeout', '60']);
      };
      await turn('看一眼', '看过了。');
      await until(() => held === 'answered', `${view}: the first check answered`, 20000);
      fs.rmSync(path.join(work, 'gone.txt'));
      await turn('删掉一个', '删掉了。');
      await gone.waitFor({ state: 'detached', timeout: 20000 });
      release();
      // Long enough for the late answer to be drawn, were it taken.
      await page.waitForTimeout(1500);
      assert.equal(await gone.count(), 0, `${view}: the late answer is dropped`);
      assert.equal(await page.locator('#filePane .file-row[data-file-path$="keep.txt"]').count(), 1, view);
      if (view === 'tree') await snapWide(page, 'files-late-check-tree');
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });
});

describe('the thread beside the pane', () => {
  // A reply long enough to scroll with a file cited a few paragraphs before
  // its end, so the preview opening beside the thread narrows it and every
  // line above and below the pill rewraps.
  let longSid = '';
  async function openLong(viewport) {
    if (!longSid) {
      const para = (i) => `第 ${i} 段：${'这一段写得足够长，窄一点的栏里会多折一行或两行。'.repeat(4)}`;
      const paras = Array.from({ length: 30 }, (_, i) => para(i + 1));
      paras.splice(20, 0, `中间看这个文件 \`${folder}/a.txt\`，再往下还有几段。`);
      await api.push({ blocks: [{ text: paras.join('\n\n') }] });
      longSid = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '长回复', '写一段长的'])).trim();
      await svc.cli(['wait', longSid, '--timeout', '60']);
    }
    const got = await pairedPage(browser, svc, { viewport });
    await got.page.evaluate((h) => { location.hash = h; }, `#${longSid}`);
    await got.page.waitForSelector(pill('a.txt'));
    return got;
  }
  const pillTop = (page) => page.$eval(pill('a.txt'), (el) => Math.round(el.getBoundingClientRect().top));
  const room = (page) => page.evaluate(() => { const s = document.getElementById('thread').parentElement; return s.scrollHeight - s.clientHeight - s.scrollTop; });
  const replyHeight = (page) => page.$eval('#thread .turn:last-child .reply', (el) => el.getBoundingClientRect().height);

  // Shown at the end (pinned), and scrolled up by the wheel so the pill sits
  // mid-screen: the pill keeps its place either way, and a view that was
  // pinned lets go of the bottom, which the rewrapped lines below the pill
  // pushed far away.
  for (const { name, scrollUp } of [
    { name: 'at the end of the thread', scrollUp: 0 },
    { name: 'scrolled up', scrollUp: 300 },
  ]) {
    test(`a clicked file pill stays where it was while the preview opens, ${name}`, async (t) => {
      if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
      const { ctx, page, errors } = await openLong(WIDE);
      await until(async () => (await room(page)) < 2, 'the long reply is shown at its end');
      if (scrollUp) {
        await page.mouse.move(500, 400);
        await page.mouse.wheel(0, -scrollUp);
        await until(async () => (await room(page)) >= scrollUp - 2, 'the wheel scrolled up');
        await page.waitForTimeout(300);
      }
      const before = await pillTop(page);
      const lines = await replyHeight(page);
      await page.click(pill('a.txt'));
      await page.waitForSelector('#filePane[data-kind="file"] .pane-name');
      // Past the pane's entrance and the reflow guard.
      await page.waitForTimeout(700);
      const grown = await replyHeight(page);
      assert.ok(grown > lines + 40, `the narrower thread rewraps (${lines} → ${grown} px)`);
      const now = await pillTop(page);
      assert.ok(Math.abs(now - before) <= 2, `the pill moved from ${before} to ${now} px`);
      const left = await room(page);
      assert.ok(left >= 140, `the pill ended ${left} px from the bottom`);
      // Far from the bottom the view is no longer pinned: the way back shows.
      await page.waitForSelector('.to-end:not([hidden])', { timeout: 2000 });
      await snapWide(page, `files-pill-kept-${scrollUp ? 'up' : 'end'}`);
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }
});

// Last: its new session would change the counts the lists above show.
describe('pictures of the conversation', () => {
  test('a picture the user sent downloads with a ticket asked anew when its first one is gone', async (t) => {
    if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const id = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '附图会话', '--skip-permissions', '看图'])).trim();
    await svc.cli(['wait', id, '--timeout', '60']);
    prependTurns(api, id, 1);
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
    await page.evaluate((h) => { location.hash = h; }, `#${id}`);
    await page.waitForSelector('#thread .said .pic-card[data-state="done"]', { timeout: 20000 });
    await page.click('#thread .said .pic-card');
    await page.waitForSelector('#filePane[data-kind="gallery"] .gallery-card[data-state="done"]');
    // The host no longer knows the first ticket the download is given.
    const asked = [];
    let refused = 0;
    await page.route('**/file/**', (r) => {
      const u = new URL(r.request().url());
      if (u.searchParams.get('download') !== '1') return r.continue();
      asked.push(u.pathname);
      if (refused++) return r.continue();
      return r.fulfill({ status: 404, contentType: 'application/json', body: '{"ok":false,"error":"not found"}' });
    });
    const download = page.waitForEvent('download', { timeout: 10000 });
    await page.click('#filePane .file-more');
    await page.click('.pop-item >> text=下载文件');
    const d = await download;
    assert.match(d.suggestedFilename(), /\.png$/);
    assert.equal(asked.length, 2, `a second ticket was asked: ${asked.join(', ')}`);
    assert.notEqual(asked[0], asked[1]);
    await snapWide(page, 'files-said-picture-download');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
