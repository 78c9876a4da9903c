// The remote browser view against the real service with Debian's chromium
// as its managed browser (headless): the start page opens the browser, the
// address bar resolves what is typed, tabs show grouped with "手动打开",
// a page dialog from a loopback fixture site is answered, frequent sites are
// removed through the service, and a Linux host without a window streamer
// shows the unsupported overlay. Screenshots at desktop and phone size.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { DESKTOP, PHONE, freePort, pairedPage, shot, until, useServiceAndBrowser } from './service.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const env = useServiceAndBrowser({ env: { VESK_CHROME_BIN: path.join(here, '../support/chromium-test.sh'), VESK_BROWSER_HEADLESS: '1' } });

// The loopback fixture site: titled pages, an alert and a prompt.
let site;
let origin;
before(async () => {
  site = http.createServer((req, res) => {
    const page = (title, body = '') => `<!doctype html><meta charset=utf-8><title>${title}</title><body>${body}</body>`;
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    if (req.url.startsWith('/alert')) res.end(page('🐴 弹窗页', '<script>setTimeout(() => alert("来自网页的提示"), 300)</script>'));
    else if (req.url.startsWith('/prompt')) res.end(page('输入页', '<script>setTimeout(() => { document.title = "答:" + prompt("你的名字？", "") }, 300)</script>'));
    else res.end(page('夹具首页 - Fixture', '<h1>hello</h1>'));
  });
  const port = await freePort();
  await new Promise((r) => site.listen(port, '127.0.0.1', r));
  origin = `http://127.0.0.1:${port}`;
});
after(() => site?.close());

const status = async () => (await env.svc.admin('GET', '/api/browser/status')).json;

describe('remote browser view', () => {
  test('start page, address bar, tabs, a page dialog, the unsupported overlay', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-start');
    assert.equal(await page.textContent('#browserPane .bw-greet'), '从哪里开始？');
    assert.equal(await page.textContent('#browserPane .bw-go'), '打开浏览器');
    await shot(page, 'browser-start-desktop');
    await shot(page, 'browser-start-phone', PHONE);
    // Not connected: the host menu lists the paired hosts, the current one marked; the menu holds only the profile row.
    await page.click('#browserPane button.bw-host');
    assert.deepEqual(await page.$$eval('#browserPane .bw-host-menu .bw-menu-item', (e) => e.map((x) => [x.dataset.slot, x.getAttribute('aria-selected')])), [['1', 'true']]);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#browserPane .bw-host-menu', { state: 'detached' });
    await page.click('#browserPane button[aria-label="浏览器设置"]');
    assert.deepEqual(await page.$$eval('#browserPane .bw-menu .bw-menu-label', (e) => e.map((x) => x.textContent)), ['浏览器账号']);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#browserPane .bw-menu', { state: 'detached' });
    // An IPv4 address with a port gets http://.
    const hostPort = origin.replace('http://', '');
    await page.fill('#browserPane .bw-start-input', `${hostPort}/`);
    await page.click('#browserPane .bw-go');
    await until(async () => { const st = await status(); return st.connected && st.tabs?.some((t) => t.url?.startsWith(origin)); }, 'the browser on the fixture', 60000)
      .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await status()).slice(0, 1500)} toast=${await page.textContent('#toast')}\n${env.svc.log().slice(-1500)}`); });
    await page.waitForSelector('#browserPane .bw-addr');
    // The tab is listed (its title follows once the page reports one).
    await page.waitForFunction((o) => document.querySelector('#browserPane .bw-tab.on')?.textContent.length > 0
      && document.querySelector('#browserPane .bw-addr')?.value.startsWith(o), origin);
    // No window streamer on this host: the stage says so.
    await page.waitForSelector('#browserPane .bw-overlay[data-phase="unsupported"]');
    assert.match(await page.textContent('#browserPane .bw-overlay'), /暂不支持实时画面/);
    await shot(page, 'browser-connected-desktop');

    // A second tab by hand, then the overview groups them under "手动打开".
    await page.click('#browserPane button[aria-label="新建标签页"]');
    await until(async () => (await status()).tabs?.length === 2, 'two tabs');
    // The browser titles a blank tab with its address: the strip names it a new tab, the bar asks for one.
    await page.waitForFunction(() => document.querySelectorAll('#browserPane .bw-tab').length === 2);
    assert.equal(await page.textContent('#browserPane .bw-tab.on .bw-tab-title'), '新标签页');
    assert.equal(await page.getAttribute('#browserPane .bw-addr', 'placeholder'), '输入网址回车访问');
    await page.fill('#browserPane .bw-addr', `${origin}/alert`);
    await page.press('#browserPane .bw-addr', 'Enter');
    await page.waitForSelector('#browserPane .bw-dialog[aria-label="网页提示"]', { timeout: 20000 });
    assert.match(await page.textContent('#browserPane .bw-dialog'), /来自网页的提示/);
    assert.deepEqual(await page.$$eval('#browserPane .bw-dialog button', (b) => b.map((x) => x.textContent)), ['确定']);
    await shot(page, 'browser-dialog-desktop');
    await page.click('#browserPane .bw-dialog button:has-text("确定")');
    await page.waitForSelector('#browserPane .bw-dialog', { state: 'detached' });
    await page.click('#browserPane .bw-tabs-btn');
    await page.waitForSelector('#browserPane .bw-overview');
    assert.deepEqual(await page.$$eval('#browserPane .bw-ov-head b', (b) => b.map((x) => x.textContent)), ['手动打开']);
    assert.equal(await page.$$eval('#browserPane .bw-thumb', (t) => t.length), 2);
    await shot(page, 'browser-overview-desktop');
    await shot(page, 'browser-overview-phone', PHONE);

    // A dialog already answered elsewhere: a 409 removes it without a toast.
    await page.evaluate(async () => {
      const b = await import('/browser/browser.js');
      b.bv.status = { ...b.bv.status, dialog: { type: 'confirm', message: '过期的确认' } };
      b.render();
    });
    await page.waitForSelector('#browserPane .bw-dialog[aria-label="网页确认"]');
    await page.click('#browserPane .bw-dialog button:has-text("确定")');
    await page.waitForSelector('#browserPane .bw-dialog', { state: 'detached' });
    assert.doesNotMatch(await page.textContent('#toast'), /无法处理页面弹窗/);

    // Closing the browser: the start page lists the last run's tabs.
    await page.click('#browserPane button[aria-label="关闭浏览器"]');
    await until(async () => !(await status()).connected, 'the browser closed', 20000);
    await page.waitForSelector('#browserPane .bw-start');
    const closed = await status();
    assert.equal(closed.lastTabs.length, 2);
    assert.ok(closed.frequentSites.length >= 1);
    await page.waitForSelector('#browserPane [data-sec="last"]');
    await page.waitForSelector('#browserPane [data-sec="sites"] .bw-tile');
    await shot(page, 'browser-start-last-desktop');
    // A frequent site removed through the service: a context click edits, the cross removes.
    const sites = closed.frequentSites.length;
    await page.click('#browserPane [data-sec="sites"] .bw-tile', { button: 'right' });
    // The tiles wiggle while edited: never "stable" for playwright's wait.
    await page.click('#browserPane .bw-tile-x', { force: true });
    await until(async () => ((await status()).frequentSites || []).length === sites - 1, 'the site removed');
    // "恢复全部" reopens the saved tabs.
    await page.click('#browserPane [data-sec="last"] button:has-text("恢复全部")');
    await until(async () => { const st = await status(); return st.connected && (st.tabs || []).length >= 2; }, 'the saved tabs restored', 60000);
    await page.click('#browserPane button[aria-label="关闭浏览器"]');
    await until(async () => !(await status()).connected, 'the browser closed again', 20000);
    await page.click('#browserPane button[aria-label="关闭面板（浏览器保持后台运行）"]');
    assert.equal(await page.isHidden('#browserPane'), true);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the profile pill and menu: the list, a 25th character refused, a new profile switched to and connected', async () => {
    const made = await env.svc.admin('POST', '/api/browser/profiles', { name: '工作' });
    assert.ok(made.json?.profile?.id, JSON.stringify(made.json));
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-profile-pill');
    assert.equal(await page.getAttribute('#browserPane .bw-profile-pill', 'aria-label'), '切换环境（当前：默认）');
    await page.click('#browserPane .bw-profile-pill');
    await page.waitForSelector('#browserPane .bw-profile-menu');
    assert.deepEqual(await page.$$eval('#browserPane .bw-profile-row b', (b) => b.map((x) => x.textContent)), ['默认', '工作']);
    await page.click('#browserPane .bw-profile-menu button:has-text("新建环境")');
    await page.type('#browserPane .bw-profile-name', '一二三四五六七八九十一二三四五六七八九十一二三四五');
    assert.equal([...await page.inputValue('#browserPane .bw-profile-name')].length, 24);
    await shot(page, 'browser-profile-menu-new-desktop', DESKTOP);
    await page.fill('#browserPane .bw-profile-name', '测试环境');
    await page.press('#browserPane .bw-profile-name', 'Enter');
    await page.waitForSelector('#browserPane .bw-profile-menu', { state: 'detached' });
    const id = await page.evaluate(async () => (await import('/browser/browser.js')).bv.activeProfile);
    assert.notEqual(id, 'default');
    await until(async () => (await env.svc.admin('GET', `/api/browser/status?profile=${encodeURIComponent(id)}`)).json?.connected, 'the new profile connected', 60000);
    await page.waitForFunction(() => document.querySelector('#browserPane .bw-profile-pill')?.textContent.includes('测试环境'));
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true, profile: id });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('profiles: closed keeping logins, renamed, the active one deleted back to the default without connecting; the phone sheet', async () => {
    const made = await env.svc.admin('POST', '/api/browser/profiles', { name: '家' });
    const id = made.json?.profile?.id;
    assert.ok(id, JSON.stringify(made.json));
    const connected = await env.svc.admin('POST', '/api/browser/connect', { mode: 'managed', profile: id, url: `${origin}/` });
    assert.equal(connected.json?.connected, true, JSON.stringify(connected.json).slice(0, 500));
    const profileStatus = async (p) => (await env.svc.admin('GET', `/api/browser/status?profile=${encodeURIComponent(p)}`)).json;
    const listed = async () => (await env.svc.admin('GET', '/api/browser/profiles')).json.profiles;
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: DESKTOP });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.click('#browserPane .bw-profile-pill');
    const row = (pid) => `#browserPane .bw-profile-row[data-id="${pid}"]`;
    await page.waitForFunction((sel) => /个标签|运行中/.test(document.querySelector(sel)?.textContent || ''), row(id));
    // The default profile offers neither renaming nor deleting.
    assert.equal(await page.$$eval(`${row('default')} .bw-profile-op[aria-label="重命名"], ${row('default')} .bw-profile-op[aria-label="删除独立环境"]`, (b) => b.length), 0);
    await page.waitForTimeout(200);
    await shot(page, 'browser-profile-menu-desktop');

    // Closing keeps the profile and its logins: its browser stops.
    await page.click(`${row(id)} button[aria-label="关闭环境（保留登录态）"]`);
    await page.waitForFunction(() => document.querySelector('#toast')?.textContent.includes('已退出「家」'));
    await until(async () => !(await profileStatus(id)).connected, 'the profile closed');
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.includes('未启动'), row(id));
    assert.ok((await listed()).some((p) => p.id === id));

    // Renaming: at most 24 characters, Enter saves.
    await page.click(`${row(id)} button[aria-label="重命名"]`);
    const field = `${row(id)} .bw-profile-rename`;
    await page.fill(field, '');
    await page.type(field, '一二三四五六七八九十一二三四五六七八九十一二三四五');
    assert.equal([...await page.inputValue(field)].length, 24);
    await page.fill(field, '家里');
    await page.press(field, 'Enter');
    await page.waitForFunction(() => document.querySelector('#toast')?.textContent.includes('已重命名为「家里」'));
    await page.waitForFunction((sel) => document.querySelector(`${sel} b`)?.textContent === '家里', row(id));
    assert.equal((await listed()).find((p) => p.id === id)?.name, '家里');

    // Chosen, it is shown and connected; deleting it then shows the default profile, not connected.
    await page.click(`${row(id)} .bw-profile-pick`);
    await until(async () => (await profileStatus(id)).connected, 'the renamed profile connected', 60000);
    await page.waitForFunction(() => document.querySelector('#browserPane .bw-profile-pill')?.textContent.includes('家里'));
    await page.click('#browserPane .bw-profile-pill');
    await page.click(`${row(id)} button[aria-label="删除独立环境"]`);
    assert.equal(await page.textContent(`${row(id)} .bw-profile-ask`), '删除「家里」及全部登录态？');
    await page.click(`${row(id)} button:has-text("确认删除")`);
    await page.waitForFunction(() => document.querySelector('#toast')?.textContent.includes('已删除独立环境「家里」'));
    assert.equal(await page.evaluate(async () => (await import('/browser/browser.js')).bv.activeProfile), 'default');
    assert.ok(!(await listed()).some((p) => p.id === id));
    await page.waitForSelector('#browserPane .bw-start');
    await page.waitForTimeout(500);
    assert.equal((await profileStatus('default')).connected, false);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#browserPane .bw-profile-menu', { state: 'detached' });

    // Phone: the menu is a sheet titled "独立环境".
    const other = await env.svc.admin('POST', '/api/browser/profiles', { name: '出差' });
    assert.ok(other.json?.profile?.id);
    await page.setViewportSize(PHONE);
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.click('#browserPane .bw-profile-pill');
    await page.waitForSelector('#browserPane .bw-profile-sheet');
    assert.equal(await page.textContent('#browserPane .bw-sheet-head b'), '独立环境');
    await page.waitForFunction(() => document.querySelectorAll('#browserPane .bw-profile-sheet .bw-profile-row').length >= 3);
    await page.waitForTimeout(200);
    await shot(page, 'browser-profile-sheet-phone');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#browserPane .bw-profile-sheet', { state: 'detached' });
    await env.svc.admin('POST', '/api/browser/profiles/delete', { id: other.json.profile.id });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a Chrome Web Store detail page: the first click shows where its install prompt opens, once per tab and address', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: DESKTOP });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-start');
    const show = (url) => page.evaluate(async (u) => {
      const b = await import('/browser/browser.js');
      b.applyStatus({ connected: true, profileId: 'default', activeTargetId: 'w1', streamSupported: false, tabs: [{ id: 'w1', url: u, title: '扩展', active: true }] });
    }, url);
    await show('https://chromewebstore.google.com/detail/some-extension/abcdefghijklmnop');
    await page.waitForSelector('#browserPane .bw-stage');
    await page.click('#browserPane .bw-stage');
    await page.waitForSelector('#browserPane .bw-ext-hint');
    assert.match(await page.textContent('#browserPane .bw-ext-hint'), /扩展安装确认框会弹出在电脑原生窗口中/);
    await page.click('#browserPane .bw-ext-hint button[aria-label="关闭提示"]');
    await page.waitForSelector('#browserPane .bw-ext-hint', { state: 'detached' });
    await page.click('#browserPane .bw-stage');
    await page.waitForTimeout(200);
    assert.equal(await page.$('#browserPane .bw-ext-hint'), null);
    // Another detail page of that tab asks again; a page elsewhere never does.
    await show('https://chromewebstore.google.com/detail/other/qrstuvwxyzabcdef');
    await page.keyboard.press('Enter');
    await page.focus('#browserPane .bw-canvas');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#browserPane .bw-ext-hint');
    await show('https://example.org/detail/x');
    await page.waitForSelector('#browserPane .bw-ext-hint', { state: 'detached' });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the group picker: the groups with their counts and "展开显示全部标签", which opens the overview of every tab', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-start');
    // The service's own status first, so that none of it comes after the one set here.
    await page.waitForFunction(() => import('/browser/browser.js').then((b) => b.bv.status.hostOs === 'linux'));
    await page.evaluate(async () => {
      const b = await import('/browser/browser.js');
      const tab = (id, sessionId, title) => ({ id, sessionId, title, url: `https://${id}.example/`, active: id === 't1' });
      b.applyStatus({ connected: true, profileId: 'default', activeTargetId: 't1', streamSupported: false,
        sessions: [{ id: 's1', title: '修复登录' }, { id: 's2', title: '整理文档' }],
        tabs: [tab('t1', 's1', '登录页'), tab('t2', 's1', '接口文档'), tab('t3', 's2', '目录'), tab('t4', '', '手动页')] });
    });
    const picker = '#browserPane select.bw-group';
    await page.waitForSelector(picker);
    assert.deepEqual(await page.$$eval(`${picker} option`, (o) => o.map((x) => x.textContent)),
      ['修复登录 (2)', '整理文档 (1)', '手动打开 (1)', '展开显示全部标签']);
    assert.equal(await page.getAttribute(picker, 'title'), '当前分组：修复登录');
    assert.equal(await page.$$eval('#browserPane .bw-strip .bw-tab', (t) => t.length), 2);
    await shot(page, 'browser-group-picker-desktop');

    await page.selectOption(picker, 'all-tabs');
    await page.waitForSelector('#browserPane .bw-overview');
    assert.equal(await page.textContent('#browserPane .bw-ov-scope .bw-chip.on'), '全部 4');
    assert.deepEqual(await page.$$eval('#browserPane .bw-ov-head b', (b) => b.map((x) => x.textContent)), ['修复登录', '整理文档', '手动打开']);
    assert.equal(await page.$$eval('#browserPane .bw-thumb', (t) => t.length), 4);
    assert.equal(await page.$eval(picker, (s) => s.value), 'session:s1', 'the picker still names the current group');
    await shot(page, 'browser-group-all-desktop');
    await shot(page, 'browser-group-all-phone', PHONE);

    // A group is still chosen as before.
    await page.keyboard.press('Escape');
    await page.waitForSelector('#browserPane .bw-overview', { state: 'detached' });
    await page.selectOption(picker, 'session:s2');
    await page.waitForFunction(() => document.querySelectorAll('#browserPane .bw-strip .bw-tab').length === 1);
    assert.equal(await page.textContent('#browserPane .bw-strip .bw-tab .bw-tab-title'), '目录');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a status of 24 tabs in 6 groups applied with the strip and the overview drawn (median of 50)', async () => {
    const { ctx, page } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-start');
    const ms = await page.evaluate(async () => {
      const b = await import('/browser/browser.js');
      const status = (n) => ({ connected: true, profileId: 'default', activeTargetId: `t${n % 24}`, streamSupported: false,
        sessions: Array.from({ length: 5 }, (_, g) => ({ id: `s${g}`, title: `会话 ${g}` })),
        tabs: Array.from({ length: 24 }, (_, i) => ({ id: `t${i}`, url: `https://site${i}.example/p/${n}`, title: `页面 ${i} - ${n}`,
          sessionId: i % 6 === 5 ? '' : `s${i % 6}`, agentActive: i % 7 === 0, active: i === n % 24 })) });
      const times = [];
      for (let n = 0; n < 50; n++) {
        b.bv.tabsDrawerOpen = n % 2 === 1;
        b.bv.overviewScope = 'all';
        const t0 = performance.now();
        b.applyStatus(status(n));
        times.push(performance.now() - t0);
      }
      b.bv.tabsDrawerOpen = false;
      return times.sort((x, y) => x - y)[25];
    });
    console.log(`browser status of 24 tabs in 6 groups applied and drawn: ${ms.toFixed(2)} ms (target ≤ 16)`);
    assert.equal(await page.$$eval('#browserPane .bw-strip .bw-tab, #browserPane .bw-thumb', (e) => e.length) > 0, true);
    await ctx.close();
  });

  test('a page dialog goes with its tab: another active tab or no tab left removes it', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-start, #browserPane .bw-stage');
    const apply = (patch) => page.evaluate(async (p) => {
      const b = await import('/browser/browser.js');
      const tabs = [{ id: 't1', url: 'https://a.example/', title: 'A' }, { id: 't2', url: 'https://b.example/', title: 'B' }];
      const base = { connected: true, profileId: 'default', streamSupported: false, activeTargetId: 't1', tabs };
      b.applyStatus(p.merge ? { ...b.bv.status, ...p.fields } : { ...base, ...p.fields });
    }, patch);
    const dialog = () => page.evaluate(() => document.querySelector('#browserPane .bw-dialog')?.getAttribute('aria-label') || '');
    await apply({ fields: { dialog: { type: 'alert', message: '来自 A' } } });
    await until(async () => (await dialog()) === '网页提示', 'the dialog of tab A');
    // The tab list's event as the view merges it: the old dialog comes along and is dropped.
    await apply({ merge: true, fields: { activeTargetId: 't2' } });
    await until(async () => (await dialog()) === '', 'the dialog gone with its tab');
    // A status that brings a dialog of the newly active tab keeps it.
    await apply({ fields: { activeTargetId: 't1', dialog: { type: 'confirm', message: '来自 A' } } });
    await until(async () => (await dialog()) === '网页确认', 'the new tab\'s dialog');
    await apply({ merge: true, fields: { tabs: [] } });
    await until(async () => (await dialog()) === '', 'no tab left, no dialog');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('the start page of a connected browser: submitting nothing focuses the field and connects nothing', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-start, #browserPane .bw-stage');
    const connects = [];
    page.on('request', (r) => { if (/\/api\/browser\/connect$/.test(r.url())) connects.push(r.url()); });
    await page.evaluate(() => import('/browser/browser.js').then((b) => b.applyStatus({ connected: true, profileId: 'default', streamSupported: false,
      activeTargetId: 't1', tabs: [{ id: 't1', url: 'about:blank', title: '' }] })));
    await page.waitForSelector('#browserPane .bw-start');
    await page.click('#browserPane .bw-go');
    await page.waitForFunction(() => document.activeElement?.classList.contains('bw-start-input'));
    await page.waitForTimeout(300);
    assert.deepEqual(connects, []);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The service answers a goto only once the page has loaded; until then the
  // address asked for shows, and a failed goto puts the blank tab back.
  for (const size of [{ width: 1440, height: 900 }, PHONE]) {
    test(`${size.width} wide: an address typed on a blank tab shows at once, and goes again when the goto fails`, async () => {
      const { ctx, page } = await pairedPage(env.browser, env.svc, { viewport: size });
      await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
      await page.waitForSelector('#browserPane .bw-start, #browserPane .bw-stage');
      let answer;
      const held = new Promise((r) => { answer = r; });
      await page.route('**/api/browser/nav', async (route) => { await held; await route.fulfill({ status: 502, contentType: 'application/json', body: '{"error":"页面加载超时"}' }); });
      await page.evaluate(() => import('/browser/browser.js').then((b) => b.applyStatus({ connected: true, profileId: 'default', streamSupported: false,
        activeTargetId: 't1', tabs: [{ id: 't1', url: 'about:blank', title: '' }] })));
      await page.waitForSelector('#browserPane .bw-start');
      await page.fill('#browserPane .bw-start-input', 'example.com/docs');
      await page.click('#browserPane .bw-go');
      await page.waitForSelector('#browserPane .bw-start', { state: 'detached', timeout: 2000 });
      await page.waitForFunction(() => document.querySelector('#browserPane .bw-addr')?.value === (innerWidth < 768 ? 'example.com' : 'https://example.com/docs'), null, { timeout: 2000 });
      await shot(page, `browser-goto-pending-${size.width}`);
      answer();
      await page.waitForSelector('#browserPane .bw-start', { timeout: 5000 });
      assert.match(await page.textContent('#toast'), /无法打开网页/);
      await ctx.close();
    });
  }

  for (const size of [{ width: 1440, height: 900 }, PHONE]) {
    test(`${size.width} wide: the start field's clear button shows while typing, empties the field and hides again`, async () => {
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: size });
      await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
      await page.waitForSelector('#browserPane .bw-start');
      const clear = '#browserPane button[aria-label="清空输入"]';
      assert.equal(await page.isVisible(clear), false);
      await page.type('#browserPane .bw-start-input', 'abc');
      await page.waitForSelector(clear, { state: 'visible', timeout: 2000 });
      assert.equal(await page.textContent('#browserPane .bw-go'), '访问或搜索');
      await shot(page, `browser-start-typing-${size.width}`);
      await page.click(clear);
      await page.waitForSelector(clear, { state: 'hidden' });
      assert.equal(await page.inputValue('#browserPane .bw-start-input'), '');
      assert.equal(await page.textContent('#browserPane .bw-go'), '打开浏览器');
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('bw-start-input')), true);
      assert.deepEqual(errors, []);
      await ctx.close();
    });
  }

  test('a medium window: the drawer lies over a scrim that closes the panel; the browser gone takes the tab overview along', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1000, height: 800 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-start, #browserPane .bw-addr');
    if (!(await status()).connected) await env.svc.admin('POST', '/api/browser/connect', { mode: 'managed', url: `${origin}/` });
    await page.waitForSelector('#browserPane .bw-addr', { timeout: 60000 });
    // Measured once the drawer has slid in.
    await page.waitForFunction(() => document.getElementById('browserPane').getAnimations().length === 0);
    const pane = await page.$eval('#browserPane', (e) => e.getBoundingClientRect().toJSON());
    assert.deepEqual([pane.width, pane.right], [420, 1000]);
    const scrim = await page.$eval('.bw-scrim', (e) => ({ shown: !e.hidden && getComputedStyle(e).display !== 'none', bg: getComputedStyle(e).backgroundColor }))
      .catch(() => ({ shown: false }));
    assert.ok(scrim.shown, 'a scrim under the drawer');
    await shot(page, 'browser-drawer-medium');
    // The browser closed elsewhere while the overview shows: back, it opens on its stage.
    await page.click('#browserPane .bw-tabs-btn');
    await page.waitForSelector('#browserPane .bw-overview');
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    await page.waitForSelector('#browserPane .bw-start');
    await env.svc.admin('POST', '/api/browser/connect', { mode: 'managed', url: `${origin}/` });
    await page.waitForSelector('#browserPane .bw-addr', { timeout: 60000 });
    await page.waitForSelector('#browserPane .bw-stage');
    assert.equal(await page.$('#browserPane .bw-overview'), null);
    // A tap beside the drawer closes the panel; the browser keeps running.
    await page.mouse.click(200, 400);
    await page.waitForSelector('#browserPane', { state: 'hidden' });
    assert.equal(await page.$eval('.bw-scrim', (e) => getComputedStyle(e).display), 'none');
    assert.equal((await status()).connected, true);
    // A side pane has no scrim.
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-addr');
    assert.equal(await page.$eval('.bw-scrim', (e) => getComputedStyle(e).display), 'none');
    await page.click('#browserPane button[aria-label="关闭面板（浏览器保持后台运行）"]');
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a new tab opened from a session\'s group, in the strip or the overview, belongs to that session', async () => {
    await env.svc.admin('POST', '/api/browser/connect', { mode: 'managed', url: `${origin}/` });
    const made = await env.svc.admin('POST', '/api/browser/tab', { action: 'new', url: `${origin}/s`, sessionId: 's-group' });
    assert.ok(made.json?.tabs?.some((t) => t.sessionId === 's-group'), JSON.stringify(made.json).slice(0, 500));
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-strip .bw-tab');
    const ofSession = async () => ((await status()).tabs || []).filter((t) => t.sessionId === 's-group').length;
    for (const [what, open, button] of [
      ['the strip', null, '#browserPane .bw-strip button[aria-label="新建标签页"]'],
      ['the overview', '#browserPane .bw-tabs-btn', '#browserPane .bw-overview button:has-text("新建标签")'],
    ]) {
      const before = await ofSession();
      // The session's group shows: its tab is the active one.
      await page.waitForFunction(() => import('/browser/browser.js').then((b) => b.bv.status.tabs.find((t) => t.id === b.bv.status.activeTargetId)?.sessionId === 's-group'));
      if (open) { await page.click(open); await page.waitForSelector('#browserPane .bw-overview'); }
      // The session's group wears its provider's mark (none was told: the generic one).
      assert.equal(await page.locator(`${open ? '#browserPane .bw-ov-group[data-key="session:s-group"] .bw-ov-head' : '#browserPane .bw-strip'} > .bw-group-icon .provider-icon`).count(), 1, what);
      await page.click(button);
      await until(async () => (await ofSession()) === before + 1, `a tab of the session from ${what}`);
    }
    await shot(page, 'browser-session-tabs-desktop');
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // Mid-motion boxes come out in fractions of a pixel.
  const near = (a, b) => Math.abs(a - b) < 0.5;
  test('opening: a side pane grows from no width, a drawer slides in from the right, a phone\'s view covers the screen at once', async () => {
    for (const [size, first, last] of [
      [{ width: 1440, height: 900 }, (r) => r.width < 300, (r) => near(r.width, 532)],
      [{ width: 1000, height: 800 }, (r) => near(r.width, 420) && r.left > 700, (r) => near(r.left, 580)],
      [PHONE, (r) => near(r.left, 0) && near(r.width, PHONE.width), (r) => near(r.left, 0) && near(r.width, PHONE.width)],
    ]) {
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: size });
      // Where the pane stands on the first frame after it opened, and once it has stopped moving.
      const rect = await page.evaluate(async () => {
        const bus = await import('/core/bus.js');
        // The view's module loaded first: under load its fetch alone outlasts two frames.
        await bus.call('lazy.load', 'browser');
        bus.call('browser.open', 1);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return document.getElementById('browserPane').getBoundingClientRect().toJSON();
      });
      assert.ok(first(rect), `${size.width}: on its first frames ${JSON.stringify(rect)}`);
      await page.waitForFunction(() => document.getElementById('browserPane').getAnimations().length === 0);
      const done = await page.$eval('#browserPane', (e) => e.getBoundingClientRect().toJSON());
      assert.ok(last(done), `${size.width}: once opened ${JSON.stringify(done)}`);
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  // The bar's width decides whether the keyboard button fits; while the side
  // pane still grows it is narrow, so the bar is drawn again once it stands.
  test('full screen asked for while the pane still slides in: the bar gets its keyboard button once the pane stands', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('lazy.load', 'browser')));
    const keyboard = '#browserPane .bw-head button[aria-label="输入与快捷键"]';
    // A connected browser as the service tells it, here and on every later ask.
    const connected = { connected: true, profileId: 'default', streamSupported: false, activeTargetId: 't1',
      tabs: [{ id: 't1', url: 'https://a.example/', title: 'A', active: true }] };
    await page.route(/\/api\/browser\/status/, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(connected) }));
    await page.route(/\/api\/browser\/events\?/, (r) => r.abort());
    await page.evaluate(async (st) => {
      const b = await import('/browser/browser.js');
      b.openBrowser(1);
      b.applyStatus(st);
      document.querySelector('#browserPane button[aria-label="全屏查看"]').click();
    }, connected);
    await page.waitForFunction(() => document.getElementById('browserPane').getAnimations().length === 0);
    await page.waitForSelector(keyboard, { timeout: 5000 });
    await shot(page, 'browser-full-after-slide-desktop');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // The managed browser takes the size it is sent: while the side pane grows
  // its stage is narrow, and that is no size to lay a page out at.
  test('a connected browser opened in a side pane is sent the pane\'s size alone, not the growing one', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('lazy.load', 'browser')));
    const connected = { connected: true, profileId: 'default', streamSupported: false, activeTargetId: 't1',
      tabs: [{ id: 't1', url: 'https://a.example/', title: 'A', active: true }] };
    await page.route(/\/api\/browser\/status/, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(connected) }));
    await page.route(/\/api\/browser\/events\?/, (r) => r.abort());
    const widths = [];
    await page.route(/\/api\/browser\/viewport$/, (r) => { widths.push(JSON.parse(r.request().postData()).width); r.fulfill({ status: 200, contentType: 'application/json', body: '{}' }); });
    await page.evaluate(async (st) => { const b = await import('/browser/browser.js'); b.openBrowser(1); b.applyStatus(st); }, connected);
    await page.waitForFunction(() => document.getElementById('browserPane').getAnimations().length === 0);
    await until(() => widths.length > 0, 'a viewport sent');
    const stage = await page.evaluate(() => Math.round(document.querySelector('#browserPane .bw-stage').getBoundingClientRect().width));
    assert.ok(widths.every((w) => Math.abs(w - stage) <= 4), `sent ${widths} for a stage ${stage} wide`);
    await shot(page, 'browser-side-pane-first-viewport-desktop');
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  // A window as short as a phone held sideways shows the view over all of it:
  // there is no full screen to ask for, and the layout follows the window.
  test('a short landscape window: the view covers it with no full screen button, and becomes a drawer when the window grows', async () => {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 900, height: 420 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('lazy.load', 'browser')));
    const connected = { connected: true, profileId: 'default', streamSupported: false, activeTargetId: 't1',
      tabs: [{ id: 't1', url: 'https://a.example/', title: 'A', active: true }] };
    await page.route(/\/api\/browser\/status/, (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(connected) }));
    await page.route(/\/api\/browser\/events\?/, (r) => r.abort());
    await page.evaluate(async (st) => { const b = await import('/browser/browser.js'); b.openBrowser(1); b.applyStatus(st); }, connected);
    const view = () => page.evaluate(() => {
      const el = document.getElementById('browserPane');
      const head = [...el.querySelectorAll('.bw-head button')].map((b) => b.getAttribute('aria-label'));
      return { full: el.classList.contains('is-full'), width: Math.round(el.getBoundingClientRect().width), toggle: head.filter((l) => /全屏/.test(l)) };
    });
    for (const [size, want] of [
      [{ width: 900, height: 420 }, { full: true, width: 900, toggle: [] }],
      [{ width: 1000, height: 800 }, { full: false, width: 420, toggle: ['全屏查看'] }],
      [{ width: 900, height: 420 }, { full: true, width: 900, toggle: [] }],
    ]) {
      await page.setViewportSize(size);
      await page.waitForFunction((f) => document.getElementById('browserPane').classList.contains('is-full') === f, want.full, { timeout: 5000 })
        .catch(() => {});
      await page.waitForFunction(() => document.getElementById('browserPane').getAnimations().length === 0);
      assert.deepEqual(await view(), want, `${size.width}x${size.height}`);
      await shot(page, `browser-short-landscape-${size.width}x${size.height}`);
    }
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('an opening the service refuses says why and leaves the typed address in the start field', async () => {
    for (const [name, viewport, opts] of [['wide', { width: 1440, height: 900 }, {}], ['phone', PHONE, { hasTouch: true, isMobile: true }]]) {
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, ...opts });
      await page.route(/\/api\/browser\/connect$/, (r) => r.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: '浏览器启动失败' }) }));
      await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
      await page.waitForSelector('#browserPane .bw-start');
      await page.fill('#browserPane .bw-start-input', 'localhost:9/x');
      await page.click('#browserPane .bw-go');
      await page.waitForFunction(() => /无法连接浏览器.*浏览器启动失败/.test(document.getElementById('toast')?.textContent || ''));
      await page.waitForFunction(() => !document.querySelector('#browserPane .bw-go')?.disabled);
      assert.equal(await page.inputValue('#browserPane .bw-start-input'), 'localhost:9/x', `${name}: the address kept`);
      assert.equal(await page.textContent('#browserPane .bw-go'), '访问或搜索', `${name}: the go button for it`);
      await shot(page, `browser-connect-refused-${name}`);
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  // The page's own stream for the host is not told here, so only the
  // browser's event stream knows that the host restarts.
  test('the host saying on the browser\'s event stream that it restarts: the stream comes back after 1000 ms, not the 2000 of a plain failure', async () => {
    for (const [name, viewport, opts] of [['wide', { width: 1440, height: 900 }, {}], ['phone', PHONE, { hasTouch: true, isMobile: true }]]) {
      const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, ...opts });
      const asked = [];
      await page.route(/\/api\/browser\/events\?/, (r) => {
        asked.push(Date.now());
        if (asked.length > 1) return r.continue();
        return r.fulfill({ status: 200, contentType: 'text/event-stream', body: 'event: host_restarting\ndata: {"restarting":true,"graceMs":25000}\n\n' });
      });
      await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
      await page.waitForSelector('#browserPane .bw-start');
      await until(() => asked.length >= 2, `${name}: the event stream back`);
      const gap = asked[1] - asked[0];
      assert.ok(gap >= 900 && gap < 1700, `${name}: back after ${gap} ms`);
      assert.equal(await page.evaluate(() => import('/hosts/hosts.js').then((h) => h.isHostRestarting(h.get(1)))), false, `${name}: the registry was not told`);
      await shot(page, `browser-events-host-restarting-${name}`);
      assert.deepEqual(errors, []);
      await ctx.close();
    }
  });

  // Last: it restarts the shared service. The restart ends the managed
  // browser with the service; the open view connects it again by itself.
  test('the start page of a host that went down says so and offers no opening until it is back', async () => {
    await env.svc.admin('POST', '/api/browser/disconnect', { stopProcess: true });
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-start');
    assert.equal(await page.isDisabled('#browserPane .bw-go'), false);
    // Ended as a crash ends it, with no word to the page.
    let up = false;
    const back = env.svc.restart({ kill: true, downMs: 35000, between: async () => { up = true; } });
    try {
      await page.waitForSelector('#browserPane .bw-note:text("电脑已离线")', { timeout: 30000 });
      assert.equal(up, false, 'still down');
      assert.equal(await page.isDisabled('#browserPane .bw-go'), true);
      assert.equal(await page.getAttribute('#browserPane .bw-head .set-dot', 'class'), 'set-dot off');
      await shot(page, 'browser-start-host-down-desktop');
      await shot(page, 'browser-start-host-down-phone', PHONE);
    } finally {
      await back;
    }
    await page.waitForSelector('#browserPane .bw-note:text("电脑已离线")', { state: 'detached', timeout: 60000 });
    assert.equal(await page.isDisabled('#browserPane .bw-go'), false);
    assert.deepEqual(errors, []);
    await ctx.close();
  });

  test('a host restart with the browser connected: the view connects it again once, back on its page', async () => {
    const { ctx, page } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
    await page.evaluate(() => import('/core/bus.js').then((b) => b.call('browser.open', 1)));
    await page.waitForSelector('#browserPane .bw-start');
    if (!(await status()).connected) {
      await page.fill('#browserPane .bw-start-input', `${origin}/`);
      await page.click('#browserPane .bw-go');
    }
    await until(async () => { const st = await status(); return st.connected && st.tabs?.some((t) => t.url?.startsWith(origin)); }, 'the browser on the fixture', 60000);
    await page.waitForFunction(() => import('/browser/browser.js').then((b) => b.bv.status.connected));
    const connects = [];
    page.on('request', (r) => { if (/\/api\/browser\/connect$/.test(r.url())) connects.push(r.url()); });
    await env.svc.restart({ downMs: 500 });
    await until(async () => (await status())?.connected === true, 'the browser connected again after the restart', 60000);
    await page.waitForFunction(() => import('/browser/browser.js').then((b) => b.bv.status.connected), null, { timeout: 30000 });
    await page.waitForTimeout(1500);
    assert.equal(connects.length, 1, 'one connect from the page');
    assert.ok((await status()).tabs?.some((t) => t.url?.startsWith(origin)), 'its saved tab open again');
    await shot(page, 'browser-after-restart-desktop');
    await ctx.close();
  });
});
