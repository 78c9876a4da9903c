// Three hosts' computer views, each in a tab of one browser with its picture,
// its sound and its event stream, beside the page's own host streams: the
// page keeps at most four long streams open on its origin, so a plain JSON
// request still finds one of the browser's six connections. A tab that
// closes frees its streams for the others.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startHostGroup } from './group_hosts.mjs';
import { PHONE, launchBrowser, pairedPage, shots, until } from './service.mjs';

const helper = process.env.VESK_FAKE_NATIVE_HELPER;
const LONG = /\/api\/(events|computer\/(events|stream|audio-stream))(\?|$)/;
const m = { group: null, browser: null };

// The long streams a context has open now, by what the browser sees on the wire.
function watchStreams(ctx) {
  const open = new Set();
  ctx.on('request', (r) => { if (LONG.test(r.url())) open.add(r); });
  for (const ev of ['requestfinished', 'requestfailed']) ctx.on(ev, (r) => open.delete(r));
  // A closed tab's requests end with it, unreported.
  ctx.on('page', (p) => p.on('close', () => { for (const r of open) if (r.frame().page() === p) open.delete(r); }));
  return { open: () => open.size };
}

describe('long streams of three hosts', { skip: (!seedTool || !helper) && 'no group seeding tool or scripted helper' }, () => {
  before(async () => {
    if (!seedTool || !helper) return;
    const env = { VESK_COMPUTER_HELPER: helper };
    m.group = await startHostGroup([{ env }, { env }, { env }]);
    m.browser = await launchBrowser({ extraArgs: ['--autoplay-policy=no-user-gesture-required'] });
  });
  after(async () => {
    await m.browser?.close();
    await m.group?.stop();
  });

  test('three pictures, sounds and event streams: at most four long streams, a JSON request answers', async () => {
    const [desk, studio, lab] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: PHONE, hasTouch: true, isMobile: true });
    await pairPageWith(page, studio);
    await pairPageWith(page, lab);
    await until(() => page.evaluate(async () => { const h = await import('/hosts/hosts.js'); return [1, 2, 3].every((s) => h.get(s)?.up); }),
      'all three hosts up in the page', 30000);
    const wire = watchStreams(ctx);

    // One tab per host, each with the picture live and the sound on.
    const tabs = [page, await ctx.newPage(), await ctx.newPage()];
    for (const t of tabs.slice(1)) { t.on('pageerror', (e) => errors.push(String(e))); await t.goto(`${desk.svc.base}/`); }
    const openView = async (t, slot) => {
      await t.bringToFront();
      await t.evaluate(async (s) => {
        // Kept at hand: once the streams are open a new import may wait for a connection.
        // The page's own instances: the modules under the versioned path it loaded.
        const main = performance.getEntriesByType('resource').map((e) => e.name).find((n) => /\/v\/[^/]+\/main\.js$/.test(n)) || '/main.js';
        window.testStreams = (await import(new URL('core/stream_budget.js', main).href)).streamBudget();
        const c = await import(new URL('computer/computer.js', main).href);
        window.testComputer = c;
        c.openComputer(null, s);
        await c.toggleComputerAudio();
      }, slot);
    };
    for (const [i, t] of tabs.entries()) await openView(t, i + 1);
    const live = (t) => t.locator('#computerPane .computer-stage.is-live').count();
    const counts = (t) => t.evaluate(() => window.testStreams.counts()[location.origin] || {});

    // The tab in front has all of its view; the budget holds four of them all.
    await tabs[2].waitForSelector('#computerPane .computer-stage.is-live', { timeout: 30000 });
    await until(async () => (await counts(tabs[2])).wanting >= 9, 'every tab\'s streams known to the others');
    const seen = await counts(tabs[2]);
    assert.equal(seen.granted, 4, JSON.stringify(seen));
    // The front tab's picture, events and sound among them; the host streams wait.
    assert.ok(seen.kinds.picture >= 1 && seen.kinds.events >= 1 && seen.kinds.sound >= 1 && !seen.kinds.live, JSON.stringify(seen));
    assert.equal(await tabs[2].evaluate(() => window.testComputer.view.audioEnabled), true);
    await until(() => wire.open() <= 4, 'the streams over the budget closed on the wire');

    // A plain JSON request of each tab answers beside them.
    for (const [i, t] of tabs.entries()) {
      const st = await t.evaluate(async (s) => (await fetch(`/h/${s}/api/computer/status`, { credentials: 'same-origin' })).status, i + 1);
      assert.equal(st, 200);
    }
    assert.ok(wire.open() <= 4, `long streams open: ${wire.open()}`);
    fs.mkdirSync(shots, { recursive: true });
    await tabs[2].screenshot({ path: path.join(shots, 'stream-budget-front-phone.png') });

    // The tab in front closes: the next one's view takes its place.
    await tabs[2].close();
    await until(async () => (await counts(tabs[1])).kinds?.picture >= 1 && await live(tabs[1]) === 1, 'studio\'s tab takes the freed streams', 30000);
    assert.ok((await counts(tabs[1])).granted <= 4);
    await until(() => wire.open() <= 4, 'at most four long streams on the wire');
    assert.deepEqual(errors, []);
    await ctx.close();
  });
});
