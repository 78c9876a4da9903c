// The real Claude Code program under the real service, as the browser tests
// drive it: a session made and answered through the command line shows up in
// a paired page's list with its title.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { useClaudeServiceAndBrowser } from './claude.mjs';
import { PHONE, newCanvasReady, pairedPage, shots, until } from './service.mjs';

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

// The host's model list changes under an open canvas (Claude Code's own
// settings name another default): the canvas follows, so a page opened
// earlier and one opened now name the same model for the new session.
test('a new-session canvas left open names the model a page opened now names', async (t) => {
  const { api, svc, browser } = env;
  if (!api) { t.skip('Claude Code is not installed (run scripts/setup.sh)'); return; }
  const chip = (p) => p.evaluate(() => document.querySelector('#model')?.textContent || '');
  const desk = await pairedPage(browser, svc);
  await desk.page.evaluate(() => { location.hash = '#new'; });
  await newCanvasReady(desk.page);
  const settings = path.join(api.configDir, 'settings.json');
  fs.writeFileSync(settings, JSON.stringify({ model: 'sonnet', effortLevel: 'high' }));
  try {
    const phone = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await phone.page.evaluate(() => { location.hash = '#new'; });
    await newCanvasReady(phone.page);
    const now = await chip(phone.page);
    assert.match(now, /^Sonnet.*High$/);
    await until(async () => (await chip(desk.page)) === now, `the open canvas naming ${now}`, 45000);
    await desk.page.screenshot({ path: path.join(shots, 'new-model-desktop.png') });
    await phone.page.screenshot({ path: path.join(shots, 'new-model-phone.png') });
    assert.deepEqual([...desk.errors, ...phone.errors], []);
    await phone.ctx.close();
  } finally {
    fs.rmSync(settings, { force: true });
    await desk.ctx.close();
  }
});
