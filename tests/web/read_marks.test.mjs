// Read marks of the thread in the real page: a session read a moment ago
// stays read against overviews built before the mark, but not once it works
// again, since what it writes then was not read.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, pairedPage, startService } from './service.mjs';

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
