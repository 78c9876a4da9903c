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

const row = (kind) => `#agentSetup .agent-row[data-kind="${kind}"]`;

describe('agent install and upgrade', () => {
  test('install shows live progress until the program is there; the upgrade offer then runs and is told', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc);
    await page.click('#settingsBtn');
    await page.click('#settingsNav .set-tab[data-tab="agents"]');
    await page.waitForSelector(`${row('codex')} .install-btn:not([disabled])`);
    assert.equal(await page.textContent(`${row('codex')} .install-btn`), '安装');
    assert.equal(await page.textContent(`${row('codex')} .install-note`), 'npm install -g @openai/codex');
    assert.equal(await page.textContent(`${row('codebuddy')} .install-btn`), '安装', 'the other kind waits');

    await page.click(`${row('codex')} .install-btn`);
    await page.waitForSelector(`${row('codex')} .install-progress`);
    // The ticker redraws: the elapsed time appears and moves on.
    await page.waitForFunction((sel) => /\d+s/.test(document.querySelector(sel)?.textContent || ''), `${row('codex')} .install-meta`);
    assert.match(await page.textContent(`${row('codex')} .install-label`), /npm|正在/);
    await snap(page, 'agent-installing');

    fs.writeFileSync(env.npm.go, '');
    await page.waitForSelector(`${row('codex')} .cli-line`, { timeout: 20000 });
    assert.equal(await page.$(`${row('codex')} .install-progress`), null);
    // The end of the install asks for the versions again: an offer appears.
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '可更新 0.51.0',
      `${row('codex')} .cli-upgrade`, { timeout: 20000 });
    assert.equal(await page.textContent(`${row('codex')} .cli-version`), '0.50.0');
    await snap(page, 'agent-update-offer');

    await page.click(`${row('codex')} .cli-upgrade`);
    await page.waitForFunction(() => (document.getElementById('toast')?.textContent || '').includes('已将 OpenAI Codex 更新至 v0.51.0'),
      null, { timeout: 20000 });
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent === '最新', `${row('codex')} .cli-state`);
    assert.equal(await page.textContent(`${row('codex')} .cli-version`), '0.51.0');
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
