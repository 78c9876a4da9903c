// The page inside a stand-in of the Windows desktop shell: the act table,
// silent pairing of the host's own application, the remote-only mode and
// the page's callbacks a shell calls.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { gradientPng } from './pictures.mjs';
import { DESKTOP, PHONE, WIDE, pairedPage, shots, until, useServiceAndBrowser } from './service.mjs';

const stub = path.join(path.dirname(fileURLToPath(import.meta.url)), 'win_shell_stub.js');
const env = useServiceAndBrowser();

// A page in the shell; `native` answers each asked act with [ok, value].
async function shellPage(mode, native) {
  const ctx = await env.browser.newContext({ viewport: DESKTOP });
  const page = await ctx.newPage();
  await page.exposeFunction('__nativeAct', (msg) => native(msg));
  await page.addInitScript((m) => { window.__stubMode = m; }, mode);
  await page.addInitScript({ path: stub });
  return { ctx, page };
}

test('the host application pairs silently with a code of its service and says so', async () => {
  const pairs = [];
  const { ctx, page } = await shellPage('normal', async (msg) => {
    if (msg.act === 'pairCode') return [true, await env.svc.code()];
    return [true, null];
  });
  page.on('request', (r) => { if (r.url().endsWith('/pair')) pairs.push(r.headers()['x-vesk-app']); });
  await page.goto(`${env.svc.base}/pair.html`);
  await page.waitForURL(`${env.svc.base}/`);
  await page.waitForFunction(() => document.documentElement.dataset.booted);
  assert.deepEqual(pairs, ['1']);
  const acts = await page.evaluate(() => window.__posted.map((m) => m.act));
  assert.ok(acts.includes('setTheme'), 'the theme choice reached the shell');
  const caps = await page.evaluate(async () => {
    const s = await import('/core/shell.js');
    return [s.canPair(), s.canAutoPair(), s.isHostApp(), s.isWindowsShell(), s.canPickFiles(), s.canNotify(),
      s.nativePickerLabel(), document.documentElement.classList.contains('win'), !!document.getElementById('winControls')];
  });
  assert.deepEqual(caps, [true, true, true, true, true, false, '资源管理器', true, true]);
  await ctx.close();
});

test('acts and their answers through __veskReply', async () => {
  const { ctx, page } = await shellPage('normal', async (msg) => {
    switch (msg.act) {
      case 'pickFiles': return [true, JSON.stringify([{ path: 'C:\\a.txt', name: 'a.txt', dir: false }])];
      case 'pickFolder': return [true, msg.dir ? `${msg.dir}\\sub` : null];
      case 'openWindow': return msg.url.startsWith(`${env.svc.base}/`) ? [true, { opened: false, reason: 'limit' }] : [false, '无效的窗口地址'];
      case 'readAttachFile': return [true, { data: '', size: msg.length, eof: true }];
      case 'copyPairInfo': return [false, ''];
      default: return [true, null];
    }
  });
  await page.goto(`${env.svc.base}/pair.html`);
  await page.waitForSelector('#pair.ready');
  const out = await page.evaluate(async () => {
    const s = await import('/core/shell.js');
    const r = {};
    r.files = await s.callShellPickFiles();
    r.folder = await s.callShellPickFolder('D:\\work');
    r.cancelled = await s.callShellPickFolder('');
    r.window = await s.callShellOpenWindow(new URL('/?popout=1', location.href).href);
    r.pathOnly = await s.callShellOpenWindow('/?popout=1').catch((e) => e.message);
    r.badWindow = await s.callShellOpenWindow('https://elsewhere.example/').catch((e) => e.message);
    r.chunk = await s.callShellReadAttachFile('C:\\a.txt', 'x', 4194304, 10);
    r.emptyRefusal = await s.callShellCopyPairInfo().catch((e) => e.message);
    r.zoom = s.callShellZoom('sideways');
    s.callShellSyncPopoutSessions(['a', '', 7]);
    window.__veskReply(999, true, 'stray');
    return r;
  });
  assert.deepEqual(out.files, [{ path: 'C:\\a.txt', name: 'a.txt', dir: false }]);
  assert.equal(out.folder, 'D:\\work\\sub');
  assert.equal(out.cancelled, null);
  assert.deepEqual(out.window, { opened: false, reason: 'limit' });
  assert.equal(out.badWindow, '无效的窗口地址');
  assert.equal(out.pathOnly, '无效的窗口地址', 'only whole URLs of the page are windows');
  assert.deepEqual(out.chunk, { data: '', size: 4194304, eof: true });
  assert.equal(out.emptyRefusal, '操作失败');
  assert.equal(out.zoom, false);
  const posted = await page.evaluate(() => window.__posted);
  const read = posted.find((m) => m.act === 'readAttachFile');
  assert.deepEqual([read.offset, read.length, read.maxBytes], [0, 4194304, 10], 'numbers, 0 when not numeric');
  assert.deepEqual(posted.find((m) => m.act === 'setPopoutSessions').sids, ['a', '7']);
  await ctx.close();
});

test('a failed silent pairing leaves the form with the reason', async () => {
  const { ctx, page } = await shellPage('normal', async (msg) => (msg.act === 'pairCode' ? [true, 'not-a-code'] : [true, null]));
  await page.goto(`${env.svc.base}/pair.html`);
  await page.waitForSelector('#pair.ready');
  assert.match(await page.textContent('#error'), /^配对码/, 'the service\'s refusal is shown');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
  await ctx.close();
});

test('remote-only mode has no pairing or file members and refuses other acts', async () => {
  const { ctx, page } = await shellPage('remote', async (msg) => (msg.act === 'openWindow' ? [true, { opened: true }] : [true, null]));
  await page.goto(`${env.svc.base}/pair.html`);
  await page.waitForSelector('#pair.ready');
  const out = await page.evaluate(async () => {
    const s = await import('/core/shell.js');
    return {
      caps: [s.canPair(), s.canAutoPair(), s.canPickFiles(), s.canReadAttachFile(), s.canOpenWindow(), s.isAutoPair()],
      remote: window.veskShell.remoteMode,
      opened: await s.callShellOpenWindow(new URL('/?popout=1', location.href).href),
      error: document.getElementById('error').textContent,
    };
  });
  assert.deepEqual(out.caps, [false, false, false, false, true, false]);
  assert.equal(out.remote, true);
  assert.deepEqual(out.opened, { opened: true });
  assert.equal(out.error, '', 'no silent pairing was tried');
  await ctx.close();
});

test('a phone shell hands over pairing entries: a failed one is skipped, the next pairs', async () => {
  const code = await env.svc.code();
  const ctx = await env.browser.newContext({ viewport: DESKTOP });
  const page = await ctx.newPage();
  await page.addInitScript((good) => {
    window.__failed = [];
    window.veskShell = Object.freeze({
      kind: 'ios', deviceName: '测试手机',
      takePairInfo: async () => [{ text: 'not-a-code', via: '' }, { text: good, via: '' }],
      pairFailed: (why) => window.__failed.push(why),
    });
  }, code);
  await page.goto(`${env.svc.base}/pair.html`);
  await page.waitForURL(`${env.svc.base}/`);
  await page.waitForFunction(() => document.documentElement.dataset.booted === '1');
  const stored = await page.evaluate(async () => (await import('/core/keys.js')).load().then((r) => r.id));
  assert.ok(stored);
  assert.match(await env.svc.cli(['devices']), new RegExp(stored), 'the device id is the one the host gave');
  await ctx.close();
});

// A browser whose storage takes the probe but then refuses the device key:
// the pairing the host accepted still fails here, and says so.
test('a pairing whose key cannot be stored shows why, through the shell\'s entries and its silent code', async () => {
  const refuse = () => {
    const put = IDBObjectStore.prototype.put;
    IDBObjectStore.prototype.put = function (...a) {
      if (this.transaction.db.name === 'vesk') throw new DOMException('storage full', 'QuotaExceededError');
      return put.apply(this, a);
    };
  };
  for (const way of ['entries', 'silent']) {
    const code = await env.svc.code();
    const { ctx, page } = way === 'silent'
      ? await shellPage('normal', async (msg) => (msg.act === 'pairCode' ? [true, code] : [true, null]))
      : await (async () => {
        const c = await env.browser.newContext({ viewport: DESKTOP });
        const p = await c.newPage();
        await p.addInitScript((good) => {
          window.veskShell = Object.freeze({ kind: 'ios', deviceName: '测试手机', takePairInfo: async () => [{ text: good, via: '' }] });
        }, code);
        return { ctx: c, page: p };
      })();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.addInitScript(refuse);
    await page.goto(`${env.svc.base}/pair.html`);
    await page.waitForFunction(() => document.getElementById('error').textContent !== '', null, { timeout: 10000 });
    assert.equal(await page.textContent('#error'), '无法配对', way);
    assert.equal(await page.evaluate(() => document.getElementById('pair').classList.contains('ready')), true, `${way}: the form shows`);
    assert.deepEqual(errors, [], way);
    fs.mkdirSync(shots, { recursive: true });
    for (const [name, size] of [['wide', { width: 1440, height: 900 }], ['phone', { width: 390, height: 844 }]]) {
      await page.setViewportSize(size);
      await page.screenshot({ path: path.join(shots, `pair-unstored-${way}-${name}.png`) });
    }
    await ctx.close();
  }
});

test('a system preview that failed says so with the shell\'s reason', async () => {
  const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport: { width: 1440, height: 900 } });
  await page.waitForFunction(() => document.documentElement.dataset.booted === '1');
  const shown = async (reason) => {
    await page.evaluate((r) => window.veskPreviewFailed(r), reason);
    await page.waitForSelector('#toast.show');
    return page.$eval('#toast', (t) => [t.querySelector('b')?.textContent, t.querySelector('.toast-card span')?.textContent]);
  };
  assert.deepEqual(await shown('不支持的文件格式'), ['无法预览文件', '不支持的文件格式']);
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, 'preview-failed-desktop.png') });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
  assert.deepEqual(await shown('下载中断'), ['无法预览文件', '下载中断']);
  await page.screenshot({ path: path.join(shots, 'preview-failed-phone.png') });
  assert.deepEqual(await shown(''), ['无法预览文件', '出了点问题，请重试'], 'no reason: the general one');
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('a phone shell\'s push token reaches the host once the page has booted', async () => {
  const ctx = await env.browser.newContext({ viewport: DESKTOP });
  const page = await ctx.newPage();
  await page.addInitScript(() => {
    window.veskShell = Object.freeze({ kind: 'android', deviceName: '测试手机', pushToken: async () => ({ token: 'hms-token-0123456789', provider: 'hms', sandbox: true }) });
  });
  const pushed = [];
  page.on('response', (r) => { if (r.url().endsWith('/api/push')) pushed.push([r.status(), r.request().postDataJSON()]); });
  await page.goto(`${env.svc.base}/pair.html`);
  await page.waitForSelector('#pair.ready');
  await page.fill('#code', await env.svc.code());
  await page.click('button[type=submit]');
  await page.waitForURL(`${env.svc.base}/`);
  await page.waitForFunction(() => document.documentElement.dataset.booted === '1');
  await until(() => pushed.length > 0, 'the push registration', 5000);
  assert.deepEqual(pushed, [[200, { token: 'hms-token-0123456789', provider: 'hms', env: 'sandbox' }]]);
  await ctx.close();
});

// Two windows of one device: the one holding the host streams registers the
// token; the other does once it takes the streams over.
test('of two windows only the one holding the streams registers the push token', async () => {
  const ctx = await env.browser.newContext({ viewport: DESKTOP });
  await ctx.addInitScript(() => {
    window.veskShell = Object.freeze({ kind: 'android', deviceName: '测试手机', pushToken: async () => ({ token: 'hms-token-0123456789', provider: 'hms' }) });
  });
  const pushed = [];
  const watch = (page, who) => page.on('request', (r) => { if (r.url().endsWith('/api/push')) pushed.push(who); });
  const first = await ctx.newPage();
  watch(first, 'first');
  await first.goto(`${env.svc.base}/pair.html`);
  await first.waitForSelector('#pair.ready');
  await first.fill('#code', await env.svc.code());
  await first.click('button[type=submit]');
  await first.waitForURL(`${env.svc.base}/`);
  await until(() => pushed.length > 0, 'the first window\'s registration', 10000);
  const second = await ctx.newPage();
  watch(second, 'second');
  await second.goto(`${env.svc.base}/`);
  await second.waitForFunction(() => document.documentElement.dataset.booted === '1' && document.documentElement.dataset.role === 'follower');
  // Its boot, hosts and token are all in: a registration would have gone by now.
  await second.waitForTimeout(2500);
  assert.deepEqual(pushed, ['first']);
  await first.close();
  await second.waitForFunction(() => document.documentElement.dataset.role === 'leader', null, { timeout: 20000 });
  await until(() => pushed.length > 1, 'the second window\'s registration once it holds the streams', 10000);
  assert.deepEqual(pushed, ['first', 'second']);
  await ctx.close();
});

// A picture picked through a desktop shell opens at full size from the
// shell's own read of the file, whichever of its two answer forms it gives.
test('a picked picture opens full size from the shell\'s read, given as text or as {src}', async () => {
  const big = `data:image/png;base64,${gradientPng(400, 300).toString('base64')}`;
  const thumb = `data:image/png;base64,${gradientPng(40, 30).toString('base64')}`;
  for (const [form, answer, viewport] of [['text', big, WIDE], ['object', { src: big }, PHONE]]) {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport });
    await page.addInitScript(([a, t]) => {
      localStorage.setItem('vesk.checked', '1');
      window.__read = [];
      window.veskShell = Object.freeze({ kind: 'mac', deviceName: '测试电脑', pairCode: async () => '',
        pickFiles: async () => [{ path: '/Users/me/shot.png', name: 'shot.png', dir: false, thumb: t }],
        attachPicture: async (p) => { window.__read.push(p); return a; } });
    }, [answer, thumb]);
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await page.click('#clip');
    await page.click('.in-pic.pic');
    await page.waitForFunction(() => [...document.querySelectorAll('img')].some((i) => i.naturalWidth === 400), null, { timeout: 5000 })
      .catch(async () => assert.fail(`${form}: the full picture never showed (${await page.textContent('#toast').catch(() => '')})`));
    assert.deepEqual(await page.evaluate(() => window.__read), ['/Users/me/shot.png'], form);
    assert.doesNotMatch(await page.evaluate(() => document.getElementById('toast')?.textContent || ''), /无法读取原图/, form);
    fs.mkdirSync(shots, { recursive: true });
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await page.screenshot({ path: path.join(shots, `shell-picture-${form}.png`) });
    assert.deepEqual(errors, [], form);
    await ctx.close();
  }
});

// Five quick taps on the offline card's retry open the phone shell's
// connection diagnosis, although the first tap leaves the button disabled
// ("连接中…") for the rest.
test('five quick taps on the offline retry open the shell\'s connection diagnosis', async () => {
  for (const [label, viewport, touch] of [['wide', WIDE, false], ['phone', PHONE, true]]) {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport, hasTouch: touch });
    await page.addInitScript(() => {
      window.__diag = 0;
      window.veskShell = Object.freeze({ kind: 'android', deviceName: '测试手机', openNetDiag: () => { window.__diag++; } });
    });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.live === 'open');
    await ctx.setOffline(true);
    const btn = await page.waitForSelector('.blank[data-cut="net"] button');
    const b = await btn.boundingBox();
    const tap = () => (touch ? page.touchscreen.tap(b.x + b.width / 2, b.y + b.height / 2) : page.mouse.click(b.x + b.width / 2, b.y + b.height / 2));
    for (let i = 0; i < 4; i++) await tap();
    assert.equal(await page.evaluate(() => window.__diag), 0, `${label}: four taps are not enough`);
    assert.equal(await btn.evaluate((el) => el.disabled), true, `${label}: the retry is connecting`);
    await tap();
    assert.equal(await page.evaluate(() => window.__diag), 1, label);
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, `offline-diag-${label}.png`) });
    assert.deepEqual(errors, [], label);
    await ctx.close();
  }
});

// A phone shell that starts with the device offline and then reports the
// network back: the page follows its last word, not the first.
test('a shell that started offline and then reports the network back: the page is online again', async () => {
  for (const [label, viewport] of [['wide', WIDE], ['phone', PHONE]]) {
    const { ctx, page, errors } = await pairedPage(env.browser, env.svc, { viewport });
    await page.addInitScript(() => {
      window.veskShell = Object.freeze({ kind: 'android', deviceName: '测试手机', networkOnline: false });
    });
    await page.reload();
    await page.waitForSelector('.blank[data-cut="net"]');
    const online = () => page.evaluate(async () => (await import('/core/shell.js')).isClientOnline());
    assert.equal(await online(), false, label);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('vesknetwork', { detail: { online: true } })));
    await page.waitForSelector('.blank[data-cut]', { state: 'detached', timeout: 5000 })
      .catch(() => assert.fail(`${label}: the offline card stayed`));
    assert.equal(await online(), true, label);
    fs.mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, `shell-network-back-${label}.png`) });
    assert.deepEqual(errors, [], label);
    await ctx.close();
  }
});
