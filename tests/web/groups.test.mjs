// The group sheets in the real page against `vesk serve`: binding folders
// (picked on the host or typed), a folder moving between groups, a new group
// named after its folder, and the order/delete list; every change checked in
// the service's own group list. Also the archived view's groups, the
// paging of a family's many archived sub-sessions, and what a group change
// says while the host is down.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { PHONE, WIDE, launchBrowser, pairedPage, shots, snap, snapWide, startService } from './service.mjs';

// The service's home holds the folders it lets the page pick.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-groups-'));
const env = { svc: null, browser: null };
before(async () => {
  env.svc = await startService({ env: { HOME: home } });
  env.browser = await launchBrowser();
});
after(async () => {
  await env.browser?.close();
  await env.svc?.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const groups = async () => JSON.parse(await env.svc.cli(['group', 'list', '--json']));
const projectsOf = async (name) => (await groups()).groups?.find?.((g) => g.name === name)?.projects
  ?? (await groups()).find?.((g) => g.name === name)?.projects;
const names = async () => { const g = await groups(); return (g.groups || g).map((x) => x.name); };
async function until(fn, what, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
const sheet = (page) => page.locator('#sheetCard');
// The "⋯" of a group header shows while the pointer rests on it.
const moreOf = async (page, name) => {
  const head = page.locator('#list .sec-head.group', { hasText: name });
  await head.hover();
  await head.locator('.sec-more').click();
};
const headMenu = async (page, name, entry) => {
  await moreOf(page, name);
  await page.locator('.pop-menu .pop-item', { hasText: entry }).click();
};

describe('group sheets', () => {
  test('folders bind to a group, picked on the host or typed, and a folder bound elsewhere moves', async () => {
    const folder = path.join(home, 'code', '网页项目');
    fs.mkdirSync(folder, { recursive: true });
    await env.svc.cli(['group', 'add', '前端']);
    await env.svc.cli(['group', 'add', '后端']);
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    page.setDefaultTimeout(8000);
    await page.locator('#list .sec-head.group', { hasText: '前端' }).waitFor();

    await headMenu(page, '前端', '绑定文件夹');
    await sheet(page).getByText('所选文件夹下的新会话将自动归入「前端」').waitFor();
    // Picked on the host through its folder browser; the sheet comes back with it selected.
    await sheet(page).locator('[data-act="other-folder"]').click();
    assert.equal(await sheet(page).locator('.sheet-back').getAttribute('title'), '返回绑定文件夹');
    await sheet(page).locator('.picker-type').click();
    await sheet(page).locator('.picker-path input').fill(folder);
    await sheet(page).locator('.picker-path button[type=submit]').click();
    await sheet(page).locator('.picker-choose:not([disabled])').click();
    await sheet(page).locator('.gs-folder.on[data-folder="网页项目"]').waitFor();
    await sheet(page).locator('input[placeholder="手动输入文件夹名"]').fill(' 手写\t项目 ');
    await sheet(page).locator('[data-act="save"]').click();
    await until(async () => JSON.stringify((await projectsOf('前端')) || []) === JSON.stringify(['网页项目', '手写 项目']),
      'the bound folders stored');
    await page.locator('#sheet').waitFor({ state: 'hidden' });

    // Another group takes one of them: the first loses it in the same change.
    await headMenu(page, '后端', '绑定文件夹');
    const row = sheet(page).locator('.gs-folder[data-folder="网页项目"]');
    assert.equal(await row.getAttribute('title'), '已绑「前端」');
    await row.click();
    assert.equal(await row.getAttribute('title'), '将改绑自「前端」');
    await snap(page, 'group-projects');
    await sheet(page).locator('[data-act="save"]').click();
    await until(async () => JSON.stringify(await projectsOf('后端')) === JSON.stringify(['网页项目'])
      && JSON.stringify(await projectsOf('前端')) === JSON.stringify(['手写 项目']), 'the folder moved');
    // The menu counts the bound folders.
    await moreOf(page, '前端');
    assert.equal(await page.locator('.pop-menu .pop-item[data-act="projects"] .pop-hint').textContent(), '1 个');
    await page.keyboard.press('Escape');
    // The new-group sheet's folder browser leads back to it.
    await page.evaluate(async () => (await import('/side/group_sheets.js')).openGroupNewSheet());
    await sheet(page).locator('[data-act="other-folder"]').click();
    assert.equal(await sheet(page).locator('.sheet-back').getAttribute('title'), '返回新建分类');
    await sheet(page).locator('.sheet-back').click();
    await sheet(page).locator('[data-act="other-folder"]').waitFor();
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the manage sheet moves and deletes groups, and a new group takes its folder\'s name', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    page.setDefaultTimeout(8000);
    const start = await names();
    assert.ok(start.length >= 2, `groups of the first test: ${start}`);
    await page.locator('#list .sec-head.group', { hasText: start[0] }).waitFor();
    await headMenu(page, start[0], '排序管理');
    const rows = sheet(page).locator('.gs-manage-row');
    await rows.first().waitFor();
    assert.equal(await rows.first().locator('[data-act="up"]').isDisabled(), true);
    assert.equal(await rows.last().locator('[data-act="down"]').isDisabled(), true);
    await rows.first().locator('[data-act="down"]').click();
    await until(async () => (await names())[0] === start[1], 'the order stored');
    assert.deepEqual(await rows.locator('.gs-name').allTextContents(), [start[1], start[0], ...start.slice(2)]);

    // A new group from the sheet, named after the folder picked without typing.
    await sheet(page).locator('[data-act="new"]').click();
    await sheet(page).locator('.gs-folder[data-folder="手写 项目"]').click();
    assert.equal(await sheet(page).locator('.gs-input').inputValue(), '手写 项目');
    await sheet(page).locator('[data-act="create"]').click();
    await until(async () => JSON.stringify(await projectsOf('手写 项目')) === JSON.stringify(['手写 项目']), 'the new group');
    await until(async () => JSON.stringify((await projectsOf(start[0])) || []) === '[]', 'the folder left its old group');
    // Back in the manage list, every group deleted leaves its empty state.
    await rows.first().waitFor();
    for (let n = await rows.count(); n > 0; n--) {
      await rows.first().locator('[data-act="delete"]').click();
      await until(async () => (await rows.count()) === n - 1, `${n - 1} groups left`);
    }
    await sheet(page).getByText('新建分类后可在这里调整顺序').waitFor();
    assert.deepEqual(await names(), []);
    await sheet(page).locator('[data-act="done"]').click();
    await page.locator('#sheet').waitFor({ state: 'hidden' });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the folder browser\'s typed path replaces the folder shown, and its "前往" stays on one line', async () => {
    const folder = path.join(home, 'code', '键入项目');
    fs.mkdirSync(folder, { recursive: true });
    // In the group sheet's folder browser, and in the new-session canvas's folder pop-up (narrower).
    for (const [label, viewport, where] of [['wide', WIDE, 'sheet'], ['phone', PHONE, 'sheet'], ['canvas', WIDE, 'canvas']]) {
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport });
      page.setDefaultTimeout(8000);
      const sheet = (p) => p.locator(where === 'canvas' ? '.new-pop' : '#sheetCard');
      if (where === 'canvas') {
        await page.click('.ctx-btn.folder');
        await sheet(page).locator('.picker-row.other').click();
      } else {
        await page.evaluate(async () => (await import('/side/group_sheets.js')).openGroupNewSheet());
        await sheet(page).locator('[data-act="other-folder"]').click();
      }
      // Browsing to a folder by its path first, the field then starts at it.
      const parentDir = path.dirname(folder);
      await sheet(page).locator('.picker-type').click();
      await sheet(page).locator('.picker-path input').fill(parentDir);
      await page.keyboard.press('Enter');
      await sheet(page).locator('.picker-list .picker-row', { hasText: '键入项目' }).waitFor();
      await sheet(page).locator('.picker-type', { hasText: '取消' }).click();
      await sheet(page).locator('.picker-type', { hasText: '输入路径' }).click();
      const field = sheet(page).locator('.picker-path input');
      assert.equal(await field.inputValue(), parentDir, label);
      await page.keyboard.type(folder);
      assert.equal(await field.inputValue(), folder, `${label}: typed over the folder shown`);
      await page.screenshot({ path: path.join(shots, `picker-typed-path-${label}.png`) });
      // One line: its text's line boxes all at one height.
      const go = await sheet(page).locator('.picker-path button').evaluate((b) => {
        const r = document.createRange();
        r.selectNodeContents(b);
        const lines = new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
        return { text: b.textContent, oneLine: lines === 1, lines };
      });
      assert.deepEqual([go.text, go.oneLine], ['前往', true], `${label}: ${JSON.stringify(go)}`);
      await page.keyboard.press('Enter');
      await sheet(page).locator('.picker-foot span', { hasText: folder }).waitFor();
      assert.equal(await sheet(page).locator('.picker-foot.refused').count(), 0, label);
      await sheet(page).locator('.picker-choose:not([disabled])').waitFor();
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  // A path the host cannot read: the footer asks for another folder, and
  // the folder shown before is no longer the one to choose.
  test('the folder browser chooses nothing after a path it could not read', async () => {
    const folder = path.join(home, 'code', '可选项目');
    fs.mkdirSync(folder, { recursive: true });
    for (const [label, viewport, where] of [['phone', PHONE, 'sheet'], ['canvas', WIDE, 'canvas']]) {
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport });
      page.setDefaultTimeout(8000);
      const sheet = (p) => p.locator(where === 'canvas' ? '.new-pop' : '#sheetCard');
      if (where === 'canvas') {
        await page.click('.ctx-btn.folder');
        await sheet(page).locator('.picker-row.other').click();
      } else {
        await page.evaluate(async () => (await import('/side/group_sheets.js')).openGroupNewSheet());
        await sheet(page).locator('[data-act="other-folder"]').click();
      }
      const goTo = async (to) => {
        if (!(await sheet(page).locator('.picker-path input').count())) await sheet(page).locator('.picker-type').click();
        await sheet(page).locator('.picker-path input').fill(to);
        await page.keyboard.press('Enter');
      };
      await goTo(folder);
      await sheet(page).locator('.picker-foot span', { hasText: folder }).waitFor();
      await sheet(page).locator('.picker-choose:not([disabled])').waitFor();
      await goTo(path.join(folder, '不存在的文件夹'));
      await sheet(page).locator('.picker-foot span', { hasText: '请切换有效文件夹' }).waitFor();
      assert.equal(await sheet(page).locator('.picker-choose').isDisabled(), true, `${label}: nothing to choose`);
      await page.screenshot({ path: path.join(shots, `picker-unreadable-path-${label}.png`) });
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  test('a group header dragged before or after another reorders the groups, at the service too', async () => {
    for (const n of await names()) await env.svc.cli(['group', 'delete', n]);
    for (const n of ['甲组', '乙组', '丙组']) await env.svc.cli(['group', 'add', n]);
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    page.setDefaultTimeout(8000);
    const head = (n) => page.locator('#list .sec-head.group', { hasText: n });
    await head('丙组').waitFor();
    const shown = () => page.locator('#list .sec-head.group .sec-name').allTextContents();
    const drag = async (from, to, half) => {
      const a = await head(from).boundingBox();
      const b = await head(to).boundingBox();
      await page.mouse.move(a.x + 40, a.y + a.height / 2);
      await page.mouse.down();
      await page.mouse.move(a.x + 40, a.y + a.height / 2 + 6, { steps: 2 });
      const y = half === 'top' ? b.y + b.height * 0.2 : b.y + b.height * 0.8;
      await page.mouse.move(b.x + 40, y, { steps: 6 });
      return async () => { await page.mouse.up(); };
    };
    const cases = [
      { from: '丙组', to: '甲组', half: 'top', want: ['丙组', '甲组', '乙组'], mark: 'drop-before' },
      { from: '丙组', to: '乙组', half: 'bottom', want: ['甲组', '乙组', '丙组'], mark: 'drop-after' },
      { from: '甲组', to: '乙组', half: 'bottom', want: ['乙组', '甲组', '丙组'], mark: 'drop-after' },
    ];
    for (const c of cases) {
      const release = await drag(c.from, c.to, c.half);
      assert.equal(await head(c.to).evaluate((e, m) => e.classList.contains(m), c.mark), true, `${c.from} → ${c.to}: the drop line`);
      if (c === cases[0]) await page.screenshot({ path: path.join(shots, 'side-group-drag-wide.png') });
      await release();
      await until(async () => JSON.stringify(await names()) === JSON.stringify(c.want), `${c.from} → ${c.to} at the service: ${await names()}`);
      await until(async () => JSON.stringify(await shown()) === JSON.stringify(c.want), `${c.from} → ${c.to} in the side bar`);
    }
    // Dropped back on itself: nothing is sent, and the header does not fold.
    const before = await names();
    const release = await drag('乙组', '乙组', 'top');
    await release();
    await page.waitForTimeout(300);
    assert.deepEqual(await names(), before);
    assert.equal(await head('乙组').getAttribute('aria-expanded'), 'true');
    assert.deepEqual(errors, []);
    await ctx.close();
    for (const n of ['甲组', '乙组', '丙组']) await env.svc.cli(['group', 'delete', n]);
  });

  test('the archived view keeps the groups and pages a family\'s sub-sessions', async () => {
    await env.svc.cli(['group', 'add', '归档分类']);
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    page.setDefaultTimeout(8000);
    // 25 archived sub-sessions under one archived parent take real sessions
    // the page cannot make here, so the host's answer is given.
    const at = Date.now();
    const archived = [{ session: 'p1', title: '父会话', group: '归档分类', at },
      ...Array.from({ length: 25 }, (_, i) => ({ session: `k${i}`, title: `子会话 ${i}`, parent: 'p1', at: at - i - 1 })),
      { session: 'loose', title: '散会话', at: at - 100 }];
    await page.route('**/api/archive', (r) => r.fulfill({ json: { archived } }));
    await page.evaluate(async () => (await import('/core/bus.js')).call('sideFilter.setSideScope', 'archived'));
    await page.locator('#list .arch-bar', { hasText: '已归档（27）' }).waitFor();
    assert.deepEqual(await page.locator('#list .sec-head .sec-name').allTextContents(), ['归档分类', '未分类']);
    const fam = page.locator('#list .arch-row[data-sid="p1"]');
    assert.equal(await page.locator('#list .arch-kid').count(), 0, 'sub-sessions start folded');
    await fam.locator('[data-act="arch-kids"]', { hasText: '25 个子会话' }).click();
    await page.locator('#list .arch-kid').nth(19).waitFor();
    assert.equal(await page.locator('#list .arch-kid').count(), 20);
    await page.locator('#list .arch-page', { hasText: '展开更多（剩余 5 个）' }).click();
    await page.locator('#list .arch-kid').nth(24).waitFor();
    assert.equal(await page.locator('#list .arch-page').count(), 0);
    await page.locator('#list .sec-head', { hasText: '归档分类' }).click();
    await page.locator('#list .arch-row[data-sid="p1"]').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#list .arch-row[data-sid="loose"]').count(), 1);
    await snap(page, 'side-archived-groups');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A section folded in the archived view stays folded under the group's new
  // name, and a group deleted and made again starts open there.
  test('the archived view\'s folded sections follow a group renamed or deleted', async () => {
    await env.svc.cli(['group', 'add', '旧档']);
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    page.setDefaultTimeout(8000);
    const archived = [{ session: 'f1', title: '折叠会话', group: '旧档', at: Date.now() }];
    await page.route('**/api/archive', (r) => r.fulfill({ json: { archived } }));
    const head = (name) => page.locator('#list .sec-head', { has: page.locator('.sec-name', { hasText: new RegExp(`^${name}$`) }) });
    const folded = async (name) => (await head(name).getAttribute('aria-expanded')) === 'false';
    await page.evaluate(async () => (await import('/core/bus.js')).call('sideFilter.setSideScope', 'archived'));
    await head('旧档').click();
    await page.locator('#list .arch-row[data-sid="f1"]').waitFor({ state: 'detached' });
    const steps = [
      { what: 'renamed', run: () => page.evaluate(async () => (await import('/side/groups.js')).renameGroup('旧档', '新档')), name: '新档', folded: true },
      { what: 'deleted and made again', name: '新档', folded: false, run: async () => {
        archived[0].group = '新档';
        await page.evaluate(async () => {
          const groups = await import('/side/groups.js');
          await groups.deleteGroup('新档');
          await groups.addGroup('新档');
          await (await import('/core/bus.js')).call('archive.load', true);
        });
      } },
    ];
    for (const st of steps) {
      await st.run();
      await head(st.name).waitFor();
      assert.equal(await folded(st.name), st.folded, `${st.what}: ${st.name}`);
    }
    await snap(page, 'side-archived-fold-renamed');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The host's archived count changes while its list is on the way (its
  // answer was made before): the view loads again once that answer is in.
  test('a session archived while the archived view loads shows once the load is done', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    page.setDefaultTimeout(8000);
    const at = Date.now();
    const archived = [{ session: 'a1', title: '早归档', at: at - 10 }];
    let release;
    const gate = new Promise((r) => { release = r; });
    let asked = 0;
    await page.route('**/api/archive', async (r) => {
      const answer = { archived: [...archived] };
      if (++asked === 1) await gate;
      await r.fulfill({ json: answer });
    });
    await page.evaluate(async () => (await import('/core/bus.js')).call('sideFilter.setSideScope', 'archived'));
    await until(() => asked === 1, 'the first load asked');
    archived.unshift({ session: 'a2', title: '刚归档', at });
    await page.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      hosts.patchHostRaw(hosts.rootSlot(), (raw) => ({ ...raw, archived: 2 }));
    });
    release();
    await page.locator('#list .arch-row[data-sid="a2"]').waitFor()
      .catch(async () => assert.fail(`the list: ${await page.locator('#list .arch-row').allTextContents()}`));
    await page.locator('#list .arch-bar', { hasText: '已归档（2）' }).waitFor();
    await snapWide(page, 'side-archived-late-count', { phone: (x) => x.evaluate(async () => (await import('/ui/ui.js')).setMenu(true, { instant: true })) });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the new group sheet takes its name from the keyboard: Enter creates it, not while the name is empty', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    page.setDefaultTimeout(8000);
    await page.locator('#list .sec-head.group', { hasText: '归档分类' }).waitFor();
    await headMenu(page, '归档分类', '排序管理');
    await sheet(page).locator('[data-act="new"]').click();
    const field = sheet(page).locator('.gs-input');
    await field.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('gs-input')), true, 'the name field has the focus');
    const before = await names();
    await page.keyboard.press('Enter');
    await page.waitForTimeout(300);
    assert.deepEqual(await names(), before, 'an empty name makes nothing');
    await page.keyboard.type('键盘分类');
    await page.keyboard.press('Enter');
    await until(async () => (await names()).includes('键盘分类'), 'the group made with Enter');
    // Made from the manage sheet, it is back in that list.
    await sheet(page).locator('.gs-manage-row', { hasText: '键盘分类' }).waitFor();
    await page.locator('#list .sec-head.group', { hasText: '键盘分类' }).waitFor();
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a group\'s long name keeps its header to one line, cut with an ellipsis', async () => {
    const long = '一个名字很长很长的分类，长到侧边栏的一行放不下它的全部文字';
    await env.svc.cli(['group', 'add', long]);
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    page.setDefaultTimeout(8000);
    const head = page.locator('#list .sec-head.group', { hasText: long });
    await head.waitFor();
    const { height, line, name } = await head.evaluate((e) => {
      const n = e.querySelector('.sec-name');
      const s = getComputedStyle(n);
      return { height: n.getBoundingClientRect().height, line: parseFloat(s.lineHeight) || 1.4 * parseFloat(s.fontSize),
        name: { cut: n.scrollWidth > n.clientWidth, ellipsis: s.textOverflow === 'ellipsis' } };
    });
    assert.ok(height < 1.5 * line, `one line: ${height} for a line of ${line}`);
    assert.deepEqual(name, { cut: true, ellipsis: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
  test('with the host down, deleting or reordering groups says the host is not connected', async () => {
    await env.svc.cli(['group', 'add', '离线甲']);
    await env.svc.cli(['group', 'add', '离线乙']);
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    page.setDefaultTimeout(8000);
    const head = page.locator('#list .sec-head.group', { hasText: '离线甲' });
    await head.waitFor();
    const toast = page.locator('#toast.show');
    await env.svc.restart({
      between: async () => {
        await until(() => page.evaluate(async () => { const h = await import('/hosts/hosts.js'); return !h.get(h.rootSlot()).up; }), 'the host down', 30000);
        const cases = [
          // [what the user does, the notice's title]
          [() => headMenu(page, '离线甲', '删除分类'), '无法删除分类'],
          [() => page.evaluate(async () => (await import('/side/groups.js')).reorderGroups(['离线乙', '离线甲'])), '无法调整分类顺序'],
        ];
        for (const [act, title] of cases) {
          await act();
          await toast.filter({ hasText: title }).waitFor();
          assert.equal(await toast.locator('.toast-card span').textContent(), '电脑未连接', title);
          await page.evaluate(async () => (await import('/ui/ui.js')).hideToast());
        }
        await page.screenshot({ path: path.join(shots, 'groups-host-down.png') });
        // Nothing was taken away meanwhile.
        assert.equal(await head.count(), 1);
      },
    });
    assert.deepEqual((await names()).filter((n) => n.startsWith('离线')), ['离线甲', '离线乙']);
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError|ERR_CONNECTION/.test(e)), []);
    await ctx.close();
  });
});
