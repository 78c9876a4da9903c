// Restart notices across the hosts of one group: the user who saw a host's
// held "restarting" notice is told it is back, even after turning to
// another host meanwhile; a page reloaded while a host restarts stops saying
// so once that host is back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { pairPageWith, seedTool, startHostGroup } from './group_hosts.mjs';
import { PHONE, WIDE, launchBrowser, pairedPage, shots, until } from './service.mjs';

const m = { group: null, browser: null };

// The new-session page's host chip, as the user picks it.
async function pickHost(page, label) {
  await page.locator('.ctx-btn.host').first().click();
  await page.locator('.picker-row', { hasText: label }).first().click();
}

describe('restart notices across hosts', { skip: !seedTool && 'no group seeding tool' }, () => {
  before(async () => {
    m.group = await startHostGroup([{}, {}]);
    m.browser = await launchBrowser();
  });
  after(async () => {
    await m.browser?.close();
    await m.group?.stop();
  });

  for (const viewport of [WIDE, PHONE]) {
    const name = viewport === PHONE ? 'phone' : 'wide';
    test(`a host whose restart notice was seen says it is back after the user turned away (${name})`, async () => {
      const [desk, studio] = m.group.hosts;
      const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport });
      await pairPageWith(page, studio);
      await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2)?.up), 'studio up in the page', 30000);
      await pickHost(page, 'studio');
      const toasts = [];
      await page.exposeFunction('sawToast', (t) => toasts.push(t));
      await page.evaluate(() => {
        const t = document.getElementById('toast');
        new MutationObserver(() => { if (t.classList.contains('show')) window.sawToast(t.textContent); })
          .observe(t, { subtree: true, childList: true, attributes: true, characterData: true });
      });
      await studio.svc.restart({
        downMs: 1000,
        between: async () => {
          await page.locator('#toast.show', { hasText: 'studio 正在重启…' }).waitFor({ timeout: 15000 });
          await pickHost(page, '本机');
          assert.equal(await page.evaluate(async () => (await import('/live/restart_toast.js')).isViewingHostSlot(2)), false);
        },
      });
      m.group.routeAll();
      await page.locator('#toast.show', { hasText: 'studio 已重新连接' }).waitFor({ timeout: 30000 })
        .catch(() => assert.fail(`toasts: ${JSON.stringify(toasts)}`));
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `restart-back-after-turning-away-${name}.png`) });
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }

  for (const viewport of [WIDE, PHONE]) {
    const name = viewport === PHONE ? 'phone' : 'wide';
    test(`a page reloaded inside a host's restart window stops saying it restarts once the host is back (${name})`, async () => {
      const [desk, studio] = m.group.hosts;
      const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport });
      await pairPageWith(page, studio);
      await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2)?.up), 'studio up in the page', 30000);
      let saved = 0;
      // The page does not see studio come back before the user reloads it.
      const studioApi = '**/h/2/api/**';
      await studio.svc.restart({
        downMs: 1000,
        between: async () => {
          await until(async () => (saved = await page.evaluate(() => Number(sessionStorage.getItem('vesk.restarting.2')) || 0)) > 0,
            'studio announcing its restart', 20000);
          await page.route(studioApi, (r) => r.abort());
        },
      });
      m.group.routeAll();
      await page.unroute(studioApi);
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.booted === '1', null, { timeout: 30000 });
      const studioNow = () => page.evaluate(async () => {
        const hosts = await import('/hosts/hosts.js');
        const e = hosts.get(2);
        return { open: e.up && e.stream?.readyState === 1, restarting: hosts.isHostRestarting(e), title: document.getElementById('settingsBtn').title };
      });
      await until(async () => (await studioNow()).open, 'studio back in the page', 30000);
      // Back well inside the window it announced: the page says it is back before that window ends.
      await until(async () => !(await studioNow()).restarting, 'studio no longer restarting', Math.max(1000, saved - Date.now() - 2000))
        .catch(() => assert.fail(`still restarting: ${JSON.stringify(saved - Date.now())} ms of the window left`));
      assert.equal((await studioNow()).title, '设置');
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `restart-back-after-reload-${name}.png`) });
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }

  // A window opened while a host restarts holds no notice of that restart:
  // when the window ends with the host still gone, it hears that the host is
  // down from the window holding the streams.
  test('a window opened inside a host\'s restart window hears the host down once the window ends', async () => {
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    const studioIn = (w) => w.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      const e = hosts.get(2);
      return { up: !!e?.up, restarting: hosts.isHostRestarting(e), role: document.documentElement.dataset.role };
    });
    await until(async () => (await studioIn(page)).up, 'studio up in the page', 30000);
    const tab = await ctx.newPage();
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.setViewportSize(PHONE);
    await studio.svc.restart({
      between: async () => {
        await until(async () => (await studioIn(page)).restarting, 'studio announcing its restart', 20000);
        await tab.goto(`${desk.svc.base}/`);
        await tab.waitForFunction(() => document.documentElement.dataset.booted === '1', null, { timeout: 30000 });
        assert.deepEqual(await studioIn(tab), { up: true, restarting: true, role: 'follower' });
        await until(async () => !(await studioIn(page)).up, 'studio down in the leading window', 60000);
        await until(async () => !(await studioIn(tab)).up, 'studio down in the following window', 15000);
        // Its settings button says so as the leading window's does.
        const badge = (w) => w.evaluate(() => document.getElementById('settingsBtn').title);
        assert.equal(await badge(tab), await badge(page));
        fs.mkdirSync(shots, { recursive: true });
        await tab.screenshot({ path: path.join(shots, 'restart-ended-follower-phone.png') });
        await page.screenshot({ path: path.join(shots, 'restart-ended-leader-wide.png') });
      },
    });
    m.group.routeAll();
    await until(async () => (await studioIn(tab)).up, 'studio back in the following window', 30000);
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });

  // While a host downloads an update its window runs, but it is online: a
  // window that does not hold the streams says so as the holding one does,
  // for the host's own copy of the page and another host's alike.
  test('a host downloading an update reads online in every window', async () => {
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    await ctx.addInitScript({ content: `(() => {
      const ES = window.EventSource;
      window.EventSource = class extends ES {
        addEventListener(type, fn, o) {
          if (type !== 'overview') return super.addEventListener(type, fn, o);
          return super.addEventListener(type, (ev) => {
            const ov = JSON.parse(ev.data);
            fn.call(this, { type: ev.type, data: JSON.stringify({ ...ov, update: { ...(ov.update || {}), version: ov.version, phase: 'downloading', progress: 0.4 } }) });
          }, o);
        }
      };
    })();` });
    await page.reload();
    const lines = (w) => w.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      return hosts.authed().map((e) => ({ slot: e.slot, restarting: hosts.isHostRestarting(e), line: hosts.hostLine(e) }));
    });
    const downloading = [{ slot: 1, restarting: true, line: '在线' }, { slot: 2, restarting: true, line: '在线' }];
    await until(async () => JSON.stringify(await lines(page)) === JSON.stringify(downloading), 'both hosts downloading in the page', 30000)
      .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await lines(page))}`));
    const tab = await ctx.newPage();
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.setViewportSize(PHONE);
    await tab.goto(`${desk.svc.base}/`);
    await tab.waitForFunction(() => document.documentElement.dataset.role === 'follower' && document.documentElement.dataset.booted === '1', null, { timeout: 30000 });
    await until(async () => (await lines(tab)).every((x) => x.restarting), 'the following window knowing both windows run', 20000);
    assert.deepEqual(await lines(tab), downloading);
    await tab.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    for (const h of [desk, studio]) {
      const line = tab.locator(`#settingsPage [data-host="${h.id}"]`);
      await line.waitFor();
      assert.equal(await line.textContent(), `${h.name}在线`);
    }
    fs.mkdirSync(shots, { recursive: true });
    await tab.screenshot({ path: path.join(shots, 'downloading-follower-phone.png') });
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });

  // A restart this window expects (an update the user started here) and the
  // host's stream then breaking without a word: the other windows say it
  // restarts as this one does, not that it is online.
  test('a host whose stream breaks inside a restart window this window expects reads restarting in the other windows too', async () => {
    const [desk, studio] = m.group.hosts;
    const { ctx, page, errors } = await pairedPage(m.browser, desk.svc, { viewport: WIDE });
    await pairPageWith(page, studio);
    const studioIn = (w) => w.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      const e = hosts.all().find((x) => x.slot === 2);
      return { up: !!e?.up, restarting: hosts.isHostRestarting(e), line: e ? hosts.hostLine(e) : '',
        badge: document.getElementById('settingsBtn').title, role: document.documentElement.dataset.role };
    });
    await until(async () => (await studioIn(page)).up, 'studio up in the page', 30000);
    const tab = await ctx.newPage();
    tab.on('pageerror', (e) => errors.push(String(e)));
    await tab.setViewportSize(PHONE);
    await tab.goto(`${desk.svc.base}/`);
    await tab.waitForFunction(() => document.documentElement.dataset.booted === '1', null, { timeout: 30000 });
    await until(async () => (await studioIn(tab)).up, 'studio up in the following window', 30000);
    assert.deepEqual(await studioIn(tab), { up: true, restarting: false, line: '在线', badge: '设置', role: 'follower' });
    await tab.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
    const line = tab.locator(`#settingsPage [data-host="${studio.id}"]`);
    await line.waitFor();
    // What the update view does once the user started the update of studio.
    await page.evaluate(async () => {
      const hosts = await import('/hosts/hosts.js');
      hosts.markHostRestarting(hosts.all().find((x) => x.slot === 2), 35000);
    });
    await studio.svc.restart({
      kill: true,
      between: async () => {
        await until(async () => (await studioIn(page)).badge === 'studio正在重启更新…', 'the leading window saying studio restarts', 20000);
        await until(async () => (await studioIn(tab)).restarting, 'the following window knowing studio restarts', 15000);
        const now = await studioIn(tab);
        assert.equal(now.badge, 'studio正在重启更新…');
        assert.equal(now.line, '正在重启更新…');
        await until(async () => /正在重启更新…/.test(await line.textContent()), 'the devices list saying studio restarts', 5000);
        fs.mkdirSync(shots, { recursive: true });
        await tab.screenshot({ path: path.join(shots, 'restart-expected-follower-phone.png') });
      },
    });
    m.group.routeAll();
    await until(async () => { const s = await studioIn(tab); return s.up && !s.restarting; }, 'studio back in the following window', 60000);
    assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
    await ctx.close();
  });
});

// A host that announces its restart (its service stopping): the devices list
// of a window that does not hold the streams says so while it is gone, as
// that window's badge and the holding window's list do, and online once back.
describe('a restart announced by the host, seen from a following window', { skip: !seedTool && 'no group seeding tool' }, () => {
  const n = { group: null, browser: null };
  before(async () => {
    n.group = await startHostGroup([{}, {}]);
    n.browser = await launchBrowser();
  });
  after(async () => {
    await n.browser?.close();
    await n.group?.stop();
  });

  for (const [lead, follow] of [[WIDE, PHONE], [PHONE, WIDE]]) {
    const name = follow === PHONE ? 'phone' : 'wide';
    test(`the following window's devices list says the host restarts, then that it is back (${name})`, async () => {
      const [desk, studio] = n.group.hosts;
      const { ctx, page, errors } = await pairedPage(n.browser, desk.svc, { viewport: lead });
      await pairPageWith(page, studio);
      await until(() => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(2)?.up), 'studio up in the page', 30000);
      const tab = await ctx.newPage();
      tab.on('pageerror', (e) => errors.push(String(e)));
      await tab.setViewportSize(follow);
      await tab.goto(`${desk.svc.base}/`);
      await tab.waitForFunction(() => document.documentElement.dataset.role === 'follower' && document.documentElement.dataset.booted === '1', null, { timeout: 30000 });
      const lineIn = async (w) => {
        await w.evaluate(async () => (await import('/settings/settings.js')).openSettings('devices'));
        const l = w.locator(`#settingsPage [data-host="${studio.id}"]`);
        await l.waitFor();
        return l;
      };
      const [leading, following] = [await lineIn(page), await lineIn(tab)];
      await until(async () => (await following.textContent()) === 'studio在线', 'studio online in the following window', 20000);
      await studio.svc.restart({
        downMs: 1000,
        between: async () => {
          await until(async () => /正在重启更新…/.test(await leading.textContent()), 'the holding window saying studio restarts', 20000);
          await until(async () => (await tab.evaluate(() => document.getElementById('settingsBtn').title)) === 'studio正在重启更新…',
            'the following window\'s badge saying studio restarts', 15000);
          await until(async () => /正在重启更新…/.test(await following.textContent()), 'the following window\'s devices list saying studio restarts', 10000)
            .catch(async () => assert.fail(`following window's line: ${await following.textContent()}`));
          fs.mkdirSync(shots, { recursive: true });
          await tab.screenshot({ path: path.join(shots, `restart-announced-follower-${name}.png`) });
        },
      });
      n.group.routeAll();
      await until(async () => (await following.textContent()) === 'studio在线', 'studio back in the following window', 30000);
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }
});
