// Documents of another host in the file viewer: the page of "desk" opens
// files of a session on "studio". A PDF in a file window plays in a frame
// that may run nothing; an Office file there offers the download; in the
// side pane a document says where it can be read. The thread's pictures
// from there offer their full size.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startAgentGroup } from './group_hosts.mjs';
import { gradientPng } from './pictures.mjs';
import { PHONE, WIDE, pairedPage, shots, until } from './service.mjs';

const m = { apis: [], group: null, browser: null, stop: null, sid: '', folder: '' };
// A one-page PDF with a line of text.
const PDF = Buffer.from('%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj '
  + '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 100]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n');

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

describe('documents of another host', { skip: !seedTool && 'no group seeding tool' }, () => {
  before(async () => {
    if (!seedTool) return;
    Object.assign(m, await startAgentGroup(2, (apis) => apis[1].setDefault({ blocks: [{ text: '文档都在这里。' }] })));
    if (!m.stop) return;
    m.folder = m.apis[1].workFolder('docs');
    fs.writeFileSync(path.join(m.folder, 'report.pdf'), PDF);
    fs.writeFileSync(path.join(m.folder, 'plan.docx'), Buffer.alloc(2048, 1));
    const studio = m.group.hosts[1];
    m.sid = (await studio.svc.cli(['new', m.folder, '--model', 'sonnet', '--effort', 'high', '--title', '文档'])).trim();
    await studio.svc.cli(['send', m.sid, '列出文档']);
    await studio.svc.cli(['wait', m.sid, '--timeout', '60']);
  });
  after(() => m.stop?.());

  test('a PDF window shows it in a frame; an Office file offers the download; the side pane says where to read them', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2).up), 'studio up in the page', 30000);
    const win = async (name) => {
      const opened = ctx.waitForEvent('page');
      assert.equal(await page.evaluate(async (x) => (await import('/files/file_popout.js')).openFileInNewWindow(x),
        { path: path.join(m.folder, name), sid: m.sid, slot: 2, name }), true);
      const w = await opened;
      await w.setViewportSize(WIDE);
      return w;
    };
    const pdf = await win('report.pdf');
    const frame = pdf.locator('#filePane iframe.file-pdf');
    await frame.waitFor({ timeout: 20000 });
    assert.equal(await frame.getAttribute('sandbox'), '');
    assert.match(await frame.getAttribute('src'), /\/file\//);
    await shot(pdf, 'file-window-pdf-desktop');

    const docx = await win('plan.docx');
    const note = docx.locator('#filePane .blank');
    await note.locator('text=这类文件暂不支持网页直接预览，可下载到本地查看').waitFor({ timeout: 20000 });
    assert.match(await note.textContent(), /plan\.docx/);
    const [download] = await Promise.all([docx.waitForEvent('download'), note.locator('.blank-act', { hasText: '下载文件' }).click()]);
    assert.equal(download.suggestedFilename(), 'plan.docx');
    await shot(docx, 'file-window-docx-desktop');
    await docx.setViewportSize(PHONE);
    await shot(docx, 'file-window-docx-phone');

    // The side pane of the page itself.
    await page.evaluate(async (x) => (await import('/files/files.js')).openFile(x.path, { session: x.sid, slot: 2, force: true }),
      { path: path.join(m.folder, 'plan.docx'), sid: m.sid });
    await page.locator('#filePane >> text=这类文件需在手机上的 Vesk 应用中预览').waitFor({ timeout: 20000 });
    await shot(page, 'file-pane-docx-desktop');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The thread keeps its pictures for the page's life, but the tickets they
  // came with run out: the full size is asked with a ticket of its own.
  test('a thread picture from another host offers its full size after the ticket it came with ran out', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const work = m.apis[1].workFolder('pics');
    const cited = path.join(work, 'cited.png');
    fs.writeFileSync(cited, gradientPng(3200, 1800));
    await m.apis[1].push({ blocks: [{ text: `大图在 \`${cited}\`。` }] });
    const sid = (await studio.svc.cli(['new', work, '--model', 'sonnet', '--effort', 'high', '--title', '大图', '--skip-permissions', '看看大图'])).trim();
    await studio.svc.cli(['wait', sid, '--timeout', '60']);
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2).up), 'studio up in the page', 30000);
    // Every ticket a thread picture came with is gone once its full size is asked.
    const spent = new Set();
    await page.route(/\/file\/[^/?]+/, async (route) => {
      const u = new URL(route.request().url());
      const ticket = u.pathname.split('/').pop();
      if (u.searchParams.get('preview') === '1' || u.searchParams.get('thumb') === '1') spent.add(ticket);
      else if (spent.has(ticket)) { await route.fulfill({ status: 404, body: 'gone' }); return; }
      await route.continue();
    });
    await page.evaluate((h) => { location.hash = h; }, `#${sid}`);
    await page.waitForSelector('#thread .reply .pic-card[data-state="done"]', { timeout: 30000 });
    const viewer = () => page.evaluate(async () => (await import('/files/files_viewer.js')).viewerState());
    await page.locator('#thread .reply .pic-card').first().click();
    await page.waitForSelector('#filePane .gallery-card.on[data-state="done"]');
    await page.click('#filePane .gallery-card.on');
    await page.waitForSelector('.viewer[data-state="done"]');
    await until(async () => (await viewer())?.original === 'preview', 'shown as a preview', 5000);
    assert.ok((await viewer()).nw < 3200, 'a smaller preview');
    await page.click('.viewer-original');
    await until(async () => { const v = await viewer(); return v.nw === 3200 || v.original === 'error'; }, 'the full size asked', 10000);
    assert.equal((await viewer()).nw, 3200, 'the full size swapped in');
    await shot(page, 'files-viewer-thread-original-desktop');
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Last: it takes the second host down for a while.
  test('parted by host, each head shows its host online with a new-session button; a host gone says so and offers none', async (t) => {
    if (!m.stop) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
    const [desk, studio] = m.group.hosts;
    await desk.svc.cli(['new', m.apis[0].workFolder('part'), '--model', 'sonnet', '--effort', 'high', '--title', '本机会话']);
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2).up), 'studio up in the page', 30000);
    // Unparted, each row names its host with the host's icon, and so does its hover card.
    const docRow = page.locator(`#list .session-row[data-sid="${m.sid}"]`);
    await until(async () => (await docRow.locator('.host-badge').count()) > 0, 'the host badge of studio\'s row', 30000);
    assert.deepEqual(await docRow.locator('.host-badge').evaluate((b) => [b.textContent, !!b.querySelector('.icon')]), ['studio', true]);
    const box = await docRow.boundingBox();
    await page.mouse.move(box.x + 30, box.y + box.height / 2);
    const place = page.locator('.side-tip .tip-place');
    await place.waitFor();
    assert.deepEqual(await place.evaluate((el) => [el.textContent, !!el.querySelector('.icon')]), ['docs · studio', true]);
    await shot(page, 'side-host-badges-desktop');
    await page.mouse.move(box.x + box.width + 400, box.y);
    // Filtered to one host, the rows and their cards no longer name it.
    const pick = async (chip) => {
      await page.click('#sideFilterBtn');
      await page.locator('#sideFilterMenu .filter-chip', { hasText: chip }).click();
    };
    for (const [chip, badge, where] of [['studio', 0, 'docs'], ['全部主机', 1, 'docs · studio']]) {
      await pick(chip);
      await until(async () => (await docRow.locator('.host-badge').count()) === badge, `${chip}: host badge ${badge}`);
      const b = await docRow.boundingBox();
      await page.mouse.move(b.x + 30, b.y + b.height / 2);
      await place.waitFor();
      assert.equal(await place.textContent(), where, `${chip}: the card's place`);
      if (chip === 'studio') await shot(page, 'side-host-filter-desktop');
      await page.mouse.move(b.x + b.width + 400, b.y);
      await page.locator('.side-tip').waitFor({ state: 'detached' });
    }
    await page.evaluate(() => localStorage.setItem('vesk.sidePartition', 'host'));
    await page.reload();
    const head = (slot) => page.locator(`#list .sec-head.part[data-sec="part:host:${slot}"]`);
    const marks = (slot) => head(slot).evaluate((el) => [el.querySelector('.sec-dot')?.title ?? '', !!el.querySelector('.sec-new'), !!el.querySelector('.sec-lead .icon')]);
    await head(1).waitFor();
    await head(2).waitFor();
    await until(async () => (await marks(2))[0] === '在线', 'studio online in its head', 30000);
    assert.deepEqual([await marks(1), await marks(2)], [['在线', true, true], ['在线', true, true]]);
    await head(2).locator('.sec-new').click();
    await until(() => page.evaluate(async () => (await import('/core/bus.js')).call('create.newHost') === 2), 'a new session on studio');
    assert.equal(await head(2).getAttribute('aria-expanded'), 'true', 'the button does not fold the section');
    await shot(page, 'side-parts-by-host-desktop');
    await studio.svc.restart({
      between: async () => {
        await until(async () => (await marks(2))[0] === '已离线', 'studio offline in its head', 60000);
        assert.deepEqual(await marks(2), ['已离线', false, true]);
        await shot(page, 'side-parts-host-offline-desktop');
        await page.setViewportSize(PHONE);
        await page.evaluate(async () => (await import('/ui/ui.js')).setMenu(true));
        await shot(page, 'side-parts-host-offline-phone');
      },
    });
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });
});
