// The computer-control settings page against the real service: "目标主机"
// names the host with its chip, and with several online hosts the chip's
// menu "选择当前电脑" picks the host the page reads and configures.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import fs from 'node:fs';
import path from 'node:path';

import { PHONE, WIDE, openDrawer, pairedPage, shots, snapWide, useServiceAndBrowser } from './service.mjs';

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

  test('the demonstration: a fixed sample with every permission granted, and a change only tips', async () => {
    for (const [name, vp] of [['wide', WIDE], ['phone', PHONE]]) {
      const ctx = await env.browser.newContext({ viewport: vp, hasTouch: vp === PHONE });
      const page = await ctx.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      // A slow module of the page: the demo's bar shows only once presses work.
      await page.route('**/settings/relay_admin.js', async (r) => { await new Promise((res) => setTimeout(res, 1500)); await r.continue(); });
      await page.goto(`${env.svc.base}/?demo`);
      await page.waitForSelector('.demo-bar');
      if (vp === PHONE) await openDrawer(page);
      await page.click('#settingsBtn');
      await page.click('#settings >> text=电脑控制');
      await page.waitForSelector('#settingsPage .computer-host-chip');
      const sections = () => page.$$eval('#settingsPage .set-sec', (e) => e.map((x) => x.innerText.replace(/\s+/g, ' ').trim()));
      await page.waitForFunction(() => document.querySelectorAll('#settingsPage .set-sec').length > 2);
      const shown = await sections();
      assert.deepEqual(shown.slice(1).map((t) => t.split(' ')[0]), ['权限', '禁止访问的应用', '安全保护'], name);
      assert.match(shown[1], /系统权限 已就绪/);
      await page.click('#settingsPage .set-sec button:has-text("移除")');
      await page.waitForFunction(() => document.querySelector('#toast')?.textContent.includes('连接真实电脑后可保存设置'));
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `computer-settings-demo-${name}.png`) });
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });
});
