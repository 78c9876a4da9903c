// Files in a phone shell against the real service and Claude Code: a
// download goes to the shell's save ("正在下载…", then "已保存到相册" for a
// picture or "已保存文件"), a ticket the host forgot is renewed once, an
// older shell without saving falls back to the share sheet or says to
// update; documents open in the system previewer once per version; a
// browser whose login lapsed renews it during a download; the HarmonyOS
// shell decodes one picture and sends two files at a time and gives up a
// file it cannot read in 15 s. On a phone a swipe right steps back through
// the files pane before it pulls the side bar in.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { gradientPng } from './pictures.mjs';
import { PHONE, WIDE, pairedPage, shots, until } from './service.mjs';

const stub = path.join(path.dirname(new URL(import.meta.url).pathname), 'phone_shell_stub.js');
const env = {};
let api; let svc; let browser; let sid; let folder;
const DOC = Buffer.alloc(4 * 1024 * 1024, 3);

before(async () => {
  Object.assign(env, await startClaudeStack());
  ({ api, svc, browser } = env);
  if (!api) return;
  folder = api.workFolder('phone-files');
  fs.writeFileSync(path.join(folder, 'notes.txt'), '第一行\n第二行\n');
  fs.writeFileSync(path.join(folder, 'pic.png'), gradientPng(64, 48));
  fs.writeFileSync(path.join(folder, 'report.docx'), DOC);
  fs.writeFileSync(path.join(folder, 'credentials.json'), '{}\n');
  await api.setDefault({ blocks: [{ text: '文件都在这里。' }] });
  sid = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '手机文件', '--skip-permissions', '看看文件'])).trim();
  await svc.cli(['wait', sid, '--timeout', '60']);
});
after(() => stopClaudeStack(env));

// The page as it stands, at the phone's size and at a wide window's.
async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  const size = page.viewportSize();
  for (const [label, vp] of [['phone', PHONE], ['wide', WIDE]]) {
    await page.setViewportSize(vp);
    await page.waitForTimeout(250);
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await page.screenshot({ path: path.join(shots, `${name}-${label}.png`) });
  }
  await page.setViewportSize(size);
}

// A page of the phone shell (`knobs` are the stub's switches), paired and on the session.
async function phonePage(knobs = {}, viewport = PHONE) {
  const ctx = await browser.newContext({ viewport, hasTouch: true, isMobile: viewport === PHONE });
  await ctx.addInitScript((k) => { Object.assign(window, k); localStorage.setItem('vesk.checked', '1'); }, knobs);
  await ctx.addInitScript({ path: stub });
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${svc.base}/pair.html`);
  await page.waitForSelector('#pair.ready');
  await page.fill('#code', await svc.code());
  await page.click('button[type=submit]');
  await page.waitForURL(`${svc.base}/`);
  await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
  await page.evaluate((h) => { location.hash = h; }, `#${sid}`);
  await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, sid);
  return { ctx, page, errors };
}
const openFile = (page, name) => page.evaluate(async (x) => (await import('/files/files.js')).openFile(x.path, { session: x.sid, slot: 1, force: true }),
  { path: path.join(folder, name), sid });
const toastText = (page) => page.evaluate(() => (document.getElementById('toast')?.classList.contains('show') ? document.getElementById('toast').textContent : ''));
const shellFiles = (page) => page.evaluate(() => window.__shellFiles.map(({ act, url, name, mime, status, size }) => ({ act, url, name, mime, status, size })));
async function download(page) {
  await page.click('#filePane .file-more');
  await page.click('.pop-item >> text=下载文件');
}

describe('phone shells', () => {
  test('a download goes to the shell\'s save: 正在下载…, 已保存文件 or 已保存到相册; a forgotten ticket is renewed once; a cancellation says nothing', async (t) => {
    if (!api) return t.skip('Claude Code or vesk_fake_messages is missing');
    const { ctx, page, errors } = await phonePage({ __shellSave: true, __shellHold: true });
    await openFile(page, 'notes.txt');
    await page.waitForSelector('#filePane .file-code');
    await download(page);
    await until(async () => (await toastText(page)) === '正在下载…', 'the notice while the shell saves');
    await shot(page, 'phone-save-downloading');
    await until(() => page.evaluate(() => window.__shellWaiting), 'the shell saving');
    await page.evaluate(() => window.__shellRelease());
    await until(async () => (await toastText(page)) === '已保存文件', 'the saved notice');
    await shot(page, 'phone-save-saved');
    let [call] = await shellFiles(page);
    assert.equal(call.name, 'notes.txt');
    assert.equal(call.status, 200);
    assert.equal(call.size, Buffer.byteLength('第一行\n第二行\n'));
    assert.match(call.url, new RegExp(`^${svc.base}/h/1/file/[^/?]+$`), 'the absolute ticket address, nothing added');

    // A ticket the host no longer knows: the shell's fetch fails with 404,
    // the page asks for a new ticket and hands that over once.
    await page.evaluate(async () => {
      window.__shellHold = false;
      const vw = (await import('/files/files.js')).paneState().viewing;
      vw.data.ticket = 'gone-ticket';
      vw.ticketAt = Date.now();
    });
    await download(page);
    await until(async () => (await toastText(page)) === '已保存文件', 'saved with the renewed ticket');
    const renewed = (await shellFiles(page)).slice(1);
    assert.deepEqual(renewed.map((c) => c.status), [404, 200]);
    assert.match(renewed[0].url, /\/file\/gone-ticket$/);
    assert.doesNotMatch(renewed[1].url, /gone-ticket/);

    // A picture from the viewer goes to the album, without its preview query.
    await page.evaluate(async (x) => (await import('/files/files.js')).openImages([x.path], 0, { session: x.sid, slot: 1 }),
      { path: path.join(folder, 'pic.png'), sid });
    await page.waitForSelector('.viewer[data-state="done"]');
    await page.click('.viewer .file-more');
    await page.click('.pop-item >> text=下载文件');
    await until(async () => (await toastText(page)) === '已保存到相册', 'a picture saved to the album');
    // The notice shows over the viewer.
    assert.ok(await page.evaluate(() => {
      const r = document.getElementById('toast').getBoundingClientRect();
      return !!document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest('#toast');
    }), 'the notice is not under the viewer');
    await shot(page, 'phone-save-album');
    call = (await shellFiles(page)).at(-1);
    assert.equal(call.mime, 'image/png');
    assert.match(call.url, /\/h\/1\/file\/[^/?]+$/);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.viewer', { state: 'detached' });

    // Cancelled in the shell: the notice goes, nothing else shows.
    await page.evaluate(() => { window.__saveAnswer = 'cancelled'; window.__shellHold = true; });
    await download(page);
    await until(async () => (await toastText(page)) === '正在下载…', 'the notice again');
    await until(() => page.evaluate(() => window.__shellWaiting), 'the shell saving again');
    await page.evaluate(() => window.__shellRelease());
    await until(async () => (await toastText(page)) === '', 'the notice hidden after the cancellation');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('an older shell without saving: the share sheet with the file, else "请更新 Vesk 应用"', async (t) => {
    if (!api) return t.skip('Claude Code or vesk_fake_messages is missing');
    const { ctx, page, errors } = await phonePage();
    await openFile(page, 'notes.txt');
    await page.waitForSelector('#filePane .file-code');
    await download(page);
    await until(async () => (await toastText(page)).includes('当前版本暂不支持直接下载，请更新 Vesk 应用'), 'the update advice');
    assert.match(await toastText(page), /无法下载文件/);
    await shot(page, 'phone-save-older-shell');
    // With a browser share sheet that takes files, the file goes there.
    await page.evaluate(() => {
      window.__shared = [];
      navigator.canShare = (d) => Array.isArray(d?.files);
      navigator.share = async (d) => { for (const f of d.files) window.__shared.push({ name: f.name, text: await f.text() }); };
    });
    await download(page);
    await until(() => page.evaluate(() => window.__shared.length === 1), 'the file shared');
    assert.deepEqual(await page.evaluate(() => window.__shared), [{ name: 'notes.txt', text: '第一行\n第二行\n' }]);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a document opens in the system previewer once per version: loading, opened, cancelled, failed, each with its way on', async (t) => {
    if (!api) return t.skip('Claude Code or vesk_fake_messages is missing');
    const { ctx, page, errors } = await phonePage({ __shellPreview: true, __shellHold: true });
    await openFile(page, 'report.docx');
    const line = page.locator('#filePane .system-preview-line');
    await until(async () => /^正在加载 (<0\.1|\d\.\d) \/ 4\.0 MB$/.test(await line.textContent().catch(() => '')), 'the loading line with the sizes');
    const box = await line.boundingBox();
    assert.ok(box && box.y + box.height <= page.viewportSize().height, 'the loading line is on screen');
    await shot(page, 'phone-preview-loading');
    await until(() => page.evaluate(() => window.__shellWaiting), 'the previewer loading');
    await page.evaluate(() => window.__shellRelease());
    const note = page.locator('#filePane .blank');
    await note.locator('text=已在系统预览中打开').waitFor();
    assert.match(await note.textContent(), /report\.docx/);
    await shot(page, 'phone-preview-opened');
    let calls = await shellFiles(page);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].size, DOC.length);
    assert.equal(calls[0].name, 'report.docx');
    // The same version opened again is not asked for again.
    await openFile(page, 'report.docx');
    await note.locator('text=已在系统预览中打开').waitFor();
    assert.equal((await shellFiles(page)).length, 1);
    // "再次打开" asks again; a cancellation offers the previewer, a failure "重试".
    await page.evaluate(() => { window.__shellHold = false; window.__previewAnswer = 'cancelled'; });
    await note.locator('.blank-act', { hasText: '再次打开' }).click();
    await note.locator('text=已取消预览').waitFor();
    await page.evaluate(() => { window.__previewAnswer = ''; window.__previewFail = '预览服务不可用'; });
    await note.locator('.blank-act', { hasText: '用系统预览打开' }).click();
    await note.locator('text=预览服务不可用').waitFor();
    assert.equal(await note.locator('.blank-act').textContent(), '重试');
    await shot(page, 'phone-preview-failed');
    await page.evaluate(() => { window.__previewFail = ''; });
    await note.locator('.blank-act', { hasText: '重试' }).click();
    await note.locator('text=已在系统预览中打开').waitFor();
    calls = await shellFiles(page);
    assert.equal(calls.length, 4);
    assert.ok(calls.every((c) => c.status === 200));
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('HarmonyOS: one picture decoded at a time, two files sent at a time; a file not read in 15 s is given up', async (t) => {
    if (!api) return t.skip('Claude Code or vesk_fake_messages is missing');
    const { ctx, page, errors } = await phonePage({ __shellKind: 'harmony' });
    // Decodes are counted and made slow enough to overlap; a file named
    // stall.png never hands its bytes over, as a stuck system picker may.
    await page.evaluate(() => {
      const d = (window.__decodes = { now: 0, most: 0 });
      const real = window.createImageBitmap.bind(window);
      window.createImageBitmap = async (...a) => {
        d.now++; d.most = Math.max(d.most, d.now);
        try { await new Promise((r) => setTimeout(r, 150)); return await real(...a); } finally { d.now--; }
      };
      const bytes = Blob.prototype.arrayBuffer;
      Blob.prototype.arrayBuffer = function () { return this.name === 'stall.png' ? new Promise(() => {}) : bytes.call(this); };
    });
    // The host's answers wait until the test lets them go.
    const held = [];
    let most = 0;
    // Each upload names itself to the shell's web view with an upload id.
    const uploadPath = `/api/sessions/${encodeURIComponent(sid)}/upload`;
    await page.route((u) => u.pathname.endsWith(uploadPath) && /^\d+-\d+$/.test(u.searchParams.get('uploadId') || ''),
      (route) => { held.push(route); most = Math.max(most, held.length); });
    await page.click('#clip');
    const pics = ['a', 'b', 'c', 'd'].map((n, i) => ({ name: `${n}.png`, mimeType: 'image/png', buffer: gradientPng(40 + i, 30) }));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="album"]')]);
    await chooser.setFiles(pics);
    await until(() => held.length >= 2, 'two uploads under way');
    await page.waitForTimeout(1500);
    assert.equal(held.length, 2, 'the others wait');
    // Let each go as it comes: the next one starts only then.
    for (let released = 0; released < 4; released++) {
      await until(() => held.length > 0, 'an upload to let go');
      await held.shift().continue();
      await page.waitForTimeout(300);
    }
    await until(async () => (await page.$$('.in-pic.pic.done')).length === 4, 'all four pictures sent', 30000);
    assert.equal(most, 2, 'never more than two uploads at once');
    assert.equal(await page.evaluate(() => window.__decodes.most), 1, 'never more than one decode at once');
    assert.equal(fs.readdirSync(path.join(svc.home, 'uploads', sid)).length, 4);
    await page.unroute(`**/api/sessions/${encodeURIComponent(sid)}/upload`);

    // A file whose bytes never come.
    await page.click('#clip');
    const [again] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="file"]')]);
    await again.setFiles({ name: 'stall.png', mimeType: 'image/png', buffer: gradientPng(30, 30) });
    await until(async () => (await toastText(page)).includes('读取附件超时，请重试'), 'the read given up', 30000);
    assert.match(await toastText(page), /无法上传附件/);
    await shot(page, 'harmony-read-timeout');
    assert.equal(fs.readdirSync(path.join(svc.home, 'uploads', sid)).length, 4, 'nothing more reached the host');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
  test('HarmonyOS: hiding the page stops its uploads; the pictures stay and go again on 重试', async (t) => {
    if (!api) return t.skip('Claude Code or vesk_fake_messages is missing');
    const { ctx, page, errors } = await phonePage({ __shellKind: 'harmony' });
    const dir = path.join(svc.home, 'uploads', sid);
    const before = fs.existsSync(dir) ? fs.readdirSync(dir).length : 0;
    const uploadPath = `/api/sessions/${encodeURIComponent(sid)}/upload`;
    const held = [];
    const failed = [];
    page.on('requestfailed', (r) => { if (new URL(r.url()).pathname.endsWith(uploadPath)) failed.push(r.failure()?.errorText); });
    const isUpload = (u) => u.pathname.endsWith(uploadPath);
    await page.route(isUpload, (route) => held.push(route));
    await page.click('#clip');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.attach-item[data-kind="album"]')]);
    await chooser.setFiles(['e', 'f'].map((n, i) => ({ name: `${n}.png`, mimeType: 'image/png', buffer: gradientPng(50 + i, 30) })));
    await until(() => held.length === 2, 'both uploads under way');
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: true })));
    await until(() => failed.length === 2, 'both requests taken back');
    await until(async () => (await page.$$('.in-pic.pic.error')).length === 2, 'both pictures waiting for a retry');
    // Each pill says "重传" where it can be seen: within the overlay that draws the pills.
    const marks = await page.$$eval('.input-marks .tok.error .tok-retry', (els) => els.map((el) => {
      const r = el.getBoundingClientRect();
      const o = el.closest('.input-marks').getBoundingClientRect();
      return { text: el.textContent, inside: r.width > 0 && r.top >= o.top && r.bottom <= o.bottom && r.left >= o.left && r.right <= o.right };
    }));
    assert.deepEqual(marks, [{ text: '重传', inside: true }, { text: '重传', inside: true }]);
    await shot(page, 'harmony-page-hidden');
    await page.unroute(isUpload);
    for (let n = 0; n < 2; n++) await page.click('.in-pic.error .in-pic-retry');
    await until(async () => (await page.$$('.in-pic.pic.done')).length === 2, 'both sent on the retry', 30000);
    assert.equal(fs.readdirSync(dir).length, before + 2);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('pinch zoom', () => {
  test('the shell lets the page be pinched only while a file preview shows in the pane', async (t) => {
    if (!api) return t.skip('Claude Code or vesk_fake_messages is missing');
    const { ctx, page, errors } = await phonePage();
    const zoomable = () => page.evaluate(() => window.__zoomable.at(-1) ?? null);
    for (const [what, act, want] of [
      ['the list', async () => { await page.click('#files'); await page.click('#filePane >> text=项目目录'); }, false],
      ['a text preview', () => page.click('#filePane .file-row[data-file-path$="notes.txt"]'), true],
      ['back on the list', () => page.click('#filePane .pane-back'), false],
      ['the preview again', () => page.click('#filePane .file-row[data-file-path$="notes.txt"]'), true],
      ['the pane closed', () => page.evaluate(async () => (await import('/core/bus.js')).call('files.closePane')), false],
    ]) {
      await act();
      await until(async () => !!(await zoomable()) === want, `${what}: zoomable ${want}`, 5000)
        .catch(async (e) => { throw new Error(`${e.message}, told ${JSON.stringify(await page.evaluate(() => window.__zoomable))}`); });
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('swipes', () => {
  // Slowly (no fling), so that only how far the finger went decides.
  test('a swipe right steps back through the full-screen files pane, then opens the side bar; a swipe left closes it', async (t) => {
    if (!api) return t.skip('Claude Code or vesk_fake_messages is missing');
    const { ctx, page, errors } = await phonePage();
    const cdp = await ctx.newCDPSession(page);
    const touch = (type, x) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y: 420 }] });
    const swipe = async (from, to) => {
      await touch('touchStart', from);
      const steps = 8;
      for (let i = 1; i <= steps; i++) {
        await touch('touchMove', from + ((to - from) * i) / steps);
        await page.waitForTimeout(40);
      }
      await page.waitForTimeout(150);
      await touch('touchEnd');
    };
    const where = () => page.evaluate(() => {
      const pane = document.getElementById('filePane');
      return { pane: pane.hidden ? '' : pane.dataset.kind, side: document.getElementById('app').classList.contains('menu') };
    });
    // Clicks, not taps: a tap held long on a busy machine selects text, which no swipe starts from.
    await page.click('#files');
    await page.click('#filePane >> text=项目目录');
    await page.click('#filePane .file-row[data-file-path$="notes.txt"]');
    await page.waitForSelector('#filePane[data-kind="file"] .file-body');
    // A quarter of the width steps back inside the pane (past 22 %), not out of it (35 %).
    for (const [what, from, to, want] of [
      ['back from the preview to the list', 60, 160, { pane: 'files', side: false }],
      ['the list kept by a short swipe', 60, 160, { pane: 'files', side: false }],
      ['back from the list to the conversation', 60, 300, { pane: '', side: false }],
      ['the side bar pulled in', 60, 300, { pane: '', side: true }],
      ['the side bar pushed away', 370, 80, { pane: '', side: false }],
    ]) {
      await swipe(from, to);
      await page.waitForTimeout(450);
      await until(async () => JSON.stringify(await where()) === JSON.stringify(want), `${what}: ${JSON.stringify(want)}`, 5000)
        .catch(async (e) => { throw new Error(`${e.message}, now ${JSON.stringify(await where())}`); });
      if (want.side) await page.screenshot({ path: path.join(shots, 'phone-swipe-side-phone.png') });
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('a swipe over a preview that arrives meanwhile', () => {
  // The finger lands on the loading placeholder; the answer replaces it
  // under the finger, and the rest of the swipe goes to the removed node.
  test('the swipe still steps back to the list', async (t) => {
    if (!api) return t.skip('Claude Code or vesk_fake_messages is missing');
    const { ctx, page, errors } = await phonePage();
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/sessions/*/file', async (r) => { await held; await r.continue(); });
    const cdp = await ctx.newCDPSession(page);
    const touch = (type, x) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y: 420 }] });
    await page.click('#files');
    await page.click('#filePane >> text=项目目录');
    await page.click('#filePane .file-row[data-file-path$="notes.txt"]');
    await page.waitForSelector('#filePane[data-kind="file"] .file-body');
    await touch('touchStart', 60);
    for (let i = 1; i <= 4; i++) { await touch('touchMove', 60 + i * 12); await page.waitForTimeout(40); }
    release();
    await page.waitForSelector('#filePane[data-kind="file"] .file-body .file-code');
    for (let i = 5; i <= 8; i++) { await touch('touchMove', 60 + i * 12.5); await page.waitForTimeout(40); }
    await page.waitForTimeout(150);
    await touch('touchEnd');
    await until(() => page.evaluate(() => document.getElementById('filePane').dataset.kind === 'files'), 'back on the list');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('swipes under a layer', () => {
  // A window over the conversation keeps the swipe: the side bar stays shut
  // behind it. Touch events of the page's own (a browser's back gesture
  // would leave the page).
  test('a swipe right over the settings window leaves the side bar closed', async (t) => {
    if (!api) return t.skip('Claude Code or vesk_fake_messages is missing');
    const { ctx, page, errors } = await phonePage();
    await page.evaluate(async () => (await import('/core/bus.js')).call('settings.open', 'general'));
    await page.waitForSelector('#settings:not([hidden])');
    const out = await page.evaluate(async () => {
      const el = document.getElementById('settingsPage');
      const at = (x) => new Touch({ identifier: 1, target: el, clientX: x, clientY: 420 });
      const send = (type, x) => el.dispatchEvent(new TouchEvent(type, { bubbles: true, cancelable: true,
        touches: type === 'touchend' ? [] : [at(x)], changedTouches: [at(x)] }));
      const pause = () => new Promise((r) => setTimeout(r, 30));
      send('touchstart', 60);
      for (let x = 90; x <= 330; x += 30) { send('touchmove', x); await pause(); }
      const moved = document.getElementById('splitStage').style.transform;
      send('touchend', 330);
      await new Promise((r) => setTimeout(r, 500));
      return { moved, side: document.getElementById('app').classList.contains('menu') };
    });
    assert.deepEqual(out, { moved: '', side: false });
    await page.screenshot({ path: path.join(shots, 'phone-swipe-settings-phone.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('the host\'s own window', () => {
  // A file window of a file this computer's host refuses (a protected
  // name): trying again cannot help, opening it on the computer can.
  test('a file window refused on its own host offers "在电脑上打开", not "重试"', async (t) => {
    if (!api) return t.skip('Claude Code or vesk_fake_messages is missing');
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
    // The host's own application, as far as opening local files goes.
    await ctx.addInitScript(() => Object.defineProperty(window, 'veskShell', { value: Object.freeze({ kind: 'linux', pairCode: async () => '' }) }));
    const reveals = [];
    await ctx.route('**/api/sessions/*/reveal', (r) => { reveals.push(JSON.parse(r.request().postData())); r.fulfill({ json: { ok: true } }); });
    const url = await page.evaluate(async (x) => (await import('/files/files_core.js')).buildFilePopoutUrl(x),
      { path: path.join(folder, 'credentials.json'), sid, slot: 1, name: 'credentials.json' });
    const win = await ctx.newPage();
    await win.goto(`${svc.base}${url}`);
    const note = win.locator('#filePane .blank');
    await note.locator('text=文件受保护，无法查看').waitFor({ timeout: 20000 });
    assert.equal(await note.locator('.blank-title').textContent(), '无法打开文件');
    assert.deepEqual(await note.locator('.blank-act').allTextContents(), ['在电脑上打开']);
    await shot(win, 'file-window-refused-here');
    assert.deepEqual(reveals, [], 'nothing opens before it is asked for');
    await note.locator('.blank-act').click();
    await until(() => reveals.length === 1, 'opened on the computer');
    assert.deepEqual(reveals[0], { path: path.join(folder, 'credentials.json'), mode: 'open' });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('browsers', () => {
  test('a download whose login lapsed renews it and fetches once more', async (t) => {
    if (!api) return t.skip('Claude Code or vesk_fake_messages is missing');
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
    await page.evaluate((h) => { location.hash = h; }, `#${sid}`);
    await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, sid);
    await openFile(page, 'notes.txt');
    await page.waitForSelector('#filePane .file-code');
    const seen = [];
    page.on('response', (r) => { const u = new URL(r.url()); if (u.pathname.includes('/file/') || u.pathname.includes('login')) seen.push(`${r.status()} ${u.pathname.replace(/\/file\/[^/]+/, '/file/T')}${u.search}`); });
    await ctx.clearCookies();
    const got = page.waitForEvent('download');
    await download(page);
    const d = await got;
    assert.equal(d.suggestedFilename(), 'notes.txt');
    assert.equal(fs.readFileSync(await d.path(), 'utf8'), '第一行\n第二行\n');
    const files = seen.filter((s) => s.includes('/file/T'));
    assert.deepEqual(files.map((s) => s.split(' ')[0]), ['401', '200'], seen.join(', '));
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
