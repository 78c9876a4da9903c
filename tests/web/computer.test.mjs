// The remote computer view against the real service on this machine, which
// has no desktop helper: the host answers that it cannot be controlled, and
// the view shows that reason without ever asking for a picture. A phone may
// watch its own host, so the view opens there.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { PHONE, pairedPage, shots, until, useServiceAndBrowser } from './service.mjs';

const env = useServiceAndBrowser();

test('a host without the helper: the unsupported card with its reason, no stream asked', async () => {
  const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
  const streams = [];
  page.on('request', (r) => { if (/\/api\/computer\/(stream|audio-stream)/.test(r.url())) streams.push(r.url()); });
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane:not([hidden]) .computer-card');
  await until(() => page.evaluate(() => document.querySelector('#computerPane .computer-card h3')?.textContent === '该电脑暂不支持电脑控制'), 'the unsupported card');
  assert.equal(await page.textContent('#computerPane .computer-card p'), 'Linux 暂不支持电脑控制，请使用远程浏览器');
  // Sound reports the same refusal.
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'computer-unsupported-phone.png') });
  await page.setViewportSize({ width: 844, height: 390 });
  await page.waitForTimeout(200);
  await page.screenshot({ path: path.join(shots, 'computer-unsupported-landscape.png') });
  await page.click('#computerPane [aria-label="关闭远程电脑"]');
  assert.equal(await page.evaluate(() => document.getElementById('computerPane').hidden), true);
  assert.deepEqual(streams, []);
  // The settings window's row and page read the same summary.
  const label = await page.evaluate(async () => (await import('/core/bus.js')).call('computer.statusText'));
  assert.equal(label, '暂不支持');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('desktop on its own host: the button is hidden and the view never opens', async () => {
  const { ctx, page } = await pairedPage(env.browser, env.svc);
  assert.equal(await page.evaluate(() => document.getElementById('computerBtn').hidden), true);
  const opened = await page.evaluate(async () => (await import('/core/bus.js')).call('computer.open'));
  assert.equal(opened, false);
  assert.equal(await page.evaluate(() => document.getElementById('computerPane').hidden), true);
  await ctx.close();
});
