// The locked-host card of the remote computer view on a phone, against
// `vesk_power_serve` (a scripted power helper that unlocks the screen with the
// login password) with the scripted desktop helper for the picture: the
// helper's lock follows the power helper's lock file, as one screen would.
// The card authorises and unlocks through the real service; once the picture
// is back, a screen that locks again shows the password form afresh (not the
// wait of the earlier unlock), and a draft typed before the host was unlocked
// at the host itself is gone; a redraw while the password is typed keeps the
// caret in the field. With a phone shell's fingerprint store the
// password unlock offers the shortcut, and the next lock uses it by itself.
// Screenshots at phone and desktop size.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { helperControl } from './computer_helper.mjs';
import { PHONE, launchBrowser, pairedPage, shots, startService, until } from './service.mjs';

const PASSWORD = 'same-pass-3';
const phoneStub = path.join(path.dirname(fileURLToPath(import.meta.url)), 'phone_shell_stub.js');
let svc;
let browser;
let dir;
let lockFile;
let following = true;
let follower;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-lock-card-'));
  lockFile = path.join(dir, 'locked');
  fs.writeFileSync(lockFile, '');
  svc = await startService({ program: process.env.VESK_POWER_SERVE, env: {
    VESK_COMPUTER_HELPER: process.env.VESK_FAKE_NATIVE_HELPER, VESK_FAKE_HELPER_PROBE: JSON.stringify({ screenLocked: true }),
    VESK_TEST_ADMIN_PASSWORD: PASSWORD, VESK_TEST_LOGIN_PASSWORD: PASSWORD, VESK_TEST_LOCK_FILE: lockFile, POWER_FAKE_DIR: dir } });
  browser = await launchBrowser();
  // The desktop helper's screen follows the lock file.
  follower = (async () => {
    let was = true;
    while (following) {
      const now = fs.existsSync(lockFile);
      if (now !== was && await helperControl(svc, { cmd: 'probe', probe: { screenLocked: now } }).then(() => true, () => false)) was = now;
      await new Promise((r) => setTimeout(r, 30));
    }
  })();
});
after(async () => {
  following = false;
  await follower;
  await browser?.close();
  await svc?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

const cardMode = (page) => page.getAttribute('#computerPane .lock-card', 'data-mode');
async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming?.().iterations === Infinity));
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}
const lock = () => fs.writeFileSync(lockFile, '');
const live = (page) => page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 15000 });
const lockedCard = (page, mode) => page.waitForSelector(`#computerPane .lock-card[data-mode="${mode}"]`, { timeout: 15000 });

test('after the picture is back, the next lock shows the form afresh', async () => {
  const { ctx, page, errors } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
  await page.click('#computerBtn');
  // Not authorised yet: the administrator password authorises and unlocks.
  await lockedCard(page, 'helper');
  assert.equal(await page.getAttribute('#computerPane .lock-card input', 'placeholder'), '输入管理员密码');
  await shot(page, 'lock-card-helper-phone');
  // Status news that changes nothing redraws the view while the password is
  // typed: the caret stays in the field and the typing goes on.
  await page.click('#computerPane .lock-card input');
  await page.keyboard.type('same-');
  await page.$eval('#computerPane .lock-card input', (i) => { i.dataset.before = '1'; });
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  await page.waitForFunction(() => !document.querySelector('#computerPane .lock-card input')?.dataset.before);
  await page.keyboard.type('pass-3');
  assert.equal(await page.inputValue('#computerPane .lock-card input'), PASSWORD);
  await page.fill('#computerPane .lock-card input', PASSWORD);
  await page.click('#computerPane .lock-card button[type=submit]');
  await live(page);
  assert.equal(fs.existsSync(lockFile), false, 'the service unlocked the screen');

  // Locked again while the unlock's wait would still run: the password form,
  // not "正在恢复画面…".
  lock();
  await lockedCard(page, 'password');
  assert.equal(await page.textContent('#computerPane .lock-title'), `${await page.evaluate(async () => (await import('/hosts/hosts.js')).get(1).name)} 已锁定`);
  assert.equal(await page.getAttribute('#computerPane .lock-card input', 'placeholder'), '输入登录密码');
  assert.equal(await page.$eval('#computerPane .lock-card', (c) => c.querySelector('.lock-note')?.textContent || ''), '', 'no note left from the earlier wait');
  await shot(page, 'lock-card-password-phone');
  await page.setViewportSize({ width: 1440, height: 900 });
  await shot(page, 'lock-card-password-desktop');
  await page.setViewportSize(PHONE);

  // A draft, then someone unlocks at the host itself: the draft goes with the lock.
  await page.fill('#computerPane .lock-card input', 'half-typed');
  fs.rmSync(lockFile);
  await live(page);
  lock();
  await lockedCard(page, 'password');
  assert.equal(await page.inputValue('#computerPane .lock-card input'), '');
  assert.deepEqual(errors, []);
  await ctx.close();
});

// A phone shell that keeps secrets behind the fingerprint: a password unlock
// on the card offers the shortcut, and it stays on screen once the picture is
// back; taken, the next lock is unlocked by the fingerprint by itself.
test('phone shell: the fingerprint offer after a password unlock, then the fingerprint unlock', async () => {
  const { ctx, page, errors } = await pairedPage(browser, svc,
    { viewport: PHONE, hasTouch: true, isMobile: true, initScript: phoneStub });
  lock();
  await page.click('#computerBtn');
  await lockedCard(page, 'password');
  // The shell has answered whether it can keep the password (a person types slower than that).
  await page.waitForFunction(async () => {
    const [bio, hosts] = await Promise.all([import('/settings/power_bio.js'), import('/hosts/hosts.js')]);
    return bio.cachedBiometric(hosts.get(1)?.id)?.at > 0;
  });
  await page.fill('#computerPane .lock-card input', PASSWORD);
  await page.click('#computerPane .lock-card button[type=submit]');
  await live(page);
  await page.waitForSelector('.bio-offer', { state: 'visible', timeout: 5000 });
  assert.match(await page.textContent('.bio-offer'), /下次用指纹解锁？/);
  await shot(page, 'lock-card-bio-offer-phone');
  await page.click('.bio-offer button:has-text("开启")');
  await page.waitForSelector('.bio-offer', { state: 'detached' });
  assert.deepEqual(await page.evaluate(() => window.__bioCalls.filter((c) => c.act === 'save').length), 1);
  // The next lock: the card unlocks with the fingerprint by itself, once.
  lock();
  await until(() => !fs.existsSync(lockFile), 'the fingerprint unlock');
  await live(page);
  assert.deepEqual(await page.evaluate(() => window.__bioCalls.filter((c) => c.act === 'unlock').length), 1);
  assert.deepEqual(errors, []);
  await ctx.close();
});
