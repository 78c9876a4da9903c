// The group sheets of a phone against the real service, with sessions of the
// real Claude Code program on the loopback Messages API: a finger held on a
// group header opens its menu sheet, renaming there and filing a session
// through the pick sheet are stored by the service, a sheet whose session or
// group went away says so, and an archived row held down offers view,
// restore and delete.
import assert from 'node:assert/strict';
import { before, describe } from 'node:test';

import { claudeTest, useClaudeServiceAndBrowser } from './claude.mjs';
import { PHONE, openDrawer, pairedPage, stillShot, until } from './service.mjs';

const env = useClaudeServiceAndBrowser();
let page;
let errors;
let cdp;
const ids = {};
const t = claudeTest(() => env.api);

// The service's own records, read through the page's signed client.
const served = (route) => page.evaluate(async (p) => (await import('/core/net.js')).api(p), route);
const groupNames = async () => ((await served('/api/groups')).groups || []).map((g) => g.name);
const groupOf = async (id) => (await served('/api/sessions')).sessions.find((r) => r.session === id)?.group || '';
const sheet = () => page.locator('#sheetCard');
const head = (name) => page.locator('#list .sec-head.group', { hasText: name });
const row = (id) => page.locator(`#list .session-row[data-sid="${id}"]`);
const shot = (name) => stillShot(page, name);

const closed = async () => { await sheet().locator('.sheet-close').tap(); await page.locator('#sheet').waitFor({ state: 'hidden' }); };
// A finger held on the element until `shown` is on screen, then lifted.
async function hold(target, shown) {
  const b = await target.boundingBox();
  const point = { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point] });
  await shown.waitFor();
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}
const drawer = () => openDrawer(page);

describe('group sheets on a phone', () => {
  before(async () => {
    if (!env.api) return;
    const { api, svc, browser } = env;
    await api.setDefault({ blocks: [{ text: '好的。' }] });
    for (const [name, dir] of [['甲会话', 'alpha'], ['乙会话', 'beta']]) {
      ids[name] = (await svc.cli(['new', api.workFolder(dir), '--model', 'sonnet', '--effort', 'high', '--title', name])).trim();
    }
    // A session with a conversation on disk can come back from the archive.
    await svc.cli(['send', ids['乙会话'], '你好']);
    await svc.cli(['wait', ids['乙会话'], '--timeout', '60']);
    await svc.cli(['group', 'add', '前端']);
    ({ page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true }));
    // What the page asked the phone to vibrate.
    await page.evaluate(() => { window.buzzed = []; navigator.vibrate = (ms) => { window.buzzed.push(ms); return true; }; });
    cdp = await page.context().newCDPSession(page);
    await page.waitForSelector('#list .session-row');
    await drawer();
  });

  t('a held group header opens its menu sheet, and renaming there is stored', async () => {
    await hold(head('前端'), sheet().locator('.sheet-title', { hasText: '前端' }));
    assert.deepEqual(await page.evaluate(() => window.buzzed), [10]);
    assert.deepEqual(await sheet().locator('.sheet-item .pop-label').allTextContents(), ['新建会话', '重命名', '绑定文件夹', '排序管理', '删除分类']);
    // Lifting the finger neither closes the sheet nor folds the group.
    assert.equal(await page.locator('#sheet').isVisible(), true);
    assert.equal(await head('前端').evaluate((e) => e.classList.contains('closed')), false);
    await shot('group-menu-sheet-phone');
    await sheet().locator('.sheet-item[data-act="rename"]').tap();
    await sheet().locator('.sheet-title', { hasText: '重命名分类' }).waitFor();
    const field = sheet().locator('.gs-input');
    assert.equal(await field.inputValue(), '前端');
    // An unchanged name just closes.
    await sheet().locator('[data-act="save"]').tap();
    await page.locator('#sheet').waitFor({ state: 'hidden' });
    assert.deepEqual(await groupNames(), ['前端']);
    // A new name, typed with a tab in it, is stored cleaned.
    await hold(head('前端'), sheet().locator('.sheet-item[data-act="rename"]'));
    await sheet().locator('.sheet-item[data-act="rename"]').tap();
    await sheet().locator('.gs-input').fill('前端\t组');
    await shot('group-rename-sheet-phone');
    await sheet().locator('[data-act="save"]').tap();
    await page.locator('#sheet').waitFor({ state: 'hidden' });
    await until(async () => (await groupNames()).join() === '前端 组', 'the new name stored');
    await head('前端 组').waitFor();
    assert.deepEqual(errors, []);
  });

  t('the row menu files a session through the pick sheet and takes it out again', async () => {
    const id = ids['甲会话'];
    const pick = async () => {
      await row(id).click({ button: 'right' });
      await sheet().locator('.sheet-item[data-act="group"]').tap();
      await sheet().locator('.sheet-title', { hasText: '移到分类' }).waitFor();
    };
    await pick();
    // Not in a group yet: no way out of one.
    assert.deepEqual(await sheet().locator('.sheet-item .pop-label').allTextContents(), ['# 前端 组', '新建分类']);
    await sheet().locator('.sheet-item', { hasText: '# 前端 组' }).tap();
    await until(async () => (await groupOf(id)) === '前端 组', 'the session filed');
    await pick();
    const current = sheet().locator('.sheet-item.on');
    assert.equal(await current.locator('.pop-label').textContent(), '# 前端 组');
    assert.equal(await current.locator('.pop-check').textContent(), '✓');
    await shot('group-pick-sheet-phone');
    await sheet().locator('.sheet-item[data-act="ungroup"]', { hasText: '移出分类' }).tap();
    await until(async () => (await groupOf(id)) === '', 'the session out of the group');
    // "新建分类" opens the new-group sheet for this session.
    await pick();
    await sheet().locator('.sheet-item[data-act="new-group"]').tap();
    await sheet().locator('.sheet-title', { hasText: '新建分类' }).waitFor();
    await sheet().locator('.gs-input').fill('后端');
    await sheet().locator('[data-act="create"]').tap();
    await until(async () => (await groupOf(id)) === '后端', 'the session in its new group');
    assert.deepEqual(errors, []);
  });

  t('a sheet whose session or group went away says so', async () => {
    const id = ids['乙会话'];
    await row(id).click({ button: 'right' });
    await sheet().locator('.sheet-item[data-act="group"]').tap();
    await sheet().locator('.sheet-item').first().waitFor();
    await env.svc.cli(['archive', id]);
    await sheet().getByText('会话已不在目录里').waitFor();
    await closed();
    await hold(head('后端'), sheet().locator('.sheet-title', { hasText: '后端' }));
    await env.svc.cli(['group', 'rm', '后端']);
    await sheet().getByText('分类已不存在').waitFor();
    await closed();
    assert.deepEqual(errors, []);
  });

  t('an archived row held down offers view, restore and delete, and restore is stored', async () => {
    const id = ids['乙会话'];
    await page.evaluate(async () => (await import('/core/bus.js')).call('sideFilter.setSideScope', 'archived'));
    const arch = page.locator(`#list .arch-row[data-sid="${id}"]`);
    await arch.waitFor();
    await hold(arch, sheet().locator('.sheet-title', { hasText: '已归档会话' }));
    assert.deepEqual(await sheet().locator('.sheet-item .pop-label').allTextContents(), ['查看对话', '恢复', '删除']);
    await shot('archived-menu-sheet-phone');
    await sheet().locator('.sheet-item[data-act="restore"]').tap();
    await until(async () => (await served('/api/sessions')).sessions.some((r) => r.session === id), 'the session restored');
    await drawer();
    await row(id).waitFor();
    assert.deepEqual(errors, []);
  });
});
