// Self-update in the page against `vesk_update_serve` installed in a
// temporary folder, with a loopback release site holding releases made by
// the real `vesk _release keygen|sign`: "检查更新" with nothing newer, the
// prompt once for 99.0.0 with its notes as text, a busy session's prompt, the
// wait for idle and its cancel, then the update through the restart, which
// the page follows without an offline notice.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { PHONE, binary, freePort, launchBrowser, pairedPage, shots, startService, until } from './service.mjs';

const NEW = '99.0.0';
const TARGET = process.arch === 'arm64' ? 'linux-arm64' : 'linux-amd64';
const NOTES = '### 新增\n1. **远程解锁**与合盖运行\n\n### 优化\n1. 更新进度更平滑\n\n### 修复\n1. <img src=x onerror=alert(1)>';

async function shot(page, name, size) {
  fs.mkdirSync(shots, { recursive: true });
  const was = page.viewportSize();
  if (size) { await page.setViewportSize(size); await page.waitForTimeout(200); }
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming?.().iterations === Infinity));
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
  if (size) await page.setViewportSize(was);
}
const both = async (page, name) => { await shot(page, `${name}-desktop`, { width: 1440, height: 900 }); await shot(page, `${name}-phone`, PHONE); };
const waitToast = (page, text) => page.waitForFunction((t) => (document.getElementById('toast')?.textContent || '').includes(t), text);
const sheetText = (page) => page.textContent('#sheetCard');

// A signed release of `version` whose archive holds `program` as bin/vesk.
function release(dir, seed, version, program) {
  const stage = fs.mkdtempSync(path.join(dir, 'stage-'));
  fs.mkdirSync(path.join(stage, 'bin'));
  fs.copyFileSync(program, path.join(stage, 'bin/vesk'));
  fs.chmodSync(path.join(stage, 'bin/vesk'), 0o755);
  fs.writeFileSync(path.join(stage, 'marker'), version);
  fs.writeFileSync(path.join(stage, 'vesk.json'), '{}');
  const file = `Vesk-${version}-${TARGET}.tar.gz`;
  const archive = path.join(dir, file);
  execFileSync('tar', ['-czf', archive, '-C', stage, 'bin', 'marker', 'vesk.json']);
  const changelog = path.join(dir, `CHANGELOG-${version}.md`);
  fs.writeFileSync(changelog, `# 更新记录\n\n## v${version}（2027-01-02）\n\n${NOTES}\n`);
  const jws = execFileSync(binary, ['_release', 'sign', '--target', TARGET, '--file', archive, '--history', changelog],
    { input: `${seed}\n`, encoding: 'utf8', maxBuffer: 1 << 26 });
  return { file, archive, jws };
}

describe('self-update', () => {
  let svc;
  let browser;
  let dir;
  let site;
  let seed;
  const answers = new Map();
  const publish = (version) => {
    const r = release(dir, seed, version, process.env.VESK_UPDATE_SERVE);
    answers.set(`/releases/${TARGET}/release.jws`, Buffer.from(r.jws));
    answers.set(`/download/${r.file}`, fs.readFileSync(r.archive));
  };
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-update-web-'));
    // keygen: the seed as JSON on standard output, the public key on standard error.
    const made = spawnSync(binary, ['_release', 'keygen'], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    seed = JSON.parse(made.stdout).fields[0].value;
    const publicKey = made.stderr.trim();
    site = http.createServer((req, res) => {
      const a = answers.get(req.url.split('?')[0]);
      if (!a) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Length': a.length });
      res.end(a);
    });
    const port = await freePort();
    await new Promise((r) => site.listen(port, '127.0.0.1', r));
    fs.mkdirSync(path.join(dir, 'app/bin'), { recursive: true });
    fs.copyFileSync(process.env.VESK_UPDATE_SERVE, path.join(dir, 'app/bin/vesk'));
    fs.chmodSync(path.join(dir, 'app/bin/vesk'), 0o755);
    fs.writeFileSync(path.join(dir, 'app/vesk.json'), '{}');
    svc = await startService({ program: path.join(dir, 'app/bin/vesk'), env: {
      VESK_UPDATE_SITE: `http://127.0.0.1:${port}`, VESK_TEST_RELEASE_KEYS: publicKey } });
    browser = await launchBrowser();
  });
  after(async () => {
    // The site closes whatever the stop says: an open server keeps the run alive.
    try {
      await browser?.close();
      await svc?.stop();
    } finally {
      site?.close();
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    }
  });

  test('check, the prompt once, busy, waiting, cancel, then the update through the restart', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: { width: 1440, height: 900 } });
    const current = (await svc.admin('GET', '/api/update')).json.state.version;
    publish(current);
    // "检查更新" with nothing newer; the tray's call runs the same check.
    await page.click('#settingsBtn');
    await page.waitForSelector('#settingsPage [data-row="check-update"]');
    await page.click('#settingsPage [data-row="check-update"]');
    await waitToast(page, '已是最新版本');
    await page.click('#settingsClose');
    // The shell's menu item may name the check as a plain word: it checks, the settings stay shut.
    const checks = [];
    const onCheck = (r) => { if (r.url().endsWith('/api/update/check')) checks.push(r.method()); };
    page.on('request', onCheck);
    await page.evaluate(() => window.__veskUpdate('check'));
    await until(() => checks.length > 0, 'the check asked for');
    page.off('request', onCheck);
    assert.deepEqual(checks, ['POST']);
    assert.equal(await page.isVisible('#settings'), false, 'the settings stay closed');

    publish(NEW);
    const alerted = [];
    page.on('dialog', (d) => { alerted.push(d.message()); d.dismiss(); });
    await page.evaluate(() => window.__veskUpdate({ check: true }));
    await page.waitForSelector('#sheetCard[data-kind="vesk-update"] .upd-notes');
    assert.match(await page.textContent('#sheetTitle'), new RegExp(`更新到 Vesk ${NEW.replace(/\./g, '\\.')}`));
    assert.match(await page.textContent('#sheetTitle'), new RegExp(`当前 ${current.replace(/\./g, '\\.')}`));
    assert.deepEqual(await page.$$eval('#sheetCard .upd-cat', (els) => els.map((e) => `${e.textContent}:${e.className}`)),
      ['新增:upd-cat is-add', '优化:upd-cat is-opt', '修复:upd-cat is-fix']);
    assert.equal(await page.textContent('#sheetCard .upd-notes b'), '远程解锁');
    assert.match(await page.textContent('#sheetCard .upd-notes'), /<img src=x onerror=alert\(1\)>/);
    assert.equal(await page.$('#sheetCard .upd-notes img'), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('vesk.updatePrompted')), NEW);
    await both(page, 'update-sheet-one-host');
    await page.click('#sheetCard button:has-text("以后再说")');
    // Rendered again and reloaded: the prompt does not come back for this version.
    await page.evaluate(async () => (await import('/settings/settings_update.js')).renderUpdate());
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await page.waitForFunction(async () => !!(await import('/hosts/hosts.js')).get(1).overview?.update?.latest);
    await page.waitForTimeout(500);
    assert.equal(await page.evaluate(async () => (await import('/sheets/sheet.js')).sheetKind()), null);
    // A version never prompted for opens by itself.
    await page.evaluate(() => localStorage.removeItem('vesk.updatePrompted'));
    await page.evaluate(async () => (await import('/settings/settings_update.js')).renderUpdate());
    await page.waitForSelector('#sheetCard[data-kind="vesk-update"]');

    // A busy session: "立即更新" shows the busy panel and its titles.
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-update-work-'));
    const made = await svc.admin('POST', '/api/sessions', { agent: 'fake', workspace: folder, prompt: '写点东西' });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const sid = made.json.session;
    await page.click('#sheetCard .upd-acts.main button:has-text("立即更新")');
    await page.waitForSelector('#sheetCard .upd-panel.is-busy');
    assert.match(await sheetText(page), /以下会话正在进行中，立即更新将中断当前回复/);
    assert.match(await page.textContent('#sheetCard .upd-titles'), /进行中会话：/);
    assert.deepEqual(await page.$$eval('#sheetCard .upd-acts.main button', (els) => els.map((e) => e.textContent)), ['暂不更新', '立即更新', '空闲时更新']);
    await both(page, 'update-sheet-busy');
    // "空闲时更新": the waiting panel; the about section shows it too.
    await page.click('#sheetCard button:has-text("空闲时更新")');
    await page.waitForSelector('#sheetCard .upd-panel.is-waiting', { timeout: 60000 });
    // A poll answered just before the wait began may show the download once more; the next one settles it.
    const waitActs = () => page.$$eval('#sheetCard .upd-acts.main button', (els) => els.map((e) => e.textContent).join('|'));
    await page.waitForFunction(() => [...document.querySelectorAll('#sheetCard .upd-acts.main button')].map((e) => e.textContent).join('|') === '取消更新|立即更新', null, { timeout: 10000 })
      .catch(async (e) => { throw new Error(`${e.message}: ${await waitActs()}`); });
    await page.click('#sheetCard .sheet-close');
    await page.click('#settingsBtn');
    await page.waitForSelector('#settingsPage [data-sec="about"] .upd-panel.is-waiting');
    assert.match(await page.textContent('#settingsPage [data-row="vesk"]'), /等待空闲后重启|已就绪，等待当前会话结束后重启/);
    await both(page, 'update-about-waiting');
    // "取消更新": back to idle.
    await page.click('#settingsPage [data-sec="about"] button:has-text("取消更新")');
    await page.waitForFunction(() => !document.querySelector('#settingsPage [data-sec="about"] .upd-panel'));
    let last;
    await until(async () => { last = (await svc.admin('GET', '/api/update')).json.state; return !last.phase; }, 'the wait cancelled')
      .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(last)}`); });
    assert.match(await page.textContent('#settingsPage [data-row="vesk"]'), new RegExp(`有新版 ${NEW.replace(/\./g, '\\.')}`));

    // Idle now: "立即更新" runs the bar to the restart; the page follows the new service.
    assert.equal((await svc.admin('POST', `/api/sessions/${sid}/key`, { key: 'esc' })).status, 200);
    // What a user would see as offline: the host marked down.
    await page.evaluate(async () => {
      window.__offline = [];
      const { on } = await import('/core/bus.js');
      on('host:offline', (d) => window.__offline.push(d?.slot));
    });
    const boot = await page.evaluate(async () => (await import('/hosts/hosts.js')).get(1).boot);
    await page.click('#settingsPage [data-row="vesk"]');
    await page.waitForSelector('#sheetCard[data-kind="vesk-update"]');
    await page.click('#sheetCard .upd-acts.main button:has-text("立即更新")');
    await page.waitForSelector('#sheetCard .upd-bar');
    await shot(page, 'update-sheet-working-desktop');
    await page.waitForSelector('#sheetCard .upd-acts.main button:has-text("正在重启…")', { timeout: 60000 });
    await page.click('#sheetCard .sheet-close');
    await page.waitForSelector('#settingsPage [data-row="vesk"] .upd-ring');
    await both(page, 'update-about-working');
    // The archive's program is this test build again (same version): its marker file tells it ran.
    await until(() => fs.existsSync(path.join(dir, 'app/marker')), 'the new program installed', 90000);
    assert.equal(fs.readFileSync(path.join(dir, 'app/marker'), 'utf8'), NEW);
    await page.waitForFunction((b) => import('/hosts/hosts.js').then((m) => !!m.get(1).boot && m.get(1).boot !== b), boot, { timeout: 60000 });
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    assert.deepEqual(await page.evaluate(() => window.__offline), [], 'no offline notice');
    assert.doesNotMatch(await page.textContent('body'), /电脑已离线|已离线/);
    assert.deepEqual(alerted, []);
    assert.deepEqual(errors, []);
    await ctx.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  test('a failed update reads "无法更新" and still offers "更新" on the about row and on the host page', async () => {
    // The page of the last case can see the new boot id while the program
    // the update replaces still answers: it closed its ports a tenth of a
    // second into this case, the pairing page's requests were refused and
    // the page never got ready. So the old process must have ended, and the
    // new one answer ten new connections in a row, before the page loads.
    await until(() => !svc.alive, 'the replaced program ended', 60000);
    const answersFresh = () => new Promise((resolve) => {
      const req = http.get(`${svc.base}/pair.js`, { agent: false }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode === 200));
      });
      req.on('error', () => resolve(false));
      req.setTimeout(5000, () => { req.destroy(); resolve(false); });
    });
    let steady = 0;
    await until(async () => {
      const up = await answersFresh() && (await svc.admin('GET', '/api/update').catch(() => null))?.status === 200;
      steady = up ? steady + 1 : 0;
      return steady >= 10;
    }, 'the updated service answering new connections', 60000);
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: { width: 1440, height: 900 } });
    // A release whose archive the site no longer has: the download fails.
    publish('99.0.1');
    answers.delete(`/download/Vesk-99.0.1-${TARGET}.tar.gz`);
    await page.evaluate(() => window.__veskUpdate({ check: true }));
    await page.waitForSelector('#sheetCard[data-kind="vesk-update"]');
    await page.click('#sheetCard .upd-acts.main button:has-text("立即更新")');
    await page.waitForSelector('#sheetCard .upd-err', { timeout: 60000 });
    await page.click('#sheetCard .sheet-close');
    await page.click('#settingsBtn');
    const about = '#settingsPage [data-row="vesk"]';
    await page.waitForSelector(`${about} .set-sub.failed`);
    assert.equal(await page.textContent(`${about} .set-sub`), '无法更新');
    await shot(page, 'update-about-failed-desktop');
    assert.equal(await page.textContent(`${about} .set-btn`, { timeout: 2000 }), '更新');
    await page.setViewportSize(PHONE);
    await page.waitForSelector(`#settings.mobile-cards ${about}`);
    await page.evaluate((sel) => document.querySelector(sel).scrollIntoView({ block: 'center' }), about);
    await shot(page, 'update-about-failed-phone');
    assert.equal(await page.textContent(`${about} .set-btn`, { timeout: 2000 }), '更新');
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.click('#settingsNav .set-tab[data-tab="devices"]');
    await page.click('#settingsPage [data-host]');
    const hostRow = '#settingsPage [data-row="host-update"]';
    await page.waitForSelector(hostRow);
    assert.match(await page.textContent(`${hostRow} .set-sub`), /\S/);
    await both(page, 'update-host-failed');
    assert.equal(await page.textContent(`${hostRow} .set-btn`, { timeout: 2000 }), '更新');
    await page.click(hostRow);
    await page.waitForSelector('#sheetCard[data-kind="vesk-update"] .upd-err');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
