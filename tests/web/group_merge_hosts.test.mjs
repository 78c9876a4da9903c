// Groups in a side bar parted by host, with two hosts of one group: a row
// dropped on another row of the second host makes a new group whose name is
// ready to type over in that host's section at once, while the hosts are
// still being told, and the name typed meanwhile is the one the hosts keep.
// Renaming a group from its header edits the header that was used.
// The second host's rows keep their group through the rename.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startAgentGroup } from './group_hosts.mjs';
import { PHONE, WIDE, pairedPage, settledBox, shots, until } from './service.mjs';

const m = { apis: [], ids: {} };

describe('groups in a side bar parted by host', { skip: !seedTool && 'no group seeding tool' }, () => {
  before(async () => {
    Object.assign(m, await startAgentGroup(2));
    if (!m.stop) return;
    const [desk, studio] = m.group.hosts;
    for (const [svc, api, name] of [[desk.svc, m.apis[0], '甲'], [studio.svc, m.apis[1], '乙'], [studio.svc, m.apis[1], '丙']]) {
      m.ids[name] = (await svc.cli(['new', api.workFolder(name === '甲' ? 'alpha' : name === '乙' ? 'beta' : 'gamma'),
        '--model', 'sonnet', '--effort', 'high', '--title', `${name}会话`])).trim();
    }
  });
  after(() => m.stop?.());

  test('a merge on the second host edits the new group\'s name in that host\'s section before the hosts answer', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2).up), 'studio up in the page', 30000);
    await page.evaluate(() => localStorage.setItem('vesk.sidePartition', 'host'));
    await page.reload();
    for (const name of ['甲', '乙', '丙']) await page.locator(`#list .session-row[data-sid="${m.ids[name]}"]`).waitFor({ timeout: 30000 });

    // The creation is held at the serving host until the name is typed.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let posted = 0;
    await page.route('**/api/groups', async (r) => {
      if (r.request().method() !== 'POST') return r.continue();
      posted++;
      await held;
      return r.continue();
    });
    await page.evaluate(async ([a, b]) => {
      const { state } = await import('/core/state.js');
      const groups = await import('/side/groups.js');
      const rowOf = (id) => state.overview.sessions.find((r) => r.session === id);
      window.merged = groups.mergeIntoNewGroup(rowOf(a), rowOf(b), null);
    }, [m.ids['丙'], m.ids['乙']]);
    const field = page.locator('#list input.sec-rename');
    await field.waitFor({ timeout: 5000 });
    assert.equal(await field.evaluate((el) => el.closest('.sec-head').dataset.sec), 'part:host:2::新分类');
    assert.equal(await field.evaluate((el) => el === document.activeElement && el.selectionStart === 0 && el.selectionEnd === el.value.length), true);
    assert.equal(posted, 1);
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, 'group-merge-second-host-desktop.png') });
    await field.fill('后端');
    await field.press('Enter');
    release();
    assert.equal(await page.evaluate(() => window.merged), '新分类');
    const served = async (svc) => (await svc.admin('GET', '/api/groups')).json.groups.map((g) => g.name);
    await until(async () => (await served(desk.svc)).includes('后端') && (await served(studio.svc)).includes('后端'), 'the typed name on both hosts');
    assert.deepEqual([...new Set([...(await served(desk.svc)), ...(await served(studio.svc))])], ['后端']);
    // The rows of the second host follow the name, whichever way the new
    // group list reached that host first.
    const groupOf = async (id) => (await studio.svc.admin('GET', '/api/sessions')).json.sessions.find((r) => r.session === id)?.group;
    await until(async () => (await groupOf(m.ids['乙'])) === '后端' && (await groupOf(m.ids['丙'])) === '后端', 'both rows filed on studio');
    await page.unroute('**/api/groups');

    // Each host's section has a header of the group: the one used is edited.
    for (const [how, sec] of [['double click', 'part:host:2::后端'], ['menu', 'part:host:1::后端'], ['menu', 'part:host:2::后端']]) {
      const head = page.locator(`#list .sec-head.group[data-sec="${sec}"]`);
      await head.waitFor();
      if (how === 'double click') await head.locator('.sec-name').dblclick();
      else {
        await head.hover();
        await head.locator('.sec-more').click();
        await page.locator('.pop-menu .pop-item', { hasText: '重命名' }).click();
      }
      await field.waitFor();
      assert.equal(await field.evaluate((el) => el.closest('.sec-head').dataset.sec), sec, `${how} on ${sec}`);
      await field.press('Escape');
      await field.waitFor({ state: 'detached' });
    }
    await page.setViewportSize(PHONE);
    const settled = () => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await settled();
    await page.evaluate(async () => (await import('/ui/ui.js')).setMenu(true, { instant: true }));
    await page.waitForTimeout(500);
    await settled();
    await page.screenshot({ path: path.join(shots, 'group-merge-second-host-phone.png') });
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });

  // A group has a header in each host's section: its menu's "新建会话"
  // starts the session on the host of the header used, on phones too.
  test('a new session from a group header\'s menu starts on that header\'s host', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    // One row of each host in the group gives it a header under both hosts.
    await desk.svc.cli(['group', 'add', '设计']);
    await desk.svc.cli(['group', 'set', m.ids['甲'], '设计']);
    const cases = [
      { view: WIDE, sec: 'part:host:2::设计', host: 2 },
      { view: WIDE, sec: 'part:host:1::设计', host: 1 },
      { view: PHONE, sec: 'part:host:2::设计', host: 2 },
    ];
    fs.mkdirSync(shots, { recursive: true });
    for (const c of cases) {
      const phone = c.view === PHONE;
      const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, phone ? { viewport: PHONE, hasTouch: true, isMobile: true } : { viewport: WIDE });
      await pairPageWith(page, studio);
      await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2).up), 'studio up in the page', 30000);
      await page.evaluate(() => localStorage.setItem('vesk.sidePartition', 'host'));
      await page.reload();
      for (const name of ['甲', '乙']) await page.locator(`#list .session-row[data-sid="${m.ids[name]}"]`).waitFor({ state: 'attached', timeout: 30000 });
      await page.evaluate(async (ids) => {
        const { state } = await import('/core/state.js');
        const groups = await import('/side/groups.js');
        for (const id of ids) {
          const r = state.overview.sessions.find((x) => x.session === id);
          if (groups.sessionGroupOf(r) !== '设计') await groups.setSessionGroup(r, '设计', { silent: true });
        }
      }, [m.ids['甲'], m.ids['乙']]);
      if (phone) await page.evaluate(async () => (await import('/ui/ui.js')).setMenu(true, { instant: true }));
      const head = page.locator(`#list .sec-head.group[data-sec="${c.sec}"]`);
      await head.waitFor({ timeout: 10000 });
      if (phone) {
        const b = await settledBox(head, 'the header standing still');
        const cdp = await ctx.newCDPSession(page);
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: b.x + 40, y: b.y + b.height / 2 }] });
        await page.locator('#sheetCard .sheet-title', { hasText: '设计' }).waitFor();
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
        await page.waitForTimeout(700);
        await page.screenshot({ path: path.join(shots, 'group-menu-new-session-phone.png') });
        await page.locator('#sheetCard .sheet-item[data-act="new"]').tap();
      } else {
        await head.hover();
        await head.locator('.sec-more').click();
        await page.screenshot({ path: path.join(shots, `group-menu-new-session-host${c.host}.png`) });
        await page.locator('.pop-menu .pop-item', { hasText: '新建会话' }).click();
      }
      const now = () => page.evaluate(async () => {
        const { call } = await import('/core/bus.js');
        return { host: call('create.newHost'), group: call('create.newGroup') };
      });
      await until(async () => (await now()).host === c.host, `the new session on host ${c.host} from ${c.sec} at ${c.view.width}`, 5000)
        .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await now())}`); });
      assert.equal((await now()).group, '设计');
      await page.screenshot({ path: path.join(shots, `group-menu-new-session-canvas-${c.view.width}-host${c.host}.png`) });
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    }
  });
});
