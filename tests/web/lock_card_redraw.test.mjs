// The locked-host card inside a view that redraws on the next frame (as the
// remote browser view does): after a failed fingerprint unlock, or "改用密码",
// the password field that replaces the button has the caret. The power side is
// a small stand-in handed to the card; the card, the page and Chromium are real.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { WIDE, pairedPage, snapWide, useServiceAndBrowser } from './service.mjs';

const env = useServiceAndBrowser();

// Mounts a card in a box of the page, the fingerprint unlock answering `bio`.
const mount = (page, bio) => page.evaluate(async (answer) => {
  const { createHostLockCardController } = await import('/remote/host_lock_card.js');
  const box = document.createElement('div');
  box.className = 'browser-card';
  box.style.cssText = 'position:fixed;inset:80px 20px auto 20px;z-index:9999;background:#fff;padding:16px';
  document.body.append(box);
  const state = { locked: true, helperReady: true, helperSupported: true };
  const power = {
    getHostPowerState: () => ({ state }),
    getBiometricStatus: () => ({ available: true, hasCredential: true, types: ['fingerprint'] }),
    getUnlockMethod: () => 'biometric',
    canBiometricUnlock: () => true,
    unlockHostWithBiometric: async () => answer,
    unlockHostWithPassword: async () => ({}),
  };
  let raf = 0;
  let card = null;
  const draw = () => box.replaceChildren(card.buildNode(1));
  card = createHostLockCardController({
    isActiveLocked: () => true,
    getContainerEl: () => box,
    rerender: () => { if (!raf) raf = requestAnimationFrame(() => { raf = 0; draw(); }); },
    refreshStatus: async () => ({ ok: true }),
  }, { power });
  window.lockBox = box;
  draw();
}, bio);

const focusedField = (page) => page.waitForFunction(() => {
  const f = window.lockBox.querySelector('.lock-card input');
  return f && document.activeElement === f;
}, null, { timeout: 3000 }).then(() => true, () => false);

describe('lock card in a view that redraws on the next frame', () => {
  const cases = [
    ['a failed fingerprint unlock', { ok: false, message: '电脑密码可能已变更，请重新输入' }, null],
    ['"改用密码"', { ok: false, cancelled: true }, '改用密码'],
  ];
  for (const [what, bio, click] of cases) {
    test(`${what} puts the caret in the password field`, async () => {
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: WIDE });
      await mount(page, bio);
      if (click) {
        await page.waitForSelector('.browser-card .lock-card[data-mode="biometric"]');
        await page.click(`.browser-card .lock-links button:text("${click}")`);
      }
      await page.waitForSelector('.browser-card .lock-card[data-mode="password"] input');
      assert.ok(await focusedField(page), 'the field has the caret');
      if (!click) {
        assert.equal(await page.textContent('.browser-card .lock-error'), '电脑密码可能已变更，请重新输入');
        await snapWide(page, 'lock-card-redraw');
      }
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }
});
