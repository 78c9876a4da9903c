// The agent pages over two hosts of one group ("desk" serves the page and
// runs the real Claude Code on a loopback Messages API; "studio" has no
// Claude Code): the list counts the one host where it is in use, and its
// page names both hosts, with the setup steps of the one that lacks it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startFakeMessages } from './claude.mjs';
import { pairPageWith, seedTool, startHostGroup } from './group_hosts.mjs';
import { launchBrowser, pairedPage, snap, until } from './service.mjs';

const m = { api: null, group: null, browser: null };
const only = { VESK_CODEX_BIN: 'off', VESK_CODEBUDDY_BIN: 'off' };

before(async () => {
  if (!seedTool) return;
  m.api = await startFakeMessages();
  if (!m.api) return;
  m.group = await startHostGroup([{ env: { ...m.api.env, ...only } },
    { env: { ...m.api.env, ...only, VESK_CLAUDE_BIN: '/no/such/claude', VESK_CLAUDE_CMD: '/no/such/claude', PATH: '/usr/bin:/bin' } }]);
  m.browser = await launchBrowser();
});
after(async () => {
  await m.browser?.close();
  await m.group?.stop();
  await m.api?.stop();
});

describe('agent pages over two hosts', () => {
  test('one host signed in, one without the program: the count, both host rows and the steps of the second', async (t) => {
    if (!m.group) { t.skip('Claude Code, its fake or the group seeding tool is missing'); return; }
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc);
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async () => (await import('/hosts/hosts.js')).authed().filter((e) => e.up).length === 2), 'both hosts up', 30000);
    await page.click('#settingsBtn');
    await page.click('#settingsNav .set-tab[data-tab="agents"]');
    const row = '#settingsPage .agent-list [data-kind="claude"]';
    await page.waitForFunction((sel) => document.querySelector(sel)?.querySelector('.set-sub')?.textContent === '1 台主机在线', row, { timeout: 20000 });

    await page.click(row);
    const hostRow = (slot) => `#settingsPage .agent-hosts .agent-host-row[data-slot="${slot}"]`;
    await page.waitForSelector(hostRow(studio.slot), { timeout: 20000 });
    assert.equal(await page.textContent('#settingsPage .agent-hosts .set-sec-title'), '主机');
    assert.deepEqual(await page.$$eval('#settingsPage .agent-hosts .agent-host-row', (els) => els.map((e) => e.dataset.slot)),
      [String(desk.slot), String(studio.slot)], 'the local host first');
    assert.equal(await page.textContent(`${hostRow(studio.slot)} .agent-host-meta`), '未安装');
    // Its own steps section, with the install step first.
    const steps = `#settingsPage .agent-steps-sec[data-slot="${studio.slot}"]`;
    await page.waitForSelector(steps);
    assert.equal(await page.textContent(`${steps} .set-sec-title`), 'studio 接入步骤');
    assert.match(await page.textContent(`${steps} .agent-step.current`), /安装 Claude Code CLI/);
    assert.equal(await page.locator(`#settingsPage .agent-steps-sec[data-slot="${desk.slot}"]`).count(), 0, 'desk needs nothing');
    assert.match(await page.textContent('#settingsPage .agent-hero'), /1 台主机在线/);
    await snap(page, 'agent-detail-two-hosts');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
