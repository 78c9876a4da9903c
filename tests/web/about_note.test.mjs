// The shell's version under the "关于" section of a desktop shell's page on
// its own host, in a group of two real hosts: the note is left out only
// while the section speaks of this host alone (the side bar filtered to it),
// where the row above already reads the same version.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startHostGroup } from './group_hosts.mjs';
import { launchBrowser, pairedPage, shots, until, WIDE } from './service.mjs';

describe('the shell version note', { skip: !seedTool && 'no group seeding tool' }, () => {
  let group;
  let browser;
  let dir;
  before(async () => {
    group = await startHostGroup([{}, {}]);
    browser = await launchBrowser();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-about-note-'));
  });
  after(async () => {
    await browser?.close();
    await group?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('shown unless the section is about this host alone', async () => {
    const [desk, studio] = group.hosts;
    const version = (await desk.svc.admin('GET', '/api/update')).json.state.version;
    // A desktop shell of the same version as this host's service ("v" in front, as shells write it).
    const shell = path.join(dir, 'shell.js');
    fs.writeFileSync(shell, `window.veskShell = Object.freeze({ kind: 'linux', version: 'v${version}', pairCode: async () => '' });`);
    const { ctx, page, errors } = await pairedPage(browser, desk.svc, { viewport: WIDE, initScript: shell });
    await pairPageWith(page, studio);
    await until(() => page.evaluate(async () => { const h = await import('/hosts/hosts.js'); return !!(h.get(1)?.up && h.get(2)?.up); }),
      'both hosts up', 30000);
    const label = `Vesk Linux v${version}`;
    const cases = [
      { name: 'both hosts', filter: null, note: label },
      { name: 'filtered to this host', filter: desk.slot, note: null },
      { name: 'filtered to the other host', filter: studio.slot, note: label },
    ];
    for (const c of cases) {
      await page.evaluate(async (slot) => {
        (await import('/hosts/hosts.js')).setHostFilter(slot);
        const bus = await import('/core/bus.js');
        if (!bus.call('settings.isOpen')) bus.call('settings.openSettings');
        bus.call('settings.render');
      }, c.filter);
      await page.waitForSelector('#settingsPage [data-sec="about"]');
      const note = await page.evaluate(() => document.querySelector('#settingsPage [data-sec="about"] ~ .set-foot.select')?.textContent ?? null);
      assert.equal(note, c.note, c.name);
    }
    await page.evaluate(async () => (await import('/hosts/hosts.js')).setHostFilter(null));
    await page.evaluate(async () => (await import('/core/bus.js')).call('settings.render'));
    await page.waitForTimeout(400);
    await page.screenshot({ path: path.join(shots, 'about-shell-note-desktop.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
