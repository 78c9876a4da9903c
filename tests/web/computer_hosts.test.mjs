// The computer buttons of split panes whose sessions live on two hosts of
// one group (the scripted desktop helper behind both services), in a wide
// browser on the first host's own screen: each button stands for its own
// pane's host, and only the pane the view is open for shows it open.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startHostGroup } from './group_hosts.mjs';
import { launchBrowser, pairedPage, snapWide, until, WIDE } from './service.mjs';

const m = { group: null, browser: null };

describe('computer buttons across hosts', { skip: !seedTool && 'no group seeding tool' }, () => {
  before(async () => {
    const env = { VESK_COMPUTER_HELPER: process.env.VESK_FAKE_NATIVE_HELPER };
    m.group = await startHostGroup([{ env }, { env }]);
    m.browser = await launchBrowser();
  });
  after(async () => {
    await m.browser?.close();
    await m.group?.stop();
  });

  test('each pane\'s button follows its session\'s host; "active" only where the view is open', async () => {
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async () => { const h = await import('/hosts/hosts.js'); return !!(h.get(1)?.up && h.get(2)?.up); }), 'both hosts up', 30000);
    // Two panes: a session of this machine's own host, and one of the other host.
    const show = (a, b) => page.evaluate(async ([x, y]) => {
      const hosts = await import('/hosts/hosts.js');
      for (const [sid, slot] of [['s-desk', 1], ['s-studio', 2], ['s-studio-2', 2]]) hosts.hostHint.set(sid, slot);
      const bus = await import('/core/bus.js');
      await bus.call('lazy.load', 'computer');
      if (!(await import('/panes/split.js')).setSplitPreset('2')) throw new Error('no split');
      bus.call('split.replaceSlotSession', 0, x);
      bus.call('split.replaceSlotSession', 1, y);
      bus.emit('render:header');
    }, [a, b]);
    await show('s-desk', 's-studio');
    await until(async () => (await page.locator('.split-panes > .session-pane').count()) === 2, 'two panes');
    const button = (slot) => page.locator(`.split-panes > .session-pane[data-slot="${slot}"] [data-ref="computerBtn"]`);
    const state = (slot) => button(slot).evaluate((b) => ({ hidden: b.hidden, classes: ['pending', 'agent', 'online', 'active'].filter((k) => b.classList.contains(k)), title: b.title }));
    const settle = (slot, want, what) => until(async () => JSON.stringify(await state(slot)) === JSON.stringify(want), what)
      .catch(async (e) => { assert.deepEqual(await state(slot), want, what); throw e; });
    await settle(0, { hidden: true, classes: [], title: '远程电脑' }, 'the own host\'s pane: no button');
    await settle(1, { hidden: false, classes: [], title: '远程电脑' }, 'the other host\'s pane: its button');

    // Opened from the second pane: the view shows the other host, open for that pane alone.
    await button(1).click();
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    assert.equal(await page.evaluate(() => import('/computer/computer.js').then((c) => c.view.targetSlot)), 2);
    await settle(1, { hidden: false, classes: ['online', 'active'], title: (await state(1)).title }, 'open here');
    assert.match((await state(1)).title, /^远程电脑：正在看屏/);
    await settle(0, { hidden: true, classes: [], title: '远程电脑' }, 'the own host\'s pane unchanged by the open view');
    await snapWide(page, 'computer-buttons-two-hosts');

    // Both panes on the other host: both show its picture is watched, one is open.
    await show('s-studio-2', 's-studio');
    await until(async () => !(await state(0)).hidden, 'the first pane now on the other host');
    assert.deepEqual((await state(0)).classes, ['online']);
    assert.deepEqual((await state(1)).classes, ['online', 'active']);
    // The first pane's button opens the view for that pane instead of closing it.
    await button(0).click();
    await settle(0, { ...(await state(0)), classes: ['online', 'active'] }, 'open for the first pane');
    assert.deepEqual((await state(1)).classes, ['online']);
    assert.equal(await page.evaluate(() => document.getElementById('computerPane').hidden), false);
    await button(0).click();
    await until(() => page.evaluate(() => document.getElementById('computerPane').hidden), 'closed by its own pane\'s button');
    assert.deepEqual((await state(0)).classes, []);
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });
});
