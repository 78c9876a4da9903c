// The computer buttons of split panes whose sessions live on two hosts of
// one group (the scripted desktop helper behind both services), in a wide
// browser on the first host's own screen: each button stands for its own
// pane's host, and only the pane the view is open for shows it open.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startFakeMessages } from './claude.mjs';
import { pairPageWith, seedTool, startHostGroup } from './group_hosts.mjs';
import { launchBrowser, pairedPage, PHONE, shots, snapWide, until } from './service.mjs';

const m = { apis: [], group: null, browser: null, ids: {} };

describe('computer buttons across hosts', { skip: !seedTool && 'no group seeding tool' }, () => {
  // Two hosts, each running Claude Code against a loopback Messages API of
  // its own, for real sessions on each.
  before(async () => {
    for (let i = 0; i < 2; i++) {
      const api = await startFakeMessages();
      if (!api) return;
      await api.setDefault({ blocks: [{ text: '好的。' }] });
      m.apis.push(api);
    }
    m.group = await startHostGroup(m.apis.map((api) => ({ env: { ...api.env, VESK_COMPUTER_HELPER: process.env.VESK_FAKE_NATIVE_HELPER } })));
    m.browser = await launchBrowser();
    const make = async (i, name, title) => {
      const svc = m.group.hosts[i].svc;
      m.ids[name] = (await svc.cli(['new', m.apis[i].workFolder('app'), '--model', 'sonnet', '--effort', 'high', '--title', title, '你好'])).trim();
      await svc.cli(['wait', m.ids[name], '--timeout', '60']);
    };
    await make(0, 'desk', '书桌任务');
    await make(1, 'studio', '工作室任务');
    await make(1, 'studio2', '工作室另一件');
  });
  after(async () => {
    await m.browser?.close();
    await m.group?.stop();
    await Promise.all(m.apis.map((api) => api.stop()));
  });

  test('each pane\'s button follows its session\'s host; "active" only where the view is open', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: { width: 1920, height: 1080 } });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async (ids) => {
      const h = await import('/hosts/hosts.js');
      return !!(h.get(1)?.up && h.get(2)?.up) && h.at(ids.desk) === 1 && h.at(ids.studio) === 2 && h.at(ids.studio2) === 2;
    }, m.ids), 'both hosts and their sessions in the page', 30000);
    // Two panes: a session of this machine's own host, and one of the other host.
    const show = (a, b) => page.evaluate(async ([x, y]) => {
      const bus = await import('/core/bus.js');
      await bus.call('lazy.load', 'computer');
      if (bus.call('split.effectivePreset') !== '2' && !(await import('/panes/split.js')).setSplitPreset('2')) throw new Error('no split');
      bus.call('split.replaceSlotSession', 0, x);
      bus.call('split.replaceSlotSession', 1, y);
    }, [a, b]);
    await show(m.ids.desk, m.ids.studio);
    await until(async () => (await page.locator('.split-panes > .session-pane').count()) === 2, 'two panes');
    // The button of the pane showing session `sid`.
    const paneOf = (sid) => page.evaluate(async (id) => {
      const st = await import('/core/state.js');
      return [...document.querySelectorAll('.split-panes > .session-pane:not([hidden])')].map((e) => e.dataset.pane).find((p) => st.getPane(p)?.current === id) || '';
    }, sid);
    const button = async (sid) => {
      const id = await until(() => paneOf(sid), `the pane of ${sid}`);
      return page.locator(`.session-pane[data-pane="${id}"] [data-ref="computerBtn"]`);
    };
    const state = async (sid) => (await button(sid)).evaluate((b) => ({ hidden: b.hidden, classes: ['pending', 'agent', 'online', 'active'].filter((k) => b.classList.contains(k)), title: b.title }));
    const settle = (sid, want, what) => until(async () => JSON.stringify(await state(sid)) === JSON.stringify(want), what)
      .catch(async (e) => { assert.deepEqual(await state(sid), want, what); throw e; });
    await settle(m.ids.desk, { hidden: true, classes: [], title: '远程电脑' }, 'the own host\'s pane: no button');
    await settle(m.ids.studio, { hidden: false, classes: [], title: '远程电脑' }, 'the other host\'s pane: its button');

    // Both panes on the other host. Opened from the second pane: the view
    // shows that host, open for that pane alone; the first shows the host watched.
    await show(m.ids.studio2, m.ids.studio);
    await settle(m.ids.studio2, { hidden: false, classes: [], title: '远程电脑' }, 'the first pane now on the other host');
    await (await button(m.ids.studio)).click();
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    assert.equal(await page.evaluate(() => import('/computer/computer.js').then((c) => c.view.targetSlot)), 2);
    assert.equal(await page.locator('.split-panes > .session-pane:not([hidden])').count(), 2, 'both panes beside the view');
    await until(async () => (await state(m.ids.studio)).classes.join() === 'online,active', 'open for the second pane');
    assert.match((await state(m.ids.studio)).title, /^远程电脑：正在看屏/);
    assert.deepEqual((await state(m.ids.studio2)).classes, ['online']);
    await snapWide(page, 'computer-buttons-two-hosts');
    // The first pane's button opens the view for that pane instead of closing it.
    await (await button(m.ids.studio2)).click();
    await until(async () => (await state(m.ids.studio2)).classes.join() === 'online,active', 'open for the first pane');
    assert.deepEqual((await state(m.ids.studio)).classes, ['online']);
    assert.equal(await page.evaluate(() => document.getElementById('computerPane').hidden), false);
    await (await button(m.ids.studio2)).click();
    await until(() => page.evaluate(() => document.getElementById('computerPane').hidden), 'closed by its own pane\'s button');
    assert.ok(!(await state(m.ids.studio2)).classes.includes('active'), 'closed');
    // Open on the other host while the first pane goes back to this machine's
    // session: that pane's button stands for this machine again (none here).
    await (await button(m.ids.studio)).click();
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    await show(m.ids.desk, m.ids.studio);
    await settle(m.ids.desk, { hidden: true, classes: [], title: '远程电脑' }, 'the own host\'s pane while the view shows the other host');
    assert.deepEqual((await state(m.ids.studio)).classes, ['online', 'active']);
    await page.click('#computerPane [aria-label="关闭远程电脑"]');
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });

  // In a split the view belongs to the pane it opened for: closed by hand
  // while the focus is in the other pane, both panes' sessions are
  // dismissed, so the agent's pane does not open it again by itself.
  test('closed by hand in a split, the view stays closed for the pane it was opened for', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: { width: 1920, height: 1080 } });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async (ids) => {
      const h = await import('/hosts/hosts.js');
      return !!h.get(2)?.up && h.at(ids.studio) === 2 && h.at(ids.studio2) === 2;
    }, m.ids), 'the other host and its sessions in the page', 30000);
    await page.evaluate(async ([x, y]) => {
      const bus = await import('/core/bus.js');
      await bus.call('lazy.load', 'computer');
      if (bus.call('split.effectivePreset') !== '2' && !(await import('/panes/split.js')).setSplitPreset('2')) throw new Error('no split');
      bus.call('split.replaceSlotSession', 0, x);
      bus.call('split.replaceSlotSession', 1, y);
    }, [m.ids.studio2, m.ids.studio]);
    const focus = (sid) => page.evaluate(async (id) => {
      const bus = await import('/core/bus.js');
      (await import('/panes/split.js')).focusSlot(bus.call('split.visibleSlots').indexOf(id));
    }, sid);
    const focused = () => page.evaluate(async () => (await import('/core/state.js')).getActivePaneState()?.current);
    const paneOf = (sid) => page.evaluate(async (id) => {
      const st = await import('/core/state.js');
      return [...document.querySelectorAll('.split-panes > .session-pane:not([hidden])')].map((e) => e.dataset.pane).find((p) => st.getPane(p)?.current === id) || '';
    }, sid);
    const shown = () => page.evaluate(() => !document.getElementById('computerPane').hidden);
    await page.locator(`.session-pane[data-pane="${await until(() => paneOf(m.ids.studio), 'the agent\'s pane')}"] [data-ref="computerBtn"]`).click();
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    assert.equal(await focused(), m.ids.studio);
    await focus(m.ids.studio2);
    await until(async () => (await focused()) === m.ids.studio2, 'the focus in the other pane');
    await snapWide(page, 'computer-split-before-close');
    await page.click('#computerPane [aria-label="关闭远程电脑"]');
    const dismissed = await page.evaluate(() => JSON.parse(localStorage.getItem('vesk.computer.dismissed') || '[]'));
    assert.deepEqual([m.ids.studio, m.ids.studio2].filter((x) => !dismissed.includes(x)), [], JSON.stringify(dismissed));
    // The host says the agent of that pane's session works it; the focus back there leaves the view closed.
    await page.evaluate(async (sid) => {
      const h = await import('/hosts/hosts.js');
      const raw = h.hostRawOf(2);
      raw.computer = { ...(raw.computer || {}), supported: true, controlled: true, sessionId: sid };
    }, m.ids.studio);
    await focus(m.ids.studio);
    await until(async () => (await focused()) === m.ids.studio, 'the focus back in the agent\'s pane');
    await page.evaluate(async () => (await import('/core/bus.js')).emit('render:side'));
    await page.waitForTimeout(500);
    assert.equal(await shown(), false, 'not opened again by itself');
    await snapWide(page, 'computer-split-dismissed');
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });

  // The host's overview says the agent of the focused pane's session works
  // it: a wide window opens the view by itself, once; a phone leaves it closed.
  test('an agent working the focused session\'s host opens the view by itself in a wide window only', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    for (const [size, opens] of [[{ width: 1440, height: 900 }, true], [PHONE, false]]) {
      const phone = size === PHONE;
      const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: size, hasTouch: phone, isMobile: phone });
      await pairPageWith(page, studio);
      await until(() => page.evaluate(async (id) => {
        const h = await import('/hosts/hosts.js');
        return !!h.get(2)?.up && h.at(id) === 2;
      }, m.ids.studio), 'the other host and its session in the page', 30000);
      await page.evaluate(async (id) => {
        await (await import('/core/bus.js')).call('lazy.load', 'computer');
        location.hash = id;
      }, m.ids.studio);
      await until(async () => (await page.evaluate(async () => (await import('/core/state.js')).getActivePaneState()?.current)) === m.ids.studio, 'the session shown');
      const statuses = [];
      page.on('request', (r) => { if (/\/h\/2\/api\/computer\/status/.test(r.url())) statuses.push(r.url()); });
      await page.evaluate(async (id) => {
        (await import('/hosts/hosts.js')).patchHostRaw(2, (raw) => ({ ...raw, computer: { ...(raw.computer || {}), supported: true, controlled: true, sessionId: id, sessionTitle: '工作室任务' } }));
        (await import('/core/bus.js')).emit('render:side');
      }, m.ids.studio);
      await page.waitForTimeout(1500);
      const shown = await page.evaluate(() => !document.getElementById('computerPane').hidden);
      await page.screenshot({ path: path.join(shots, `computer-auto-open-${phone ? 'phone' : 'wide'}.png`) });
      assert.equal(shown, opens, phone ? 'a phone opens nothing by itself' : 'opened by itself');
      if (opens) assert.ok(statuses.length >= 1 && statuses.length <= 2, `one open asks its status once: ${statuses.length}`);
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    }
  });

  // A phone may watch either host. Switched to the other one, the view shows
  // nothing of the first one's desktop while the second one's picture comes.
  test('a phone switched to another host keeps nothing of the first one\'s picture', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async () => { const h = await import('/hosts/hosts.js'); return !!(h.get(1)?.up && h.get(2)?.up); }), 'both hosts', 30000);
    const open = (slot) => page.evaluate(async (s) => { const bus = await import('/core/bus.js'); await bus.call('lazy.load', 'computer'); bus.call('computer.open', s); }, slot);
    // The yellow quarter of the fixture, or a clear canvas.
    const corner = () => page.evaluate(() => {
      const c = document.querySelector('#computerPane .computer-canvas');
      return [...c.getContext('2d').getImageData(Math.floor(c.width / 8), Math.floor(c.height / 8), 1, 1).data];
    });
    await open(2);
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    await until(async () => (await corner())[3] === 255, 'the first host\'s picture');
    // The second host's picture is slow to come.
    let letGo;
    const held = new Promise((r) => { letGo = r; });
    await page.route('**/h/1/api/computer/stream?**', async (r) => { await held; await r.continue().catch(() => {}); });
    await open(1);
    await page.waitForSelector('#computerPane .computer-card');
    assert.equal(await page.evaluate(() => import('/computer/computer.js').then((c) => c.view.targetSlot)), 1);
    assert.deepEqual(await corner(), [0, 0, 0, 0], 'nothing of the first host on the canvas');
    await page.screenshot({ path: path.join(shots, 'computer-host-switch-phone.png') });
    letGo();
    await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    await page.click('#computerPane [aria-label="关闭远程电脑"]');
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });
});
