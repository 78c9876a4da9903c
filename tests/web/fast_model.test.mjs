// The fast-model row of the settings and its picker against the real
// service with the real Claude Code program (its model API the loopback
// fake): the row's value, both picker levels at desktop and phone size, a
// pick and switching off through the real routes, an unchanged pick that
// sends nothing, and a failed save that restores the row.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe } from 'node:test';

import { claudeTest, startClaudeStack, stopClaudeStack } from './claude.mjs';
import { PHONE, freePort, pairedPage, stillShot, until } from './service.mjs';

// Codex beside Claude Code, signed in by an API key and never reaching a
// model (its models, with their fast modes, are the program's own list).
const cache = process.env.VESK_AGENT_CACHE || path.join(os.homedir(), '.cache/vesk/agents');
const codexBin = path.join(cache, 'node_modules/.bin/codex');
const codexHome = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-fast-codex-'));
fs.writeFileSync(path.join(codexHome, 'auth.json'), JSON.stringify({ OPENAI_API_KEY: 'sk-test-only', tokens: null, last_refresh: null }));

const env = { api: null, svc: null, browser: null };
before(async () => {
  const closed = await freePort();
  Object.assign(env, await startClaudeStack({ env: { VESK_CODEX_BIN: codexBin, CODEX_HOME: codexHome, OPENAI_API_KEY: 'sk-test-only',
    OPENAI_BASE_URL: `http://127.0.0.1:${closed}/v1`, VESK_CODEBUDDY_BIN: 'off' } }));
});
after(async () => {
  await stopClaudeStack(env);
  fs.rmSync(codexHome, { recursive: true, force: true });
});
const test = claudeTest(() => !!env.api && fs.existsSync(codexBin));

const setting = async () => (await env.svc.admin('GET', '/api/fast-model')).json;
const rowValue = (page) => page.textContent('[data-fast-row] .fast-model-value, .set-row:has(.fast-model-value) .fast-model-value');

async function openGeneral(page) {
  await page.click('#settingsBtn');
  await page.waitForSelector('#settingsNav .set-tab[data-tab="general"].on');
  await page.waitForSelector('#settingsPage .fast-model-value');
}

// The service's own catalog must know Claude Code as signed in first.
async function claudeReady() {
  return until(async () => {
    const s = await setting();
    const ok = (kind) => s.agents?.find((a) => a.kind === kind && a.available && a.models?.length);
    return ok('claude') && ok('codex') ? s : null;
  }, 'Claude Code and Codex in the fast-model catalog', 40000);
}

describe('fast-model setting', () => {
  test('desktop: the row, both picker levels, a pick, an unchanged pick, switching off', async () => {
    const cat = await claudeReady();
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/fast-model')) posts.push(r.postDataJSON()); });
    await openGeneral(page);
    await until(async () => (await rowValue(page)) === '不启用', 'the row reading 不启用');
    // The row's help button explains the setting on hover.
    await page.hover('#settingsPage .set-row:has(.fast-model-value) [aria-label="快速模型说明"]');
    await page.waitForSelector('.fast-model-help-pop');
    assert.match(await page.textContent('.fast-model-help-pop'), /^用于自动执行远程浏览器与电脑控制中的连续操作/);
    await stillShot(page, 'fast-model-row-help-desktop');
    await page.mouse.move(5, 5);
    await page.waitForSelector('.fast-model-help-pop', { state: 'detached' });
    await stillShot(page, 'fast-model-row-desktop');

    await page.click('#settingsPage .set-row:has(.fast-model-value)');
    await page.waitForSelector('.fast-model-menu .fast-model-row');
    await stillShot(page, 'fast-model-picker-desktop');
    const first = await page.$eval('.fast-model-menu .fast-model-row[data-kind="claude"]', (e) => ({ kind: e.dataset.kind, value: e.dataset.value }));
    assert.equal(first.kind, 'claude');
    assert.ok(cat.agents.find((a) => a.kind === 'claude').models.some((m) => m.value === first.value));

    await page.click('.fast-model-menu .fast-model-row[data-kind="claude"] .fast-model-pick');
    await until(async () => { const s = await setting(); return s.enabled && s.agent === 'claude' && s.model === first.value; },
      'the pick stored by the service');
    const saved = await setting();
    assert.equal(saved.effort, 'low');
    await until(async () => (await rowValue(page)) !== '不启用', 'the row showing the model');
    await stillShot(page, 'fast-model-row-picked-desktop');

    // The same model again sends nothing.
    const before = posts.length;
    await page.click('#settingsPage .set-row:has(.fast-model-value)');
    await page.waitForSelector('.fast-model-menu .fast-model-row.on');
    await page.click('.fast-model-menu .fast-model-row.on .fast-model-pick');
    await page.waitForTimeout(300);
    assert.equal(posts.length, before);

    // The full lists.
    await page.click('#settingsPage .set-row:has(.fast-model-value)');
    await page.click('.fast-model-menu .fast-model-more');
    await page.waitForSelector('.fast-model-menu .fast-model-back');
    assert.ok(await page.$('.fast-model-menu .fast-model-row.on'), 'the current model is marked');
    await stillShot(page, 'fast-model-picker-full-desktop');
    await page.click('.fast-model-menu .fast-model-back');
    await page.click('.fast-model-menu .fast-model-off');
    await until(async () => !(await setting()).enabled, 'the fast model switched off');
    await until(async () => (await rowValue(page)) === '不启用', 'the row reading 不启用 again');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the fast mode of a Codex model: a preview before the pick, then saved at once', async () => {
    await claudeReady();
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await openGeneral(page);
    await page.click('#settingsPage .set-row:has(.fast-model-value)');
    const row = '.fast-model-menu .fast-model-row[data-kind="codex"]';
    await page.waitForSelector(`${row} .fast-switch`);
    const value = await page.getAttribute(row, 'data-value');
    assert.equal(await page.getAttribute(`${row} .fast-switch`, 'title'), '快速模式（2× 额度）');
    await page.click(`${row} .fast-switch`);
    assert.equal(await page.getAttribute(`${row} .fast-switch`, 'aria-checked'), 'true');
    assert.equal((await setting()).enabled, false, 'a preview saves nothing');
    await page.click(`${row} .fast-model-pick`);
    await until(async () => { const s = await setting(); return s.agent === 'codex' && s.model === value && s.fast && s.effectiveFast; },
      'the Codex model in its fast mode');
    await page.waitForSelector('#settingsPage .fast-model-value .fast-model-zap');
    await stillShot(page, 'fast-model-row-fast-desktop');
    await page.click('#settingsPage .set-row:has(.fast-model-value)');
    await page.waitForSelector(`${row}.on .fast-switch[aria-checked="true"]`);
    assert.equal(await page.getAttribute(`${row} .fast-switch`, 'title'), '快速模式已开启（2× 额度）');
    await page.click(`${row} .fast-switch`);
    await until(async () => { const s = await setting(); return s.agent === 'codex' && !s.fast; }, 'the fast mode switched off');
    await page.keyboard.press('Escape');
    await until(async () => !(await page.$('#settingsPage .fast-model-value .fast-model-zap')), 'the row without the fast mark');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // One preview for the picker: the switch at the top of a tab (or on any
  // row other than the current model's) holds for whichever model is picked.
  test('the fast switch of a tab previews the fast mode for any model picked there', async () => {
    await claudeReady();
    await env.svc.admin('POST', '/api/fast-model', { enabled: false });
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await openGeneral(page);
    await page.click('#settingsPage .set-row:has(.fast-model-value)');
    await page.click('.fast-model-menu .fast-model-more');
    await page.click('.fast-model-menu .model-tab-btn[data-kind="codex"]');
    await page.waitForSelector('.fast-model-menu .fast-model-tabfast .fast-switch');
    await page.click('.fast-model-menu .fast-model-tabfast .fast-switch');
    assert.equal(await page.getAttribute('.fast-model-menu .fast-model-tabfast .fast-switch', 'aria-checked'), 'true');
    const rows = '.fast-model-menu .fast-model-row[data-kind="codex"]:has(.fast-switch)';
    const last = page.locator(rows).nth(1);
    const value = await last.getAttribute('data-value');
    assert.equal(await last.locator('.fast-switch').getAttribute('aria-checked'), 'true', 'every row shows the preview');
    assert.equal((await setting()).enabled, false, 'a preview saves nothing');
    await last.locator('.fast-model-pick').click();
    await until(async () => { const s = await setting(); return s.enabled && s.agent === 'codex' && s.model === value && s.fast; },
      'the picked model saved in its fast mode');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a failed save restores the row and says why', async () => {
    await claudeReady();
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await openGeneral(page);
    const stored = await setting();
    const was = await until(async () => { const v = await rowValue(page); return v && v; }, 'the row value');
    // A save the service refuses: an agent kind it does not take.
    await page.evaluate(async () => {
      const m = await import('/settings/fast_model.js');
      await m.applyFastModelChange((await import('/hosts/hosts.js')).rootSlot(),
        { enabled: true, agent: 'no such agent', model: 'x' }, '无法切换快速模型');
    });
    await page.waitForFunction(() => (document.getElementById('toast')?.textContent || '').includes('无法切换快速模型'));
    await until(async () => (await rowValue(page)) === was, 'the row restored');
    const after = await setting();
    assert.deepEqual([after.enabled, after.agent, after.model], [stored.enabled, stored.agent, stored.model]);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Phones cannot hover: the row's help opens on a tap, without opening the
  // picker, and a tap elsewhere puts it away.
  test('phone: the help of the row on a tap', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings());
    const help = '#settingsPage .set-row:has(.fast-model-value) [aria-label="快速模型说明"]';
    await page.waitForSelector(help);
    await page.tap(help);
    await page.waitForSelector('.fast-model-help-pop');
    assert.match(await page.textContent('.fast-model-help-pop'), /^用于自动执行远程浏览器与电脑控制中的连续操作/);
    assert.equal(await page.$('#sheetCard[data-kind="fast-model"]'), null, 'the picker stays shut');
    // Seen above the settings window, not under it.
    const box = await page.locator('.fast-model-help-pop').boundingBox();
    const top = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('.fast-model-help-pop') != null,
      { x: box.x + box.width / 2, y: box.y + box.height / 2 });
    assert.ok(top, 'the help is on top');
    await stillShot(page, 'fast-model-help-phone');
    await page.tap('#settingsHead, #settingsTitle');
    await page.waitForSelector('.fast-model-help-pop', { state: 'detached' });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('phone: the picker is a sheet with both levels', async () => {
    await claudeReady();
    const { ctx, page } = await pairedPage(env.browser, env.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings());
    await page.waitForSelector('#settingsPage .fast-model-value');
    await stillShot(page, 'fast-model-row-phone');
    await page.tap('#settingsPage .set-row:has(.fast-model-value)');
    await page.waitForSelector('#sheetCard[data-kind="fast-model"] .fast-model-row');
    await stillShot(page, 'fast-model-picker-phone');
    await page.tap('#sheetCard .fast-model-more');
    await page.waitForSelector('#sheetCard .fast-model-back');
    await stillShot(page, 'fast-model-picker-full-phone');
    await page.tap('#sheetCard .fast-model-back');
    await page.tap('#sheetCard .fast-model-row .fast-model-pick');
    await until(async () => (await setting()).enabled, 'the pick from the phone stored');
    await ctx.close();
  });
});
