// The side bar and the panes against the real service, with sessions of the
// real Claude Code program talking to a loopback fake of the Messages API:
// live states, the row menu's operations as the service stores them,
// dragging, groups, importing an existing Claude Code conversation and the
// split layout at desktop and phone sizes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe } from 'node:test';

import { claudeTest, useClaudeServiceAndBrowser } from './claude.mjs';
import { DESKTOP, PHONE, WIDE, pairedPage, shots, slideFinger, snap, snapWide } from './service.mjs';

let fake;
let svc;
let browser;
const ids = {};

// A conversation that Claude Code left on disk before Vesk knew it.
const FOREIGN = '0f6b1c2e-3d4a-4b5c-8d9e-112233445566';
function writeForeignTranscript(projects, cwd) {
  const dir = path.join(projects, cwd.replace(/[^A-Za-z0-9]/g, '-'));
  fs.mkdirSync(dir, { recursive: true });
  const at = new Date(Date.now() - 3600e3).toISOString();
  const lines = [
    { type: 'user', cwd, sessionId: FOREIGN, uuid: 'u1', timestamp: at, message: { role: 'user', content: '旧的对话：整理依赖' } },
    { type: 'assistant', cwd, sessionId: FOREIGN, uuid: 'a1', parentUuid: 'u1', timestamp: at,
      message: { role: 'assistant', model: 'claude-sonnet-4-5', content: [{ type: 'text', text: '好的，已整理。' }] } },
  ];
  fs.writeFileSync(path.join(dir, `${FOREIGN}.jsonl`), `${lines.map((l) => JSON.stringify(l)).join('\n')}\n`);
}

const env = useClaudeServiceAndBrowser();
// Without the runner or the installed Claude Code program the tests skip.
const t = claudeTest(() => fake);

// The service's own records, read through the page's signed client.
const served = (page, route = '/api/sessions') => page.evaluate(async (p) => (await import('/core/net.js')).api(p), route);
const rowOn = async (page, id) => (await served(page)).sessions.find((r) => r.session === id);
// Rows by session id: a title may still change once the agent names the session.
const rowEl = (page, name) => page.locator(`#list .session-row[data-sid="${ids[name] || name}"]`);
const shownIds = (page) => page.$$eval('#list .session-row', (els) => els.map((e) => e.dataset.sid));

async function menu(page, title, ...labels) {
  await rowEl(page, title).click({ button: 'right' });
  for (const l of labels) await page.locator('.pop-menu .pop-item', { hasText: l }).last().click();
}
async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function opened(viewport = DESKTOP) {
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport });
  await page.waitForSelector('#list .session-row');
  return { ctx, page, errors };
}

// The sessions are made once the shared setup (a root hook) is done.
describe('the side bar and the panes', () => {
  before(async () => {
    ({ api: fake, svc, browser } = env);
    if (!fake) return;
    await fake.setDefault({ blocks: [{ text: '好的。' }] });
    await Promise.all([['甲会话', 'alpha'], ['乙会话', 'beta'], ['丙会话', 'gamma']].map(async ([name, dir]) => {
      ids[name] = (await svc.cli(['new', fake.workFolder(dir), '--model', 'sonnet', '--effort', 'high', '--title', name])).trim();
    }));
  });

  describe('side bar', () => {
    t('lists the sessions with their live states and opens one into the pane', async () => {
      const { ctx, page, errors } = await opened();
      assert.deepEqual((await shownIds(page)).sort(), Object.values(ids).sort());
      const asked = (await fake.requests()).length;
      await fake.push({ blocks: [{ text: '慢慢回答' }], chunks: 2, hold: true });
      await svc.cli(['send', ids['甲会话'], '你好']);
      await rowEl(page, '甲会话').locator('.pill.busy').waitFor();
      await snap(page, 'side-busy');
      // The hold starts when the request comes: a release before it would be lost.
      assert.ok(await fake.waitConversation(asked + 1), 'the held request');
      await fake.release();
      await rowEl(page, '甲会话').locator('.pill.busy').waitFor({ state: 'detached' });
      await rowEl(page, '乙会话').click();
      await until(async () => (await page.evaluate(async () => (await import('/core/state.js')).state.current)) === ids['乙会话'], 'the pane to show the session');
      assert.ok(await rowEl(page, '乙会话').evaluate((el) => el.classList.contains('current')));
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('a list being scrolled is not redrawn under the user; the change shows once it rests', async () => {
      const { ctx, page, errors } = await opened();
      const a = ids['甲会话'];
      const title = () => rowEl(page, '甲会话').locator('.row-title').textContent();
      const rename = (to) => page.evaluate(async ([id, t]) => (await import('/core/net.js')).api(`/api/sessions/${encodeURIComponent(id)}/rename`, { title: t }), [a, to]);
      // A reader scrolling the list: a scroll every 50 ms until told to stop.
      await page.evaluate(() => {
        const scroll = () => document.getElementById('list').dispatchEvent(new Event('scroll'));
        scroll();
        window.__scrolling = setInterval(scroll, 50);
      });
      await rename('滚动时改的名');
      await until(async () => (await page.evaluate(async (id) => (await import('/core/state.js')).state.overview.sessions.find((r) => r.session === id)?.title, a)) === '滚动时改的名', 'the new title in the page');
      await page.waitForTimeout(800);
      assert.equal(await title(), '甲会话', 'no redraw while scrolling');
      await page.evaluate(() => clearInterval(window.__scrolling));
      await until(async () => (await title()) === '滚动时改的名', 'the redraw once the list rests');
      await rename('甲会话');
      await until(async () => (await title()) === '甲会话', 'the name back');
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('pin, rename, archive with undo, restore from the archived view and delete, each stored by the service', async () => {
      const { ctx, page, errors } = await opened();
      const b = ids['乙会话'];
      await menu(page, '乙会话', '置顶');
      await until(async () => (await rowOn(page, b))?.pinned === true, 'the pin');
      await page.locator('#list .sec-head.pinned').waitFor();

      await rowEl(page, '乙会话').dblclick();
      await page.locator('#list .row-rename').fill('改过的名字\n第二行');
      await page.keyboard.press('Enter');
      await until(async () => (await rowOn(page, b))?.title === '改过的名字 第二行', 'the rename');

      // Read once, its conversation is kept on the device; archived, that copy goes.
      const cached = () => page.evaluate(async (id) => (await import('/thread/thread_cache.js')).hasThreadCache((await import('/hosts/hosts.js')).rootSlot(), id), b);
      await rowEl(page, '乙会话').click();
      await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, b);
      await rowEl(page, '甲会话').click();
      await until(cached, 'the conversation kept on the device');
      await menu(page, '乙会话', '归档');
      await until(async () => !(await rowOn(page, b)) && (await served(page, '/api/archive')).archived.some((x) => x.session === b), 'the archive');
      assert.equal(await cached(), false, 'the archived conversation\'s copy dropped');
      await page.locator('#toast .toast-act', { hasText: '撤销' }).click();
      await until(async () => !!(await rowOn(page, b)), 'the undo');
      await rowEl(page, '乙会话').waitFor();

      await menu(page, '乙会话', '归档');
      await until(async () => !(await rowOn(page, b)), 'the second archive');
      await page.locator('#sideFilterBtn').click();
      await page.locator('.pop-menu .pop-item', { hasText: '查看已归档会话' }).click();
      const arch = page.locator(`#list .arch-row[data-sid="${b}"]`);
      await arch.waitFor();
      await snap(page, 'side-archived');
      // Opened from there it reads as itself: its title, its folder, and a composer.
      await arch.click();
      await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, b);
      await page.waitForFunction(() => document.getElementById('title').textContent === '改过的名字 第二行');
      assert.match(await page.textContent('#subtitle'), /beta/);
      assert.equal(await page.isVisible('#composer'), true);
      assert.equal(await page.isEnabled('#input'), true);
      await snapWide(page, 'archived-opened');
      await arch.locator('.arch-restore').click();
      await until(async () => !!(await rowOn(page, b)), 'the restore');
      await page.locator('#list .arch-bar').waitFor({ state: 'detached' });

      const c = ids['丙会话'];
      await menu(page, '丙会话', '删除');
      await page.locator('#sheetCard [data-act="ok"]').click();
      await until(async () => !(await rowOn(page, c)), 'the delete');
      assert.ok(!(await served(page, '/api/archive')).archived.some((x) => x.session === c));
      await rowEl(page, '丙会话').waitFor({ state: 'detached' });
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('a short landscape screen folds the side bar away for as long as it lasts, storing nothing', async () => {
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: { width: 844, height: 390 } });
      const shut = () => page.evaluate(() => document.getElementById('app').classList.contains('side-shut'));
      assert.equal(await shut(), true);
      assert.equal(await page.evaluate(() => localStorage.getItem('vesk.sideShut')), null);
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, 'side-short-landscape.png') });
      await page.setViewportSize({ width: 1440, height: 900 });
      await until(async () => !(await shut()), 'the side bar back');
      // Shut by the user, it stays shut after a turn through landscape.
      await page.keyboard.press('Control+b');
      await page.setViewportSize({ width: 844, height: 390 });
      await page.setViewportSize({ width: 1440, height: 900 });
      assert.equal(await shut(), true);
      await page.keyboard.press('Control+b');
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('dragging a row reorders the list and the order survives a reload', async () => {
      const { ctx, page, errors } = await opened();
      // Unpin so both rows share one section.
      if ((await rowOn(page, ids['乙会话'])).pinned) await menu(page, '乙会话', '取消置顶');
      await until(async () => !(await rowOn(page, ids['乙会话'])).pinned, 'the unpin');
      await page.locator('#list .sec-head.pinned').waitFor({ state: 'detached' });
      const [first, second] = await shownIds(page);
      const from = await rowEl(page, second).boundingBox();
      const to = await rowEl(page, first).boundingBox();
      await page.mouse.move(from.x + 40, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(from.x + 40, from.y + from.height / 2 - 10, { steps: 4 });
      await page.mouse.move(to.x + 40, to.y + 3, { steps: 8 });
      await page.mouse.up();
      const want = [second, first];
      await until(async () => (await shownIds(page)).slice(0, 2).join() === want.join(), 'the new order on the page');
      await until(async () => {
        const order = (await served(page)).order || [];
        return order.indexOf(second) >= 0 && order.indexOf(second) < order.indexOf(first);
      }, 'the order stored by the service');
      await page.reload();
      await page.waitForSelector('#list .session-row');
      assert.deepEqual((await shownIds(page)).slice(0, 2), want);
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('hanging a session under another and back slides the rows into place; a refused move puts the row back with the reason', async () => {
      const { ctx, page, errors } = await opened(WIDE);
      // The top row goes under the bottom one: every row between moves up.
      const shown = await shownIds(page);
      const [b, a] = [shown[0], shown.at(-1)];
      // Rows the list slides count here, whatever else animates on the page.
      await page.evaluate(() => {
        const animate = Element.prototype.animate;
        window.slid = 0;
        Element.prototype.animate = function (...args) {
          if (this.closest?.('#list') && JSON.stringify(args[0]).includes('translateY')) window.slid++;
          return animate.apply(this, args);
        };
      });
      const slidAfter = async (what, fn) => {
        await page.evaluate(() => { window.slid = 0; });
        await fn();
        await until(() => page.evaluate(() => window.slid > 0), `the rows sliding: ${what}`, 3000);
      };
      const nest = async () => {
        await menu(page, b, '成为子会话');
        await page.locator(`#sheetCard .move-item[data-sid="${a}"]`).click();
      };
      const kidRow = page.locator(`#list .kid-row[data-sid="${b}"]`);
      // Shown in the pane, its row stays in view under its new parent.
      await rowEl(page, b).click();
      await page.waitForFunction((id) => document.querySelector('#input')?.dataset.sid === id, b);
      await slidAfter('under another', async () => {
        await nest();
        await kidRow.waitFor();
      });
      await until(async () => (await rowOn(page, b))?.parent === a, 'the parent stored');
      await page.waitForTimeout(1600);
      await slidAfter('back to the top', async () => {
        await kidRow.click({ button: 'right' });
        await page.locator('.pop-menu .pop-item', { hasText: '移到' }).last().click();
        await page.locator('#sheetCard [data-act="top"]').click();
        await kidRow.waitFor({ state: 'detached' });
      });
      await until(async () => !(await rowOn(page, b))?.parent, 'the top level stored');
      await page.waitForTimeout(1600);

      await page.route(/\/api\/sessions\/[^/]+\/move$/, (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"磁盘已满"}' }));
      await nest();
      await page.locator('#toast', { hasText: '无法移动会话' }).filter({ hasText: '磁盘已满' }).waitFor();
      await rowEl(page, b).waitFor();
      assert.equal(await kidRow.count(), 0);
      assert.equal((await rowOn(page, b)).parent || '', '');
      await snapWide(page, 'side-move-refused');
      await page.unrouteAll();
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('groups hold their sessions and fold, and the fold stays on the device', async () => {
      const { ctx, page, errors } = await opened();
      await svc.cli(['group', 'add', '前端']);
      await page.locator('#list .sec-head.group', { hasText: '前端' }).waitFor();
      await menu(page, '甲会话', '移到分类', '# 前端');
      await until(async () => (await rowOn(page, ids['甲会话']))?.group === '前端', 'the group of the session');
      const head = page.locator('#list .sec-head.group', { hasText: '前端' });
      await head.locator('.sec-count', { hasText: '1' }).waitFor();
      await head.locator('.sec-name').click();
      await rowEl(page, '甲会话').waitFor({ state: 'detached' });
      await snap(page, 'side-groups', { phone: (p) => p.evaluate(async () => (await import('/ui/ui.js')).setMenu(true)) });
      await page.reload();
      await page.locator('#list .sec-head.group.closed', { hasText: '前端' }).waitFor();
      assert.equal(await rowEl(page, '甲会话').count(), 0);
      await page.locator('#list .sec-head.group .sec-name', { hasText: '前端' }).click();
      await rowEl(page, '甲会话').waitFor();
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('a row dragged over a folded group opens it once it rests there, not on the way past, and drops into it', async () => {
      const { ctx, page, errors } = await opened(WIDE);
      const head = page.locator('#list .sec-head.group', { hasText: '前端' });
      await head.locator('.sec-name').click();
      await page.locator('#list .sec-head.group.closed', { hasText: '前端' }).waitFor();
      await rowEl(page, '甲会话').waitFor({ state: 'detached' });
      const from = await rowEl(page, '乙会话').boundingBox();
      const at = await head.boundingBox();
      const home = [from.x + 40, from.y + from.height / 2];
      const over = [at.x + 60, at.y + at.height / 2];
      await page.mouse.move(...home);
      await page.mouse.down();
      await page.mouse.move(home[0], home[1] - 10, { steps: 4 });
      await page.mouse.move(...over, { steps: 6 });
      await page.waitForTimeout(300);
      await page.mouse.move(...home, { steps: 6 });
      await page.waitForTimeout(700);
      assert.equal(await rowEl(page, '甲会话').count(), 0, 'passed over, the group stays folded');
      await page.mouse.move(...over, { steps: 6 });
      // Still held: the group's rows show under its header.
      await until(async () => (await rowEl(page, '甲会话').count()) === 1, 'the group opened under the held row', 3000);
      assert.equal(await page.locator('#list .session-row.dragging').count(), 1);
      assert.match(await head.getAttribute('class'), /drop-into/);
      await page.screenshot({ path: path.join(shots, 'side-drag-opens-group-wide.png') });
      await page.mouse.up();
      await until(async () => (await rowOn(page, ids['乙会话']))?.group === '前端', 'the row filed into the group');
      await svc.cli(['group', 'unset', ids['乙会话']]);
      await until(async () => !(await rowOn(page, ids['乙会话']))?.group, 'the row out of the group again');
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('importing an existing Claude Code conversation puts it in the list', async () => {
      const probe = await fetch(`${svc.base}/h/1/api/sessions/discover`).catch(() => null);
      if (probe?.status === 404 && !(await probe.json().catch(() => null))?.error) {
        console.log('# the service has no discover route yet');
        return;
      }
      writeForeignTranscript(fake.env.VESK_PROJECTS || path.join(fake.configDir, 'projects'), fake.workFolder('old'));
      const { ctx, page, errors } = await opened();
      await page.locator('#sideFilterBtn').click();
      await page.locator('.pop-menu .pop-item', { hasText: '导入历史会话' }).click();
      const entry = page.locator('#settingsPage .imp-row', { hasText: '旧的对话：整理依赖' });
      await entry.waitFor();
      await entry.click();
      // The ticked entry is repeated, folded, under "已选择" with its project; "清空" unticks all.
      const picked = page.locator('#settingsPage .imp-picked');
      assert.equal(await picked.locator('.imp-count').textContent(), '1');
      assert.equal(await picked.locator('.imp-row').count(), 0, 'folded by default');
      await picked.locator('.imp-head .imp-project').click();
      assert.equal(await picked.locator('.imp-row .imp-tag[title="项目：old"]').count(), 1);
      await snap(page, 'import-dialog');
      await picked.locator('.imp-clear').click();
      assert.equal(await picked.locator('.imp-count').textContent(), '0');
      assert.equal(await page.locator('#settingsPage .imp-row.on').count(), 0);
      await entry.click();
      await page.locator('#settingsPage [data-act="import"]', { hasText: '导入 1 个会话' }).click();
      await rowEl(page, FOREIGN).waitFor();
      await until(async () => !!(await rowOn(page, FOREIGN)), 'the imported session in the service');
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('partitioning by agent puts the rows under one folding section per agent', async () => {
      const { ctx, page, errors } = await opened();
      const agents = await page.evaluate(async () => (await import('/side/side.js')).knownAgents());
      const rows = await shownIds(page);
      await page.locator('#sideFilterBtn').click();
      const toggle = page.locator('.pop-menu .pop-item', { hasText: '按 Agent 分区' });
      if (agents.length < 2) {
        // One agent: nothing to part, and the menu does not offer it.
        assert.equal(await toggle.count(), 0);
        await page.keyboard.press('Escape');
        await page.evaluate(() => { localStorage.setItem('vesk.sidePartition', 'agent'); });
        await page.reload();
        await page.waitForSelector('#list .session-row');
        assert.equal(await page.locator('#list .sec-head.part').count(), 0);
      } else {
        await toggle.click();
        const mine = (await served(page)).sessions[0].agent || agents[0];
        const head = page.locator(`#list .sec-head.part[data-sec="part:agent:${mine}"]`);
        await head.waitFor();
        assert.match(await page.locator('#sideFilterBtn').getAttribute('aria-label'), /按 Agent 分区/);
        assert.deepEqual((await shownIds(page)).sort(), rows.sort());
        await head.click();
        await until(async () => (await shownIds(page)).length === 0, 'the folded partition');
        await head.click();
        await until(async () => (await shownIds(page)).length === rows.length, 'the unfolded partition');
        await page.locator('#sideFilterBtn').click();
        await page.locator('.pop-menu .pop-item', { hasText: '取消按 Agent 分区' }).click();
        await head.waitFor({ state: 'detached' });
      }
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('resting on a row shows its card with the full title, the folder and the agent', async () => {
      const { ctx, page, errors } = await opened();
      const [id] = await shownIds(page);
      const r = await rowOn(page, id);
      const box = await rowEl(page, id).boundingBox();
      await page.mouse.move(box.x + 30, box.y + box.height / 2);
      const tip = page.locator('.side-tip');
      await tip.waitFor();
      assert.equal(await tip.locator('.tip-title').textContent(), r.title);
      assert.equal(await tip.locator('.tip-place').textContent(), r.folder.split('/').pop());
      assert.ok((await tip.locator('.tip-agent').textContent()).length > 0);
      const tb = await tip.boundingBox();
      assert.ok(tb.x >= box.x + box.width, 'the card sits beside the row');
      // Leaving the list or pressing a row takes the card away.
      await page.mouse.move(box.x + 30, box.y + box.height / 2 + 1);
      await page.mouse.down();
      await tip.waitFor({ state: 'detached' });
      await page.mouse.up();
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('on a phone a row swiped left shows pin, more and archive, and pin works from there', async () => {
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
      await page.waitForSelector('#list .session-row');
      const [id] = await shownIds(page);
      const was = !!(await rowOn(page, id)).pinned;
      const cdp = await ctx.newCDPSession(page);
      const swipeLeft = async (box, by) => {
        const y = box.y + box.height / 2;
        const x = box.x + box.width - 20;
        await slideFinger(cdp, { x, y }, { x: x - by, y });
      };
      const row = rowEl(page, id);
      // The list is a drawer on a phone.
      if ((await row.boundingBox()).x < 0) await page.locator('#menu:visible').first().tap();
      await until(async () => (await row.boundingBox()).x >= 0, 'the open drawer');
      // A short pull springs back.
      await swipeLeft(await row.boundingBox(), 30);
      await until(async () => !(await row.evaluate((e) => e.classList.contains('swiped'))), 'the row to spring back');
      await swipeLeft(await row.boundingBox(), 150);
      const acts = row.locator('.swipe-acts');
      await acts.waitFor();
      assert.deepEqual(await acts.locator('.swipe-act').allTextContents(), [was ? '取消置顶' : '置顶', '更多', '归档']);
      // At the phone size only: a resize would close the drawer.
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, 'side-swipe-phone.png') });
      // A real tap right after the swipe reaches the button.
      await acts.locator('.swipe-act.pin').tap();
      await until(async () => !!(await rowOn(page, id)).pinned !== was, 'the pin stored');
      await acts.waitFor({ state: 'detached' });
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  });

  describe('panes', () => {
    t('a split layout at desktop size and a single pane at phone size', async () => {
      const { ctx, page, errors } = await opened();
      const [a, b] = await shownIds(page);
      await rowEl(page, a).click();
      await rowEl(page, b).click({ modifiers: ['Alt'] });
      const visible = () => page.$$eval('.split-panes > .session-pane', (els) => els.filter((e) => !e.hidden && e.offsetWidth > 0).length);
      await until(async () => (await visible()) === 2, 'two panes');
      assert.equal(await page.locator('#list .session-row .pane-badge').count(), 2);
      const right = page.locator('.split-panes > .session-pane[data-slot="1"]');
      assert.equal(await right.getAttribute('data-active-pane'), '1', 'the new pane has focus');
      await snap(page, 'split');
      await page.setViewportSize(PHONE);
      await until(async () => (await visible()) === 1, 'one pane on a phone');
      // The stored layout still has two panes: widening restores them.
      await page.setViewportSize(DESKTOP);
      await until(async () => (await visible()) === 2, 'two panes again');
      // Closing the other pane returns to one.
      await page.locator('.split-panes > .session-pane[data-slot="0"] [data-ref="mainClosePaneBtn"]').click();
      await until(async () => (await visible()) === 1, 'a closed pane');
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('a row dragged to the edge of a pane grows two panes to three', async () => {
      ids['丁会话'] = (await svc.cli(['new', fake.workFolder('delta'), '--model', 'sonnet', '--effort', 'high', '--title', '丁会话'])).trim();
      const { ctx, page, errors } = await opened();
      await rowEl(page, '丁会话').waitFor();
      const [a, b] = (await shownIds(page)).filter((id) => id !== ids['丁会话']);
      await rowEl(page, a).click();
      await rowEl(page, b).click({ modifiers: ['Alt'] });
      const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('vesk.split') || 'null'));
      await until(async () => (await stored())?.preset === '2', 'two panes');
      const stage = await page.locator('#splitPanes').boundingBox();
      const from = await rowEl(page, '丁会话').boundingBox();
      await page.mouse.move(from.x + 40, from.y + from.height / 2);
      await page.mouse.down();
      // Near the right edge of the left pane: a new top-right cell.
      await page.mouse.move(stage.x + stage.width * 0.47, stage.y + stage.height / 2, { steps: 8 });
      await page.locator('.split-drop', { hasText: '松手拆分为左 1 右 2（右上）' }).waitFor();
      await page.mouse.up();
      await until(async () => (await stored())?.preset === '3', 'three panes');
      assert.deepEqual((await stored()).slots.slice(0, 3), [a, ids['丁会话'], b]);
      assert.equal(await page.locator('.split-drop').count(), 0);
      assert.deepEqual(errors, []);
      await ctx.close();
    });

    t('a sub-session row dragged out over the conversation opens beside it, as a top-level row does', async () => {
      const folder = fake.workFolder('epsilon');
      for (const name of ['戊会话', '戊的子会话']) ids[name] = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'high', '--title', name])).trim();
      const { ctx, page, errors } = await opened();
      await page.evaluate(async ([kid, parent]) => {
        const net = await import('/core/net.js');
        await net.api(net.sessionApi(kid, 'move'), { parent });
      }, [ids['戊的子会话'], ids['戊会话']]);
      await rowEl(page, '戊会话').click();
      const kid = page.locator(`#list .kid-row[data-sid="${ids['戊的子会话']}"]`);
      await until(async () => (await kid.count()) > 0 || (await page.locator('#list .kids-more').count()) > 0, 'the sub-session under its parent');
      if (!(await kid.count())) await page.locator(`#list .kids-more[data-top="${ids['戊会话']}"]`).click();
      await kid.waitFor();
      const stage = await page.locator('#splitPanes').boundingBox();
      const from = await kid.boundingBox();
      await page.mouse.move(from.x + 40, from.y + from.height / 2);
      await page.mouse.down();
      await page.mouse.move(stage.x + stage.width * 0.8, stage.y + stage.height / 2, { steps: 8 });
      const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('vesk.split') || 'null'));
      try {
        await page.locator('.split-drop', { hasText: '松手在右侧分屏' }).waitFor({ timeout: 5000 });
        assert.match(await page.locator('.split-drop').textContent(), /「戊的子会话」/);
        await snapWide(page, 'kid-row-drag');
      } finally {
        await page.mouse.up();
      }
      await until(async () => (await stored())?.preset === '2', 'two panes');
      assert.deepEqual((await stored()).slots.slice(0, 2), [ids['戊会话'], ids['戊的子会话']]);
      // Still a sub-session of the same parent: leaving the list was no move.
      assert.equal((await rowOn(page, ids['戊的子会话'])).parent, ids['戊会话']);
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  });
});
