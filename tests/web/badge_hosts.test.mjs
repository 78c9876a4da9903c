// The settings button across the hosts of one group: it asks for attention
// when any host the device reaches could be offered Fernhop, the serving
// host or another one, and stays plain while none can. A tab reloaded inside
// a host's restart window before it knows any host says the computer
// restarts, in the button and in the pane alike.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startHostGroup } from './group_hosts.mjs';
import { PHONE, WIDE, launchBrowser, openDrawer, pairedPage, shots, until } from './service.mjs';

const m = { group: null, browser: null };

// The overviews of the host named by window.__offer say it runs Claude Code
// through Fernhop, which is not installed there.
const offering = `(() => {
  const ES = window.EventSource;
  window.__overviews = {};
  window.EventSource = class extends ES {
    addEventListener(type, fn, o) {
      const slot = Number((/\\/h\\/(\\d+)\\//.exec(this.url) || [])[1]);
      if (type !== 'overview' || !slot) return super.addEventListener(type, fn, o);
      return super.addEventListener(type, (ev) => {
        let ov = JSON.parse(ev.data);
        if (window.__offer === slot) ov = { ...ov, agents: [...(ov.agents || []), { kind: 'claude', name: 'Claude', caps: { fernhop: true } }], fernhop: false };
        window.__overviews[slot] = (window.__overviews[slot] || 0) + 1;
        fn.call(this, { type: ev.type, data: JSON.stringify(ov) });
      }, o);
    }
  };
})();`;

describe('the settings button across hosts', { skip: !seedTool && 'no group seeding tool' }, () => {
  before(async () => {
    m.group = await startHostGroup([{}, {}]);
    m.browser = await launchBrowser();
  });
  after(async () => {
    await m.browser?.close();
    await m.group?.stop();
  });

  for (const viewport of [WIDE, PHONE]) {
    const name = viewport === PHONE ? 'phone' : 'wide';
    test(`asks for attention while a host could take Fernhop (${name})`, async () => {
      const [desk, studio] = m.group.hosts;
      const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport, hasTouch: viewport === PHONE });
      await ctx.addInitScript({ content: offering });
      await pairPageWith(page, studio);
      await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2)?.up), 'studio up in the page', 30000);
      const button = () => page.evaluate(() => {
        const b = document.getElementById('settingsBtn');
        return { attn: b.classList.contains('attn'), dot: !b.querySelector('.badge-dot').hidden, title: b.title };
      });
      // Both hosts send a fresh overview, the offering one among them.
      const fresh = async (offer) => {
        await page.evaluate(async (o) => {
          window.__offer = o;
          const { call } = await import('/core/bus.js');
          const hosts = await import('/hosts/hosts.js');
          window.__before = { ...window.__overviews };
          for (const s of [1, 2]) call('live.connectHost', hosts.get(s), true);
        }, offer);
        await page.waitForFunction(() => [1, 2].every((s) => (window.__overviews[s] || 0) > (window.__before[s] || 0)), null, { timeout: 20000 });
      };
      for (const [offer, attn] of [[0, false], [1, true], [2, true], [0, false]]) {
        await fresh(offer);
        await until(async () => (await button()).attn === attn, `the button ${attn ? '' : 'not '}asking for attention (offer on ${offer || 'no host'})`, 10000)
          .catch(async (e) => { assert.fail(`${e.message}: ${JSON.stringify(await button())}`); });
        assert.deepEqual(await button(), { attn, dot: attn, title: '设置' }, `offer on ${offer || 'no host'}`);
        if (offer === 2) {
          // A phone shows the button in the side bar's drawer.
          if (viewport === PHONE) await openDrawer(page);
          fs.mkdirSync(shots, { recursive: true });
          await page.screenshot({ path: path.join(shots, `badge-fernhop-other-host-${name}.png`) });
        }
      }
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }

  for (const viewport of [WIDE, PHONE]) {
    const name = viewport === PHONE ? 'phone' : 'wide';
    test(`a reload inside a restart window with no host known yet says the computer restarts (${name})`, async () => {
      const [desk] = m.group.hosts;
      const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport, hasTouch: viewport === PHONE });
      // The tab kept the window; the device's copy of the hosts is gone, and no host answers.
      await page.addInitScript(() => {
        if (sessionStorage.getItem('test.reloaded')) return;
        sessionStorage.setItem('test.reloaded', '1');
        localStorage.removeItem('vesk.hostCache');
        sessionStorage.setItem('vesk.restarting.2', String(Date.now() + 60000));
      });
      await page.route('**/hosts', (r) => r.abort());
      await page.route('**/h/*/api/**', (r) => r.abort());
      await page.reload();
      const card = page.locator('#thread > .blank[data-cut]');
      await card.waitFor({ timeout: 20000 });
      assert.equal(await card.getAttribute('data-cut'), 'restarting');
      assert.match((await card.innerText()).replace(/\s+/g, ' '), /正在重启更新… 更新完成后将自动恢复连接/);
      assert.equal(await card.locator('button').count(), 0, 'a retry button while the computer restarts');
      assert.equal(await page.locator('#settingsBtn').getAttribute('title'), '正在重启更新…');
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `restart-saved-no-hosts-${name}.png`) });
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError|ERR_FAILED/.test(e)), []);
      await ctx.close();
    });
  }
});
