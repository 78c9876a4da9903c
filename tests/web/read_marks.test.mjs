// Read marks of the thread in the real page: a session read a moment ago
// stays read against overviews built before the mark, but not once it works
// again, since what it writes then was not read; the news of another host
// does not undo the mark.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startHostGroup } from './group_hosts.mjs';
import { PHONE, WIDE, launchBrowser, openDrawer, pairedPage, shot, startService, until } from './service.mjs';

const SID = 'read-marks-0001';
let svc;
let browser;
let work;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-read-'));
  svc = await startService();
  fs.writeFileSync(path.join(svc.home, 'sessions.json'), JSON.stringify({
    [SID]: { title: '读过的会话', workspace: work, added: Date.now(), agent: 'claude' },
    schemaVersion: 1,
  }));
  await svc.restart();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await svc?.stop();
  fs.rmSync(work, { recursive: true, force: true });
});

test('the open session marked seen while it works loses its recent-read mark; while idle it keeps it', async () => {
  const { ctx, page, errors } = await pairedPage(browser, svc);
  await page.evaluate((h) => { location.hash = h; }, `#${SID}`);
  await page.waitForFunction((sid) => import('/core/state.js').then((s) => s.getActivePaneState().current === sid
    && s.state.overview?.sessions?.some((r) => r.session === sid)), SID);
  for (const [status, unreadAfter] of [['idle', false], ['busy', true]]) {
    const got = await page.evaluate(async ([sid, st]) => {
      const hosts = await import('/hosts/hosts.js');
      const { call } = await import('/core/bus.js');
      const { state } = await import('/core/state.js');
      hosts.markSessionReadInStore(sid);
      // The row as the overview has it, then the thread marks it seen.
      Object.assign(state.overview.sessions.find((r) => r.session === sid), { live: true, status: st, unread: false });
      call('thread.markSeenNow');
      // An overview from when the turn ended: the reply unread.
      const next = { sessions: [{ session: sid, key: sid, live: true, status: 'idle', unread: true }] };
      const out = hosts.suppressRecentReadInOverview(next).sessions[0].unread;
      hosts.clearRecentRead(sid);
      return out;
    }, [SID, status]);
    assert.equal(got, unreadAfter, `marked seen while ${status}`);
  }
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a read mark the service never takes leaves the session unread in every copy', async () => {
  const { ctx, page, errors } = await pairedPage(browser, svc);
  let posts = 0;
  await page.route('**/seen*', (r) => { posts++; return r.abort('connectionrefused'); });
  await page.evaluate((h) => { location.hash = h; }, `#${SID}`);
  await page.waitForFunction((sid) => import('/core/state.js').then((s) => s.getActivePaneState().current === sid && s.getActivePaneState().loaded
    && s.state.overview?.sessions?.some((r) => r.session === sid)), SID);
  await page.evaluate(async (sid) => {
    const hosts = await import('/hosts/hosts.js');
    const { call } = await import('/core/bus.js');
    const { state } = await import('/core/state.js');
    // A reply came while the page looked elsewhere: unread in the host's copy and the merged one.
    for (const ov of [hosts.get().overview, state.overview]) Object.assign(ov.sessions.find((r) => r.session === sid), { live: false, status: 'idle', unread: true });
    call('thread.markSeenNow');
    hosts.markSessionReadInStore(sid);
  }, SID);
  for (let i = 0; i < 40 && posts < 2; i++) await new Promise((r) => setTimeout(r, 100));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(posts, 2, 'tried once more after the first failure');
  const got = await page.evaluate(async (sid) => {
    const hosts = await import('/hosts/hosts.js');
    const { state } = await import('/core/state.js');
    const next = { sessions: [{ session: sid, key: sid, live: false, status: 'idle', unread: true }] };
    return {
      host: hosts.get().overview.sessions.find((r) => r.session === sid).unread,
      merged: state.overview.sessions.find((r) => r.session === sid).unread,
      arriving: hosts.suppressRecentReadInOverview(next).sessions[0].unread,
    };
  }, SID);
  assert.deepEqual(got, { host: true, merged: true, arriving: true });
  assert.deepEqual(errors.filter((e) => !/seen|Failed to fetch|ERR_CONNECTION_REFUSED/.test(e)), []);
  await ctx.close();
});

// Opening an unread session of the second host from the side bar and moving
// on: the first host's news, which knows nothing of that session, does not
// undo the mark, and an overview of its own host built before the mark
// (still saying unread) keeps it read.
describe('a session of another host opened from the side bar', { skip: !seedTool && 'no group seeding tool' }, () => {
  const READ = 'read-marks-0002';
  const OTHER = 'read-marks-0003';
  let group;
  let dir;
  // Overviews of the streams say window.__stale unread, as one built before the mark does.
  const stale = `(() => {
    const ES = window.EventSource;
    window.__overviews = {};
    window.EventSource = class extends ES {
      addEventListener(type, fn, o) {
        const slot = (/\\/h\\/(\\d+)\\//.exec(this.url) || [])[1];
        if (type !== 'overview' || !slot) return super.addEventListener(type, fn, o);
        return super.addEventListener(type, (ev) => {
          const ov = JSON.parse(ev.data);
          for (const r of ov.sessions || []) if (r.session === window.__stale) r.unread = true;
          window.__overviews[slot] = (window.__overviews[slot] || 0) + 1;
          fn.call(this, { type: ev.type, data: JSON.stringify(ov) });
        }, o);
      }
    };
    window.__stale = ${JSON.stringify(READ)};
  })();`;
  before(async () => {
    if (!seedTool) return;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-read-'));
    group = await startHostGroup([{}, {}]);
    const [desk, studio] = group.hosts;
    for (const [h, sid, title] of [[desk, OTHER, '桌面上的会话'], [studio, READ, '有新回复的会话']]) {
      fs.writeFileSync(path.join(h.svc.home, 'sessions.json'), JSON.stringify({
        [sid]: { title, workspace: dir, added: Date.now(), agent: 'claude' }, schemaVersion: 1,
      }));
      await h.svc.restart();
    }
    group.routeAll();
  });
  after(async () => {
    await group?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  for (const [name, viewport] of [['wide', WIDE], ['phone', PHONE]]) {
    test(`stays read against overviews of both hosts (${name})`, async () => {
      const [desk, studio] = group.hosts;
      const { ctx, page, errors } = await pairedPage(browser, desk.svc, { viewport, hasTouch: viewport === PHONE });
      await ctx.addInitScript({ content: stale });
      await pairPageWith(page, studio);
      await page.evaluate((h) => { location.hash = h; }, `#${OTHER}`);
      const row = (sid) => page.locator(`#list .row[data-sid="${sid}"]`);
      const unread = async () => /\bunread\b/.test(await row(READ).getAttribute('class'));
      const side = async () => {
        if (viewport !== PHONE) return;
        // A drawer still sliding shut would take the tap meant for its next opening.
        await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
        await openDrawer(page);
      };
      const fresh = async (slot) => {
        const n = await page.evaluate((s) => window.__overviews[s] || 0, slot);
        await page.evaluate(async (s) => {
          const { call } = await import('/core/bus.js');
          call('live.connectHost', (await import('/hosts/hosts.js')).get(s), true);
        }, slot);
        await page.waitForFunction(([s, k]) => (window.__overviews[s] || 0) > k, [slot, n], { timeout: 20000 });
      };
      await side();
      await until(unread, 'the session unread in the side bar', 30000);
      // On a loaded machine the overviews may come after the mark has lapsed: then try again.
      let marked = false;
      for (let i = 0; i < 3 && !marked; i++) {
        await side();
        await row(READ).click();
        const at = Date.now();
        await page.waitForFunction((sid) => import('/core/state.js').then((s) => s.getActivePaneState().current === sid), READ);
        await side();
        await row(OTHER).click();
        await page.waitForFunction((sid) => import('/core/state.js').then((s) => s.getActivePaneState().current === sid), OTHER);
        await fresh(1);
        await fresh(2);
        await page.waitForTimeout(300);
        if (Date.now() - at > 4000) continue;
        marked = true;
        // Read at once: opening the drawer and the picture can outlast the mark.
        const kept = !(await unread());
        await side();
        await shot(page, `read-kept-across-hosts-${name}`);
        assert.equal(kept, true, 'the side bar brought the unread mark back');
      }
      assert.ok(marked, 'the overviews came inside the mark\'s time');
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }
});
