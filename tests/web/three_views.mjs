// Three hosts of one group, each one's computer view open in a tab of one
// browser with its picture and sound (the scripted desktop helper behind
// every service): the setting of the stream budget's test and benchmark.
import { pairPageWith, startHostGroup } from './group_hosts.mjs';
import { PHONE, launchBrowser, pairedPage, until } from './service.mjs';

export const helper = process.env.VESK_FAKE_NATIVE_HELPER;
export const LONG = /\/api\/(events|computer\/(events|stream|audio-stream))(\?|$)/;

export async function startThreeHosts() {
  const env = { VESK_COMPUTER_HELPER: helper };
  const group = await startHostGroup([{ env }, { env }, { env }]);
  const browser = await launchBrowser({ extraArgs: ['--autoplay-policy=no-user-gesture-required'] });
  return { group, browser, async stop() { await browser.close(); await group.stop(); } };
}

// The long streams a context has open now, as the browser sees them on the wire.
export function watchStreams(ctx) {
  const open = new Set();
  ctx.on('request', (r) => { if (LONG.test(r.url())) open.add(r); });
  for (const ev of ['requestfinished', 'requestfailed']) ctx.on(ev, (r) => open.delete(r));
  // A closed tab's requests end with it, unreported.
  ctx.on('page', (p) => p.on('close', () => { for (const r of open) if (r.frame().page() === p) open.delete(r); }));
  return { open: () => open.size };
}

// The page of the first host signed in to all three, then one tab per host
// with its view open and the sound on; the last tab is in front.
export async function openThreeViews({ group, browser }) {
  const [desk, studio, lab] = group.hosts;
  const { ctx, page, errors } = await pairedPage(browser, desk.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
  await pairPageWith(page, studio);
  await pairPageWith(page, lab);
  await until(() => page.evaluate(async () => { const h = await import('/hosts/hosts.js'); return [1, 2, 3].every((s) => h.get(s)?.up); }),
    'all three hosts up in the page', 30000);
  const wire = watchStreams(ctx);
  const tabs = [page, await ctx.newPage(), await ctx.newPage()];
  for (const t of tabs.slice(1)) { t.on('pageerror', (e) => errors.push(String(e))); await t.goto(`${desk.svc.base}/`); }
  for (const [i, t] of tabs.entries()) {
    await t.bringToFront();
    await t.evaluate(async (s) => {
      // The page's own instances (the modules under the versioned path it
      // loaded), kept at hand: once the streams are open an import may wait.
      const main = performance.getEntriesByType('resource').map((e) => e.name).find((n) => /\/v\/[^/]+\/main\.js$/.test(n)) || '/main.js';
      window.testStreams = (await import(new URL('core/stream_budget.js', main).href)).streamBudget();
      window.testComputer = await import(new URL('computer/computer.js', main).href);
      window.testComputer.openComputer(null, s);
      await window.testComputer.toggleComputerAudio();
    }, i + 1);
  }
  await tabs[2].waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
  return { ctx, tabs, errors, wire, counts: (t) => t.evaluate(() => window.testStreams.counts()[location.origin] || {}) };
}
