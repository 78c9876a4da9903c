// The page's live connection against the real service: changes reach the
// list through the host's event stream, and a service that stops and comes
// back heals the page with a current list; a file window that cannot reach
// its host says so in its own card.
// A host whose stream broke while off the network comes back once a shell
// says the network is back; the new-session page follows the shell's word on
// the network.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { PHONE, WIDE, openDrawer, pairedPage, showPage, snap, snapWide, stillShot, until, useServiceAndBrowser } from './service.mjs';

const env = useServiceAndBrowser();
const shellStub = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'win_shell_stub.js'), 'utf8');

const paired = (viewport) => pairedPage(env.browser, env.svc, { viewport });

const groupsOnPage = (page) => page.evaluate(async () =>
  ((await import('/core/state.js')).state.overview?.groups || []).map((g) => g.name));

const waitGroup = (page, name, timeout) => page.waitForFunction(async (n) =>
  ((await import('/core/state.js')).state.overview?.groups || []).some((g) => g.name === n), name, { timeout });

describe('live connection', () => {
  test('a change made elsewhere reaches the list as a patch of the stream', async () => {
    const { ctx, page, errors } = await paired();
    await env.svc.cli(['group', 'add', '实时分类']);
    await waitGroup(page, '实时分类', 5000);
    await env.svc.cli(['group', 'rm', '实时分类']);
    await page.waitForFunction(async () =>
      !((await import('/core/state.js')).state.overview?.groups || []).some((g) => g.name === '实时分类'), null, { timeout: 5000 });
    // The page followed patches on one stream, not fresh fetches of the list.
    const fetched = await page.evaluate(() => performance.getEntriesByType('resource')
      .filter((r) => /\/api\/sessions$/.test(new URL(r.name).pathname)).length);
    assert.equal(fetched, 1, 'only the boot fetched the whole overview');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a stopped service shows the restart state and heals with a current list once back', async () => {
    const { ctx, page, errors } = await paired();
    const restarting = page.waitForFunction(() => document.documentElement.dataset.live === 'restarting',
      null, { timeout: 10000 });
    const notice = page.waitForFunction(() => {
      const t = document.getElementById('toast');
      return t?.classList.contains('show') && t.textContent.includes('正在重启…');
    }, null, { timeout: 10000 });
    // The announced restart shows on the settings button as it begins (while
    // the service is still away: once back, the page may have healed).
    await env.svc.restart({
      downMs: 1500,
      between: async () => {
        await notice;
        assert.match(await page.getAttribute('#settingsBtn', 'title'), /正在重启更新…/);
      },
    });
    await env.svc.cli(['group', 'add', '重启后']);
    const back = Date.now();
    await restarting;
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open', null, { timeout: 5000 });
    await waitGroup(page, '重启后', 5000);
    assert.ok(Date.now() - back < 2000, `healed ${Date.now() - back} ms after the service was back`);
    assert.ok((await groupsOnPage(page)).includes('重启后'));
    await page.waitForFunction(() => document.getElementById('toast')?.textContent.includes('已重新连接'));
    await snap(page, 'live-healed');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the device leaving the network shows in the dock at once, and it comes back with the network', async () => {
    const { ctx, page, errors } = await paired(WIDE);
    await page.waitForSelector('#thread .new-greet');
    assert.equal(await page.isVisible('#dock'), true);
    // What the dock shows right after the browser tells of the change.
    await page.evaluate(() => {
      window.addEventListener('offline', () => setTimeout(() => { window.dockHiddenOffline = document.getElementById('dock').hidden; }, 0));
    });
    await ctx.setOffline(true);
    await page.waitForFunction(() => window.dockHiddenOffline !== undefined);
    assert.equal(await page.evaluate(() => window.dockHiddenOffline), true);
    assert.equal(await page.getAttribute('#settingsBtn', 'title'), '无网络连接');
    await snapWide(page, 'live-device-offline');
    await ctx.setOffline(false);
    await page.waitForSelector('#dock', { state: 'visible' });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The new-session page the address names asks for streams before the boot:
  // they must wait for it, or the boot's retry redraws the card later.
  test('a page whose host does not answer shows the cached list and the offline state, then boots once it answers', async () => {
    const { ctx, page, errors } = await paired();
    await env.svc.cli(['group', 'add', '缓存里']);
    await waitGroup(page, '缓存里', 5000);
    // The device's copy is written a few seconds after the last change.
    await page.waitForFunction(() => (localStorage.getItem('vesk.hostCache') || '').includes('缓存里'), null, { timeout: 8000 });
    await page.route('**/hosts', (r) => r.abort());
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.booted === 'down', null, { timeout: 10000 });
    assert.ok((await groupsOnPage(page)).includes('缓存里'), 'the cached list shows while the host is away');
    await page.waitForFunction(() => document.querySelector('#thread .blank')?.textContent.includes('电脑已离线'));
    await snap(page, 'live-cached-offline');
    assert.notEqual(await page.evaluate(() => document.documentElement.dataset.live), 'open', 'no stream before the boot');
    await page.unroute('**/hosts');
    // The boot's own retry (its back-off may have grown to several seconds).
    await page.waitForFunction(() => document.documentElement.dataset.booted === '1', null, { timeout: 20000 });
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open', null, { timeout: 5000 });
    assert.equal(await page.$('#thread .blank[data-cut]'), null, 'the offline state left');
    await page.waitForSelector('#thread .new-greet');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The host's stream broke and its overview hangs: the card's button says
  // it is connecting until the probe has its answer, not just after the press.
  for (const viewport of [WIDE, PHONE]) {
    test(`the retry button of a lost host waits for the probe's answer (${viewport.width} px)`, async () => {
      const { ctx, page, errors } = await paired(viewport);
      let answer = null;
      const answered = new Promise((r) => { answer = r; });
      await page.route('**/h/1/api/events**', (r) => r.abort());
      await page.route('**/h/1/api/sessions', async (r) => { await answered; await r.abort(); });
      await page.evaluate(async () => { const e = (await import('/hosts/hosts.js')).get(1); e.stream.onerror(new Event('error')); });
      const card = '#thread .blank[data-cut="offline"]';
      await page.waitForSelector(`${card} button`, { timeout: 20000 });
      // The probes the page ran by itself failed; the one of the press hangs.
      answer();
      await page.waitForFunction(async () => !(await import('/hosts/hosts.js')).get(1).probe, null, { timeout: 10000 });
      const hung = new Promise((r) => { answer = r; });
      await page.unroute('**/h/1/api/sessions');
      await page.route('**/h/1/api/sessions', async (r) => { await hung; await r.abort(); });
      await page.click(`${card} button`);
      await page.waitForTimeout(1500);
      const button = () => page.evaluate((c) => { const b = document.querySelector(`${c} button`); return [b?.textContent, b?.disabled]; }, card);
      await stillShot(page, `live-retrying-${viewport.width}`);
      assert.deepEqual(await button(), ['连接中…', true]);
      answer();
      await page.waitForFunction((c) => document.querySelector(`${c} button`)?.textContent === '重试', card, { timeout: 5000 });
      assert.equal(await page.isEnabled(`${card} button`), true);
      // With the host answering again, the press brings the page back.
      await page.unroute('**/h/1/api/sessions');
      await page.unroute('**/h/1/api/events**');
      await page.click(`${card} button`);
      await page.waitForSelector(card, { state: 'detached', timeout: 10000 });
      await page.waitForFunction(() => document.documentElement.dataset.live === 'open', null, { timeout: 10000 });
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }

  // A file window and a files window loaded while the host does not answer
  // (no other window of the page is open to ask): their own card says so,
  // and the boot that gets through opens what the window shows.
  const WINDOWS = [
    { kind: 'files', q: { popout: 'files', slot: '1', sid: 'nosuch' }, after: '暂无文件' },
    { kind: 'file', q: { popout: 'file', path: 'notes.md', name: 'notes.md', sid: 'nosuch', slot: '1' }, after: '无法打开文件' },
  ];
  for (const viewport of [WIDE, PHONE]) {
    test(`a file or files window loaded while its host does not answer shows the offline state in its card (${viewport.width} px)`, async () => {
      const { ctx, page, errors } = await paired(viewport);
      await page.close();
      for (const w of WINDOWS) {
        const win = await ctx.newPage();
        const werr = [];
        win.on('pageerror', (e) => werr.push(String(e)));
        await win.route('**/hosts', (r) => r.abort());
        await win.route('**/h/1/**', (r) => r.abort());
        await win.goto(`${env.svc.base}/?${new URLSearchParams(w.q)}`);
        const card = win.locator('#filePane .blank[data-cut="offline"]');
        await card.waitFor({ timeout: 10000 });
        assert.equal(await card.locator('.blank-title').textContent(), '电脑已离线', w.kind);
        assert.equal(await card.locator('button').textContent(), '重试', w.kind);
        await stillShot(win, `live-window-offline-${w.kind}-${viewport.width}`);
        await win.unroute('**/hosts');
        await win.unroute('**/h/1/**');
        await win.waitForFunction(() => document.documentElement.dataset.booted === '1', null, { timeout: 20000 });
        await win.waitForFunction((t) => {
          const c = document.querySelector('#paneCard');
          return !c?.querySelector('.blank[data-cut]') && c?.textContent.includes(t);
        }, w.after, { timeout: 10000 }).catch(async () => assert.fail(`${w.kind}: ${await win.locator('#paneCard').textContent()}`));
        assert.deepEqual(werr, [], w.kind);
        await win.close();
      }
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }

  test('two tabs elect one leader, which alone holds the stream; closing it hands the lead over', async () => {
    const { ctx, page: first, errors } = await paired();
    const second = await ctx.newPage();
    second.on('pageerror', (e) => errors.push(String(e)));
    const streams = [];
    second.on('request', (r) => { if (r.url().includes('/api/events')) streams.push(r.url()); });
    await second.goto(`${env.svc.base}/`);
    await second.waitForFunction(() => document.documentElement.dataset.booted === '1');
    await second.waitForFunction(() => document.documentElement.dataset.role === 'follower');
    assert.equal(await first.evaluate(() => document.documentElement.dataset.role), 'leader');

    await env.svc.cli(['group', 'add', '两个窗口']);
    await waitGroup(second, '两个窗口', 5000);
    assert.deepEqual(streams, [], 'the follower heard the change from the leader, not from a stream of its own');

    await first.close();
    await second.waitForFunction(() => document.documentElement.dataset.role === 'leader', null, { timeout: 2000 });
    await second.waitForFunction(() => document.documentElement.dataset.live === 'open', null, { timeout: 5000 });
    assert.equal(streams.length, 1);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A follower whose leader fell silent while its own timers were held back
  // (a hidden tab's are) takes the lead as soon as it is shown again.
  test('a follower shown again after its leader went silent takes the lead at once', async () => {
    const { ctx, page: first, errors } = await paired();
    const second = await ctx.newPage();
    second.on('pageerror', (e) => errors.push(String(e)));
    await second.clock.install();
    await second.goto(`${env.svc.base}/`);
    await second.waitForFunction(() => document.documentElement.dataset.role === 'follower');
    // The leader stops speaking without saying goodbye, as a frozen tab does.
    await first.evaluate(() => { BroadcastChannel.prototype.postMessage = () => {}; });
    await second.clock.pauseAt(await second.evaluate(() => Date.now() + 1000));
    await second.clock.setSystemTime(await second.evaluate(() => Date.now() + 6000));
    assert.equal(await second.evaluate(() => document.documentElement.dataset.role), 'follower');
    await second.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    assert.equal(await second.evaluate(() => document.documentElement.dataset.role), 'leader');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The state a new leader hands over is the whole truth: a follower that
  // learns from it alone that its hosts went down, or came back, shows so.
  test('a follower taking a snapshot shows its hosts going down and coming back', async () => {
    // The first window leads; only its state matters here.
    const { ctx, errors } = await paired();
    const second = await ctx.newPage();
    second.on('pageerror', (e) => errors.push(String(e)));
    await second.goto(`${env.svc.base}/`);
    await second.waitForFunction(() => document.documentElement.dataset.role === 'follower');
    await second.evaluate(() => new Promise((resolve) => {
      const ch = new BroadcastChannel('vesk-live-sync');
      ch.onmessage = (e) => { if (e.data?.type === 'sync') { globalThis.lastSnap = e.data.snapshot; ch.close(); resolve(); } };
      ch.postMessage({ type: 'hello', from: 'w_probe', primary: false, born: Date.now() });
    }));
    // As a window ranked before every other would hand it over.
    const handOver = (up) => second.evaluate((on) => {
      const ch = new BroadcastChannel('vesk-live-sync');
      const s = globalThis.lastSnap;
      ch.postMessage({ type: 'sync', from: 'w_0_0_000000', primary: true, born: 1,
        snapshot: { ...s, hosts: s.hosts.map((h) => ({ ...h, up: on })) } });
      ch.close();
    }, up);
    const shown = () => !!document.querySelector('.session-pane .blank[data-cut="offline"]');
    const cut = () => second.evaluate(shown);
    await handOver(false);
    await second.waitForFunction(shown, null, { timeout: 2000 }).catch(() => {});
    assert.equal(await cut(), true, 'all hosts down: the unreachable state');
    await snap(second, 'live-follower-snapshot-down');
    await handOver(true);
    await second.waitForFunction((f) => !document.querySelector('.session-pane .blank[data-cut="offline"]'), null, { timeout: 2000 }).catch(() => {});
    assert.equal(await cut(), false, 'back up: the panes open again');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A pop-out window starts as a follower and takes the leader's state
  // instead of booting on its own.
  const popOut = async (page, ctx, errors) => {
    const [pop] = await Promise.all([ctx.waitForEvent('page'), page.evaluate(async () =>
      (await import('/core/bus.js')).call('split.openWindow', 'some-session'))]);
    pop.on('pageerror', (e) => errors.push(String(e)));
    await pop.waitForFunction(() => document.documentElement.dataset.booted === '1');
    return pop;
  };
  const pageSlotOf = (page) => page.evaluate(async () => (await import('/hosts/hosts.js')).pageSlot());

  test('a follower window takes the page slot from the leader\'s state', async () => {
    const { ctx, page, errors } = await paired();
    // As a shell's local relay names the copy of the page it serves.
    await ctx.route('**/hosts', async (r) => {
      const res = await r.fetch();
      await r.fulfill({ response: res, headers: { ...res.headers(), 'x-vesk-page-slot': '0' } });
    });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    assert.equal(await pageSlotOf(page), 0);
    const pop = await popOut(page, ctx, errors);
    assert.equal(await pop.evaluate(() => document.documentElement.dataset.role), 'follower');
    assert.equal(await pageSlotOf(pop), 0);
    assert.deepEqual(errors, []);
    await ctx.close();
  });
  // A page older than what its host serves, while the user types in the
  // search field: the refresh waits and offers itself, its words on one line.
  for (const viewport of [WIDE, PHONE]) {
    test(`the offer of a newer copy reads on one line (${viewport.width} px)`, async () => {
      const phone = viewport === PHONE;
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, hasTouch: phone, isMobile: phone });
      await page.route('**/api/sessions', async (r) => {
        const res = await r.fetch();
        r.fulfill({ response: res, json: { ...(await res.json()), version: '0.0.1' } });
      });
      let open;
      const gate = new Promise((r) => { open = r; });
      await page.route(/\/api\/events\?/, async (r) => { await gate; r.continue().catch(() => {}); });
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.booted === '1');
      if (phone) await openDrawer(page);
      await page.fill('#search', '还在找');
      open();
      await page.waitForFunction(() => document.querySelector('#toast.show')?.textContent.includes('发现新版界面'), undefined, { timeout: 10000 });
      await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
      const lines = await page.evaluate(() => [...document.querySelectorAll('#toast .toast-text, #toast .toast-act')].map((el) =>
        [el.textContent, Math.round(el.getBoundingClientRect().height / (parseFloat(getComputedStyle(el).fontSize) * 1.25))]));
      await stillShot(page, `page-refresh-offer-${phone ? 'phone' : 'wide'}`);
      assert.deepEqual(lines, [['发现新版界面', 1], ['点击刷新', 1]]);
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }

  // The first-run page (the host's own window) always shows a name: only a
  // name typed there and not yet stored holds a newer copy back. Typed, then
  // taken along to the join sheet and brought back unused, it is unsaved.
  const editName = async (page, name) => {
    await page.fill('#obName', name);
    await page.click('#check .ob-join .btn-link');
    await page.waitForSelector('#sheet', { state: 'visible' });
    await page.click('#sheet .sheet-close');
    await page.waitForSelector('#sheet', { state: 'hidden' });
    await page.evaluate(() => document.activeElement?.blur());
  };
  const healState = (page) => page.evaluate(async () => {
    const c = (await import('/live/page_heal.js')).wirePageHeal();
    return { ...c.getState(), flush: c.flushPending() };
  });
  for (const viewport of [WIDE, PHONE]) {
    for (const edited of [false, true]) {
      test(`the first-run page holds a refresh only for a name typed and not stored (${edited ? 'edited' : 'untouched'}, ${viewport.width} px)`, async () => {
        const phone = viewport === PHONE;
        const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, hasTouch: phone, isMobile: phone });
        await page.exposeFunction('__nativeAct', async () => [true, null]);
        await page.addInitScript({ content: shellStub });
        await page.route('**/api/sessions', async (r) => {
          const res = await r.fetch();
          r.fulfill({ response: res, json: { ...(await res.json()), version: '0.0.1' } });
        });
        let open;
        const gate = new Promise((r) => { open = r; });
        await page.route(/\/api\/events\?/, async (r) => { await gate; r.continue().catch(() => {}); });
        await page.reload();
        await page.waitForSelector('#check .ob-step-1', { timeout: 20000 });
        const stored = await page.inputValue('#obName');
        // One service for every case: a name no earlier case stored.
        const name = `新名字${viewport.width}`;
        if (!edited) {
          const reloaded = page.waitForEvent('framenavigated', { timeout: 20000 });
          open();
          await reloaded;
        } else {
          await editName(page, name);
          open();
          await page.waitForFunction(() => document.querySelector('#toast.show')?.textContent.includes('发现新版界面'), undefined, { timeout: 20000 });
          const held = await healState(page);
          assert.match(held.pending || '', /->/, 'a refresh is due');
          assert.equal(held.flush, 'waiting');
          assert.equal(await page.inputValue('#obName'), name);
          await stillShot(page, `page-refresh-waits-first-run-${phone ? 'phone' : 'wide'}`);
          // Stored with Enter, the name no longer holds it back; the page
          // comes back with it.
          const reloaded = page.waitForEvent('framenavigated', { timeout: 20000 });
          await page.press('#obName', 'Enter');
          await reloaded;
        }
        await page.waitForSelector('#check .ob-step-1', { timeout: 20000 });
        assert.equal(await page.inputValue('#obName'), edited ? name : stored);
        assert.deepEqual(errors, []);
        await ctx.close();
      });
    }
  }

  // The device's network as a phone shell reports it, or as its local relay
  // answers every request while the device is off the network.
  const OFFLINE_NEWS = [
    { name: 'shell', async lose(page) {
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('vesknetwork', { detail: { online: false } })));
    }, async regain(page) {
      await page.evaluate(() => window.dispatchEvent(new CustomEvent('vesknetwork', { detail: { online: true } })));
    } },
    { name: 'relay', async lose(page) {
      const off = (r) => r.fulfill({ status: 503, headers: { 'X-Vesk-Offline': '1' }, json: { code: 'client_offline', error: '无网络连接' } });
      await page.route('**/hosts', off);
      await page.route('**/h/1/**', off);
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.booted === 'down', null, { timeout: 10000 });
    }, async regain(page) {
      await page.unroute('**/hosts');
      await page.unroute('**/h/1/**');
      await page.waitForFunction(() => document.documentElement.dataset.booted === '1', null, { timeout: 30000 });
    } },
  ];
  for (const viewport of [WIDE, PHONE]) {
    test(`the settings button says the device is off the network however the page learns it (${viewport.width} px)`, async () => {
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, hasTouch: viewport === PHONE });
      const button = () => page.evaluate(() => {
        const b = document.getElementById('settingsBtn');
        const d = b.querySelector('.badge-dot');
        return { off: b.classList.contains('off'), title: b.title, dot: !!d && d.getBoundingClientRect().width > 0 };
      });
      for (const c of OFFLINE_NEWS) {
        assert.deepEqual(await button(), { off: false, title: '设置', dot: false }, c.name);
        await c.lose(page);
        await page.waitForFunction(async () => !(await import('/core/shell.js')).isClientOnline(), null, { timeout: 10000 });
        if (viewport === PHONE) await openDrawer(page);
        await stillShot(page, `settings-button-offline-${c.name}-${viewport.width}`);
        assert.deepEqual(await button(), { off: true, title: '无网络连接', dot: true }, c.name);
        await c.regain(page);
        await page.waitForFunction(() => document.getElementById('settingsBtn').title === '设置', null, { timeout: 10000 });
        // The drawer open for the picture closes with a fresh load.
        if (viewport === PHONE) {
          await page.reload();
          await page.waitForFunction(() => document.documentElement.dataset.booted === '1', null, { timeout: 10000 });
        }
      }
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }

  // The new-session page has nothing to start a session with off the
  // network: it says so while the shell reports the device offline, and
  // greets again with its composer once the shell reports it back.
  for (const viewport of [WIDE, PHONE]) {
    test(`the new-session page follows the network as a shell reports it (${viewport.width} px)`, async () => {
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, hasTouch: viewport === PHONE });
      if (viewport === PHONE) await openDrawer(page);
      await page.locator('#newSession').click();
      const composer = page.locator('#composer');
      await composer.waitFor({ state: 'visible', timeout: 10000 });
      const [shell] = OFFLINE_NEWS;
      await shell.lose(page);
      await until(async () => /无网络连接/.test(await page.locator('#thread').innerText()), 'the new-session page saying the device is off the network', 10000);
      assert.match(await page.locator('#thread').innerText(), /联网后自动恢复/);
      await stillShot(page, `new-session-offline-${viewport.width}`);
      await shell.regain(page);
      await composer.waitFor({ state: 'visible', timeout: 10000 });
      await until(async () => !/无网络连接/.test(await page.locator('#thread').innerText()), 'the new-session page greeting again', 10000);
      await stillShot(page, `new-session-online-again-${viewport.width}`);
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }

  // The stream broke while the shell said the device was off the network;
  // the host's next try lies far off. The shell's word that the network is
  // back is what brings the host back.
  for (const viewport of [WIDE, PHONE]) {
    test(`a host whose stream broke offline comes back once a shell says the network is back (${viewport.width} px)`, async () => {
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, hasTouch: viewport === PHONE });
      const net = (online) => page.evaluate((on) => window.dispatchEvent(new CustomEvent('vesknetwork', { detail: { online: on } })), online);
      const upNow = () => page.evaluate(async () => !!(await import('/hosts/hosts.js')).get(1).up);
      await env.svc.restart({
        kill: true,
        between: async () => {
          await net(false);
          await until(async () => !(await upNow()), 'the host down in the page', 30000);
          await page.evaluate(async () => {
            const e = (await import('/hosts/hosts.js')).get(1);
            clearTimeout(e.retry);
            e.retry = setTimeout(() => {}, 600000);
          });
        },
      });
      assert.equal(await upNow(), false);
      await net(true);
      await until(upNow, 'the host back in the page', 30000);
      await page.waitForFunction(() => document.documentElement.dataset.live === 'open', null, { timeout: 30000 });
      if (viewport === PHONE) await openDrawer(page);
      await stillShot(page, `network-back-host-back-${viewport.width}`);
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }

  // A shell's local relay answered one request as off the network; the next
  // word from the host is its stream opening again (here when the page shows
  // after a while away), which says the device is online.
  describe('a stream that opens says the device is online', () => {
    for (const viewport of [WIDE, PHONE]) {
      test(`after a reply said it was off the network (${viewport.width} px)`, async () => {
        const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, hasTouch: viewport === PHONE });
        const title = () => page.getAttribute('#settingsBtn', 'title');
        await page.route('**/h/1/api/offline-once', (r) => r.fulfill({ status: 503, headers: { 'X-Vesk-Offline': '1' },
          json: { code: 'client_offline', error: '无网络连接' } }));
        // Seen as it happens: a reply of the page's own still coming in may say
        // the device is online again a moment later.
        await page.evaluate(() => {
          const btn = document.getElementById('settingsBtn');
          window.__saidOffline = false;
          new MutationObserver(() => { if (btn.title === '无网络连接') window.__saidOffline = true; }).observe(btn, { attributes: true });
        });
        await page.evaluate(() => import('/core/net.js').then((n) => n.api('/api/offline-once', undefined, 1)).catch(() => {}));
        await page.waitForFunction(() => window.__saidOffline, null, { timeout: 10000 });
        const opened = () => page.evaluate(async () => { const e = (await import('/hosts/hosts.js')).get(1); return [e.streamAt, e.stream?.readyState]; });
        const [before] = await opened();
        await showPage(page, false);
        await page.waitForTimeout(2200);
        await showPage(page, true);
        await until(async () => { const [at, rs] = await opened(); return at > before && rs === 1; }, 'a fresh stream open', 20000);
        await until(async () => (await title()) === '设置', 'the settings button no longer saying the device is off the network', 10000);
        if (viewport === PHONE) await openDrawer(page);
        await stillShot(page, `stream-open-online-${viewport.width}`);
        assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
        await ctx.close();
      });
    }
  });
});

// Back on the network before the page could boot: more than one listener
// hears of it, each after its own random delay (drawn far apart here), and
// the page boots once: the later one must not boot a page that is running.
describe('the device back on the network before the first boot', () => {
  for (const viewport of [WIDE, PHONE]) {
    test(`the page boots once (${viewport.width} px)`, async () => {
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, hasTouch: viewport === PHONE });
      await ctx.addInitScript(() => {
        const real = Math.random;
        let n = 0;
        Math.random = () => (window.__spread ? (n++ % 2 ? 0.9999 : 0) : real());
      });
      let refuse = true;
      const boots = [];
      await page.route('**/hosts', (r) => (refuse ? r.abort() : r.continue()));
      page.on('response', (r) => { if (new URL(r.url()).pathname === '/hosts' && r.ok()) boots.push(Date.now()); });
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.booted === 'down', null, { timeout: 10000 });
      await ctx.setOffline(true);
      await page.waitForFunction(() => !navigator.onLine);
      refuse = false;
      await page.evaluate(() => { window.__spread = true; });
      await ctx.setOffline(false);
      await page.waitForFunction(() => document.documentElement.dataset.booted === '1', null, { timeout: 20000 });
      // Past the latest delay a listener may have drawn (1.5 s).
      await page.waitForTimeout(2500);
      await page.evaluate(() => { window.__spread = false; });
      assert.equal(boots.length, 1, 'one boot once the network is back');
      await page.waitForSelector('#thread .new-greet');
      if (viewport === PHONE) await openDrawer(page);
      await stillShot(page, `online-before-boot-${viewport.width}`);
      assert.deepEqual(errors.filter((e) => !/Failed to fetch|NetworkError/.test(e)), []);
      await ctx.close();
    });
  }
});
