// A real Claude Code session seen live by a paired page: it appears in the
// list and turns busy and idle again through the host's stream, without the
// page fetching the whole list again.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { useClaudeServiceAndBrowser } from './claude.mjs';
import { pairedPage, snap } from './service.mjs';

const env = useClaudeServiceAndBrowser();

const waitRow = (page, id, want, timeout = 20000) => page.waitForFunction(async ([sid, w]) => {
  const r = ((await import('/core/state.js')).state.overview?.sessions || []).find((x) => x.session === sid);
  return !!r && Object.entries(w).every(([k, v]) => r[k] === v);
}, [id, want], { timeout });

test('a session made, working and done elsewhere updates the open page live', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  const { ctx, page, errors } = await pairedPage(browser, svc);
  await api.setDefault({ blocks: [{ text: '标题' }] });
  await api.push({ blocks: [{ text: '在的。' }] });
  const id = (await svc.cli(['new', api.workFolder(), '--model', 'sonnet', '--effort', 'high', '--title', '实时会话', '在吗'])).trim();
  await waitRow(page, id, { title: '实时会话' });
  await page.waitForFunction(() => document.getElementById('list')?.textContent.includes('实时会话'));
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  await waitRow(page, id, { status: 'idle' });

  // A reply held by the model API keeps the turn running until released.
  await api.push({ blocks: [{ text: '慢慢说完。' }], chunks: 3, hold: true });
  await svc.cli(['send', id, '继续']);
  await waitRow(page, id, { status: 'busy' });
  await snap(page, 'live-busy');
  await api.release();
  assert.equal(await svc.cli(['wait', id, '--timeout', '60']), '空闲\n');
  await waitRow(page, id, { status: 'idle' });

  const fetched = await page.evaluate(() => performance.getEntriesByType('resource')
    .filter((r) => /\/api\/sessions$/.test(new URL(r.name).pathname)).length);
  assert.equal(fetched, 1, 'only the boot fetched the whole overview');
  assert.deepEqual(errors, []);
  await ctx.close();
});
