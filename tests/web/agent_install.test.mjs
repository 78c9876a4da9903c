// Installing and upgrading an agent's program from the settings, against the
// real service: a fake npm on PATH "installs" Codex (it waits for the test's
// go, so the progress can be watched) and a loopback registry names the
// newest version.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, pairedPage, snap, startService } from './service.mjs';

const env = { svc: null, browser: null, registry: null, dir: '' };

function fakeNpm(dir) {
  const prefix = path.join(dir, 'lib/node_modules/.bin');
  const go = path.join(dir, 'go');
  const script = `#!/bin/sh
for a; do pkg=$a; done
echo "npm http fetch GET 200 https://registry.npmjs.org/$pkg 5ms"
case $pkg in *@latest) v=0.51.0 ;; *) v=0.50.0; while [ ! -e ${go} ]; do sleep 0.05; done ;; esac
mkdir -p ${prefix}
printf '#!/bin/sh\\necho "codex-cli %s"\\n' $v > ${prefix}/codex
chmod 755 ${prefix}/codex
echo 'added 1 package in 1s'
`;
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'bin/npm'), script, { mode: 0o755 });
  return { prefix, go };
}

before(async () => {
  env.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-install-'));
  env.npm = fakeNpm(env.dir);
  env.registry = http.createServer((req, res) => {
    const body = req.url === '/@openai/codex/latest' ? '{"version":"0.51.0"}' : '{}';
    res.writeHead(req.url === '/@openai/codex/latest' ? 200 : 404, { 'Content-Type': 'application/json' });
    res.end(body);
  });
  await new Promise((r) => env.registry.listen(0, '127.0.0.1', r));
  env.svc = await startService({ env: {
    PATH: `${path.join(env.dir, 'bin')}:${process.env.PATH}`,
    VESK_NO_LOGIN_ENV: '1',
    // Signed in as soon as the program is there.
    OPENAI_API_KEY: 'sk-test-only',
    VESK_CODEX_BIN: path.join(env.npm.prefix, 'codex'),
    CODEX_HOME: path.join(env.dir, 'codex-home'),
    VESK_CODEBUDDY_BIN: path.join(env.dir, 'none/codebuddy'),
    VESK_CODEBUDDY_HOME: path.join(env.dir, 'codebuddy-home'),
    VESK_CLAUDE_CMD: path.join(env.dir, 'none/claude'),
    VESK_CLI_NPM_REGISTRY: `http://127.0.0.1:${env.registry.address().port}`,
  } });
  env.browser = await launchBrowser();
});

after(async () => {
  await env.browser?.close();
  await env.svc?.stop();
  env.registry?.close();
  fs.rmSync(env.dir, { recursive: true, force: true });
});

const steps = '#settingsPage .agent-steps-sec .agent-steps[data-kind="codex"]';
const hostRow = '#settingsPage .agent-host-row[data-kind="codex"]';

describe('agent install and upgrade', () => {
  test('the page of an agent not installed: install shows live progress until the program is there; the upgrade offer then runs and is told', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await page.click('#settingsBtn');
    await page.click('#settingsNav .set-tab[data-tab="agents"]');
    await page.click('#settingsPage .agent-list [data-row="more"]', { timeout: 20000 });
    await page.click('#settingsPage .agent-more [data-kind="codex"]');
    await page.waitForSelector(`${steps} .agent-step-main[data-action="install"]:not([disabled])`);
    assert.equal(await page.textContent(`${steps} .agent-step-title`), '安装 Codex CLI');
    assert.equal(await page.textContent(`${steps} .agent-step-main`), '安装');
    assert.equal(await page.textContent(`${steps} .agent-step-fine`), 'npm install -g @openai/codex');
    // The old install rows are gone from the Agent tab.
    assert.equal(await page.$('#agentSetup'), null);

    await page.click(`${steps} .agent-step-main`);
    await page.waitForSelector(`${steps} .install-progress`);
    // The ticker redraws: the elapsed time appears and moves on.
    await page.waitForFunction((sel) => /\d+s/.test(document.querySelector(sel)?.textContent || ''), `${steps} .install-meta`);
    assert.match(await page.textContent(`${steps} .install-label`), /npm|正在/);
    assert.match(await page.textContent(`${hostRow} .agent-host-meta`), /正在安装…/);
    const other = await page.evaluate(async () => {
      const ui = await import('/hosts/agent_ui.js');
      const hosts = await import('/hosts/hosts.js');
      return ui.viewOf('codebuddy', hosts.rootSlot()).steps[0].act;
    });
    assert.equal(other.label, '安装', 'the other kind waits');
    assert.equal(other.busy, false);
    await snap(page, 'agent-installing');

    fs.writeFileSync(env.npm.go, '');
    // Installed and signed in by its key: no steps left, and the end of the
    // install asks for the versions again, so an offer appears on the row.
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '可更新 0.51.0',
      `${hostRow} .cli-upgrade`, { timeout: 20000 });
    assert.equal(await page.$(`${steps} .install-progress`), null);
    assert.match(await page.textContent(`${hostRow} .agent-host-meta`), /^v0\.50\.0/);
    await snap(page, 'agent-update-offer');

    await page.click(`${hostRow} .cli-upgrade`);
    await page.waitForFunction(() => (document.getElementById('toast')?.textContent || '').includes('已将 OpenAI Codex 更新至 v0.51.0'),
      null, { timeout: 20000 });
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === 'v0.51.0 最新', `${hostRow} .agent-host-meta`, { timeout: 20000 });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('an upgrade that ended resets the focused pane\'s command list only while its session is on that host', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    const resets = await page.evaluate(async () => {
      const bus = await import('/core/bus.js');
      const hosts = await import('/hosts/hosts.js');
      const { getActivePaneState, state } = await import('/core/state.js');
      const ui = await import('/hosts/agent_ui.js');
      const slot = hosts.rootSlot();
      hosts.hostHint.set('s-here', slot);
      hosts.hostHint.set('s-there', slot + 40);
      // Without a pane the composer forgets only the new-session lists: both are asked.
      let n = { pane: 0, fresh: 0 };
      const undo = bus.provide('composer.resetCommands', (pane) => {
        if (!pane) n.fresh++;
        else if (pane === getActivePaneState()) n.pane++;
      });
      const was = state.current;
      const ended = (sid, installed) => {
        state.current = sid;
        const e = hosts.get(slot);
        e.overview.cliUpdates = { ...e.overview.cliUpdates, codex: { agent: 'codex', upgrading: true, installed: '0.50.0' } };
        ui.observeCLIUpgrades();
        e.overview.cliUpdates = { ...e.overview.cliUpdates, codex: { agent: 'codex', upgrading: false, installed } };
        ui.observeCLIUpgrades();
        const got = n;
        n = { pane: 0, fresh: 0 };
        return got;
      };
      const out = { there: ended('s-there', '0.51.1'), here: ended('s-here', '0.51.2') };
      state.current = was;
      undo();
      return out;
    });
    assert.deepEqual(resets, { there: { pane: 0, fresh: 0 }, here: { pane: 1, fresh: 1 } });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a refused upgrade rolls the mark back and says why', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    const said = await page.evaluate(async () => {
      const ui = await import('/hosts/agent_ui.js');
      const hosts = await import('/hosts/hosts.js');
      const slot = hosts.rootSlot();
      await ui.upgradeCLI(slot, 'codebuddy', 'WorkBuddy');
      return { toast: document.getElementById('toast')?.textContent || '', info: ui.cliInfoOf(slot, 'codebuddy') };
    });
    assert.match(said.toast, /无法更新 WorkBuddy/);
    assert.match(said.toast, /这台电脑上未安装 WorkBuddy CLI/);
    assert.equal(said.info?.upgrading, false);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
