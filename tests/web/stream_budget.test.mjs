// Three hosts' computer views, each in a tab of one browser with its picture,
// its sound and its event stream, beside the page's own host streams: the
// page keeps at most four long streams open on its origin, so a plain JSON
// request still finds one of the browser's six connections. A tab that
// closes frees its streams for the others.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { seedTool } from './group_hosts.mjs';
import { shots, until } from './service.mjs';
import { helper, openThreeViews, startThreeHosts } from './three_views.mjs';

const m = { rig: null };

describe('long streams of three hosts', { skip: (!seedTool || !helper) && 'no group seeding tool or scripted helper' }, () => {
  before(async () => {
    if (seedTool && helper) m.rig = await startThreeHosts();
  });
  after(async () => { await m.rig?.stop(); });

  test('three pictures, sounds and event streams: at most four long streams, a JSON request answers', async () => {
    const { ctx, tabs, errors, wire, counts } = await openThreeViews(m.rig);
    const live = (t) => t.locator('#computerPane .computer-stage.is-live').count();

    // The tab in front has all of its view; the budget holds four of them all.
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
