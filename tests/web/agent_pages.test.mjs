// The agent list, an agent's page and "接入更多 Agent" in the settings, on
// the real service: the real Claude Code on a loopback Messages API, the
// real Codex signed in by an API key whose address is a closed loopback
// port, WorkBuddy not installed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startFakeMessages } from './claude.mjs';
import { PHONE, freePort, launchBrowser, pairedPage, shots, snap, startService } from './service.mjs';

const env = { api: null, svc: null, browser: null, dir: '' };
const cache = process.env.VESK_AGENT_CACHE || path.join(os.homedir(), '.cache/vesk/agents');
const codexBin = path.join(cache, 'node_modules/.bin/codex');

before(async () => {
  env.api = await startFakeMessages();
  if (!env.api || !fs.existsSync(codexBin)) return;
  env.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-agents-'));
  const closed = await freePort();
  // Signed in by an API key, as `codex login --with-api-key` leaves it.
  fs.mkdirSync(path.join(env.dir, 'codex-home'), { recursive: true });
  fs.writeFileSync(path.join(env.dir, 'codex-home/auth.json'), JSON.stringify({ OPENAI_API_KEY: 'sk-test-only', tokens: null, last_refresh: null }));
  env.svc = await startService({ env: {
    ...env.api.env,
    VESK_CODEX_BIN: codexBin,
    CODEX_HOME: path.join(env.dir, 'codex-home'),
    OPENAI_API_KEY: 'sk-test-only',
    OPENAI_BASE_URL: `http://127.0.0.1:${closed}/v1`,
    VESK_CODEBUDDY_BIN: 'off',
  } });
  env.browser = await launchBrowser();
});

after(async () => {
  await env.browser?.close();
  await env.svc?.stop();
  await env.api?.stop();
  if (env.dir) fs.rmSync(env.dir, { recursive: true, force: true });
});

const listRow = (kind) => `#settingsPage .agent-list [data-kind="${kind}"]`;
const toastHas = (page, text) => page.waitForFunction((t) => (document.getElementById('toast')?.textContent || '').includes(t), text, { timeout: 20000 });

async function openAgents(page) {
  await page.click('#settingsBtn');
  await page.click('#settingsNav .set-tab[data-tab="agents"]');
  await page.waitForSelector(listRow('claude'), { timeout: 20000 });
}

describe('agent pages', () => {
  test('the list, a detail page, switching Codex off and on, and the candidates page', async (t) => {
    if (!env.svc) { t.skip('Claude Code, Codex or the fake is not installed'); return; }
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await openAgents(page);
    await page.waitForFunction((sel) => document.querySelector(sel)?.querySelector('.set-value')?.textContent === '已就绪', listRow('claude'), { timeout: 20000 });
    await page.waitForSelector(listRow('codex'));
    await snap(page, 'agent-list');

    // Codex switched off through the real route: the list says so.
    await page.evaluate(async () => {
      const ui = await import('/hosts/agent_ui.js');
      const hosts = await import('/hosts/hosts.js');
      await ui.toggleAgent(hosts.rootSlot(), 'codex', false, 'OpenAI Codex');
    });
    await toastHas(page, '已停用 OpenAI Codex');
    await page.click('#settingsNav .set-tab[data-tab="agents"]');
    await page.waitForFunction(() => {
      const more = document.querySelector('#settingsPage .agent-list [data-row="more"]');
      return !!more;
    }, null, { timeout: 20000 });

    // The candidates page offers Codex (switched off) and WorkBuddy (not installed).
    await page.click('#settingsPage .agent-list [data-row="more"]');
    await page.waitForSelector('#settingsPage .agent-more [data-kind="codex"]');
    const offered = await page.$$eval('#settingsPage .agent-more [data-kind]', (els) => els.map((e) => [e.dataset.kind, e.querySelector('.set-value')?.textContent]));
    assert.deepEqual(offered.find(([k]) => k === 'codex'), ['codex', '未登录']);
    assert.deepEqual(offered.find(([k]) => k === 'codebuddy'), ['codebuddy', '未安装']);
    assert.equal(offered.some(([k]) => k === 'claude'), false, 'what is connected is not offered');
    await snap(page, 'agent-candidates');

    // Its page: the host row's "登录" switches it on again through the route.
    await page.click('#settingsPage .agent-more [data-kind="codex"]');
    await page.waitForSelector('#settingsPage .agent-hero[data-kind="codex"]');
    assert.equal(await page.textContent('#settingsPage .agent-hero-status'), '未登录');
    assert.equal(await page.$('#settingsPage .agent-usage'), null, 'no usage for a switched-off agent');
    await page.click('#settingsPage .agent-host-row[data-kind="codex"] .agent-host-login');
    await toastHas(page, 'OpenAI Codex 已恢复');
    await page.waitForFunction(() => document.querySelector('#settingsPage .agent-hero-status')?.textContent === '已就绪', null, { timeout: 20000 });
    await snap(page, 'agent-detail-codex');

    // Codex may be signed out: through the confirmation sheet.
    await page.click('#settingsPage .agent-hero-logout');
    await page.waitForSelector('.agent-confirm-body');
    assert.equal(await page.textContent('#sheetTitle'), '退出 OpenAI Codex 登录？');
    assert.match(await page.textContent('.agent-confirm-body p'), /上的 OpenAI Codex 需要重新登录才能继续使用。/);
    await snap(page, 'agent-logout-sheet');
    await page.click('.agent-confirm-go');
    await toastHas(page, '已退出登录');
    await page.waitForFunction(() => !document.querySelector('.agent-confirm-body'));
    await page.waitForFunction(() => document.querySelector('#settingsPage .agent-hero-status')?.textContent === '未登录', null, { timeout: 20000 });
    await page.waitForSelector('#settingsPage .agent-host-row[data-kind="codex"] .agent-host-login');
    assert.equal(await page.textContent('#settingsPage .agent-host-row[data-kind="codex"] .agent-host-login'), '登录', 'the host row offers the sign-in');

    // Claude Code's page.
    await page.click('#settingsNav .set-tab[data-tab="agents"]');
    await page.click(listRow('claude'));
    await page.waitForSelector('#settingsPage .agent-hero[data-kind="claude"]');
    assert.equal(await page.textContent('#settingsPage .agent-hero-status'), '已就绪');
    assert.match(await page.textContent('#settingsPage .agent-hosts'), /本机/);
    await snap(page, 'agent-detail-claude');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the phone card lists the agents and opens a page', async (t) => {
    if (!env.svc) { t.skip('Claude Code, Codex or the fake is not installed'); return; }
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings());
    await page.waitForSelector('#settingsPage .agent-list [data-kind="claude"]', { timeout: 20000 });
    assert.equal(await page.textContent('#settingsPage .agent-list [data-kind="claude"] .set-value'), '已就绪');
    await page.tap('#settingsPage .agent-list [data-kind="claude"]');
    await page.waitForSelector('#settingsPage .agent-hero[data-kind="claude"]');
    assert.equal(await page.textContent('#settingsPage .agent-hero-status'), '已就绪');
    await page.screenshot({ path: path.join(shots, 'agent-detail-claude-phone-only.png') });
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
