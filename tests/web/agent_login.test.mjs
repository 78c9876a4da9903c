// The agent model's actions against the real service: the real Claude Code
// on a loopback Messages API (signed in by its API key), Codex not installed
// and WorkBuddy switched off at the source.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startFakeMessages } from './claude.mjs';
import { launchBrowser, pairedPage, startService } from './service.mjs';

const env = { api: null, svc: null, browser: null, dir: '' };

before(async () => {
  env.api = await startFakeMessages();
  if (!env.api) return;
  env.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-login-'));
  env.svc = await startService({ env: {
    ...env.api.env,
    VESK_CODEX_BIN: path.join(env.dir, 'none/codex'),
    CODEX_HOME: path.join(env.dir, 'codex-home'),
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

const toastText = (page) => page.evaluate(() => document.getElementById('toast')?.textContent || '');

describe('agent actions on the real service', () => {
  test('switching Claude Code off and on goes through the route and updates the overview copy and the check', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    const read = () => page.evaluate(async () => {
      const ui = await import('/hosts/agent_ui.js');
      const hosts = await import('/hosts/hosts.js');
      const slot = hosts.rootSlot();
      const raw = hosts.get(slot).overview || {};
      return {
        off: ui.isAgentDisabledOnHost(slot, 'claude'),
        connected: ui.isAgentConnectedOnHost(slot, 'claude'),
        listed: (raw.agents || []).some((a) => a.kind === 'claude'),
        disabledAgents: raw.disabledAgents || [],
      };
    });
    await page.evaluate(async () => {
      const ui = await import('/hosts/agent_ui.js');
      await ui.askCheck();
    });
    const first = await read();
    assert.equal(first.off, false);
    assert.equal(first.connected, true, 'Claude Code signed in by its key');

    const off = await page.evaluate(async () => {
      const ui = await import('/hosts/agent_ui.js');
      const hosts = await import('/hosts/hosts.js');
      return ui.toggleAgent(hosts.rootSlot(), 'claude', false);
    });
    assert.equal(off, true);
    assert.match(await toastText(page), /已停用 Claude Code/);
    const was = await read();
    assert.equal(was.off, true);
    assert.equal(was.listed, false, 'the agent left the overview copy');
    assert.ok(was.disabledAgents.includes('claude'));
    // The service keeps it: a fresh check says so too.
    const doc = await page.evaluate(async () => (await import('/hosts/agent_ui.js')).askCheck(undefined, { force: true, agent: 'claude' }));
    assert.ok((doc?.disabledAgents || []).includes('claude'));

    const on = await page.evaluate(async () => {
      const ui = await import('/hosts/agent_ui.js');
      const hosts = await import('/hosts/hosts.js');
      return ui.toggleAgent(hosts.rootSlot(), 'claude', true);
    });
    assert.equal(on, true);
    assert.match(await toastText(page), /Claude Code 已恢复/);
    const now = await read();
    assert.equal(now.off, false);
    assert.equal(now.connected, true);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('forced checks of one agent are shared while they run; another agent is its own request', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    const paths = [];
    page.on('request', (r) => { if (r.url().includes('/api/check')) paths.push(new URL(r.url()).search); });
    await page.evaluate(async () => {
      const ui = await import('/hosts/agent_ui.js');
      await Promise.all([ui.askCheck(undefined, { force: true, agent: 'codex' }), ui.askCheck(undefined, { force: true, agent: 'codex' }),
        ui.askCheck(undefined, { force: true, agent: 'claude' })]);
    });
    assert.deepEqual(paths.filter((p) => p.includes('force')).sort(), ['?force=1&agent=claude', '?force=1&agent=codex']);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('signing out while the host is down is refused with the offline reason; a refused toggle says why', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    const said = await page.evaluate(async () => {
      const ui = await import('/hosts/agent_ui.js');
      const hosts = await import('/hosts/hosts.js');
      const slot = hosts.rootSlot();
      const e = hosts.get(slot);
      e.up = false;
      const out = await ui.logoutAgent(slot, 'claude', 'Claude Code');
      const down = document.getElementById('toast')?.textContent || '';
      e.up = true;
      const bad = await ui.toggleAgent(slot, 'nosuchagent', false, 'X');
      return { out, down, bad, refused: document.getElementById('toast')?.textContent || '' };
    });
    assert.equal(said.out, false);
    assert.match(said.down, /无法退出 Claude Code 登录/);
    assert.match(said.down, /电脑已离线，请确认电脑在线后重试/);
    assert.equal(said.bad, false);
    assert.match(said.refused, /无法停用 X/);
    assert.deepEqual(errors.filter((e) => !/status of 400|status of 404/.test(e)), []);
    await ctx.close();
  });

  test('switching an agent off or signing it out drops every quota pool of that agent from the overview copy', async (t) => {
    if (!env.svc) { t.skip('Claude Code or its fake is not installed'); return; }
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    // The replies are the page's own: the overview that would follow is held
    // back, so what is read is the copy the page patched itself.
    await page.route('**/api/agents/toggle', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true }) }));
    await page.route(/\/api\/check\/(agy|codebuddy)$/, (r) => r.fulfill({ contentType: 'application/json',
      body: JSON.stringify({ ok: true, card: { kind: new URL(r.request().url()).pathname.split('/').pop(), installed: true, loggedIn: false, extra: {} } }) }));
    await page.route('**/api/sessions', (r) => r.abort());
    const pool = (provider) => ({ provider, name: provider, limits: [{ label: '7d', used: 10, remaining: 90, resets: 0 }] });
    const cases = [
      { kind: 'agy', how: 'off', pools: ['gemini', 'third-party', 'anthropic'], left: ['anthropic'] },
      { kind: 'agy', how: 'out', pools: ['gemini', 'third-party', 'openai'], left: ['openai'] },
      { kind: 'codebuddy', how: 'out', pools: ['codebuddy', 'tencent', 'hunyuan', 'deepseek', 'openai'], left: ['openai'] },
    ];
    for (const c of cases) {
      const left = await page.evaluate(async ({ c, quotas }) => {
        const ui = await import('/hosts/agent_ui.js');
        const hosts = await import('/hosts/hosts.js');
        const slot = hosts.rootSlot();
        const raw = hosts.get(slot).overview;
        raw.quotas = quotas;
        raw.disabledAgents = [];
        if (c.how === 'off') await ui.toggleAgent(slot, c.kind, false, c.kind);
        else await ui.logoutAgent(slot, c.kind, c.kind);
        return (hosts.get(slot).overview.quotas || []).map((q) => q.provider);
      }, { c, quotas: c.pools.map(pool) });
      assert.deepEqual(left, c.left, `${c.kind} ${c.how}`);
    }
    assert.deepEqual(errors.filter((e) => !/ERR_FAILED|Failed to load resource/.test(e)), []);
    await ctx.close();
  });
});
