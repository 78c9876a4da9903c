import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { startClaudeStack, stopClaudeStack } from './claude.mjs';
import { pairedPage } from './service.mjs';
let api, svc, browser, page, a;
before(async () => {
  ({ api, svc, browser } = await startClaudeStack());
  const folder = fs.realpathSync(api.workFolder('m'));
  a = (await svc.cli(['new', folder, '--model', 'sonnet', '--effort', 'low', '--title', '甲'])).trim();
  ({ page } = await pairedPage(browser, svc));
});
after(() => stopClaudeStack({ api, svc, browser }));
test('explore', async () => {
  await page.evaluate((s) => { location.hash = `#${s}`; }, a);
  for (let i = 0; i < 8; i++) {
    await page.waitForTimeout(i < 4 ? 100 : 800);
    console.log(i, await page.evaluate(async () => {
      const b = await import('/core/bus.js'); const s = await import('/core/state.js');
      const p = s.getActivePaneState();
      const row = s.state.overview?.sessions?.find((r) => r.session === p.current);
      const cmds = b.call('composer.commands', p);
      return JSON.stringify({ chip: document.querySelector('#model')?.textContent, live: row?.live, model: row?.usage?.model,
        cmds: cmds && (cmds.find((c) => c.name === 'model')?.options || []).map((o) => o.label), err: b.call('composer.commandsErr', p),
        host: (b.call('create.newModelGroups', row?.host) || []).map((g) => g.kind + ':' + (g.models || []).length) });
    }));
  }
});
