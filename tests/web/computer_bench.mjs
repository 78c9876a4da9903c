// The computer view under load, by hand (not in CI):
//   VESK_BINARY=build/vesk VESK_FAKE_NATIVE_HELPER=build/tests/support/vesk_fake_native_helper \
//     VESK_WEB_TEST_MODULES=~/.cache/vesk/web-tests/node_modules node tests/web/computer_bench.mjs
// 20 s of the scripted helper's 30 fps fixture through the view in headless
// chromium, on a phone watching its own host. Reports the share of frames
// painted (target ≥ 95 %), the stream's reconnects (target ≤ 1) and the
// traffic rate the menu shows against the bytes the page received (target
// within 10 %).
import { launchBrowser, pairedPage, PHONE, startService } from './service.mjs';

const helper = process.env.VESK_FAKE_NATIVE_HELPER;
if (!helper) throw new Error('VESK_FAKE_NATIVE_HELPER names the scripted helper');
const svc = await startService({ env: { VESK_COMPUTER_HELPER: helper } });
const browser = await launchBrowser();
try {
  const { page } = await pairedPage(browser, svc, { viewport: PHONE, hasTouch: true, isMobile: true });
  await page.click('#computerBtn');
  await page.waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  const stats = () => page.evaluate(() => import('/computer/computer.js').then((m) => m.computerStats()));
  const traffic = () => page.evaluate(() => import('/computer/computer_state.js').then((m) => ({ total: m.computerTraffic().total, rate: m.sampleComputerRateBps() })));
  const s0 = await stats();
  const t0 = await traffic();
  const start = Date.now();
  const rates = [];
  while (Date.now() - start < 20000) {
    await page.waitForTimeout(1000);
    rates.push((await traffic()).rate);
  }
  const s1 = await stats();
  const t1 = await traffic();
  const secs = (Date.now() - start) / 1000;
  const painted = s1.painted - s0.painted;
  const packets = s1.packets - s0.packets;
  const received = (t1.total - t0.total) / secs;
  const shown = rates.slice(2).reduce((a, b) => a + b, 0) / Math.max(1, rates.length - 2);
  console.log(`frames: ${packets} received, ${painted} painted = ${((painted / Math.max(1, packets)) * 100).toFixed(1)} % (target ≥ 95 %); ` +
    `expected at 30 fps: ${Math.round(secs * 30)}`);
  console.log(`reconnects: ${s1.opens - s0.opens} (target ≤ 1)`);
  console.log(`traffic: shown ${(shown / 1000).toFixed(1)} KB/s, received ${(received / 1000).toFixed(1)} KB/s, ` +
    `off by ${((Math.abs(shown - received) / received) * 100).toFixed(1)} % (target ≤ 10 %)`);
} finally {
  await browser.close();
  await svc.stop();
}
