// The computer-control settings page against the real service: "目标主机"
// names the host with its chip, and with several online hosts the chip's
// menu "选择当前电脑" picks the host the page reads and configures.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { WIDE, pairedPage, snapWide, useServiceAndBrowser } from './service.mjs';

const env = useServiceAndBrowser();

const chipText = (page) => page.textContent('#settingsPage .computer-host-chip');

describe('computer settings', () => {
  test('the target host shows as a chip; with several online hosts its menu switches the page to another', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
    try {
      const own = await page.evaluate(async () => (await import('/hosts/hosts.js')).hostName(1));
      await page.evaluate(() => import('/core/bus.js').then((b) => b.call('computer.openSettings')));
      await page.waitForSelector('#settingsPage .computer-host-chip');
      assert.equal(await chipText(page), own);
      // One host: the chip names it and opens nothing.
      assert.equal(await page.locator('#settingsPage [aria-label="选择当前电脑"]').count(), 0);
      // A second host of the group comes online (its entry as the live
      // connection marks it), and the page is drawn again.
      await page.evaluate(async () => {
        const hosts = await import('/hosts/hosts.js');
        Object.assign(hosts.entry(2), { id: 'bbbb0002', name: '客房', up: true });
        (await import('/core/bus.js')).emit('render:settings');
      });
      await page.click('#settingsPage [aria-label="选择当前电脑"]');
      await page.waitForSelector('.computer-host-menu');
      assert.deepEqual(await page.$$eval('.computer-host-menu .pop-label', (l) => l.map((x) => x.textContent)), [own, '客房']);
      await snapWide(page, 'computer-settings-host-menu');
      if (!(await page.locator('.computer-host-menu').count())) await page.click('#settingsPage [aria-label="选择当前电脑"]');
      const asked = page.waitForRequest((r) => /\/h\/2\/api\/computer\/status\?probe=1$/.test(r.url()));
      await page.click('.computer-host-menu .pop-item:has-text("客房")');
      await asked;
      await page.waitForFunction(() => document.querySelector('#settingsPage .computer-host-chip')?.textContent === '客房');
      assert.deepEqual(errors.filter((e) => !/\/h\/2\//.test(e)), []);
    } finally {
      await ctx.close();
    }
  });
});
