// The hosts of one group in the page: a host that comes to refuse this
// device takes its sessions out of the side bar at once, even while no other
// host has news; a reply that came while the page was away is read once the
// page shows again; an open devices list and the side bar's host section
// follow a host going offline, and the list a host announcing its restart;
// the empty-state pictures follow a change of the colour theme, also the
// lost-connection card a pane shows; quick taps on the retry of a session
// card that cannot show open the shell's connection diagnosis.
// A session of a host that went offline, opened again from the device's
// copy, shows the offline bar where its composer was.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startAgentGroup } from './group_hosts.mjs';
import { PHONE, WIDE, openDrawer, pairedPage, settledBox, showPage, shots, until } from './service.mjs';

const m = { apis: [], group: null, browser: null, stop: null, sid: '' };
const settled = (page) => page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await settled(page);
  await page.screenshot({ path: path.join(shots, `${name}.png`) });
}
const hostIn = (page, slot) => page.evaluate(async (s) => {
  const e = (await import('/hosts/hosts.js')).get(s);
  return e.denied ? 'denied' : e.up ? 'up' : 'down';
}, slot);
const rowOf = (page, sid) => page.locator(`#list .row[data-sid="${sid}"]`);

describe('hosts of one group in the page', { skip: !seedTool && 'no group seeding tool' }, () => {
  before(async () => {
    if (!seedTool) return;
    Object.assign(m, await startAgentGroup(2, (apis) => apis[1].setDefault({ blocks: [{ text: '好的。' }] })));
    if (!m.stop) return;
    const studio = m.group.hosts[1];
    m.sid = (await studio.svc.cli(['new', m.apis[1].workFolder('w'), '--model', 'sonnet', '--effort', 'high', '--title', '工作室的会话'])).trim();
    // A conversation of its own, which a restart of studio resumes.
    await studio.svc.cli(['send', m.sid, '你好']);
    await studio.svc.cli(['wait', m.sid, '--timeout', '60']);
  });
  after(() => m.stop?.());

  // Desk stays quiet meanwhile (its stream holds): nothing but the refusal
  // can take the row away.
  for (const viewport of [WIDE, PHONE]) {
    const name = viewport === PHONE ? 'phone' : 'wide';
    test(`a host that comes to refuse this device leaves the side bar at once (${name})`, async (t) => {
      if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
      const [desk, studio] = m.group.hosts;
      const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport, hasTouch: viewport === PHONE });
      await pairPageWith(page, studio);
      await until(async () => (await hostIn(page, 2)) === 'up', 'studio up in the page', 30000);
      await rowOf(page, m.sid).waitFor({ state: 'attached', timeout: 20000 });
      await page.route('**/h/2/api/sessions', (r) => r.fulfill({ status: 401, json: { error: '尚未配对' } }));
      await page.route('**/h/2/auth/challenge', (r) => r.fulfill({ json: { nonce: 'n1' } }));
      await page.route('**/h/2/auth/login', (r) => r.fulfill({ status: 403, json: { error: '设备已被移除' } }));
      // Opening studio's session gives studio a new stream, which breaks;
      // signing in again there is refused.
      await page.route('**/h/2/api/sessions/*/events**', (r) => r.abort());
      if (viewport === PHONE) await openDrawer(page);
      await rowOf(page, m.sid).click();
      await until(async () => (await hostIn(page, 2)) === 'denied', 'studio refusing', 30000);
      await rowOf(page, m.sid).waitFor({ state: 'detached', timeout: 3000 });
      const cached = await page.evaluate(() => {
        const hosts = JSON.parse(localStorage.getItem('vesk.hostCache') || '{}').hosts || {};
        return Object.keys(hosts);
      });
      if (viewport === PHONE) await openDrawer(page);
      await shot(page, `host-refused-side-${name}`);
      assert.deepEqual(cached, ['1']);
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }

  test('an open devices list says a host went offline, and online again once it is back', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    await until(async () => (await hostIn(page, 2)) === 'up', 'studio up in the page', 30000);
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    const line = page.locator(`#settingsPage [data-host="${studio.id}"]`);
    await line.waitFor();
    assert.match(await line.textContent(), /在线/);
    await studio.svc.restart({
      kill: true,
      between: async () => {
        await until(async () => (await hostIn(page, 2)) === 'down', 'studio down in the page', 30000);
        await until(async () => /已离线/.test(await line.textContent()), 'the devices list saying studio is offline', 2000);
        await shot(page, 'devices-host-offline-wide');
        await page.setViewportSize(PHONE);
        await shot(page, 'devices-host-offline-phone');
      },
    });
    await until(async () => (await hostIn(page, 2)) === 'up', 'studio back in the page', 30000);
    await until(async () => /^studio在线/.test(await line.textContent()), 'the devices list saying studio is online', 2000);
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });

  // A host already down, then the device's network gone: no host news comes
  // to redraw the list, the network's own change does.
  test('an open devices list says "无网络连接" for a host down once the device loses its network', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    await until(async () => (await hostIn(page, 2)) === 'up', 'studio up in the page', 30000);
    await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    const line = page.locator(`#settingsPage [data-host="${studio.id}"]`);
    await line.waitFor();
    const network = (online) => page.evaluate((on) => window.dispatchEvent(new CustomEvent('vesknetwork', { detail: { online: on } })), online);
    await studio.svc.restart({
      kill: true,
      between: async () => {
        await until(async () => (await hostIn(page, 2)) === 'down', 'studio down in the page', 30000);
        await until(async () => /已离线/.test(await line.textContent()), 'the devices list saying studio is offline', 2000);
        await network(false);
        await until(async () => /无网络连接/.test(await line.textContent()), 'the devices list saying the network is gone', 3000)
          .catch(async (e) => { throw new Error(`${e.message}: ${await line.textContent()}`); });
        await shot(page, 'devices-host-no-network-wide');
        await network(true);
      },
    });
    await until(async () => (await hostIn(page, 2)) === 'up', 'studio back in the page', 30000);
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });

  // Its overview cannot be had meanwhile, so only the announcement itself
  // can tell the list.
  for (const viewport of [WIDE, PHONE]) {
    const name = viewport === PHONE ? 'phone' : 'wide';
    test(`an open devices list says a host is restarting once it announces it (${name})`, async (t) => {
      if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
      const [desk, studio] = m.group.hosts;
      const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport, hasTouch: viewport === PHONE });
      await pairPageWith(page, studio);
      await until(async () => (await hostIn(page, 2)) === 'up', 'studio up in the page', 30000);
      await page.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
      const line = page.locator(`#settingsPage [data-host="${studio.id}"]`);
      await line.waitFor();
      await until(async () => /^studio在线/.test(await line.textContent()), 'the devices list saying studio is online', 5000);
      await page.route('**/h/2/api/sessions', (r) => r.abort());
      const restarting = () => page.evaluate(async () => (await import('/hosts/hosts.js')).isHostRestarting((await import('/hosts/hosts.js')).get(2)));
      let shown = '';
      // Asserted once studio runs again, which the later tests need.
      await studio.svc.restart({
        between: async () => {
          await until(restarting, 'studio restarting in the page', 20000);
          await until(async () => /正在重启更新…/.test((shown = await line.textContent())), 'the devices list saying studio restarts', 1500).catch(() => {});
          await shot(page, `devices-host-restarting-${name}`);
        },
      });
      await page.unroute('**/h/2/api/sessions');
      assert.match(shown, /^studio正在重启更新…/);
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }

  test('a host that stopped says so in the side bar parted by host, and offers no new session there', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    await until(async () => (await hostIn(page, 2)) === 'up', 'studio up in the page', 30000);
    await page.evaluate(() => localStorage.setItem('vesk.sidePartition', 'host'));
    await page.reload();
    const head = page.locator('#list .sec-head.part[data-sec="part:host:2"]');
    await head.waitFor({ timeout: 30000 });
    const marks = async () => [await head.locator('.sec-dot').getAttribute('title'), await head.locator('.sec-new').count()];
    await until(async () => JSON.stringify(await marks()) === JSON.stringify(['在线', 1]), 'studio online in its section', 30000);
    // A stop announces a restart first; the host is offline once its grace ran out.
    await studio.svc.restart({
      between: async () => {
        await until(async () => (await hostIn(page, 2)) === 'down', 'studio down in the page', 40000);
        await until(async () => JSON.stringify(await marks()) === JSON.stringify(['已离线', 0]), 'the section saying studio is offline', 2000)
          .catch(async () => assert.fail(`studio's section: ${JSON.stringify(await marks())}`));
        await shot(page, 'side-host-offline-wide');
        await page.setViewportSize(PHONE);
        await page.evaluate(async () => (await import('/ui/ui.js')).setMenu(true));
        await until(async () => (await page.locator('#list').boundingBox())?.x >= 0, 'the open drawer');
        await page.waitForTimeout(400);
        await shot(page, 'side-host-offline-phone');
        await page.setViewportSize(WIDE);
      },
    });
    await until(async () => (await hostIn(page, 2)) === 'up', 'studio back in the page', 30000);
    await until(async () => JSON.stringify(await marks()) === JSON.stringify(['在线', 1]), 'the section saying studio is online', 5000);
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });


  test('a reply that came while the page was away is read once it shows again, on its host too', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const unread = async () => (await studio.svc.admin('GET', '/api/sessions')).json.sessions.find((r) => r.session === m.sid)?.unread;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    await until(async () => (await hostIn(page, 2)) === 'up', 'studio up in the page', 30000);
    await rowOf(page, m.sid).click();
    await until(async () => (await unread()) === false, 'the session read', 10000);
    await showPage(page, false);
    await studio.svc.cli(['send', m.sid, '再说一次']);
    await studio.svc.cli(['wait', m.sid, '--timeout', '60']);
    await until(async () => (await unread()) === true, 'the reply unread on studio', 10000);
    await showPage(page, true);
    await until(async () => (await unread()) === false, 'the reply read on studio', 8000);
    await shot(page, 'reply-read-on-return-wide');
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });

  // What each host's stream follows in a window: the session it watches,
  // "" for the plain overview stream, null without a stream.
  const followed = (page) => page.evaluate(async () => Object.fromEntries((await import('/hosts/hosts.js')).all()
    .map((e) => [e.slot, e.stream && e.stream.readyState !== 2 ? e.watching || '' : null])));
  test('a pane that moves to a session of another host leaves no stream following the session it left', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const dsid = (await desk.svc.cli(['new', m.apis[0].workFolder('d'), '--model', 'sonnet', '--effort', 'high', '--title', '书房的会话'])).trim();
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    await until(async () => (await hostIn(page, 2)) === 'up', 'studio up in the page', 30000);
    const cases = [
      // The leading window: desk's stream goes back to the plain overview.
      { name: 'the leading window', page, want: { 1: '', 2: m.sid } },
      // A window that follows opens at studio's session while the last one
      // shown was desk's: it holds no stream of desk.
      { name: 'a following window', want: { 1: null, 2: m.sid } },
    ];
    for (const c of cases) {
      await page.evaluate((id) => { location.hash = id; }, dsid);
      await until(async () => (await followed(page))[1] === dsid, "desk's stream following its session", 20000);
      let p = c.page;
      if (c.page) await rowOf(page, m.sid).click();
      else {
        p = await ctx.newPage();
        await p.goto(`${desk.svc.base}/#${m.sid}`);
        await p.waitForFunction(() => document.documentElement.dataset.role === 'follower' && document.documentElement.dataset.booted === '1');
      }
      await until(async () => (await followed(p))[2] === m.sid, `${c.name}: studio's stream following its session`, 20000);
      await until(async () => JSON.stringify(await followed(p)) === JSON.stringify(c.want), `${c.name}: the streams following what it shows`, 5000)
        .catch(async () => assert.fail(`${c.name}: ${JSON.stringify(await followed(p))}`));
      await shot(p, `streams-follow-shown-${c.page ? 'leader' : 'follower'}-wide`);
      if (!c.page) await p.close();
    }
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });

  test('a theme change swaps the pictures of the empty states, the lost-connection card too', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk] = m.group.hosts;
    for (const viewport of [WIDE, PHONE]) {
      const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport, colorScheme: 'light' });
      await page.evaluate(() => window.veskTheme.set('light'));
      await ctx.setOffline(true);
      const card = page.locator('#thread .blank[data-cut="net"]');
      await card.waitFor({ timeout: 20000 });
      const art = () => page.evaluate(() => [...document.querySelectorAll('.blank-art')]
        .map((img) => decodeURIComponent(img.getAttribute('src') || '')));
      // The light picture keeps no rule of the dark shade.
      await until(async () => (await art()).every((s) => s.startsWith('data:') && !s.includes('#34343a')), 'light pictures', 5000);
      await page.evaluate(() => window.veskTheme.set('dark'));
      await until(async () => { const a = await art(); return a.length && a.every((s) => s.includes('#34343a')); }, 'dark pictures', 3000);
      assert.equal(await card.locator('.blank-title').textContent(), '无网络连接');
      await shot(page, `empty-art-dark-${viewport === PHONE ? 'phone' : 'wide'}`);
      await page.evaluate(() => window.veskTheme.set('light'));
      await until(async () => (await art()).every((s) => !s.includes('#34343a')), 'light pictures again', 3000);
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    }
  });

  // A pane's own cards of a session it cannot show: five quick taps on their
  // retry open a phone shell's connection diagnosis, as on the page's card.
  // `lose` makes studio's session unreadable and runs `meanwhile`.
  const DIAG_CASES = [
    { name: 'load-failed', title: '无法加载对话', async lose(page, studio, meanwhile) {
      await page.route(`**/h/2/api/sessions/${m.sid}/items**`, (r) => r.abort());
      await meanwhile();
    } },
    { name: 'host-offline', title: 'studio 已离线', async lose(page, studio, meanwhile) {
      await studio.svc.restart({
        kill: true,
        between: async () => {
          await until(async () => (await hostIn(page, 2)) === 'down', 'studio down in the page', 30000);
          await meanwhile();
        },
      });
    } },
  ];
  test('five quick taps on the retry of a session card open the shell\'s connection diagnosis', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    for (const viewport of [WIDE, PHONE]) {
      const size = viewport === PHONE ? 'phone' : 'wide';
      for (const c of DIAG_CASES) {
        const label = `${c.name} (${size})`;
        const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport, hasTouch: viewport === PHONE });
        await pairPageWith(page, studio);
        await page.addInitScript(() => {
          window.__diag = 0;
          window.veskShell = Object.freeze({ kind: 'android', deviceName: '测试手机', openNetDiag: () => { window.__diag++; } });
        });
        await page.reload();
        await until(async () => (await hostIn(page, 2)) === 'up', 'studio up in the page', 30000);
        const card = page.locator(`#thread .blank:has(.blank-title:text-is("${c.title}"))`);
        // Each tap on a fresh card (the load's retry draws it again), the
        // first once the drawer that was closing no longer covers it.
        let first = true;
        const tap = async () => {
          const btn = card.locator('button');
          await btn.waitFor({ timeout: 10000 });
          const b = first ? await settledBox(btn, 'the card at rest') : await btn.boundingBox();
          first = false;
          if (viewport === PHONE) await page.touchscreen.tap(b.x + b.width / 2, b.y + b.height / 2);
          else await page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
        };
        const check = async () => {
          for (let i = 0; i < 4; i++) await tap();
          assert.equal(await page.evaluate(() => window.__diag), 0, `${label}: four taps are not enough`);
          await tap();
          assert.equal(await page.evaluate(() => window.__diag), 1, label);
          await shot(page, `session-card-diag-${c.name}-${size}`);
        };
        await c.lose(page, studio, async () => {
          if (viewport === PHONE) await openDrawer(page);
          await rowOf(page, m.sid).click();
          await check();
        });
        assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError|ERR_FAILED/.test(e)), [], label);
        await ctx.close();
      }
    }
  });

  // The page's own host serves every host's address: once it stops, no
  // host can be reached from a session's own window either.
  test('a session\'s own window says no computer can be reached while every host is down, and shows the session again after', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    await until(async () => (await hostIn(page, 2)) === 'up', 'studio up in the page', 30000);
    const [win] = await Promise.all([ctx.waitForEvent('page'),
      page.evaluate(async (id) => (await import('/core/bus.js')).call('split.openWindow', id), m.sid)]);
    win.on('pageerror', (e) => errors.push(String(e)));
    await win.setViewportSize(WIDE);
    await win.waitForFunction(() => document.documentElement.dataset.booted === '1', null, { timeout: 30000 });
    await until(async () => (await win.locator('#thread').innerText()).includes('你好'), 'the session in its window', 20000);
    const cut = win.locator('#thread > .blank[data-cut="offline"]');
    await desk.svc.restart({
      kill: true,
      between: async () => {
        await until(() => win.evaluate(async () => (await import('/hosts/hosts.js')).allDown()), 'every host down in the window', 40000);
        await cut.waitFor({ timeout: 5000 });
        // Still shown after the overview that followed the news.
        await new Promise((r) => { setTimeout(r, 1000); });
        assert.match(await cut.innerText(), /电脑已离线/);
        await shot(win, 'session-window-all-down-wide');
        await win.setViewportSize(PHONE);
        await shot(win, 'session-window-all-down-phone');
      },
    });
    m.group.routeAll();
    await until(async () => (await win.locator('#thread').innerText()).includes('你好'), 'the session in its window again', 40000);
    assert.equal(await cut.count(), 0);
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError|ERR_FAILED/.test(e)), []);
    await ctx.close();
  });

  // In the desktop app of the page's own host, a refusal of that host whose
  // silent pairing could not be had at once is tried again once the pairing
  // may run again, on the next news of the other host.
  test('the desktop app pairs again with its own computer later when it could not at once', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    const ctx = await m.browser.newContext({ viewport: WIDE });
    await ctx.exposeFunction('__pairCode', () => desk.svc.code());
    await ctx.addInitScript(() => {
      // Past the first-run check.
      localStorage.setItem('vesk.checked', '1');
      window.veskShell = { kind: 'windows', autoPair: true, deviceName: '工作电脑', pairCode: () => window.__pairCode() };
    });
    const page = await ctx.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`${desk.svc.base}/`);
    await page.waitForFunction(() => document.documentElement.dataset.booted === '1', null, { timeout: 30000 });
    await pairPageWith(page, studio);
    await until(async () => (await hostIn(page, 1)) === 'up' && (await hostIn(page, 2)) === 'up', 'both hosts up in the page', 30000);
    let pairs = 0;
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/pair') pairs++; });
    // The shell has no code the first time; the host refuses the old login.
    await page.evaluate(() => {
      let none = 1;
      window.veskShell = { ...window.veskShell, pairCode: () => (none-- > 0 ? Promise.resolve(null) : window.__pairCode()) };
    });
    await page.route('**/h/1/auth/login', (r) => r.fulfill({ status: 403, json: { error: '设备已被移除' } }));
    let gone = 1;
    await page.route('**/h/1/api/**events**', (r) => (gone-- > 0
      ? r.fulfill({ headers: { 'Content-Type': 'text/event-stream' }, body: 'event: gone\ndata: {}\n\n' }) : r.continue()));
    await page.evaluate(async () => (await import('/core/bus.js')).call('live.connectHost', (await import('/hosts/hosts.js')).get(1), true));
    await until(async () => (await hostIn(page, 1)) === 'denied', 'desk refusing', 20000);
    await page.unroute('**/h/1/auth/login');
    assert.equal(pairs, 0);
    // A minute later studio has news.
    await page.evaluate(() => { const real = Date.now; Date.now = () => real() + 61000; });
    await studio.svc.cli(['group', 'add', '稍后']);
    await until(async () => (await hostIn(page, 1)) === 'up', 'desk paired again', 20000);
    assert.equal(pairs, 1);
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open', null, { timeout: 10000 });
    await shot(page, 'desktop-app-paired-again-wide');
    await page.setViewportSize(PHONE);
    await shot(page, 'desktop-app-paired-again-phone');
    await studio.svc.cli(['group', 'rm', '稍后']);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The device keeps its copy of a session whose host went away: opened
  // again from elsewhere, it reads as that copy, not as a session to write to.
  test('a session of a host that went offline, opened again, says the host is offline in place of its composer', async (t) => {
    if (m.apis.length < 2) return t.skip('Claude Code or vesk_fake_messages is missing');
    const [desk, studio] = m.group.hosts;
    for (const viewport of [WIDE, PHONE]) {
      const name = viewport === PHONE ? 'phone' : 'wide';
      const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport, hasTouch: viewport === PHONE });
      await pairPageWith(page, studio);
      await until(async () => (await hostIn(page, 2)) === 'up', 'studio up in the page', 30000);
      const open = async () => {
        if (viewport === PHONE) await openDrawer(page);
        await rowOf(page, m.sid).click();
        await until(async () => (await page.locator('#thread').innerText()).includes('你好'), `the session shown (${name})`, 20000);
      };
      await open();
      const composer = page.locator('#composer');
      const hint = page.locator('#hint');
      await studio.svc.restart({
        kill: true,
        between: async () => {
          await until(async () => (await hostIn(page, 2)) === 'down', 'studio down in the page', 30000);
          await until(async () => /「studio」已离线/.test(await hint.innerText()), `the offline bar (${name})`, 5000);
          // Elsewhere, where a composer is shown, and back.
          if (viewport === PHONE) await openDrawer(page);
          await page.locator('#newSession').click();
          // Desk is up: a new session can be started there.
          await composer.waitFor({ state: 'visible', timeout: 5000 });
          await shot(page, `host-offline-new-session-${name}`);
          await open();
          await until(async () => /「studio」已离线/.test(await hint.innerText()), `the offline bar on the copy (${name})`, 5000);
          assert.equal(await composer.isVisible(), false, name);
          await shot(page, `host-offline-copy-reopened-${name}`);
        },
      });
      await until(() => composer.isVisible(), `the composer once studio is back (${name})`, 40000);
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError|ERR_FAILED/.test(e)), [], name);
      await ctx.close();
    }
  });
});
