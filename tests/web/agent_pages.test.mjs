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
import { PHONE, freePort, launchBrowser, pairedPage, shots, snap, startService, until } from './service.mjs';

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
    assert.equal(await page.textContent('#settingsCrumb .crumb-here'), 'OpenAI Codex', 'the breadcrumb names the agent');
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
    const models = [];
    page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname.endsWith('/api/models')) models.push(u.pathname); });
    await page.click('.agent-confirm-go');
    await toastHas(page, '已退出登录');
    // The tip names the host; the new-session models of that host are
    // reloaded (and no host is made up on the way).
    const host = await page.evaluate(async () => { const h = await import('/hosts/hosts.js'); return { name: h.hostName(h.rootSlot()), n: h.authed().length, slot: h.rootSlot() }; });
    assert.equal(await page.textContent('#toast .toast-text'), `${host.name} 已退出登录`);
    assert.equal(host.n, 1);
    await until(() => models.length > 0, 'the models asked again');
    assert.deepEqual([...new Set(models)], [`/h/${host.slot}/api/models`]);
    await page.waitForFunction(() => !document.querySelector('.agent-confirm-body'));
    await page.waitForFunction(() => document.querySelector('#settingsPage .agent-hero-status')?.textContent === '未登录', null, { timeout: 20000 });
    await page.waitForSelector('#settingsPage .agent-host-row[data-kind="codex"] .agent-host-login');
    assert.equal(await page.textContent('#settingsPage .agent-host-row[data-kind="codex"] .agent-host-login'), '登录', 'the host row offers the sign-in');
    // Signed out is not ready: no green dot beside "未登录".
    assert.equal(await page.locator('#settingsPage .agent-hero .set-dot.on').count(), 0, 'no green dot while signed out');
    await snap(page, 'agent-detail-codex-signed-out');
    // A fresh page never claims "已就绪" for it before its check comes in.
    {
      const fresh = await pairedPage(env.browser, env.svc);
      // Its check comes in late, as from a slow host.
      await fresh.page.route(/\/api\/check(\?.*)?$/, async (r) => { await new Promise((ok) => setTimeout(ok, 1500)); await r.continue().catch(() => {}); });
      await fresh.page.reload();
      await fresh.page.waitForFunction(() => document.documentElement.dataset.booted === '1');
      await fresh.page.evaluate(() => {
        window.codexValues = [];
        new MutationObserver(() => {
          const v = document.querySelector('#settingsPage .agent-list [data-kind="codex"] .set-value')?.textContent;
          if (v != null && window.codexValues.at(-1) !== v) window.codexValues.push(v);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await openAgents(fresh.page);
      await fresh.page.waitForFunction((sel) => document.querySelector(sel)?.querySelector('.set-value')?.textContent === '未登录', listRow('codex'), { timeout: 20000 });
      const seen = await fresh.page.evaluate(() => window.codexValues);
      assert.ok(!seen.includes('已就绪'), `the values shown: ${JSON.stringify(seen)}`);
      assert.deepEqual(fresh.errors, []);
      await fresh.page.context().close();
    }

    // Claude Code's page.
    await page.click('#settingsNav .set-tab[data-tab="agents"]');
    await page.click(listRow('claude'));
    await page.waitForSelector('#settingsPage .agent-hero[data-kind="claude"]');
    assert.equal(await page.textContent('#settingsPage .agent-hero-status'), '已就绪');
    // Ready: the hero's dot is the green one.
    assert.equal(await page.evaluate(() => {
      const ok = document.createElement('span');
      ok.style.background = 'var(--ok)';
      document.body.append(ok);
      const same = getComputedStyle(document.querySelector('#settingsPage .agent-hero .set-dot')).backgroundColor === getComputedStyle(ok).backgroundColor;
      ok.remove();
      return same;
    }), true);
    assert.match(await page.textContent('#settingsPage .agent-hosts'), /本机/);
    await snap(page, 'agent-detail-claude');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('past sessions are offered for an agent the import can find, not for a further kind a host reports', async (t) => {
    if (!env.svc) { t.skip('Claude Code, Codex or the fake is not installed'); return; }
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await openAgents(page);
    await page.click(listRow('claude'));
    await page.waitForSelector('#settingsPage .agent-hero[data-kind="claude"]');
    await page.waitForSelector('#settingsPage [data-row="import"]');
    // A kind this page has no import for, listed by the host as usable.
    await page.evaluate(async () => {
      const { api } = await import('/core/net.js');
      const { call } = await import('/core/bus.js');
      const hosts = await import('/hosts/hosts.js');
      const slot = hosts.rootSlot();
      const ov = await api('/api/sessions', undefined, slot);
      ov.agents = [...(ov.agents || []), { kind: 'qoder', name: 'Qoder', canCreate: true }];
      call('live.onHost', hosts.get(slot), ov);
      call('settings.setSubPage', 'agent:qoder');
    });
    await page.waitForSelector('#settingsPage .agent-hero[data-kind="qoder"]');
    assert.match(await page.textContent('#settingsPage .agent-hosts'), /本机/, 'its host is named');
    assert.equal(await page.$('#settingsPage [data-row="import"]'), null, 'no import of its sessions');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the agents\' logos are served with the page, and one that fails is not asked for again', async (t) => {
    if (!env.svc) { t.skip('Claude Code, Codex or the fake is not installed'); return; }
    // Every logo the page or the service names.
    for (const [name, type] of [['antigravity.svg', 'image/svg+xml'], ['claude.svg', 'image/svg+xml'], ['openai.svg', 'image/svg+xml'], ['workbuddy.png', 'image/png']]) {
      const r = await fetch(`${env.svc.base}/logos/${name}`);
      assert.equal(r.status, 200, name);
      assert.equal(r.headers.get('content-type'), type, name);
    }
    // The candidates page redraws (as the settings do every few seconds):
    // each logo is asked for once.
    const redraws = (page) => page.evaluate(async () => {
      const { emit } = await import('/core/bus.js');
      for (let i = 0; i < 4; i++) { emit('render:settings'); await new Promise((r) => setTimeout(r, 400)); }
    });
    const openMore = async (page) => {
      await openAgents(page);
      await page.evaluate(async () => (await import('/core/bus.js')).call('settings.setSubPage', 'agents-more'));
      await page.waitForSelector('#settingsPage .agent-more [data-kind="codebuddy"]');
    };
    {
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
      const asked = [];
      page.on('response', (r) => { if (new URL(r.url()).pathname.startsWith('/logos/')) asked.push([new URL(r.url()).pathname, r.status()]); });
      await openMore(page);
      await page.waitForFunction(() => document.querySelector('#settingsPage .agent-more [data-kind="codebuddy"] img.provider-icon')?.complete);
      await redraws(page);
      assert.deepEqual(asked, [['/logos/workbuddy.png', 200]]);
      assert.ok(await page.$eval('#settingsPage .agent-more [data-kind="codebuddy"] img.provider-icon', (i) => i.naturalWidth > 0));
      assert.deepEqual(errors, []);
      await ctx.close();
    }
    // A logo that cannot load gives way to the drawn mark, once.
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    let failed = 0;
    await page.route('**/logos/workbuddy.png', (r) => { failed++; return r.fulfill({ status: 404, body: '' }); });
    await openMore(page);
    await page.waitForSelector('#settingsPage .agent-more [data-kind="codebuddy"] svg[data-provider="codebuddy"]');
    await redraws(page);
    assert.equal(failed, 1);
    assert.equal(await page.$('#settingsPage .agent-more [data-kind="codebuddy"] img'), null);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the settings ask a host for its agent check once per opening, not on every redraw', async (t) => {
    if (!env.svc) { t.skip('Claude Code, Codex or the fake is not installed'); return; }
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    const asked = [];
    page.on('request', (r) => { if (r.method() === 'GET' && /\/api\/check$/.test(new URL(r.url()).pathname)) asked.push(Date.now()); });
    // A check still running (the page's first one, slow on a loaded machine) is
    // shared by an opening: the count starts once it is in.
    await until(() => page.evaluate(async () => !!(await import('/hosts/agent_ui.js')).checkInfoOf()), 'the first check');
    const open = async () => {
      const before = asked.length;
      await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('general'));
      await until(() => asked.length > before, 'the check asked on opening');
      await page.waitForTimeout(500);
      return asked.length - before;
    };
    assert.equal(await open(), 1);
    // Redraws (a profile, the group, the usage each ask for one) ask nothing.
    const n = asked.length;
    await page.evaluate(async () => {
      const { emit } = await import('/core/bus.js');
      for (let i = 0; i < 5; i++) { emit('render:settings'); await new Promise((r) => setTimeout(r, 300)); }
    });
    assert.equal(asked.length, n);
    await page.evaluate(async () => (await import('/settings/settings.js')).closeSettings());
    assert.equal(await open(), 1, 'the next opening asks again');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('usage on an agent page: pools in two columns, credits in rows of their own, rings and resets', async (t) => {
    if (!env.svc) { t.skip('Claude Code, Codex or the fake is not installed'); return; }
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await openAgents(page);
    // No agent here reports a quota against its loopback fake: the host's
    // overview gets them as a host would send them.
    const now = await page.evaluate(async () => {
      const { api } = await import('/core/net.js');
      const { call } = await import('/core/bus.js');
      const hosts = await import('/hosts/hosts.js');
      const slot = hosts.rootSlot();
      const ov = await api('/api/sessions', undefined, slot);
      const at = Date.now();
      const m = 60000;
      ov.quotas = [
        { provider: 'anthropic', name: 'Claude', plan: 'max', limits: [{ label: '5h', used: 42, resets: at + 95 * m }, { label: '7d', used: 85.4, resets: at + (3 * 1440 + 330) * m }] },
        { provider: 'codebuddy', name: 'WorkBuddy', limits: [{ label: 'credits', unit: 'credits', remaining: 1958.4, total: 2000, resets: at + 125 * m }] },
        { provider: 'deepseek', name: 'DeepSeek', limits: [{ label: '5h', used: 99, resets: at + 30 * m }, { label: '7d', used: 10, resets: at - m }] },
      ];
      call('live.onHost', hosts.get(slot), ov);
      return at;
    });
    assert.ok(now > 0);
    await page.click(listRow('claude'));
    const usage = '#settingsPage .agent-usage';
    await page.waitForSelector(`${usage} .agent-usage-row[data-pool="anthropic"]`);
    assert.deepEqual(await page.$$eval(`${usage} .agent-usage-col`, (els) => els.map((e) => e.textContent)), ['5 小时用量', '周用量']);
    const claude = await page.$$eval(`${usage} .agent-usage-row[data-pool="anthropic"] .quota-cell`,
      (els) => els.map((e) => ({ cls: e.className, text: e.querySelector('.quota-fig').textContent, title: e.title, ring: !!e.querySelector('svg.icon-ring'),
        reset: e.querySelector('.quota-reset')?.textContent || '' })));
    assert.equal(claude.length, 2);
    assert.deepEqual([claude[0].text, claude[0].cls, claude[0].ring], ['42%', 'quota-cell ok', true]);
    assert.match(claude[0].title, /^5 小时用量已用 42%，1 小时 3[45] 分后重置$/);
    assert.match(claude[0].reset, /^1h\u202F3[45]m$/);
    assert.deepEqual([claude[1].text, claude[1].cls], ['85%', 'quota-cell warn']);
    assert.match(claude[1].title, /^周用量已用 85%，3 天 5 小时后重置$/);
    assert.equal(await page.textContent(`${usage} .agent-usage-row[data-pool="anthropic"] .set-title`), 'Claude');
    await snap(page, 'agent-usage-claude');

    // WorkBuddy's pages: its credits are a row of their own; the DeepSeek
    // pool beside it has the two columns.
    await page.evaluate(async () => (await import('/core/bus.js')).call('settings.setSubPage', 'agent:codebuddy'));
    await page.waitForSelector(`${usage} .agent-usage-row[data-pool="codebuddy"]`);
    // Its mark is a picture: it stays inside the hero's tile.
    await page.waitForFunction(() => document.querySelector('#settingsPage .agent-hero img.provider-icon')?.complete);
    const fit = await page.$eval('#settingsPage .agent-hero .set-hero-icon', (tile) => {
      const t = tile.getBoundingClientRect();
      const i = tile.querySelector('img').getBoundingClientRect();
      return i.left >= t.left && i.top >= t.top && i.right <= t.right && i.bottom <= t.bottom && i.width > 0;
    });
    assert.equal(fit, true, 'the WorkBuddy mark fits its tile');
    const credits = await page.$eval(`${usage} .agent-usage-row[data-pool="codebuddy"]`, (e) => ({
      title: e.querySelector('.set-title').textContent, sub: e.querySelector('.set-sub')?.textContent, cells: e.querySelectorAll('.quota-cell').length,
      text: e.querySelector('.quota-fig').textContent, hint: e.querySelector('.quota-cell').title, reset: e.querySelector('.quota-reset')?.textContent }));
    assert.deepEqual({ ...credits, hint: undefined, reset: undefined }, { title: '剩余积分', sub: 'WorkBuddy', cells: 1, text: '1,958 积分', hint: undefined, reset: undefined });
    assert.match(credits.hint, /^剩余 1,958 \/ 2,000 积分，2h 5m 后重置$|^剩余 1,958 \/ 2,000 积分，2h 4m 后重置$/);
    assert.equal(credits.reset, '2h');
    const deep = await page.$$eval(`${usage} .agent-usage-row[data-pool="deepseek"] .quota-cell`, (els) => els.map((e) => [e.className, e.querySelector('.quota-fig').textContent]));
    assert.deepEqual(deep, [['quota-cell full', '99%'], ['quota-cell ok', '0%']], 'a reset in the past reads 0');
    assert.deepEqual(await page.$$eval(`${usage} .agent-usage-col`, (els) => els.map((e) => e.textContent)), ['5 小时用量', '周用量']);
    await snap(page, 'agent-usage-workbuddy');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a failed upgrade shows its error with the manual command under the host row', async (t) => {
    if (!env.svc) { t.skip('Claude Code, Codex or the fake is not installed'); return; }
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.svc.base });
    await openAgents(page);
    await page.waitForSelector(listRow('codex'));
    const command = 'npm install -g @openai/codex@latest';
    // [record of the failed upgrade, the error bar's command (none without one)]
    const cases = [
      [{ installed: '0.1.0', latest: '0.2.0', hasUpdate: true, canUpgrade: true, command, lastError: 'npm 退出码 1' }, command],
      [{ installed: '0.1.0', lastError: '无法检查新版本' }, null],
    ];
    for (const [rec, want] of cases) {
      await page.evaluate(async (r) => {
        const { api } = await import('/core/net.js');
        const { call } = await import('/core/bus.js');
        const hosts = await import('/hosts/hosts.js');
        const slot = hosts.rootSlot();
        const ov = await api('/api/sessions', undefined, slot);
        ov.cliUpdates = { ...(ov.cliUpdates || {}), codex: { agent: 'codex', ...r } };
        call('live.onHost', hosts.get(slot), ov);
        call('settings.setSubPage', 'agent:codex');
      }, rec);
      const bar = '#settingsPage .agent-hosts .cli-error';
      await page.waitForFunction(([sel, text]) => document.querySelector(sel)?.textContent.includes(text), [bar, rec.lastError], { timeout: 20000 });
      assert.equal(await page.locator(`${bar} .cli-error-cmd`).count(), want ? 1 : 0, rec.lastError);
      if (!want) continue;
      assert.equal(await page.textContent(`${bar} .cli-error-cmd`), want);
      await snap(page, 'agent-detail-upgrade-failed');
      await page.click(`${bar} .cli-error-copy`);
      await toastHas(page, '已复制升级命令');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), want);
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('an update offer under the host row: a button while it can be run or copied, else plain text', async (t) => {
    if (!env.svc) { t.skip('Claude Code, Codex or the fake is not installed'); return; }
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await ctx.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.svc.base });
    await openAgents(page);
    const command = 'npm install -g @anthropic-ai/claude-code@latest';
    // Claude Code stays signed in through the file (Codex was signed out above).
    // [version record, whether the offer is a button, what it copies]
    const cases = [
      [{ installed: '2.0.0', latest: '2.1.0', hasUpdate: true, command }, true, command],
      [{ installed: '2.0.0', latest: '2.2.0', hasUpdate: true }, false, null],
    ];
    const meta = '#settingsPage .agent-hosts .agent-host-meta';
    for (const [rec, button, copies] of cases) {
      await page.evaluate(async (r) => {
        await navigator.clipboard.writeText('');
        const { api } = await import('/core/net.js');
        const { call } = await import('/core/bus.js');
        const hosts = await import('/hosts/hosts.js');
        const slot = hosts.rootSlot();
        const ov = await api('/api/sessions', undefined, slot);
        ov.cliUpdates = { ...(ov.cliUpdates || {}), claude: { agent: 'claude', ...r } };
        call('live.onHost', hosts.get(slot), ov);
        call('settings.setSubPage', 'agent:claude');
      }, rec);
      await page.waitForFunction(([sel, text]) => document.querySelector(sel)?.textContent.includes(text), [meta, `可更新 ${rec.latest}`], { timeout: 20000 });
      assert.equal(await page.locator(`${meta} .cli-upgrade`).count(), button ? 1 : 0, rec.latest);
      if (!button) continue;
      await page.click(`${meta} .cli-upgrade`);
      await toastHas(page, '已复制升级命令');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), copies);
    }
    await snap(page, 'agent-detail-update-offer');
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
