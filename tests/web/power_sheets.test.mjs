// A host's power sheets on `vesk_power_serve` (a scripted helper, a lid, a
// battery file): the battery shows beside the host's status; an authorisation
// whose sheet was closed holds the host's row until the host answers;
// on a phone browser without a biometric store the unlock method sheet says
// the fingerprint cannot be used here, and a failed sleep or setting change
// tells what went wrong rather than an unlock or authorisation failure; a
// fingerprint unlock the host refuses as a wrong password drops the stored
// password without a tip of its own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { PHONE, launchBrowser, openDrawer, pairedPage, shots, startService } from './service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const powerBin = path.join(here, '../support/power_bin');
const phoneStub = path.join(here, 'phone_shell_stub.js');
const ADMIN = 'admin-pass-3';

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming?.().iterations === Infinity));
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}
const waitToast = (page, text) => page.waitForFunction((t) => (document.getElementById('toast')?.textContent || '').includes(t), text);

async function openHostPage(page) {
  const phone = (page.viewportSize()?.width || 0) < 768;
  if (phone) await openDrawer(page);
  await page.click('#settingsBtn');
  if (!phone) await page.click('#settingsNav .set-tab[data-tab="devices"]');
  await page.click('#settingsPage [data-host]');
  await page.waitForSelector('#settingsPage [data-sec="power"]');
}

describe('power sheets with the scripted helper', () => {
  let svc;
  let browser;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-power-sheets-'));
    fs.writeFileSync(path.join(dir, 'battery'), '60 0\n');
    svc = await startService({ program: process.env.VESK_POWER_SERVE, env: {
      PATH: `${powerBin}:${process.env.PATH}`, POWER_FAKE_DIR: dir, VESK_TEST_ADMIN_PASSWORD: ADMIN, VESK_TEST_LOGIN_PASSWORD: 'login-pass-3',
      VESK_TEST_BATTERY_FILE: path.join(dir, 'battery'), VESK_TEST_LOCK_FILE: path.join(dir, 'locked') } });
    browser = await launchBrowser();
  });
  after(async () => { await browser?.close(); await svc?.stop(); fs.rmSync(dir, { recursive: true, force: true }); });

  // Runs first: the helper is still unauthorised and stays so (the held answer is a refusal).
  test('an authorisation still running after its sheet closed: the row waits, a second one cannot start', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: { width: 1440, height: 900 } });
    let installs = 0;
    let release;
    const held = new Promise((res) => { release = res; });
    await page.route('**/api/power/helper/install', async (r) => {
      installs++;
      await held;
      await r.fulfill({ status: 401, contentType: 'application/json', body: JSON.stringify({ code: 'invalid_credential', error: '密码不正确' }) });
    });
    await openHostPage(page);
    const go = '#settingsPage [data-row="unlock"] button';
    await page.click(`${go}:has-text("去授权")`);
    await page.fill('#sheetCard[data-kind="power-auth"] .pw-input', 'held-pass');
    await page.click('#sheetCard button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#sheetCard button[type=submit]')?.textContent === '授权中…');
    await page.click('#sheetCard .sheet-close');
    await page.waitForSelector(`${go}[disabled]:has-text("授权中…")`);
    await page.click(go, { force: true });
    await page.waitForTimeout(300);
    assert.equal(await page.isVisible('#sheetCard[data-kind="power-auth"]'), false);
    await shot(page, 'power-sheets-auth-running-desktop');
    await page.setViewportSize(PHONE);
    await page.waitForSelector(`${go}[disabled]:has-text("授权中…")`);
    await shot(page, 'power-sheets-auth-running-phone');
    release();
    const row = () => page.evaluate(() => document.querySelector('#settingsPage [data-row="unlock"]')?.outerHTML || 'no row');
    await page.waitForSelector(`${go}:has-text("去授权"):not([disabled])`).catch(async (e) => assert.fail(`${e.message}\n${await row()}`));
    assert.equal(installs, 1);
    assert.deepEqual(errors, []);
    await page.unroute('**/api/power/helper/install');
    await ctx.close();
  });

  test('a phone browser without a fingerprint store: the unlock method sheet marks the fingerprint unsupported', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await openHostPage(page);
    await page.click('#settingsPage [data-row="unlock"] button:has-text("去授权")');
    await page.fill('#sheetCard[data-kind="power-auth"] .pw-input', ADMIN);
    await page.click('#sheetCard button[type=submit]');
    await waitToast(page, '已完成远程解锁授权');
    await page.waitForSelector('#settingsPage [data-row="unlock-method"]');
    await page.click('#settingsPage [data-row="unlock-method"]');
    await page.waitForSelector('#sheetCard[data-kind="settings-pick"]');
    const bio = page.locator('#sheetCard .sheet-item', { hasText: '指纹解锁' });
    assert.match(await bio.textContent(), /本设备不支持/);
    assert.equal(await bio.isDisabled(), true);
    assert.equal(await page.locator('#sheetCard .sheet-item', { hasText: '密码解锁' }).isDisabled(), false);
    await shot(page, 'power-sheets-unlock-method-phone');
    await page.click('#sheetCard .sheet-close');
    // The desktop's menu says the same beside the item.
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.waitForSelector('#settingsPage [data-row="unlock-method"]');
    await page.click('#settingsPage [data-row="unlock-method"]');
    assert.match(await page.textContent('#settingsPopMenu [data-key="biometric"]'), /本设备不支持/);
    await shot(page, 'power-sheets-unlock-method-desktop');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a laptop host: its battery on its row and its page, charging and low', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: { width: 1440, height: 900 } });
    await page.click('#settingsBtn');
    await page.click('#settingsNav .set-tab[data-tab="devices"]');
    await page.waitForFunction(() => document.querySelector('#settingsPage [data-host] .set-battery')?.textContent === '60%');
    await page.click('#settingsPage [data-host]');
    await page.waitForFunction(() => document.querySelector('#settingsPage .set-hero .set-battery')?.textContent === '60%');
    fs.writeFileSync(path.join(dir, 'battery'), '15 1\n');
    await page.waitForFunction(() => document.querySelector('#settingsPage .set-hero .set-battery.charging')?.textContent === '15% 充电中');
    await shot(page, 'power-sheets-battery-desktop');
    fs.writeFileSync(path.join(dir, 'battery'), '15 0\n');
    await page.waitForFunction(() => document.querySelector('#settingsPage .set-hero .set-battery.low')?.textContent === '15%');
    await page.setViewportSize(PHONE);
    await page.waitForSelector('#settingsPage .set-hero .set-battery.low');
    await shot(page, 'power-sheets-battery-phone');
    fs.writeFileSync(path.join(dir, 'battery'), '60 0\n');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Failures the host answers with its own technical text: the page's usual
  // words for them, never "解锁失败" or "授权失败".
  const failures = [
    { name: 'sleep now', path: /\/api\/power\/sleep$/, status: 500, error: 'suspend: operation not permitted', shown: '服务暂时出错，请稍后重试',
      act: async (page) => {
        await page.click('#settingsPage [data-act="sleep-now"]');
        await page.waitForSelector('#sheetCard[data-kind="power-sleep"] button.primary:not([disabled])');
        await page.click('#sheetCard button.primary');
        await page.waitForSelector('#sheetCard .pw-err');
        return page.textContent('#sheetCard .pw-err');
      } },
    { name: 'the sleep policy', path: /\/api\/power\/config$/, status: 400, error: 'policy: unknown value', shown: 'policy: unknown value',
      act: async (page) => {
        await page.click('#settingsPage [data-row="sleep-policy"]');
        await page.click('#settingsPopMenu [data-key="always"], #sheetCard .sheet-item:has-text("持续防止睡眠")');
        await waitToast(page, '无法更新电源设置');
        return page.textContent('#toast');
      } },
  ];
  for (const [size, viewport] of [['desktop', { width: 1440, height: 900 }], ['phone', PHONE]]) {
    test(`${size}: failed sleep and setting changes show what the host said`, async () => {
      const { ctx, page, errors } = await pairedPage(browser, svc, { viewport, ...(size === 'phone' ? { hasTouch: true, isMobile: true } : {}) });
      for (const f of failures) {
        await page.route(f.path, (r) => r.fulfill({ status: f.status, contentType: 'application/json', body: JSON.stringify({ error: f.error }) }));
      }
      await openHostPage(page);
      await page.waitForSelector('#settingsPage [data-row="sleep-policy"]');
      for (const f of failures) {
        const text = await f.act(page);
        assert.ok(text.includes(f.shown), `${f.name}: ${text}`);
        assert.doesNotMatch(text, /解锁失败|授权失败|密码/, f.name);
        await shot(page, `power-sheets-${f.name.replace(/ /g, '-')}-${size}`);
        if (await page.isVisible('#sheetCard .sheet-close')) await page.click('#sheetCard .sheet-close');
      }
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }

  // The phone's store dropped the credential by itself (its fingerprints
  // changed): the host page asks the shell again once its answer is 30 s old.
  test('a fingerprint credential the phone dropped by itself: the unlock row says so once its status is 30 s old', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true, initScript: phoneStub });
    await page.clock.install();
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    const id = await page.evaluate(async () => {
      const hid = (await import('/hosts/hosts.js')).get(1).id || 'default';
      await window.veskShell.biometricSave({ hostId: hid, hostName: 'x', password: 'login-pass-3' });
      localStorage.setItem(`vesk.unlockMethod.${hid}`, 'biometric');
      return hid;
    });
    await openHostPage(page);
    if (!(await svc.admin('GET', '/api/power')).json.helperReady) {
      await page.click('#settingsPage [data-row="unlock"] button:has-text("去授权")');
      await page.fill('#sheetCard[data-kind="power-auth"] .pw-input', ADMIN);
      await page.click('#sheetCard button[type=submit]');
      await waitToast(page, '已完成远程解锁授权');
    }
    const sub = (text) => page.waitForFunction((t) => document.querySelector('#settingsPage [data-row="unlock-method"] .set-sub')?.textContent === t, text);
    await sub('已开启，凭据仅存于本机安全芯片');
    await page.evaluate((hid) => window.veskShell.biometricClear(hid), id);
    await page.clock.fastForward(31000);
    await page.click('#settingsBack');
    await page.click('#settingsPage [data-host]');
    await sub('远程解锁这台电脑时的验证方式').catch(async (e) => assert.fail(`${e.message}\n${await page.textContent('#settingsPage')}`));
    await shot(page, 'power-bio-dropped-phone');
    await page.setViewportSize({ width: 1440, height: 900 });
    await shot(page, 'power-bio-dropped-desktop');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a fingerprint unlock the host refuses as a wrong password: the stored password goes without a word', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc,
      { viewport: PHONE, hasTouch: true, isMobile: true, initScript: phoneStub });
    await page.route('**/api/power/unlock', (r) => r.fulfill({ status: 401, contentType: 'application/json',
      body: JSON.stringify({ code: 'invalid_credential', error: '密码不正确' }) }));
    const r = await page.evaluate(async () => {
      const id = (await import('/hosts/hosts.js')).get(1).id || 'default';
      await window.veskShell.biometricSave({ hostId: id, hostName: 'x', password: 'old-login-pass' });
      const out = await (await import('/settings/power.js')).unlockHostWithBiometric(1, { hostId: id });
      return { out, calls: window.__bioCalls.map((c) => c.act), toast: document.getElementById('toast')?.textContent || '',
        left: (await window.veskShell.biometricUnlock({ hostId: id, hostName: 'x' })).password };
    });
    assert.equal(r.out.message, '电脑密码可能已变更，请重新输入');
    assert.ok(r.calls.includes('clear'), JSON.stringify(r.calls));
    assert.equal(r.left, '');
    assert.doesNotMatch(r.toast, /已清除|清除失败/);
    await shot(page, 'power-bio-refused-phone');
    await page.setViewportSize({ width: 1440, height: 900 });
    await shot(page, 'power-bio-refused-desktop');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
