// The files pane with two sessions in two folders of one host, on the real
// service and the real Claude Code: a project file shown in the pane is read
// again only for turns of the sessions whose folder holds it, moves to its
// own window, files named in a previewed document stay in the pane where
// files open in windows, and the files button is absent where a pane shows
// no conversation of its own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { gradientPng } from './pictures.mjs';
import { PHONE, WIDE, pairedPage, shots, snapWide, until } from './service.mjs';

let api; let svc; let browser; let mine; let other; let folder; let elsewhere;
const env = {};

before(async () => {
  Object.assign(env, await startClaudeStack());
  ({ api, svc, browser } = env);
  if (!api) return;
  folder = api.workFolder('proj');
  elsewhere = api.workFolder('apart');
  fs.writeFileSync(path.join(folder, 'plan.txt'), '一\n二\n');
  fs.writeFileSync(path.join(folder, 'shot.png'), gradientPng(120, 80));
  fs.writeFileSync(path.join(folder, 'page.html'), '<!doctype html><html><body><h1>页面</h1></body></html>');
  fs.writeFileSync(path.join(folder, 'guide.md'), `# 指南\n\n细节见 \`${folder}/plan.txt\`。\n`);
  await api.setDefault({ blocks: [{ text: '好的' }] });
  await api.push({ blocks: [{ text: `计划在 \`${folder}/plan.txt\`。` }] });
  mine = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', '项目会话', '--skip-permissions', '看看计划'])).trim();
  await svc.cli(['wait', mine, '--timeout', '60']);
  other = (await svc.cli(['new', elsewhere, '--model', 'sonnet', '--effort', 'high', '--title', '别处会话', '--skip-permissions', '你好'])).trim();
  await svc.cli(['wait', other, '--timeout', '60']);
});
after(() => stopClaudeStack(env));

const skip = (t) => { if (api) return false; t.skip('Claude Code is not installed (run scripts/setup.sh)'); return true; };

async function open(viewport = WIDE, sid = mine) {
  const got = await pairedPage(browser, svc, { viewport });
  await got.page.evaluate((h) => { location.hash = h; }, `#${sid}`);
  await got.page.waitForSelector('#thread .turn');
  return got;
}

// plan.txt of the project folder, entered from the recent view.
async function openProjectFile(page) {
  await page.click('#files');
  await page.click('#filePane .file-tab >> text=全部最近');
  await page.click(`#filePane .file-row.is-dir[data-file-path="${folder}"]`);
  await page.click('#filePane .file-row[data-file-path$="/plan.txt"]');
  await page.waitForSelector('#filePane[data-kind="file"] .file-code');
}

describe('a project file in the pane', () => {
  test('is read again after a turn of a session in its folder, not after one elsewhere on its host', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    await openProjectFile(page);
    assert.equal(await page.textContent('#filePane .code-lines'), '2 行');
    const asked = [];
    page.on('request', (q) => { if (new URL(q.url()).pathname.endsWith('/api/files/open')) asked.push(q.url()); });
    // Rewritten behind the page's back: only a check would see it.
    fs.writeFileSync(path.join(folder, 'plan.txt'), '一\n二\n三\n');
    await svc.cli(['send', other, '别处的事']);
    await svc.cli(['wait', other, '--timeout', '60']);
    // Past the check's delay and a deferral or two.
    await page.waitForTimeout(2500);
    assert.deepEqual(asked, [], 'a turn in another folder leaves the file alone');
    assert.equal(await page.textContent('#filePane .code-lines'), '2 行');
    await svc.cli(['send', mine, '项目里的事']);
    await svc.cli(['wait', mine, '--timeout', '60']);
    await until(async () => (await page.textContent('#filePane .code-lines')) === '3 行', 'the file read again after a turn in its folder', 15000);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('from a host too old to open it says so, rather than that it is gone', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    // An old host knows no such route: a bare 404.
    await page.route((u) => u.pathname.endsWith('/api/files/open'), (r) => r.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found' }));
    await page.click('#files');
    await page.click('#filePane .file-tab >> text=全部最近');
    await page.click(`#filePane .file-row.is-dir[data-file-path="${folder}"]`);
    await page.click('#filePane .file-row[data-file-path$="/plan.txt"]');
    await page.locator('#filePane .blank', { hasText: '该电脑上的 Vesk 版本较旧，暂不支持打开此文件，请更新后重试' }).waitFor({ timeout: 10000 });
    assert.equal(await page.evaluate(() => document.getElementById('toast')?.textContent || ''), '');
    await snapWide(page, 'files-follow-root-old-host');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('moves to its own window, which reads it through its folder', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    await openProjectFile(page);
    const win = ctx.waitForEvent('page');
    await page.click('#filePane .pane-head button[title="在新窗口打开"]');
    const w = await win;
    await w.waitForSelector('#filePane .file-code, #filePane .blank', { timeout: 15000 });
    assert.equal(await w.locator('#filePane .file-code').count(), 1, await w.textContent('#filePane'));
    assert.equal(await w.title(), 'plan.txt — Vesk');
    await until(async () => (await page.evaluate(() => document.getElementById('filePane').hidden)), 'the pane closes once the window opened');
    await w.screenshot({ path: path.join(shots, 'files-follow-root-window.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('where files open in windows', () => {
  test('a file named in a previewed document opens in the pane, a step back from it', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    await page.evaluate(() => localStorage.setItem('vesk.fileOpenTarget', 'window'));
    let windows = 0;
    ctx.on('page', () => { windows++; });
    await page.evaluate(async ([x, s]) => (await import('/files/files.js')).openFile(x, { session: s, force: true }), [`${folder}/guide.md`, mine]);
    await page.waitForSelector('#filePane .file-md h1');
    await page.click(`#filePane .file-md .ref[data-path="${folder}/plan.txt"]`);
    await until(async () => (await page.textContent('#filePane .pane-name')) === 'plan.txt', 'plan.txt in the pane');
    assert.equal(await page.getAttribute('#filePane .pane-back', 'title'), '返回上一页');
    assert.equal(windows, 0, 'no window opened');
    await snapWide(page, 'files-follow-doc-ref');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('where files open in windows, on the host\'s own screen', () => {
  // A name without an extension is taken for a folder, which the host's
  // own file manager opens: no window of its own. A file still gets one.
  test('a folder goes to the host\'s file manager with no window; a file opens one', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
    await ctx.addInitScript(() => { window.veskShell = { kind: 'linux', pairCode: () => Promise.resolve('') }; });
    await page.evaluate(() => { localStorage.setItem('vesk.checked', '1'); localStorage.setItem('vesk.fileOpenTarget', 'window'); });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await page.evaluate((h) => { location.hash = h; }, `#${mine}`);
    await page.waitForSelector('#thread .turn');
    const reveals = [];
    // The host would open its file manager; here the request is only noted.
    await page.route('**/api/sessions/*/reveal', (r) => { reveals.push(JSON.parse(r.request().postData() || '{}')); return r.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' }); });
    const windows = [];
    ctx.on('page', (w) => windows.push(w));
    for (const [name, want] of [['src', { windows: 0, reveals: [{ path: `${folder}/src`, mode: 'open' }] }], ['plan.txt', { windows: 1, reveals: [] }]]) {
      windows.length = 0;
      reveals.length = 0;
      await page.evaluate(async ([x, s]) => (await import('/files/files.js')).openFile(x, { session: s }), [`${folder}/${name}`, mine]);
      if (want.windows) await until(() => windows.length === want.windows, `${name}: a window`);
      else await until(() => reveals.length > 0, `${name}: the host asked`);
      await page.waitForTimeout(500);
      assert.deepEqual({ windows: windows.length, reveals }, want, name);
      for (const w of windows) await w.close();
    }
    await snapWide(page, 'files-follow-folder-no-window');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A folder pill is a button only here, to hand the folder to the file
  // manager; in a browser it opens the session's list.
  test('a folder named in a message goes to the host\'s file manager; in a browser it opens the list', async (t) => {
    if (skip(t)) return;
    const dir = api.workFolder('named');
    fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
    const named = (await svc.cli(['new', dir, '--model', 'sonnet', '--effort', 'high', '--title', '提到文件夹', '--skip-permissions', `看看 ${dir}/src/ 里的代码`])).trim();
    await svc.cli(['wait', named, '--timeout', '60']);
    for (const here of [true, false]) {
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
      if (here) {
        await ctx.addInitScript(() => { window.veskShell = { kind: 'linux', pairCode: () => Promise.resolve('') }; });
        await page.evaluate(() => { localStorage.setItem('vesk.checked', '1'); });
        await page.reload();
        await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
      }
      await page.evaluate((h) => { location.hash = h; }, `#${named}`);
      await page.waitForSelector('#thread .turn');
      const reveals = [];
      await page.route('**/api/sessions/*/reveal', (r) => { reveals.push(JSON.parse(r.request().postData() || '{}')); return r.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' }); });
      const pill = page.locator('#thread .ref[data-dir="1"]');
      assert.equal(await pill.evaluate((e) => e.tagName), here ? 'BUTTON' : 'SPAN');
      await pill.click();
      if (here) await until(() => reveals.length > 0, 'the host asked');
      else await page.waitForSelector('#filePane[data-kind="files"] .file-tab');
      await page.waitForTimeout(500);
      const shown = await page.evaluate(() => !document.getElementById('filePane').hidden);
      assert.deepEqual({ reveals, shown }, here ? { reveals: [{ path: `${dir}/src/`, mode: 'open' }], shown: false } : { reveals: [], shown: true }, here ? 'here' : 'browser');
      await snapWide(page, `files-follow-folder-pill-${here ? 'here' : 'browser'}`);
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });
});

describe('the files button', () => {
  test('stands in a session and the new-session page, not on a sub-agent\'s page or a folder waiting for trust', async (t) => {
    if (skip(t)) return;
    for (const viewport of [WIDE, PHONE]) {
      const { ctx, page, errors } = await open(viewport);
      const shown = () => page.evaluate(() => !document.getElementById('files').hidden);
      const cases = [[`#${mine}`, true], [`#${mine}/agent-x`, false], ['#new', true], ['#trust-1-424242', false], [`#${other}`, true]];
      const got = [];
      for (const [hash, want] of cases) {
        await page.evaluate((h) => { location.hash = h; }, hash);
        await until(async () => (await shown()) === want, `${hash}: button ${want ? 'shown' : 'hidden'}`).catch(() => {});
        got.push([hash, await shown()]);
      }
      assert.deepEqual(got, cases);
      await page.evaluate((h) => { location.hash = h; }, `#${mine}/agent-x`);
      await page.screenshot({ path: path.join(shots, `files-follow-agent-page-${viewport.width}.png`) });
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });
});

describe('a file window', () => {
  test('names its folders and its session under the file\'s name', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    const slot = await page.evaluate(async (s) => (await import('/hosts/hosts.js')).at(s), mine);
    const win = ctx.waitForEvent('page');
    await page.evaluate(async (x) => (await import('/files/file_popout.js')).openFileInNewWindow(x), { path: `${folder}/plan.txt`, sid: mine, slot, name: 'plan.txt' });
    const w = await win;
    await w.waitForSelector('#filePane .file-code', { timeout: 15000 });
    const want = `…/${path.basename(path.dirname(folder))}/proj · 项目会话`;
    await until(async () => (await w.textContent('#filePane .pane-head .pane-sub')) === want, 'the folders and the session\'s title', 10000).catch(() => {});
    assert.equal(await w.textContent('#filePane .pane-head .pane-sub'), want);
    await w.screenshot({ path: path.join(shots, 'files-follow-window-subtitle.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('on the host\'s own desktop application', () => {
  // What the menu of the button `more` offers.
  async function menuOf(page, more) {
    await page.click(more);
    const items = await page.locator('.pop-menu.file-menu .pop-label').allTextContents();
    await page.keyboard.press('Escape');
    await page.waitForSelector('.pop-menu.file-menu', { state: 'detached' });
    return items;
  }

  test('the file menu reveals in the file manager, and opens on the computer where the head has no button for it', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: WIDE });
    // From here on the page runs in the host's own desktop application.
    await ctx.addInitScript(() => { window.veskShell = { kind: 'linux', pairCode: () => Promise.resolve('') }; });
    // Past the first-run wizard.
    await page.evaluate(() => localStorage.setItem('vesk.checked', '1'));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await page.evaluate((h) => { location.hash = h; }, `#${mine}`);
    await page.waitForSelector('#thread .turn');
    const openHere = '[aria-label="在电脑上打开"]';
    // A text file: its head has the button, the menu does not repeat it.
    await page.evaluate(async ([x, s]) => (await import('/files/files.js')).openFile(x, { session: s, force: true }), [`${folder}/plan.txt`, mine]);
    await page.waitForSelector('#filePane .file-code');
    const got = { file: [await page.locator(`#filePane .pane-head ${openHere}`).count(), await menuOf(page, '#filePane .pane-head .file-more')] };
    // A picture in the gallery: the head has none, the menu has it.
    await page.evaluate(async ([x, s]) => (await import('/files/files.js')).openFile(x, { session: s, force: true }), [`${folder}/shot.png`, mine]);
    await page.waitForSelector('#filePane[data-kind="gallery"] .gallery-card[data-state="done"]');
    got.gallery = [await page.locator(`#filePane .pane-head ${openHere}`).count(), await menuOf(page, '#filePane .pane-head .file-more')];
    await snapWide(page, 'files-follow-gallery-menu');
    // The full-screen viewer's head has it again.
    await page.click('#filePane .gallery-card.on');
    await page.waitForSelector('.viewer-head .file-more');
    got.viewer = [await page.locator(`.viewer-head ${openHere}`).count(), await menuOf(page, '.viewer-head .file-more')];
    await page.screenshot({ path: path.join(shots, 'files-follow-viewer-head.png') });
    const common = ['在文件管理器中打开', '复制路径', '默认在新窗口打开'];
    assert.deepEqual(got, {
      file: [1, common],
      gallery: [0, ['在文件管理器中打开', '复制路径', '在电脑上打开', '默认在新窗口打开']],
      viewer: [1, common],
    });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('the gallery', () => {
  const pictures = async (page) => {
    const slot = await page.evaluate(async (s) => (await import('/hosts/hosts.js')).at(s), mine);
    return (list) => page.evaluate(async ([l, s, sl]) => (await import('/files/files.js')).openImages(l, 0, { session: s, slot: sl }), [list, mine, slot]);
  };

  test('says which picture is gone', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    const pics = await pictures(page);
    const gone = `${folder}/gone.png`;
    await pics([`${folder}/shot.png`, gone]);
    await page.waitForSelector('#filePane[data-kind="gallery"] .gallery-card[data-i="1"][data-state="failed"]');
    await until(() => page.evaluate(() => document.getElementById('toast')?.textContent || ''), 'a notice').then(() => {});
    const notice = await page.evaluate(() => document.getElementById('toast')?.textContent || '');
    assert.ok(notice.includes('无法打开文件') && notice.includes(`文件不存在：${gone}`), notice);
    await snapWide(page, 'files-follow-gallery-gone');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('on a sub-agent\'s page pictures open full screen, with no side pane', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    const pics = await pictures(page);
    await page.evaluate((h) => { location.hash = h; }, `#${mine}/agent-x`);
    await page.waitForSelector('#subtitle >> text=子代理');
    await pics([`${folder}/shot.png`]);
    await page.waitForSelector('.viewer-head');
    assert.equal(await page.evaluate(() => document.getElementById('filePane').hidden), true, 'no side pane');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('an HTML preview', () => {
  test('shows lines of text over its frame until the page has loaded', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route((u) => /\/file\/[^/]+\/page\.html$/.test(u.pathname), async (r) => { await held; await r.continue(); });
    await page.evaluate(async ([x, s]) => (await import('/files/files.js')).openFile(x, { session: s, force: true }), [`${folder}/page.html`, mine]);
    await page.waitForSelector('#filePane iframe.file-frame');
    assert.equal(await page.isVisible('#filePane .file-frame-wrap .file-skel'), true, 'the placeholder while the page loads');
    await snapWide(page, 'files-follow-html-loading');
    release();
    await page.frameLocator('#filePane iframe.file-frame').locator('h1').waitFor();
    await page.waitForSelector('#filePane .file-frame-wrap .file-skel', { state: 'detached' });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('closing the pane', () => {
  test('drops the check that was due for its file', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    await page.evaluate(async ([x, s]) => (await import('/files/files.js')).openFile(x, { session: s, force: true }), [`${folder}/plan.txt`, mine]);
    await page.waitForSelector('#filePane .file-code');
    const asked = [];
    page.on('request', (q) => { if (/\/api\/sessions\/[^/]+\/files?$/.test(new URL(q.url()).pathname)) asked.push(new URL(q.url()).pathname); });
    // A turn of its session ended, and the pane closed before the check ran.
    await page.evaluate(async (s) => { const m = await import('/files/files.js'); m.checkFilePaneAutoRefresh(s); m.closePane(); }, mine);
    await page.waitForTimeout(1500);
    assert.deepEqual(asked, []);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('the grip', () => {
  test('widens and narrows the pane beside split panes, from the edge that faces the conversations', async (t) => {
    if (skip(t)) return;
    // The pane docks beside the pane it was opened from: on the right of the
    // second, on the left of the first, its grip then on its right edge.
    const cases = [[1, 'right', [-60, -60, 90]], [0, 'left', [60, 60, -90]]];
    for (const [slot, side, drags] of cases) {
      const { ctx, page, errors } = await open();
      await page.evaluate(async (s) => { const m = await import('/panes/split.js'); m.setSplitPreset('2'); m.openSessionInOtherSplit(s); }, other);
      await until(async () => (await page.locator('.split-panes > .session-pane:not([hidden])').count()) === 2, 'two panes');
      await page.click(`.split-panes > .session-pane[data-slot="${slot}"] [data-ref="files"]`);
      await page.waitForSelector('#filePane[data-kind="files"]');
      const box = () => page.evaluate(() => { const r = document.getElementById('filePane').getBoundingClientRect(); return { x: Math.round(r.x), w: Math.round(r.width) }; });
      const grip = await page.locator('#paneGrip').boundingBox();
      const pane = await box();
      assert.equal(Math.abs(grip.x + grip.width / 2 - (side === 'left' ? pane.x + pane.w : pane.x)) <= 4, true, `${side}: the grip on the inner edge`);
      const got = [];
      for (const dx of drags) {
        const w0 = (await box()).w;
        const g = await page.locator('#paneGrip').boundingBox();
        await page.mouse.move(g.x + g.width / 2, g.y + 200);
        await page.mouse.down();
        await page.mouse.move(g.x + g.width / 2 + dx, g.y + 200, { steps: 5 });
        await page.mouse.up();
        const w = (await box()).w;
        got.push([dx, w - w0, JSON.parse(await page.evaluate(() => localStorage.getItem('vesk.paneWidth'))) === w]);
      }
      const grows = side === 'left' ? 1 : -1;
      assert.deepEqual(got, drags.map((dx) => [dx, grows * dx, true]), side);
      await snapWide(page, `files-follow-split-grip-${side}`);
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });
});

describe('the grip taken anywhere along the edge', () => {
  test('follows the pointer to its release and remembers the width', async (t) => {
    if (skip(t)) return;
    // A list whose rows fill the pane's height: a press that starts a text
    // selection over their icons must not turn into a drag of an icon.
    const many = api.workFolder('many');
    const names = Array.from({ length: 24 }, (_, i) => path.join(many, `d${i}`, `f${i}.txt`));
    for (const f of names) { fs.mkdirSync(path.dirname(f), { recursive: true }); fs.writeFileSync(f, 'x\n'); }
    await api.push({ blocks: [{ text: names.map((f) => `\`${f}\``).join(' ') }] });
    const sid = (await svc.cli(['new', many, '--model', 'sonnet', '--effort', 'high', '--title', '多个文件夹', '--skip-permissions', '列出来'])).trim();
    await svc.cli(['wait', sid, '--timeout', '60']);
    const { ctx, page, errors } = await open(WIDE, sid);
    await page.click('#files');
    await page.waitForSelector('#filePane[data-kind="files"] .file-row');
    await page.waitForFunction(() => !document.getElementById('filePane').getAnimations().length);
    const width = () => page.evaluate(() => Math.round(document.getElementById('filePane').getBoundingClientRect().width));
    const got = [];
    // Heights as parts of the edge; a drag of -dx widens the pane by dx.
    for (const [at, dx] of [[0.5, -100], [0.75, 60], [0.25, -40]]) {
      const w0 = await width();
      const g = await page.locator('#paneGrip').boundingBox();
      const x = g.x + g.width / 2; const y = g.y + g.height * at;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx, y, { steps: 5 });
      await page.mouse.up();
      const w = await width();
      got.push([at, w - w0, JSON.parse(await page.evaluate(() => localStorage.getItem('vesk.paneWidth'))) === w]);
    }
    await snapWide(page, 'files-follow-grip-heights');
    assert.deepEqual(got, [[0.5, 100, true], [0.75, -60, true], [0.25, 40, true]]);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('a width remembered in a wider window', () => {
  test('keeps the conversation and the pane\'s own buttons in sight in a narrower one', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open({ width: 1920, height: 900 });
    await page.click('#files');
    await page.waitForSelector('#filePane[data-kind="files"] .file-row');
    await page.waitForFunction(() => !document.getElementById('filePane').getAnimations().length);
    // Widened as far as the grip goes.
    const g = await page.locator('#paneGrip').boundingBox();
    await page.mouse.move(g.x + g.width / 2, g.y + 300);
    await page.mouse.down();
    await page.mouse.move(g.x - 2000, g.y + 300, { steps: 6 });
    await page.mouse.up();
    const got = [];
    for (const width of [1920, 1440, 1200]) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForTimeout(300);
      got.push(await page.evaluate(() => {
        const close = document.querySelector('#filePane .pane-close').getBoundingClientRect();
        return { window: innerWidth, pane: document.getElementById('filePane').offsetWidth,
          conversation: document.querySelector('.session-pane:not([hidden])').offsetWidth > 0, close: close.right <= innerWidth };
      }));
    }
    await snapWide(page, 'files-follow-remembered-width');
    assert.equal(await page.evaluate(() => localStorage.getItem('vesk.paneWidth')), '1344');
    assert.deepEqual(got, [1920, 1440, 1200].map((w) => ({ window: w, pane: Math.round(w * 0.7), conversation: true, close: true })));
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('the drawer between phone and wide screen', () => {
  test('has no grip, and a press on its edge keeps the width the wide screen\'s pane remembers', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open({ width: 1000, height: 800 });
    await page.evaluate(() => localStorage.setItem('vesk.paneWidth', '600'));
    await page.click('#files');
    await page.waitForSelector('#filePane[data-kind="files"]');
    // Slid in from the right first.
    await page.waitForFunction(() => !document.getElementById('filePane').getAnimations().length);
    const pane = await page.locator('#filePane').boundingBox();
    const got = { grip: await page.isVisible('#paneGrip'), width: Math.round(pane.width) };
    await page.mouse.move(pane.x, pane.y + 300);
    await page.mouse.down();
    await page.mouse.move(pane.x - 80, pane.y + 300, { steps: 4 });
    await page.mouse.up();
    got.stored = await page.evaluate(() => localStorage.getItem('vesk.paneWidth'));
    assert.deepEqual(got, { grip: false, width: 420, stored: '600' });
    await page.screenshot({ path: path.join(shots, 'files-follow-drawer.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('a sound file in the pane', () => {
  // A mono 8 kHz 16-bit PCM WAV of silence, `sec` seconds long.
  function silentWav(sec) {
    const data = Math.round(8000 * sec) * 2;
    const b = Buffer.alloc(44 + data);
    b.write('RIFF', 0); b.writeUInt32LE(36 + data, 4); b.write('WAVE', 8); b.write('fmt ', 12);
    b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(8000, 24);
    b.writeUInt32LE(16000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(data, 40);
    return b;
  }

  test('plays the new recording once the agent rewrote it', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    const file = path.join(folder, 'tone.wav');
    fs.writeFileSync(file, silentWav(2));
    await page.evaluate(async ([x, s]) => (await import('/files/files.js')).openFile(x, { session: s, force: true }), [file, mine]);
    const meta = () => page.textContent('#filePane .file-audio-meta');
    await until(async () => (await meta()).startsWith('0:02 '), 'the first length');
    const src = await page.getAttribute('#filePane audio', 'src');
    // Rewritten behind the page's back, a second later (a new time as well as a new size).
    await page.waitForTimeout(1100);
    fs.writeFileSync(file, silentWav(5));
    await page.evaluate(async (s) => (await import('/files/files.js')).checkFilePaneAutoRefresh(s), mine);
    await until(async () => (await meta()).startsWith('0:05 '), 'the new length', 10000).catch(() => {});
    assert.equal((await meta()).split(' ')[0], '0:05');
    assert.notEqual(await page.getAttribute('#filePane audio', 'src'), src, 'a new ticket for the new bytes');
    await snapWide(page, 'files-follow-audio-rewritten');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('the session\'s list', () => {
  test('follows a turn in place: what did not change stays, a new file joins without the list blanking', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    await page.click('#files');
    await page.click('#filePane .file-tab >> text=本会话');
    await page.waitForSelector(`#filePane .file-row[data-file-path="${folder}/plan.txt"]`);
    // Whether the list showed its loading rows again, and whether a row was drawn anew.
    await page.evaluate(() => {
      window.blanked = 0;
      new MutationObserver(() => { if (document.querySelector('#filePane .skel-row')) window.blanked++; })
        .observe(document.getElementById('filePane'), { childList: true, subtree: true });
    });
    const kept = () => page.evaluate(() => { const r = document.querySelector('#filePane .file-row[data-file-path$="/plan.txt"]'); const k = !!r?.kept; if (r) r.kept = true; return k; });
    await kept();
    const cases = [
      ['a turn that touched no file', [{ text: '没改文件' }], '', true],
      ['a turn that wrote a file', [{ tool: 'Write', input: { file_path: `${folder}/added.txt`, content: '新的\n' } }, { text: '写好了' }], `${folder}/added.txt`, false],
    ];
    const got = [];
    for (const [name, blocks, added, same] of cases) {
      for (const b of blocks) await api.push({ blocks: [b] });
      await svc.cli(['send', mine, name]);
      await svc.cli(['wait', mine, '--timeout', '60']);
      if (added) await page.waitForSelector(`#filePane .file-row[data-file-path="${added}"]`, { timeout: 15000 });
      // Past the check's delay and its reads.
      await page.waitForTimeout(2000);
      got.push([name, await page.evaluate(() => window.blanked), await kept()]);
    }
    assert.deepEqual(got, cases.map(([name, , , same]) => [name, 0, same]));
    await snapWide(page, 'files-follow-list-after-turns');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('the project tree entered again', () => {
  test('reads its folder anew: a file written while the pane was closed shows, a failed read is not final', async (t) => {
    if (skip(t)) return;
    const { ctx, page, errors } = await open();
    const row = (name) => `#filePane .file-row[data-file-path="${folder}/${name}"]`;
    const enterTree = async () => {
      await page.click('#filePane .file-tab >> text=本会话');
      await page.click('#filePane .file-tab >> text=项目目录');
    };
    await page.click('#files');
    await enterTree();
    await page.waitForSelector(row('plan.txt'));
    await page.click('#filePane .pane-close');
    fs.writeFileSync(path.join(folder, 'while-away.txt'), '离开时写的\n');
    await page.click('#files');
    await enterTree();
    await page.waitForSelector(row('while-away.txt'), { timeout: 15000 });
    // The host fails once: the tab chosen again asks it again.
    await page.route('**/api/sessions/*/tree', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: '磁盘忙' }) }));
    await enterTree();
    await page.waitForSelector('#filePane .file-list >> text=无法读取目录', { timeout: 15000 });
    await page.unroute('**/api/sessions/*/tree');
    await enterTree();
    await page.waitForSelector(row('while-away.txt'), { timeout: 15000 });
    await snapWide(page, 'files-tree-entered-again');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('the session tab\'s count', () => {
  test('counts the files still there, and none once every file the conversation named is gone', async (t) => {
    if (skip(t)) return;
    const lone = api.workFolder('lone');
    for (const name of ['kept.txt', 'dropped.txt']) fs.writeFileSync(path.join(lone, name), `${name}\n`);
    await api.push({ blocks: [{ text: `见 \`${lone}/kept.txt\` 和 \`${lone}/dropped.txt\`。` }] });
    const sid = (await svc.cli(['new', lone, '--model', 'sonnet', '--effort', 'high', '--title', '清点会话', '--skip-permissions', '列一下'])).trim();
    await svc.cli(['wait', sid, '--timeout', '60']);
    const { ctx, page, errors } = await open(WIDE, sid);
    // Each step removes files behind the page's back; the list opened anew asks which are left.
    const steps = [
      [[], '2', ['dropped.txt', 'kept.txt'], ''],
      [['dropped.txt'], '1', ['kept.txt'], ''],
      [['kept.txt'], '', [], '对话中涉及的文件均已不存在'],
    ];
    for (const [gone, count, rows, note] of steps) {
      for (const name of gone) fs.unlinkSync(path.join(lone, name));
      if (await page.evaluate(() => !document.getElementById('filePane').hidden)) await page.click('#filePane .pane-close');
      await page.click('#files');
      await page.waitForSelector(note ? `#filePane .file-list >> text=${note}` : `#filePane .file-row[data-file-path="${lone}/${rows[0]}"]`);
      await until(async () => (await page.locator('#filePane .file-row:not(.skel-row)').count()) === rows.length, `${rows.length} rows`);
      const names = await page.$$eval('#filePane .file-row .file-label', (x) => x.map((e) => e.textContent).sort());
      assert.deepEqual(names, rows, `after removing ${gone.join(', ') || 'nothing'}`);
      const shown = await page.evaluate(() => document.querySelector('#filePane .file-tab.on .file-tab-n')?.textContent || '');
      assert.equal(shown, count, `after removing ${gone.join(', ') || 'nothing'}`);
    }
    await snapWide(page, 'files-session-count-none-left');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
