// The side bar parted by agent against the real service with two agents (the
// test build adds a fake one beside Claude Code): pinned sessions of every
// agent stay in one section above the agents' sections, sections and the
// filter button name agents as people read them (the archived list's sections
// too), and a stored partition with nothing to part is forgotten once the
// page has booted; Enter or space on a
// row opens it as a click with the same modifiers would; an archived row's
// menu opens it in a split pane or a pop-out window; a session kept in a
// pane the window hides can close it from its row menu; the banner of
// confirmations leads to the first one in the list.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe } from 'node:test';

import { claudeTest, startClaudeStack, stopClaudeStack } from './claude.mjs';
import { WIDE, pairedPage, shots, snapWide, until } from './service.mjs';

let api;
let svc;
let browser;
const ids = {};

before(async () => {
  ({ api, svc, browser } = await startClaudeStack({ program: process.env.VESK_FAKE_AGENT_SERVE }));
  if (!api) return;
  await api.setDefault({ blocks: [{ text: '好的。' }] });
  for (const [name, dir] of [['甲', 'alpha'], ['乙', 'beta'], ['丙', 'gamma']]) {
    ids[name] = (await svc.cli(['new', api.workFolder(dir), '--model', 'sonnet', '--effort', 'high', '--title', name])).trim();
  }
});
after(() => stopClaudeStack({ api, svc, browser }));

const t = claudeTest(() => api);
const label = (page) => page.locator('#sideFilterBtn').getAttribute('aria-label');
// Section heads and rows from the top: "head:<name>" or the row's title.
const lines = (page) => page.$$eval('#list > *', (els) => els.map((e) => (e.classList.contains('sec-head')
  ? `head:${e.querySelector('.sec-name')?.textContent}:${e.querySelector('.sec-count')?.textContent}`
  : e.querySelector('.row-title')?.textContent || '')).filter(Boolean));

async function opened(viewport = WIDE) {
  const got = await pairedPage(browser, svc, { viewport });
  await got.page.waitForSelector('#list .session-row');
  return got;
}
async function pick(page, selector, text) {
  await page.locator('#sideFilterBtn').click();
  await page.locator(`#sideFilterMenu ${selector}`, { hasText: text }).click();
}

describe('the side bar parted by agent', () => {
  t('pinned sessions stay above the agents\' sections, which are named like the agents', async () => {
    const { ctx, page, errors } = await opened();
    const row = page.locator(`#list .session-row[data-sid="${ids['甲']}"]`);
    await row.hover();
    await row.locator('[data-act="pin"]').click();
    await page.locator('#list .sec-head.pinned').waitFor();
    await pick(page, '.pop-item', '按 Agent 分区');
    await page.locator('#list .sec-head.part').waitFor();
    await until(async () => (await lines(page)).length === 5, 'the parted list');
    const shown = await lines(page);
    assert.deepEqual(shown.slice(0, 3), ['head:置顶:1', '甲', 'head:Claude Code:2']);
    assert.deepEqual(shown.slice(3).sort(), ['丙', '乙']);
    assert.equal(await label(page), '筛选会话（按 Agent 分区）');
    await snapWide(page, 'side-parts-pinned-on-top',
      { phone: (p) => p.evaluate(async () => (await import('/ui/ui.js')).setMenu(true)) });
    // Folding the agent's section leaves the pinned one open.
    await page.locator('#list .sec-head.part').click();
    await until(async () => (await lines(page)).length === 3, 'the folded section');
    assert.deepEqual(await lines(page), ['head:置顶:1', '甲', 'head:Claude Code:2']);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('the filter button names the agent and the parts in effect', async () => {
    const { ctx, page, errors } = await opened();
    const cases = [
      // [what is picked in the menu, the button's label after it]
      [['.filter-chip', 'Claude Code'], '筛选会话（Claude Code）'],
      [['.pop-item', '查看已归档会话'], '筛选会话（已归档、Claude Code）'],
      [['.pop-item', '已归档（点击返回活跃）'], '筛选会话（Claude Code）'],
      [['.pop-item', '按 Agent 分区'], '筛选会话（按 Agent 分区）'],
      [['.pop-item', '取消按 Agent 分区'], '筛选会话'],
    ];
    for (const [[selector, text], want] of cases) {
      await pick(page, selector, text);
      await until(async () => (await label(page)) === want, `"${want}" after ${text}`, 5000)
        .catch(async () => assert.fail(`after ${text}: ${await label(page)}`));
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('the archived list\'s agent sections carry the agent\'s mark as the active ones do', async () => {
    const id = (await svc.cli(['new', api.workFolder('epsilon'), '--model', 'sonnet', '--effort', 'high', '--title', '戊'])).trim();
    await svc.cli(['archive', id]);
    const { ctx, page, errors } = await opened();
    await pick(page, '.pop-item', '按 Agent 分区');
    const lead = async () => page.$eval('#list .sec-head.part .sec-lead', (e) => e.innerHTML);
    await page.locator('#list .sec-head.part').first().waitFor();
    const active = await lead();
    assert.notEqual(active, '');
    await pick(page, '.pop-item', '查看已归档会话');
    await page.locator('#list .arch-row').first().waitFor();
    assert.equal(await lead(), active);
    // Read-only: no new session from an archived section.
    assert.equal(await page.locator('#list .sec-head.part .sec-new').count(), 0);
    await snapWide(page, 'side-parts-archived',
      { phone: (p) => p.evaluate(async () => (await import('/ui/ui.js')).setMenu(true)) });
    await pick(page, '.pop-item', '已归档（点击返回活跃）');
    await pick(page, '.pop-item', '取消按 Agent 分区');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  t('a stored host partition with one host is forgotten after boot', async () => {
    const { ctx, page, errors } = await opened();
    await page.evaluate(() => localStorage.setItem('vesk.sidePartition', 'host'));
    await page.reload();
    await page.waitForSelector('#list .session-row');
    await until(() => page.evaluate(() => document.documentElement.dataset.booted === '1'), 'the boot');
    assert.equal(await page.evaluate(() => localStorage.getItem('vesk.sidePartition')), '');
    assert.equal(await page.locator('#list .sec-head.part').count(), 0);
    // Two agents: an agent partition is kept.
    await page.evaluate(() => localStorage.setItem('vesk.sidePartition', 'agent'));
    await page.reload();
    await page.locator('#list .sec-head.part').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('vesk.sidePartition')), 'agent');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('the side bar from the keyboard', () => {
  const preset = (page) => page.evaluate(async () => (await import('/core/bus.js')).call('split.effectivePreset'));
  const current = (page) => page.evaluate(async () => (await import('/core/state.js')).state.current);
  const focused = (page) => page.$eval('.split-panes > .session-pane[data-active-pane="1"]', (e) => Number(e.dataset.slot));

  t('Enter or space on a row opens it as a click does, modifiers and all', async () => {
    const { ctx, page, errors } = await opened();
    const row = (name) => page.locator(`#list .session-row[data-sid="${ids[name]}"]`);
    await row('甲').click();
    await until(async () => (await current(page)) === ids['甲'], '甲 open');
    const cases = [
      // [row, keys, the preset after it, the focused slot showing the row]
      ['乙', 'Enter', '1', 0],
      ['丙', 'Alt+Enter', '2', 1],
      ['乙', 'Space', '2', 0],
      ['甲', 'Control+Space', '2', 1],
    ];
    for (const [name, keys, want, slot] of cases) {
      await row(name).focus();
      await page.keyboard.press(keys);
      const got = async () => [await preset(page), await focused(page), (await current(page)) === ids[name]];
      await until(async () => JSON.stringify(await got()) === JSON.stringify([want, slot, true]), `${keys} on ${name}`, 5000)
        .catch(async () => assert.fail(`${keys} on ${name}: [preset, slot, open] ${JSON.stringify(await got())}`));
    }
    await snapWide(page, 'side-keys-split');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('an archived row opened elsewhere', () => {
  t('its menu opens it in a split pane beside this one and in a pop-out window', async () => {
    const id = (await svc.cli(['new', api.workFolder('delta'), '--model', 'sonnet', '--effort', 'high', '--title', '丁', '丁的问题'])).trim();
    await svc.cli(['wait', id, '--timeout', '60']);
    const { ctx, page, errors } = await opened();
    const current = (p) => p.evaluate(async () => (await import('/core/state.js')).state.current);
    await page.locator(`#list .session-row[data-sid="${ids['甲']}"]`).click();
    await until(async () => (await current(page)) === ids['甲'], '甲 open');
    await page.locator(`#list .session-row[data-sid="${id}"]`).click({ button: 'right' });
    await page.locator('.pop-menu .pop-item', { hasText: '归档' }).last().click();
    await pick(page, '.pop-item', '查看已归档会话');
    const row = page.locator(`#list [data-archived][data-sid="${id}"]`);
    const item = (text) => page.locator('.pop-menu .pop-item', { hasText: text }).last();

    await row.click({ button: 'right' });
    await item('在分栏打开').click();
    await item('在右侧打开').click();
    const right = page.locator('.split-panes > .session-pane[data-slot="1"]');
    await until(async () => (await current(page)) === id && (await right.getAttribute('data-active-pane')) === '1', 'the archived session in the right pane');
    await right.locator('.messages, .thread').getByText('丁的问题').waitFor();
    await snapWide(page, 'archived-row-right-pane');

    await row.click({ button: 'right' });
    const [pop] = await Promise.all([ctx.waitForEvent('page'), item('在新窗口打开').click()]);
    await until(async () => (await current(pop).catch(() => '')) === id, 'the archived session in the pop-out');
    await pop.getByText('丁的问题').waitFor();
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('a session kept in a pane the window hides', () => {
  const call = (page, name, ...args) => page.evaluate(async ([n, a]) => (await import('/core/bus.js')).call(n, ...a), [name, args]);
  t('its row menu closes that pane, and no other row is offered it', async () => {
    const { ctx, page, errors } = await opened();
    const row = (name) => page.locator(`#list .session-row[data-sid="${ids[name]}"]`);
    const item = (text) => page.locator('.pop-menu .pop-item', { hasText: text }).last();
    const subItems = async (name) => {
      await row(name).click({ button: 'right' });
      const open = await item('在分栏打开').count();
      if (open) await item('在分栏打开').click();
      const got = await page.$$eval('.pop-menu .pop-item', (els) => els.map((e) => e.textContent));
      await page.keyboard.press('Escape');
      await page.mouse.click(10, 890);
      return got;
    };
    await row('甲').click();
    await row('乙').click({ modifiers: ['Alt'] });
    await row('丙').click({ button: 'right' });
    await item('在分栏打开').click();
    await item('在下方打开').click();
    await until(async () => (await call(page, 'split.effectivePreset')) === '3', 'three panes');
    // Too narrow for three: one of them is kept hidden.
    await page.setViewportSize({ width: 800, height: 900 });
    await until(async () => (await call(page, 'split.visibleSlots')).length === 2, 'two panes shown');
    const shown = await call(page, 'split.visibleSlots');
    const [hidden] = ['甲', '乙', '丙'].filter((n) => !shown.includes(ids[n]));
    for (const n of ['甲', '乙', '丙']) {
      assert.equal((await subItems(n)).includes('关闭此分栏'), n === hidden, `${n}'s menu`);
    }
    await row(hidden).click({ button: 'right' });
    await item('在分栏打开').click();
    await page.screenshot({ path: path.join(shots, 'side-hidden-pane-close-narrow.png') });
    await item('关闭此分栏').click();
    await page.setViewportSize(WIDE);
    await until(async () => (await call(page, 'split.effectivePreset')) === '2', 'two panes left');
    assert.deepEqual((await call(page, 'split.visibleSlots')).sort(), shown.sort());
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});

describe('the banner of confirmations', () => {
  t('leads to the confirmation that stands first in the list', async () => {
    const { ctx, page, errors } = await opened();
    const shown = await page.$$eval('#list > .session-row', (els) => els.map((e) => e.dataset.sid));
    const [top, bottom] = [shown[0], shown[shown.length - 1]];
    // The host lists its rows in another order than the side bar shows them.
    await page.evaluate(async (waiting) => {
      const hosts = await import('/hosts/hosts.js');
      const { call } = await import('/core/bus.js');
      hosts.patchHostRaw(hosts.rootSlot(), (raw) => ({ ...raw, sessions: [...raw.sessions].reverse().map((r) => (waiting.includes(r.session)
        ? { ...r, live: true, status: 'waiting', waitingFor: 'permission' } : r)) }));
      call('live.applyOverview', hosts.mergedOverview());
    }, [top, bottom]);
    await page.locator('#list .side-banner', { hasText: '2 个待确认' }).waitFor();
    assert.deepEqual(await page.$$eval('#list > .session-row', (els) => els.map((e) => e.dataset.sid)), shown);
    await page.locator('#list .side-banner').click();
    const current = () => page.evaluate(async () => (await import('/core/state.js')).state.current);
    await until(async () => (await current()) === top, 'the first waiting row open', 5000)
      .catch(async () => assert.fail(`opened ${await current()}, the first waiting row is ${top}`));
    await snapWide(page, 'side-banner-first');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
