// The real Claude Code program under the real service, as the browser tests
// drive it: a session made and answered through the command line shows up in
// a paired page's list with its title.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useClaudeServiceAndBrowser } from './claude.mjs';
import { pairedPage } from './service.mjs';

const env = useClaudeServiceAndBrowser();

test('a session answered by the real program appears in the page', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  await api.setDefault({ blocks: [{ text: '标题' }] });
  await api.push({ blocks: [{ text: '你好，我在。' }], chunks: 3 });
  const id = (await svc.cli(['new', api.workFolder(), '--model', 'sonnet', '--effort', 'high', '--title', '网页里的会话', '在吗'])).trim();
  assert.match(id, /^[0-9a-f-]{36}$/);
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  assert.equal(await svc.cli(['view', id]), '你好，我在。\n');
  const [first] = await api.requests();
  assert.match(JSON.stringify(first.body.messages), /在吗/);

  const { ctx, page, errors } = await pairedPage(browser, svc);
  await page.waitForFunction(() => document.getElementById('list')?.textContent.includes('网页里的会话'),
    null, { timeout: 10000 });
  assert.deepEqual(errors, []);
  await ctx.close();
});
