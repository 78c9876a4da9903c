// A host's power in the settings. On the real service (with the fake
// systemd-inhibit, systemctl and loginctl first on its PATH and the fake
// agent for a busy session): the sleep policy reaches power.json, sleep now
// with a running task, no unlock or lid row on a Linux host, and an older
// host's missing power settings told inside the section's card. On
// `vesk_power_serve` (a scripted helper, a lid, a battery file): the helper's
// authorisation with its wrong-password marks and lock-out, the low-battery
// lid row, and with a phone shell's biometric store the offer after a
// password unlock. No flow leaves a password in the page's storage.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { PHONE, launchBrowser, openDrawer, pairedPage, shots, startService, until } from './service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const powerBin = path.join(here, '../support/power_bin');
const phoneStub = path.join(here, 'phone_shell_stub.js');
const ADMIN = 'admin-pass-7';
const LOGIN = 'login-pass-9';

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

async function openHostPage(page) {
  const phone = (page.viewportSize()?.width || 0) < 768;
  if (phone) await openDrawer(page);
  await page.click('#settingsBtn');
  if (!phone) await page.click('#settingsNav .set-tab[data-tab="devices"]');
  await page.click('#settingsPage [data-host]');
  await page.waitForSelector('#settingsPage .set-hero');
  await page.waitForSelector('#settingsPage [data-sec="power"]');
}

// The password typed in each flow is in none of the page's stores.
async function storesHold(page, secrets) {
  return page.evaluate(async (list) => {
    const dump = [];
    for (const s of [localStorage, sessionStorage]) for (let i = 0; i < s.length; i++) dump.push(s.key(i), s.getItem(s.key(i)));
    for (const info of (await indexedDB.databases?.()) || []) {
      const db = await new Promise((res, rej) => { const r = indexedDB.open(info.name); r.onsuccess = () => res(r.result); r.onerror = rej; });
      for (const name of db.objectStoreNames) {
        const all = await new Promise((res) => { const r = db.transaction(name).objectStore(name).getAll(); r.onsuccess = () => res(r.result); r.onerror = () => res([]); });
        dump.push(JSON.stringify(all, (k, v) => (v instanceof CryptoKey ? '[key]' : v)));
      }
      db.close();
    }
    const text = dump.join('\n');
    return list.filter((s) => text.includes(s));
  }, secrets);
}

describe('power on the real service', () => {
  let svc;
  let browser;
  let fakes;
  before(async () => {
    fakes = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-power-'));
    svc = await startService({ program: process.env.VESK_FAKE_AGENT_SERVE,
      env: { PATH: `${powerBin}:${process.env.PATH}`, POWER_FAKE_DIR: fakes } });
    browser = await launchBrowser();
  });
  after(async () => { await browser?.close(); await svc?.stop(); fs.rmSync(fakes, { recursive: true, force: true }); });

  test('sleep policy to power.json, sleep now with a busy session, no unlock or lid row', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: { width: 1440, height: 900 } });
    await openHostPage(page);
    await page.waitForSelector('#settingsPage [data-row="sleep-policy"]');
    assert.equal(await page.$('#settingsPage [data-row="unlock"], #settingsPage [data-row="unlock-method"]'), null);
    assert.equal(await page.$('#settingsPage [data-row="lid-row"]'), null);
    await page.click('#settingsPage [data-row="sleep-policy"]');
    await page.click('#settingsPopMenu [data-key="idle_1h"]');
    await until(() => {
      try { return JSON.parse(fs.readFileSync(path.join(svc.home, 'power.json'), 'utf8')).mode === 'auto'; } catch { return false; }
    }, 'power.json with mode auto');
    await page.waitForFunction(() => document.querySelector('#settingsPage [data-row="sleep-policy"]')?.textContent.includes('空闲 1 小时后睡眠'));
    await both(page, 'power-host-section');

    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-power-work-'));
    const made = await svc.admin('POST', '/api/sessions', { workspace: folder, agent: 'fake', prompt: '整理发布说明', name: '整理发布说明' });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const titles = await until(async () => (await svc.admin('GET', '/api/power')).json.busyTitles?.[0], 'a busy task');
    await page.click('#settingsPage [data-act="sleep-now"]');
    const host = await page.evaluate(async () => (await import('/hosts/hosts.js')).get(1).name);
    await page.waitForFunction((t) => document.getElementById('sheetTitle')?.textContent === t, `「${host}」仍有任务运行`);
    assert.match(await page.textContent('#sheetCard'), /当前有 1 个进行中、待确认或定时任务/);
    assert.equal(await page.textContent('#sheetCard .pw-tasks li'), titles);
    await both(page, 'power-sleep-tasks');
    await page.click('#sheetCard button:has-text("仍然睡眠")');
    await waitToast(page, `「${host}」即将进入睡眠`);
    await until(() => { try { return fs.readFileSync(path.join(fakes, 'systemctl.log'), 'utf8').includes('suspend'); } catch { return false; } },
      'systemctl suspend');
    assert.deepEqual(errors, []);
    await ctx.close();
    fs.rmSync(folder, { recursive: true, force: true });
  });

  // An older host answers 404: its power section says so, and the text
  // stands inside the section's card instead of against its edges.
  for (const [size, viewport] of [['desktop', { width: 1440, height: 900 }], ['phone', PHONE]]) {
    test(`${size}: a host without power settings says to update, inside its card, with no sleep button`, async () => {
      const { ctx, page, errors } = await pairedPage(browser, svc,
        { viewport, ...(size === 'phone' ? { hasTouch: true, isMobile: true } : {}) });
      await page.route(/\/api\/power$/, (r) => r.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"not found"}' }));
      await openHostPage(page);
      const foot = page.locator('#settingsPage [data-sec="power"] .set-foot');
      await foot.waitFor();
      assert.equal(await foot.textContent(), '更新电脑端 Vesk 后可管理睡眠设置');
      assert.equal(await page.$('#settingsPage [data-act="sleep-now"]'), null);
      const inset = await foot.evaluate((el) => {
        const card = el.parentElement.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(el);
        const text = range.getBoundingClientRect();
        return { left: text.left - card.left, top: text.top - card.top, bottom: card.bottom - text.bottom };
      });
      for (const [side, px] of Object.entries(inset)) assert.ok(px >= 8, `${side} inset ${px}px`);
      await shot(page, `power-unsupported-${size}`);
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }
});

describe('power with the helper, the lid and the battery', () => {
  let svc;
  let browser;
  let dir;
  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-power-helper-'));
    fs.writeFileSync(path.join(dir, 'battery'), '50 0\n');
    svc = await startService({ program: process.env.VESK_POWER_SERVE, env: {
      PATH: `${powerBin}:${process.env.PATH}`, POWER_FAKE_DIR: dir, VESK_TEST_ADMIN_PASSWORD: ADMIN, VESK_TEST_LOGIN_PASSWORD: LOGIN,
      VESK_TEST_BATTERY_FILE: path.join(dir, 'battery'), VESK_TEST_LOCK_FILE: path.join(dir, 'locked'), VESK_TEST_UNLOCK_COOLDOWN: '4' } });
    browser = await launchBrowser();
  });
  after(async () => { await browser?.close(); await svc?.stop(); fs.rmSync(dir, { recursive: true, force: true }); });

  test('authorising: wrong passwords, the lock-out, then the right one; the lid row at 15 %', async () => {
    const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: { width: 1440, height: 900 } });
    await openHostPage(page);
    await page.waitForSelector('#settingsPage [data-row="unlock"] button:has-text("去授权")');
    await page.click('#settingsPage [data-row="unlock"] button:has-text("去授权")');
    await page.waitForSelector('#sheetCard[data-kind="power-auth"] .pw-input');
    const host = await page.evaluate(async () => (await import('/hosts/hosts.js')).get(1).name);
    assert.equal(await page.textContent('#sheetTitle'), `授权「${host}」`);
    for (let i = 1; i <= 4; i++) {
      await page.fill('#sheetCard .pw-input', `wrong-${i}`);
      await page.click('#sheetCard button[type=submit]');
      await page.waitForSelector('#sheetCard .pw-input.invalid');
      assert.equal(await page.textContent('#sheetCard .pw-err'), '管理员密码不正确');
      // Typing clears the mark.
      await page.type('#sheetCard .pw-input', 'x');
      await page.waitForSelector('#sheetCard .pw-input:not(.invalid)');
    }
    await page.fill('#sheetCard .pw-input', 'wrong-5');
    await page.click('#sheetCard button[type=submit]');
    await page.waitForSelector('#sheetCard .pw-lock');
    assert.match(await page.textContent('#sheetCard .pw-lock'), /连续尝试次数过多，已暂时锁定/);
    assert.match(await page.textContent('#sheetCard .pw-lock'), /为保护电脑安全，请 1 分钟 后再试。/);
    assert.equal(await page.isDisabled('#sheetCard .pw-input'), true);
    assert.equal(await page.isDisabled('#sheetCard button[type=submit]'), true);
    const count = await page.textContent('#sheetCard .pw-count');
    assert.match(count, /^\d 秒$/);
    await page.waitForFunction((c) => document.querySelector('#sheetCard .pw-count')?.textContent !== c, count);
    await both(page, 'power-auth-cooldown');
    // The lock-out ends (four seconds here); the sheet opened again takes the right password.
    await page.waitForTimeout(4200);
    await page.click('#sheetCard .sheet-close');
    await page.click('#settingsPage [data-row="unlock"] button:has-text("去授权")');
    await page.waitForSelector('#sheetCard .pw-input:not([disabled])');
    await page.fill('#sheetCard .pw-input', ADMIN);
    await page.click('#sheetCard button[type=submit]');
    await waitToast(page, '已完成远程解锁授权');
    await until(async () => (await svc.admin('GET', '/api/power')).json.helperReady === true, 'the helper ready');
    await page.waitForSelector('#settingsPage [data-row="unlock-method"]');

    // The lid: on at 50 %, paused once the battery reads 15 %.
    await page.waitForSelector('#settingsPage [data-row="lid-row"]');
    await page.click('#settingsPage [data-row="lid"]');
    await page.waitForSelector('#settingsPage [data-row="lid"][aria-checked="true"]');
    assert.equal(await page.textContent('#settingsPage [data-row="lid-row"] .set-sub'), '电量低于 20% 自动恢复休眠');
    fs.writeFileSync(path.join(dir, 'battery'), '15 0\n');
    await page.waitForFunction(() => document.querySelector('#settingsPage [data-row="lid-row"] .set-sub.failed')?.textContent === '电量低于 20%，已自动恢复休眠');
    assert.deepEqual(await storesHold(page, [ADMIN, 'wrong-1', 'wrong-5']), []);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('phone shell: a password unlock offers the fingerprint, 暂不 is kept for that host only, the card leaves after 18 s', async () => {
    const ctx = await browser.newContext({ viewport: PHONE, hasTouch: true, isMobile: true });
    await ctx.addInitScript({ path: phoneStub });
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.clock.install();
    await page.goto(`${svc.base}/pair.html`);
    await page.waitForSelector('#pair.ready');
    await page.fill('#code', await svc.code());
    await page.click('button[type=submit]');
    await page.waitForURL(`${svc.base}/`);
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    fs.writeFileSync(path.join(dir, 'locked'), '');
    await until(async () => (await svc.admin('GET', '/api/power')).json.locked === true, 'the screen locked');
    await page.evaluate(async () => (await import('/settings/power.js')).loadHostPower(1, null, true));
    await page.evaluate(async () => (await import('/settings/power.js')).openUnlockSheet(1));
    await page.waitForSelector('#sheetCard[data-kind="power-unlock"] .pw-input');
    await page.fill('#sheetCard .pw-input', 'not-it');
    await page.click('#sheetCard button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#sheetCard .pw-err')?.textContent === '密码不正确');
    await page.fill('#sheetCard .pw-input', LOGIN);
    await page.click('#sheetCard button[type=submit]');
    await page.waitForSelector('.bio-offer');
    assert.match(await page.textContent('.bio-offer'), /下次用指纹解锁？/);
    assert.match(await page.textContent('.bio-offer'), /加密存入钥匙串/);
    await until(async () => (await svc.admin('GET', '/api/power')).json.locked === false, 'the screen unlocked');
    assert.equal(fs.existsSync(path.join(dir, 'locked')), false);
    await shot(page, 'power-bio-offer-phone');
    await shot(page, 'power-bio-offer-desktop', { width: 1440, height: 900 });
    // Left alone, the card goes after 18 s and the offer stays open for later.
    await page.clock.fastForward(18500);
    await page.waitForSelector('.bio-offer', { state: 'detached' });
    const hostId = await page.evaluate(async () => (await import('/hosts/hosts.js')).get(1).id || 'default');
    assert.equal(await page.evaluate((id) => localStorage.getItem(`vesk.bioPromptDismissed.${id}`), hostId), null);
    // Declined: stored for this host only, and offered again for another.
    const offer = (id) => page.evaluate(async ([h, pw]) => (await import('/settings/power_bio.js')).offerPostUnlockBiometricPrompt({ hostId: h, name: 'x', password: pw }), [id, LOGIN]);
    assert.equal(await offer(hostId), true);
    await page.click('.bio-offer button:has-text("暂不")');
    await page.waitForSelector('.bio-offer', { state: 'detached' });
    assert.equal(await page.evaluate((id) => localStorage.getItem(`vesk.bioPromptDismissed.${id}`), hostId), '1');
    assert.equal(await offer(hostId), false);
    assert.equal(await offer('other-host'), true);
    await page.click('.bio-offer button:has-text("开启")');
    await page.waitForSelector('.bio-offer', { state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.__bioCalls.filter((c) => c.act === 'save')), [{ act: 'save', hostId: 'other-host', skipPrompt: true }]);

    // The unlock method menu on the host page, now that the helper is ready.
    await openHostPage(page);
    await page.waitForSelector('#settingsPage [data-row="unlock-method"]');
    await page.click('#settingsPage [data-row="unlock-method"]');
    await page.waitForSelector('#sheetCard[data-kind="settings-pick"]');
    assert.match(await page.textContent('#sheetCard'), /指纹解锁.*密码解锁.*停用远程解锁/);
    await shot(page, 'power-unlock-method-phone');
    await page.click('#sheetCard .sheet-close');
    assert.deepEqual(await storesHold(page, [LOGIN, 'not-it']), []);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
