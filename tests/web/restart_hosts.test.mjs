// Restart notices across the hosts of one group: the user who saw a host's
// held "restarting" notice is told it is back, even after turning to
// another host meanwhile.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startHostGroup } from './group_hosts.mjs';
import { PHONE, WIDE, launchBrowser, pairedPage, shots, until } from './service.mjs';

const m = { group: null, browser: null };

// The new-session page's host chip, as the user picks it.
async function pickHost(page, label) {
  await page.locator('.ctx-btn.host').first().click();
  await page.locator('.picker-row', { hasText: label }).first().click();
}

describe('restart notices across hosts', { skip: !seedTool && 'no group seeding tool' }, () => {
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
    test(`a host whose restart notice was seen says it is back after the user turned away (${name})`, async () => {
      const [desk, studio] = m.group.hosts;
      const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport });
      await pairPageWith(page, studio);
      await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2)?.up), 'studio up in the page', 30000);
      await pickHost(page, 'studio');
      const toasts = [];
      await page.exposeFunction('sawToast', (t) => toasts.push(t));
      await page.evaluate(() => {
        const t = document.getElementById('toast');
        new MutationObserver(() => { if (t.classList.contains('show')) window.sawToast(t.textContent); })
          .observe(t, { subtree: true, childList: true, attributes: true, characterData: true });
      });
      await studio.svc.restart({
        downMs: 1000,
        between: async () => {
          await page.locator('#toast.show', { hasText: 'studio 正在重启…' }).waitFor({ timeout: 15000 });
          await pickHost(page, '本机');
          assert.equal(await page.evaluate(async () => (await import('/live/restart_toast.js')).isViewingHostSlot(2)), false);
        },
      });
      m.group.routeAll();
      await page.locator('#toast.show', { hasText: 'studio 已重新连接' }).waitFor({ timeout: 30000 })
        .catch(() => assert.fail(`toasts: ${JSON.stringify(toasts)}`));
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `restart-back-after-turning-away-${name}.png`) });
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }
});
