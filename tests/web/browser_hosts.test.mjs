// The remote browser view on two hosts of one group (each with Debian's
// chromium as its managed browser, headless): an answer that comes back
// after the view went to the other host leaves the view as it is, and a
// connect still on its way no longer holds the other host's start page.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startHostGroup } from './group_hosts.mjs';
import { PHONE, freePort, launchBrowser, pairedPage, shot, until } from './service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const browserEnv = { VESK_CHROME_BIN: path.join(here, '../support/chromium-test.sh'), VESK_BROWSER_HEADLESS: '1' };
const m = { group: null, browser: null, site: null, origin: '' };

// A request to `part` held until the test lets it go on.
function hold(page, part) {
  const held = [];
  page.route(`**${part}`, (route) => { held.push(route); });
  return { held, release: async () => { for (const r of held.splice(0)) await r.continue(); await page.unroute(`**${part}`); } };
}

describe('remote browser view across hosts', { skip: !seedTool && 'no group seeding tool' }, () => {
  before(async () => {
    m.site = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      if (req.url.startsWith('/alert')) { res.end('<!doctype html><meta charset=utf-8><title>弹窗页</title><script>setTimeout(() => alert("来自网页的提示"), 300)</script>'); return; }
      res.end('<!doctype html><meta charset=utf-8><title>书桌的页面</title><body><h1>desk</h1></body>');
    });
    const port = await freePort();
    await new Promise((r) => m.site.listen(port, '127.0.0.1', r));
    m.origin = `http://127.0.0.1:${port}`;
    m.group = await startHostGroup([{ env: browserEnv }, { env: browserEnv }]);
    m.browser = await launchBrowser();
  });
  after(async () => {
    await m.browser?.close();
    await m.group?.stop();
    m.site?.close();
  });

  test('answers for the host the view left: a tab opened there and a connect on its way leave the shown host alone', async () => {
    const [desk, studio] = m.group.hosts;
    const status = async (h) => (await h.svc.admin('GET', '/api/browser/status')).json;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: { width: 1440, height: 900 } });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async () => { const h = await import('/hosts/hosts.js'); return !!(h.get(1)?.up && h.get(2)?.up); }), 'both hosts up', 30000);
    const shown = () => page.evaluate(async () => {
      const b = await import('/browser/browser.js');
      return { slot: b.bv.targetSlot, connected: b.bv.status.connected, tabs: b.bv.status.tabs.length };
    });

    // The desk's browser runs; a new tab asked there is answered once the view shows the studio.
    await desk.svc.admin('POST', '/api/browser/connect', { mode: 'managed', url: `${m.origin}/` });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-addr', { timeout: 60000 });
    const tab = hold(page, '/h/1/api/browser/tab');
    await page.click('#browserPane button[aria-label="新建标签页"]');
    await until(() => tab.held.length === 1, 'the new tab asked');
    await page.click('#browserPane button[aria-label="浏览器设置"]');
    await page.click('#browserPane .bw-menu [data-row="host"]');
    await page.click('#browserPane .bw-menu-hosts .bw-menu-item[data-slot="2"]');
    await page.waitForSelector('#browserPane .bw-start');
    await tab.release();
    await until(async () => (await status(desk)).tabs?.length === 2, 'the desk\'s second tab');
    await page.waitForTimeout(800);
    assert.deepEqual(await shown(), { slot: 2, connected: false, tabs: 0 });
    assert.equal(await page.$('#browserPane .bw-addr'), null, 'the studio\'s start page stays');
    assert.match(await page.getAttribute('#browserPane button.bw-host', 'title'), /studio/);

    // A connect of the studio on its way, and the view goes back to the desk (closed meanwhile).
    await desk.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    const connect = hold(page, '/h/2/api/browser/connect');
    await page.fill('#browserPane .bw-start-input', `${m.origin}/`);
    await page.click('#browserPane .bw-go');
    await until(() => connect.held.length === 1, 'the studio\'s connect asked');
    await page.click('#browserPane button.bw-host');
    await page.click('#browserPane .bw-host-menu .bw-menu-item[data-slot="1"]');
    await until(async () => (await shown()).slot === 1 && !(await shown()).connected, 'the desk shown, its browser closed');
    await page.waitForSelector('#browserPane .bw-start');
    assert.equal(await page.isEnabled('#browserPane .bw-go'), true, 'the desk\'s start page can open its browser');
    await shot(page, 'browser-hosts-desk-start');
    await connect.release();
    await until(async () => (await status(studio)).connected, 'the studio\'s browser connected', 60000);
    await page.waitForTimeout(800);
    assert.deepEqual(await shown(), { slot: 1, connected: false, tabs: 0 });
    assert.equal(await page.$('#browserPane .bw-addr'), null, 'the desk\'s start page stays');
    await shot(page, 'browser-hosts-desk-start-phone', PHONE);
    await studio.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
  // Each host's page has its dialog open; the desk's is answered, and the
  // answer comes once the view shows the studio: the studio's dialog stays,
  // and a failure of the desk's answer is not told over the studio.
  test('a dialog answer for the host the view left leaves the shown host\'s dialog and tells nothing', async () => {
    const [desk, studio] = m.group.hosts;
    for (const h of [desk, studio]) await h.svc.admin('POST', '/api/browser/connect', { mode: 'managed', url: `${m.origin}/alert` });
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: { width: 1440, height: 900 } });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async () => { const h = await import('/hosts/hosts.js'); return !!(h.get(1)?.up && h.get(2)?.up); }), 'both hosts up', 30000);
    const go = async (slot) => {
      await page.click('#browserPane button[aria-label="浏览器设置"]');
      await page.click('#browserPane .bw-menu [data-row="host"]');
      await page.click(`#browserPane .bw-menu-hosts .bw-menu-item[data-slot="${slot}"]`);
      await until(() => page.evaluate(async (s) => (await import('/browser/browser.js')).bv.targetSlot === s, slot), `the view on host ${slot}`);
    };
    const dialogOf = () => page.evaluate(async () => { const b = await import('/browser/browser.js'); return { slot: b.bv.targetSlot, shown: !!document.querySelector('#browserPane .bw-dialog[aria-label="网页提示"]') }; });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    const cases = [
      { name: 'a failed answer', status: 500, body: { error: '弹窗应答失败' } },
      { name: 'an accepted answer', status: 200, body: { ok: true } },
    ];
    for (const c of cases) {
      await page.waitForSelector('#browserPane .bw-dialog[aria-label="网页提示"]', { timeout: 30000 });
      const held = [];
      await page.route('**/h/1/api/browser/dialog', (route) => { held.push(route); });
      await page.click('#browserPane .bw-dialog button:has-text("确定")');
      await until(() => held.length === 1, `the desk's answer asked (${c.name})`);
      await go(2);
      await until(async () => (await dialogOf()).shown, `the studio's dialog shown (${c.name})`, 30000);
      await held[0].fulfill({ status: c.status, contentType: 'application/json', body: JSON.stringify(c.body) });
      await page.unroute('**/h/1/api/browser/dialog');
      await page.waitForTimeout(600);
      assert.deepEqual(await dialogOf(), { slot: 2, shown: true }, `the studio's dialog stays after ${c.name}`);
      assert.doesNotMatch(await page.textContent('#toast').catch(() => '') || '', /无法处理页面弹窗/, `nothing told of ${c.name}`);
      if (c === cases[0]) await shot(page, 'browser-hosts-dialog-kept');
      await go(1);
    }
    for (const h of [desk, studio]) await h.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
