// A session row's sheets on a phone against the real service, with sessions of
// the real Claude Code program on the loopback Messages API: the swipe's
// "更多" opens the row's sheet, hanging a session under another one and back
// to the top is stored, renaming from the pane's title and from the sheet is
// stored cleaned, deleting through the sheet removes the session, a sheet
// whose sessions went away says so, and a row held still drags while a moving
// finger scrolls.
import assert from 'node:assert/strict';
import { before, describe } from 'node:test';

import { claudeTest, useClaudeServiceAndBrowser } from './claude.mjs';
import { PHONE, WIDE, openDrawer, pairedPage, slideFinger, stillShot, until } from './service.mjs';

const env = useClaudeServiceAndBrowser();
let page;
let errors;
let cdp;
const ids = {};
const t = claudeTest(() => env.api);

// The service's own records, read through the page's signed client.
const listed = async () => (await page.evaluate(async () => (await import('/core/net.js')).api('/api/sessions'))).sessions;
const stored = async (id) => (await listed()).find((r) => r.session === id);
const sheet = () => page.locator('#sheetCard');
const titled = (text) => sheet().locator('.sheet-title', { hasText: text });
const labels = () => sheet().locator('.sheet-item .pop-label').allTextContents();
const row = (id) => page.locator(`#list .row[data-sid="${id}"]`);
const shot = (name) => stillShot(page, name);
const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
const shownIds = () => page.$$eval('#list .session-row', (els) => els.map((e) => e.dataset.sid));
const drawer = () => openDrawer(page);
// A real finger pulls the row left, uncovering its buttons: their texts, and
// whether the row slid exactly as far as the buttons are wide.
async function pull(id) {
  // A closing sheet still covers the list until it has faded out.
  await page.locator('#sheet').waitFor({ state: 'hidden' });
  await drawer();
  // Rows sliding to new places (a sub-session just shown) pass over each
  // other: a finger landing meanwhile may touch the one passing over.
  await until(() => page.locator('#list').evaluate((el) => el.getAnimations({ subtree: true }).length === 0), 'the list standing still');
  const b = await row(id).boundingBox();
  const y = b.y + b.height / 2;
  const x = b.x + b.width - 20;
  await slideFinger(cdp, { x, y }, { x: x - 150, y });
  const acts = row(id).locator(':scope > .swipe-acts');
  await acts.waitFor();
  await until(() => row(id).evaluate((el) => el.getAnimations().length === 0), 'the row settled');
  const [rb, ab] = [await row(id).boundingBox(), await acts.boundingBox()];
  return { labels: await acts.locator('.swipe-act').allTextContents(), fits: Math.abs(rb.x + rb.width - ab.x) < 1 && Math.abs(ab.x + ab.width - b.x - b.width) < 1 };
}
// Its "更多" opens the row's sheet.
async function more(id, title) {
  const shown = await pull(id);
  await row(id).locator('.swipe-act.more').tap();
  await titled(title).waitFor();
  return shown;
}

describe('session row sheets on a phone', () => {
  before(async () => {
    if (!env.api) return;
    const { api, svc, browser } = env;
    await api.setDefault({ blocks: [{ text: '好的。' }] });
    for (const [name, dir] of [['甲会话', 'alpha'], ['乙会话', 'beta'], ['丙会话', 'gamma']]) {
      ids[name] = (await svc.cli(['new', api.workFolder(dir), '--model', 'sonnet', '--effort', 'high', '--title', name])).trim();
    }
    ({ page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true }));
    cdp = await page.context().newCDPSession(page);
    await page.waitForSelector('#list .session-row');
  });

  t('"更多" opens the row sheet; "成为子会话" hangs the session under another and "顶层" takes it back', async () => {
    const [a, b] = [ids['甲会话'], ids['乙会话']];
    assert.deepEqual(await more(a, '甲会话'), { labels: ['置顶', '更多', '归档'], fits: true });
    assert.deepEqual(await labels(), ['在新窗口打开', '置顶', '重命名', '新建子会话', '移到分类', '成为子会话', '归档', '删除']);
    await shot('row-menu-sheet-phone');
    await sheet().locator('.sheet-item[data-act="nest"]').tap();
    await titled('移到').waitFor();
    await sheet().getByText('把「甲会话」挂到哪个会话下面').waitFor();
    // A top-level session: no way to the top, and few candidates need no search.
    assert.deepEqual((await labels()).sort(), ['丙会话', '乙会话']);
    assert.equal(await sheet().locator('.move-search').count(), 0);
    assert.equal(await sheet().locator(`.move-item[data-sid="${b}"] .move-meta`).textContent(), 'beta');
    await shot('move-sheet-phone');
    await sheet().locator(`.move-item[data-sid="${b}"]`).tap();
    await until(async () => (await stored(a))?.parent === b, 'the session under 乙会话');
    await page.locator('#sheet').waitFor({ state: 'hidden' });

    // The sub-session's own sheet: its parent is checked, and "顶层" comes first.
    await drawer();
    // The open session's row shows; others may sit behind "其余 … 个子会话".
    const kid = page.locator(`#list .kid-row[data-sid="${a}"]`);
    const fold = page.locator(`#list .kids-more[data-top="${b}"]`);
    await kid.or(fold).first().waitFor();
    if (!(await kid.count())) await fold.tap();
    await kid.waitFor();
    // A sub-session cannot be pinned: its buttons are "更多" and "归档" alone.
    assert.deepEqual(await pull(a), { labels: ['更多', '归档'], fits: true });
    await shot('kid-swipe-phone');
    await kid.locator('.swipe-act.more').tap();
    await titled('甲会话').waitFor();
    assert.deepEqual(await labels(), ['在新窗口打开', '重命名', '移到', '归档', '删除']);
    await sheet().locator('.sheet-item[data-act="move"]').tap();
    await titled('移到').waitFor();
    const [first, ...rest] = await labels();
    assert.equal(first, '顶层');
    assert.deepEqual(rest.sort(), ['丙会话', '乙会话']);
    assert.equal(await sheet().locator('.sheet-item[data-act="top"] .move-meta').textContent(), '不挂在别的会话下面');
    assert.equal(await sheet().locator('.sheet-item.on .pop-label').textContent(), '乙会话');
    // The parent shows how many sub-sessions it holds.
    assert.equal(await sheet().locator(`.move-item[data-sid="${b}"] .move-meta`).textContent(), 'beta · 1 个子会话');
    await sheet().locator('.sheet-item[data-act="top"]').tap();
    await until(async () => (await stored(a))?.parent === '', 'the session back at the top');
    await row(a).and(page.locator('.session-row')).waitFor();
    assert.deepEqual(errors, []);
  });

  t('a tap on the pane\'s title and the sheet\'s "重命名" rename the session, stored cleaned', async () => {
    const id = ids['丙会话'];
    await drawer();
    await row(id).tap();
    const title = page.locator('.session-pane:visible .bar-title .title');
    await title.filter({ hasText: '丙会话' }).waitFor();
    await title.tap();
    await titled('重命名会话').waitFor();
    const field = sheet().locator('input.gs-input');
    assert.equal(await field.inputValue(), '丙会话');
    assert.equal(await field.getAttribute('placeholder'), '输入会话名称');
    assert.equal(await sheet().locator('.sheet-field > span').textContent(), '会话名称');
    // Blank or only control characters: nothing to save.
    await field.fill(' \t ');
    assert.equal(await sheet().locator('[data-act="save"]').isDisabled(), true);
    await field.fill('丙\t改名');
    await shot('rename-sheet-phone');
    await sheet().locator('[data-act="save"]').tap();
    await page.locator('#sheet').waitFor({ state: 'hidden' });
    await until(async () => (await stored(id))?.title === '丙 改名', 'the new title stored');
    await title.filter({ hasText: '丙 改名' }).waitFor();

    // From the row's sheet: a long title is cut to 60 characters.
    await more(id, '丙 改名');
    await sheet().locator('.sheet-item[data-act="rename"]').tap();
    await titled('重命名会话').waitFor();
    const long = '长'.repeat(70);
    await field.fill(long);
    await sheet().locator('[data-act="save"]').tap();
    await until(async () => (await stored(id))?.title === long.slice(0, 60), 'the title cut to 60 characters');
    assert.deepEqual(errors, []);
  });

  t('deleting through the sheet removes the session; a sheet whose sessions went away says so', async () => {
    const [a, b, c] = [ids['甲会话'], ids['乙会话'], ids['丙会话']];
    await more(b, '乙会话');
    await sheet().locator('.sheet-item[data-act="delete"]').tap();
    await titled('删除会话').waitFor();
    await sheet().getByText('确定从 Vesk 中彻底删除会话「乙会话」吗？').waitFor();
    await sheet().getByText('本机对话记录将移入系统废纸篓，不影响项目代码，可在废纸篓中找回。').waitFor();
    await shot('delete-session-sheet-phone');
    await sheet().locator('[data-act="ok"]').tap();
    await until(async () => !(await stored(b)), 'the session deleted');
    await row(b).waitFor({ state: 'detached' });

    // 丙's only candidate goes, then 丙 itself.
    await more(c, '长');
    await sheet().locator('.sheet-item[data-act="nest"]').tap();
    await sheet().locator(`.move-item[data-sid="${a}"]`).waitFor();
    await env.svc.cli(['archive', a]);
    await sheet().getByText('没有可以挂到的会话').waitFor();
    await env.svc.cli(['archive', c]);
    await sheet().getByText('会话已不在目录里').waitFor();
    await sheet().locator('.sheet-close').tap();
    await page.locator('#sheet').waitFor({ state: 'hidden' });
    assert.deepEqual(errors, []);
  });

  t('more than 8 candidates get a search over their titles and folders', async () => {
    const { api, svc } = env;
    // Side by side: each start waits on its own agent process.
    const made = (await Promise.all([...Array(10).keys()].map((i) =>
      svc.cli(['new', api.workFolder(`proj${i}`), '--model', 'sonnet', '--effort', 'high', '--title', `候选${i}`])))).map((x) => x.trim());
    const [subject] = made;
    await row(subject).waitFor();
    await more(subject, '候选0');
    await sheet().locator('.sheet-item[data-act="nest"]').tap();
    const search = sheet().locator('input.move-search');
    assert.equal(await search.getAttribute('placeholder'), '搜索会话名或文件夹');
    // Every other top-level session (the ones of earlier cases too, when they run).
    const tops = (await listed()).filter((r) => !r.parent && r.session !== subject).length;
    assert.ok(tops >= 9);
    assert.equal(await sheet().locator('.move-item').count(), tops);
    // By folder, by title, and nothing.
    for (const [q, want] of [['proj7', ['候选7']], ['候选 3', ['候选3']], ['没有这个', []]]) {
      await search.fill(q);
      await until(async () => (await labels()).join() === want.join(), `the hits of ${q}`);
    }
    await sheet().getByText('没有匹配的会话').waitFor();
    await search.fill('PROJ5');
    await until(async () => (await labels()).join() === '候选5', 'a hit in any case');
    await shot('move-search-sheet-phone');
    await sheet().locator('.move-item').tap();
    await until(async () => (await stored(subject))?.parent === made[5], 'the session under the hit');
    assert.deepEqual(errors, []);
  });

  t('on a wide screen the row menu\'s "成为子会话" and a sub-session\'s "移到" open the same sheet: every candidate and the search', async () => {
    const { api, svc } = env;
    const extra = (await svc.cli(['new', api.workFolder('wide'), '--model', 'sonnet', '--effort', 'high', '--title', '宽屏候选'])).trim();
    await row(extra).waitFor({ state: 'attached' });
    await page.locator('#sheet').waitFor({ state: 'hidden' });
    await page.setViewportSize(WIDE);
    try {
      const tops = (await listed()).filter((r) => !r.parent);
      assert.ok(tops.length >= 10, `${tops.length} top-level sessions`);
      const subject = tops.find((r) => r.title === '候选1') || tops[0];
      const kid = (await listed()).find((r) => r.parent);
      const cases = [
        { name: '成为子会话', el: () => row(subject.session), act: 'nest', want: tops.length - 1, top: 0 },
        ...(kid ? [{ name: '移到', el: async () => {
          // The sub-session shows under its parent.
          if (!(await row(kid.session).count())) await page.locator(`.kids-more[data-top="${kid.parent}"]`).click();
          return row(kid.session);
        }, act: 'move', want: tops.length, top: 1 }] : []),
      ];
      for (const c of cases) {
        const el = await c.el();
        await el.scrollIntoViewIfNeeded();
        await el.click({ button: 'right' });
        await page.locator('.pop-menu .pop-item', { hasText: c.name }).last().click();
        await titled('移到').waitFor();
        assert.equal(await page.locator('.pop-menu').count(), 0, `${c.name}: no sub-menu`);
        assert.equal(await sheet().locator('input.move-search').count(), 1, `${c.name}: the search`);
        // Every candidate (a sub-session's own parent among them, marked), and "顶层" for a sub-session.
        assert.equal(await sheet().locator('.move-item').count(), c.want, c.name);
        assert.equal(await sheet().locator('.sheet-item[data-act="top"]').count(), c.top, c.name);
        if (c.act === 'nest') await stillShot(page, 'move-sheet-wide');
        await sheet().locator('.sheet-close').click();
        await page.locator('#sheet').waitFor({ state: 'hidden' });
      }
      assert.ok(kid, 'a sub-session from the cases before');
      assert.deepEqual(errors, []);
    } finally {
      await page.setViewportSize(PHONE);
    }
  });

  t('a row held still lifts: let go in place it opens the row sheet, dragged below another it reorders, stored and kept after a reload', async () => {
    const { api, svc } = env;
    const made = (await Promise.all(['拖动甲', '拖动乙'].map((name) =>
      svc.cli(['new', api.workFolder('drag'), '--model', 'sonnet', '--effort', 'high', '--title', name])))).map((x) => x.trim());
    // Their agents have started: a row's press is not cut by its first status changes.
    for (const id of made) await svc.cli(['wait', id, '--timeout', '60']);
    await drawer();
    await row(made[1]).waitFor();
    // The newest on top; both ungrouped and unpinned.
    const [first, second] = (await shownIds()).filter((id) => made.includes(id));
    const from = await row(first).boundingBox();
    const x = from.x + from.width / 2;
    const y = from.y + from.height / 2;
    const ghost = page.locator('.drag-ghost');
    // Lifted and let go in place: the row's sheet, and the order stays.
    await touch('touchStart', [{ x, y }]);
    await ghost.waitFor();
    await touch('touchEnd', []);
    await titled('拖动').waitFor();
    await sheet().locator('.sheet-close').tap();
    await page.locator('#sheet').waitFor({ state: 'hidden' });
    assert.deepEqual((await shownIds()).filter((id) => made.includes(id)), [first, second]);
    await drawer();

    await touch('touchStart', [{ x, y }]);
    await ghost.waitFor();
    assert.equal(await row(first).evaluate((e) => e.classList.contains('dragging')), true);
    // Into the bottom part of the other row: after it.
    const to = await row(second).boundingBox();
    const end = to.y + to.height * 0.9;
    for (let i = 1; i <= 8; i++) await touch('touchMove', [{ x, y: y + ((end - y) * i) / 8 }]);
    await row(second).and(page.locator('.drop-after')).waitFor();
    // The card floats above the finger.
    const card = await ghost.boundingBox();
    assert.ok(card.y + card.height <= end, 'the card above the finger');
    await shot('row-drag-phone');
    await touch('touchEnd', []);
    await ghost.waitFor({ state: 'detached' });
    const after = (ids) => ids.indexOf(first) > ids.indexOf(second) && ids.indexOf(second) >= 0;
    await until(async () => after(await shownIds()), 'the new order on the page');
    await until(async () => after((await page.evaluate(async () => (await import('/core/net.js')).api('/api/sessions'))).order || []), 'the order stored by the service');
    // The press was a drag: no row sheet, no open swipe.
    assert.equal(await page.locator('#sheet').isVisible(), false);
    assert.equal(await page.locator('#list .swipe-acts:visible').count(), 0);
    await page.reload();
    await page.waitForSelector('#list .session-row');
    assert.ok(after(await shownIds()), 'the order kept after a reload');
    assert.deepEqual(errors, []);
  });

  t('a finger moving up at once scrolls the list and lifts nothing; a lifted row scrolls it near the edge', async () => {
    const { api, svc } = env;
    await drawer();
    const list = page.locator('#list');
    const scrollable = () => list.evaluate((e) => e.scrollHeight - e.clientHeight);
    // A short phone, and enough rows for its list to scroll (earlier cases
    // may have made them).
    await page.setViewportSize({ width: PHONE.width, height: 560 });
    for (let n = 0; (await scrollable()) < 200 && n < 24; n += 8) {
      const made = await Promise.all([...Array(8).keys()].map((i) =>
        svc.cli(['new', api.workFolder(`scroll${n + i}`), '--model', 'sonnet', '--effort', 'high', '--title', `滚动${n + i}`])));
      await row(made.at(-1).trim()).waitFor();
    }
    await list.evaluate((e) => { e.scrollTop = 0; });
    const b = await list.boundingBox();
    const x = b.x + b.width / 2;
    const y = b.y + b.height - 60;
    await slideFinger(cdp, { x, y }, { x, y: y - 300 }, 10);
    await until(async () => (await list.evaluate((e) => e.scrollTop)) > 0, 'the list scrolled');
    assert.equal(await page.locator('.drag-ghost').count(), 0);
    assert.equal(await page.locator('#list .dragging').count(), 0);

    // A lifted row held near the list's bottom edge scrolls it; let go over
    // the search field it drops nowhere.
    // A touch during the fling would belong to the fling.
    const still = () => list.evaluate((e) => new Promise((r) => { const was = e.scrollTop; requestAnimationFrame(() => requestAnimationFrame(() => r(e.scrollTop === was))); }));
    await until(still, 'the fling over');
    await list.evaluate((e) => { e.scrollTop = 0; });
    const order = await shownIds();
    const top = await page.locator('#list .session-row').first().boundingBox();
    const at = { x: top.x + top.width / 2, y: top.y + top.height / 2 };
    await touch('touchStart', [at]);
    await page.locator('.drag-ghost').waitFor();
    for (let i = 1; i <= 6; i++) await touch('touchMove', [{ x: at.x, y: at.y + ((b.y + b.height - 10 - at.y) * i) / 6 }]);
    await until(async () => (await list.evaluate((e) => e.scrollTop)) > 0, 'the list scrolled by the drag');
    const search = await page.locator('.side input').first().boundingBox();
    await touch('touchMove', [{ x: at.x, y: search.y + search.height / 2 }]);
    await touch('touchEnd', []);
    await page.locator('.drag-ghost').waitFor({ state: 'detached' });
    assert.deepEqual(await shownIds(), order);
    await page.setViewportSize(PHONE);
    assert.deepEqual(errors, []);
  });
});
